// The data tab: the account login, the own ratings with delete and
// unpublish, the hidden links, the database section, and the sync section
// with its three looks, two-step push, pull across the reload and disconnect.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, callsOf, waitForCalls, settle, emit, setFixture, inModule } = require('./support/harness.js');
const { postEntry } = require('./fixtures/posts.js');
const { HOSTILE } = require('./fixtures/hostile.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

const ME = 'did:plc:me';
const SESSION = { did: ME, handle: 'me.test' };

async function openData(options = {}) {
  const opened = await openPage(env, options);
  await opened.page.click('#main-nav [data-tab="data"]');
  return opened;
}

// Answers the page's dialogs in order (true accepts), keeps every dialog's
// type and text, and lets a test wait for the next one.
function answerDialogs(page) {
  const seen = [];
  const answers = [];
  const waiters = [];
  page.on('dialog', (dialog) => {
    seen.push([dialog.type(), dialog.message()]);
    for (const w of waiters.splice(0).filter((x) => seen.length >= x.count)) w.resolve();
    return answers.shift() ? dialog.accept() : dialog.dismiss();
  });
  return {
    seen,
    answer: (...values) => answers.push(...values),
    waitFor: (count) => (seen.length >= count ? Promise.resolve() : new Promise((resolve) => waiters.push({ count, resolve }))),
  };
}

const text = (page, selector) => page.locator(selector).textContent();
const isError = (page, selector, cls = 'status-error') => page.locator(selector).evaluate((e, c) => e.classList.contains(c), cls);
const shown = (page, id) => page.locator(`#${id}`).evaluate((e) => !e.classList.contains('hidden'));
const waitText = (page, selector, value) =>
  page.waitForFunction(([s, v]) => document.querySelector(s)?.textContent === v, [selector, value]);

const account = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      handle: [$('atp-handle-input').value, $('atp-handle-input').disabled],
      password: [$('atp-password-input').value, $('atp-password-input').disabled],
      button: [$('atp-login-button').textContent, shown('atp-login-button'), $('atp-login-button').disabled],
      toggle: [$('atp-password-toggle').textContent, shown('atp-password-toggle')],
      hint: shown('atp-oauth-hint'),
      passwordRow: shown('atp-password-row'),
      status: [$('atp-status').textContent, $('atp-status').classList.contains('status-error')],
      rateBox: !$('rate-post-atmo').disabled,
    };
  });

const CONNECTED = {
  handle: ['me.test', true],
  password: ['', true],
  button: ['Disconnect', true, false],
  toggle: ['Use an app password instead', false],
  hint: false,
  passwordRow: false,
  status: ['Connected as @me.test', false],
  rateBox: true,
};
const DISCONNECTED = {
  handle: ['', false],
  password: ['', false],
  button: ['Connect', true, false],
  toggle: ['Use an app password instead', true],
  hint: true,
  passwordRow: false,
  status: ['Not connected', false],
  rateBox: false,
};

test('a restored account shows as connected, syncs its records once and lists its ratings; logout undoes it', async () => {
  const { page, close } = await openData({
    fixtures: {
      get_atp_session: { value: SESSION },
      atp_sync_ratings: { value: 3 },
      atp_logout: { sequence: [{ error: 'database is busy (syncing)' }, { value: null }] },
    },
  });
  await waitText(page, '#atp-status', 'Connected as @me.test');
  assert.deepEqual(await account(page), CONNECTED);
  assert.equal((await callsOf(page, 'atp_sync_ratings')).length, 1);
  await waitForCalls(page, 'get_posts_by_did', 2);
  assert.deepEqual((await callsOf(page, 'get_posts_by_did')).map((c) => c.args.did), ['Tolvane', ME]);

  await page.click('#atp-login-button');
  await waitText(page, '#atp-status', 'Logout error: database is busy (syncing)');
  assert.deepEqual(await account(page), { ...CONNECTED, status: ['Logout error: database is busy (syncing)', true] });
  await page.click('#atp-login-button');
  await waitText(page, '#atp-status', 'Not connected');
  assert.deepEqual(await account(page), { ...DISCONNECTED, handle: ['me.test', false] });
  await close();
});

