// The editor pages in headless Chromium: how long a 1 MB and a 10 KB Markdown file take to show, and
// how long a typed character takes to reach the screen, with the Markdown preview shown and hidden,
// in both builds of the element (the bundle build on /edit, the CDN build on a page of its own).
//
//   node bench/browser.mjs [--runs 5] [--keys 100] [--gap 100] [--only load|typing] [--build bundle|cdn]
//                          [--file big.md|small.md] [--trace DIR]
//
//   KOVO_BIN            the server binary (default build-release/kovo_editor_ui: cmake --preset release &&
//                       cmake --build --preset release)
//   KOVO_NODE_MODULES   node_modules holding playwright-core (default web/node_modules beside KOVO_BIN)
//
// The script re-runs itself inside a private network namespace (root needed for unshare), starts the
// server there with --dav-guest on a temporary directory and drives the Debian Chromium
// (/usr/bin/chromium). The server does not answer the file API, so the browser's requests for
// /api/files and /api/file are answered here; anything leaving the server's origin is refused.
//
// Loading: from navigation start to the first frame after the editor holds every line and renders
// the first one (and the preview pane is filled, when shown). "fetch start" and "fetched" bound the
// played file answer (the page and the bundle come before it), so "after fetch" is the page's own
// work on the text.
// Typing: from the key's event time to the first frame after the edited line is rendered; one key
// at a time, `--gap` ms apart, at the end of the document and in the middle of it. `--trace DIR` writes
// a Chromium performance trace of each typing case there (open it in the DevTools Performance panel).
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const KOVO = resolve(process.env.KOVO_BIN ?? join(ROOT, 'build-release', 'kovo_editor_ui'));
const MODULES = resolve(process.env.KOVO_NODE_MODULES ?? join(dirname(KOVO), 'web', 'node_modules'));
const ORIGIN = 'http://127.0.0.1:8080';
const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];

const { values: opts } = parseArgs({
  options: {
    runs: { type: 'string', default: '5' },
    keys: { type: 'string', default: '100' },
    gap: { type: 'string', default: '100' },
    only: { type: 'string' },
    build: { type: 'string' },
    file: { type: 'string' },
    trace: { type: 'string' },
  },
});
const RUNS = Number(opts.runs);
const KEYS = Number(opts.keys);
const GAP_MS = Number(opts.gap);
// A typing case stops early past this, so a very slow one still ends.
const TYPING_BUDGET_MS = 180000;

function enterNetns() {
  if (process.env.KOVO_BENCH_NETNS === '1') return false;
  const child = spawn('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
    process.execPath, ...process.argv.slice(1)], { stdio: 'inherit', env: { ...process.env, KOVO_BENCH_NETNS: '1' } });
  child.on('exit', (code, signal) => process.exit(signal ? 1 : code));
  return true;
}

function loadAverage() {
  return `load average ${readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`;
}

// ---- Documents --------------------------------------------------------------------------------

