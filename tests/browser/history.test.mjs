// The History dialog of both editor pages (a Bootstrap modal on the file browser page, a native dialog
// on the single-file page) and the file browser page's Trash, against the server's own version store: a
// wrong save undone from the history, a deleted note put back from the trash, each checked on disk,
// driven from the keyboard and checked by axe-core with the dialog open.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';

import { openPage } from './pages_support.mjs';
import { origin, seriousViolations, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });
beforeEach(() => suite.content.clear());

const untilEditorValue = (page, text) =>
  page.waitForFunction((t) => document.getElementById('editor').getValue() === t, text);
const untilStatus = (page, id, text) =>
  page.waitForFunction(([i, t]) => document.getElementById(i)?.textContent === t, [id, text]);

const untilFocusIn = (page, selector) =>
  page.waitForFunction((sel) => document.querySelector(sel).contains(document.activeElement), selector);

// Tab until `selector` has the focus; a control the keyboard cannot reach fails here.
async function tabTo(page, selector, limit = 20) {
  for (let i = 0; i < limit; i++) {
    if (await page.evaluate((s) => document.activeElement?.matches(s), selector)) return;
    await page.keyboard.press('Tab');
  }
  assert.fail(`${selector} is not reached with Tab`);
}

// Each page with its way of showing the dialog open. The store outlives each test's files, so each test
// names its own file.
const pages = [
  { name: 'the file browser page', path: () => '/', open: '#history-dialog.show', frame: '#history-dialog .modal-content',
    buttons: ['#btn-history', '#btn-trash'] },
  { name: 'the single-file page', path: (file) => `/edit?file=${file}`, open: '#history-dialog[open]', frame: '#history-dialog',
    buttons: ['#btn-history'] },
];

describe('history', () => {
  for (const [index, { name, path, open }] of pages.entries()) {
    it(`restores the version before a wrong save, from the keyboard, on ${name}`, async () => {
      const file = `plan-${index}.md`;
      suite.content.write(file, '# Plan\n\nkeep this line\n');
      const s = await openPage(suite.browser, path(file));
      await untilEditorValue(s.page, '# Plan\n\nkeep this line\n');
      // Select all, type, Ctrl+S: the accident the history is for.
      await s.page.click('#editor .CodeMirror-lines');
      await s.page.keyboard.press('Control+a');
      await s.page.keyboard.type('oops\n');
      await s.page.keyboard.press('Control+s');
      await s.page.waitForFunction(() => !document.getElementById('editor').isDirty());
      assert.equal(suite.content.text(file), 'oops\n');

      await s.page.focus('#btn-history');
      await s.page.keyboard.press('Enter');
      await s.page.waitForSelector(`${open} .history-version`);
      await untilFocusIn(s.page, '#history-dialog');  // once shown, the dialog holds the focus
      const versions = await s.page.$$eval('#history-dialog .history-version', (rows) => rows.map((r) => r.textContent));
      assert.equal(versions.length, 1);
      assert.match(versions[0], /23 B, saved over$/);
      await tabTo(s.page, '#history-dialog .history-version');
      await s.page.keyboard.press('Enter');
      await s.page.waitForSelector('#history-dialog .history-added');
      const diff = await s.page.$eval('#history-dialog .history-diff', (pre) => ({
        removed: [...pre.querySelectorAll('del')].map((d) => d.textContent),
        added: [...pre.querySelectorAll('ins')].map((d) => d.textContent),
      }));
      assert.deepEqual(diff, { removed: ['- # Plan\n- \n- keep this line\n'], added: ['+ oops\n'] });
      assert.deepEqual(await seriousViolations(s.page), []);

      await tabTo(s.page, '#history-restore');
      await s.page.keyboard.press('Enter');
      await untilStatus(s.page, 'history-dialog-status', 'Restored. The text it replaced is kept as a version too.');
      await untilEditorValue(s.page, '# Plan\n\nkeep this line\n');
      assert.equal(suite.content.text(file), '# Plan\n\nkeep this line\n');
      // The wrong text is a version now, newest first.
      const listed = await s.page.$$eval('#history-dialog .history-version', (rows) => rows.map((r) => r.textContent));
      assert.equal(listed.length, 2);
      assert.match(listed[0], /5 B, restored over$/);
      await s.page.keyboard.press('Escape');
      await s.page.waitForSelector('#history-dialog', { state: 'hidden' });
      assert.deepEqual(s.errors, []);
      await s.close();
    });
  }
});

