// The file browser page: the folder list beside the editor of the open file.
'use strict';
const editor = document.getElementById('editor');
const fileList = document.getElementById('file-list');
const breadcrumb = document.getElementById('breadcrumb');
let currentDirPath = '';
let currentFilePath = '';
// Only the answer to the latest listing may fill the list, so it always matches the breadcrumb.
let listingTicket = 0;

function isHostThemeMessage(event) {
  if (window.parent === window || event.source !== window.parent) return false;
  const data = event.data;
  return data !== null && typeof data === 'object' && data.type === 'kovo-os-theme'
    && (data.theme === 'light' || data.theme === 'dark');
}

function formatSize(bytes) {
  if (bytes === null || bytes === undefined) return '';
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' KB';
  return (bytes / 1048576).toFixed(1) + ' MB';
}

function isEntry(entry) {
  return entry !== null && typeof entry === 'object'
    && typeof entry.name === 'string' && typeof entry.path === 'string';
}

function messageRow(className, text) {
  const row = document.createElement('div');
  row.className = 'file-item ' + className;
  row.textContent = text;
  return row;
}

// What each row shows of its entry, so that a listing laid over the rows keeps those unchanged.
const rowEntries = new WeakMap();
const entryKey = (entry) => JSON.stringify([entry.name, entry.is_dir === true, entry.size ?? null, entry.mtime ?? null]);

function entryRow(entry) {
  const row = document.createElement('div');
  rowEntries.set(row, entryKey(entry));
  const name = document.createElement('span');
  const detail = document.createElement('small');
  row.className = 'file-item';
  row.dataset.path = entry.path;
  if (typeof entry.mtime === 'string') row.dataset.mtime = entry.mtime;
  name.className = 'file-item-name';
  name.title = entry.name;
  detail.className = 'text-muted';
  if (entry.is_dir === true) {
    row.classList.add('directory');
    row.dataset.isDir = 'true';
    name.textContent = '📁 ' + entry.name;
    detail.textContent = '→';
  } else {
    if (entry.path === currentFilePath) row.classList.add('active');
    name.textContent = '📄 ' + entry.name;
    detail.textContent = formatSize(entry.size);
  }
  row.append(name, detail);
  // A button for the keyboard and screen readers: in the tab order, opened with Enter and Space.
  row.setAttribute('role', 'button');
  row.tabIndex = 0;
  row.addEventListener('click', () => {
    if (row.dataset.isDir === 'true') loadFileList(row.dataset.path);
    else if (row.dataset.path) openFile(row.dataset.path);
  });
  row.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    row.click();
  });
  return row;
}

function sortEntries(entries) {
  return entries.slice().sort(compareEntries);
}

function listingUrl(dirPath) {
  return dirPath ? '/api/files?path=' + encodeURIComponent(dirPath) : '/api/files';
}

async function fetchEntries(dirPath) {
  const response = await fetch(listingUrl(dirPath));
  if (!response.ok) throw new Error('Failed to load files');
  const entries = await response.json();
  if (!Array.isArray(entries)) throw new Error('The listing is not an array');
  if (!entries.every(isEntry)) throw new Error('The listing holds an entry without a name or path');
  return entries;
}

// The open folder's list as the disk has it now, over the rows shown: rows that did not change
// stay as they are (with their mark and focus), so does the scroll position.
async function refreshFileList(dirPath) {
  const ticket = listingTicket;
  let entries;
  try {
    entries = await fetchEntries(dirPath);
  } catch (error) {
    return;  // the next change or a click on refresh tries again
  }
  if (ticket !== listingTicket || dirPath !== currentDirPath) return;
  if (entries.length === 0) {
    fileList.replaceChildren(messageRow('text-muted', 'Empty directory'));
    return;
  }
  const shown = new Map([...fileList.querySelectorAll('.file-item[data-path]')].map((row) => [row.dataset.path, row]));
  layRows(fileList, sortEntries(entries).map((entry) => {
    const old = shown.get(entry.path);
    return old && rowEntries.get(old) === entryKey(entry) ? old : entryRow(entry);
  }));
}

const folderFeed = followFolder(editor.getAttribute('events-url'), refreshFileList);

// Resolves to the entries as listed, or null when the listing failed or another overtook it.
async function loadFileList(dirPath = '') {
  const ticket = ++listingTicket;
  // A folder opened from the keyboard, or a list refreshed under it, keeps the focus in the list.
  const active = document.activeElement;
  const keepFocus = fileList.contains(active) || breadcrumb.contains(active);
  const focusedPath = fileList.contains(active) ? active.dataset.path : undefined;
  currentDirPath = dirPath;
  updateBreadcrumb(dirPath);
  folderFeed.watch(dirPath);
  try {
    const entries = await fetchEntries(dirPath);
    if (ticket !== listingTicket) return null;
    if (entries.length === 0) {
      fileList.replaceChildren(messageRow('text-muted', 'Empty directory'));
      return entries;
    }
    fileList.replaceChildren(...sortEntries(entries).map(entryRow));
    if (keepFocus && (document.activeElement === document.body || !document.activeElement)) {
      const rows = [...fileList.children];
      (rows.find((row) => row.dataset.path === focusedPath) ?? rows[0]).focus();
    }
    return entries;
  } catch (error) {
    if (ticket !== listingTicket) return null;
    console.error('Error loading files:', error);
    fileList.replaceChildren(messageRow('text-danger', 'Error loading files'));
    return null;
  }
}

