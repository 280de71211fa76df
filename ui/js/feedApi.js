// The `api` object a feed script receives: ratings, subscriptions, the
// blacklist and watchlist, word matching and taste scores. Built afresh for
// every run. Every member but tasteScores passes a failed command on to the
// script, which then fails as a whole.
import { invoke, DataService } from './services.js';
import { splitWords, mentions } from './wordMatch.js';

const DEFAULT_LIMIT = 20;
const MAX_LIMIT = 1000;

// Whatever the script passes: 0 or not a number means the default, anything
// else is rounded down and held to what the store accepts.
export function ratingsLimit(limit) {
  const n = Number(limit);
  if (!n) return DEFAULT_LIMIT;
  return Math.min(MAX_LIMIT, Math.max(1, Math.floor(n)));
}

function tasteText(item) {
  return { text: item?.post_text || item?.review_text || '' };
}

export function createFeedApi(app) {
  return {
    getLatestRatings(limit = DEFAULT_LIMIT) {
      return DataService.fetchLatestRatings(ratingsLimit(limit));
    },

    // Waits for the data tab to restore the account: the tabs mount side by
    // side, and a first feed that ran without the account would not know the
    // links the user rated under it.
    async getOwnPosts() {
      await app.dataTab?.accountRestored;
      return DataService.fetchOwnPosts(app.atpSession?.did);
    },

    getChronologicalRatings(ratingId, maxEarlier = 3, maxLater = 3) {
      return DataService.fetchChronologicalRatings(ratingId, maxEarlier, maxLater);
    },

    getSubscriptions() {
      return invoke('get_subscriptions');
    },

    getPostsByDid(did) {
      return DataService.fetchPostsByDid(did);
    },

    getRatingsOfLink(url) {
      return DataService.fetchPostsByUrl(url);
    },

    async getBlacklist() {
      return splitWords(await invoke('get_blacklist'));
    },

    async getWatchlist() {
      return splitWords(await invoke('get_watchlist'));
    },

    mentions,

    // Never fails: without scores the script simply does without them.
    async tasteScores(items) {
      try {
        if (!Array.isArray(items)) throw new TypeError('tasteScores needs a list of posts');
        return (await invoke('taste_scores', { posts: items.map(tasteText) })) ?? null;
      } catch (err) {
        console.error('Taste scores unavailable:', err);
        return null;
      }
    },
  };
}
