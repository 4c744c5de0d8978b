// The file browser's verbs on the rows of the list: new folder, rename, move (picker, drag and drop onto a
// folder row or a breadcrumb), duplicate, download, delete with Undo; several rows selected with
// Ctrl/Shift-click and Shift+arrows. Everything goes through the server's WebDAV endpoint, which checks
// access as the file API does and writes atomically; downloads come from /api/file and /api/zip.
'use strict';

const davUrl = (path) => '/dav/' + path.split('/').map(encodeURIComponent).join('/');
const joinPath = (dir, name) => (dir ? dir + '/' + name : name);
const parentOf = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
const baseName = (path) => path.slice(path.lastIndexOf('/') + 1);
const isInside = (path, folder) => folder === '' || path === folder || path.startsWith(folder + '/');
const filesUrl = (dir) => (dir ? '/api/files?path=' + encodeURIComponent(dir) : '/api/files');
const rowSelector = '.file-item[data-path]';
const dragType = 'application/x-kovo-paths';

// Why a name cannot be used, or '' when it can.
function nameProblem(name) {
  if (name.trim() === '') return 'A name cannot be empty';
  if (name.includes('/')) return 'A name cannot hold "/"';
  if (name === '.' || name === '..') return 'A name cannot be "." or ".."';
  if (/[\u0000-\u001f\u007f]/.test(name)) return 'A name cannot hold control characters';
  return '';
}

// "a.md" -> "a (2).md"; "notes" -> "notes (2)"; ".env" -> ".env (2)".
function numberedName(name, n) {
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return `${name} (${n})`;
  return `${name.slice(0, dot)} (${n})${name.slice(dot)}`;
}

async function listedEntries(dir) {
  const response = await fetch(filesUrl(dir));
  if (!response.ok) throw new Error(`Cannot list ${dir || 'root'}`);
  const entries = await response.json();
  return Array.isArray(entries) ? entries : [];
}

// The first "name (n)" that the folder does not hold.
async function freeName(dir, name) {
  const taken = new Set((await listedEntries(dir)).map((entry) => entry.name));
  for (let n = 2; ; n++) {
    const candidate = numberedName(name, n);
    if (!taken.has(candidate)) return candidate;
  }
}

// What went wrong, said after "Cannot <verb> <path>: ".
const statusReasons = {
  0: 'the server cannot be reached',
  207: 'some of the items inside could not be changed',
  401: 'the login was refused',
  403: 'permission denied',
  404: 'it no longer exists',
  405: 'a file or folder of that name exists',
  409: 'the folder it goes into does not exist',
  412: 'a file of that name exists',
  413: 'it is too large',
  423: 'it is locked',
  502: 'the destination is not on this server',
  507: 'there is not enough space',
};

function verbFailure(verb, path, status) {
  return new Error(`Cannot ${verb} ${path}: ${statusReasons[status] ?? `the server answered ${status}`}`);
}

// A request whose network failure counts as status 0.
async function davRequest(method, path, headers = {}) {
  try {
    return (await fetch(davUrl(path), { method, headers })).status;
  } catch (error) {
    return 0;
  }
}

function davTransfer(method, from, to, overwrite) {
  return davRequest(method, from, { Destination: location.origin + davUrl(to), Overwrite: overwrite ? 'T' : 'F' });
}

// Every folder of the path, made where missing.
async function makeFolders(dir) {
  const parts = dir ? dir.split('/') : [];
  for (let i = 1; i <= parts.length; i++) {
    const folder = parts.slice(0, i).join('/');
    const status = await davRequest('MKCOL', folder);
    if (status !== 201 && status !== 405) throw verbFailure('create folder', folder, status);
  }
}

// ---- Dialogs, the status line and the menu ----

