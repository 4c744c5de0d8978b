// When the preview renders: cheap renders at the next frame, costly ones after a pause in typing,
// never two at once.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { PAUSE_MS, PreviewSchedule } from '../../web/element/src/preview-schedule.js';

globalThis.requestAnimationFrame = (f) => setTimeout(f, 16);
globalThis.cancelAnimationFrame = (id) => clearTimeout(id);

// A render that takes `cost` ms of waiting and records how many ran at once.
function recorder(cost) {
  const log = { runs: 0, inFlight: 0, most: 0 };
  log.render = async () => {
    log.runs++;
    log.most = Math.max(log.most, ++log.inFlight);
    const until = performance.now() + cost;
    while (performance.now() < until) await sleep(1);
    log.inFlight--;
  };
  return log;
}

describe('preview schedule', () => {
  it('renders a burst of cheap edits at the next frame, once', async () => {
    const log = recorder(0);
    const schedule = new PreviewSchedule(log.render);
    for (let i = 0; i < 5; i++) schedule.request();
    await sleep(60);
    assert.equal(log.runs, 1);
  });

  it('once a render is costly, waits for a pause in typing', async () => {
    const log = recorder(40);
    const schedule = new PreviewSchedule(log.render);
    await schedule.now();
    for (let i = 0; i < 6; i++) {
      schedule.request();
      await sleep(PAUSE_MS / 3);
    }
    assert.equal(log.runs, 1, 'nothing while keys keep coming');
    await sleep(PAUSE_MS + 100);
    assert.equal(log.runs, 2);
  });

  it('never runs two renders at once; an edit during one asks for one more', async () => {
    const log = recorder(50);
    const schedule = new PreviewSchedule(log.render);
    const first = schedule.now();
    schedule.request();
    schedule.now();
    schedule.request();
    await first;
    await sleep(PAUSE_MS + 150);
    assert.equal(log.most, 1);
    assert.equal(log.runs, 2);
  });

  it('cancel drops a waiting render', async () => {
    const log = recorder(0);
    const schedule = new PreviewSchedule(log.render);
    schedule.request();
    schedule.cancel();
    await sleep(60);
    assert.equal(log.runs, 0);
  });
});
