// One static server and one headless Chromium per test file; one fresh
// browser context per page. Requests that would leave 127.0.0.1 are answered
// from the test's stubs or blocked.
const { before, after } = require('node:test');
const { chromium } = require('playwright-core');
const { startServer } = require('./server.js');
const { installBridge } = require('./bridge.js');

const CHROMIUM = process.env.TOLVANE_CHROMIUM || '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

const FAKE_EPOCH = Date.UTC(2024, 0, 1);

// What a quiet start answers: listener off, nobody followed, no shared link,
// matching by meaning off, and a saved feed script that asks for nothing, so
// the feed leaves the other tabs' fixtures alone.
const START_FIXTURES = {
  firehose_status: { value: false },
  get_subscriptions: { value: [] },
  take_shared_link: { value: null },
  get_algo: { value: 'return [];' },
  semantic_status: {
    value: {
      enabled: false, downloaded: false, loaded: false, downloading: false, threshold: 0.18, terms: 0,
      model_url: 'https://huggingface.co/sentence-transformers/all-MiniLM-L6-v2/resolve/main', model_url_is_default: true,
    },
  },
};

// Playwright launches every browser on a fresh temporary profile.
async function startEnv() {
  const server = await startServer();
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  return {
    server,
    browser,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

function json(body, status = 200) {
  return {
    status,
    contentType: 'application/json',
    headers: { 'Access-Control-Allow-Origin': '*' },
    body: JSON.stringify(body),
  };
}

// Opens the page with the test bridge. Options: fixtures (per command),
// storage (local storage entries), outside (URL prefix -> stub answer),
// viewport, clock (a paused fake clock, moved by page.clock.runFor), ready (wait for the end of
// the start sequence; true unless the test holds a start-up call), beforeLoad (called with the
// browser context before the page opens).
async function openPage(env, options = {}) {
  const { fixtures = {}, storage = {}, outside = {}, viewport = { width: 1280, height: 800 }, clock = false } = options;
  const ready = options.ready ?? true;
  const context = await env.browser.newContext({ viewport });
  const outsideRequests = [];
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(`${env.server.origin}/`)) return route.continue();
    outsideRequests.push(url);
    const stub = Object.entries(outside).find(([prefix]) => url.startsWith(prefix));
    return stub ? route.fulfill(stub[1]) : route.abort('blockedbyclient');
  });
  if (options.beforeLoad) await options.beforeLoad(context);
  await context.addInitScript(installBridge, { ...START_FIXTURES, ...fixtures });
  await context.addInitScript((entries) => {
    for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
  }, storage);
  const page = await context.newPage();
  const pageErrors = [];
  const consoleErrors = [];
  const consoleLines = [];
  const consoleWaiters = [];
  page.on('pageerror', (err) => pageErrors.push(err.message));
  page.on('console', (msg) => {
    const text = msg.text();
    if (msg.type() === 'error') consoleErrors.push(text);
    consoleLines.push(text);
    for (const waiter of consoleWaiters.filter((w) => text.startsWith(w.prefix))) waiter.resolve(text);
  });
  // Resolves with the first console line that begins with the prefix.
  const consoleSeen = (prefix) =>
    new Promise((resolve) => {
      const seen = consoleLines.find((line) => line.startsWith(prefix));
      if (seen !== undefined) resolve(seen);
      else consoleWaiters.push({ prefix, resolve });
    });
  // A paused clock moves only when the test runs it, so timers fire exactly
  // when the test says, however slow the machine.
  if (clock) {
    await page.clock.install({ time: FAKE_EPOCH });
    await page.clock.pauseAt(FAKE_EPOCH + 1000);
  }
  await page.goto(`${env.server.origin}/index.html`);
  if (ready) await page.waitForFunction(() => window.__bridge.listeners['firehose-lag']);
  return { page, context, pageErrors, consoleErrors, consoleSeen, outsideRequests, close: () => context.close() };
}

// One environment and one page for all the tests of a file, opened before
// the first and closed after the last: the returned object takes openPage's
// members (page, consoleSeen, ...) once the file's tests start.
function sharedPage(options = {}) {
  const shared = {};
  let env;
  before(async () => {
    env = await startEnv();
    Object.assign(shared, await openPage(env, options));
  });
  after(async () => {
    await shared.close?.();
    await env?.close();
  });
  return shared;
}

const callNames = (page) => page.evaluate(() => window.__bridge.calls.map((c) => c.name));
const callsOf = (page, name) => page.evaluate((n) => window.__bridge.callsOf(n), name);

function waitForCalls(page, name, count = 1) {
  return page.waitForFunction(([n, k]) => window.__bridge.callsOf(n).length >= k, [name, count]);
}

function settle(page, name, outcome, newest = false) {
  return page.evaluate(([n, o, last]) => window.__bridge.settle(n, o, last), [name, outcome, newest]);
}

function emit(page, name, payload) {
  return page.evaluate(([n, p]) => window.__bridge.emit(n, p), [name, payload]);
}

function setFixture(page, name, fixture) {
  return page.evaluate(([n, f]) => {
    window.__bridge.fixtures[n] = f;
  }, [name, fixture]);
}

// Runs fn(module, arg) in the page with the named ui module imported; fn is
// sent as source, so it can use only its arguments.
function inModule(page, modulePath, fn, arg) {
  return page.evaluate(
    async ([p, source, a]) => {
      const mod = await import(p);
      return (0, eval)(`(${source})`)(mod, a);
    },
    [modulePath, fn.toString(), arg],
  );
}

module.exports = { startEnv, openPage, sharedPage, json, callNames, callsOf, waitForCalls, settle, emit, setFixture, inModule };
