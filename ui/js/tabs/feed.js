// The feed tab: the posts the user's feed script picks, less the hidden
// ones, as cards. The last list is kept on the device so the next start shows
// it at once while a fresh one is worked out. Only the header's refresh and
// the start work the feed out.
import { invoke, DataService } from '../services.js';
import { el, createCard, toggleFollow } from '../cards.js';
import { errorText, DOCS_PAGE } from '../utils.js';

// What the feed keeps on this device: the posts the user hid and the last
// list the feed script returned, so the next start shows it at once.
// Unreadable or missing values read as empty; storage that refuses a write
// (full or unavailable) leaves the previous value.

const HIDDEN_KEY = 'feed:hidden_posts';
const LAST_FEED_KEY = 'feed:last_items';
export const LAST_FEED_LIMIT = 60;

function readJsonArray(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch (err) {
    console.warn(`[feed] could not store ${key}`, err);
    return false;
  }
}

// Rating ids hidden from the feed. No cached copy: every operation reads the
// stored value again, so an unhide in the data tab is seen at once.
export const HiddenPosts = {
  load() {
    return new Set(readJsonArray(HIDDEN_KEY).filter((id) => typeof id === 'string' && id !== ''));
  },

  save(ids) {
    writeJson(HIDDEN_KEY, [...ids]);
  },

  has(ratingId) {
    return this.load().has(ratingId);
  },

  add(ratingId) {
    const ids = this.load();
    ids.add(ratingId);
    this.save(ids);
  },

  remove(ratingId) {
    const ids = this.load();
    ids.delete(ratingId);
    this.save(ids);
  },
};

export const LastFeed = {
  load() {
    return readJsonArray(LAST_FEED_KEY);
  },

  save(items) {
    writeJson(LAST_FEED_KEY, items.slice(0, LAST_FEED_LIMIT));
  },
};

// Word matching for the feed script: the blacklist and watchlist as word
// lists, and whether a text mentions a word. The listener matches its
// watchlist by the same rules, so a post it captured for a word is one the
// feed script also finds for it.

// A stored word list as typed: one per line or comma-separated.
export function splitWords(text) {
  if (!text) return [];
  return String(text)
    .split(/[\r\n,]+/)
    .map((word) => word.trim().toLowerCase())
    .filter(Boolean);
}

const WORD_CHAR = /^[\p{L}\p{N}]$/u;
// Plural and possessive endings that still count as the word itself.
const ENDINGS = ['s', 'es', "'s", '\u2019s'];

function isWordChar(ch) {
  return ch !== undefined && WORD_CHAR.test(ch);
}

// The whole character (a surrogate pair counts as one) that ends at index i.
function charBefore(text, i) {
  if (i <= 0) return undefined;
  const low = text.charCodeAt(i - 1);
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) return text.slice(i - 2, i);
  return text[i - 1];
}

function charAt(text, i) {
  if (i >= text.length) return undefined;
  return String.fromCodePoint(text.codePointAt(i));
}

// Whether the text mentions the word as a whole word or phrase; "go" is in
// "Go now", "goes" and "go's" but not in "good", "ago" or "government". A
// word ending in "*" is a prefix: "photo*" is in "photography".
export function mentions(text, word) {
  const haystack = String(text ?? '').toLowerCase();
  let needle = String(word ?? '').toLowerCase().trim();
  const prefix = needle.endsWith('*');
  if (prefix) needle = needle.slice(0, -1).trimEnd();
  if (!needle) return false;

  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
    if (isWordChar(charBefore(haystack, at))) continue;
    if (prefix) return true;
    const end = at + needle.length;
    if (!isWordChar(charAt(haystack, end))) return true;
    const rest = haystack.slice(end);
    for (const ending of ENDINGS) {
      if (rest.startsWith(ending) && !isWordChar(charAt(haystack, end + ending.length))) return true;
    }
  }
  return false;
}

// The `api` object a feed script receives: ratings, subscriptions, the
// blacklist and watchlist, word matching and taste scores. Built afresh for
// every run. Every member but tasteScores passes a failed command on to the
// script, which then fails as a whole.

const DEFAULT_LIMIT = 20;
const MAX_LIMIT = 1000;

// Whatever the script passes: 0 or not a number means the default, anything
// else is rounded down and held to what the store accepts.
export function ratingsLimit(limit) {
  const n = Number(limit);
  if (!n) return DEFAULT_LIMIT;
  return Math.min(MAX_LIMIT, Math.max(1, Math.floor(n)));
}

function tasteText(item) {
  return { text: item?.post_text || item?.review_text || '' };
}

