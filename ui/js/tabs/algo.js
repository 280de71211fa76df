// The algo tab: the listener settings, the watchlist, the blacklist and the
// feed script. The listener settings live only in the page's local storage;
// the page shell reads them through getConfig() once the tabs have mounted.

export const FIREHOSE_DEFAULT = 'wss://jetstream2.us-east.bsky.network/subscribe?wantedCollections=app.bsky.feed.post';
export const STORAGE_KEY = 'tolvane_algo_config';
const SAVED_MESSAGE_MS = 2000;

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
  }

  mount() {
    this.loadConfig();
    this.resetBtn.addEventListener('click', () => {
      this.urlInput.value = FIREHOSE_DEFAULT;
    });
    this.saveBtn.addEventListener('click', () => this.saveConfig());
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
