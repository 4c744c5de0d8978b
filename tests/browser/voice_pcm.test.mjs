// The recorder's pure parts under Node: sample conversion to 16-bit PCM and the service address.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { defaultVoiceUrl, toPcm16 } from '../../web/element/src/voice-recorder.js';

describe('16-bit PCM conversion', () => {
  const samples = [
    [-1, -32768], [1, 32767], [0, 0], [-0.00001, 0], [0.00001, 0],
    [0.5, 16383], [-0.5, -16384], [0.99999, 32766], [-0.99999, -32767],
    [1.5, 32767], [-7, -32768], [Infinity, 32767], [-Infinity, -32768], [NaN, 0],
  ];
  it('clamps, scales each sign by its own factor and truncates towards zero', () => {
    const out = toPcm16(Float32Array.from(samples.map(([x]) => x)));
    assert.ok(out instanceof Int16Array);
    // Float32 rounding of the inputs does not move any of these results.
    assert.deepEqual([...out], samples.map(([, y]) => y));
  });

  it('keeps the block length and lays samples out in the platform byte order', () => {
    const block = toPcm16(new Float32Array(4096).fill(-1));
    assert.equal(block.byteLength, 8192);
    assert.deepEqual([...new Uint8Array(toPcm16([-1, 1]).buffer)], [0x00, 0x80, 0xff, 0x7f]);
  });
});

describe('voice service address', () => {
  const pages = [
    [{ protocol: 'http:', host: '127.0.0.1:8080' }, 'ws://127.0.0.1:8080/ws/voice'],
    [{ protocol: 'https:', host: 'example.test' }, 'wss://example.test/ws/voice'],
  ];
  for (const [location, url] of pages) {
    it(`is ${url} beside a ${location.protocol} page`, () => assert.equal(defaultVoiceUrl(location), url));
  }
});
