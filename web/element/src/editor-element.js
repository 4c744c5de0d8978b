// The code-editor element: a CodeMirror editor with an optional Markdown preview, loading and
// saving one file through the file API or, when rpc-url is set, through the file service, with
// dictation into the editor through the voice service. It has no UI of its own beyond the editor:
// it tells the page what happens through events.
import CodeMirror from './codemirror.js';
import { insertTranscription, recordingAfter, startDictation, stopDictation, toggleDictation } from './dictation.js';
import { themeContrastCss } from './contrast.js';
import { decodeBase64, encodeBase64, rpcRequest, utf8Length } from './rpc-file-service.js';
import { DiskFollow } from './disk-watch.js';
import { encodeFile, loadFileBytes, saveConditions, saveFileBytes } from './file-api.js';
import { PICTURE, fillFileView, isPicturePath } from './file-view.js';
import { letTabLeave, nameEditor } from './keyboard.js';
import { codemirrorCss, draculaCss, eclipseCss, githubCss, githubDarkCss } from './libraries.js';
import { fileName, isMarkdownPath, languageMode, mimeType } from './modes.js';
import { scrollToAnchor, wirePreviewLinks } from './note-links.js';
import { createMarkdownRenderer } from './preview.js';
import { syncScrolling } from './scroll-sync.js';
import { PreviewSchedule } from './preview-schedule.js';
import { currentLook, elementCss } from './theme.js';
import { VoiceRecorder } from './voice-recorder.js';

const SIZE_LIMIT = 7 * 1048576;

const tooLarge = (size) => `File too large (${(size / 1048576).toFixed(1)}MB). Maximum allowed size is 7MB.`;

const messages = {
  loadFailed: (res) => `Failed to load file: ${res.statusText}`,
  saveFailed: (res) => `Failed to save file: ${res.statusText}`,
  conflict: 'The file was changed elsewhere',
};

// A file as the file API gave it: its version, whether it exists, its byte form, the bytes last
// loaded or saved and the editor text they stand for (the bytes go again when a save sends that
// very text), and why it may not be saved, if so.
const newFile = () => ({ etag: null, exists: false, bom: false, separator: '\n', bytes: null, text: null, readOnly: '' });

function log(...args) {
  console.log('[Editor]', ...args);
}
function logError(...args) {
  console.error('[Editor]', ...args);
}

export class CodeEditorElement extends HTMLElement {
  static get observedAttributes() {
    return ['path', 'file-sid', 'parent-sid', 'api-url', 'rpc-url', 'theme', 'preview', 'events-url'];
  }

  constructor() {
    super();
    this.attachShadow({ mode: 'open' });
    this.editor = null;
    this.previewContainer = null;
    this._editorPane = null;
    this._fileView = null;
    this._lastText = '';
    this._renderMarkdown = null;
    this._rpcId = 0;
    this._autoSaveDelay = 1000;
    this._autosaveTimer = null;
    this._isSaving = false;
    this._listening = false;
    // Bumped whenever path or file-sid names another file, so answers for the old one are dropped.
    this._fileEpoch = 0;
    this._loadTicket = 0;
    this._loading = false;
    // Set after a failed load: the editor does not hold the stored file, so it must not be saved over it.
    this._loadFailed = false;
    this._adoptingSid = false;
    this._voiceRecorder = null;
    this._isRecording = false;
    this._file = newFile();
    // The editor's change generation at the last load or save; -1 when it holds edits from before a rebuild.
    this._cleanGen = 0;
    this._dirtyShown = false;
    this._conflict = false;
    this._puttingText = false;
    this._previewSchedule = new PreviewSchedule(() => this.updatePreview());
    // With events-url, the file on disk is followed; the page is told what changed.
    this._disk = this._makeDiskFollow();
    // Image addresses found missing, so a render does not ask for them again; forgotten at each load.
    this._missingImages = new Set();
    // A heading to show once the file being loaded is rendered ("#anchor" of a link to another note).
    this._pendingAnchor = '';
    // What the element shows of the file: its text, or a picture or binary file in the file view.
    this._view = { kind: 'text' };
    this._scrollSync = syncScrolling(() => this.editor, () => this.previewContainer);
  }

