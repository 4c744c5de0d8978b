// The pages from the keyboard, on a phone, for a screen reader (axe-core) and in both looks, with
// the server's own file API.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { openCdnPage, waitFor } from './cdn_support.mjs';
import { openPage, untilStill } from './pages_support.mjs';
import { startSuite } from './support.mjs';

let suite;
before(async () => {
  suite = await startSuite();
  suite.content.write('a.md', '# Notes\n\nSome text with `code`.\n\n```js\n// a comment\nconst a = "b";\n```\n\n> quoted\n');
  suite.content.write('b.md', 'B');
  suite.content.write('docs/c.md', 'C');
});
after(async () => { await suite?.stop(); });

const untilValue = (page, text) => page.waitForFunction((t) => document.getElementById('editor')?.getValue() === t, text);
const axeSource = readFileSync(join(process.env.KOVO_NODE_MODULES, 'axe-core', 'axe.min.js'), 'utf8');

// What has the focus, looking into the element's shadow root.
const focused = (page) => page.evaluate(() => {
  const active = document.activeElement;
  if (active?.shadowRoot?.activeElement) return `${active.id}>${active.shadowRoot.activeElement.tagName}`;
  return active?.dataset?.path !== undefined ? `row:${active.dataset.path}` : (active?.id || active?.tagName);
});

async function tabTo(page, wanted, key = 'Tab') {
  for (let i = 0; i < 40; i++) {
    if (await focused(page) === wanted) return;
    await page.keyboard.press(key);
  }
  assert.fail(`Tab never reached ${wanted}`);
}

describe('keyboard', () => {
  it('opens a file and a folder from the list with Enter and Space, edits, saves, and leaves with Escape then Tab', async () => {
    const s = await openPage(suite.browser, '/');
    await untilValue(s.page, suite.content.text('a.md'));
    await tabTo(s.page, 'row:b.md');
    await s.page.keyboard.press('Enter');
    await untilValue(s.page, 'B');
    await tabTo(s.page, 'row:docs', 'Shift+Tab');
    await s.page.keyboard.press(' ');
    await s.page.waitForSelector('[data-path="docs/c.md"]');
    await tabTo(s.page, 'row:docs/c.md');
    await s.page.keyboard.press(' ');
    await untilValue(s.page, 'C');

    await tabTo(s.page, 'editor>TEXTAREA');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').editor.getInputField().getAttribute('aria-label')), 'c.md');
    await s.page.keyboard.press('Tab');  // indents: Tab alone stays in the editor
    await s.page.keyboard.type('k');
    await s.page.keyboard.press('Control+s');
    await s.page.waitForFunction(() => document.getElementById('save-status').textContent === 'Saved docs/c.md');
    assert.match(suite.content.text('docs/c.md'), /^\s+kC$/);
    await s.page.keyboard.press('Escape');
    await s.page.keyboard.press('Tab');
    const next = await focused(s.page);
    assert.notEqual(next, 'editor>TEXTAREA');
    await s.page.keyboard.press('Shift+Tab');
    await s.page.keyboard.press('Escape');
    await s.page.keyboard.press('Shift+Tab');
    assert.notEqual(await focused(s.page), 'editor>TEXTAREA', 'Escape then Shift+Tab leaves too');
    await s.close();
  });

  it('reaches the preview from the keyboard, so it scrolls', async () => {
    const s = await openPage(suite.browser, '/');
    await untilValue(s.page, suite.content.text('a.md'));
    await tabTo(s.page, 'editor>TEXTAREA');
    await s.page.keyboard.press('Escape');
    await s.page.keyboard.press('Tab');
    assert.equal(await focused(s.page), 'editor>DIV');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').shadowRoot.activeElement.id), 'preview');
    await s.close();
  });
});

