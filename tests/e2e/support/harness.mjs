// End-to-end harness: the real program under Xvfb, driven through WebKitGTK's
// WebDriver. Every process here is started by the harness and ended by its
// own id (the driver's process group holds the program it starts); tests
// wait for events, never for fixed times.
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { before, after } from 'node:test';

export const BINARY = process.env.TOLVANE_BIN;
const SHOTS = process.env.TOLVANE_E2E_SHOTS || path.join(os.tmpdir(), 'tolvane-e2e-shots');
// Bounds only a wait that has already failed: a busy two-core machine can take
// many times the usual time to start WebKit's processes.
const PATIENCE_MS = 90000;

if (!BINARY || !fs.existsSync(BINARY)) throw new Error('TOLVANE_BIN must name the built program');

// Resolves when cond() gives a truthy value; fails after the patience time.
export async function waitFor(cond, what, timeoutMs = PATIENCE_MS) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// A child process whose output is kept, with a way to wait for a line.
class Child {
  constructor(cmd, args, options = {}) {
    this.proc = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.detached = !!options.detached;
    this.stdout = '';
    this.stderr = '';
    this.proc.stdout.on('data', (d) => (this.stdout += d));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    this.exited = once(this.proc, 'exit').then(([code, signal]) => ({ code, signal }));
  }
  waitForOutput(re, what = String(re)) {
    return waitFor(() => re.test(this.stdout) || re.test(this.stderr), what);
  }
  // Ends the process, or its whole group (when it was started detached).
  async stop(group = this.detached) {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    const kill = (sig) => {
      try {
        process.kill(group ? -this.proc.pid : this.proc.pid, sig);
      } catch {}
    };
    kill('SIGTERM');
    const t = setTimeout(() => kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(t);
  }
}

// -noreset: by default Xvfb resets when its last client leaves, and a
// program that connects during the reset gets "cannot open display".
export async function startDisplay() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x900x24', '-nolisten', 'tcp', '-noreset'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  proc.stdio[3].on('data', (d) => (text += d));
  await waitFor(() => text.includes('\n'), 'Xvfb to pick a display');
  const display = `:${text.trim()}`;
  return {
    display,
    async close() {
      if (proc.exitCode === null) {
        proc.kill('SIGTERM');
        await once(proc, 'exit');
      }
    },
  };
}

// The processes of a process group (the group's leader included).
export function groupMembers(pgid) {
  const members = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] !== 'Z' && Number(fields[2]) === pgid) members.push(Number(entry));
    } catch {}
  }
  return members;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// A keyring of the program's own: a private session bus with gnome-keyring's
// Secret Service on it, its files under the home. Two programs given two
// of these are two devices with their own secrets. Pass `env` to the
// program; close() ends both daemons by their ids.
export async function startKeyring(home) {
  const runtime = path.join(home.root, 'keyring-run');
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const bus = new Child('dbus-daemon', ['--session', '--nofork', '--print-address=1']);
  await bus.waitForOutput(/\n/, 'the session bus to start');
  const address = bus.stdout.split('\n')[0].trim();
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtime, XDG_DATA_HOME: home.dataHome };
  const daemon = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'ignore', 'ignore'],
  });
  daemon.stdin.end('test-password');
  const daemonExited = once(daemon, 'exit');
  const hasSecrets = () =>
    new Promise((resolve) => {
      const ask = spawn('dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
        'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
      let out = '';
      ask.stdout.on('data', (d) => (out += d));
      ask.on('exit', () => resolve(/boolean true/.test(out)));
    });
  await waitFor(hasSecrets, 'the keyring on the private bus');
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    async close() {
      if (daemon.exitCode === null && daemon.signalCode === null) {
        daemon.kill('SIGTERM');
        await daemonExited;
      }
      await bus.stop(false);
    },
  };
}

