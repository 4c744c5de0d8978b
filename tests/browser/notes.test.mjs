// A small notes folder in the file browser page, as a note-taker uses it: images of each kind at two
// folder depths, links to a note, a heading, a folder, a missing file and another site, the open
// file in the page's address (reload, Back, Forward), and diagrams drawn in both builds.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { resolveNoteLink, slug } from '../../web/element/src/note-links.js';
import { openCdnPage, waitFor } from './cdn_support.mjs';
import { browserPage, launchWithMicrophone, openPage } from './pages_support.mjs';
import { origin, startSuite } from './support.mjs';

// 1×1 pictures; the SVG is 10×10.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');
const GIF = Buffer.from('R0lGODlhAQABAIAAAAAAAP///ywAAAAAAQABAAACAUwAOw==', 'base64');
const SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><script>parent.__svgRan = true</script><rect width="10" height="10"/></svg>';
const filler = Array.from({ length: 60 }, (_, i) => `Line ${i} of the plan.`).join('\n\n');

let suite;
before(async () => {
  suite = await startSuite();
  const c = suite.content;
  c.write('index.md', [
    '# Index', '',
    '![a dot](pics/dot.png) ![a logo](pics/logo.svg) ![gone picture](pics/gone.png)', '',
    '[The plan](plans/plan.md#next-steps) · [plans](plans/) · [Missing](plans/missing.md) · [Elsewhere](https://example.com/page) · [Up](#index)',
  ].join('\n'));
  c.write('plans/plan.md', `# Plan\n\n${filler}\n\n## Next steps\n\nDo it.\n\n${filler}\n\n[Back](../index.md)\n`);
  c.write('plans/deep/more.md', '# More\n\n![a gif](../../pics/dot.gif)\n');
  c.write('pics/dot.png', PNG);
  c.write('pics/dot.gif', GIF);
  c.write('pics/logo.svg', SVG);
  c.write('diagram.md', '# Diagram\n\n```mermaid\ngraph TD\n  A[Start] --> B[End]\n```\n\n```mermaid\nnot a diagram at all\n```\n\nAfter the diagrams.\n');
});
after(async () => { await suite?.stop(); });

const untilValue = (page, text) => page.waitForFunction((t) => document.getElementById('editor').getValue() === t, text);
const untilPath = (page, path) => page.waitForFunction((p) => document.getElementById('editor').getAttribute('path') === p
  && !document.getElementById('editor')._loading, path);
const untilStatus = (page, text) => page.waitForFunction((t) => document.getElementById('save-status').textContent === t, text);
const preview = (page, fn, arg) => page.evaluate(([f, a]) => {
  const box = document.getElementById('editor').shadowRoot.getElementById('preview');
  return new Function('box', 'arg', `return (${f})(box, arg);`)(box, a);
}, [fn.toString(), arg]);
// The pictures of the preview once each has loaded or failed.
const pictures = (page) => page.waitForFunction(() => {
  const box = document.getElementById('editor').shadowRoot.getElementById('preview');
  const imgs = [...box.querySelectorAll('img')];
  if (imgs.length === 0 || !imgs.every((img) => img.complete)) return null;
  return {
    shown: imgs.map((img) => ({ src: img.getAttribute('src'), width: img.naturalWidth })),
    missing: [...box.querySelectorAll('.missing-image')].map((span) => span.textContent),
  };
}).then((handle) => handle.jsonValue());
const davRequests = (s, name) => s.requests.filter((url) => url === `${origin}/dav/${name}`).length;

async function openIndex() {
  const s = await openPage(suite.browser, '/?file=index.md');
  await untilPath(s.page, 'index.md');
  return s;
}

