// The subscriptions tab: following by DID, unfollowing, the handle shown in
// place of a typed label, and one account's ratings as cards.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, callsOf, waitForCalls, settle } = require('./support/harness.js');
const { postEntry } = require('./fixtures/posts.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

const EMPTY_CONTENT = 'Select a subscription to view posts ₍ᐢ.  ̫  .ᐢ₎';

async function openSubsTab(fixtures = {}) {
  const opened = await openPage(env, { fixtures });
  await opened.page.click('#main-nav [data-tab="subs"]');
  return opened;
}

const labels = (page) => page.$$eval('#sub-list .sub-item .sub-label', (e) => e.map((x) => x.textContent));

test('Follow sends the DID with its label, or the DID as label, and lists the new entry', async () => {
  const { page, close } = await openSubsTab({
    get_subscriptions: {
      sequence: [
        { value: [] },
        { value: [{ did: 'did:plc:a', label: 'Ann' }] },
        { value: [{ did: 'did:plc:a', label: 'Ann' }, { did: 'did:plc:b', label: 'did:plc:b' }] },
      ],
    },
  });
  assert.equal(await page.locator('#sub-list').innerText(), 'No subscriptions yet');
  assert.equal((await page.locator('#subs-content').textContent()).trim(), EMPTY_CONTENT);

  await page.click('#add-sub-btn');
  await page.fill('#sub-did-input', '   ');
  await page.press('#sub-did-input', 'Enter');
  assert.deepEqual(await callsOf(page, 'subscribe_to_did'), [], 'a blank DID sends nothing');

  await page.fill('#sub-did-input', ' did:plc:a ');
  await page.fill('#sub-label-input', ' Ann ');
  await page.click('#add-sub-btn');
  await page.waitForFunction(() => document.querySelectorAll('#sub-list .sub-item').length === 1);
  assert.deepEqual(await labels(page), ['Ann']);
  assert.deepEqual([await page.inputValue('#sub-did-input'), await page.inputValue('#sub-label-input')], ['', '']);

  await page.fill('#sub-did-input', 'did:plc:b');
  await page.press('#sub-did-input', 'Enter');
  await page.waitForFunction(() => document.querySelectorAll('#sub-list .sub-item').length === 2);
  assert.deepEqual((await callsOf(page, 'subscribe_to_did')).map((c) => c.args), [
    { did: 'did:plc:a', label: 'Ann' },
    { did: 'did:plc:b', label: 'did:plc:b' },
  ]);
  const avatar = await page.$eval('#sub-list .avatar-mini', (img) => img.getAttribute('src'));
  assert.match(avatar, /^data:image\/png;base64,/);
  await close();
});

test('a failed follow keeps the fields and the list', async () => {
  const { page, close, consoleSeen } = await openSubsTab({ subscribe_to_did: { error: 'database is busy (syncing)' } });
  await page.fill('#sub-did-input', 'did:plc:a');
  await page.click('#add-sub-btn');
  await consoleSeen('Failed to follow');
  assert.equal(await page.inputValue('#sub-did-input'), 'did:plc:a');
  assert.equal((await callsOf(page, 'get_subscriptions')).length, 1);
  await close();
});

test('a typed label gives way to "@handle" once the newest rating names one', async () => {
  const { page, close } = await openSubsTab({
    get_subscriptions: {
      value: [
        { did: 'did:plc:a', label: 'Ann' },
        { did: 'did:plc:b', label: 'did:plc:b' },
        { did: 'did:plc:c', label: '@kept.test' },
        { did: 'did:plc:d', label: '' },
      ],
    },
    get_posts_by_did: {
      byArg: 'did',
      answers: {
        'did:plc:a': { value: [postEntry('did:plc:a', 'x.test/1', { handle: 'ann.test' }), postEntry('did:plc:a', 'x.test/0', { handle: 'old.test' })] },
        'did:plc:b': { value: [] },
        'did:plc:d': { value: [postEntry('did:plc:d', 'x.test/1')] },
      },
    },
  });
  await page.waitForFunction(() => document.querySelector('#sub-list .sub-label').textContent === '@ann.test');
  assert.deepEqual(await labels(page), ['@ann.test', 'did:plc:b', '@kept.test', 'did:plc:d']);
  // The data tab asks for the local owner's own ratings.
  const asked = (await callsOf(page, 'get_posts_by_did')).map((c) => c.args.did).filter((did) => did !== 'Tolvane');
  assert.deepEqual([...new Set(asked)].sort(), ['did:plc:a', 'did:plc:b', 'did:plc:d']);
  await close();
});

test('selecting an account shows its ratings as cards, with the handle as title', async () => {
  const posts = [
    postEntry('did:plc:a', 'example.com/1', { handle: 'ann.test', post_text: 'First', tags: ['t'] }),
    postEntry('did:plc:a', 'example.com/2', { handle: 'ann.test' }),
  ];
  const { page, close } = await openSubsTab({
    get_subscriptions: { value: [{ did: 'did:plc:a', label: '@ann.old' }, { did: 'did:plc:none', label: '@nobody.test' }] },
    get_posts_by_did: { byArg: 'did', answers: { 'did:plc:a': { hang: true }, 'did:plc:none': { value: [] } } },
  });
  await page.click('#sub-list .sub-item >> nth=0');
  assert.equal(await page.locator('#sub-list .sub-item.active .sub-label').textContent(), '@ann.old');
  assert.equal(await page.locator('#sub-posts-grid').innerText(), 'Loading posts...');
  assert.equal(await page.locator('.subs-content-did').textContent(), 'did:plc:a');
  await settle(page, 'get_posts_by_did', { value: posts });
  await page.waitForSelector('#sub-posts-grid .card');
  assert.equal(await page.locator('.subs-content-title').textContent(), '@ann.test');
  assert.equal(await page.locator('#sub-posts-grid .card').count(), 2);
  assert.equal(await page.locator('#sub-posts-grid .card-meta').count(), 2, 'cards carry their meta rows');

  await page.click('#sub-list .sub-item >> nth=1');
  await page.waitForFunction(() => document.getElementById('sub-posts-grid').innerText === 'No posts found for this user.');
  assert.deepEqual(await labels(page), ['@ann.old', '@nobody.test']);
  await close();
});

test('selecting another account before the first answer shows only the second one', async () => {
  const { page, close } = await openSubsTab({
    get_subscriptions: { value: [{ did: 'did:plc:a', label: '@a.test' }, { did: 'did:plc:b', label: '@b.test' }] },
    get_posts_by_did: { byArg: 'did', answers: { Tolvane: { value: [] }, 'did:plc:a': { hang: true }, 'did:plc:b': { hang: true } } },
  });
  await page.click('#sub-list .sub-item >> nth=0');
  await page.waitForFunction(() => window.__bridge.pending.length === 1);
  await page.click('#sub-list .sub-item >> nth=1');
  await page.waitForFunction(() => window.__bridge.pending.length === 2);
  await settle(page, 'get_posts_by_did', { value: [postEntry('did:plc:a', 'a.test/1', { handle: 'a.test' })] });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await page.locator('#sub-posts-grid').innerText(), 'Loading posts...');
  await settle(page, 'get_posts_by_did', { value: [postEntry('did:plc:b', 'b.test/1', { handle: 'b.test' })] });
  await page.waitForSelector('#sub-posts-grid .card');
  assert.deepEqual(await page.$$eval('#sub-posts-grid .card .did-text', (e) => e.map((x) => x.textContent)), ['@b.test']);
  assert.equal(await page.locator('.subs-content-did').textContent(), 'did:plc:b');
  await close();
});

