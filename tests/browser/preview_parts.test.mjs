// A long Markdown preview in both builds: kept as parts, of which an edit replaces only the one it
// falls in, while the whole still reads as one render of the text (links defined in another part,
// diagrams drawn once). Files come from the server's file API.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { openCdnPage, waitFor } from './cdn_support.mjs';
import { openEditor, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

// 120 sections of a heading and two paragraphs: several parts. The first links through a definition
// at the very end; the second holds a diagram (a highlighted block in the bundle build).
const SECTIONS = 120;
const longText = () => Array.from({ length: SECTIONS }, (_, i) => {
  const body = i === 0 ? 'See [the notes][ref].' : `Body of section ${i}.`;
  const extra = i === 1 ? '```mermaid\ngraph TD\n  A[Start] --> B[End]\n```' : `More of section ${i}.`;
  return `## Section ${i}\n\n${body}\n\n${extra}\n`;
}).join('\n') + '\n[ref]: /first\n';

const builds = [
  { name: 'bundle build', open: (path) => openEditor(suite.browser, { attrs: { path, preview: 'true' } }) },
  { name: 'CDN build', cdn: true, open: (path) => openCdnPage(suite.browser, { attrs: { path, preview: 'true' } }) },
];

// In the page: the preview's part nodes, each stamped once with its first index.
function stampParts() {
  const box = document.querySelector('code-editor').shadowRoot.getElementById('preview');
  const parts = [...box.children];
  parts.forEach((node, i) => { node.stamp ??= i; });
  return { count: parts.length, allParts: parts.every((node) => node.className === 'preview-part') };
}
const stamps = (page) => page.evaluate(() => [...document.querySelector('code-editor').shadowRoot
  .getElementById('preview').children].map((node) => node.stamp ?? null));
const edit = (page, from, to) => page.evaluate(([a, b]) => {
  const el = document.querySelector('code-editor');
  const cm = el.editor ?? el._editor;
  const at = cm.getValue().indexOf(a);
  cm.replaceRange(b, cm.posFromIndex(at), cm.posFromIndex(at + a.length));
}, [from, to]);
const previewHas = (page, selector) => waitFor(page,
  (s) => document.querySelector('code-editor').shadowRoot.getElementById('preview').querySelector(s), selector);

describe('a long Markdown preview', () => {
  for (const build of builds) {
    it(`${build.name}: an edit replaces only its part; links and diagrams elsewhere hold`, async () => {
      suite.content.write('long.md', longText());
      const { page, close } = await build.open('long.md');
      await waitFor(page, (n) => document.querySelector('code-editor').shadowRoot.getElementById('preview')
        .textContent.includes(`Section ${n - 1}`), SECTIONS);
      if (build.cdn) {
        await previewHas(page, '.mermaid svg');
        await page.evaluate(() => {
          window.__drawn = 0;
          const draw = window.mermaid.render.bind(window.mermaid);
          window.mermaid.render = (...args) => { window.__drawn++; return draw(...args); };
        });
      }
      const first = await page.evaluate(stampParts);
      assert.ok(first.count > 2 && first.allParts, `parts: ${JSON.stringify(first)}`);
      assert.equal(await page.evaluate(() => document.querySelector('code-editor').shadowRoot
        .querySelector('#preview a').getAttribute('href')), '/first');

      await edit(page, 'Body of section 60.', 'Body of section 60, **edited**.');
      await previewHas(page, 'strong');
      const after = await stamps(page);
      assert.equal(after.length, first.count);
      assert.equal(after.filter((s) => s === null).length, 1, `one part replaced: ${after}`);
      if (build.cdn) assert.equal(await page.evaluate(() => window.__drawn), 0, 'the diagram is not drawn again');

      // A definition in the last part changes a link in the first.
      await edit(page, '[ref]: /first', '[ref]: /second');
      await waitFor(page, () => document.querySelector('code-editor').shadowRoot
        .querySelector('#preview a').getAttribute('href') === '/second');
      if (build.cdn) await previewHas(page, '.mermaid svg');
      await close();
    });
  }

  it('CDN build: the parts together are the whole text rendered and sanitised at once', async () => {
    const text = longText().replace('```mermaid', '```js');
    suite.content.write('whole.md', text);
    const { page, close } = await openCdnPage(suite.browser, { attrs: { path: 'whole.md', preview: 'true' } });
    await waitFor(page, (n) => document.querySelector('code-editor').shadowRoot.getElementById('preview')
      .textContent.includes(`Section ${n - 1}`), SECTIONS);
    const { parts, whole } = await page.evaluate((t) => ({
      parts: [...document.querySelector('code-editor').shadowRoot.getElementById('preview').children]
        .map((node) => node.innerHTML).join(''),
      whole: window.DOMPurify.sanitize(window.marked.parse(t), { ADD_TAGS: ['div'], ADD_ATTR: ['class'] }),
    }), text);
    // Heading ids are set on the whole preview after a render; each block is marked with its index.
    const bare = parts.replace(/ data-block="\d+"/g, '').replace(/<(h\d) id="[^"]*">/g, '<$1>');
    assert.equal(bare.replace(/\s+/g, ' '), whole.replace(/\s+/g, ' '));
    await close();
  });
});
