// The feed tab: the script's list as cards, its loading, empty and error
// views, the hidden posts and the last feed kept across starts, overlapping
// refreshes, and the two start-up faults it guards against: a first feed
// that runs before the account is restored, and a saved script that never
// finishes.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, callsOf, waitForCalls, settle, setFixture, inModule } = require('./support/harness.js');
const { postEntry } = require('./fixtures/posts.js');
const { HOSTILE } = require('./fixtures/hostile.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

const HIDDEN_KEY = 'feed:hidden_posts';
const LAST_KEY = 'feed:last_items';
const LATEST_SCRIPT = 'return await api.getLatestRatings(100);';

const post = (owner, url) => postEntry(owner, url);
const cardLinks = (page) => page.$$eval('#feed .card .card-link', (links) => links.map((l) => l.textContent));
const stored = (page, key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k)), key);
const feedSettled = (page) =>
  page.waitForFunction(() => !document.querySelector('#feed .feed-loading') && document.querySelector('.feed-status.hidden'));
const feedText = (page) => page.locator('#feed').innerText();

function openFeed(fixtures, options = {}) {
  return openPage(env, { ...options, fixtures: { get_algo: { value: LATEST_SCRIPT }, ...fixtures } });
}

// The button turns while a refresh starts; a click need not wait for it.
const clickRefresh = (page) => page.click('#global-refresh-btn', { force: true });

async function refresh(page) {
  await clickRefresh(page);
  await feedSettled(page);
}

test('overlapping refreshes show only the newest result, whichever finishes first', async (t) => {
  const OLD = post('did:plc:a', 'old.test/1');
  const cases = [
    { name: 'newer first, older with posts', first: 'newer', older: { value: [OLD] } },
    { name: 'older first, with posts', first: 'older', older: { value: [OLD] } },
    { name: 'newer first, older failing', first: 'newer', older: { error: 'database is busy (syncing)' } },
    { name: 'older first, failing', first: 'older', older: { error: 'database is busy (syncing)' } },
  ];
  // What the feed shows and keeps; an older run must change none of it.
  const snapshot = (page) => page.evaluate(() => [
    document.getElementById('feed').innerHTML,
    document.querySelector('.feed-status').className,
    localStorage.getItem('feed:last_items'),
  ]);
  // Lets a settled answer run through the script and the feed.
  const tick = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));

  const { page, close } = await openFeed({ get_all_posts: { hang: true } });
  for (const [i, c] of cases.entries()) {
    await t.test(c.name, async () => {
      const NEW = post('did:plc:a', `new.test/${i}`);
      // The start's own run is the first case's older one.
      if (i > 0) await clickRefresh(page);
      await waitForCalls(page, 'get_all_posts', i * 2 + 1);
      await clickRefresh(page);
      await waitForCalls(page, 'get_all_posts', i * 2 + 2);
      if (c.first === 'older') {
        const before = await snapshot(page);
        await settle(page, 'get_all_posts', c.older);
        await tick(page);
        assert.deepEqual(await snapshot(page), before);
        await settle(page, 'get_all_posts', { value: [NEW] });
      } else {
        await settle(page, 'get_all_posts', { value: [NEW] }, true);
        await feedSettled(page);
        const shown = await snapshot(page);
        await settle(page, 'get_all_posts', c.older);
        await tick(page);
        assert.deepEqual(await snapshot(page), shown);
      }
      await feedSettled(page);
      assert.deepEqual(await cardLinks(page), [NEW.url]);
      assert.equal(await page.locator('#feed .feed-error').count(), 0);
      assert.deepEqual((await stored(page, LAST_KEY)).map((p) => p.url), [NEW.url]);
    });
  }
  await close();
});

