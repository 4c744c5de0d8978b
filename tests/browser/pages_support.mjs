// Set-up for the tests of the two served pages: a page of the real server and its real file API,
// every request URL recorded (nothing may leave the server's origin), page errors, console lines
// and dialogs recorded.
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { join } from 'node:path';

import { origin } from './support.mjs';

const { chromium } = createRequire(join(process.env.KOVO_NODE_MODULES, '..', 'noop.js'))('playwright-core');

// A second browser whose microphone is a fake device that needs no permission prompt.
export function launchWithMicrophone() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'],
  });
}

// Opens `path` of the server in a new context (or in `context`, to keep its local storage).
// `listing` and `fileApi` see the requests to /api/files and /api/file: a ServiceLog, or a
// FakeService for an answer the server never gives. Dialogs are answered from `answers`: a string
// accepts with it, null dismisses. Requests for the `refused` paths fail.
export async function openPage(browser, path, {
  listing, fileApi, context, colorScheme = 'light', clock = false, blockBootstrap = false, wait = true, refused = [],
} = {}) {
  const ownContext = !context;
  const ctx = context ?? await browser.newContext({ colorScheme });
  const page = await ctx.newPage();
  const session = { page, context: ctx, requests: [], errors: [], consoleLines: [], dialogs: [], answers: [] };
  page.on('request', (req) => session.requests.push(req.url()));
  // A change feed's answer begins once the server follows the folder for it.
  session.feeds = () => session.requests.filter((url) => new URL(url).pathname === '/api/events').length;
  session.feedsOpen = 0;
  page.on('response', (res) => { if (new URL(res.url()).pathname === '/api/events') session.feedsOpen++; });
  page.on('websocket', (ws) => session.requests.push(ws.url().replace(/^ws:/, 'http:')));
  page.on('pageerror', (error) => session.errors.push(error.message));
  page.on('console', (message) => session.consoleLines.push(message.text()));
  page.on('dialog', async (dialog) => {
    session.dialogs.push({ type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() });
    const answer = session.answers.shift();
    if (answer === null || answer === undefined) await dialog.dismiss();
    else await dialog.accept(answer);
  });
  if (listing) await page.route((url) => url.pathname === '/api/files', (route) => listing.handle(route));
  if (fileApi) await page.route((url) => url.pathname === '/api/file', (route) => fileApi.handle(route));
  if (blockBootstrap) await page.route((url) => url.pathname.startsWith('/vendor/'), (route) => route.abort());
  if (refused.length) await page.route((url) => refused.includes(url.pathname), (route) => route.abort());
  if (clock) await page.clock.install({ time: 0 });
  await page.goto(`${origin}${path}`);
  if (wait) await page.waitForFunction(() => document.getElementById('editor')?.editor);
  session.close = async () => {
    await page.close();
    if (ownContext) await ctx.close();
    assertClean(session);
  };
  return session;
}

// Every test ends here: no request left the origin and no script error escaped.
// Resolves once no transition runs on the page (a panel's slide-in, a fade), however long it takes.
export function untilStill(page) {
  return page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition)));
}

export function assertClean(session) {
  const foreign = session.requests.filter((url) => !url.startsWith(`${origin}/`));
  assert.deepEqual(foreign, [], 'requests outside the server');
  assert.deepEqual(session.errors, [], 'uncaught page errors');
}

// In-page readers of the file browser page.
export const browserPage = {
  rows: (page) => page.$$eval('#file-list > *', (rows) => rows.map((row) => ({
    className: row.className,
    path: row.dataset.path ?? null,
    isDir: row.dataset.isDir ?? null,
    name: row.querySelector('.file-item-name')?.textContent ?? null,
    title: row.querySelector('.file-item-name')?.title ?? null,
    detail: row.querySelector('small')?.textContent ?? null,
    text: row.textContent.trim(),
  }))),
  crumbs: (page) => page.$$eval('#breadcrumb > *', (nodes) => nodes.map((node) => (node.tagName === 'A'
    ? { link: node.textContent, path: node.dataset.path, href: node.getAttribute('href') }
    : { separator: node.textContent, className: node.className }))),
  // Waits until the list holds something other than `notText` (default: the initial row).
  listed: (page, notText = 'Loading...') => page.waitForFunction(
    (t) => document.querySelector('#file-list')?.textContent.trim() !== t, notText),
  editorPath: (page) => page.getAttribute('#editor', 'path'),
  activePaths: (page) => page.$$eval('#file-list .file-item.active', (rows) => rows.map((r) => r.dataset.path)),
};
