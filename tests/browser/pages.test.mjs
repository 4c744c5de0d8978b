// The file browser page at "/": markup, listings and their failures, the breadcrumb, opening,
// creating and saving files through the element, the delayed first-file open, Bootstrap served by
// the program itself; and the voice button of both pages. The file API is the server's own, over
// the suite's content directory.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { browserPage, launchWithMicrophone, openPage } from './pages_support.mjs';
import { FakeService, origin, ServiceLog, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });
// The page lists the root and opens its first file, so every test starts from an empty one.
beforeEach(() => suite.content.clear());

const untilText = (page, selector, text) =>
  page.waitForFunction(([s, t]) => document.querySelector(s)?.textContent.trim() === t, [selector, text]);
const untilListed = (page, firstPath) =>
  page.waitForFunction((p) => document.querySelector('#file-list > .file-item')?.dataset.path === p, firstPath);
const untilEditorValue = (page, text) =>
  page.waitForFunction((t) => document.getElementById('editor').getValue() === t, text);

describe('file browser markup', () => {
  it('serves the document as laid out, with local Bootstrap and the element script deferred', async () => {
    // The served text, parsed apart from the running page, so start-up changes do not hide it.
    const s = await openPage(suite.browser, '/');
    const markup = await s.page.evaluate(async () => {
      const doc = new DOMParser().parseFromString(await (await fetch('/')).text(), 'text/html');
      const pick = (sel, ...attrs) => {
        const el = doc.querySelector(sel);
        return el && Object.fromEntries([['text', el.textContent.trim()], ...attrs.map((a) => [a, el.getAttribute(a)])]);
      };
      return {
        lang: doc.documentElement.lang,
        theme: doc.documentElement.getAttribute('data-bs-theme'),
        charset: doc.characterSet,
        viewport: doc.querySelector('meta[name=viewport]').content,
        title: doc.title,
        icon: pick('link[rel=icon]', 'href', 'type'),
        loads: [...doc.querySelectorAll('link[rel=stylesheet], script[src]')].map((el) => ({
          url: el.getAttribute('href') ?? el.getAttribute('src'),
          defer: el.hasAttribute('defer'),
          integrity: el.hasAttribute('integrity') || el.hasAttribute('crossorigin'),
        })),
        nav: doc.querySelector('.app-container > nav').className,
        brand: pick('a.navbar-brand', 'href'),
        brandImg: pick('a.navbar-brand img', 'src', 'alt', 'width', 'height', 'class'),
        voice: pick('#voice-toggle', 'class', 'title'),
        voiceIcon: pick('#voice-toggle > span#voice-icon'),
        themeBtn: pick('#theme-toggle', 'class', 'title'),
        themeIcon: pick('#theme-toggle > span#theme-icon'),
        sidebar: [...doc.querySelector('.app-main > .sidebar').children].map((c) => c.className),
        refresh: pick('.sidebar-header > #refresh-files', 'class', 'title'),
        files: pick('.sidebar-header > span.fw-semibold'),
        crumb: [...doc.querySelectorAll('#breadcrumb > *')].map((a) => [a.tagName, a.getAttribute('href'), a.getAttribute('data-path'), a.textContent]),
        list: [...doc.querySelectorAll('#file-list > *')].map((r) => [r.className, r.textContent]),
        input: pick('.sidebar-footer > .input-group.input-group-sm > input#new-file-name', 'class', 'placeholder'),
        create: pick('.input-group > #create-file', 'class', 'type'),
        fileName: pick('.editor-header > span#current-file-name', 'class'),
        newBtn: pick('.editor-header > #btn-new', 'class', 'title'),
        editor: pick('.editor-container > .editor-body > code-editor#editor', 'api-url', 'theme', 'preview', 'path'),
        inlineScripts: doc.querySelectorAll('script:not([src])').length,
      };
    });
    assert.deepEqual(markup, {
      lang: 'en',
      theme: 'auto',
      charset: 'UTF-8',
      viewport: 'width=device-width, initial-scale=1.0',
      title: 'Kovo Editor',
      icon: { text: '', href: 'favicon.svg', type: 'image/svg+xml' },
      // Only Bootstrap's stylesheets block the first paint; every script is deferred, and the bundle
      // comes last, so the page has set the element's attributes when the element is defined.
      loads: [
        { url: '/vendor/bootstrap/5.3.2/bootstrap.min.css', defer: false, integrity: false },
        { url: '/vendor/diff/9.0.0/diff.min.js', defer: true, integrity: false },
        { url: 'file-verbs.css', defer: false, integrity: false },
        ...['file-state.js', 'disk-follow.js', 'listing-follow.js', 'drafts.js', 'voice-button.js', 'link-target.js',
          'note-navigation.js', 'history.js', 'file-sort.js', 'file-verbs.js', 'file-uploads.js', 'search.js',
          '/vendor/bootstrap/5.3.2/bootstrap.bundle.min.js', 'page-theme.js', 'file-browser-page.js',
          'editor-component.bundle.js']
          .map((url) => ({ url, defer: true, integrity: false })),
      ],
      nav: 'navbar navbar-expand-lg bg-body-tertiary border-bottom app-header',
      brand: { text: 'Kovo Editor', href: '/' },
      brandImg: { text: '', src: 'favicon.svg', alt: '', width: '32', height: '32', class: 'me-2' },
      voice: { text: '🎤', class: 'btn btn-outline-secondary btn-sm', title: 'Voice transcription' },
      voiceIcon: { text: '🎤' },
      themeBtn: { text: '🌓', class: 'btn btn-outline-secondary btn-sm', title: 'Toggle theme' },
      themeIcon: { text: '🌓' },
      sidebar: ['sidebar-header', 'sidebar-search', 'breadcrumb-nav', 'file-list', 'sidebar-footer'],
      refresh: { text: '🔄', class: 'btn btn-sm btn-outline-secondary', title: 'Refresh' },
      files: { text: 'Files' },
      crumb: [['A', '#', '', '📁 root']],
      list: [['file-item text-muted', 'Loading...']],
      input: { text: '', class: 'form-control', placeholder: 'new-file.md' },
      create: { text: '+', class: 'btn btn-primary', type: 'button' },
      fileName: { text: 'No file selected', class: 'text-muted' },
      newBtn: { text: 'New', class: 'btn btn-sm btn-outline-secondary', title: 'New file' },
      editor: { text: '', 'api-url': '/api/file', theme: 'auto', preview: 'true', path: null },
      inlineScripts: 0,
    });
    await s.close();
  });

  it('is styled by the Bootstrap the server carries, and still works when it does not load', async () => {
    suite.content.write('a.md', 'A');
    const styled = await openPage(suite.browser, '/');
    assert.deepEqual(await styled.page.evaluate(() => ({
      primary: getComputedStyle(document.getElementById('create-file')).backgroundColor,
      script: typeof window.bootstrap?.Tooltip,
    })), { primary: 'rgb(13, 110, 253)', script: 'function' });
    assert.ok(styled.requests.includes(`${origin}/vendor/bootstrap/5.3.2/bootstrap.min.css`));
    await styled.close();

    const bare = await openPage(suite.browser, '/', { blockBootstrap: true });
    await untilEditorValue(bare.page, 'A');  // the first file still opened
    assert.equal((await browserPage.rows(bare.page))[0].name, '📄 a.md');
    assert.equal(await bare.page.evaluate(() => getComputedStyle(document.querySelector('.sidebar')).width), '250px');
    await bare.close();
  });
});

