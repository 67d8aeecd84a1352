// The voice-enabled <code-editor> element: a toolbar, a status bar, a context
// menu, a side-by-side preview for every kind of file, autosave and dictation
// through VoiceRecorder. Its libraries come from a public CDN at run time, each
// script with the SRI digest of its pinned file, unless the page already has
// them.
import { VoiceRecorder, insertTranscription } from './voice-recorder.js';
import { CDN_BASE, CDN_INTEGRITY } from './cdn-integrity.js';
import { extensionOf, languageModeFor } from './languages.js';

const CM = 'codemirror@5.65.16/';
const HLJS = '@highlightjs/cdn-assets@11.9.0/';

const STYLE_SHEETS = {
  base: CM + 'lib/codemirror.css',
  dracula: CM + 'theme/dracula.css',
  eclipse: CM + 'theme/eclipse.css',
  highlightLight: HLJS + 'styles/github.min.css',
  highlightDark: HLJS + 'styles/github-dark.min.css',
};

// The five core libraries, by the page-wide global each one defines.
const CORE_SCRIPTS = [
  ['CodeMirror', CM + 'lib/codemirror.js'],
  ['marked', 'marked@12.0.1/marked.min.js'],
  ['hljs', HLJS + 'highlight.min.js'],
  ['mermaid', 'mermaid@10.9.0/dist/mermaid.min.js'],
  ['DOMPurify', 'dompurify@3.0.8/dist/purify.min.js'],
];
const SIMPLE_MODE_ADDON = CM + 'addon/mode/simple.js';
const MODES = ['markdown', 'htmlmixed', 'xml', 'css', 'javascript', 'go', 'rust', 'yaml', 'toml'];

const AUTOSAVE_DELAY_MS = 1500;
const VOICE_HOLD_MS = 500;
const MESSAGE_MS = 3000;
const CONTEXT_CHARS = 1000;

const HIGHLIGHT_LANGUAGES = {
  js: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript',
  py: 'python', rb: 'ruby', rs: 'rust', go: 'go', v: 'go', java: 'java',
  cpp: 'cpp', c: 'c', cs: 'csharp', css: 'css', html: 'html', htm: 'html',
  xml: 'xml', json: 'json', yaml: 'yaml', yml: 'yaml', toml: 'toml',
  sh: 'bash', bash: 'bash', sql: 'sql', md: 'markdown',
};

// Script loads started by this module, by address; shared by every instance so
// two elements never add the same script twice.
const scriptLoads = new Map();
let markedConfigured = false;

// Resolves once the CDN script at `file` (a key of CDN_INTEGRITY) has run. A
// script the document already holds under the same address counts as loaded.
function loadScript(file) {
  const url = CDN_BASE + file;
  if (scriptLoads.has(url)) return scriptLoads.get(url);
  if (document.querySelector(`script[src="${CSS.escape(url)}"]`)) return Promise.resolve();
  const load = new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = url;
    script.integrity = CDN_INTEGRITY[file];
    script.crossOrigin = 'anonymous';
    script.onload = () => resolve();
    script.onerror = () => {
      // Forget the failed attempt so that a later element may try again.
      script.remove();
      scriptLoads.delete(url);
      reject(new Error(`Could not load ${url}`));
    };
    document.head.appendChild(script);
  });
  scriptLoads.set(url, load);
  return load;
}