// A modal question: `buttons` are [label, value, style]; resolves to the value chosen, null for Escape.
// With `input`, the answer is the text typed, checked by `check` as it is typed.
function ask({ title, text, input, check = () => '', buttons, body }) {
  return new Promise((resolve) => {
    const dialog = document.createElement('dialog');
    dialog.className = 'verb-dialog';
    dialog.setAttribute('aria-labelledby', 'verb-dialog-title');
    const form = document.createElement('form');
    form.method = 'dialog';
    const heading = document.createElement('h2');
    heading.id = 'verb-dialog-title';
    heading.className = 'h6';
    heading.textContent = title;
    form.append(heading);
    if (text) {
      const message = document.createElement('p');
      message.textContent = text;
      form.append(message);
    }
    let field = null;
    const problem = document.createElement('div');
    problem.className = 'verb-problem text-danger';
    problem.setAttribute('role', 'alert');
    if (input !== undefined) {
      field = document.createElement('input');
      field.className = 'form-control form-control-sm';
      field.value = input;
      field.setAttribute('aria-label', title);
      form.append(field, problem);
    }
    if (body) form.append(body);
    const row = document.createElement('div');
    row.className = 'verb-dialog-buttons';
    for (const [label, value, style] of buttons) {
      const button = document.createElement('button');
      button.type = value === null ? 'button' : 'submit';
      button.className = `btn btn-sm btn-${style || 'outline-secondary'}`;
      button.textContent = label;
      button.value = value ?? '';
      if (value === null) button.addEventListener('click', () => dialog.close(''));
      row.append(button);
    }
    form.append(row);
    dialog.append(form);
    const submit = row.querySelector('button[type=submit]');
    const validate = () => {
      problem.textContent = field ? check(field.value) : '';
      if (submit) submit.disabled = problem.textContent !== '';
    };
    field?.addEventListener('input', validate);
    form.addEventListener('submit', (event) => {
      if (field && check(field.value)) event.preventDefault();
    });
    dialog.addEventListener('close', () => {
      dialog.remove();
      const value = dialog.returnValue;
      if (!value) resolve(null);
      else resolve(field ? field.value : value);
    });
    document.body.append(dialog);
    dialog.showModal();
    if (field) {
      validate();
      field.focus();
      const dot = field.value.lastIndexOf('.');
      field.setSelectionRange(0, dot > 0 ? dot : field.value.length);
    }
  });
}

// Replace, Keep both or Cancel, for a name that is taken.
function askClash(target) {
  return ask({
    title: 'The name is taken',
    text: `${target} exists already. Replace it (the replaced file keeps a version) or keep both?`,
    buttons: [['Replace', 'replace', 'danger'], ['Keep both', 'both', 'primary'], ['Cancel', null]],
  });
}

let verbStatus = null;

// One line below the list: what the last verb did, or why it failed, with an optional action button.
function sayVerb(text, { error = false, action = null } = {}) {
  if (!verbStatus) return;
  verbStatus.replaceChildren(document.createTextNode(text));
  verbStatus.classList.toggle('text-danger', error);
  if (action) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-link btn-sm p-0 ms-1 verb-action';
    button.textContent = action.label;
    button.addEventListener('click', () => {
      button.disabled = true;
      action.run();
    }, { once: true });
    verbStatus.append(button);
  }
}

function sayFailure(error) {
  console.error(error);
  sayVerb(error.message, { error: true });
}

// A menu at (x, y) of [label, run, shortcut] items; keyboard: arrows, Enter, Escape.
function showMenu(x, y, items) {
  document.querySelector('.verb-menu')?.remove();
  const returnTo = document.activeElement;
  const menu = document.createElement('div');
  menu.className = 'verb-menu';
  menu.setAttribute('role', 'menu');
  menu.setAttribute('aria-label', 'File actions');
  const close = (refocus) => {
    menu.remove();
    document.removeEventListener('pointerdown', outside, true);
    if (refocus && returnTo?.isConnected) returnTo.focus();
  };
  const outside = (event) => { if (!menu.contains(event.target)) close(false); };
  for (const [label, run, shortcut] of items) {
    const item = document.createElement('button');
    item.type = 'button';
    item.className = 'verb-menu-item';
    item.setAttribute('role', 'menuitem');
    item.textContent = label;
    if (shortcut) {
      const key = document.createElement('kbd');
      key.className = 'ms-3 small';
      key.textContent = shortcut;
      item.append(key);
      item.setAttribute('aria-keyshortcuts', shortcut);
    }
    item.addEventListener('click', () => {
      close(true);
      run();
    });
    menu.append(item);
  }
  menu.addEventListener('keydown', (event) => {
    const entries = [...menu.querySelectorAll('[role=menuitem]')];
    const at = entries.indexOf(document.activeElement);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      entries[(at + step + entries.length) % entries.length].focus();
    } else if (event.key === 'Escape' || event.key === 'Tab') {
      event.preventDefault();
      close(true);
    }
  });
  document.body.append(menu);
  const width = menu.offsetWidth;
  const height = menu.offsetHeight;
  menu.style.left = Math.max(0, Math.min(x, innerWidth - width)) + 'px';
  menu.style.top = Math.max(0, Math.min(y, innerHeight - height)) + 'px';
  document.addEventListener('pointerdown', outside, true);
  menu.querySelector('[role=menuitem]')?.focus();
}