test('the loading view stands in for an empty feed; the empty view links the guide', async () => {
  const { page, close } = await openFeed({ get_all_posts: { hang: true } });
  await waitForCalls(page, 'get_all_posts');
  const loading = page.locator('#feed > .feed-loading');
  assert.equal(await loading.getAttribute('role'), 'status');
  assert.equal(await loading.locator('pre.ascii-art').textContent(), "  //\n ('.\n /rr\n*\\))");
  assert.equal(await loading.locator('div').textContent(), 'Loading your feed...');
  assert.equal(await page.locator('.feed-status').evaluate((e) => e.classList.contains('hidden')), true);
  assert.equal(await page.locator('#feed-loading-styles').count(), 1);

  await settle(page, 'get_all_posts', { value: [] });
  await feedSettled(page);
  const empty = page.locator('#feed > .feed-empty-state');
  assert.equal(await empty.locator('pre.ascii-art-big').count(), 1);
  assert.match(await empty.innerText(), /Your feed is empty, head to the algo tab and set up your listener\.\s+New here\? Read the getting-started guide$/);
  assert.equal(await empty.locator('a').getAttribute('href'), 'https://tolvane.io/docs.html?tab=guide');
  await close();
});

test('a script that returns no list shows the empty view, a failing one the error; the last feed stays', async (t) => {
  const PREV = post('did:plc:a', 'prev.test/1');
  const { page, close } = await openFeed(
    { get_all_posts: { error: 'database is busy (syncing)' } },
    { storage: { [LAST_KEY]: JSON.stringify([PREV]) } },
  );
  await feedSettled(page);
  // [script, what the feed shows]
  const cases = [
    ['return null;', 'empty'],
    ['return { items: [] };', 'empty'],
    ['   \n  ', 'empty'],
    ['return [', /^Algorithm Error:\nUnexpected (end of input|token)/],
    ['throw new Error("no feed today");', 'Algorithm Error:\nno feed today'],
    ['throw "a plain text";', 'Algorithm Error:\na plain text'],
    [`throw ${JSON.stringify(HOSTILE.markup)};`, `Algorithm Error:\n${HOSTILE.markup}`],
    [LATEST_SCRIPT, 'Algorithm Error:\ndatabase is busy (syncing)'],
  ];
  for (const [script, shows] of cases) {
    await t.test(JSON.stringify(script), async () => {
      await setFixture(page, 'get_algo', { value: script });
      await refresh(page);
      if (shows === 'empty') {
        assert.equal(await page.locator('#feed > .feed-empty-state').count(), 1);
      } else {
        const error = page.locator('#feed > .feed-error');
        assert.equal(await error.locator('b').textContent(), 'Algorithm Error:');
        if (shows instanceof RegExp) assert.match(await error.innerText(), shows);
        else assert.equal(await error.innerText(), shows);
      }
      assert.deepEqual(await stored(page, LAST_KEY), [PREV]);
      assert.equal(await page.locator('#feed img').count(), 0);
    });
  }
  await close();
});

test('the last feed shows at once, hidden posts stay out, and at most 60 items are kept', async () => {
  const many = Array.from({ length: 61 }, (_, i) => post('did:plc:a', `many.test/${i}`));
  const { page, close } = await openFeed(
    { get_all_posts: { hang: true } },
    {
      storage: {
        [LAST_KEY]: JSON.stringify([post('did:plc:a', 'kept.test/1'), post('did:plc:a', 'kept.test/2')]),
        [HIDDEN_KEY]: JSON.stringify([many[2].rating_id, 'kept.test/x', 'did:plc:a:kept.test/2']),
      },
    },
  );
  await waitForCalls(page, 'get_all_posts');
  assert.deepEqual(await cardLinks(page), ['kept.test/1']);
  const status = page.locator('.feed-status');
  assert.equal(await status.evaluate((e) => e.classList.contains('hidden')), false, 'cards stay with the status line');
  assert.equal(await status.getAttribute('role'), 'status');
  assert.equal(await status.textContent(), 'Updating feed...');

  await settle(page, 'get_all_posts', { value: many });
  await feedSettled(page);
  const links = await cardLinks(page);
  assert.equal(links.length, 60);
  assert.ok(!links.includes('many.test/2'));
  assert.deepEqual((await stored(page, LAST_KEY)).map((p) => p.rating_id), many.slice(0, 60).map((p) => p.rating_id));

  // A list of hidden posts only: the empty view, still kept as the last feed.
  await setFixture(page, 'get_all_posts', { value: [many[2]] });
  await refresh(page);
  assert.equal(await page.locator('#feed > .feed-empty-state').count(), 1);
  assert.deepEqual((await stored(page, LAST_KEY)).map((p) => p.rating_id), [many[2].rating_id]);
  await close();
});

