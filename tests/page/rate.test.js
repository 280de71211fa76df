// The rate tab: the exact post_rating payload, publishing first when asked,
// the form after a save or a failure, and the live preview.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startEnv, openPage, callNames, callsOf, waitForCalls } = require('./support/harness.js');

let env;
before(async () => {
  env = await startEnv();
});
after(() => env.close());

async function openRateTab(fixtures = {}) {
  const opened = await openPage(env, { fixtures: { post_rating: { value: 'ok' }, ...fixtures } });
  await opened.page.click('#main-nav [data-tab="rate"]');
  return opened;
}

async function fillForm(page, { link = '', score = null, tags = '', review = '' }) {
  await page.fill('#rate-url-input', link);
  if (score !== null) await page.fill('#rate-score-input', String(score));
  await page.fill('#rate-tags-input', tags);
  await page.fill('#rate-review-input', review);
}

const status = (page) =>
  page.locator('#rate-status-msg').evaluate((el) => [el.textContent, el.classList.contains('status-error') ? 'error' : 'ok']);

// Swaps the rate panel for a fresh copy driven by a RateTab whose app has a
// connected account, as the data tab leaves it after a login.
async function mountWithAccount(page, session) {
  await page.evaluate(async (s) => {
    const { RateTab } = await import('/js/tabs/rate.js');
    const old = document.getElementById('panel-rate');
    old.replaceWith(old.cloneNode(true));
    window.__ownListed = 0;
    const app = { atpSession: s, dataTab: { renderOwnRatings: () => window.__ownListed++ } };
    new RateTab(app).mount();
  }, session);
}

test('a local rating sends the exact RatingData and resets the form but the score', async () => {
  const { page, close } = await openRateTab();
  await fillForm(page, { link: '  example.com/a?b=1  ', score: 4, tags: ' music, , Funny ,music', review: '   ' });
  assert.equal(await page.locator('#rate-score-val').textContent(), '4');
  const before = Math.floor(Date.now() / 1000);
  await page.click('#rate-submit-btn');
  await page.waitForFunction(() => document.getElementById('rate-status-msg').textContent === 'Rating saved!');
  const [call] = await callsOf(page, 'post_rating');
  const { data } = call.args;
  assert.deepEqual(Object.keys(data), ['id', 'enjoyment', 'time', 'tags', 'post_text', 'handle', 'is_public', 'at_uri', 'review_text', 'is_explicit_review']);
  assert.ok(data.time >= before && data.time <= Math.floor(Date.now() / 1000) && Number.isInteger(data.time));
  assert.deepEqual({ ...data, time: 0 }, {
    id: 'Tolvane:https://example.com/a?b=1', enjoyment: 4, time: 0, tags: ['music', 'Funny', 'music'],
    post_text: null, handle: null, is_public: false, at_uri: null, review_text: null, is_explicit_review: false,
  });
  assert.deepEqual(await status(page), ['Rating saved!', 'ok']);
  const form = await page.evaluate(() => ['rate-url-input', 'rate-tags-input', 'rate-review-input', 'rate-score-input'].map((id) => document.getElementById(id).value));
  assert.deepEqual(form, ['', '', '', '4']);
  assert.equal(await page.locator('#rate-score-val').textContent(), '4');
  assert.equal(await page.locator('#rate-submit-btn').isEnabled(), true);
  assert.ok(!(await callNames(page)).includes('atp_post_rating'));
  await close();
});

test('links keep http://, get https:// otherwise, and a review makes it explicit', async () => {
  const { page, close } = await openRateTab();
  for (const [link, id] of [
    ['http://example.com/x', 'Tolvane:http://example.com/x'],
    ['youtube.com/watch?v=q', 'Tolvane:https://youtube.com/watch?v=q'],
  ]) {
    await fillForm(page, { link, review: '  Great watch \n' });
    const sent = (await callsOf(page, 'post_rating')).length;
    await page.click('#rate-submit-btn');
    await waitForCalls(page, 'post_rating', sent + 1);
    const { data } = (await callsOf(page, 'post_rating')).at(-1).args;
    assert.equal(data.id, id);
    assert.equal(data.review_text, 'Great watch');
    assert.equal(data.is_explicit_review, true);
  }
  await close();
});

test('an empty link sends nothing and says nothing', async () => {
  const { page, close } = await openRateTab();
  await fillForm(page, { link: '   ', tags: 'x' });
  await page.click('#rate-submit-btn');
  assert.deepEqual(await callsOf(page, 'post_rating'), []);
  assert.equal(await page.locator('#rate-status-msg').textContent(), '');
  await close();
});

