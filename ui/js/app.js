// The application object: builds every page component, runs the start
// sequence, switches tabs, shows the listener's catch-up line and hands a
// shared link to the rate tab.
import { installLinkHandlers } from './links.js';
import { HeaderController } from './header.js';
import { invoke, listen, FirehoseService } from './services.js';
import { FeedTab } from './tabs/feed.js';
import { SubsTab } from './tabs/subscriptions.js';
import { HopTab } from './tabs/nextHop.js';
import { AlgoTab } from './tabs/algo.js';
import { RateTab } from './tabs/rate.js';
import { DataTab } from './tabs/data.js';
import { SemanticWatchlist } from './semantic.js';
// The modules that the ones above import in turn, named here as well so that
// the web view fetches them with the first round of imports rather than one
// or two rounds later: they are evaluated where they were before, before
// their first importer.
import './schema.js';
import './utils.js';
import './cards.js';

// The bridge can hold calls back at launch until a later call follows them.
const LATE_STATUS_MS = 1500;

export function formatLag(seconds) {
  const h = Math.floor(seconds / 3600);
  const m = Math.floor((seconds % 3600) / 60);
  if (h > 0) return `${h} h ${m} min`;
  if (m > 0) return `${m} min`;
  return `${seconds} s`;
}

// A tab's mount runs unawaited beside the others; its failure must not stop
// the rest of the start, only be seen.
function runDetached(task, label) {
  try {
    Promise.resolve(task()).catch((err) => console.error(label, err));
  } catch (err) {
    console.error(label, err);
  }
}

export class App {
  constructor() {
    this.state = { subscriptions: [], activeTab: 'feed' };
    this.algoConfig = undefined;
    this.header = new HeaderController(this);
    this.header.init();
    this.dataTab = new DataTab(this);
    this.tabs = {
      feed: new FeedTab(this),
      subs: new SubsTab(this),
      hop: new HopTab(this),
      algo: new AlgoTab(this),
      rate: new RateTab(this),
      data: this.dataTab,
    };
    this.init();
  }

  async init() {
    // Wired before anything waits on the native side, so tabs switch even
    // while a start-up call is slow.
    for (const button of document.querySelectorAll('#main-nav .tab-btn')) {
      button.addEventListener('click', () => this.switchTab(button.dataset.tab));
    }
    await this.syncSubscriptions();
    for (const [id, tab] of Object.entries(this.tabs)) runDetached(() => tab.mount(), `Failed to mount ${id} tab:`);
    this.semantic = new SemanticWatchlist(this);
    runDetached(() => this.semantic.mount(), 'Failed to mount the meaning panel:');

    this.algoConfig = this.tabs.algo.getConfig();
    if (this.algoConfig?.autoStart) {
      try {
        if (!(await FirehoseService.getStatus())) {
          await FirehoseService.toggle(this);
          this.header.updateToggleUI(true);
        }
      } catch (err) {
        console.error('Listener autostart failed:', err);
      }
    }
    await this.initSharing();
    this.initListenerLag();
  }

  switchTab(tabId) {
    this.state.activeTab = tabId;
    for (const button of document.querySelectorAll('#main-nav .tab-btn')) {
      button.classList.toggle('active', button.dataset.tab === tabId);
    }
    for (const panel of document.querySelectorAll('.panel')) {
      panel.classList.toggle('active', panel.id === `panel-${tabId}`);
    }
  }

  async syncSubscriptions() {
    try {
      this.state.subscriptions = (await invoke('get_subscriptions')) ?? [];
    } catch (err) {
      console.error('Failed to sync subs', err);
    }
  }

  isSubscribed(did) {
    return this.state.subscriptions.some((sub) => sub.did === did);
  }

  async openSharedLink() {
    let link = null;
    try {
      link = await invoke('take_shared_link');
    } catch (err) {
      console.error('Failed to read shared link:', err);
    }
    if (!link) return;
    this.switchTab('rate');
    this.tabs.rate.prefillUrl(link);
  }

  async initSharing() {
    await listen('share-received', () => this.openSharedLink());
    await this.openSharedLink();
  }

  initListenerLag() {
    const field = document.getElementById('firehose-lag-field');
    const status = document.getElementById('firehose-lag-status');
    if (!field || !status) return;
    listen('firehose-lag', ({ payload }) => {
      const catchingUp = Boolean(payload?.catching_up);
      field.classList.toggle('hidden', !catchingUp);
      status.textContent = catchingUp
        ? `Catching up on posts from while the app was away: ${formatLag(Number(payload.seconds) || 0)} behind…`
        : '';
    });
  }
}

document.addEventListener('DOMContentLoaded', () => {
  installLinkHandlers();
  new App();
  setTimeout(() => FirehoseService.getStatus().catch(() => {}), LATE_STATUS_MS);
});