  get path() { return this.getAttribute('path') ?? ''; }
  set path(value) { this.setAttribute('path', value); }
  get fileSid() { return this.getAttribute('file-sid') ?? ''; }
  set fileSid(value) { this.setAttribute('file-sid', value); }
  get parentSid() { return this.getAttribute('parent-sid') ?? ''; }
  set parentSid(value) { this.setAttribute('parent-sid', value); }
  get apiUrl() { return this.getAttribute('api-url') || '/api/file'; }
  set apiUrl(value) { this.setAttribute('api-url', value); }
  get rpcUrl() { return this.getAttribute('rpc-url') ?? ''; }
  set rpcUrl(value) { this.setAttribute('rpc-url', value); }
  get theme() { return this.getAttribute('theme') || 'auto'; }
  set theme(value) { this.setAttribute('theme', value); }
  get preview() { return this.getAttribute('preview') === 'true'; }
  set preview(value) { this.setAttribute('preview', value ? 'true' : 'false'); }
  get eventsUrl() { return this.getAttribute('events-url') ?? ''; }
  set eventsUrl(value) { this.setAttribute('events-url', value); }
  get useRpc() { return this.rpcUrl !== ''; }
  get isRecording() { return this._isRecording; }

  attributeChangedCallback(name, oldValue, value) {
    if (oldValue === value) return;
    if (name === 'path' || (name === 'file-sid' && !this._adoptingSid)) this._fileChanged();
    if (name === 'path' && this.editor && (!this.useRpc || this.fileSid)) this.loadFile();
    else if (name === 'theme' && this.editor) this._rebuild();
    else if (name === 'preview') this.togglePreview();
    if (name === 'path' || name === 'events-url' || name === 'rpc-url') this._followDisk();
  }

  async connectedCallback() {
    if (!this._renderMarkdown) this._renderMarkdown = createMarkdownRenderer();
    if (!this._voiceRecorder) this._voiceRecorder = this._makeRecorder();
    this._build();
    this._listenOnce();
    this._followDisk();
    if (this.path) await this.loadFile();
  }

  // The microphone and the voice socket are released when the element leaves the page.
  disconnectedCallback() {
    this._voiceRecorder?.cleanup();
    this._voiceRecorder = null;
    this._isRecording = false;
    this._disk.stop();
  }

  getValue() { return this.editor ? this.editor.getValue() : ''; }

  setValue(text) {
    if (this.editor) this._putText(text);
  }

  isDirty() { return this.editor !== null && !this.editor.isClean(this._cleanGen); }
  isMarkdown() { return isMarkdownPath(this.path); }
  getLanguageMode(path) { return languageMode(path); }
  getMimeType(path) { return mimeType(path); }

  rpcCall(method, params) {
    return rpcRequest(this.rpcUrl, String(++this._rpcId), method, params);
  }

  togglePreview() {
    if (!this.editor) return;
    const show = this.isMarkdown() && this.preview && this._view.kind === 'text';
    this.previewContainer.classList.toggle('hidden', !show);
    if (show) this._previewSchedule.now();
    else this._previewSchedule.cancel();
    this.editor.refresh();
  }

  async updatePreview() {
    if (!this.previewContainer || this.previewContainer.classList.contains('hidden')) return;
    const rendered = this._renderMarkdown(this.previewContainer, this.getValue(),
      { notePath: this.path, missing: this._missingImages, look: currentLook(this.theme) });
    if (this._pendingAnchor && !this._loading && scrollToAnchor(this.previewContainer, this._pendingAnchor)) this._pendingAnchor = '';
    await rendered;
  }

