// The subscriptions tab: follow and unfollow accounts by DID and read the
// ratings of one followed account.
import { invoke, DataService } from '../services.js';
import { generateAvatar, errorText } from '../utils.js';
import { el, createCard } from '../cards.js';

const EMPTY_CONTENT = 'Select a subscription to view posts ₍ᐢ.  ̫  .ᐢ₎';

export class SubsTab {
  constructor(app) {
    this.app = app;
    this.didInput = document.getElementById('sub-did-input');
    this.labelInput = document.getElementById('sub-label-input');
    this.addBtn = document.getElementById('add-sub-btn');
    this.list = document.getElementById('sub-list');
    this.content = document.getElementById('subs-content');
    this.selectedDid = null;
    this.resolving = new Set();
  }

  mount() {
    this.addBtn.addEventListener('click', () => this.handleSubscribe());
    this.didInput.addEventListener('keydown', (event) => {
      if (event.key === 'Enter') this.handleSubscribe();
    });
    this.renderList();
  }

  async handleSubscribe() {
    const did = this.didInput.value.trim();
    const label = this.labelInput.value.trim() || did;
    if (!did) return;
    try {
      await invoke('subscribe_to_did', { did, label });
      await this.app.syncSubscriptions();
      this.renderList();
      this.didInput.value = '';
      this.labelInput.value = '';
    } catch (err) {
      console.error('Failed to follow', did, err);
    }
  }

  async handleUnsubscribe(did) {
    try {
      await invoke('unsubscribe_did', { did });
      if (this.selectedDid === did) {
        this.selectedDid = null;
        this.showEmptyState();
      }
      await this.app.syncSubscriptions();
      this.renderList();
    } catch (err) {
      console.error('Failed to unfollow', did, err);
    }
  }

  // Shows "@handle" in place of a typed label once the person's newest rating
  // names a handle; the stored label stays as it is.
  async resolveHandle(did) {
    if (this.resolving.has(did)) return;
    this.resolving.add(did);
    try {
      const posts = await DataService.fetchPostsByDid(did);
      const handle = posts[0]?.handle;
      const entry = this.app.state.subscriptions.find((sub) => sub.did === did);
      if (handle && entry && entry.label !== `@${handle}`) {
        entry.label = `@${handle}`;
        this.renderList();
      }
    } catch (err) {
      console.error(`Could not resolve handle for ${did}`, err);
    } finally {
      this.resolving.delete(did);
    }
  }

  renderList() {
    const subs = this.app.state.subscriptions;
    if (!subs.length) {
      this.list.replaceChildren(el('div', 'empty-state', 'No subscriptions yet'));
      return;
    }
    this.list.replaceChildren(
      ...subs.map((sub) => {
        const label = sub.label || sub.did;
        if (sub.label === sub.did || !String(sub.label ?? '').startsWith('@')) this.resolveHandle(sub.did);
        const row = el('div', sub.did === this.selectedDid ? 'sub-item active' : 'sub-item');
        const avatar = el('img', 'avatar-mini');
        avatar.src = generateAvatar(sub.did);
        avatar.alt = '';
        const unfollow = el('button', 'unsub-btn', '✕');
        unfollow.type = 'button';
        unfollow.addEventListener('click', (event) => {
          event.stopPropagation();
          this.handleUnsubscribe(sub.did);
        });
        row.append(avatar, el('span', 'sub-label', label), unfollow);
        row.addEventListener('click', () => this.selectSub(sub.did, label));
        return row;
      }),
    );
  }

  showEmptyState() {
    this.content.replaceChildren(el('div', 'empty-state', EMPTY_CONTENT));
  }

  async selectSub(did, label) {
    this.selectedDid = did;
    this.renderList();
    const header = el('div', 'subs-content-header');
    const title = el('div', 'subs-content-title', label);
    header.append(title, el('div', 'subs-content-did', did));
    const grid = el('div', 'post-grid');
    grid.id = 'sub-posts-grid';
    const loading = el('div', 'loading-row');
    loading.append(el('span', 'spinner'), el('span', null, 'Loading posts...'));
    grid.append(loading);
    this.content.replaceChildren(header, grid);

    try {
      const posts = await DataService.fetchPostsByDid(did);
      if (this.selectedDid !== did) return;
      if (!posts.length) {
        grid.replaceChildren(el('div', 'empty-state', 'No posts found for this user.'));
        return;
      }
      if (posts[0].handle) title.textContent = `@${posts[0].handle}`;
      grid.replaceChildren(
        ...posts.map((post) =>
          createCard(post, this.app, {
            showMeta: true,
            onSubscribeChange: (identifier) => this.handleUnsubscribe(identifier),
          }),
        ),
      );
    } catch (err) {
      if (this.selectedDid !== did) return;
      grid.replaceChildren(el('div', 'error', errorText(err)));
    }
  }
}
