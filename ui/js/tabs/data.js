// The data tab: own ratings, hidden links, the database's storage, the
// account login and the encrypted sync. The feed and rate tabs ask it to
// list again after they changed something.
export class DataTab {
  constructor(app) {
    this.app = app;
    this.panel = document.getElementById('panel-data');
  }

  async mount() {}

  renderHiddenLinks() {}

  async renderOwnRatings() {}

  async renderStorageInfo() {}
}
