// The Markdown preview: when the pane shows, what the pipeline keeps, and that nothing in the text runs.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { inPage, openEditor, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const hostile = [
  '# Title',
  'one',
  'two',
  '',
  '<script>window.__ran = "script"</script>',
  '<img src="x:" onerror="window.__ran = \'onerror\'">',
  '<a href="javascript:window.__ran=\'link\'">link</a>',
  '<iframe src="/frame.html" allow="autoplay" allowfullscreen frameborder="0" scrolling="no" onload="window.__ran=\'frame\'"></iframe>',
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
  '',
  '| a | b |',
  '|---|---|',
  '| 1 | 2 |',
].join('\n');

const pane = (page) => page.evaluate(() => {
  const p = document.querySelector('code-editor').shadowRoot.getElementById('preview');
  // Without the block marks the scroll sync reads.
  return { hidden: p.classList.contains('hidden'), html: p.innerHTML.replace(/ data-block="\d+"/g, '') };
});

// An editor on attrs.path, written with `text` first.
async function openWith(text, attrs) {
  suite.content.write(attrs.path, text);
  const opened = await openEditor(suite.browser, { attrs });
  await opened.page.waitForFunction((t) => document.querySelector('code-editor').getValue() === t, text);
  return opened;
}

describe('preview', () => {
  it('renders sanitised Markdown: frames kept, scripts and handlers gone', async () => {
    const { page, close } = await openWith(hostile, { path: 'hostile.md', preview: 'true' });
    // Code blocks are coloured once highlight.js has come.
    await page.waitForFunction(() => !document.querySelector('code-editor').shadowRoot.querySelector('#preview code[data-code]'));
    const { hidden, html } = await pane(page);
    assert.equal(hidden, false);
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    assert.doesNotMatch(html, /<script|onerror|onload|javascript:/);
    const frame = await page.evaluate(() => {
      const f = document.querySelector('code-editor').shadowRoot.querySelector('#preview iframe');
      return f && ['allow', 'allowfullscreen', 'frameborder', 'scrolling'].map((a) => f.getAttribute(a));
    });
    assert.deepEqual(frame, ['autoplay', '', '0', 'no']);
    assert.match(html, /<p>one<br>two<\/p>/);
    assert.match(html, /<table>/);
    const classes = await page.evaluate(() => [...document.querySelector('code-editor').shadowRoot
      .querySelectorAll('#preview pre > code')].map((c) => c.className));
    // The renderer writes "hljs " for an indented block; the sanitiser trims attribute values.
    assert.deepEqual(classes, ['hljs language-js title="x"', 'hljs language-python', 'hljs']);
    assert.match(html, /<span class="hljs-keyword">def<\/span>/);
    await close();
  });

  it('follows edits while shown and hides for preview off', async () => {
    const { page, close } = await openWith('start', { path: 'notes.markdown', preview: 'true' });
    await inPage.append(page, '\n\n**bold**');
    await page.waitForFunction(() => document.querySelector('code-editor').shadowRoot.getElementById('preview')
      .innerHTML.includes('<strong>bold</strong>'));
    await inPage.setAttr(page, 'preview', 'false');
    assert.equal((await pane(page)).hidden, true);
    await page.evaluate(() => { document.querySelector('code-editor').preview = true; });
    assert.equal(await inPage.attr(page, 'preview'), 'true');
    assert.equal((await pane(page)).hidden, false);
    await close();
  });

  for (const [path, preview] of [['code.js', 'true'], ['off.md', 'false'], ['unset.md', undefined]]) {
    it(`stays hidden for ${path} with preview ${preview}`, async () => {
      const attrs = preview === undefined ? { path } : { path, preview };
      const { page, close } = await openWith('# x', attrs);
      assert.equal((await pane(page)).hidden, true);
      await close();
    });
  }
});
