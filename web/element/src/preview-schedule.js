// When the preview renders, shared by both builds: at the next frame while a render is cheap, after
// a pause in typing once one costs more than a frame, and never two at once (a change during a
// render asks for one more when it ends).

const FRAME_MS = 16;
export const PAUSE_MS = 300;

// The page's clock and timers; a test gives its own, which moves only when told.
const pageClock = {
  now: () => performance.now(),
  later: (f, ms) => setTimeout(f, ms),
  cancelLater: (id) => clearTimeout(id),
  frame: (f) => requestAnimationFrame(f),
  cancelFrame: (id) => cancelAnimationFrame(id),
};

export class PreviewSchedule {
  // `render` may return a promise; the schedule waits for it before the next one starts.
  constructor(render, clock = pageClock) {
    this._render = render;
    this._clock = clock;
    this._cost = 0;
    this._running = false;
    this._again = false;
    this._timer = null;
    this._frame = null;
  }

  // After an edit.
  request() {
    if (this._running) {
      this._again = true;
      return;
    }
    this._cancelWaits();
    if (this._cost > FRAME_MS) this._timer = this._clock.later(() => this._start(), PAUSE_MS);
    else this._frame = this._clock.frame(() => this._start());
  }

  // At once (a file loaded, the preview switched on); waits for a render already running.
  now() {
    this._cancelWaits();
    if (this._running) {
      this._again = true;
      return Promise.resolve();
    }
    return this._start();
  }

  cancel() {
    this._cancelWaits();
    this._again = false;
  }

  _cancelWaits() {
    this._clock.cancelLater(this._timer);
    this._clock.cancelFrame(this._frame);
    this._timer = null;
    this._frame = null;
  }

  async _start() {
    this._timer = null;
    this._frame = null;
    this._running = true;
    const started = this._clock.now();
    try {
      await this._render();
    } finally {
      this._cost = this._clock.now() - started;
      this._running = false;
    }
    if (this._again) {
      this._again = false;
      this.request();
    }
  }
}
