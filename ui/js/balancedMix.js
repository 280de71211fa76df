// "Balanced Mix", the feed that runs while no feed script is saved: a bit of
// everything, woven together. Posts near links the user loved, the newest
// posts of the people they follow, posts that mention a watchlist word and
// the newest posts, ordered by taste when taste scores are available.

export const WEIGHTS = { loved: 4, following: 3, watchlist: 2, forYou: 1 };
export const SIZE = 30;
export const LEAVE_OUT_BELOW = -0.1;

const LOVED_FROM = 8;
const LOVED_SEEDS = 15;
const OTHERS_PER_SEED = 3;
const NEIGHBOURS = 2;
const POSTS_PER_FOLLOWED = 5;
const LATEST = 300;

// Array sort is stable, so equal keys keep their order.
const byDesc = (key) => (a, b) => key(b) - key(a);

function shuffled(items, random) {
  const copy = [...items];
  for (let i = copy.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [copy[i], copy[j]] = [copy[j], copy[i]];
  }
  return copy;
}

// What others rated around the links the user loved: for each loved link,
// a few other people's ratings of it and their neighbours in each rater's
// chain.
async function lovedPosts(api, own, mine) {
  const seeds = own.filter((p) => p.enjoyment >= LOVED_FROM).slice(0, LOVED_SEEDS);
  const perSeed = await Promise.all(
    seeds.map(async (seed) => {
      const others = (await api.getRatingsOfLink(seed.url)).filter((r) => !mine.has(r.identifier));
      const windows = await Promise.all(
        others.slice(0, OTHERS_PER_SEED).map((r) => api.getChronologicalRatings(r.rating_id, NEIGHBOURS, NEIGHBOURS)),
      );
      return windows.filter(Boolean).flatMap((w) => [...w.previous_ratings, ...w.next_ratings]);
    }),
  );
  return perSeed.flat();
}

async function followingPosts(api) {
  const subs = (await api.getSubscriptions()) ?? [];
  const perPerson = await Promise.all(subs.map((sub) => api.getPostsByDid(sub.did)));
  return perPerson.flatMap((posts) => posts.slice(0, POSTS_PER_FOLLOWED)).sort(byDesc((p) => p.time));
}

async function watchlistPosts(api, latest) {
  const words = await api.getWatchlist();
  return latest.filter((p) => words.some((w) => api.mentions(`${p.post_text ?? ''} ${p.url ?? ''}`, w)));
}

// Takes from the source furthest behind its share (taken / weight; the
// earlier source on a tie) until the feed is full or every source is spent.
// A link already seen (rated by the user, or taken before) is skipped.
export function weave(sources, seenLinks, size = SIZE) {
  const state = sources.map((s) => ({ ...s, next: 0, taken: 0 }));
  const seen = new Set(seenLinks);
  const feed = [];
  while (feed.length < size) {
    let pick = null;
    for (const s of state) {
      if (s.next >= s.items.length) continue;
      if (!pick || s.taken / s.weight < pick.taken / pick.weight) pick = s;
    }
    if (!pick) break;
    const item = pick.items[pick.next++];
    if (seen.has(item.url)) continue;
    seen.add(item.url);
    pick.taken++;
    feed.push(item);
  }
  return feed;
}

export async function balancedMix(api, random = Math.random) {
  const [blacklist, own, latest] = await Promise.all([
    api.getBlacklist(),
    api.getOwnPosts(),
    api.getLatestRatings(LATEST),
  ]);
  const rated = own.map((p) => p.url);
  const mine = new Set(own.map((p) => p.identifier));

  let [loved, following, watchlist] = await Promise.all([
    lovedPosts(api, own, mine),
    followingPosts(api),
    watchlistPosts(api, latest),
  ]);

  const candidates = [...loved, ...following, ...watchlist, ...latest];
  const scores = await api.tasteScores(candidates);
  const haveTaste = Array.isArray(scores);
  const taste = new Map();
  if (haveTaste) {
    candidates.forEach((c, i) => {
      const score = scores[i]?.score;
      taste.set(c.rating_id, typeof score === 'number' ? score : 0);
    });
  }
  const tasteOf = (p) => taste.get(p.rating_id) ?? 0;

  let forYou;
  if (haveTaste) {
    forYou = [...latest].sort(byDesc(tasteOf));
    loved = [...loved].sort(byDesc(tasteOf));
    watchlist = [...watchlist].sort(byDesc(tasteOf));
  } else {
    forYou = shuffled(latest, random);
  }

  const acceptable = (p) => {
    const link = String(p.url ?? '').toLowerCase();
    return !blacklist.some((word) => link.includes(word)) && tasteOf(p) >= LEAVE_OUT_BELOW;
  };

  return weave(
    [
      { items: loved.filter(acceptable), weight: WEIGHTS.loved },
      { items: following.filter(acceptable), weight: WEIGHTS.following },
      { items: watchlist.filter(acceptable), weight: WEIGHTS.watchlist },
      { items: forYou.filter(acceptable), weight: WEIGHTS.forYou },
    ],
    rated,
  );
}
