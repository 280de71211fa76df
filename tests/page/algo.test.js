// The algo tab: the listener settings kept in the page, the feed script,
// blacklist and watchlist kept in the database, and the watchlist-by-meaning
// panel with its model download, strictness, model link and test box.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, callsOf, waitForCalls, settle, emit, setFixture, inModule } = require('./support/harness.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

const DEFAULT_LINK = 'wss://jetstream2.us-east.bsky.network/subscribe?wantedCollections=app.bsky.feed.post';
const FLAGS = ['auto-start-firehose', 'capture-all', 'capture-watchlist', 'capture-subscribed', 'capture-rated'];

async function openAlgo(options = {}) {
  const opened = await openPage(env, options);
  await opened.page.click('#main-nav [data-tab="algo"]');
  return opened;
}

const controls = (page) =>
  page.evaluate((ids) => [document.getElementById('firehose-url-input').value, ...ids.map((id) => document.getElementById(id).checked)], FLAGS);
const visible = (page, id) => page.locator(`#${id}`).evaluate((e) => e.classList.contains('visible'));

test('listener settings load from the page storage, keeping the controls as they are for what is missing', async () => {
  // [stored value, link and the five boxes in FLAGS order]
  const cases = [
    [undefined, [DEFAULT_LINK, false, false, true, true, true]],
    [
      { firehoseUrl: 'wss://jet.test/s', autoStart: true, captureAll: true, captureWatchlist: false, captureSubscribed: false, captureRated: false },
      ['wss://jet.test/s', true, true, false, false, false],
    ],
    [{ firehoseUrl: '', captureAll: null, captureRated: false }, [DEFAULT_LINK, false, false, true, true, false]],
    ['{not json', [DEFAULT_LINK, false, false, true, true, true]],
    ['[1, 2]', [DEFAULT_LINK, false, false, true, true, true]],
  ];
  const { page, close } = await openPage(env);
  const stored = cases.map(([value]) => (value === undefined || typeof value === 'string' ? value : JSON.stringify(value)));
  // Each case loads into controls set back to how the document has them.
  const got = await inModule(page, '/js/tabs/algo.js', (m, values) =>
    values.map((value) => {
      for (const input of document.querySelectorAll('#panel-algo input')) {
        input.checked = input.defaultChecked;
        input.value = input.defaultValue;
      }
      if (value === null) localStorage.removeItem(m.STORAGE_KEY);
      else localStorage.setItem(m.STORAGE_KEY, value);
      const errors = [];
      const log = console.error;
      console.error = (...args) => errors.push(String(args[0]));
      new m.AlgoTab({}).loadConfig();
      console.error = log;
      const ids = ['auto-start-firehose', 'capture-all', 'capture-watchlist', 'capture-subscribed', 'capture-rated'];
      return [[document.getElementById('firehose-url-input').value, ...ids.map((id) => document.getElementById(id).checked)], errors];
    }), stored.map((v) => v ?? null));
  assert.deepEqual(got.map((g) => g[0]), cases.map((c) => c[1]));
  assert.deepEqual(got.map((g) => g[1]), cases.map((c) => (typeof c[0] === 'string' ? ['Failed to load algo config'] : [])));
  await close();
});

