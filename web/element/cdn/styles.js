import { themeContrastCss } from '../src/contrast.js';

// The element's own stylesheet for the light and the dark look (a Bootstrap 5 palette). The status
// texts are darkened (light) or lightened (dark) just enough to be read on the bar (WCAG AA, 4.5:1).

const palettes = {
  light: {
    ground: '#ffffff', bar: '#f8f9fa', menu: '#ffffff', border: '#dee2e6',
    button: '#ffffff', buttonHover: '#e9ecef', buttonPressed: '#dee2e6', text: '#212529', muted: '#636b73',
    itemHover: '#e9ecef', code: '#f8f9fa', highlighted: '#f6f8fa', diagram: '#ffffff', diagramError: '#f8d7da',
    error: '#c52a3a', success: '#157347', dirty: '#856404', added: '#d1e7dd', removed: '#f8d7da',
  },
  dark: {
    ground: '#212529', bar: '#343a40', menu: '#343a40', border: '#495057',
    button: '#495057', buttonHover: '#5a6268', buttonPressed: '#6c757d', text: '#ffffff', muted: '#adb5bd',
    itemHover: '#495057', code: '#343a40', highlighted: '#0d1117', diagram: '#1e1e1e', diagramError: '#2c1215',
    error: '#f0838f', success: '#4cb782', dirty: '#ffc107', added: '#0f3d2a', removed: '#4a1c22',
  },
};

const font = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif';
const monospace = 'ui-monospace, SFMono-Regular, "SF Mono", Menlo, Consolas, "Liberation Mono", monospace';

function controlsCss(p) {
  return `
:host { display: block; position: relative; font-family: ${font}; }
.editor-container { display: flex; flex-direction: column; height: 100%; background: ${p.ground};
  border: 1px solid var(--bs-border-color, ${p.border}); box-sizing: border-box; }
.toolbar { display: flex; align-items: center; gap: 4px; padding: 4px 8px; background: ${p.bar};
  border-bottom: 1px solid var(--bs-border-color, ${p.border}); flex-wrap: wrap; }
.toolbar-group { display: flex; gap: 4px; position: relative; }
.toolbar-separator { width: 1px; height: 20px; background: ${p.border}; margin: 0 4px; }
.toolbar button { padding: 3px 10px; font: inherit; font-size: 13px; cursor: pointer; border-radius: 4px;
  background: ${p.button}; color: ${p.text}; border: 1px solid ${p.border}; }
.toolbar button:hover { background: ${p.buttonHover}; }
.toolbar button:active { background: ${p.buttonPressed}; }
.toolbar button.primary { background: #0d6efd; border-color: #0d6efd; color: #ffffff; }
.toolbar button.primary:hover { background: #0b5ed7; border-color: #0a58ca; }
.toolbar button.active { background: #0d6efd; border-color: #0d6efd; color: #ffffff; }
.toolbar button.recording { background: #dc3545; border-color: #dc3545; color: #ffffff; animation: pulse 1.5s infinite; }
.toolbar button.recording:hover { background: #bb2d3b; border-color: #b02a37; }
.voice-dropdown-content { display: none; position: absolute; top: 100%; left: 0; z-index: 1000; min-width: 140px;
  background: ${p.menu}; border: 1px solid ${p.border}; border-radius: 4px; padding: 4px 0;
  box-shadow: 0 4px 12px rgba(0, 0, 0, 0.15); }
.voice-dropdown-content.show { display: block; }
.toolbar .voice-dropdown-item { display: block; width: 100%; text-align: left; border: none; border-radius: 0;
  background: transparent; color: ${p.text}; }
.toolbar .voice-dropdown-item:hover { background: ${p.itemHover}; }
.toolbar .voice-dropdown-item.active { background: #0d6efd; color: #ffffff; }
/* Of fixed height and contained: its texts change on every key, and must not lay the preview out again. */
.status-bar { display: flex; justify-content: space-between; padding: 2px 8px; font-size: 12px; color: ${p.muted};
  background: ${p.bar}; border-top: 1px solid var(--bs-border-color, ${p.border});
  box-sizing: border-box; height: 23px; line-height: 18px; flex: 0 0 auto; contain: strict; will-change: transform; }
.status-item { display: flex; align-items: center; gap: 8px; }
.dirty-indicator { color: ${p.dirty}; font-weight: bold; }
.error-indicator { color: ${p.error}; }
.success-indicator { color: ${p.success}; }
.status-notice { display: inline-flex; align-items: center; gap: 4px; color: ${p.text}; }
.status-notice .conflict-action, .status-notice .disk-action { display: none; padding: 0 6px; font: inherit; cursor: pointer; border-radius: 3px;
  background: ${p.button}; color: ${p.text}; border: 1px solid ${p.border}; }
.status-notice.conflict .conflict-action, .status-notice.disk .disk-action { display: inline-block; }
.disk-compare { width: min(90vw, 60rem); max-width: 100%; background: ${p.ground}; color: ${p.text};
  border: 1px solid ${p.border}; border-radius: 4px; font-size: 13px; }
.disk-compare h2 { font-size: 14px; margin: 0 0 8px; }
.disk-compare pre { white-space: pre-wrap; word-break: break-word; font-family: ${monospace}; font-size: 12px;
  max-height: 60vh; overflow: auto; margin: 0 0 8px; padding: 6px; border: 1px solid ${p.border}; }
.disk-compare ins, .disk-compare del { display: block; text-decoration: none; }
.disk-compare ins { background: ${p.added}; }
.disk-compare del { background: ${p.removed}; }
.disk-compare button { font: inherit; cursor: pointer; border-radius: 4px; padding: 3px 10px;
  background: ${p.button}; color: ${p.text}; border: 1px solid ${p.border}; }
.voice-status { display: none; align-items: center; gap: 4px; color: ${p.error}; }
.voice-status.active { display: inline-flex; }
.voice-dot { width: 8px; height: 8px; border-radius: 50%; background: #dc3545; animation: pulse 1.5s infinite; }
@keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.7; } }
.context-menu { display: none; position: absolute; z-index: 10000; min-width: 160px; padding: 4px 0;
  background: ${p.menu}; border: 1px solid ${p.border}; border-radius: 4px; box-shadow: 0 4px 12px rgba(0, 0, 0, 0.15); }
.context-menu.show { display: block; }
.context-menu-item { padding: 4px 16px; font-size: 13px; cursor: pointer; color: ${p.text}; }
.context-menu-item:hover { background: ${p.itemHover}; }
.context-menu-divider { height: 1px; margin: 4px 0; background: ${p.border}; }
.context-menu-header { padding: 4px 16px; font-size: 11px; font-weight: bold; text-transform: uppercase; color: ${p.muted}; }
`;
}

