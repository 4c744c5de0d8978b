// How often the preview pane is rendered: once per loaded Markdown file, and again after edits.
// A render of a large file costs about a second, so a wasted one is felt.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { inPage, openEditor, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const texts = { 'a.md': '# First\n\none', 'b.md': '# Second\n\n**two**' };

// Counts the pane's content replacements from now on; `renders()` reads the count so far.
const countRenders = (page) => page.evaluate(() => {
  const pane = document.querySelector('code-editor').shadowRoot.getElementById('preview');
  window.__renders = 0;
  window.__paneWatch = new MutationObserver((records) => { window.__renders += records.length; });
  window.__paneWatch.observe(pane, { childList: true });
});
const renders = (page) => page.evaluate(() => window.__renders + window.__paneWatch.takeRecords().length);
// Without the block marks the scroll sync reads.
const paneHtml = (page) => page.evaluate(() => document.querySelector('code-editor').shadowRoot.getElementById('preview')
  .innerHTML.replace(/ data-block="\d+"/g, ''));

describe('preview renders', () => {
  it('renders a file opened while the pane shows once, then once after an edit', async () => {
    for (const [path, text] of Object.entries(texts)) suite.content.write(path, text);
    const { page, close } = await openEditor(suite.browser, { attrs: { path: 'a.md', preview: 'true' } });
    await page.waitForFunction((t) => document.querySelector('code-editor').getValue() === t, texts['a.md']);
    await countRenders(page);

    await inPage.setAttr(page, 'path', 'b.md');
    await page.waitForFunction((t) => document.querySelector('code-editor').getValue() === t, texts['b.md']);
    assert.equal(await renders(page), 1);
    assert.match(await paneHtml(page), /<h1 id="second">Second<\/h1>\s*<p><strong>two<\/strong><\/p>/);
    assert.equal(await page.evaluate(() => document.querySelector('code-editor').shadowRoot
      .getElementById('preview').classList.contains('hidden')), false);

    await inPage.append(page, '\n\nthree');
    await page.waitForFunction(() => document.querySelector('code-editor').shadowRoot.getElementById('preview')
      .innerHTML.includes('three'));
    assert.equal(await renders(page), 2);
    assert.match(await paneHtml(page), /<p>three<\/p>/);
    await close();
  });
});
