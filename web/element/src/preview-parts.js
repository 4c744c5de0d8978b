// A long Markdown preview, shared by both builds, is kept as parts: runs of top-level blocks, a new
// one starting at a heading once the run holds PART_BLOCKS blocks. A render converts and sanitises
// only the parts whose source changed and replaces only their nodes, and parts out of view are
// skipped by layout and paint (`content-visibility` on `.preview-part`): converting, sanitising and
// laying out a whole 1 MB preview again took seconds. A text of one part is shown as it always was,
// the sanitised HTML straight in the box.

export const PART_BLOCKS = 40;

const newlines = (text, from = 0, to = text.length) => {
  let count = 0;
  for (let at = text.indexOf('\n', from); at >= 0 && at < to; at = text.indexOf('\n', at + 1)) count++;
  return count;
};

// The source line (from 0) each top-level token starts on. The lexer drops link definitions and
// widens leading tabs, so each token is looked for in the text from where the last one ended.
function tokenLines(text, tokens) {
  let at = 0;
  let line = 0;
  return tokens.map((token) => {
    const found = text.startsWith(token.raw, at) ? at : text.indexOf(token.raw, at);
    if (found >= 0) {
      line += newlines(text, at, found);
      at = found;
    }
    const start = line;
    line += newlines(token.raw);
    at += token.raw.length;
    return start;
  });
}

// The HTML of a run of blocks, each block's first element marked with its index in the run
// (data-block), so a scroll position can be matched to a source line (scroll-sync.js).
export function blocksHtml(marked, blocks) {
  return blocks.map((token, i) => {
    const one = [token];
    one.links = blocks.links;
    return marked.parser(one).replace(/^<([a-zA-Z][\w-]*)/, `<$1 data-block="${i}"`);
  }).join('');
}

// `marked` is the build's marked (an instance, or the page global with its options set).
// `keyPrefix` is what else a part's HTML depends on (the note's path, for its relative links).
export function markdownParts(marked, text, keyPrefix = '') {
  const tokens = marked.lexer(text);
  // A part's HTML also depends on the link definitions anywhere in the text.
  const links = JSON.stringify(tokens.links ?? {});
  const runs = [];
  let run = [];
  for (const token of tokens) {
    if (run.length >= PART_BLOCKS && token.type === 'heading') {
      runs.push(run);
      run = [];
    }
    run.push(token);
  }
  if (run.length > 0 || runs.length === 0) runs.push(run);
  const lines = tokenLines(text, tokens);
  let first = 0;
  return runs.map((blocks) => {
    blocks.links = tokens.links;
    const blockLines = lines.slice(first, first + blocks.length);
    first += blocks.length;
    return { key: `${keyPrefix}\u0000${links}\u0000${blocks.map((t) => t.raw).join('')}`, blocks, blockLines };
  });
}

// Puts `text` into `box`; `toHtml(blocks)` gives the sanitised HTML of a run of blocks. Each part
// (or the box, for a text of one part) learns the source lines its blocks start on. Returns the
// nodes that got new content (the box itself for a text of one part), for steps that follow a
// render (diagrams).
export function showMarkdown(box, text, { marked, toHtml, keyPrefix = '' }) {
  const parts = markdownParts(marked, text, keyPrefix);
  if (parts.length === 1) {
    box.innerHTML = toHtml(parts[0].blocks);
    box.blockLines = parts[0].blockLines;
    return [box];
  }
  const kept = new Map();
  for (const node of [...box.children]) {
    if (node.partKey !== undefined && !kept.has(node.partKey)) kept.set(node.partKey, node);
    else node.remove();
  }
  // Anything else in the box (text shown before the libraries came, say) goes.
  for (const node of [...box.childNodes]) if (node.nodeType !== Node.ELEMENT_NODE) node.remove();
  const fresh = [];
  let at = box.firstElementChild;
  for (const { key, blocks, blockLines } of parts) {
    let node = kept.get(key);
    if (node) {
      kept.delete(key);
    } else {
      node = document.createElement('div');
      node.className = 'preview-part';
      node.innerHTML = toHtml(blocks);
      node.partKey = key;
      fresh.push(node);
    }
    node.blockLines = blockLines;
    if (node === at) at = at.nextElementSibling;
    else box.insertBefore(node, at);
  }
  for (const node of kept.values()) node.remove();
  return fresh;
}
