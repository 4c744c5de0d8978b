// Two texts compared line by line with jsdiff (`Diff`, its page-wide global): lines only in the
// older text are signed "- " and held in <del>, lines only in the newer one "+ " in <ins>, the
// rest "  ", so the signs tell what the colours show.
export function lineDiffNodes(Diff, older, newer) {
  return Diff.diffLines(older, newer).map((part) => {
    const sign = part.added ? '+ ' : part.removed ? '- ' : '  ';
    const lines = part.value.replace(/\n$/, '').split('\n').map((line) => `${sign}${line}\n`).join('');
    if (!part.added && !part.removed) return document.createTextNode(lines);
    const node = document.createElement(part.added ? 'ins' : 'del');
    node.className = part.added ? 'diff-added' : 'diff-removed';
    node.textContent = lines;
    return node;
  });
}
