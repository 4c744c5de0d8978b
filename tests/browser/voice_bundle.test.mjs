// Dictation in the bundle build, through the same recorder: the operations the pages call, the
// state events, text entering the editor, failures in the console, release on leaving the page.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { FakeVoiceService, openCdnPage, startMediaSuite, waitFor } from './cdn_support.mjs';

let suite;
before(async () => { suite = await startMediaSuite(); });
after(async () => { await suite?.stop(); });

// The bundle build on a file of its own holding `text`.
let opened = 0;
async function openBundle(text, voice) {
  const path = `dictation-${++opened}.md`;
  suite.content.write(path, text);
  const session = await openCdnPage(suite.browser, { script: '/editor-component.bundle.js', attrs: { path }, voice });
  await waitFor(session.page, (t) => document.querySelector('code-editor').getValue() === t, text);
  return session;
}

const state = (page) => page.evaluate(() => ({
  isRecording: document.querySelector('code-editor').isRecording,
  events: window.__events.filter((e) => e.type === 'voice-state-change').map((e) => e.detail),
}));

describe('bundle dictation', () => {
  it('records, inserts final transcriptions at the cursor and stops', async () => {
    const voice = new FakeVoiceService();
    const { page, close } = await openBundle('y'.repeat(1200), voice);
    await page.evaluate(() => document.querySelector('code-editor').toggleVoiceRecording());
    const socket = await voice.socket(0);
    await socket.until((s) => s.audio.length >= 2, 'audio');
    assert.deepEqual(socket.texts, [{ type: 'start', context: 'y'.repeat(1000), mode: 'transcribe' }]);
    assert.ok(socket.audio.every((block) => block.length === 8192));
    assert.deepEqual(await state(page), { isRecording: true, events: [{ state: 'recording', message: 'Recording...', isRecording: true }] });

    await page.evaluate(() => document.querySelector('code-editor').editor.setCursor({ line: 0, ch: 3 }));
    socket.send({ type: 'transcription', text: 'draft', is_final: false });
    socket.send({ type: 'transcription', text: 'said', is_final: true });
    await waitFor(page, () => document.querySelector('code-editor').getValue().includes('said'));
    assert.equal((await page.evaluate(() => document.querySelector('code-editor').getValue())).slice(0, 10), 'yyy saidyy');
    assert.equal(await page.evaluate(() => document.querySelector('code-editor').isDirty()), true);

    await page.evaluate(() => document.querySelector('code-editor').startVoice());
    await page.evaluate(() => document.querySelector('code-editor').stopVoice());
    await socket.until((s) => s.closed, 'close');
    assert.deepEqual(socket.sent.at(-1), { type: 'stop' });
    assert.equal(voice.sockets.length, 1);
    assert.deepEqual((await state(page)).events.at(-1), { state: 'idle', message: 'Stopped', isRecording: false });
    await close();
  });

  it('reports a refused socket in the console and with an idle event', async () => {
    const session = await openBundle('', undefined);
    await session.page.evaluate(() => document.querySelector('code-editor').toggleVoiceRecording());
    await waitFor(session.page, () => window.__events.length === 1);
    assert.deepEqual(await state(session.page), { isRecording: false, events: [{ state: 'idle', message: 'Stopped', isRecording: false }] });
    assert.ok(session.consoleLines.includes('[Editor] Voice error: WebSocket connection failed'), session.consoleLines.join('\n'));
    await session.close();
  });

  it('lets go of microphone and socket when the element leaves the page', async () => {
    const voice = new FakeVoiceService();
    const { page, close } = await openBundle('', voice);
    await page.evaluate(() => document.querySelector('code-editor').startVoice());
    const socket = await voice.socket(0);
    await socket.until((s) => s.audio.length >= 1, 'audio');
    const tracks = await page.evaluate(async () => {
      const el = document.querySelector('code-editor');
      const stream = el._voiceRecorder.mediaStream;
      el.remove();
      return stream.getTracks().map((t) => t.readyState);
    });
    assert.deepEqual(tracks, ['ended']);
    await socket.until((s) => s.closed, 'close');
    await close();
  });
});
