// Serves ui/ on 127.0.0.1 the way the shell's asset server does: a missing
// path falls back to index.html, and HTML answers carry the window's content
// security policy, so an inline script or a foreign frame fails here too.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const UI_DIR = path.resolve(__dirname, '../../../ui');

// The frame sources the window allows; every embed address the page builds
// must point at one of them.
const FRAME_SOURCES = [
  'https://www.youtube.com',
  'https://open.spotify.com',
  'https://www.instagram.com',
  'https://platform.twitter.com',
  'https://embed.bsky.app',
  'https://www.tiktok.com',
  'https://embed.reddit.com',
  'https://www.threads.com',
  'https://www.threads.net',
  'https://assets.pinterest.com',
  'https://*.wikipedia.org',
  'https://mastodon.social',
  'https://mastodon.online',
  'https://mstdn.social',
  'https://mas.to',
  'https://fosstodon.org',
  'https://hachyderm.io',
  'https://infosec.exchange',
  'https://techhub.social',
  'https://mastodon.world',
  'https://universeodon.com',
];

const CSP = [
  "default-src 'self'",
  "img-src 'self' https: data: blob:",
  "script-src 'self' 'unsafe-inline' 'unsafe-eval'",
  "style-src 'self' 'unsafe-inline'",
  `frame-src 'self' ${FRAME_SOURCES.join(' ')}`,
  "connect-src 'self' https: wss:",
].join('; ');

const TYPES = { '.html': 'text/html', '.css': 'text/css', '.js': 'text/javascript', '.svg': 'image/svg+xml' };

function resolveFile(urlPath) {
  let key = decodeURIComponent(urlPath).replace(/^\/+/, '') || 'index.html';
  for (const candidate of [key, `${key}.html`, `${key}/index.html`, 'index.html']) {
    const file = path.resolve(UI_DIR, candidate);
    if (file.startsWith(UI_DIR + path.sep) && fs.existsSync(file) && fs.statSync(file).isFile()) return file;
  }
  return path.join(UI_DIR, 'index.html');
}

function startServer() {
  const server = http.createServer((req, res) => {
    const file = resolveFile(new URL(req.url, 'http://127.0.0.1').pathname);
    const ext = path.extname(file);
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ origin: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}

module.exports = { startServer, FRAME_SOURCES, UI_DIR };