test('OAuth: the handle is asked for, the browser opened, and the login result taken on "atp-login"', async () => {
  const { page, close } = await openData({
    fixtures: {
      oauth_take_result: {
        sequence: [{ value: null }, { value: { ok: false, did: null, handle: null, error: 'Access denied' } }, { value: { ok: false } }, { value: { ok: true, did: ME, handle: 'me.test', error: null } }],
      },
      get_atp_session: { sequence: [{ value: null }, { value: SESSION }] },
      oauth_start: { sequence: [{ error: "Couldn't start the login: no such handle" }, { value: null }] },
    },
  });
  await waitText(page, '#atp-status', 'Not connected');
  assert.deepEqual(await account(page), DISCONNECTED);

  await page.click('#atp-login-button');
  assert.deepEqual(await account(page), { ...DISCONNECTED, status: ['Enter your handle.', true] });
  assert.deepEqual(await callsOf(page, 'oauth_start'), []);

  await page.fill('#atp-handle-input', '  me.test ');
  await page.click('#atp-login-button');
  await waitText(page, '#atp-status', "Couldn't start the login: no such handle");
  assert.equal(await isError(page, '#atp-status'), true);
  await page.click('#atp-login-button');
  await waitText(page, '#atp-status', "Log in and approve Tolvane in your browser. You'll come back here automatically.");
  assert.equal(await isError(page, '#atp-status'), false);
  assert.deepEqual((await callsOf(page, 'oauth_start')).map((c) => c.args), [{ handle: 'me.test' }, { handle: 'me.test' }]);

  for (const status of ['Access denied', 'Login failed.']) {
    await emit(page, 'atp-login', { ok: false });
    await waitText(page, '#atp-status', status);
    assert.equal(await isError(page, '#atp-status'), true);
  }
  await emit(page, 'atp-login', { ok: true });
  await waitText(page, '#atp-status', 'Connected as @me.test');
  assert.deepEqual(await account(page), CONNECTED);
  await close();
});

test('an app password connects in password mode and is emptied afterwards', async () => {
  const { page, close } = await openData({
    fixtures: { atp_login: { sequence: [{ error: 'Invalid handle or app password.' }, { value: SESSION }] } },
  });
  await waitText(page, '#atp-status', 'Not connected');
  const before = page.url();
  await page.click('#atp-password-toggle');
  assert.equal(page.url(), before, 'the toggle does not navigate');
  const passwordMode = {
    ...DISCONNECTED,
    button: ['Connect', false, false],
    toggle: ['Log in through the browser instead', true],
    hint: false,
    passwordRow: true,
  };
  assert.deepEqual(await account(page), passwordMode);

  await page.fill('#atp-handle-input', 'me.test');
  await page.click('#atp-password-login-button');
  assert.deepEqual(await account(page), { ...passwordMode, handle: ['me.test', false], status: ['Enter your handle and app password.', true] });
  await page.fill('#atp-password-input', ' abcd-efgh ');
  await page.click('#atp-password-login-button');
  await waitText(page, '#atp-status', 'Invalid handle or app password.');
  assert.equal(await page.inputValue('#atp-password-input'), ' abcd-efgh ', 'the fields keep their values');
  await page.click('#atp-password-login-button');
  await waitText(page, '#atp-status', 'Connected as @me.test');
  assert.deepEqual((await callsOf(page, 'atp_login')).map((c) => c.args), Array(2).fill({ handle: 'me.test', password: 'abcd-efgh' }));
  assert.deepEqual(await account(page), CONNECTED);

  await page.click('#atp-login-button');
  await waitText(page, '#atp-status', 'Not connected');
  await page.click('#atp-password-toggle');
  await page.click('#atp-password-toggle');
  assert.deepEqual(await account(page), { ...DISCONNECTED, handle: ['me.test', false] });
  await close();
});

const listRows = (page, list) =>
  page.$$eval(`.${list} .hidden-link-row`, (rows) =>
    rows.map((r) => {
      const link = r.querySelector('.hidden-link-url');
      const action = r.querySelector('.unhide-btn');
      return [link.textContent, link.getAttribute('href'), r.querySelector('.hidden-link-did').textContent, r.querySelector('.copy-link-btn').dataset.copy, action.textContent, action.title];
    }),
  );
