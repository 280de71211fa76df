// The two buttons at the right of the header: the listener switch, which
// shows the rabbit running while the listener runs, and the feed refresh.
import { FirehoseService } from './services.js';

const REST = ['  //     ', " ('. ", ' /rr ', '*\\))'];
const hop = (line1) => [line1, ...REST.slice(1)];
const JUMP = ['  ||     ', '  (°. ', '  /rr ', ' *\\))'];

// Frames 1 to 13 of the animation, four lines each.
export const LISTENER_FRAMES = [
  REST,
  REST,
  REST,
  hop('  //    ('),
  hop('  //   (('),
  hop('  //  ((('),
  hop('  // ((( '),
  hop('  //((   '),
  hop('  //(    '),
  JUMP,
  ['  \\\\      ', ...JUMP.slice(1)],
  REST,
  REST,
];

const FRAME_MS = 500;

export class HeaderController {
  constructor(app) {
    this.app = app;
    this.toggleBtn = document.getElementById('global-toggle-firehose-btn');
    this.refreshBtn = document.getElementById('global-refresh-btn');
    this.timer = null;
    this.frame = 1;
  }

  async init() {
    this.refreshBtn.addEventListener('click', async () => {
      this.spinRefreshBtn();
      await this.app.tabs?.feed?.refresh();
    });
    this.toggleBtn.addEventListener('click', async () => {
      try {
        this.updateToggleUI(await FirehoseService.toggle(this.app));
      } catch (err) {
        console.error('Firehose toggle failed:', err);
      }
    });
    await this.syncStatus();
  }

  async syncStatus() {
    this.updateToggleUI(await FirehoseService.getStatus());
  }

  updateToggleUI(running) {
    if (running) {
      this.toggleBtn.classList.add('active-streaming');
      this.startAnimation();
    } else {
      this.toggleBtn.classList.remove('active-streaming');
      this.stopAnimation();
      this.toggleBtn.textContent = 'Listen';
    }
  }

  startAnimation() {
    if (this.timer !== null) return;
    this.frame = 1;
    this.timer = setInterval(() => {
      const art = document.createElement('div');
      art.className = 'ascii-art';
      art.textContent = LISTENER_FRAMES[this.frame - 1].join('\n');
      this.toggleBtn.replaceChildren(art);
      this.frame = (this.frame % LISTENER_FRAMES.length) + 1;
    }, FRAME_MS);
  }

  stopAnimation() {
    clearInterval(this.timer);
    this.timer = null;
  }

  spinRefreshBtn() {
    const btn = this.refreshBtn;
    btn.classList.remove('spinning');
    void btn.offsetWidth; // a fresh layout lets the rotation start over
    btn.classList.add('spinning');
    btn.addEventListener('animationend', () => btn.classList.remove('spinning'), { once: true });
  }
}