// A folder chosen by walking the tree from `start`; null when cancelled.
async function pickFolder(title, start, refuse) {
  let dir = start;
  const body = document.createElement('div');
  body.className = 'verb-picker';
  const where = document.createElement('div');
  where.className = 'verb-picker-where';
  where.setAttribute('aria-live', 'polite');
  const list = document.createElement('div');
  list.className = 'list-group list-group-flush verb-picker-list';
  body.append(where, list);
  const folderButton = (label, path) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'list-group-item list-group-item-action py-1';
    button.textContent = label;
    button.addEventListener('click', () => show(path));
    return button;
  };
  async function show(path) {
    dir = path;
    where.textContent = '📁 ' + (dir || 'root');
    const buttons = dir ? [folderButton('⬆ Up', parentOf(dir))] : [];
    try {
      for (const entry of (await listedEntries(dir)).filter((e) => e.is_dir === true)) {
        if (!refuse(entry.path)) buttons.push(folderButton('📁 ' + entry.name, entry.path));
      }
    } catch (error) {
      where.textContent = error.message;
    }
    list.replaceChildren(...buttons);
  }
  await show(start);
  const chosen = await ask({ title, body, buttons: [['Move here', 'here', 'primary'], ['Cancel', null]] });
  return chosen === null ? null : dir;
}

// ---- The verbs ----

