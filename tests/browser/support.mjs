// Shared set-up for the browser tests: the real server binary (KOVO_BIN) on 127.0.0.1:8080 inside
// the test's own network namespace, serving its file API (--file-api) from a fresh content
// directory, headless Chromium driven by playwright-core; requests to the file API recorded on their
// way to the server, and fake back-ends for the services outside it, answered through page.route.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

const modules = process.env.KOVO_NODE_MODULES;
if (!process.env.KOVO_BIN || !modules) throw new Error('set KOVO_BIN and KOVO_NODE_MODULES');
const { chromium } = createRequire(join(modules, '..', 'noop.js'))('playwright-core');

export const origin = 'http://127.0.0.1:8080';

export async function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect(8080, '127.0.0.1', () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

async function startServer(content, history, serverArgs) {
  const child = spawn(process.env.KOVO_BIN, ['-c', content, '--dav-guest', '--file-api', '--history-dir', history,
    ...serverArgs],
    { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let i = 0; i < 600 && !(await portOpen()); i++) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    await sleep(50);
  }
  return async () => {
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
  };
}

// The server's content directory: files written and read by path, as bytes or UTF-8 text.
class Content {
  constructor() {
    this.root = mkdtempSync(join(tmpdir(), 'kovo-browser-'));
  }

  write(path, data) {
    const file = join(this.root, path);
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, data);
  }

  mkdir(path) { mkdirSync(join(this.root, path), { recursive: true }); }
  read(path) { return readFileSync(join(this.root, path)); }
  text(path) { return this.read(path).toString('utf8'); }
  exists(path) { return existsSync(join(this.root, path)); }

  // A file or a whole folder; with no path, the content directory itself.
  remove(path = '') { rmSync(join(this.root, path), { recursive: true, force: true }); }

  // Empties the directory between tests that need a tree of their own; the directory itself stays
  // the one the server was started on.
  clear() {
    for (const name of readdirSync(this.root)) this.remove(name);
  }
}

// Headless Debian Chromium, quiet on the network; `args` add switches.
export function launchBrowser(args = []) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', ...args],
  });
}

let axeSource;
// The serious and critical findings of axe-core on the page as it is now: each rule with the last
// selector of every node it flags.
export async function seriousViolations(page) {
  axeSource ??= readFileSync(join(modules, 'axe-core', 'axe.min.js'), 'utf8');
  await page.addScriptTag({ content: axeSource });
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, nodes: v.nodes.map((n) => String(n.target.flat().at(-1))) }));
  });
}

// One server and one browser per test file; every test opens its own page. `browserArgs` add
// Chromium switches (a fake microphone, say), `serverArgs` options of the server.
export async function startSuite({ browserArgs = [], serverArgs = [] } = {}) {
  const content = new Content();
  // The earlier versions the server keeps, beside the content directory rather than in the home folder.
  const history = mkdtempSync(join(tmpdir(), 'kovo-history-'));
  const stopServer = await startServer(content.root, history, serverArgs);
  const browser = await launchBrowser(browserArgs);
  return {
    browser,
    content,
    history,
    async stop() {
      await browser.close();
      await stopServer();
      content.remove();
      rmSync(history, { recursive: true, force: true });
    },
  };
}

// Requests to one path, recorded as they are routed; the subclasses say who answers them.
class RouteLog {
  constructor() {
    this.requests = [];
    this._waiters = [];
  }

  async record(route) {
    const req = route.request();
    const entry = {
      method: req.method(),
      url: req.url(),
      query: new URL(req.url()).search,
      headers: await req.allHeaders(),
      body: req.postData(),
      json: () => JSON.parse(req.postData()),
    };
    this.requests.push(entry);
    this._waiters.splice(0).forEach((wake) => wake());
    return entry;
  }

  // Resolves with the n-th request (from 0); gives up only when it plainly never comes.
  async request(n) {
    for (let waited = 0; this.requests.length <= n; waited += 50) {
      if (waited > 30000) throw new Error(`request ${n} never came (${this.requests.length} seen)`);
      await Promise.race([new Promise((wake) => this._waiters.push(wake)), sleep(50)]);
    }
    return this.requests[n];
  }

