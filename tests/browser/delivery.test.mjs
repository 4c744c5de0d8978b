// A first run and what the browser receives: the server started on a content directory that does
// not exist yet makes it, and the page saves into it; Chromium gets the embedded files compressed,
// decoding to their sources, and revalidates them with 304s.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { browserPage, openPage } from './pages_support.mjs';
import { launchBrowser, origin, portOpen } from './support.mjs';

// name -> source bytes of every embedded file, from the list the build wrote beside the binary.
function sources() {
  const manifest = join(dirname(process.env.KOVO_BIN), 'generated', 'embedded_files.txt');
  return new Map(readFileSync(manifest, 'utf8').trim().split('\n').map((line) => {
    const [name, path] = line.split('\t');
    return [name, readFileSync(path)];
  }));
}

async function until(test, what) {
  for (let waited = 0; !(await test()); waited += 50) {
    if (waited > 30000) throw new Error(`${what} never happened`);
    await sleep(50);
  }
}

const home = mkdtempSync(join(tmpdir(), 'kovo-first-run-'));
const content = join(home, 'Documents', 'notes');  // neither folder exists yet
let server;
let banner = '';
let browser;

before(async () => {
  server = spawn(process.env.KOVO_BIN, ['-c', content, '--dav-guest', '--file-api'],
    { cwd: home, env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'inherit'] });
  server.stdout.on('data', (chunk) => { banner += chunk; });
  for (let i = 0; i < 600 && !(await portOpen()); i++) {
    if (server.exitCode !== null) throw new Error(`server exited with ${server.exitCode}`);
    await sleep(50);
  }
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
  rmSync(home, { recursive: true, force: true });
});

describe('first run', () => {
  it('makes the missing content directory, and the page lists it and saves a new file into it', async () => {
    assert.match(banner, new RegExp(`\nContent directory: ${content} \\(created\\)\n`));
    const s = await openPage(browser, '/');
    await browserPage.listed(s.page);
    assert.ok(!(await s.page.textContent('#file-list')).includes('Error'), await s.page.textContent('#file-list'));
    await s.page.fill('#new-file-name', 'first.md');
    await s.page.click('#create-file');
    await until(async () => (await browserPage.editorPath(s.page)) === 'first.md', 'the new path');
    await s.page.click('#editor .CodeMirror-lines');
    await s.page.keyboard.type('# My first note');
    await s.page.keyboard.press('Control+s');
    await until(() => { try { return readFileSync(join(content, 'first.md'), 'utf8') === '# My first note'; } catch { return false; } },
      'the file on disk');
    await until(async () => (await browserPage.rows(s.page)).some((row) => row.path === 'first.md'), 'the file listed');
    await s.close();
    await s.context.close();
  });
});

describe('delivery to the browser', () => {
  it('sends every file the pages load Brotli-compressed, each decoding to its source', async () => {
    const files = sources();
    for (const path of ['/', '/edit?file=first.md']) {
      const context = await browser.newContext();
      const page = await context.newPage();
      const seen = [];
      page.on('response', (res) => seen.push(res));
      await page.goto(`${origin}${path}`);
      await page.waitForFunction(() => document.getElementById('editor')?.editor);
      const embedded = seen.filter((res) => !new URL(res.url()).pathname.startsWith('/api/'));
      assert.ok(embedded.length >= 5, `${embedded.length} files`);
      for (const res of embedded) {
        const url = new URL(res.url());
        const name = { '/': 'index.html', '/edit': 'index2.html' }[url.pathname] ?? url.pathname.slice(1);
        const headers = await res.allHeaders();
        assert.equal(headers['content-encoding'], 'br', name);
        assert.match(headers.etag, /^"[0-9a-f]{16}-br"$/, name);
        assert.ok((await res.body()).equals(files.get(name)), `${name} decodes to its source`);
      }
      await context.close();
    }
  });

  it('on a reload asks again only for the page, with the tag of the form it got, and the server answers 304', async () => {
    const s = await openPage(browser, '/edit?file=first.md');
    const tag = await s.page.evaluate(async () => (await fetch('/edit?file=first.md', { cache: 'only-if-cached', mode: 'same-origin' })).headers.get('etag'));
    // What went over the wire: the page's own events show a renewed answer as the cached 200.
    const cdp = await s.context.newCDPSession(s.page);
    await cdp.send('Network.enable');
    const wire = new Map();
    const note = (id, facts) => wire.set(id, { ...wire.get(id), ...facts });
    cdp.on('Network.requestWillBeSent', (e) => note(e.requestId, { path: new URL(e.request.url).pathname }));
    cdp.on('Network.requestWillBeSentExtraInfo', (e) => note(e.requestId, { sent: e.headers }));
    cdp.on('Network.responseReceivedExtraInfo', (e) => note(e.requestId, { status: e.statusCode }));
    await s.page.reload();
    await s.page.waitForFunction(() => document.getElementById('editor')?.editor);
    await until(() => [...wire.values()].some((w) => w.path === '/api/file' && w.status), 'the file loaded');
    // Requests answered from the browser's cache never reach the network, so they have no headers sent.
    // The editor's API calls (the file, its change feed, the search index's state) are not files of the page.
    const asked = [...wire.values()].filter((w) => w.sent).map((w) => [w.path, w.status, w.sent['If-None-Match']]);
    assert.deepEqual(asked.filter(([path]) => !path.startsWith('/api/')), [['/edit', 304, tag]]);
    await s.close();
    await s.context.close();
  });
});
