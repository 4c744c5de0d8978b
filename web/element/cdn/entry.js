// What editor-component.min.js declares in the page; the build script registers the element last.
export { VoiceRecorder } from '../src/voice-recorder.js';
export { CodeEditorComponent } from './component.js';
