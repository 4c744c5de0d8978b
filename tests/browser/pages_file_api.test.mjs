// Both pages and both element builds against the real server started with --file-api, nothing faked:
// the lists show the content directory, and what the user saves is on disk byte for byte. The same
// flows once more behind Basic authentication.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { createRequire } from 'node:module';

import { cdn } from './cdn_support.mjs';
import { browserPage, openPage } from './pages_support.mjs';
import { origin } from './support.mjs';

const { chromium } = createRequire(join(process.env.KOVO_NODE_MODULES, '..', 'noop.js'))('playwright-core');

function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect(8080, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

// The binary with --file-api over a fresh content directory; `args` say how clients get in.
async function startServer(args) {
  const content = mkdtempSync(join(tmpdir(), 'kovo-file-api-'));
  const child = spawn(process.env.KOVO_BIN, ['-c', content, '--file-api', '--no-history', ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  for (let i = 0; i < 600 && !(await portOpen()); i++) {
    if (child.exitCode !== null) throw new Error(`server exited with ${child.exitCode}`);
    await sleep(50);
  }
  return {
    content,
    write: (name, text) => writeFileSync(join(content, name), text),
    read: (name) => readFileSync(join(content, name), 'utf8'),
    mkdir: (name) => mkdirSync(join(content, name), { recursive: true }),
    async stop() {
      child.kill('SIGTERM');
      await Promise.race([exited, sleep(5000)]);
      rmSync(content, { recursive: true, force: true });
    },
  };
}

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
});
after(async () => { await browser?.close(); });

const value = (page) => page.evaluate(() => document.getElementById('editor').getValue());
const hasValue = (page, text) => page.waitForFunction((t) => document.getElementById('editor').getValue() === t, text);
const rowNames = async (page) => (await browserPage.rows(page)).map((row) => row.title ?? row.text);

async function until(test, what) {
  for (let waited = 0; !(await test()); waited += 50) {
    if (waited > 30000) throw new Error(`${what} never happened`);
    await sleep(50);
  }
}

// Types at the end of the text and saves with Ctrl+S, as a user does.
async function typeAndSave(page, text) {
  await page.click('#editor .CodeMirror-lines');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
  await page.keyboard.press('Control+s');
  // Until the server has answered, the page counts the edits as unsaved and asks before it is left.
  await page.waitForFunction(() => !document.getElementById('editor').isDirty());
}

async function clickRow(page, path) {
  await page.click(`#file-list .file-item[data-path="${path.replace(/["\\]/g, '\\$&')}"]`);
}

function onDisk(server, name, text) {
  return until(() => { try { return server.read(name) === text; } catch { return false; } }, `${name} on disk`);
}

// The flows a person goes through on the file browser page and the single-file page; `context` opens
// each page with what the server asks of clients.
// A 1×1 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

function pageFlows(getServer, newContext) {
  const open = async (path) => openPage(browser, path, { context: await newContext() });

  it('lists the content directory, opens a folder with its breadcrumb and a file with its text', async () => {
    const server = getServer();
    server.mkdir('docs/notes');
    server.write('README.md', '# Read me\n');
    server.write('docs/plan.md', 'the plan\n');
    const s = await open('/');
    await browserPage.listed(s.page);
    assert.deepEqual(await rowNames(s.page), ['docs', 'README.md']);
    await clickRow(s.page, 'docs');
    await until(async () => (await rowNames(s.page)).includes('plan.md'), 'the folder listed');
    assert.deepEqual(await rowNames(s.page), ['notes', 'plan.md']);
    assert.deepEqual((await browserPage.crumbs(s.page)).filter((c) => c.link).map((c) => c.path), ['', 'docs']);
    await clickRow(s.page, 'docs/plan.md');
    await hasValue(s.page, 'the plan\n');
    await s.close();
    await s.context.close();
  });

  it('saves an edit with Ctrl+S byte for byte, and shows it after a reload', async () => {
    const server = getServer();
    server.write('edit.md', 'line one\n');
    const s = await open('/');
    await browserPage.listed(s.page);
    await clickRow(s.page, 'edit.md');
    await hasValue(s.page, 'line one\n');
    await typeAndSave(s.page, 'ünïcødé — 😀');
    await onDisk(server, 'edit.md', 'line one\nünïcødé — 😀');
    await s.page.reload();
    await browserPage.listed(s.page);
    await clickRow(s.page, 'edit.md');
    await hasValue(s.page, 'line one\nünïcødé — 😀');
    // The file's row shows its new size once the page hears of the save.
    await typeAndSave(s.page, '!');
    const saved = 'line one\nünïcødé — 😀!';
    await onDisk(server, 'edit.md', saved);
    const size = `${Buffer.byteLength(saved)} B`;
    await until(async () => (await browserPage.rows(s.page)).find((r) => r.path === 'edit.md')?.detail === size, 'new size');
    await s.close();
    await s.context.close();
  });

  it('creates new files from "+" and from "New" when they are saved', async () => {
    const server = getServer();
    server.mkdir('made');
    const s = await open('/');
    await browserPage.listed(s.page);
    await clickRow(s.page, 'made');
    await until(async () => (await browserPage.crumbs(s.page)).length === 3, 'the folder opened');
    await s.page.fill('#new-file-name', '  plus.md ');
    await s.page.click('#create-file');
    await until(async () => (await browserPage.editorPath(s.page)) === 'made/plus.md', 'the new path');
    await typeAndSave(s.page, 'from plus');
    await onDisk(server, 'made/plus.md', 'from plus');
    s.answers.push('from-new.md');
    await s.page.click('#btn-new');
    await until(async () => (await browserPage.editorPath(s.page)) === 'made/from-new.md', 'the new path');
    await hasValue(s.page, '');
    // The bundle build's save(), as a host script calls it.
    await s.page.click('#editor .CodeMirror-lines');
    await s.page.keyboard.type('from new!');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), true);
    assert.equal(server.read('made/from-new.md'), 'from new!');
    await until(async () => (await rowNames(s.page)).includes('from-new.md'), 'the new file listed');
    await s.close();
    await s.context.close();
  });

  it('round-trips names with spaces, Unicode, "%", "#", "+" and "&"', async () => {
    const server = getServer();
    server.mkdir('odd names');
    const names = ['with space.md', 'ünï €.md', '100%.md', '%41.md', '#tag.md', 'a+b.md', 'x&y=z.md'];
    for (const name of names) server.write(`odd names/${name}`, `text of ${name}`);
    const s = await open('/');
    await browserPage.listed(s.page);
    await clickRow(s.page, 'odd names');
    await until(async () => (await rowNames(s.page)).length === names.length, 'the folder listed');
    for (const name of names) {
      const path = `odd names/${name}`;
      await clickRow(s.page, path);
      await hasValue(s.page, `text of ${name}`);
      await typeAndSave(s.page, '.');
      await onDisk(server, path, `text of ${name}.`);
    }
    assert.deepEqual((await rowNames(s.page)).sort(), [...names].sort());
    await s.close();
    await s.context.close();
  });

  it('the single-file page loads and saves the file its address names', async () => {
    const server = getServer();
    server.mkdir('docs');
    server.write('docs/a b+c.md', 'single\n');
    const s = await open(`/edit?file=${encodeURIComponent('docs/a b+c.md')}`);
    await hasValue(s.page, 'single\n');
    await typeAndSave(s.page, 'saved');
    await onDisk(server, 'docs/a b+c.md', 'single\nsaved');
    await s.page.waitForFunction(() => document.getElementById('file-title').textContent === 'docs/a b+c.md ✓');
    await s.close();
    await s.context.close();
    const fresh = await open('/edit?file=docs/new+one.md');  // a missing file opens empty and is created on save
    assert.equal(await value(fresh.page), '');
    await typeAndSave(fresh.page, 'created');
    await onDisk(server, 'docs/new one.md', 'created');
    await fresh.close();
    await fresh.context.close();
  });

  it('shows a note\'s picture from its own folder, through the same access checks', async () => {
    const server = getServer();
    server.mkdir('notes/pics');
    server.write('notes/pics/dot.png', PNG);
    server.write('notes/pic.md', '![dot](pics/dot.png)');
    const s = await open('/?file=notes/pic.md');
    await s.page.waitForFunction(() => document.getElementById('editor').shadowRoot.querySelector('#preview img')?.naturalWidth === 1);
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').shadowRoot.querySelector('#preview img').getAttribute('src')),
      '/dav/notes/pics/dot.png');
    await s.close();
    await s.context.close();
  });
}

