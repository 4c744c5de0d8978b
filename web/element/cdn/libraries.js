// The library files of the CDN build, in loading order, as paths below VENDOR_BASE. Each path is
// <package>/<version>/ then the package's own file layout with ".min" before the extension; the
// program serves them from its embedded files, so nothing comes from outside hosts.

import { MERMAID_FILE } from '../src/diagrams.js';

export const VENDOR_BASE = '/vendor/';

const codemirror = 'codemirror/5.65.16/';
const highlight = 'highlight.js/11.9.0/';

export const stylesheets = [
  { file: `${codemirror}lib/codemirror.min.css` },
  { file: `${codemirror}theme/dracula.min.css` },
  { file: `${codemirror}theme/eclipse.min.css` },
  { file: `${highlight}styles/github.min.css`, id: 'hljs-light' },
  { file: `${highlight}styles/github-dark.min.css`, id: 'hljs-dark' },
];

// Requested only while the page lacks the global.
export const libraryScripts = [
  { global: 'CodeMirror', file: `${codemirror}lib/codemirror.min.js` },
  { global: 'marked', file: 'marked/12.0.1/marked.min.js' },
  { global: 'hljs', file: `${highlight}highlight.min.js` },
  { global: 'mermaid', file: MERMAID_FILE },
  { global: 'DOMPurify', file: 'dompurify/3.0.8/purify.min.js' },
];

// jsdiff, asked for only when a comparison is first shown; the program copies it from its package.
export const DIFF_FILE = 'diff/9.0.0/diff.min.js';

// The rust mode is defined through this addon as its script runs, so it loads before the modes.
export const simpleModeAddon = `${codemirror}addon/mode/simple.min.js`;

export const modes = ['markdown', 'htmlmixed', 'xml', 'css', 'javascript', 'go', 'rust', 'yaml', 'toml']
  .map((name) => ({ name, file: `${codemirror}mode/${name}/${name}.min.js` }));

export const editAddons = [`${codemirror}addon/edit/matchbrackets.min.js`, `${codemirror}addon/edit/closebrackets.min.js`];

export function vendorFiles() {
  return [
    ...stylesheets.map((sheet) => sheet.file),
    ...libraryScripts.map((script) => script.file),
    simpleModeAddon,
    ...modes.map((mode) => mode.file),
    ...editAddons,
  ];
}
