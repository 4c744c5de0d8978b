// Open tabs and listings follow the disk, against the real server and its change feed: a save in one
// tab reloads the other (clean) or shows the bar there (dirty), a WebDAV PUT from outside reloads the
// open file, a file made or removed outside shows in the list, a file deleted outside can be saved again.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { cdn, openCdnPage } from './cdn_support.mjs';
import { browserPage, openPage } from './pages_support.mjs';
import { openEditor, origin, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });
beforeEach(() => suite.content.clear());

async function until(test, what) {
  for (let waited = 0; !(await test()); waited += 50) {
    if (waited > 30000) throw new Error(`${what} never happened`);
    await sleep(50);
  }
}

const value = (page) => page.evaluate(() => document.getElementById('editor').getValue());
const status = (page) => page.textContent('#save-status');
const bar = (page) => page.evaluate(() => {
  const node = document.getElementById('disk-change');
  if (!node || node.hidden) return null;
  return [...node.children].filter((child) => !child.hidden).map((child) => child.textContent);
});

// A page with `path` open and its feeds connected.
async function openOn(url, path) {
  const s = await openPage(suite.browser, url);
  if (url === '/') {
    await browserPage.listed(s.page);
    await s.page.click(`#file-list .file-item[data-path="${path}"]`);
  }
  await until(async () => (await value(s.page)) === suite.content.text(path), `${path} loaded`);
  await until(() => s.feeds() > 0 && s.feedsOpen === s.feeds(), 'the feeds open');
  return s;
}

