// The voice-enabled element's shadow tree: its style sheet for the dark or
// light look and its static markup (no text from files, paths or servers goes
// in here), the editor built into it and the status bar's texts.

function palette(dark) {
  return dark ? {
    border: 'var(--bs-border-color, #495057)', bg: '#212529', bar: '#343a40', barText: '#adb5bd',
    btnBorder: '#495057', btnBg: '#495057', btnText: '#ffffff', btnHover: '#5a6268', btnActive: '#6c757d',
    hover: '#495057', divider: '#495057', text: '#ffffff', codeBg: '#0d1117',
    diagramBg: '#1e1e1e', errorBg: '#2c1215',
  } : {
    border: 'var(--bs-border-color, #dee2e6)', bg: '#ffffff', bar: '#f8f9fa', barText: '#6c757d',
    btnBorder: '#dee2e6', btnBg: '#ffffff', btnText: '#212529', btnHover: '#e9ecef', btnActive: '#dee2e6',
    hover: '#e9ecef', divider: '#dee2e6', text: '#212529', codeBg: '#f6f8fa',
    diagramBg: '#ffffff', errorBg: '#f8d7da',
  };
}

export function styles(dark) {
  const p = palette(dark);
  return `
:host { display: block; position: relative; height: 100%;
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
.editor-container { display: flex; flex-direction: column; height: 100%; box-sizing: border-box;
  border: 1px solid ${p.border}; border-radius: 0.375rem; background: ${p.bg}; overflow: hidden; }
.toolbar { display: flex; align-items: center; gap: 0.5rem; padding: 0.375rem 0.5rem; background: ${p.bar};
  border-bottom: 1px solid ${p.divider}; flex-wrap: wrap; }
.toolbar-group { display: flex; gap: 0.25rem; position: relative; }
.toolbar-separator { width: 1px; align-self: stretch; background: ${p.divider}; }
button.btn { padding: 0.375rem 0.75rem; border: 1px solid ${p.btnBorder}; border-radius: 0.25rem;
  background: ${p.btnBg}; color: ${p.btnText}; font-size: 0.875rem; cursor: pointer; font-family: inherit; }
button.btn:hover { background: ${p.btnHover}; }
button.btn:active { background: ${p.btnActive}; }
button.btn.btn-primary, button.btn.active { background: #0d6efd; border-color: #0d6efd; color: #ffffff; }
button.btn.recording { background: #dc3545; border-color: #dc3545; color: #ffffff; animation: pulse 1.5s infinite; }
@keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.7; } }
.voice-dropdown { display: none; position: absolute; top: 100%; left: 0; z-index: 20; min-width: 150px;
  margin-top: 2px; padding: 0.25rem 0; background: ${p.bg}; border: 1px solid ${p.divider};
  border-radius: 0.25rem; box-shadow: 0 0.125rem 0.5rem rgba(0, 0, 0, 0.15); }
.voice-dropdown.open { display: block; }
.dropdown-item, .context-item { display: block; width: 100%; padding: 0.375rem 0.75rem; border: 0;
  background: transparent; color: ${p.text}; text-align: left; font-size: 0.875rem; cursor: pointer;
  font-family: inherit; }
.dropdown-item:hover, .context-item:hover { background: ${p.hover}; }
.dropdown-item.active { background: #0d6efd; color: #ffffff; }
.main-content { flex: 1; display: flex; min-height: 0; }
.editor-wrapper { flex: 1; min-width: 0; height: 100%; overflow: hidden; }
.loading { padding: 1rem; color: ${p.barText}; }
.preview-pane { flex: 1; min-width: 0; overflow: auto; padding: 1rem; background: ${p.bg}; color: ${p.text};
  border-left: 1px solid ${p.divider}; box-sizing: border-box; }
.main-content.editor-only .preview-pane { display: none; }
.preview-pane pre, .preview-pane code { font-family: ui-monospace, SFMono-Regular, "SF Mono", Menlo, Consolas,
  "Liberation Mono", monospace; font-size: 0.875rem; line-height: 1.5; }
.preview-pane pre { background: ${p.codeBg}; padding: 1em; border-radius: 0.375rem; overflow-x: auto; }
.preview-pane pre code.hljs { padding: 0; background: transparent; }
.preview-pane .mermaid { display: flex; justify-content: center; background: ${p.diagramBg}; padding: 1rem;
  border-radius: 0.375rem; }
.preview-pane pre.mermaid-error { color: #dc3545; background: ${p.errorBg}; }
.CodeMirror { height: 100%; font-size: 14px; }
.status-bar { display: flex; justify-content: space-between; align-items: center; padding: 0.25rem 0.75rem;
  background: ${p.bar}; color: ${p.barText}; font-size: 0.75rem; border-top: 1px solid ${p.divider}; }
.status-left, .status-right { display: flex; align-items: center; gap: 0.75rem; min-width: 0; }
.status-right { gap: 1rem; }
#status-file { overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
#status-file.success { color: #198754; }
#status-file.error { color: #dc3545; }
.status-dirty { color: #ffc107; font-weight: bold; }
.voice-status { color: #dc3545; display: flex; align-items: center; gap: 0.25rem; }
.voice-dot { width: 8px; height: 8px; border-radius: 50%; background: #dc3545; animation: pulse 1.5s infinite; }
.hidden { display: none !important; }
.context-menu { position: absolute; z-index: 30; min-width: 180px; padding: 0.25rem 0; background: ${p.bg};
  border: 1px solid ${p.divider}; border-radius: 0.25rem; box-shadow: 0 0.125rem 0.5rem rgba(0, 0, 0, 0.15); }
.context-divider { height: 1px; margin: 0.25rem 0; background: ${p.divider}; }
.context-heading { padding: 0.25rem 0.75rem; font-size: 0.75rem; font-weight: bold; text-transform: uppercase;
  color: ${p.barText}; }
`;
}