  // Scrolls the preview to the heading `hash` names, now or once the file being loaded shows.
  showAnchor(hash) {
    this._pendingAnchor = '';
    if (!hash) return;
    const box = this.previewContainer;
    if (this._loading || !box || box.classList.contains('hidden') || !scrollToAnchor(box, hash)) this._pendingAnchor = hash;
  }

  toggleVoiceRecording() { toggleDictation(this, this.editor); }
  startVoice() { startDictation(this, this.editor); }
  stopVoice() { stopDictation(this); }

  // A text the page kept (a draft) goes in as an edit made on the version it was made on (`etag`,
  // or `exists` false for a file that did not exist yet), so a save over a file changed since then
  // goes through the conflict instead of winning.
  restoreDraft(text, { etag = null, exists = true } = {}) {
    if (!this.editor || this._file.readOnly || this._loading) return false;
    this._file = { ...this._file, etag, exists, bytes: null, text: null };
    this.editor.setValue(text);
    return true;
  }

  // After "file-conflict": load the file as it is now, dropping the edits (the page asks first).
  reload() {
    this._conflict = false;
    return this.loadFile();
  }

  // After "file-conflict": save the editor's text once over whatever the file holds now.
  overwrite() {
    return this.save({ force: true });
  }

  // After "file-changed-on-disk": the file as it is now, the cursor and scroll kept where the text allows.
  reloadFromDisk() {
    return this._disk.reload();
  }

  // After "file-changed-on-disk": the edits stay, and the next save replaces the version on disk.
  keepMine() {
    this._disk.keepMine();
  }

  // The file's text on disk now (for a comparison), null when it does not exist.
  diskText() {
    return this._disk.diskText(messages);
  }

  async loadFile() {
    const path = this.path;
    if (!path) return;
    const ticket = ++this._loadTicket;
    const epoch = this._fileEpoch;
    const current = () => ticket === this._loadTicket && epoch === this._fileEpoch;
    this._loading = true;
    this._missingImages.clear();
    try {
      const loaded = await this._fetchFile(path);
      if (!current()) return;
      this._loading = false;
      this._loadFailed = false;
      this._conflict = false;
      this._file = loaded.file;
      this._view = { kind: loaded.view, path, size: loaded.file.bytes?.length ?? 0 };
      this._showView();
      this._setReadOnly(loaded.file.readOnly !== '');
      // A new file gets its mode and its (empty) preview at once too.
      this._showLoaded(loaded.text ?? '');
      // As the editor keeps it: a lone "\r" of a mixed file is a line end there.
      if (this.editor) loaded.file.text = this.editor.getValue();
      nameEditor(this.editor, path);
      this._emit('file-loaded', { path, isNew: loaded.text === null, readOnly: loaded.file.readOnly, etag: loaded.file.etag,
        view: loaded.view });
    } catch (err) {
      if (!current()) return;
      logError('Error loading file:', err);
      this._loadFailed = true;
      this._file = newFile();
      this._view = { kind: 'text' };
      this._showView();
      // The previous file's text must not stay on screen under this file's name.
      this._putText('');
      if (!this.useRpc) this._setReadOnly(true);
      this._emit('file-load-error', { path, error: err.message, reason: err.reason ?? err.message, network: Boolean(err.network) });
    } finally {
      if (ticket === this._loadTicket) this._loading = false;
      this._disk.idle();
    }
  }

