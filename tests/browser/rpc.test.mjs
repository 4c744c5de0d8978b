// RPC mode: creating a file, request ids, autosave on a fake clock, Base64 content both ways,
// error answers, and a failed read that must not lead to a save over the stored file.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { FakeService, inPage, openEditor, rpcResult, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const b64 = (bytes) => Buffer.from(bytes).toString('base64');

// Answers each method from `results` (method → result or a function of the params).
function fileService(results) {
  return new FakeService((entry) => {
    const call = entry.json();
    const result = results[call.method];
    if (result === undefined) return undefined;
    return typeof result === 'function' ? result(call) : rpcResult(call.id, result);
  });
}

describe('file service', () => {
  it('creates a new file on the first save, then autosaves 1000 ms after the last change', async () => {
    const rpc = fileService({ 'fileservice.init_upload': { file_sid: 'sid-9' }, 'fileservice.write_content': {} });
    const { page, consoleLines, close } = await openEditor(suite.browser, {
      attrs: { path: 'journal/today.md', 'rpc-url': '/rpc' }, rpc, clock: true,
    });
    await inPage.append(page, 'ok ✓');
    await page.clock.runFor(3000);
    assert.equal(await rpc.settledCount(), 0);  // no file-sid yet: no autosave, no load

    assert.equal(await inPage.save(page), true);
    const [create, write] = [rpc.requests[0], rpc.requests[1]];
    assert.equal(create.headers['content-type'], 'application/json');
    assert.equal(create.body, JSON.stringify({
      jsonrpc: '2.0', id: '1', method: 'fileservice.init_upload',
      params: { request: { parent_sid: null, filename: 'today.md', mime_type: 'text/markdown', size: 6, checksum: '' } },
    }));
    assert.deepEqual(write.json(), {
      jsonrpc: '2.0', id: '2', method: 'fileservice.write_content',
      params: { file_sid: 'sid-9', content: b64(Buffer.from('ok ✓')) },
    });
    assert.equal(await inPage.attr(page, 'file-sid'), 'sid-9');
    assert.ok(consoleLines.includes('[Editor] Creating new file via init_upload: journal/today.md'));
    assert.ok(consoleLines.includes('[Editor] File created with SID: sid-9'));

    await inPage.append(page, '!');
    await page.clock.runFor(500);
    await inPage.append(page, '?');  // restarts the delay
    await page.clock.runFor(999);
    assert.equal(await rpc.settledCount(), 2);
    await page.clock.runFor(1);
    const autosave = await rpc.request(2);
    assert.deepEqual(autosave.json().params, { file_sid: 'sid-9', content: b64(Buffer.from('ok ✓!?')) });
    assert.equal(autosave.json().id, '3');
    await close();
  });

  it('passes parent-sid and picks the MIME type from the path', async () => {
    const rpc = fileService({ 'fileservice.init_upload': { file_sid: 'n' }, 'fileservice.write_content': {} });
    const { page, close } = await openEditor(suite.browser, {
      attrs: { path: 'conf/app.yml', 'rpc-url': '/rpc', 'parent-sid': 'folder-1' }, rpc,
    });
    assert.equal(await inPage.save(page), true);
    assert.deepEqual(rpc.requests[0].json().params.request,
      { parent_sid: 'folder-1', filename: 'app.yml', mime_type: 'text/yaml', size: 0, checksum: '' });
    await close();
  });

  it('decodes read content as UTF-8, dropping a byte-order mark and replacing bad bytes', async () => {
    const content = b64([0xef, 0xbb, 0xbf, 0x68, 0xff, 0xc3, 0xa9]);
    const rpc = fileService({ 'fileservice.read_content': { content } });
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'a.md', 'file-sid': 's1', 'rpc-url': '/rpc' }, rpc });
    await page.waitForFunction(() => document.querySelector('code-editor').getValue() !== '');
    assert.equal(await inPage.value(page), 'h\uFFFDé');
    assert.deepEqual(rpc.requests[0].json(), { jsonrpc: '2.0', id: '1', method: 'fileservice.read_content', params: { file_sid: 's1' } });
    await close();
  });

  const failures = [
    { name: 'an error without a message', answer: { status: 200, body: '{"jsonrpc":"2.0","id":"2","error":{"code":-1}}' }, error: 'RPC error' },
    { name: 'an error with a message, on any status', answer: { status: 502, body: '{"error":{"code":-32000,"message":"RPC proxy not implemented"}}' }, error: 'RPC proxy not implemented' },
    { name: 'an answer that is not JSON', answer: { status: 200, body: 'oops' }, error: /JSON/ },
  ];
  for (const failure of failures) {
    it(`fails a save on ${failure.name}`, async () => {
      const rpc = fileService({ 'fileservice.read_content': { content: '' }, 'fileservice.write_content': () => failure.answer });
      const { page, close } = await openEditor(suite.browser, { attrs: { path: 'a.md', 'file-sid': 's1', 'rpc-url': '/rpc' }, rpc });
      await rpc.request(0);
      await inPage.append(page, 'x');
      assert.equal(await inPage.save(page), false);
      const [saving, failed] = await inPage.events(page);
      assert.equal(saving.type, 'file-saving');
      assert.equal(failed.type, 'file-save-error');
      assert.match(failed.detail.error, failure.error instanceof RegExp ? failure.error : new RegExp(`^${failure.error}$`));
      assert.equal(await inPage.dirty(page), true);
      await close();
    });
  }

  it('after a failed read leaves the stored file alone: empty, clean, no autosave, save refused', async () => {
    const rpc = fileService({
      'fileservice.read_content': (call) => ({ status: 200, body: JSON.stringify({ id: call.id, error: { message: 'busy' } }) }),
      'fileservice.write_content': {},
    });
    const { page, consoleLines, close } = await openEditor(suite.browser, {
      attrs: { path: 'a.md', 'file-sid': 's1', 'rpc-url': '/rpc' }, rpc, clock: true,
    });
    await rpc.request(0);
    assert.equal(await rpc.settledCount(), 1);
    assert.ok(consoleLines.some((l) => l.startsWith('[Editor] Error loading file:') && l.includes('busy')));
    assert.equal(await inPage.value(page), '');
    assert.equal(await inPage.dirty(page), false);
    await inPage.append(page, 'typed after the failure');
    await page.clock.runFor(5000);
    assert.equal(await inPage.save(page), false);
    assert.equal(await rpc.settledCount(), 1);
    assert.equal((await inPage.events(page)).at(-1).type, 'file-save-error');
    await close();
  });
});
