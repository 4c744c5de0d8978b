// The CDN build's code-editor element: a CodeMirror editor with toolbar, split preview, status
// bar, context menu and dictation, loading and saving one file through the file API. Its libraries
// are page globals fetched by the loader when the element connects.
import {
  insertTranscription, isDictating, recordingAfter, startDictation, stopDictation, toggleDictation,
} from '../src/dictation.js';
import { DiskFollow } from '../src/disk-watch.js';
import { encodeFile, loadFileBytes, saveConditions, saveFileBytes } from '../src/file-api.js';
import { PICTURE, fillFileView, isPicturePath } from '../src/file-view.js';
import { letTabLeave, nameEditor } from '../src/keyboard.js';
import { lineDiffNodes } from '../src/line-diff.js';
import { isMarkdownPath, languageMode } from '../src/modes.js';
import { wirePreviewLinks } from '../src/note-links.js';
import { syncScrolling } from '../src/scroll-sync.js';
import { PreviewSchedule } from '../src/preview-schedule.js';
import { currentLook } from '../src/theme.js';
import { VoiceRecorder } from '../src/voice-recorder.js';
import { closePopups, wireControls } from './controls.js';
import { DIFF_FILE, VENDOR_BASE } from './libraries.js';
import { loadExternalResources, loadScript, showHighlightStyle } from './loader.js';
import { renderPreview } from './preview.js';
import { StatusBar } from './status-bar.js';
import { buildShadowTree } from './template.js';

const AUTOSAVE_MS = 1500;
const LAYOUT_REFRESH_MS = 10;

const messages = {
  loadFailed: (res) => `HTTP ${res.status}: ${res.statusText}`,
  saveFailed: (res, body) => body || `HTTP ${res.status}`,
  conflict: 'The file was changed elsewhere',
};
export const RELOAD_QUESTION = 'Discard your edits and load the file as it is now?';

// The loaded file: its version, whether it exists, its byte form, the bytes last loaded or saved
// and the editor text they stand for (the bytes go again when a save sends that very text), and
// why it may not be saved, if so.
const newFile = () => ({ etag: null, exists: false, bom: false, separator: '\n', bytes: null, text: null, readOnly: '' });

export class CodeEditorComponent extends HTMLElement {
  static get observedAttributes() {
    return ['path', 'api-url', 'theme', 'preview', 'events-url'];
  }

  constructor() {
    super();
    this.attachShadow({ mode: 'open' });
    this._editor = null;
    this._content = '';
    this._isDirty = false;
    this._previewMode = false;
    this._autoSaveTimer = null;
    this._autoSaveDelay = AUTOSAVE_MS;
    this._voiceRecorder = null;
    this._isRecording = false;
    this._parts = null;
    this._status = null;
    // Answers of loads that a later load or another path overtook are dropped.
    this._loadTicket = 0;
    // The path whose stored text the editor holds; autosave never writes one file's text to another.
    this._loadedPath = null;
    this._connection = 0;
    this._file = newFile();
    // The editor's change generation when its text was last loaded or saved.
    this._cleanGen = 0;
    // null, or the notice that stops autosave: 'conflict' (a save was refused) or 'disk' (the file
    // changed on disk under unsaved edits).
    this._conflict = null;
    this._previewSchedule = new PreviewSchedule(() => this._renderPreview());
    // With events-url, the file on disk is followed (a clean editor reloads, a dirty one is told).
    this._disk = this._makeDiskFollow();
    this._busy = 0;  // loads and saves under way: a change seen meanwhile is looked at after them
    // Image addresses found missing, so a render does not ask for them again; forgotten at each load.
    this._missingImages = new Set();
    // What the element shows of the file: its text, or a picture or binary file in the file view.
    this._view = { kind: 'text' };
    this._scrollSync = syncScrolling(() => this._editor, () => this._parts?.preview);
    this._onDocumentClick = (event) => {
      if (this._parts) closePopups(this._parts, event);
    };
  }

  get path() { return this.getAttribute('path') ?? ''; }
  set path(value) { this.setAttribute('path', value); }
  get apiUrl() { return this.getAttribute('api-url') || '/api/file'; }
  get eventsUrl() { return this.getAttribute('events-url') ?? ''; }
  get theme() { return this.getAttribute('theme') || 'auto'; }
  set theme(value) { this.setAttribute('theme', value); }
  get preview() { return this.getAttribute('preview') === 'true'; }
  set preview(value) { this.setAttribute('preview', value ? 'true' : 'false'); }
  get isRecording() { return this._isRecording; }

  connectedCallback() {
    const connection = ++this._connection;
    this._build([]);
    document.addEventListener('click', this._onDocumentClick);
    loadExternalResources(this.shadowRoot, currentLook(this.theme)).then((ready) => {
      if (!ready || connection !== this._connection) return;
      this._createEditor(this._content);
      if (this.path) this.loadFile();
    });
    this._disk.follow(this.eventsUrl, this.path);
  }

