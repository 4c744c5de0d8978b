// Keyboard access shared by both builds: Escape then Tab leaves the editor (Tab alone indents),
// which the editor's text area tells screen readers, and the text area is named after the file.

export const EXIT_HINT = 'Escape, then Tab, leaves the editor';

export function letTabLeave(editor) {
  const hint = document.createElement('span');
  hint.id = 'exit-hint';
  hint.className = 'exit-hint';
  hint.textContent = EXIT_HINT;
  editor.getWrapperElement().append(hint);
  editor.getInputField().setAttribute('aria-describedby', 'exit-hint');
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
