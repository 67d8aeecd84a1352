// The voice-enabled element's dictation wiring: the recorder each render
// builds, the recording indicator and Voice button that follow its reports,
// and the drop-down of voice choices.
import { VoiceRecorder, insertTranscription } from './voice-recorder.js';
import { attachVoiceButton } from './voice-menus.js';

// A recorder in `mode` and `style` (setMode, then setStyle). Its reports are
// passed on only while isCurrent(recorder) holds, so the recorder of an
// earlier render falls silent. A final transcription goes into editor() at
// the cursor; interim ones are dropped.
export function createRecorder({ mode, style, isCurrent, editor, onStatus, onError }) {
  const recorder = new VoiceRecorder({
    onTranscription: (text, isFinal) => {
      if (isCurrent(recorder) && isFinal) insertTranscription(editor(), text);
    },
    onStatusChange: (state, message) => {
      if (isCurrent(recorder)) onStatus(state, message);
    },
    onError: (message) => {
      if (isCurrent(recorder)) onError(message);
    },
  });
  recorder.setMode(mode);
  recorder.setStyle(style);
  return recorder;
}

// The indicator shows the report's message while the state is "recording" or
// "processing" and hides otherwise; the Voice button looks "recording" while
// the element regards a recording as running.
export function showVoiceState(root, state, message, isRecording) {
  const active = state === 'recording' || state === 'processing';
  root.getElementById('voice-status').classList.toggle('hidden', !active);
  if (active) root.getElementById('voice-status-text').textContent = message ?? '';
  root.getElementById('btn-voice').classList.toggle('recording', isRecording);
}

// Before a render replaces the controls: a running recording is stopped (it
// reports "idle"); a start that is still under way is abandoned without a
// report.
export function retireRecorder(recorder, isRecording) {
  if (!recorder) return;
  if (isRecording) recorder.stop();
  else recorder.cleanup();
}

// Marks the drop-down entry of `mode` and `style` active, and no other.
export function markVoiceChoice(root, mode, style) {
  for (const item of root.querySelectorAll('#voice-dropdown .dropdown-item')) {
    item.classList.toggle('active', item.dataset.mode === mode && item.dataset.style === style);
  }
}

// Wires the Voice button (onToggle) and the drop-down entries
// (onChoose(mode, style)); returns the function that cancels a pending hold.
export function attachVoiceControls(root, onToggle, onChoose) {
  const cancelHold = attachVoiceButton(root.getElementById('btn-voice'), root.getElementById('voice-dropdown'), onToggle);
  for (const item of root.querySelectorAll('#voice-dropdown .dropdown-item')) {
    item.addEventListener('click', () => onChoose(item.dataset.mode, item.dataset.style));
  }
  return cancelHold;
}
