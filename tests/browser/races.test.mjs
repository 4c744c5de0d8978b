// Answers that arrive after the element moved on: edits during a save, switches of file while a
// load or save is pending, and saves while the editor does not hold the named file.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { FakeService, ServiceLog, inPage, openEditor, rpcResult, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const b64 = (text) => Buffer.from(text).toString('base64');
const pathOf = (entry) => new URL(entry.url).searchParams.get('path');
const untilValue = (page, text) =>
  page.waitForFunction((t) => document.querySelector('code-editor').getValue() === t, text);

// Reads answer `stored`; every write is held for the test to answer.
function heldWrites(stored) {
  return new FakeService((entry) => {
    const call = entry.json();
    if (call.method === 'fileservice.read_content') return rpcResult(call.id, { content: b64(stored) });
    return undefined;
  });
}

describe('late answers', () => {
  it('an edit made while a save runs is saved by the next autosave', async () => {
    const rpc = heldWrites('v1');
    const { page, close } = await openEditor(suite.browser, {
      attrs: { path: 'a.md', 'file-sid': 's1', 'rpc-url': '/rpc' }, rpc, clock: true,
    });
    await untilValue(page, 'v1');
    await inPage.append(page, 'a');
    await page.clock.runFor(1000);
    const first = await rpc.request(1);
    await inPage.append(page, 'b');
    await page.clock.runFor(1000);  // fires while the first save runs: dropped
    assert.equal(await rpc.settledCount(), 2);
    await first.fulfill(rpcResult(first.json().id, {}));
    await page.waitForFunction(() => window.__events.length === 2);
    assert.equal(await inPage.dirty(page), true);  // 'v1ab' was never sent
    await page.clock.runFor(1000);
    const second = await rpc.request(2);
    assert.equal(second.json().params.content, b64('v1ab'));
    await second.fulfill(rpcResult(second.json().id, {}));
    await page.waitForFunction(() => window.__events.length === 4);
    assert.equal(await inPage.dirty(page), false);
    await close();
  });

  it('a load answered after a switch of path is dropped', async () => {
    suite.content.write('slow-a.md', 'A');
    suite.content.write('slow-b.md', 'B');
    const api = new ServiceLog((entry) => pathOf(entry) === 'slow-a.md');
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'slow-a.md' }, fileApi: api });
    const slow = await api.request(0);
    await inPage.setAttr(page, 'path', 'slow-b.md');
    await untilValue(page, 'B');
    await slow.release();
    await api.settledCount();
    assert.equal(await inPage.value(page), 'B');
    await close();
  });

  it('no save while the named file is still loading', async () => {
    suite.content.write('loading-a.md', 'A');
    suite.content.write('loading-b.md', 'B');
    const api = new ServiceLog((entry) => pathOf(entry) === 'loading-b.md');
    const { page, consoleLines, close } = await openEditor(suite.browser, { attrs: { path: 'loading-a.md' }, fileApi: api });
    await untilValue(page, 'A');
    await inPage.append(page, '+');
    await inPage.setAttr(page, 'path', 'loading-b.md');  // its load is held
    await api.request(1);
    assert.equal(await inPage.save(page), false);
    assert.equal(await api.settledCount(), 2);
    assert.deepEqual(await inPage.events(page), []);
    assert.ok(consoleLines.includes('[Editor] Not saving while the file is loading: loading-b.md'));
    assert.equal(suite.content.text('loading-a.md'), 'A');
    assert.equal(suite.content.text('loading-b.md'), 'B');
    await close();
  });

  it('a save answered after a switch of path leaves the new file clean and its own', async () => {
    suite.content.write('saved-a.md', 'A');
    suite.content.write('saved-b.md', 'B');
    const api = new ServiceLog((entry) => entry.method === 'POST' && pathOf(entry) === 'saved-a.md');
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'saved-a.md' }, fileApi: api });
    await untilValue(page, 'A');
    await inPage.append(page, '1');
    const saving = page.evaluate(() => document.querySelector('code-editor').save());
    const post = await api.request(1);
    await inPage.setAttr(page, 'path', 'saved-b.md');
    await untilValue(page, 'B');
    await post.release();
    assert.equal(await saving, true);
    assert.equal(suite.content.text('saved-a.md'), 'A1');
    const { type, detail: { path, size } } = (await inPage.events(page)).at(-1);
    assert.deepEqual({ type, path, size }, { type: 'file-saved', path: 'saved-a.md', size: 2 });
    assert.equal(await inPage.dirty(page), false);
    await inPage.append(page, '2');
    assert.equal(await inPage.save(page), true);
    assert.equal(pathOf(api.requests.at(-1)), 'saved-b.md');
    assert.equal(suite.content.text('saved-b.md'), 'B2');
    assert.equal(suite.content.text('saved-a.md'), 'A1');
    await close();
  });

  it('a file created after a switch of path is not bound to the new path', async () => {
    const rpc = new FakeService((entry) => {
      const call = entry.json();
      return call.method === 'fileservice.write_content' ? rpcResult(call.id, {}) : undefined;
    });
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'old.md', 'rpc-url': '/rpc' }, rpc });
    await inPage.append(page, 'old text');
    const saving = page.evaluate(() => document.querySelector('code-editor').save());
    const create = await rpc.request(0);
    await inPage.setAttr(page, 'path', 'new.md');
    await create.fulfill(rpcResult(create.json().id, { file_sid: 'old-sid' }));
    assert.equal(await saving, true);
    assert.deepEqual((await rpc.request(1)).json().params, { file_sid: 'old-sid', content: b64('old text') });
    assert.equal(await inPage.attr(page, 'file-sid'), null);
    await close();
  });

  it('a pending autosave is dropped when another file is named', async () => {
    const rpc = heldWrites('one');
    const { page, consoleLines, close } = await openEditor(suite.browser, {
      attrs: { path: 'one.md', 'file-sid': 's1', 'rpc-url': '/rpc' }, rpc, clock: true,
    });
    await untilValue(page, 'one');
    await inPage.append(page, ' edited');
    await inPage.setAttr(page, 'file-sid', 's2');
    await page.clock.runFor(5000);
    assert.equal(await rpc.settledCount(), 1);
    assert.ok(consoleLines.includes('[Editor] Pending autosave dropped: another file was named'));
    await close();
  });

  it('after a failed load in file-API mode the previous text is not saved under the new path', async () => {
    suite.content.write('before.md', 'A');
    suite.content.mkdir('folder.md');  // loading a folder is refused: 409 "Is a folder"
    const api = new ServiceLog();
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'before.md' }, fileApi: api });
    await untilValue(page, 'A');
    await inPage.setAttr(page, 'path', 'folder.md');
    await api.request(1);
    await api.settledCount();
    assert.equal(await inPage.save(page), false);
    assert.equal(await api.settledCount(), 2);
    assert.deepEqual((await inPage.events(page)).map((e) => e.type), ['file-saving', 'file-save-error']);
    await close();
  });
});
