// The data tab's sync section, "Tolvane Vexa": store the service's API key,
// unlock with a passphrase, push this device's data after seeing its size,
// pull the server's copy (which reloads the page) and disconnect. The page
// never sees the key, the salt or the archive, and never reads the stored
// API key back: while one is stored the field shows a mask.
import { invoke } from '../services.js';
import { errorText, formatBytes, showStatus } from '../utils.js';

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
