// The CDN build's file handling against the server's own file API: loads and saves (checked on
// disk), their status messages, the "file-saved" event, autosave 1500 ms after the last change, and
// saves bound to their file.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { cdn, openCdnPage, waitFor } from './cdn_support.mjs';
import { ServiceLog, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const statusField = (page) => page.evaluate(() => {
  const root = document.querySelector('code-editor').shadowRoot;
  const field = root.getElementById('status-file');
  return { text: field.textContent, className: field.className, dirty: root.getElementById('status-dirty').style.display };
});

// Resolves once the element has reported `n` saves done, each answered by the server.
const savedCount = (page, n) => waitFor(page, (count) => window.__events.filter((e) => e.type === 'file-saved').length === count, n);

describe('loading', () => {
  const answers = [
    { name: 'a stored file', path: 'dir/my file.json', query: '?path=dir%2Fmy%20file.json',
      setup: (path) => suite.content.write(path, 'stored text'), text: 'stored text',
      status: { text: 'File loaded successfully', className: 'success-indicator' } },
    { name: 'a missing file', path: 'dir/no file.json', query: '?path=dir%2Fno%20file.json', setup: () => {}, text: '',
      status: { text: 'New file - will be created on save', className: '' } },
    // The server refuses to load a folder (409), never answering 404 for it.
    { name: 'a refused load', path: 'dir/a folder.json', query: '?path=dir%2Fa%20folder.json',
      setup: (path) => suite.content.mkdir(path), text: '',
      status: { text: 'Failed to load file: HTTP 409: Conflict', className: 'error-indicator' } },
  ];
  for (const c of answers) {
    it(`shows ${c.name}`, async () => {
      c.setup(c.path);
      const api = new ServiceLog();
      const session = await openCdnPage(suite.browser, { attrs: { path: c.path }, fileApi: api, clock: true });
      const { page } = session;
      await cdn.status(page, c.status.text);
      const request = await api.request(0);
      assert.equal(request.method, 'GET');
      assert.equal(request.query, c.query);
      assert.equal(request.headers.accept, 'text/plain');
      assert.equal(await cdn.value(page), c.text);
      assert.deepEqual(await statusField(page), { ...c.status, dirty: 'none' });
      assert.equal(await cdn.text(page, 'status-mode'), 'javascript');
      if (c.status.className === 'error-indicator') assert.ok(session.consoleLines.includes(`CodeEditor: ${c.status.text}`));
      // A styled message gives way to the file name after three seconds.
      await page.clock.runFor(3000);
      assert.deepEqual(await statusField(page), { text: c.path, className: '', dirty: 'none' });
      await session.close();
    });
  }

  it('opens the split preview for Markdown files only', async () => {
    suite.content.write('split.md', '# A');
    suite.content.write('split.txt', 'b');
    const session = await openCdnPage(suite.browser, { attrs: { path: 'split.txt' } });
    const { page } = session;
    const layout = () => page.evaluate(() => document.querySelector('code-editor').shadowRoot.getElementById('main-content').className);
    await cdn.status(page, 'File loaded successfully');
    assert.equal(await layout(), 'main-content editor-only');
    await page.evaluate(() => { document.querySelector('code-editor').path = 'split.md'; });
    await waitFor(page, () => document.querySelector('code-editor').getValue() === '# A');
    assert.equal(await layout(), 'main-content split');
    assert.deepEqual(await cdn.classes(page, 'btn-preview'), ['active']);
    await page.evaluate(() => document.querySelector('code-editor').togglePreview());
    await page.evaluate(() => { document.querySelector('code-editor').path = 'split.txt'; });
    await waitFor(page, () => document.querySelector('code-editor').getValue() === 'b');
    assert.equal(await layout(), 'main-content editor-only');
    await session.close();
  });

  it('drops the answer of a load that another path overtook', async () => {
    suite.content.write('overtaken.txt', 'old text');
    suite.content.write('overtaking.txt', 'new text');
    const api = new ServiceLog((entry) => entry.query === '?path=overtaken.txt');
    const session = await openCdnPage(suite.browser, { attrs: { path: 'overtaken.txt' }, fileApi: api });
    const { page } = session;
    const slow = await api.request(0);
    await page.evaluate(() => { document.querySelector('code-editor').path = 'overtaking.txt'; });
    await cdn.status(page, 'File loaded successfully');
    await slow.release();
    // The page has the late answer whole once its timing entry is written.
    await waitFor(page, () => performance.getEntriesByType('resource').some((e) => e.name.endsWith('?path=overtaken.txt')));
    await page.waitForTimeout(200);
    assert.equal(await cdn.value(page), 'new text');
    await session.close();
  });
});

describe('saving', () => {
  // Saves that never reach the disk: `path` is the file opened, `api` watches its requests.
  const refusals = [
    // The listing address answers a POST 405 with no body: a refusal without a reason.
    { name: 'an empty refusal', path: 'empty-refusal.txt', attrs: { 'api-url': '/api/files' }, reason: 'HTTP 405' },
    { name: 'a refusal with a body', path: 'no such folder/a.txt', reason: 'The folder does not exist' },
    { name: 'a network error', path: 'cut.txt', reason: 'Cannot reach the server',
      api: () => new ServiceLog((entry) => {
        if (entry.method !== 'POST') return false;
        entry.cut();
        return true;
      }) },
  ];
  for (const c of refusals) {
    it(`reports ${c.name} and stays dirty`, async () => {
      const api = c.api?.() ?? new ServiceLog();
      const session = await openCdnPage(suite.browser, { attrs: { path: c.path, ...c.attrs }, fileApi: api });
      const { page } = session;
      await cdn.status(page, 'New file - will be created on save');
      await cdn.append(page, 'text');
      await cdn.call(page, 'saveFile');
      assert.deepEqual(await statusField(page), { text: `Failed to save file: ${c.reason}`, className: 'error-indicator', dirty: 'inline' });
      assert.equal(await cdn.call(page, 'isDirty'), true);
      assert.deepEqual(await cdn.events(page, 'file-saved'), []);
      assert.equal(suite.content.exists(c.path.split('/')[0]), false);
      await session.close();
    });
  }

  it('creates a missing file with a POST of the whole text and reports it', async () => {
    suite.content.mkdir('notes');
    const api = new ServiceLog();
    const session = await openCdnPage(suite.browser, { attrs: { path: 'notes/new.md' }, fileApi: api });
    const { page } = session;
    await cdn.status(page, 'New file - will be created on save');
    await cdn.append(page, 'hello\nworld');
    await cdn.call(page, 'saveFile');
    const post = api.requests.find((r) => r.method === 'POST');
    assert.equal(post.query, '?path=notes%2Fnew.md');
    assert.equal(post.headers['content-type'], 'text/plain');
    // Created only if nobody else has made the file meanwhile.
    assert.equal(post.headers['if-none-match'], '*');
    assert.deepEqual(suite.content.read('notes/new.md'), Buffer.from('hello\nworld'));
    assert.deepEqual(await statusField(page), { text: 'File saved successfully', className: 'success-indicator', dirty: 'none' });
    assert.deepEqual(await cdn.events(page, 'file-saved'), [{ path: 'notes/new.md', content: 'hello\nworld' }]);
    await session.close();
  });

  const refusedEarly = [
    { name: 'without a path', attrs: {}, refused: [], message: 'No file path specified' },
    { name: 'before the editor exists', attrs: { path: 'early.txt' }, refused: ['/vendor/dompurify/3.0.8/purify.min.js'],
      message: 'Editor not initialized' },
  ];
  for (const c of refusedEarly) {
    it(`refuses to save ${c.name}`, async () => {
      const api = new ServiceLog();
      const session = await openCdnPage(suite.browser, { attrs: c.attrs, fileApi: api, refused: c.refused, ready: false });
      const { page } = session;
      await waitFor(page, () => document.querySelector('code-editor').shadowRoot.querySelectorAll('link').length === 5);
      await page.locator('code-editor #btn-save').click();
      assert.deepEqual(await statusField(page), { text: c.message, className: 'error-indicator', dirty: 'none' });
      assert.equal(await api.settledCount(), 0);
      assert.equal(suite.content.exists('early.txt'), false);
      await session.close();
    });
  }

  it('saves on Ctrl+S and Meta+S but not on Shift+Ctrl+S', async () => {
    suite.content.write('keys.txt', 'a');
    const api = new ServiceLog();
    const session = await openCdnPage(suite.browser, { attrs: { path: 'keys.txt' }, fileApi: api });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await page.locator('code-editor .CodeMirror').click();
    await page.keyboard.press('Shift+Control+S');
    assert.equal(await api.settledCount(), 1);
    await page.keyboard.press('Control+s');
    await savedCount(page, 1);
    await page.keyboard.press('Meta+s');
    // The second save names the version the first one made.
    await savedCount(page, 2);
    assert.deepEqual(api.requests.map((r) => r.method), ['GET', 'POST', 'POST']);
    assert.equal(suite.content.text('keys.txt'), 'a');
    await session.close();
  });

  it('saves the text given to setValue in the file\'s own form', async () => {
    suite.content.write('set.txt', '\uFEFFone\r\n');
    const session = await openCdnPage(suite.browser, { attrs: { path: 'set.txt' } });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await cdn.call(page, 'setValue', 'two\nthree');
    await cdn.call(page, 'saveFile');
    assert.deepEqual(suite.content.read('set.txt'), Buffer.from('\uFEFFtwo\r\nthree'));
    assert.deepEqual(await cdn.events(page, 'file-saved'), [{ path: 'set.txt', content: 'two\nthree' }]);
    await session.close();
  });

  it('keeps edits typed while a save was on its way unsaved', async () => {
    suite.content.write('on-its-way.txt', 'a');
    const api = new ServiceLog((entry) => entry.method === 'POST');
    const session = await openCdnPage(suite.browser, { attrs: { path: 'on-its-way.txt' }, fileApi: api });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await cdn.append(page, 'b');
    const saving = cdn.call(page, 'saveFile');
    const held = await api.request(1);
    await cdn.append(page, 'c');
    await held.release();
    await saving;
    assert.equal(await cdn.call(page, 'isDirty'), true);
    assert.deepEqual(await cdn.events(page, 'file-saved'), [{ path: 'on-its-way.txt', content: 'ab' }]);
    assert.equal(suite.content.text('on-its-way.txt'), 'ab');
    await session.close();
  });
});

describe('autosave', () => {
  it('saves 1500 ms after the last change of a burst', async () => {
    suite.content.write('burst.txt', 'start');
    const api = new ServiceLog();
    const session = await openCdnPage(suite.browser, { attrs: { path: 'burst.txt' }, fileApi: api, clock: true });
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
    assert.equal(suite.content.text('burst.txt'), 'startxyz');
    await page.clock.runFor(5000);
    assert.equal(await api.settledCount(), 2);
    await session.close();
  });

  it('follows setValue on a connected element with a path', async () => {
    suite.content.write('set-value.txt', 'start');
    const api = new ServiceLog();
    const session = await openCdnPage(suite.browser, { attrs: { path: 'set-value.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await cdn.call(page, 'setValue', 'given');
    assert.equal(await cdn.call(page, 'isDirty'), true);
    await page.clock.runFor(1500);
    assert.equal((await api.request(1)).body, 'given');
    await savedCount(page, 1);
    assert.equal(suite.content.text('set-value.txt'), 'given');
    await session.close();
  });

  it('does nothing once the path is emptied', async () => {
    suite.content.write('emptied.txt', 'start');
    const api = new ServiceLog();
    const session = await openCdnPage(suite.browser, { attrs: { path: 'emptied.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await page.evaluate(() => { document.querySelector('code-editor').path = ''; });
    await cdn.append(page, ' more');
    await page.clock.runFor(5000);
    assert.equal(await api.settledCount(), 1);
    await cdn.call(page, 'saveFile');
    assert.equal((await statusField(page)).text, 'No file path specified');
    assert.equal(suite.content.text('emptied.txt'), 'start');
    await session.close();
  });

  it('stores pending edits under their own file when the path changes, never under the new one', async () => {
    suite.content.write('pending-a.txt', 'A');
    suite.content.write('pending-b.txt', 'B');
    const api = new ServiceLog();
    const session = await openCdnPage(suite.browser, { attrs: { path: 'pending-a.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await cdn.append(page, ' edited');
    await page.evaluate(() => { document.querySelector('code-editor').path = 'pending-b.txt'; });
    await waitFor(page, () => document.querySelector('code-editor').getValue() === 'B');
    await savedCount(page, 1);
    await page.clock.runFor(5000);
    await api.settledCount();
    assert.deepEqual(api.requests.filter((r) => r.method === 'POST').map((r) => r.query), ['?path=pending-a.txt']);
    assert.equal(suite.content.text('pending-a.txt'), 'A edited');
    assert.equal(suite.content.text('pending-b.txt'), 'B');
    await session.close();
  });

  it('does not autosave over a file whose load failed', async () => {
    suite.content.write('loaded.txt', 'A');
    // A folder: the server refuses to load it.
    suite.content.mkdir('unloadable.txt');
    const api = new ServiceLog();
    const session = await openCdnPage(suite.browser, { attrs: { path: 'loaded.txt' }, fileApi: api, clock: true });
    const { page } = session;
    await cdn.status(page, 'File loaded successfully');
    await page.evaluate(() => { document.querySelector('code-editor').path = 'unloadable.txt'; });
    await cdn.status(page, 'Failed to load file: HTTP 409: Conflict');
    await cdn.append(page, ' typed');
    await page.clock.runFor(5000);
    assert.equal(await api.settledCount(), 2);
    assert.deepEqual(api.requests.map((r) => `${r.method} ${r.query}`), ['GET ?path=loaded.txt', 'GET ?path=unloadable.txt']);
    assert.equal(suite.content.text('loaded.txt'), 'A');
    await session.close();
  });
});
