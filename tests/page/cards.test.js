// Post cards as the subscriptions tab shows them: the media each link gets,
// the previews' outside answers, the footer's link, Rate and Copy buttons.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, json, callsOf } = require('./support/harness.js');
const { postEntry } = require('./fixtures/posts.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

const ALICE = 'did:plc:alice';

// Opens the page, follows one account and selects it, so that its posts
// show as cards with their meta rows.
async function showCards(posts, options = {}) {
  const opened = await openPage(env, {
    ...options,
    fixtures: {
      get_subscriptions: { value: [{ did: ALICE, label: '@alice.test' }] },
      get_posts_by_did: { value: posts.map((p) => (typeof p === 'string' ? postEntry(ALICE, p) : p)) },
      ...options.fixtures,
    },
  });
  await opened.page.click('#main-nav [data-tab="subs"]');
  await opened.page.click('#sub-list .sub-item');
  await opened.page.waitForSelector('#sub-posts-grid .card');
  return opened;
}

const OEMBED = 'https://www.youtube.com/oembed?url=https://www.youtube.com/watch?v=';
const THREAD = 'https://public.api.bsky.app/xrpc/app.bsky.feed.getPostThread?uri=at%3A%2F%2F';

test('each link gets the richest media its site allows', async () => {
  const links = [
    'youtube.com/watch?v=vid1',
    'youtube.com/watch?v=vid2',
    'youtube.com/playlist?list=PL1',
    'bsky.app/profile/bob.test/post/3kx',
    'bsky.app/profile/carol.test/post/gone',
    'bsky.app/about',
    'open.spotify.com/track/t1',
    'example.com/page',
  ];
  const { page, close, outsideRequests } = await showCards(links, {
    outside: {
      [`${OEMBED}vid1&format=json`]: json({ title: 'A video', author_name: 'A channel' }),
      [`${OEMBED}vid2`]: json({ error: 'nope' }, 500),
      [`${THREAD}bob.test`]: json({
        thread: { post: { author: { displayName: 'Bob', avatar: 'https://cdn.test/bob.jpg' }, record: { text: 'Hello there' } } },
      }),
      [`${THREAD}carol.test`]: json({}),
    },
  });
  await page.waitForFunction(() => document.querySelector('.yt-title')?.textContent === 'A video');
  await page.waitForFunction(() => document.querySelector('.bsky-text'));
  await page.waitForFunction(() => [...document.querySelectorAll('.bsky-loading')].some((e) => e.textContent === 'Could not load post.'));

  const media = await page.$$eval('#sub-posts-grid .card', (cards) =>
    cards.map((card) => {
      const m = card.querySelector('.card-media > *');
      if (m.matches('.yt-preview')) {
        return ['video', m.querySelector('img').getAttribute('src'), m.querySelector('.yt-title').textContent, m.querySelector('.yt-channel').textContent];
      }
      if (m.matches('.bsky-preview')) {
        return ['post', m.querySelector('.bsky-handle')?.textContent ?? null, m.querySelector('.bsky-text, .bsky-loading')?.textContent ?? null, m.querySelector('.bsky-avatar img')?.getAttribute('src') ?? null];
      }
      if (m.matches('iframe')) return ['frame', m.getAttribute('src'), m.getAttribute('loading')];
      return [m.className, m.textContent];
    }),
  );
  assert.deepEqual(media, [
    ['video', 'https://i.ytimg.com/vi/vid1/hqdefault.jpg', 'A video', 'A channel'],
    ['video', 'https://i.ytimg.com/vi/vid2/hqdefault.jpg', '', ''],
    ['frame', 'https://www.youtube.com/embed/videoseries?list=PL1', 'lazy'],
    ['post', 'Bob', 'Hello there', 'https://cdn.test/bob.jpg'],
    ['post', '@carol.test', 'Could not load post.', null],
    ['post', null, null, null],
    ['frame', 'https://open.spotify.com/embed/track/t1', 'lazy'],
    ['url-fallback', 'example.com/page'],
  ]);
  assert.ok(outsideRequests.every((u) => !u.includes('127.0.0.1') && u.startsWith('https://')));

  // A click on the video preview swaps in the player, playing.
  await page.click('.yt-preview');
  const frame = await page.$eval('#sub-posts-grid .card .card-media > *', (f) => [f.tagName, f.getAttribute('src'), f.getAttribute('allow')]);
  assert.deepEqual(frame, ['IFRAME', 'https://www.youtube.com/embed/vid1?autoplay=1', 'autoplay; encrypted-media']);
  await close();
});

test('a card with meta shows text, time, score and tags only when it has them', async () => {
  const { page, close } = await showCards([
    postEntry(ALICE, 'example.com/a', { handle: 'alice.test', post_text: 'Look at this', tags: ['music', 'calm'], enjoyment: 9 }),
    postEntry(ALICE, 'example.com/b'),
  ]);
  const cards = await page.$$eval('#sub-posts-grid .card', (all) =>
    all.map((card) => ({
      rows: [...card.children].map((c) => c.className),
      name: card.querySelector('.did-text').textContent,
      tooltip: card.querySelector('.did-text').title,
      follow: card.querySelector('.subscribe-inline-btn').textContent,
      score: card.querySelector('.card-score').textContent,
      tags: [...card.querySelectorAll('.tag')].map((t) => t.textContent),
      footer: [...card.querySelector('.card-footer').children].map((c) => [c.className, c.textContent]),
      href: card.querySelector('.card-link').getAttribute('href'),
    })),
  );
  assert.deepEqual(cards[0].rows, ['did-badge', 'card-post-text', 'card-meta', 'post-tags', 'card-media', 'card-footer']);
  assert.deepEqual(cards[1].rows, ['did-badge', 'card-meta', 'card-media', 'card-footer']);
  assert.deepEqual([cards[0].name, cards[1].name], ['@alice.test', ALICE]);
  assert.equal(cards[1].tooltip, ALICE);
  assert.equal(cards[0].follow, '✓ Following');
  assert.equal(cards[0].score, '♥ 9');
  assert.deepEqual(cards[0].tags, ['music', 'calm']);
  assert.deepEqual(cards[0].footer, [
    ['card-link', 'example.com/a'],
    ['rate-link-btn', 'Rate'],
    ['copy-link-btn', 'Copy'],
  ]);
  assert.equal(cards[0].href, 'https://example.com/a');
  await close();
});

test('a card link opens in the default browser, never in the window', async () => {
  const { page, close } = await showCards(['example.com/a']);
  const before = page.url();
  await page.click('.card-link');
  await page.waitForFunction(() => window.__bridge.opened.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__bridge.opened), ['https://example.com/a']);
  assert.equal(page.url(), before);
  assert.equal(page.context().pages().length, 1);

  // The page's own "#" links are not sent outside.
  await page.click('#main-nav [data-tab="algo"]');
  await page.click('#semantic-url-toggle');
  assert.deepEqual(await page.evaluate(() => window.__bridge.opened), ['https://example.com/a']);
  await close();
});