test('Save stores the controls, an empty link as the default, and the listener starts with them', async () => {
  const { page, close } = await openAlgo({ clock: true, storage: { tolvane_algo_config: JSON.stringify({ firehoseUrl: 'wss://jet.test/s' }) } });
  await page.click('#firehose-url-reset');
  assert.equal(await page.inputValue('#firehose-url-input'), DEFAULT_LINK);
  assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('tolvane_algo_config')).firehoseUrl), 'wss://jet.test/s', 'reset saves nothing');

  await page.fill('#firehose-url-input', '   ');
  await page.uncheck('#capture-rated');
  await page.check('#capture-all');
  await page.click('#algo-save-btn');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('tolvane_algo_config'))), {
    firehoseUrl: DEFAULT_LINK, captureAll: true, captureSubscribed: true, captureRated: false, captureWatchlist: true, autoStart: false,
  });
  assert.equal(await page.locator('#algo-saved-msg').textContent(), 'Saved.');
  assert.equal(await visible(page, 'algo-saved-msg'), true);

  // A second save within the two seconds starts them again.
  await page.clock.runFor(1500);
  await page.click('#algo-save-btn');
  await page.clock.runFor(1500);
  assert.equal(await visible(page, 'algo-saved-msg'), true);
  await page.clock.runFor(500);
  assert.equal(await visible(page, 'algo-saved-msg'), false);

  await page.click('#global-toggle-firehose-btn');
  await waitForCalls(page, 'start_firehose');
  assert.deepEqual((await callsOf(page, 'start_firehose'))[0].args.config, {
    firehose_url: DEFAULT_LINK, capture_all: true, capture_subscribed: true, capture_rated: false, capture_watchlist: true,
  });
  await close();
});

// Each text kept in the database: editor, commands, argument and message.
const TEXTS = [
  { input: 'algo-code-input', button: 'algo-code-save-btn', msg: 'algo-code-saved-msg', get: 'get_algo', save: 'save_algo', key: 'code', saved: 'Code Saved.', loadFailed: 'Failed to load algo code', saveFailed: 'Failed to save code' },
  { input: 'algo-blacklist-input', button: 'algo-blacklist-save-btn', msg: 'algo-blacklist-saved-msg', get: 'get_blacklist', save: 'save_blacklist', key: 'words', saved: 'Blacklist Saved.', loadFailed: 'Failed to load blacklist', saveFailed: 'Failed to save blacklist' },
  { input: 'algo-watchlist-input', button: 'algo-watchlist-save-btn', msg: 'algo-watchlist-saved-msg', get: 'get_watchlist', save: 'save_watchlist', key: 'words', saved: 'Watchlist Saved.', loadFailed: 'Failed to load watchlist', saveFailed: 'Failed to save watchlist' },
];

test('the script, blacklist and watchlist load and save exactly as typed', async (t) => {
  const fixtures = Object.fromEntries(TEXTS.map((x) => [x.get, { value: `stored ${x.key}\n` }]));
  const { page, close } = await openAlgo({ fixtures: { ...fixtures, get_algo: { value: 'return [];' } } });
  for (const x of TEXTS) {
    await t.test(x.save, async () => {
      await page.waitForFunction((id) => document.getElementById(id).value !== '', x.input);
      assert.equal(await page.inputValue(`#${x.input}`), x.get === 'get_algo' ? 'return [];' : `stored ${x.key}\n`);
      const typed = '  Crypto,,ads\n\nNFT  ';
      await page.fill(`#${x.input}`, typed);
      await page.click(`#${x.button}`);
      await page.waitForFunction((id) => document.getElementById(id).classList.contains('visible'), x.msg);
      assert.deepEqual((await callsOf(page, x.save)).map((c) => c.args), [{ [x.key]: typed }]);
      assert.equal(await page.locator(`#${x.msg}`).textContent(), x.saved);
    });
  }
  await close();
});

test('a failed load leaves the editor empty and a failed save shows no message; the console has both', async () => {
  const fixtures = {};
  for (const x of TEXTS) {
    fixtures[x.get] = { error: 'database is busy (syncing)' };
    fixtures[x.save] = { error: 'database is busy (syncing)' };
  }
  const { page, close, consoleSeen } = await openAlgo({ fixtures });
  for (const x of TEXTS) {
    assert.match(await consoleSeen(x.loadFailed), /database is busy/);
    assert.equal(await page.inputValue(`#${x.input}`), '');
    await page.fill(`#${x.input}`, 'x');
    await page.click(`#${x.button}`);
    assert.match(await consoleSeen(x.saveFailed), /database is busy/);
    assert.equal(await visible(page, x.msg), false);
  }
  await close();
});

