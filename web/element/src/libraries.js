// The preview's libraries and the stylesheets, as text, that go into each element's shadow root.
export { Marked } from 'marked';
export { default as DOMPurify } from 'dompurify';
export { default as codemirrorCss } from 'codemirror/lib/codemirror.css';
export { default as draculaCss } from 'codemirror/theme/dracula.css';
export { default as eclipseCss } from 'codemirror/theme/eclipse.css';
export { default as githubCss } from 'highlight.js/styles/github.css';
export { default as githubDarkCss } from 'highlight.js/styles/github-dark.css';

// highlight.js with its whole language set, made at the first code block to colour: defining its 192
// languages costs more than the rest of the script's start-up, and most files show before one needs it.
// (A require() call keeps the module's evaluation inside this function; the bundler still includes it.)
let hljs;
export function highlighter() {
  hljs ??= require('highlight.js');
  return hljs;
}
