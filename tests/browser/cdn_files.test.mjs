// The CDN build's file handling: loads and saves through the file API, their status messages,
// the "file-saved" event, autosave 1500 ms after the last change, and saves bound to their file.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { cdn, openCdnPage, waitFor } from './cdn_support.mjs';
import { FakeService, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const statusField = (page) => page.evaluate(() => {
  const root = document.querySelector('code-editor').shadowRoot;
  const field = root.getElementById('status-file');
  return { text: field.textContent, className: field.className, dirty: root.getElementById('status-dirty').style.display };
});

// A file API holding `files`; saves answer `save(entry)` (200 by default) and are stored.
function fileApi(files = {}, save = () => ({ status: 200, body: '' })) {
  return new FakeService((entry) => {
    const path = new URL(entry.url).searchParams.get('path');
    if (entry.method === 'GET') {
      return path in files ? { status: 200, contentType: 'text/plain', body: files[path] } : { status: 404, body: 'Not found' };
    }
    const answer = save(entry);
    if (answer?.status === 200) files[path] = entry.body;
    return answer;
  });
}

describe('loading', () => {
  const answers = [
    { name: 'a stored file', answer: { status: 200, body: 'stored text' }, text: 'stored text',
      status: { text: 'File loaded successfully', className: 'success-indicator' } },
    { name: 'a missing file', answer: { status: 404, body: 'Not found' }, text: '',
      status: { text: 'New file - will be created on save', className: '' } },
    { name: 'a refused load', answer: { status: 500, body: 'broken' }, text: '',
      status: { text: 'Failed to load file: HTTP 500: Internal Server Error', className: 'error-indicator' } },
  ];
  for (const c of answers) {
    it(`shows ${c.name}`, async () => {
      const api = new FakeService(() => c.answer);
      const session = await openCdnPage(suite.browser, { attrs: { path: 'dir/my file.json' }, fileApi: api, clock: true });
      const { page } = session;
      await cdn.status(page, c.status.text);
      const request = await api.request(0);
      assert.equal(request.method, 'GET');
      assert.equal(request.query, '?path=dir%2Fmy%20file.json');
      assert.equal(request.headers.accept, 'text/plain');
      assert.equal(await cdn.value(page), c.text);
      assert.deepEqual(await statusField(page), { ...c.status, dirty: 'none' });
      assert.equal(await cdn.text(page, 'status-mode'), 'javascript');
      if (c.status.className === 'error-indicator') assert.ok(session.consoleLines.includes(`CodeEditor: ${c.status.text}`));
      // A styled message gives way to the file name after three seconds.
      await page.clock.runFor(3000);
      assert.deepEqual(await statusField(page), { text: 'dir/my file.json', className: '', dirty: 'none' });
      await session.close();
    });
  }

  it('opens the split preview for Markdown files only', async () => {
    const api = fileApi({ 'a.md': '# A', 'b.txt': 'b', 'c.markdown': 'c' });
    const session = await openCdnPage(suite.browser, { attrs: { path: 'b.txt' }, fileApi: api });
    const { page } = session;
    const layout = () => page.evaluate(() => document.querySelector('code-editor').shadowRoot.getElementById('main-content').className);
    await cdn.status(page, 'File loaded successfully');
    assert.equal(await layout(), 'main-content editor-only');
    await page.evaluate(() => { document.querySelector('code-editor').path = 'a.md'; });
    await waitFor(page, () => document.querySelector('code-editor').getValue() === '# A');
    assert.equal(await layout(), 'main-content split');
    assert.deepEqual(await cdn.classes(page, 'btn-preview'), ['active']);
    await page.evaluate(() => document.querySelector('code-editor').togglePreview());
    await page.evaluate(() => { document.querySelector('code-editor').path = 'b.txt'; });
    await waitFor(page, () => document.querySelector('code-editor').getValue() === 'b');
    assert.equal(await layout(), 'main-content editor-only');
    await session.close();
  });

  it('drops the answer of a load that another path overtook', async () => {
    let slow;
    const api = new FakeService((entry) => {
      if (entry.query === '?path=old.txt') { slow = entry; return undefined; }
      return { status: 200, body: 'new text' };
    });
    const session = await openCdnPage(suite.browser, { attrs: { path: 'old.txt' }, fileApi: api });
    const { page } = session;
    await api.request(0);
    await page.evaluate(() => { document.querySelector('code-editor').path = 'new.txt'; });
    await cdn.status(page, 'File loaded successfully');
    await slow.fulfill({ status: 200, body: 'old text' });
    await page.waitForTimeout(200);
    assert.equal(await cdn.value(page), 'new text');
    await session.close();
  });
});

describe('saving', () => {
  const refusals = [
    { name: 'an empty refusal', answer: { status: 500, body: '' }, reason: 'HTTP 500' },
    { name: 'a refusal with a body', answer: { status: 403, body: 'Access denied' }, reason: 'Access denied' },
    { name: 'a network error', answer: 'abort', reason: 'Failed to fetch' },
  ];
  for (const c of refusals) {
    it(`reports ${c.name} and stays dirty`, async () => {
      const api = new FakeService((entry) => (entry.method === 'GET' ? { status: 404, body: '' } : c.answer));
      if (c.answer === 'abort') {
        const handle = api.handle.bind(api);
        api.handle = (route) => (route.request().method() === 'POST' ? route.abort() : handle(route));
      }
      const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api });
      const { page } = session;
      await cdn.status(page, 'New file - will be created on save');
      await cdn.append(page, 'text');
      await cdn.call(page, 'saveFile');
      assert.deepEqual(await statusField(page), { text: `Failed to save file: ${c.reason}`, className: 'error-indicator', dirty: 'inline' });
      assert.equal(await cdn.call(page, 'isDirty'), true);
      assert.deepEqual(await cdn.events(page, 'file-saved'), []);
      await session.close();
    });
  }

  it('creates a missing file with a POST of the whole text and reports it', async () => {
    const files = {};
    const api = fileApi(files);
    const session = await openCdnPage(suite.browser, { attrs: { path: 'notes/new.md' }, fileApi: api });
    const { page } = session;
    await cdn.status(page, 'New file - will be created on save');
    await cdn.append(page, 'hello\nworld');
    await cdn.call(page, 'saveFile');
    const post = api.requests.find((r) => r.method === 'POST');
    assert.equal(post.query, '?path=notes%2Fnew.md');
    assert.equal(post.headers['content-type'], 'text/plain');
    assert.equal(post.body, 'hello\nworld');
    assert.deepEqual(await statusField(page), { text: 'File saved successfully', className: 'success-indicator', dirty: 'none' });
    assert.deepEqual(await cdn.events(page, 'file-saved'), [{ path: 'notes/new.md', content: 'hello\nworld' }]);
    await session.close();
  });

  const refusedEarly = [
    { name: 'without a path', attrs: {}, refused: [], message: 'No file path specified' },
    { name: 'before the editor exists', attrs: { path: 'a.txt' }, refused: ['/vendor/dompurify/3.0.8/purify.min.js'],
      message: 'Editor not initialized' },
  ];
  for (const c of refusedEarly) {
    it(`refuses to save ${c.name}`, async () => {
      const api = fileApi();
      const session = await openCdnPage(suite.browser, { attrs: c.attrs, fileApi: api, refused: c.refused, ready: false });
      const { page } = session;
      await waitFor(page, () => document.querySelector('code-editor').shadowRoot.querySelectorAll('link').length === 5);
      await page.locator('code-editor #btn-save').click();
      assert.deepEqual(await statusField(page), { text: c.message, className: 'error-indicator', dirty: 'none' });
      assert.equal(api.requests.length, 0);
      await session.close();
    });
  }

  it('saves on Ctrl+S and Meta+S but not on Shift+Ctrl+S', async () => {
    const api = fileApi({ 'a.txt': 'a' });
    const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await page.locator('code-editor .CodeMirror').click();
    await page.keyboard.press('Shift+Control+S');
    assert.equal(await api.settledCount(), 1);
    await page.keyboard.press('Control+s');
    await api.request(1);
    await page.keyboard.press('Meta+s');
    await api.request(2);
    assert.deepEqual(api.requests.map((r) => r.method), ['GET', 'POST', 'POST']);
    await session.close();
  });

  it('keeps edits typed while a save was on its way unsaved', async () => {
    let held;
    const api = new FakeService((entry) => {
      if (entry.method === 'GET') return { status: 200, body: 'a' };
      held = entry;
      return undefined;
    });
    const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await cdn.append(page, 'b');
    const saving = cdn.call(page, 'saveFile');
    await api.request(1);
    await cdn.append(page, 'c');
    await held.fulfill({ status: 200, body: '' });
    await saving;
    assert.equal(await cdn.call(page, 'isDirty'), true);
    assert.deepEqual(await cdn.events(page, 'file-saved'), [{ path: 'a.txt', content: 'ab' }]);
    await session.close();
  });
});

