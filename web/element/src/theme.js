// Light or dark look, and the element's own stylesheet for each.

// `prefersDark` and `pageTheme` stand for the browser preference and the page's data-bs-theme.
export function resolveLook(theme, { prefersDark, pageTheme }) {
  if (theme === 'dark') return 'dark';
  if (theme === 'light') return 'light';
  return prefersDark || pageTheme === 'dark' ? 'dark' : 'light';
}

// Read afresh each time: the look is not watched, only resolved when the element builds.
export function currentLook(theme) {
  return resolveLook(theme, {
    prefersDark: window.matchMedia('(prefers-color-scheme: dark)').matches,
    pageTheme: document.documentElement.getAttribute('data-bs-theme'),
  });
}

const palettes = {
  light: { ground: '#fff', text: '#333', rule: '#ddd', code: '#f5f5f5', quoteRule: '#ddd', quote: '#666', link: '#0366d6', error: '#b02a37' },
  dark: { ground: '#1e1e1e', text: '#d4d4d4', rule: '#444', code: '#2d2d2d', quoteRule: '#555', quote: '#aaa', link: '#6cb6ff', error: '#ff8a8a' },
};

export function elementCss(look) {
  const p = palettes[look];
  return `
:host { display: block; width: 100%; height: 100%; }
.editor-container { display: flex; flex-direction: row; width: 100%; height: 100%; overflow: hidden; }
.editor-pane { flex: 1 1 0; min-width: 0; height: 100%; }
.editor-pane .CodeMirror { height: 100%; font-family: 'Fira Code', 'Monaco', 'Menlo', monospace; font-size: 14px; }
/* Contained and on a layer of its own, so that a typed key never lays out or paints a large preview again. */
.preview-pane { flex: 1 1 0; min-width: 0; height: 100%; box-sizing: border-box; padding: 1rem; overflow: auto;
  background: ${p.ground}; color: ${p.text}; border-left: 1px solid ${p.rule}; contain: strict; will-change: transform; }
/* Read to screen readers with the editor's text area, not shown. */
.exit-hint { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
.preview-pane.hidden, .editor-pane.hidden, .file-view.hidden { display: none; }
.file-view { flex: 1 1 0; min-width: 0; height: 100%; box-sizing: border-box; padding: 1rem; overflow: auto;
  background: ${p.ground}; color: ${p.text}; }
.file-view img { max-width: 100%; }
.file-view a { color: ${p.link}; }
.file-view-name { font-weight: 600; }
/* The parts of a long preview: those out of view are skipped by layout and paint. */
.preview-pane > .preview-part { content-visibility: auto; contain-intrinsic-size: auto 1500px; }
.preview-pane > .preview-part > :last-child { margin-bottom: 0; }
.preview-pane h1, .preview-pane h2, .preview-pane h3 { margin-top: 1em; margin-bottom: 0.5em; }
.preview-pane pre { background: ${p.code}; border-radius: 4px; padding: 0.75em; overflow-x: auto; }
.preview-pane code { font-family: 'Fira Code', monospace; }
.preview-pane blockquote { margin: 0; padding-left: 1em; border-left: 4px solid ${p.quoteRule}; color: ${p.quote}; }
.preview-pane table { width: 100%; border-collapse: collapse; }
.preview-pane th, .preview-pane td { padding: 8px; border: 1px solid ${p.rule}; }
.preview-pane a { color: ${p.link}; }
.preview-pane img, .preview-pane video { max-width: 100%; }
.preview-pane .missing-image { font-style: italic; color: ${p.quote}; }
.preview-pane .mermaid { text-align: center; margin-bottom: 1rem; }
.preview-pane .mermaid svg { max-width: 100%; }
.preview-pane .mermaid-error { color: ${p.error}; font-size: 0.8rem; text-align: left; }
/* A phone has no room for two columns: the preview goes under the editor. */
@media (max-width: 576px) {
  .editor-container { flex-direction: column; }
  .editor-pane, .preview-pane { height: auto; min-height: 0; }
  .preview-pane { border-left: none; border-top: 1px solid ${p.rule}; }
}
`;
}
