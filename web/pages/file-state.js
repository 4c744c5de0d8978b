// Both editor pages: the header tells what happens to the open file. A dirty mark while edits are
// unsaved, the outcome of each save and load in the status element, naming its file, the conflict
// with a change made elsewhere (Reload, Overwrite), and a question before the page is left with
// unsaved edits.
'use strict';

const NETWORK_DOWN = 'Cannot reach the server — your text is kept here.';

// The element's script is deferred, so its methods may not be there yet.
function editorIsDirty(editor) {
  return typeof editor.isDirty === 'function' && editor.isDirty();
}

// The status text, with buttons after it (`actions`: one { label, run } or a list). Text goes in as text.
function showStatus(text, actions = []) {
  const status = document.getElementById('save-status');
  status.replaceChildren(text);
  for (const action of [actions].flat()) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-sm btn-outline-secondary ms-2';
    button.textContent = action.label;
    button.addEventListener('click', () => action.run());
    status.append(button);
  }
}

function wireFileState(editor) {
  const status = document.getElementById('save-status');
  const conflict = document.getElementById('conflict');
  const dirtyMark = document.getElementById('dirty-mark');
  // The file the status last said was saved, while it still says so.
  let savedPath = null;
  const say = (text, action) => {
    savedPath = null;
    showStatus(text, action);
  };
  editor.addEventListener('dirty-change', (event) => {
    dirtyMark.hidden = !event.detail.dirty;
    if (event.detail.dirty && savedPath === event.detail.path) say('');
  });
  editor.addEventListener('file-saved', (event) => {
    conflict.hidden = true;
    say('Saved ' + event.detail.path);
    savedPath = event.detail.path;
  });
  editor.addEventListener('file-save-error', (event) => {
    if (event.detail.conflict) return;
    if (event.detail.network) say(NETWORK_DOWN, { label: 'Try again', run: () => editor.save() });
    else say('Could not save ' + event.detail.path + ': ' + event.detail.reason);
  });
  editor.addEventListener('file-conflict', () => { say(''); conflict.hidden = false; });
  // A switch saves the file left behind: both are named.
  editor.addEventListener('file-loaded', (event) => {
    const { path, isNew, readOnly } = event.detail;
    conflict.hidden = true;
    if (readOnly) say(path + ': ' + readOnly);
    else if (isNew) say('New file — not saved yet');
    else if (savedPath !== null && savedPath !== path) say('Saved ' + savedPath + ' — opened ' + path);
    else say('');
  });
  editor.addEventListener('file-load-error', (event) => {
    conflict.hidden = true;
    if (event.detail.network) say('Cannot reach the server to open ' + event.detail.path + '.', { label: 'Try again', run: () => editor.loadFile() });
    else say('Could not load ' + event.detail.path + ': ' + event.detail.reason);
  });
  document.getElementById('conflict-reload').addEventListener('click', () => {
    if (!editorIsDirty(editor) || confirm('Discard your edits and load the file as it is now?')) editor.reload();
  });
  document.getElementById('conflict-overwrite').addEventListener('click', () => editor.overwrite());
  // The way out of the editor, shown the first time it takes the focus (screen readers hear it
  // each time, from the element).
  editor.addEventListener('focusin', () => {
    if (status.textContent === '') showStatus('Tip: Escape, then Tab, leaves the editor');
  }, { once: true });
  window.addEventListener('beforeunload', (event) => {
    if (!editorIsDirty(editor)) return;
    event.preventDefault();
    event.returnValue = '';
  });
  return status;
}
