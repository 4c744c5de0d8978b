// The single-file page's History of its file, in native dialogs: this page loads no Bootstrap script.
// Wired once the page's own script has given the editor its file.
'use strict';

document.addEventListener('DOMContentLoaded', () => {
  const editor = document.getElementById('editor');
  // No list of files on this page to refresh after a restore.
  if (editor.getAttribute('path')) wireHistory(editor, () => {}, historyFrames.native);
  else document.getElementById('btn-history').disabled = true;
});
