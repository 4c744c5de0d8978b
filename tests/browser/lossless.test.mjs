// The editor pages and both builds of the element against the server's own file API: edits are
// never dropped without a word, saves and loads say how they went, a file changed in another tab
// is not overwritten silently, and a file's bytes (line ends, byte-order mark, other encodings)
// survive the editor.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { cdn, openCdnPage, waitFor } from './cdn_support.mjs';
import { browserPage, openPage } from './pages_support.mjs';
import { startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const editorValue = (page) => page.evaluate(() => document.getElementById('editor').getValue());
const untilValue = (page, text) => page.waitForFunction((t) => document.getElementById('editor')?.getValue() === t, text);
const untilText = (page, selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.trim() === t, [selector, text]);
const shown = (page, selector) => page.evaluate((s) => !document.querySelector(s).hidden, selector);
const readOnly = (page) => page.evaluate(() => document.getElementById('editor').editor.getOption('readOnly'));
// Waits until the file on disk holds `data` (a string or bytes).
async function untilFile(path, data) {
  const wanted = Buffer.from(data);
  for (let waited = 0; ; waited += 50) {
    let now = null;
    try { now = suite.content.read(path); } catch { /* not there yet */ }
    if (now && now.equals(wanted)) return;
    if (waited > 30000) assert.deepEqual(now, wanted, `${path} on disk`);
    await sleep(50);
  }
}
// Typing as the user does: a click into the text, then keys.
async function typeAtEnd(page, text) {
  await page.click('#editor .CodeMirror-lines');
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

// The file browser page on a.md ("A") and b.md ("B"), with `typed` added to a.md.
async function editedA(typed, options = {}) {
  suite.content.clear();
  suite.content.write('a.md', 'A');
  suite.content.write('b.md', 'B');
  const s = await openPage(suite.browser, '/', options);
  await untilValue(s.page, 'A');
  await typeAtEnd(s.page, typed);
  return s;
}

describe('no silent loss on the file browser page', () => {
  it('saves the edits before another file opens, and shows the dirty mark and "Saved"', async () => {
    const s = await editedA(' more');
    assert.equal(await shown(s.page, '#dirty-mark'), true);
    assert.equal(await s.page.textContent('#dirty-mark'), '•');
    await s.page.click('[data-path="b.md"]');
    await untilValue(s.page, 'B');
    assert.equal(suite.content.text('a.md'), 'A more');
    assert.equal(await shown(s.page, '#dirty-mark'), false);
    assert.equal(await s.page.textContent('#save-status'), 'Saved a.md — opened b.md');
    await s.close();
  });

  it('asks before discarding edits it could not save, and keeps them when told no', async () => {
    // The file becomes a folder behind the page's back (no change feed tells it), so the save is refused.
    const s = await editedA(' kept', { refused: ['/api/events'] });
    suite.content.clear();
    suite.content.write('a.md/inside', '');
    suite.content.write('b.md', 'B');
    s.answers.push(null);
    await s.page.click('[data-path="b.md"]');
    await untilText(s.page, '#save-status', 'Could not save a.md: Is a folder');
    assert.equal(s.dialogs.length, 1);
    assert.equal(s.dialogs[0].type, 'confirm');
    assert.match(s.dialogs[0].message, /a\.md could not be saved/);
    assert.equal(await editorValue(s.page), 'A kept');
    assert.equal(await browserPage.editorPath(s.page), 'a.md');

    s.answers.push('yes');
    await s.page.click('[data-path="b.md"]');
    await untilValue(s.page, 'B');
    assert.equal(await browserPage.editorPath(s.page), 'b.md');
    await s.close();
  });

  it('keeps text typed before the first listing answers', async () => {
    suite.content.clear();
    suite.content.write('a.md', 'stored');
    // The listings reach the server only once the text is typed, as on a slow link.
    const context = await suite.browser.newContext();
    let typed;
    const gate = new Promise((resolve) => { typed = resolve; });
    await context.route((url) => url.pathname === '/api/files', async (route) => { await gate; await route.continue(); });
    const s = await openPage(suite.browser, '/', { context });
    await s.page.evaluate(() => document.getElementById('editor').editor.replaceRange('draft', { line: 0, ch: 0 }));
    typed();
    await untilText(s.page, '#file-list', '📄 a.md6 B');
    await sleep(300);
    assert.equal(await editorValue(s.page), 'draft');
    assert.equal(await browserPage.editorPath(s.page), null);
    await s.close();
    await context.close();
  });

  it('keeps edits across a theme switch and asks before the page is left with edits', async () => {
    const s = await editedA('+');
    await s.page.click('#theme-toggle');
    assert.equal(await editorValue(s.page), 'A+');
    assert.equal(await shown(s.page, '#dirty-mark'), true);
    const asked = await s.page.evaluate(() => {
      const event = new Event('beforeunload', { cancelable: true });
      window.dispatchEvent(event);
      return event.defaultPrevented;
    });
    assert.equal(asked, true);
    await s.close();
  });
});

describe('visible state', () => {
  const cases = [
    { name: 'a folder', setup: () => suite.content.write('dir.md/x', ''), path: 'dir.md', text: 'Could not load dir.md: Is a folder', readOnly: true },
    { name: 'a Latin-1 file', setup: () => suite.content.write('latin.txt', Buffer.from('caf\xe9\n', 'latin1')), path: 'latin.txt',
      text: 'latin.txt: This file is not UTF-8; it is shown as Latin-1 (Windows-1252), read-only', readOnly: true, value: 'café\n' },
    { name: 'a file holding NUL bytes', setup: () => suite.content.write('nul.txt', Buffer.from('a\0b')), path: 'nul.txt',
      text: 'nul.txt: This file is not text; it is not shown as text', readOnly: true, value: '' },
    { name: 'a file over 32 MiB', setup: () => suite.content.write('huge.txt', Buffer.alloc(32 * 1048576 + 1, 'a')), path: 'huge.txt',
      text: 'Could not load huge.txt: This file is too large to edit here; use WebDAV at /dav/', readOnly: true, value: '' },
    { name: 'a file over the save limit', setup: () => suite.content.write('big.txt', Buffer.alloc(7340033, 'b')), path: 'big.txt',
      text: 'big.txt: File too large (7.0MB). Maximum allowed size is 7MB.', readOnly: true },
  ];
  for (const c of cases) {
    it(`shows ${c.name} as "${c.text}" and never saves it`, async () => {
      c.setup();
      const before = (() => { try { return suite.content.read(c.path); } catch { return null; } })();
      const s = await openPage(suite.browser, `/edit?file=${encodeURIComponent(c.path)}`);
      await untilText(s.page, '#save-status', c.text);
      assert.equal(await readOnly(s.page), c.readOnly);
      if (c.value !== undefined) assert.equal(await editorValue(s.page), c.value);
      assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), false);
      if (before && !c.path.startsWith('dir')) assert.deepEqual(suite.content.read(c.path), before);
      assert.equal(s.requests.filter((url) => url.includes('/api/file?')).length, 1, 'one load, no save');
      await s.close();
    });
  }
});

