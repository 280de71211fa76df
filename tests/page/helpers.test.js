// The shared page helpers: record functions, link normalisation, the embed
// mapping of every known site, the identicons and the services' queries.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { sharedPage, callsOf, setFixture, inModule: runInModule } = require('./support/harness.js');
const { FRAME_SOURCES } = require('./support/server.js');

const shared = sharedPage();

const inModule = (path, fn, arg) => runInModule(shared.page, path, fn, arg);

test('normalizeUrl adds https:// unless the link starts exactly with http:// or https://', async () => {
  const cases = [
    ['', null],
    [null, null],
    [undefined, null],
    ['example.com/a', 'https://example.com/a'],
    ['http://example.com', 'http://example.com'],
    ['https://example.com', 'https://example.com'],
    ['HTTPS://example.com', 'https://HTTPS://example.com'],
    ['ftp://example.com', 'https://ftp://example.com'],
    ['  example.com', 'https://  example.com'],
  ];
  const got = await inModule('/js/utils.js', (m, inputs) => inputs.map((u) => m.normalizeUrl(u ?? undefined)), cases.map((c) => c[0]));
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('httpLink lets only http and https addresses through', async () => {
  const cases = [
    ['youtube.com/watch?v=x', 'https://youtube.com/watch?v=x'],
    ['http://example.com/a', 'http://example.com/a'],
    ['javascript:alert(1)', null],
    ['JavaScript:alert(1)//x.com', null],
    [' javascript:alert(1)', null],
    ['data:text/html,<script>alert(1)</script>', null],
    ['file:///etc/passwd', null],
    ['', null],
  ];
  const got = await inModule('/js/utils.js', (m, inputs) => inputs.map((u) => m.httpLink(u)), cases.map((c) => c[0]));
  assert.deepEqual(got, cases.map((c) => c[1]));
});

test('buildRatingPayload keeps the key order, fills defaults and refuses a missing score', async () => {
  const got = await inModule('/js/schema.js', (m) => {
    const before = Math.floor(Date.now() / 1000);
    const minimal = m.buildRatingPayload({ userDid: 'Tolvane', normalizedUrl: 'https://a.test/x', enjoyment: 7 });
    const after = Math.floor(Date.now() / 1000);
    const falsy = m.buildRatingPayload({
      userDid: 'did:plc:abc',
      normalizedUrl: 'https://a.test/x',
      enjoyment: 0,
      time: 0,
      tags: 'music',
      postText: '',
      handle: null,
      isPublic: false,
      atUri: '',
      reviewText: '',
      isExplicitReview: true,
    });
    const errors = [undefined, null].map((enjoyment) => {
      try {
        m.buildRatingPayload({ userDid: 'Tolvane', normalizedUrl: 'x', enjoyment });
        return 'no error';
      } catch (err) {
        return err.message;
      }
    });
    return { minimal, keys: Object.keys(minimal), timeOk: minimal.time >= before && minimal.time <= after, falsy, errors };
  });
  assert.deepEqual(got.keys, ['id', 'enjoyment', 'time', 'tags', 'post_text', 'handle', 'is_public', 'at_uri', 'review_text', 'is_explicit_review']);
  assert.ok(got.timeOk, 'time is now in whole seconds');
  assert.deepEqual({ ...got.minimal, time: 0 }, {
    id: 'Tolvane:https://a.test/x', enjoyment: 7, time: 0, tags: [], post_text: null, handle: null,
    is_public: false, at_uri: null, review_text: null, is_explicit_review: false,
  });
  assert.deepEqual(got.falsy, {
    id: 'did:plc:abc:https://a.test/x', enjoyment: 0, time: 0, tags: [], post_text: '', handle: null,
    is_public: false, at_uri: '', review_text: '', is_explicit_review: true,
  });
  assert.deepEqual(got.errors, Array(2).fill('buildRatingPayload: required field "enjoyment" is missing'));
});

test('readPost maps a PostEntry to page names with its defaults', async () => {
  const got = await inModule('/js/schema.js', (m) => [
    m.readPost({
      rating_id: 'did:plc:abc:x.com/a', url: 'x.com/a', enjoyment: 9, time: 1700000000, tags: null, handle: '',
      post_text: null, review_text: 'good', is_explicit_review: true, is_public: null, at_uri: 'at://x', identifier: 'did:plc:abc',
    }),
    m.readPost({}),
  ]);
  assert.deepEqual(got[0], {
    ratingId: 'did:plc:abc:x.com/a', url: 'x.com/a', enjoyment: 9, time: 1700000000, tags: [], handle: '',
    postText: '', reviewText: 'good', isExplicitReview: true, isPublic: false, atUri: 'at://x', identifier: 'did:plc:abc',
  });
  assert.deepEqual(got[1], {
    ratingId: undefined, url: undefined, enjoyment: undefined, time: undefined, tags: [], handle: '', postText: '', reviewText: '', isExplicitReview: false, isPublic: false, atUri: '', identifier: '',
  });
});

// [link, embed address or null]
const EMBED_CASES = [
  // video site
  ['https://www.youtube.com/watch?v=abc123', 'https://www.youtube.com/embed/abc123'],
  ['youtube.com/watch?v=abc&list=PL9', 'https://www.youtube.com/embed/abc?list=PL9'],
  ['m.youtube.com/playlist?list=PL9', 'https://www.youtube.com/embed/videoseries?list=PL9'],
  ['youtube.com/shorts/s1?list=PL9', 'https://www.youtube.com/embed/s1'],
  ['youtube.com/live/l1', 'https://www.youtube.com/embed/l1'],
  ['music.youtube.com/watch?v=m1', 'https://www.youtube.com/embed/m1'],
  ['youtube.com/channel/UC1', null],
  ['youtu.be/abc', 'https://www.youtube.com/embed/abc'],
  ['youtu.be/abc?list=PL9', 'https://www.youtube.com/embed/abc?list=PL9'],
  ['youtu.be/', null],
  // music player
  ['open.spotify.com/track/t1', 'https://open.spotify.com/embed/track/t1'],
  ['open.spotify.com/intl-de/album/a1', 'https://open.spotify.com/embed/album/a1'],
  ['open.spotify.com/user/u1', null],
  // photo sharing
  ['instagram.com/p/P1/', 'https://www.instagram.com/p/P1/embed'],
  ['www.instagram.com/someone/reels/R1', 'https://www.instagram.com/reel/R1/embed'],
  ['instagram.com/someone', null],
  // micro-blogging
  ['x.com/someone/status/123456', 'https://platform.twitter.com/embed/Tweet.html?id=123456'],
  ['mobile.twitter.com/someone/status/42', 'https://platform.twitter.com/embed/Tweet.html?id=42'],
  ['x.com/someone/status/12ab', null],
  ['x.com/i/web/share', null],
  // reference app
  ['bsky.app/profile/alice.test/post/3kabc', 'https://embed.bsky.app/profile/alice.test/post/3kabc'],
  ['bsky.app/profile/alice.test', null],
  // short video
  ['tiktok.com/@someone/video/7123', 'https://www.tiktok.com/player/v1/7123'],
  ['tiktok.com/@someone/video/abc', null],
  ['vm.tiktok.com/ZMabc', null],
  // forum
  ['reddit.com/r/sub/comments/abc/title', 'https://embed.reddit.com/r/sub/comments/abc/title/?embed=true&showmedia=true'],
  ['old.reddit.com/r/sub/comments/abc', 'https://embed.reddit.com/r/sub/comments/abc/?embed=true&showmedia=true'],
  ['m.reddit.com/r/sub/comments/abc', 'https://embed.reddit.com/r/sub/comments/abc/?embed=true&showmedia=true'],
  ['new.reddit.com/r/sub/comments/abc', 'https://embed.reddit.com/r/sub/comments/abc/?embed=true&showmedia=true'],
  ['www.new.reddit.com/r/sub/comments/abc', 'https://embed.reddit.com/r/sub/comments/abc/?embed=true&showmedia=true'],
  ['reddit.com/r/sub', null],
  // conversation threads
  ['threads.net/@someone/post/C1', 'https://www.threads.net/@someone/post/C1/embed'],
  ['www.threads.com/@someone/post/C1', 'https://www.threads.com/@someone/post/C1/embed'],
  ['threads.net/someone/post/C1', null],
  // pin board
  ['pinterest.com/pin/98765/', 'https://assets.pinterest.com/ext/embed.html?id=98765'],
  ['uk.pinterest.co.uk/pin/98765', 'https://assets.pinterest.com/ext/embed.html?id=98765'],
  ['pinterest.com/pin/abc', null],
  ['pin.it/abc', null],
  // Fediverse
  ['mastodon.social/@someone/1099', 'https://mastodon.social/@someone/1099/embed'],
  ['fosstodon.org/@someone/42', 'https://fosstodon.org/@someone/42/embed'],
  ['mastodon.social/@someone', null],
  ['example.social/@someone/1099', null],
  // encyclopedia
  ['en.wikipedia.org/wiki/Rabbit', 'https://en.wikipedia.org/wiki/Rabbit'],
  ['wikipedia.org/wiki/Rabbit', 'https://wikipedia.org/wiki/Rabbit'],
  // nothing
  ['example.com/video', null],
  ['', null],
  ['not a link at all', null],
  ['javascript:alert(1)', null],
];

test('getEmbedUrl knows every site rule and answers none otherwise', async () => {
  const got = await inModule('/js/utils.js', (m, links) => links.map((l) => m.getEmbedUrl(l)), EMBED_CASES.map((c) => c[0]));
  const wrong = EMBED_CASES.filter((c, i) => got[i] !== c[1]).map((c) => `${c[0]} -> ${got[EMBED_CASES.indexOf(c)]}`);
  assert.deepEqual(wrong, []);
});

test('every embed address points at a frame source of the window', () => {
  const allowed = (address) => {
    const { origin, hostname } = new URL(address);
    return FRAME_SOURCES.some((src) =>
      src.includes('*') ? hostname.endsWith(src.slice('https://*'.length)) && origin.startsWith('https://') : origin === src,
    );
  };
  const outside = EMBED_CASES.map((c) => c[1]).filter((a) => a && !a.startsWith('https://wikipedia.org') && !allowed(a));
  assert.deepEqual(outside, []);
});

test('generateAvatar draws the same 64 px picture for the same name, two colours that mirror', async () => {
  const got = await inModule('/js/utils.js', async (m) => {
    const read = async (name) => {
      const img = new Image();
      img.src = m.generateAvatar(name);
      await img.decode();
      const canvas = document.createElement('canvas');
      canvas.width = img.width;
      canvas.height = img.height;
      const ctx = canvas.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const colours = new Set();
      const data = ctx.getImageData(0, 0, img.width, img.height).data;
      for (let i = 0; i < data.length; i += 4) colours.add(`${data[i]},${data[i + 1]},${data[i + 2]}`);
      return { size: [img.width, img.height], colours: [...colours] };
    };
    return {
      same: m.generateAvatar('did:plc:abc') === m.generateAvatar('did:plc:abc'),
      anon: [m.generateAvatar(''), m.generateAvatar(undefined)].every((a) => a === m.generateAvatar('anon')),
      differs: m.generateAvatar('did:plc:abc') !== m.generateAvatar('did:plc:xyz'),
      picture: await read('did:plc:abc'),
    };
  });
  assert.ok(got.same && got.anon && got.differs);
  assert.deepEqual(got.picture.size, [64, 64]);
  assert.equal(got.picture.colours.length, 2);
  const [a, b] = got.picture.colours.map((c) => c.split(',').map(Number));
  for (let i = 0; i < 3; i++) {
    assert.equal(a[i] + b[i], 340);
    assert.ok(Math.min(a[i], b[i]) >= 101 && Math.max(a[i], b[i]) <= 240);
  }
});

test('formatTime shows month, day, hour and minute without year or seconds', async () => {
  const text = await inModule('/js/utils.js', (m) => m.formatTime(1700000000 + 37));
  assert.doesNotMatch(text, /2023/);
  assert.doesNotMatch(text, /:\d\d:\d\d/);
  assert.match(text, /Nov/);
});

const post = (ratingId, time, extra = {}) => ({
  rating_id: ratingId, url: ratingId.slice(ratingId.lastIndexOf(':') + 1), enjoyment: 5, time, tags: [],
  handle: '', post_text: '', review_text: '', is_explicit_review: false, is_public: false, at_uri: '', ...extra,
});

test('DataService adds the owner to every post by the store split rule', async () => {
  await setFixture(shared.page, 'get_all_posts', {
    value: [post('did:plc:abc:https://x.com/a:b', 3), post('Tolvane:x.com/a:b', 2), post('did:web:a.test:x.com', 1)],
  });
  const got = await inModule('/js/services.js', async (m) => (await m.DataService.fetchLatestRatings()).map((p) => [p.identifier, p.rating_id]));
  assert.deepEqual(got, [
    ['did:plc:abc', 'did:plc:abc:https://x.com/a:b'],
    ['Tolvane', 'Tolvane:x.com/a:b'],
    ['did:web:a.test', 'did:web:a.test:x.com'],
  ]);
  assert.deepEqual((await callsOf(shared.page, 'get_all_posts')).at(-1).args, { limit: 20 });
});

test('fetchOwnPosts asks once for the local owner and once more for an account', async (t) => {
  await setFixture(shared.page, 'get_posts_by_did', {
    byArg: 'did',
    answers: {
      Tolvane: { value: [post('Tolvane:a.test/1', 50), post('Tolvane:a.test/2', 10)] },
      'did:plc:me': { value: [post('did:plc:me:a.test/3', 50), post('did:plc:me:a.test/4', 30)] },
    },
  });
  for (const [did, queried, order] of [
    [undefined, ['Tolvane'], ['Tolvane:a.test/1', 'Tolvane:a.test/2']],
    ['Tolvane', ['Tolvane'], ['Tolvane:a.test/1', 'Tolvane:a.test/2']],
    ['did:plc:me', ['Tolvane', 'did:plc:me'], ['Tolvane:a.test/1', 'did:plc:me:a.test/3', 'did:plc:me:a.test/4', 'Tolvane:a.test/2']],
  ]) {
    await t.test(String(did), async () => {
      await shared.page.evaluate(() => {
        window.__bridge.calls.length = 0;
      });
      const got = await inModule('/js/services.js', async (m, d) => (await m.DataService.fetchOwnPosts(d)).map((p) => p.rating_id), did);
      assert.deepEqual((await callsOf(shared.page, 'get_posts_by_did')).map((c) => c.args.did), queried);
      assert.deepEqual(got, order);
    });
  }
});

test('fetchChronologicalRatings passes a null answer on and enriches every post of a record', async () => {
  await setFixture(shared.page, 'get_chronological_ratings', { sequence: [{ value: null }, {
    value: { start: post('did:plc:a:x.test/1', 5), previous_ratings: [post('did:plc:a:x.test/0', 4)], next_ratings: [] },
  }] });
  const got = await inModule('/js/services.js', async (m) => [
    await m.DataService.fetchChronologicalRatings('Tolvane:nothing'),
    await m.DataService.fetchChronologicalRatings('did:plc:a:x.test/1', 2, 0),
  ]);
  assert.equal(got[0], null);
  assert.equal(got[1].start.identifier, 'did:plc:a');
  assert.equal(got[1].previous_ratings[0].identifier, 'did:plc:a');
  assert.deepEqual(got[1].next_ratings, []);
  assert.deepEqual((await callsOf(shared.page, 'get_chronological_ratings')).map((c) => c.args), [
    { ratingId: 'Tolvane:nothing', maxEarlier: 3, maxLater: 3 },
    { ratingId: 'did:plc:a:x.test/1', maxEarlier: 2, maxLater: 0 },
  ]);
});

test('toggle builds the listener record from the saved settings, defaults for the missing ones', async () => {
  await setFixture(shared.page, 'firehose_status', { sequence: [{ value: false }, { value: true }] });
  const got = await inModule('/js/services.js', async (m) => [
    await m.FirehoseService.toggle({ algoConfig: { firehoseUrl: 'wss://j.test/s', captureAll: false, captureRated: null, captureWatchlist: false } }),
    await m.FirehoseService.toggle({}),
  ]);
  assert.deepEqual(got, [true, false]);
  assert.deepEqual((await callsOf(shared.page, 'start_firehose')).at(-1).args, {
    config: { firehose_url: 'wss://j.test/s', capture_all: false, capture_subscribed: true, capture_rated: true, capture_watchlist: false },
  });
  assert.equal((await callsOf(shared.page, 'stop_firehose')).length, 1);
});
