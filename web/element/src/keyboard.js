// Keyboard access shared by both builds: Escape then Tab leaves the editor (Tab alone indents),
// and the editor's text area is named after the file for screen readers.

export function letTabLeave(editor) {
  let escaped = false;
  editor.on('keydown', (cm, event) => {
    if (event.key === 'Escape') escaped = true;
    // CodeMirror leaves an event marked so to the browser, which moves the focus on.
    else if (event.key === 'Tab' && escaped) event.codemirrorIgnore = true;
    else if (event.key !== 'Shift') escaped = false;
  });
  editor.on('blur', () => { escaped = false; });
}

export function nameEditor(editor, path) {
  const name = String(path ?? '').split('/').pop();
  editor?.getInputField().setAttribute('aria-label', name || 'Editor');
}
