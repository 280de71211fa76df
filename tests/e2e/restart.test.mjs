// What the program keeps between runs: the page's local storage and the
// database in the data directory, and the link handler it registers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sharedSession } from './support/harness.mjs';

const session = sharedSession();

test('local storage and the database survive a restart', async () => {
  const first = await session.start();
  try {
    await first.execute('localStorage.setItem("restart-check", "kept"); sessionStorage.setItem("s", "1")');
    const saved = await first.invoke('save_algo', { code: 'return posts;' });
    assert.equal(saved.ok, true, JSON.stringify(saved));
  } finally {
    await first.close();
  }
  assert.ok(fs.existsSync(path.join(session.home.appData, 'tolvane.db')));
  assert.ok(fs.existsSync(path.join(session.home.appData, 'webview')));

  const second = await session.start();
  try {
    assert.equal(await second.execute('return localStorage.getItem("restart-check")'), 'kept');
    const algo = await second.invoke('get_algo', {});
    assert.deepEqual(algo, { ok: true, value: 'return posts;' });
    await second.screenshot('restart-second-run');
  } finally {
    await second.close();
  }
});

test('the io.tolvane scheme is registered with the desktop', async () => {
  const entry = fs.readFileSync(path.join(session.home.dataHome, 'applications', 'tolvane-handler.desktop'), 'utf8');
  assert.match(entry, /^MimeType=x-scheme-handler\/io\.tolvane;$/m);
  assert.match(entry, new RegExp(`^Exec="${process.env.TOLVANE_BIN.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}" %u$`, 'm'));
  const mime = fs.readFileSync(path.join(session.home.configHome, 'mimeapps.list'), 'utf8');
  assert.match(mime, /^x-scheme-handler\/io\.tolvane=tolvane-handler\.desktop$/m);
});
