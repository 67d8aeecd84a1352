// The <code-editor> element's shadow tree and editor settings: its own style
// rules for the dark or light look, the markup of its two panes, and the
// options the editor library builds the editor with. No text from files,
// paths or servers goes in here.
import { CodeMirror, editorCss, highlightCss } from './editor-libraries.js';

function ownCss(dark) {
  const v = (darkValue, lightValue) => (dark ? darkValue : lightValue);
  return `
:host { display: block; width: 100%; height: 100%; container-type: inline-size; }
.editor-container { display: flex; flex-direction: row; width: 100%; height: 100%; overflow: hidden; }
.editor-pane { flex: 1; min-width: 0; height: 100%; overflow: hidden; }
.preview-pane {
  flex: 1; min-width: 0; height: 100%; overflow: auto; padding: 1rem;
  border-left: 1px solid ${v('#444', '#ddd')};
  background: ${v('#1e1e1e', '#fff')}; color: ${v('#d4d4d4', '#333')};
}
.preview-pane.hidden { display: none; }
.CodeMirror { height: 100% !important; font-family: 'Fira Code', 'Monaco', 'Menlo', monospace; font-size: 14px; }
.preview-pane h1, .preview-pane h2, .preview-pane h3 { margin-top: 1em; margin-bottom: 0.5em; }
.preview-pane pre { background: ${v('#2d2d2d', '#f5f5f5')}; padding: 1em; border-radius: 4px; overflow-x: auto; }
.preview-pane code { font-family: 'Fira Code', monospace; }
.preview-pane pre code.hljs { padding: 0; background: transparent; }
.preview-pane blockquote { border-left: 4px solid ${v('#555', '#ddd')}; margin: 0; padding-left: 1em; color: ${v('#aaa', '#666')}; }
.preview-pane table { border-collapse: collapse; width: 100%; }
.preview-pane th, .preview-pane td { border: 1px solid ${v('#444', '#ddd')}; padding: 8px; text-align: left; }
.preview-pane a { color: ${v('#6cb6ff', '#0366d6')}; }
/* A long preview comes in chunks (see preview.js); chunks out of sight are
   neither laid out nor painted, so a keystroke does not walk every code
   block's scroll box. */
.preview-chunk { content-visibility: auto; contain-intrinsic-size: auto 3000px; }
/* The pane's padding is the gap above the first block; no margin on top of it. */
.preview-pane > :first-child, .preview-pane > .preview-chunk:first-child > :first-child { margin-top: 0; }
/* In the dark look editor and preview are one surface. */
${dark ? '.cm-s-dracula.CodeMirror, .cm-s-dracula .CodeMirror-gutters { background-color: #1e1e1e !important; }' : ''}
/* A narrow element stacks the preview below the editor rather than splitting
   the width into two unreadable strips. */
@container (max-width: 640px) {
  .editor-container { flex-direction: column; }
  .editor-pane, .preview-pane { height: auto; min-height: 0; }
  .preview-pane { border-left: none; border-top: 1px solid ${v('#444', '#ddd')}; }
}
`;
}

// Replaces the shadow tree: one style element (the editor library's sheets,
// the element's own rules, one highlighter theme), then a row of the editor
// pane with the textarea "code" and the preview pane "preview", hidden unless
// `showPreview`.
export function renderShadowTree(shadowRoot, { dark, showPreview }) {
  const style = document.createElement('style');
  style.textContent = `${editorCss}\n${ownCss(dark)}\n${dark ? highlightCss.dark : highlightCss.light}`;
  const container = document.createElement('div');
  container.className = 'editor-container';
  const editorPane = document.createElement('div');
  editorPane.className = 'editor-pane';
  const textarea = document.createElement('textarea');
  textarea.id = 'code';
  editorPane.append(textarea);
  const previewPane = document.createElement('div');
  previewPane.className = 'preview-pane';
  previewPane.id = 'preview';
  if (!showPreview) previewPane.classList.add('hidden');
  container.append(editorPane, previewPane);
  shadowRoot.replaceChildren(style, container);
}

// Turns the shadow tree's textarea into an editor in `mode` and the look's
// theme: line numbers, wrapped lines, tab size 2, indentation with spaces.
export function buildEditorOver(shadowRoot, { mode, dark }) {
  return CodeMirror.fromTextArea(shadowRoot.getElementById('code'), {
    mode,
    theme: dark ? 'dracula' : 'eclipse',
    lineNumbers: true,
    lineWrapping: true,
    tabSize: 2,
    indentUnit: 2,
    indentWithTabs: false,
    autoCloseBrackets: true,
    matchBrackets: true,
    styleActiveLine: true,
    extraKeys: {
      // Tab indents with spaces, never a tab character.
      Tab: (cm) => (cm.somethingSelected() ? cm.execCommand('indentMore') : cm.execCommand('insertSoftTab')),
    },
  });
}