  disconnectedCallback() {
    this._connection++;
    document.removeEventListener('click', this._onDocumentClick);
    this._flushAutoSave(this.path);
    this._editor = null;
    this._releaseRecorder(false);
    this._status.dispose();
    this._disk.stop();
  }

  attributeChangedCallback(name, oldValue, value) {
    if (oldValue === value) return;
    if (name === 'path') this._pathChanged(oldValue, value);
    else if (name === 'theme' && this._editor) this._rebuildForTheme();
    else if (name === 'preview') this._setPreviewMode(value === 'true');
    if ((name === 'path' || name === 'events-url') && this._parts) this._disk.follow(this.eventsUrl, this.path);
  }

  getValue() {
    return this._editor ? this._editor.getValue() : this._content;
  }

  setValue(text) {
    this._content = text;
    this._editor?.setValue(text);
  }

  isDirty() {
    return this._isDirty;
  }

  // "Changed on disk" over unsaved edits: the file as it is now, the cursor and scroll kept.
  reloadFromDisk() {
    return this._disk.reload();
  }

  // "Changed on disk": the edits stay, and the next save replaces the version on disk.
  keepMine() {
    this._disk.keepMine();
    this._setConflict(null);
    if (this._isDirty) this._onChange();
  }

  // "Changed on disk": the text on disk (−) against the editor's (+), in a dialog.
  async compareWithDisk() {
    let onDisk;
    try {
      await loadScript(VENDOR_BASE + DIFF_FILE);
      onDisk = await this._disk.diskText(messages);
    } catch (err) {
      this._status?.show(`Could not compare: ${err.message}`, 'error');
      return;
    }
    if (!this._parts) return;
    const { diskCompareDialog, diskCompareDiff } = this._parts;
    diskCompareDiff.replaceChildren(...lineDiffNodes(window.Diff, onDisk ?? '', this.getValue()));
    if (!diskCompareDialog.open) diskCompareDialog.showModal();
  }

  togglePreview() {
    this._setPreviewMode(!this._previewMode);
  }

  toggleTheme() {
    const theme = this.theme;
    const look = theme === 'dark' || theme === 'light' ? theme : currentLook(theme);
    this.setAttribute('theme', look === 'dark' ? 'light' : 'dark');
  }

  toggleVoiceRecording() { toggleDictation(this, this._editor); }
  startVoice() { startDictation(this, this._editor); }
  stopVoice() { stopDictation(this); }

  async loadFile() {
    const path = this.path;
    if (!path) {
      this._status?.show('No file path specified', 'error');
      return;
    }
    const ticket = ++this._loadTicket;
    const current = () => ticket === this._loadTicket && path === this.path;
    this._status?.show(`Loading ${path}...`);
    this._missingImages.clear();
    let loaded;
    this._busy++;
    try {
      loaded = await loadFileBytes(this.apiUrl, path, { headers: { Accept: 'text/plain' }, messages });
    } catch (err) {
      if (current()) this._loadFailed(path, err);
      return;
    } finally {
      this._idle();
    }
    if (!current()) return;
    const picture = loaded !== null && isPicturePath(path);
    const text = picture || !loaded ? '' : loaded.text;
    this._file = loaded ? { ...newFile(), ...loaded, exists: true } : newFile();
    if (picture) this._file.readOnly = PICTURE;
    this._view = { kind: picture ? 'picture' : (loaded?.binary ? 'binary' : 'text'), path, size: loaded?.bytes.length ?? 0 };
    this._showView();
    this._setConflict(null);
    this._showLoaded(path, text);
    // As the editor keeps it: a lone "\r" of a mixed file is a line end there.
    if (this._editor) this._file.text = this._editor.getValue();
    // Each file opens at its top, in the preview too.
    if (this._parts) this._parts.preview.scrollTop = 0;
    if (!loaded) this._status?.show('New file - will be created on save', 'info');
    else if (this._file.readOnly) this._status?.show(this._file.readOnly, 'error');
    else this._status?.show('File loaded successfully', 'success');
    if (isMarkdownPath(path) && !this._previewMode) this.togglePreview();
    else if (this._previewMode) this._previewSchedule.now();
  }

  // The previous file's text must not stay on screen under the new name, nor be saved there.
  _loadFailed(path, err) {
    this._file = { ...newFile(), readOnly: err.message };
    this._view = { kind: 'text' };
    this._showView();
    this._showLoaded(path, '');
    this._loadedPath = null;
    this._status?.show(`Failed to load file: ${err.message}`, 'error');
  }

