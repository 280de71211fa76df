// The page shell: start-up order, tab switching, the listener switch with
// its animation, the refresh button and the listener's catch-up line.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, callNames, callsOf, waitForCalls, settle, emit } = require('./support/harness.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

const activeTab = (page) =>
  page.evaluate(() => ({
    button: [...document.querySelectorAll('#main-nav .tab-btn.active')].map((b) => b.dataset.tab),
    panel: [...document.querySelectorAll('.panel.active')].map((p) => p.id),
  }));

// The shell's own calls; the tab mounts add theirs in between (their own
// tests check them).
const SHELL_CALLS = new Set(['firehose_status', 'get_subscriptions', 'start_firehose', 'stop_firehose', 'take_shared_link']);
const shellCalls = async (page) => (await callNames(page)).filter((name) => SHELL_CALLS.has(name));

test('start-up calls go out in order, with the late status read last', async (t) => {
  const cases = [
    {
      name: 'no auto-start',
      storage: {},
      status: { value: false },
      order: ['firehose_status', 'get_subscriptions', 'take_shared_link'],
      streaming: false,
    },
    {
      name: 'auto-start with the listener off',
      storage: { tolvane_algo_config: JSON.stringify({ autoStart: true, firehoseUrl: 'wss://jet.test/subscribe', captureAll: false }) },
      status: { value: false },
      order: ['firehose_status', 'get_subscriptions', 'firehose_status', 'firehose_status', 'start_firehose', 'take_shared_link'],
      streaming: true,
    },
    {
      name: 'auto-start with the listener already running',
      storage: { tolvane_algo_config: JSON.stringify({ autoStart: true }) },
      status: { value: true },
      order: ['firehose_status', 'get_subscriptions', 'firehose_status', 'take_shared_link'],
      streaming: true,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const { page, close, pageErrors } = await openPage(env, {
        storage: c.storage,
        fixtures: { firehose_status: c.status },
        clock: true,
      });
      assert.deepEqual(await shellCalls(page), c.order);
      const start = await callsOf(page, 'start_firehose');
      if (c.order.includes('start_firehose')) {
        assert.deepEqual(start[0].args, {
          config: {
            firehose_url: 'wss://jet.test/subscribe',
            capture_all: false,
            capture_subscribed: true,
            capture_rated: true,
            capture_watchlist: true,
          },
        });
      }
      assert.equal(await page.locator('#global-toggle-firehose-btn.active-streaming').count(), c.streaming ? 1 : 0);
      await page.clock.runFor(1499);
      assert.deepEqual(await shellCalls(page), c.order);
      await page.clock.runFor(1);
      await waitForCalls(page, 'firehose_status', c.order.filter((n) => n === 'firehose_status').length + 1);
      assert.deepEqual(await shellCalls(page), [...c.order, 'firehose_status']);
      assert.deepEqual(pageErrors, []);
      await close();
    });
  }
});

test('tabs switch at once while the start-up calls hang', async () => {
  const { page, close } = await openPage(env, { fixtures: { get_subscriptions: { hang: true } }, ready: false });
  await waitForCalls(page, 'get_subscriptions');
  await page.click('#main-nav [data-tab="rate"]');
  assert.deepEqual(await activeTab(page), { button: ['rate'], panel: ['panel-rate'] });
  await page.click('#main-nav [data-tab="hop"]');
  assert.deepEqual(await activeTab(page), { button: ['hop'], panel: ['panel-hop'] });
  // Nothing has mounted yet: the hop tab still shows the document's texts.
  assert.equal(await page.locator('#hop-url-input').getAttribute('placeholder'), 'Paste a link to find your next hop...');
  await settle(page, 'get_subscriptions', { value: [] });
  await waitForCalls(page, 'take_shared_link');
  assert.equal(await page.locator('#hop-url-input').getAttribute('placeholder'), 'Paste a link to find your next hop…');
  assert.deepEqual(await activeTab(page), { button: ['hop'], panel: ['panel-hop'] }, 'mounting does not switch tabs');
  await close();
});

test('a failed subscription read still mounts every tab, nobody followed', async () => {
  const { page, close, consoleSeen } = await openPage(env, {
    fixtures: { get_subscriptions: { error: 'database is busy (syncing)' } },
  });
  assert.match(await consoleSeen('Failed to sync subs'), /database is busy/);
  assert.equal(await page.locator('#sub-list').innerText(), 'No subscriptions yet');
  assert.equal(await page.locator('#hop-search-btn').innerText(), 'Find Next Hops');
  await close();
});

test('a shared link opens the rate tab with the link filled in', async () => {
  const link = 'https://www.youtube.com/watch?v=dQw4w9WgXcQ';
  const { page, close } = await openPage(env, { fixtures: { take_shared_link: { value: link } } });
  assert.deepEqual(await activeTab(page), { button: ['rate'], panel: ['panel-rate'] });
  assert.equal(await page.inputValue('#rate-url-input'), link);
  assert.equal(await page.locator('#rate-preview-frame').getAttribute('src'), 'https://www.youtube.com/embed/dQw4w9WgXcQ');
  await close();
});

