// The CDN build's split preview: sanitised Markdown with highlighted code and Mermaid diagrams,
// HTML files rendered without their scripts, other files as highlighted source.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { openCdnPage, waitFor } from './cdn_support.mjs';
import { startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

// Without the block marks the scroll sync reads.
const previewHtml = (page) => page.evaluate(() => document.querySelector('code-editor').shadowRoot.getElementById('preview')
  .innerHTML.replace(/ data-block="\d+"/g, ''));

// Opens `path`, stored with `text`, with the preview on.
async function openPreview(path, text, extra = {}) {
  suite.content.write(path, text);
  const session = await openCdnPage(suite.browser, { attrs: { path, preview: 'true' }, ...extra });
  await waitFor(session.page, (t) => document.querySelector('code-editor').getValue() === t, text);
  return session;
}

const markdown = [
  '# Title',
  'one',
  'two',
  '',
  '<script>window.__ran = "script"</script>',
  '<img src="x:" onerror="window.__ran = \'onerror\'">',
  '<iframe src="/frame.html"></iframe>',
  '',
  '```js title="x"',
  'const a = 1;',
  '```',
  '',
  '```python',
  'def f(): pass',
  '```',
  '',
  '    indented',
].join('\n');

describe('Markdown preview', () => {
  it('renders sanitised HTML: no frames, scripts or handlers; code blocks classed by their info string', async () => {
    const { page, close } = await openPreview('sanitised.md', markdown);
    const html = await previewHtml(page);
    assert.match(html, /<h1[^>]*>Title<\/h1>/);
    assert.match(html, /<p>one<br>two<\/p>/);
    assert.doesNotMatch(html, /<script|<iframe|onerror/);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    const classes = await page.evaluate(() => [...document.querySelector('code-editor').shadowRoot
      .querySelectorAll('#preview pre code')].map((c) => [c.className, c.querySelector('.hljs-keyword, .hljs-title, span') !== null]));
    // The rule writes "hljs " for the indented block; the sanitiser trims attribute values.
    assert.deepEqual(classes.map(([c]) => c), ['hljs language-js title="x"', 'hljs language-python', 'hljs']);
    assert.equal(classes[1][1], true, 'python is coloured');
    await close();
  });

  it('draws each diagram, showing the error of a broken one in its place', async () => {
    const text = ['```mermaid', 'graph TD', '  A --> ', '```', '', '```mermaid', 'graph TD', '  A[Start] --> B[End]', '```'].join('\n');
    const { page, close } = await openPreview('d.md', text, { attrs: { path: 'd.md', preview: 'true', theme: 'dark' } });
    await waitFor(page, () => document.querySelector('code-editor').shadowRoot.querySelector('#preview .mermaid svg'));
    const blocks = await page.evaluate(() => [...document.querySelector('code-editor').shadowRoot.querySelectorAll('#preview .mermaid')]
      .map((b) => ({ error: b.querySelector('pre.mermaid-error')?.textContent ?? null, svg: b.querySelector('svg')?.id ?? null, text: b.textContent })));
    assert.equal(blocks.length, 2);
    assert.match(blocks[0].error, /^Mermaid error: ./);
    assert.equal(blocks[0].svg, null);
    assert.match(blocks[1].svg, /^mermaid-\d+-1$/);
    assert.match(blocks[1].text, /Start/);
    await close();
  });

  it('renders again after a change while the preview is on', async () => {
    const { page, close } = await openPreview('again.md', 'first');
    await page.evaluate(() => document.querySelector('code-editor')._editor.setValue('**second**'));
    await waitFor(page, () => document.querySelector('code-editor').shadowRoot.getElementById('preview').innerHTML
      .includes('<strong>second</strong>'));
    await page.locator('code-editor #btn-preview').click();
    await page.evaluate(() => document.querySelector('code-editor')._editor.setValue('third'));
    await sleep(500);
    assert.match(await previewHtml(page), /second/, 'no render while off');
    await close();
  });
});

describe('other files', () => {
  it('shows an HTML file rendered, its scripts and handlers removed', async () => {
    const text = '<h2 onclick="window.__ran = 1">Page</h2><script>window.__ran = 2</script><iframe src="/x"></iframe><p>body</p>';
    const { page, close } = await openPreview('p.html', text);
    assert.equal(await previewHtml(page), '<h2>Page</h2><p>body</p>');
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await close();
  });

  const sources = [
    { path: 'x.py', text: 'def f():\n    return 1', keyword: 'def' },
    { path: 'Makefile', text: 'all:\n\techo <b>', keyword: null },
  ];
  for (const c of sources) {
    it(`shows ${c.path} as highlighted source`, async () => {
      const { page, close } = await openPreview(c.path, c.text);
      const seen = await page.evaluate(() => {
        const code = document.querySelector('code-editor').shadowRoot.querySelector('#preview > pre > code');
        return { className: code.className, text: code.textContent, keyword: code.querySelector('.hljs-keyword')?.textContent ?? null };
      });
      assert.equal(seen.className, 'hljs');
      assert.equal(seen.text, c.text);
      if (c.keyword) assert.equal(seen.keyword, c.keyword);
      await close();
    });
  }
});
