// What a feed script works with: the `api` object's members, the word
// matcher, and the built-in "Balanced Mix" run on a fixture.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { sharedPage, callsOf, setFixture, inModule } = require('./support/harness.js');
const { postEntry } = require('./fixtures/posts.js');

const shared = sharedPage();

// Calls one api member in the page and answers its result.
function callApi(member, args, app = {}) {
  return inModule(
    shared.page,
    '/js/tabs/feed.js',
    (m, [name, a, fakeApp]) => m.createFeedApi(fakeApp)[name](...a),
    [member, args, app],
  );
}

test('mentions matches whole words, plural and possessive endings, and prefixes with a star', async () => {
  // [text, word, expected]
  const cases = [
    ['Go now', 'go', true],
    ['it goes on', 'go', true],
    ["the go's rules", 'go', true],
    ['the go\u2019s rules', 'go', true],
    ['government', 'go', false],
    ['good', 'go', false],
    ['ago', 'go', false],
    ['a gos', 'go', true],
    ['a gost', 'go', false],
    ['photography', 'photo*', true],
    ['telephoto', 'photo*', false],
    ['photo', ' PHOTO * ', true],
    ['math rock live', 'math rock', true],
    ['math  rock live', 'math rock', false],
    ['Jazz!', '  JAZZ ', true],
    ['égo', 'go', false],
    ['x go', '*', false],
    ['x go', '', false],
    [null, 'go', false],
    ['gogo go', 'go', true],
    ['42go 42', '42', true],
  ];
  const got = await inModule(shared.page, '/js/tabs/feed.js', (m, list) => list.map(([t, w]) => m.mentions(t, w)), cases);
  const wrong = cases.filter((c, i) => got[i] !== c[2]).map((c) => `${JSON.stringify(c[0])} / ${JSON.stringify(c[1])}`);
  assert.deepEqual(wrong, []);
});

test('getBlacklist and getWatchlist split at newlines and commas, trimmed and lower-cased', async (t) => {
  // [stored text, words]
  const cases = [
    ['Crypto,,ads\nNFT ', ['crypto', 'ads', 'nft']],
    ['a\r\n\r\nb, c ,A', ['a', 'b', 'c', 'a']],
    [' , \n ', []],
    ['', []],
    [null, []],
  ];
  for (const [member, command] of [['getBlacklist', 'get_blacklist'], ['getWatchlist', 'get_watchlist']]) {
    await t.test(member, async () => {
      for (const [stored, words] of cases) {
        await setFixture(shared.page, command, { value: stored });
        assert.deepEqual(await callApi(member, []), words, JSON.stringify(stored));
      }
    });
  }
});

test('getLatestRatings holds its limit to 1..1000 with 20 for nothing usable', async () => {
  await setFixture(shared.page, 'get_all_posts', { value: [] });
  // [arguments, limit sent]
  const cases = [
    [[], 20],
    [[0], 20],
    [[null], 20],
    [['abc'], 20],
    [[0.5], 1],
    [[-5], 1],
    [[5000], 1000],
    [[7.9], 7],
    [['12'], 12],
  ];
  const sent = [];
  for (const [args] of cases) {
    await callApi('getLatestRatings', args);
    sent.push((await callsOf(shared.page, 'get_all_posts')).at(-1).args.limit);
  }
  assert.deepEqual(sent, cases.map((c) => c[1]));
});

test('the list members add the owner to every post and read a null answer as empty', async () => {
  const posts = [postEntry('did:plc:abc', 'x.test/1')];
  await setFixture(shared.page, 'get_posts_by_url', { value: posts });
  await setFixture(shared.page, 'get_posts_by_did', { value: null });
  await setFixture(shared.page, 'get_subscriptions', { value: [{ did: 'did:plc:f', label: 'F' }] });
  assert.equal((await callApi('getRatingsOfLink', ['x.test/1']))[0].identifier, 'did:plc:abc');
  assert.deepEqual(await callApi('getPostsByDid', ['did:plc:f']), []);
  assert.deepEqual(await callApi('getSubscriptions', []), [{ did: 'did:plc:f', label: 'F' }]);
  assert.deepEqual((await callsOf(shared.page, 'get_posts_by_url')).at(-1).args, { url: 'x.test/1' });
});

test('tasteScores sends one text per post and answers null on any failure', async () => {
  await setFixture(shared.page, 'taste_scores', { sequence: [{ value: [{ score: 0.5, because: null }, null, null] }, { error: 'model busy' }] });
  const items = [{ post_text: 'p', review_text: 'r' }, { post_text: '', review_text: 'r' }, {}];
  assert.deepEqual(await callApi('tasteScores', [items]), [{ score: 0.5, because: null }, null, null]);
  assert.deepEqual((await callsOf(shared.page, 'taste_scores')).at(-1).args, { posts: [{ text: 'p' }, { text: 'r' }, { text: '' }] });
  assert.equal(await callApi('tasteScores', [items]), null);
  assert.match(await shared.consoleSeen('Taste scores unavailable:'), /model busy/);
  const sent = (await callsOf(shared.page, 'taste_scores')).length;
  assert.equal(await callApi('tasteScores', ['not a list']), null);
  assert.equal((await callsOf(shared.page, 'taste_scores')).length, sent, 'a non-list is not sent');
});

