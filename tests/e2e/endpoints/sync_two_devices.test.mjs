// The encrypted sync in the real window between two devices: two data
// homes, each program with a keyring of its own, and one sync service, a
// stand-in on 127.0.0.1 that keeps one sealed blob per API key. Device A
// saves its API key, sets the passphrase, pushes after the size question;
// device B refuses a wrong passphrase without changing anything, unlocks
// with the right one, pulls, and its data tab then shows A's ratings only.
//
// Needs a test build (TOLVANE_TEST_ENDPOINTS=ON: the sync service's address
// from TOLVANE_TEST_SYNC_URL, plain http to loopback).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import { startDisplay, startKeyring, makeHome, Program, waitFor } from '../support/harness.mjs';
import { type, click, openTab } from '../support/page.mjs';

const API_KEY = 'vexa-e2e-key-0123456789';
const PASSPHRASE = 'correct horse battery staple';

// The sync service as the program relies on it: GET /api/sync/pull gives
// the blob stored for the bearer's API key (an empty 200 when there is
// none), POST /api/sync/push replaces it; 401 for a key it does not know.
function startSyncService(acceptedKeys) {
  const blobs = new Map();
  const requests = [];
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const auth = req.headers.authorization ?? '';
      const key = auth.startsWith('Bearer ') ? auth.slice(7) : '';
      requests.push({ method: req.method, url: req.url, key, contentType: req.headers['content-type'] });
      if (!acceptedKeys.includes(key)) {
        res.writeHead(401, { 'content-type': 'text/plain' });
        return res.end('unknown API key');
      }
      if (req.method === 'GET' && req.url === '/api/sync/pull') {
        res.writeHead(200, { 'content-type': 'application/octet-stream' });
        return res.end(blobs.get(key) ?? Buffer.alloc(0));
      }
      if (req.method === 'POST' && req.url === '/api/sync/push') {
        blobs.set(key, Buffer.concat(chunks));
        res.writeHead(200, { 'content-type': 'application/json' });
        return res.end('{"ok":true}');
      }
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('no such route');
    });
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () =>
      resolve({ url: `http://127.0.0.1:${server.address().port}`, blobs, requests, close: () => server.close() }));
  });
}

let display, service;
const devices = {};

before(async () => {
  display = await startDisplay();
  service = await startSyncService([API_KEY]);
  for (const name of ['a', 'b']) {
    const home = makeHome();
    devices[name] = { home, keyring: await startKeyring(home) };
  }
});

after(async () => {
  for (const d of Object.values(devices)) {
    await d.keyring?.close();
    d.home.remove();
  }
  service?.close();
  await display?.close();
});

const startDevice = (d) =>
  Program.start({ display: display.display, home: d.home, env: { ...d.keyring.env, TOLVANE_TEST_SYNC_URL: service.url } });

// Page helpers, run inside the window.
const syncStatus = (p) =>
  p.execute(`const s = document.getElementById('vexa-status');
    return { text: s.textContent, error: s.classList.contains('vexa-status-error') }`);
const showSyncPanel = (p) => p.execute("document.getElementById('vexa-status').scrollIntoView()");
const localRatings = (p) => p.execute("return document.querySelector('#panel-data .ratings-list').textContent");

async function rate(p, url) {
  await openTab(p, 'rate');
  await type(p, 'rate-url-input', url);
  await type(p, 'rate-tags-input', 'sync, e2e');
  await type(p, 'rate-review-input', `review of ${url}`);
  await click(p, '#rate-submit-btn');
  await waitFor(() => p.execute("return document.getElementById('rate-status-msg').classList.contains('status-ok')"),
    `the rating of ${url} to be saved`);
}

// Waits for the sync line to leave its in-between texts and gives it.
async function settledStatus(p, what) {
  const busy = /…$/;
  return waitFor(async () => {
    const s = await syncStatus(p).catch(() => null);
    return s && s.text && !busy.test(s.text) ? s : null;
  }, what, 120_000);
}

// The page's confirm question, answered as the user would: its text.
async function acceptQuestion(p) {
  const route = `/session/${p.session}/alert`;
  const text = await waitFor(() => p.request('GET', `${route}/text`).catch(() => null), 'the question to be asked', 120_000);
  await p.request('POST', `${route}/accept`, {});
  return text;
}

async function connect(p, passphrase) {
  await openTab(p, 'data');
  await type(p, 'vexa-api-key-input', ` ${API_KEY}\n`);
  await click(p, '#vexa-save-key-button');
  await waitFor(async () => (await syncStatus(p)).text === 'API key saved. Enter your passphrase to unlock sync.', 'the key to be saved');
  return unlock(p, passphrase);
}