const MB = 1048576;
const status = (extra = {}) => ({
  enabled: false, downloaded: false, loaded: false, downloading: false, threshold: 0.18, terms: 0,
  model_url: 'https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main', model_url_is_default: true, ...extra,
});

// What the panel shows of a status.
const panel = (page) =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => !$(id).classList.contains('hidden');
    return {
      checked: $('semantic-enable').checked,
      locked: $('semantic-enable').disabled,
      settings: shown('semantic-settings'),
      slider: $('semantic-threshold').value,
      value: $('semantic-threshold-val').textContent,
      link: $('semantic-url-input').value,
      reset: shown('semantic-url-reset'),
      saveLocked: $('semantic-url-save').disabled,
      deleteLink: shown('semantic-delete'),
      status: $('semantic-status').textContent,
    };
  });

test('the meaning panel shows each status the native side reports', async (t) => {
  const base = { checked: false, locked: false, settings: false, slider: '0.18', value: '0.18', link: '', reset: false, saveLocked: false, deleteLink: false, status: '' };
  const cases = [
    ['off, nothing downloaded', status(), {}],
    ['off, downloaded', status({ downloaded: true }), { deleteLink: true, status: 'Off. The model is downloaded.' }],
    [
      'on with one term, own link, strict',
      status({ enabled: true, loaded: true, downloaded: true, terms: 1, threshold: 0.55, model_url: 'https://mirror.test/m', model_url_is_default: false }),
      { checked: true, settings: true, slider: '0.4', value: '0.55', link: 'https://mirror.test/m', reset: true, deleteLink: true, status: 'On. Matching 1 watchlist term by meaning.' },
    ],
    [
      'on with three terms, lax',
      status({ enabled: true, loaded: true, downloaded: true, terms: 3, threshold: 0.05 }),
      { checked: true, settings: true, slider: '0.1', value: '0.05', deleteLink: true, status: 'On. Matching 3 watchlist terms by meaning.' },
    ],
    [
      'on without terms',
      status({ enabled: true, loaded: true, downloaded: true }),
      { checked: true, settings: true, deleteLink: true, status: 'On. Add some words to your watchlist and save it.' },
    ],
    // Last: it locks the save button.
    ['downloading', status({ downloading: true, downloaded: true }), { checked: true, locked: true, saveLocked: true, status: 'Downloading the language model…' }],
  ];
  const { page, close } = await openAlgo({ fixtures: { semantic_status: { value: status() } } });
  await page.waitForFunction(() => document.getElementById('semantic-threshold-val').textContent !== '');
  assert.deepEqual(await panel(page), base);
  // Saving the model link renders the status it answers.
  await page.click('#semantic-url-toggle');
  for (const [name, answer, expected] of cases) {
    await t.test(name, async () => {
      await setFixture(page, 'semantic_set_model_url', { value: answer });
      const sent = (await callsOf(page, 'semantic_set_model_url')).length;
      await page.click('#semantic-url-save');
      await waitForCalls(page, 'semantic_set_model_url', sent + 1);
      await page.waitForFunction(() => document.getElementById('semantic-url-msg').textContent !== '');
      assert.deepEqual(await panel(page), { ...base, ...expected });
      await page.evaluate(() => {
        document.getElementById('semantic-url-msg').textContent = '';
      });
    });
  }
  await close();
});

test('an enabled model that has not loaded yet is asked for again every second', async () => {
  const loading = status({ enabled: true, downloaded: true });
  const { page, close } = await openAlgo({
    clock: true,
    fixtures: { semantic_status: { sequence: [{ value: loading }, { value: loading }, { value: { ...loading, loaded: true, terms: 2 } }] } },
  });
  await page.waitForFunction(() => document.getElementById('semantic-status').textContent === 'Loading the language model…');
  assert.equal((await callsOf(page, 'semantic_status')).length, 1);
  await page.clock.runFor(1000);
  await waitForCalls(page, 'semantic_status', 2);
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.getElementById('semantic-status').textContent === 'On. Matching 2 watchlist terms by meaning.');
  await page.clock.runFor(3000);
  assert.equal((await callsOf(page, 'semantic_status')).length, 3, 'no more polling once loaded');
  await close();
});

