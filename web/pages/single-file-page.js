// The single-file page: one file, named by ?file=, in the editor.
'use strict';
const editor = document.getElementById('editor');
const fileTitle = document.getElementById('file-title');
const filePath = new URLSearchParams(location.search).get('file') || '';

function wireControls() {
  editor.addEventListener('file-saved', () => {
    fileTitle.textContent = filePath + ' ✓';
    setTimeout(() => { fileTitle.textContent = filePath; }, 2000);
  });
  document.getElementById('theme-toggle').addEventListener('click', () => {
    setTheme(document.documentElement.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark');
  });
  // The bundle build may lack dictation; then the button does nothing.
  document.getElementById('voice-toggle').addEventListener('click', () => {
    if (typeof editor.toggleVoiceRecording === 'function') editor.toggleVoiceRecording();
  });
  editor.addEventListener('voice-state-change', (event) => {
    const recording = Boolean(event.detail && event.detail.isRecording);
    document.getElementById('voice-toggle').classList.toggle('recording', recording);
    document.getElementById('voice-icon').textContent = recording ? '⏹️' : '🎤';
  });
  wireFileState(editor);
  wireDiskFollow(editor);
  wireDrafts(editor);
  wireVoiceButton(editor, document.getElementById('voice-toggle'));
}

document.title = (filePath || 'No file given') + ' - Kovo Editor';
fileTitle.textContent = filePath || 'No file given';
setTheme(getPreferredTheme());
if (startEditPage(editor, filePath)) editor.setAttribute('path', filePath);
wireControls();
setupSearch({ fileUrl: (path) => '?file=' + encodeURIComponent(path) });
