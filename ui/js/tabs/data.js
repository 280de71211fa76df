// The data tab: own ratings (local and published) with delete and
// unpublish, the links hidden from the feed, the database's place, size and
// capture retention, the account login and the encrypted sync. The feed and
// rate tabs ask it to list again after they changed something.
import { invoke, listen, DataService, AtpService } from '../services.js';
import { readPost, splitRatingId } from '../schema.js';
import { errorText, formatBytes, normalizeUrl, showStatus } from '../utils.js';
import { createLinkElement, makeCopyButton } from '../links.js';
import { el } from '../cards.js';
import { HiddenPosts } from './feed.js';

export { formatBytes } from '../utils.js';

// The data tab's account section: connect an AT Protocol account by OAuth
// in the browser (the default) or with an app password, restore it at start
// and disconnect it. The page keeps only the account's DID and handle, as
// the app's atpSession; the tokens stay on the native side.

const MODE_LOGIN = 'login';
const MODE_LOGOUT = 'logout';

export class AccountSection {
  constructor(app) {
    this.app = app;
    this.handleInput = document.getElementById('atp-handle-input');
    this.connectBtn = document.getElementById('atp-login-button');
    this.oauthHint = document.getElementById('atp-oauth-hint');
    this.passwordToggle = document.getElementById('atp-password-toggle');
    this.passwordRow = document.getElementById('atp-password-row');
    this.passwordInput = document.getElementById('atp-password-input');
    this.passwordBtn = document.getElementById('atp-password-login-button');
    this.status = document.getElementById('atp-status');
    this.passwordMode = false;
  }

  async init() {
    this.connectBtn.addEventListener('click', () =>
      this.connectBtn.dataset.mode === MODE_LOGOUT ? this.logout() : this.startOAuthLogin(),
    );
    this.passwordBtn.addEventListener('click', () => this.passwordLogin());
    this.passwordToggle.addEventListener('click', (event) => {
      event.preventDefault();
      this.setPasswordMode(!this.passwordMode);
    });
    // In place before the first take, so a login that finishes meanwhile is
    // not missed.
    await listen('atp-login', () => this.takeOAuthResult());
    if (await this.takeOAuthResult()) return;
    try {
      const session = await invoke('get_atp_session');
      if (session) {
        this.app.atpSession = session;
        this.showConnected(session.handle);
        return;
      }
    } catch (err) {
      console.error('Could not restore ATP session:', err);
    }
    this.showDisconnected();
  }

  setStatus(text, isError = false) {
    showStatus(this.status, text, isError);
  }

  setPasswordMode(on) {
    this.passwordMode = on;
    this.passwordRow.classList.toggle('hidden', !on);
    this.passwordToggle.textContent = on ? 'Log in through the browser instead' : 'Use an app password instead';
    this.connectBtn.classList.toggle('hidden', on);
    this.oauthHint.classList.toggle('hidden', on);
  }

  // A login that finished in the browser; true when it connected the account.
  async takeOAuthResult() {
    let result = null;
    try {
      result = await invoke('oauth_take_result');
    } catch (err) {
      console.error('Could not read the login result:', err);
    }
    if (!result) return false;
    if (!result.ok) {
      this.setStatus(result.error || 'Login failed.', true);
      return false;
    }
    try {
      const session = await invoke('get_atp_session');
      if (!session) return false;
      this.app.atpSession = session;
      this.showConnected(session.handle);
      return true;
    } catch (err) {
      this.setStatus(errorText(err), true);
      return false;
    }
  }

  async startOAuthLogin() {
    const handle = this.handleInput.value.trim();
    if (!handle) {
      this.setStatus('Enter your handle.', true);
      return;
    }
    this.connectBtn.disabled = true;
    this.setStatus('Opening your login page…');
    try {
      await invoke('oauth_start', { handle });
      this.setStatus("Log in and approve Tolvane in your browser. You'll come back here automatically.");
    } catch (err) {
      this.setStatus(errorText(err), true);
    }
    this.connectBtn.disabled = false;
  }

  async passwordLogin() {
    const handle = this.handleInput.value.trim();
    const password = this.passwordInput.value.trim();
    if (!handle || !password) {
      this.setStatus('Enter your handle and app password.', true);
      return;
    }
    this.passwordBtn.disabled = true;
    this.setStatus('Connecting…');
    try {
      const session = await invoke('atp_login', { handle, password });
      this.app.atpSession = session;
      this.passwordInput.value = '';
      this.showConnected(session?.handle);
    } catch (err) {
      this.setStatus(errorText(err), true);
    }
    this.passwordBtn.disabled = false;
  }

