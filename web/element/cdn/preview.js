// The CDN build's preview: Markdown through marked and DOMPurify with Mermaid diagrams drawn,
// HTML files sanitised and shown rendered, any other file as highlighted source. The libraries
// are the page's globals loaded by the element.
import { drawDiagrams } from '../src/diagrams.js';
import { codeBlockHtml } from '../src/highlight.js';
import { extensionOf } from '../src/modes.js';
import { finishPreview, withNoteLinks } from '../src/note-links.js';
import { blocksHtml, showMarkdown } from '../src/preview-parts.js';

const markdownSanitizing = { ADD_TAGS: ['div'], ADD_ATTR: ['class'] };

const highlightLanguages = {
  js: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript', py: 'python', rb: 'ruby',
  rs: 'rust', go: 'go', v: 'go', java: 'java', cpp: 'cpp', c: 'c', cs: 'csharp', css: 'css',
  html: 'html', htm: 'html', xml: 'xml', json: 'json', yaml: 'yaml', yml: 'yaml', toml: 'toml',
  sh: 'bash', bash: 'bash', sql: 'sql', md: 'markdown',
};

export function highlightLanguage(path) {
  const extension = extensionOf(path);
  return highlightLanguages[extension] ?? extension;
}

// marked 12 passes the fence's whole info string, or none for an indented block.
export function renderCodeBlock(text, info) {
  if (info === 'mermaid') return `<div class="mermaid">${text}</div>`;
  return codeBlockHtml(window.hljs, text, info);
}

// marked's options are page-wide; installing the rule again would only stack copies of it.
let markedConfigured = false;
export function configureMarked() {
  if (markedConfigured) return;
  markedConfigured = true;
  window.marked.use({ gfm: true, breaks: true, renderer: { code: renderCodeBlock } });
}

function showAsText(box, source) {
  const pre = document.createElement('pre');
  const code = document.createElement('code');
  code.textContent = source;
  pre.append(code);
  box.replaceChildren(pre);
}

function renderSource(box, source, path) {
  const { hljs } = window;
  if (!hljs) return showAsText(box, source);
  const language = highlightLanguage(path);
  const html = hljs.getLanguage(language)
    ? hljs.highlight(source, { language }).value
    : hljs.highlightAuto(source).value;
  box.innerHTML = `<pre><code class="hljs">${html}</code></pre>`;
}

// Before the libraries are there the source is shown as plain text. `missing` holds the addresses
// of images found missing (note-links.js).
export async function renderPreview(box, { source, path, look, missing }) {
  const extension = extensionOf(path);
  const { marked, DOMPurify } = window;
  if (extension === 'md' || extension === 'markdown') {
    if (!marked || !DOMPurify) return showAsText(box, source);
    const toHtml = (blocks) => withNoteLinks(DOMPurify, { notePath: path, missing },
      () => DOMPurify.sanitize(blocksHtml(marked, blocks), markdownSanitizing));
    const fresh = showMarkdown(box, source, { marked, toHtml, keyPrefix: path });
    finishPreview(box, fresh);
    await drawDiagrams(fresh, look, () => window.mermaid);
  } else if (extension === 'html' || extension === 'htm') {
    if (!DOMPurify) return showAsText(box, source);
    box.innerHTML = DOMPurify.sanitize(source);
  } else {
    renderSource(box, source, path);
  }
}