describe('listing', () => {
  it('sorts directories first, each group by name, and writes names as text', async () => {
    // The server sends names in code-point order (Zeta, docs; B.md, a.md); the page sorts them as
    // words, while the delayed open takes the first file as sent (B.md) and marks its row.
    const odd = 'x <img src=x onerror="window.__hit=1"> & co';
    suite.content.mkdir('docs');
    suite.content.mkdir('Zeta');
    suite.content.write('B.md', '0123456789');
    suite.content.write('a.md', 'a'.repeat(2048));
    suite.content.write(odd, '');
    const listing = new ServiceLog();
    const s = await openPage(suite.browser, '/', { listing });
    await untilListed(s.page, 'docs');
    await s.page.waitForFunction(() => document.getElementById('editor').getAttribute('path') === 'B.md');
    assert.equal(listing.requests[0].url, `${origin}/api/files`);
    assert.deepEqual(await browserPage.rows(s.page), [
      { className: 'file-item directory', path: 'docs', isDir: 'true', name: '📁 docs', title: 'docs', detail: '→', text: '📁 docs→' },
      { className: 'file-item directory', path: 'Zeta', isDir: 'true', name: '📁 Zeta', title: 'Zeta', detail: '→', text: '📁 Zeta→' },
      { className: 'file-item', path: 'a.md', isDir: null, name: '📄 a.md', title: 'a.md', detail: '2.0 KB', text: '📄 a.md2.0 KB' },
      { className: 'file-item active', path: 'B.md', isDir: null, name: '📄 B.md', title: 'B.md', detail: '10 B', text: '📄 B.md10 B' },
      { className: 'file-item', path: odd, isDir: null, name: `📄 ${odd}`, title: odd, detail: '0 B', text: `📄 ${odd}0 B` },
    ]);
    assert.equal(await s.page.evaluate(() => document.querySelectorAll('#file-list img').length + (window.__hit ?? 0)), 0);
    await s.close();
  });

  it('writes sizes in B, KB and MB with one decimal', async () => {
    const sizes = [[0, '0 B'], [1023, '1023 B'], [1024, '1.0 KB'], [1536, '1.5 KB'],
      [1048575, '1024.0 KB'], [1048576, '1.0 MB'], [5 * 1048576 + 262144, '5.3 MB']];
    // Names sort in the table's order, so row i shows sizes[i].
    sizes.forEach(([size], i) => suite.content.write(`sizes/f${i}.txt`, Buffer.alloc(size, 'x')));
    const s = await openPage(suite.browser, '/');
    await untilListed(s.page, 'sizes');
    await s.page.click('[data-path="sizes"]');
    await untilListed(s.page, 'sizes/f0.txt');
    assert.deepEqual((await browserPage.rows(s.page)).map((r) => r.detail), sizes.map(([, text]) => text));
    await s.close();
  });

  it('shows one row for an empty directory', async () => {
    suite.content.mkdir('empty');
    const s = await openPage(suite.browser, '/');
    await untilListed(s.page, 'empty');
    await s.page.click('[data-path="empty"]');
    await untilText(s.page, '#file-list', 'Empty directory');
    assert.deepEqual(await s.page.$$eval('#file-list > *', (r) => r.map((x) => x.className)), ['file-item text-muted']);
    await s.close();
  });

  // A stand-in: the server always sends a file's size, but a proxy or an older server may not.
  it('shows no size for a file listed without one', async () => {
    const listing = new FakeService(() => ({
      status: 200, contentType: 'application/json', body: '[{"name":"a.md","path":"a.md","is_dir":false,"size":null}]',
    }));
    const s = await openPage(suite.browser, '/', { listing });
    await untilListed(s.page, 'a.md');
    assert.deepEqual((await browserPage.rows(s.page)).map((r) => [r.name, r.detail]), [['📄 a.md', '']]);
    await s.close();
  });

  // Each answers every listing request, the delayed first-file open's too. Stand-ins but the broken
  // connection: no condition makes the server answer so, a proxy or a fault in between may.
  const json = (body) => () => new FakeService(() => ({ status: 200, contentType: 'application/json', body }));
  const failures = [
    ['a 500 answer', () => new FakeService(() => ({ status: 500, body: '[]', contentType: 'application/json' }))],
    ['a body that is not JSON', () => new FakeService(() => ({ status: 200, body: '<html>', contentType: 'text/html' }))],
    ['a JSON object', json('{"files":[]}')],
    ['a JSON null', json('null')],
    ['an entry without a name', json('[{"path":"a.md","is_dir":false,"size":1}]')],
    ['a broken connection', () => new ServiceLog((entry) => { entry.cut(); return true; })],
  ];
  for (const [label, listing] of failures) {
    it(`shows "Error loading files" for ${label}`, async () => {
      const s = await openPage(suite.browser, '/', { listing: listing() });
      await untilText(s.page, '#file-list', 'Error loading files');
      assert.deepEqual(await s.page.$$eval('#file-list > *', (r) => r.map((x) => x.className)), ['file-item text-danger']);
      assert.ok(s.consoleLines.some((line) => line.startsWith('Error loading files:')), s.consoleLines.join('\n'));
      await sleep(800);
      assert.equal(await browserPage.editorPath(s.page), null);
      await s.close();
    });
  }

  // The folder listed a moment ago is gone, or is a file now, when the user opens it.
  const vanished = [
    ['removed (404)', () => suite.content.remove('docs')],
    ['replaced by a file (400)', () => {
      suite.content.remove('docs');
      suite.content.write('docs', 'not a folder');
    }],
  ];
  for (const [label, change] of vanished) {
    it(`keeps the new directory in the breadcrumb when its listing fails: ${label}`, async () => {
      suite.content.mkdir('docs');
      const listing = new ServiceLog();
      // Without the change feed: the page has not heard of the change when the user clicks.
      const s = await openPage(suite.browser, '/', { listing, refused: ['/api/events'] });
      await untilListed(s.page, 'docs');
      change();
      await s.page.click('[data-path="docs"]');
      await untilText(s.page, '#file-list', 'Error loading files');
      assert.deepEqual((await browserPage.crumbs(s.page)).map((c) => c.path ?? c.separator), ['', '/', 'docs']);
      suite.content.remove('docs');
      suite.content.write('docs/back.md', 'back');
      await s.page.click('#refresh-files');  // lists docs again, not the root
      await untilListed(s.page, 'docs/back.md');
      assert.equal(listing.requests[2].url, `${origin}/api/files?path=docs`);
      await s.close();
    });
  }

  it('on an empty root shows "Empty directory", opens nothing, and creates a file on save', async () => {
    // Without the change feed, whose news of the save would list the folder once more.
    const s = await openPage(suite.browser, '/', { refused: ['/api/events'] });
    await untilText(s.page, '#file-list', 'Empty directory');
    await sleep(300);
    assert.equal(await browserPage.editorPath(s.page), null);
    assert.equal(await s.page.textContent('#current-file-name'), 'No file selected');
    await s.page.fill('#new-file-name', 'fresh.md');
    await s.page.click('#create-file');
    assert.equal(await browserPage.editorPath(s.page), 'fresh.md');
    await untilEditorValue(s.page, '');  // 404: a file that does not exist yet
    await s.page.evaluate(() => document.getElementById('editor').editor.setValue('new text'));
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), true);
    assert.equal(suite.content.text('fresh.md'), 'new text');
    await untilListed(s.page, 'fresh.md');
    const listings = s.requests.filter((url) => url.startsWith(`${origin}/api/files`));
    assert.deepEqual(listings, [`${origin}/api/files`, `${origin}/api/files`]);
    await s.close();
  });

  it('fills the list only from the answer to the latest listing', async () => {
    suite.content.write('docs/old.md', 'old');
    suite.content.write('src/new.js', 'new');
    // The listing of docs is slow: it reaches the server once src is listed.
    let docsAsked;
    const docsHeld = new Promise((resolve) => { docsAsked = resolve; });
    const listing = new ServiceLog((entry) => entry.query === '?path=docs' && (docsAsked(entry), true));
    const s = await openPage(suite.browser, '/', { listing });
    await untilListed(s.page, 'docs');
    await s.page.click('[data-path="docs"]');
    const docs = await docsHeld;
    await s.page.click('#breadcrumb a[data-path=""]');
    await s.page.click('[data-path="src"]');
    await untilListed(s.page, 'src/new.js');
    await docs.release();
    await sleep(300);
    assert.deepEqual((await browserPage.rows(s.page)).map((r) => r.path), ['src/new.js']);
    assert.deepEqual((await browserPage.crumbs(s.page)).map((c) => c.path ?? c.separator), ['', '/', 'src']);
    await s.close();
  });
});