test('a failed read shows its text in the grid', async () => {
  const { page, close } = await openSubsTab({
    get_subscriptions: { value: [{ did: 'did:plc:a', label: '@a.test' }] },
    get_posts_by_did: { error: 'database is busy (syncing)' },
  });
  await page.click('#sub-list .sub-item');
  await page.waitForSelector('#sub-posts-grid .error');
  assert.equal(await page.locator('#sub-posts-grid').innerText(), 'database is busy (syncing)');
  await close();
});

test('unfollowing the selected account, by ✕ or by the card button, empties the content area', async (t) => {
  for (const how of ['list', 'card']) {
    await t.test(how, async () => {
      const { page, close } = await openSubsTab({
        get_subscriptions: { sequence: [{ value: [{ did: 'did:plc:a', label: '@a.test' }] }, { value: [] }] },
        get_posts_by_did: { value: [postEntry('did:plc:a', 'a.test/1')] },
      });
      await page.click('#sub-list .sub-item');
      await page.waitForSelector('#sub-posts-grid .card');
      if (how === 'list') {
        await page.click('#sub-list .unsub-btn');
      } else {
        await page.hover('#sub-posts-grid .card');
        assert.equal(await page.locator('#sub-posts-grid .subscribe-inline-btn').textContent(), '✓ Following');
        await page.click('#sub-posts-grid .subscribe-inline-btn');
      }
      await page.waitForFunction(() => document.getElementById('sub-list').innerText === 'No subscriptions yet');
      assert.deepEqual((await callsOf(page, 'unsubscribe_did')).map((c) => c.args), [{ did: 'did:plc:a' }]);
      assert.equal((await page.locator('#subs-content').textContent()).trim(), EMPTY_CONTENT);
      await close();
    });
  }
});

test('unfollowing another account keeps the selection', async () => {
  const { page, close } = await openSubsTab({
    get_subscriptions: {
      sequence: [
        { value: [{ did: 'did:plc:a', label: '@a.test' }, { did: 'did:plc:b', label: '@b.test' }] },
        { value: [{ did: 'did:plc:a', label: '@a.test' }] },
      ],
    },
    get_posts_by_did: { value: [postEntry('did:plc:a', 'a.test/1')] },
  });
  await page.click('#sub-list .sub-item >> nth=0');
  await page.waitForSelector('#sub-posts-grid .card');
  await page.click('#sub-list .sub-item >> nth=1 >> .unsub-btn');
  await page.waitForFunction(() => document.querySelectorAll('#sub-list .sub-item').length === 1);
  assert.equal(await page.locator('#sub-list .sub-item.active').count(), 1);
  assert.equal(await page.locator('#sub-posts-grid .card').count(), 1);
  await close();
});