  async logout() {
    this.connectBtn.disabled = true;
    try {
      await invoke('atp_logout');
      this.app.atpSession = null;
      this.showDisconnected();
    } catch (err) {
      this.setStatus(`Logout error: ${errorText(err)}`, true);
    }
    this.connectBtn.disabled = false;
  }

  showConnected(handle) {
    this.handleInput.value = handle ?? '';
    this.handleInput.disabled = true;
    this.passwordInput.value = '';
    this.passwordInput.disabled = true;
    this.connectBtn.textContent = 'Disconnect';
    this.connectBtn.dataset.mode = MODE_LOGOUT;
    this.connectBtn.disabled = false;
    this.setPasswordMode(false);
    this.passwordToggle.classList.add('hidden');
    this.oauthHint.classList.add('hidden');
    this.setStatus(`Connected as @${handle}`);
    // Pulls the account's published ratings into the store; the lists are
    // not redrawn for it.
    AtpService.sync()
      .then((count) => console.log(`[sync] ${count} published ratings listed`))
      .catch((err) => console.error('[sync] pulling published ratings failed:', err));
    this.app.tabs?.rate?._syncAtmoCheckbox();
  }

  showDisconnected() {
    this.handleInput.disabled = false;
    this.passwordInput.disabled = false;
    this.connectBtn.textContent = 'Connect';
    this.connectBtn.dataset.mode = MODE_LOGIN;
    this.connectBtn.disabled = false;
    this.setPasswordMode(false);
    this.passwordToggle.classList.remove('hidden');
    this.setStatus('Not connected');
    this.app.tabs?.rate?._syncAtmoCheckbox();
  }
}

// The data tab's sync section, "Tolvane Vexa": store the service's API key,
// unlock with a passphrase, push this device's data after seeing its size,
// pull the server's copy (which reloads the page) and disconnect. The page
// never sees the key, the salt or the archive, and never reads the stored
// API key back: while one is stored the field shows a mask.

export const FLASH_KEY = 'tolvane-vexa-flash';
export const MASKED_KEY = '••••••••';
const ERROR_CLASS = 'vexa-status-error';

// A pull's message outlives the reload that follows it; storage that cannot
// be used loses only the message.
const Flash = {
  keep(text) {
    try {
      sessionStorage.setItem(FLASH_KEY, text);
    } catch (err) {
      console.warn('[vexa] could not keep the pull message', err);
    }
  },
  take() {
    try {
      const text = sessionStorage.getItem(FLASH_KEY);
      sessionStorage.removeItem(FLASH_KEY);
      return text;
    } catch {
      return null;
    }
  },
};

export class VexaSection {
  // dataTab: for the storage figures, which a push's clean-up changes.
  constructor(app, dataTab) {
    this.app = app;
    this.dataTab = dataTab;
    this.keyInput = document.getElementById('vexa-api-key-input');
    this.saveKeyBtn = document.getElementById('vexa-save-key-button');
    this.passphraseRow = document.getElementById('vexa-passphrase-row');
    this.passphraseInput = document.getElementById('vexa-passphrase-input');
    this.unlockBtn = document.getElementById('vexa-unlock-button');
    this.actionsRow = document.getElementById('vexa-actions-row');
    this.pushBtn = document.getElementById('vexa-push-button');
    this.pullBtn = document.getElementById('vexa-pull-button');
    this.disconnectBtn = document.getElementById('vexa-disconnect-button');
    this.status = document.getElementById('vexa-status');
  }

  async init() {
    this.saveKeyBtn.addEventListener('click', () => this.saveKey());
    this.unlockBtn.addEventListener('click', () => this.unlock());
    this.pushBtn.addEventListener('click', () => this.push());
    this.pullBtn.addEventListener('click', () => this.pull());
    this.disconnectBtn.addEventListener('click', () => this.disconnect());
    try {
      this.showSyncStatus(await invoke('vexa_get_status'));
    } catch (err) {
      this.setStatus(errorText(err), true);
    }
    const flash = Flash.take();
    if (flash) {
      this.app.switchTab?.('data');
      this.setStatus(flash);
    }
  }

  setStatus(text, isError = false) {
    showStatus(this.status, text, isError, ERROR_CLASS);
  }

