// The feed tab: the posts that the user's feed script picks, as cards.
// Mounted by the page shell; the feed itself is worked out by refresh().
export class FeedTab {
  constructor(app) {
    this.app = app;
    this.feed = document.getElementById('feed');
  }

  mount() {}

  async refresh() {}
}