// A deterministic Markdown document of about `bytes` (ASCII, so characters are bytes): headings,
// paragraphs with inline markup, lists, quotes, tables and fenced code, some without a language.
function markdownDocument(bytes) {
  let seed = 12345;
  const rand = (n) => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed % n;
  };
  const words = ['editor', 'server', 'request', 'file', 'stream', 'buffer', 'header', 'render', 'preview',
    'token', 'line', 'cursor', 'socket', 'frame', 'event', 'value', 'state', 'error', 'path', 'range'];
  const sentence = () => {
    const parts = Array.from({ length: 8 + rand(10) }, () => words[rand(words.length)]);
    const at = rand(parts.length);
    parts[at] = [`**${parts[at]}**`, `*${parts[at]}*`, `\`${parts[at]}\``, `[${parts[at]}](#s${rand(99)})`][rand(4)];
    return `${parts.join(' ')}.`;
  };
  const code = {
    js: ['function add(a, b) {', '  return a + b;', '}', 'const total = [1, 2, 3].reduce(add, 0);'],
    python: ['def add(a, b):', '    return a + b', '', 'total = sum([1, 2, 3])'],
    bash: ['for f in *.md; do', '  wc -c "$f"', 'done'],
    '': ['GET /dav/notes.md HTTP/1.1', 'Host: 127.0.0.1', 'Range: bytes=0-99'],
  };
  const langs = Object.keys(code);
  const blocks = [];
  let size = 0;
  for (let section = 1; size < bytes; section++) {
    const lines = [`## Section ${section}`, '', sentence() + ' ' + sentence(), sentence() + ' ' + sentence(), ''];
    const kind = section % 5;
    if (kind === 0) lines.push(...Array.from({ length: 4 }, () => `- ${sentence()}`), '');
    if (kind === 1) lines.push(`> ${sentence()}`, `> ${sentence()}`, '');
    if (kind === 2) lines.push('| name | size | state |', '|---|---|---|', ...Array.from({ length: 3 },
      () => `| ${words[rand(20)]} | ${rand(9999)} | ${words[rand(20)]} |`), '');
    if (kind === 3 || kind === 4) {
      const lang = langs[rand(langs.length)];
      lines.push('```' + lang, ...code[lang], '```', '');
    }
    lines.push(sentence() + ' ' + sentence(), '');
    const block = lines.join('\n');
    blocks.push(block);
    size += block.length + 1;
  }
  const text = `# Benchmark document\n\n${blocks.join('\n')}`;
  return text.slice(0, bytes).replace(/\s+$/, '') + '\nThe end of the document.';
}

function fixture(name, bytes) {
  const text = markdownDocument(bytes);
  return { name, text, lines: text.split('\n').length, firstLine: text.split('\n')[0] };
}

// ---- Server and browser -----------------------------------------------------------------------

function portOpen() {
  return new Promise((done) => {
    const socket = net.connect(8080, '127.0.0.1', () => { socket.destroy(); done(true); });
    socket.on('error', () => done(false));
  });
}

