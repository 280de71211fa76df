// The next-hop tab: hop and review searches, their cards and empty views,
// following from a hop card, and only the newest search shown.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, callsOf, waitForCalls, settle } = require('./support/harness.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

async function openHopTab(fixtures = {}) {
  const opened = await openPage(env, { fixtures });
  await opened.page.click('#main-nav [data-tab="hop"]');
  return opened;
}

const hop = (did, url, time = 1700000000) => ({
  source_did: did, source_url: 'example.com/start', next_url: url, next_rating_id: `${did}:${url}`, next_time: time,
});

const review = (ratingId, extra = {}) => ({
  rating_id: ratingId, url: ratingId.slice(ratingId.lastIndexOf(':') + 1), handle: '', enjoyment: 7, time: 1700000000,
  review_text: '', post_text: '', tags: [], ...extra,
});

const results = (page) => page.locator('#hop-results').innerText();

async function search(page, text) {
  await page.fill('#hop-url-input', text);
  await page.press('#hop-url-input', 'Enter');
}

test('the mode button swaps texts, shows the idle view and empties the field', async () => {
  const { page, close } = await openHopTab({ get_next_hop: { value: [hop('did:plc:a', 'example.com/next')] } });
  const texts = () =>
    page.evaluate(() => [
      document.getElementById('hop-url-input').placeholder,
      document.getElementById('hop-search-btn').textContent,
      document.getElementById('hop-mode-toggle').title,
      document.querySelector('#hop-results .feed-empty-state p').textContent,
    ]);
  assert.deepEqual(await texts(), ['Paste a link to find your next hop…', 'Find Next Hops', 'Search ratings by review text instead', 'Paste a link above to hop through the chain.']);
  await search(page, 'example.com/start');
  await page.waitForSelector('.hop-card');
  await page.click('#hop-mode-toggle');
  assert.deepEqual(await texts(), ['Search review text…', 'Search Reviews', 'Find the next hop from a URL instead', 'Search for a text match on ratings in the databse.']);
  assert.equal(await page.inputValue('#hop-url-input'), '');
  assert.equal(await page.locator('.hop-card').count(), 0);
  await page.click('#hop-mode-toggle');
  assert.equal((await texts())[1], 'Find Next Hops');
  await close();
});

test('a hop search shows one card per next rating', async () => {
  const { page, close } = await openHopTab({
    get_subscriptions: { value: [{ did: 'did:plc:b', label: 'b' }] },
    get_next_hop: { value: [hop('did:plc:a', 'youtube.com/watch?v=n1'), hop('did:plc:b', 'example.com/plain')] },
  });
  await search(page, '  https://www.example.com/start?utm_source=x  ');
  await page.waitForSelector('.hop-card');
  assert.deepEqual((await callsOf(page, 'get_next_hop'))[0].args, { url: 'https://www.example.com/start?utm_source=x' });
  const cards = await page.$$eval('.hop-card', (all) =>
    all.map((card) => ({
      rows: [...card.children].map((c) => c.className),
      did: card.querySelector('.did-text').textContent,
      follow: card.querySelector('.subscribe-inline-btn').className + ' ' + card.querySelector('.subscribe-inline-btn').textContent,
      media: card.querySelector('.card-media iframe')?.getAttribute('src') ?? card.querySelector('.url-fallback').textContent,
      time: card.querySelector('.card-meta').textContent !== '',
      link: [card.querySelector('.card-link').textContent, card.querySelector('.card-link').getAttribute('href')],
      copy: card.querySelector('.card-footer .copy-link-btn')?.dataset.copy,
    })),
  );
  assert.deepEqual(cards, [
    {
      rows: ['did-badge', 'card-media', 'card-meta', 'card-footer'],
      did: 'did:plc:a',
      follow: 'subscribe-inline-btn + Follow',
      media: 'https://www.youtube.com/embed/n1',
      time: true,
      link: ['youtube.com/watch?v=n1', 'https://youtube.com/watch?v=n1'],
      copy: 'https://youtube.com/watch?v=n1',
    },
    {
      rows: ['did-badge', 'card-media', 'card-meta', 'card-footer'],
      did: 'did:plc:b',
      follow: 'subscribe-inline-btn subscribed ✓ Following',
      media: 'example.com/plain',
      time: true,
      link: ['example.com/plain', 'https://example.com/plain'],
      copy: 'https://example.com/plain',
    },
  ]);
  assert.equal(await page.locator('#hop-search-btn').isEnabled(), true);
  await close();
});

test('empty answers, failures and blank fields', async (t) => {
  await t.test('no next hop gives the dead end', async () => {
    const { page, close } = await openHopTab({ get_next_hop: { value: [] } });
    await search(page, 'example.com/lonely');
    await page.waitForFunction(() => document.getElementById('hop-results').innerText.includes('dead end'));
    assert.match(await results(page), /No hops found, you reached a dead end of the chain\.$/);
    await close();
  });
  await t.test('a failure shows its text after "Error: "', async () => {
    const { page, close } = await openHopTab({ get_next_hop: { error: 'database is busy (syncing)' } });
    await search(page, 'example.com/x');
    await page.waitForSelector('#hop-results .error');
    assert.equal(await results(page), 'Error: database is busy (syncing)');
    assert.equal(await page.locator('#hop-search-btn').isEnabled(), true);
    await close();
  });
  await t.test('a blank field sends nothing and keeps the results', async () => {
    const { page, close } = await openHopTab();
    const idle = await results(page);
    await search(page, '   ');
    await page.click('#hop-search-btn');
    assert.deepEqual(await callsOf(page, 'get_next_hop'), []);
    assert.equal(await results(page), idle);
    await close();
  });
  await t.test('no matching review names the query in bold', async () => {
    const { page, close } = await openHopTab({ search_reviews: { value: null } });
    await page.click('#hop-mode-toggle');
    await search(page, ' jazz ');
    await page.waitForSelector('#hop-results b');
    assert.equal(await results(page), 'No reviews found matching jazz.');
    assert.equal(await page.locator('#hop-results b').textContent(), 'jazz');
    assert.deepEqual((await callsOf(page, 'search_reviews'))[0].args, { query: 'jazz' });
    await close();
  });
});

