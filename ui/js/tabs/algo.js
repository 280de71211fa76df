// The algo tab: the listener settings, the watchlist, the blacklist and the
// feed script. The listener settings live only in the page's local storage;
// the page shell reads them through getConfig() once the tabs have mounted.
// The script and the two word lists live in the database, stored exactly as
// typed; the feed script splits the lists when it reads them.
import { invoke } from '../services.js';

export const FIREHOSE_DEFAULT = 'wss://jetstream2.us-east.bsky.network/subscribe?wantedCollections=app.bsky.feed.post';
export const STORAGE_KEY = 'tolvane_algo_config';
const SAVED_MESSAGE_MS = 2000;

// Shown for a fresh database; not what the feed runs while nothing is saved.
const STARTER_SCRIPT = '// Fetch the latest 20 ratings\nreturn await api.getLatestRatings();';

// The three texts kept in the database: editor, commands and their messages.
const STORED_TEXTS = {
  code: {
    input: 'algo-code-input', button: 'algo-code-save-btn', message: 'algo-code-saved-msg',
    get: 'get_algo', save: 'save_algo', key: 'code', saved: 'Code Saved.',
    loadFailed: 'Failed to load algo code', saveFailed: 'Failed to save code',
  },
  blacklist: {
    input: 'algo-blacklist-input', button: 'algo-blacklist-save-btn', message: 'algo-blacklist-saved-msg',
    get: 'get_blacklist', save: 'save_blacklist', key: 'words', saved: 'Blacklist Saved.',
    loadFailed: 'Failed to load blacklist', saveFailed: 'Failed to save blacklist',
  },
  watchlist: {
    input: 'algo-watchlist-input', button: 'algo-watchlist-save-btn', message: 'algo-watchlist-saved-msg',
    get: 'get_watchlist', save: 'save_watchlist', key: 'words', saved: 'Watchlist Saved.',
    loadFailed: 'Failed to load watchlist', saveFailed: 'Failed to save watchlist',
  },
};

// Control id for each listener flag.
const FLAG_CONTROLS = {
  captureAll: 'capture-all',
  captureSubscribed: 'capture-subscribed',
  captureRated: 'capture-rated',
  captureWatchlist: 'capture-watchlist',
  autoStart: 'auto-start-firehose',
};

// Shows a saved message for two seconds; a second save restarts the time.
export function flashSaved(element, text) {
  element.textContent = text;
  element.classList.add('visible');
  clearTimeout(Number(element.dataset.hideTimer));
  element.dataset.hideTimer = String(setTimeout(() => element.classList.remove('visible'), SAVED_MESSAGE_MS));
}

export class AlgoTab {
  constructor(app) {
    this.app = app;
    this.urlInput = document.getElementById('firehose-url-input');
    this.resetBtn = document.getElementById('firehose-url-reset');
    this.saveBtn = document.getElementById('algo-save-btn');
    this.savedMsg = document.getElementById('algo-saved-msg');
    this.flags = Object.fromEntries(
      Object.entries(FLAG_CONTROLS).map(([name, id]) => [name, document.getElementById(id)]),
    );
    this.texts = Object.fromEntries(
      Object.entries(STORED_TEXTS).map(([name, t]) => [
        name,
        {
          ...t,
          input: document.getElementById(t.input),
          button: document.getElementById(t.button),
          message: document.getElementById(t.message),
        },
      ]),
    );
  }

  // The listener settings load at once, so the page shell can read them as
  // soon as this returns. Each save button is wired only after its text has
  // loaded, so a click cannot store an editor that has not been filled yet.
  async mount() {
    this.loadConfig();
    this.resetBtn.addEventListener('click', () => {
      this.urlInput.value = FIREHOSE_DEFAULT;
    });
    this.saveBtn.addEventListener('click', () => this.saveConfig());
    const wire = (name, save) => this.texts[name].button.addEventListener('click', save);
    await Promise.all([
      this.loadAlgoCode().then(() => wire('code', () => this.saveAlgoCode())),
      this.loadBlacklist().then(() => wire('blacklist', () => this.saveBlacklist())),
      this.loadWatchlist().then(() => wire('watchlist', () => this.saveWatchlist())),
    ]);
  }

  async loadText(name, fallback = '') {
    const t = this.texts[name];
    try {
      t.input.value = (await invoke(t.get)) || fallback;
    } catch (err) {
      console.error(t.loadFailed, err);
    }
  }

  async saveText(name) {
    const t = this.texts[name];
    try {
      await invoke(t.save, { [t.key]: t.input.value });
      flashSaved(t.message, t.saved);
    } catch (err) {
      console.error(t.saveFailed, err);
    }
  }

  loadAlgoCode() {
    return this.loadText('code', STARTER_SCRIPT);
  }

  saveAlgoCode() {
    return this.saveText('code');
  }

  loadBlacklist() {
    return this.loadText('blacklist');
  }

  saveBlacklist() {
    return this.saveText('blacklist');
  }

  loadWatchlist() {
    return this.loadText('watchlist');
  }

  saveWatchlist() {
    return this.saveText('watchlist');
  }

  loadConfig() {
    const stored = localStorage.getItem(STORAGE_KEY);
    if (stored === null) return;
    try {
      const config = JSON.parse(stored);
      if (config === null || typeof config !== 'object' || Array.isArray(config)) {
        throw new Error('not a settings object');
      }
      if (typeof config.firehoseUrl === 'string' && config.firehoseUrl) this.urlInput.value = config.firehoseUrl;
      for (const [name, box] of Object.entries(this.flags)) {
        if (config[name] !== undefined && config[name] !== null) box.checked = Boolean(config[name]);
      }
    } catch (err) {
      console.error('Failed to load algo config', err);
    }
  }

  getConfig() {
    const config = { firehoseUrl: this.urlInput.value.trim() || FIREHOSE_DEFAULT };
    for (const [name, box] of Object.entries(this.flags)) config[name] = box.checked;
    return config;
  }

  saveConfig() {
    const config = this.getConfig();
    localStorage.setItem(STORAGE_KEY, JSON.stringify(config));
    this.app.algoConfig = config;
    flashSaved(this.savedMsg, 'Saved.');
  }
}