const listText = (page, list) => page.locator(`.${list}`).innerText();

test('own ratings split into local and public; delete and unpublish remove the row, a failure alerts', async () => {
  const AT = 'at://did:plc:me/io.tolvane.rating/3k1';
  const P1 = postEntry(ME, 'pub.test/1', { is_public: true, at_uri: AT, time: 40, enjoyment: 9 });
  const L1 = postEntry('Tolvane', 'local.test/1', { time: 30, enjoyment: 7 });
  const P2 = postEntry(ME, 'http://pub.test/2', { is_public: true, time: 20, enjoyment: 4 });
  const { page, close, consoleSeen } = await openData({
    fixtures: {
      get_atp_session: { value: SESSION },
      get_posts_by_did: { byArg: 'did', answers: { Tolvane: { value: [L1] }, [ME]: { value: [P1, P2] } } },
      delete_rating: { sequence: [{ error: 'database is busy (syncing)' }, { value: null }] },
    },
  });
  const dialogs = answerDialogs(page);
  await page.waitForSelector('.public-ratings-list .hidden-link-row');
  assert.deepEqual(await listRows(page, 'public-ratings-list'), [
    ['pub.test/1', 'https://pub.test/1', 'Score: 9', 'https://pub.test/1', 'Unpublish', 'Unpublish'],
    ['http://pub.test/2', 'http://pub.test/2', 'Score: 4', 'http://pub.test/2', 'Unpublish', 'Unpublish'],
  ]);
  assert.deepEqual(await listRows(page, 'ratings-list'), [
    ['local.test/1', 'https://local.test/1', 'Score: 7', 'https://local.test/1', 'Delete', 'Delete'],
  ]);

  await page.click('.ratings-list .unhide-btn');
  assert.match(await consoleSeen('Failed to remove rating:'), /database is busy/);
  await dialogs.waitFor(1);
  assert.deepEqual(dialogs.seen, [['alert', 'Error: database is busy (syncing)']]);
  assert.equal((await listRows(page, 'ratings-list')).length, 1, 'the row stays');

  await page.click('.public-ratings-list .hidden-link-row >> nth=0 >> .unhide-btn');
  await page.waitForFunction(() => document.querySelectorAll('.public-ratings-list .hidden-link-row').length === 1);
  assert.deepEqual((await callsOf(page, 'atp_delete_atmosphere_rating')).map((c) => c.args), [{ ratingId: P1.rating_id, atUri: AT }]);
  // Public, but without its record's AT-URI: only the local rating goes.
  await page.click('.public-ratings-list .unhide-btn');
  await page.waitForFunction(() => document.querySelectorAll('.public-ratings-list .hidden-link-row').length === 0);
  assert.deepEqual((await callsOf(page, 'delete_rating')).map((c) => c.args), [{ ratingId: L1.rating_id }, { ratingId: P2.rating_id }]);
  assert.equal(await listText(page, 'public-ratings-list'), '', 'an emptied list is not refilled');
  assert.equal((await callsOf(page, 'atp_delete_atmosphere_rating')).length, 1);
  await close();
});

