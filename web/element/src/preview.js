// Markdown to sanitised HTML in the preview pane: marked with highlighted code blocks and Mermaid
// diagrams, then DOMPurify; relative links and images are the note's own (note-links.js).
import { drawDiagrams, loadMermaid } from './diagrams.js';
import { codeBlockHtml, colouredCode, escapeHtml } from './highlight.js';
import { DOMPurify, Marked, highlighter, loadHighlighter } from './libraries.js';
import { finishPreview, withNoteLinks } from './note-links.js';
import { blocksHtml, showMarkdown } from './preview-parts.js';

// Frames written in Markdown (embedded videos, say) are kept; scripts and handlers are not.
const sanitizeOptions = {
  ADD_TAGS: ['iframe'],
  ADD_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'scrolling'],
};

// Code blocks met before highlight.js has loaded show uncoloured, marked with an id of their text.
// highlight.js is asked for once the text is on screen (the frame that shows it may come a frame or
// two after the render's), at a quiet moment, so its bytes never hold the text back; the blocks are
// then coloured in place, as rendering the pane again would paint every block anew.
const SHOWN_MS = 100;
const afterPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(() => {
  if (window.requestIdleCallback) requestIdleCallback(resolve, { timeout: 500 });
  else resolve();
}, SHOWN_MS)));

function colourLater(pane, waiting) {
  afterPaint().then(loadHighlighter).then((hljs) => {
    for (const code of pane.querySelectorAll('code[data-code]')) {
      const block = waiting.get(code.dataset.code);
      code.removeAttribute('data-code');
      if (block) code.innerHTML = DOMPurify.sanitize(colouredCode(hljs, block.text, block.info));
    }
    waiting.clear();
  }, (err) => console.warn('Code blocks stay uncoloured:', err.message));
}

// Each element gets its own marked instance, so nothing changes outside it. The renderer puts the
// text of the note at `notePath` into the pane it is given; `missing` holds the image addresses
// found missing. It resolves once the diagrams are drawn.
export function createMarkdownRenderer() {
  const waiting = new Map();
  let ids = 0;
  // A diagram's source goes in as text; the diagram step reads it back and draws it.
  const renderCodeBlock = (text, info) => {
    if (info === 'mermaid') return `<div class="mermaid">${escapeHtml(text)}</div>`;
    const hljs = highlighter();
    if (hljs) return codeBlockHtml(hljs, text, info);
    const id = String(++ids);
    waiting.set(id, { text, info });
    return codeBlockHtml(null, text, info).replace('<code ', `<code data-code="${id}" `);
  };
  const marked = new Marked({ gfm: true, breaks: true, renderer: { code: renderCodeBlock } });
  return (pane, text, { notePath, missing, look }) => {
    const toHtml = (blocks) => withNoteLinks(DOMPurify, { notePath, missing },
      () => DOMPurify.sanitize(blocksHtml(marked, blocks), sanitizeOptions));
    const fresh = showMarkdown(pane, text, { marked, toHtml, keyPrefix: notePath });
    finishPreview(pane, fresh);
    if (waiting.size > 0) colourLater(pane, waiting);
    return drawDiagrams(fresh, look, loadMermaid);
  };
}
