// Small helpers shared by every tab: link normalisation, the time format,
// the identicons beside subscriptions, and the embed mapping of known sites.

// A stored link is scheme-less; the page needs a full one to open or embed.
// The test is exact on purpose (case and leading blanks included).
export function normalizeUrl(url) {
  if (url === undefined || url === null || url === '') return null;
  const text = String(url);
  if (text.startsWith('http://') || text.startsWith('https://')) return text;
  return `https://${text}`;
}

const SCRIPTABLE_SCHEME = /^\s*(javascript|vbscript|data|file|blob|about):/i;

// The address a stored link may be opened at, or null. normalizeUrl puts
// "https://" in front of anything, so "javascript:…" would otherwise reach an
// href as a strange but parseable link; links with such a scheme stay text.
export function httpLink(url) {
  const full = normalizeUrl(url);
  if (!full || SCRIPTABLE_SCHEME.test(String(url))) return null;
  try {
    const parsed = new URL(full);
    return parsed.protocol === 'http:' || parsed.protocol === 'https:' ? full : null;
  } catch {
    return null;
  }
}

export function formatTime(unixSecs) {
  return new Date(Number(unixSecs) * 1000).toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

// The text of a failed call: the bridge rejects with a plain text, a script
// error carries its message.
export function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

// The maker's documentation site; the feed's empty view and the algo tab
// link to its guide and its ready-made feed algorithms.
export const DOCS_PAGE = 'https://tolvane.io/docs.html';

// Sizes in decimal units, as disk tools show them.
export function formatBytes(bytes) {
  const n = Number(bytes) || 0;
  if (n >= 1_000_000) return `${(n / 1_000_000).toFixed(1)} MB`;
  if (n >= 1_000) return `${Math.round(n / 1_000)} KB`;
  return `${n} B`;
}

// A status line: the text as text, in the error colour for errors.
export function showStatus(element, text, isError = false, errorClass = 'status-error') {
  element.textContent = text;
  element.classList.toggle(errorClass, isError);
}

// Identicon patterns, 8 rows of 8 cells; X takes the first colour.
const AVATAR_PATTERNS = [
  ['........', '.XX.....', '.XX.....', 'XXXXXX..', 'XXXXXXXX', '.XXXXXXX', '..XXXXX.', '..X.X.X.'],
  ['........', '..X.X...', '..X.X...', '..XXXX..', '.X.XXXXX', '.XXXXXXX', '.XXXXXXX', '...XXXXX'],
  ['........', '..XX....', '..X.XX..', '..XXX...', '.X.XXXX.', '.XXXXXXX', '.XXXXXXX', '...XXXXX'],
  ['........', '..X.X...', '..XXX...', '..X..X..', '..X..X..', '..XXX...', '..X.XX..', '..X..X..'],
];

function hex(channel) {
  return channel.toString(16).padStart(2, '0');
}

// The same name always draws the same picture: the seed comes from a hash of
// the name and every "random" step is a function of the seed.
export function avatarDesign(username) {
  const name = username ? String(username) : 'anon';
  let hash = 0;
  for (let i = 0; i < name.length; i++) hash = (Math.imul(31, hash) + name.charCodeAt(i)) | 0;
  let seed = Math.abs(hash);
  const step = () => {
    const x = Math.sin(seed) * 10000;
    seed += 1;
    return x - Math.floor(x);
  };
  const first = [step(), step(), step()].map((r) => Math.floor(r * 140 + 100));
  const second = first.map((c) => 340 - c);
  return {
    colors: [first, second].map((rgb) => `#${rgb.map(hex).join('')}`),
    pattern: AVATAR_PATTERNS[seed % 4],
  };
}

export function generateAvatar(username) {
  const { colors, pattern } = avatarDesign(username);
  const canvas = document.createElement('canvas');
  canvas.width = 64;
  canvas.height = 64;
  const ctx = canvas.getContext('2d');
  pattern.forEach((row, y) => {
    [...row].forEach((cell, x) => {
      ctx.fillStyle = cell === 'X' ? colors[0] : colors[1];
      ctx.fillRect(x * 8, y * 8, 8, 8);
    });
  });
  return canvas.toDataURL('image/png');
}

// Hosts of the sites the page can embed. Every embed host here must also be a
// frame source of the window's content security policy, or the frame stays
// blank.
export const VIDEO_DOMAIN = 'youtube.com';
export const VIDEO_EMBED_ORIGIN = 'https://www.youtube.com';
export const VIDEO_THUMBNAIL_ORIGIN = 'https://i.ytimg.com';
export const VIDEO_OEMBED_ORIGIN = 'https://www.youtube.com';
export const BSKY_APP_HOST = 'bsky.app';
export const BSKY_EMBED_ORIGIN = 'https://embed.bsky.app';
export const BSKY_APPVIEW_ORIGIN = 'https://public.api.bsky.app';

export const MASTODON_SERVERS = [
  'mastodon.social',
  'mastodon.online',
  'mstdn.social',
  'mas.to',
  'fosstodon.org',
  'hachyderm.io',
  'infosec.exchange',
  'techhub.social',
  'mastodon.world',
  'universeodon.com',
];

const enc = encodeURIComponent;
const DIGITS = /^\d+$/;
const PIN_BOARD_HOST = /^(?:[a-z]{2}\.)?pinterest\.[a-z.]+$/;

// Path segments arrive percent-encoded from the parser; decode them so that
// inserting them encoded does not encode them twice.
function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

function segmentAfter(segments, name) {
  const at = segments.indexOf(name);
  return at >= 0 ? segments[at + 1] : undefined;
}

// One rule per site: host test, then the link forms it knows, in order.
const EMBED_RULES = [
  {
    hosts: (h) => h === VIDEO_DOMAIN || h === `music.${VIDEO_DOMAIN}`,
    embed(u, seg) {
      const v = u.searchParams.get('v');
      const list = u.searchParams.get('list');
      if (['shorts', 'live', 'embed'].includes(seg[0]) && seg[1]) return `${VIDEO_EMBED_ORIGIN}/embed/${enc(seg[1])}`;
      if (v && list) return `${VIDEO_EMBED_ORIGIN}/embed/${enc(v)}?list=${enc(list)}`;
      if (v) return `${VIDEO_EMBED_ORIGIN}/embed/${enc(v)}`;
      if (list) return `${VIDEO_EMBED_ORIGIN}/embed/videoseries?list=${enc(list)}`;
      return null;
    },
  },
  {
    hosts: (h) => h === 'youtu.be',
    embed(u, seg) {
      if (!seg[0]) return null;
      const list = u.searchParams.get('list');
      return `${VIDEO_EMBED_ORIGIN}/embed/${enc(seg[0])}${list ? `?list=${enc(list)}` : ''}`;
    },
  },
  {
    hosts: (h) => h === 'open.spotify.com',
    embed(u, seg) {
      const s = seg[0]?.startsWith('intl-') ? seg.slice(1) : seg;
      const kinds = ['track', 'album', 'playlist', 'episode', 'show', 'artist'];
      return kinds.includes(s[0]) && s[1] ? `https://open.spotify.com/embed/${enc(s[0])}/${enc(s[1])}` : null;
    },
  },
  {
    hosts: (h) => h === 'instagram.com',
    embed(u, seg) {
      const at = seg.findIndex((s) => ['p', 'reel', 'reels', 'tv'].includes(s));
      if (at < 0 || !seg[at + 1]) return null;
      const kind = seg[at] === 'reels' ? 'reel' : seg[at];
      return `https://www.instagram.com/${kind}/${enc(seg[at + 1])}/embed`;
    },
  },
  {
    hosts: (h) => h === 'twitter.com' || h === 'x.com',
    embed(u, seg) {
      const id = segmentAfter(seg, 'status');
      return id && DIGITS.test(id) ? `https://platform.twitter.com/embed/Tweet.html?id=${id}` : null;
    },
  },
  {
    hosts: (h) => h === BSKY_APP_HOST,
    embed(u, seg) {
      return seg[0] === 'profile' && seg[2] === 'post' && seg[3] ? `${BSKY_EMBED_ORIGIN}${u.pathname}` : null;
    },
  },
  {
    hosts: (h) => h === 'tiktok.com',
    embed(u, seg) {
      const id = segmentAfter(seg, 'video');
      return id && DIGITS.test(id) ? `https://www.tiktok.com/player/v1/${id}` : null;
    },
  },
  {
    hosts: (h) => h === 'reddit.com' || h === 'new.reddit.com',
    embed(u, seg) {
      if (seg[0] !== 'r' || seg[2] !== 'comments' || !seg[3]) return null;
      return `https://embed.reddit.com/${seg.map(enc).join('/')}/?embed=true&showmedia=true`;
    },
  },
  {
    hosts: (h) => h === 'threads.com' || h === 'threads.net',
    embed(u, seg, host) {
      if (!seg[0]?.startsWith('@') || seg[1] !== 'post' || !seg[2]) return null;
      return `https://www.${host}/@${enc(seg[0].slice(1))}/post/${enc(seg[2])}/embed`;
    },
  },
  {
    hosts: (h) => PIN_BOARD_HOST.test(h),
    embed(u, seg) {
      const id = segmentAfter(seg, 'pin');
      return id && DIGITS.test(id) ? `https://assets.pinterest.com/ext/embed.html?id=${id}` : null;
    },
  },
  {
    hosts: (h) => MASTODON_SERVERS.includes(h),
    embed(u, seg, host) {
      if (!seg[0]?.startsWith('@') || !seg[1] || !DIGITS.test(seg[1])) return null;
      return `https://${host}/@${enc(seg[0].slice(1))}/${seg[1]}/embed`;
    },
  },
  {
    hosts: (h) => h === 'wikipedia.org' || h.endsWith('.wikipedia.org'),
    embed(u, seg, host, normalized) {
      return normalized;
    },
  },
];

// The address of a site's embeddable player or post view, or null when the
// link belongs to no known site or to none of its known forms.
export function getEmbedUrl(url) {
  const normalized = normalizeUrl(url);
  if (!normalized) return null;
  let parsed;
  try {
    parsed = new URL(normalized);
  } catch {
    return null;
  }
  const host = parsed.hostname.toLowerCase().replace(/^(www|m|mobile|old)\./, '');
  const segments = parsed.pathname.split('/').filter(Boolean).map(decodeSegment);
  const rule = EMBED_RULES.find((r) => r.hosts(host));
  return rule ? rule.embed(parsed, segments, host, normalized) : null;
}