function wireFileVerbs(host) {
  const { editor, fileList, breadcrumb } = host;
  let selection = new Set();
  let anchor = null;
  let trashAvailable = null;

  const rows = () => [...fileList.querySelectorAll(rowSelector)];
  const rowOf = (path) => rows().find((row) => row.dataset.path === path);
  const isFolder = (path) => rowOf(path)?.dataset.isDir === 'true';

  // ---- Selection ----
  const count = document.createElement('span');
  count.className = 'verb-count text-muted';
  count.setAttribute('role', 'status');

  function paint() {
    for (const row of rows()) row.classList.toggle('selected', selection.has(row.dataset.path));
    count.textContent = selection.size > 1 ? `${selection.size} selected` : '';
  }

  function selectOnly(path) {
    selection = new Set(path ? [path] : []);
    anchor = path;
    paint();
  }

  function selectRange(from, to) {
    const paths = rows().map((row) => row.dataset.path);
    let a = paths.indexOf(from);
    let b = paths.indexOf(to);
    if (a < 0) a = b;
    if (a > b) [a, b] = [b, a];
    selection = new Set(paths.slice(a, b + 1));
    paint();
  }

  // The rows a verb acts on: the selection when it holds the row, else the row alone; in list order.
  function targetsOf(row) {
    if (!row) return rows().filter((r) => selection.has(r.dataset.path)).map((r) => r.dataset.path);
    if (!selection.has(row.dataset.path)) selectOnly(row.dataset.path);
    return rows().filter((r) => selection.has(r.dataset.path)).map((r) => r.dataset.path);
  }

  // Each new listing: rows can be dragged, and the selection keeps what is still listed.
  new MutationObserver(() => {
    const listed = new Set(rows().map((row) => row.dataset.path));
    for (const row of rows()) row.draggable = true;
    selection = new Set([...selection].filter((path) => listed.has(path)));
    paint();
  }).observe(fileList, { childList: true });

  fileList.addEventListener('click', (event) => {
    const row = event.target.closest(rowSelector);
    if (!row) return;
    const path = row.dataset.path;
    if (event.ctrlKey || event.metaKey) {
      event.stopPropagation();
      if (selection.has(path)) selection.delete(path);
      else selection.add(path);
      anchor = path;
      paint();
    } else if (event.shiftKey) {
      event.stopPropagation();
      selectRange(anchor ?? path, path);
    } else {
      selectOnly(path);
    }
  }, true);

  fileList.addEventListener('keydown', (event) => {
    const row = event.target.closest(rowSelector);
    if (!row) return;
    const path = row.dataset.path;
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      const list = rows();
      const next = list[list.indexOf(row) + (event.key === 'ArrowDown' ? 1 : -1)];
      if (!next) return;
      event.preventDefault();
      next.focus();
      if (event.shiftKey) {
        if (!selection.has(path)) selectOnly(path);
        selectRange(anchor ?? path, next.dataset.path);
      }
    } else if (event.key === 'F2') {
      event.preventDefault();
      renameItem(path);
    } else if (event.key === 'Delete') {
      event.preventDefault();
      deleteItems(targetsOf(row));
    } else if (event.key === 'ContextMenu' || (event.key === 'F10' && event.shiftKey)) {
      event.preventDefault();
      const box = row.getBoundingClientRect();
      showMenu(box.left + 16, box.bottom, menuItems(targetsOf(row)));
    } else if (event.key === 'a' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      selection = new Set(rows().map((r) => r.dataset.path));
      paint();
    } else if (event.key === 'Escape' && selection.size) {
      selectOnly(null);
    }
  });

  fileList.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    const row = event.target.closest(rowSelector);
    showMenu(event.clientX, event.clientY, menuItems(row ? targetsOf(row) : []));
  });

  function menuItems(targets) {
    const items = [];
    if (targets.length === 1) {
      const only = targets[0];
      items.push([isFolder(only) ? 'Open folder' : 'Open', () => rowOf(only)?.click()]);
      items.push(['Rename…', () => renameItem(only), 'F2']);
    }
    if (targets.length) {
      items.push(['Move to…', () => moveItems(targets)]);
      items.push(['Duplicate', () => duplicateItems(targets)]);
      items.push(['Download', () => downloadItems(targets)]);
      items.push(['Delete…', () => deleteItems(targets), 'Delete']);
    }
    items.push(['New folder…', () => newFolder()]);
    items.push(['Upload files…', () => host.chooseUploads()]);
    items.push(['Upload a folder…', () => host.chooseFolderUpload()]);
    return items;
  }

  // ---- The toolbar: the verbs for a pointer or a phone ----
  const toolbar = document.createElement('div');
  toolbar.className = 'verb-toolbar';
  const toolButton = (text, label, run) => {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = 'btn btn-sm btn-outline-secondary';
    button.textContent = text;
    button.title = label;
    button.setAttribute('aria-label', label);
    button.addEventListener('click', run);
    toolbar.append(button);
    return button;
  };
  toolButton('📁+', 'New folder', () => newFolder());
  toolButton('⬆', 'Upload files', () => host.chooseUploads());
  const actions = toolButton('⋯', 'Actions', () => {
    const box = actions.getBoundingClientRect();
    showMenu(box.left, box.bottom, menuItems(targetsOf(null)));
  });
  actions.setAttribute('aria-haspopup', 'menu');
  toolbar.append(count);
  breadcrumb.after(toolbar);

  verbStatus = document.createElement('div');
  verbStatus.id = 'verb-status';
  verbStatus.className = 'verb-status';
  verbStatus.setAttribute('role', 'status');
  fileList.after(verbStatus);

  // ---- Moving, also by drag and drop ----

  // The open file, or a folder that holds it, moved: it stays open under its new path, unsaved text too.
  async function followMove(from, to) {
    const open = host.currentFile();
    if (!open || !isInside(open, from)) return;
    const moved = to + open.slice(from.length);
    const dirty = editorIsDirty(editor);
    const text = editor.getValue();
    const loaded = new Promise((resolve) => {
      const done = (event) => {
        if (event.detail.path !== moved) return;
        editor.removeEventListener('file-loaded', done);
        editor.removeEventListener('file-load-error', done);
        resolve();
      };
      editor.addEventListener('file-loaded', done);
      editor.addEventListener('file-load-error', done);
    });
    host.showFile(moved);
    if (!dirty) return;
    await loaded;
    // Typed in, as the user typed it: the editor holds unsaved edits again.
    editor.editor.setValue(text);
  }

  // MOVE or COPY to dir/name; a taken name asks. The path it ended at, or null when cancelled.
  async function place(method, from, dir, name) {
    const verb = method === 'MOVE' ? 'move' : 'copy';
    let target = joinPath(dir, name);
    if (target === from) return from;
    let status = await davTransfer(method, from, target, false);
    if (status === 412) {
      const choice = await askClash(target);
      if (choice === null) return null;
      if (choice === 'replace') {
        status = await davTransfer(method, from, target, true);
      } else {
        target = joinPath(dir, await freeName(dir, name));
        status = await davTransfer(method, from, target, false);
      }
    }
    if (status !== 201 && status !== 204) throw verbFailure(verb, from, status);
    if (method === 'MOVE') await followMove(from, target);
    return target;
  }

  async function run(task) {
    try {
      await task();
    } catch (error) {
      sayFailure(error);
    }
    host.relist();
  }

  function newFolder() {
    run(async () => {
      const dir = host.currentDir();
      const name = await ask({ title: 'New folder', input: 'New folder', check: nameProblem,
        buttons: [['Create', 'create', 'primary'], ['Cancel', null]] });
      if (name === null) return;
      const path = joinPath(dir, name);
      const status = await davRequest('MKCOL', path);
      if (status !== 201) throw verbFailure('create folder', path, status);
      sayVerb(`Created folder ${path}`);
    });
  }

  function renameItem(path) {
    run(async () => {
      const name = await ask({ title: 'Rename', text: path, input: baseName(path), check: nameProblem,
        buttons: [['Rename', 'rename', 'primary'], ['Cancel', null]] });
      if (name === null || name === baseName(path)) return;
      const target = await place('MOVE', path, parentOf(path), name);
      if (target) sayVerb(`Renamed ${path} to ${baseName(target)}`);
    });
  }

  async function moveInto(paths, dir) {
    let moved = 0;
    for (const path of paths) {
      if (isInside(dir, path) && isFolder(path)) throw new Error(`Cannot move ${path} into itself`);
      if (parentOf(path) === dir) continue;
      if (await place('MOVE', path, dir, baseName(path))) moved++;
    }
    if (moved) sayVerb(`Moved ${moved === 1 ? paths[0] : moved + ' items'} to ${dir || 'root'}`);
  }

  function moveItems(paths) {
    run(async () => {
      const dir = await pickFolder(`Move ${paths.length === 1 ? baseName(paths[0]) : paths.length + ' items'} to`,
        host.currentDir(), (candidate) => paths.some((path) => isInside(candidate, path)));
      if (dir !== null) await moveInto(paths, dir);
    });
  }

  function duplicateItems(paths) {
    run(async () => {
      for (const path of paths) {
        const dir = parentOf(path);
        const target = joinPath(dir, await freeName(dir, baseName(path)));
        const status = await davTransfer('COPY', path, target, false);
        if (status !== 201) throw verbFailure('duplicate', path, status);
        sayVerb(`Duplicated ${path} as ${baseName(target)}`);
      }
    });
  }

  function downloadItems(paths) {
    const link = document.createElement('a');
    link.href = paths.length === 1 && !isFolder(paths[0])
      ? '/api/file?path=' + encodeURIComponent(paths[0]) + '&download=1'
      : '/api/zip?' + paths.map((path) => 'path=' + encodeURIComponent(path)).join('&');
    link.download = '';
    document.body.append(link);
    link.click();
    link.remove();
  }

  // ---- Delete and Undo ----

  async function hasTrash() {
    if (trashAvailable === null) {
      try {
        trashAvailable = (await fetch('/api/trash')).ok;
      } catch (error) {
        trashAvailable = false;
      }
    }
    return trashAvailable;
  }

  // Without the server's trash, deleted files (not folders) up to 32 MiB in all are held here for Undo.
  async function canHold(paths) {
    const entries = await listedEntries(parentOf(paths[0]));
    const listed = new Map(entries.map((entry) => [entry.path, entry]));
    let total = 0;
    for (const path of paths) {
      const entry = listed.get(path);
      if (!entry || entry.is_dir === true) return false;
      total += entry.size ?? 0;
    }
    return total <= 32 << 20;
  }

  // The bytes, read just before the delete; null when one cannot be read.
  async function holdBytes(paths) {
    const held = [];
    for (const path of paths) {
      const response = await fetch('/api/file?path=' + encodeURIComponent(path) + '&download=1');
      if (!response.ok) return null;
      held.push({ path, bytes: await response.blob() });
    }
    return held;
  }

  async function restoreHeld(held) {
    for (const { path, bytes } of held) {
      await makeFolders(parentOf(path));
      const response = await fetch(davUrl(path), { method: 'PUT', headers: { 'If-None-Match': '*' }, body: bytes });
      if (!response.ok) throw verbFailure('restore', path, response.status);
    }
  }

  // The trash's entries of this delete go back, newest per path; folders deleted empty are made again.
  async function restoreFromTrash(paths, folders, since) {
    const response = await fetch('/api/trash');
    if (!response.ok) throw verbFailure('undo the delete of', paths[0], response.status);
    const newest = new Map();
    for (const item of await response.json()) {
      const path = String(item.path).replace(/^\/+/, '');
      if (!paths.some((deleted) => isInside(path, deleted)) || Date.parse(item.time) < since - 2000) continue;
      if (!newest.has(path) || Date.parse(newest.get(path).time) < Date.parse(item.time)) newest.set(path, item);
    }
    for (const folder of folders) await makeFolders(folder);
    for (const [path, item] of newest) {
      await makeFolders(parentOf(path));
      const restored = await fetch('/api/trash/restore?id=' + encodeURIComponent(item.id), { method: 'POST' });
      if (!restored.ok) throw verbFailure('restore', path, restored.status);
    }
  }

  function deleteItems(paths) {
    if (!paths.length) return;
    run(async () => {
      const open = host.currentFile();
      const holdsOpen = open !== '' && paths.some((path) => isInside(open, path));
      const trash = await hasTrash();
      const holdable = !trash && await canHold(paths);
      const what = paths.length === 1 ? paths[0] : `${paths.length} items`;
      let text = `Delete ${what}?`;
      if (holdsOpen && editorIsDirty(editor)) text += ` ${open} is open with unsaved changes; they will be lost.`;
      if (!trash && !holdable) text += ' This cannot be undone.';
      const choice = await ask({ title: 'Delete', text, buttons: [['Delete', 'delete', 'danger'], ['Cancel', null]] });
      if (choice === null) return;
      const held = holdable ? await holdBytes(paths) : null;
      if (holdable && !held) throw new Error(`Cannot delete ${what}: it could not be read for Undo`);
      const since = Date.now();
      const folders = paths.filter(isFolder);
      const deleted = [];
      let failure = null;
      for (const path of paths) {
        const status = await davRequest('DELETE', path);
        if (status === 204 || status === 200) deleted.push(path);
        else failure = failure ?? verbFailure('delete', path, status);
      }
      if (holdsOpen && deleted.some((path) => isInside(open, path))) host.closeFile();
      if (failure) throw failure;
      const undo = trash ? () => restoreFromTrash(deleted, folders.filter((f) => deleted.includes(f)), since)
        : held ? () => restoreHeld(held) : null;
      sayVerb(`Deleted ${what}.`, {
        action: undo && {
          label: 'Undo',
          run: () => run(async () => {
            await undo();
            sayVerb(`Restored ${what}`);
          }),
        },
      });
    });
  }

  // ---- Drag and drop: rows onto folders and breadcrumbs; files from outside onto the list ----

  fileList.addEventListener('dragstart', (event) => {
    const row = event.target.closest(rowSelector);
    if (!row) return;
    event.dataTransfer.setData(dragType, JSON.stringify(targetsOf(row)));
    event.dataTransfer.effectAllowed = 'move';
  });

  // The folder under the pointer: a folder row or a breadcrumb link; for files from outside, the
  // folder listed too. Null where nothing may be dropped.
  function dropFolder(event) {
    const internal = event.dataTransfer.types.includes(dragType);
    if (!internal && !event.dataTransfer.types.includes('Files')) return null;
    const crumb = event.target.closest('#breadcrumb a[data-path]');
    if (crumb) return { dir: crumb.dataset.path, zone: crumb, internal };
    const row = event.target.closest('.file-item[data-is-dir="true"]');
    if (row) return { dir: row.dataset.path, zone: row, internal };
    return internal ? null : { dir: host.currentDir(), zone: fileList, internal };
  }

  let marked = null;
  const mark = (zone) => {
    if (marked === zone) return;
    marked?.classList.remove('drop-target');
    marked = zone;
    marked?.classList.add('drop-target');
  };

  for (const area of [fileList, breadcrumb]) {
    area.addEventListener('dragover', (event) => {
      const target = dropFolder(event);
      mark(target?.zone ?? null);
      if (!target) return;
      event.preventDefault();
      event.dataTransfer.dropEffect = target.internal ? 'move' : 'copy';
    });
    area.addEventListener('dragleave', (event) => {
      if (!area.contains(event.relatedTarget)) mark(null);
    });
    area.addEventListener('drop', (event) => {
      const target = dropFolder(event);
      mark(null);
      if (!target) return;
      event.preventDefault();
      if (target.internal) {
        const paths = JSON.parse(event.dataTransfer.getData(dragType) || '[]');
        run(() => moveInto(paths.filter((path) => path !== target.dir), target.dir));
      } else {
        host.uploadDropped(event.dataTransfer, target.dir);
      }
    });
  }
}
