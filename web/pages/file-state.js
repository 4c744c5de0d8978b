// Both editor pages: the header tells what happens to the open file. A dirty mark while edits are
// unsaved, the outcome of each save and load in the status element, the conflict with a change
// made elsewhere (Reload, Overwrite), and a question before the page is left with unsaved edits.
'use strict';

// The element's script is deferred, so its methods may not be there yet.
function editorIsDirty(editor) {
  return typeof editor.isDirty === 'function' && editor.isDirty();
}

function wireFileState(editor) {
  const status = document.getElementById('save-status');
  const conflict = document.getElementById('conflict');
  const dirtyMark = document.getElementById('dirty-mark');
  const say = (text) => { status.textContent = text; };
  editor.addEventListener('dirty-change', (event) => {
    dirtyMark.hidden = !event.detail.dirty;
    if (event.detail.dirty && status.textContent === 'Saved') say('');
  });
  editor.addEventListener('file-saved', () => { conflict.hidden = true; say('Saved'); });
  editor.addEventListener('file-save-error', (event) => {
    if (!event.detail.conflict) say('Save failed: ' + event.detail.reason);
  });
  editor.addEventListener('file-conflict', () => { say(''); conflict.hidden = false; });
  // "Saved" of the file left behind stays until the next edit.
  editor.addEventListener('file-loaded', (event) => {
    conflict.hidden = true;
    if (event.detail.readOnly || status.textContent !== 'Saved') say(event.detail.readOnly);
  });
  editor.addEventListener('file-load-error', (event) => {
    conflict.hidden = true;
    say('Could not load ' + event.detail.path + ': ' + event.detail.reason);
  });
  document.getElementById('conflict-reload').addEventListener('click', () => {
    if (!editorIsDirty(editor) || confirm('Discard your edits and load the file as it is now?')) editor.reload();
  });
  document.getElementById('conflict-overwrite').addEventListener('click', () => editor.overwrite());
  window.addEventListener('beforeunload', (event) => {
    if (!editorIsDirty(editor)) return;
    event.preventDefault();
    event.returnValue = '';
  });
}
