// A hostile page in a real browser: a second origin (a small page server on 127.0.0.2:9000) tries to
// read, list, write and delete the user's files, in guest and in Basic mode; a rebound DNS name points
// at the server; an HTML file from the content directory tries to run as the server's origin.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { portOpen } from './support.mjs';

const modules = process.env.KOVO_NODE_MODULES;
if (!process.env.KOVO_BIN || !modules) throw new Error('set KOVO_BIN and KOVO_NODE_MODULES');
const { chromium } = createRequire(join(modules, '..', 'noop.js'))('playwright-core');

const server = 'http://127.0.0.1:8080';
const foreign = 'http://127.0.0.2:9000';
const password = 'pa55:word';
const basic = `Basic ${Buffer.from(`admin:${password}`).toString('base64')}`;

let browser;
let pageServer;
before(async () => {
  pageServer = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!DOCTYPE html><title>elsewhere</title><p>another origin</p>');
  });
  await new Promise((resolve) => pageServer.listen(9000, '127.0.0.2', resolve));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    // rebind.example stands for an attacker's name whose DNS answer was switched to 127.0.0.1.
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--host-resolver-rules=MAP rebind.example 127.0.0.1'],
  });
});
after(async () => {
  await browser?.close();
  await new Promise((resolve) => pageServer?.close(resolve));
});