describe('breadcrumb', () => {
  it('walks into nested directories and back by its links', async () => {
    suite.content.write('docs/a.md', 'a');
    suite.content.write('docs/notes/n.md', 'n');
    const listing = new ServiceLog();
    const s = await openPage(suite.browser, '/', { listing });
    await untilListed(s.page, 'docs');
    await s.page.click('[data-path="docs"]');
    await untilListed(s.page, 'docs/notes');
    await s.page.click('#file-list [data-path="docs/notes"]');
    await untilListed(s.page, 'docs/notes/n.md');
    assert.deepEqual(await browserPage.crumbs(s.page), [
      { link: '📁 root', path: '', href: '#' },
      { separator: '/', className: 'separator' },
      { link: 'docs', path: 'docs', href: '#' },
      { separator: '/', className: 'separator' },
      { link: 'notes', path: 'docs/notes', href: '#' },
    ]);
    const queries = listing.requests.map((r) => r.url.slice(origin.length));
    assert.ok(queries.includes('/api/files?path=docs'));
    assert.ok(queries.includes('/api/files?path=docs%2Fnotes'));

    await s.page.click('#breadcrumb a[data-path="docs"]');
    await untilListed(s.page, 'docs/notes');
    await s.page.click('#breadcrumb a[data-path=""]');
    await untilListed(s.page, 'docs');
    assert.equal(new URL(s.page.url()).hash, '');  // the links do not navigate
    assert.deepEqual(await browserPage.crumbs(s.page), [{ link: '📁 root', path: '', href: '#' }]);
    await s.close();
  });

  it('encodes a directory path as one URI component', async () => {
    const name = 'a b&c?d#é+%41';
    suite.content.mkdir(name);
    const listing = new ServiceLog();
    const s = await openPage(suite.browser, '/', { listing });
    await untilListed(s.page, name);
    await s.page.click('#file-list .directory');
    await untilText(s.page, '#file-list', 'Empty directory');
    assert.ok(listing.requests.some((r) => r.url === `${origin}/api/files?path=${encodeURIComponent(name)}`));
    await s.close();
  });
});

