// Dictation in the CDN build against a voice service played by the test: what goes over the
// socket (messages, audio blocks), what comes back into the editor, the state events, every
// failure with its message, and the release of microphone and socket.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { FakeVoiceService, cdn, openCdnPage, startMediaSuite, waitFor } from './cdn_support.mjs';

let suite;
before(async () => { suite = await startMediaSuite(); });
after(async () => { await suite?.stop(); });

const recordingEvent = { state: 'recording', message: 'Recording...', isRecording: true };
const stoppedEvent = { state: 'idle', message: 'Stopped', isRecording: false };

// An editor on a file of its own holding `text`, with a fake voice service.
let dictations = 0;
async function openDictation(text = '', extra = {}) {
  const voice = new FakeVoiceService();
  const path = `notes-${++dictations}.txt`;
  suite.content.write(path, text);
  const session = await openCdnPage(suite.browser, { attrs: { path }, voice, ...extra });
  await cdn.status(session.page, 'File loaded successfully');
  return { ...session, voice };
}

const voiceView = (page) => page.evaluate(() => {
  const el = document.querySelector('code-editor');
  const root = el.shadowRoot;
  return {
    isRecording: el.isRecording,
    button: root.getElementById('btn-voice').classList.contains('recording'),
    indicator: root.getElementById('voice-status').classList.contains('active') ? root.getElementById('voice-status-text').textContent : null,
  };
});

// Starts dictation with the Voice button and waits until audio flows.
async function startRecording(page, voice) {
  await page.locator('code-editor #btn-voice').click();
  const socket = await voice.socket(0);
  await socket.until((s) => s.audio.length >= 1, 'audio');
  return socket;
}

// Sends `messages`, then a status the element reports back, so everything before it was handled.
async function deliver(page, socket, messages) {
  const marker = `marker ${Math.random()}`;
  for (const message of messages) socket.send(message);
  socket.send({ type: 'status', state: 'processing', message: marker });
  await waitFor(page, (m) => window.__events.some((e) => e.detail.message === m), marker);
}

describe('recording', () => {
  it('sends start, config, then 4096-sample blocks of 16-bit PCM, and stop last', async () => {
    const { page, voice, close } = await openDictation('x'.repeat(1500));
    // Held past 500 ms, the button opens its drop-down and the click that ends the hold toggles nothing.
    const button = await page.locator('code-editor #btn-voice').boundingBox();
    await page.mouse.move(button.x + 5, button.y + 5);
    await page.mouse.down();
    await sleep(700);
    await page.mouse.up();
    assert.deepEqual(await cdn.classes(page, 'voice-dropdown'), ['voice-dropdown-content', 'show']);
    await sleep(200);
    assert.equal(voice.sockets.length, 0);
    await page.locator('code-editor .voice-dropdown-item[data-style="spellcheck"]').click();
    const socket = await voice.socket(0);
    await socket.until((s) => s.audio.length >= 3, 'three audio blocks');
    assert.deepEqual(socket.raw.slice(0, 2), [
      `{"type":"start","context":"${'x'.repeat(1000)}","mode":"enhance"}`,
      '{"type":"config","style":"spellcheck"}',
    ]);
    assert.equal(socket.sent.indexOf(socket.audio[0]), 2);
    for (const block of socket.audio) assert.equal(block.length, 8192);
    const samples = new Int16Array(socket.audio[1].buffer.slice(socket.audio[1].byteOffset, socket.audio[1].byteOffset + 8192));
    assert.ok(samples.some((v) => v !== 0), 'the fake microphone gives sound');
    assert.deepEqual(await cdn.classes(page, 'voice-dropdown'), ['voice-dropdown-content']);
    assert.deepEqual(await voiceView(page), { isRecording: true, button: true, indicator: 'Recording...' });

    await page.locator('code-editor #btn-voice').click();
    await socket.until((s) => s.closed, 'close');
    const sentAtStop = socket.sent.length;
    assert.deepEqual(socket.sent.at(-1), { type: 'stop' });
    await sleep(600);
    assert.equal(socket.sent.length, sentAtStop, 'nothing after stop');
    assert.deepEqual(await cdn.events(page, 'voice-state-change'), [recordingEvent, stoppedEvent]);
    assert.deepEqual(await voiceView(page), { isRecording: false, button: false, indicator: null });
    await close();
  });

  it('toggles on a short click, keeps the style across recordings and sends a style change at once', async () => {
    const { page, voice, close } = await openDictation('short');
    const socket = await startRecording(page, voice);
    assert.deepEqual(socket.texts[0], { type: 'start', context: 'short', mode: 'transcribe' });
    await page.evaluate(() => {
      const root = document.querySelector('code-editor').shadowRoot;
      root.getElementById('voice-dropdown').classList.add('show');
      root.querySelector('.voice-dropdown-item[data-style="prose"]').click();
      root.getElementById('voice-dropdown').classList.add('show');
      root.querySelector('.voice-dropdown-item[data-mode="transcribe"]').click();
    });
    await socket.until((s) => s.texts.length >= 3, 'two configs');
    assert.deepEqual(socket.texts.slice(1), [{ type: 'config', style: 'prose' }, { type: 'config', style: '' }]);
    assert.equal((await voiceView(page)).isRecording, true, 'a choice while recording leaves it running');
    await cdn.call(page, 'stopVoice');
    await cdn.call(page, 'setValue', '');
    await cdn.call(page, 'startVoice');
    const second = await voice.socket(1);
    await second.until((s) => s.texts.length >= 1, 'start');
    assert.deepEqual(second.texts, [{ type: 'start', context: '', mode: 'transcribe' }]);
    await close();
  });

  it('starts from the context menu with the entry\'s mode and style', async () => {
    const { page, voice, close } = await openDictation('menu');
    await page.locator('code-editor .CodeMirror').click({ button: 'right' });
    await page.locator('code-editor .context-menu-item[data-action="voice-technical"]').click();
    const socket = await voice.socket(0);
    await socket.until((s) => s.texts.length >= 2, 'start and config');
    assert.deepEqual(socket.texts, [{ type: 'start', context: 'menu', mode: 'enhance' }, { type: 'config', style: 'technical' }]);
    assert.deepEqual(await cdn.classes(page, 'context-menu'), ['context-menu']);
    await close();
  });
});

