// The single-file editor page at "/edit": markup, the file named by the `file` query key (and
// "No file given" without one), the preview and its remembered toggle, and the title's check mark
// after each save.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { openPage } from './pages_support.mjs';
import { origin, ServiceLog, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const title = (page) => page.textContent('#file-title');

describe('single-file editor page', () => {
  it('serves the document as laid out, without the Bootstrap script', async () => {
    const s = await openPage(suite.browser, '/edit?file=layout.md');
    const markup = await s.page.evaluate(async () => {
      const doc = new DOMParser().parseFromString(await (await fetch('/edit')).text(), 'text/html');
      const attrs = (sel, ...names) => {
        const el = doc.querySelector(sel);
        return el && Object.fromEntries([['text', el.textContent.trim()], ...names.map((n) => [n, el.getAttribute(n)])]);
      };
      return {
        lang: doc.documentElement.lang,
        theme: doc.documentElement.getAttribute('data-bs-theme'),
        charset: doc.characterSet,
        viewport: doc.querySelector('meta[name=viewport]').content,
        title: doc.title,
        icon: attrs('link[rel=icon]', 'href', 'type'),
        loads: [...doc.querySelectorAll('link[rel=stylesheet], script[src]')].map((el) => [
          el.getAttribute('href') ?? el.getAttribute('src'), el.hasAttribute('defer'),
          el.hasAttribute('integrity') || el.hasAttribute('crossorigin')]),
        heading: attrs('.app-container > .app-header > h1#file-title'),
        voice: attrs('.app-header > .header-actions > #voice-toggle', 'class', 'title'),
        voiceIcon: attrs('#voice-toggle > span#voice-icon'),
        themeBtn: attrs('.header-actions > #theme-toggle', 'class', 'title'),
        themeIcon: attrs('#theme-toggle > span#theme-icon'),
        previewBtn: attrs('.header-actions > #preview-toggle', 'aria-pressed'),
        editor: attrs('.app-container > .app-body > code-editor#editor', 'api-url', 'theme', 'preview', 'path'),
      };
    });
    assert.deepEqual(markup, {
      lang: 'en',
      theme: 'auto',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'Kovo Editor',
      icon: { text: '', href: 'favicon.svg', type: 'image/svg+xml' },
      // Only Bootstrap's stylesheet blocks the first paint; every script is deferred, the bundle last.
      loads: [['/vendor/bootstrap/5.3.2/bootstrap.min.css', false, false], ['/vendor/diff/9.0.0/diff.min.js', true, false],
        ...['file-state.js', 'history.js', 'edit-history.js', 'disk-follow.js', 'drafts.js', 'voice-button.js', 'link-target.js', 'edit-page.js',
          'search.js', 'page-theme.js', 'single-file-page.js', 'editor-component.bundle.js'].map((url) => [url, true, false])],
      heading: { text: 'Loading...' },
      voice: { text: '🎤', class: 'btn btn-outline-secondary btn-sm', title: 'Voice transcription' },
      voiceIcon: { text: '🎤' },
      themeBtn: { text: '🌓', class: 'btn btn-outline-secondary btn-sm', title: 'Toggle theme' },
      themeIcon: { text: '🌓' },
      previewBtn: { text: 'Preview', 'aria-pressed': 'false' },
      editor: { text: '', 'api-url': '/api/file', theme: 'auto', preview: null, path: null },
    });
    // The editor fills the window under the header.
    const box = await s.page.evaluate(() => {
      const header = document.querySelector('.app-header').getBoundingClientRect();
      const editor = document.getElementById('editor').getBoundingClientRect();
      return { top: editor.top - header.bottom, bottom: innerHeight - editor.bottom, width: innerWidth - editor.width };
    });
    assert.deepEqual(box, { top: 0, bottom: 0, width: 0 });
    await s.close();
  });

  const queries = [
    // query, file edited
    ['?file=docs%2Fa.md', 'docs/a.md'],
    ['?file=a+b.md', 'a b.md'],
    ['?file=%3Cb%3E%20%26%20%C3%A9.md', '<b> & é.md'],
    ['?other=1&file=x.txt', 'x.txt'],
  ];
  for (const [query, path] of queries) {
    it(`/edit${query} edits ${JSON.stringify(path)}`, async () => {
      suite.content.write(path, `text of ${path}`);
      const fileApi = new ServiceLog();
      const s = await openPage(suite.browser, `/edit${query}`, { fileApi });
      await s.page.waitForFunction((t) => document.getElementById('editor').getValue() === t, `text of ${path}`);
      assert.equal(await s.page.title(), `${path} - Kovo Editor`);
      assert.equal(await title(s.page), path);
      assert.equal(await s.page.getAttribute('#editor', 'path'), path);
      assert.deepEqual(fileApi.requests.map((r) => r.url), [`${origin}/api/file?path=${encodeURIComponent(path)}`]);
      await s.close();
    });
  }

  for (const query of ['', '?file=']) {
    it(`/edit${query} says "No file given", links to the file browser and creates nothing`, async () => {
      const fileApi = new ServiceLog();
      const s = await openPage(suite.browser, `/edit${query}`, { fileApi, wait: false });
      await s.page.waitForFunction(() => document.getElementById('editor').editor);
      assert.equal(await s.page.isVisible('#no-file'), true);
      assert.equal(await s.page.textContent('#no-file'), 'No file given. Open the file browser');
      assert.equal(await s.page.getAttribute('#no-file a', 'href'), '/');
      assert.equal(await s.page.isVisible('#editor'), false);
      assert.equal(await title(s.page), 'No file given');
      assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), false);
      assert.equal(await fileApi.settledCount(), 0);
      assert.equal(suite.content.exists('test.md'), false);
      await s.close();
    });
  }

  it('shows the preview beside a note until it is switched off, and remembers that in this browser', async () => {
    suite.content.write('seen.md', '# Seen');
    const pane = (page) => page.evaluate(() => {
      const preview = document.getElementById('editor').shadowRoot.getElementById('preview');
      return preview.classList.contains('hidden') ? null : preview.textContent.trim();
    });
    const s = await openPage(suite.browser, '/edit?file=seen.md');
    await s.page.waitForFunction(() => document.getElementById('editor').getValue() === '# Seen');
    assert.equal(await pane(s.page), 'Seen');
    assert.equal(await s.page.getAttribute('#preview-toggle', 'aria-pressed'), 'true');
    await s.page.click('#preview-toggle');
    assert.equal(await pane(s.page), null);
    assert.equal(await s.page.getAttribute('#preview-toggle', 'aria-pressed'), 'false');
    await s.page.close();
    const again = await openPage(suite.browser, '/edit?file=seen.md', { context: s.context });
    await again.page.waitForFunction(() => document.getElementById('editor').getValue() === '# Seen');
    assert.equal(await pane(again.page), null, 'still off after a reload');
    await again.page.click('#preview-toggle');
    assert.equal(await pane(again.page), 'Seen');
    await again.close();
    await s.context.close();
  });

  it('shows the check mark for 2 s after each save, the earliest timer restoring the title', async () => {
    suite.content.write('marks/a.md', 'x');
    const s = await openPage(suite.browser, '/edit?file=marks%2Fa.md', { clock: true });
    await s.page.waitForFunction(() => document.getElementById('editor').getValue() === 'x');
    await s.page.clock.pauseAt(60000);
    const save = (text) => s.page.evaluate((t) => {
      document.getElementById('editor').editor.setValue(t);
      return document.getElementById('editor').save();
    }, text);
    assert.equal(await save('x1'), true);
    assert.equal(await title(s.page), 'marks/a.md ✓');
    await s.page.clock.runFor(1500);
    assert.equal(await save('x12'), true);
    assert.equal(suite.content.text('marks/a.md'), 'x12');
    await s.page.clock.runFor(499);
    assert.equal(await title(s.page), 'marks/a.md ✓');
    await s.page.clock.runFor(2);
    assert.equal(await title(s.page), 'marks/a.md', 'gone 0.5 s after the second save');
    await s.page.clock.runFor(2000);
    assert.equal(await title(s.page), 'marks/a.md');
    await s.close();
  });

  it('opens a missing file empty; a refused save leaves the title and says why', async () => {
    // The folder does not exist, so the server refuses the save.
    const s = await openPage(suite.browser, '/edit?file=nowhere/notes.md');
    await s.page.waitForFunction(() => document.getElementById('editor').getValue() === '');
    await s.page.evaluate(() => document.getElementById('editor').editor.setValue('typed'));
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), false);
    assert.equal(await title(s.page), 'nowhere/notes.md');
    assert.equal(await s.page.title(), 'nowhere/notes.md - Kovo Editor');
    assert.equal(await s.page.textContent('#save-status'), 'Could not save nowhere/notes.md: The folder does not exist');
    assert.ok(s.consoleLines.some((line) => line.includes('Failed to save file: Conflict')), s.consoleLines.join('\n'));
    await s.close();
  });
});
