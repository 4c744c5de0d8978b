// Markdown to sanitised HTML for the preview pane: marked with highlighted code blocks, then DOMPurify.
import { DOMPurify, Marked, hljs } from './libraries.js';

// Frames written in Markdown (embedded videos, say) are kept; scripts and handlers are not.
const sanitizeOptions = {
  ADD_TAGS: ['iframe'],
  ADD_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'scrolling'],
};

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');
}

function highlighted(text, info) {
  if (info && hljs.getLanguage(info)) {
    try {
      return hljs.highlight(text, { language: info }).value;
    } catch {
      // A language that fails on this text still gets a coloured block.
    }
  }
  return hljs.highlightAuto(text).value;
}

// `info` is the fence's whole info string ("js title" is no language name), absent when indented.
export function renderCodeBlock(text, info) {
  const language = info ? `language-${escapeAttribute(info)}` : '';
  return `<pre><code class="hljs ${language}">${highlighted(text, info)}</code></pre>`;
}

// Each element gets its own marked instance, so nothing changes outside it.
export function createMarkdownRenderer() {
  const marked = new Marked({ gfm: true, breaks: true, renderer: { code: renderCodeBlock } });
  return (text) => DOMPurify.sanitize(marked.parse(text), sanitizeOptions);
}
