// The element's side of dictation, shared by both builds: what goes to the recorder when dictation
// starts, how a transcription enters the editor, and when the element counts as recording.

const CONTEXT_LENGTH = 1000;

// The start of the text (UTF-16 code units) tells the service what the dictation continues.
export function dictationContext(editor) {
  return editor ? editor.getValue().slice(0, CONTEXT_LENGTH) : '';
}

// Final, non-blank text only; it goes in at the cursor, one space apart from a word before it.
export function insertTranscription(editor, text, isFinal) {
  if (!isFinal || !editor || typeof text !== 'string' || text.trim() === '') return false;
  const cursor = editor.getCursor();
  const before = cursor.ch > 0 ? editor.getLine(cursor.line).charAt(cursor.ch - 1) : '';
  const inserted = before !== '' && before !== ' ' ? ` ${text}` : text;
  const start = editor.indexFromPos(cursor);
  editor.replaceRange(inserted, cursor);
  editor.setCursor(editor.posFromIndex(start + inserted.length));
  editor.focus();
  return true;
}

// "recording" and "idle" set and clear the flag; other states leave it as it was.
export function recordingAfter(state, wasRecording) {
  if (state === 'recording') return true;
  if (state === 'idle') return false;
  return wasRecording;
}

// The recorder may still stream after the element cleared its display (a recoverable error, an
// "idle" status from the service); the user must still be able to stop it.
export function isDictating(element) {
  return element._isRecording || Boolean(element._voiceRecorder?.isRecording);
}

// The element's three dictation operations, the same in both builds; `editor` is its CodeMirror.
export function toggleDictation(element, editor) {
  if (!element._voiceRecorder) return;
  if (isDictating(element)) stopDictation(element);
  else startDictation(element, editor);
}

export function startDictation(element, editor) {
  if (!element._voiceRecorder || isDictating(element)) return;
  element._voiceRecorder.start(dictationContext(editor));
}

export function stopDictation(element) {
  if (element._voiceRecorder && isDictating(element)) element._voiceRecorder.stop();
}
