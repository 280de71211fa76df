// The data tab's account section: connect an AT Protocol account by OAuth
// in the browser (the default) or with an app password, restore it at start
// and disconnect it. The page keeps only the account's DID and handle, as
// the app's atpSession; the tokens stay on the native side.
import { invoke, listen, AtpService } from '../services.js';
import { errorText, showStatus } from '../utils.js';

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
