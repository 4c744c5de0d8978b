// Markdown to sanitised HTML for the preview pane: marked with highlighted code blocks, then DOMPurify.
import { codeBlockHtml } from './highlight.js';
import { DOMPurify, Marked, hljs } from './libraries.js';

// Frames written in Markdown (embedded videos, say) are kept; scripts and handlers are not.
const sanitizeOptions = {
  ADD_TAGS: ['iframe'],
  ADD_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'scrolling'],
};

const renderCodeBlock = (text, info) => codeBlockHtml(hljs, text, info);

// Each element gets its own marked instance, so nothing changes outside it.
export function createMarkdownRenderer() {
  const marked = new Marked({ gfm: true, breaks: true, renderer: { code: renderCodeBlock } });
  return (text) => DOMPurify.sanitize(marked.parse(text), sanitizeOptions);
}