export function createFeedApi(app) {
  return {
    getLatestRatings(limit = DEFAULT_LIMIT) {
      return DataService.fetchLatestRatings(ratingsLimit(limit));
    },

    // Waits for the data tab to restore the account: the tabs mount side by
    // side, and a first feed that ran without the account would not know the
    // links the user rated under it.
    async getOwnPosts() {
      await app.dataTab?.accountRestored;
      return DataService.fetchOwnPosts(app.atpSession?.did);
    },

    getChronologicalRatings(ratingId, maxEarlier = 3, maxLater = 3) {
      return DataService.fetchChronologicalRatings(ratingId, maxEarlier, maxLater);
    },

    getSubscriptions() {
      return invoke('get_subscriptions');
    },

    getPostsByDid(did) {
      return DataService.fetchPostsByDid(did);
    },

    getRatingsOfLink(url) {
      return DataService.fetchPostsByUrl(url);
    },

    async getBlacklist() {
      return splitWords(await invoke('get_blacklist'));
    },

    async getWatchlist() {
      return splitWords(await invoke('get_watchlist'));
    },

    mentions,

    // Never fails: without scores the script simply does without them.
    async tasteScores(items) {
      try {
        if (!Array.isArray(items)) throw new TypeError('tasteScores needs a list of posts');
        return (await invoke('taste_scores', { posts: items.map(tasteText) })) ?? null;
      } catch (err) {
        console.error('Taste scores unavailable:', err);
        return null;
      }
    },
  };
}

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

// Runs the user's feed script, or "Balanced Mix" while none is saved.
//
// The script runs on the page's only script thread, so one that never
// returns (an endless loop) freezes the whole window, and since the feed runs
// at every start, it would freeze every start after it. A mark in local
// storage is set while a saved script runs and cleared when it settles; a
// start that finds the mark still there knows the last run never finished and
// does not run the saved script in its first feed, so the algo tab stays
// reachable to replace it. The next refresh runs the script again.

export const RUNNING_MARK_KEY = 'feed:script_running';
export const INTERRUPTED_TEXT =
  'Your saved feed script did not finish the last time it ran, so this start did not run it. ' +
  'Change it in the algo tab and save it, then refresh.';

const AsyncFunction = Object.getPrototypeOf(async () => {}).constructor;

function setRunningMark(on) {
  try {
    if (on) localStorage.setItem(RUNNING_MARK_KEY, '1');
    else localStorage.removeItem(RUNNING_MARK_KEY);
  } catch (err) {
    console.warn('[feed] could not keep the script mark', err);
  }
}

// Whether the last saved script the page ran never settled; reading clears
// the mark, so only one run is skipped.
export function takeInterruptedMark() {
  let found = false;
  try {
    found = localStorage.getItem(RUNNING_MARK_KEY) !== null;
  } catch {
    return false;
  }
  if (found) setRunningMark(false);
  return found;
}

async function savedScript() {
  try {
    return (await invoke('get_algo')) ?? '';
  } catch (err) {
    console.error('Using default algo', err);
    return '';
  }
}

// Resolves with what the script returned; rejects with a syntax error, an
// error the script threw, or a failed command's text.
export async function runFeedScript(app, { skipSaved = false } = {}) {
  const api = createFeedApi(app);
  const code = await savedScript();
  if (!code) return balancedMix(api);
  if (skipSaved) throw new Error(INTERRUPTED_TEXT);
  const script = new AsyncFunction('api', code);
  setRunningMark(true);
  try {
    return await script(api);
  } finally {
    setRunningMark(false);
  }
}

const STYLE_ID = 'feed-loading-styles';
const FEED_STYLES = `
.feed-loading {
  display: flex;
  flex-direction: column;
  align-items: center;
  padding: 60px 20px;
  opacity: 0.7;
}
.feed-loading .ascii-art {
  font-size: 14px;
  line-height: 1.1;
  margin: 0 0 12px;
}
.feed-status {
  text-align: center;
  font-size: 0.85em;
  padding: 6px 0;
  opacity: 0.7;
}
.feed-status.hidden {
  display: none;
}
.feed-dots span {
  animation: feed-dot-pulse 1.2s ease-in-out infinite;
}
.feed-dots span:nth-child(2) {
  animation-delay: 0.2s;
}
.feed-dots span:nth-child(3) {
  animation-delay: 0.4s;
}
@keyframes feed-dot-pulse {
  0%, 80%, 100% { opacity: 0.2; }
  40% { opacity: 1; }
}
@media (prefers-reduced-motion: reduce) {
  .feed-dots span {
    animation: none;
    opacity: 1;
  }
}
`;

const LOADING_RABBIT = ['  //', " ('.", ' /rr', '*\\))'].join('\n');

