// Both editor pages: what the header says when the open file changes on disk (the element follows
// it when given events-url). A clean editor reloads by itself and the status says so; over unsaved
// edits a bar offers Reload, Keep mine and Compare; a file deleted on disk can be saved again.
'use strict';

// Lines of `older` against `newer`, each signed: "-" only in the file on disk, "+" only in the editor.
function diskDiffLines(older, newer) {
  const a = older.split('\n');
  const b = newer.split('\n');
  // Common start and end first, so a small change in a long file costs little.
  let start = 0;
  while (start < a.length && start < b.length && a[start] === b[start]) start++;
  let endA = a.length;
  let endB = b.length;
  while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) { endA--; endB--; }
  const midA = a.slice(start, endA);
  const midB = b.slice(start, endB);
  // Longest common subsequence of the middle, for what is left.
  const rows = midA.length + 1;
  const cols = midB.length + 1;
  const table = new Uint32Array(rows * cols);
  for (let i = midA.length - 1; i >= 0; i--) {
    for (let j = midB.length - 1; j >= 0; j--) {
      table[i * cols + j] = midA[i] === midB[j] ? table[(i + 1) * cols + j + 1] + 1
        : Math.max(table[(i + 1) * cols + j], table[i * cols + j + 1]);
    }
  }
  const out = a.slice(0, start).map((line) => [' ', line]);
  let i = 0;
  let j = 0;
  while (i < midA.length || j < midB.length) {
    if (i < midA.length && j < midB.length && midA[i] === midB[j]) {
      out.push([' ', midA[i++]]);
      j++;
    } else if (i < midA.length && (j === midB.length || table[(i + 1) * cols + j] >= table[i * cols + j + 1])) {
      out.push(['-', midA[i++]]);
    } else {
      out.push(['+', midB[j++]]);
    }
  }
  for (const line of a.slice(endA)) out.push([' ', line]);
  return out;
}

function diskButton(id, text) {
  const button = document.createElement('button');
  button.id = id;
  button.type = 'button';
  button.className = 'btn btn-sm btn-outline-secondary';
  button.textContent = text;
  return button;
}

function wireDiskFollow(editor) {
  const status = document.getElementById('save-status');
  const bar = document.createElement('span');
  bar.id = 'disk-change';
  bar.className = 'conflict';
  bar.setAttribute('role', 'alert');
  bar.hidden = true;
  const message = document.createElement('span');
  const reload = diskButton('disk-reload', 'Reload');
  const keep = diskButton('disk-keep', 'Keep mine');
  const compare = diskButton('disk-compare', 'Compare');
  const saveAgain = diskButton('disk-save-again', 'Save again');
  bar.append(message, reload, keep, compare, saveAgain);
  document.getElementById('conflict').after(bar);

  const dialog = document.createElement('dialog');
  dialog.id = 'disk-compare-dialog';
  dialog.className = 'disk-compare';
  const heading = document.createElement('h2');
  heading.className = 'h6';
  heading.textContent = 'On disk (−) against your text (+)';
  const diff = document.createElement('pre');
  diff.className = 'disk-diff';
  diff.tabIndex = 0;
  const close = diskButton('disk-compare-close', 'Close');
  close.addEventListener('click', () => dialog.close());
  dialog.append(heading, diff, close);
  document.body.append(dialog);
  const style = document.createElement('style');
  style.textContent = `.disk-compare { max-width: min(90vw, 60rem); width: 100%; }
    .disk-diff { white-space: pre-wrap; word-break: break-word; font-size: 0.8rem; max-height: 60vh; overflow: auto; }
    .disk-diff .added { background: var(--bs-success-bg-subtle); }
    .disk-diff .removed { background: var(--bs-danger-bg-subtle); }`;
  document.head.append(style);

  const show = (text, changed) => {
    message.textContent = text;
    for (const button of [reload, keep, compare]) button.hidden = !changed;
    saveAgain.hidden = changed;
    bar.hidden = false;
  };
  const hide = () => { bar.hidden = true; };

  editor.addEventListener('file-reloaded', () => {
    hide();
    status.textContent = 'Reloaded: changed on disk';
  });
  editor.addEventListener('file-changed-on-disk', () => show('Changed on disk', true));
  editor.addEventListener('file-deleted-on-disk', () => show('Deleted on disk', false));
  editor.addEventListener('file-loaded', hide);
  editor.addEventListener('file-saved', hide);
  reload.addEventListener('click', () => { hide(); editor.reloadFromDisk(); });
  keep.addEventListener('click', () => { hide(); editor.keepMine(); });
  saveAgain.addEventListener('click', () => { hide(); editor.save(); });
  compare.addEventListener('click', async () => {
    let onDisk;
    try {
      onDisk = await editor.diskText();
    } catch (error) {
      status.textContent = 'Could not load ' + editor.getAttribute('path') + ': ' + (error.reason ?? error.message);
      return;
    }
    diff.replaceChildren(...diskDiffLines(onDisk ?? '', editor.getValue()).map(([sign, line]) => {
      const row = document.createElement('div');
      if (sign === '+') row.className = 'added';
      if (sign === '-') row.className = 'removed';
      row.textContent = sign + ' ' + line;
      return row;
    }));
    dialog.showModal();
  });
}