  async saveFile() {
    const path = this.path;
    if (!path) {
      this._status?.show('No file path specified', 'error');
    } else if (!this._editor) {
      this._status?.show('Editor not initialized', 'error');
    } else {
      await this._save(path, this._editor.getValue());
    }
  }

  // `force` (Overwrite after a conflict) saves without naming the version the edits were made on.
  async _save(path, text, { force = false } = {}) {
    const status = this._status;
    const file = this._file;
    if (file.readOnly) {
      status.show(`Failed to save file: ${file.readOnly}`, 'error');
      return;
    }
    status.show(`Saving ${path}...`);
    const editor = this._editor;
    const generation = editor.changeGeneration(true);
    const bytes = file.bytes && text === file.text ? file.bytes : encodeFile(text, file);
    this._busy++;
    try {
      const etag = await saveFileBytes(this.apiUrl, path, bytes, { conditions: saveConditions({ ...file, force }), messages });
      Object.assign(file, { etag, exists: true, bytes, text });
    } catch (err) {
      if (err.conflict && path === this.path) this._setConflict('conflict');
      status.show(`Failed to save file: ${err.message}`, 'error');
      return;
    } finally {
      this._idle();
    }
    if (path === this.path) {
      this._content = text;
      this._setConflict(null);
      if (editor === this._editor) this._cleanGen = generation;
      // Edits typed while the save was on its way are still unsaved.
      this._isDirty = this._editor !== null && this._editor.getValue() !== text;
      status.refresh();
    }
    status.show('File saved successfully', 'success');
    this._emit('file-saved', { path, content: text });
  }

  _showLoaded(path, text) {
    this._content = text;
    if (this._editor) {
      this._editor.setValue(text);
      this._editor.setOption('mode', languageMode(path));
      this._editor.setOption('readOnly', this._file.readOnly !== '');
      this._cleanGen = this._editor.changeGeneration(true);
      nameEditor(this._editor, path);
    }
    this._isDirty = false;
    this._loadedPath = path;
    this._status?.refresh();
  }

  _makeDiskFollow() {
    const el = this;
    return new DiskFollow({
      get path() { return el.path; },
      get apiUrl() { return el.apiUrl; },
      get file() { return el._file; },
      followed: () => (this._editor && this.path && this._loadedPath === this.path ? this.path : null),
      busy: () => this._busy > 0,
      isDirty: () => this._isDirty,
      conflicted: () => this._conflict !== null,
      codeMirror: () => this._editor,
      loadFile: () => this.loadFile(),
      diskChanged: (path) => {
        this._setConflict('disk');
        this._status.show('Changed on disk', 'error');
        this._emit('file-changed-on-disk', { path });
      },
      diskDeleted: (path) => {
        this._status.show('Deleted on disk: saving creates it again', 'error');
        this._emit('file-deleted-on-disk', { path, dirty: this._isDirty });
      },
      diskReloaded: (path) => {
        this._status.show('Reloaded: changed on disk', 'info');
        this._emit('file-reloaded', { path });
      },
    });
  }

  _idle() {
    if (--this._busy === 0) this._disk.idle();
  }

  _showView() {
    if (!this._parts) return;
    const { mainContent, fileView } = this._parts;
    const text = this._view.kind === 'text';
    mainContent.classList.toggle('file-shown', !text);
    if (text) fileView.replaceChildren();
    else fillFileView(fileView, this._view);
  }

  _pathChanged(oldPath, path) {
    this._flushAutoSave(oldPath);
    this._status?.refresh();
    if (this._editor && path) this.loadFile();
  }

  _onChange() {
    this._isDirty = true;
    this._status.refresh();
    if (this._previewMode) this._previewSchedule.request();
    clearTimeout(this._autoSaveTimer);
    this._autoSaveTimer = setTimeout(() => {
      this._autoSaveTimer = null;
      if (this._isDirty && this.path && this._loadedPath === this.path && !this._conflict) this.saveFile();
    }, this._autoSaveDelay);
  }

  // While the file was changed elsewhere nothing is saved by itself; the status bar offers
  // Reload and Overwrite, or Reload, Keep mine and Compare.
  _setConflict(kind) {
    this._conflict = kind;
    this._status?.notice(kind);
  }

  _resolveConflict(action) {
    if (action === 'overwrite') {
      if (this._editor && this.path) this._save(this.path, this._editor.getValue(), { force: true });
    } else if (!this._isDirty || window.confirm(RELOAD_QUESTION)) {
      this.loadFile();
    }
  }

  // Edits waiting for an autosave are stored at once when their file goes away: the path changes
  // or the element leaves the page.
  _flushAutoSave(path) {
    const pending = this._autoSaveTimer !== null;
    clearTimeout(this._autoSaveTimer);
    this._autoSaveTimer = null;
    if (pending && this._isDirty && path && this._editor && this._loadedPath === path && !this._conflict)
      this._save(path, this._editor.getValue());
  }

