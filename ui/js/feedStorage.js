// What the feed keeps on this device: the posts the user hid and the last
// list the feed script returned, so the next start shows it at once.
// Unreadable or missing values read as empty; storage that refuses a write
// (full or unavailable) leaves the previous value.

const HIDDEN_KEY = 'feed:hidden_posts';
const LAST_FEED_KEY = 'feed:last_items';
export const LAST_FEED_LIMIT = 60;

function readJsonArray(key) {
  try {
    const value = JSON.parse(localStorage.getItem(key));
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function writeJson(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
    return true;
  } catch (err) {
    console.warn(`[feed] could not store ${key}`, err);
    return false;
  }
}

// Rating ids hidden from the feed. No cached copy: every operation reads the
// stored value again, so an unhide in the data tab is seen at once.
export const HiddenPosts = {
  load() {
    return new Set(readJsonArray(HIDDEN_KEY).filter((id) => typeof id === 'string' && id !== ''));
  },

  save(ids) {
    writeJson(HIDDEN_KEY, [...ids]);
  },

  has(ratingId) {
    return this.load().has(ratingId);
  },

  add(ratingId) {
    const ids = this.load();
    ids.add(ratingId);
    this.save(ids);
  },

  remove(ratingId) {
    const ids = this.load();
    ids.delete(ratingId);
    this.save(ids);
  },
};

export const LastFeed = {
  load() {
    return readJsonArray(LAST_FEED_KEY);
  },

  save(items) {
    writeJson(LAST_FEED_KEY, items.slice(0, LAST_FEED_LIMIT));
  },
};