function crumbLink(path, text) {
  const link = document.createElement('a');
  link.href = '#';
  link.dataset.path = path;
  link.textContent = text;
  return link;
}

function updateBreadcrumb(dirPath) {
  const nodes = [crumbLink('', '📁 root')];
  if (dirPath) {
    let accumulated = '';
    dirPath.split('/').forEach((part, index) => {
      accumulated = index === 0 ? part : accumulated + '/' + part;
      const separator = document.createElement('span');
      separator.className = 'separator';
      separator.textContent = '/';
      nodes.push(separator, crumbLink(accumulated, part));
    });
  }
  breadcrumb.replaceChildren(...nodes);
}

const isDirty = () => editorIsDirty(editor);

// Unsaved edits are saved before another file opens; when that fails the user decides.
async function mayLeaveFile(nextPath) {
  if (!isDirty() || nextPath === currentFilePath) return true;
  if (editor.getAttribute('path') && await editor.save()) return true;
  const name = editor.getAttribute('path') || 'the new text';
  return confirm('Your edits to ' + name + ' could not be saved. Discard them and open ' + nextPath + '?');
}

async function openFile(path) {
  if (!(await mayLeaveFile(path))) return;
  showFile(path);
}

// Opens without the guard: also for the open file under its new path after a move.
function showFile(path) {
  currentFilePath = path;
  editor.setAttribute('path', path);
  document.getElementById('current-file-name').textContent = path;
  for (const row of fileList.querySelectorAll('.file-item')) {
    row.classList.toggle('active', row.dataset.path === path);
  }
  rememberOpenFile(path);
  if (window.bootstrap) bootstrap.Offcanvas.getInstance(document.getElementById('sidebar'))?.hide();
}

function pathInCurrentDir(name) {
  return currentDirPath ? currentDirPath + '/' + name : name;
}

function wireControls() {
  breadcrumb.addEventListener('click', (event) => {
    const link = event.target.closest('a[data-path]');
    if (!link) return;
    event.preventDefault();
    loadFileList(link.dataset.path);
  });
  document.getElementById('refresh-files').addEventListener('click', () => loadFileList(currentDirPath));
  document.getElementById('create-file').addEventListener('click', () => {
    const input = document.getElementById('new-file-name');
    const name = input.value.trim();
    if (!name) {
      alert('Please enter a file name');
      return;
    }
    openFile(pathInCurrentDir(name));
    input.value = '';
  });
  document.getElementById('btn-new').addEventListener('click', () => {
    const name = prompt('Enter file name:', 'new-file.md');
    if (name) openFile(pathInCurrentDir(name));
  });
  document.getElementById('theme-toggle').addEventListener('click', () => {
    setTheme(document.documentElement.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark');
  });
  // The bundle build may lack dictation; then the button does nothing.
  document.getElementById('voice-toggle').addEventListener('click', () => {
    if (editor && typeof editor.toggleVoiceRecording === 'function') editor.toggleVoiceRecording();
  });
  editor.addEventListener('voice-state-change', (event) => {
    const recording = Boolean(event.detail && event.detail.isRecording);
    document.getElementById('voice-toggle').classList.toggle('recording', recording);
    document.getElementById('voice-icon').textContent = recording ? '⏹️' : '🎤';
  });
  editor.addEventListener('file-saved', () => loadFileList(currentDirPath));
  wireFileState(editor);
  wireDiskFollow(editor);
  wireDrafts(editor);
  wireVoiceButton(editor, document.getElementById('voice-toggle'));
  wireHistory(editor, () => loadFileList(currentDirPath));
  wireSortControl(document.querySelector('.sidebar-header'), fileList, () => loadFileList(currentDirPath));
  const verbHost = {
    editor, fileList, breadcrumb,
    currentDir: () => currentDirPath,
    currentFile: () => currentFilePath,
    relist: () => loadFileList(currentDirPath),
    statusLine: () => document.getElementById('verb-status'),
    showFile,
    closeFile() {
      currentFilePath = '';
      editor.removeAttribute('path');
      editor.setValue('');
      document.getElementById('current-file-name').textContent = 'No file selected';
    },
  };
  wireFileVerbs(verbHost);
  wireUploads(verbHost);
}

setTheme(getPreferredTheme());
window.addEventListener('message', (event) => {
  if (isHostThemeMessage(event)) setTheme(event.data.theme);
});
wireControls();
setupSearch({
  openFile,
  openFolder(path) {
    loadFileList(path);
    // Below Bootstrap's "sm" the list is an off-canvas panel, hidden until asked for.
    if (window.bootstrap && matchMedia('(max-width: 575.98px)').matches) {
      bootstrap.Offcanvas.getOrCreateInstance(document.getElementById('sidebar')).show();
    }
  },
  box: document.getElementById('search-box'),
});
startNavigation();
