// Code blocks of the Markdown preview, shared by both builds: coloured by highlight.js after the
// fence's info string. Results are kept, so a render after an edit only colours the blocks that
// changed; colouring every block of a large file again on each render is what made typing slow.

const MAX_KEPT = 4000;
const kept = new Map();

export function escapeHtml(text) {
  return text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
}

function colour(hljs, text, info) {
  if (info && hljs.getLanguage(info)) {
    try {
      return hljs.highlight(text, { language: info }).value;
    } catch {
      // Detection still colours the block.
    }
  }
  return hljs.highlightAuto(text).value;
}

// The coloured HTML of a block's text.
export function colouredCode(hljs, text, info) {
  const key = `${info ?? ''}\u0000${text}`;
  let html = kept.get(key);
  if (html === undefined) {
    html = colour(hljs, text, info);
    if (kept.size >= MAX_KEPT) kept.clear();
    kept.set(key, html);
  }
  return html;
}

// marked 12 passes the fence's whole info string ("js title" is no language name), or none for an
// indented block. `hljs` is the build's highlight.js, or null while it is loading (the text then
// shows uncoloured).
export function codeBlockHtml(hljs, text, info) {
  const language = info ? `language-${escapeHtml(info)}` : '';
  const body = hljs ? colouredCode(hljs, text, info) : escapeHtml(text);
  return `<pre><code class="hljs ${language}">${body}</code></pre>`;
}