describe('autosave', () => {
  it('saves 1500 ms after the last change of a burst', async () => {
    const api = fileApi({ 'a.txt': 'start' });
    const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await page.clock.runFor(2000);
    for (const letter of ['x', 'y', 'z']) {
      await cdn.append(page, letter);
      await page.clock.runFor(1000);
    }
    assert.equal(await api.settledCount(), 1);
    await page.clock.runFor(499);
    assert.equal(await api.settledCount(), 1);
    await page.clock.runFor(1);
    assert.equal((await api.request(1)).body, 'startxyz');
    await waitFor(page, () => !document.querySelector('code-editor').isDirty());
    await page.clock.runFor(5000);
    assert.equal(await api.settledCount(), 2);
    await session.close();
  });

  it('follows setValue on a connected element with a path', async () => {
    const api = fileApi({ 'a.txt': 'start' });
    const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await cdn.call(page, 'setValue', 'given');
    assert.equal(await cdn.call(page, 'isDirty'), true);
    await page.clock.runFor(1500);
    assert.equal((await api.request(1)).body, 'given');
    await session.close();
  });

  it('does nothing once the path is emptied', async () => {
    const api = fileApi({ 'a.txt': 'start' });
    const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await page.evaluate(() => { document.querySelector('code-editor').path = ''; });
    await cdn.append(page, ' more');
    await page.clock.runFor(5000);
    assert.equal(await api.settledCount(), 1);
    await cdn.call(page, 'saveFile');
    assert.equal((await statusField(page)).text, 'No file path specified');
    await session.close();
  });

  it('stores pending edits under their own file when the path changes, never under the new one', async () => {
    const files = { 'a.txt': 'A', 'b.txt': 'B' };
    const api = fileApi(files);
    const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await cdn.append(page, ' edited');
    await page.evaluate(() => { document.querySelector('code-editor').path = 'b.txt'; });
    await waitFor(page, () => document.querySelector('code-editor').getValue() === 'B');
    await page.clock.runFor(5000);
    await api.settledCount();
    assert.deepEqual(files, { 'a.txt': 'A edited', 'b.txt': 'B' });
    await session.close();
  });

  it('does not autosave over a file whose load failed', async () => {
    const api = new FakeService((entry) => (entry.query === '?path=a.txt'
      ? { status: 200, body: 'A' }
      : entry.method === 'GET' ? { status: 500, body: '' } : { status: 200, body: '' }));
    const session = await openCdnPage(suite.browser, { attrs: { path: 'a.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await page.evaluate(() => { document.querySelector('code-editor').path = 'b.txt'; });
    await cdn.status(page, 'Failed to load file: HTTP 500: Internal Server Error');
    await cdn.append(page, ' typed');
    await page.clock.runFor(5000);
    assert.deepEqual(api.requests.map((r) => `${r.method} ${r.query}`), ['GET ?path=a.txt', 'GET ?path=b.txt']);
    await session.close();
  });
});
