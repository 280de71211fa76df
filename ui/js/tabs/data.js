// The data tab: own ratings (local and published) with delete and
// unpublish, the links hidden from the feed, the database's place, size and
// capture retention, the account login and the encrypted sync. The feed and
// rate tabs ask it to list again after they changed something.
import { invoke, DataService, AtpService } from '../services.js';
import { readPost, splitRatingId } from '../schema.js';
import { errorText, formatBytes, normalizeUrl, showStatus } from '../utils.js';
import { createLinkElement, makeCopyButton } from '../links.js';
import { el } from '../cards.js';
import { HiddenPosts } from '../feedStorage.js';
import { AccountSection } from './account.js';
import { VexaSection } from './vexa.js';

export { formatBytes } from '../utils.js';

function emptyLabel(text) {
  const box = el('div', 'empty-state');
  box.append(el('span', 'empty-label', text));
  return box;
}

// One stored link: the link itself (opening outside), a short second line,
// a Copy button and the row's own action button.
function linkRow(url, secondLine, action) {
  const row = el('div', 'hidden-link-row');
  const text = el('div', 'hidden-link-text');
  text.append(createLinkElement(url, normalizeUrl(url), 'hidden-link-url'), el('div', 'hidden-link-did', secondLine));
  row.append(text, makeCopyButton(url), action);
  return row;
}

function actionButton(label, title, onClick) {
  const button = el('button', 'unhide-btn', label);
  button.type = 'button';
  button.title = title;
  button.addEventListener('click', onClick);
  return button;
}

export class DataTab {
  constructor(app) {
    this.app = app;
    this.panel = document.getElementById('panel-data');
    this.localList = this.panel.querySelector('.ratings-list');
    this.publicList = this.panel.querySelector('.public-ratings-list');
    this.hiddenList = this.panel.querySelector('.hidden-links-list');
    this.dbPath = this.panel.querySelector('.db-path-value');
    this.storageSize = document.getElementById('storage-size');
    this.retention = document.getElementById('storage-retention');
    this.cleanupBtn = document.getElementById('storage-cleanup-button');
    this.storageStatus = document.getElementById('storage-status');
    // Counts listings of the own ratings, so that only the newest one fills
    // the lists when a save and a clean-up ask at the same time.
    this.ownRatingsSeq = 0;
    this.account = new AccountSection(app);
    this.vexa = new VexaSection(app, this);
    // Settles once the start has restored the account (or found none), so
    // that the first feed knows the links the user rated under it.
    this.accountRestored = new Promise((resolve) => {
      this.markAccountRestored = resolve;
    });
  }

  async mount() {
    try {
      await this.initAtpLogin();
    } catch (err) {
      console.error('Could not start the account section:', err);
    } finally {
      this.markAccountRestored();
    }
    try {
      await this.initVexa();
    } catch (err) {
      console.error('Could not start the sync section:', err);
    }
    this.renderHiddenLinks();
    this.renderOwnRatings();
    this.renderDbPath();
    this.initStorage();
  }

  initAtpLogin() {
    return this.account.init();
  }

  _takeOAuthResult() {
    return this.account.takeOAuthResult();
  }

  initVexa() {
    return this.vexa.init();
  }

  async renderOwnRatings() {
    const seq = ++this.ownRatingsSeq;
    const lists = [this.localList, this.publicList];
    for (const list of lists) list.replaceChildren(emptyLabel('Loading...'));
    let posts;
    try {
      posts = await DataService.fetchOwnPosts(this.app.atpSession?.did);
    } catch (err) {
      if (seq !== this.ownRatingsSeq) return;
      for (const list of lists) list.replaceChildren(emptyLabel(`Error: ${errorText(err)}`));
      return;
    }
    if (seq !== this.ownRatingsSeq) return;
    if (!posts.length) {
      for (const list of lists) list.replaceChildren(emptyLabel('No ratings yet.'));
      return;
    }
    for (const list of lists) list.replaceChildren();
    for (const raw of posts) {
      const post = readPost(raw);
      (post.isPublic ? this.publicList : this.localList).append(this.ratingRow(post));
    }
    if (!this.localList.children.length) this.localList.append(emptyLabel('No local ratings.'));
    if (!this.publicList.children.length) this.publicList.append(emptyLabel('No public ratings.'));
  }

  ratingRow(post) {
    const label = post.isPublic ? 'Unpublish' : 'Delete';
    const button = actionButton(label, label, async () => {
      try {
        // A public rating without its record's AT-URI can only be removed here.
        if (post.isPublic && post.atUri) await AtpService.deleteAtmosphereRating(post.ratingId, post.atUri);
        else await invoke('delete_rating', { ratingId: post.ratingId });
        row.remove();
      } catch (err) {
        console.error('Failed to remove rating:', err);
        window.alert(`Error: ${errorText(err)}`);
      }
    });
    const row = linkRow(post.url, `Score: ${post.enjoyment}`, button);
    return row;
  }

  renderHiddenLinks() {
    const ids = [...HiddenPosts.load()];
    if (!ids.length) {
      this.hiddenList.replaceChildren(emptyLabel('No hidden links.'));
      return;
    }
    this.hiddenList.replaceChildren(
      ...ids.map((ratingId) => {
        // Only a saved feed script can hide an id the store would not make;
        // such an id shows whole, as its link, with no owner.
        const { owner, link } = splitRatingId(ratingId) ?? { owner: '', link: ratingId };
        const button = actionButton('Unhide', 'Make visible again', () => {
          HiddenPosts.remove(ratingId);
          row.remove();
          if (!this.hiddenList.children.length) this.hiddenList.replaceChildren(emptyLabel('No hidden links.'));
        });
        const row = linkRow(link, owner, button);
        return row;
      }),
    );
  }

  async renderDbPath() {
    try {
      this.dbPath.textContent = await invoke('get_db_path');
    } catch (err) {
      console.error('Could not read the database path:', err);
      this.dbPath.textContent = 'Unavailable';
    }
  }

  initStorage() {
    this.retention.addEventListener('change', () => this.saveRetention());
    this.cleanupBtn.addEventListener('click', () => this.cleanUp());
    return this.renderStorageInfo();
  }

  async renderStorageInfo() {
    try {
      const info = await invoke('storage_info');
      this.storageSize.textContent = formatBytes(info?.db_bytes);
      this.retention.value = info?.retention_days ? String(info.retention_days) : '';
    } catch (err) {
      console.error('Could not read the storage figures:', err);
      this.storageSize.textContent = 'unavailable';
    }
  }

  // Only the setting changes here; captures go at the next clean-up.
  async saveRetention() {
    const days = this.retention.value ? Number(this.retention.value) : null;
    try {
      await invoke('set_capture_retention', { days });
      showStatus(
        this.storageStatus,
        days ? `Captures older than ${days} days will be removed at the next cleanup.` : 'Captures are kept forever.',
      );
    } catch (err) {
      showStatus(this.storageStatus, errorText(err), true);
    }
  }

  async cleanUp() {
    this.cleanupBtn.disabled = true;
    showStatus(this.storageStatus, 'Cleaning up…');
    try {
      const report = await invoke('storage_cleanup');
      const removed = report.deleted ? `Removed ${report.deleted} old captures. ` : '';
      showStatus(this.storageStatus, `${removed}${formatBytes(report.bytes_before)} → ${formatBytes(report.bytes_after)}.`);
      this.renderStorageInfo();
      this.renderOwnRatings();
    } catch (err) {
      showStatus(this.storageStatus, errorText(err), true);
    }
    this.cleanupBtn.disabled = false;
  }
}
