// The next-hop tab: one search field for two questions, where people went
// next after a link (hop mode) and which ratings mention a text (search mode).
import { invoke } from '../services.js';
import { splitRatingId } from '../schema.js';
import { formatTime, errorText } from '../utils.js';
import { createLinkElement } from '../links.js';
import { el, createFollowButton, createFramePreview, toggleFollow } from '../cards.js';

const IDLE_PICTURE = [
  '⠀⠀⠀⢀⡀⠀⠀⢀⡀⠀⠀⠀',
  '⠀⠀⠀⢸⣧⠀⠀⣼⡇⠀⠀⠀',
  '⠀⠀⠀⠘⣿⡄⢠⣿⠃⠀⠀⠀',
  '⠀⠀⢀⣴⣿⣿⣿⣿⣦⡀⠀⠀',
  '⠀⠀⣿⣿⠋⣿⣿⠙⣿⣿⠀⠀',
  '⠀⠀⠻⣿⣿⣿⣿⣿⣿⠟⠀⠀',
  '⠀⢀⣤⣿⣿⣿⣿⣿⣿⣤⡀⠀',
  '⠀⠈⠛⠛⠛⠁⠈⠛⠛⠛⠁⠀',
].join('\n');

const DEAD_END_PICTURE = [
  '⠀⠀⠀⠀⣀⠀⠀⠀⣀⠀⠀⠀',
  '⠀⠀⠀⠀⠙⢦⡀⣠⠋⠀⠀⠀',
  '⠀⠀⠀⢀⣴⠾⠿⠷⣦⡀⠀⠀',
  '⠀⠀⢀⣿⠁⠶⠀⠶⠈⣿⡀⠀',
  '⠀⠀⠸⣿⡀⠀⠒⠀⢀⣿⠇⠀',
  '⠀⠀⠀⠙⠿⣶⣶⣶⠿⠋⠀⠀',
  '⠀⣀⣀⣀⣀⣀⣀⣀⣀⣀⣀⠀',
].join('\n');

const MODES = {
  hop: {
    placeholder: 'Paste a link to find your next hop…',
    button: 'Find Next Hops',
    tooltip: 'Search ratings by review text instead',
    idle: 'Paste a link above to hop through the chain.',
  },
  search: {
    placeholder: 'Search review text…',
    button: 'Search Reviews',
    tooltip: 'Find the next hop from a URL instead',
    idle: 'Search for a text match on ratings in the databse.',
  },
};

export class HopTab {
  constructor(app) {
    this.app = app;
    this.input = document.getElementById('hop-url-input');
    this.searchBtn = document.getElementById('hop-search-btn');
    this.modeBtn = document.getElementById('hop-mode-toggle');
    this.results = document.getElementById('hop-results');
    this.mode = 'hop';
    // Counts searches so that only the newest one's answer is shown.
    this.searchSeq = 0;
  }

  mount() {
    this.applyModeTexts();
    this.renderIdleState();
    this.searchBtn.addEventListener('click', () => this.performSearch());
    this.input.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') this.performSearch();
    });
    this.modeBtn.addEventListener('click', () => {
      this.mode = this.mode === 'hop' ? 'search' : 'hop';
      // An answer still on its way belongs to the old mode: drop it.
      this.searchSeq += 1;
      this.searchBtn.disabled = false;
      this.applyModeTexts();
      this.renderIdleState();
      this.input.value = '';
    });
  }

  applyModeTexts() {
    const texts = MODES[this.mode];
    this.input.placeholder = texts.placeholder;
    this.searchBtn.textContent = texts.button;
    this.modeBtn.title = texts.tooltip;
  }

  renderPicture(picture, ...lines) {
    const view = el('div', 'feed-empty-state');
    view.append(el('pre', 'ascii-art-big', picture), ...lines);
    this.results.replaceChildren(view);
  }

  renderIdleState() {
    this.renderPicture(IDLE_PICTURE, el('p', null, MODES[this.mode].idle));
  }

  renderEmptyState() {
    this.renderPicture(DEAD_END_PICTURE, el('p', null, 'No hops found, you reached a dead end of the chain.'));
  }

  renderLoading(text) {
    const row = el('div', 'loading-row');
    row.append(el('span', 'spinner'), el('span', null, text));
    this.results.replaceChildren(row);
  }

  renderError(err) {
    this.results.replaceChildren(el('div', 'loading-row error', `Error: ${errorText(err)}`));
  }

  renderNoReviews(query) {
    const view = el('div', 'feed-empty-state');
    const line = el('p', null, 'No reviews found matching ');
    line.append(el('b', null, query), '.');
    view.append(line);
    this.results.replaceChildren(view);
  }

  async performSearch() {
    const text = this.input.value.trim();
    if (!text) return;
    const seq = ++this.searchSeq;
    const hopMode = this.mode === 'hop';
    this.renderLoading(hopMode ? 'Traversing chain…' : 'Searching reviews…');
    this.searchBtn.disabled = true;
    try {
      const answer = hopMode
        ? await invoke('get_next_hop', { url: text })
        : await invoke('search_reviews', { query: text });
      if (seq !== this.searchSeq) return;
      const list = Array.isArray(answer) ? answer : [];
      if (!list.length) {
        if (hopMode) this.renderEmptyState();
        else this.renderNoReviews(text);
        return;
      }
      this.results.replaceChildren(
        ...list.map((entry) => (hopMode ? this.createHopCard(entry) : this.createReviewCard(entry))),
      );
    } catch (err) {
      if (seq === this.searchSeq) this.renderError(err);
    } finally {
      if (seq === this.searchSeq) this.searchBtn.disabled = false;
    }
  }

  createFooter(url) {
    const footer = el('div', 'card-footer');
    footer.append(createLinkElement(url, url, 'card-link'));
    return footer;
  }

  createHopCard(hop) {
    const card = el('div', 'hop-card');
    const badge = el('div', 'did-badge');
    const follow = createFollowButton(this.app, hop.source_did);
    follow.addEventListener('click', () =>
      toggleFollow(this.app, hop.source_did, follow).catch((err) => console.error('Follow failed:', err)),
    );
    badge.append(el('span', 'did-text', hop.source_did), follow);
    const meta = el('div', 'card-meta');
    meta.append(el('span', 'card-time', formatTime(hop.next_time)));
    card.append(badge, createFramePreview(hop.next_url), meta, this.createFooter(hop.next_url));
    return card;
  }

  createReviewCard(review) {
    const card = el('div', 'hop-card');
    const badge = el('div', 'did-badge');
    const owner = review.handle || splitRatingId(review.rating_id)?.owner || '';
    badge.append(el('span', 'did-text', owner), el('span', 'enjoyment-badge', `★ ${review.enjoyment}/10`));
    card.append(badge, createFramePreview(review.url));
    const snippet = review.review_text || review.post_text;
    if (snippet) card.append(el('div', 'review-snippet', snippet));
    const meta = el('div', 'card-meta');
    meta.append(el('span', 'card-time', formatTime(review.time)));
    const tags = Array.isArray(review.tags) ? review.tags : [];
    if (tags.length) meta.append(el('span', 'card-tags', tags.join(', ')));
    card.append(meta, this.createFooter(review.url));
    return card;
  }
}
