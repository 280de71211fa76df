// The "Also match by meaning" option of the watchlist: turns matching by
// meaning on (downloading the model the first time) and off, sets the
// strictness, changes where the model is downloaded from, deletes the model
// and tests texts against the saved watchlist. The settings live on the
// native side per device; the panel only shows them.
import { invoke, listen } from './services.js';
import { el } from './cards.js';
import { errorText } from './utils.js';

const MB = 1_048_576;
const DEFAULT_THRESHOLD = 0.18;
const TEST_DELAY_MS = 400;
// The model loads in the background at start; the panel asks again until
// it is loaded.
const LOADING_POLL_MS = 1000;
const SHOWN_MATCHES = 5;
const DEFAULT_SOURCE = 'the default link (Hugging Face)';

export function progressText({ downloaded, total }) {
  const done = Math.round(Number(downloaded) / MB);
  const of = typeof total === 'number' && total !== 0 ? ` / ${Math.round(total / MB)} MB` : ' MB';
  return `Downloading the language model… ${done}${of}`;
}

export function statusText(status) {
  if (status.downloading) return 'Downloading the language model…';
  if (status.enabled && !status.loaded) return 'Loading the language model…';
  if (status.enabled) {
    const n = status.terms;
    return n > 0
      ? `On. Matching ${n} watchlist ${n === 1 ? 'term' : 'terms'} by meaning.`
      : 'On. Add some words to your watchlist and save it.';
  }
  return status.downloaded ? 'Off. The model is downloaded.' : '';
}

const IDS = {
  enable: 'semantic-enable',
  status: 'semantic-status',
  urlToggle: 'semantic-url-toggle',
  urlRow: 'semantic-url-row',
  urlInput: 'semantic-url-input',
  urlSave: 'semantic-url-save',
  urlReset: 'semantic-url-reset',
  urlMsg: 'semantic-url-msg',
  settings: 'semantic-settings',
  thresholdVal: 'semantic-threshold-val',
  threshold: 'semantic-threshold',
  testInput: 'semantic-test-input',
  testResults: 'semantic-test-results',
  deleteLink: 'semantic-delete',
};

function onLink(link, action) {
  link.addEventListener('click', (event) => {
    event.preventDefault();
    action();
  });
}

export class SemanticWatchlist {
  constructor(app) {
    this.app = app;
    this.threshold = DEFAULT_THRESHOLD;
    this.testTimer = null;
    this.pollTimer = null;
  }

  mount() {
    this.els = Object.fromEntries(Object.entries(IDS).map(([name, id]) => [name, document.getElementById(id)]));
    const e = this.els;
    if (!e.enable) return;
    this.threshold = DEFAULT_THRESHOLD;

    e.enable.addEventListener('change', () => (e.enable.checked ? this.enable() : this.disable()));
    e.threshold.addEventListener('input', () => {
      e.thresholdVal.textContent = Number(e.threshold.value).toFixed(2);
    });
    e.threshold.addEventListener('change', () => this.saveThreshold(Number(e.threshold.value)));
    e.testInput.addEventListener('input', () => {
      clearTimeout(this.testTimer);
      this.testTimer = setTimeout(() => this.runTest(), TEST_DELAY_MS);
    });
    onLink(e.deleteLink, () => this.deleteModel());
    onLink(e.urlToggle, () => e.urlRow.classList.toggle('hidden'));
    e.urlSave.addEventListener('click', () => this.saveUrl(e.urlInput.value));
    e.urlInput.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') this.saveUrl(e.urlInput.value);
    });
    onLink(e.urlReset, () => this.saveUrl(''));
    listen('semantic-download-progress', ({ payload }) => this.setStatus(progressText(payload ?? {}))).catch((err) =>
      console.error('Could not follow the model download', err),
    );
    return this.refresh();
  }

  setStatus(text) {
    this.els.status.textContent = text;
  }

  async refresh() {
    try {
      this.render(await invoke('semantic_status'));
    } catch (err) {
      this.setStatus(errorText(err));
    }
  }

  render(status) {
    const e = this.els;
    e.enable.checked = Boolean(status.enabled || status.downloading);
    e.enable.disabled = Boolean(status.downloading);
    e.settings.classList.toggle('hidden', !status.enabled);

    this.threshold = Number(status.threshold);
    e.threshold.value = String(this.threshold);
    e.thresholdVal.textContent = this.threshold.toFixed(2);

    e.urlInput.value = status.model_url_is_default ? '' : status.model_url ?? '';
    e.urlReset.classList.toggle('hidden', Boolean(status.model_url_is_default));
    e.urlSave.disabled = Boolean(status.downloading);
    // Offered while the option is off too, so the model can be fetched again
    // from another link.
    e.deleteLink.classList.toggle('hidden', !(status.downloaded && !status.downloading));

    this.setStatus(statusText(status));
    clearTimeout(this.pollTimer);
    if (!status.downloading && status.enabled && !status.loaded) {
      this.pollTimer = setTimeout(() => this.refresh(), LOADING_POLL_MS);
    }
  }

  async enable() {
    this.els.enable.disabled = true;
    this.setStatus('Preparing…');
    try {
      this.render(await invoke('semantic_enable'));
    } catch (err) {
      this.els.enable.checked = false;
      this.els.enable.disabled = false;
      this.setStatus(errorText(err));
    }
  }

  // Failures here leave the panel as it was; the console has them.
  async disable() {
    try {
      this.render(await invoke('semantic_disable'));
    } catch (err) {
      console.error('Could not turn matching by meaning off', err);
    }
  }

  async deleteModel() {
    try {
      this.render(await invoke('semantic_delete_model'));
      this.setStatus('Model deleted. Turning this on again downloads it again.');
    } catch (err) {
      console.error('Could not delete the model', err);
    }
  }

  async saveThreshold(value) {
    try {
      // The native side holds it to 0..1; its answer is what counts.
      this.threshold = Number(await invoke('semantic_set_threshold', { threshold: value }));
    } catch (err) {
      console.error('Could not save the strictness', err);
      return;
    }
    await this.runTest();
  }

  async saveUrl(url) {
    const msg = this.els.urlMsg;
    let status;
    try {
      status = await invoke('semantic_set_model_url', { url });
    } catch (err) {
      msg.textContent = errorText(err);
      return;
    }
    this.render(status);
    const where = status.model_url_is_default ? DEFAULT_SOURCE : status.model_url;
    msg.textContent = status.downloaded
      ? `Saved. The model is already downloaded; delete it to fetch it again from ${where}.`
      : `Saved. The model will be downloaded from ${where}.`;
  }

  async runTest() {
    const results = this.els.testResults;
    const text = this.els.testInput.value.trim();
    if (!text) {
      results.replaceChildren();
      return;
    }
    let matches;
    try {
      matches = await invoke('semantic_test', { text });
    } catch (err) {
      results.textContent = errorText(err);
      return;
    }
    if (!Array.isArray(matches) || !matches.length) {
      results.textContent = 'Save some words in your watchlist first.';
      return;
    }
    results.replaceChildren(
      ...matches.slice(0, SHOWN_MATCHES).map(({ term, score }) => {
        const hit = Number(score) >= this.threshold;
        const row = el('div', hit ? 'semantic-result semantic-hit' : 'semantic-result');
        row.append(el('span', 'semantic-term', `${hit ? '✓ ' : ''}${term}`), el('span', 'semantic-score', Number(score).toFixed(2)));
        return row;
      }),
    );
  }
}
