// Editor and preview scroll together by source line, both ways, shared by both builds: the block of
// the preview that starts at or before the editor's top line is brought to the preview's top, and
// the block at the preview's top brings its line to the editor's top. A scroll made here is not
// followed back (no loop). Blocks carry their index (data-block) and their part its lines
// (preview-parts.js).

// [{ node, line }] of the rendered blocks, in order.
function blocks(box) {
  return [...box.querySelectorAll('[data-block]')].map((node) => {
    const part = node.parentElement?.closest('.preview-part') ?? box;
    return { node, line: part.blockLines?.[Number(node.dataset.block)] ?? 0 };
  });
}

const offsetIn = (box, node) => node.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop;

// `editor` is the CodeMirror editor of the moment (it is replaced on a rebuild), `box` the preview.
export function syncScrolling(getEditor, getBox) {
  let leader = null;
  let frame = 0;
  const follow = (from) => {
    if (leader !== null && leader !== from) return;
    leader = from;
    cancelAnimationFrame(frame);
    frame = requestAnimationFrame(() => {
      const editor = getEditor();
      const box = getBox();
      if (editor && box && box.offsetParent !== null) {
        if (from === 'editor') editorToPreview(editor, box);
        else previewToEditor(editor, box);
      }
      // The scroll this causes comes in before the next frame; after it, either side leads again.
      requestAnimationFrame(() => { leader = null; });
    });
  };
  return { editorScrolled: () => follow('editor'), previewScrolled: () => follow('preview') };
}

function editorToPreview(editor, box) {
  const top = editor.lineAtHeight(editor.getScrollInfo().top, 'local');
  const all = blocks(box);
  let target = null;
  for (const block of all) if (block.line <= top) target = block;
  box.scrollTop = target ? offsetIn(box, target.node) : 0;
}

function previewToEditor(editor, box) {
  const all = blocks(box);
  const at = all.find((block) => offsetIn(box, block.node) + block.node.offsetHeight > box.scrollTop);
  editor.scrollTo(null, at && at.line > 0 ? editor.heightAtLine(at.line, 'local') : 0);
}