  // `force` (overwrite) saves without naming the version the edits were made on.
  async save({ force = false } = {}) {
    const target = this._target();
    if (!target.path || this._isSaving || !this.editor) return false;
    if (target.file.readOnly) {
      this._emit('file-save-error', { path: target.path, error: target.file.readOnly, reason: target.file.readOnly });
      return false;
    }
    // The editor still shows the previous file until the load ends.
    if (this._loading) {
      log('Not saving while the file is loading:', target.path);
      return false;
    }
    this._isSaving = true;
    this._emit('file-saving', { path: target.path });
    const text = this.getValue();
    // Edits typed while the save is on its way stay unsaved.
    const { editor } = this;
    const generation = editor.changeGeneration(true);
    try {
      await this._store(target, text, { force });
    } catch (err) {
      logError('Error saving file:', err);
      this._isSaving = false;
      const sameFile = target.epoch === this._fileEpoch;
      if (err.conflict && sameFile) {
        this._conflict = true;
        this._emit('file-conflict', { path: target.path, error: err.message });
      }
      this._emit('file-save-error', { path: target.path, error: err.message, reason: err.reason ?? err.message,
        conflict: Boolean(err.conflict), network: Boolean(err.network) });
      this._disk.idle();
      return false;
    }
    this._isSaving = false;
    const sameFile = target.epoch === this._fileEpoch;
    if (sameFile) {
      this._lastText = text;
      this._conflict = false;
      // A theme switch during the save made a new editor: clean only if it holds what was saved.
      if (this.editor === editor) this._markClean(generation);
      else if (this.editor.getValue() === text) this._markClean();
    }
    this._emit('file-saved', { path: target.path, size: text.length, etag: target.file.etag });
    if (sameFile) this._resumeAutosave();
    this._disk.idle();
    return true;
  }

  // { text, file, view }; text null for a file that does not exist yet; view 'text', or 'picture'
  // or 'binary' for a file shown in the file view.
  async _fetchFile(path) {
    if (!this.useRpc) {
      const loaded = await loadFileBytes(this.apiUrl, path, { messages });
      if (loaded === null) return { text: null, file: newFile(), view: 'text' };
      const { text, bytes, etag, bom, separator } = loaded;
      const picture = isPicturePath(path);
      const view = picture ? 'picture' : (loaded.binary ? 'binary' : 'text');
      const readOnly = (picture && PICTURE) || loaded.readOnly || (bytes.length > SIZE_LIMIT ? tooLarge(bytes.length) : '');
      return { text: picture ? '' : text, file: { etag, exists: true, bom, separator, bytes, text, readOnly }, view };
    }
    if (!this.fileSid) return { text: null, file: newFile(), view: 'text' };
    const result = await this.rpcCall('fileservice.read_content', { file_sid: this.fileSid });
    if (typeof result?.content !== 'string') throw new Error('No content in read_content result');
    return { text: decodeBase64(result.content), file: newFile(), view: 'text' };
  }

  // The editor for text; the file view, in its place, for a picture or a binary file.
  _showView() {
    if (!this._fileView) return;
    const text = this._view.kind === 'text';
    this._fileView.classList.toggle('hidden', text);
    this._editorPane.classList.toggle('hidden', !text);
    if (text) this._fileView.replaceChildren();
    else fillFileView(this._fileView, this._view);
  }

  // Everything a save needs, taken when it starts: the answer may come after a switch of file.
  _target() {
    return {
      epoch: this._fileEpoch,
      file: this._file,
      path: this.path,
      fileSid: this.fileSid,
      parentSid: this.parentSid,
      apiUrl: this.apiUrl,
      rpcUrl: this.rpcUrl,
    };
  }

  async _store(target, text, { force }) {
    if (this._loadFailed) throw new Error('The file could not be loaded, so it is not saved over');
    if (!target.rpcUrl) return this._storeToApi(target, text, { force });
    const size = utf8Length(text);
    if (size > SIZE_LIMIT) throw new Error(tooLarge(size));
    const call = (method, params) => rpcRequest(target.rpcUrl, String(++this._rpcId), method, params);
    let sid = target.fileSid;
    if (!sid) {
      log('Creating new file via init_upload:', target.path);
      const result = await call('fileservice.init_upload', {
        request: {
          parent_sid: target.parentSid || null,
          filename: fileName(target.path),
          mime_type: mimeType(target.path),
          size,
          checksum: '',
        },
      });
      sid = result?.file_sid;
      if (!sid) throw new Error('No file_sid in init_upload result');
      if (target.epoch === this._fileEpoch) this._adoptSid(sid);
      log('File created with SID:', sid);
    }
    await call('fileservice.write_content', { file_sid: sid, content: encodeBase64(text) });
  }

