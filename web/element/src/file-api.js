// The file API's load and save, shared by both builds: the bytes of a file survive a round trip
// through the editor (line separator, byte-order mark), a file that is not UTF-8 text is never
// written back, and each save names the version it replaces ("if-match"), so a save over a file
// changed elsewhere is refused instead of winning silently. Each build passes in its own texts.

export const MAX_EDIT_BYTES = 32 * 1048576;
export const TOO_LARGE = 'This file is too large to edit here; use WebDAV at /dav/';
export const NOT_TEXT = 'This file is not UTF-8 text; it is shown read-only';

const BOM = [0xef, 0xbb, 0xbf];
const encoder = new TextEncoder();

// Thrown for a 412: the file was changed since this version was loaded or saved.
export class ConflictError extends Error {
  constructor(message) {
    super(message);
    this.conflict = true;
  }
}

export function fileUrl(apiUrl, path) {
  return `${apiUrl}?path=${encodeURIComponent(path)}`;
}

// The first separator found; a file without one is written with "\n".
export function lineSeparatorOf(text) {
  const at = text.search(/[\r\n]/);
  if (at < 0 || text[at] === '\n') return '\n';
  return text[at + 1] === '\n' ? '\r\n' : '\r';
}

const hasBom = (bytes) => bytes.length >= 3 && BOM.every((b, i) => bytes[i] === b);

// What a file's bytes become in the editor. `text` always has "\n" line ends (as the editor keeps
// them); `readOnly` is the reason the text must not be saved, or empty.
export function decodeFile(bytes) {
  const bom = hasBom(bytes);
  const body = bom ? bytes.subarray(3) : bytes;
  let text;
  let readOnly = '';
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(body);
    if (text.includes('\0')) readOnly = NOT_TEXT;
  } catch {
    text = new TextDecoder('utf-8', { ignoreBOM: true }).decode(body);
    readOnly = NOT_TEXT;
  }
  const separator = lineSeparatorOf(text);
  if (separator !== '\n') text = text.split(separator).join('\n');
  return { text, bom, separator, readOnly };
}

// The bytes a text is saved as, in the form the file was loaded in.
export function encodeFile(text, { bom = false, separator = '\n' } = {}) {
  const body = encoder.encode(separator === '\n' ? text : text.split('\n').join(separator));
  if (!bom) return body;
  const bytes = new Uint8Array(body.length + 3);
  bytes.set(BOM);
  bytes.set(body, 3);
  return bytes;
}

// The body, at most `limit` bytes; null once it is longer.
async function readLimited(res, limit) {
  if (!res.body) return new Uint8Array(await res.arrayBuffer());
  const reader = res.body.getReader();
  const chunks = [];
  let size = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    size += value.length;
    if (size > limit) {
      reader.cancel().catch(() => {});
      return null;
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(size);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.length;
  }
  return bytes;
}

// A refusal as an Error: the build's own message, and `reason`, the server's plain-text answer
// (or the status text) for a page to show.
async function refusal(res, message) {
  const body = (await res.text().catch(() => '')).trim();
  const error = new Error(message(res, body));
  error.reason = body || res.statusText || `HTTP ${res.status}`;
  return error;
}

// Loads a file: null when it does not exist (404), else { bytes, etag } plus what decodeFile gives.
// `messages.loadFailed(res, body)` words a refused load; a file over 32 MiB is refused by its
// length before its body is read.
export async function loadFileBytes(apiUrl, path, { headers = {}, messages }) {
  const res = await fetch(fileUrl(apiUrl, path), { headers });
  if (res.status === 404) return null;
  if (!res.ok) throw await refusal(res, messages.loadFailed);
  const length = Number(res.headers.get('content-length'));
  const bytes = length > MAX_EDIT_BYTES ? null : await readLimited(res, MAX_EDIT_BYTES);
  if (bytes === null) {
    if (!res.bodyUsed) res.body?.cancel().catch(() => {});
    throw Object.assign(new Error(TOO_LARGE), { reason: TOO_LARGE });
  }
  return { bytes, etag: res.headers.get('etag'), ...decodeFile(bytes) };
}

// The precondition of a save: the version it replaces, or that the file must not exist yet.
// Nothing for an overwrite the user asked for, or when the server gave no version.
export function saveConditions({ etag = null, exists = true, force = false }) {
  if (force) return {};
  if (!exists) return { 'If-None-Match': '*' };
  return etag ? { 'If-Match': etag } : {};
}

// Saves `bytes`; resolves to the new etag. A 412 throws ConflictError with `messages.conflict`;
// another refusal throws with `messages.saveFailed(res, body)`.
export async function saveFileBytes(apiUrl, path, bytes, { conditions = {}, messages }) {
  const res = await fetch(fileUrl(apiUrl, path), {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain', ...conditions },
    body: bytes,
  });
  if (res.status === 412) throw new ConflictError(messages.conflict);
  if (!res.ok) throw await refusal(res, messages.saveFailed);
  return res.headers.get('etag');
}
