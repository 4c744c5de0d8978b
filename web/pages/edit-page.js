// The single-file page: the preview beside the text, switched with its button and remembered in
// this browser; without a file in the address, "No file given" and the way to the file browser;
// links of the preview open the note they name on this page, a folder in the file browser.
'use strict';

const PREVIEW_KEY = 'edit-preview';

function storedPreview() {
  try {
    return localStorage.getItem(PREVIEW_KEY) !== 'false';
  } catch (error) {
    return true;
  }
}

function showPreview(editor, on) {
  editor.setAttribute('preview', on ? 'true' : 'false');
  const toggle = document.getElementById('preview-toggle');
  toggle.setAttribute('aria-pressed', String(on));
  toggle.classList.toggle('active', on);
  try {
    localStorage.setItem(PREVIEW_KEY, String(on));
  } catch (error) {
    // The choice then lasts for the page only.
  }
}

const editAddress = (path, hash) => '/edit?file=' + encodeURIComponent(path).replace(/%2F/g, '/') + (hash ? '#' + encodeURIComponent(hash) : '');

async function followEditLink(editor, currentPath, { path, hash, folder }) {
  if (folder || path === '') {
    location.assign(path ? '/?folder=' + encodeURIComponent(path) : '/');
    return;
  }
  let kind;
  try {
    kind = await targetKind(path);
  } catch (error) {
    showStatus('Cannot reach the server to open ' + path + '.');
    return;
  }
  if (kind === 'file' && path === currentPath) editor.showAnchor(hash);
  else if (kind === 'file') location.assign(editAddress(path, hash));
  else if (kind === 'folder') location.assign('/?folder=' + encodeURIComponent(path));
  else if (kind === 'missing') showStatus('Not found: ' + path, { label: 'Create it', run: () => location.assign(editAddress(path)) });
  else showStatus('Cannot open ' + path);
}

// Returns false when the address names no file: the editor is then left without a path.
function startEditPage(editor, filePath) {
  const toggle = document.getElementById('preview-toggle');
  showPreview(editor, storedPreview());
  toggle.addEventListener('click', () => showPreview(editor, editor.getAttribute('preview') !== 'true'));
  if (!filePath) {
    document.getElementById('no-file').hidden = false;
    editor.hidden = true;
    toggle.disabled = true;
    return false;
  }
  editor.addEventListener('open-link', (event) => followEditLink(editor, filePath, event.detail));
  // A link from another note may name a heading.
  let hash = location.hash.slice(1);
  try {
    hash = decodeURIComponent(hash);
  } catch (error) {
    // Shown as written.
  }
  if (hash) {
    editor.addEventListener('file-loaded', () => editor.showAnchor(hash), { once: true });
  }
  return true;
}
