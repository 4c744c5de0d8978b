// The element's pure tables: path → editor mode, preview kind and MIME type; the look rule.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';

import { fileName, isMarkdownPath, languageMode, mimeType } from '../../web/element/src/modes.js';
import { resolveLook } from '../../web/element/src/theme.js';

describe('paths', () => {
  const cases = [
    // path, mode, markdown, mime type
    ['notes/a.md', 'markdown', true, 'text/markdown'],
    ['README.MD', 'markdown', true, 'text/markdown'],
    ['x.markdown', 'markdown', true, 'text/markdown'],
    ['backup.tar.gz', 'markdown', false, 'text/plain'],
    ['Makefile', 'markdown', false, 'text/plain'],
    ['dir.d/Makefile', 'markdown', false, 'text/plain'],
    ['page.htm', 'htmlmixed', false, 'text/html'],
    ['main.v', 'go', false, 'text/plain'],
    ['lib.rs', 'rust', false, 'text/plain'],
    ['a.ts', 'javascript', false, 'text/plain'],
    ['a.tsx', 'javascript', false, 'text/plain'],
    ['a.js', 'javascript', false, 'text/javascript'],
    ['conf.yml', 'yaml', false, 'text/yaml'],
    ['Cargo.toml', 'toml', false, 'text/toml'],
    ['data.json', { name: 'javascript', json: true }, false, 'application/json'],
    ['notes.txt', 'markdown', false, 'text/plain'],
  ];
  for (const [path, mode, markdown, type] of cases) {
    it(path, () => {
      assert.deepEqual(languageMode(path), mode);
      assert.equal(isMarkdownPath(path), markdown);
      assert.equal(mimeType(path), type);
    });
  }

  it('names a new file by the last segment', () => {
    assert.equal(fileName('journal/2024/today.md'), 'today.md');
    assert.equal(fileName('today.md'), 'today.md');
  });
});

describe('look', () => {
  const cases = [
    ['dark', { prefersDark: false, pageTheme: 'light' }, 'dark'],
    ['light', { prefersDark: true, pageTheme: 'dark' }, 'light'],
    ['auto', { prefersDark: true, pageTheme: 'light' }, 'dark'],  // the system preference wins
    ['auto', { prefersDark: false, pageTheme: 'dark' }, 'dark'],
    ['auto', { prefersDark: false, pageTheme: null }, 'light'],
    ['sepia', { prefersDark: false, pageTheme: 'light' }, 'light'],
  ];
  for (const [theme, page, look] of cases) {
    it(`${theme} with ${JSON.stringify(page)} is ${look}`, () => assert.equal(resolveLook(theme, page), look));
  }
});
