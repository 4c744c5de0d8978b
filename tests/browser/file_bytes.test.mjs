// A file's bytes through the editor and back, and the precondition each save sends.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { LATIN1, NOT_TEXT, decodeFile, encodeFile, saveConditions } from '../../web/element/src/file-api.js';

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
    // Not UTF-8: Windows-1252 text when every byte is a character of it, else no text at all.
    ['Latin-1', bytes([0x52, 0xe9, 0x73, 0x75, 0x6d, 0xe9, 0x0d, 0x0a, 0x80]), 'Résumé\n€', '\r\n', false, LATIN1],
    ['a cut UTF-8 sequence reads as Latin-1', bytes([0xc3]), 'Ã', '\n', false, LATIN1],
    ['NUL', bytes('a\0b'), '', '\n', false, NOT_TEXT, true],
    ['a PNG', bytes([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), '', '\n', false, NOT_TEXT, true],
    ['a byte Windows-1252 leaves undefined', bytes([0x61, 0x81]), '', '\n', false, NOT_TEXT, true],
    ['not UTF-8 after a BOM', bytes([0xef, 0xbb, 0xbf, 0xe9]), '', '\n', true, NOT_TEXT, true],
  ];
  for (const [name, data, text, separator, bom, readOnly, binary = false] of cases) {
    it(`${name}: reads as the editor keeps it and writes back the same bytes`, () => {
      const decoded = decodeFile(new Uint8Array(data));
      assert.deepEqual(decoded, { text, separator, bom, readOnly, binary });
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
