// Both editor pages' History, and the file browser page's Trash: the earlier versions the server keeps
// of the open file, compared line by line with the open text (jsdiff) and restored on request, and the
// deleted files, put back at their path. Dialogs, so the keyboard and a phone reach everything.
'use strict';

const historyApi = {
  list: (path) => '/api/history?path=' + encodeURIComponent(path),
  file: (path, id) => '/api/history/file?path=' + encodeURIComponent(path) + '&id=' + encodeURIComponent(id),
  restore: (path, id) => '/api/history/restore?path=' + encodeURIComponent(path) + '&id=' + encodeURIComponent(id),
  trash: () => '/api/trash',
  restoreRemoved: (id, as) => '/api/trash/restore?id=' + encodeURIComponent(id)
    + (as === undefined ? '' : '&as=' + encodeURIComponent(as)),
};

const causeText = {
  save: 'saved over', webdav: 'changed over WebDAV', delete: 'deleted', move: 'moved over', restore: 'restored over',
};

function historyElement(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key === 'text') node.textContent = value;
    else if (key === 'className') node.className = value;
    else node.setAttribute(key, value);
  }
  node.append(...children);
  return node;
}

function historySize(bytes) {
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / 1048576).toFixed(1) + ' MB';
}

function historyTime(text) {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

// The frame of a dialog around the parts every dialog here has. Bootstrap's modal on a page that loads
// its script (full screen on a phone); a native <dialog> on a page that does not. Either holds the focus
// while open, and Escape closes it.
const historyFrames = {
  bootstrap({ id, heading, close, body, footer }) {
    heading.className = 'modal-title fs-5';
    close.setAttribute('data-bs-dismiss', 'modal');
    body.className = 'modal-body';
    footer.className = 'modal-footer';
    const dialog = historyElement('div', { className: 'modal fade', id, tabindex: '-1', 'aria-labelledby': heading.id }, [
      historyElement('div', { className: 'modal-dialog modal-xl modal-fullscreen-sm-down modal-dialog-scrollable' }, [
        historyElement('div', { className: 'modal-content' }, [
          historyElement('div', { className: 'modal-header' }, [heading, close]), body, footer]),
      ]),
    ]);
    return { dialog, show: () => bootstrap.Modal.getOrCreateInstance(dialog).show() };
  },
  native({ id, heading, close, body, footer }) {
    heading.className = 'fs-5 m-0';
    close.addEventListener('click', () => dialog.close());
    body.className = 'history-frame-body';
    footer.className = 'history-frame-footer';
    const dialog = historyElement('dialog', { className: 'history-frame', id, tabindex: '-1', 'aria-labelledby': heading.id }, [
      historyElement('div', { className: 'history-frame-header' }, [heading, close]), body, footer]);
    return { dialog, show: () => { if (!dialog.open) dialog.showModal(); } };
  },
};

// A dialog with a title, a body and a footer holding a status line; made once, shown on demand.
function historyDialog(id, title, frame) {
  const heading = historyElement('h2', { id: id + '-title', text: title });
  const close = historyElement('button', { type: 'button', className: 'btn-close', 'aria-label': 'Close' });
  const body = historyElement('div');
  const status = historyElement('span', { className: 'me-auto small', role: 'status', id: id + '-status' });
  const footer = historyElement('div', {}, [status]);
  const { dialog, show } = frame({ id, heading, close, body, footer });
  document.body.append(dialog);
  return {
    dialog, heading, body, footer, show,
    say: (text) => { status.textContent = text; },
    // A control that had the focus may have been replaced: the focus stays in the dialog, so Tab and
    // Escape keep working.
    keepFocus: () => { if (!dialog.contains(document.activeElement)) dialog.focus(); },
  };
}

async function historyJson(url) {
  const response = await fetch(url);
  if (response.status === 404) return null;
  if (!response.ok) throw new Error((await response.text()) || 'HTTP ' + response.status);
  const value = await response.json();
  if (!Array.isArray(value)) throw new Error('The answer is not a list');
  return value;
}

// The lines of the version against the open text: removed lines are only in the version, added ones only
// in the open text. Each line carries its sign as text, so the colours are not the only cue.
function historyDiff(older, newer) {
  const out = [];
  for (const part of Diff.diffLines(older, newer)) {
    const sign = part.added ? '+ ' : part.removed ? '- ' : '  ';
    const lines = part.value.replace(/\n$/, '').split('\n').map((line) => sign + line + '\n').join('');
    if (part.added) out.push(historyElement('ins', { className: 'history-added', text: lines }));
    else if (part.removed) out.push(historyElement('del', { className: 'history-removed', text: lines }));
    else out.push(document.createTextNode(lines));
  }
  return out;
}

// The History dialog for the open file, and the Trash dialog where the page has its button; `frame` is
// one of historyFrames.
function wireHistory(editor, refreshFiles = () => {}, frame = historyFrames.bootstrap) {
  const style = historyElement('style', { text: `
    .history-diff { white-space: pre-wrap; word-break: break-word; font-size: 0.8rem; max-height: 60vh; overflow: auto;
      border: 1px solid var(--bs-border-color, #dee2e6); padding: 0.5rem; margin: 0; }
    .history-added { background: var(--bs-success-bg-subtle, #d1e7dd); color: var(--bs-success-text-emphasis, #0a3622);
      text-decoration: none; display: block; }
    .history-removed { background: var(--bs-danger-bg-subtle, #f8d7da); color: var(--bs-danger-text-emphasis, #58151c);
      text-decoration: none; display: block; }
    .history-version[aria-pressed="true"] { background: var(--bs-primary-bg-subtle, #cfe2ff);
      color: var(--bs-primary-text-emphasis, #052c65); }
    .history-frame { width: min(72rem, calc(100vw - 2rem)); max-width: none; max-height: calc(100dvh - 2rem); padding: 0;
      border: 1px solid var(--bs-border-color, #dee2e6); border-radius: 0.5rem;
      background: var(--bs-body-bg, #fff); color: var(--bs-body-color, #212529); }
    .history-frame[open] { display: flex; flex-direction: column; }
    .history-frame::backdrop { background: rgb(0 0 0 / 0.5); }
    .history-frame-header, .history-frame-footer { display: flex; align-items: center; gap: 0.5rem; padding: 0.75rem 1rem; }
    .history-frame-header { justify-content: space-between; border-bottom: 1px solid var(--bs-border-color, #dee2e6); }
    .history-frame-footer { border-top: 1px solid var(--bs-border-color, #dee2e6); }
    .history-frame-body { padding: 1rem; overflow: auto; flex: 1 1 auto; }
    @media (max-width: 575.98px) {
      .history-frame { width: 100vw; height: 100dvh; max-height: none; margin: 0; border: 0; border-radius: 0; }
    }` });
  document.head.append(style);

  const versions = historyDialog('history-dialog', 'History', frame);
  const list = historyElement('div', { className: 'list-group', role: 'group', 'aria-label': 'Versions, newest first' });
  const legend = historyElement('p', { className: 'small mb-1',
    text: 'Lines marked − are only in the version, lines marked + only in the open text.' });
  const diff = historyElement('pre', { className: 'history-diff', tabindex: '0', 'aria-label': 'The version against the open text' });
  versions.body.append(historyElement('div', { className: 'row g-3' }, [
    historyElement('div', { className: 'col-md-4' }, [list]),
    historyElement('div', { className: 'col-md-8' }, [legend, diff]),
  ]));
  const restore = historyElement('button', { type: 'button', className: 'btn btn-primary', id: 'history-restore',
    text: 'Restore' });
  restore.disabled = true;
  versions.footer.append(restore);
  let chosen = null;  // {path, id}

  async function choose(path, version, button) {
    for (const other of list.querySelectorAll('button')) other.setAttribute('aria-pressed', 'false');
    button.setAttribute('aria-pressed', 'true');
    chosen = null;
    restore.disabled = true;
    diff.replaceChildren();
    versions.say('Loading the version…');
    try {
      const response = await fetch(historyApi.file(path, version.id));
      if (!response.ok) throw new Error((await response.text()) || 'HTTP ' + response.status);
      const text = await response.text();
      diff.replaceChildren(...historyDiff(text, editor.getValue()));
      chosen = { path, id: version.id };
      restore.disabled = false;
      versions.say(text === editor.getValue() ? 'The version is the same as the open text.' : '');
    } catch (error) {
      versions.say('Could not load the version: ' + error.message);
    }
  }

  async function openVersions() {
    const path = editor.getAttribute('path') || '';
    versions.heading.textContent = path ? 'History of ' + path : 'History';
    list.replaceChildren();
    diff.replaceChildren();
    chosen = null;
    restore.disabled = true;
    versions.show();
    if (!path) return versions.say('No file is open.');
    versions.say('Loading…');
    try {
      const found = await historyJson(historyApi.list(path));
      if (found === null) return versions.say('No earlier versions are kept of this file.');
      if (found.length === 0) return versions.say('This file has no earlier versions yet.');
      versions.say('');
      list.replaceChildren(...found.map((version) => {
        const button = historyElement('button', { type: 'button', className: 'list-group-item list-group-item-action history-version',
          'aria-pressed': 'false' }, [
          historyElement('span', { className: 'd-block', text: historyTime(version.time) }),
          historyElement('small', { text: historySize(version.size) + ', ' + (causeText[version.cause] || version.cause) }),
        ]);
        button.addEventListener('click', () => choose(path, version, button));
        return button;
      }));
    } catch (error) {
      versions.say('Could not load the history: ' + error.message);
    }
  }

  restore.addEventListener('click', async () => {
    if (!chosen) return;
    if (editorIsDirty(editor) && !confirm('Restoring replaces your unsaved edits. Restore the version?')) return;
    const { path, id } = chosen;
    restore.disabled = true;
    versions.say('Restoring…');
    try {
      const response = await fetch(historyApi.restore(path, id), { method: 'POST' });
      if (!response.ok) throw new Error((await response.text()) || 'HTTP ' + response.status);
      if (editor.getAttribute('path') === path) await editor.reload();
      versions.say('Restored. The text it replaced is kept as a version too.');
      refreshFiles();
      await openVersions();
      versions.keepFocus();
      versions.say('Restored. The text it replaced is kept as a version too.');
    } catch (error) {
      restore.disabled = false;
      versions.say('Could not restore: ' + error.message);
    }
  });

  document.getElementById('btn-history').addEventListener('click', openVersions);
  const trashButton = document.getElementById('btn-trash');
  if (!trashButton) return;
  const trash = historyDialog('trash-dialog', 'Trash', frame);
  const removed = historyElement('ul', { className: 'list-group', 'aria-label': 'Deleted files, newest first' });
  trash.body.append(removed);

  async function putBack(entry, button) {
    button.disabled = true;
    trash.say('Restoring ' + entry.path + '…');
    try {
      let response = await fetch(historyApi.restoreRemoved(entry.id), { method: 'POST' });
      if (response.status === 409) {
        const reason = await response.text();
        const as = prompt(reason + '. Restore it under another name:', entry.path.replace(/(\.[^./]*)?$/, ' (restored)$1'));
        if (as === null) {
          button.disabled = false;
          return trash.say('');
        }
        response = await fetch(historyApi.restoreRemoved(entry.id, as), { method: 'POST' });
      }
      if (!response.ok) throw new Error((await response.text()) || 'HTTP ' + response.status);
      refreshFiles();
      await openTrash();
      trash.keepFocus();
      trash.say('Restored ' + entry.path + '.');
    } catch (error) {
      button.disabled = false;
      trash.say('Could not restore ' + entry.path + ': ' + error.message);
    }
  }

  async function openTrash() {
    removed.replaceChildren();
    trash.show();
    trash.say('Loading…');
    try {
      const found = await historyJson(historyApi.trash());
      if (found === null) return trash.say('No deleted files are kept.');
      if (found.length === 0) return trash.say('The trash is empty.');
      trash.say('');
      removed.replaceChildren(...found.map((entry) => {
        const button = historyElement('button', { type: 'button', className: 'btn btn-sm btn-outline-primary',
          text: 'Restore', 'aria-label': 'Restore ' + entry.path });
        button.addEventListener('click', () => putBack(entry, button));
        return historyElement('li', { className: 'list-group-item d-flex justify-content-between align-items-center gap-2' }, [
          historyElement('span', { className: 'text-break' }, [
            historyElement('span', { className: 'd-block', text: entry.path }),
            historyElement('small', { text: 'deleted ' + historyTime(entry.time) + ', ' + historySize(entry.size) }),
          ]),
          button,
        ]);
      }));
    } catch (error) {
      trash.say('Could not load the trash: ' + error.message);
    }
  }

  trashButton.addEventListener('click', openTrash);
}
