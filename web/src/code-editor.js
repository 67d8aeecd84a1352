// <code-editor>: edits one text file over a REST file endpoint or a JSON-RPC
// file service, with a markdown preview, a dark or light look, Ctrl/Cmd+S and
// autosave once the file has an identifier. Besides the save events it reports
// loads (`file-loaded`, `file-load-error`) and flips of its dirty state
// (`dirty-change`), so that a page can show them.
import { CodeMirror, editorCss, highlightCss, previewLibraries } from './editor-libraries.js';
import { isMarkdownPath, languageModeFor, mimeTypeFor } from './languages.js';
import { makePreview, PreviewRenderer } from './preview.js';
import { isDarkLook, saveOnCtrlS } from './element-common.js';
import {
  base64ToBytes, bytesToBase64, restLoad, restSave, rpcRequest, utf8Decode, utf8Encode,
} from './transports.js';
import { VoiceDictation } from './voice-recorder.js';

// 7 MiB; a text of exactly this many UTF-8 bytes is still saved.
export const maxSaveBytes = 7 * 1024 * 1024;

// The preview over the bundle's pinned libraries.
const markdown = makePreview(previewLibraries);

const autosaveDelayMs = 1000;
// Typing checks the dirty state at most this often; the check compares the
// whole text with the baseline, which is too dear for every keystroke of a
// large file.
const dirtyCheckDelayMs = 150;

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
    // The dirty state last reported by `dirty-change`, and the editor's change
    // generation at the baseline: while the editor is at that generation it
    // is clean without comparing texts.
    this._reportedDirty = false;
    this._cleanGeneration = null;
    this._baselineLines = 1;
    this._dirtyTimer = null;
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
    if (this._cleanGeneration !== null && this.editor.isClean(this._cleanGeneration)) return false;
    // Texts with different line counts differ (the editor joins lines with
    // "\n", so a baseline with other breaks never equals its text anyway).
    if (this.editor.lineCount() !== this._baselineLines) return true;
    return this.editor.getValue() !== this.originalContent;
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
    try {
      let text;
      if (rpc) {
        const fileSid = this.fileSid;
        if (!fileSid) {
          this._showEmpty();
          this._emit('file-loaded', { path, isNew: true });
          return;
        }
        const result = await this.rpcCall('fileservice.read_content', { file_sid: fileSid });
        text = utf8Decode(base64ToBytes(result?.content));
      } else {
        text = await restLoad(this.apiUrl, path);
        if (seq !== this._loadSeq) return;
        if (text === null) {
          this._showEmpty();
          this._emit('file-loaded', { path, isNew: true });
          return;
        }
      }
      // Only the load for the current path may fill the editor.
      if (seq !== this._loadSeq) return;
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
      if (bytes.length > maxSaveBytes) {
        const megabytes = (bytes.length / 1048576).toFixed(1);
        throw new Error(`File too large (${megabytes}MB). Maximum allowed size is 7MB.`);
      }
      if (this.useRpc) {
        let fileSid = this.fileSid;
        if (!fileSid) {
          console.log('[Editor] Creating new file via init_upload:', path);
          const created = await this.rpcCall('fileservice.init_upload', {
            request: {
              parent_sid: this.parentSid || null,
              filename: path.slice(path.lastIndexOf('/') + 1),
              mime_type: this.getMimeType(path),
              size: bytes.length,
              checksum: '',
            },
          });
          fileSid = created?.file_sid;
          if (typeof fileSid !== 'string' || fileSid === '') {
            throw new Error('RPC error: init_upload returned no file_sid');
          }
          // Later saves and autosaves write to this identifier.
          this.setAttribute('file-sid', fileSid);
          console.log('[Editor] File created with SID:', fileSid);
        }
        await this.rpcCall('fileservice.write_content', { file_sid: fileSid, content: bytesToBase64(bytes) });
      } else {
        await restSave(this.apiUrl, path, bytes);
      }
      // The text that was sent becomes the baseline, even if the user typed
      // on meanwhile; not when another file was loaded during the save.
      if (loadSeq === this._loadSeq) this._setBaseline(text, generation);
      this._isSaving = false;
      this._emit('file-saved', { path, size: text.length });
      this._reportDirty();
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
    const dark = this.isDarkMode();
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
    if (!(this.isMarkdown() && this.preview)) previewPane.classList.add('hidden');
    container.append(editorPane, previewPane);
    this.shadowRoot.replaceChildren(style, container);
    this.previewContainer = null;
  }

  _buildEditor() {
    const textarea = this.shadowRoot.getElementById('code');
    const editor = CodeMirror.fromTextArea(textarea, {
      mode: this.getLanguageMode(this.path),
      theme: this.isDarkMode() ? 'dracula' : 'eclipse',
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
    this.editor = editor;
    this.previewContainer = this.shadowRoot.getElementById('preview');
    editor.on('change', () => {
      if (this.editor !== editor) return;
      if (this.isMarkdown() && this.preview) this._schedulePreview();
      this._scheduleAutosave();
      this._scheduleDirtyCheck();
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
    this._reportDirty();
  }

  _setBaseline(text, generation) {
    this.originalContent = text;
    this._cleanGeneration = generation;
    let lines = 1;
    for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) lines++;
    this._baselineLines = lines;
  }

  _scheduleDirtyCheck() {
    if (this._dirtyTimer !== null) return;
    this._dirtyTimer = setTimeout(() => {
      this._dirtyTimer = null;
      this._reportDirty();
    }, dirtyCheckDelayMs);
  }

  // Sends `dirty-change` when the dirty state differs from the last report.
  _reportDirty() {
    if (this._dirtyTimer !== null) {
      clearTimeout(this._dirtyTimer);
      this._dirtyTimer = null;
    }
    const dirty = this.isDirty();
    if (dirty === this._reportedDirty) return;
    this._reportedDirty = dirty;
    this._emit('dirty-change', { path: this.path, dirty });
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

  // Every event of the element: non-bubbling, not crossing shadow boundaries.
  _emit(type, detail) {
    this.dispatchEvent(new CustomEvent(type, { detail, bubbles: false, composed: false }));
  }
}
