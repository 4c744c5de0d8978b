// Follows the open file on disk through the server's change feed (the feed of the file's folder):
// `onChange` hears 'changed' when the file may differ from what the editor was given (a change, or
// a reset after which nothing is known), 'deleted' when its name is gone (removed, moved away, or its
// folder removed). Both builds use it, only when given the feed's URL.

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
