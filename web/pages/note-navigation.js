// The file browser page's address and the links of the preview. The open file is in the page's URL
// ("/?file=notes/a.md"), so a reload reopens it and Back and Forward move between opened files. A
// link of the preview opens the note it names (and scrolls to its "#anchor"), lists the folder it
// names, or says that its target is missing and offers to create it. Uses the page's openFile,
// loadFileList, currentFilePath and editor, showStatus of file-state.js and targetKind of link-target.js.
'use strict';

const folderOf = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');

function fileFromAddress() {
  return new URLSearchParams(location.search).get('file') || '';
}

// "/" stays readable in the address.
function addressOf(path) {
  return location.pathname + (path ? '?file=' + encodeURIComponent(path).replace(/%2F/g, '/') : '');
}

// Set while Back or Forward opens a file: that move is in the history already.
let followingHistory = false;

// Called by openFile once `path` is open. The first file, opened by itself, takes the place of
// the bare address; each later one is a step of the history.
function rememberOpenFile(path) {
  if (followingHistory || fileFromAddress() === path) return;
  if (fileFromAddress() === '') history.replaceState({ file: path }, '', addressOf(path));
  else history.pushState({ file: path }, '', addressOf(path));
}

async function followHistory() {
  const path = fileFromAddress();
  if (!path || path === currentFilePath) return;
  if (folderOf(path) !== currentDirPath) loadFileList(folderOf(path));
  followingHistory = true;
  try {
    await openFile(path);
  } finally {
    followingHistory = false;
  }
  // The user kept unsaved edits: the address goes back to the file still open.
  if (currentFilePath !== path && currentFilePath) history.pushState({ file: currentFilePath }, '', addressOf(currentFilePath));
}

// On a phone the file list is an overlay: a folder named by a link shows it.
function showFolder(path) {
  loadFileList(path);
  const sidebar = document.getElementById('sidebar');
  if (window.bootstrap && matchMedia('(max-width: 575.98px)').matches) bootstrap.Offcanvas.getOrCreateInstance(sidebar).show();
}

async function followLink({ path, hash, folder }) {
  if (folder || path === '') {
    showFolder(path);
    return;
  }
  let kind;
  try {
    kind = await targetKind(path);
  } catch (error) {
    showStatus('Cannot reach the server to open ' + path + '.');
    return;
  }
  if (kind === 'folder') {
    showFolder(path);
  } else if (kind === 'missing') {
    showStatus('Not found: ' + path, { label: 'Create it', run: () => openFile(path) });
  } else if (kind === 'refused') {
    showStatus('Cannot open ' + path);
  } else {
    await openFile(path);
    if (currentFilePath === path) editor.showAnchor(hash);
  }
}

// Start-up: the file the address names, in its folder; otherwise the root, whose first file opens
// as soon as its listing arrives, unless the user opened a file or typed meanwhile.
async function startNavigation() {
  window.addEventListener('popstate', followHistory);
  editor.addEventListener('open-link', (event) => followLink(event.detail));
  const file = fileFromAddress();
  if (file) {
    loadFileList(folderOf(file));
    openFile(file);
    return;
  }
  // A folder named by a link of the single-file page.
  const entries = await loadFileList(new URLSearchParams(location.search).get('folder') || '');
  if (!entries || currentFilePath || editorIsDirty(editor)) return;
  const first = entries.find((entry) => entry.is_dir !== true && entry.path);
  if (first) openFile(first.path);
}
