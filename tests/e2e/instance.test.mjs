// One instance per desktop session: a second start hands its command line to
// the running program and ends with status 0; the window comes to the front
// and io.tolvane: links reach the login hand-over.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { startDisplay, makeHome, Program, runDirect, programEnv, waitFor } from './support/harness.mjs';

const run = promisify(execFile);
let display, home, program;

before(async () => {
  display = await startDisplay();
  home = makeHome();
  program = await Program.start({ display: display.display, home, args: ['io.tolvane:/oauth/callback?code=launch&state=s0'] });
});
after(async () => {
  await program?.close();
  await display?.close();
  home?.remove();
});

async function secondStart(args) {
  const child = runDirect(display.display, home, program.appIdSuffix, args);
  const { code, signal } = await child.exited;
  return { code, signal, stdout: child.stdout, stderr: child.stderr };
}

const hasFocus = () => program.execute('return document.hasFocus()');

// Another X client takes the keyboard focus away from the window.
async function focusElsewhere() {
  const env = { ...process.env, DISPLAY: display.display };
  const other = execFile('xmessage', ['-geometry', '+500+500', 'another window'], { env });
  const { stdout } = await run('xdotool', ['search', '--sync', '--name', '^xmessage$'], { env });
  await run('xdotool', ['windowfocus', '--sync', stdout.trim().split('\n')[0]], { env });
  await waitFor(async () => !(await hasFocus()), 'the window to lose the focus');
  return other;
}

test('a link on the first start reaches the login hand-over once', async () => {
  await program.waitForOutput(/\[oauth\] link received: io\.tolvane:\/oauth\/callback \(login redirect, finishing the login\)/);
  assert.doesNotMatch(program.stdout, /code=launch/);  // no query parameter is logged
  assert.equal(program.stdout.match(/link received/g).length, 1);
});

test('a second start ends with status 0 and brings the window to the front', async () => {
  const other = await focusElsewhere();
  try {
    const second = await secondStart([]);
    assert.equal(second.code, 0, second.stderr);
    await waitFor(hasFocus, 'the window to come to the front');
    const handles = await program.request('GET', `/session/${program.session}/window/handles`);
    assert.equal(handles.length, 1);
    await program.screenshot('instance-front');
  } finally {
    other.kill();
  }
  assert.equal(program.stdout.match(/link received/g).length, 1);
});

test('a second start with a login link hands it to the running program', async () => {
  const second = await secondStart(['io.tolvane:/oauth/callback?code=abc&state=xyz']);
  assert.equal(second.code, 0, second.stderr);
  assert.equal(second.stdout, '');
  await waitFor(() => program.stdout.match(/link received/g).length === 2, 'the second link');
  assert.doesNotMatch(program.stdout, /code=abc/);

  // Not exactly one argument, or not the scheme: nothing is handed over.
  for (const args of [['io.tolvane:/oauth/callback?code=1', 'extra'], ['https://example.com/'], ['no link']]) {
    assert.equal((await secondStart(args)).code, 0);
  }
  const other = await secondStart(['io.tolvane:/elsewhere?x=1']);
  assert.equal(other.code, 0);
  await program.waitForOutput(/link received: io\.tolvane:\/elsewhere \(not the login redirect, ignored\)/);
  assert.equal(program.stdout.match(/link received/g).length, 3);
});

test('the desktop opens io.tolvane: links with the program through its registration', async () => {
  const env = programEnv(display.display, home, program.appIdSuffix);
  await run('gio', ['open', 'io.tolvane:/oauth/callback?code=via-desktop'], { env });
  await waitFor(() => program.stdout.match(/link received/g).length === 4, 'the link opened by the desktop');
});