describe('trash', () => {
  it('puts a deleted note back at its path, and under a new name when the old one is taken', async () => {
    suite.content.write('notes/gone.md', 'still needed\n');
    suite.content.write('first.md', 'x');
    const s = await openPage(suite.browser, '/');
    // Deleted by a WebDAV client, folder and all.
    assert.equal((await fetch(`${origin}/dav/notes/`, { method: 'DELETE' })).status, 204);
    assert.equal(suite.content.exists('notes'), false);

    await s.page.click('#btn-trash');
    await s.page.waitForSelector('#trash-dialog.show li');
    const rows = await s.page.$$eval('#trash-dialog li', (items) => items.map((li) => li.textContent));
    assert.equal(rows.length, 1);
    assert.match(rows[0], /^notes\/gone\.md.*13 BRestore$/);
    assert.deepEqual(await seriousViolations(s.page), []);
    await s.page.focus('#trash-dialog li button');
    await s.page.keyboard.press('Enter');
    await untilStatus(s.page, 'trash-dialog-status', 'Restored notes/gone.md.');
    assert.equal(suite.content.text('notes/gone.md'), 'still needed\n');
    assert.equal(await s.page.$$eval('#trash-dialog li', (items) => items.length), 0);

    // Deleted again; a new file takes the name while the trash is open: restored under the name the user gives.
    await s.page.keyboard.press('Escape');
    await s.page.waitForSelector('#trash-dialog', { state: 'hidden' });
    assert.equal((await fetch(`${origin}/dav/notes/gone.md`, { method: 'DELETE' })).status, 204);
    await s.page.click('#btn-trash');
    await s.page.waitForSelector('#trash-dialog.show li');
    suite.content.write('notes/gone.md', 'new text\n');
    s.answers.push('notes/gone (restored).md');
    await s.page.click('#trash-dialog li button');
    await untilStatus(s.page, 'trash-dialog-status', 'Restored notes/gone.md.');
    assert.deepEqual(s.dialogs, [{ type: 'prompt', message: 'A file of that name exists. Restore it under another name:',
      defaultValue: 'notes/gone (restored).md' }]);
    assert.equal(suite.content.text('notes/gone (restored).md'), 'still needed\n');
    assert.equal(suite.content.text('notes/gone.md'), 'new text\n');
    await s.close();
  });
});

describe('on a phone', () => {
  for (const [index, { name, path, open, frame, buttons }] of pages.entries()) {
    it(`fills the screen with the dialog, every control on it, on ${name}`, async () => {
      const file = `phone-${index}.md`;
      suite.content.write(file, 'one\n');
      const context = await suite.browser.newContext({ viewport: { width: 390, height: 844 } });
      const s = await openPage(suite.browser, path(file), { context });
      await untilEditorValue(s.page, 'one\n');
      assert.equal((await fetch(`${origin}/api/file?path=${file}`, { method: 'POST', body: 'two\n' })).status, 200);
      for (const button of buttons) {
        const right = await s.page.$eval(button, (b) => b.getBoundingClientRect().right);
        assert.ok(right <= 390, `${button} ends at ${right}`);
      }
      await s.page.click('#btn-history');
      await s.page.waitForSelector(`${open} .history-version`);
      await s.page.click('#history-dialog .history-version');
      await s.page.waitForSelector('#history-restore:not([disabled])');
      const boxes = await s.page.evaluate((sels) => Object.fromEntries(sels.map((sel) =>
        [sel, document.querySelector(sel).getBoundingClientRect().toJSON()])),
      [frame, '#history-restore', '#history-dialog .btn-close', '#history-dialog .history-version']);
      assert.deepEqual([boxes[frame].width, boxes[frame].height], [390, 844]);
      for (const [sel, box] of Object.entries(boxes))
        assert.ok(box.left >= 0 && box.right <= 390 && box.top >= 0 && box.bottom <= 844, `${sel} off the screen`);
      await s.close();
      await context.close();
    });
  }
});
