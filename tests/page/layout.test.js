// Layout at three window widths, with ordinary and hostile content: nothing
// sticks out of the window, its panel or its card, and cards never overlap.
// Screenshots land in test-results/ for a look by eye.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { startEnv, openPage } = require('./support/harness.js');
const { postEntry } = require('./fixtures/posts.js');
const { hostilePosts, hostileSubscriptions, hostileHops } = require('./fixtures/hostile.js');

const SHOTS = path.join(__dirname, 'test-results');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

const ANN = 'did:plc:ann';
const posts = [
  postEntry(ANN, 'youtube.com/watch?v=vid1', { handle: 'ann.test', post_text: 'A song I keep coming back to.', tags: ['music', 'calm'], enjoyment: 9 }),
  postEntry(ANN, 'example.com/articles/a-fairly-long-path/with-more-segments?and=query', { handle: 'ann.test', tags: ['reading'] }),
  postEntry(ANN, 'bsky.app/profile/bob.test/post/3kx', { handle: 'ann.test', post_text: 'Worth a look' }),
  ...hostilePosts,
];

const FIXTURES = {
  get_algo: { value: `return await api.getPostsByDid('${ANN}');` },
  get_subscriptions: { value: [{ did: ANN, label: '@ann.test' }, { did: 'did:plc:zed', label: 'Zed' }, ...hostileSubscriptions] },
  get_posts_by_did: { value: posts },
  get_next_hop: {
    value: [
      { source_did: ANN, source_url: 'x', next_url: 'open.spotify.com/track/t1', next_rating_id: 'x', next_time: 1700000000 },
      { source_did: 'did:plc:zed', source_url: 'x', next_url: 'example.com/some/page', next_rating_id: 'x', next_time: 1700003600 },
      ...hostileHops,
    ],
  },
};

// Geometry faults of the shown panel, as readable lines.
function layoutFaults(page) {
  return page.evaluate(() => {
    const faults = [];
    const r = (e) => e.getBoundingClientRect();
    const name = (e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ''}.${[...e.classList].join('.')}`;
    if (document.documentElement.scrollWidth > innerWidth) faults.push(`page is ${document.documentElement.scrollWidth} px wide`);
    const header = document.querySelector('header');
    if (header.scrollWidth > header.clientWidth) faults.push('header overflows');
    for (const b of document.querySelectorAll('#main-nav .tab-btn, .header-action-btn')) {
      if (r(b).right > innerWidth + 0.5 || r(b).width === 0) faults.push(`${b.textContent} is out of view`);
    }
    const panel = document.querySelector('.panel.active');
    if (panel.scrollWidth > panel.clientWidth + 1) faults.push(`${panel.id} is ${panel.scrollWidth} px wide in ${panel.clientWidth}`);
    const cards = [...panel.querySelectorAll('.card, .hop-card, .algo-section, .sub-item')];
    for (const card of cards) {
      const c = r(card);
      for (const child of card.querySelectorAll('*')) {
        const k = r(child);
        if (k.width === 0 || getComputedStyle(child).visibility === 'hidden') continue;
        if (child.closest('.card-media, .ascii-art-big')) continue;
        if (k.left < c.left - 1 || k.right > c.right + 1) faults.push(`${name(child)} sticks out of ${name(card)}`);
      }
    }
    for (let i = 0; i < cards.length; i++) {
      for (let j = i + 1; j < cards.length; j++) {
        const a = r(cards[i]);
        const b = r(cards[j]);
        const overlap = Math.min(a.right, b.right) - Math.max(a.left, b.left) > 1 && Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > 1;
        if (overlap) faults.push(`${name(cards[i])} overlaps ${name(cards[j])}`);
      }
    }
    return [...new Set(faults)];
  });
}

const columns = (page, selector) =>
  page.$eval(selector, (grid) => getComputedStyle(grid).gridTemplateColumns.split(' ').length);

for (const [width, gridColumns] of [[1280, 3], [1000, 2], [700, 1]]) {
  test(`layout at ${width} px`, async (t) => {
    const { page, close } = await openPage(env, { fixtures: FIXTURES, viewport: { width, height: 800 } });
    const shoot = (name) => page.screenshot({ path: path.join(SHOTS, `${name}-${width}.png`) });

    await t.test('subs', async () => {
      await page.click('#main-nav [data-tab="subs"]');
      await page.click('#sub-list .sub-item >> nth=0');
      await page.waitForSelector('#sub-posts-grid .card');
      await page.hover('#sub-posts-grid .card >> nth=0');
      assert.equal(await columns(page, '#sub-posts-grid'), gridColumns);
      assert.deepEqual(await layoutFaults(page), []);
      await shoot('subs');
    });
    await t.test('hop', async () => {
      await page.click('#main-nav [data-tab="hop"]');
      await page.fill('#hop-url-input', 'example.com/start');
      await page.click('#hop-search-btn');
      await page.waitForSelector('.hop-card');
      assert.equal(await columns(page, '#hop-results'), gridColumns);
      assert.deepEqual(await layoutFaults(page), []);
      await shoot('hop');
    });
    await t.test('rate', async () => {
      await page.click('#main-nav [data-tab="rate"]');
      await page.fill('#rate-url-input', 'youtube.com/watch?v=vid1');
      await page.fill('#rate-tags-input', 'music, calm');
      assert.deepEqual(await layoutFaults(page), []);
      await shoot('rate');
    });
    for (const tab of ['algo', 'data', 'feed']) {
      await t.test(tab, async () => {
        await page.click(`#main-nav [data-tab="${tab}"]`);
        if (tab === 'feed') {
          await page.waitForSelector('#feed .card');
          assert.equal(await columns(page, '#feed'), gridColumns);
        }
        assert.deepEqual(await layoutFaults(page), []);
        await shoot(tab);
      });
    }
    await close();
  });
}
