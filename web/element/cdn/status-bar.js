// The status bar: file name, dirty mark, mode, cursor position, the dictation indicator, messages
// that replace the file name (styled ones for a few seconds), and a lasting notice: why the file
// is read-only, that a save was refused as the file was changed elsewhere (Reload, Overwrite), or
// that it changed on disk under unsaved edits (Reload, Keep mine, Compare).

const MESSAGE_MS = 3000;
const noticeTexts = { conflict: 'The file was changed elsewhere', disk: 'Changed on disk' };
const messageClasses = { success: 'success-indicator', error: 'error-indicator', info: '' };

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function setClass(node, name) {
  if (node.className !== name) node.className = name;
}

export class StatusBar {
  // `describe` gives the current { path, dirty, mode, notice } whenever the bar is refreshed.
  constructor(parts, describe) {
    this._parts = parts;
    this._describe = describe;
    this._timer = null;
    this._notice = null;
  }

  refresh() {
    const { path, dirty, mode, notice } = this._describe();
    const { statusFile, statusDirty, statusMode, statusNoticeText } = this._parts;
    // Refreshed on every key: only what changed is written, as each write costs a style pass.
    setClass(statusFile, '');
    setText(statusFile, path || 'No file loaded');
    if (statusDirty.style.display !== (dirty ? 'inline' : 'none')) statusDirty.style.display = dirty ? 'inline' : 'none';
    setText(statusMode, typeof mode === 'string' ? mode : mode.name);
    if (!this._notice) setText(statusNoticeText, notice);
  }

  // kind: null, or one of noticeTexts' keys; its buttons show with its class.
  notice(kind) {
    this._notice = kind;
    const { statusNotice, statusNoticeText } = this._parts;
    for (const name of Object.keys(noticeTexts)) statusNotice.classList.toggle(name, name === kind);
    if (kind) statusNoticeText.textContent = noticeTexts[kind];
    else this.refresh();
  }

  // kind: 'success', 'error' or 'info' stay for a while; without one the text stays until replaced.
  show(text, kind) {
    clearTimeout(this._timer);
    this._timer = null;
    const { statusFile } = this._parts;
    statusFile.className = messageClasses[kind] ?? '';
    statusFile.textContent = text;
    if (kind === 'error') console.error(`CodeEditor: ${text}`);
    if (kind) this._timer = setTimeout(() => this.refresh(), MESSAGE_MS);
  }

  position(cursor) {
    this._parts.statusPosition.textContent = `Ln ${cursor.line + 1}, Col ${cursor.ch + 1}`;
  }

  voice(state, message) {
    const shown = state === 'recording' || state === 'processing';
    this._parts.voiceStatus.classList.toggle('active', shown);
    if (shown) this._parts.voiceStatusText.textContent = message;
  }

  dispose() {
    clearTimeout(this._timer);
    this._timer = null;
  }
}
