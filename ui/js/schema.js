// The one place that knows the keys of the rating records crossing the
// command boundary: the RatingData payload of post_rating and the PostEntry
// the store answers with.

const absent = (v) => v === undefined || v === null;

// RatingData keys in the order the store reads them. `from` picks the option,
// `otherwise` supplies the value when the option is absent (none: required).
export const RATING_DATA_FIELDS = [
  { key: 'id', from: (o) => `${o.userDid}:${o.normalizedUrl}` },
  { key: 'enjoyment', from: (o) => o.enjoyment },
  { key: 'time', from: (o) => o.time, otherwise: () => Math.floor(Date.now() / 1000) },
  { key: 'tags', from: (o) => (Array.isArray(o.tags) ? o.tags : undefined), otherwise: () => [] },
  { key: 'post_text', from: (o) => o.postText, otherwise: () => null },
  { key: 'handle', from: (o) => o.handle, otherwise: () => null },
  { key: 'is_public', from: (o) => o.isPublic, otherwise: () => false },
  { key: 'at_uri', from: (o) => o.atUri, otherwise: () => null },
  { key: 'review_text', from: (o) => o.reviewText, otherwise: () => null },
  { key: 'is_explicit_review', from: (o) => o.isExplicitReview, otherwise: () => false },
];

export function buildRatingPayload(opts) {
  const payload = {};
  for (const field of RATING_DATA_FIELDS) {
    let value = field.from(opts);
    if (absent(value)) {
      if (!field.otherwise) throw new Error(`buildRatingPayload: required field "${field.key}" is missing`);
      value = field.otherwise();
    }
    payload[field.key] = value;
  }
  return payload;
}

// Page name -> record key, with the default that replaces an absent value.
export const POST_ENTRY_FIELDS = {
  ratingId: { key: 'rating_id' },
  url: { key: 'url' },
  enjoyment: { key: 'enjoyment' },
  time: { key: 'time' },
  tags: { key: 'tags', otherwise: () => [] },
  handle: { key: 'handle', otherwise: () => '' },
  postText: { key: 'post_text', otherwise: () => '' },
  reviewText: { key: 'review_text', otherwise: () => '' },
  isExplicitReview: { key: 'is_explicit_review', otherwise: () => false },
  isPublic: { key: 'is_public', otherwise: () => false },
  atUri: { key: 'at_uri', otherwise: () => '' },
  identifier: { key: 'identifier', otherwise: () => '' },
};

export function readPost(raw) {
  const post = {};
  for (const [name, field] of Object.entries(POST_ENTRY_FIELDS)) {
    const value = raw?.[field.key];
    post[name] = absent(value) && field.otherwise ? field.otherwise() : value;
  }
  return post;
}

// The store's rule: a "did:" owner ends at the id's third colon, any other
// owner at its first. Null when the id has no such colon.
export function splitRatingId(ratingId) {
  if (typeof ratingId !== 'string') return null;
  let at = -1;
  const colons = ratingId.startsWith('did:') ? 3 : 1;
  for (let n = 0; n < colons; n++) {
    at = ratingId.indexOf(':', at + 1);
    if (at < 0) return null;
  }
  return { owner: ratingId.slice(0, at), link: ratingId.slice(at + 1) };
}
