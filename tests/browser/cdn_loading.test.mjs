// The CDN build as a page gets it: the plain script, the library files it fetches from the
// program under /vendor/ (order, conditions, versions), and what a failing library leaves.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { openCdnPage, vendorRequests } from './cdn_support.mjs';
import { ServiceLog, origin, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const cm = 'codemirror/5.65.16/';
const stylesheets = [`${cm}lib/codemirror.min.css`, `${cm}theme/dracula.min.css`, `${cm}theme/eclipse.min.css`,
  'highlight.js/11.9.0/styles/github.min.css', 'highlight.js/11.9.0/styles/github-dark.min.css'];
const libraries = [`${cm}lib/codemirror.min.js`, 'marked/12.0.1/marked.min.js', 'highlight.js/11.9.0/highlight.min.js',
  'mermaid/10.9.0/mermaid.min.js', 'dompurify/3.0.8/purify.min.js'];
const modeNames = ['markdown', 'htmlmixed', 'xml', 'css', 'javascript', 'go', 'rust', 'yaml', 'toml'];
const modesAndAddons = [...modeNames.map((m) => `${cm}mode/${m}/${m}.min.js`),
  `${cm}addon/edit/matchbrackets.min.js`, `${cm}addon/edit/closebrackets.min.js`];
const simpleMode = `${cm}addon/mode/simple.min.js`;

const editorBox = (page) => page.evaluate(() => {
  const root = document.querySelector('code-editor').shadowRoot;
  return {
    editor: Boolean(document.querySelector('code-editor')._editor),
    box: root.getElementById('editor-wrapper').textContent,
    status: root.getElementById('status-file').textContent,
  };
});

describe('CDN build script', () => {
  it('is a small plain script declaring the two classes and registering the element last', async () => {
    const res = await fetch(`${origin}/editor-component.min.js`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/javascript');
    const text = await res.text();
    assert.ok(text.startsWith('const{VoiceRecorder,CodeEditorComponent}='), text.slice(0, 80));
    assert.ok(text.trimEnd().endsWith('customElements.define("code-editor",CodeEditorComponent);'));
    assert.ok(text.length < 100000, `${text.length} bytes`);
    // No library inside: CodeMirror, marked, highlight.js, Mermaid and DOMPurify all come from /vendor/.
    assert.doesNotMatch(text, /defineMode\(|highlightAuto=|addHook=|Christopher Jeffrey|mermaidAPI/);

    const session = await openCdnPage(suite.browser);
    const page = await session.page.evaluate(() => ({
      classes: [typeof VoiceRecorder, typeof CodeEditorComponent, VoiceRecorder.name, CodeEditorComponent.name],
      registered: customElements.get('code-editor') === CodeEditorComponent,
      observed: CodeEditorComponent.observedAttributes,
      helpers: ['module', 'toPcm16', 'extensionOf', 'renderPreview'].filter((name) => name in window),
    }));
    assert.deepEqual(page.classes, ['function', 'function', 'VoiceRecorder', 'CodeEditorComponent']);
    assert.equal(page.registered, true);
    assert.deepEqual(page.observed, ['path', 'api-url', 'theme', 'preview', 'events-url']);
    assert.deepEqual(page.helpers, []);
    assert.deepEqual(session.errors, []);
    await session.close();
  });
});

describe('library loading', () => {
  it('requests every library from the program, in order, and nothing from elsewhere', async () => {
    const session = await openCdnPage(suite.browser);
    assert.deepEqual(session.requests.filter((url) => !url.startsWith(`${origin}/`)), []);
    const vendor = vendorRequests(session);
    assert.deepEqual(vendor.slice(0, 10), [...stylesheets, ...libraries]);
    assert.equal(vendor[10], simpleMode);
    assert.deepEqual(vendor.slice(11).sort(), [...modesAndAddons].sort());
    const seen = await session.page.evaluate(() => {
      const el = document.querySelector('code-editor');
      const root = el.shadowRoot;
      return {
        version: CodeMirror.version,
        modes: ['markdown', 'htmlmixed', 'xml', 'css', 'javascript', 'go', 'rust', 'yaml', 'toml']
          .filter((m) => !CodeMirror.modes[m]),
        globals: ['marked', 'hljs', 'mermaid', 'DOMPurify'].filter((g) => !(g in window)),
        hljsVersion: hljs.versionString,
        purifyVersion: DOMPurify.version,
        // The style element first, then the container, then the five stylesheets.
        children: [...root.children].map((c) => c.tagName.toLowerCase() + (c.id ? `#${c.id}` : '')),
        options: ['matchBrackets', 'autoCloseBrackets', 'styleActiveLine', 'indentUnit', 'autofocus']
          .map((o) => el._editor.getOption(o)),
      };
    });
    assert.equal(seen.version, '5.65.16');
    assert.deepEqual(seen.modes, []);
    assert.deepEqual(seen.globals, []);
    assert.equal(seen.hljsVersion, '11.9.0');
    assert.equal(seen.purifyVersion, '3.0.8');
    assert.deepEqual(seen.children, ['style', 'div', 'link', 'link', 'link', 'link#hljs-light', 'link#hljs-dark']);
    assert.deepEqual(seen.options, [true, true, undefined, 2, true]);
    assert.deepEqual(session.errors, []);
    await session.close();
  });

  it('serves the exact library releases', async () => {
    const heads = {
      'marked/12.0.1/marked.min.js': 'marked v12.0.1',
      'highlight.js/11.9.0/highlight.min.js': 'Highlight.js v11.9.0',
      'dompurify/3.0.8/purify.min.js': 'DOMPurify 3.0.8',
    };
    for (const [file, banner] of Object.entries(heads)) {
      const text = await (await fetch(`${origin}/vendor/${file}`)).text();
      assert.ok(text.slice(0, 200).includes(banner), `${file}: ${text.slice(0, 120)}`);
    }
    const mermaid = await (await fetch(`${origin}/vendor/mermaid/10.9.0/mermaid.min.js`)).text();
    assert.match(mermaid, /"10\.9\.0"/);
    for (const file of stylesheets) {
      const res = await fetch(`${origin}/vendor/${file}`);
      assert.equal(res.headers.get('content-type'), 'text/css', file);
    }
  });

  it('keeps a CodeMirror the page already has and still adds the modes to it', async () => {
    const head = `<script src="/vendor/${cm}lib/codemirror.min.js"></script>
<script>window.__pageCodeMirror = CodeMirror;</script>`;
    const session = await openCdnPage(suite.browser, { head });
    const vendor = vendorRequests(session);
    assert.equal(vendor.filter((f) => f === libraries[0]).length, 1);
    assert.ok(vendor.includes(simpleMode) && vendor.includes(modesAndAddons[0]));
    assert.equal(await session.page.evaluate(() => window.__pageCodeMirror === CodeMirror
      && document.querySelector('code-editor')._editor instanceof window.__pageCodeMirror
      && Boolean(CodeMirror.modes.rust)), true);
    await session.close();
  });

  it('loads each script once for several elements, also when they connect together', async () => {
    const session = await openCdnPage(suite.browser, { ready: false });
    await session.page.evaluate(() => document.body.append(document.createElement('code-editor')));
    await session.page.waitForFunction(() => [...document.querySelectorAll('code-editor')].every((el) => el._editor));
    await session.page.evaluate(() => document.body.append(document.createElement('code-editor')));
    await session.page.waitForFunction(() => [...document.querySelectorAll('code-editor')].every((el) => el._editor));
    const scripts = vendorRequests(session).filter((f) => f.endsWith('.js'));
    assert.deepEqual(scripts, [...new Set(scripts)]);
    assert.equal(scripts.length, libraries.length + 1 + modesAndAddons.length);
    // Stylesheets go into each shadow root (the browser's cache answers the later ones).
    assert.deepEqual(await session.page.evaluate(() => [...document.querySelectorAll('code-editor')]
      .map((el) => el.shadowRoot.querySelectorAll('link[rel="stylesheet"]').length)), [5, 5, 5]);
    assert.deepEqual(session.errors, []);
    await session.close();
  });

  const failures = [
    { name: 'a library script', file: 'mermaid/10.9.0/mermaid.min.js', editor: false, warning: null },
    { name: 'the simple-mode addon', file: simpleMode, editor: true, warning: 'CodeEditor: Could not load simple-mode addon' },
    { name: 'a mode', file: `${cm}mode/go/go.min.js`, editor: true, warning: 'CodeEditor: Could not load mode: go' },
    { name: 'an addon', file: `${cm}addon/edit/closebrackets.min.js`, editor: true, warning: null },
  ];
  for (const failure of failures) {
    it(`goes on as stated when ${failure.name} cannot be fetched`, async () => {
      suite.content.write('a.go', 'package a');
      const fileApi = new ServiceLog();
      const session = await openCdnPage(suite.browser, {
        attrs: { path: 'a.go' }, fileApi, ready: false, refused: [`/vendor/${failure.file}`],
      });
      const { page } = session;
      if (failure.editor) {
        await page.waitForFunction(() => document.querySelector('code-editor')._editor);
      } else {
        await page.waitForFunction(() => document.querySelector('code-editor').shadowRoot.querySelectorAll('link').length === 5);
        await page.waitForTimeout(1000);
      }
      const seen = await editorBox(page);
      assert.equal(seen.editor, failure.editor);
      if (!failure.editor) {
        assert.equal(seen.box, 'Loading editor...');
        assert.equal(seen.status, 'No file loaded');
        // It stops before the addon, the modes and the file.
        assert.deepEqual(vendorRequests(session).filter((f) => f.includes('/mode/')), []);
        assert.equal(fileApi.requests.length, 0);
      }
      if (failure.warning) assert.ok(session.consoleLines.includes(failure.warning), session.consoleLines.join('\n'));
      await session.close();
    });
  }
});