  showSyncStatus(status) {
    const hasKey = Boolean(status?.has_api_key);
    const unlocked = Boolean(status?.unlocked);
    if (hasKey) this.keyInput.value = MASKED_KEY;
    this.passphraseRow.classList.toggle('hidden', !hasKey);
    this.actionsRow.classList.toggle('hidden', !unlocked);
    if (unlocked) this.setStatus('Unlocked. Push or pull whenever you want to sync.');
    else this.setStatus(hasKey ? 'Enter your passphrase to unlock sync.' : '');
  }

  async saveKey() {
    const apiKey = this.keyInput.value.trim();
    if (!apiKey || apiKey === MASKED_KEY) {
      this.setStatus('Paste your Tolvane Vexa API key.', true);
      return;
    }
    this.saveKeyBtn.disabled = true;
    try {
      await invoke('vexa_set_api_key', { apiKey });
      this.keyInput.value = MASKED_KEY;
      this.passphraseRow.classList.remove('hidden');
      this.setStatus('API key saved. Enter your passphrase to unlock sync.');
    } catch (err) {
      this.setStatus(errorText(err), true);
    }
    this.saveKeyBtn.disabled = false;
  }

  async unlock() {
    // Sent exactly as typed: blanks can be part of a passphrase.
    const passphrase = this.passphraseInput.value;
    if (!passphrase) {
      this.setStatus('Enter your Vexa passphrase.', true);
      return;
    }
    this.unlockBtn.disabled = true;
    this.setStatus('Unlocking…');
    try {
      const message = await invoke('vexa_unlock', { passphrase });
      this.passphraseInput.value = '';
      this.actionsRow.classList.remove('hidden');
      this.setStatus(message);
    } catch (err) {
      this.setStatus(errorText(err), true);
    }
    this.unlockBtn.disabled = false;
  }

  setTransferring(on) {
    this.pushBtn.disabled = on;
    this.pullBtn.disabled = on;
  }

  // Two steps, so nothing is uploaded before the user has seen the size.
  async push() {
    this.setTransferring(true);
    this.setStatus('Preparing upload (cleaning up and compressing)…');
    try {
      const preview = await invoke('vexa_prepare_push');
      this.dataTab?.renderStorageInfo();
      const size = `${formatBytes(preview.upload_bytes)} of ${formatBytes(preview.limit_bytes)}`;
      const removed = preview.deleted ? ` Cleanup removed ${preview.deleted} old listener captures.` : '';
      if (preview.too_large) {
        this.setStatus(
          `Too large to sync: ${size}.${removed} Keep listener captures for a shorter time (Database section below) and try again.`,
          true,
        );
        return;
      }
      const question = [
        "Push this device's data to Tolvane Vexa?",
        `Upload size: ${size} allowed.${removed}`,
        "This replaces the copy on the server. Anything pushed from another device that isn't on this one will be lost.",
      ].join('\n\n');
      if (!window.confirm(question)) {
        this.setStatus(`Not pushed. Upload size would be ${size}.`);
        return;
      }
      this.setStatus('Pushing…');
      const message = await invoke('vexa_push');
      this.setStatus(`${message} (${size})`);
    } catch (err) {
      this.setStatus(errorText(err), true);
    } finally {
      this.setTransferring(false);
    }
  }

  async pull() {
    const question = [
      'Pull your data from Tolvane Vexa?',
      "This replaces everything on this device (ratings, subscriptions, watchlist, algorithm) with the copy on the server. Changes on this device that weren't pushed will be lost.",
    ].join('\n\n');
    if (!window.confirm(question)) return;
    this.setTransferring(true);
    this.setStatus('Pulling…');
    let message;
    try {
      message = await invoke('vexa_pull');
    } catch (err) {
      this.setStatus(errorText(err), true);
      this.setTransferring(false);
      return;
    }
    // Every tab starts afresh on the pulled database; the message is shown
    // again after the reload.
    Flash.keep(message);
    window.location.reload();
  }

  async disconnect() {
    const question =
      'Disconnect Tolvane Vexa on this device? This clears the saved API key and passphrase-derived key locally — your account and data on the server are untouched.';
    if (!window.confirm(question)) return;
    this.disconnectBtn.disabled = true;
    try {
      await invoke('vexa_disconnect');
      this.keyInput.value = '';
      this.passphraseInput.value = '';
      this.passphraseRow.classList.add('hidden');
      this.actionsRow.classList.add('hidden');
      this.setStatus('Disconnected on this device.');
    } catch (err) {
      this.setStatus(errorText(err), true);
    }
    this.disconnectBtn.disabled = false;
  }
}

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