describe('visible state in the CDN build', () => {
  it('empties the editor on a failed load, makes it read-only and saves nothing over the file', async () => {
    suite.content.write('other.md', 'other text');
    suite.content.write('folder.md/x', '');
    const s = await openCdnPage(suite.browser, { attrs: { path: 'other.md' } });
    await waitFor(s.page, () => document.querySelector('code-editor').getValue() === 'other text');
    await s.page.evaluate(() => { document.querySelector('code-editor').path = 'folder.md'; });
    await cdn.status(s.page, 'Failed to load file: HTTP 409: Conflict');
    assert.equal(await cdn.value(s.page), '');
    assert.equal(await s.page.evaluate(() => document.querySelector('code-editor')._editor.getOption('readOnly')), true);
    await cdn.call(s.page, 'saveFile');
    assert.equal(s.requests.filter((url) => url.includes('/api/file?')).length, 2, 'two loads, no save');
    assert.equal(suite.content.text('other.md'), 'other text');
    await s.close();
  });
});

// Two tabs on one file, in each build: `open` gives a session whose `type` edits, `save` saves and
// `conflictShown`, `reload` and `overwrite` work the conflict's two buttons.
const builds = {
  bundle: async (path) => {
    const s = await openPage(suite.browser, `/edit?file=${path}`);
    await s.page.waitForFunction(() => document.getElementById('editor').path && !document.getElementById('editor')._loading);
    return {
      s,
      type: (text) => typeAtEnd(s.page, text),
      save: () => s.page.evaluate(() => document.getElementById('editor').save()),
      conflictShown: () => s.page.waitForFunction(() => !document.getElementById('conflict').hidden
        && document.getElementById('conflict').textContent.includes('The file was changed elsewhere')),
      conflictGone: () => s.page.waitForFunction(() => document.getElementById('conflict').hidden),
      reload: () => s.page.click('#conflict-reload'),
      overwrite: () => s.page.click('#conflict-overwrite'),
      value: () => editorValue(s.page),
    };
  },
  cdn: async (path) => {
    const s = await openCdnPage(suite.browser, { attrs: { path } });
    s.dialogs = [];
    s.page.on('dialog', (dialog) => { s.dialogs.push(dialog.message()); dialog.accept(); });
    await waitFor(s.page, () => document.querySelector('code-editor')._loadedPath !== null);
    const notice = () => s.page.evaluate(() => {
      const root = document.querySelector('code-editor').shadowRoot;
      return { text: root.getElementById('status-notice').textContent, conflict: root.getElementById('status-notice').classList.contains('conflict'),
        buttons: [...root.querySelectorAll('.conflict-action')].filter((b) => b.offsetWidth > 0).map((b) => b.textContent) };
    });
    return {
      s,
      type: (text) => cdn.append(s.page, text),
      save: () => cdn.call(s.page, 'saveFile'),
      conflictShown: async () => {
        await waitFor(s.page, () => document.querySelector('code-editor').shadowRoot.getElementById('status-notice').classList.contains('conflict'));
        const seen = await notice();
        assert.match(seen.text, /^The file was changed elsewhere/);
        assert.deepEqual(seen.buttons, ['Reload', 'Overwrite']);
      },
      conflictGone: () => waitFor(s.page, () => !document.querySelector('code-editor').shadowRoot.getElementById('status-notice').classList.contains('conflict')),
      reload: () => s.page.locator('code-editor #btn-conflict-reload').click(),
      overwrite: () => s.page.locator('code-editor #btn-conflict-overwrite').click(),
      value: () => cdn.value(s.page),
    };
  },
};

