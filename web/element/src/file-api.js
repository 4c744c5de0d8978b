// The file API's load and save, shared by both builds: the bytes of a file survive a round trip
// through the editor (line separator, byte-order mark), a file that is not UTF-8 text is never
// written back, and each save names the version it replaces ("if-match"), so a save over a file
// changed elsewhere is refused instead of winning silently. Each build passes in its own texts.

export const MAX_EDIT_BYTES = 32 * 1048576;
export const TOO_LARGE = 'This file is too large to edit here; use WebDAV at /dav/';
export const NOT_TEXT = 'This file is not text; it is not shown as text';
export const LATIN1 = 'This file is not UTF-8; it is shown as Latin-1 (Windows-1252), read-only';

const BOM = [0xef, 0xbb, 0xbf];
const encoder = new TextEncoder();

// A request that never got an answer (the server stopped, the network is down): `network` set.
export const UNREACHABLE = 'Cannot reach the server';

async function send(url, init) {
  try {
    return await fetch(url, init);
  } catch (err) {
    throw Object.assign(new Error(UNREACHABLE, { cause: err }), { reason: UNREACHABLE, network: true });
  }
}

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

// Windows-1252 (what "Latin-1" files hold in practice): ISO-8859-1 but for 0x80-0x9F. The five
// bytes it leaves undefined (here 0), DEL, and a control character other than a tab, a line end or
// a form feed make a file that is not UTF-8 binary rather than Latin-1 text.
const CP1252_HIGH = [0x20ac, 0, 0x201a, 0x192, 0x201e, 0x2026, 0x2020, 0x2021, 0x2c6, 0x2030, 0x160, 0x2039, 0x152, 0, 0x17d, 0,
  0, 0x2018, 0x2019, 0x201c, 0x201d, 0x2022, 0x2013, 0x2014, 0x2dc, 0x2122, 0x161, 0x203a, 0x153, 0, 0x17e, 0x178];
const cp1252Char = (b) => (b >= 0x80 && b < 0xa0 ? CP1252_HIGH[b - 0x80] : b);
const isLatin1Text = (bytes) => bytes.every((b) => (b < 0x20 ? b === 9 || b === 10 || b === 12 || b === 13 : b !== 0x7f && cp1252Char(b) !== 0));

function decodeLatin1(bytes) {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...Array.from(bytes.subarray(i, i + 0x8000), cp1252Char));
  return text;
}

// What a file's bytes become in the editor. `text` always has "\n" line ends (as the editor keeps
// them); `readOnly` is the reason the text must not be saved, or empty; `binary` is set for a file
// that is no text at all (its text is then empty, never shown as garbage).
export function decodeFile(bytes) {
  const bom = hasBom(bytes);
  const body = bom ? bytes.subarray(3) : bytes;
  let text;
  let readOnly = '';
  try {
    text = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(body);
  } catch {
    text = null;
  }
  if (text === null && !bom && isLatin1Text(body)) {
    text = decodeLatin1(body);
    readOnly = LATIN1;
  }
  if (text === null || text.includes('\0')) return { text: '', bom, separator: '\n', readOnly: NOT_TEXT, binary: true };
  const separator = lineSeparatorOf(text);
  if (separator !== '\n') text = text.split(separator).join('\n');
  return { text, bom, separator, readOnly, binary: false };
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
  const res = await send(fileUrl(apiUrl, path), { headers });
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
  const res = await send(fileUrl(apiUrl, path), {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain', ...conditions },
    body: bytes,
  });
  if (res.status === 412) throw new ConflictError(messages.conflict);
  if (!res.ok) throw await refusal(res, messages.saveFailed);
  return res.headers.get('etag');
}