test('the own-rating lists say when there is nothing, and show a failure in both', async (t) => {
  const { page, close } = await openData({ fixtures: { storage_cleanup: { value: { deleted: 0, bytes_before: 1, bytes_after: 1 } } } });
  await page.waitForFunction(() => document.querySelector('.ratings-list').textContent === 'No ratings yet.');
  assert.equal(await listText(page, 'public-ratings-list'), 'No ratings yet.');
  assert.equal(await page.locator('.ratings-list .empty-state .empty-label').count(), 1);
  // [name, own posts, local list, public list (null: one row)]; a clean-up
  // lists them again.
  const cases = [
    ['only local', { value: [postEntry('Tolvane', 'a.test/1')] }, null, 'No public ratings.'],
    ['only public', { value: [postEntry('Tolvane', 'a.test/1', { is_public: true })] }, 'No local ratings.', null],
    ['failing', { error: 'database is busy (syncing)' }, 'Error: database is busy (syncing)', 'Error: database is busy (syncing)'],
  ];
  for (const [name, answer, local, pub] of cases) {
    await t.test(name, async () => {
      await setFixture(page, 'get_posts_by_did', answer);
      const sent = (await callsOf(page, 'get_posts_by_did')).length;
      await page.click('#storage-cleanup-button');
      await waitForCalls(page, 'get_posts_by_did', sent + 1);
      await page.waitForFunction(() => !document.querySelector('.ratings-list').textContent.includes('Loading'));
      for (const [list, expected] of [['ratings-list', local], ['public-ratings-list', pub]]) {
        if (expected === null) assert.equal((await listRows(page, list)).length, 1);
        else assert.equal(await listText(page, list), expected);
      }
    });
  }

  // Two listings at once (a clean-up and a saved rating, say): only the
  // newer one fills the lists, so no row shows twice.
  await setFixture(page, 'get_posts_by_did', { hang: true });
  for (const n of [1, 2]) {
    await page.click('#storage-cleanup-button');
    await page.waitForFunction((k) => window.__bridge.pending.length === k, n);
  }
  await settle(page, 'get_posts_by_did', { value: [postEntry('Tolvane', 'new.test/1')] }, true);
  await page.waitForSelector('.ratings-list .hidden-link-row');
  await settle(page, 'get_posts_by_did', { value: [postEntry('Tolvane', 'old.test/1')] });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual((await listRows(page, 'ratings-list')).map((r) => r[0]), ['new.test/1']);
  await close();
});

test('hidden links show owner and link, unhide one by one, and stay text', async () => {
  const ids = ['did:plc:abc:https://x.test/a:b', `Tolvane:${HOSTILE.jsLink}`, `did:plc:${HOSTILE.markup}:y.test/1`, 'nocolon'];
  const { page, close } = await openData({ storage: { 'feed:hidden_posts': JSON.stringify(ids) } });
  await page.waitForSelector('.hidden-links-list .hidden-link-row');
  const rows = await listRows(page, 'hidden-links-list');
  assert.deepEqual(rows.map((r) => [r[0], r[2], r[4], r[5]]), [
    ['https://x.test/a:b', 'did:plc:abc', 'Unhide', 'Make visible again'],
    [HOSTILE.jsLink, 'Tolvane', 'Unhide', 'Make visible again'],
    ['y.test/1', `did:plc:${HOSTILE.markup}`, 'Unhide', 'Make visible again'],
    ['nocolon', '', 'Unhide', 'Make visible again'],
  ]);
  assert.equal(rows[1][1], null, 'a script link is not clickable');
  assert.equal(await page.locator('.hidden-links-list img, .hidden-links-list svg').count(), 0);
  for (const [i, id] of ids.entries()) {
    await page.click('.hidden-links-list .unhide-btn >> nth=0');
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('feed:hidden_posts'))), ids.slice(i + 1), id);
  }
  assert.equal(await listText(page, 'hidden-links-list'), 'No hidden links.');
  await close();
});

