// The preview's libraries and the stylesheets, as text, that go into each element's shadow root.
export { Marked } from 'marked';
export { default as DOMPurify } from 'dompurify';
export { default as codemirrorCss } from 'codemirror/lib/codemirror.css';
export { default as draculaCss } from 'codemirror/theme/dracula.css';
export { default as eclipseCss } from 'codemirror/theme/eclipse.css';
export { default as githubCss } from 'highlight.js/styles/github.css';
export { default as githubDarkCss } from 'highlight.js/styles/github-dark.css';

// highlight.js with its whole language set is three quarters of the element's bytes, so it is a module
// of its own beside this script (editor-highlighter.js, from the same build and the same server),
// imported at the first code block to colour: a file shows without waiting for it. As a module it adds
// nothing to the page's globals. The address is taken while this script runs, the one moment
// `currentScript` names it.
const highlighterUrl = new URL('editor-highlighter.js', document.currentScript?.src ?? document.baseURI).href;
let hljs = null;
let loading = null;

// highlight.js, or null until it has been loaded.
export function highlighter() {
  return hljs;
}

// Loads highlight.js once; a failed load is forgotten, so a later render tries again.
export function loadHighlighter() {
  loading ??= import(highlighterUrl).then((module) => module.default).then((loaded) => {
    hljs = loaded;
    return hljs;
  }, (err) => {
    loading = null;
    throw err;
  });
  return loading;
}