describe('phone', () => {
  it('at 390×844 opens the file list as an overlay from the header and stacks editor and preview', async () => {
    const context = await suite.browser.newContext({ viewport: { width: 390, height: 844 } });
    const s = await openPage(suite.browser, '/', { context });
    await untilValue(s.page, suite.content.text('a.md'));
    const box = (selector) => s.page.evaluate((sel) => {
      const r = document.querySelector(sel).getBoundingClientRect();
      return { left: Math.round(r.left), top: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
    }, selector);
    const sidebarShown = () => s.page.evaluate(() => {
      const r = document.getElementById('sidebar').getBoundingClientRect();
      return getComputedStyle(document.getElementById('sidebar')).visibility === 'visible' && r.right > 0;
    });
    const toggle = s.page.locator('#files-toggle');
    assert.equal(await toggle.isVisible(), true);
    assert.equal(await toggle.getAttribute('aria-label'), 'Show files');
    assert.match(await toggle.textContent(), /Files/);
    assert.equal(await sidebarShown(), false);
    await s.page.screenshot({ path: join(tmpdir(), 'kovo-phone-editor.png') });

    await toggle.click();
    await s.page.waitForFunction(() => document.getElementById('sidebar').classList.contains('show'));
    await untilStill(s.page);  // the slide-in
    assert.equal(await sidebarShown(), true);
    await s.page.screenshot({ path: join(tmpdir(), 'kovo-phone-files.png') });
    await s.page.click('[data-path="b.md"]');
    await untilValue(s.page, 'B');
    await s.page.waitForFunction(() => !document.getElementById('sidebar').classList.contains('show'));
    await untilStill(s.page);
    assert.equal(await sidebarShown(), false);

    await s.page.click('[data-bs-target="#sidebar"]');
    await s.page.waitForFunction(() => document.getElementById('sidebar').classList.contains('show'));
    await s.page.click('[data-path="a.md"]');
    await untilValue(s.page, suite.content.text('a.md'));
    const panes = await s.page.evaluate(() => {
      const root = document.getElementById('editor').shadowRoot;
      const rect = (el) => el.getBoundingClientRect();
      return { editor: rect(root.querySelector('.editor-pane')), preview: rect(root.getElementById('preview')) };
    });
    assert.ok(panes.preview.top >= panes.editor.bottom - 1, 'the preview is under the editor');
    assert.ok(panes.preview.width > 300 && panes.editor.width > 300, 'each takes the whole width');
    assert.ok((await box('code-editor')).width >= 380);
    await s.close();
    await context.close();
  });
});

describe('CDN build keyboard', () => {
  it('names the editor after the file, indents with Tab and leaves with Escape then Tab', async () => {
    suite.content.write('docs/k.md', 'K');
    const s = await openCdnPage(suite.browser, { attrs: { path: 'docs/k.md' } });
    await waitFor(s.page, () => document.querySelector('code-editor').getValue() === 'K');
    const inEditor = () => s.page.evaluate(() => document.querySelector('code-editor').shadowRoot.activeElement?.tagName === 'TEXTAREA');
    assert.equal(await s.page.evaluate(() => document.querySelector('code-editor')._editor.getInputField().getAttribute('aria-label')), 'k.md');
    await s.page.evaluate(() => document.querySelector('code-editor')._editor.focus());
    await s.page.keyboard.press('Tab');
    assert.equal(await inEditor(), true);
    await s.page.keyboard.press('Escape');
    await s.page.keyboard.press('Tab');
    assert.equal(await inEditor(), false);
    assert.equal(await s.page.evaluate(() => document.querySelector('code-editor').shadowRoot.activeElement?.id), 'preview');
    await s.close();
  });
});

describe('CDN build looks', () => {
  it('applies only the highlight style of the current look, and follows a switch', async () => {
    const s = await openCdnPage(suite.browser, { attrs: { path: 'a.md', theme: 'light' } });
    await waitFor(s.page, () => document.querySelector('code-editor').shadowRoot.querySelector('#preview .hljs-keyword'));
    const colours = () => s.page.evaluate(() => {
      const root = document.querySelector('code-editor').shadowRoot;
      const style = (sel) => getComputedStyle(root.querySelector(sel));
      return { keyword: style('#preview .hljs-keyword').color, comment: style('#preview .hljs-comment').color,
        light: root.getElementById('hljs-light').media, dark: root.getElementById('hljs-dark').media };
    });
    // github: keyword #d73a49 (darkened to #d23545 for AA on the code ground), comment #6a737d;
    // github-dark: keyword #ff7b72, comment #8b949e.
    assert.deepEqual(await colours(), { keyword: 'rgb(210, 53, 69)', comment: 'rgb(106, 115, 125)', light: '', dark: 'not all' });
    await s.page.locator('code-editor #btn-theme').click();
    await waitFor(s.page, () => document.querySelector('code-editor').shadowRoot.querySelector('#preview .hljs-keyword'));
    assert.deepEqual(await colours(), { keyword: 'rgb(255, 123, 114)', comment: 'rgb(139, 148, 158)', light: 'not all', dark: '' });
    await s.close();
  });
});

// axe-core in the page: violations of impact serious or critical, by rule, with the failing nodes.
// `within` narrows the check to the element on a test page of the CDN build.
async function seriousViolations(page, within = null) {
  await page.addScriptTag({ content: axeSource });
  const violations = await page.evaluate(async (sel) => {
    const result = await window.axe.run(sel ? document.querySelector(sel) : document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ id: v.id, nodes: [...new Set(v.nodes.map((n) => `${String(n.target.flat().at(-1)).split(' ').pop()}: ${n.failureSummary.split('\n').pop().trim()}`))] }));
  }, within);
  return violations;
}

describe('axe-core', () => {
  const pages = [
    { name: 'the file browser page', path: '/' },
    { name: 'the single-file page', path: '/edit?file=a.md' },
  ];
  for (const p of pages) {
    for (const look of ['light', 'dark']) {
      it(`finds nothing serious on ${p.name}, ${look}`, async () => {
        const context = await suite.browser.newContext({ colorScheme: look });
        const s = await openPage(suite.browser, p.path, { context });
        await untilValue(s.page, suite.content.text('a.md'));
        await s.page.evaluate(() => document.getElementById('editor').save());
        await s.page.waitForFunction(() => document.getElementById('save-status').textContent === 'Saved a.md');
        await untilStill(s.page);
        assert.deepEqual(await seriousViolations(s.page), []);
        await s.close();
        await context.close();
      });
    }
  }
  for (const look of ['light', 'dark']) {
    it(`finds nothing serious in the CDN build, ${look}`, async () => {
      const s = await openCdnPage(suite.browser, { attrs: { path: 'a.md', theme: look } });
      await waitFor(s.page, () => document.querySelector('code-editor').shadowRoot.querySelector('#preview .hljs-keyword'));
      await s.page.evaluate(() => document.querySelector('code-editor').saveFile());
      assert.deepEqual(await seriousViolations(s.page, 'code-editor'), []);
      await s.close();
    });
  }
});
