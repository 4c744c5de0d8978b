// A file's bytes through the editor and back, and the precondition each save sends.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { NOT_TEXT, decodeFile, encodeFile, saveConditions } from '../../web/element/src/file-api.js';

const bytes = (...parts) => Buffer.concat(parts.map((p) => (typeof p === 'string' ? Buffer.from(p, 'utf8') : Buffer.from(p))));

describe('decoding and encoding', () => {
  const cases = [
    // name, bytes, editor text, separator, bom, read-only
    ['LF', bytes('a\nb\n'), 'a\nb\n', '\n', false, ''],
    ['CRLF', bytes('a\r\nb\r\n'), 'a\nb\n', '\r\n', false, ''],
    ['CR', bytes('a\rb'), 'a\nb', '\r', false, ''],
    ['no line end', bytes('ab'), 'ab', '\n', false, ''],
    ['BOM', bytes([0xef, 0xbb, 0xbf], 'a\r\nb'), 'a\nb', '\r\n', true, ''],
    ['a BOM inside the text stays text', bytes('a\uFEFF'), 'a\uFEFF', '\n', false, ''],
    ['Latin-1', bytes([0x63, 0x61, 0x66, 0xe9]), 'caf\uFFFD', '\n', false, NOT_TEXT],
    ['NUL', bytes('a\0b'), 'a\0b', '\n', false, NOT_TEXT],
    ['cut UTF-8 sequence', bytes([0xc3]), '\uFFFD', '\n', false, NOT_TEXT],
  ];
  for (const [name, data, text, separator, bom, readOnly] of cases) {
    it(`${name}: reads as the editor keeps it and writes back the same bytes`, () => {
      const decoded = decodeFile(new Uint8Array(data));
      assert.deepEqual(decoded, { text, separator, bom, readOnly });
      if (!readOnly) assert.deepEqual(Buffer.from(encodeFile(decoded.text, decoded)), data);
    });
  }

  it('writes an edit with the file\'s own separator and BOM', () => {
    const file = decodeFile(new Uint8Array(bytes([0xef, 0xbb, 0xbf], 'a\r\nb')));
    assert.deepEqual(Buffer.from(encodeFile('a\nb\nc', file)), bytes([0xef, 0xbb, 0xbf], 'a\r\nb\r\nc'));
  });
});

describe('save preconditions', () => {
  const cases = [
    [{ etag: '"v1"', exists: true }, { 'If-Match': '"v1"' }],
    [{ etag: null, exists: false }, { 'If-None-Match': '*' }],
    [{ etag: '"v1"', exists: true, force: true }, {}],
    [{ etag: null, exists: false, force: true }, {}],
    [{ etag: null, exists: true }, {}],
  ];
  for (const [file, headers] of cases) {
    it(`${JSON.stringify(file)} sends ${JSON.stringify(headers)}`, () => assert.deepEqual(saveConditions(file), headers));
  }
});