test('review cards show handle or owner, score, snippet, time and tags', async () => {
  const { page, close } = await openHopTab({
    search_reviews: {
      value: [
        review('did:plc:abc123:example.com/a', { handle: 'ann.test', review_text: 'Great', post_text: 'ignored', tags: ['a', 'b'], enjoyment: 9 }),
        review('did:plc:abc123:example.com/b', { post_text: 'From a post' }),
        review('Tolvane:example.com/c'),
      ],
    },
  });
  await page.click('#hop-mode-toggle');
  await search(page, 'great');
  await page.waitForSelector('.hop-card');
  const cards = await page.$$eval('.hop-card', (all) =>
    all.map((card) => [
      card.querySelector('.did-text').textContent,
      card.querySelector('.enjoyment-badge').textContent,
      card.querySelector('.review-snippet')?.textContent ?? null,
      card.querySelector('.card-tags')?.textContent ?? null,
      card.querySelector('.subscribe-inline-btn, .hide-post-btn') === null,
      card.querySelector('.card-link').getAttribute('href'),
    ]),
  );
  assert.deepEqual(cards, [
    ['ann.test', '★ 9/10', 'Great', 'a, b', true, 'https://example.com/a'],
    ['did:plc:abc123', '★ 7/10', 'From a post', null, true, 'https://example.com/b'],
    ['Tolvane', '★ 7/10', null, null, true, 'https://example.com/c'],
  ]);
  await close();
});

test('following from a hop card flips the button with the reloaded list; a failure leaves it', async () => {
  const followed = { value: [{ did: 'did:plc:a', label: 'did:plc:a' }] };
  const { page, close } = await openHopTab({
    get_next_hop: { value: [hop('did:plc:a', 'example.com/n')] },
    get_subscriptions: { sequence: [{ value: [] }, followed, { value: [] }, followed] },
    unsubscribe_did: { sequence: [{ value: null }, { error: 'database is busy (syncing)' }] },
  });
  await search(page, 'example.com/start');
  const button = page.locator('.hop-card .subscribe-inline-btn');
  const shows = (text) => page.waitForFunction((t) => document.querySelector('.hop-card .subscribe-inline-btn').textContent === t, text);

  // The follow button shows only while the pointer is over the card.
  assert.equal(await button.isVisible(), false);
  await page.hover('.hop-card');
  await button.click();
  await shows('✓ Following');
  assert.deepEqual((await callsOf(page, 'subscribe_to_did'))[0].args, { did: 'did:plc:a', label: 'did:plc:a' });
  assert.equal(await button.getAttribute('class'), 'subscribe-inline-btn subscribed');
  await button.click();
  await shows('+ Follow');
  assert.deepEqual((await callsOf(page, 'unsubscribe_did'))[0].args, { did: 'did:plc:a' });
  assert.equal(await button.getAttribute('class'), 'subscribe-inline-btn');

  await button.click();
  await shows('✓ Following');
  await button.click();
  await waitForCalls(page, 'unsubscribe_did', 2);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await button.textContent(), '✓ Following');
  assert.equal((await callsOf(page, 'get_subscriptions')).length, 4, 'no reload after the failure');
  await close();
});

test('only the newest search is shown, whichever answer comes first', async () => {
  const { page, close } = await openHopTab({ get_next_hop: { hang: true } });
  await search(page, 'example.com/first');
  await waitForCalls(page, 'get_next_hop', 1);
  assert.equal(await page.locator('#hop-search-btn').isDisabled(), true);
  await search(page, 'example.com/second');
  await waitForCalls(page, 'get_next_hop', 2);
  assert.match(await results(page), /Traversing chain…/);

  await settle(page, 'get_next_hop', { value: [hop('did:plc:old', 'example.com/old')] });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.match(await results(page), /Traversing chain…/, 'the older answer is dropped');
  assert.equal(await page.locator('#hop-search-btn').isDisabled(), true);

  await settle(page, 'get_next_hop', { value: [hop('did:plc:new', 'example.com/new')] });
  await page.waitForSelector('.hop-card');
  assert.deepEqual(await page.$$eval('.hop-card .did-text', (e) => e.map((x) => x.textContent)), ['did:plc:new']);
  assert.equal(await page.locator('#hop-search-btn').isEnabled(), true);

  // Newest first, then the older one late: still the newest.
  await search(page, 'example.com/third');
  await search(page, 'example.com/fourth');
  await waitForCalls(page, 'get_next_hop', 4);
  const held = await page.evaluate(() => window.__bridge.pending.map((p) => p.args.url));
  assert.deepEqual(held, ['example.com/third', 'example.com/fourth']);
  await page.evaluate(() => window.__bridge.pending[1].resolve([{ source_did: 'did:plc:fourth', next_url: 'x.test', next_time: 1 }]));
  await page.waitForFunction(() => document.querySelector('.hop-card .did-text')?.textContent === 'did:plc:fourth');
  await page.evaluate(() => window.__bridge.pending[0].resolve([{ source_did: 'did:plc:third', next_url: 'x.test', next_time: 1 }]));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.deepEqual(await page.$$eval('.hop-card .did-text', (e) => e.map((x) => x.textContent)), ['did:plc:fourth']);
  await close();
});
