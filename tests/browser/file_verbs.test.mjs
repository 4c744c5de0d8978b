// The file browser's verbs as a person uses them, against the real server (--file-api, WebDAV for the
// changes), each checked on disk: new folder, rename, move by picker and by drag and drop, duplicate,
// delete and Undo, several rows at once, name clashes, the open file moved with unsaved text, uploads with
// progress and cancel, an image pasted into a note, downloads of a file and of a folder, and the order.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, truncateSync, utimesSync, writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { browserPage, openPage, untilStill } from './pages_support.mjs';
import { launchBrowser, seriousViolations } from './support.mjs';

function portOpen() {
  return new Promise((resolve) => {
    const socket = net.connect(8080, '127.0.0.1', () => { socket.destroy(); resolve(true); });
    socket.on('error', () => resolve(false));
  });
}

let browser;
let server;
let content;
const at = (name) => join(content, name);
const write = (name, data) => {
  mkdirSync(join(at(name), '..'), { recursive: true });
  writeFileSync(at(name), data);
};
const read = (name) => readFileSync(at(name), 'utf8');
// Every path below the content directory, folders with a trailing "/".
function onDisk(dir = '') {
  const names = [];
  for (const entry of readdirSync(at(dir), { withFileTypes: true })) {
    const path = dir ? `${dir}/${entry.name}` : entry.name;
    if (entry.isDirectory()) names.push(path + '/', ...onDisk(path));
    else names.push(path);
  }
  return names.sort();
}

// The server keeps versions and a trash when it has them; here beside the content directory.
const keepsHistory = execFileSync(process.env.KOVO_BIN, ['--help'], { encoding: 'utf8' }).includes('--history-dir');
let history;

before(async () => {
  content = mkdtempSync(join(tmpdir(), 'kovo-verbs-'));
  history = mkdtempSync(join(tmpdir(), 'kovo-verbs-history-'));
  const args = ['-c', content, '--file-api', '--dav-guest', ...(keepsHistory ? ['--history-dir', history] : [])];
  server = spawn(process.env.KOVO_BIN, args, { stdio: ['ignore', 'ignore', 'inherit'] });
  for (let i = 0; i < 600 && !(await portOpen()); i++) await sleep(50);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  server?.kill('SIGTERM');
  rmSync(content, { recursive: true, force: true });
  rmSync(history, { recursive: true, force: true });
});
afterEach(() => {
  for (const name of readdirSync(content)) rmSync(at(name), { recursive: true, force: true });
});

async function until(test, what, limit = 30000) {
  for (let waited = 0; !(await test()); waited += 50) {
    if (waited > limit) throw new Error(`${what} never happened`);
    await sleep(50);
  }
}

const rowSel = (path) => `#file-list .file-item[data-path="${path.replace(/["\\]/g, '\\$&')}"]`;
const rowNames = async (page) => (await browserPage.rows(page)).map((row) => row.title ?? row.text);
const listed = (page, name) => until(async () => (await rowNames(page)).includes(name), `${name} listed`);
const status = (page) => page.textContent('#verb-status');
const saying = (page, text) => until(async () => (await status(page)).includes(text), `status "${text}"`);

async function open(path = '/') {
  const s = await openPage(browser, path);
  await browserPage.listed(s.page);
  return s;
}

async function menu(page, path, item) {
  await page.click(rowSel(path), { button: 'right' });
  await page.click(`.verb-menu [role=menuitem]:has-text("${item}")`);
}

async function answer(page, { text, button }) {
  // This dialog, not the next one the answer may open.
  const dialog = await page.waitForSelector('.verb-dialog[open]');
  if (text !== undefined) await (await dialog.$('input')).fill(text);
  await (await dialog.$(`button:text-is("${button}")`)).click();
  await dialog.waitForElementState('hidden');
}

async function enter(page, dir) {
  await page.click(rowSel(dir));
  await until(async () => (await browserPage.crumbs(page)).some((c) => c.path === dir), `${dir} entered`);
}

