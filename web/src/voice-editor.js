// The voice-enabled <code-editor> element: a toolbar, a status bar, a context
// menu, a side-by-side preview for every kind of file, autosave and dictation
// through VoiceRecorder. Its libraries come from a public CDN at run time, each
// script with the SRI digest of its pinned file, unless the page already has
// them.
import { dictationContext, recordingAfter } from './voice-recorder.js';
import { extensionOf, isMarkdownPath, languageModeFor } from './languages.js';
import { emitEvent, isDarkLook, saveOnCtrlS } from './element-common.js';
import { linkStyleSheets, loadLibraries } from './voice-cdn.js';
import { MARKUP, createEditor, setFileText, showDirtyAndMode, showLayout, showPosition, styles } from './voice-view.js';
import { configureLibraries, highlightLanguageFor, renderFilePreview } from './voice-preview.js';
import { VOICE_ACTIONS, attachContextMenu, closePopups, runEditAction } from './voice-menus.js';
import { fetchFileText, storeFileText } from './voice-files.js';
import { attachVoiceControls, createRecorder, markVoiceChoice, retireRecorder, showVoiceState } from './voice-controls.js';

const AUTOSAVE_DELAY_MS = 1500;
const MESSAGE_MS = 3000;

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

  async loadFile() {
    const path = this.path;
    if (!path) {
      this.showError('No file path specified');
      return;
    }
    const seq = ++this._loadSeq;
    // Only the latest load for the current path may fill the editor.
    const stale = () => seq !== this._loadSeq || path !== this.path;
    setFileText(this.shadowRoot, `Loading ${path}...`);
    try {
      const text = await fetchFileText(this.apiUrl, path);
      if (stale()) return;
      if (text === null) {
        this._putBaseline('');
        this.showMessage('New file - will be created on save', 'info');
      } else {
        this._putBaseline(text);
        this.showMessage('File loaded successfully', 'success');
      }
      if (isMarkdownPath(this.path) && !this._previewMode) {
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
    setFileText(this.shadowRoot, `Saving ${path}...`);
    try {
      await storeFileText(this.apiUrl, path, text);
      // A save for a path that has since been replaced leaves the new file's baseline alone.
      if (path === this.path) {
        this._content = text;
        this._isDirty = this._editor ? this._editor.getValue() !== text : false;
        this._updateStatus();
      }
      this.showMessage('File saved successfully', 'success');
      emitEvent(this, 'file-saved', { path, content: text });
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
    retireRecorder(this._voiceRecorder, this._isRecording);
    this._cancelHold();
    const root = this.shadowRoot;
    const dark = this.isDarkMode();
    root.innerHTML = `<style>${styles(dark)}</style>${MARKUP}`;
    this._stylesReady = linkStyleSheets(root, root.querySelector('style'), dark);
    showLayout(root, this._previewMode);
    markVoiceChoice(root, this._voiceMode, this._voiceStyle);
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

    this._cancelHold = attachVoiceControls(root, () => this.toggleVoiceRecording(),
      (mode, style) => this._chooseVoice(mode, style));
    attachContextMenu(this, root, (action) => this._contextAction(action));
  }

  _buildEditor(text) {
    const editor = createEditor(this.shadowRoot.getElementById('editor-wrapper'),
      { text, mode: this.getLanguageMode(this.path), dark: this.isDarkMode() });
    this._editor = editor;
    editor.on('change', () => {
      if (this._editor !== editor) return;
      this._isDirty = editor.getValue() !== this._content;
      this._updateStatus();
      if (this._previewMode) this.renderPreview();
      this._scheduleAutoSave();
    });
    editor.on('cursorActivity', () => {
      if (this._editor === editor) showPosition(this.shadowRoot, editor.getCursor());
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
    showDirtyAndMode(this.shadowRoot, this._isDirty, this.getLanguageMode(this.path));
  }

  _showFileText() {
    setFileText(this.shadowRoot, this.path || 'No file loaded');
  }

  showMessage(text, kind = 'info') {
    setFileText(this.shadowRoot, text, kind === 'info' ? '' : kind);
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
    if (!showLayout(this.shadowRoot, this._previewMode)) return;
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

  // A fresh recorder in the current voice choice; only the latest one reports.
  initVoiceRecorder() {
    this._voiceRecorder = createRecorder({
      mode: this._voiceMode,
      style: this._voiceStyle,
      isCurrent: (recorder) => recorder === this._voiceRecorder,
      editor: () => this._editor,
      onStatus: (state, message) => {
        this._isRecording = recordingAfter(state, this._isRecording);
        showVoiceState(this.shadowRoot, state, message, this._isRecording);
        emitEvent(this, 'voice-state-change', { state, message, isRecording: this._isRecording });
      },
      onError: (message) => this.showError(`Voice: ${message}`),
    });
  }

  toggleVoiceRecording() {
    if (this._isRecording) this.stopVoice();
    else this.startVoice();
  }

  startVoice() {
    if (this._isRecording || !this._voiceRecorder) return;
    return this._voiceRecorder.start(dictationContext(this.getValue()));
  }

  stopVoice() {
    if (this._isRecording && this._voiceRecorder) this._voiceRecorder.stop();
  }

  // The choice goes to the recorder (a running recording gets the style at
  // once) and its drop-down entry becomes the active one.
  _setVoiceChoice(mode, style) {
    this._voiceMode = mode;
    this._voiceStyle = style;
    this._voiceRecorder.setMode(mode);
    this._voiceRecorder.setStyle(style);
    markVoiceChoice(this.shadowRoot, mode, style);
  }

  // A drop-down entry: becomes the active one, sets mode and style (a running
  // recording gets the style at once), closes the drop-down, starts when idle.
  _chooseVoice(mode, style) {
    this._setVoiceChoice(mode, style);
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
      this.toggleVoiceRecording();
    } else {
      await runEditAction(action, editor, () => this._editor === editor);
    }
  }
}
