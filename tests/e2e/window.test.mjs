// The real window: the page from the embedded files, its security policy,
// the script bridge with its refusals, the commands of the store, and a page
// that never leaves its own origin.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { startDisplay, makeHome, Program, waitFor } from './support/harness.mjs';

let display, home, program, server, serverHits = [], browserLog;

// A stand-in default browser: the desktop's handler for web links writes
// every link it is asked to open into a file.
function installFakeBrowser(h) {
  browserLog = path.join(h.root, 'opened.txt');
  const script = path.join(h.root, 'fake-browser.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${browserLog}'\n`, { mode: 0o755 });
  fs.mkdirSync(path.join(h.dataHome, 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(h.dataHome, 'applications', 'fake-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Fake browser\nExec="${script}" %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;\n`,
  );
  fs.mkdirSync(h.configHome, { recursive: true });
  fs.writeFileSync(
    path.join(h.configHome, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\nx-scheme-handler/https=fake-browser.desktop\nx-scheme-handler/mailto=fake-browser.desktop\n',
  );
}

before(async () => {
  server = http.createServer((req, res) => {
    serverHits.push(req.url);
    res.setHeader('access-control-allow-origin', '*');
    res.end('reached');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  display = await startDisplay();
  home = makeHome();
  installFakeBrowser(home);
  program = await Program.start({ display: display.display, home });
});

after(async () => {
  await program?.close();
  await display?.close();
  server?.close();
  home?.remove();
});

test('the page loads from the embedded files with the bridge in place', async () => {
  assert.equal(await program.execute('return location.href'), 'tolvane://localhost/index.html');
  assert.equal(await program.execute('return document.title'), 'Tolvane');
  const tabs = await program.execute('return [...document.querySelectorAll("[data-tab]")].map((b) => b.dataset.tab)');
  assert.deepEqual(tabs, ['feed', 'subs', 'hop', 'rate', 'algo', 'data']);
  const members = await program.execute('return Object.keys(window.tolvane)');
  assert.deepEqual(members.sort(), [
    'app', 'clipboardManager', 'core', 'deepLink', 'dpi', 'event', 'image', 'menu', 'mocks', 'opener', 'path',
    'shell', 'tray', 'webview', 'webviewWindow', 'window',
  ]);
  // The page's files answer with their types; a mistyped path shows the page.
  const styles = await program.executeAsync('const r = await fetch("/styles.css"); return r.headers.get("content-type");');
  assert.equal(styles, 'text/css');
  const fallback = await program.executeAsync('return (await fetch("/no/such/file")).text();');
  assert.match(fallback, /<title>Tolvane<\/title>/);
  assert.equal(await program.invoke('plugin:app|name').then((r) => r.value), 'Tolvane');
  assert.equal(await program.invoke('plugin:window|title').then((r) => r.value), 'Tolvane');
  const shot = await program.screenshot('window-loaded');
  assert.ok(fs.statSync(shot).size > 1000);
});

test('the content security policy is in force', async () => {
  const csp = await program.executeAsync('return (await fetch("/index.html")).headers.get("content-security-policy");');
  assert.match(csp, /^default-src 'self'; img-src 'self' https: data: blob:; script-src 'self' 'unsafe-inline' 'unsafe-eval'; style-src 'self' 'unsafe-inline'; frame-src 'self' https:\/\/www\.youtube\.com /);
  assert.match(csp, /; connect-src 'self' https: wss:$/);
  const { port } = server.address();
  const outcome = await program.executeAsync(
    `try { await fetch("http://127.0.0.1:${port}/leak"); return "reached"; } catch (e) { return "refused: " + e.name; }`,
  );
  assert.equal(outcome, 'refused: TypeError');
  assert.deepEqual(serverHits, []);
  assert.equal(await program.execute('return eval("6 * 7")'), 42);
  assert.equal(await program.execute('return new Function("return 5")()'), 5);
});

test('commands: unknown names and bad arguments answer with their exact texts', async () => {
  assert.deepEqual(await program.invoke('no_such_command', {}), { ok: false, error: 'Command no_such_command not found' });
  assert.deepEqual(await program.invoke('Get_algo', {}), { ok: false, error: 'Command Get_algo not found' });
  assert.deepEqual(await program.invoke('get_algo ', {}), { ok: false, error: 'Command get_algo  not found' });
  assert.deepEqual(await program.invoke('get_posts_by_did', {}), {
    ok: false,
    error: 'invalid args `did` for command `get_posts_by_did`: command get_posts_by_did missing required key did',
  });
  assert.deepEqual(await program.invoke('get_chronological_ratings', { ratingId: 'x', maxEarlier: 300, maxLater: 1 }), {
    ok: false,
    error: 'invalid args `maxEarlier` for command `get_chronological_ratings`: invalid value: integer `300`, expected u8',
  });
  assert.deepEqual(await program.invoke('get_all_posts', { limit: 2.5 }), {
    ok: false,
    error: 'invalid args `limit` for command `get_all_posts`: invalid type: floating point `2.5`, expected u32',
  });
  assert.deepEqual(await program.invoke('post_rating', { data: { enjoyment: 5 } }), {
    ok: false,
    error: 'invalid args `data` for command `post_rating`: missing field `id`',
  });
  assert.deepEqual(await program.invoke('take_shared_link'), { ok: true, value: null });
});

test('a rating saved with post_rating comes back from get_all_posts', async () => {
  const now = Math.floor(Date.now() / 1000);
  const saved = await program.invoke('post_rating', {
    data: { id: 'Tolvane:https://www.example.com/read?utm_source=x', enjoyment: 8, time: now, tags: ['Reading'], review_text: 'good' },
  });
  assert.equal(saved.ok, true, JSON.stringify(saved));
  const posts = await program.invoke('get_all_posts', { limit: 20 });
  assert.equal(posts.ok, true, JSON.stringify(posts));
  const mine = posts.value.find((p) => p.rating_id.startsWith('Tolvane:') && p.url.includes('example.com/read'));
  assert.ok(mine, JSON.stringify(posts.value));
  assert.equal(mine.enjoyment, 8);
  assert.equal(mine.time, now);
  assert.equal(mine.review_text, 'good');
  // The page shows it too, after a reload, on its data tab.
  await program.execute('location.reload()');
  await program.waitForPage();
  await program.execute('document.querySelector("[data-tab=data]").click()');
  await waitFor(() => program.execute('return document.body.innerText.includes("example.com/read")'), 'the rating on the data tab');
  await program.screenshot('window-after-rating');
});

test('1,000 concurrent invoke calls are all answered', async () => {
  const result = await program.executeAsync(`
    const t0 = performance.now();
    const answers = await Promise.all(Array.from({ length: 1000 }, () => window.tolvane.core.invoke('take_shared_link')));
    return { ms: performance.now() - t0, nulls: answers.filter((a) => a === null).length };`);
  assert.equal(result.nulls, 1000);
  console.log(`1,000 concurrent invoke calls answered in ${result.ms.toFixed(1)} ms`);
});

test('the bridge refuses calls without its token, from frames and to plugins the table does not allow', async () => {
  assert.deepEqual(await program.invoke('plugin:deep-link|get_current'), {
    ok: false,
    error: 'Command plugin:deep-link|get_current not allowed by ACL',
  });
  assert.deepEqual(await program.invoke('plugin:shell|execute', { program: 'sh' }), {
    ok: false,
    error: 'Command plugin:shell|execute not allowed by ACL',
  });
  const raw = await program.executeAsync(`
    const reply = await window.webkit.messageHandlers.tolvane.postMessage(JSON.stringify({ cmd: 'get_algo', args: {} }));
    return JSON.parse(reply);`);
  assert.deepEqual(raw, { ok: false, error: 'Command get_algo not allowed by ACL' });
  // A frame gets no bridge, and its messages carry no token.
  const framed = await program.executeAsync(`
    const frame = document.createElement('iframe');
    frame.srcdoc = '<p>framed</p>';
    document.body.appendChild(frame);
    await new Promise((r) => frame.addEventListener('load', r, { once: true }));
    const w = frame.contentWindow;
    const hasBridge = typeof w.tolvane !== 'undefined';
    let answer = 'no message handlers in the frame';
    if (w.webkit && w.webkit.messageHandlers.tolvane) {
      const reply = await w.webkit.messageHandlers.tolvane.postMessage(JSON.stringify({ token: 'guess', cmd: 'get_algo', args: {} }));
      answer = JSON.parse(reply).error;
    }
    frame.remove();
    return { hasBridge, answer };`);
  assert.equal(framed.hasBridge, false);
  // WebKit gives every frame the message channel; without the token it is refused.
  assert.equal(framed.answer, 'Command get_algo not allowed by ACL');
});

test('the window stays on its own origin and opens no new windows; outside links go to the browser', async () => {
  const { port } = server.address();
  await program.execute('window.__sameDocument = true');
  await program.execute(`location.href = "http://127.0.0.1:${port}/away"`);
  await program.execute('location.href = "about:blank"');
  await program.execute('location.href = "file:///etc/hostname"');
  assert.equal(await program.execute('return window.open("https://example.com/") === null'), true);
  // The navigations end without a new document.
  await waitFor(() => program.execute('return document.readyState === "complete" && window.__sameDocument === true'), 'the page to stay');
  await program.execute(`
    const a = document.createElement('a');
    a.href = 'https://example.com/'; a.target = '_blank'; a.id = 'outside';
    document.body.appendChild(a); a.click(); a.remove();`);
  // The page's own link handling hands the outside link to the opener.
  await waitFor(() => fs.existsSync(browserLog) && fs.readFileSync(browserLog, 'utf8').includes('https://example.com/\n'), 'the link in the browser');
  await waitFor(async () => (await program.request('GET', `/session/${program.session}/window/handles`)).length === 1, 'one window');
  assert.equal(await program.execute('return location.href'), 'tolvane://localhost/index.html');
  assert.equal(await program.execute('return window.__sameDocument'), true);
});

test('events the page emits reach page listeners, not native ones', async () => {
  const got = await program.executeAsync(`
    const seen = [];
    const stop = await window.tolvane.event.listen('deep-link://new-url', (e) => seen.push(e));
    await window.tolvane.event.emit('deep-link://new-url', ['io.tolvane:/oauth/callback?code=from-page']);
    await new Promise((r) => { const check = () => (seen.length ? r() : setTimeout(check, 10)); check(); });
    stop();
    return seen.map((e) => ({ event: e.event, payload: e.payload }));`);
  assert.deepEqual(got, [{ event: 'deep-link://new-url', payload: ['io.tolvane:/oauth/callback?code=from-page'] }]);
  assert.doesNotMatch(program.stdout, /link received/);
});

test('the opener opens web, mail and phone links in the default browser, nothing else', async () => {
  const opened = await program.invoke('plugin:opener|open_url', { url: 'https://example.com/page?q=1' });
  assert.deepEqual(opened, { ok: true, value: null });
  const viaBridge = await program.executeAsync(`
    const out = [];
    for (const url of ['javascript:alert(1)', 'file:///etc/passwd', 'io.tolvane:/oauth/callback']) {
      try { await window.tolvane.opener.openUrl(url); out.push('opened'); } catch (e) { out.push(e); }
    }
    return out;`);
  assert.deepEqual(viaBridge, [
    'Not allowed to open url javascript:alert(1)',
    'Not allowed to open url file:///etc/passwd',
    'Not allowed to open url io.tolvane:/oauth/callback',
  ]);
  await waitFor(() => fs.existsSync(browserLog) && fs.readFileSync(browserLog, 'utf8').includes('https://example.com/page?q=1\n'), 'the browser to open');
  const lines = fs.readFileSync(browserLog, 'utf8').trim().split('\n');
  assert.ok(lines.every((l) => l.startsWith('https://')), lines.join(', '));
  assert.deepEqual(await program.invoke('plugin:clipboard-manager|write_text', { text: 'copied' }), { ok: true, value: null });
});
