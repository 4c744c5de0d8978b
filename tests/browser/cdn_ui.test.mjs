// The CDN build's controls and looks: the shadow tree, light and dark palettes, the context menu's
// placement and entries, the theme switch and the status bar's mode and position.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { cdn, openCdnPage, vendorRequests, waitFor } from './cdn_support.mjs';
import { startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

describe('shadow tree', () => {
  it('holds the toolbar, status bar and context menu with their texts', async () => {
    const { page, close } = await openCdnPage(suite.browser);
    const tree = await page.evaluate(() => {
      const root = document.querySelector('code-editor').shadowRoot;
      const buttons = [...root.querySelectorAll('.toolbar > .toolbar-group > button')].map((b) => [b.id, b.textContent, b.title]);
      const items = [...root.querySelectorAll('.voice-dropdown-item')].map((b) => [b.textContent, b.dataset.mode, b.dataset.style]);
      const menu = [...root.getElementById('context-menu').children]
        .map((c) => `${c.className}${c.dataset.action ? `:${c.dataset.action}` : ''}${c.textContent ? `=${c.textContent}` : ''}`);
      const status = ['status-file', 'status-mode', 'status-position', 'voice-status-text'].map((id) => root.getElementById(id).textContent);
      return { buttons, items, menu, status, separators: root.querySelectorAll('.toolbar-separator').length };
    });
    assert.deepEqual(tree.buttons, [
      ['btn-save', 'Save', 'Save (Ctrl+S)'], ['btn-reload', 'Reload', 'Reload from server'],
      ['btn-preview', 'Preview', 'Toggle side-by-side preview'],
      ['btn-voice', 'Voice', 'Voice transcription (click to toggle, hold for options)'], ['btn-theme', 'Theme', 'Toggle theme'],
    ]);
    assert.deepEqual(tree.items, [['Transcribe', 'transcribe', ''], ['Spellcheck', 'enhance', 'spellcheck'],
      ['Prose', 'enhance', 'prose'], ['Technical', 'enhance', 'technical']]);
    assert.deepEqual(tree.menu, [
      'context-menu-item:save=Save', 'context-menu-item:reload=Reload', 'context-menu-divider',
      'context-menu-item:cut=Cut', 'context-menu-item:copy=Copy', 'context-menu-item:paste=Paste', 'context-menu-divider',
      'context-menu-item:selectAll=Select All', 'context-menu-divider', 'context-menu-header=Voice',
      'context-menu-item:voice-transcribe=Transcribe', 'context-menu-item:voice-spellcheck=Spellcheck',
      'context-menu-item:voice-prose=Prose', 'context-menu-item:voice-technical=Technical',
    ]);
    assert.deepEqual(tree.status, ['No file loaded', 'markdown', 'Ln 1, Col 1', 'Recording']);
    assert.equal(tree.separators, 3);
    await close();
  });

  const looks = [
    { name: 'theme dark on a light system', attrs: { theme: 'dark' }, colorScheme: 'light', dark: true },
    { name: 'auto on a dark system with a light page', attrs: {}, colorScheme: 'dark', head: '<script>document.documentElement.dataset.bsTheme = "light"</script>', dark: true },
    { name: 'auto on a light system with a dark page', attrs: {}, colorScheme: 'light', head: '<script>document.documentElement.dataset.bsTheme = "dark"</script>', dark: true },
    { name: 'auto on a light system', attrs: {}, colorScheme: 'light', dark: false },
    { name: 'theme light on a dark system', attrs: { theme: 'light' }, colorScheme: 'dark', dark: false },
  ];
  for (const look of looks) {
    it(`is ${look.dark ? 'dark' : 'light'} for ${look.name}`, async () => {
      const { page, close } = await openCdnPage(suite.browser, look);
      const seen = await page.evaluate(() => {
        const el = document.querySelector('code-editor');
        const root = el.shadowRoot;
        return {
          theme: el._editor.getOption('theme'),
          toolbar: getComputedStyle(root.querySelector('.toolbar')).backgroundColor,
          preview: getComputedStyle(root.getElementById('preview')).backgroundColor,
          fontSize: getComputedStyle(root.querySelector('.CodeMirror')).fontSize,
        };
      });
      assert.deepEqual(seen, look.dark
        ? { theme: 'dracula', toolbar: 'rgb(52, 58, 64)', preview: 'rgb(33, 37, 41)', fontSize: '14px' }
        : { theme: 'eclipse', toolbar: 'rgb(248, 249, 250)', preview: 'rgb(255, 255, 255)', fontSize: '14px' });
      await close();
    });
  }
});

describe('status bar', () => {
  const modes = [['a.MD', 'markdown'], ['x.tar.gz', 'markdown'], ['Makefile', 'markdown'], ['m.v', 'go'],
    ['t.tsx', 'javascript'], ['d.json', 'javascript'], ['s.yml', 'yaml'], ['r.rs', 'rust']];
  it('names the mode picked from the path and follows the cursor', async () => {
    for (const [path] of modes) suite.content.write(path, 'one\ntwo');
    const { page, close } = await openCdnPage(suite.browser);
    for (const [path, mode] of modes) {
      await page.evaluate((p) => { document.querySelector('code-editor').path = p; }, path);
      await waitFor(page, (m) => document.querySelector('code-editor')._editor.getMode().name === m, mode);
      assert.equal(await cdn.text(page, 'status-mode'), mode, path);
    }
    await page.evaluate(() => document.querySelector('code-editor')._editor.setCursor({ line: 1, ch: 2 }));
    assert.equal(await cdn.text(page, 'status-position'), 'Ln 2, Col 3');
    await close();
  });
});

describe('context menu', () => {
  // Pointer positions inside the 800 x 500 element and where the menu opens.
  const places = [
    [{ x: 100, y: 100 }, { left: '100px', top: '100px' }],
    [{ x: 700, y: 100 }, { left: '610px', top: '100px' }],
    [{ x: 100, y: 300 }, { left: '100px', top: '190px' }],
    [{ x: 790, y: 440 }, { left: '610px', top: '190px' }],
  ];
  it('opens at the pointer, moved in near the right and bottom edges, above the page', async () => {
    const { page, close } = await openCdnPage(suite.browser);
    for (const [pointer, expected] of places) {
      await page.mouse.click(pointer.x, pointer.y, { button: 'right' });
      const menu = await page.evaluate(() => {
        const m = document.querySelector('code-editor').shadowRoot.getElementById('context-menu');
        return { left: m.style.left, top: m.style.top, shown: m.classList.contains('show'), z: getComputedStyle(m).zIndex };
      });
      assert.deepEqual(menu, { ...expected, shown: true, z: '10000' }, JSON.stringify(pointer));
      await page.mouse.click(400, 5);
      assert.deepEqual(await cdn.classes(page, 'context-menu'), ['context-menu']);
    }
    await close();
  });

  it('cuts, copies and pastes through the clipboard and selects all', async () => {
    suite.content.write('clipboard.txt', 'alpha beta');
    const { page, close } = await openCdnPage(suite.browser, {
      attrs: { path: 'clipboard.txt' }, permissions: ['clipboard-read', 'clipboard-write'],
    });
    await cdn.status(page, 'File loaded successfully');
    // A right-click on the text itself: CodeMirror moves the cursor for one elsewhere. The clipboard
    // answers in its own time: each action is done once its effect shows.
    const act = async (action, done, arg) => {
      const at = await page.evaluate(() => document.querySelector('code-editor')._editor.charCoords({ line: 0, ch: 1 }, 'window'));
      await page.mouse.click(at.left + 2, at.top + 4, { button: 'right' });
      await page.locator(`code-editor .context-menu-item[data-action="${action}"]`).click();
      await waitFor(page, done, arg);
    };
    const text = (wanted) => document.querySelector('code-editor').getValue() === wanted;
    const clipboard = async (wanted) => (await navigator.clipboard.readText()) === wanted;
    await page.evaluate(() => document.querySelector('code-editor')._editor.setSelection({ line: 0, ch: 0 }, { line: 0, ch: 6 }));
    await act('cut', async ([value, cut]) => document.querySelector('code-editor').getValue() === value &&
      (await navigator.clipboard.readText()) === cut, ['beta', 'alpha ']);
    await act('paste', text, 'balpha eta');
    await act('selectAll', () => document.querySelector('code-editor')._editor.getSelection() === 'balpha eta');
    await act('copy', clipboard, 'balpha eta');
    await close();
  });
});

describe('theme switch', () => {
  it('rebuilds with the other look, keeping the text, the edits and the stylesheets', async () => {
    suite.content.write('theme.md', '# A');
    const { page, requests, close } = await openCdnPage(suite.browser, { attrs: { path: 'theme.md', theme: 'light' } });
    await cdn.status(page, 'File loaded successfully');
    await cdn.append(page, ' edited');
    const before = requests.length;
    await page.locator('code-editor #btn-theme').click();
    const seen = await page.evaluate(() => {
      const el = document.querySelector('code-editor');
      return {
        theme: el.getAttribute('theme'),
        cm: el._editor.getOption('theme'),
        value: el.getValue(),
        dirty: el.isDirty(),
        links: el.shadowRoot.querySelectorAll('link').length,
        layout: el.shadowRoot.getElementById('main-content').className,
      };
    });
    assert.deepEqual(seen, { theme: 'dark', cm: 'dracula', value: '# A edited', dirty: true, links: 5, layout: 'main-content split' });
    assert.deepEqual(vendorRequests({ requests: requests.slice(before) }).filter((f) => f.endsWith('.js')), []);
    await page.evaluate(() => document.querySelector('code-editor').toggleTheme());
    assert.equal(await page.evaluate(() => document.querySelector('code-editor').getAttribute('theme')), 'light');
    await close();
  });
});
