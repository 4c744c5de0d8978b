// The pages' theme: first choice from the system preference, the stored choice shared by both
// pages and kept across reloads, the toggle, and the host frame's theme message (honoured only
// by the file browser page, only in its exact form and only from the parent window).
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { openPage } from './pages_support.mjs';
import { origin, startSuite } from './support.mjs';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite?.stop(); });

const PAGES = ['/', '/edit'];

// What the page shows and keeps of its theme.
const themeState = (page) => page.evaluate(() => {
  const el = document.getElementById('editor');
  return {
    applied: document.documentElement.getAttribute('data-bs-theme'),
    icon: document.getElementById('theme-icon').textContent,
    stored: localStorage.getItem('theme'),
    element: el.getAttribute('theme'),
    look: el.editor?.getOption('theme'),
  };
});
const dark = { applied: 'dark', icon: '🌙', stored: 'dark', element: 'dark', look: 'dracula' };
const light = { applied: 'light', icon: '☀️', stored: 'light', element: 'light', look: 'eclipse' };

describe('theme', () => {
  for (const path of PAGES) {
    for (const [scheme, expected] of [['dark', dark], ['light', light]]) {
      it(`${path}: a first visit with a ${scheme} system preference turns ${scheme} and stores it`, async () => {
        const s = await openPage(suite.browser, path, { colorScheme: scheme });
        assert.deepEqual(await themeState(s.page), expected);
        await s.close();
      });
    }
  }

  it('keeps the stored choice across reloads, preference changes and both pages', async () => {
    const context = await suite.browser.newContext({ colorScheme: 'dark' });
    const s = await openPage(suite.browser, '/', { context });
    assert.deepEqual(await themeState(s.page), dark);
    await s.page.emulateMedia({ colorScheme: 'light' });
    await s.page.reload();
    await s.page.waitForFunction(() => document.getElementById('editor')?.editor);
    assert.deepEqual(await themeState(s.page), dark, 'the stored value wins over the preference');

    await s.page.click('#theme-toggle');
    await s.page.waitForFunction(() => document.getElementById('editor').editor.getOption('theme') === 'eclipse');
    assert.deepEqual(await themeState(s.page), light);
    await s.page.reload();
    await s.page.waitForFunction(() => document.getElementById('editor')?.editor);
    assert.deepEqual(await themeState(s.page), light);

    const edit = await openPage(suite.browser, '/edit', { context });
    assert.deepEqual(await themeState(edit.page), light, 'the editor page opens with the browser page\'s choice');
    await edit.page.click('#theme-toggle');
    await edit.page.waitForFunction(() => document.getElementById('editor').editor.getOption('theme') === 'dracula');
    assert.deepEqual(await themeState(edit.page), dark);
    await s.page.reload();
    await s.page.waitForFunction(() => document.getElementById('editor')?.editor);
    assert.deepEqual(await themeState(s.page), dark);
    await edit.close();
    await s.close();
    await context.close();
  });

  it('applies an unknown stored value unchanged and toggles from it to dark', async () => {
    const context = await suite.browser.newContext({ colorScheme: 'dark' });
    await context.addInitScript(() => {
      if (!sessionStorage.getItem('seeded')) {
        localStorage.setItem('theme', 'sepia');
        sessionStorage.setItem('seeded', '1');
      }
    });
    const s = await openPage(suite.browser, '/edit', { context });
    const state = await themeState(s.page);
    assert.deepEqual({ ...state, look: undefined },
      { applied: 'sepia', icon: '☀️', stored: 'sepia', element: 'sepia', look: undefined });
    await s.page.click('#theme-toggle');
    assert.equal(await s.page.getAttribute('html', 'data-bs-theme'), 'dark');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('theme')), 'dark');
    await s.close();
    await context.close();
  });

  it('follows Bootstrap\'s colour mode in the page\'s own rules', async () => {
    const colours = async (scheme) => {
      const s = await openPage(suite.browser, '/', { colorScheme: scheme });
      const got = await s.page.evaluate(() => ({
        sidebar: getComputedStyle(document.querySelector('.sidebar-header')).backgroundColor,
        body: getComputedStyle(document.body).backgroundColor,
      }));
      await s.close();
      return got;
    };
    const [l, d] = [await colours('light'), await colours('dark')];
    assert.notEqual(l.sidebar, d.sidebar);
    assert.notEqual(l.body, d.body);
    assert.equal(d.body, 'rgb(33, 37, 41)');
  });
});

