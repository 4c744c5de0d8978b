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
    assert.equal(text.match(/registerLanguage\("/g)?.length, 192);  // highlight.js's whole set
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