  _setPreviewMode(on) {
    this._previewMode = on;
    if (!this._parts) return;
    this._applyLayout();
    if (on) this._previewSchedule.now();
    else this._previewSchedule.cancel();
  }

  _applyLayout() {
    const { mainContent, btnPreview } = this._parts;
    mainContent.classList.toggle('split', this._previewMode);
    mainContent.classList.toggle('editor-only', !this._previewMode);
    btnPreview.classList.toggle('active', this._previewMode);
    const editor = this._editor;
    if (editor) setTimeout(() => editor.refresh(), LAYOUT_REFRESH_MS);
  }

  _renderPreview() {
    if (!this._parts) return undefined;
    const look = currentLook(this.theme);
    return renderPreview(this._parts.preview, { source: this.getValue(), path: this.path, look, missing: this._missingImages })
      .catch((err) => console.error('CodeEditor: Preview failed:', err));
  }

  // `links` are the library stylesheets already in the shadow root, kept across a theme rebuild.
  _build(links) {
    this._releaseRecorder(true);
    this._status?.dispose();
    this._parts = buildShadowTree(this.shadowRoot, currentLook(this.theme));
    this.shadowRoot.append(...links);
    this._status = new StatusBar(this._parts,
      () => ({ path: this.path, dirty: this._isDirty, mode: languageMode(this.path), notice: this._file.readOnly }));
    if (this._conflict) this._status.notice(this._conflict);
    wireControls(this, this._parts);
    wirePreviewLinks(this._parts.preview, this, this._missingImages);
    this._parts.preview.addEventListener('scroll', () => this._scrollSync.previewScrolled(), { passive: true });
    this._showView();
    this._voiceRecorder = this._makeRecorder();
    this._applyLayout();
  }

  _createEditor(text) {
    const area = document.createElement('textarea');
    area.value = text;
    this._parts.editorWrapper.replaceChildren(area);
    const editor = window.CodeMirror.fromTextArea(area, {
      mode: languageMode(this.path),
      theme: currentLook(this.theme) === 'dark' ? 'dracula' : 'eclipse',
      lineNumbers: true,
      lineWrapping: true,
      indentUnit: 2,
      tabSize: 2,
      indentWithTabs: false,
      autofocus: true,
      matchBrackets: true,
      autoCloseBrackets: true,
      readOnly: this._file.readOnly !== '',
    });
    const status = this._status;
    editor.on('change', () => this._onChange());
    editor.on('scroll', () => this._scrollSync.editorScrolled());
    editor.on('cursorActivity', () => status.position(editor.getCursor()));
    letTabLeave(editor);
    nameEditor(editor, this.path);
    this._editor = editor;
    this._cleanGen = editor.changeGeneration(true);
    status.refresh();
    if (this._previewMode) this._previewSchedule.now();
  }

  // The editor's text, edits included, goes over to the new editor: switching the look loses nothing.
  _rebuildForTheme() {
    const text = this._editor.getValue();
    const clean = this._editor.isClean(this._cleanGen);
    const links = [...this.shadowRoot.querySelectorAll('link')];
    showHighlightStyle(links, currentLook(this.theme));
    this._build(links);
    this._createEditor(text);
    if (!clean) this._cleanGen = -1;
  }

  _makeRecorder() {
    return new VoiceRecorder({
      onTranscription: (text, isFinal) => insertTranscription(this._editor, text, isFinal),
      onStatusChange: (state, message) => this._voiceStateChanged(state, message),
      onError: (message, { unreachable = false } = {}) => this._voiceFailed(message, unreachable),
    });
  }

  // A rebuild stops a running dictation, so no recorder is left holding the microphone.
  _releaseRecorder(stopDictation) {
    if (!this._voiceRecorder) return;
    if (stopDictation && isDictating(this)) this._voiceRecorder.stop();
    this._voiceRecorder.cleanup();
    this._voiceRecorder = null;
    this._isRecording = false;
  }

  _chooseVoice(mode, style) {
    this._voiceRecorder?.setMode(mode);
    this._voiceRecorder?.setStyle(style);
  }

  _voiceStateChanged(state, message) {
    this._status.voice(state, message);
    this._isRecording = recordingAfter(state, this._isRecording);
    this._parts.btnVoice.classList.toggle('recording', this._isRecording);
    this._emit('voice-state-change', { state, message, isRecording: this._isRecording });
  }

  _voiceFailed(message, unreachable) {
    this._status.show(`Voice: ${message}`, 'error');
    this._emit('voice-error', { message, unreachable });
    this._isRecording = false;
    this._parts.btnVoice.classList.remove('recording');
    this._status.voice('idle');
  }

  _emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { detail }));
  }
}
