// Entry of "editor-component.bundle.js": registers <code-editor>, makes the
// editor library reachable as the page-wide global CodeMirror, and offers the
// two pages what they show of the editor's work as TarnPage.
import { CodeMirror } from './editor-libraries.js';
import { CodeEditorElement } from './code-editor.js';
import { attachPageStatus } from './page-status.js';

window.CodeMirror = CodeMirror;
window.TarnPage = Object.freeze({ attachPageStatus });
if (!customElements.get('code-editor')) {
  customElements.define('code-editor', CodeEditorElement);
}