  // The bytes go back in the form they came in; the file's record learns its new version. Whether
  // the text is the one the bytes stand for is asked of the text itself: setValue leaves the
  // editor clean with a text of its own.
  async _storeToApi(target, text, { force }) {
    const { file } = target;
    const bytes = file.bytes && text === file.text ? file.bytes : encodeFile(text, file);
    if (bytes.length > SIZE_LIMIT) throw new Error(tooLarge(bytes.length));
    const etag = await saveFileBytes(target.apiUrl, target.path, bytes,
      { conditions: saveConditions({ ...file, force }), messages });
    Object.assign(file, { etag, exists: true, bytes, text });
  }

  _followDisk() {
    this._disk.follow(this.useRpc ? '' : this.eventsUrl, this.path);
  }

  _makeDiskFollow() {
    const el = this;
    return new DiskFollow({
      get path() { return el.path; },
      get apiUrl() { return el.apiUrl; },
      get file() { return el._file; },
      followed: () => (this.useRpc || !this.editor || !this.path ? null : this._fileEpoch),
      busy: () => this._isSaving || this._loading,
      isDirty: () => this.isDirty(),
      conflicted: () => this._conflict,
      codeMirror: () => this.editor,
      loadFile: () => {
        this._conflict = false;
        return this.loadFile();
      },
      diskChanged: (path) => this._emit('file-changed-on-disk', { path }),
      diskDeleted: (path) => this._emit('file-deleted-on-disk', { path, dirty: this.isDirty() }),
      diskReloaded: (path) => this._emit('file-reloaded', { path }),
    });
  }

  _adoptSid(sid) {
    this._adoptingSid = true;
    try {
      this.setAttribute('file-sid', sid);
    } finally {
      this._adoptingSid = false;
    }
  }

  _fileChanged() {
    this._fileEpoch++;
    this._pendingAnchor = '';
    this._loadFailed = false;
    if (this._autosaveTimer !== null) log('Pending autosave dropped: another file was named');
    this._cancelAutosave();
  }

  _onChange() {
    if (this.isMarkdown() && this.preview) this._previewSchedule.request();
    // Text the element puts in itself is no edit.
    if (this._puttingText) return;
    this._cancelAutosave();
    this._resumeAutosave();
    this._showDirty();
  }

  // "dirty-change" whenever the editor starts or stops holding unsaved edits.
  _showDirty() {
    const dirty = this.isDirty();
    if (dirty === this._dirtyShown) return;
    this._dirtyShown = dirty;
    this._emit('dirty-change', { path: this.path, dirty });
  }

  _markClean(generation = this.editor.changeGeneration(true)) {
    this._cleanGen = generation;
    this._showDirty();
  }

  _setReadOnly(readOnly) {
    this.editor?.setOption('readOnly', readOnly);
  }

  _resumeAutosave() {
    if (this._autosaveTimer !== null || !this.fileSid || this._loadFailed || this._conflict || !this.isDirty()) return;
    this._autosaveTimer = setTimeout(() => {
      this._autosaveTimer = null;
      if (!this._isSaving) this.save();
    }, this._autoSaveDelay);
  }

  _cancelAutosave() {
    clearTimeout(this._autosaveTimer);
    this._autosaveTimer = null;
  }

  // Text the element puts in itself is the new baseline, so it never counts as an edit.
  _putText(text) {
    this._lastText = text;
    if (!this.editor) return;
    this._puttingText = true;
    try {
      this.editor.setValue(text);
    } finally {
      this._puttingText = false;
    }
    this._markClean();
  }