describe('opening, creating and saving files', () => {
  it('opens the first file of the root listing, as listed, as soon as the listing arrives', async () => {
    suite.content.write('docs/x.md', 'x');
    suite.content.write('b.md', 'B text');
    suite.content.write('a.md', 'A text');
    const s = await openPage(suite.browser, '/');
    await untilEditorValue(s.page, 'A text');  // the server lists folders first, then files by name
    assert.equal(s.requests.filter((url) => url.startsWith(`${origin}/api/files`)).length, 1);
    assert.equal(await browserPage.editorPath(s.page), 'a.md');
    assert.equal(await s.page.textContent('#current-file-name'), 'a.md');
    assert.deepEqual(await browserPage.activePaths(s.page), ['a.md']);
    assert.deepEqual(s.requests.filter((url) => url.includes('/api/file?')), [`${origin}/api/file?path=a.md`]);
    await s.close();
  });

  it('keeps a file the user opened before the first listing answers', async () => {
    suite.content.write('a.md', 'a');
    suite.content.write('b.md', 'b');
    // The root listing reaches the server only once b.md is open.
    const listing = new ServiceLog(() => listing.requests.length === 1);
    const s = await openPage(suite.browser, '/', { listing });
    await s.page.fill('#new-file-name', 'b.md');
    await s.page.click('#create-file');
    await untilEditorValue(s.page, 'b');
    await (await listing.request(0)).release();
    await untilListed(s.page, 'a.md');
    assert.equal(await listing.settledCount(), 1);
    assert.equal(await browserPage.editorPath(s.page), 'b.md');
    assert.deepEqual(await browserPage.activePaths(s.page), ['b.md']);
    await s.close();
  });

  it('opens a clicked file in the element, marks its row, and keeps it open across directories', async () => {
    suite.content.write('docs/a.md', 'other');
    suite.content.write('docs/b.md', 'hello');
    const s = await openPage(suite.browser, '/');
    await untilListed(s.page, 'docs');
    await s.page.click('[data-path="docs"]');
    await untilListed(s.page, 'docs/a.md');
    await s.page.click('[data-path="docs/b.md"]');
    await untilEditorValue(s.page, 'hello');
    assert.equal(await browserPage.editorPath(s.page), 'docs/b.md');
    assert.equal(await s.page.textContent('#current-file-name'), 'docs/b.md');
    assert.deepEqual(await browserPage.activePaths(s.page), ['docs/b.md']);
    assert.equal(s.requests.filter((url) => url.includes('/api/file?')).at(-1), `${origin}/api/file?path=docs%2Fb.md`);

    await s.page.click('#breadcrumb a[data-path=""]');
    await untilListed(s.page, 'docs');
    assert.equal(await browserPage.editorPath(s.page), 'docs/b.md');
    await s.page.click('[data-path="docs"]');
    await untilListed(s.page, 'docs/a.md');
    assert.deepEqual(await browserPage.activePaths(s.page), ['docs/b.md']);
    await s.close();
  });

  it('saves through the element with Ctrl+S and lists the directory again', async () => {
    suite.content.write('a.md', 'hello');
    // Without the change feed, whose news of the save would list the folder once more.
    const s = await openPage(suite.browser, '/', { refused: ['/api/events'] });
    await untilEditorValue(s.page, 'hello');
    await s.page.click('#editor .CodeMirror-lines');
    await s.page.keyboard.press('End');
    await s.page.keyboard.type(' world');
    await s.page.keyboard.press('Control+s');
    await s.page.waitForFunction(() => document.querySelector('[data-path="a.md"] small')?.textContent === '11 B');
    assert.equal(suite.content.text('a.md'), 'hello world');
    assert.equal(s.requests.filter((url) => url.startsWith(`${origin}/api/files`)).length, 2);
    assert.deepEqual(await browserPage.activePaths(s.page), ['a.md']);
    await s.close();
  });

  it('creates a file by name in the current directory with "+" and with "New"', async () => {
    suite.content.mkdir('docs');
    const s = await openPage(suite.browser, '/');
    await untilListed(s.page, 'docs');
    await s.page.click('[data-path="docs"]');
    await untilText(s.page, '#file-list', 'Empty directory');
    const cases = [
      // how, input or dialog answer, expected path (null: nothing opened), alert shown
      ['plus', '  x.md  ', 'docs/x.md', false],
      ['plus', '   ', null, true],
      ['new', ' y.md', 'docs/ y.md', false],
      ['new', null, null, false],
      ['new', '', null, false],
    ];
    for (const [how, value, expected, alerted] of cases) {
      await s.page.evaluate(() => document.getElementById('editor').removeAttribute('path'));
      const dialogsBefore = s.dialogs.length;
      if (how === 'plus') {
        await s.page.fill('#new-file-name', value);
        await s.page.click('#create-file');
      } else {
        s.answers.push(value);
        await s.page.click('#btn-new');
      }
      const label = `${how} ${JSON.stringify(value)}`;
      assert.equal(await browserPage.editorPath(s.page), expected, label);
      const dialogs = s.dialogs.slice(dialogsBefore);
      if (how === 'new') {
        assert.deepEqual(dialogs, [{ type: 'prompt', message: 'Enter file name:', defaultValue: 'new-file.md' }], label);
      } else {
        assert.deepEqual(dialogs, alerted ? [{ type: 'alert', message: 'Please enter a file name', defaultValue: '' }] : [], label);
        if (expected) assert.equal(await s.page.inputValue('#new-file-name'), '', label);
      }
      if (expected) assert.equal(await s.page.textContent('#current-file-name'), expected, label);
    }
    assert.deepEqual(await s.page.evaluate(() => fetch('/api/files?path=docs').then((r) => r.json())), [], 'nothing written');
    await s.close();
  });
});

