// What a file's path decides: the editor mode, whether the preview applies, and the MIME type
// given to the file service for a new file.

// The text after the last "." lower-cased; a path without a dot gives the whole path.
export function extensionOf(path) {
  const text = String(path ?? '');
  return text.slice(text.lastIndexOf('.') + 1).toLowerCase();
}

const modes = {
  md: 'markdown',
  markdown: 'markdown',
  html: 'htmlmixed',
  htm: 'htmlmixed',
  go: 'go',
  v: 'go',
  rs: 'rust',
  css: 'css',
  yaml: 'yaml',
  yml: 'yaml',
  toml: 'toml',
  json: { name: 'javascript', json: true },
  js: 'javascript',
  jsx: 'javascript',
  ts: 'javascript',
  tsx: 'javascript',
};

export function languageMode(path) {
  return modes[extensionOf(path)] ?? 'markdown';
}

export function isMarkdownPath(path) {
  const extension = extensionOf(path);
  return extension === 'md' || extension === 'markdown';
}

const mimeTypes = {
  md: 'text/markdown',
  markdown: 'text/markdown',
  html: 'text/html',
  htm: 'text/html',
  css: 'text/css',
  js: 'text/javascript',
  json: 'application/json',
  yaml: 'text/yaml',
  yml: 'text/yaml',
  toml: 'text/toml',
};

export function mimeType(path) {
  return mimeTypes[extensionOf(path)] ?? 'text/plain';
}

export function fileName(path) {
  const text = String(path ?? '');
  return text.slice(text.lastIndexOf('/') + 1);
}