test('turning the option on shows the download progress and then the status; a failed enable leaves it off', async () => {
  const { page, close } = await openAlgo({ fixtures: { semantic_enable: { hang: true } } });
  await waitForCalls(page, 'semantic_status');
  await page.check('#semantic-enable');
  await waitForCalls(page, 'semantic_enable');
  assert.equal(await page.locator('#semantic-enable').isDisabled(), true);
  assert.equal(await page.locator('#semantic-status').textContent(), 'Preparing…');

  // [payload, status line]
  const progress = [
    [{ downloaded: 45 * MB, total: 87 * MB }, 'Downloading the language model… 45 / 87 MB'],
    [{ downloaded: 45.6 * MB, total: null }, 'Downloading the language model… 46 MB'],
    [{ downloaded: 0.4 * MB, total: 0 }, 'Downloading the language model… 0 MB'],
  ];
  for (const [payload, text] of progress) {
    await emit(page, 'semantic-download-progress', payload);
    assert.equal(await page.locator('#semantic-status').textContent(), text);
  }
  await settle(page, 'semantic_enable', { value: status({ enabled: true, loaded: true, downloaded: true, terms: 2 }) });
  await page.waitForFunction(() => document.getElementById('semantic-status').textContent === 'On. Matching 2 watchlist terms by meaning.');
  assert.equal(await page.locator('#semantic-enable').isEnabled(), true);

  await setFixture(page, 'semantic_disable', { value: status({ downloaded: true }) });
  await page.uncheck('#semantic-enable');
  await page.waitForFunction(() => document.getElementById('semantic-status').textContent === 'Off. The model is downloaded.');

  await setFixture(page, 'semantic_enable', { error: 'Download failed: connection reset' });
  await page.click('#semantic-enable');
  await page.waitForFunction(() => document.getElementById('semantic-status').textContent === 'Download failed: connection reset');
  assert.equal(await page.locator('#semantic-enable').isChecked(), false);
  assert.equal(await page.locator('#semantic-enable').isEnabled(), true);
  await close();
});

test('the model link, its reset and the delete link say where the model comes from', async (t) => {
  const cases = [
    ['reset to the default', () => '#semantic-url-reset', '', status(), 'Saved. The model will be downloaded from the default link (Hugging Face).'],
    ['own link, not yet downloaded', 'Enter', ' https://mirror.test/m ', status({ model_url: 'https://mirror.test/m', model_url_is_default: false }), 'Saved. The model will be downloaded from https://mirror.test/m.'],
    ['own link, downloaded', '#semantic-url-save', 'https://mirror.test/m', status({ downloaded: true, model_url: 'https://mirror.test/m', model_url_is_default: false }), 'Saved. The model is already downloaded; delete it to fetch it again from https://mirror.test/m.'],
    ['refused', '#semantic-url-save', 'http://mirror.test/m', { error: 'The link has to start with https://' }, 'The link has to start with https://'],
  ];
  const { page, close } = await openAlgo({ fixtures: { semantic_status: { value: status({ model_url: 'https://old.test', model_url_is_default: false }) } } });
  await waitForCalls(page, 'semantic_status');
  await page.click('#semantic-url-toggle');
  assert.equal(await page.locator('#semantic-url-row').isVisible(), true);
  for (const [name, how, typed, answer, message] of cases) {
    await t.test(name, async () => {
      await setFixture(page, 'semantic_set_model_url', 'error' in answer ? answer : { value: answer });
      await page.evaluate(() => {
        document.getElementById('semantic-url-msg').textContent = '';
      });
      const sent = (await callsOf(page, 'semantic_set_model_url')).length;
      if (typeof how === 'function') {
        await page.click(how());
      } else {
        await page.fill('#semantic-url-input', typed);
        if (how === 'Enter') await page.press('#semantic-url-input', 'Enter');
        else await page.click(how);
      }
      await page.waitForFunction(() => document.getElementById('semantic-url-msg').textContent !== '');
      assert.equal(await page.locator('#semantic-url-msg').textContent(), message);
      assert.deepEqual((await callsOf(page, 'semantic_set_model_url'))[sent].args, { url: typed });
    });
  }
  assert.equal(await page.locator('#semantic-url-reset').isVisible(), true, 'the refused link changed nothing');

  await setFixture(page, 'semantic_delete_model', { value: status() });
  await page.evaluate(() => document.getElementById('semantic-delete').classList.remove('hidden'));
  await page.click('#semantic-delete');
  await page.waitForFunction(() => document.getElementById('semantic-status').textContent === 'Model deleted. Turning this on again downloads it again.');
  assert.equal(await page.locator('#semantic-delete').isVisible(), false);
  await page.click('#semantic-url-toggle');
  assert.equal(await page.locator('#semantic-url-row').isVisible(), false);
  await close();
});