test('Rate on a card opens the rate tab with the full link', async () => {
  const { page, close } = await showCards(['youtube.com/watch?v=vid1']);
  await page.click('.rate-link-btn');
  assert.equal(await page.locator('#panel-rate.active').count(), 1);
  assert.equal(await page.inputValue('#rate-url-input'), 'https://youtube.com/watch?v=vid1');
  assert.equal(await page.locator('#rate-preview-frame').getAttribute('src'), 'https://www.youtube.com/embed/vid1');
  await close();
});

test('Copy copies the full link, says so, and takes its label back 1200 ms after the last click', async () => {
  const { page, close } = await showCards(['example.com/a'], { clock: true });
  const button = page.locator('#sub-posts-grid .copy-link-btn');
  const label = () => button.evaluate((el) => [el.textContent, el.classList.contains('copied')]);

  await button.click();
  await page.waitForFunction(() => document.querySelector('#sub-posts-grid .copy-link-btn').textContent === 'Copied');
  assert.deepEqual(await page.evaluate(() => window.__bridge.copied), ['https://example.com/a']);
  await page.clock.runFor(1000);
  await button.click();
  await page.waitForFunction(() => window.__bridge.copied.length === 2);
  await page.clock.runFor(1000);
  assert.deepEqual(await label(), ['Copied', true], 'the second click restarted the wait');
  await page.clock.runFor(250);
  assert.deepEqual(await label(), ['Copy', false]);

  await page.evaluate(() => {
    window.__bridge.clipboardFails = true;
  });
  await button.click();
  await page.waitForFunction(() => document.querySelector('#sub-posts-grid .copy-link-btn').textContent === 'Failed');
  await page.clock.runFor(1250);
  assert.deepEqual(await label(), ['Copy', false]);
  await close();
});

test('makeCopyButton copies the normalised link, or the text when there is none', async () => {
  const { page, close } = await openPage(env);
  const got = await page.evaluate(async () => {
    const { makeCopyButton } = await import('/js/links.js');
    return [makeCopyButton('a.test/x'), makeCopyButton('', 'Copy link')].map((b) => [b.type, b.className, b.textContent, b.title, b.dataset.copy]);
  });
  assert.deepEqual(got, [
    ['button', 'copy-link-btn', 'Copy', 'Copy link', 'https://a.test/x'],
    ['button', 'copy-link-btn', 'Copy link', 'Copy link', ''],
  ]);
  assert.equal((await callsOf(page, 'get_subscriptions')).length, 1);
  await close();
});