// A fresh data home and the environment the program runs in.
export function makeHome() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-e2e-'));
  return {
    root,
    dataHome: path.join(root, 'data'),
    appData: path.join(root, 'data', 'io.tolvane'),
    configHome: path.join(root, 'config'),
    // The web processes of a program that just ended may still be writing
    // their caches for a moment.
    remove() {
      fs.rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
}

export function programEnv(display, home, appIdSuffix, extra = {}) {
  return {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: home.dataHome,
    XDG_CONFIG_HOME: home.configHome,
    XDG_CACHE_HOME: path.join(home.root, 'cache'),
    NO_AT_BRIDGE: '1',
    TOLVANE_TEST_APP_ID_SUFFIX: appIdSuffix,
    ...extra,
  };
}

export function newAppIdSuffix() {
  return `.t${crypto.randomBytes(6).toString('hex')}`;
}

// Runs the program directly (no WebDriver), optionally behind a wrapper
// command (`prefix`).
export function runDirect(display, home, appIdSuffix, args = [], extraEnv = {}, prefix = []) {
  const env = programEnv(display, home, appIdSuffix, extraEnv);
  // Its own process group, so that stop() ends the web processes with it.
  const options = { env, detached: true };
  return prefix.length
    ? new Child(prefix[0], [...prefix.slice(1), BINARY, ...args], options)
    : new Child(BINARY, args, options);
}

// A display and a fresh data home for the tests of one file, made before the
// first test and ended after the last; start() runs the program there.
export function sharedSession() {
  const session = {
    display: null,
    home: null,
    start(options = {}) {
      return Program.start({ display: session.display.display, home: session.home, ...options });
    },
  };
  before(async () => {
    session.display = await startDisplay();
    session.home = makeHome();
  });
  after(async () => {
    await session.display?.close();
    session.home?.remove();
  });
  return session;
}

// One WebDriver and one session: the program with its window.
export class Program {
  static async start({ display, home, args = [], appIdSuffix = newAppIdSuffix(), env = {} }) {
    const port = await freePort();
    const driver = new Child('WebKitWebDriver', [`--port=${port}`, '--host=local'], {
      env: programEnv(display, home, appIdSuffix, { TOLVANE_AUTOMATION: '1', ...env }),
      detached: true,
    });
    const p = new Program(driver, `http://127.0.0.1:${port}`, home, display, appIdSuffix);
    await waitFor(async () => {
      try {
        const r = await fetch(`${p.base}/status`);
        return r.ok;
      } catch {
        return false;
      }
    }, 'the WebDriver to listen');
    const session = await p.request('POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: BINARY, args } } },
    });
    p.session = session.sessionId;
    await p.request('POST', `/session/${p.session}/timeouts`, { script: PATIENCE_MS });
    await p.waitForPage();
    return p;
  }

  constructor(driver, base, home, display, appIdSuffix) {
    this.driver = driver;
    this.base = base;
    this.home = home;
    this.display = display;
    this.appIdSuffix = appIdSuffix;
  }

  // The program's own output reaches the driver's.
  get stdout() {
    return this.driver.stdout;
  }
  get stderr() {
    return this.driver.stderr;
  }
  waitForOutput(re, what) {
    return this.driver.waitForOutput(re, what);
  }

  async request(method, route, body) {
    const r = await fetch(`${this.base}${route}`, {
      method,
      headers: body ? { 'content-type': 'application/json' } : {},
      body: body ? JSON.stringify(body) : undefined,
    });
    const json = await r.json();
    if (!r.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value ?? json)}`);
    return json.value;
  }

  execute(script, ...args) {
    return this.request('POST', `/session/${this.session}/execute/sync`, { script, args });
  }

  // `body` is the text of an async function of `args`; its result comes back.
  executeAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      (async (...args) => { ${body} })(...Array.from(arguments).slice(0, -1))
        .then((v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: String(e && e.stack || e) }));`;
    return this.request('POST', `/session/${this.session}/execute/async`, { script, args }).then((r) => {
      if (!r.ok) throw new Error(r.error);
      return r.value;
    });
  }

  // A command through the page's bridge: { ok, value } or { ok: false, error }.
  invoke(name, args) {
    return this.executeAsync(
      `try { return { ok: true, value: await window.tolvane.core.invoke(args[0], args[1]) }; }
       catch (e) { return { ok: false, error: e }; }`,
      name,
      args,
    );
  }

  // The page has loaded and its start-up has mounted the tabs: only then are
  // their buttons wired and their fields filled from the store, and the
  // listener settings read. The algo tab's script editor, filled from the
  // store right after the mounts, shows it.
  async waitForPage() {
    await waitFor(
      () => this.execute('return document.readyState === "complete" && !!window.tolvane && location.href').catch(() => false),
      'the page to load',
    );
    await waitFor(
      () => this.execute('return document.getElementById("algo-code-input")?.value !== ""').catch(() => false),
      'the page to start up',
    );
  }

  // Waits for the page to paint what the test just did: without that the
  // driver can hand back the previous frame. The driver answers a screenshot
  // only once the page paints again after the request, and a page drawn
  // without GL paints only when something on it changes: an idle page would
  // leave the request unanswered. So, while the screenshot is taken, a
  // 1-pixel spot switches between two fully transparent colours: it makes
  // the page paint and changes no pixel.
  async screenshot(name) {
    await this.executeAsync('await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));');
    fs.mkdirSync(SHOTS, { recursive: true });
    await this.execute(`
      const spot = document.createElement('div');
      spot.style.cssText = 'position: fixed; left: 0; top: 0; width: 1px; height: 1px; pointer-events: none';
      document.documentElement.append(spot);
      let flip = false;
      const timer = setInterval(() => { flip = !flip; spot.style.background = flip ? 'rgba(255, 255, 255, 0)' : 'rgba(0, 0, 0, 0)'; }, 50);
      window.__harnessRepaint = () => { clearInterval(timer); spot.remove(); };`);
    let png;
    try {
      png = await this.request('GET', `/session/${this.session}/screenshot`);
    } finally {
      await this.execute('window.__harnessRepaint?.(); delete window.__harnessRepaint;');
    }
    const file = path.join(SHOTS, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
    return file;
  }

  // Ends the session (the program closes with its window), lets the
  // program's processes end by themselves (the web storage process writes
  // what the page stored as it ends), then ends the driver.
  async close() {
    if (this.session) {
      await this.request('DELETE', `/session/${this.session}`).catch(() => {});
      this.session = null;
      const driverPid = this.driver.proc.pid;
      await waitFor(() => groupMembers(driverPid).every((p) => p === driverPid), 'the program to end').catch(() => {});
    }
    await this.driver.stop(true);
  }
}