async function unlock(p, passphrase) {
  await type(p, 'vexa-passphrase-input', passphrase);
  await click(p, '#vexa-unlock-button');
  return settledStatus(p, 'the unlock to answer');
}

const keyringEntry = (d, account) => {
  try {
    return execFileSync('secret-tool', ['lookup', 'service', 'io.tolvane.vexa', 'username', account],
      { env: { ...process.env, ...d.keyring.env } }).toString();
  } catch {
    return null;
  }
};

test('push from one device, refuse a wrong passphrase and pull on another', async () => {
  const a = await startDevice(devices.a);
  try {
    await rate(a, 'https://garden.example.test/roses');
    await rate(a, 'https://garden.example.test/tulips');
    const unlocked = await connect(a, PASSPHRASE);
    assert.deepEqual(unlocked, {
      text: 'Passphrase set. Nothing on the server yet - press "Push" to upload this device\'s data.', error: false,
    });

    await click(a, '#vexa-push-button');
    const question = await acceptQuestion(a);
    assert.match(question, /^Push this device's data to Tolvane Vexa\?\n\nUpload size: [\d.]+ [KMG]?B of 25\.0 MB allowed\./);
    const pushed = await settledStatus(a, 'the push to answer');
    assert.equal(pushed.error, false, pushed.text);
    assert.match(pushed.text, /^Pushed\. The server now has this device's data\. \(/);
    await showSyncPanel(a);
    await a.screenshot('sync-pushed');
  } finally {
    await a.close();
  }

  // What went over the wire: one sealed blob, no clear text of the data,
  // the key as a bearer token, no content type on the upload.
  const blob = service.blobs.get(API_KEY);
  assert.ok(blob && blob.length > 56, 'a sealed archive is stored');
  assert.equal(blob.includes('garden.example.test'), false);
  assert.equal(blob.includes('tolvane.db'), false);
  const push = service.requests.find((r) => r.method === 'POST');
  assert.deepEqual(push, { method: 'POST', url: '/api/sync/push', key: API_KEY, contentType: undefined });
  assert.equal(keyringEntry(devices.a, 'api_key'), API_KEY);

  const b = await startDevice(devices.b);
  try {
    await rate(b, 'https://only-on-b.example.test/page');
    // Nothing of A's keyring is visible here.
    assert.deepEqual((await b.invoke('vexa_get_status', {})).value, { has_api_key: false, unlocked: false });

    const refused = await connect(b, `${PASSPHRASE} `);
    assert.deepEqual(refused, { text: 'wrong passphrase, or the synced data is corrupt', error: true });
    assert.deepEqual((await b.invoke('vexa_get_status', {})).value, { has_api_key: true, unlocked: false });
    assert.equal(keyringEntry(devices.b, 'encryption_key'), null);
    assert.equal(await b.execute("return document.getElementById('vexa-actions-row').classList.contains('hidden')"), true);
    assert.equal(service.requests.filter((r) => r.method === 'POST').length, 1, 'B uploaded nothing');
    await openTab(b, 'data');
    await waitFor(async () => (await localRatings(b)).includes('only-on-b.example.test/page'), "B's own rating in the data tab");
    await showSyncPanel(b);
    await b.screenshot('sync-wrong-passphrase');

    const opened = await unlock(b, PASSPHRASE);
    assert.deepEqual(opened, {
      text: 'Unlocked. Press "Pull" to replace this device\'s data with the synced copy, or "Push" to upload this device\'s data.',
      error: false,
    });
    assert.match(keyringEntry(devices.b, 'encryption_key'), /^[0-9a-f]{64}$/);

    await click(b, '#vexa-pull-button');
    assert.match(await acceptQuestion(b), /^Pull your data from Tolvane Vexa\?/);
    // The pull reloads the page, which shows its message again.
    await waitFor(async () => (await syncStatus(b).catch(() => ({}))).text === 'Pulled. This device now has the synced data.',
      'the pulled message after the reload', 120_000);
    await waitFor(async () => {
      const list = await localRatings(b).catch(() => '');
      return list.includes('garden.example.test/roses') && list.includes('garden.example.test/tulips');
    }, "A's ratings in B's data tab");
    assert.equal((await localRatings(b)).includes('only-on-b.example.test'), false, "the pull replaced B's own data");
    assert.deepEqual((await b.invoke('vexa_get_status', {})).value, { has_api_key: true, unlocked: true });
    await b.screenshot('sync-pulled');
  } finally {
    await b.close();
  }
});
