// The file browser's list follows the disk: the open folder's change feed, and on each change of a
// member (or a reset) the listing asked for again and laid over the rows in place, so that rows
// that stay keep their elements, the open file its mark and the list its scroll position.
'use strict';

// The feed of one folder at a time; `onChange` is called (at most one listing at a time, the
// changes that come meanwhile folded into one more) whenever that folder's members change.
function followFolder(eventsUrl, onChange) {
  let source = null;
  let dir = null;
  let running = false;
  let again = false;

  async function refresh() {
    if (running) {
      again = true;
      return;
    }
    running = true;
    try {
      do {
        again = false;
        await onChange(dir);
      } while (again);
    } finally {
      running = false;
    }
  }

  const isMember = (path) => typeof path === 'string' && path.slice(0, path.lastIndexOf('/') + 1) === (dir ? dir + '/' : '');

  return {
    watch(next) {
      if (!eventsUrl || next === dir) return;
      source?.close();
      dir = next;
      source = new EventSource(dir ? `${eventsUrl}?path=${encodeURIComponent(dir)}` : eventsUrl);
      source.addEventListener('change', (event) => {
        let change = null;
        try {
          change = JSON.parse(event.data);
        } catch {
          return;
        }
        if (isMember(change.path) || isMember(change.from)) refresh();
      });
      source.addEventListener('reset', refresh);
    },
  };
}

// Puts `rows` (in order) into `list`, moving only what is out of place and removing the rest.
function layRows(list, rows) {
  const wanted = new Set(rows);
  for (const child of [...list.children]) if (!wanted.has(child)) child.remove();
  rows.forEach((row, index) => {
    if (list.children[index] !== row) list.insertBefore(row, list.children[index] ?? null);
  });
}
