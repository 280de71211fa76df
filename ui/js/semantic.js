// The "Also match by meaning" option of the watchlist: turns matching by
// meaning on and off, and tests texts against the saved watchlist.
export class SemanticWatchlist {
  constructor(app) {
    this.app = app;
  }

  mount() {}
}
