// Both editor pages: unsaved text is kept in this browser's storage (per origin and file) until
// its save lands, so a closed tab or a crash loses nothing. Opening the file again with a draft
// that differs from it offers "Restore draft" or "Discard"; a restored draft is an edit made on
// the version it was made on, so the element's conflict flow guards a file changed since.
'use strict';

const DRAFT_PREFIX = 'draft:';
const DRAFT_CHECK_MS = 1000;

function readDraft(path) {
  try {
    const draft = JSON.parse(localStorage.getItem(DRAFT_PREFIX + path));
    return draft && typeof draft.text === 'string' ? draft : null;
  } catch (error) {
    return null;
  }
}

function writeDraft(path, draft) {
  try {
    if (draft) localStorage.setItem(DRAFT_PREFIX + path, JSON.stringify(draft));
    else localStorage.removeItem(DRAFT_PREFIX + path);
  } catch (error) {
    // Storage refused or full: the question before leaving the page still guards the text.
  }
}

function wireDrafts(editor) {
  // The version the editor's text was loaded or saved as: what a draft is made on.
  let base = { path: '', etag: null, exists: false };
  let kept = null;
  const keep = () => {
    const path = editor.getAttribute('path');
    if (!path || path !== base.path || !editorIsDirty(editor)) return;
    const text = editor.getValue();
    if (text === kept) return;
    kept = text;
    writeDraft(path, { text, etag: base.etag, exists: base.exists, at: Date.now() });
  };
  setInterval(keep, DRAFT_CHECK_MS);
  window.addEventListener('pagehide', keep);
  document.addEventListener('visibilitychange', keep);
  editor.addEventListener('file-saved', (event) => {
    base = { path: event.detail.path, etag: event.detail.etag ?? null, exists: true };
    kept = null;
    writeDraft(event.detail.path, null);
    keep();
  });
  editor.addEventListener('file-loaded', (event) => {
    const { path, etag, isNew, readOnly } = event.detail;
    base = { path, etag: etag ?? null, exists: !isNew };
    kept = null;
    const draft = readDraft(path);
    if (!draft || readOnly) return;
    if (draft.text === editor.getValue()) {
      writeDraft(path, null);
      return;
    }
    const when = new Date(draft.at).toLocaleString();
    showStatus('Unsaved text of ' + path + ' from ' + when + ' is kept in this browser.', [
      { label: 'Restore draft', run: () => { if (editor.restoreDraft(draft.text, draft)) showStatus('Draft restored — not saved yet'); } },
      { label: 'Discard', run: () => { writeDraft(path, null); showStatus(''); } },
    ]);
  });
}