test('the catch-up line follows "firehose-lag"', async () => {
  const { page, close } = await openPage(env);
  const field = page.locator('#firehose-lag-field');
  assert.equal(await field.evaluate((el) => el.classList.contains('hidden')), true);
  const cases = [
    [3725, '1 h 2 min'],
    [3600, '1 h 0 min'],
    [125, '2 min'],
    [59, '59 s'],
    [0, '0 s'],
  ];
  for (const [seconds, lag] of cases) {
    await emit(page, 'firehose-lag', { seconds, catching_up: true });
    assert.equal(await field.evaluate((el) => el.classList.contains('hidden')), false);
    assert.equal(
      await page.locator('#firehose-lag-status').textContent(),
      `Catching up on posts from while the app was away: ${lag} behind…`,
    );
  }
  await emit(page, 'firehose-lag', { seconds: 12, catching_up: false });
  assert.equal(await field.evaluate((el) => el.classList.contains('hidden')), true);
  assert.equal(await page.locator('#firehose-lag-status').textContent(), '');
  await close();
});

const REST = ['  //     ', " ('. ", ' /rr ', '*\\))'];
const JUMP = ['  ||     ', '  (°. ', '  /rr ', ' *\\))'];
const EXPECTED_FRAMES = [
  REST,
  REST,
  REST,
  ['  //    (', ...REST.slice(1)],
  ['  //   ((', ...REST.slice(1)],
  ['  //  (((', ...REST.slice(1)],
  ['  // ((( ', ...REST.slice(1)],
  ['  //((   ', ...REST.slice(1)],
  ['  //(    ', ...REST.slice(1)],
  JUMP,
  ['  \\\\      ', ...JUMP.slice(1)],
  REST,
  REST,
];

test('the listener switch runs the rabbit through its 13 frames and stops on "Listen"', async () => {
  const { page, close } = await openPage(env, { clock: true });
  const button = page.locator('#global-toggle-firehose-btn');
  const artLines = () => button.evaluate((el) => el.querySelector('.ascii-art')?.textContent.split('\n') ?? null);

  await page.evaluate(() => {
    window.__bridge.fixtures.firehose_status = { sequence: [{ value: false }, { value: true }] };
  });
  await button.click();
  await page.waitForFunction(() => document.querySelector('#global-toggle-firehose-btn.active-streaming'));
  assert.equal(await button.textContent(), 'Listen', 'the first frame shows only after 500 ms');
  const shown = [];
  for (let i = 0; i < 14; i++) {
    await page.clock.runFor(500);
    shown.push(await artLines());
  }
  assert.deepEqual(shown, [...EXPECTED_FRAMES, EXPECTED_FRAMES[0]]);

  await button.click();
  await waitForCalls(page, 'stop_firehose');
  await page.waitForFunction(() => !document.querySelector('#global-toggle-firehose-btn.active-streaming'));
  assert.equal(await button.innerHTML(), 'Listen');
  await page.clock.runFor(2000);
  assert.equal(await button.innerHTML(), 'Listen', 'the timer is stopped');
  await close();
});

test('the switch pressed before the settings are read starts with the listener defaults', async () => {
  const { page, close } = await openPage(env, { fixtures: { get_subscriptions: { hang: true } }, ready: false });
  await waitForCalls(page, 'get_subscriptions');
  await page.click('#global-toggle-firehose-btn');
  await waitForCalls(page, 'start_firehose');
  assert.deepEqual((await callsOf(page, 'start_firehose'))[0].args, {
    config: { firehose_url: null, capture_all: true, capture_subscribed: true, capture_rated: true, capture_watchlist: true },
  });
  await close();
});

test('a failed switch leaves the button as it was', async () => {
  const { page, close, consoleSeen } = await openPage(env, { fixtures: { start_firehose: { error: 'boom' } } });
  await page.click('#global-toggle-firehose-btn');
  assert.match(await consoleSeen('Firehose toggle failed:'), /boom/);
  assert.equal(await page.locator('#global-toggle-firehose-btn').innerHTML(), 'Listen');
  assert.equal(await page.locator('#global-toggle-firehose-btn.active-streaming').count(), 0);
  await close();
});

test('the refresh button spins once, and a second click starts the turn again', async () => {
  const { page, close } = await openPage(env);
  // The turn lasts 0.6 s, less than a busy machine may take between two
  // round trips, so both clicks and every look happen in one task of the page.
  // A click through the driver would also wait for the turning button to
  // stand still first.
  const seen = await page.locator('#global-refresh-btn').evaluate((el) => {
    el.click();
    const spinning = el.classList.contains('spinning');
    const [first] = el.getAnimations();
    first.currentTime = 400;
    el.click();
    const turns = el.getAnimations();
    return { spinning, firstAfterSecondClick: first.playState, turns: turns.length, restartedAt: turns[0].currentTime };
  });
  assert.deepEqual(seen, { spinning: true, firstAfterSecondClick: 'idle', turns: 1, restartedAt: 0 });
  await page.waitForFunction(() => !document.getElementById('global-refresh-btn').classList.contains('spinning'));
  await close();
});
