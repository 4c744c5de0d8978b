// Follows the open file on disk through the server's change feed (the feed of the file's folder):
// a DiskWatch hears 'changed' when the file may differ from what the editor was given (a change, or
// a reset after which nothing is known), 'deleted' when its name is gone (removed, moved away, or its
// folder removed); a DiskFollow decides what that means for the element. Both builds use them, only
// when given the feed's URL.
import { fileUrl, loadFileBytes } from './file-api.js';

export function folderOf(path) {
  const slash = path.lastIndexOf('/');
  return slash < 0 ? '' : path.slice(0, slash);
}

export function feedUrl(eventsUrl, dir) {
  return dir ? `${eventsUrl}?path=${encodeURIComponent(dir)}` : eventsUrl;
}

// What a change event means for the file at `path`: 'changed', 'deleted' or null (another file).
export function meaningFor(path, change) {
  if (!change || typeof change.path !== 'string') return null;
  if (change.path === path) return change.kind === 'deleted' ? 'deleted' : 'changed';
  if (change.kind === 'moved' && (change.from === path || path.startsWith(change.from + '/'))) return 'deleted';
  if (change.kind === 'deleted' && change.is_dir && path.startsWith(change.path + '/')) return 'deleted';
  return null;
}

// The file's version on disk now: { etag }, { gone: true } when it does not exist, null when the
// server cannot say (a network error, a refusal, no tag).
export async function diskVersion(fileUrl) {
  const res = await fetch(fileUrl, { method: 'HEAD' }).catch(() => null);
  if (!res) return null;
  if (res.status === 404) return { gone: true };
  const etag = res.ok ? res.headers.get('etag') : null;
  return etag ? { etag } : null;
}

export class DiskWatch {
  constructor(onChange) {
    this._onChange = onChange;
    this._source = null;
    this._url = '';
    this._path = '';
  }

  // Follows `path` through the feed at `eventsUrl`; an empty URL or path follows nothing.
  follow(eventsUrl, path) {
    this._path = path;
    const url = eventsUrl && path ? feedUrl(eventsUrl, folderOf(path)) : '';
    if (url === this._url) return;
    this.stop();
    this._url = url;
    if (!url) return;
    const source = new EventSource(url);
    source.addEventListener('change', (event) => {
      let change = null;
      try {
        change = JSON.parse(event.data);
      } catch {
        return;
      }
      const meaning = meaningFor(this._path, change);
      if (meaning) this._onChange(meaning);
    });
    source.addEventListener('reset', () => this._onChange('changed'));
    this._source = source;
  }

  stop() {
    this._source?.close();
    this._source = null;
    this._url = '';
  }
}

// What both elements do when their file changes on disk. The element (`host`) gives:
//   followed()      a token naming the file it holds (compared after each wait), null for none
//   apiUrl, path    where the file is in the file API
//   busy()          whether a load or save runs (a change seen meanwhile is looked at after it)
//   file            its record of the loaded file ({ etag, exists, ... })
//   isDirty(), conflicted()
//   codeMirror()    the editor, whose cursor and scroll a reload keeps
//   loadFile()      loads the file again
//   diskChanged(path), diskDeleted(path), diskReloaded(path)   what it shows or tells the page
// The same version as the element's (its own save) is nothing; a clean editor reloads where it was;
// over edits the element is told, and the user chooses Reload, Keep mine or Compare.
export class DiskFollow {
  constructor(host) {
    this._host = host;
    this._watch = new DiskWatch(() => this.check());
    this._waiting = false;
    // The version on disk the edits have not seen, adopted by Keep mine.
    this._etag = null;
  }

  follow(eventsUrl, path) { this._watch.follow(eventsUrl, path); }
  stop() { this._watch.stop(); }

  // A load or save ended: a change seen while it ran is looked at now.
  idle() {
    if (!this._waiting) return;
    this._waiting = false;
    this.check();
  }

  async check() {
    const host = this._host;
    const token = host.followed();
    if (token === null) return;
    if (host.busy()) {
      this._waiting = true;
      return;
    }
    const { path } = host;
    const version = await diskVersion(fileUrl(host.apiUrl, path));
    if (!version || token !== host.followed()) return;
    if (host.busy()) {
      this._waiting = true;
      return;
    }
    const { file } = host;
    if (version.gone) {
      if (!file.exists) return;
      // Saved again, it is created anew.
      Object.assign(file, { etag: null, exists: false });
      host.diskDeleted(path);
      return;
    }
    if (file.exists && version.etag === file.etag) return;
    if (host.isDirty() || host.conflicted()) {
      this._etag = version.etag;
      host.diskChanged(path);
      return;
    }
    await this.reload();
    if (token === host.followed()) host.diskReloaded(path);
  }

  // Reload: the file as it is now, the cursor and scroll kept where the text allows.
  async reload() {
    const host = this._host;
    const editor = host.codeMirror();
    const cursor = editor?.getCursor();
    const scroll = editor?.getScrollInfo();
    this._etag = null;
    await host.loadFile();
    if (!editor || host.codeMirror() !== editor) return;
    editor.setCursor(cursor);  // CodeMirror clips it to the new text
    editor.scrollTo(scroll.left, scroll.top);
  }

  // Keep mine: the edits stay, and the next save replaces the version on disk.
  keepMine() {
    if (this._etag) Object.assign(this._host.file, { etag: this._etag, exists: true });
    this._etag = null;
  }

  // Compare: the file's text on disk now, null when it does not exist.
  async diskText(messages) {
    const loaded = await loadFileBytes(this._host.apiUrl, this._host.path, { messages });
    return loaded === null ? null : loaded.text;
  }
}