describe('two tabs on one file', () => {
  for (const [build, open] of Object.entries(builds)) {
    it(`${build}: the second save is refused with "The file was changed elsewhere"; Overwrite and Reload resolve it`, async () => {
      const path = `${build}-shared.md`;
      suite.content.write(path, 'base');
      const one = await open(path);
      const two = await open(path);
      // Each tab edits before the other's save reaches it: a clean tab that follows the disk would
      // just reload.
      await two.type(' two');
      await one.type(' one');
      await one.save();
      await untilFile(path, 'base one');
      await two.save();
      await two.conflictShown();
      assert.equal(suite.content.text(path), 'base one', 'the other tab\'s save is not overwritten');
      assert.equal(await two.value(), 'base two', 'the edits stay');

      await one.type('!');
      await two.overwrite();
      await two.conflictGone();
      await untilFile(path, 'base two');

      await one.save();
      await one.conflictShown();
      one.s.answers?.push('yes');
      await one.reload();
      await one.conflictGone();
      await waitFor(one.s.page, () => (document.getElementById('editor') ?? document.querySelector('code-editor')).getValue() === 'base two');
      assert.equal(suite.content.text(path), 'base two');
      await one.s.close();
      await two.s.close();
    });
  }

  it('a file created in one tab is not created again over it from another', async () => {
    const one = await builds.bundle('fresh-two-tabs.md');
    const two = await builds.bundle('fresh-two-tabs.md');
    await two.type('second');
    await one.type('first');
    await one.save();
    await waitFor(one.s.page, () => document.getElementById('save-status').textContent === 'Saved fresh-two-tabs.md');
    await two.save();
    await two.conflictShown();
    assert.equal(suite.content.text('fresh-two-tabs.md'), 'first');
    await one.s.close();
    await two.s.close();
  });
});