describe('images', () => {
  it('shows each kind from the note\'s folder through WebDAV, at two depths; a missing one is its text, asked for once', async () => {
    const s = await openIndex();
    assert.deepEqual(await pictures(s.page), {
      shown: [{ src: '/dav/pics/dot.png', width: 1 }, { src: '/dav/pics/logo.svg', width: 10 }],
      missing: ['gone picture'],
    });
    // Drawn as a picture, never placed in the page: its script does not run.
    assert.equal(await s.page.evaluate(() => window.__svgRan ?? false), false);
    assert.equal(await preview(s.page, (box) => box.querySelectorAll('svg').length), 0);

    // Edits render the preview again; the missing picture is not asked for again.
    await s.page.evaluate(() => {
      const cm = document.getElementById('editor').editor;
      for (let i = 0; i < 5; i++) cm.replaceRange(`\n\nedit ${i}`, cm.posFromIndex(cm.getValue().length));
    });
    await s.page.waitForFunction(() => document.getElementById('editor').shadowRoot.getElementById('preview').textContent.includes('edit 4'));
    assert.deepEqual((await pictures(s.page)).missing, ['gone picture']);
    assert.equal(davRequests(s, 'pics/gone.png'), 1);

    await s.page.evaluate(() => document.getElementById('editor').setAttribute('path', 'plans/deep/more.md'));
    await untilPath(s.page, 'plans/deep/more.md');
    assert.deepEqual(await pictures(s.page), { shown: [{ src: '/dav/pics/dot.gif', width: 1 }], missing: [] });
    await s.close();
  });

  it('leaves an address outside the content directory or of another site as written', async () => {
    const addresses = await openPage(suite.browser, '/?file=index.md').then(async (s) => {
      await untilPath(s.page, 'index.md');
      const got = await s.page.evaluate(() => {
        const el = document.getElementById('editor');
        // Rendered into a document without a window, so nothing is fetched.
        const box = document.implementation.createHTMLDocument('').createElement('div');
        el._renderMarkdown(box, '![out](../../etc/passwd.png) ![site](https://example.com/a.png) ![root](/favicon.svg)',
          { notePath: 'notes/a.md', missing: new Set(), look: 'light' });
        return [...box.querySelectorAll('img')].map((img) => img.getAttribute('src'));
      });
      await s.close();
      return got;
    });
    assert.deepEqual(addresses, ['../../etc/passwd.png', 'https://example.com/a.png', '/favicon.svg']);
  });
});

describe('files that are not UTF-8 text', () => {
  const files = [
    // path, bytes, what shows in place of the editor (null: the editor, with `value`), status
    { path: 'pics/dot.png', view: { img: '/dav/pics/dot.png', width: 1 }, status: 'pics/dot.png: A picture: shown, not edited' },
    { path: 'pics/logo.svg', view: { img: '/dav/pics/logo.svg', width: 10 }, status: 'pics/logo.svg: A picture: shown, not edited' },
    { path: 'data/blob.bin', bytes: Buffer.from([0, 1, 2, 0xff, 0xfe, 0x81, 0]),
      view: { text: 'blob.bin7 B, not textDownload blob.bin', link: '/dav/data/blob.bin', download: 'blob.bin' },
      status: 'data/blob.bin: This file is not text; it is not shown as text' },
    { path: 'data/résumé.txt', bytes: Buffer.from('R\xe9sum\xe9 \x80\r\n', 'latin1'), view: null, value: 'Résumé €\n',
      status: 'data/résumé.txt: This file is not UTF-8; it is shown as Latin-1 (Windows-1252), read-only' },
  ];
  const shown = (page, selector) => page.waitForFunction((sel) => {
    const root = document.querySelector(sel).shadowRoot;
    const view = root.querySelector('.file-view');
    const hidden = (node) => getComputedStyle(node).display === 'none';
    if (hidden(view)) return { editor: !hidden(root.querySelector('.CodeMirror').parentElement) };
    const img = view.querySelector('img');
    if (img && !img.complete) return null;
    const link = view.querySelector('a');
    return img ? { img: img.getAttribute('src'), width: img.naturalWidth }
      : { text: view.textContent, link: link.getAttribute('href'), download: link.getAttribute('download') };
  }, selector).then((handle) => handle.jsonValue());
  for (const f of files) {
    it(`shows ${f.path} on the single-file page and in the CDN build, never as garbage text, never saved`, async () => {
      if (f.bytes) suite.content.write(f.path, f.bytes);
      const before = suite.content.read(f.path);
      const s = await openPage(suite.browser, `/edit?file=${encodeURIComponent(f.path)}`);
      await untilStatus(s.page, f.status);
      assert.deepEqual(await shown(s.page, '#editor'), f.view ?? { editor: true });
      assert.equal(await s.page.evaluate(() => document.getElementById('editor').getValue()), f.value ?? '');
      assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), false);
      await s.close();

      const cdnPage = await openCdnPage(suite.browser, { attrs: { path: f.path } });
      await waitFor(cdnPage.page, () => !document.querySelector('code-editor').shadowRoot.getElementById('status-file').textContent.startsWith('Loading'));
      assert.deepEqual(await shown(cdnPage.page, 'code-editor'), f.view ?? { editor: true });
      assert.equal(await cdnPage.page.evaluate(() => document.querySelector('code-editor').getValue()), f.value ?? '');
      await cdnPage.page.evaluate(() => document.querySelector('code-editor').saveFile());
      await cdnPage.close();
      assert.deepEqual(suite.content.read(f.path), before);
    });
  }
});

