// Services shared by the tabs: the listener switch, rating and post queries,
// and the account's published ratings. They wrap commands only; no caching,
// no retries: a failure reaches the caller as the native side's error text.
import { splitRatingId } from './schema.js';

// The shell injects its bridge before any page script runs; taking it once
// here keeps every other module free of the global.
const bridge = window.tolvane;
const core = bridge.core;
const events = bridge.event;

export function invoke(name, args) {
  return core.invoke(name, args);
}

export function listen(eventName, handler) {
  return events.listen(eventName, handler);
}

// The owner of a rating, as every post the page shows carries it.
function enrich(post) {
  return { ...post, identifier: splitRatingId(post?.rating_id)?.owner ?? '' };
}

function enrichAll(list) {
  return (list ?? []).map(enrich);
}

export const FirehoseService = {
  getStatus() {
    return invoke('firehose_status');
  },

  // Answers what the page asked for, not a fresh status.
  async toggle(app) {
    if (await invoke('firehose_status')) {
      await invoke('stop_firehose');
      return false;
    }
    await invoke('start_firehose', { config: listenerConfig(app?.algoConfig) });
    return true;
  },
};

// The listener record; a setting the page has not read yet takes the
// listener's own default, so the switch works before start-up finished.
function listenerConfig(settings) {
  const s = settings ?? {};
  return {
    firehose_url: s.firehoseUrl ?? null,
    capture_all: s.captureAll ?? true,
    capture_subscribed: s.captureSubscribed ?? true,
    capture_rated: s.captureRated ?? true,
    capture_watchlist: s.captureWatchlist ?? true,
  };
}

export const LOCAL_OWNER = 'Tolvane';

export const DataService = {
  async fetchLatestRatings(limit = 20) {
    return enrichAll(await invoke('get_all_posts', { limit }));
  },

  async fetchPostsByDid(did) {
    return enrichAll(await invoke('get_posts_by_did', { did }));
  },

  async fetchPostsByUrl(url) {
    return enrichAll(await invoke('get_posts_by_url', { url }));
  },

  // The local owner's ratings and, with a connected account, the account's,
  // newest first; the sort is stable so local ratings lead on equal times.
  async fetchOwnPosts(did) {
    const posts = [...((await invoke('get_posts_by_did', { did: LOCAL_OWNER })) ?? [])];
    if (did && did !== LOCAL_OWNER) {
      console.log(`[Debug] Querying for Session DID: "${did}"`);
      const theirs = (await invoke('get_posts_by_did', { did })) ?? [];
      console.log(`[Debug] Found ${theirs.length} posts for Session DID`);
      posts.push(...theirs);
    }
    posts.sort((a, b) => (b?.time ?? 0) - (a?.time ?? 0));
    return enrichAll(posts);
  },

  async fetchChronologicalRatings(ratingId, maxEarlier = 3, maxLater = 3) {
    const answer = await invoke('get_chronological_ratings', { ratingId, maxEarlier, maxLater });
    if (answer == null) return null;
    return {
      start: enrich(answer.start),
      previous_ratings: enrichAll(answer.previous_ratings),
      next_ratings: enrichAll(answer.next_ratings),
    };
  },
};

export const AtpService = {
  sync() {
    return invoke('atp_sync_ratings');
  },

  async deleteAtmosphereRating(ratingId, atUri) {
    await invoke('atp_delete_atmosphere_rating', { ratingId, atUri });
  },
};