test('getOwnPosts adds the connected account and a failed command reaches the script', async () => {
  await setFixture(shared.page, 'get_posts_by_did', { value: [] });
  await callApi('getOwnPosts', [], { atpSession: { did: 'did:plc:me', handle: 'me.test' } });
  assert.deepEqual((await callsOf(shared.page, 'get_posts_by_did')).slice(-2).map((c) => c.args.did), ['Tolvane', 'did:plc:me']);
  await setFixture(shared.page, 'get_all_posts', { error: 'database is busy (syncing)' });
  await assert.rejects(callApi('getLatestRatings', []), /database is busy \(syncing\)/);
});

test('the weave takes from each source by its weight, the earlier source on a tie', async () => {
  const order = await inModule(shared.page, '/js/tabs/feed.js', (m) => {
    const source = (label, weight) => ({ weight, items: Array.from({ length: 10 }, (_, i) => ({ url: `${label}${i}` })) });
    const feed = m.weave([source('L', 4), source('F', 3), source('W', 2), source('Y', 1)], [], 14);
    return feed.map((item) => item.url[0]).join('');
  });
  assert.equal(order, 'LFWYLFLWFLLFWY');
});

test('a seen link is skipped without counting, and a spent source leaves the rest to the others', async () => {
  const got = await inModule(shared.page, '/js/tabs/feed.js', (m) =>
    m
      .weave(
        [
          { weight: 4, items: [{ url: 'a' }] },
          { weight: 3, items: [{ url: 'a' }, { url: 'rated' }, { url: 'b' }, { url: 'c' }] },
          { weight: 1, items: [] },
        ],
        ['rated'],
      )
      .map((item) => item.url),
  );
  assert.deepEqual(got, ['a', 'b', 'c']);
});

// A small world: the user's own ratings, other people's chains around the
// links they loved, two followed accounts and the newest ratings.
const P = (owner, url, extra) => postEntry(owner, url, extra);
const OWN = [
  P('Tolvane', 'loved.test/a', { enjoyment: 9, time: 100 }),
  P('did:plc:me', 'loved.test/b', { enjoyment: 8, time: 90 }),
  P('Tolvane', 'meh.test/c', { enjoyment: 3, time: 80 }),
];
const B1 = P('did:plc:b', 'loved.test/a');
const C1 = P('did:plc:c', 'loved.test/a');
const E1 = P('did:plc:e', 'loved.test/a');
const D1 = P('did:plc:d', 'loved.test/b');
const WORLD = {
  own: OWN,
  ratingsOfLink: {
    'loved.test/a': [OWN[0], P('did:plc:me', 'loved.test/a'), B1, C1, E1, P('did:plc:h', 'loved.test/a')],
    'loved.test/b': [D1],
  },
  chronological: {
    [B1.rating_id]: { start: B1, previous_ratings: [P('did:plc:b', 'chain.test/b-before')], next_ratings: [P('did:plc:b', 'chain.test/b-after')] },
    [C1.rating_id]: null,
    [E1.rating_id]: null,
    [D1.rating_id]: { start: D1, previous_ratings: [], next_ratings: [P('did:plc:d', 'loved.test/a'), P('did:plc:d', 'chain.test/d-after')] },
  },
  subscriptions: [{ did: 'did:plc:f', label: 'F' }, { did: 'did:plc:g', label: 'G' }],
  postsByDid: {
    'did:plc:f': [1, 2, 3, 4, 5, 6].map((n) => P('did:plc:f', `follow.test/f${n}`, { time: 61 - n })),
    'did:plc:g': [P('did:plc:g', 'CRYPTO.test/coin', { time: 70 })],
  },
  latest: [
    P('did:plc:x', 'tunes.test/1', { post_text: 'Late night Jazz set', time: 50 }),
    P('did:plc:y', 'synthwave.test/2', { time: 49 }),
    P('did:plc:z', 'loved.test/a', { time: 48 }),
    P('did:plc:x', 'dup.test/same', { time: 40 }),
    P('did:plc:y', 'dup.test/same', { time: 39 }),
    P('did:plc:z', 'disliked.test/6', { time: 38 }),
    P('did:plc:z', 'edge.test/7', { time: 37 }),
  ],
  blacklist: ['crypto'],
  watchlist: ['jazz', 'synth*'],
  taste: {
    'did:plc:b:chain.test/b-before': 0.1,
    'did:plc:b:chain.test/b-after': 0.9,
    'did:plc:d:chain.test/d-after': 0.5,
    'did:plc:x:tunes.test/1': 0.2,
    'did:plc:y:synthwave.test/2': 0.8,
    'did:plc:x:dup.test/same': 0.3,
    'did:plc:y:dup.test/same': 0.6,
    'did:plc:z:disliked.test/6': -0.5,
    'did:plc:z:edge.test/7': -0.1,
  },
};