async function startServer() {
  const content = mkdtempSync(join(tmpdir(), 'kovo-bench-browser-'));
  const child = spawn(KOVO, ['-c', content, '--dav-guest'], { cwd: content, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((done) => child.on('exit', done));
  for (let i = 0; !(await portOpen()); i++) {
    if (child.exitCode !== null || i > 200) throw new Error(`server did not start (exit ${child.exitCode})`);
    await sleep(50);
  }
  return async () => {
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
    rmSync(content, { recursive: true, force: true });
  };
}

// A fresh context per measurement: cold cache, nothing left over from the previous one.
async function newPage(browser, files) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.route((url) => url.origin !== ORIGIN, (route) => {
    errors.push(`request outside the server: ${route.request().url()}`);
    return route.abort();
  });
  const listing = files.map((f) => ({ name: f.name, path: f.name, is_dir: false, size: f.text.length }));
  await page.route((url) => url.pathname === '/api/files',
    (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(listing) }));
  await page.route((url) => url.pathname === '/api/file', (route) => {
    const path = new URL(route.request().url()).searchParams.get('path');
    const file = files.find((f) => f.name === path);
    if (!file) return route.fulfill({ status: 404, body: '' });
    if (route.request().method() !== 'GET') return route.fulfill({ status: 200, body: '' });
    return route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: file.text });
  });
  // The CDN build on a page of its own, the file named by the query, the split preview as asked.
  await page.route((url) => url.pathname === '/bench-cdn.html', (route) => {
    const query = new URL(route.request().url()).searchParams;
    const path = query.get('file').replace(/[&"<]/g, '');
    return route.fulfill({
      status: 200,
      contentType: 'text/html',
      body: `<!DOCTYPE html><html><head><meta charset="utf-8"><script src="/editor-component.min.js" defer></script>
<style>html, body { margin: 0; height: 100%; } code-editor { height: 100vh; }</style></head>
<body><code-editor path="${path}"${query.get('preview') === 'true' ? ' preview="true"' : ''}></code-editor></body></html>`,
    });
  });
  return { page, errors, close: () => context.close() };
}

// ---- In the page ------------------------------------------------------------------------------

// Installed before the page's own scripts: sets or drops the preview attribute before the element
// upgrades, then watches for the file (`watch`, callable again later for a file opened after it):
// clicks its row once the listing shows it and stamps the first frame showing it. Times count from
// navigation start, or from the click when `fromClick`.
function watchLoad(initial) {
  const bench = { result: null };
  window.__bench = bench;
  document.addEventListener('readystatechange', () => {
    const el = document.querySelector('code-editor');
    if (document.readyState !== 'interactive' || !el || initial.preview === null) return;
    if (initial.preview) el.setAttribute('preview', 'true');
    else el.removeAttribute('preview');
  });
  const shows = (el, cfg) => {
    const cm = el?.editor ?? el?._editor;
    if (!cm || el.path !== cfg.file || cm.lineCount() !== cfg.lines) return false;
    const lines = el.shadowRoot.querySelectorAll('.CodeMirror-line');
    if (![...lines].some((line) => line.textContent === cfg.firstLine)) return false;
    const pane = el.shadowRoot.getElementById('preview');
    const hidden = pane.classList.contains('hidden') || pane.offsetWidth === 0;
    return !cfg.paneShown || (!hidden && pane.childElementCount > 0);
  };
  const finish = (cfg, start) => {
    const fetched = performance.getEntriesByType('resource')
      .filter((e) => e.name.includes(`/api/file?path=${encodeURIComponent(cfg.file)}`)).pop();
    bench.result = {
      shown: performance.now() - start,
      fetchStart: fetched ? fetched.startTime - start : null,
      fetched: fetched ? fetched.responseEnd - start : null,
    };
  };
  bench.watch = (cfg) => {
    bench.result = null;
    let start = 0;
    let clicked = !cfg.click;
    const tick = () => {
      const row = clicked ? null : document.querySelector(`#file-list .file-item[data-path="${cfg.file}"]`);
      if (row) {
        if (cfg.fromClick) start = performance.now();
        row.click();
        clicked = true;
      }
      if (!clicked || !shows(document.querySelector('code-editor'), cfg)) {
        requestAnimationFrame(tick);
        return;
      }
      // The message runs after this frame's layout and paint.
      const channel = new MessageChannel();
      channel.port1.onmessage = () => finish(cfg, start);
      channel.port2.postMessage(0);
    };
    requestAnimationFrame(tick);
  };
  bench.watch(initial);
}

// Puts the cursor at the end of `line` (the last line when null) and records every key from then on:
// its event time, when the edited line's DOM holds one more character, and the frame after that.
function watchTyping(line) {
  const el = document.querySelector('code-editor');
  const cm = el.editor ?? el._editor;
  const at = line ?? cm.lastLine();
  cm.focus();
  cm.setCursor({ line: at, ch: cm.getLine(at).length });
  cm.scrollIntoView(null, 200);
  const samples = [];
  // Who waits for the n-th key: answered when it is painted, so nothing polls the page meanwhile.
  const waiting = new Map();
  let pending = null;
  // The CDN build has no active-line mark, so the edited line is found by its text.
  const rendered = (want) => [...el.shadowRoot.querySelectorAll('.CodeMirror-line')]
    .some((node) => node.textContent.length === want.length && node.textContent === want);
  document.addEventListener('keydown', (event) => {
    pending = { key: event.timeStamp, line: cm.getCursor().line, want: cm.getLine(cm.getCursor().line).length + 1 };
  }, true);
  new MutationObserver(() => {
    if (!pending || pending.dom !== undefined) return;
    const text = cm.getLine(pending.line);
    if (text.length !== pending.want || !rendered(text)) return;
    const sample = pending;
    sample.dom = performance.now();
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => {
        sample.painted = performance.now();
        samples.push(sample);
        waiting.get(samples.length - 1)?.(sample);
      };
      channel.port2.postMessage(0);
    });
  }).observe(el.shadowRoot.querySelector('.CodeMirror-code'), { subtree: true, childList: true, characterData: true });
  window.__typing = {
    // Resolves once the n-th key (from 0) has been painted.
    painted: (n) => (samples.length > n ? Promise.resolve(samples[n]) : new Promise((done, fail) => {
      waiting.set(n, done);
      setTimeout(() => fail(new Error(`key ${n} never showed`)), 30000);
    })),
  };
}

