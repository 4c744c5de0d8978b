// The file browser's order: by name, date or size, folders first, the choice remembered in the browser.
// Each row tells when it changed: in its tooltip, and in place of the size while the order is by date.
'use strict';

const sortKeys = { name: 'Name', date: 'Date', size: 'Size' };

function sortOrder() {
  try {
    const stored = localStorage.getItem('file-sort');
    if (stored in sortKeys) return stored;
  } catch (error) {
    // Storage refused: the order lasts for the page only.
  }
  return sortOrder.current || 'name';
}

function setSortOrder(key) {
  sortOrder.current = key;
  try {
    localStorage.setItem('file-sort', key);
  } catch (error) {
    console.warn('Sort storage unavailable:', error);
  }
}

const entryTime = (entry) => (typeof entry.mtime === 'string' ? Date.parse(entry.mtime) || 0 : 0);

// Folders first; the newest and the largest first; equal ones by name.
function compareEntries(a, b) {
  const aDir = a.is_dir === true;
  const bDir = b.is_dir === true;
  if (aDir !== bDir) return aDir ? -1 : 1;
  const key = sortOrder();
  let order = 0;
  if (key === 'date') order = entryTime(b) - entryTime(a);
  else if (key === 'size' && !aDir) order = (b.size ?? 0) - (a.size ?? 0);
  return order || a.name.localeCompare(b.name);
}

// "14:05" today, "3 Jan" this year, "3 Jan 2025" before.
function formatChanged(time) {
  const date = new Date(time);
  const now = new Date();
  if (date.toDateString() === now.toDateString()) return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' });
  const options = { day: 'numeric', month: 'short' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return date.toLocaleDateString([], options);
}

function showChanged(fileList) {
  for (const row of fileList.querySelectorAll('.file-item[data-mtime]')) {
    const detail = row.querySelector('small');
    if (!detail || row.dataset.changedShown) continue;
    row.dataset.changedShown = 'true';
    const changed = 'Changed ' + new Date(row.dataset.mtime).toLocaleString();
    if (sortOrder() === 'date' && row.dataset.isDir !== 'true') {
      detail.title = detail.textContent;
      detail.textContent = formatChanged(row.dataset.mtime);
    } else {
      detail.title = changed;
    }
  }
}

// The control: a small select in the sidebar's header; a change lists the folder again.
function wireSortControl(header, fileList, relist) {
  new MutationObserver(() => showChanged(fileList)).observe(fileList, { childList: true });
  const select = document.createElement('select');
  select.id = 'file-sort';
  select.className = 'form-select form-select-sm file-sort';
  select.setAttribute('aria-label', 'Sort files by');
  for (const [key, label] of Object.entries(sortKeys)) select.add(new Option(label, key));
  select.value = sortOrder();
  select.addEventListener('change', () => {
    setSortOrder(select.value);
    relist();
  });
  header.insertBefore(select, header.lastElementChild);
}
