// When the preview renders: cheap renders at the next frame, costly ones after a pause in typing,
// never two at once. On a clock of the test's own, so a busy machine changes nothing.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { PAUSE_MS, PreviewSchedule } from '../../web/element/src/preview-schedule.js';

// Time moves only in advance(); timers due by then run in their order, frames every 16 ms.
class TestClock {
  constructor() {
    this.t = 0;
    this.timers = new Map();
    this.next = 1;
  }

  now() { return this.t; }

  later(f, ms) {
    const id = this.next++;
    this.timers.set(id, { at: this.t + ms, f });
    return id;
  }

  cancelLater(id) { this.timers.delete(id); }

  frame(f) { return this.later(f, 16 - (this.t % 16)); }

  cancelFrame(id) { this.timers.delete(id); }

  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      const due = [...this.timers].filter(([, timer]) => timer.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = due[1].at;
      due[1].f();
      await settled();
    }
    this.t = end;
  }
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

// A render that costs `cost` ms of the clock, or, with `held`, lasts until release() is called; it records
// how many ran at once.
function recorder(clock, cost, { held = false } = {}) {
  const log = { runs: 0, inFlight: 0, most: 0, release: null };
  log.render = async () => {
    log.runs++;
    log.most = Math.max(log.most, ++log.inFlight);
    if (held) await new Promise((resolve) => { log.release = resolve; });
    clock.t += cost;
    log.inFlight--;
  };
  return log;
}

describe('preview schedule', () => {
  it('renders a burst of cheap edits at the next frame, once', async () => {
    const clock = new TestClock();
    const log = recorder(clock, 0);
    const schedule = new PreviewSchedule(log.render, clock);
    for (let i = 0; i < 5; i++) schedule.request();
    assert.equal(log.runs, 0, 'not before the frame');
    await clock.advance(16);
    assert.equal(log.runs, 1);
    await clock.advance(1000);
    assert.equal(log.runs, 1);
  });

  it('once a render is costly, waits for a pause in typing', async () => {
    const clock = new TestClock();
    const log = recorder(clock, 40);
    const schedule = new PreviewSchedule(log.render, clock);
    await schedule.now();
    for (let i = 0; i < 6; i++) {
      schedule.request();
      await clock.advance(PAUSE_MS - 1);
    }
    assert.equal(log.runs, 1, 'nothing while keys keep coming');
    await clock.advance(1);
    assert.equal(log.runs, 2);
  });

  it('never runs two renders at once; an edit during one asks for one more', async () => {
    const clock = new TestClock();
    const log = recorder(clock, 50, { held: true });
    const schedule = new PreviewSchedule(log.render, clock);
    const first = schedule.now();
    schedule.request();
    schedule.now();
    schedule.request();
    await clock.advance(1000);
    assert.equal(log.runs, 1, 'the first still runs');
    log.release();
    await first;
    await clock.advance(PAUSE_MS);
    assert.equal(log.runs, 2);
    log.release();
    await clock.advance(1000);
    assert.equal(log.most, 1);
    assert.equal(log.runs, 2);
  });

  it('cancel drops a waiting render', async () => {
    const clock = new TestClock();
    const log = recorder(clock, 0);
    const schedule = new PreviewSchedule(log.render, clock);
    schedule.request();
    schedule.cancel();
    await clock.advance(1000);
    assert.equal(log.runs, 0);
  });
});
