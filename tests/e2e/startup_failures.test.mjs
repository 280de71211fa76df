// Start-up failures end the program with a failure status and their text on
// standard error, with no window left behind.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startDisplay, makeHome, runDirect, newAppIdSuffix } from './support/harness.mjs';

const run = promisify(execFile);
let display;
before(async () => {
  display = await startDisplay();
});
after(async () => {
  await display?.close();
});

async function startExpectingFailure(home, env = {}, prefix = []) {
  const child = runDirect(display.display, home, newAppIdSuffix(), [], env, prefix);
  const { code } = await child.exited;
  assert.notEqual(code, 0);
  // No window of the program is left on the display.
  const found = await run('xdotool', ['search', '--name', '^Tolvane$'], { env: { ...process.env, DISPLAY: display.display } })
    .then((r) => r.stdout.trim(), () => '');
  assert.equal(found, '');
  return child.stderr;
}

// A user without an entry in the password database, in a user namespace of
// its own (files stay reachable: the namespace maps it to the test's user).
const HOMELESS_UID = '54321';
async function homelessPrefix() {
  const known = await run('getent', ['passwd', HOMELESS_UID]).then(() => true, () => false);
  if (known) return null;
  const prefix = ['unshare', '--user', `--map-user=${HOMELESS_UID}`];
  const works = await run(prefix[0], [...prefix.slice(1), 'true']).then(() => true, () => false);
  return works ? prefix : null;
}

test('no application data directory', async (t) => {
  const prefix = await homelessPrefix();
  if (!prefix) return t.skip('needs user namespaces and a free user id to start without a home directory');
  const home = makeHome();
  try {
    // Neither an absolute XDG_DATA_HOME nor a home directory.
    const stderr = await startExpectingFailure(home, { XDG_DATA_HOME: 'relative', HOME: '' }, prefix);
    assert.match(stderr, /^No AppData dir: /m);
  } finally {
    home.remove();
  }
});

test('a data directory that cannot be created', async () => {
  const home = makeHome();
  try {
    fs.mkdirSync(home.dataHome, { recursive: true });
    fs.writeFileSync(home.appData, 'a file where the directory should be');
    const stderr = await startExpectingFailure(home);
    assert.match(stderr, /^Couldn't create the directory .*io\.tolvane: /m);
  } finally {
    home.remove();
  }
});

test('a database that cannot be opened', async () => {
  const home = makeHome();
  try {
    fs.mkdirSync(path.join(home.appData, 'tolvane.db'), { recursive: true });
    const stderr = await startExpectingFailure(home);
    assert.match(stderr, /^Failed to open DB: .+/m);
  } finally {
    home.remove();
  }
});

test('a failed link registration is reported and start-up goes on', async () => {
  const home = makeHome();
  try {
    fs.mkdirSync(home.dataHome, { recursive: true });
    fs.writeFileSync(path.join(home.dataHome, 'applications'), 'a file where the folder should be');
    const child = runDirect(display.display, home, newAppIdSuffix(), [], { TOLVANE_STARTUP_TRACE: '1' });
    await child.waitForOutput(/first command answered/);
    assert.match(child.stderr, /^\[oauth\] couldn't register the io\.tolvane: link handler: .+/m);
    await child.stop();
  } finally {
    home.remove();
  }
});
