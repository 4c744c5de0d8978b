// Both editor pages: what the header says when the open file changes on disk (the element follows
// it when given events-url). A clean editor reloads by itself and the status says so; over unsaved
// edits a bar offers Reload, Keep mine and Compare (the History view's diff, history.js); a file
// deleted on disk can be saved again.
'use strict';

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
  diff.className = 'history-diff';
  diff.tabIndex = 0;
  const close = diskButton('disk-compare-close', 'Close');
  close.addEventListener('click', () => dialog.close());
  dialog.append(heading, diff, close);
  document.body.append(dialog);
  const style = document.createElement('style');
  style.textContent = `.disk-compare { max-width: min(90vw, 60rem); width: 100%; }
    .disk-compare .history-diff { white-space: pre-wrap; word-break: break-word; font-size: 0.8rem; max-height: 60vh;
      overflow: auto; }`;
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
    diff.replaceChildren(...historyDiff(onDisk ?? '', editor.getValue()));
    dialog.showModal();
  });
}
