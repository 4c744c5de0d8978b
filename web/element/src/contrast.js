// Colours of the stock CodeMirror themes that miss WCAG AA contrast (4.5:1) on their own ground,
// moved just enough. ":host" outweighs the theme's own rule wherever its stylesheet comes.
export const themeContrastCss = `
:host .cm-s-eclipse .CodeMirror-linenumber { color: #6b6b6b; }
:host .cm-s-dracula .CodeMirror-linenumber { color: #7f9896; }
:host .cm-s-dracula span.cm-comment { color: #8491bd; }
`;
