// The element's shadow tree: toolbar, editor and preview, status bar and context menu. The markup
// is fixed; file names and messages are put in later as text.
import { componentCss } from './styles.js';

const voiceStyles = [
  { label: 'Transcribe', mode: 'transcribe', style: '' },
  { label: 'Spellcheck', mode: 'enhance', style: 'spellcheck' },
  { label: 'Prose', mode: 'enhance', style: 'prose' },
  { label: 'Technical', mode: 'enhance', style: 'technical' },
];

// The context menu's voice entries, by action, with the mode and style they choose.
export const voiceActions = Object.fromEntries(voiceStyles.map((entry) => [`voice-${entry.label.toLowerCase()}`, entry]));

const dropdownItems = voiceStyles.map((entry) =>
  `<button class="voice-dropdown-item" data-mode="${entry.mode}" data-style="${entry.style}">${entry.label}</button>`).join('');

const menuVoiceItems = Object.entries(voiceActions).map(([action, entry]) =>
  `<div class="context-menu-item" data-action="${action}">${entry.label}</div>`).join('');

const markup = `
<div class="editor-container">
  <div class="toolbar">
    <div class="toolbar-group">
      <button id="btn-save" class="primary" title="Save (Ctrl+S)">Save</button>
      <button id="btn-reload" title="Reload from server">Reload</button>
    </div>
    <div class="toolbar-separator"></div>
    <div class="toolbar-group">
      <button id="btn-preview" title="Toggle side-by-side preview">Preview</button>
    </div>
    <div class="toolbar-separator"></div>
    <div class="toolbar-group voice-dropdown">
      <button id="btn-voice" title="Voice transcription (click to toggle, hold for options)">Voice</button>
      <div id="voice-dropdown" class="voice-dropdown-content">${dropdownItems}</div>
    </div>
    <div class="toolbar-separator"></div>
    <div class="toolbar-group">
      <button id="btn-theme" title="Toggle theme">Theme</button>
    </div>
  </div>
  <div id="main-content" class="main-content editor-only">
    <div id="editor-wrapper" class="editor-wrapper"><div class="loading">Loading editor...</div></div>
    <div id="preview" class="preview" tabindex="0" role="region" aria-label="Preview"></div>
    <div id="file-view" class="file-view"></div>
  </div>
  <div class="status-bar">
    <div class="status-item">
      <span id="status-file" aria-live="polite">No file loaded</span>
      <span id="status-dirty" class="dirty-indicator" title="Unsaved changes" style="display: none">*</span>
      <span id="voice-status" class="voice-status"><span class="voice-dot"></span><span id="voice-status-text">Recording</span></span>
      <span id="status-notice" class="status-notice" role="status"><span id="status-notice-text"></span><button
        id="btn-conflict-reload" class="conflict-action">Reload</button><button
        id="btn-conflict-overwrite" class="conflict-action">Overwrite</button><button
        id="btn-disk-reload" class="disk-action">Reload</button><button
        id="btn-disk-keep" class="disk-action">Keep mine</button><button
        id="btn-disk-compare" class="disk-action">Compare</button></span>
    </div>
    <div class="status-item">
      <span id="status-mode">markdown</span>
      <span id="status-position">Ln 1, Col 1</span>
    </div>
  </div>
  <dialog id="disk-compare-dialog" class="disk-compare" aria-labelledby="disk-compare-heading">
    <h2 id="disk-compare-heading">On disk (−) against your text (+)</h2>
    <pre id="disk-compare-diff" tabindex="0"></pre>
    <button id="btn-disk-compare-close">Close</button>
  </dialog>
  <div id="context-menu" class="context-menu">
    <div class="context-menu-item" data-action="save">Save</div>
    <div class="context-menu-item" data-action="reload">Reload</div>
    <div class="context-menu-divider"></div>
    <div class="context-menu-item" data-action="cut">Cut</div>
    <div class="context-menu-item" data-action="copy">Copy</div>
    <div class="context-menu-item" data-action="paste">Paste</div>
    <div class="context-menu-divider"></div>
    <div class="context-menu-item" data-action="selectAll">Select All</div>
    <div class="context-menu-divider"></div>
    <div class="context-menu-header">Voice</div>
    ${menuVoiceItems}
  </div>
</div>`;

const ids = ['btn-save', 'btn-reload', 'btn-preview', 'btn-voice', 'voice-dropdown', 'btn-theme', 'main-content',
  'editor-wrapper', 'preview', 'status-file', 'status-dirty', 'voice-status', 'voice-status-text', 'status-mode',
  'status-position', 'context-menu', 'status-notice', 'status-notice-text', 'btn-conflict-reload',
  'btn-conflict-overwrite', 'file-view', 'btn-disk-reload', 'btn-disk-keep', 'btn-disk-compare', 'disk-compare-dialog',
  'disk-compare-diff', 'btn-disk-compare-close'];

// Fills `root` with a style element and the container; returns the named parts by camel-cased id.
export function buildShadowTree(root, look) {
  const style = document.createElement('style');
  style.textContent = componentCss(look);
  const template = document.createElement('template');
  template.innerHTML = markup.trim();
  root.replaceChildren(style, template.content);
  const parts = {};
  for (const id of ids) parts[id.replace(/-(\w)/g, (_, c) => c.toUpperCase())] = root.getElementById(id);
  return parts;
}
