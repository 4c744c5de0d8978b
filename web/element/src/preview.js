// Markdown to sanitised HTML in the preview pane: marked with highlighted code blocks and Mermaid
// diagrams, then DOMPurify; relative links and images are the note's own (note-links.js).
import { drawDiagrams, loadMermaid } from './diagrams.js';
import { codeBlockHtml, escapeHtml } from './highlight.js';
import { DOMPurify, Marked, highlighter } from './libraries.js';
import { finishPreview, withNoteLinks } from './note-links.js';
import { blocksHtml, showMarkdown } from './preview-parts.js';

// Frames written in Markdown (embedded videos, say) are kept; scripts and handlers are not.
const sanitizeOptions = {
  ADD_TAGS: ['iframe'],
  ADD_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'scrolling'],
};

// A diagram's source goes in as text; the diagram step reads it back and draws it.
const renderCodeBlock = (text, info) => (info === 'mermaid'
  ? `<div class="mermaid">${escapeHtml(text)}</div>`
  : codeBlockHtml(highlighter(), text, info));

// Each element gets its own marked instance, so nothing changes outside it. The renderer puts the
// text of the note at `notePath` into the pane it is given; `missing` holds the image addresses
// found missing. It resolves once the diagrams are drawn.
export function createMarkdownRenderer() {
  const marked = new Marked({ gfm: true, breaks: true, renderer: { code: renderCodeBlock } });
  return (pane, text, { notePath, missing, look }) => {
    const toHtml = (blocks) => withNoteLinks(DOMPurify, { notePath, missing },
      () => DOMPurify.sanitize(blocksHtml(marked, blocks), sanitizeOptions));
    const fresh = showMarkdown(pane, text, { marked, toHtml, keyPrefix: notePath });
    finishPreview(pane, fresh);
    return drawDiagrams(fresh, look, loadMermaid);
  };
}
