// Post cards and the pieces they share with the hop tab: the follow button,
// the embedded preview, and the rich previews of videos and posts.
import { readPost } from './schema.js';
import {
  normalizeUrl,
  formatTime,
  getEmbedUrl,
  VIDEO_DOMAIN,
  VIDEO_THUMBNAIL_ORIGIN,
  VIDEO_OEMBED_ORIGIN,
  BSKY_APP_HOST,
  BSKY_APPVIEW_ORIGIN,
} from './utils.js';
import { createLinkElement } from './links.js';
import { invoke } from './services.js';

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

export function setFollowButton(button, followed) {
  button.textContent = followed ? '✓ Following' : '+ Follow';
  button.className = followed ? 'subscribe-inline-btn subscribed' : 'subscribe-inline-btn';
}

export function createFollowButton(app, did) {
  const button = el('button');
  button.type = 'button';
  setFollowButton(button, app.isSubscribed(did));
  return button;
}

// Follow or unfollow from a card: the page's list decides which, and the
// button follows the list as reloaded. A failed command leaves it as it was.
export async function toggleFollow(app, did, button) {
  const wasFollowed = app.isSubscribed(did);
  if (wasFollowed) {
    await invoke('unsubscribe_did', { did });
  } else {
    await invoke('subscribe_to_did', { did, label: did });
  }
  await app.syncSubscriptions();
  setFollowButton(button, app.isSubscribed(did));
}

export function createUrlFallback(url) {
  return el('div', 'url-fallback', url ?? '');
}

export function createEmbedFrame(embedUrl) {
  const frame = el('iframe');
  frame.src = embedUrl;
  frame.loading = 'lazy';
  frame.allowFullscreen = true;
  frame.setAttribute('frameborder', '0');
  return frame;
}

// The media area of the hop tab's cards: a frame when the site can be
// embedded, the link as text otherwise.
export function createFramePreview(url) {
  const media = el('div', 'card-media');
  const embed = getEmbedUrl(url);
  media.append(embed ? createEmbedFrame(embed) : createUrlFallback(url));
  return media;
}

function videoIdOf(embedUrl) {
  const marker = `${VIDEO_DOMAIN}/embed/`;
  const at = embedUrl.indexOf(marker);
  if (at < 0) return '';
  return embedUrl.slice(at + marker.length).split('?')[0];
}

function isSingleVideoPlayer(embedUrl) {
  return embedUrl.includes(`${VIDEO_DOMAIN}/embed`) && !embedUrl.includes('videoseries');
}

async function fetchJson(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`HTTP ${response.status}`);
  return response.json();
}

function createVideoPreview(videoId, embedUrl) {
  const preview = el('div', 'card-preview yt-preview');
  const thumb = el('img');
  thumb.src = `${VIDEO_THUMBNAIL_ORIGIN}/vi/${videoId}/hqdefault.jpg`;
  thumb.loading = 'lazy';
  thumb.alt = '';
  const info = el('div', 'yt-info');
  const title = el('span', 'yt-title', '');
  const channel = el('span', 'yt-channel', '');
  info.append(title, channel);
  const play = el('div', 'yt-play');
  preview.append(thumb, info, play);

  const watch = `https://www.${VIDEO_DOMAIN}/watch?v=${videoId}`;
  fetchJson(`${VIDEO_OEMBED_ORIGIN}/oembed?url=${watch}&format=json`)
    .then((data) => {
      title.textContent = typeof data?.title === 'string' ? data.title : '';
      channel.textContent = typeof data?.author_name === 'string' ? data.author_name : '';
    })
    .catch((err) => console.warn('[cards] video details unavailable', err));

  preview.addEventListener('click', () => {
    const frame = createEmbedFrame(`${embedUrl}${embedUrl.includes('?') ? '&' : '?'}autoplay=1`);
    frame.removeAttribute('loading');
    frame.allow = 'autoplay; encrypted-media';
    preview.replaceWith(frame);
  });
  return preview;
}

const POST_LINK = new RegExp(`${BSKY_APP_HOST.replace('.', '\\.')}/profile/([^/]+)/post/([^/?#]+)`);

