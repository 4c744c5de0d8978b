// Entry of editor-component.bundle.js. Libraries come first, in this order; only CodeMirror is
// made visible to the page, and it is set before the element is defined.
import CodeMirror from './codemirror.js';
import './libraries.js';
import { defineCodeEditor } from './editor-element.js';

window.CodeMirror = CodeMirror;
defineCodeEditor();
