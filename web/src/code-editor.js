// <code-editor>: edits one text file over a REST file endpoint or a JSON-RPC
// file service, with a markdown preview, a dark or light look, Ctrl/Cmd+S and
// autosave once the file has an identifier. Besides the save events it reports
// loads (`file-loaded`, `file-load-error`) and flips of its dirty state
// (`dirty-change`), so that a page can show them.
import { CodeMirror, previewLibraries } from './editor-libraries.js';
import { isMarkdownPath, languageModeFor, mimeTypeFor } from './languages.js';
import { makePreview, PreviewRenderer } from './preview.js';
import { emitEvent, isDarkLook, saveOnCtrlS } from './element-common.js';
import { rpcRequest, utf8Encode } from './transports.js';
import { VoiceDictation } from './voice-recorder.js';
import { buildEditorOver, renderShadowTree } from './code-editor-view.js';
import { checkSaveSize, readFileText, writeFileText } from './code-editor-files.js';
import { DirtyTracker } from './code-editor-dirty.js';

// The preview over the bundle's pinned libraries.
const markdown = makePreview(previewLibraries);

const autosaveDelayMs = 1000;

// Attribute, property, default. The order is that of observedAttributes.
const attributeTable = [
  ['path', 'path', ''],
  ['file-sid', 'fileSid', ''],
  ['parent-sid', 'parentSid', ''],
  ['api-url', 'apiUrl', '/api/file'],
  ['rpc-url', 'rpcUrl', ''],
  ['theme', 'theme', 'auto'],
  ['preview', 'preview', false],
];

export class CodeEditorElement extends HTMLElement {
  constructor() {
    super();
    this.attachShadow({ mode: 'open' });
    this.editor = null;
    this.originalContent = '';
    this.previewContainer = null;
    this.resourcesLoaded = false;
    this._rpcId = 0;
    this._autosaveTimer = null;
    this._isSaving = false;
    // Bumped by every load: a reply for an older load is dropped.
    this._loadSeq = 0;
    this._previewFrame = 0;
    this._resizeObserver = null;
    this._previewRenderer = null;
    // Reports flips of the dirty state by `dirty-change`.
    this._dirty = new DirtyTracker({
      isDirty: () => this.isDirty(),
      report: (dirty) => this._emit('dirty-change', { path: this.path, dirty }),
    });
    // Dictation through the page's voice service; final transcriptions land at
    // the cursor.
    this._voice = new VoiceDictation(this, () => this.editor);
    saveOnCtrlS(this, () => this.save());
  }

  static get observedAttributes() {
    return attributeTable.map(([attribute]) => attribute);
  }

  get path() { return this.getAttribute('path') || ''; }
  set path(value) { this.setAttribute('path', value); }
  get fileSid() { return this.getAttribute('file-sid') || ''; }
  set fileSid(value) { this.setAttribute('file-sid', value); }
  get parentSid() { return this.getAttribute('parent-sid') || ''; }
  set parentSid(value) { this.setAttribute('parent-sid', value); }
  get apiUrl() { return this.getAttribute('api-url') || '/api/file'; }
  set apiUrl(value) { this.setAttribute('api-url', value); }
  get rpcUrl() { return this.getAttribute('rpc-url') || ''; }
  set rpcUrl(value) { this.setAttribute('rpc-url', value); }
  get theme() { return this.getAttribute('theme') || 'auto'; }
  set theme(value) { this.setAttribute('theme', value); }
  get preview() { return this.getAttribute('preview') === 'true'; }
  set preview(value) { this.setAttribute('preview', value ? 'true' : 'false'); }
  get useRpc() { return this.rpcUrl !== ''; }

  connectedCallback() {
    // A property set on the element before it was upgraded shadows the
    // accessor; move it through the accessor so it becomes the attribute.
    for (const [, property] of attributeTable) {
      if (Object.prototype.hasOwnProperty.call(this, property)) {
        const value = this[property];
        delete this[property];
        this[property] = value;
      }
    }
    // Moving the element within the page keeps its editor.
    if (this.editor) {
      this.editor.refresh();
      return;
    }
    if (!this.resourcesLoaded) {
      markdown.configure();
      this.resourcesLoaded = true;
    }
    this._render();
    this._buildEditor();
    if (this.path) this.loadFile();
  }