describe('links', () => {
  it('opens a linked note at its heading and keeps the file in the address through reload, Back and Forward', async () => {
    const s = await openIndex();
    await s.page.locator('#editor').locator('a', { hasText: 'The plan' }).click();
    await untilPath(s.page, 'plans/plan.md');
    await s.page.waitForFunction(() => {
      const box = document.getElementById('editor').shadowRoot.getElementById('preview');
      const heading = box.querySelector('#next-steps');
      return heading && box.scrollTop > 0 && Math.abs(heading.getBoundingClientRect().top - box.getBoundingClientRect().top) < 2;
    });
    assert.equal(new URL(s.page.url()).search, '?file=plans/plan.md');
    assert.equal(await s.page.textContent('#current-file-name'), 'plans/plan.md');

    await s.page.reload();
    await untilPath(s.page, 'plans/plan.md');
    assert.equal(await preview(s.page, (box) => box.scrollTop), 0, 'a file opens at its top');
    await s.page.goBack();
    await untilPath(s.page, 'index.md');
    await s.page.goForward();
    await untilPath(s.page, 'plans/plan.md');
    await s.close();
  });

  it('scrolls to a heading of the same note, lists a linked folder, and opens other sites in a new tab', async () => {
    const s = await openIndex();
    const link = (text) => s.page.locator('#editor').locator('a', { hasText: text });
    assert.deepEqual(await link('Elsewhere').evaluate((a) => [a.target, a.rel]), ['_blank', 'noopener noreferrer']);
    await link('Up').click();
    assert.equal(await browserPage.editorPath(s.page), 'index.md');
    await link('plans').click();
    await s.page.waitForSelector('#file-list [data-path="plans/plan.md"]');
    assert.equal(await browserPage.editorPath(s.page), 'index.md', 'a folder opens in the list only');
    await s.close();
  });

  it('on the single-file page opens a linked note on that page, at its heading', async () => {
    const s = await openPage(suite.browser, '/edit?file=index.md');
    await untilPath(s.page, 'index.md');
    await s.page.locator('#editor').locator('a', { hasText: 'The plan' }).click();
    await s.page.waitForURL(`${origin}/edit?file=plans/plan.md#next-steps`);
    await untilPath(s.page, 'plans/plan.md');
    await s.page.waitForFunction(() => {
      const box = document.getElementById('editor').shadowRoot.getElementById('preview');
      const heading = box.querySelector('#next-steps');
      return heading && Math.abs(heading.getBoundingClientRect().top - box.getBoundingClientRect().top) < 2;
    });
    await s.close();
  });

  it('says a linked file is missing and creates it when asked', async () => {
    const s = await openIndex();
    await s.page.locator('#editor').locator('a', { hasText: 'Missing' }).click();
    await untilStatus(s.page, 'Not found: plans/missing.mdCreate it');
    assert.equal(await browserPage.editorPath(s.page), 'index.md');
    await s.page.click('#save-status button');
    await untilPath(s.page, 'plans/missing.md');
    await untilStatus(s.page, 'New file — not saved yet');
    assert.equal(suite.content.exists('plans/missing.md'), false, 'nothing is written before a save');
    await s.close();
  });
});