// The line in the middle of the document that ends a paragraph, so typing there edits prose.
function middleLine(text) {
  const lines = text.split('\n');
  for (let i = Math.floor(lines.length / 2); i < lines.length; i++)
    if (/^[a-z*`[]/.test(lines[i]) && lines[i + 1] === '') return i;
  throw new Error('no paragraph after the middle');
}

// ---- Measurements -----------------------------------------------------------------------------

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

// `preview` true or false overrides the page's attribute, null keeps it; `shown` says whether the pane shows.
const watchFor = (file, how, extra = {}) => ({ file: file.name, lines: file.lines, firstLine: file.firstLine,
  preview: how.preview, paneShown: how.shown, click: how.page === '/', fromClick: false, ...extra });
const shown = (page) => page.waitForFunction(() => window.__bench.result, null, { timeout: 120000, polling: 50 });

// One page load of `file`; with `switch`, the other file is opened first and the time runs from the
// click that opens `file`.
async function loadOnce(browser, files, file, how) {
  const session = await newPage(browser, files);
  try {
    const { page } = session;
    const first = how.switch ? files.find((f) => f !== file) : file;
    await page.addInitScript(watchLoad, watchFor(first, how));
    await page.goto(how.page === '/' ? `${ORIGIN}/` : `${ORIGIN}/edit?file=${encodeURIComponent(file.name)}`);
    let result = await (await shown(page)).jsonValue();
    if (how.switch) {
      await page.evaluate((cfg) => window.__bench.watch(cfg), watchFor(file, how, { fromClick: true }));
      result = await (await shown(page)).jsonValue();
    }
    if (session.errors.length) throw new Error(session.errors.join('; '));
    return result;
  } finally {
    await session.close();
  }
}

async function measureLoad(browser, files, file, how) {
  const runs = [];
  for (let i = 0; i < RUNS; i++) runs.push(await loadOnce(browser, files, file, how));
  return {
    shown: median(runs.map((r) => r.shown)),
    fetchStart: median(runs.map((r) => r.fetchStart)),
    fetched: median(runs.map((r) => r.fetched)),
    afterFetch: median(runs.map((r) => r.shown - r.fetched)),
  };
}

const typingPage = {
  bundle: (file) => `${ORIGIN}/edit?file=${encodeURIComponent(file.name)}`,
  // Opening a Markdown file turns the CDN build's preview on; "hidden" switches it off again below.
  cdn: (file) => `${ORIGIN}/bench-cdn.html?file=${encodeURIComponent(file.name)}`,
};

const TRACE_CATEGORIES = ['devtools.timeline', 'disabled-by-default-devtools.timeline',
  'disabled-by-default-devtools.timeline.frame', 'blink', 'cc', 'v8.execute', 'input', 'benchmark', 'latencyInfo',
  'disabled-by-default-v8.cpu_profiler'];

async function measureTyping(browser, files, file, { build, preview, where }) {
  const session = await newPage(browser, files);
  try {
    const { page } = session;
    const cdnHidden = build === 'cdn' && !preview;
    await page.addInitScript(watchLoad, watchFor(file, { page: '/edit', preview: build === 'cdn' ? null : preview,
      shown: build === 'cdn' || preview }));
    await page.goto(typingPage[build](file));
    await shown(page);
    if (cdnHidden) await page.evaluate(() => document.querySelector('code-editor').togglePreview());
    await page.evaluate(watchTyping, where === 'middle' ? middleLine(file.text) : null);
    // Let the first highlighting and preview work after the jump settle before the first key.
    await sleep(1000);
    const keys = 'the quick brown fox jumps over the lazy dog ';
    const trace = opts.trace && join(opts.trace, `${build}-${file.name}-${preview ? 'shown' : 'hidden'}-${where}.json`);
    if (trace) await browser.startTracing(page, { path: trace, categories: TRACE_CATEGORIES });
    const samples = [];
    const started = Date.now();
    for (let n = 0; n < KEYS && Date.now() - started < TYPING_BUDGET_MS; n++) {
      await page.keyboard.type(keys[n % keys.length]);
      samples.push(await page.evaluate((i) => window.__typing.painted(i), n));
      await sleep(GAP_MS);
    }
    if (trace) await browser.stopTracing();
    if (session.errors.length) throw new Error(session.errors.join('; '));
    const painted = samples.map((s) => s.painted - s.key);
    return {
      keys: samples.length,
      median: median(painted),
      p95: percentile(painted, 95),
      max: Math.max(...painted),
      dom: median(samples.map((s) => s.dom - s.key)),
    };
  } finally {
    await session.close();
  }
}

// ---- Report -----------------------------------------------------------------------------------

const ms = (value) => (value === null || value === undefined ? '-' : `${value.toFixed(1)} ms`);

function printTable(title, head, rows) {
  const table = [head, ...rows];
  const widths = head.map((_, c) => Math.max(...table.map((row) => String(row[c]).length)));
  console.log(`\n${title}`);
  table.forEach((row, r) => {
    console.log(row.map((cell, c) => (c === 0 ? String(cell).padEnd(widths[c]) : String(cell).padStart(widths[c]))).join('  '));
    if (r === 0) console.log(widths.map((w) => '-'.repeat(w)).join('  '));
  });
}

const LOADS = [
  { label: '/edit?file=', page: '/edit', preview: null, shown: false },
  { label: '/edit?file= +preview', page: '/edit', preview: true, shown: true },
  { label: '/ then click', page: '/', preview: null, shown: true },
  { label: '/ then click -preview', page: '/', preview: false, shown: false },
  { label: '/, other file open, click *', page: '/', preview: null, shown: true, switch: true },
];

async function loadTable(browser, files) {
  const rows = [];
  for (const file of files) {
    for (const how of LOADS) {
      const r = await measureLoad(browser, files, file, how);
      rows.push([`${file.name} ${how.label}`, how.shown ? 'shown' : 'hidden', ms(r.shown), ms(r.fetchStart), ms(r.fetched),
        ms(r.afterFetch)]);
    }
  }
  printTable(`Loading (median of ${RUNS} runs, from navigation start; * from the click)`,
    ['case', 'preview', 'shown', 'fetch start', 'fetched', 'after fetch'], rows);
}

async function typingTable(browser, files) {
  const rows = [];
  const builds = opts.build ? [opts.build] : ['bundle', 'cdn'];
  for (const build of builds) for (const file of files.filter((f) => !opts.file || f.name === opts.file)) {
    for (const preview of [false, true]) {
      for (const where of ['end', 'middle']) {
        const r = await measureTyping(browser, files, file, { build, preview, where });
        rows.push([`${build} ${file.name} at the ${where}`, preview ? 'shown' : 'hidden', r.keys,
          ms(r.median), ms(r.p95), ms(r.max), ms(r.dom)]);
      }
    }
  }
  printTable(`Typing (key event to the next frame showing it, ${GAP_MS} ms between keys)`,
    ['case', 'preview', 'keys', 'median', 'p95', 'max', 'DOM median'], rows);
}

async function main() {
  if (enterNetns()) return;
  for (const needed of [KOVO, join(MODULES, 'playwright-core'), '/usr/bin/chromium'])
    if (!existsSync(needed)) throw new Error(`missing ${needed} (set KOVO_BIN / KOVO_NODE_MODULES)`);
  const { chromium } = createRequire(join(MODULES, '..', 'noop.js'))('playwright-core');
  const files = [fixture('big.md', 1048576), fixture('small.md', 10240)];
  console.log(`${loadAverage()} at the start`);
  const stopServer = await startServer();
  const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: CHROMIUM_ARGS });
  try {
    console.log(`Chromium ${browser.version()}; big.md ${files[0].text.length} bytes, ${files[0].lines} lines; `
      + `small.md ${files[1].text.length} bytes, ${files[1].lines} lines`);
    if (opts.only !== 'typing') await loadTable(browser, files);
    if (opts.only !== 'load') await typingTable(browser, files);
  } finally {
    await browser.close();
    await stopServer();
  }
  console.log(`\n${loadAverage()} at the end`);
}

await main();
