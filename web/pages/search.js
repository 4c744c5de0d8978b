// Both editor pages: quick open (Ctrl+P) and text search (Ctrl+Shift+F) in one dialog over the page.
// Quick open asks /api/find as the user types; text search reads /api/search's lines as they arrive
// and shows them grouped by file. The list draws only the rows in view, so a long answer stays quick.
// The page says how a result opens: setupSearch({ openFile(path), openFolder(path), box }), where
// openFolder is optional (then folders are not offered) and typing into `box` (optional) opens quick
// open with what was typed; or setupSearch({ fileUrl(path) }) for a page that shows one file and
// goes to another one's address, the match to select in the address's hash.
'use strict';

const searchLimits = { files: 1000, lines: 10000 };
const searchRowHeight = 28;  // px; every row is one line high

const searchStyle = `
.kovo-search-backdrop { position: fixed; inset: 0; background: rgba(0,0,0,.35); z-index: 2000;
  display: flex; justify-content: center; align-items: flex-start; padding-top: 8vh; }
.kovo-search { width: min(720px, 96vw); max-height: 80vh; display: flex; flex-direction: column;
  background: var(--bs-body-bg, #fff); color: var(--bs-body-color, #212529);
  border: 1px solid var(--bs-border-color, #dee2e6); border-radius: .5rem; box-shadow: 0 .5rem 2rem rgba(0,0,0,.3); }
.kovo-search-head { padding: .5rem; display: flex; flex-direction: column; gap: .4rem;
  border-bottom: 1px solid var(--bs-border-color, #dee2e6); }
.kovo-search-modes, .kovo-search-options { display: flex; gap: .4rem; flex-wrap: wrap; align-items: center; font-size: .85rem; }
.kovo-search-options label { display: inline-flex; gap: .25rem; align-items: center; }
.kovo-search-options input[type=text] { flex: 1; min-width: 8rem; }
.kovo-search-status { padding: .25rem .75rem; font-size: .8rem; color: var(--bs-secondary-color, #595c5f); min-height: 1.6rem; }
.kovo-search-list { position: relative; overflow-y: auto; flex: 1; min-height: 0; height: 60vh; }
.kovo-search-row { position: absolute; left: 0; right: 0; height: ${searchRowHeight}px; line-height: ${searchRowHeight}px;
  padding: 0 .75rem; white-space: nowrap; overflow: hidden; text-overflow: ellipsis; cursor: pointer; font-size: .85rem; }
.kovo-search-row.file { font-weight: 600; }
.kovo-search-row.line { padding-left: 1.75rem; font-family: var(--bs-font-monospace, monospace); }
.kovo-search-row .num { color: var(--bs-secondary-color, #595c5f); margin-right: .5rem; }
.kovo-search-row mark { padding: 0; background: var(--bs-warning-bg-subtle, #fff3cd); color: inherit; }
.kovo-search-row[aria-selected=true] { background: var(--bs-primary-bg-subtle, #cfe2ff); }
.kovo-search-row.more { font-style: italic; }
`;

