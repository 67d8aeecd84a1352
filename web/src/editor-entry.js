// Entry of "editor-component.bundle.js": registers <code-editor>, makes the
// editor library reachable as the page-wide global CodeMirror, and offers the
// two pages their look and voice button, what they show of the editor's work
// and the file browser's operations on its entries as TarnPage.
import { CodeMirror } from './editor-libraries.js';
import { CodeEditorElement } from './code-editor.js';
import { attachPageLook } from './page-look.js';
import { attachPageStatus } from './page-status.js';
import { attachFileOperations } from './page-file-ops.js';

window.CodeMirror = CodeMirror;
window.TarnPage = Object.freeze({ attachPageLook, attachPageStatus, attachFileOperations });
// The pages wire their look on this event, before the element is defined, so
// that the element's first render is already in the page's look.
window.dispatchEvent(new Event('tarn-page-ready'));
if (!customElements.get('code-editor')) {
  customElements.define('code-editor', CodeEditorElement);
}
