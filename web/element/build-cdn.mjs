// Builds the CDN build of the element, editor-component.min.js (a plain script that declares
// VoiceRecorder and CodeEditorComponent and registers code-editor last), and the library files it
// loads, copied or minified from the pinned npm packages into vendor/<package>/<version>/<file>.
// Usage: node build-cdn.mjs --list
//        node build-cdn.mjs --out-dir <dir> [--modules <dir holding node_modules>]
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

import { vendorFiles } from './cdn/libraries.js';

const here = dirname(fileURLToPath(import.meta.url));

// Where each vendor package's files come from: the npm package, the folder inside it that holds
// the files, and whether they must be minified here (CodeMirror ships no minified files).
const sources = {
  codemirror: { module: 'codemirror', folder: '', minify: true },
  marked: { module: 'marked-cdn', folder: '' },
  'highlight.js': { module: '@highlightjs/cdn-assets', folder: '' },
  mermaid: { module: 'mermaid', folder: 'dist/' },
  dompurify: { module: 'dompurify', folder: 'dist/' },
};

function fail(message) {
  console.error(`build-cdn: ${message}`);
  process.exit(1);
}

async function packageVersion(modulesDir, module) {
  const manifest = JSON.parse(await readFile(join(modulesDir, 'node_modules', module, 'package.json'), 'utf8'));
  return manifest.version;
}

// One vendor file; the version in its name must be the installed package's version.
async function buildVendorFile(esbuild, modulesDir, outDir, name) {
  const [pkg, version, ...rest] = name.split('/');
  const source = sources[pkg];
  if (!source) fail(`no source package for ${name}`);
  const installed = await packageVersion(modulesDir, source.module);
  if (installed !== version) fail(`${name}: ${source.module} ${installed} is installed, ${version} is wanted`);
  const file = rest.join('/');
  const from = join(modulesDir, 'node_modules', source.module, source.folder, source.minify ? file.replace('.min.', '.') : file);
  let text = await readFile(from, 'utf8');
  if (source.minify) {
    const loader = file.endsWith('.css') ? 'css' : 'js';
    text = (await esbuild.transform(text, { loader, minify: true, legalComments: 'inline' })).code;
  }
  const to = join(outDir, 'vendor', name);
  await mkdir(dirname(to), { recursive: true });
  await writeFile(to, text);
}

// The bundle runs in a function of its own, so only the two classes become page-wide names.
async function buildElement(esbuild, outFile) {
  const bundled = await esbuild.build({
    entryPoints: [join(here, 'cdn/entry.js')],
    bundle: true,
    format: 'cjs',
    platform: 'browser',
    target: ['es2020'],
    keepNames: true,
    write: false,
    logLevel: 'warning',
  });
  const script = `const { VoiceRecorder, CodeEditorComponent } = (() => {
const module = { exports: {} };
${bundled.outputFiles[0].text}
return module.exports;
})();
customElements.define('code-editor', CodeEditorComponent);
`;
  const minified = await esbuild.transform(script, { minify: true, target: 'es2020', legalComments: 'none' });
  await mkdir(dirname(outFile), { recursive: true });
  await writeFile(outFile, minified.code);
}

const { values } = parseArgs({
  options: {
    list: { type: 'boolean', default: false },
    'out-dir': { type: 'string' },
    modules: { type: 'string', default: here },
  },
});
if (values.list) {
  process.stdout.write(vendorFiles().map((name) => `${name}\n`).join(''));
} else if (values['out-dir']) {
  const modulesDir = resolve(values.modules);
  const outDir = resolve(values['out-dir']);
  const esbuild = createRequire(join(modulesDir, 'package.json'))('esbuild');
  try {
    await buildElement(esbuild, join(outDir, 'editor-component.min.js'));
    for (const name of vendorFiles()) await buildVendorFile(esbuild, modulesDir, outDir, name);
  } catch (err) {
    fail(err.message);
  }
} else {
  console.error('usage: node build-cdn.mjs --list | --out-dir <dir> [--modules <dir>]');
  process.exit(2);
}