function setupSearch(page) {
  const element = (tag, props = {}, children = []) => {
    const node = Object.assign(document.createElement(tag), props);
    node.append(...children);
    return node;
  };
  const style = element('style', { textContent: searchStyle });
  document.head.append(style);

  const input = element('input', { type: 'text', className: 'form-control', id: 'kovo-search-input', autocomplete: 'off' });
  input.setAttribute('role', 'combobox');
  input.setAttribute('aria-expanded', 'true');
  input.setAttribute('aria-controls', 'kovo-search-list');
  input.setAttribute('aria-autocomplete', 'list');
  const modeButton = (mode, text) => {
    const b = element('button', { type: 'button', className: 'btn btn-sm btn-outline-secondary', textContent: text });
    b.dataset.mode = mode;
    return b;
  };
  const filesMode = modeButton('files', 'Files');
  const textMode = modeButton('text', 'Text');
  const option = (id, text) => {
    const box = element('input', { type: 'checkbox', id });
    return [box, element('label', { htmlFor: id }, [box, text])];
  };
  const [matchCase, caseLabel] = option('kovo-search-case', 'Match case');
  const [wholeWord, wordLabel] = option('kovo-search-word', 'Whole word');
  const [regex, regexLabel] = option('kovo-search-regex', 'Regular expression');
  const folder = element('input', { type: 'text', className: 'form-control form-control-sm', id: 'kovo-search-folder',
    placeholder: 'in folder (all)' });
  folder.setAttribute('aria-label', 'Folder to search in');
  const options = element('div', { className: 'kovo-search-options' }, [caseLabel, wordLabel, regexLabel, folder]);
  const status = element('div', { className: 'kovo-search-status', id: 'kovo-search-status' });
  status.setAttribute('role', 'status');
  const indexNote = element('div', { className: 'kovo-search-status', id: 'kovo-search-index', hidden: true });
  const list = element('div', { className: 'kovo-search-list', id: 'kovo-search-list', tabIndex: -1 });
  list.setAttribute('role', 'listbox');
  list.setAttribute('aria-label', 'Results');
  const spacer = element('div');
  list.append(spacer);
  const dialog = element('div', { className: 'kovo-search' }, [
    element('div', { className: 'kovo-search-head' }, [
      element('div', { className: 'kovo-search-modes' }, [filesMode, textMode]), input, options]),
    indexNote, status, list]);
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-modal', 'true');
  dialog.setAttribute('aria-label', 'Search');
  const backdrop = element('div', { className: 'kovo-search-backdrop', hidden: true }, [dialog]);
  document.body.append(backdrop);

  let mode = 'files';
  let rows = [];        // { kind: 'path'|'file'|'line'|'more', ... }
  let active = -1;
  let run = null;       // the AbortController of the request in flight
  let typing = 0;
  let returnFocus = null;
  let caps = { ...searchLimits };

  function setMode(next) {
    mode = next;
    options.hidden = mode !== 'text';
    filesMode.setAttribute('aria-pressed', String(mode === 'files'));
    textMode.setAttribute('aria-pressed', String(mode === 'text'));
    input.setAttribute('aria-label', mode === 'files' ? 'Open a file by name' : 'Search the text of all files');
    input.placeholder = mode === 'files' ? 'File name (Ctrl+P)' : 'Text to find (Ctrl+Shift+F)';
  }

  function open(nextMode, text) {
    if (backdrop.hidden) returnFocus = document.activeElement;
    setMode(nextMode);
    backdrop.hidden = false;
    if (text !== undefined) input.value = text;
    input.focus();
    input.select();
    caps = { ...searchLimits };
    start();
  }

  function close() {
    run?.abort();
    backdrop.hidden = true;
    returnFocus?.focus?.();
  }

  // The rows in view (and a few around them) are the only ones in the document.
  function render() {
    spacer.style.height = rows.length * searchRowHeight + 'px';
    const first = Math.max(0, Math.floor(list.scrollTop / searchRowHeight) - 5);
    const last = Math.min(rows.length, first + Math.ceil((list.clientHeight || 600) / searchRowHeight) + 10);
    const nodes = [spacer];
    for (let i = first; i < last; i++) nodes.push(rowNode(rows[i], i));
    list.replaceChildren(...nodes);
    if (active >= 0 && rows[active]) input.setAttribute('aria-activedescendant', 'kovo-search-row-' + active);
    else input.removeAttribute('aria-activedescendant');
  }

  let renderQueued = false;
  function queueRender() {
    if (renderQueued) return;
    renderQueued = true;
    requestAnimationFrame(() => { renderQueued = false; render(); });
  }

  function rowNode(row, i) {
    const node = element('div', { className: 'kovo-search-row ' + row.kind, id: 'kovo-search-row-' + i });
    node.setAttribute('role', 'option');
    node.setAttribute('aria-selected', String(i === active));
    node.style.top = i * searchRowHeight + 'px';
    node.dataset.index = i;
    if (row.kind === 'line') {
      const chars = Array.from(row.text);
      const [from, to] = row.match;
      node.append(element('span', { className: 'num', textContent: row.line + ':' }),
        chars.slice(0, from).join(''), element('mark', { textContent: chars.slice(from, to).join('') }),
        chars.slice(to).join(''));
    } else {
      node.textContent = row.kind === 'path' ? (row.path.endsWith('/') ? '📁 ' : '📄 ') + row.path
        : row.kind === 'file' ? '📄 ' + row.path : row.text;
    }
    return node;
  }

  function setActive(i) {
    if (rows.length === 0) { active = -1; render(); return; }
    active = Math.max(0, Math.min(rows.length - 1, i));
    const top = active * searchRowHeight;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (top + searchRowHeight > list.scrollTop + list.clientHeight) list.scrollTop = top + searchRowHeight - list.clientHeight;
    render();
  }

  function choose(i) {
    const row = rows[i];
    if (!row) return;
    if (row.kind === 'more') {
      caps = { files: caps.files * 10, lines: caps.lines * 10 };
      start();
      return;
    }
    close();
    if (row.kind === 'path' && row.path.endsWith('/')) page.openFolder(row.path.slice(0, -1));
    else openAt(row.path, row.kind === 'line' ? row : null);
  }

  // Selects the match once the file's text is in the editor.
  function selectHit(hit) {
    const cm = document.getElementById('editor')?.editor;
    if (!cm || !hit) return;
    const line = hit.line - 1;
    const chars = Array.from(cm.getLine(line) ?? '');
    const from = chars.slice(0, hit.column - 1).join('').length;
    const to = from + chars.slice(hit.column - 1, hit.column - 1 + hit.length).join('').length;
    cm.setSelection({ line, ch: to }, { line, ch: from });
    cm.scrollIntoView({ from: { line, ch: from }, to: { line, ch: to } }, 80);
    cm.focus();
  }

  function whenLoaded(path, then) {
    const editorElement = document.getElementById('editor');
    const loaded = (event) => {
      if (event.detail?.path !== path) return;
      editorElement.removeEventListener('file-loaded', loaded);
      then();
    };
    editorElement?.addEventListener('file-loaded', loaded);
  }

  function openAt(path, row) {
    const hit = row && { line: row.line, column: row.column, length: row.match[1] - row.match[0] };
    if (page.fileUrl) {
      location.assign(page.fileUrl(path) + (hit ? `#line=${hit.line}&column=${hit.column}&length=${hit.length}` : ''));
      return;
    }
    if (document.getElementById('editor')?.getAttribute('path') === path) { selectHit(hit); return; }
    whenLoaded(path, () => selectHit(hit));
    page.openFile(path);
  }

  function start() {
    clearTimeout(typing);
    typing = setTimeout(mode === 'files' ? find : search, mode === 'files' ? 30 : 150);
  }

  function begin() {
    run?.abort();
    run = new AbortController();
    rows = [];
    active = -1;
    list.scrollTop = 0;
    return run;
  }

  async function find() {
    const text = input.value;
    const ticket = begin();
    if (!text.trim()) { status.textContent = ''; render(); return; }
    try {
      const response = await fetch('/api/find?limit=200&q=' + encodeURIComponent(text), { signal: ticket.signal });
      if (!response.ok) throw new Error(await response.text());
      const paths = await response.json();
      if (ticket !== run) return;
      rows = paths.filter((p) => page.openFolder || !p.endsWith('/')).map((path) => ({ kind: 'path', path }));
      status.textContent = rows.length ? rows.length + (rows.length === 1 ? ' match' : ' matches') : 'No file matches';
      setActive(0);
    } catch (error) {
      if (ticket === run && error.name !== 'AbortError') status.textContent = 'Search failed: ' + error.message;
    }
  }

  async function search() {
    const text = input.value;
    const ticket = begin();
    if (!text) { status.textContent = ''; render(); return; }
    const query = new URLSearchParams({ q: text, limit: String(caps.lines) });
    if (matchCase.checked) query.set('case', '1');
    if (wholeWord.checked) query.set('word', '1');
    if (regex.checked) query.set('regex', '1');
    if (folder.value.trim()) query.set('path', folder.value.trim());
    status.textContent = 'Searching…';
    render();
    let files = 0;
    let lastPath = null;
    let hidden = false;
    const take = (object) => {
      if (object.done) {
        const more = object.truncated || hidden;
        status.textContent = object.lines === 0 ? 'Nothing found'
          : `${object.lines} ${object.lines === 1 ? 'line' : 'lines'} in ${object.files} ${object.files === 1 ? 'file' : 'files'}`
            + (more ? ' (more not shown)' : '');
        if (more) rows.push({ kind: 'more', text: 'more…' });
        return;
      }
      if (object.path !== lastPath) {
        lastPath = object.path;
        if (++files > caps.files) hidden = true;
        if (!hidden) rows.push({ kind: 'file', path: object.path });
      }
      if (!hidden) rows.push({ kind: 'line', ...object });
    };
    try {
      const response = await fetch('/api/search?' + query, { signal: ticket.signal });
      if (!response.ok) throw new Error(await response.text());
      const reader = response.body.getReader();
      const decoder = new TextDecoder();
      let pending = '';
      for (;;) {
        const { value, done } = await reader.read();
        if (ticket !== run) return;
        pending += decoder.decode(value, { stream: !done });
        const lines = pending.split('\n');
        pending = lines.pop();
        lines.filter(Boolean).forEach((line) => take(JSON.parse(line)));
        if (active < 0 && rows.length) active = 0;
        queueRender();
        if (done) break;
      }
    } catch (error) {
      if (ticket === run && error.name !== 'AbortError') {
        status.textContent = error.message;
        queueRender();
      }
    }
  }

  input.addEventListener('input', start);
  for (const box of [matchCase, wholeWord, regex]) box.addEventListener('change', start);
  folder.addEventListener('input', start);
  for (const b of [filesMode, textMode]) b.addEventListener('click', () => open(b.dataset.mode));
  list.addEventListener('scroll', queueRender);
  list.addEventListener('click', (event) => {
    const row = event.target.closest('.kovo-search-row');
    if (row) choose(Number(row.dataset.index));
  });
  backdrop.addEventListener('mousedown', (event) => { if (event.target === backdrop) close(); });
  dialog.addEventListener('keydown', (event) => {
    const step = Math.max(1, Math.floor(list.clientHeight / searchRowHeight) - 1);
    const moves = { ArrowDown: 1, ArrowUp: -1, PageDown: step, PageUp: -step };
    if (event.key === 'Escape') { event.preventDefault(); close(); return; }
    if (event.target !== input) return;
    if (event.key in moves) { event.preventDefault(); setActive(active + moves[event.key]); return; }
    if (event.key === 'Enter') { event.preventDefault(); choose(active); }
  });
  // Caught before the editor sees them: both keys mean something to the browser or CodeMirror.
  window.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    const key = event.key.toLowerCase();
    if (key === 'p' && !event.shiftKey) { event.preventDefault(); event.stopPropagation(); open('files'); }
    if (key === 'f' && event.shiftKey) { event.preventDefault(); event.stopPropagation(); open('text'); }
  }, true);
  // Until the index is ready searches still answer, reading every file; the page says so.
  const boxHint = page.box?.placeholder;
  async function watchIndex() {
    let state = null;
    try {
      const response = await fetch('/api/search-status');
      if (response.ok) state = await response.json();
    } catch (error) {
      // Said nothing: searches work either way.
    }
    const building = state?.state === 'building';
    indexNote.hidden = !state || state.state === 'ready';
    if (building) indexNote.textContent = `Indexing… ${state.files} files so far; searches read every file meanwhile`;
    if (state?.state === 'off') indexNote.textContent = `No search index (${state.reason}): searches read every file`;
    if (page.box) page.box.placeholder = building ? `Indexing… ${state.files} files` : boxHint;
    if (building) setTimeout(watchIndex, 1000);
  }
  watchIndex();

  page.box?.addEventListener('input', () => {
    const text = page.box.value;
    page.box.value = '';
    open('files', text);
  });
  // A page opened at a match (fileUrl above) selects it once its file is in.
  const at = new URLSearchParams(location.hash.slice(1));
  if (page.fileUrl && at.has('line')) {
    const hit = { line: Number(at.get('line')), column: Number(at.get('column')) || 1, length: Number(at.get('length')) || 0 };
    const path = document.getElementById('editor')?.getAttribute('path');
    if (path) whenLoaded(path, () => selectHit(hit));
  }
  setMode('files');
  return { open, close };
}