  _showLoaded(text) {
    // Hidden while the text goes in, so the change it makes does not render the pane; togglePreview
    // below renders it once (for a 1 MB file a render costs about a second).
    this.previewContainer?.classList.add('hidden');
    this._putText(text);
    if (!this.editor) return;
    this.editor.setOption('mode', languageMode(this.path));
    // Each file opens at its top, in the preview too.
    if (this.previewContainer) this.previewContainer.scrollTop = 0;
    this.togglePreview();
  }

  _makeRecorder() {
    return new VoiceRecorder({
      onTranscription: (text, isFinal) => insertTranscription(this.editor, text, isFinal),
      onStatusChange: (state, message) => {
        this._isRecording = recordingAfter(state, this._isRecording);
        this._emit('voice-state-change', { state, message, isRecording: this._isRecording });
      },
      onError: (message, { unreachable = false } = {}) => {
        this._isRecording = false;
        logError('Voice error:', message);
        this._emit('voice-error', { message, unreachable });
      },
    });
  }

  _emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { detail }));
  }

  _listenOnce() {
    if (this._listening) return;
    this._listening = true;
    this.addEventListener('keydown', (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === 's') {
        event.preventDefault();
        this.save();
      }
    });
    new ResizeObserver(() => this.editor?.refresh()).observe(this);
  }

  // The new look gets the editor's text as it is, unsaved edits included; they stay unsaved.
  _rebuild() {
    this._cancelAutosave();
    const dirty = this.isDirty();
    const readOnly = this.editor.getOption('readOnly');
    this._build(this.editor.getValue());
    this._setReadOnly(readOnly);
    if (dirty) this._cleanGen = -1;
    this._showDirty();
  }

  _build(text = this._lastText) {
    const look = currentLook(this.theme);
    const style = document.createElement('style');
    style.textContent = [codemirrorCss, draculaCss, eclipseCss, themeContrastCss, elementCss(look),
      look === 'dark' ? githubDarkCss : githubCss].join('\n');
    const container = document.createElement('div');
    container.className = 'editor-container';
    const pane = document.createElement('div');
    pane.className = 'editor-pane';
    const area = document.createElement('textarea');
    area.id = 'code';
    area.value = text;
    pane.append(area);
    this.previewContainer = document.createElement('div');
    this.previewContainer.id = 'preview';
    this.previewContainer.className = 'preview-pane';
    // Focusable, so the rendered text scrolls from the keyboard.
    this.previewContainer.tabIndex = 0;
    this.previewContainer.setAttribute('role', 'region');
    this.previewContainer.setAttribute('aria-label', 'Preview');
    this.previewContainer.classList.toggle('hidden', !(this.isMarkdown() && this.preview));
    wirePreviewLinks(this.previewContainer, this, this._missingImages);
    this.previewContainer.addEventListener('scroll', () => this._scrollSync.previewScrolled(), { passive: true });
    this._editorPane = pane;
    this._fileView = document.createElement('div');
    this._fileView.className = 'file-view hidden';
    container.append(pane, this.previewContainer, this._fileView);
    this.shadowRoot.replaceChildren(style, container);
    this.editor = this._createEditor(area, look);
    this._showView();
    this._cleanGen = this.editor.changeGeneration(true);
    this._previewSchedule.now();
  }

  _createEditor(area, look) {
    const editor = CodeMirror.fromTextArea(area, {
      mode: languageMode(this.path),
      theme: look === 'dark' ? 'dracula' : 'eclipse',
      lineNumbers: true,
      lineWrapping: true,
      tabSize: 2,
      indentWithTabs: false,
      matchBrackets: true,
      autoCloseBrackets: true,
      styleActiveLine: true,
    });
    editor.on('change', () => this._onChange());
    editor.on('scroll', () => this._scrollSync.editorScrolled());
    letTabLeave(editor);
    nameEditor(editor, this.path);
    return editor;
  }
}

export function defineCodeEditor() {
  customElements.define('code-editor', CodeEditorElement);
}
