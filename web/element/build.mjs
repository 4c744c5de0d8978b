// Builds editor-component.bundle.js: one self-invoking classic script holding the element and its
// libraries. Usage: node build.mjs --out <file> [--modules <dir holding node_modules>]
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

try {
  await esbuild.build({
    entryPoints: [join(here, 'src/bundle.js')],
    outfile: resolve(values.out),
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: ['es2020'],
    minify: true,
    legalComments: 'none',
    loader: { '.css': 'text' },
    nodePaths: [join(modulesDir, 'node_modules')],
    logLevel: 'warning',
  });
} catch {
  // esbuild has already printed what went wrong.
  process.exit(1);
}