  // Lets in-flight page work settle, then checks that nothing more was asked.
  async settledCount() {
    await sleep(300);
    return this.requests.length;
  }
}

// A back-end outside this server (an RPC peer, a speech service), answered by `reply(entry)`; a
// reply of undefined holds the request until the test calls entry.fulfill() itself.
export class FakeService extends RouteLog {
  constructor(reply = () => ({ status: 200, body: '' })) {
    super();
    this.reply = reply;
  }

  async handle(route) {
    const entry = await this.record(route);
    entry.fulfill = (answer) => route.fulfill(answer);
    const answer = await this.reply(entry);
    if (answer !== undefined) await route.fulfill(answer);
  }
}

// One of this server's own services (the file API), recorded on the way to the real binary. When
// `hold(entry)` is true the request waits, as on a slow network, until the test calls
// entry.release(); entry.cut() fails it as a broken connection would.
export class ServiceLog extends RouteLog {
  constructor(hold = () => false) {
    super();
    this.hold = hold;
  }

  async handle(route) {
    const entry = await this.record(route);
    entry.release = () => route.continue();
    entry.cut = () => route.abort('failed');
    if (!(await this.hold(entry))) await route.continue();
  }
}

function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

// A page on the server's origin holding one code-editor with `attrs`, loading the served bundle.
// The element's events are recorded in window.__events and its console lines in `consoleLines`.
export async function openEditor(browser, { attrs = {}, fileApi, rpc, clock = false, colorScheme = 'light' } = {}) {
  const context = await browser.newContext({ colorScheme });
  const page = await context.newPage();
  const consoleLines = [];
  page.on('console', (message) => consoleLines.push(message.text()));
  page.on('pageerror', (error) => consoleLines.push(`pageerror: ${error.message}`));
  const attributes = Object.entries(attrs).map(([k, v]) => ` ${k}="${escapeHtml(v)}"`).join('');
  await page.route(`${origin}/test.html`, (route) => route.fulfill({
    contentType: 'text/html',
    body: `<!DOCTYPE html><html><head><meta charset="utf-8">
<script>window.__globalsBefore = Object.getOwnPropertyNames(window);</script>
<script src="/editor-component.bundle.js" defer></script>
<style>code-editor { height: 400px; }</style></head><body>
<code-editor${attributes}></code-editor>
<script>
  window.__events = [];
  const el = document.querySelector('code-editor');
  for (const type of ['file-saving', 'file-saved', 'file-save-error'])
    el.addEventListener(type, (e) => window.__events.push({ type, detail: e.detail }));
</script></body></html>`,
  }));
  if (fileApi) await page.route((url) => url.pathname === '/api/file', (route) => fileApi.handle(route));
  if (rpc) await page.route((url) => url.pathname === '/rpc', (route) => rpc.handle(route));
  if (clock) await page.clock.install({ time: 0 });
  await page.goto(`${origin}/test.html`);
  await page.waitForFunction(() => document.querySelector('code-editor')?.editor);
  // From here on, page time moves only when the test says so.
  if (clock) await page.clock.pauseAt(60000);
  return { page, context, consoleLines, close: () => context.close() };
}

// Helpers run in the page against the one element.
export const inPage = {
  append: (page, text) => page.evaluate((t) => {
    const cm = document.querySelector('code-editor').editor;
    cm.replaceRange(t, cm.posFromIndex(cm.getValue().length));
  }, text),
  value: (page) => page.evaluate(() => document.querySelector('code-editor').getValue()),
  dirty: (page) => page.evaluate(() => document.querySelector('code-editor').isDirty()),
  events: (page) => page.evaluate(() => window.__events),
  save: (page) => page.evaluate(() => document.querySelector('code-editor').save()),
  setAttr: (page, name, value) => page.evaluate(([n, v]) => document.querySelector('code-editor').setAttribute(n, v), [name, value]),
  attr: (page, name) => page.evaluate((n) => document.querySelector('code-editor').getAttribute(n), name),
};

export function rpcResult(id, result) {
  return { status: 200, contentType: 'application/json', body: JSON.stringify({ jsonrpc: '2.0', id, result }) };
}
