// The files of the page. The program embeds exactly these and answers any
// other path with index.html, so a module it does not embed fails to load
// there even though it loads here.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { UI_DIR } = require('./support/server.js');

const EMBEDDED = [
  'index.html',
  'styles.css',
  'js/app.js',
  'js/header.js',
  'js/services.js',
  'js/schema.js',
  'js/utils.js',
  'js/links.js',
  'js/cards.js',
  'js/semantic.js',
  'js/tabs/feed.js',
  'js/tabs/subscriptions.js',
  'js/tabs/nextHop.js',
  'js/tabs/rate.js',
  'js/tabs/algo.js',
  'js/tabs/data.js',
  'img/logo.svg',
  'img/logo_green.svg',
  'img/logo_green_middle.svg',
  'img/logo_green_thick.svg',
  'img/logo_middle.svg',
  'img/logo_thick.svg',
];

// Every entry under ui/ that is not a directory (a link counts), as a path
// with forward slashes.
function filesUnder(dir, prefix = '') {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const rel = prefix + entry.name;
    if (entry.isDirectory()) return filesUnder(path.join(dir, entry.name), `${rel}/`);
    return [rel];
  });
}

test('ui/ holds exactly the files the program embeds', () => {
  const present = filesUnder(UI_DIR).sort();
  const extra = present.filter((f) => !EMBEDDED.includes(f));
  const missing = EMBEDDED.filter((f) => !present.includes(f));
  assert.deepEqual({ extra, missing }, { extra: [], missing: [] });
});

// The files a module imports, as paths under ui/.
function importsOf(file) {
  const source = fs.readFileSync(path.join(UI_DIR, file), 'utf8');
  const names = [
    ...source.matchAll(/^\s*(?:import|export)\s[^'"]*?from\s*['"]([^'"]+)['"]/gm),
    ...source.matchAll(/^\s*import\s*['"]([^'"]+)['"]/gm),
    ...source.matchAll(/\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g),
  ].map((m) => m[1]);
  return names.map((name) => ({
    name,
    target: name.startsWith('/') ? name.slice(1) : path.posix.normalize(path.posix.join(path.posix.dirname(file), name)),
  }));
}

test('every module import names an embedded file', () => {
  const unknown = [];
  for (const file of EMBEDDED.filter((f) => f.endsWith('.js'))) {
    for (const { name, target } of importsOf(file)) {
      if (!EMBEDDED.includes(target)) unknown.push(`${file}: ${name}`);
    }
  }
  assert.deepEqual(unknown, []);
});

// The web view fetches a module's imports only once it has the module, so
// each level of imports below app.js costs the start-up a round of requests:
// app.js names every module of the start-up itself.
test('app.js imports every module of the start-up directly', () => {
  const direct = new Set(importsOf('js/app.js').map((i) => i.target));
  const reached = new Set();
  const queue = ['js/app.js'];
  while (queue.length) {
    for (const { target } of importsOf(queue.shift())) {
      if (!reached.has(target)) {
        reached.add(target);
        queue.push(target);
      }
    }
  }
  assert.deepEqual([...reached].filter((f) => !direct.has(f)), []);
});