const EMPTY_PICTURE = [
  '⠀⠀⠀⠀⢀⣀⠀⠀⠀⠀⣀⡀⠀⠀⠀⠀',
  '⠀⠀⠀⠀⢸⣿⡆⠀⠀⢰⣿⡇⠀⠀⠀⠀',
  '⠀⠀⠀⠀⠈⣿⣷⠀⠀⣾⣿⠁⠀⠀⠀⠀',
  '⠀⠀⠀⢀⣴⣿⣿⣿⣿⣿⣿⣦⡀⠀⠀⠀',
  '⠀⠀⢠⣿⣿⠟⠛⣿⣿⠛⠻⣿⣿⡄⠀⠀',
  '⠀⠀⢸⣿⣿⣀⣀⣿⣿⣀⣀⣿⣿⡇⠀⠀',
  '⠀⠀⠈⠻⣿⣿⣿⠿⠿⣿⣿⣿⠟⠁⠀⠀',
  '⠀⠀⠀⠀⠈⠙⠛⠛⠛⠛⠋⠁⠀⠀⠀⠀',
].join('\n');

const EMPTY_TEXT = 'Your feed is empty, head to the algo tab and set up your listener.';
const GUIDE_LINK = `${DOCS_PAGE}?tab=guide`;

function installStyles() {
  if (document.getElementById(STYLE_ID)) return;
  const style = document.createElement('style');
  style.id = STYLE_ID;
  style.textContent = FEED_STYLES;
  document.head.append(style);
}

function animatedDots() {
  const dots = el('span', 'feed-dots');
  dots.append(el('span', null, '.'), el('span', null, '.'), el('span', null, '.'));
  return dots;
}

// Views that stand in for cards; anything else in the grid is a card.
const STAND_INS = ['feed-empty-state', 'feed-error', 'feed-loading'];

export class FeedTab {
  constructor(app) {
    this.app = app;
    this.feed = document.getElementById('feed');
    this.generation = 0;
    this.statusLine = null;
    this.skipSavedScript = false;
  }

  async mount() {
    installStyles();
    this.statusLine = el('div', 'feed-status hidden', 'Updating feed');
    this.statusLine.setAttribute('role', 'status');
    this.statusLine.append(animatedDots());
    this.feed.before(this.statusLine);
    this.skipSavedScript = takeInterruptedMark();

    const last = LastFeed.load();
    if (last.length) this.renderItems(last);
    await this.refresh();
  }

  runAlgorithm() {
    const skipSaved = this.skipSavedScript;
    this.skipSavedScript = false;
    return runFeedScript(this.app, { skipSaved });
  }

  // Refreshes overlap only while they wait; the generation lets only the
  // newest one show its result or error and end the loading state.
  async refresh() {
    const generation = ++this.generation;
    this.setLoading(true);
    try {
      const result = await this.runAlgorithm();
      if (generation !== this.generation) return;
      if (Array.isArray(result)) LastFeed.save(result);
      this.renderItems(result);
    } catch (err) {
      if (generation !== this.generation) return;
      this.renderError(err);
    }
    this.setLoading(false);
  }

  hasCards() {
    const children = [...this.feed.children];
    return children.length > 0 && !children.some((c) => STAND_INS.some((cls) => c.classList.contains(cls)));
  }

  setLoading(on) {
    if (!on) {
      this.statusLine?.classList.add('hidden');
      this.feed.querySelector(':scope > .feed-loading')?.remove();
      return;
    }
    if (this.hasCards()) {
      this.statusLine?.classList.remove('hidden');
      return;
    }
    const view = el('div', 'feed-loading');
    view.setAttribute('role', 'status');
    const text = el('div', null, 'Loading your feed');
    text.append(animatedDots());
    view.append(el('pre', 'ascii-art', LOADING_RABBIT), text);
    this.feed.replaceChildren(view);
  }

  renderItems(items) {
    this.feed.replaceChildren();
    if (!Array.isArray(items)) {
      this.renderEmptyState();
      return;
    }
    const hidden = HiddenPosts.load();
    // The script may return anything; only records can become cards.
    const shown = items.filter((item) => item !== null && typeof item === 'object' && !hidden.has(item.rating_id));
    if (!shown.length) {
      this.renderEmptyState();
      return;
    }
    this.feed.append(
      ...shown.map((item) =>
        createCard(item, this.app, {
          showMeta: false,
          onHide: (hiddenItem, card) => this.hidePost(hiddenItem, card),
          onSubscribeChange: (did, button) =>
            toggleFollow(this.app, did, button).catch((err) => console.error('Failed to change follow', did, err)),
        }),
      ),
    );
  }

  hidePost(item, card) {
    HiddenPosts.add(item.rating_id);
    card.remove();
    this.app.dataTab?.renderHiddenLinks();
    if (!this.feed.children.length) this.renderEmptyState();
  }

  renderEmptyState() {
    const view = el('div', 'feed-empty-state');
    const guide = el('p', null, 'New here? ');
    const link = el('a', null, 'Read the getting-started guide');
    link.href = GUIDE_LINK;
    guide.append(link);
    view.append(el('pre', 'ascii-art-big', EMPTY_PICTURE), el('p', null, EMPTY_TEXT), guide);
    this.feed.replaceChildren(view);
  }

  renderError(err) {
    const view = el('div', 'feed-error');
    view.append(el('b', null, 'Algorithm Error:'), el('br'), errorText(err));
    this.feed.replaceChildren(view);
  }
}