// A page of the server holding one CDN-build element for `path` (the page is the test's; the API is real).
async function openCdnEditor(context, path) {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.route(`${origin}/cdn-test.html`, (route) => route.fulfill({
    contentType: 'text/html',
    body: `<!DOCTYPE html><html><head><meta charset="utf-8"><script src="/editor-component.min.js" defer></script>
</head><body><code-editor api-url="/api/file" path="${path}"></code-editor></body></html>`,
  }));
  await page.goto(`${origin}/cdn-test.html`);
  await page.waitForFunction(() => document.querySelector('code-editor')._editor);
  return { page, errors };
}

function cdnFlow(getServer, newContext) {
  it('the CDN build saves, and shows the reason of a refused save', async () => {
    const server = getServer();
    const context = await newContext();
    const refused = await openCdnEditor(context, 'missing/x.md');
    await cdn.status(refused.page, 'New file - will be created on save');
    await cdn.append(refused.page, 'text');
    await cdn.call(refused.page, 'saveFile');
    await cdn.status(refused.page, 'Failed to save file: The folder does not exist');
    server.mkdir('present');
    server.write('present/y.md', 'old ');
    const saved = await openCdnEditor(context, 'present/y.md');
    await cdn.status(saved.page, 'File loaded successfully');
    await cdn.append(saved.page, 'cdn text');
    await cdn.call(saved.page, 'saveFile');
    await cdn.status(saved.page, 'File saved successfully');
    assert.equal(server.read('present/y.md'), 'old cdn text');
    assert.deepEqual([...refused.errors, ...saved.errors], []);
    await context.close();
  });
}