test('the database section shows path, size and retention; retention and clean-up report their outcome', async () => {
  const { page, close } = await openData({
    fixtures: {
      get_db_path: { error: 'database is busy' },
      storage_info: { sequence: [{ error: 'database is busy' }, { value: { db_bytes: 2500000, retention_days: 90 } }, { value: { db_bytes: 96000, retention_days: null } }] },
      set_capture_retention: { sequence: [{ value: null }, { value: null }, { error: 'database is busy' }] },
      storage_cleanup: {
        sequence: [
          { value: { deleted: 3, bytes_before: 2500000, bytes_after: 1200000 } },
          { hang: true },
          { error: "Couldn't rebuild the database, nothing was changed: disk full" },
        ],
      },
    },
  });
  await waitText(page, '.db-path-value', 'Unavailable');
  await waitText(page, '#storage-size', 'unavailable');

  const retentionCases = [
    ['30', { days: 30 }, 'Captures older than 30 days will be removed at the next cleanup.', false],
    ['', { days: null }, 'Captures are kept forever.', false],
    ['365', { days: 365 }, 'database is busy', true],
  ];
  for (const [value, args, status, error] of retentionCases) {
    await page.selectOption('#storage-retention', value);
    await waitText(page, '#storage-status', status);
    assert.deepEqual((await callsOf(page, 'set_capture_retention')).at(-1).args, args);
    assert.equal(await isError(page, '#storage-status'), error);
  }

  await page.click('#storage-cleanup-button');
  await waitText(page, '#storage-status', 'Removed 3 old captures. 2.5 MB → 1.2 MB.');
  await waitText(page, '#storage-size', '2.5 MB');
  assert.equal(await page.inputValue('#storage-retention'), '90');

  await page.click('#storage-cleanup-button');
  assert.equal(await text(page, '#storage-status'), 'Cleaning up…');
  assert.equal(await page.locator('#storage-cleanup-button').isDisabled(), true);
  await settle(page, 'storage_cleanup', { value: { deleted: 0, bytes_before: 120000, bytes_after: 96000 } });
  await waitText(page, '#storage-status', '120 KB → 96 KB.');
  await waitText(page, '#storage-size', '96 KB');
  assert.equal(await page.inputValue('#storage-retention'), '');
  assert.equal(await page.locator('#storage-cleanup-button').isEnabled(), true);

  await page.click('#storage-cleanup-button');
  await waitText(page, '#storage-status', "Couldn't rebuild the database, nothing was changed: disk full");
  assert.equal(await isError(page, '#storage-status'), true);

  const sizes = [
    [0, '0 B'],
    [999, '999 B'],
    [1000, '1 KB'],
    [1499, '1 KB'],
    [1500, '2 KB'],
    [999999, '1000 KB'],
    [1000000, '1.0 MB'],
    [2500000, '2.5 MB'],
  ];
  const got = await inModule(page, '/js/tabs/data.js', (m, list) => list.map(m.formatBytes), sizes.map((c) => c[0]));
  assert.deepEqual(got, sizes.map((c) => c[1]));
  await close();
});

const sync = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      rows: ['vexa-api-key-row', 'vexa-passphrase-row', 'vexa-actions-row'].map(shown),
      key: $('vexa-api-key-input').value,
      status: $('vexa-status').textContent,
      error: $('vexa-status').classList.contains('vexa-status-error'),
    };
  });

test('the sync section has three looks, from the status the device reports', async (t) => {
  const cases = [
    [{ has_api_key: false, unlocked: false }, { rows: [true, false, false], key: '', status: '', error: false }],
    [{ has_api_key: true, unlocked: false }, { rows: [true, true, false], key: '••••••••', status: 'Enter your passphrase to unlock sync.', error: false }],
    [{ has_api_key: true, unlocked: true }, { rows: [true, true, true], key: '••••••••', status: 'Unlocked. Push or pull whenever you want to sync.', error: false }],
  ];
  for (const [status, look] of cases) {
    await t.test(JSON.stringify(status), async () => {
      const { page, close } = await openData({ fixtures: { vexa_get_status: { value: status } } });
      await waitForCalls(page, 'vexa_get_status');
      await page.waitForFunction(() => document.querySelector('.db-path-value').textContent !== 'Loading...');
      assert.deepEqual(await sync(page), look);
      await close();
    });
  }
});

