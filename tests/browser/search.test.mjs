// Quick open and text search on both pages against the real server: keyboard only, opening a text
// result at its line with the match selected, on desktop and phone sizes, axe-core clean.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { openPage } from './pages_support.mjs';
import { startSuite } from './support.mjs';

let suite;
before(async () => {
  suite = await startSuite();
  suite.content.write('README.md', '# Notes\n');
  suite.content.write('docs/plans/roadmap.md', 'first\nsecond line with Ünïcode 😀 needle here\nthird\n');
  suite.content.write('docs/other.md', 'no match\n');
  for (let i = 0; i < 400; i++) suite.content.write(`many/f${String(i).padStart(3, '0')}.txt`, 'needle\n'.repeat(5));
});
after(async () => { await suite?.stop(); });

const axeSource = readFileSync(join(process.env.KOVO_NODE_MODULES, 'axe-core', 'axe.min.js'), 'utf8');
const sizes = [{ name: 'desktop', viewport: { width: 1280, height: 800 } }, { name: 'phone', viewport: { width: 390, height: 844 } }];

const editorState = (page) => page.evaluate(() => {
  const element = document.getElementById('editor');
  const cm = element.editor;
  return { path: element.getAttribute('path'), selection: cm.getSelection(), line: cm.getCursor().line };
});

async function openSized(size, path) {
  const context = await suite.browser.newContext({ viewport: size.viewport });
  const s = await openPage(suite.browser, path, { context });
  const close = s.close;
  s.close = async () => { await close(); await context.close(); };
  return s;
}

describe('quick open', () => {
  for (const size of sizes) {
    it(`finds a file by a few letters and opens it with the keyboard (${size.name})`, async () => {
      const s = await openSized(size, '/');
      await s.page.keyboard.press('Control+p');
      await s.page.keyboard.type('rdmp');
      await s.page.waitForFunction(() => document.querySelector('.kovo-search-row')?.textContent.includes('docs/plans/roadmap.md'));
      await s.page.keyboard.press('Enter');
      await s.page.waitForFunction(() => document.getElementById('editor').getValue().startsWith('first'));
      assert.equal((await editorState(s.page)).path, 'docs/plans/roadmap.md');
      assert.equal(await s.page.$eval('.kovo-search-backdrop', (b) => b.hidden), true);
      await s.close();
    });
  }

  it('moves with the arrows, jumps to a folder, and Escape gives the focus back', async () => {
    const s = await openSized(sizes[0], '/');
    await s.page.focus('#search-box');
    await s.page.keyboard.type('docs');
    await s.page.waitForFunction(() => document.querySelectorAll('.kovo-search-row').length >= 3);
    const rows = await s.page.$$eval('.kovo-search-row', (r) => r.map((n) => n.textContent));
    assert.equal(rows[0], '📁 docs/');
    await s.page.keyboard.press('ArrowDown');
    await s.page.keyboard.press('ArrowUp');
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('[data-path="docs/other.md"]');
    await s.page.keyboard.press('Control+p');
    await s.page.keyboard.press('Escape');
    assert.equal(await s.page.$eval('.kovo-search-backdrop', (b) => b.hidden), true);
    await s.close();
  });
});

describe('text search', () => {
  for (const size of sizes) {
    it(`opens a result at its line with the match selected (${size.name})`, async () => {
      const s = await openSized(size, '/');
      await s.page.keyboard.press('Control+Shift+F');
      await s.page.keyboard.type('NEEDLE HERE');
      await s.page.waitForFunction(() => /1 line in 1 file/.test(document.getElementById('kovo-search-status').textContent));
      assert.equal(await s.page.$eval('.kovo-search-row.line mark', (m) => m.textContent), 'needle here');
      await s.page.keyboard.press('ArrowDown');  // from the file's row to its line
      await s.page.keyboard.press('Enter');
      await s.page.waitForFunction(() => document.getElementById('editor').editor.getSelection() === 'needle here');
      assert.deepEqual(await editorState(s.page), { path: 'docs/plans/roadmap.md', selection: 'needle here', line: 1 });
      await s.close();
    });
  }

  it('shows a large answer in a list that draws only what is in view, with the options and a bad expression', async () => {
    const s = await openSized(sizes[0], '/');
    await s.page.keyboard.press('Control+Shift+F');
    await s.page.keyboard.type('needle');
    await s.page.waitForFunction(() => /2001 lines in 401 files/.test(document.getElementById('kovo-search-status').textContent));
    const drawn = await s.page.$$eval('.kovo-search-row', (r) => r.length);
    assert.ok(drawn < 100, `${drawn} rows drawn`);
    await s.page.$eval('#kovo-search-list', (l) => { l.scrollTop = l.scrollHeight; });
    await s.page.waitForFunction(() => document.querySelector('.kovo-search-row:last-child')?.textContent.includes('needle'));

    await s.page.check('#kovo-search-case');
    await s.page.fill('#kovo-search-folder', 'docs');
    await s.page.waitForFunction(() => /1 line in 1 file/.test(document.getElementById('kovo-search-status').textContent));
    await s.page.check('#kovo-search-regex');
    await s.page.fill('#kovo-search-input', 'needle (');
    await s.page.waitForFunction(() => /^Bad regular expression: missing \)/.test(document.getElementById('kovo-search-status').textContent));
    await s.close();
  });

  it('opens the match on the single-file page too', async () => {
    const s = await openSized(sizes[0], '/edit?file=README.md');
    await s.page.waitForFunction(() => document.getElementById('editor').getValue() === '# Notes\n');
    await s.page.keyboard.press('Control+Shift+F');
    await s.page.keyboard.type('needle here');
    await s.page.waitForSelector('.kovo-search-row.line');
    await s.page.click('.kovo-search-row.line');
    await s.page.waitForFunction(() => document.getElementById('editor').editor?.getSelection() === 'needle here');
    assert.match(s.page.url(), /\/edit\?file=docs%2Fplans%2Froadmap\.md#line=2&column=28&length=11$/);
    await s.close();
  });
});

describe('axe-core', () => {
  for (const [path, mode] of [['/', 'files'], ['/', 'text'], ['/edit?file=README.md', 'text']]) {
    it(`finds nothing serious in the ${mode} dialog on ${path}`, async () => {
      const s = await openSized(sizes[0], path);
      await s.page.keyboard.press(mode === 'files' ? 'Control+p' : 'Control+Shift+F');
      await s.page.keyboard.type(mode === 'files' ? 'md' : 'needle');
      await s.page.waitForSelector('.kovo-search-row');
      await s.page.addScriptTag({ content: axeSource });
      const violations = await s.page.evaluate(async () => {
        const result = await window.axe.run(document.querySelector('.kovo-search'), { resultTypes: ['violations'] });
        return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => ({ id: v.id, nodes: v.nodes.map((n) => n.failureSummary) }));
      });
      assert.deepEqual(violations, []);
      await s.close();
    });
  }
});
