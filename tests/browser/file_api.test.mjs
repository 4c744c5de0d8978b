// File-API mode against the server's own file API: the exact load and save requests, what they leave
// on disk, the events, a refused load and save, the size limit, and that nothing is saved by itself
// without a file-sid.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { ServiceLog, inPage, openEditor, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const LIMIT = 7340032;

// The element's events, without the version a save reports (it changes with every run).
const eventsSeen = async (page) => (await inPage.events(page)).map(({ type, detail: { etag, ...detail } }) => ({ type, detail }));

async function loaded(page, text) {
  await page.waitForFunction((t) => document.querySelector('code-editor').getValue() === t, text);
}

describe('file API', () => {
  it('loads with one plain GET and saves with one POST of the text', async () => {
    suite.content.write('notes/a b.md', '# Hello\n');
    const api = new ServiceLog();
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'notes/a b.md' }, fileApi: api });
    await loaded(page, '# Hello\n');
    const get = api.requests[0];
    assert.equal(get.method, 'GET');
    assert.equal(get.query, '?path=notes%2Fa%20b.md');
    assert.equal(get.headers['content-type'], undefined);
    assert.notEqual(get.headers.accept, 'text/plain');
    assert.equal(await page.evaluate(() => document.querySelector('code-editor').editor.getOption('mode')), 'markdown');

    await inPage.append(page, 'é');
    assert.equal(await inPage.dirty(page), true);
    assert.equal(await inPage.save(page), true);
    const post = api.requests[1];
    assert.equal(post.method, 'POST');
    assert.equal(post.query, '?path=notes%2Fa%20b.md');
    assert.equal(post.headers['content-type'], 'text/plain');
    assert.deepEqual(suite.content.read('notes/a b.md'), Buffer.from('# Hello\né'));
    assert.deepEqual(await eventsSeen(page), [
      { type: 'file-saving', detail: { path: 'notes/a b.md' } },
      { type: 'file-saved', detail: { path: 'notes/a b.md', size: 9 } },  // UTF-16 units, not bytes
    ]);
    assert.equal(await inPage.dirty(page), false);
    await close();
  });

  it('opens a missing file empty; a failed load empties the editor and makes it read-only', async () => {
    suite.content.write('first.md', 'first');
    suite.content.mkdir('folder.md');  // loading a folder is refused: 409 "Is a folder"
    const api = new ServiceLog();
    const { page, consoleLines, close } = await openEditor(suite.browser, { attrs: { path: 'first.md' }, fileApi: api });
    await loaded(page, 'first');
    await inPage.setAttr(page, 'path', 'folder.md');
    await api.request(1);
    await api.settledCount();
    const readOnly = () => page.evaluate(() => document.querySelector('code-editor').editor.getOption('readOnly'));
    assert.equal(await inPage.value(page), '', 'the previous file is not shown under the new name');
    assert.equal(await readOnly(), true);
    assert.ok(consoleLines.some((l) => l.startsWith('[Editor] Error loading file:') && l.includes('Failed to load file: Conflict')),
      consoleLines.join('\n'));
    await inPage.setAttr(page, 'path', 'gone.md');
    await api.request(2);  // the editor is empty already: wait for the 404 itself to make it writable
    await page.waitForFunction(() => !document.querySelector('code-editor').editor.getOption('readOnly'));
    assert.equal(await inPage.value(page), '');
    assert.equal(await inPage.dirty(page), false);
    await close();
  });

  it('reports a refused save with the status text and the server\'s reason', async () => {
    // A new file in a folder that does not exist: the server creates no folders.
    const { page, consoleLines, close } = await openEditor(suite.browser, { attrs: { path: 'no-folder/a.md' } });
    await inPage.append(page, 'y');
    assert.equal(await inPage.save(page), false);
    assert.deepEqual(await inPage.events(page), [
      { type: 'file-saving', detail: { path: 'no-folder/a.md' } },
      { type: 'file-save-error', detail: { path: 'no-folder/a.md', error: 'Failed to save file: Conflict',
        reason: 'The folder does not exist', conflict: false, network: false } },
    ]);
    assert.equal(await inPage.dirty(page), true);
    assert.ok(consoleLines.some((l) => l.startsWith('[Editor] Error saving file:')));
    await close();
  });

  it('saves exactly 7340032 UTF-8 bytes and refuses one more before any request', async () => {
    const api = new ServiceLog();
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'big.md' }, fileApi: api });
    await api.request(0);
    // Two-byte characters, so bytes and UTF-16 units differ.
    const text = 'é'.repeat(LIMIT / 2);
    await page.evaluate((t) => document.querySelector('code-editor').editor.setValue(t), text);
    assert.equal(await inPage.save(page), true);
    assert.ok(suite.content.read('big.md').equals(Buffer.from(text)), 'big.md on disk');
    await inPage.append(page, 'x');
    assert.equal(await inPage.save(page), false);
    assert.equal(await api.settledCount(), 2);
    assert.ok(suite.content.read('big.md').equals(Buffer.from(text)), 'big.md unchanged');
    const events = await eventsSeen(page);
    assert.deepEqual(events[1], { type: 'file-saved', detail: { path: 'big.md', size: LIMIT / 2 } });
    assert.deepEqual(events.slice(2), [
      { type: 'file-saving', detail: { path: 'big.md' } },
      { type: 'file-save-error', detail: { path: 'big.md', error: 'File too large (7.0MB). Maximum allowed size is 7MB.',
        reason: 'File too large (7.0MB). Maximum allowed size is 7MB.', conflict: false, network: false } },
    ]);
    await close();
  });

  // setValue leaves the editor clean: the save must still send the text it was given, in the
  // file's own form, and measure it against the limit.
  it('saves the text given to setValue, in the file\'s form, and applies the size limit to it', async () => {
    suite.content.write('set.md', '\uFEFFone\r\ntwo\r\n');
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'set.md' } });
    await loaded(page, 'one\ntwo\n');
    const setAndSave = (text) => page.evaluate((t) => {
      const el = document.querySelector('code-editor');
      el.setValue(t);
      return el.save();
    }, text);
    assert.equal(await setAndSave('three\nfour'), true);
    assert.deepEqual(suite.content.read('set.md'), Buffer.from('\uFEFFthree\r\nfour'));
    assert.equal(await setAndSave('x'.repeat(LIMIT + 1)), false);
    assert.deepEqual(suite.content.read('set.md'), Buffer.from('\uFEFFthree\r\nfour'), 'unchanged by the refused save');
    const events = await eventsSeen(page);
    assert.deepEqual(events.map((e) => e.type), ['file-saving', 'file-saved', 'file-saving', 'file-save-error']);
    assert.deepEqual(events[1].detail, { path: 'set.md', size: 10 });
    assert.match(events[3].detail.error, /^File too large/);
    await close();
  });

  it('never saves by itself without a file-sid; Ctrl+S twice sends one save', async () => {
    suite.content.write('keys.md', 'text');
    const api = new ServiceLog((entry) => entry.method === 'POST');  // saves wait for the test
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'keys.md' }, fileApi: api, clock: true });
    await loaded(page, 'text');
    await page.click('code-editor .CodeMirror');
    await page.keyboard.type('!');
    await page.clock.runFor(5000);
    assert.equal(await api.settledCount(), 1);
    await page.keyboard.press('Control+s');
    await page.keyboard.press('Control+s');
    const post = await api.request(1);
    assert.equal(await api.settledCount(), 2);
    assert.equal(post.body.includes('!'), true);
    assert.equal(suite.content.text('keys.md'), 'text', 'nothing written while the save is held');
    await post.release();
    await page.waitForFunction(() => window.__events.length === 2);
    assert.deepEqual((await inPage.events(page)).map((e) => e.type), ['file-saving', 'file-saved']);
    assert.deepEqual(suite.content.read('keys.md'), Buffer.from(post.body));
    await close();
  });

  it('refuses to save without a path', async () => {
    const api = new ServiceLog();
    const { page, close } = await openEditor(suite.browser, { fileApi: api });
    assert.equal(await inPage.save(page), false);
    assert.deepEqual(await inPage.events(page), []);
    assert.equal(await api.settledCount(), 0);
    await close();
  });
});