describe('names and places', () => {
  it('makes a folder, renames and moves by picker, by drag onto a folder and onto a breadcrumb', async () => {
    write('a.md', 'alpha\n');
    write('b.md', 'beta\n');
    const s = await open();
    const { page } = s;
    await page.click('button[aria-label="New folder"]');
    await answer(page, { text: 'ideas', button: 'Create' });
    await listed(page, 'ideas');
    assert.deepEqual(onDisk(), ['a.md', 'b.md', 'ideas/']);

    await menu(page, 'a.md', 'Rename');
    await answer(page, { text: 'renamed é.md', button: 'Rename' });
    await listed(page, 'renamed é.md');
    assert.equal(read('renamed é.md'), 'alpha\n');

    await menu(page, 'renamed é.md', 'Move to');
    await page.click('.verb-picker-list button:has-text("ideas")');
    await page.waitForSelector('.verb-picker-where:has-text("ideas")');
    await page.click('.verb-dialog button:text-is("Move here")');
    await until(() => existsSync(at('ideas/renamed é.md')), 'moved by the picker');

    await page.dragAndDrop(rowSel('b.md'), rowSel('ideas'));
    await until(() => existsSync(at('ideas/b.md')), 'moved by drag and drop onto a folder');
    await enter(page, 'ideas');
    await listed(page, 'b.md');
    await page.dragAndDrop(rowSel('ideas/b.md'), '#breadcrumb a[data-path=""]');
    await until(() => existsSync(at('b.md')), 'moved by drag and drop onto the root crumb');
    assert.deepEqual(onDisk(), ['b.md', 'ideas/', 'ideas/renamed é.md']);
    assert.equal(read('b.md'), 'beta\n');
    await s.close();
  });

  it('refuses bad names in the dialog before anything is sent', async () => {
    const s = await open();
    const { page } = s;
    await page.click('button[aria-label="New folder"]');
    await page.waitForSelector('.verb-dialog[open]');
    // typed, the reason shown
    const cases = [
      ['', 'cannot be empty'], ['   ', 'cannot be empty'], ['a/b', 'cannot hold "/"'], ['.', '"." or ".."'],
      ['..', '"." or ".."'], ['tab\there', 'control characters'],
    ];
    for (const [typed, reason] of cases) {
      await page.fill('.verb-dialog input', typed);
      assert.match(await page.textContent('.verb-problem'), new RegExp(reason.replace(/[.()"]/g, '\\$&')), typed);
      assert.equal(await page.isDisabled('.verb-dialog button:text-is("Create")'), true, typed);
    }
    await page.keyboard.press('Escape');
    await page.waitForSelector('.verb-dialog', { state: 'detached' });
    assert.deepEqual(onDisk(), []);
    await s.close();
  });

  it('a taken name asks: Replace keeps the moved bytes, Keep both numbers the new one', async () => {
    write('x.md', 'old x\n');
    write('y.md', 'y one\n');
    write('z.md', 'z one\n');
    const s = await open();
    const { page } = s;
    await menu(page, 'y.md', 'Rename');
    await answer(page, { text: 'x.md', button: 'Rename' });
    await page.waitForSelector('.verb-dialog[open]:has-text("x.md exists already")');
    await answer(page, { button: 'Keep both' });
    await until(() => existsSync(at('x (2).md')), 'kept both');
    await menu(page, 'z.md', 'Rename');
    await answer(page, { text: 'x.md', button: 'Rename' });
    await answer(page, { button: 'Replace' });
    await until(() => !existsSync(at('z.md')), 'replaced');
    assert.deepEqual(onDisk(), ['x (2).md', 'x.md']);
    assert.equal(read('x.md'), 'z one\n');
    assert.equal(read('x (2).md'), 'y one\n');
    await menu(page, 'x.md', 'Duplicate');
    await until(() => existsSync(at('x (3).md')), 'duplicated');
    assert.equal(read('x (3).md'), 'z one\n');
    await s.close();
  });
});

describe('the open file', () => {
  it('renamed or its folder moved, stays open under the new path with its unsaved text', async () => {
    write('notes/plan.md', 'saved text\n');
    write('archive/.keep', '');
    const s = await open();
    const { page } = s;
    await enter(page, 'notes');
    await page.click(rowSel('notes/plan.md'));
    await page.waitForFunction(() => document.getElementById('editor').getValue() === 'saved text\n');
    await page.click('#editor .CodeMirror-lines');
    await page.keyboard.press('Control+End');
    await page.keyboard.type('unsaved');
    await page.focus(rowSel('notes/plan.md'));
    await page.keyboard.press('F2');
    await answer(page, { text: 'done.md', button: 'Rename' });
    await until(async () => (await browserPage.editorPath(page)) === 'notes/done.md', 'the new path');
    await page.waitForFunction(() => document.getElementById('editor').getValue() === 'saved text\nunsaved');
    assert.equal(await page.evaluate(() => document.getElementById('editor').isDirty()), true);
    assert.equal(read('notes/done.md'), 'saved text\n');

    await page.click('#breadcrumb a[data-path=""]');
    await listed(page, 'archive');
    await page.dragAndDrop(rowSel('notes'), rowSel('archive'));
    await until(async () => (await browserPage.editorPath(page)) === 'archive/notes/done.md', 'followed its folder');
    await page.waitForFunction(() => document.getElementById('editor').getValue() === 'saved text\nunsaved');
    await page.click('#editor .CodeMirror-lines');
    await page.keyboard.press('Control+s');
    await until(() => { try { return read('archive/notes/done.md') === 'saved text\nunsaved'; } catch { return false; } },
      'saved under the new path');
    assert.deepEqual(onDisk(), ['archive/', 'archive/.keep', 'archive/notes/', 'archive/notes/done.md']);
    await s.close();
  });

  it('deleted with unsaved text, asks first and says so', async () => {
    write('open.md', 'text\n');
    const s = await open();
    const { page } = s;
    await page.click(rowSel('open.md'));
    await page.waitForFunction(() => document.getElementById('editor').getValue() === 'text\n');
    await page.click('#editor .CodeMirror-lines');
    await page.keyboard.type('more ');
    await page.focus(rowSel('open.md'));
    await page.keyboard.press('Delete');
    await page.waitForSelector('.verb-dialog[open]:has-text("unsaved changes")');
    await answer(page, { button: 'Cancel' });
    assert.equal(read('open.md'), 'text\n');
    await page.focus(rowSel('open.md'));
    await page.keyboard.press('Delete');
    await answer(page, { button: 'Delete' });
    await until(() => !existsSync(at('open.md')), 'deleted');
    await page.waitForFunction(() => document.getElementById('current-file-name').textContent === 'No file selected');
    assert.equal(await page.evaluate(() => document.getElementById('editor').getValue()), '');
    await s.close();
  });
});

describe('several rows', () => {
  it('selected with Ctrl-click and Shift+arrows, move together, delete together, and Undo brings them back', async () => {
    for (const name of ['1.md', '2.md', '3.md', '4.md']) write(name, `text ${name}\n`);
    write('into/.keep', '');
    const s = await open();
    const { page } = s;
    await page.click(rowSel('1.md'), { modifiers: ['Control'] });
    await page.click(rowSel('3.md'), { modifiers: ['Control'] });
    await until(async () => (await page.textContent('.verb-count')) === '2 selected', 'two selected');
    await menu(page, '3.md', 'Move to');
    await page.click('.verb-picker-list button:has-text("into")');
    await page.waitForSelector('.verb-picker-where:has-text("into")');
    await page.click('.verb-dialog button:text-is("Move here")');
    await until(() => existsSync(at('into/1.md')) && existsSync(at('into/3.md')), 'both moved');
    assert.deepEqual(onDisk(), ['2.md', '4.md', 'into/', 'into/.keep', 'into/1.md', 'into/3.md']);
    // The range below is taken from the list, which shows the move once its refresh is in.
    await until(async () => !(await page.$(rowSel('1.md'))) && !(await page.$(rowSel('3.md'))), 'the list refreshed');

    await page.focus(rowSel('2.md'));
    await page.keyboard.press('Shift+ArrowDown');
    await until(async () => (await page.textContent('.verb-count')) === '2 selected', 'range selected');
    await page.keyboard.press('Delete');
    await page.waitForSelector('.verb-dialog[open]:has-text("Delete 2 items?")');
    await answer(page, { button: 'Delete' });
    await until(() => !existsSync(at('2.md')) && !existsSync(at('4.md')), 'both deleted');
    await saying(page, 'Deleted 2 items.');
    await page.click('#verb-status button:text-is("Undo")');
    await saying(page, 'Restored 2 items');
    assert.equal(read('2.md'), 'text 2.md\n');
    assert.equal(read('4.md'), 'text 4.md\n');
    await s.close();
  });
});

describe('the trash', { skip: !keepsHistory && 'this server keeps no versions' }, () => {
  it('Undo brings a deleted folder back from the trash; the Trash view a deleted file; Replace keeps a version', async () => {
    write('notes/a.md', 'alpha\n');
    write('notes/sub/b.md', 'beta\n');
    write('kept.md', 'old kept\n');
    write('over.md', 'new kept\n');
    const s = await open();
    const { page } = s;
    await page.focus(rowSel('notes'));
    await page.keyboard.press('Delete');
    const dialog = await page.waitForSelector('.verb-dialog[open]');
    assert.doesNotMatch(await dialog.textContent(), /cannot be undone/);
    await answer(page, { button: 'Delete' });
    await until(() => !existsSync(at('notes')), 'deleted');
    await page.click('#verb-status button:text-is("Undo")');
    await saying(page, 'Restored notes');
    assert.equal(read('notes/a.md'), 'alpha\n');
    assert.equal(read('notes/sub/b.md'), 'beta\n');

    await enter(page, 'notes');
    await menu(page, 'notes/a.md', 'Delete');
    await answer(page, { button: 'Delete' });
    await until(() => !existsSync(at('notes/a.md')), 'deleted again');
    await page.click('#btn-trash');
    await page.waitForSelector('#trash-dialog.show li');
    // The list's refresh is held until after Escape: the button that had the focus is gone by then.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/api/trash', async (route) => { await held; await route.continue(); });
    await page.click('#trash-dialog li:has-text("notes/a.md") button');
    await until(() => existsSync(at('notes/a.md')), 'restored from the trash view');
    assert.equal(read('notes/a.md'), 'alpha\n');
    await page.waitForFunction(() => !document.querySelector('#trash-dialog li'));
    await page.keyboard.press('Escape');
    const refreshed = page.waitForResponse((response) => response.url().endsWith('/api/trash'));
    release();
    await refreshed;
    await page.unroute('**/api/trash');
    await page.waitForSelector('#trash-dialog', { state: 'hidden' });

    await page.click('#breadcrumb a[data-path=""]');
    await listed(page, 'over.md');
    await menu(page, 'over.md', 'Rename');
    await answer(page, { text: 'kept.md', button: 'Rename' });
    await answer(page, { button: 'Replace' });
    await until(() => !existsSync(at('over.md')), 'replaced');
    assert.equal(read('kept.md'), 'new kept\n');
    const versions = await page.evaluate(async () => (await fetch('/api/history?path=kept.md')).json());
    assert.equal(versions.length, 1);
    const kept = await page.evaluate(async (id) => (await fetch(`/api/history/file?path=kept.md&id=${encodeURIComponent(id)}`)).text(),
      versions[0].id);
    assert.equal(kept, 'old kept\n');
    await s.close();
  });
});

describe('uploads', () => {
  it('files and a folder upload with progress; the list and the disk show them', async () => {
    const local = mkdtempSync(join(tmpdir(), 'kovo-upload-'));
    const big = Buffer.alloc(3 << 20, 7);
    mkdirSync(join(local, 'trip', 'day 1'), { recursive: true });
    writeFileSync(join(local, 'trip', 'day 1', 'photo.bin'), big);
    writeFileSync(join(local, 'trip', 'notes.md'), 'trip notes\n');
    writeFileSync(join(local, 'doc ü.txt'), 'document\n');
    write('inbox/.keep', '');
    const s = await open();
    const { page } = s;
    await enter(page, 'inbox');
    await page.evaluate(() => {
      window.progressSeen = [];
      new MutationObserver(() => {
        const total = document.querySelector('.upload-total .upload-text');
        if (total) window.progressSeen.push(total.textContent);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.setInputFiles('#upload-input', [join(local, 'doc ü.txt')]);
    await saying(page, 'Uploaded 1 of 1 file');
    await page.setInputFiles('#upload-folder-input', join(local, 'trip'));
    await saying(page, 'Uploaded 2 of 2 files');
    assert.deepEqual(onDisk('inbox'), ['inbox/.keep', 'inbox/doc ü.txt', 'inbox/trip/', 'inbox/trip/day 1/',
      'inbox/trip/day 1/photo.bin', 'inbox/trip/notes.md']);
    assert.deepEqual(readFileSync(at('inbox/trip/day 1/photo.bin')), big);
    const seen = await page.evaluate(() => window.progressSeen);
    assert.ok(seen.some((text) => /\(100%\)$/.test(text)), seen.join('\n'));
    assert.match(await page.textContent('.upload-total .upload-text'), /^3\.0 MB of 3\.0 MB \(100%\)$/);
    await listed(page, 'trip');
    rmSync(local, { recursive: true, force: true });
    await s.close();
  });

  it('a 1 GiB file streams through, with the server\'s memory flat, and lands whole', async () => {
    const size = Number(process.env.KOVO_UPLOAD_TEST_MIB ?? 1024) * (1 << 20);
    const local = mkdtempSync(join(tmpdir(), 'kovo-upload-'));
    const big = join(local, 'big.iso');
    writeFileSync(big, '');
    truncateSync(big, size);  // sparse here; the server writes every byte
    const rss = (field) => Number(readFileSync(`/proc/${server.pid}/status`, 'utf8').match(new RegExp(`${field}:\\s+(\\d+)`))[1]);
    const s = await open();
    const { page } = s;
    const before = rss('VmRSS');
    let peak = before;
    const sampler = setInterval(() => { peak = Math.max(peak, rss('VmRSS')); }, 20);
    await page.setInputFiles('#upload-input', big);
    await until(async () => (await status(page)).includes('Uploaded 1 of 1 file'), 'the upload', 300000);
    clearInterval(sampler);
    assert.equal(statSync(at('big.iso')).size, size);
    assert.ok(peak - before < 64 * 1024, `the server grew by ${peak - before} KiB`);
    rmSync(local, { recursive: true, force: true });
    await s.close();
  });

  it('files dropped onto a folder row go into that folder', async () => {
    write('inbox/.keep', '');
    const s = await open();
    const { page } = s;
    await page.evaluate(() => {
      const data = new DataTransfer();
      data.items.add(new File(['one\n'], 'one.txt', { type: 'text/plain' }));
      data.items.add(new File([new Uint8Array([0, 255, 1])], 'two ü.bin'));
      const row = document.querySelector('.file-item[data-path="inbox"]');
      for (const type of ['dragenter', 'dragover', 'drop']) {
        row.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
      }
    });
    await saying(page, 'Uploaded 2 of 2 files');
    assert.deepEqual(onDisk(), ['inbox/', 'inbox/.keep', 'inbox/one.txt', 'inbox/two ü.bin']);
    assert.deepEqual([...readFileSync(at('inbox/two ü.bin'))], [0, 255, 1]);
    await s.close();
  });

  it('a cancelled upload leaves no file and no change to the one it would replace', async () => {
    const local = mkdtempSync(join(tmpdir(), 'kovo-upload-'));
    writeFileSync(join(local, 'big.bin'), Buffer.alloc(8 << 20, 1));
    write('big.bin', 'the old bytes\n');
    const s = await open();
    const { page } = s;
    // A slow link, so the upload is still on its way when the user cancels it.
    const cdp = await s.context.newCDPSession(page);
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 1 << 20,
    });
    await page.setInputFiles('#upload-input', [join(local, 'big.bin')]);
    await page.waitForSelector('.verb-dialog[open]:has-text("big.bin exists already")');
    await answer(page, { button: 'Replace' });
    await page.waitForFunction(() => {
      const bar = document.querySelector('.upload-row:not(.upload-total) progress');
      return bar && bar.value >= 10;
    });
    await page.click('.upload-row:not(.upload-total) .upload-cancel');
    await page.waitForSelector('.upload-row[data-state="cancelled"]');
    await sleep(500);
    assert.equal(read('big.bin'), 'the old bytes\n');
    assert.deepEqual(onDisk(), ['big.bin']);
    rmSync(local, { recursive: true, force: true });
    await s.close();
  });

  it('an image pasted into a note is stored beside it and linked where the cursor is', async () => {
    write('notes/trip.md', '# Trip\n');
    const s = await open();
    const { page } = s;
    await enter(page, 'notes');
    await page.click(rowSel('notes/trip.md'));
    await page.waitForFunction(() => document.getElementById('editor').getValue() === '# Trip\n');
    await page.click('#editor .CodeMirror-lines');
    await page.keyboard.press('Control+End');
    const png = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
    await page.evaluate((b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const data = new DataTransfer();
      data.items.add(new File([bytes], 'image.png', { type: 'image/png' }));
      const target = document.getElementById('editor').shadowRoot.querySelector('textarea');
      target.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, composed: true, cancelable: true }));
    }, png);
    await until(() => existsSync(at('notes/attachments')) && readdirSync(at('notes/attachments')).length === 1, 'stored');
    const [name] = readdirSync(at('notes/attachments'));
    assert.match(name, /^pasted-\d{8}-\d{6}\.png$/);
    assert.deepEqual(readFileSync(at(`notes/attachments/${name}`)), Buffer.from(png, 'base64'));
    const text = await page.evaluate(() => document.getElementById('editor').getValue());
    assert.equal(text, `# Trip\n![${name.replace('.png', '')}](attachments/${name})`);
    // The preview holds the image with its relative address.
    await page.waitForFunction((n) => [...document.getElementById('editor').shadowRoot.querySelectorAll('img')]
      .some((img) => img.getAttribute('src').endsWith(`attachments/${n}`)), name);
    await s.close();
  });
});

describe('downloads and order', () => {
  // The members of a zip file and the SHA-256 of each, read by Python's zipfile.
  function zipMembers(file) {
    const script = 'import hashlib,json,sys,zipfile\nz=zipfile.ZipFile(sys.argv[1])\n'
      + 'print(json.dumps({i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}))';
    return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
  }
  const sha = (data) => createRequire(import.meta.url)('node:crypto').createHash('sha256').update(data).digest('hex');

  it('a file downloads with its name and bytes, a folder as a zip of every file', async () => {
    const tree = { 'trip/notes é.md': 'notes\n', 'trip/day 1/日本.txt': 'テキスト\n', 'trip/pic.bin': Buffer.alloc(70000, 3) };
    for (const [name, data] of Object.entries(tree)) write(name, data);
    const s = await openPage(browser, '/', { context: await browser.newContext({ acceptDownloads: true }) });
    const { page } = s;
    await browserPage.listed(page);
    await enter(page, 'trip');
    let waiting = page.waitForEvent('download');
    await menu(page, 'trip/notes é.md', 'Download');
    let download = await waiting;
    assert.equal(download.suggestedFilename(), 'notes é.md');
    assert.equal(readFileSync(await download.path(), 'utf8'), 'notes\n');

    await page.click('#breadcrumb a[data-path=""]');
    await listed(page, 'trip');
    waiting = page.waitForEvent('download');
    await menu(page, 'trip', 'Download');
    download = await waiting;
    assert.equal(download.suggestedFilename(), 'trip.zip');
    const members = zipMembers(await download.path());
    const files = Object.fromEntries(Object.entries(members).filter(([name]) => !name.endsWith('/')));
    assert.deepEqual(files, Object.fromEntries(Object.entries(tree).map(([name, data]) => [name, sha(data)])));
    await s.close();
    await s.context.close();
  });

  it('sorts by date, newest first, folders first, and remembers the order', async () => {
    write('old.md', 'o');
    write('new.md', 'n');
    write('mid.md', 'm');
    write('zdir/.keep', '');
    utimesSync(at('old.md'), 1000, 1000);
    utimesSync(at('mid.md'), 2000, 2000);
    utimesSync(at('new.md'), 3000, 3000);
    const context = await browser.newContext();
    const s = await openPage(browser, '/', { context });
    await browserPage.listed(s.page);
    assert.deepEqual(await rowNames(s.page), ['zdir', 'mid.md', 'new.md', 'old.md']);
    await s.page.selectOption('#file-sort', 'date');
    await until(async () => (await rowNames(s.page)).join() === 'zdir,new.md,mid.md,old.md', 'sorted by date');
    // The date takes the size's place; the size moves to the tooltip.
    const old = await s.page.$eval(rowSel('old.md') + ' small', (small) => ({ text: small.textContent, title: small.title }));
    assert.match(old.text, /1970/);
    assert.equal(old.title, '1 B');
    await s.page.reload();
    await until(async () => (await rowNames(s.page)).join() === 'zdir,new.md,mid.md,old.md', 'remembered');
    assert.equal(await s.page.inputValue('#file-sort'), 'date');
    await s.close();
    await context.close();
  });
});

describe('for everyone', () => {
  for (const look of ['light', 'dark']) {
    it(`the menu, a dialog, the status with Undo and the upload panel have nothing serious for axe-core, ${look}`, async () => {
      write('a.md', 'a');
      write('b.md', 'b');
      const context = await browser.newContext({ colorScheme: look });
      const s = await openPage(browser, '/', { context });
      const { page } = s;
      await browserPage.listed(page);
      await page.setInputFiles('#upload-input', [{ name: 'up.txt', mimeType: 'text/plain', buffer: Buffer.from('up') }]);
      await saying(page, 'Uploaded 1 of 1 file');
      await page.click(rowSel('a.md'), { modifiers: ['Control'] });
      await page.click(rowSel('b.md'), { modifiers: ['Control'] });
      await page.focus(rowSel('b.md'));
      await page.keyboard.press('Delete');
      await answer(page, { button: 'Delete' });
      await saying(page, 'Deleted 2 items.');
      assert.deepEqual(await seriousViolations(page), [], 'status, selection, upload panel');
      await page.focus(rowSel('up.txt'));
      await page.keyboard.press('Shift+F10');
      await page.waitForSelector('.verb-menu');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Open');
      assert.deepEqual(await seriousViolations(page), [], 'menu');
      await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');  // Rename…
      await page.waitForSelector('.verb-dialog[open]');
      assert.deepEqual(await seriousViolations(page), [], 'dialog');
      await page.keyboard.press('Escape');
      await s.close();
      await context.close();
    });
  }

  it('on a phone, the verbs are buttons in the files panel', async () => {
    write('a.md', 'a');
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, hasTouch: true });
    const s = await openPage(browser, '/', { context });
    const { page } = s;
    const showFiles = async () => {
      await page.click('#files-toggle');
      await page.waitForSelector('#sidebar.show');
      await untilStill(page);  // the slide-in
    };
    await page.waitForFunction(() => document.getElementById('editor').getValue() === 'a');  // the first file
    await showFiles();
    await page.tap(rowSel('a.md'));  // selects it; the panel closes as the file opens
    await page.waitForFunction(() => !document.getElementById('sidebar').classList.contains('show'));
    await untilStill(page);
    await showFiles();
    await page.tap('button[aria-label="Actions"]');
    await page.tap('.verb-menu [role=menuitem]:has-text("Rename")');
    await answer(page, { text: 'b.md', button: 'Rename' });
    await until(() => existsSync(at('b.md')), 'renamed on a phone');
    await s.close();
    await context.close();
  });
});