function escapeAttribute(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// Markdown code blocks: "mermaid" becomes a diagram placeholder holding the
// source as written; any other block is highlighted in its named language, or
// by automatic detection when none is named, it is unknown or highlighting throws.
function codeBlockRenderer(code, infostring) {
  const hljs = window.hljs;
  const lang = ((infostring || '').match(/^\S*/) || [''])[0];
  if (lang === 'mermaid') return `<div class="mermaid">${code}</div>`;
  let html;
  try {
    html = lang && hljs.getLanguage(lang)
      ? hljs.highlight(code, { language: lang, ignoreIllegals: true }).value
      : hljs.highlightAuto(code).value;
  } catch {
    html = hljs.highlightAuto(code).value;
  }
  const cls = lang ? `hljs language-${escapeAttribute(lang)}` : 'hljs';
  return `<pre><code class="${cls}">${html}</code></pre>\n`;
}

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

function styles(dark) {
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

// Static markup only: no text from files, paths or servers goes in here.
const MARKUP = `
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

const VOICE_ACTIONS = {
  'voice-transcribe': ['transcribe', ''],
  'voice-spellcheck': ['enhance', 'spellcheck'],
  'voice-prose': ['enhance', 'prose'],
  'voice-technical': ['enhance', 'technical'],
};

// Observed attributes, in this order: attribute, property, default.
const ATTRIBUTES = [
  ['path', 'path', ''],
  ['api-url', 'apiUrl', '/api/file'],
  ['theme', 'theme', 'auto'],
  ['preview', 'preview', false],
];
const DEFAULTS = Object.fromEntries(ATTRIBUTES.map(([attribute, , value]) => [attribute, value]));

export class CodeEditorComponent extends HTMLElement {
  static get observedAttributes() {
    return ATTRIBUTES.map(([attribute]) => attribute);
  }

  constructor() {
    super();
    this.attachShadow({ mode: 'open' });
    this._editor = null;
    this._content = '';
    this._isDirty = false;
    this._previewMode = false;
    this._autoSaveTimer = null;
    this._autoSaveDelay = AUTOSAVE_DELAY_MS;
    this._voiceRecorder = null;
    this._isRecording = false;
    this._isSaving = false;
    this._loadSeq = 0;
    this._holdTimer = null;
    // The voice choice survives a re-render, which builds a fresh recorder.
    this._voiceMode = 'transcribe';
    this._voiceStyle = '';
    this._onDocumentClick = (event) => this._closePopups(event);
    // Attached once, so one key press saves once however often we re-render.
    this.addEventListener('keydown', (event) => {
      if ((event.ctrlKey || event.metaKey) && event.key === 's') {
        event.preventDefault();
        this.saveFile();
      }
    });
  }

  get path() { return this.getAttribute('path') || DEFAULTS.path; }
  set path(value) { this.setAttribute('path', value); }
  get apiUrl() { return this.getAttribute('api-url') || DEFAULTS['api-url']; }
  get theme() { return this.getAttribute('theme') || DEFAULTS.theme; }
  set theme(value) { this.setAttribute('theme', value); }
  get preview() { return this.getAttribute('preview') === 'true'; }
  set preview(value) { this.setAttribute('preview', value ? 'true' : 'false'); }
  get isRecording() { return this._isRecording; }

  async connectedCallback() {
    document.addEventListener('click', this._onDocumentClick);
    this._render();
    const ready = await this._loadLibraries();
    if (!ready || !this.isConnected || this._editor) return;
    this._configureLibraries();
    this._buildEditor(this._content);
    if (this.path) this.loadFile();
  }

  disconnectedCallback() {
    document.removeEventListener('click', this._onDocumentClick);
    clearTimeout(this._autoSaveTimer);
    clearTimeout(this._holdTimer);
    this._autoSaveTimer = null;
    this._editor = null;
    if (this._voiceRecorder) this._voiceRecorder.cleanup();
    this._isRecording = false;
  }

  attributeChangedCallback(name, oldValue, newValue) {
    if (oldValue === newValue) return;
    if (name === 'path') {
      if (newValue && this._editor) this.loadFile();
    } else if (name === 'theme') {
      if (this._editor) this.updateTheme();
    } else if (name === 'preview') {
      this._previewMode = newValue === 'true';
      this.updatePreviewLayout();
    }
  }

  // ---- files -------------------------------------------------------------

  _fileUrl(path) {
    return `${this.apiUrl}?path=${encodeURIComponent(path)}`;
  }

  async loadFile() {
    const path = this.path;
    if (!path) {
      this.showError('No file path specified');
      return;
    }
    const seq = ++this._loadSeq;
    // Only the latest load for the current path may fill the editor.
    const stale = () => seq !== this._loadSeq || path !== this.path;
    this._setFileText(`Loading ${path}...`);
    try {
      const response = await fetch(this._fileUrl(path), { headers: { Accept: 'text/plain' } });
      if (stale()) return;
      if (response.status === 404) {
        this._putBaseline('');
        this.showMessage('New file - will be created on save', 'info');
      } else if (!response.ok) {
        throw new Error(`HTTP ${response.status}: ${response.statusText}`);
      } else {
        const text = await response.text();
        if (stale()) return;
        this._putBaseline(text);
        this.showMessage('File loaded successfully', 'success');
      }
      if (this._isMarkdown() && !this._previewMode) {
        this._previewMode = true;
        this.updatePreviewLayout();
      } else if (this._previewMode) {
        this.renderPreview();
      }
    } catch (err) {
      if (stale()) return;
      this.showError(`Failed to load file: ${err.message}`);
    }
  }

  // The loaded text becomes baseline and editor text, in the path's mode.
  _putBaseline(text) {
    this._content = text;
    if (this._editor) {
      this._editor.setOption('mode', this.getLanguageMode(this.path));
      this._editor.setValue(text);
      this._editor.clearHistory();
    }
    this._isDirty = false;
    this._updateStatus();
  }

  async saveFile() {
    if (!this.path) {
      this.showError('No file path specified');
      return;
    }
    if (!this._editor) {
      this.showError('Editor not initialized');
      return;
    }
    if (this._isSaving) return;
    this._isSaving = true;
    const path = this.path;
    const text = this._editor.getValue();
    this._setFileText(`Saving ${path}...`);
    try {
      const response = await fetch(this._fileUrl(path), {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain' },
        body: text,
      });
      if (!response.ok) {
        const body = await response.text().catch(() => '');
        throw new Error(body || `HTTP ${response.status}`);
      }
      // A save for a path that has since been replaced leaves the new file's baseline alone.
      if (path === this.path) {
        this._content = text;
        this._isDirty = this._editor ? this._editor.getValue() !== text : false;
        this._updateStatus();
      }
      this.showMessage('File saved successfully', 'success');
      this._emit('file-saved', { path, content: text });
    } catch (err) {
      this.showError(`Failed to save file: ${err.message}`);
    } finally {
      this._isSaving = false;
    }
  }

  getValue() {
    return this._editor ? this._editor.getValue() : this._content;
  }

  setValue(text) {
    this._content = text;
    if (this._editor) this._editor.setValue(text);
    this._isDirty = false;
    this._updateStatus();
  }

  isDirty() {
    return this._isDirty;
  }

  // ---- languages and looks ------------------------------------------------

  getLanguageMode(path) {
    return languageModeFor(path);
  }

  getHighlightLanguage(ext) {
    return HIGHLIGHT_LANGUAGES[ext] || ext;
  }

  isDarkMode() {
    const theme = this.theme;
    if (theme === 'dark') return true;
    if (theme === 'light') return false;
    return window.matchMedia('(prefers-color-scheme: dark)').matches
      || document.documentElement.getAttribute('data-bs-theme') === 'dark';
  }

  _isMarkdown() {
    const ext = extensionOf(this.path);
    return ext === 'md' || ext === 'markdown';
  }

  toggleTheme() {
    const theme = this.theme;
    if (theme === 'dark') this.theme = 'light';
    else if (theme === 'light') this.theme = 'dark';
    else this.theme = this.isDarkMode() ? 'light' : 'dark';
  }

  // Rebuilds the shadow tree and the editor for the current look. Unlike a
  // plain rebuild from the baseline, the editor keeps its current text, dirty
  // state, cursor and undo history, so a theme change never loses edits; a
  // pending autosave stays pending.
  updateTheme() {
    if (!this._editor) return;
    const old = this._editor;
    const text = old.getValue();
    const cursor = old.getCursor();
    const history = old.getHistory();
    this._render();
    this._buildEditor(text);
    this._editor.setHistory(history);
    this._editor.setCursor(cursor);
    this._isDirty = text !== this._content;
    this._updateStatus();
    if (this._previewMode) this.renderPreview();
  }

  // ---- rendering ------------------------------------------------------------

  _render() {
    // A recording whose controls are about to be replaced is stopped first; a
    // start that is still under way is abandoned without a report.
    if (this._voiceRecorder) {
      if (this._isRecording) this._voiceRecorder.stop();
      else this._voiceRecorder.cleanup();
    }
    clearTimeout(this._holdTimer);
    const root = this.shadowRoot;
    const dark = this.isDarkMode();
    root.innerHTML = `<style>${styles(dark)}</style>${MARKUP}`;
    // The editor's sheets and both highlighter themes are fetched; only the
    // theme of the current look is in force.
    const sheets = [
      [STYLE_SHEETS.base, 'all'],
      [STYLE_SHEETS.dracula, 'all'],
      [STYLE_SHEETS.eclipse, 'all'],
      [STYLE_SHEETS.highlightLight, dark ? 'not all' : 'all'],
      [STYLE_SHEETS.highlightDark, dark ? 'all' : 'not all'],
    ];
    const style = root.querySelector('style');
    this._stylesReady = Promise.all(sheets.map(([file, media]) => new Promise((resolve) => {
      const link = document.createElement('link');
      link.rel = 'stylesheet';
      link.href = CDN_BASE + file;
      link.media = media;
      link.onload = link.onerror = () => resolve();
      root.insertBefore(link, style);
    })));

    const $ = (id) => root.getElementById(id);
    $('main-content').classList.toggle('split', this._previewMode);
    $('main-content').classList.toggle('editor-only', !this._previewMode);
    $('btn-preview').classList.toggle('active', this._previewMode);
    this._markVoiceChoice();
    this._updateStatus();
    this._showFileText();

    this.initVoiceRecorder();
    this._attachControls();
  }

  _attachControls() {
    const root = this.shadowRoot;
    const $ = (id) => root.getElementById(id);
    $('btn-save').addEventListener('click', () => this.saveFile());
    $('btn-reload').addEventListener('click', () => this.loadFile());
    $('btn-preview').addEventListener('click', () => this.togglePreview());
    $('btn-theme').addEventListener('click', () => this.toggleTheme());

    const voice = $('btn-voice');
    const cancelHold = () => {
      clearTimeout(this._holdTimer);
      this._holdTimer = null;
    };
    voice.addEventListener('mousedown', () => {
      cancelHold();
      this._holdTimer = setTimeout(() => {
        this._holdTimer = null;
        $('voice-dropdown').classList.add('open');
      }, VOICE_HOLD_MS);
    });
    voice.addEventListener('mouseup', cancelHold);
    voice.addEventListener('mouseleave', cancelHold);
    // The click that ends a hold finds the drop-down open and does not toggle.
    voice.addEventListener('click', () => {
      if (!$('voice-dropdown').classList.contains('open')) this.toggleVoiceRecording();
    });
    for (const item of root.querySelectorAll('#voice-dropdown .dropdown-item')) {
      item.addEventListener('click', () => this._chooseVoice(item.dataset.mode, item.dataset.style));
    }

    $('editor-wrapper').addEventListener('contextmenu', (event) => this._openContextMenu(event));
    for (const item of root.querySelectorAll('#context-menu .context-item')) {
      item.addEventListener('click', () => {
        this._hideContextMenu();
        this._contextAction(item.dataset.action);
      });
    }
  }

  _buildEditor(text) {
    const wrapper = this.shadowRoot.getElementById('editor-wrapper');
    wrapper.textContent = '';
    const dark = this.isDarkMode();
    // matchBrackets and autoCloseBrackets need add-ons that are not fetched,
    // so they are asked for but have no effect.
    const editor = window.CodeMirror(wrapper, {
      value: text,
      mode: this.getLanguageMode(this.path),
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
    this._editor = editor;
    editor.on('change', () => {
      if (this._editor !== editor) return;
      this._isDirty = editor.getValue() !== this._content;
      this._updateStatus();
      if (this._previewMode) this.renderPreview();
      this._scheduleAutoSave();
    });
    editor.on('cursorActivity', () => {
      if (this._editor !== editor) return;
      const pos = editor.getCursor();
      this.shadowRoot.getElementById('status-position').textContent = `Ln ${pos.line + 1}, Col ${pos.ch + 1}`;
    });
    this._updateStatus();
    this._stylesReady.then(() => {
      if (this._editor === editor) editor.refresh();
    });
  }

  _scheduleAutoSave() {
    clearTimeout(this._autoSaveTimer);
    this._autoSaveTimer = setTimeout(() => {
      this._autoSaveTimer = null;
      if (this._isDirty && this.path) this.saveFile();
    }, this._autoSaveDelay);
  }

  // Dirty mark and mode name; the file text is left to messages and loads.
  _updateStatus() {
    const root = this.shadowRoot;
    const dirty = root.getElementById('status-dirty');
    if (!dirty) return;
    dirty.classList.toggle('hidden', !this._isDirty);
    if (this._isDirty) dirty.title = 'Unsaved changes';
    else dirty.removeAttribute('title');
    const mode = this.getLanguageMode(this.path);
    root.getElementById('status-mode').textContent = typeof mode === 'string' ? mode : mode.name;
  }

  _setFileText(text, kind = '') {
    const file = this.shadowRoot.getElementById('status-file');
    if (!file) return;
    file.textContent = text;
    file.className = kind;
  }

  _showFileText() {
    this._setFileText(this.path || 'No file loaded');
  }

  showMessage(text, kind = 'info') {
    this._setFileText(text, kind === 'info' ? '' : kind);
    // Every message arms its own timer, so an earlier one may end a later one early.
    setTimeout(() => this._showFileText(), MESSAGE_MS);
  }

  showError(text) {
    console.error('CodeEditor:', text);
    this.showMessage(text, 'error');
  }

  // ---- preview ------------------------------------------------------------

  togglePreview() {
    this._previewMode = !this._previewMode;
    this.updatePreviewLayout();
  }

  updatePreviewLayout() {
    const main = this.shadowRoot.getElementById('main-content');
    if (!main) return;
    main.classList.toggle('split', this._previewMode);
    main.classList.toggle('editor-only', !this._previewMode);
    this.shadowRoot.getElementById('btn-preview').classList.toggle('active', this._previewMode);
    if (this._previewMode) this.renderPreview();
    setTimeout(() => {
      if (this._editor) this._editor.refresh();
    }, 10);
  }

  renderPreview() {
    const pane = this.shadowRoot.getElementById('preview');
    if (!pane) return;
    const text = this.getValue();
    const ext = extensionOf(this.path);
    const purify = window.DOMPurify;
    if (ext === 'md' || ext === 'markdown') {
      if (!window.marked || !purify) {
        pane.textContent = text;
        return;
      }
      let html;
      try {
        html = window.marked.parse(text);
      } catch (err) {
        pane.textContent = text;
        return;
      }
      pane.innerHTML = purify.sanitize(html, { ADD_TAGS: ['div'], ADD_ATTR: ['class'] });
      this._renderDiagrams(pane);
    } else if (ext === 'html' || ext === 'htm') {
      if (purify) pane.innerHTML = purify.sanitize(text);
      else pane.textContent = text;
    } else {
      const pre = document.createElement('pre');
      const code = document.createElement('code');
      code.className = 'hljs';
      const hljs = window.hljs;
      if (hljs && purify) {
        const lang = this.getHighlightLanguage(ext);
        const html = hljs.getLanguage(lang)
          ? hljs.highlight(text, { language: lang, ignoreIllegals: true }).value
          : hljs.highlightAuto(text).value;
        code.innerHTML = purify.sanitize(html);
      } else {
        code.textContent = text;
      }
      pre.appendChild(code);
      pane.replaceChildren(pre);
    }
  }

  // Draws the preview's diagrams one after the other. Each SVG is the diagram
  // renderer's own output at its strict security level, which sanitizes labels.
  async _renderDiagrams(pane) {
    const mermaid = window.mermaid;
    if (!mermaid) return;
    const nodes = [...pane.querySelectorAll('.mermaid')];
    if (nodes.length === 0) return;
    mermaid.initialize({ startOnLoad: false, theme: this.isDarkMode() ? 'dark' : 'default' });
    for (let i = 0; i < nodes.length; i++) {
      const node = nodes[i];
      const id = `mermaid-${Date.now()}-${i}`;
      try {
        const { svg } = await mermaid.render(id, node.textContent);
        node.innerHTML = svg;
      } catch (err) {
        const pre = document.createElement('pre');
        pre.className = 'mermaid-error';
        pre.textContent = `Mermaid error: ${(err && err.message) || err}`;
        node.replaceWith(pre);
        // The renderer may leave its scratch element in the document on failure.
        const scratch = document.getElementById(`d${id}`);
        if (scratch) scratch.remove();
      }
    }
  }

  // ---- libraries ----------------------------------------------------------

  // Style sheets first; then the missing core scripts at once; then the
  // simple-mode add-on; then the nine modes at once. False when a core script
  // could not be had, in which case the editor is never built.
  async _loadLibraries() {
    await this._stylesReady;
    const missing = CORE_SCRIPTS.filter(([global]) => !window[global]).map(([, file]) => loadScript(file));
    try {
      await Promise.all(missing);
    } catch (err) {
      console.error('CodeEditor:', err.message);
      return false;
    }
    try {
      await loadScript(SIMPLE_MODE_ADDON);
    } catch {
      console.warn('Could not load simple-mode addon');
    }
    await Promise.all(MODES.map((mode) => loadScript(`${CM}mode/${mode}/${mode}.js`)
      .catch(() => console.warn(`Could not load mode: ${mode}`))));
    return true;
  }

  _configureLibraries() {
    if (window.mermaid) {
      window.mermaid.initialize({ startOnLoad: false, theme: this.isDarkMode() ? 'dark' : 'default' });
    }
    // The markdown renderer's options are page-wide; they are set once.
    if (window.marked && window.hljs && !markedConfigured) {
      markedConfigured = true;
      window.marked.use({ gfm: true, breaks: true, renderer: { code: codeBlockRenderer } });
    }
  }

  // ---- voice --------------------------------------------------------------

  initVoiceRecorder() {
    const recorder = new VoiceRecorder({
      onTranscription: (text, isFinal) => {
        if (recorder !== this._voiceRecorder || !isFinal || !this._editor) return;
        insertTranscription(this._editor, text);
      },
      onStatusChange: (state, message) => {
        if (recorder !== this._voiceRecorder) return;
        const root = this.shadowRoot;
        const indicator = root.getElementById('voice-status');
        const active = state === 'recording' || state === 'processing';
        indicator.classList.toggle('hidden', !active);
        if (active) root.getElementById('voice-status-text').textContent = message ?? '';
        if (state === 'recording') this._isRecording = true;
        else if (state === 'idle') this._isRecording = false;
        root.getElementById('btn-voice').classList.toggle('recording', this._isRecording);
        this._emit('voice-state-change', { state, message, isRecording: this._isRecording });
      },
      onError: (message) => {
        if (recorder !== this._voiceRecorder) return;
        this.showError(`Voice: ${message}`);
      },
    });
    recorder.setMode(this._voiceMode);
    recorder.setStyle(this._voiceStyle);
    this._voiceRecorder = recorder;
  }

  toggleVoiceRecording() {
    if (this._isRecording) this.stopVoice();
    else this.startVoice();
  }

  startVoice() {
    if (this._isRecording || !this._voiceRecorder) return;
    return this._voiceRecorder.start(this.getValue().slice(0, CONTEXT_CHARS));
  }

  stopVoice() {
    if (this._isRecording && this._voiceRecorder) this._voiceRecorder.stop();
  }

  _setVoiceChoice(mode, style) {
    this._voiceMode = mode;
    this._voiceStyle = style;
    this._voiceRecorder.setMode(mode);
    this._voiceRecorder.setStyle(style);
  }

  _markVoiceChoice() {
    for (const item of this.shadowRoot.querySelectorAll('#voice-dropdown .dropdown-item')) {
      item.classList.toggle('active',
        item.dataset.mode === this._voiceMode && item.dataset.style === this._voiceStyle);
    }
  }

  // A drop-down entry: becomes the active one, sets mode and style (a running
  // recording gets the style at once), closes the drop-down, starts when idle.
  _chooseVoice(mode, style) {
    this._setVoiceChoice(mode, style);
    this._markVoiceChoice();
    this.shadowRoot.getElementById('voice-dropdown').classList.remove('open');
    if (!this._isRecording) this.startVoice();
  }

  // ---- popups ---------------------------------------------------------------

  _closePopups(event) {
    const root = this.shadowRoot;
    const path = event.composedPath();
    const dropdown = root.getElementById('voice-dropdown');
    const voice = root.getElementById('btn-voice');
    if (dropdown && !path.includes(dropdown) && !path.includes(voice)) dropdown.classList.remove('open');
    const menu = root.getElementById('context-menu');
    if (menu && !path.includes(menu)) this._hideContextMenu();
  }

  // Opens the menu at the pointer, within the element; near the right or
  // bottom edge it is moved in so that it stays inside.
  _openContextMenu(event) {
    event.preventDefault();
    const menu = this.shadowRoot.getElementById('context-menu');
    const rect = this.getBoundingClientRect();
    let x = event.clientX - rect.left;
    let y = event.clientY - rect.top;
    if (rect.width - x < 180) x = rect.width - 190;
    if (rect.height - y < 300) y = rect.height - 310;
    menu.style.left = `${x}px`;
    menu.style.top = `${y}px`;
    menu.classList.remove('hidden');
  }

  _hideContextMenu() {
    const menu = this.shadowRoot.getElementById('context-menu');
    if (menu) menu.classList.add('hidden');
  }

  async _contextAction(action) {
    const editor = this._editor;
    if (!editor) return;
    switch (action) {
      case 'save': this.saveFile(); break;
      case 'reload': this.loadFile(); break;
      case 'cut': {
        const selection = editor.getSelection();
        // The text is deleted only once the clipboard holds it.
        if (selection) {
          const copied = await navigator.clipboard.writeText(selection).then(() => true, () => false);
          if (copied && this._editor === editor) editor.replaceSelection('');
        }
        break;
      }
      case 'copy': {
        const selection = editor.getSelection();
        if (selection) await navigator.clipboard.writeText(selection).catch(() => {});
        break;
      }
      case 'paste': {
        let text = '';
        try {
          text = await navigator.clipboard.readText();
        } catch {
          // A refused clipboard is ignored.
        }
        if (text) editor.replaceSelection(text);
        break;
      }
      case 'selectAll': editor.execCommand('selectAll'); break;
      default:
        if (VOICE_ACTIONS[action]) {
          const [mode, style] = VOICE_ACTIONS[action];
          this._setVoiceChoice(mode, style);
          this._markVoiceChoice();
          this.toggleVoiceRecording();
        }
    }
  }

  _emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { bubbles: false, composed: false, detail }));
  }
}