  attributeChangedCallback(name, oldValue, newValue) {
    if (oldValue === newValue) return;
    switch (name) {
      case 'path':
        if (!this.editor) return;
        if (!this.useRpc || this.fileSid) this.loadFile();
        return;
      case 'theme':
        if (this.editor) this.updateTheme();
        return;
      case 'preview':
        if (this.previewContainer) {
          this.togglePreview();
          this.editor?.refresh();
        }
        return;
      default:
        // file-sid, parent-sid, api-url, rpc-url are read at their next use.
        return;
    }
  }

  getValue() {
    return this.editor ? this.editor.getValue() : '';
  }

  // Starts or stops dictation; reports through `voice-state-change`.
  toggleVoiceRecording() {
    return this._voice.toggle();
  }

  setValue(text) {
    if (!this.editor) return;
    // The baseline first, so the change handler sees a clean editor.
    this.originalContent = text;
    this.editor.setValue(text);
    this._baselineAtCurrent();
  }

  isDirty() {
    if (!this.editor) return false;
    return this._dirty.differs(this.editor, this.originalContent);
  }

  getLanguageMode(path) { return languageModeFor(path); }
  getMimeType(path) { return mimeTypeFor(path); }
  isMarkdown() { return isMarkdownPath(this.path); }

  isDarkMode() {
    return isDarkLook(this.theme);
  }

  async rpcCall(method, params = {}) {
    this._rpcId += 1;
    return rpcRequest(this.rpcUrl, String(this._rpcId), method, params);
  }

  async loadFile() {
    const path = this.path;
    if (!path) return;
    const seq = ++this._loadSeq;
    const rpc = this.useRpc;
    // In RPC mode a file without an identifier is new; nothing to read.
    if (rpc && !this.fileSid) {
      this._showEmpty();
      this._emit('file-loaded', { path, isNew: true });
      return;
    }
    try {
      const text = await readFileText(this, path);
      // Only the load for the current path may fill the editor.
      if (seq !== this._loadSeq) return;
      if (text === null) {
        this._showEmpty();
        this._emit('file-loaded', { path, isNew: true });
        return;
      }
      this._showLoaded(text, path);
      this._emit('file-loaded', { path, isNew: false });
    } catch (error) {
      console.error('Error loading file:', error);
      if (seq !== this._loadSeq) return;
      if (rpc) this._showEmpty();
      this._emit('file-load-error', { path, error: error?.message ?? String(error) });
    }
  }

  async save() {
    const path = this.path;
    if (!path || this._isSaving) return false;
    // The in-flight mark is set before the first wait.
    this._isSaving = true;
    this._emit('file-saving', { path });
    const loadSeq = this._loadSeq;
    try {
      if (!this.editor) throw new Error('Editor is not ready');
      const text = this.editor.getValue();
      // Closed, so that typing on does not merge into this generation.
      const generation = this.editor.changeGeneration(true);
      const bytes = utf8Encode(text);
      // Nothing goes to the network for a text over the limit.
      checkSaveSize(bytes);
      await writeFileText(this, path, bytes);
      // The text that was sent becomes the baseline, even if the user typed
      // on meanwhile; not when another file was loaded during the save.
      if (loadSeq === this._loadSeq) this._setBaseline(text, generation);
      this._isSaving = false;
      this._emit('file-saved', { path, size: text.length });
      this._dirty.check();
      return true;
    } catch (error) {
      console.error('Error saving file:', error);
      this._isSaving = false;
      this._emit('file-save-error', { path, error: error?.message ?? String(error) });
      return false;
    }
  }

  // Rebuilds the look for the current theme. The editor's document moves to
  // the new editor whole: text, unsaved edits, cursor, selection and undo
  // history survive, and so does the dirty state.
  updateTheme() {
    const previous = this.editor;
    if (!previous) return;
    const hadFocus = previous.hasFocus();
    const scroll = previous.getScrollInfo();
    const doc = previous.swapDoc(new CodeMirror.Doc(''));
    this._cancelAutosave();
    this._cancelPreviewFrame();
    this._render();
    this._buildEditor();
    this.editor.swapDoc(doc);
    this.editor.scrollTo(scroll.left, scroll.top);
    this.togglePreview();
    this.editor.refresh();
    if (hadFocus) this.editor.focus();
    this._scheduleAutosave();
  }