describe('transcriptions', () => {
  // [text before, cursor index (or [anchor, head]), message, text after, cursor after]
  const cases = [
    ['hello', 5, { text: 'world', is_final: true }, 'hello world', 11],
    ['hello ', 6, { text: 'world', is_final: true }, 'hello world', 11],
    ['line\n', 5, { text: 'world', is_final: true }, 'line\nworld', 10],
    ['', 0, { text: 'two\nlines', is_final: true }, 'two\nlines', 9],
    ['abc def', [4, 7], { text: 'x', is_final: true }, 'abc def x', 9],
    ['ab', 1, { text: 'x', is_final: true }, 'a xb', 3],
    ['hello', 5, { text: 'world', is_final: false }, 'hello', 5],
    ['hello', 5, { text: ' \n\t', is_final: true }, 'hello', 5],
  ];
  it('inserts final, non-blank text at the cursor, spaced from a word before it', async () => {
    const { page, voice, close } = await openDictation('');
    const socket = await startRecording(page, voice);
    for (const [before, cursor, message, expected, cursorAfter] of cases) {
      await page.evaluate(([text, at]) => {
        const editor = document.querySelector('code-editor')._editor;
        editor.setValue(text);
        const [anchor, head] = Array.isArray(at) ? at : [at, at];
        editor.setSelection(editor.posFromIndex(anchor), editor.posFromIndex(head));
      }, [before, cursor]);
      await deliver(page, socket, [{ type: 'transcription', ...message }]);
      const after = await page.evaluate(() => {
        const editor = document.querySelector('code-editor')._editor;
        return [editor.getValue(), editor.indexFromPos(editor.getCursor())];
      });
      assert.deepEqual(after, [expected, cursorAfter], JSON.stringify({ before, cursor, message }));
    }
    assert.equal(await cdn.call(page, 'isDirty'), true);
    await close();
  });
});

describe('service messages', () => {
  it('shows processing, hides on idle and ignores what it cannot read', async () => {
    const { page, voice, consoleLines, close } = await openDictation();
    const socket = await startRecording(page, voice);
    socket.send({ type: 'status', state: 'processing', message: 'Thinking' });
    await waitFor(page, () => window.__events.length === 2);
    assert.deepEqual(await voiceView(page), { isRecording: true, button: true, indicator: 'Thinking' });
    await deliver(page, socket, ['not json', Buffer.from([1, 2, 3]), { type: 'mystery' }, 'null']);
    assert.equal(consoleLines.filter((l) => l.startsWith('Failed to parse server message:')).length, 2);
    socket.send({ type: 'status', state: 'idle', message: 'Done' });
    await waitFor(page, () => window.__events.at(-1).detail.message === 'Done');
    assert.deepEqual((await cdn.events(page, 'voice-state-change')).at(-1), { state: 'idle', message: 'Done', isRecording: false });
    assert.deepEqual(await voiceView(page), { isRecording: false, button: false, indicator: null });
    // The recorder still streams; the next toggle stops it instead of starting another.
    await cdn.call(page, 'toggleVoiceRecording');
    await socket.until((s) => s.closed, 'close');
    assert.deepEqual(socket.sent.at(-1), { type: 'stop' });
    assert.equal(voice.sockets.length, 1);
    await close();
  });

  const errors = [
    { name: 'a recoverable error keeps the recording', recoverable: true },
    { name: 'any other error stops it', recoverable: false },
    { name: 'an error without the flag stops it', recoverable: undefined },
  ];
  for (const c of errors) {
    it(c.name, async () => {
      const { page, voice, consoleLines, close } = await openDictation();
      const socket = await startRecording(page, voice);
      socket.send({ type: 'error', message: 'Service <b>busy</b>', recoverable: c.recoverable });
      await cdn.status(page, 'Voice: Service <b>busy</b>');
      assert.deepEqual(await cdn.classes(page, 'status-file'), ['error-indicator']);
      assert.ok(consoleLines.includes('CodeEditor: Voice: Service <b>busy</b>'));
      if (c.recoverable) {
        const blocks = socket.audio.length;
        await socket.until((s) => s.audio.length > blocks, 'more audio');
        assert.deepEqual(await cdn.events(page, 'voice-state-change'), [recordingEvent]);
        assert.deepEqual(await voiceView(page), { isRecording: false, button: false, indicator: null });
      } else {
        await socket.until((s) => s.closed, 'close');
        assert.deepEqual(socket.sent.at(-1), { type: 'stop' });
        assert.deepEqual(await cdn.events(page, 'voice-state-change'), [recordingEvent, stoppedEvent]);
      }
      await close();
    });
  }

  it('reports a socket the service closes as disconnected', async () => {
    const { page, voice, close } = await openDictation();
    const socket = await startRecording(page, voice);
    await socket.route.close({ code: 1000 });
    await waitFor(page, () => window.__events.length === 2);
    assert.deepEqual(await cdn.events(page, 'voice-state-change'), [recordingEvent,
      { state: 'idle', message: 'Disconnected', isRecording: false }]);
    assert.deepEqual(await voiceView(page), { isRecording: false, button: false, indicator: null });
    await close();
  });
});