test('stored values read as empty when unreadable, and the hidden set keeps only real ids', async () => {
  const { page, close } = await openFeed({}, { storage: { [LAST_KEY]: '{"not": "a list"}' } });
  await feedSettled(page);
  const got = await inModule(page, '/js/tabs/feed.js', (m) => {
    const read = (raw) => {
      if (raw === undefined) localStorage.removeItem('feed:hidden_posts');
      else localStorage.setItem('feed:hidden_posts', raw);
      return [...m.HiddenPosts.load()];
    };
    const reads = [undefined, 'not json', '{"a": 1}', '["a", "a", 5, "", null, "b"]'].map(read);
    m.HiddenPosts.add('c');
    m.HiddenPosts.add('a');
    m.HiddenPosts.remove('b');
    const afterChanges = localStorage.getItem('feed:hidden_posts');
    localStorage.setItem('feed:last_items', 'oops');
    const lastUnparsable = m.LastFeed.load();
    return { reads, afterChanges, hasC: m.HiddenPosts.has('c'), lastUnparsable };
  });
  assert.deepEqual(got.reads, [[], [], [], ['a', 'b']]);
  assert.equal(got.afterChanges, '["a","c"]');
  assert.equal(got.hasC, true);
  assert.deepEqual(got.lastUnparsable, []);
  await close();
});

test('hiding cards lists them in the data tab at once, and the last one leaves the empty view', async () => {
  const posts = [post('did:plc:a', 'one.test/1'), post('Tolvane', 'two.test/2')];
  const { page, close } = await openFeed({ get_all_posts: { value: posts } });
  await page.waitForSelector('#feed .card');
  for (const [i, p] of posts.entries()) {
    await page.hover('#feed .card >> nth=0');
    await page.click('#feed .card >> nth=0 >> .hide-post-btn');
    assert.equal(await page.locator('#feed .card').count(), posts.length - i - 1);
    assert.deepEqual(await stored(page, HIDDEN_KEY), posts.slice(0, i + 1).map((x) => x.rating_id));
    const rows = await page.$$eval('.hidden-links-list .hidden-link-row', (r) =>
      r.map((row) => [row.querySelector('.hidden-link-url').textContent, row.querySelector('.hidden-link-did').textContent]),
    );
    assert.deepEqual(rows.at(-1), [p.url, p.rating_id.slice(0, p.rating_id.length - p.url.length - 1)]);
  }
  assert.equal(await page.locator('#feed > .feed-empty-state').count(), 1);
  assert.deepEqual(await callsOf(page, 'get_algo').then((c) => c.length), 2, 'hiding does not refresh');
  await close();
});

test('the follow button of a feed card follows, unfollows, and stays as it was when that fails', async () => {
  const did = 'did:plc:a';
  const { page, close, consoleSeen } = await openFeed({
    get_all_posts: { value: [post(did, 'one.test/1'), post(did, 'two.test/2')] },
    get_subscriptions: { sequence: [{ value: [] }, { value: [{ did, label: did }] }, { value: [] }] },
    unsubscribe_did: { error: 'database is busy (syncing)' },
  });
  await page.waitForSelector('#feed .card');
  const button = page.locator('#feed .card >> nth=0 >> .subscribe-inline-btn');
  await page.hover('#feed .card >> nth=0');
  await button.click();
  await page.waitForFunction(() => document.querySelector('#feed .subscribe-inline-btn').textContent === '✓ Following');
  assert.equal(await button.getAttribute('class'), 'subscribe-inline-btn subscribed');
  assert.deepEqual((await callsOf(page, 'subscribe_to_did'))[0].args, { did, label: did });
  assert.equal(await page.locator('#feed .card >> nth=1 >> .subscribe-inline-btn').textContent(), '+ Follow', 'other cards wait for the next rendering');

  await button.click();
  assert.match(await consoleSeen('Failed to change follow'), /database is busy/);
  assert.equal(await button.textContent(), '✓ Following');
  await close();
});