describe('bytes kept', () => {
  const files = [
    { name: 'CRLF', bytes: 'one\r\ntwo\r\n', separator: '\r\n' },
    { name: 'CR', bytes: 'one\rtwo', separator: '\r' },
    { name: 'LF', bytes: 'one\ntwo\n', separator: '\n' },
    { name: 'BOM and CRLF', bytes: '\uFEFFone\r\ntwo', separator: '\r\n' },
    { name: 'mixed, saved unedited', bytes: 'one\r\ntwo\nthree\r', separator: null },
  ];
  for (const [build, open] of Object.entries(builds)) {
    for (const f of files) {
      it(`${build}: a ${f.name} file is saved byte for byte, and edits keep its form`, async () => {
        const path = `${build}-${f.name.replace(/\W+/g, '-')}.txt`;
        const original = Buffer.from(f.bytes, 'utf8');
        suite.content.write(path, original);
        const tab = await open(path);
        // Sent again as it came: the file's version changes, its bytes do not.
        const requests = tab.s.requests.length;
        await tab.save();
        await waitFor(tab.s.page, (n) => performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/file?')).length >= 2, requests);
        assert.deepEqual(suite.content.read(path), original, 'unedited');
        if (f.separator) {
          await tab.s.page.evaluate(() => {
            const el = document.querySelector('#editor, code-editor');
            const cm = el.editor ?? el._editor;
            cm.replaceRange('\nz', cm.posFromIndex(cm.getValue().length));
          });
          await tab.save();
          await untilFile(path, Buffer.concat([original, Buffer.from(`${f.separator}z`)]));
        }
        await tab.s.close();
      });
    }
  }
});

describe('large files', () => {
  it('a 1 MB Markdown file with the preview shown takes typing and saves it whole', async () => {
    // Paragraphs, as a real document has: marked lexes one paragraph in time quadratic in its inline code
    // spans (one 1 MB paragraph of them takes 9 s in Chromium here: the library's concern, not this test's).
    const paragraph = 'Some *markdown* text with `code` and a [link](#x).\n\n';
    const text = `# Big\n\n${paragraph.repeat(Math.ceil(1048576 / paragraph.length))}\`\`\`js\nconst a = 1;\n\`\`\`\n`;
    suite.content.clear();
    suite.content.write('big.md', text);
    const s = await openPage(suite.browser, '/');
    await untilValue(s.page, text);
    await typeAtEnd(s.page, 'typed at the end');
    await untilValue(s.page, `${text}typed at the end`);
    // The preview catches up after the pause.
    await s.page.waitForFunction(() => document.getElementById('editor').shadowRoot.getElementById('preview')
      .lastElementChild?.textContent.includes('typed at the end'), null, { timeout: 30000 });
    await s.page.keyboard.press('Control+s');
    await untilText(s.page, '#save-status', 'Saved big.md');
    assert.equal(suite.content.text('big.md'), `${text}typed at the end`);
    await s.close();
  });
});