test('the API key is saved once and masked; the passphrase is sent exactly as typed', async () => {
  const { page, close } = await openData({
    fixtures: {
      vexa_get_status: { error: 'database is busy' },
      vexa_unlock: { sequence: [{ error: 'wrong passphrase, or the synced data is corrupt' }, { value: 'Passphrase set. Nothing on the server yet - press "Push" to upload this device\'s data.' }] },
    },
  });
  await waitText(page, '#vexa-status', 'database is busy');
  assert.deepEqual(await sync(page), { rows: [true, false, false], key: '', status: 'database is busy', error: true });

  await page.click('#vexa-save-key-button');
  assert.deepEqual(await sync(page), { rows: [true, false, false], key: '', status: 'Paste your Tolvane Vexa API key.', error: true });
  await page.fill('#vexa-api-key-input', '  key-123  ');
  await page.click('#vexa-save-key-button');
  await waitText(page, '#vexa-status', 'API key saved. Enter your passphrase to unlock sync.');
  assert.deepEqual((await callsOf(page, 'vexa_set_api_key')).map((c) => c.args), [{ apiKey: 'key-123' }]);
  assert.deepEqual(await sync(page), { rows: [true, true, false], key: '••••••••', status: 'API key saved. Enter your passphrase to unlock sync.', error: false });
  await page.click('#vexa-save-key-button');
  assert.equal(await text(page, '#vexa-status'), 'Paste your Tolvane Vexa API key.');
  assert.equal((await callsOf(page, 'vexa_set_api_key')).length, 1, 'the mask is never sent');

  await page.click('#vexa-unlock-button');
  assert.equal(await text(page, '#vexa-status'), 'Enter your Vexa passphrase.');
  await page.fill('#vexa-passphrase-input', '  two words ');
  await page.click('#vexa-unlock-button');
  await waitText(page, '#vexa-status', 'wrong passphrase, or the synced data is corrupt');
  assert.equal(await page.inputValue('#vexa-passphrase-input'), '  two words ');
  await page.click('#vexa-unlock-button');
  await waitText(page, '#vexa-status', 'Passphrase set. Nothing on the server yet - press "Push" to upload this device\'s data.');
  assert.deepEqual((await callsOf(page, 'vexa_unlock')).map((c) => c.args), Array(2).fill({ passphrase: '  two words ' }));
  assert.deepEqual(await sync(page), {
    rows: [true, true, true], key: '••••••••', status: 'Passphrase set. Nothing on the server yet - press "Push" to upload this device\'s data.', error: false,
  });
  assert.equal(await page.inputValue('#vexa-passphrase-input'), '');
  await close();
});

const UNLOCKED = { vexa_get_status: { value: { has_api_key: true, unlocked: true } } };
const preview = (upload, deleted = 0, tooLarge = false) => ({
  upload_bytes: upload, limit_bytes: 25000000, too_large: tooLarge, deleted, db_bytes_before: 1, db_bytes_after: 1,
});

test('a push shows the size first and uploads only after the user agrees', async (t) => {
  const { page, close } = await openData({
    fixtures: {
      ...UNLOCKED,
      vexa_prepare_push: { hang: true },
      vexa_push: { sequence: [{ value: "Pushed. The server now has this device's data." }, { error: 'Network error: timed out' }] },
    },
  });
  const dialogs = answerDialogs(page);
  await waitText(page, '#vexa-status', 'Unlocked. Push or pull whenever you want to sync.');
  const question = (size, removed = '') =>
    `Push this device's data to Tolvane Vexa?\n\nUpload size: ${size} allowed.${removed}\n\nThis replaces the copy on the server. Anything pushed from another device that isn't on this one will be lost.`;
  // [preview or failure, accept, dialog text or none, status, error, uploads]
  const cases = [
    ['too large', { value: preview(26000000, 5, true) }, null, null,
      'Too large to sync: 26.0 MB of 25.0 MB. Cleanup removed 5 old listener captures. Keep listener captures for a shorter time (Database section below) and try again.', true, 0],
    ['declined', { value: preview(3200000) }, false, question('3.2 MB of 25.0 MB'), 'Not pushed. Upload size would be 3.2 MB of 25.0 MB.', false, 0],
    ['accepted, after a clean-up', { value: preview(3200000, 12) }, true, question('3.2 MB of 25.0 MB', ' Cleanup removed 12 old listener captures.'),
      "Pushed. The server now has this device's data. (3.2 MB of 25.0 MB)", false, 1],
    ['upload failing', { value: preview(900) }, true, question('900 B of 25.0 MB'), 'Network error: timed out', true, 2],
    ['preparation failing', { error: 'Enter your Vexa passphrase first.' }, null, null, 'Enter your Vexa passphrase first.', true, 2],
  ];
  for (const [name, prepared, accept, dialog, status, error, uploads] of cases) {
    await t.test(name, async () => {
      dialogs.seen.length = 0;
      if (accept !== null) dialogs.answer(accept);
      const infoReads = (await callsOf(page, 'storage_info')).length;
      await page.click('#vexa-push-button');
      assert.equal(await text(page, '#vexa-status'), 'Preparing upload (cleaning up and compressing)…');
      assert.deepEqual(await page.evaluate(() => ['vexa-push-button', 'vexa-pull-button', 'vexa-disconnect-button'].map((id) => document.getElementById(id).disabled)), [true, true, false]);
      await settle(page, 'vexa_prepare_push', prepared);
      await waitText(page, '#vexa-status', status);
      assert.equal(await isError(page, '#vexa-status', 'vexa-status-error'), error);
      assert.deepEqual(dialogs.seen, dialog ? [['confirm', dialog]] : []);
      assert.equal((await callsOf(page, 'vexa_push')).length, uploads);
      if ('value' in prepared) await waitForCalls(page, 'storage_info', infoReads + 1);
      assert.deepEqual(await page.evaluate(() => ['vexa-push-button', 'vexa-pull-button'].map((id) => document.getElementById(id).disabled)), [false, false]);
    });
  }
  await close();
});