test('with nothing saved the feed runs Balanced Mix, and saving the shown two-line script makes it the feed', async () => {
  const latest = Array.from({ length: 20 }, (_, i) => post('did:plc:n', `latest.test/${i}`));
  const { page, close } = await openFeed({ get_algo: { value: '' }, get_all_posts: { value: latest } });
  await feedSettled(page);
  assert.deepEqual((await callsOf(page, 'get_all_posts'))[0].args, { limit: 300 });
  assert.ok((await callsOf(page, 'taste_scores')).length > 0, 'Balanced Mix asked for taste scores');

  await page.click('#main-nav [data-tab="algo"]');
  const starter = '// Fetch the latest 20 ratings\nreturn await api.getLatestRatings();';
  assert.equal(await page.inputValue('#algo-code-input'), starter);
  await page.click('#algo-code-save-btn');
  await waitForCalls(page, 'save_algo');
  assert.deepEqual((await callsOf(page, 'save_algo'))[0].args, { code: starter });
  await setFixture(page, 'get_algo', { value: starter });
  await refresh(page);
  assert.deepEqual((await callsOf(page, 'get_all_posts')).at(-1).args, { limit: 20 });
  assert.deepEqual(await cardLinks(page), latest.map((p) => p.url));
  await close();
});

test('the first feed waits for the restored account, so links rated under it never show', async () => {
  const ME = 'did:plc:me';
  const { page, close } = await openFeed({
    get_algo: { value: '' },
    get_atp_session: { hang: true },
    get_posts_by_did: { byArg: 'did', answers: { Tolvane: { value: [] }, [ME]: { value: [post(ME, 'mine.test/1')] } } },
    get_all_posts: { value: [post('did:plc:other', 'mine.test/1'), post('did:plc:other', 'fresh.test/2')] },
  });
  await waitForCalls(page, 'get_atp_session');
  await waitForCalls(page, 'get_all_posts');
  assert.deepEqual(await callsOf(page, 'get_posts_by_did'), [], 'nobody asks for own ratings before the account is known');
  await settle(page, 'get_atp_session', { value: { did: ME, handle: 'me.test' } });
  await page.waitForSelector('#feed .card');
  await feedSettled(page);
  assert.deepEqual(await cardLinks(page), ['fresh.test/2']);
  await close();
});

test('a saved script that never finished is skipped once at the next start, and the algo tab replaces it', async (t) => {
  const LOOP = [
    // Loops only once the page has loaded, so the test can open it; the
    // synchronous request tells the test that the loop begins.
    "if (document.readyState !== 'complete') await new Promise((r) => addEventListener('load', r));",
    'await new Promise((r) => setTimeout(r, 0));',
    "const r = new XMLHttpRequest(); r.open('GET', '/__looping', false); r.send();",
    'for (;;) {}',
  ].join(' ');
  const cases = [
    ['never settling', 'await new Promise(() => {});'],
    ['looping for ever', LOOP],
  ];
  for (const [name, hang] of cases) {
    await t.test(name, async () => {
      const script = `await api.getPostsByDid('probe'); ${hang}`;
      const looping = name === 'looping for ever';
      let loopBegins;
      const begun = new Promise((resolve) => {
        loopBegins = resolve;
      });
      const first = await openFeed({ get_algo: { value: script } }, { ready: !looping, beforeLoad: (context) =>
        context.route('**/__looping', (route) => {
          loopBegins();
          return route.fulfill({ body: '' });
        }) });
      if (looping) await begun;
      else await first.page.waitForFunction(() => localStorage.getItem('feed:script_running') !== null);
      await first.page.close();

      const page = await first.context.newPage();
      await page.goto(`${env.server.origin}/index.html`);
      const error = page.locator('#feed > .feed-error');
      await error.waitFor();
      assert.match(await error.innerText(), /^Algorithm Error:\nYour saved feed script did not finish the last time it ran/);
      assert.deepEqual((await callsOf(page, 'get_posts_by_did')).filter((c) => c.args.did === 'probe'), []);

      await page.click('#main-nav [data-tab="algo"]');
      await page.waitForFunction((s) => document.getElementById('algo-code-input').value === s, script);
      await page.fill('#algo-code-input', LATEST_SCRIPT);
      await page.click('#algo-code-save-btn');
      await waitForCalls(page, 'save_algo');
      await setFixture(page, 'get_algo', { value: LATEST_SCRIPT });
      await setFixture(page, 'get_all_posts', { value: [post('did:plc:a', 'fixed.test/1')] });
      await refresh(page);
      assert.deepEqual(await cardLinks(page), ['fixed.test/1']);
      assert.equal(await page.evaluate(() => localStorage.getItem('feed:script_running')), null);
      await first.close();
    });
  }
});
