// editor-component.min.js: the voice recorder followed by the voice-enabled
// <code-editor> element. Both classes are also page-wide globals for host pages.
import { VoiceRecorder } from './voice-recorder.js';
import { CodeEditorComponent } from './voice-editor.js';

window.VoiceRecorder = VoiceRecorder;
window.CodeEditorComponent = CodeEditorComponent;

// Only one element can own the tag in a page.
if (customElements.get('code-editor')) {
  console.warn('code-editor is already defined; the voice-enabled editor is not registered');
} else {
  customElements.define('code-editor', CodeEditorComponent);
}
