// What a person does in the window: rate links, follow the next hop, search
// reviews, follow and unfollow an account, run a saved feed script, hide a
// post, and find the feed and the word lists again after a restart.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sharedSession, waitFor } from './support/harness.mjs';
import { openTab, type, click, textOf, waitForText } from './support/page.mjs';

const session = sharedSession();

async function rate(p, url, review) {
  await type(p, 'rate-url-input', url);
  await type(p, 'rate-tags-input', 'garden, e2e');
  await type(p, 'rate-review-input', review);
  await click(p, '#rate-submit-btn');
  await waitFor(
    async () => p.execute(`return document.getElementById('rate-status-msg').classList.contains('status-ok')`),
    `the rating of ${url} to be saved`);
}

test('rate, follow the next hop, search reviews, follow and unfollow', async () => {
  const program = await session.start();
  try {
    await openTab(program, 'rate');
    await rate(program, 'https://first.example.test/page?utm_source=feed', 'Lovely GARDEN walk');
    await rate(program, 'second.example.test/next', 'what came next');

    await openTab(program, 'hop');
    await type(program, 'hop-url-input', 'https://first.example.test/page');
    await click(program, '#hop-search-btn');
    await waitForText(program, '#hop-results', 'second.example.test/next', 'the next hop to show the second link');

    await click(program, '#hop-mode-toggle');
    await type(program, 'hop-url-input', 'garden');
    await click(program, '#hop-search-btn');
    await waitForText(program, '#hop-results', 'first.example.test/page', 'the review search to find the first link');
    await program.screenshot('flows-hop-reviews');

    await openTab(program, 'subs');
    await type(program, 'sub-did-input', 'did:plc:e2efollow');
    await type(program, 'sub-label-input', 'Followed in a test');
    await click(program, '#add-sub-btn');
    await waitForText(program, '#sub-list', 'Followed in a test', 'the followed account in the list');
    const subs = await program.invoke('get_subscriptions', {});
    assert.deepEqual(subs, { ok: true, value: [{ did: 'did:plc:e2efollow', label: 'Followed in a test' }] });
    await click(program, '#sub-list .unsub-btn');
    await waitFor(async () => !(await textOf(program, '#sub-list')).includes('Followed in a test'), 'the unfollow');
    assert.deepEqual(await program.invoke('get_subscriptions', {}), { ok: true, value: [] });
  } finally {
    await program.close();
  }
});

test('saved feed script, hidden post, last feed and word lists across a restart', async () => {
  const first = await session.start();
  let shown;
  try {
    await openTab(first, 'algo');
    // An empty store of scripts shows the two-line script; saving it unchanged stores it.
    await waitFor(async () => (await first.execute(`return document.getElementById('algo-code-input').value`)).includes(
      'api.getLatestRatings'), 'the two-line script in the editor');
    await click(first, '#algo-code-save-btn');
    await waitFor(async () => (await first.invoke('get_algo', {})).value?.includes('getLatestRatings'), 'the saved script');
    await type(first, 'algo-watchlist-input', 'jazz, soundtrack\nmath rock');
    await click(first, '#algo-watchlist-save-btn');
    await type(first, 'algo-blacklist-input', 'crypto, ads');
    await click(first, '#algo-blacklist-save-btn');
    await waitFor(async () => (await first.invoke('get_blacklist', {})).value === 'crypto, ads', 'the saved blacklist');
    await waitFor(async () => (await first.invoke('get_watchlist', {})).value === 'jazz, soundtrack\nmath rock',
      'the saved watchlist');

    await openTab(first, 'feed');
    await click(first, '#global-refresh-btn');
    await waitForText(first, '#feed', 'second.example.test/next', 'the rated links as feed cards');
    shown = await first.execute(`return document.querySelectorAll('#feed .card').length`);
    assert.ok(shown >= 2, `cards shown: ${shown}`);
    await click(first, '#feed .card .hide-post-btn');
    await waitFor(async () => (await first.execute(`return document.querySelectorAll('#feed .card').length`)) === shown - 1,
      'one card hidden');
    await first.screenshot('flows-feed');
  } finally {
    await first.close();
  }

  const second = await session.start();
  try {
    // The last feed shows at once, without the hidden post.
    await waitFor(async () => (await second.execute(`return document.querySelectorAll('#feed .card').length`)) === shown - 1,
      'the last feed after the restart');
    await openTab(second, 'algo');
    await waitFor(async () => (await second.execute(`return document.getElementById('algo-blacklist-input').value`)) ===
      'crypto, ads', 'the blacklist after the restart');
    assert.equal(await second.execute(`return document.getElementById('algo-watchlist-input').value`),
      'jazz, soundtrack\nmath rock');
    await second.screenshot('flows-after-restart');
  } finally {
    await second.close();
  }
});
