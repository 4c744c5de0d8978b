// Dictation end to end on both pages: Chromium's fake microphone plays speech made at test time
// (Festival's HTS voice, sox), the server's own voice service (--voice) hears it, and the text it
// gives as final goes into the editor at the cursor. How well it hears is the black-box voice test's
// question: a busy machine drops pieces of the fake microphone's audio, so this one takes the words
// the service sent.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { openPage } from './pages_support.mjs';
import { startSuite } from './support.mjs';

const folder = mkdtempSync(join(tmpdir(), 'kovo-speech-'));
const speech = join(folder, 'speech.wav');

// Three seconds of silence, the sentence, then two. The file starts playing when the page opens the
// microphone, before the audio path and the socket are built (longer on a loaded machine), so the
// speech comes late enough to be streamed whole; the phrase ends at the pause, well before the file does
// (it plays once, then the microphone is silent).
function makeSpeech(text) {
  const said = join(folder, 'said.txt');
  const raw = join(folder, 'raw.wav');
  writeFileSync(said, text);
  execFileSync('text2wave', ['-eval', '(voice_cmu_us_slt_arctic_hts)', '-o', raw, said]);
  execFileSync('sox', [raw, '-r', '16000', '-c', '1', '-b', '16', speech, 'pad', '3', '2']);
}

let suite;
before(async () => {
  makeSpeech('Water the plants on Monday.');
  suite = await startSuite({
    serverArgs: ['--voice'],
    browserArgs: ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${speech}%noloop`, '--autoplay-policy=no-user-gesture-required'],
  });
});
after(async () => {
  await suite?.stop();
  rmSync(folder, { recursive: true, force: true });
});

for (const path of ['/', '/edit']) {
  describe(`dictation on ${path}`, () => {
    it('inserts what was said at the cursor, after a space, and shows the recording state', async () => {
      const context = await suite.browser.newContext({ permissions: ['microphone'] });
      const s = await openPage(suite.browser, path, { context });
      const states = [];
      const heard = []; // what the service sent, shown when no final text comes
      const finals = [];
      s.page.on('websocket', (ws) => ws.on('framereceived', (frame) => {
        heard.push(frame.payload);
        const message = JSON.parse(frame.payload);
        if (message.type === 'transcription' && message.is_final && message.text.trim()) finals.push(message.text.trim());
      }));
      await s.page.exposeFunction('voiceState', (state) => states.push(state));
      await s.page.evaluate(() => {
        const element = document.getElementById('editor');
        element.addEventListener('voice-state-change', (e) => window.voiceState(e.detail.state));
        element.editor.setValue('First line\nNote');
        element.editor.setCursor({ line: 1, ch: 4 });
      });
      await s.page.click('#voice-toggle');
      await s.page.waitForFunction(() => document.getElementById('voice-toggle').classList.contains('recording'));
      for (let waited = 0; !finals.length; waited += 100) {
        if (waited > 60000) assert.fail(`no final text; the service sent ${heard.join(' ')}`);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      await s.page.waitForFunction((text) => document.getElementById('editor').getValue().includes(text), finals[0]);
      await s.page.click('#voice-toggle');
      await s.page.waitForFunction(() => !document.getElementById('voice-toggle').classList.contains('recording'));
      const value = await s.page.evaluate(() => document.getElementById('editor').getValue());
      assert.ok(value.startsWith(`First line\nNote ${finals[0]}`), JSON.stringify(value));
      assert.deepEqual([states[0], states.at(-1)], ['recording', 'idle']);
      await s.close();
      await context.close();
    });
  });
}