describe('failures', () => {
  it('reports a voice socket the server refuses', async () => {
    const session = await openCdnPage(suite.browser, { attrs: { path: 'missing.txt' } });
    const { page } = session;
    await cdn.status(page, 'New file - will be created on save');
    await cdn.call(page, 'toggleVoiceRecording');
    await cdn.status(page, 'Voice: WebSocket connection failed');
    await waitFor(page, () => window.__events.length === 1);
    assert.deepEqual(await cdn.events(page, 'voice-state-change'), [stoppedEvent]);
    assert.deepEqual(session.sockets, ['ws://127.0.0.1:8080/ws/voice']);
    await session.close();
  });

  it('reports a refused microphone without opening a socket', async () => {
    const initScript = () => {
      navigator.mediaDevices.getUserMedia = () => Promise.reject(new DOMException('Permission denied', 'NotAllowedError'));
    };
    const { page, voice, close } = await openDictation('', { initScript });
    await cdn.call(page, 'startVoice');
    await cdn.status(page, 'Voice: Permission denied');
    await waitFor(page, () => window.__events.length === 1);
    assert.deepEqual(await cdn.events(page, 'voice-state-change'), [stoppedEvent]);
    assert.equal(voice.sockets.length, 0);
    await close();
  });

  it('gives up on a socket still connecting after five seconds', async () => {
    // Accepts the connection and never answers the handshake.
    const held = [];
    const server = net.createServer((socket) => held.push(socket));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const session = await openCdnPage(suite.browser, { clock: true });
    await session.page.evaluate((url) => {
      window.__reports = [];
      const recorder = new VoiceRecorder({
        wsUrl: url,
        onError: (message) => window.__reports.push(['error', message]),
        onStatusChange: (state, message) => window.__reports.push([state, message]),
      });
      window.__recorder = recorder;
      recorder.start('');
    }, `ws://127.0.0.1:${server.address().port}/ws/voice`);
    // The socket's time-out starts with the connection; from there the page's clock is moved by hand.
    while (held.length === 0) await sleep(20);
    await session.page.clock.runFor(4999);
    assert.deepEqual(await session.page.evaluate(() => window.__reports), [], 'still connecting');
    await session.page.clock.runFor(1);
    await waitFor(session.page, () => window.__reports.length === 2);
    const seen = await session.page.evaluate(() => ({
      reports: window.__reports, ws: window.__recorder.ws, mic: window.__recorder.mediaStream,
    }));
    assert.deepEqual(seen, { reports: [['error', 'WebSocket connection timeout'], ['idle', 'Stopped']], ws: null, mic: null });
    for (const socket of held) socket.destroy();
    server.close();
    await session.close();
  });
});

describe('release', () => {
  it('lets go of microphone and socket when the element leaves the page', async () => {
    const { page, voice, close } = await openDictation();
    const socket = await startRecording(page, voice);
    const released = await page.evaluate(async () => {
      const el = document.querySelector('code-editor');
      const stream = el._voiceRecorder.mediaStream;
      const context = el._voiceRecorder.audioContext;
      el.remove();
      await new Promise((r) => setTimeout(r, 100));
      return { tracks: stream.getTracks().map((t) => t.readyState), context: context.state, recording: el.isRecording };
    });
    assert.deepEqual(released, { tracks: ['ended'], context: 'closed', recording: false });
    await socket.until((s) => s.closed, 'close');
    await close();
  });

  it('stops a running dictation when the look is rebuilt', async () => {
    const { page, voice, close } = await openDictation();
    const socket = await startRecording(page, voice);
    await page.locator('code-editor #btn-theme').click();
    await socket.until((s) => s.closed, 'close');
    assert.deepEqual(socket.sent.at(-1), { type: 'stop' });
    assert.deepEqual(await cdn.events(page, 'voice-state-change'), [recordingEvent, stoppedEvent]);
    assert.deepEqual(await voiceView(page), { isRecording: false, button: false, indicator: null });
    await close();
  });
});