// Runs Balanced Mix in the page against an api built from the world; the
// real word matcher, recorded calls. withTaste false: no embedding model.
function runMix(world, { withTaste = true } = {}) {
  return inModule(
    shared.page,
    '/js/tabs/feed.js',
    async (m, [w, taste]) => {
      const { mentions } = await import('/js/tabs/feed.js');
      const { splitRatingId } = await import('/js/schema.js');
      const calls = [];
      const withId = (p) => ({ ...p, identifier: splitRatingId(p.rating_id).owner });
      const api = {
        getBlacklist: async () => w.blacklist,
        getWatchlist: async () => w.watchlist,
        getOwnPosts: async () => w.own.map(withId),
        getLatestRatings: async (n) => (calls.push(['latest', n]), w.latest.map(withId)),
        getRatingsOfLink: async (url) => (calls.push(['ofLink', url]), (w.ratingsOfLink[url] ?? []).map(withId)),
        getChronologicalRatings: async (id, e, l) => {
          calls.push(['chrono', id, e, l]);
          const r = w.chronological[id];
          return r ? { start: withId(r.start), previous_ratings: r.previous_ratings.map(withId), next_ratings: r.next_ratings.map(withId) } : null;
        },
        getSubscriptions: async () => w.subscriptions,
        getPostsByDid: async (did) => (w.postsByDid[did] ?? []).map(withId),
        mentions,
        tasteScores: async (items) => {
          calls.push(['taste', items.length]);
          return taste ? items.map((i) => (i.rating_id in w.taste ? { score: w.taste[i.rating_id], because: null } : null)) : null;
        },
      };
      const feed = await m.balancedMix(api, () => 0.5);
      return { urls: feed.map((p) => p.url), ids: feed.map((p) => p.rating_id), calls };
    },
    [world, withTaste],
  );
}

test('Balanced Mix weaves loved, following, watchlist and for-you by taste', async () => {
  const { ids, calls } = await runMix(WORLD);
  assert.deepEqual(ids, [
    'did:plc:b:chain.test/b-after',
    'did:plc:f:follow.test/f1',
    'did:plc:y:synthwave.test/2',
    'did:plc:y:dup.test/same',
    'did:plc:d:chain.test/d-after',
    'did:plc:f:follow.test/f2',
    'did:plc:b:chain.test/b-before',
    'did:plc:x:tunes.test/1',
    'did:plc:f:follow.test/f3',
    'did:plc:f:follow.test/f4',
    'did:plc:z:edge.test/7',
    'did:plc:f:follow.test/f5',
  ]);
  assert.deepEqual(calls.filter((c) => c[0] === 'latest'), [['latest', 300]]);
  assert.deepEqual(calls.filter((c) => c[0] === 'ofLink').map((c) => c[1]), ['loved.test/a', 'loved.test/b']);
  assert.deepEqual(calls.filter((c) => c[0] === 'chrono'), [
    ['chrono', B1.rating_id, 2, 2],
    ['chrono', C1.rating_id, 2, 2],
    ['chrono', E1.rating_id, 2, 2],
    ['chrono', D1.rating_id, 2, 2],
  ]);
  // Candidates: 4 loved, 6 followed (5 of f, 1 of g), 2 watchlist, 7 newest.
  assert.deepEqual(calls.filter((c) => c[0] === 'taste'), [['taste', 19]]);
});

test('without taste scores nothing is left out by taste, and rated or repeated links still never show', async () => {
  const { urls } = await runMix(WORLD, { withTaste: false });
  assert.ok(urls.includes('disliked.test/6'), 'kept without taste');
  assert.ok(!urls.some((u) => ['loved.test/a', 'loved.test/b', 'meh.test/c', 'CRYPTO.test/coin'].includes(u)));
  assert.equal(new Set(urls).size, urls.length);
  assert.equal(urls.length, 13);
});

test('Balanced Mix holds at most 30 posts', async () => {
  const latest = Array.from({ length: 300 }, (_, i) => postEntry('did:plc:n', `many.test/${i}`, { time: 1000 - i }));
  const world = { ...WORLD, own: [], subscriptions: [], watchlist: [], blacklist: [], latest, taste: {} };
  const { urls } = await runMix(world, { withTaste: false });
  assert.equal(urls.length, 30);
  assert.equal(new Set(urls).size, 30);
});
