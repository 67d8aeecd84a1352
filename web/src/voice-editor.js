// The voice-enabled <code-editor> element: a toolbar, a status bar, a context
// menu, a side-by-side preview for every kind of file, autosave and dictation
// through VoiceRecorder. Its libraries come from a public CDN at run time, each
// script with the SRI digest of its pinned file, unless the page already has
// them.
import { VoiceRecorder, insertTranscription } from './voice-recorder.js';
import { extensionOf, languageModeFor } from './languages.js';
import { fileUrl } from './transports.js';
import { isDarkLook, saveOnCtrlS } from './element-common.js';
import { linkStyleSheets, loadLibraries } from './voice-cdn.js';
import { MARKUP, styles } from './voice-view.js';
import { configureLibraries, highlightLanguageFor, renderFilePreview } from './voice-preview.js';
import {
  VOICE_ACTIONS, attachVoiceButton, closePopups, hideContextMenu, openContextMenu, runEditAction,
} from './voice-menus.js';

const AUTOSAVE_DELAY_MS = 1500;
const MESSAGE_MS = 3000;
const CONTEXT_CHARS = 1000;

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
    this._cancelHold = () => {};
    // The voice choice survives a re-render, which builds a fresh recorder.
    this._voiceMode = 'transcribe';
    this._voiceStyle = '';
    this._onDocumentClick = (event) => closePopups(this.shadowRoot, event);
    saveOnCtrlS(this, () => this.saveFile());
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
    // Style sheets first, then the scripts.
    await this._stylesReady;
    const ready = await loadLibraries();
    if (!ready || !this.isConnected || this._editor) return;
    configureLibraries(this.isDarkMode());
    this._buildEditor(this._content);
    if (this.path) this.loadFile();
  }

  disconnectedCallback() {
    document.removeEventListener('click', this._onDocumentClick);
    clearTimeout(this._autoSaveTimer);
    this._cancelHold();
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
    return fileUrl(this.apiUrl, path);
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
    return highlightLanguageFor(ext);
  }

  isDarkMode() {
    return isDarkLook(this.theme);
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
    this._cancelHold();
    const root = this.shadowRoot;
    const dark = this.isDarkMode();
    root.innerHTML = `<style>${styles(dark)}</style>${MARKUP}`;
    this._stylesReady = linkStyleSheets(root, root.querySelector('style'), dark);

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

    this._cancelHold = attachVoiceButton($('btn-voice'), $('voice-dropdown'), () => this.toggleVoiceRecording());
    for (const item of root.querySelectorAll('#voice-dropdown .dropdown-item')) {
      item.addEventListener('click', () => this._chooseVoice(item.dataset.mode, item.dataset.style));
    }

    $('editor-wrapper').addEventListener('contextmenu', (event) => openContextMenu(this, root, event));
    for (const item of root.querySelectorAll('#context-menu .context-item')) {
      item.addEventListener('click', () => {
        hideContextMenu(root);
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
    renderFilePreview(pane, this.getValue(), extensionOf(this.path), this.isDarkMode());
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

  // ---- context menu -------------------------------------------------------

  async _contextAction(action) {
    const editor = this._editor;
    if (!editor) return;
    if (action === 'save') this.saveFile();
    else if (action === 'reload') this.loadFile();
    else if (VOICE_ACTIONS[action]) {
      const [mode, style] = VOICE_ACTIONS[action];
      this._setVoiceChoice(mode, style);
      this._markVoiceChoice();
      this.toggleVoiceRecording();
    } else {
      await runEditAction(action, editor, () => this._editor === editor);
    }
  }

  _emit(name, detail) {
    this.dispatchEvent(new CustomEvent(name, { bubbles: false, composed: false, detail }));
  }
}
