// Hostile texts from the store, the network, errors and the user, in every
// card and list of these tabs: nothing runs, nothing becomes markup, no
// script link becomes clickable.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, json, waitForCalls } = require('./support/harness.js');
const { HOSTILE, texts, hostilePosts, hostileSubscriptions, hostileHops, hostileReviews } = require('./fixtures/hostile.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

// What would show that a text was taken as markup or a link ran.
function inspect(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    scripts: document.scripts.length,
    foreign: document.querySelectorAll('main svg, main img[src="x"], main b:not(#hop-results b), main script').length,
    handlers: [...document.querySelectorAll('*')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
    scriptLinks: [...document.querySelectorAll('a[href], iframe[src]')]
      .map((e) => e.getAttribute('href') ?? e.getAttribute('src'))
      .filter((u) => !/^(https?:|#)/.test(u)),
    text: document.body.textContent,
  }));
}

function assertInert(seen, mustShow) {
  assert.equal(seen.pwned, null);
  assert.equal(seen.scripts, 1, 'only the page module');
  assert.equal(seen.foreign, 0);
  assert.equal(seen.handlers, 0);
  assert.deepEqual(seen.scriptLinks, []);
  for (const text of mustShow) assert.ok(seen.text.includes(text), `shows ${text.slice(0, 40)} as text`);
}

test('subscription list, account title, own ratings and cards keep hostile texts as text', async () => {
  const { page, close, pageErrors } = await openPage(env, {
    fixtures: {
      get_subscriptions: { value: hostileSubscriptions },
      get_posts_by_did: { value: hostilePosts },
      // The feed shows the same posts as cards.
      get_algo: { value: "return await api.getPostsByDid('x');" },
    },
    outside: { 'https://public.api.bsky.app/': json({ thread: { post: { author: { displayName: HOSTILE.markup, avatar: HOSTILE.jsLink }, record: { text: HOSTILE.script } } } }) },
  });
  await page.click('#main-nav [data-tab="subs"]');
  await page.click('#sub-list .sub-item >> nth=0');
  await page.waitForSelector('#sub-posts-grid .card');
  await page.waitForSelector('#feed .card', { state: 'attached' });
  await page.waitForFunction(() => document.querySelector('.bsky-text'));

  const links = await page.$$eval('#sub-posts-grid .card-footer', (footers) =>
    footers.map((f) => [f.querySelector('.card-link').tagName, f.querySelector('.copy-link-btn') !== null]),
  );
  assert.deepEqual(links, [
    ['SPAN', false],
    ['SPAN', false],
    ['A', true],
    ['SPAN', false],
    ['A', true],
  ]);
  // A link that stayed text does nothing when clicked.
  await page.click('#sub-posts-grid .card-link >> nth=0');
  assert.deepEqual(await page.evaluate(() => window.__bridge.opened), []);
  assertInert(await inspect(page), [...texts, `@${HOSTILE.markup}`]);
  assert.deepEqual(pageErrors, []);
  await close();
});

test('hop and review cards, the query and error texts stay text', async () => {
  const { page, close } = await openPage(env, {
    fixtures: {
      get_next_hop: { sequence: [{ value: hostileHops }, { error: HOSTILE.markup }] },
      search_reviews: { sequence: [{ value: hostileReviews }, { value: [] }] },
    },
  });
  await page.click('#main-nav [data-tab="hop"]');
  await page.fill('#hop-url-input', 'example.com/start');
  await page.click('#hop-search-btn');
  await page.waitForSelector('.hop-card');
  assertInert(await inspect(page), [HOSTILE.quotes, HOSTILE.longWord, HOSTILE.rtl, HOSTILE.markup]);
  assert.deepEqual(await page.$$eval('.hop-card .card-link', (e) => e.map((x) => x.tagName)), ['SPAN', 'SPAN', 'A']);

  await page.click('#hop-search-btn');
  await page.waitForSelector('#hop-results .error');
  assert.equal(await page.locator('#hop-results').textContent(), `Error: ${HOSTILE.markup}`);

  await page.click('#hop-mode-toggle');
  await page.fill('#hop-url-input', HOSTILE.script);
  await page.click('#hop-search-btn');
  await page.waitForSelector('.hop-card');
  assertInert(await inspect(page), [HOSTILE.markup, HOSTILE.script, HOSTILE.rtl, HOSTILE.longWord]);
  await page.click('#hop-search-btn');
  await page.waitForFunction(() => document.querySelector('#hop-results b'));
  assert.equal(await page.locator('#hop-results b').textContent(), HOSTILE.script);
  assertInert(await inspect(page), []);
  await close();
});

test('the rate tab shows a hostile error as text', async () => {
  const { page, close } = await openPage(env, { fixtures: { post_rating: { error: HOSTILE.markup } } });
  await page.click('#main-nav [data-tab="rate"]');
  await page.fill('#rate-url-input', HOSTILE.jsLink);
  assert.equal(await page.locator('#rate-preview-frame').getAttribute('src'), null);
  await page.click('#rate-submit-btn');
  await waitForCalls(page, 'post_rating');
  await page.waitForFunction(() => document.getElementById('rate-status-msg').textContent !== '');
  assert.equal(await page.locator('#rate-status-msg').textContent(), `Error: ${HOSTILE.markup}`);
  assertInert(await inspect(page), []);
  await close();
});