  togglePreview() {
    if (!this.previewContainer) return;
    const show = this.isMarkdown() && this.preview;
    this.previewContainer.classList.toggle('hidden', !show);
    if (show) this.updatePreview();
  }

  updatePreview() {
    if (!this.previewContainer) return;
    this._cancelPreviewFrame();
    // The renderer assigns only sanitized markup, block by block.
    if (this._previewRenderer?.container !== this.previewContainer) {
      this._previewRenderer = new PreviewRenderer(this.previewContainer, markdown.renderMarkdown);
    }
    this._previewRenderer.render(this.getValue());
  }

  // Shadow tree: one style element, then the editor and preview panes.
  _render() {
    renderShadowTree(this.shadowRoot, { dark: this.isDarkMode(), showPreview: this.isMarkdown() && this.preview });
    this.previewContainer = null;
  }

  _buildEditor() {
    const editor = buildEditorOver(this.shadowRoot, { mode: this.getLanguageMode(this.path), dark: this.isDarkMode() });
    this.editor = editor;
    this.previewContainer = this.shadowRoot.getElementById('preview');
    editor.on('change', () => {
      if (this.editor !== editor) return;
      if (this.isMarkdown() && this.preview) this._schedulePreview();
      this._scheduleAutosave();
      this._dirty.scheduleCheck();
    });
    if (!this._resizeObserver) {
      this._resizeObserver = new ResizeObserver(() => this.editor?.refresh());
      this._resizeObserver.observe(this);
    }
  }

  _showLoaded(text, path) {
    if (!this.editor) {
      this.originalContent = text;
      return;
    }
    this.originalContent = text;
    this.editor.setValue(text);
    // Undo must not step back into the previous file's text.
    this.editor.clearHistory();
    this._baselineAtCurrent();
    this.editor.setOption('mode', this.getLanguageMode(path));
    this.togglePreview();
    this.editor.refresh();
  }

  // A new file: empty text, empty baseline; mode and preview stay as they were.
  _showEmpty() {
    this.originalContent = '';
    if (!this.editor) return;
    this.editor.setValue('');
    this.editor.clearHistory();
    this._baselineAtCurrent();
  }

  // `originalContent` has just been put into the editor. The editor's
  // generation marks the clean state only when its text is the baseline
  // exactly (line breaks other than "\n" are joined as "\n").
  _baselineAtCurrent() {
    const same = this.editor.getValue() === this.originalContent;
    this._setBaseline(this.originalContent, same ? this.editor.changeGeneration(true) : null);
    this._dirty.check();
  }

  _setBaseline(text, generation) {
    this.originalContent = text;
    this._dirty.setBaseline(text, generation);
  }

  // Cancels any pending autosave and arms a new one when the file has an
  // identifier and the text differs from the baseline.
  _scheduleAutosave() {
    this._cancelAutosave();
    if (!this.fileSid || !this.editor || !this.isDirty()) return;
    this._autosaveTimer = setTimeout(() => {
      this._autosaveTimer = null;
      if (!this._isSaving) this.save();
    }, autosaveDelayMs);
  }

  _cancelAutosave() {
    if (this._autosaveTimer !== null) {
      clearTimeout(this._autosaveTimer);
      this._autosaveTimer = null;
    }
  }

  // The preview follows every change, rendered at most once per frame so
  // that a burst of keystrokes costs one render.
  _schedulePreview() {
    if (this._previewFrame) return;
    this._previewFrame = requestAnimationFrame(() => {
      this._previewFrame = 0;
      if (this.isMarkdown() && this.preview) this.updatePreview();
    });
  }

  _cancelPreviewFrame() {
    if (this._previewFrame) {
      cancelAnimationFrame(this._previewFrame);
      this._previewFrame = 0;
    }
  }

  _emit(type, detail) {
    emitEvent(this, type, detail);
  }
}