test('the test box waits for a pause, shows five matches with hits from the threshold up, and follows the slider', async () => {
  const matches = [0.42, 0.3, 0.2999, 0.25, 0.1, 0.05].map((score, i) => ({ term: `term ${i} <b>`, score }));
  const { page, close } = await openAlgo({
    clock: true,
    fixtures: {
      semantic_status: { value: status({ enabled: true, loaded: true, downloaded: true, terms: 6, threshold: 0.3 }) },
      semantic_test: { sequence: [{ value: matches }, { value: matches }, { value: [] }, { error: 'model not loaded' }] },
      semantic_set_threshold: { value: 0.25 },
    },
  });
  await page.waitForSelector('#semantic-settings:not(.hidden)');
  await page.fill('#semantic-test-input', '  a post about music  ');
  await page.clock.runFor(399);
  assert.equal((await callsOf(page, 'semantic_test')).length, 0);
  await page.clock.runFor(1);
  await waitForCalls(page, 'semantic_test');
  assert.deepEqual((await callsOf(page, 'semantic_test'))[0].args, { text: 'a post about music' });
  const rows = () =>
    page.$$eval('#semantic-test-results .semantic-result', (r) =>
      r.map((row) => [row.classList.contains('semantic-hit'), ...[...row.children].map((c) => c.textContent)]),
    );
  await page.waitForSelector('.semantic-result');
  assert.deepEqual(await rows(), [
    [true, '✓ term 0 <b>', '0.42'],
    [true, '✓ term 1 <b>', '0.30'],
    [false, 'term 2 <b>', '0.30'],
    [false, 'term 3 <b>', '0.25'],
    [false, 'term 4 <b>', '0.10'],
  ]);

  await page.locator('#semantic-threshold').evaluate((slider) => {
    slider.value = '0.25';
    slider.dispatchEvent(new Event('input'));
    slider.dispatchEvent(new Event('change'));
  });
  assert.equal(await page.locator('#semantic-threshold-val').textContent(), '0.25');
  await waitForCalls(page, 'semantic_test', 2);
  assert.deepEqual((await callsOf(page, 'semantic_set_threshold'))[0].args, { threshold: 0.25 });
  await page.waitForFunction(() => document.querySelectorAll('.semantic-hit').length === 4);

  for (const text of ['Save some words in your watchlist first.', 'model not loaded']) {
    const sent = (await callsOf(page, 'semantic_test')).length;
    await page.fill('#semantic-test-input', `again ${sent}`);
    await page.clock.runFor(400);
    await waitForCalls(page, 'semantic_test', sent + 1);
    await page.waitForFunction((t) => document.getElementById('semantic-test-results').textContent === t, text);
  }
  const sent = (await callsOf(page, 'semantic_test')).length;
  await page.fill('#semantic-test-input', '   ');
  await page.clock.runFor(400);
  assert.equal(await page.locator('#semantic-test-results').textContent(), '');
  assert.equal((await callsOf(page, 'semantic_test')).length, sent, 'blank text is not sent');
  await close();
});