function layoutCss(p) {
  return `
.main-content { display: flex; flex-direction: row; flex: 1 1 0; min-height: 0; contain: strict; }
.editor-wrapper { flex: 1 1 0; min-width: 0; height: 100%; overflow: hidden; contain: strict; }
.main-content.editor-only .preview { display: none; }
/* A picture or a binary file shows in the file view, in place of the editor and the preview. */
.file-view { display: none; flex: 1 1 0; min-width: 0; padding: 1rem; overflow: auto; }
.main-content.file-shown > .file-view { display: block; }
.main-content.file-shown > :not(.file-view) { display: none; }
.file-view img { max-width: 100%; }
.file-view-name { font-weight: 600; }
.main-content.split .editor-wrapper { border-right: 1px solid ${p.border}; }
/* Contained and on a layer of its own: a change elsewhere (a status text, a typed key) never lays out
   or paints a large preview again. */
.preview { flex: 1 1 0; min-width: 0; height: 100%; box-sizing: border-box; padding: 1rem; overflow: auto;
  background: ${p.ground}; color: ${p.text}; contain: strict; will-change: transform; }
.loading { padding: 1rem; color: ${p.muted}; }
.editor-wrapper .CodeMirror { height: 100%; font-size: 14px; }
/* A phone has no room for two columns: the preview goes under the editor. */
@media (max-width: 576px) {
  .main-content { flex-direction: column; }
  .main-content.split .editor-wrapper { border-right: none; border-bottom: 1px solid ${p.border}; }
  .editor-wrapper, .preview { height: auto; min-height: 0; }
}
`;
}

function previewCss(p) {
  return `
.preview h1, .preview h2, .preview h3, .preview h4, .preview h5, .preview h6 { margin-top: 1rem; margin-bottom: 0.5rem; }
.preview > :first-child, .preview > .preview-part:first-child > :first-child { margin-top: 0; }
/* The parts of a long preview: those out of view are skipped by layout and paint. */
.preview > .preview-part { content-visibility: auto; contain-intrinsic-size: auto 1500px; }
.preview > .preview-part > :last-child { margin-bottom: 0; }
.preview a { color: #0d6efd; }
.preview code { background: ${p.code}; padding: 0.1em 0.3em; border-radius: 3px; }
.preview pre { background: ${p.code}; padding: 0.75rem; border-radius: 6px; overflow-x: auto; }
.preview pre code { padding: 0; background: none; }
.preview pre code.hljs { display: block; background: ${p.highlighted}; font-family: ${monospace};
  font-size: 0.875rem; line-height: 1.5; }
.preview blockquote { margin: 0 0 1rem; padding-left: 1rem; border-left: 4px solid ${p.border}; color: ${p.muted}; }
.preview table { width: 100%; border-collapse: collapse; margin-bottom: 1rem; }
.preview th, .preview td { border: 1px solid ${p.border}; padding: 6px 10px; }
.preview th { background: ${p.code}; }
.exit-hint { position: absolute; width: 1px; height: 1px; overflow: hidden; clip-path: inset(50%); white-space: nowrap; }
.preview img { max-width: 100%; }
.preview .missing-image { font-style: italic; }
.preview .mermaid { text-align: center; background: ${p.diagram}; border-radius: 6px; padding: 1rem; margin-bottom: 1rem; }
.preview .mermaid svg { max-width: 100%; }
.preview .mermaid-error { color: #dc3545; background: ${p.diagramError}; font-size: 0.8rem; text-align: left; }
`;
}

// github's token colours that miss AA on the light look's code ground (#f6f8fa), moved just enough.
const lightCodeTokens = `
:host .preview .hljs-doctag, :host .preview .hljs-keyword, :host .preview .hljs-meta .hljs-keyword,
:host .preview .hljs-template-tag, :host .preview .hljs-template-variable, :host .preview .hljs-type,
:host .preview .hljs-variable.language_ { color: #d23545; }
:host .preview .hljs-built_in, :host .preview .hljs-symbol { color: #b54d00; }
:host .preview .hljs-name, :host .preview .hljs-quote, :host .preview .hljs-selector-pseudo,
:host .preview .hljs-selector-tag, :host .preview .hljs-addition { color: #208039; }
`;

export function componentCss(look) {
  const p = palettes[look];
  return controlsCss(p) + layoutCss(p) + previewCss(p) + themeContrastCss + (look === 'light' ? lightCodeTokens : '');
}
