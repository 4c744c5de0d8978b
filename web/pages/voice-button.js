// Both editor pages: when dictation fails, the voice button says why instead of failing silently.
// A voice service that never answers turns the button off, with a tooltip saying so (it stays in
// the tab order and keeps its tooltip, which a disabled button would lose).
'use strict';

function wireVoiceButton(editor, button) {
  const NO_SERVICE = 'No voice service answers at ' + location.host + '/ws/voice';
  button.addEventListener('click', (event) => {
    if (button.getAttribute('aria-disabled') !== 'true') return;
    event.stopImmediatePropagation();
    showStatus('Voice: ' + NO_SERVICE);
  }, true);
  editor.addEventListener('voice-error', (event) => {
    if (!event.detail.unreachable) {
      showStatus('Voice: ' + event.detail.message);
      return;
    }
    button.setAttribute('aria-disabled', 'true');
    button.classList.add('voice-off');
    button.title = NO_SERVICE;
    showStatus('Voice: ' + NO_SERVICE);
  });
}
