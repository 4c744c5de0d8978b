// Markdown to sanitised HTML in the preview pane: marked with highlighted code blocks, then DOMPurify.
import { codeBlockHtml } from './highlight.js';
import { DOMPurify, Marked, highlighter } from './libraries.js';
import { showMarkdown } from './preview-parts.js';

// Frames written in Markdown (embedded videos, say) are kept; scripts and handlers are not.
const sanitizeOptions = {
  ADD_TAGS: ['iframe'],
  ADD_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'scrolling'],
};

const renderCodeBlock = (text, info) => codeBlockHtml(highlighter(), text, info);

// Each element gets its own marked instance, so nothing changes outside it. The renderer puts the
// text into the pane it is given.
export function createMarkdownRenderer() {
  const marked = new Marked({ gfm: true, breaks: true, renderer: { code: renderCodeBlock } });
  const toHtml = (blocks) => DOMPurify.sanitize(marked.parser(blocks), sanitizeOptions);
  return (pane, text) => showMarkdown(pane, text, { marked, toHtml });
}