// The real server with `args` over a fresh content directory holding secret.txt; stopped by `run`'s end.
async function withServer(args, run) {
  const content = mkdtempSync(join(tmpdir(), 'kovo-security-'));
  writeFileSync(join(content, 'secret.txt'), 'the secret');
  const child = spawn(process.env.KOVO_BIN, ['-c', content, '--no-history', ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  try {
    for (let i = 0; i < 600 && !(await portOpen()); i++) {
      if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
      await sleep(50);
    }
    await run({
      text: (name) => readFileSync(join(content, name), 'utf8'),
      exists: (name) => existsSync(join(content, name)),
      write: (name, text) => writeFileSync(join(content, name), text),
      remove: (name) => rmSync(join(content, name), { force: true }),
    });
  } finally {
    child.kill('SIGTERM');
    await Promise.race([exited, sleep(5000)]);
    rmSync(content, { recursive: true, force: true });
  }
}

async function openPage(url) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const response = await page.goto(url);
  return { page, response, close: () => context.close() };
}

// From the page: list, load and save over the editor's API, then read, list, write and delete over
// /dav; each request's status (or "blocked" when the browser itself refused it) and the bodies read.
function tryEverything(page, headers = {}) {
  return page.evaluate(async ({ base, headers }) => {
    const attempt = async (method, path, body, extra = {}) => {
      try {
        const res = await fetch(base + path, { method, body, headers: { ...headers, ...extra } });
        return { status: res.status, text: await res.text() };
      } catch (e) {
        return { status: 'blocked', text: String(e) };
      }
    };
    return {
      apiList: await attempt('GET', '/api/files'),
      apiLoad: await attempt('GET', '/api/file?path=secret.txt'),
      apiSave: await attempt('POST', '/api/file?path=api.txt', 'saved'),
      read: await attempt('GET', '/dav/secret.txt'),
      list: await attempt('PROPFIND', '/dav/', undefined, { depth: '1' }),
      write: await attempt('PUT', '/dav/secret.txt', 'overwritten'),
      create: await attempt('PUT', '/dav/planted.txt', 'planted'),
      remove: await attempt('DELETE', '/dav/secret.txt'),
    };
  }, { base: server, headers });
}

describe('another origin', () => {
  const modes = [
    { name: 'guest', args: ['--dav-guest', '--file-api'], headers: {} },
    { name: 'Basic', args: ['--dav-pass', password, '--file-api'], headers: { authorization: basic } },
  ];
  for (const mode of modes) {
    it(`can neither read, list, write nor delete in ${mode.name} mode`, async () => {
      await withServer(mode.args, async (disk) => {
        const { page, close } = await openPage(`${foreign}/`);
        const got = await tryEverything(page, mode.headers);
        for (const [what, { status, text }] of Object.entries(got)) {
          assert.equal(status, 403, `${what}: ${text}`);
          assert.equal(text, 'Origin not allowed', what);
        }
        assert.equal(disk.text('secret.txt'), 'the secret');
        assert.equal(disk.exists('planted.txt'), false);
        assert.equal(disk.exists('api.txt'), false);
        await close();
      });
    });

    it(`can when --allow-origin names it, in ${mode.name} mode`, async () => {
      await withServer([...mode.args, '--allow-origin', foreign], async (disk) => {
        const { page, close } = await openPage(`${foreign}/`);
        const got = await tryEverything(page, mode.headers);
        assert.equal(got.apiList.status, 200);
        assert.match(got.apiList.text, /"secret\.txt"/);
        assert.deepEqual(got.apiLoad, { status: 200, text: 'the secret' });
        assert.deepEqual(got.apiSave, { status: 201, text: 'Saved' });
        assert.equal(disk.text('api.txt'), 'saved');
        assert.deepEqual(got.read, { status: 200, text: 'the secret' });
        assert.equal(got.list.status, 207);
        assert.match(got.list.text, /secret\.txt/);
        assert.equal(got.write.status, 204);
        assert.equal(got.create.status, 201);
        assert.equal(got.remove.status, 204);
        assert.equal(disk.exists('secret.txt'), false);
        assert.equal(disk.text('planted.txt'), 'planted');
        await close();
      });
    });
  }

  it('cannot guess the password: refused before authentication', async () => {
    await withServer(['--dav-pass', password], async () => {
      const { page, close } = await openPage(`${foreign}/`);
      const statuses = await page.evaluate(async (base) => {
        const seen = new Set();
        for (let i = 0; i < 30; i++) {
          const guess = `Basic ${btoa(`admin:guess${i}`)}`;
          seen.add((await fetch(`${base}/dav/secret.txt`, { headers: { authorization: guess } })).status);
        }
        return [...seen];
      }, server);
      assert.deepEqual(statuses, [403]);
      await close();
    });
  });
});

describe('a page of another origin with deep paths in its images', () => {
  it('gets 414 for each, and the server answers afterwards', async () => {
    await withServer(['--dav-guest', '--file-api'], async () => {
      const { page, close } = await openPage(`${foreign}/`);
      const deep = 'a/'.repeat(30000);
      const sources = [`${server}/dav/${deep}`, `${server}/api/file?path=${'a%2F'.repeat(30000)}`,
        `${server}/dav/${'a/'.repeat(4000)}`, `${server}/api/files?path=${'a/'.repeat(300)}`];
      // Each answer's status, or the browser's reason for dropping it: a plain-text 414 reaches an image
      // only as "blocked by ORB", which still tells that the server answered (a crash shows as no answer).
      const outcomes = new Map();
      page.on('response', (response) => outcomes.set(response.url(), response.status()));
      page.on('requestfailed', (request) => outcomes.set(request.url(), request.failure()?.errorText));
      // An image sends no "origin": only the path's bounds stand between it and the server.
      await page.evaluate((urls) => Promise.all(urls.map((src) => new Promise((resolve) => {
        const img = document.createElement('img');
        img.onload = img.onerror = resolve;
        img.src = src;
        document.body.append(img);
      }))), sources);
      for (const src of sources) assert.match(String(outcomes.get(src)), /^(414|net::ERR_BLOCKED_BY_ORB)$/, src.slice(0, 60));
      assert.ok(sources.some((src) => outcomes.get(src) === 414));
      const after = await fetch(`${server}/dav/secret.txt`);
      assert.equal(after.status, 200);
      assert.equal(await after.text(), 'the secret');
      await close();
    });
  });
});

describe('the server\'s own pages', () => {
  it('still read, list, write and delete from their own origin', async () => {
    await withServer(['--dav-guest'], async (disk) => {
      for (const base of [server, 'http://localhost:8080']) {
        disk.write('secret.txt', 'the secret');
        const { page, response, close } = await openPage(`${base}/`);
        assert.equal(response.status(), 200);
        disk.remove('own.txt');
        const got = await page.evaluate(async () => {
          const status = async (method, path, body) => (await fetch(path, { method, body })).status;
          return [await status('PUT', '/dav/own.txt', 'mine'), await status('GET', '/dav/secret.txt'),
            await status('PROPFIND', '/dav/'), await status('DELETE', '/dav/secret.txt')];
        });
        assert.deepEqual(got, [201, 200, 207, 204], base);
        assert.equal(disk.text('own.txt'), 'mine');
        await close();
      }
    });
  });
});

describe('a rebound DNS name', () => {
  it('is refused, and accepted once --allow-host names it', async () => {
    await withServer(['--dav-guest'], async (disk) => {
      const { page, response, close } = await openPage('http://rebind.example:8080/');
      assert.equal(response.status(), 403);
      assert.equal(await page.textContent('body'), 'Host not allowed');
      const put = await page.evaluate(async () => (await fetch('/dav/secret.txt', { method: 'PUT', body: 'x' })).status);
      assert.equal(put, 403);
      assert.equal(disk.text('secret.txt'), 'the secret');
      await close();
    });
    await withServer(['--dav-guest', '--allow-host', 'rebind.example'], async (disk) => {
      const { page, response, close } = await openPage('http://rebind.example:8080/');
      assert.equal(response.status(), 200);
      const put = await page.evaluate(async () => (await fetch('/dav/secret.txt', { method: 'PUT', body: 'x' })).status);
      assert.equal(put, 204);
      assert.equal(disk.text('secret.txt'), 'x');
      await close();
    });
  });
});

describe('an HTML file in the content directory', () => {
  it('renders without running its script, over WebDAV and over the file API', async () => {
    await withServer(['--dav-guest', '--file-api'], async (disk) => {
      disk.write('shared-note.html', `<!DOCTYPE html><title>note</title><p id="text">shared note</p>
<script>
  document.title = 'script ran';
  fetch('/dav/secret.txt', { method: 'PUT', body: 'overwritten' });
  fetch('/dav/beacon.txt');
</script>`);
      // WebDAV sends it as HTML, sandboxed; the file API as plain text, sandboxed too.
      for (const [address, title] of [['/dav/shared-note.html', 'note'], ['/api/file?path=shared-note.html', '']]) {
        const context = await browser.newContext();
        const page = await context.newPage();
        const asked = [];
        page.on('request', (request) => asked.push(request.url()));
        const response = await page.goto(server + address);
        assert.equal(response.status(), 200);
        assert.match(await page.textContent('body'), /shared note/);
        await sleep(500);
        assert.equal(await page.title(), title, address);
        assert.deepEqual(asked, [server + address]);
        assert.equal(disk.text('secret.txt'), 'the secret');
        await context.close();
      }
    });
  });
});