export const MARKUP = `
<div class="editor-container">
  <div class="toolbar">
    <div class="toolbar-group">
      <button id="btn-save" class="btn btn-primary" title="Save (Ctrl+S)">Save</button>
      <button id="btn-reload" class="btn" title="Reload from server">Reload</button>
    </div>
    <div class="toolbar-separator"></div>
    <div class="toolbar-group">
      <button id="btn-preview" class="btn" title="Toggle side-by-side preview">Preview</button>
    </div>
    <div class="toolbar-separator"></div>
    <div class="toolbar-group">
      <button id="btn-voice" class="btn" title="Voice transcription (click to toggle, hold for options)">Voice</button>
      <div id="voice-dropdown" class="voice-dropdown">
        <button class="dropdown-item" data-mode="transcribe" data-style="">Transcribe</button>
        <button class="dropdown-item" data-mode="enhance" data-style="spellcheck">Spellcheck</button>
        <button class="dropdown-item" data-mode="enhance" data-style="prose">Prose</button>
        <button class="dropdown-item" data-mode="enhance" data-style="technical">Technical</button>
      </div>
    </div>
    <div class="toolbar-separator"></div>
    <div class="toolbar-group">
      <button id="btn-theme" class="btn" title="Toggle theme">Theme</button>
    </div>
  </div>
  <div id="main-content" class="main-content editor-only">
    <div id="editor-wrapper" class="editor-wrapper"><div class="loading">Loading editor...</div></div>
    <div id="preview" class="preview-pane"></div>
  </div>
  <div class="status-bar">
    <div class="status-left">
      <span id="status-file">No file loaded</span>
      <span id="status-dirty" class="status-dirty hidden">*</span>
      <span id="voice-status" class="voice-status hidden"><span class="voice-dot"></span><span id="voice-status-text">Recording</span></span>
    </div>
    <div class="status-right">
      <span id="status-mode">markdown</span>
      <span id="status-position">Ln 1, Col 1</span>
    </div>
  </div>
  <div id="context-menu" class="context-menu hidden">
    <button class="context-item" data-action="save">Save</button>
    <button class="context-item" data-action="reload">Reload</button>
    <div class="context-divider"></div>
    <button class="context-item" data-action="cut">Cut</button>
    <button class="context-item" data-action="copy">Copy</button>
    <button class="context-item" data-action="paste">Paste</button>
    <div class="context-divider"></div>
    <button class="context-item" data-action="selectAll">Select All</button>
    <div class="context-divider"></div>
    <div class="context-heading">Voice</div>
    <button class="context-item" data-action="voice-transcribe">Transcribe</button>
    <button class="context-item" data-action="voice-spellcheck">Spellcheck</button>
    <button class="context-item" data-action="voice-prose">Prose</button>
    <button class="context-item" data-action="voice-technical">Technical</button>
  </div>
</div>`;

// Builds a fresh editor in the emptied `wrapper`: `mode`, the look's theme,
// line numbers, wrapped lines, indentation by two spaces, focus on creation.
// matchBrackets and autoCloseBrackets need add-ons that are not fetched, so
// they are asked for but have no effect.
export function createEditor(wrapper, { text, mode, dark }) {
  wrapper.textContent = '';
  return window.CodeMirror(wrapper, {
    value: text,
    mode,
    theme: dark ? 'dracula' : 'eclipse',
    lineNumbers: true,
    lineWrapping: true,
    indentUnit: 2,
    tabSize: 2,
    indentWithTabs: false,
    matchBrackets: true,
    autoCloseBrackets: true,
    autofocus: true,
  });
}

// The main area in the split or the editor-only layout, the Preview button
// active in the split one; false before the shadow tree exists.
export function showLayout(root, split) {
  const main = root.getElementById('main-content');
  if (!main) return false;
  main.classList.toggle('split', split);
  main.classList.toggle('editor-only', !split);
  root.getElementById('btn-preview').classList.toggle('active', split);
  return true;
}

// The dirty mark (its tooltip only while dirty) and the mode's name; nothing
// before the status bar exists.
export function showDirtyAndMode(root, dirty, mode) {
  const mark = root.getElementById('status-dirty');
  if (!mark) return;
  mark.classList.toggle('hidden', !dirty);
  if (dirty) mark.title = 'Unsaved changes';
  else mark.removeAttribute('title');
  root.getElementById('status-mode').textContent = typeof mode === 'string' ? mode : mode.name;
}

// The status bar's file text, as text, with class `kind` ("", "success" or
// "error").
export function setFileText(root, text, kind = '') {
  const file = root.getElementById('status-file');
  if (!file) return;
  file.textContent = text;
  file.className = kind;
}

// The cursor position: line and column counted from 1.
export function showPosition(root, pos) {
  root.getElementById('status-position').textContent = `Ln ${pos.line + 1}, Col ${pos.ch + 1}`;
}