async function typeAtEnd(page, text) {
  await page.click('#editor .CodeMirror-lines');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

describe('two tabs on one file', () => {
  for (const url of ['/', '/edit?file=note.md']) {
    it(`${url}: a save in one reloads the other where it is clean, keeping its cursor`, async () => {
      suite.content.write('note.md', 'one\ntwo\nthree\n');
      const a = await openOn(url, 'note.md');
      const b = await openOn(url, 'note.md');
      await b.page.evaluate(() => document.getElementById('editor').editor.setCursor({ line: 1, ch: 2 }));
      await typeAtEnd(a.page, 'four');
      await a.page.keyboard.press('Control+s');
      await until(() => suite.content.text('note.md') === 'one\ntwo\nthree\nfour', 'saved');
      await until(async () => (await value(b.page)) === 'one\ntwo\nthree\nfour', 'the other tab reloaded');
      assert.equal(await status(b.page), 'Reloaded: changed on disk');
      const { line, ch } = await b.page.evaluate(() => document.getElementById('editor').editor.getCursor());
      assert.deepEqual({ line, ch }, { line: 1, ch: 2 });
      // The saving tab's own change is no change on disk to it.
      await sleep(300);
      assert.notEqual(await status(a.page), 'Reloaded: changed on disk');
      assert.equal(await bar(a.page), null);
      await a.close();
      await b.close();
    });
  }

  it('over unsaved edits the other tab shows the bar: Compare, Keep mine, Reload', async () => {
    suite.content.write('note.md', 'shared\n');
    const a = await openOn('/', 'note.md');
    const b = await openOn('/', 'note.md');
    await typeAtEnd(b.page, 'mine');
    await typeAtEnd(a.page, 'theirs');
    await a.page.keyboard.press('Control+s');
    await until(async () => (await bar(b.page)) !== null, 'the bar');
    assert.deepEqual(await bar(b.page), ['Changed on disk', 'Reload', 'Keep mine', 'Compare']);
    assert.equal(await value(b.page), 'shared\nmine');

    await b.page.click('#disk-compare');
    await b.page.waitForSelector('#disk-compare-dialog[open]');
    const diff = await b.page.$eval('#disk-compare-dialog .history-diff', (pre) => ({
      text: pre.textContent,
      removed: [...pre.querySelectorAll('del')].map((n) => n.textContent),
      added: [...pre.querySelectorAll('ins')].map((n) => n.textContent),
    }));
    assert.deepEqual(diff, { text: '  shared\n- theirs\n+ mine\n', removed: ['- theirs\n'], added: ['+ mine\n'] });
    await b.page.click('#disk-compare-close');

    // Keep mine: the next save replaces their version without a conflict, and the first tab, clean
    // since its save, follows.
    await b.page.click('#disk-keep');
    await b.page.click('#editor .CodeMirror-lines');
    await b.page.keyboard.press('Control+s');
    await until(() => suite.content.text('note.md') === 'shared\nmine', 'mine saved over theirs');
    await until(async () => (await value(a.page)) === 'shared\nmine', 'the first tab reloaded');

    // Reload drops the edits for what the disk holds.
    await typeAtEnd(b.page, '!');
    suite.content.write('note.md', 'from outside\n');
    await until(async () => (await bar(b.page)) !== null, 'the bar again');
    await b.page.click('#disk-reload');
    await until(async () => (await value(b.page)) === 'from outside\n', 'reloaded');
    assert.equal(await b.page.evaluate(() => document.getElementById('editor').isDirty()), false);
    assert.equal(await bar(b.page), null);
    await a.close();
    await b.close();
  });
});

describe('changes from outside', () => {
  it('a WebDAV PUT from another client reloads the open file', async () => {
    suite.content.write('phone.md', 'before\n');
    const s = await openOn('/edit?file=phone.md', 'phone.md');
    const res = await fetch(`${origin}/dav/phone.md`, { method: 'PUT', body: 'edited on the phone\n' });
    assert.ok(res.ok);
    await until(async () => (await value(s.page)) === 'edited on the phone\n', 'reloaded');
    assert.equal(await status(s.page), 'Reloaded: changed on disk');
    await s.close();
  });

  it('a file deleted outside says so and can be saved again', async () => {
    suite.content.write('gone.md', 'keep me\n');
    const s = await openOn('/', 'gone.md');
    suite.content.remove('gone.md');
    await until(async () => (await bar(s.page)) !== null, 'the bar');
    assert.deepEqual(await bar(s.page), ['Deleted on disk', 'Save again']);
    await s.page.click('#disk-save-again');
    await until(() => suite.content.exists('gone.md') && suite.content.text('gone.md') === 'keep me\n', 'saved again');
    await s.close();
  });

  it('the open folder list adds, renames and removes rows, keeping the mark and the scroll', async () => {
    for (let i = 0; i < 60; i++) suite.content.write(`f${String(i).padStart(2, '0')}.md`, 'x');
    const s = await openOn('/', 'f30.md');
    const where = () => s.page.evaluate(() => {
      const list = document.getElementById('file-list');
      return document.querySelector('.file-item[data-path="f30.md"]').getBoundingClientRect().top - list.getBoundingClientRect().top;
    });
    await s.page.evaluate(() => { document.getElementById('file-list').scrollTop = 300; });
    await s.page.evaluate(() => { window.__row = document.querySelector('.file-item[data-path="f30.md"]'); });
    const before = await where();
    suite.content.write('a-new.md', 'new');
    await until(async () => (await browserPage.rows(s.page)).some((r) => r.path === 'a-new.md'), 'the new row');
    const { renameSync } = await import('node:fs');
    const { join } = await import('node:path');
    renameSync(join(suite.content.root, 'f00.md'), join(suite.content.root, 'zz.md'));
    suite.content.remove('f01.md');
    await until(async () => {
      const paths = (await browserPage.rows(s.page)).map((r) => r.path);
      return paths.includes('zz.md') && !paths.includes('f00.md') && !paths.includes('f01.md');
    }, 'renamed and removed');
    const rows = (await browserPage.rows(s.page)).map((r) => r.path);
    assert.deepEqual(rows, [...rows].sort());
    assert.deepEqual(await browserPage.activePaths(s.page), ['f30.md']);
    // The list stays scrolled where it was: the rows in view stay in view (the browser's scroll
    // anchoring moves the offset by the rows added and removed above them).
    assert.ok(Math.abs((await where()) - before) <= 40, `the open row moved from ${before} to ${await where()}`);
    assert.ok(await s.page.evaluate(() => document.querySelector('.file-item[data-path="f30.md"]') === window.__row));
    await s.close();
  });
});

describe('the element on its own, in both builds', () => {
  const builds = [
    ['bundle', (attrs) => openEditor(suite.browser, { attrs }), (page) => page.evaluate(() => document.querySelector('code-editor').getValue())],
    ['CDN', (attrs) => openCdnPage(suite.browser, { attrs }), cdn.value],
  ];
  for (const [name, open, valueOf] of builds) {
    it(`${name}: follows its file only when given the feed's URL`, async () => {
      suite.content.mkdir('sub');
      suite.content.write('sub/a.md', 'first\n');
      const quiet = await open({ path: 'sub/a.md' });
      const live = await open({ path: 'sub/a.md', 'events-url': '/api/events' });
      await until(async () => (await valueOf(live.page)) === 'first\n' && (await valueOf(quiet.page)) === 'first\n', 'loaded');
      // Written again until seen: the feed may not be open at the first write.
      await until(async () => {
        if ((await valueOf(live.page)) === 'second\n') return true;
        suite.content.write('sub/a.md', 'second\n');
        return false;
      }, 'the live element reloaded');
      await sleep(300);
      assert.equal(await valueOf(quiet.page), 'first\n');
      await quiet.close();
      await live.close();
    });
  }

  it('CDN: over unsaved edits its status bar offers Reload, Keep mine and Compare', async () => {
    suite.content.write('cdn.md', 'shared\n');
    const s = await openCdnPage(suite.browser, { attrs: { path: 'cdn.md', 'events-url': '/api/events' } });
    await until(async () => (await cdn.value(s.page)) === 'shared\n', 'loaded');
    // Open before the edit: else its autosave could store the edit before the outside change is seen.
    await until(() => s.page.evaluate(() => document.querySelector('code-editor')._disk._watch._source?.readyState === 1),
      'the feed open');
    const notice = () => s.page.evaluate(() => {
      const root = document.querySelector('code-editor').shadowRoot;
      const node = root.getElementById('status-notice');
      return node.classList.contains('disk')
        ? [root.getElementById('status-notice-text').textContent, ...[...node.querySelectorAll('button')]
          .filter((b) => b.offsetWidth > 0).map((b) => b.textContent)]
        : null;
    });
    const inShadow = (id) => `code-editor #${id}`;
    await cdn.append(s.page, 'mine');
    suite.content.write('cdn.md', 'shared\ntheirs\n');
    await until(async () => (await notice()) !== null, 'the notice');
    assert.deepEqual(await notice(), ['Changed on disk', 'Reload', 'Keep mine', 'Compare']);
    assert.equal(await cdn.value(s.page), 'shared\nmine');

    await s.page.click(inShadow('btn-disk-compare'));
    await s.page.waitForSelector(inShadow('disk-compare-dialog[open]'));
    const diff = await s.page.evaluate(() => {
      const pre = document.querySelector('code-editor').shadowRoot.getElementById('disk-compare-diff');
      return { text: pre.textContent, removed: [...pre.querySelectorAll('del')].map((n) => n.textContent),
        added: [...pre.querySelectorAll('ins')].map((n) => n.textContent) };
    });
    assert.deepEqual(diff, { text: '  shared\n- theirs\n+ mine\n', removed: ['- theirs\n'], added: ['+ mine\n'] });
    await s.page.click(inShadow('btn-disk-compare-close'));

    // Keep mine: the save (autosave too) replaces their version rather than being refused.
    await s.page.click(inShadow('btn-disk-keep'));
    assert.equal(await notice(), null);
    await cdn.call(s.page, 'saveFile');
    await until(() => suite.content.text('cdn.md') === 'shared\nmine', 'mine saved over theirs');

    // Reload drops the edits for what the disk holds.
    await cdn.append(s.page, '!');
    suite.content.write('cdn.md', 'from outside\n');
    await until(async () => (await notice()) !== null, 'the notice again');
    await s.page.click(inShadow('btn-disk-reload'));
    await until(async () => (await cdn.value(s.page)) === 'from outside\n', 'reloaded');
    assert.equal(await notice(), null);
    assert.equal(await s.page.evaluate(() => document.querySelector('code-editor').isDirty()), false);
    await s.close();
  });
});
