// The served bundle: what it exposes to the page, and the shadow tree it builds for each look.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { inPage, openEditor, origin, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

describe('bundle script', () => {
  it('is served whole with its type and caching', async () => {
    const res = await fetch(`${origin}/editor-component.bundle.js`);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type'), 'text/javascript');
    assert.equal(res.headers.get('cache-control'), 'public, max-age=3600');
    const text = await res.text();
    assert.ok(text.startsWith('(()=>{'));  // one self-invoking function
    assert.equal(text.includes('registerLanguage'), false);  // highlight.js is a module of its own
  });

  // highlight.js comes from the server beside the bundle, with its whole language set, only once a
  // preview holds a code block, and still adds nothing to the page.
  it('imports highlight.js at the first code block to colour, and colours it in place', async () => {
    suite.content.write('plain.md', '# Plain\n\nNo code here.\n');
    suite.content.write('code.md', '# Code\n\n```python\ndef f():\n    return 1\n```\n');
    const { page, consoleLines, close } = await openEditor(suite.browser, { attrs: { path: 'plain.md', preview: 'true' } });
    const asked = [];
    page.on('request', (request) => asked.push(new URL(request.url()).pathname));
    const preview = (selector) => page.evaluate((s) => document.querySelector('code-editor').shadowRoot
      .querySelector(`#preview ${s}`)?.outerHTML ?? null, selector);
    await page.waitForFunction(() => document.querySelector('code-editor').shadowRoot.querySelector('#preview h1'));
    await page.waitForTimeout(300);
    assert.deepEqual(asked.filter((p) => p.endsWith('.js')), []);

    await inPage.setAttr(page, 'path', 'code.md');
    await page.waitForFunction(() => document.querySelector('code-editor').shadowRoot.querySelector('#preview .hljs-keyword'));
    assert.equal(await preview('code'), '<code class="hljs language-python"><span class="hljs-keyword">def</span> '
      + '<span class="hljs-title function_">f</span>():\n    <span class="hljs-keyword">return</span> <span class="hljs-number">1</span></code>');
    const seen = await page.evaluate(async () => ({
      languages: (await (await import('/editor-highlighter.js')).default).listLanguages().length,
      globals: Object.getOwnPropertyNames(window).filter((n) => !window.__globalsBefore.includes(n) && !n.startsWith('__')),
    }));
    assert.deepEqual(seen, { languages: 192, globals: ['CodeMirror'] });
    assert.deepEqual(asked.filter((p) => p.endsWith('.js')), ['/editor-highlighter.js']);
    assert.deepEqual(consoleLines.filter((l) => l.startsWith('pageerror')), []);
    await close();
  });

  it('exposes only CodeMirror and the element, with every mode and addon', async () => {
    const { page, consoleLines, close } = await openEditor(suite.browser);
    const seen = await page.evaluate(() => ({
      libraries: ['marked', 'hljs', 'mermaid', 'DOMPurify'].filter((name) => name in window),
      added: Object.getOwnPropertyNames(window).filter((n) => !window.__globalsBefore.includes(n)),
      modes: ['markdown', 'htmlmixed', 'xml', 'css', 'javascript', 'go', 'rust', 'yaml', 'toml']
        .filter((m) => !window.CodeMirror.modes[m]),
      sameEditor: document.querySelector('code-editor').editor instanceof window.CodeMirror,
      addons: ['matchBrackets', 'autoCloseBrackets', 'styleActiveLine']
        .map((o) => document.querySelector('code-editor').editor.getOption(o)),
      element: customElements.get('code-editor')?.observedAttributes,
    }));
    assert.deepEqual(seen.libraries, []);
    assert.deepEqual(seen.added.filter((n) => !n.startsWith('__')).sort(), ['CodeMirror']);
    assert.deepEqual(seen.modes, []);
    assert.equal(seen.sameEditor, true);
    assert.deepEqual(seen.addons, [true, true, true]);
    assert.deepEqual(seen.element, ['path', 'file-sid', 'parent-sid', 'api-url', 'rpc-url', 'theme', 'preview', 'events-url']);
    assert.deepEqual(consoleLines.filter((l) => l.startsWith('pageerror')), []);
    await close();
  });

  const looks = [
    { name: 'dark theme on a light system', attrs: { theme: 'dark' }, colorScheme: 'light', dark: true },
    { name: 'light theme on a dark system', attrs: { theme: 'light' }, colorScheme: 'dark', dark: false },
    { name: 'auto on a dark system', attrs: {}, colorScheme: 'dark', dark: true },
    { name: 'auto on a light system', attrs: {}, colorScheme: 'light', dark: false },
  ];
  for (const look of looks) {
    it(`builds the ${look.dark ? 'dark' : 'light'} look for ${look.name}`, async () => {
      const { page, close } = await openEditor(suite.browser, { attrs: look.attrs, colorScheme: look.colorScheme });
      const tree = await page.evaluate(() => {
        const root = document.querySelector('code-editor').shadowRoot;
        const css = root.querySelector('style').textContent;
        return {
          theme: document.querySelector('code-editor').editor.getOption('theme'),
          sheets: ['.cm-s-dracula', '.cm-s-eclipse', '.CodeMirror-lines'].every((s) => css.includes(s)),
          githubDark: css.includes('#0d1117'),
          panes: [...root.querySelector('.editor-container').children].map((c) => c.className),
        };
      });
      assert.equal(tree.theme, look.dark ? 'dracula' : 'eclipse');
      assert.equal(tree.sheets, true);
      assert.equal(tree.githubDark, look.dark);
      assert.deepEqual(tree.panes, ['editor-pane', 'preview-pane hidden', 'file-view hidden']);
      await close();
    });
  }

  it('rebuilds on a theme change with the editor\'s text, unsaved edits kept unsaved', async () => {
    suite.content.write('theme.md', 'stored');
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'theme.md', theme: 'light' } });
    await page.waitForFunction(() => document.querySelector('code-editor').getValue() === 'stored');
    await inPage.append(page, ' edited');
    await inPage.setAttr(page, 'theme', 'dark');
    assert.equal(await page.evaluate(() => document.querySelector('code-editor').editor.getOption('theme')), 'dracula');
    assert.equal(await inPage.value(page), 'stored edited');
    assert.equal(await inPage.dirty(page), true);
    await close();
  });
});
