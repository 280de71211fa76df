// The feed tab: the posts the user's feed script picks, less the hidden
// ones, as cards. The last list is kept on the device so the next start shows
// it at once while a fresh one is worked out. Only the header's refresh and
// the start work the feed out.
import { el, createCard, toggleFollow } from '../cards.js';
import { errorText, DOCS_PAGE } from '../utils.js';
import { HiddenPosts, LastFeed } from '../feedStorage.js';
import { runFeedScript, takeInterruptedMark } from '../feedScript.js';

export { HiddenPosts } from '../feedStorage.js';
export { mentions } from '../wordMatch.js';

const STYLE_ID = 'feed-loading-styles';
const FEED_STYLES = `
.feed-loading {
  display: flex;
  flex-direction: column;
  align-items: center;
  padding: 60px 20px;
  opacity: 0.7;
}
.feed-loading .ascii-art {
  font-size: 14px;
  line-height: 1.1;
  margin: 0 0 12px;
}
.feed-status {
  text-align: center;
  font-size: 0.85em;
  padding: 6px 0;
  opacity: 0.7;
}
.feed-status.hidden {
  display: none;
}
.feed-dots span {
  animation: feed-dot-pulse 1.2s ease-in-out infinite;
}
.feed-dots span:nth-child(2) {
  animation-delay: 0.2s;
}
.feed-dots span:nth-child(3) {
  animation-delay: 0.4s;
}
@keyframes feed-dot-pulse {
  0%, 80%, 100% { opacity: 0.2; }
  40% { opacity: 1; }
}
@media (prefers-reduced-motion: reduce) {
  .feed-dots span {
    animation: none;
    opacity: 1;
  }
}
`;

const LOADING_RABBIT = ['  //', " ('.", ' /rr', '*\\))'].join('\n');

const EMPTY_PICTURE = [
  '⠀⠀⠀⠀⢀⣀⠀⠀⠀⠀⣀⡀⠀⠀⠀⠀',
  '⠀⠀⠀⠀⢸⣿⡆⠀⠀⢰⣿⡇⠀⠀⠀⠀',
  '⠀⠀⠀⠀⠈⣿⣷⠀⠀⣾⣿⠁⠀⠀⠀⠀',
  '⠀⠀⠀⢀⣴⣿⣿⣿⣿⣿⣿⣦⡀⠀⠀⠀',
  '⠀⠀⢠⣿⣿⠟⠛⣿⣿⠛⠻⣿⣿⡄⠀⠀',
  '⠀⠀⢸⣿⣿⣀⣀⣿⣿⣀⣀⣿⣿⡇⠀⠀',
  '⠀⠀⠈⠻⣿⣿⣿⠿⠿⣿⣿⣿⠟⠁⠀⠀',
  '⠀⠀⠀⠀⠈⠙⠛⠛⠛⠛⠋⠁⠀⠀⠀⠀',
].join('\n');

const EMPTY_TEXT = 'Your feed is empty, head to the algo tab and set up your listener.';
const GUIDE_LINK = `${DOCS_PAGE}?tab=guide`;

function installStyles() {
  if (document.getElementById(STYLE_ID)) return;
  const style = document.createElement('style');
  style.id = STYLE_ID;
  style.textContent = FEED_STYLES;
  document.head.append(style);
}

function animatedDots() {
  const dots = el('span', 'feed-dots');
  dots.append(el('span', null, '.'), el('span', null, '.'), el('span', null, '.'));
  return dots;
}

// Views that stand in for cards; anything else in the grid is a card.
const STAND_INS = ['feed-empty-state', 'feed-error', 'feed-loading'];

export class FeedTab {
  constructor(app) {
    this.app = app;
    this.feed = document.getElementById('feed');
    this.generation = 0;
    this.statusLine = null;
    this.skipSavedScript = false;
  }

  async mount() {
    installStyles();
    this.statusLine = el('div', 'feed-status hidden', 'Updating feed');
    this.statusLine.setAttribute('role', 'status');
    this.statusLine.append(animatedDots());
    this.feed.before(this.statusLine);
    this.skipSavedScript = takeInterruptedMark();

    const last = LastFeed.load();
    if (last.length) this.renderItems(last);
    await this.refresh();
  }

  runAlgorithm() {
    const skipSaved = this.skipSavedScript;
    this.skipSavedScript = false;
    return runFeedScript(this.app, { skipSaved });
  }

  // Refreshes overlap only while they wait; the generation lets only the
  // newest one show its result or error and end the loading state.
  async refresh() {
    const generation = ++this.generation;
    this.setLoading(true);
    try {
      const result = await this.runAlgorithm();
      if (generation !== this.generation) return;
      if (Array.isArray(result)) LastFeed.save(result);
      this.renderItems(result);
    } catch (err) {
      if (generation !== this.generation) return;
      this.renderError(err);
    }
    this.setLoading(false);
  }

  hasCards() {
    const children = [...this.feed.children];
    return children.length > 0 && !children.some((c) => STAND_INS.some((cls) => c.classList.contains(cls)));
  }

  setLoading(on) {
    if (!on) {
      this.statusLine?.classList.add('hidden');
      this.feed.querySelector(':scope > .feed-loading')?.remove();
      return;
    }
    if (this.hasCards()) {
      this.statusLine?.classList.remove('hidden');
      return;
    }
    const view = el('div', 'feed-loading');
    view.setAttribute('role', 'status');
    const text = el('div', null, 'Loading your feed');
    text.append(animatedDots());
    view.append(el('pre', 'ascii-art', LOADING_RABBIT), text);
    this.feed.replaceChildren(view);
  }

  renderItems(items) {
    this.feed.replaceChildren();
    if (!Array.isArray(items)) {
      this.renderEmptyState();
      return;
    }
    const hidden = HiddenPosts.load();
    // The script may return anything; only records can become cards.
    const shown = items.filter((item) => item !== null && typeof item === 'object' && !hidden.has(item.rating_id));
    if (!shown.length) {
      this.renderEmptyState();
      return;
    }
    this.feed.append(
      ...shown.map((item) =>
        createCard(item, this.app, {
          showMeta: false,
          onHide: (hiddenItem, card) => this.hidePost(hiddenItem, card),
          onSubscribeChange: (did, button) =>
            toggleFollow(this.app, did, button).catch((err) => console.error('Failed to change follow', did, err)),
        }),
      ),
    );
  }

  hidePost(item, card) {
    HiddenPosts.add(item.rating_id);
    card.remove();
    this.app.dataTab?.renderHiddenLinks();
    if (!this.feed.children.length) this.renderEmptyState();
  }

  renderEmptyState() {
    const view = el('div', 'feed-empty-state');
    const guide = el('p', null, 'New here? ');
    const link = el('a', null, 'Read the getting-started guide');
    link.href = GUIDE_LINK;
    guide.append(link);
    view.append(el('pre', 'ascii-art-big', EMPTY_PICTURE), el('p', null, EMPTY_TEXT), guide);
    this.feed.replaceChildren(view);
  }

  renderError(err) {
    const view = el('div', 'feed-error');
    view.append(el('b', null, 'Algorithm Error:'), el('br'), errorText(err));
    this.feed.replaceChildren(view);
  }
}