describe('diagrams', () => {
  it('bundle build: fetches Mermaid from the server only for a diagram, draws it, and shows a bad one\'s error in place', async () => {
    const s = await openIndex();
    assert.equal(s.requests.some((url) => url.includes('mermaid')), false);
    await s.page.evaluate(() => document.getElementById('editor').setAttribute('path', 'diagram.md'));
    await s.page.waitForFunction(() => document.getElementById('editor').shadowRoot.querySelector('#preview .mermaid svg'));
    const shown = await preview(s.page, (box) => ({
      drawn: box.querySelectorAll('.mermaid svg').length,
      error: box.querySelector('.mermaid-error')?.textContent.startsWith('Mermaid error: '),
      after: box.textContent.includes('After the diagrams.'),
    }));
    assert.deepEqual(shown, { drawn: 1, error: true, after: true });
    assert.deepEqual(s.requests.filter((url) => url.includes('mermaid')), [`${origin}/vendor/mermaid/10.9.0/mermaid.min.js`]);
    await s.close();
  });

  it('CDN build: draws the same note and shows its pictures from the note\'s folder', async () => {
    const s = await openCdnPage(suite.browser, { attrs: { path: 'plans/deep/more.md' } });
    await waitFor(s.page, () => document.querySelector('code-editor').shadowRoot.querySelector('#preview img')?.naturalWidth === 1);
    await s.page.evaluate(() => document.querySelector('code-editor').setAttribute('path', 'diagram.md'));
    await waitFor(s.page, () => document.querySelector('code-editor').shadowRoot.querySelector('#preview .mermaid svg'));
    assert.equal(await s.page.evaluate(() => document.querySelector('code-editor').shadowRoot
      .querySelector('#preview .mermaid-error')?.textContent.startsWith('Mermaid error: ')), true);
    await s.close();
  });
});

describe('addresses of a note in notes/today.md', () => {
  const cases = [
    // href, what it names (null: left as written)
    ['plan.md', { path: 'notes/plan.md', hash: '', folder: false }],
    ['./a%20b.md#Next%20steps', { path: 'notes/a b.md', hash: 'Next steps', folder: false }],
    ['../pics/x.png?v=2', { path: 'pics/x.png', hash: '', folder: false }],
    ['#top', { path: 'notes/today.md', hash: 'top', folder: false }],
    ['sub/', { path: 'notes/sub', hash: '', folder: true }],
    ['..', { path: '', hash: '', folder: true }],
    ['../../outside.md', null],
    ['/favicon.svg', null],
    ['//example.com/x.png', null],
    ['https://example.com/x.png', null],
    ['mailto:someone@example.com', null],
    ['javascript:alert(1)', null],
    ['a%2Fb.md', null],
    ['%E0%A4%A.md', null],
  ];
  for (const [href, named] of cases) {
    it(`${href} → ${JSON.stringify(named)}`, () => assert.deepEqual(resolveNoteLink('notes/today.md', href), named));
  }

  it('gives headings the usual ids', () => {
    assert.deepEqual(['Next steps', '  Résumé & notes!  ', 'C++ / C#', 'Schritt 1: Öffnen'].map(slug),
      ['next-steps', 'résumé--notes', 'c--c', 'schritt-1-öffnen']);
  });
});

