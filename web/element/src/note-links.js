// Links, images and headings of a note's preview, shared by both builds. A relative address is
// taken from the note's folder and must stay inside the content directory; anything else (another
// host, a path of the server, "..", a scheme) is left as written. Images and media load through
// WebDAV, which sends a file's bytes with its media type, under the same access checks as the file
// API. A link to a note or folder becomes an "open-link" event for the page; "#anchor" scrolls the
// preview; an http(s) link opens in a new tab.

export const FILE_BASE = '/dav/';

const SCHEME = /^[a-z][a-z0-9+.-]*:/i;
const MEDIA = new Set(['IMG', 'VIDEO', 'AUDIO', 'SOURCE']);

function decoded(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// { path, hash, folder } for an address inside the content directory, relative to `notePath`;
// null for everything else. An empty path is the root folder.
export function resolveNoteLink(notePath, href) {
  if (typeof href !== 'string') return null;
  const address = href.trim();
  if (address === '' || address.startsWith('/') || address.startsWith('\\') || SCHEME.test(address)) return null;
  const hashAt = address.indexOf('#');
  const hash = hashAt < 0 ? '' : (decoded(address.slice(hashAt + 1)) ?? address.slice(hashAt + 1));
  let rest = hashAt < 0 ? address : address.slice(0, hashAt);
  const queryAt = rest.indexOf('?');
  if (queryAt >= 0) rest = rest.slice(0, queryAt);
  if (rest === '') return { path: String(notePath ?? ''), hash, folder: false };
  const parts = String(notePath ?? '').split('/').slice(0, -1);
  for (const raw of rest.split('/')) {
    const segment = decoded(raw);
    if (segment === null || segment.includes('/') || segment.includes('\0')) return null;
    if (segment === '' || segment === '.') continue;
    if (segment === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else {
      parts.push(segment);
    }
  }
  const folder = /(^|\/)(\.\.?)?$/.test(rest);
  return { path: parts.join('/'), hash, folder };
}

export function fileAddress(path) {
  return FILE_BASE + path.split('/').map(encodeURIComponent).join('/');
}

// Heading ids as the usual Markdown hosts make them: lower case, punctuation dropped, spaces as
// "-", a repeated one numbered ("notes", "notes-1").
export function slug(text) {
  return text.trim().toLowerCase().replace(/[^\p{L}\p{N}\s_-]/gu, '').replace(/\s/g, '-');
}

// The render being sanitised; the hook below acts only while one is.
let current = null;
const hooked = new WeakSet();

function rewrite(node) {
  if (!current || node.nodeType !== 1) return;
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    const href = node.getAttribute('href');
    if (/^https?:/i.test(href.trim())) {
      node.setAttribute('target', '_blank');
      node.setAttribute('rel', 'noopener noreferrer');
      return;
    }
    const link = resolveNoteLink(current.notePath, href);
    if (!link) return;
    node.setAttribute('data-note-path', link.path);
    node.setAttribute('data-note-hash', link.hash);
    if (link.folder) node.setAttribute('data-note-folder', 'true');
    return;
  }
  if (!MEDIA.has(node.tagName)) return;
  for (const name of ['src', 'poster']) {
    if (!node.hasAttribute(name)) continue;
    const link = resolveNoteLink(current.notePath, node.getAttribute(name));
    if (!link || link.folder || link.path === '' || node.getAttribute(name).trim().startsWith('#')) continue;
    const url = fileAddress(link.path);
    // A missing image is asked for once: later renders show its text without a request.
    if (current.missing.has(url)) {
      node.removeAttribute(name);
      node.setAttribute('data-missing', url);
    } else {
      node.setAttribute(name, url);
    }
  }
}

// Runs `sanitize` (a DOMPurify call of the build's own DOMPurify) with the note's addresses rewritten.
export function withNoteLinks(DOMPurify, { notePath, missing }, sanitize) {
  if (!hooked.has(DOMPurify)) {
    hooked.add(DOMPurify);
    DOMPurify.addHook('afterSanitizeAttributes', rewrite);
  }
  current = { notePath, missing };
  try {
    return sanitize();
  } finally {
    current = null;
  }
}

function missingText(img) {
  const span = document.createElement('span');
  span.className = 'missing-image';
  span.textContent = img.getAttribute('alt') || '';
  span.title = `Not found: ${img.getAttribute('data-missing') ?? img.getAttribute('src') ?? ''}`;
  return span;
}

// After a render: `fresh` are the nodes that got new content; ids go on every heading, in order,
// so a heading keeps its id however the text around it is split.
export function finishPreview(box, fresh) {
  for (const root of fresh) for (const img of root.querySelectorAll('img[data-missing]')) img.replaceWith(missingText(img));
  const seen = new Map();
  for (const heading of box.querySelectorAll('h1, h2, h3, h4, h5, h6')) {
    const base = slug(heading.textContent);
    const count = seen.get(base) ?? 0;
    seen.set(base, count + 1);
    const id = count === 0 ? base : `${base}-${count}`;
    if (heading.id !== id) heading.id = id;
  }
}

// Scrolls the preview box to the heading `hash` names; false when there is none.
export function scrollToAnchor(box, hash) {
  const wanted = [hash, slug(hash)];
  const heading = [...box.querySelectorAll('[id]')].find((node) => wanted.includes(node.id));
  if (!heading) return false;
  box.scrollTop += heading.getBoundingClientRect().top - box.getBoundingClientRect().top;
  return true;
}

// Clicks and failed images in the preview box of `host` (the element). `missing` is the element's
// set of image addresses found missing.
export function wirePreviewLinks(box, host, missing) {
  box.addEventListener('error', (event) => {
    const img = event.target;
    if (img.tagName !== 'IMG' || !(img.getAttribute('src') ?? '').startsWith(FILE_BASE)) return;
    missing.add(img.getAttribute('src'));
    img.setAttribute('data-missing', img.getAttribute('src'));
    img.replaceWith(missingText(img));
  }, true);
  box.addEventListener('click', (event) => {
    const link = event.target.closest?.('a[data-note-path]');
    if (!link || !box.contains(link)) return;
    event.preventDefault();
    const path = link.getAttribute('data-note-path');
    const hash = link.getAttribute('data-note-hash') ?? '';
    if (path === host.path && hash) {
      scrollToAnchor(box, hash);
      return;
    }
    host.dispatchEvent(new CustomEvent('open-link', {
      detail: { path, hash, folder: link.getAttribute('data-note-folder') === 'true' },
    }));
  });
}
