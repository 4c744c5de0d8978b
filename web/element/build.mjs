// Builds editor-component.bundle.js: one self-invoking classic script holding the element and its
// libraries, and beside it editor-highlighter.js, the module of highlight.js with its whole language
// set that the element imports at the first code block to colour.
// Usage: node build.mjs --out <file> [--modules <dir holding node_modules>]
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const { values } = parseArgs({
  options: {
    out: { type: 'string' },
    modules: { type: 'string', default: here },
  },
});
if (!values.out) {
  console.error('usage: node build.mjs --out <file> [--modules <dir>]');
  process.exit(2);
}

// The packages may be installed beside the build output rather than beside the sources.
const modulesDir = resolve(values.modules);
const esbuild = createRequire(join(modulesDir, 'package.json'))('esbuild');
const nodeModules = join(modulesDir, 'node_modules');

// The languages in the order highlight.js's own entry registers them (detection prefers the earlier
// of two equal matches), registered a few at a time: defining all 192 at once is one long task that
// holds the page.
function highlighterSource() {
  const entry = readFileSync(join(nodeModules, 'highlight.js', 'lib', 'index.js'), 'utf8');
  const names = [...entry.matchAll(/registerLanguage\('([^']+)', require\('\.\/languages\/([^']+)'\)\)/g)]
    .map(([, name, file]) => [name, file]);
  if (names.length === 0) throw new Error('no languages found in highlight.js/lib/index.js');
  return [
    "import hljs from 'highlight.js/lib/core';",
    ...names.map(([, file], i) => `import l${i} from 'highlight.js/lib/languages/${file}';`),
    `const languages = [${names.map(([name], i) => `[${JSON.stringify(name)}, l${i}]`).join(', ')}];`,
    'const PER_TASK = 16;',
    'async function registerAll() {',
    '  for (let i = 0; i < languages.length; i += PER_TASK) {',
    '    if (i > 0) await new Promise((resolve) => setTimeout(resolve));',
    '    for (const [name, language] of languages.slice(i, i + PER_TASK)) hljs.registerLanguage(name, language);',
    '  }',
    '  return hljs;',
    '}',
    'export default registerAll();',
  ].join('\n');
}

const common = {
  bundle: true,
  platform: 'browser',
  target: ['es2020'],
  minify: true,
  legalComments: 'none',
  nodePaths: [nodeModules],
  logLevel: 'warning',
};

try {
  await esbuild.build({
    ...common,
    entryPoints: [join(here, 'src/bundle.js')],
    outfile: resolve(values.out),
    format: 'iife',
    loader: { '.css': 'text' },
  });
  await esbuild.build({
    ...common,
    stdin: { contents: highlighterSource(), resolveDir: here, sourcefile: 'editor-highlighter.js' },
    outfile: join(dirname(resolve(values.out)), 'editor-highlighter.js'),
    format: 'esm',
  });
} catch (err) {
  // esbuild has already printed its own errors.
  if (!err.errors) console.error(err.message);
  process.exit(1);
}
