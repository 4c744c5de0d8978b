// Lighthouse on both editor pages, mobile and desktop: the four category scores and the largest
// contentful paint and total blocking time, the median of `--runs` runs of each (by performance score).
//
//   node bench/lighthouse.mjs [--runs 3] [--out DIR]
//
//   KOVO_BIN   the server binary (default build-release/kovo_editor_ui: cmake --preset release &&
//              cmake --build --preset release)
//
// Lighthouse comes from npm (bench/lighthouse/package.json and its lock file), installed once into
// lighthouse-modules/ beside KOVO_BIN before the script re-runs itself in a private network namespace
// (root needed for unshare). There the server runs with --file-api --dav-guest on a small notes folder,
// and Lighthouse drives the Debian Chromium (/usr/bin/chromium) with its default throttling: simulated
// slow 4G and a 4x slower CPU on mobile, a fast link on desktop. `--out DIR` keeps each report (JSON).
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const HERE = dirname(fileURLToPath(import.meta.url));
const ROOT = resolve(HERE, '..');
const KOVO = resolve(process.env.KOVO_BIN ?? join(ROOT, 'build-release', 'kovo_editor_ui'));
const MODULES = join(dirname(KOVO), 'lighthouse-modules');
const ORIGIN = 'http://127.0.0.1:8080';

const { values: opts } = parseArgs({ options: { runs: { type: 'string', default: '3' }, out: { type: 'string' } } });
const RUNS = Number(opts.runs);

const PAGES = [
  { name: 'file browser', path: '/' },
  { name: 'single file', path: '/edit?file=notes/plan.md' },
];
const FORMS = [
  { name: 'mobile', flags: [] },
  { name: 'desktop', flags: ['--preset=desktop'] },
];

// npm ci again only when the lock file changed since the last install.
function installLighthouse() {
  const lock = join(HERE, 'lighthouse', 'package-lock.json');
  const stamp = join(MODULES, 'installed-lock.json');
  if (existsSync(stamp) && readFileSync(stamp, 'utf8') === readFileSync(lock, 'utf8')) return;
  mkdirSync(MODULES, { recursive: true });
  copyFileSync(join(HERE, 'lighthouse', 'package.json'), join(MODULES, 'package.json'));
  copyFileSync(lock, join(MODULES, 'package-lock.json'));
  execFileSync('npm', ['ci', '--no-audit', '--no-fund', '--loglevel=error'], { cwd: MODULES, stdio: 'inherit' });
  copyFileSync(lock, stamp);
}

function enterNetns() {
  if (process.env.KOVO_BENCH_NETNS === '1') return false;
  installLighthouse();
  const child = spawn('unshare', ['-n', 'sh', '-c', 'ip link set lo up && exec "$@"', 'sh',
    process.execPath, ...process.argv.slice(1)], { stdio: 'inherit', env: { ...process.env, KOVO_BENCH_NETNS: '1' } });
  child.on('exit', (code, signal) => process.exit(signal ? 1 : code));
  return true;
}

// A few notes as a person keeps them: folders, Markdown with headings, lists and code.
function writeNotes(root) {
  const notes = {
    'README.md': '# Notes\n\nThe folder of the project notes.\n',
    'notes/plan.md': `# Plan\n\n${Array.from({ length: 40 }, (_, i) => `- step ${i + 1}: write, test, measure`).join('\n')}\n\n` +
      '```js\nconst total = [1, 2, 3].reduce((a, b) => a + b, 0);\n```\n',
    'notes/ideas.md': '## Ideas\n\n> Small files, named for what they hold.\n\n| idea | state |\n|---|---|\n| cache | done |\n',
    'notes/2026/january.md': '# January\n\nNothing yet.\n',
    'todo.txt': 'buy milk\nfix the tests\n',
    'config.yaml': 'name: kovo\nport: 8080\n',
  };
  for (const [path, text] of Object.entries(notes)) {
    mkdirSync(dirname(join(root, path)), { recursive: true });
    writeFileSync(join(root, path), text);
  }
}

function portOpen() {
  return new Promise((done) => {
    const socket = net.connect(8080, '127.0.0.1', () => { socket.destroy(); done(true); });
    socket.on('error', () => done(false));
  });
}

async function startServer(content) {
  const child = spawn(KOVO, ['-c', content, '--file-api', '--dav-guest'], { cwd: content, stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((done) => child.on('exit', done));
  for (let i = 0; !(await portOpen()); i++) {
    if (child.exitCode !== null || i > 200) throw new Error(`server did not start (exit ${child.exitCode})`);
    await sleep(50);
  }
  return async () => {
    child.kill('SIGTERM');
    await exited;
  };
}

function lighthouse(url, flags, report) {
  execFileSync(join(MODULES, 'node_modules', '.bin', 'lighthouse'), [url, ...flags, '--output=json',
    `--output-path=${report}`, '--quiet', '--chrome-flags=--headless=new --no-sandbox --disable-gpu'],
  { env: { ...process.env, CHROME_PATH: '/usr/bin/chromium' }, stdio: ['ignore', 'ignore', 'inherit'] });
  const result = JSON.parse(readFileSync(report, 'utf8'));
  const score = (id) => Math.round(result.categories[id].score * 100);
  return {
    performance: score('performance'),
    accessibility: score('accessibility'),
    'best practices': score('best-practices'),
    seo: score('seo'),
    lcp: result.audits['largest-contentful-paint'].numericValue,
    tbt: result.audits['total-blocking-time'].numericValue,
    // Audits below full marks that count for a score, for finding what to fix.
    failing: Object.entries(result.audits)
      .filter(([, a]) => a.score !== null && a.score < 1 && ['binary', 'numeric', 'metricSavings'].includes(a.scoreDisplayMode))
      .map(([id]) => id),
  };
}

async function main() {
  if (enterNetns()) return;
  const content = mkdtempSync(join(tmpdir(), 'kovo-bench-lighthouse-'));
  const out = opts.out ? resolve(opts.out) : mkdtempSync(join(tmpdir(), 'kovo-lighthouse-reports-'));
  mkdirSync(out, { recursive: true });
  writeNotes(content);
  const stop = await startServer(content);
  const rows = [];
  try {
    for (const form of FORMS) {
      for (const page of PAGES) {
        const runs = [];
        for (let i = 0; i < RUNS; i++) {
          const report = join(out, `${form.name}-${page.path === '/' ? 'index' : 'edit'}-${i + 1}.json`);
          runs.push(lighthouse(`${ORIGIN}${page.path}`, form.flags, report));
        }
        runs.sort((a, b) => a.performance - b.performance);
        rows.push({ form: form.name, page: page.name, ...runs[Math.floor(runs.length / 2)],
          range: `${runs[0].performance}-${runs[runs.length - 1].performance}` });
      }
    }
  } finally {
    await stop();
    rmSync(content, { recursive: true, force: true });
    if (!opts.out) rmSync(out, { recursive: true, force: true });
  }
  console.log(`Lighthouse, median of ${RUNS} runs by performance score (its range in brackets)`);
  console.log('form     page          perf       a11y  best  seo   LCP ms  TBT ms  below full marks');
  for (const r of rows) {
    console.log(`${r.form.padEnd(8)} ${r.page.padEnd(13)} ${String(r.performance).padStart(3)} (${r.range.padEnd(7)})` +
      ` ${String(r.accessibility).padStart(4)} ${String(r['best practices']).padStart(5)} ${String(r.seo).padStart(4)}` +
      ` ${r.lcp.toFixed(0).padStart(8)} ${r.tbt.toFixed(0).padStart(7)}  ${r.failing.join(', ')}`);
  }
}

await main();