// Both pages drive dictation alike.
for (const path of ['/', '/edit']) {
  describe(`voice button on ${path}`, () => {
    const open = () => openPage(suite.browser, path);

    it('calls the element\'s toggleVoiceRecording and follows voice-state-change', async () => {
      const s = await open();
      await s.page.evaluate(() => {
        window.__toggles = 0;
        document.getElementById('editor').toggleVoiceRecording = () => { window.__toggles += 1; };
      });
      await s.page.click('#voice-toggle');
      assert.equal(await s.page.evaluate(() => window.__toggles), 1);
      const look = () => s.page.evaluate(() => ({
        recording: document.getElementById('voice-toggle').classList.contains('recording'),
        icon: document.getElementById('voice-icon').textContent,
      }));
      const tell = (detail) => s.page.evaluate((d) => document.getElementById('editor')
        .dispatchEvent(new CustomEvent('voice-state-change', { detail: d })), detail);
      await tell({ isRecording: true });
      assert.deepEqual(await look(), { recording: true, icon: '⏹️' });
      await s.page.waitForFunction(() => getComputedStyle(document.getElementById('voice-toggle')).backgroundColor === 'rgb(220, 53, 69)');
      await tell({ isRecording: false });
      assert.deepEqual(await look(), { recording: false, icon: '🎤' });
      await s.close();
    });

    it('dictates through the element: recording look while it streams, text in the editor', async () => {
      const browser = await launchWithMicrophone();
      try {
        const context = await browser.newContext({ permissions: ['microphone'] });
        const s = await openPage(browser, path, { context });
        const sent = [];
        let voice;
        await s.page.routeWebSocket((url) => url.pathname === '/ws/voice', (ws) => {
          voice = ws;
          ws.onMessage((message) => { if (typeof message === 'string') sent.push(JSON.parse(message)); });
        });
        await s.page.click('#voice-toggle');
        await s.page.waitForFunction(() => document.getElementById('voice-toggle').classList.contains('recording'));
        assert.equal(await s.page.textContent('#voice-icon'), '⏹️');
        assert.equal(sent[0]?.type, 'start');
        voice.send(JSON.stringify({ type: 'transcription', text: 'hello there', is_final: true }));
        await s.page.waitForFunction(() => document.getElementById('editor').getValue() === 'hello there');
        await s.page.click('#voice-toggle');
        await s.page.waitForFunction(() => !document.getElementById('voice-toggle').classList.contains('recording'));
        assert.equal(await s.page.textContent('#voice-icon'), '🎤');
        assert.equal(sent.at(-1)?.type, 'stop');
        assert.equal(voice.url(), 'ws://127.0.0.1:8080/ws/voice');
        await s.close();
        await context.close();
      } finally {
        await browser.close();
      }
    });

    it('does nothing, and throws nothing, when the element has no dictation', async () => {
      const s = await open();
      await s.page.evaluate(() => { document.getElementById('editor').toggleVoiceRecording = undefined; });
      await s.page.click('#voice-toggle');
      await sleep(100);
      assert.equal(await s.page.textContent('#voice-icon'), '🎤');
      await s.close();  // asserts no page error
    });
  });
}
