// Set-up for the tests of the CDN build and of dictation: a page of the real server holding one
// code-editor from editor-component.min.js (or the bundle), every request URL recorded, the file
// API's requests watched on their way to the server (a ServiceLog) and the voice service played
// through page.routeWebSocket.
import { setTimeout as sleep } from 'node:timers/promises';

import { origin, startSuite } from './support.mjs';

// A fake microphone that needs no prompt, audio that runs without a user gesture, and sockets to
// other loopback ports than the page's (a test's own stalling server).
export function startMediaSuite() {
  return startSuite({
    browserArgs: ['--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
      '--autoplay-policy=no-user-gesture-required', '--disable-features=LocalNetworkAccessChecks'],
  });
}

// One voice-service connection: what the page sent (text as parsed JSON, audio as Buffers) and
// the route to answer or close it.
class VoiceSocket {
  constructor(route) {
    this.route = route;
    this.sent = [];
    this.raw = [];
    this.closed = false;
    route.onMessage((message) => {
      if (typeof message === 'string') this.raw.push(message);
      this.sent.push(typeof message === 'string' ? JSON.parse(message) : message);
    });
    route.onClose(() => { this.closed = true; });
  }

  get texts() { return this.sent.filter((m) => !Buffer.isBuffer(m)); }
  get audio() { return this.sent.filter((m) => Buffer.isBuffer(m)); }
  send(message) { this.route.send(typeof message === 'string' || Buffer.isBuffer(message) ? message : JSON.stringify(message)); }

  async until(test, what) {
    for (let waited = 0; !test(this); waited += 25) {
      if (waited > 30000) throw new Error(`voice socket: ${what} never happened (${JSON.stringify(this.texts)})`);
      await sleep(25);
    }
  }
}

// The voice service at /ws/voice; each connection the page makes becomes a VoiceSocket.
export class FakeVoiceService {
  constructor() {
    this.sockets = [];
  }

  async install(page) {
    await page.routeWebSocket((url) => url.pathname === '/ws/voice', (route) => {
      this.sockets.push(new VoiceSocket(route));
    });
  }

  async socket(n = 0) {
    for (let waited = 0; this.sockets.length <= n; waited += 25) {
      if (waited > 30000) throw new Error(`voice socket ${n} never opened`);
      await sleep(25);
    }
    return this.sockets[n];
  }
}

function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// Opens a page of the server with one code-editor carrying `attrs`. `head` is markup placed before
// the element script; requests for the `refused` paths fail; `ready` waits for the editor. The
// element's events go to window.__events.
export async function openCdnPage(browser, {
  attrs = {}, script = '/editor-component.min.js', head = '', fileApi, voice, colorScheme = 'light',
  clock = false, ready = true, initScript, refused = [], permissions = [],
} = {}) {
  const context = await browser.newContext({ colorScheme, permissions });
  const page = await context.newPage();
  const session = { page, context, requests: [], sockets: [], consoleLines: [], errors: [] };
  page.on('request', (req) => session.requests.push(req.url()));
  page.on('websocket', (ws) => session.sockets.push(ws.url()));
  page.on('console', (message) => session.consoleLines.push(message.text()));
  page.on('pageerror', (error) => session.errors.push(error.message));
  const attributes = Object.entries(attrs).map(([k, v]) => ` ${k}="${escapeHtml(v)}"`).join('');
  await page.route(`${origin}/test.html`, (route) => route.fulfill({
    contentType: 'text/html',
    body: `<!DOCTYPE html><html><head><meta charset="utf-8">${head}
<script src="${script}" defer></script>
<style>body { margin: 0; } code-editor { width: 800px; height: 500px; }</style></head><body>
<code-editor${attributes}></code-editor>
<script>
  window.__events = [];
  const el = document.querySelector('code-editor');
  for (const type of ['file-saved', 'voice-state-change'])
    el.addEventListener(type, (e) => window.__events.push({ type, detail: e.detail }));
</script></body></html>`,
  }));
  if (fileApi) await page.route((url) => url.pathname === '/api/file', (route) => fileApi.handle(route));
  if (refused.length) await page.route((url) => refused.includes(url.pathname), (route) => route.abort());
  if (voice) await voice.install(page);
  if (initScript) await page.addInitScript(initScript);
  // Page time moves only when the test says so.
  if (clock) {
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(1000);
  }
  await page.goto(`${origin}/test.html`);
  if (ready) await waitFor(page, () => { const el = document.querySelector('code-editor'); return el._editor ?? el.editor; });
  session.close = () => context.close();
  return session;
}

// Helpers run in the page against the one element and its shadow tree.
export const cdn = {
  value: (page) => page.evaluate(() => document.querySelector('code-editor').getValue()),
  events: (page, type) => page.evaluate((t) => window.__events.filter((e) => !t || e.type === t).map((e) => e.detail), type),
  call: (page, method, ...args) => page.evaluate(([m, a]) => document.querySelector('code-editor')[m](...a), [method, args]),
  text: (page, id) => page.evaluate((i) => document.querySelector('code-editor').shadowRoot.getElementById(i).textContent, id),
  classes: (page, id) => page.evaluate((i) => [...document.querySelector('code-editor').shadowRoot.getElementById(i).classList], id),
  // Waits until the status field reads `text`.
  append: (page, text) => page.evaluate((t) => {
    const editor = document.querySelector('code-editor')._editor;
    editor.replaceRange(t, editor.posFromIndex(editor.getValue().length));
  }, text),
  status: (page, text) => waitFor(page,
    (t) => document.querySelector('code-editor').shadowRoot.getElementById('status-file').textContent === t, text),
};

// Like page.waitForFunction, but polled from here: a paused page clock also stops the page's own polling.
export async function waitFor(page, test, arg) {
  for (let waited = 0; !(await page.evaluate(test, arg)); waited += 25) {
    if (waited > 30000) throw new Error(`never true: ${test}`);
    await sleep(25);
  }
}

export const vendorRequests = (session) => session.requests
  .filter((url) => new URL(url).pathname.startsWith('/vendor/'))
  .map((url) => url.slice(`${origin}/vendor/`.length));