describe('with guest access', () => {
  let server;
  before(async () => { server = await startServer(['--dav-guest']); });
  after(async () => { await server?.stop(); });

  pageFlows(() => server, () => browser.newContext({ colorScheme: 'light' }));
  cdnFlow(() => server, () => browser.newContext({ colorScheme: 'light' }));

});

describe('behind Basic authentication', () => {
  let server;
  before(async () => { server = await startServer(['--dav-user', 'editor', '--dav-pass', 'p:ss wörd']); });
  after(async () => { await server?.stop(); });

  const withCredentials = () => browser.newContext({
    colorScheme: 'light', httpCredentials: { username: 'editor', password: 'p:ss wörd' },
  });
  pageFlows(() => server, withCredentials);
  cdnFlow(() => server, withCredentials);

  it('with a wrong password nothing is listed, opened or saved', async () => {
    server.write('secret.md', 'hidden');
    const context = await browser.newContext({ httpCredentials: { username: 'editor', password: 'wrong' } });
    const s = await openPage(browser, '/', { context });
    await browserPage.listed(s.page);
    assert.deepEqual((await browserPage.rows(s.page)).map((r) => r.text), ['Error loading files']);
    const answers = await s.page.evaluate(async () => [
      (await fetch('/api/file?path=secret.md')).status,
      (await fetch('/api/file?path=secret.md', { method: 'POST', body: 'overwritten' })).status,
    ]);
    assert.deepEqual(answers, [401, 401]);
    assert.equal(server.read('secret.md'), 'hidden');
    await s.close();
    await context.close();
  });
});