test('a failed save shows the error and keeps the form', async () => {
  const { page, close } = await openRateTab({ post_rating: { error: 'database is busy (syncing)' } });
  await fillForm(page, { link: 'example.com/a', tags: 'a, b', review: 'nice' });
  await page.click('#rate-submit-btn');
  await page.waitForFunction(() => document.getElementById('rate-status-msg').textContent !== '');
  assert.deepEqual(await status(page), ['Error: database is busy (syncing)', 'error']);
  assert.equal(await page.inputValue('#rate-url-input'), 'example.com/a');
  assert.equal(await page.inputValue('#rate-tags-input'), 'a, b');
  assert.equal(await page.locator('#rate-submit-btn').isEnabled(), true);
  await close();
});

test('without an account the box is disabled with its hint, and a ticked box still stores locally', async () => {
  const { page, close } = await openRateTab();
  assert.equal(await page.locator('#rate-post-atmo').isDisabled(), true);
  assert.equal(await page.locator('label[for="rate-post-atmo"]').getAttribute('title'), 'Connect your account in the Data tab to post');
  // A logout disables the box without unticking it.
  await page.evaluate(() => {
    document.getElementById('rate-post-atmo').checked = true;
  });
  await fillForm(page, { link: 'example.com/a' });
  await page.click('#rate-submit-btn');
  await waitForCalls(page, 'post_rating');
  assert.equal((await callsOf(page, 'post_rating'))[0].args.data.id, 'Tolvane:https://example.com/a');
  assert.ok(!(await callNames(page)).includes('atp_post_rating'));
  await close();
});

test('publishing posts the record first and stores one public rating with its AT-URI', async () => {
  const atUri = 'at://did:plc:me/io.tolvane.rating/3k1';
  const { page, close } = await openRateTab({ atp_post_rating: { value: atUri } });
  await mountWithAccount(page, { did: 'did:plc:me', handle: 'me.test' });
  assert.equal(await page.locator('#rate-post-atmo').isEnabled(), true);
  assert.equal(await page.locator('label[for="rate-post-atmo"]').getAttribute('title'), '');
  await fillForm(page, { link: 'example.com/a', score: 9, tags: 'x', review: 'Loved it' });
  await page.check('#rate-post-atmo');
  await page.click('#rate-submit-btn');
  await page.waitForFunction(() => document.getElementById('rate-status-msg').textContent === 'Rating saved & posted to atmosphere!');
  // The start-up's late listener status read may land at any point.
  const names = (await callNames(page)).filter((n) => n !== 'firehose_status');
  assert.deepEqual(names.slice(names.indexOf('atp_post_rating')), ['atp_post_rating', 'post_rating']);
  assert.deepEqual((await callsOf(page, 'atp_post_rating'))[0].args, {
    url: 'https://example.com/a', enjoyment: 9, tags: ['x'], reviewText: 'Loved it', isExplicitReview: true,
  });
  assert.deepEqual({ ...(await callsOf(page, 'post_rating'))[0].args.data, time: 0 }, {
    id: 'did:plc:me:https://example.com/a', enjoyment: 9, time: 0, tags: ['x'], post_text: null, handle: null,
    is_public: true, at_uri: atUri, review_text: 'Loved it', is_explicit_review: true,
  });
  assert.equal(await page.locator('#rate-post-atmo').isChecked(), false);
  assert.equal(await page.evaluate(() => window.__ownListed), 1);
  await close();
});

test('a failed publish stores nothing and keeps the form', async () => {
  const { page, close } = await openRateTab({ atp_post_rating: { error: 'session expired' } });
  await mountWithAccount(page, { did: 'did:plc:me', handle: 'me.test' });
  await fillForm(page, { link: 'example.com/a' });
  await page.check('#rate-post-atmo');
  await page.click('#rate-submit-btn');
  await page.waitForFunction(() => document.getElementById('rate-status-msg').textContent !== '');
  assert.deepEqual(await status(page), ['Atmosphere post failed: session expired', 'error']);
  assert.deepEqual(await callsOf(page, 'post_rating'), []);
  assert.equal(await page.inputValue('#rate-url-input'), 'example.com/a');
  assert.equal(await page.locator('#rate-post-atmo').isChecked(), true);
  assert.equal(await page.evaluate(() => window.__ownListed), 0);
  await close();
});

test('the preview follows the link field', async () => {
  const { page, close } = await openRateTab();
  const preview = () =>
    page.evaluate(() => ({
      frame: !document.getElementById('rate-preview-frame').classList.contains('hidden'),
      src: document.getElementById('rate-preview-frame').getAttribute('src'),
      placeholder: !document.getElementById('rate-empty-preview').classList.contains('hidden'),
    }));
  assert.deepEqual(await preview(), { frame: false, src: null, placeholder: true });
  await page.fill('#rate-url-input', ' open.spotify.com/track/t1 ');
  assert.deepEqual(await preview(), { frame: true, src: 'https://open.spotify.com/embed/track/t1', placeholder: false });
  await page.fill('#rate-url-input', 'example.com/nothing-to-embed');
  assert.deepEqual(await preview(), { frame: false, src: null, placeholder: true });
  assert.equal(await page.locator('#rate-empty-preview').textContent(), 'Enter a link to see a preview');
  await close();
});