test('a pull asks first, reloads the page and shows its message on the data tab', async () => {
  const PULLED = 'Pulled. This device now has the synced data.';
  const { page, close } = await openData({
    fixtures: { ...UNLOCKED, vexa_pull: { sequence: [{ error: 'synced database is damaged: bad header' }, { value: PULLED }] } },
  });
  const dialogs = answerDialogs(page);
  await waitText(page, '#vexa-status', 'Unlocked. Push or pull whenever you want to sync.');
  const question =
    "Pull your data from Tolvane Vexa?\n\nThis replaces everything on this device (ratings, subscriptions, watchlist, algorithm) with the copy on the server. Changes on this device that weren't pushed will be lost.";

  dialogs.answer(false);
  await page.click('#vexa-pull-button');
  assert.deepEqual(dialogs.seen, [['confirm', question]]);
  assert.deepEqual(await callsOf(page, 'vexa_pull'), []);

  dialogs.answer(true);
  await page.click('#vexa-pull-button');
  await waitText(page, '#vexa-status', 'synced database is damaged: bad header');
  assert.equal(await page.locator('#vexa-pull-button').isEnabled(), true);

  dialogs.answer(true);
  const reloaded = page.waitForEvent('load');
  await page.click('#vexa-pull-button');
  await reloaded;
  await waitText(page, '#vexa-status', PULLED);
  assert.equal(await page.locator('#main-nav .tab-btn.active').getAttribute('data-tab'), 'data');
  assert.equal(await page.locator('.panel.active').getAttribute('id'), 'panel-data');
  assert.equal(await isError(page, '#vexa-status', 'vexa-status-error'), false);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('tolvane-vexa-flash')), null);

  // A reload without a pull starts on the feed with the device's status.
  await page.reload();
  await waitText(page, '#vexa-status', 'Unlocked. Push or pull whenever you want to sync.');
  assert.equal(await page.locator('#main-nav .tab-btn.active').getAttribute('data-tab'), 'feed');
  await close();
});

test('disconnect asks first, then clears the fields and leaves only the key row', async () => {
  const { page, close } = await openData({
    fixtures: { ...UNLOCKED, vexa_disconnect: { sequence: [{ error: 'database is busy' }, { value: null }] } },
  });
  const dialogs = answerDialogs(page);
  await waitText(page, '#vexa-status', 'Unlocked. Push or pull whenever you want to sync.');
  await page.fill('#vexa-passphrase-input', 'half typed');

  dialogs.answer(false);
  await page.click('#vexa-disconnect-button');
  assert.deepEqual(dialogs.seen, [[
    'confirm',
    'Disconnect Tolvane Vexa on this device? This clears the saved API key and passphrase-derived key locally — your account and data on the server are untouched.',
  ]]);
  assert.deepEqual(await callsOf(page, 'vexa_disconnect'), []);

  dialogs.answer(true, true);
  await page.click('#vexa-disconnect-button');
  await waitText(page, '#vexa-status', 'database is busy');
  assert.deepEqual((await sync(page)).rows, [true, true, true]);
  await page.click('#vexa-disconnect-button');
  await waitText(page, '#vexa-status', 'Disconnected on this device.');
  assert.deepEqual(await sync(page), { rows: [true, false, false], key: '', status: 'Disconnected on this device.', error: false });
  assert.equal(await page.inputValue('#vexa-passphrase-input'), '');
  await page.click('#vexa-save-key-button');
  assert.equal(await text(page, '#vexa-status'), 'Paste your Tolvane Vexa API key.');
  await close();
});
