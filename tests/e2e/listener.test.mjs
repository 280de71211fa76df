// The post capture listener in the real window, against local stand-ins of
// the feed and the AppView: started from the header, its captures reach the
// feed tab, the catch-up line shows how far behind the feed is, and after a
// restart it resumes from the position it saved.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startDisplay, makeHome, Program, waitFor } from './support/harness.mjs';
import { JetstreamStandIn, AppViewStandIn, post } from './support/feed_stand_ins.mjs';

let display, home, feed, appview;
before(async () => {
  display = await startDisplay();
  home = makeHome();
  feed = new JetstreamStandIn();
  await feed.start();
  appview = new AppViewStandIn();
  await appview.start();
});
after(async () => {
  await feed?.close();
  await appview?.close();
  await display?.close();
  home?.remove();
});

const nowUs = () => Date.now() * 1000;

async function clickListen(program) {
  await program.execute('document.getElementById("global-toggle-firehose-btn").click()');
  await waitFor(async () => (await program.invoke('firehose_status', {})).value === true, 'the listener to run');
}

test('captures from the header, the feed tab, the catch-up line and a resume after a restart', async () => {
  // Posts two minutes old: the feed is behind, so the page says it is catching up.
  const t0 = nowUs() - 120_000_000;
  feed.add(t0, post('did:plc:alpha', t0, 'An old video worth a look', 'https://www.youtube.com/watch?v=e2eA'));
  feed.add(t0 + 1, post('did:plc:beta', t0 + 1, 'Second capture', 'youtu.be/e2eB'));
  feed.add(t0 + 2, post('did:plc:gamma', t0 + 2, 'Not a supported site', 'https://example.com/x'));

  const env = { TOLVANE_APPVIEW_URL: appview.url };
  let t2;
  const first = await Program.start({ display: display.display, home, env });
  try {
    // The settings of the algo tab: this feed, capture everything.
    await first.execute(
      `document.querySelector('[data-tab="algo"]').click();
       document.getElementById('firehose-url-input').value = arguments[0];
       document.getElementById('capture-all').checked = true;
       document.getElementById('algo-save-btn').click();`,
      feed.url,
    );
    await clickListen(first);
    await first.waitForOutput(/SAVED: did:plc:beta -> youtube\.com\/watch\?v=e2eB/, 'the second capture');
    assert.equal(feed.targets[0], '/subscribe?wantedCollections=app.bsky.feed.post');
    assert.deepEqual(appview.requests.sort(), [
      '/xrpc/app.bsky.actor.getProfile?actor=did:plc:alpha',
      '/xrpc/app.bsky.actor.getProfile?actor=did:plc:beta',
    ]);

    await waitFor(
      () => first.execute('return !document.getElementById("firehose-lag-field").classList.contains("hidden")'),
      'the catch-up line',
    );
    const lagLine = await first.execute('return document.getElementById("firehose-lag-status").textContent');
    assert.match(lagLine, /^Catching up on posts from while the app was away: .+ behind/);

    await first.execute(
      `document.querySelector('[data-tab="feed"]').click();
       document.getElementById('global-refresh-btn').click();`,
    );
    const feedText = () => first.execute('return document.getElementById("feed").textContent');
    await waitFor(async () => (await feedText()).includes('youtube.com/watch?v=e2eB'), 'the captures in the feed tab').catch(
      async (err) => {
        throw new Error(`${err.message}; the feed shows: ${await feedText()}`);
      },
    );
    const shown = await feedText();
    // Each card names the author by the handle the AppView gave.
    assert.ok(shown.includes('@alpha.example') && shown.includes('youtube.com/watch?v=e2eA'), shown);
    assert.ok(shown.includes('@beta.example'), shown);
    assert.ok(!shown.includes('example.com/x'), shown);
    await first.screenshot('listener-feed');

    // Live posts keep coming; the position is saved every few seconds.
    const t1 = nowUs();
    feed.add(t1, post('did:plc:alpha', t1, 'A live one', 'https://youtu.be/e2eC'));
    await first.waitForOutput(/SAVED: did:plc:alpha -> youtube\.com\/watch\?v=e2eC/, 'the live capture');
    await new Promise((r) => setTimeout(r, 5500));
    t2 = nowUs();
    feed.add(t2, post('did:plc:delta', t2, 'Moves the saved position', 'https://example.com/y'));
    await waitFor(() => {
      const f = path.join(home.appData, 'firehose_cursor');
      return fs.existsSync(f) && fs.readFileSync(f, 'utf8') === String(t2);
    }, 'the cursor file');
  } finally {
    await first.close();
  }

  const second = await Program.start({ display: display.display, home, env });
  try {
    await clickListen(second);
    await waitFor(() => feed.targets.length >= 2, 'the second connection').catch((err) => {
      throw new Error(`${err.message}; the program said: ${(second.stdout + second.stderr).match(/.*(firehose|Config).*/g)}`);
    });
    assert.equal(feed.targets.length, 2, feed.targets.join(' '));
    assert.equal(feed.targets[1], `/subscribe?wantedCollections=app.bsky.feed.post&cursor=${t2 - 5_000_000}`);
    await second.waitForOutput(/\[firehose\] connecting, resuming \d+ s back/, 'the resume line');
  } finally {
    await second.close();
  }
});
