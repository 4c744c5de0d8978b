// The preview's libraries and the stylesheets, as text, that go into each element's shadow root.
export { Marked } from 'marked';
export { default as hljs } from 'highlight.js';
export { default as DOMPurify } from 'dompurify';
export { default as codemirrorCss } from 'codemirror/lib/codemirror.css';
export { default as draculaCss } from 'codemirror/theme/dracula.css';
export { default as eclipseCss } from 'codemirror/theme/eclipse.css';
export { default as githubCss } from 'highlight.js/styles/github.css';
export { default as githubDarkCss } from 'highlight.js/styles/github-dark.css';