function createPostPreview(storedUrl) {
  const preview = el('div', 'card-preview bsky-preview');
  const match = POST_LINK.exec(storedUrl);
  if (!match) return preview;
  const [, actor, rkey] = match;

  const inner = el('div', 'bsky-inner');
  const head = el('div', 'bsky-head');
  const avatar = el('div', 'bsky-avatar');
  const names = el('div', 'bsky-names');
  const handle = el('div', 'bsky-handle', `@${actor}`);
  names.append(handle, el('div', 'bsky-source', 'Bluesky'));
  head.append(avatar, names);
  const loading = el('div', 'bsky-loading', 'Loading post…');
  inner.append(head, loading);
  preview.append(inner);

  const query = new URLSearchParams({ uri: `at://${actor}/app.bsky.feed.post/${rkey}`, depth: '0' });
  fetchJson(`${BSKY_APPVIEW_ORIGIN}/xrpc/app.bsky.feed.getPostThread?${query}`)
    .then((data) => {
      const post = data?.thread?.post;
      if (!post) throw new Error('no post in the answer');
      loading.remove();
      if (post.author?.avatar) {
        const img = el('img');
        img.src = String(post.author.avatar);
        img.width = 36;
        img.height = 36;
        img.alt = '';
        avatar.append(img);
      }
      handle.textContent = post.author?.displayName || actor;
      inner.append(el('div', 'bsky-text', post.record?.text ?? ''));
    })
    .catch((err) => {
      console.warn('[cards] post preview unavailable', err);
      loading.textContent = 'Could not load post.';
    });
  return preview;
}

// The media area of a post card: the richest view the link allows.
function createCardMedia(storedUrl) {
  const embed = getEmbedUrl(storedUrl);
  if (embed && isSingleVideoPlayer(embed)) {
    const videoId = videoIdOf(embed);
    if (!videoId) return null;
    return createVideoPreview(videoId, embed);
  }
  if (typeof storedUrl === 'string' && storedUrl.includes(BSKY_APP_HOST)) return createPostPreview(storedUrl);
  if (embed) return createEmbedFrame(embed);
  return createUrlFallback(storedUrl);
}

export function createRateButton(url, app) {
  const button = el('button', 'rate-link-btn', 'Rate');
  button.type = 'button';
  button.title = 'Rate this link';
  button.addEventListener('click', (event) => {
    event.preventDefault();
    event.stopPropagation();
    app.switchTab('rate');
    app.tabs?.rate?.prefillUrl(normalizeUrl(url));
  });
  return button;
}

export function createCard(item, app, options = {}) {
  const { showMeta = false, onHide, onSubscribeChange } = options;
  const post = readPost(item);
  const card = el('div', 'card');

  const badge = el('div', 'did-badge');
  const name = el('span', 'did-text', post.handle ? `@${post.handle}` : post.identifier);
  name.title = post.identifier;
  const follow = createFollowButton(app, post.identifier);
  follow.addEventListener('click', async (event) => {
    event.stopPropagation();
    await onSubscribeChange?.(post.identifier, follow);
  });
  const hide = el('button', 'hide-post-btn', '✕');
  hide.type = 'button';
  hide.title = 'Hide this post';
  hide.addEventListener('click', (event) => {
    event.stopPropagation();
    onHide?.(item, card);
  });
  badge.append(name, follow, hide);
  card.append(badge);

  if (showMeta) {
    if (post.postText) card.append(el('div', 'card-post-text', post.postText));
    const meta = el('div', 'card-meta');
    meta.append(el('span', 'card-time', formatTime(post.time)), el('span', 'card-score', `♥ ${post.enjoyment}`));
    card.append(meta);
    const tags = Array.isArray(post.tags) ? post.tags : [];
    if (tags.length) {
      const row = el('div', 'post-tags');
      for (const tag of tags) row.append(el('span', 'tag', tag));
      card.append(row);
    }
  }

  const media = createCardMedia(post.url);
  if (media) {
    const area = el('div', 'card-media');
    area.append(media);
    card.append(area);
  }

  const footer = el('div', 'card-footer');
  footer.append(createLinkElement(post.url, post.url, 'card-link'));
  if (post.url) footer.append(createRateButton(post.url, app));
  card.append(footer);
  return card;
}
