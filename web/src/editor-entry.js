// Entry of "editor-component.bundle.js": registers <code-editor> and makes the
// editor library reachable as the page-wide global CodeMirror.
import { CodeMirror } from './editor-libraries.js';
import { CodeEditorElement } from './code-editor.js';

window.CodeMirror = CodeMirror;
if (!customElements.get('code-editor')) {
  customElements.define('code-editor', CodeEditorElement);
}
