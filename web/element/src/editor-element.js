// The code-editor element.
export class CodeEditorElement extends HTMLElement {}

export function defineCodeEditor() {
  customElements.define('code-editor', CodeEditorElement);
}
