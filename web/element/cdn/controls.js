// The element's controls: toolbar buttons, the save shortcut, the voice button with its hold-to-open
// drop-down, and the context menu with its editing and dictation entries.
import { voiceActions } from './template.js';

const HOLD_MS = 500;
const MENU_WIDTH = 180;
const MENU_HEIGHT = 300;

// The menu opens at the pointer, moved in from the right and bottom edges when it would not fit.
export function menuPosition(clientX, clientY, box) {
  let x = clientX - box.left;
  let y = clientY - box.top;
  if (x + MENU_WIDTH > box.width) x = box.width - (MENU_WIDTH + 10);
  if (y + MENU_HEIGHT > box.height) y = box.height - (MENU_HEIGHT + 10);
  return { x, y };
}

function writeClipboard(text) {
  navigator.clipboard?.writeText(text).catch(() => {});
}

const menuActions = {
  save: (el) => el.saveFile(),
  reload: (el) => el.loadFile(),
  cut: (el, editor) => {
    const text = editor.getSelection();
    if (!text) return;
    writeClipboard(text);
    editor.replaceSelection('');
  },
  copy: (el, editor) => {
    const text = editor.getSelection();
    if (text) writeClipboard(text);
  },
  paste: (el, editor) => {
    navigator.clipboard?.readText()
      .then((text) => { if (text) editor.replaceSelection(text); })
      .catch(() => {});
  },
  selectAll: (el, editor) => editor.execCommand('selectAll'),
};

function runMenuAction(el, action) {
  const editor = el._editor;
  if (!editor) return;
  const voice = voiceActions[action];
  if (voice) {
    el._chooseVoice(voice.mode, voice.style);
    el.toggleVoiceRecording();
  } else {
    menuActions[action]?.(el, editor);
  }
}

function wireContextMenu(el, parts) {
  parts.editorWrapper.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    const { x, y } = menuPosition(event.clientX, event.clientY, el.getBoundingClientRect());
    parts.contextMenu.style.left = `${x}px`;
    parts.contextMenu.style.top = `${y}px`;
    parts.contextMenu.classList.add('show');
  });
  parts.contextMenu.addEventListener('click', (event) => {
    const item = event.target.closest('.context-menu-item');
    if (item) runMenuAction(el, item.dataset.action);
  });
}

function wireVoiceButton(el, parts) {
  const { btnVoice, voiceDropdown } = parts;
  let holdTimer = null;
  const cancelHold = () => {
    clearTimeout(holdTimer);
    holdTimer = null;
  };
  btnVoice.addEventListener('mousedown', () => {
    cancelHold();
    holdTimer = setTimeout(() => {
      holdTimer = null;
      voiceDropdown.classList.add('show');
    }, HOLD_MS);
  });
  btnVoice.addEventListener('mouseup', cancelHold);
  btnVoice.addEventListener('mouseleave', cancelHold);
  btnVoice.addEventListener('click', () => {
    if (!voiceDropdown.classList.contains('show')) el.toggleVoiceRecording();
  });
  voiceDropdown.addEventListener('click', (event) => {
    const item = event.target.closest('.voice-dropdown-item');
    if (!item) return;
    for (const other of voiceDropdown.querySelectorAll('.voice-dropdown-item')) other.classList.toggle('active', other === item);
    el._chooseVoice(item.dataset.mode, item.dataset.style);
    voiceDropdown.classList.remove('show');
    el.startVoice();
  });
}

export function wireControls(el, parts) {
  parts.btnSave.addEventListener('click', () => el.saveFile());
  parts.btnReload.addEventListener('click', () => el.loadFile());
  parts.btnPreview.addEventListener('click', () => el.togglePreview());
  parts.btnTheme.addEventListener('click', () => el.toggleTheme());
  parts.btnConflictReload.addEventListener('click', () => el._resolveConflict('reload'));
  parts.btnConflictOverwrite.addEventListener('click', () => el._resolveConflict('overwrite'));
  parts.btnDiskReload.addEventListener('click', () => el.reloadFromDisk());
  parts.btnDiskKeep.addEventListener('click', () => el.keepMine());
  parts.btnDiskCompare.addEventListener('click', () => el.compareWithDisk());
  parts.btnDiskCompareClose.addEventListener('click', () => parts.diskCompareDialog.close());
  parts.mainContent.parentElement.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === 's') {
      event.preventDefault();
      el.saveFile();
    }
  });
  wireVoiceButton(el, parts);
  wireContextMenu(el, parts);
}

// Any click closes the context menu (after an entry has acted); a click outside the voice button
// and its drop-down closes the drop-down.
export function closePopups(parts, event) {
  parts.contextMenu.classList.remove('show');
  const path = event.composedPath();
  if (!path.includes(parts.btnVoice) && !path.includes(parts.voiceDropdown)) parts.voiceDropdown.classList.remove('show');
}
