// Word matching for the feed script: the blacklist and watchlist as word
// lists, and whether a text mentions a word. The listener matches its
// watchlist by the same rules, so a post it captured for a word is one the
// feed script also finds for it.

// A stored word list as typed: one per line or comma-separated.
export function splitWords(text) {
  if (!text) return [];
  return String(text)
    .split(/[\r\n,]+/)
    .map((word) => word.trim().toLowerCase())
    .filter(Boolean);
}

const WORD_CHAR = /^[\p{L}\p{N}]$/u;
// Plural and possessive endings that still count as the word itself.
const ENDINGS = ['s', 'es', "'s", '\u2019s'];

function isWordChar(ch) {
  return ch !== undefined && WORD_CHAR.test(ch);
}

// The whole character (a surrogate pair counts as one) that ends at index i.
function charBefore(text, i) {
  if (i <= 0) return undefined;
  const low = text.charCodeAt(i - 1);
  if (low >= 0xdc00 && low <= 0xdfff && i >= 2) return text.slice(i - 2, i);
  return text[i - 1];
}

function charAt(text, i) {
  if (i >= text.length) return undefined;
  return String.fromCodePoint(text.codePointAt(i));
}

// Whether the text mentions the word as a whole word or phrase; "go" is in
// "Go now", "goes" and "go's" but not in "good", "ago" or "government". A
// word ending in "*" is a prefix: "photo*" is in "photography".
export function mentions(text, word) {
  const haystack = String(text ?? '').toLowerCase();
  let needle = String(word ?? '').toLowerCase().trim();
  const prefix = needle.endsWith('*');
  if (prefix) needle = needle.slice(0, -1).trimEnd();
  if (!needle) return false;

  for (let at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1)) {
    if (isWordChar(charBefore(haystack, at))) continue;
    if (prefix) return true;
    const end = at + needle.length;
    if (!isWordChar(charAt(haystack, end))) return true;
    const rest = haystack.slice(end);
    for (const ending of ENDINGS) {
      if (rest.startsWith(ending) && !isWordChar(charAt(haystack, end + ending.length))) return true;
    }
  }
  return false;
}
