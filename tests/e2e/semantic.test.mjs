// Matching by meaning in the real window: the model comes from a model hub
// stand-in on 127.0.0.1 (the settings file names it as the download link),
// the switch downloads and loads it with progress events, and the test box
// shows the watchlist terms a text matches.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { sharedSession, waitFor } from './support/harness.mjs';
import { openTab, type, textOf } from './support/page.mjs';

const FIXTURE = new URL('../fixtures/semantic/', import.meta.url);
const FILES = ['config.json', 'tokenizer.json', 'model.safetensors'];

const session = sharedSession();
let hub;
const requests = [];
before(async () => {
  hub = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    const name = req.url.startsWith('/m/') ? req.url.slice(3) : '';
    if (!FILES.includes(name)) {
      res.writeHead(404, { 'Content-Length': 0 });
      res.end();
      return;
    }
    const body = fs.readFileSync(new URL(name, FIXTURE));
    res.writeHead(200, { 'Content-Length': body.length });
    res.end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve) => hub.listen(0, '127.0.0.1', resolve));
});
after(async () => {
  await new Promise((resolve) => hub?.close(resolve));
});

test('enable matching by meaning against a local model hub, then test a text', async () => {
  const modelDir = path.join(session.home.appData, 'models', 'all-MiniLM-L6-v2');
  fs.mkdirSync(modelDir, { recursive: true });
  const base = `http://127.0.0.1:${hub.address().port}/m`;
  fs.writeFileSync(path.join(modelDir, 'semantic.json'),
    JSON.stringify({ enabled: false, threshold: 0.18, model_url: base }));

  const program = await session.start();
  try {
    await openTab(program, 'algo');
    await type(program, 'algo-watchlist-input', 'Jazz, hello world');
    await program.execute(`document.getElementById('algo-watchlist-save-btn').click()`);
    await waitFor(async () => (await program.invoke('get_watchlist', {})).value === 'Jazz, hello world',
      'the saved watchlist');
    await program.execute(`window.__progress = [];
      window.tolvane.event.listen('semantic-download-progress', (e) => window.__progress.push(e.payload));`);

    await program.execute(`document.getElementById('semantic-enable').click()`);
    await waitFor(async () => (await textOf(program, '#semantic-status')).includes('Matching 2 watchlist terms'),
      'the matcher to be on with both terms');
    const total = FILES.reduce((sum, f) => sum + fs.statSync(new URL(f, FIXTURE)).size, 0);
    const progress = await program.execute('return window.__progress');
    assert.deepEqual(progress.at(-1), { downloaded: total, total });
    assert.deepEqual(requests.filter((r) => r.startsWith('GET')), FILES.map((f) => `GET /m/${f}`));
    for (const f of FILES) assert.ok(fs.existsSync(path.join(modelDir, f)), f);

    const status = await program.invoke('semantic_status', {});
    assert.equal(status.value.loaded, true);
    assert.equal(status.value.model_url, base);

    await type(program, 'semantic-test-input', 'hello world');
    await waitFor(async () => {
      const shown = await textOf(program, '#semantic-test-results');
      return shown.includes('hello world') && shown.includes('jazz');
    }, 'both terms with their scores in the test box');
    await program.screenshot('semantic-enabled');
  } finally {
    await program.close();
  }
});