// A page of the origin framing `path`, with a sibling frame that is not the framed page's parent.
async function hostPage(path, { scheme = 'light', sandbox = false } = {}) {
  const context = await suite.browser.newContext({ colorScheme: scheme });
  const page = await context.newPage();
  const requests = [];
  const errors = [];
  page.on('request', (req) => requests.push(req.url()));
  page.on('pageerror', (error) => errors.push(error.message));
  await page.route(`${origin}/host.html`, (route) => route.fulfill({
    contentType: 'text/html',
    body: `<!DOCTYPE html><html><body>
<iframe name="app" src="${path}" ${sandbox ? 'sandbox="allow-scripts"' : ''} style="width:900px;height:500px"></iframe>
<iframe name="other" src="about:blank"></iframe></body></html>`,
  }));
  await page.goto(`${origin}/host.html`);
  const app = page.frame({ name: 'app' });
  await app.waitForFunction(() => document.getElementById('editor')?.editor);
  return {
    page,
    app,
    other: page.frame({ name: 'other' }),
    post: (data) => page.evaluate((d) => window.frames.app.postMessage(d, '*'), data),
    async close() {
      await context.close();
      assert.deepEqual(requests.filter((url) => !url.startsWith(`${origin}/`) && url !== 'about:blank'), []);
      assert.deepEqual(errors, []);
    },
  };
}

describe('host-frame theme message', () => {
  it('the file browser page applies and stores the theme its parent sends', async () => {
    const host = await hostPage('/');
    assert.deepEqual(await themeState(host.app), light);
    await host.post({ type: 'kovo-os-theme', theme: 'dark' });
    await host.app.waitForFunction(() => document.getElementById('editor').editor.getOption('theme') === 'dracula');
    assert.deepEqual(await themeState(host.app), dark);
    await host.post({ type: 'kovo-os-theme', theme: 'light' });
    await host.app.waitForFunction(() => document.documentElement.getAttribute('data-bs-theme') === 'light');
    await host.close();
  });

  it('ignores messages of another shape and messages not sent by the parent', async () => {
    const host = await hostPage('/');
    const message = { type: 'kovo-os-theme', theme: 'dark' };
    const malformed = [
      'kovo-os-theme',
      JSON.stringify(message),
      null,
      ['kovo-os-theme', 'dark'],
      { type: 'other', theme: 'dark' },
      { type: 'KOVO-OS-THEME', theme: 'dark' },
      { type: 'kovo-os-theme' },
      { type: 'kovo-os-theme', theme: 'sepia' },
      { type: 'kovo-os-theme', theme: '<b>dark</b>' },
      { type: 'kovo-os-theme', theme: { toString: null } },
    ];
    for (const data of malformed) {
      await host.page.evaluate((d) => window.frames.app.postMessage(d, '*'), data).catch(() => {});
    }
    await host.other.evaluate((m) => parent.frames.app.postMessage(m, '*'), message);
    await host.app.evaluate((m) => window.postMessage(m, '*'), message);
    await sleep(300);
    assert.deepEqual(await themeState(host.app), light);
    await host.post(message);  // the listener still works after all that
    await host.app.waitForFunction(() => document.documentElement.getAttribute('data-bs-theme') === 'dark');
    await host.close();
  });

  it('still switches the theme in a sandboxed frame that has no storage', async () => {
    const host = await hostPage('/', { scheme: 'dark', sandbox: true });
    const applied = () => host.app.evaluate(() => [
      document.documentElement.getAttribute('data-bs-theme'),
      document.getElementById('editor').getAttribute('theme'),
      document.getElementById('theme-icon').textContent]);
    assert.deepEqual(await applied(), ['dark', 'dark', '🌙']);
    await host.app.click('#theme-toggle');
    assert.deepEqual(await applied(), ['light', 'light', '☀️']);
    await host.post({ type: 'kovo-os-theme', theme: 'dark' });
    await host.app.waitForFunction(() => document.documentElement.getAttribute('data-bs-theme') === 'dark');
    await host.close();  // asserts no page error
  });

  it('the single-file editor page does not listen', async () => {
    const host = await hostPage('/edit');
    await host.post({ type: 'kovo-os-theme', theme: 'dark' });
    await sleep(300);
    assert.deepEqual(await themeState(host.app), light);
    await host.close();
  });
});