describe('drafts', () => {
  const typeAtEnd = (page, text) => page.evaluate((t) => {
    const cm = document.getElementById('editor').editor;
    cm.replaceRange(t, cm.posFromIndex(cm.getValue().length));
  }, text);
  // Types into `path` and closes the page without saving; the browser's storage stays.
  async function leaveUnsaved(context, path, text) {
    const s = await openPage(suite.browser, `/edit?file=${encodeURIComponent(path)}`, { context });
    await untilPath(s.page, path);
    await typeAtEnd(s.page, text);
    // Kept within a second of the edit, as a crash gives no warning.
    await s.page.waitForFunction((p) => localStorage.getItem(`draft:${p}`), path);
    await s.page.close({ runBeforeUnload: false });
  }

  it('keeps text of a closed page and restores it when the file opens again', async () => {
    suite.content.write('journal.md', 'Monday');
    const context = await suite.browser.newContext();
    await leaveUnsaved(context, 'journal.md', ' and Tuesday');
    const s = await openPage(suite.browser, '/?file=journal.md', { context });
    await s.page.waitForSelector('#save-status button:text("Restore draft")');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').getValue()), 'Monday');
    await s.page.click('#save-status button:text("Restore draft")');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').getValue()), 'Monday and Tuesday');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), true);
    assert.equal(suite.content.text('journal.md'), 'Monday and Tuesday');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('draft:journal.md')), null, 'gone once saved');
    await s.close();
    await context.close();
  });

  it('never lets a restored draft overwrite a file changed since, and forgets a discarded one', async () => {
    suite.content.write('shared.md', 'one');
    const context = await suite.browser.newContext();
    await leaveUnsaved(context, 'shared.md', ' mine');
    suite.content.write('shared.md', 'one theirs');
    const s = await openPage(suite.browser, '/edit?file=shared.md', { context });
    await s.page.click('#save-status button:text("Restore draft")');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').save()), false);
    await s.page.waitForSelector('#conflict:not([hidden])');
    assert.equal(suite.content.text('shared.md'), 'one theirs');
    await s.page.close({ runBeforeUnload: false });

    const again = await openPage(suite.browser, '/edit?file=shared.md', { context });
    await again.page.click('#save-status button:text("Discard")');
    assert.equal(await again.page.evaluate(() => localStorage.getItem('draft:shared.md')), null);
    await again.close();
    await context.close();
  });
});

