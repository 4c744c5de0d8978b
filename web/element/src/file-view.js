// What a file that is no text shows in place of the editor, shared by both builds: a picture as
// itself, anything else by its name and size with a link that downloads it. Both come through
// WebDAV, as the preview's pictures do.
import { extensionOf } from './modes.js';
import { fileAddress } from './note-links.js';

const PICTURES = new Set(['png', 'jpg', 'jpeg', 'gif', 'webp', 'svg']);
export const PICTURE = 'A picture: shown, not edited';

export const isPicturePath = (path) => PICTURES.has(extensionOf(path));

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / 1048576).toFixed(1)} MB`;
}

// `kind` is 'picture' or 'binary'.
export function fillFileView(view, { kind, path, size }) {
  const name = path.split('/').pop();
  if (kind === 'picture') {
    const img = document.createElement('img');
    img.src = fileAddress(path);
    img.alt = name;
    view.replaceChildren(img);
    return;
  }
  const title = document.createElement('p');
  title.className = 'file-view-name';
  title.textContent = name;
  const detail = document.createElement('p');
  detail.textContent = `${formatSize(size)}, not text`;
  const link = document.createElement('a');
  link.href = fileAddress(path);
  link.download = name;
  link.textContent = `Download ${name}`;
  view.replaceChildren(title, detail, link);
}