describe('keyboard and status', () => {
  const focused = (page) => page.evaluate(() => {
    const active = document.activeElement;
    if (active?.shadowRoot?.activeElement) return `${active.id}>${active.shadowRoot.activeElement.tagName}`;
    return active?.dataset?.path !== undefined ? `row:${active.dataset.path}` : (active?.id || active?.tagName);
  });
  async function tabTo(page, wanted) {
    for (let i = 0; i < 40; i++) {
      if (await focused(page) === wanted) return;
      await page.keyboard.press('Tab');
    }
    assert.fail(`Tab never reached ${wanted}`);
  }

  it('opens a nested note from the keyboard alone, the focus staying in the list, and says how to leave the editor', async () => {
    const s = await openPage(suite.browser, '/');
    await browserPage.listed(s.page);
    await tabTo(s.page, 'row:plans');
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('#file-list [data-path="plans/deep"]');
    assert.match(await focused(s.page), /^row:plans\//, 'the focus stays in the list');
    await tabTo(s.page, 'row:plans/deep');
    await s.page.keyboard.press('Enter');
    await s.page.waitForSelector('#file-list [data-path="plans/deep/more.md"]');
    await tabTo(s.page, 'row:plans/deep/more.md');
    await s.page.keyboard.press('Enter');
    await untilPath(s.page, 'plans/deep/more.md');
    await tabTo(s.page, 'editor>TEXTAREA');
    await untilStatus(s.page, 'Tip: Escape, then Tab, leaves the editor');
    assert.equal(await s.page.evaluate(() => {
      const root = document.getElementById('editor').shadowRoot;
      return root.getElementById(root.activeElement.getAttribute('aria-describedby')).textContent;
    }), 'Escape, then Tab, leaves the editor');
    await s.page.keyboard.press('Escape');
    await s.page.keyboard.press('Tab');
    assert.notEqual(await focused(s.page), 'editor>TEXTAREA');
    await s.close();
  });

  it('says in words that the server cannot be reached, keeps the text, and saves on "Try again"', async () => {
    suite.content.write('offline.md', 'draft');
    const s = await openPage(suite.browser, '/?file=offline.md');
    await untilPath(s.page, 'offline.md');
    const fileApi = (url) => url.pathname === '/api/file';
    await s.page.route(fileApi, (route) => route.abort('connectionrefused'));
    await s.page.evaluate(() => {
      const cm = document.getElementById('editor').editor;
      cm.replaceRange(' kept', cm.posFromIndex(cm.getValue().length));
      return document.getElementById('editor').save();
    });
    await untilStatus(s.page, 'Cannot reach the server — your text is kept here.Try again');
    assert.equal(await s.page.evaluate(() => document.getElementById('editor').getValue()), 'draft kept');
    await s.page.unroute(fileApi);
    await s.page.click('#save-status button:text("Try again")');
    await untilStatus(s.page, 'Saved offline.md');
    assert.equal(suite.content.text('offline.md'), 'draft kept');
    await s.close();
  });

  it('turns the voice button off with a tooltip when no voice service answers', async () => {
    const browser = await launchWithMicrophone();
    try {
      const context = await browser.newContext({ permissions: ['microphone'] });
      const s = await openPage(browser, '/?file=index.md', { context });
      await s.page.click('#voice-toggle');
      const noService = 'No voice service answers at 127.0.0.1:8080/ws/voice';
      await s.page.waitForFunction(() => document.getElementById('voice-toggle').getAttribute('aria-disabled') === 'true');
      assert.equal(await s.page.getAttribute('#voice-toggle', 'title'), noService);
      await untilStatus(s.page, `Voice: ${noService}`);
      await s.close();
      await context.close();
    } finally {
      await browser.close();
    }
  });
});

describe('scrolling', () => {
  const builds = [
    { name: 'bundle build', open: async (path) => {
      const s = await openPage(suite.browser, `/?file=${path}`);
      await untilPath(s.page, path);
      return s;
    }, el: '#editor', cm: (el) => el.editor },
    { name: 'CDN build', open: async (path) => {
      const s = await openCdnPage(suite.browser, { attrs: { path } });
      await waitFor(s.page, () => document.querySelector('code-editor').shadowRoot.querySelector('#preview #next-steps'));
      return s;
    }, el: 'code-editor', cm: (el) => el._editor },
  ];
  for (const build of builds) {
    it(`${build.name}: the preview follows the editor by source line, and the editor the preview`, async () => {
      const s = await build.open('plans/plan.md');
      const heading = suite.content.text('plans/plan.md').split('\n').indexOf('## Next steps');
      // The editor's top line goes to the heading: the preview shows the heading at its top.
      const headingTop = (sel) => {
        const el = document.querySelector(sel);
        const box = el.shadowRoot.getElementById('preview');
        return el.shadowRoot.getElementById('next-steps').getBoundingClientRect().top - box.getBoundingClientRect().top;
      };
      await s.page.evaluate(([sel, cmSource, line]) => {
        const el = document.querySelector(sel);
        const cm = new Function('el', `return (${cmSource})(el);`)(el);
        cm.scrollTo(null, cm.heightAtLine(line, 'local'));
      }, [build.el, build.cm.toString(), heading]);
      await s.page.waitForFunction(([sel, top]) => Math.abs(new Function('sel', `return (${top})(sel);`)(sel)) < 2,
        [build.el, headingTop.toString()]).catch(() => {});
      const previewTop = await s.page.evaluate(([sel, top]) => new Function('sel', `return (${top})(sel);`)(sel),
        [build.el, headingTop.toString()]);
      assert.ok(Math.abs(previewTop) < 2, `heading at ${previewTop}px from the preview's top`);
      // The preview scrolled back to its top: the editor follows. Not within the frames of the scroll the
      // editor led, whose echo is not followed back.
      await s.page.evaluate(async (sel) => {
        for (let i = 0; i < 3; i++) await new Promise((frame) => requestAnimationFrame(frame));
        document.querySelector(sel).shadowRoot.getElementById('preview').scrollTop = 0;
      }, build.el);
      await s.page.waitForFunction(([sel, cmSource]) => {
        const cm = new Function('el', `return (${cmSource})(el);`)(document.querySelector(sel));
        return cm.getScrollInfo().top === 0;
      }, [build.el, build.cm.toString()]);
      await s.close();
    });
  }
});
