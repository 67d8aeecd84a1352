// What both pages show of their editor's work: failed loads and saves in the
// page's message area (with the failure's text, until dismissed or overtaken
// by a success), the unsaved mark, a brief "Saved" note, the note for a new
// file, an editor that is not editable while its file failed to load, voice
// failures on the voice button, and Ctrl/Cmd+S from anywhere on the page.
// The pages call `attachPageStatus` once the bundle has run; every text goes
// in as text.

import { addPageStyle } from './page-style.js';

const savedNoteMs = 2000;

// The looks this module gives the page's elements; added to the page once.
const pageCss = `
.page-alerts { flex-shrink: 0; }
.page-alerts .alert { border-radius: 0; margin: 0; padding-top: 0.5rem; padding-bottom: 0.5rem; overflow-wrap: anywhere; }
.page-alerts .alert .btn-close { padding: 0.75rem 1rem; }
.load-failed code-editor { opacity: 0.45; }
.dirty-mark { color: #ffc107; }
.btn.voice-failed { border-color: var(--bs-danger); color: var(--bs-danger); }
`;

// One message per kind ("load", "save", "voice", ...): a new one replaces the
// earlier one of its kind.
export class MessageArea {
  constructor(container) {
    this.container = container;
  }

  // title and text are plain strings; action, when given, is a button
  // { label, run } beside the text; variant is a Bootstrap alert colour.
  show(kind, title, text, action, variant = 'danger') {
    this.clear(kind);
    const box = document.createElement('div');
    box.className = `alert alert-${variant} alert-dismissible d-flex align-items-center gap-2`;
    box.setAttribute('role', 'alert');
    box.dataset.kind = kind;
    const message = document.createElement('span');
    const strong = document.createElement('strong');
    strong.textContent = title;
    message.append(strong, ' ', text);
    box.append(message);
    if (action) {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'btn btn-sm btn-outline-danger';
      button.textContent = action.label;
      button.addEventListener('click', action.run);
      box.append(button);
    }
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close';
    close.setAttribute('aria-label', 'Dismiss');
    close.addEventListener('click', () => box.remove());
    box.append(close);
    this.container.append(box);
  }

  clear(kind) {
    for (const box of this.container.querySelectorAll(`[data-kind="${kind}"]`)) box.remove();
  }
}

// editor: the page's <code-editor>; body: the element around it, marked
// "load-failed" while the file failed to load; onDirty(dirty) sets the page's
// title. The page holds the elements with the ids "page-alerts" (the message
// area), "dirty-mark", "file-note", "save-status" and "voice-toggle".
// Returns the message area, for the page's own messages.
export function attachPageStatus({ editor, body, onDirty }) {
  const byId = (id) => document.getElementById(id);
  const [messages, dirtyMark, fileNote, saveStatus, voiceToggle] = ['page-alerts', 'dirty-mark', 'file-note', 'save-status', 'voice-toggle'].map(byId);
  addPageStyle('tarn-page-status-css', pageCss);
  const area = new MessageArea(messages);
  // False while the open file failed to load: the editor then holds stale or
  // empty text, and a save would overwrite the real file with it.
  let editable = true;
  let savedTimer = null;

  // Also after a theme change, which builds a new, editable editor.
  const applyEditable = () => {
    body.classList.toggle('load-failed', !editable);
    editor.editor?.setOption('readOnly', !editable);
  };
  new MutationObserver(applyEditable).observe(editor, { attributes: true, attributeFilter: ['theme'] });

  editor.addEventListener('file-loaded', (event) => {
    area.clear('load');
    area.clear('save');
    editable = true;
    applyEditable();
    fileNote.hidden = !event.detail.isNew;
  });
  editor.addEventListener('file-load-error', (event) => {
    const { path, error } = event.detail;
    editable = false;
    applyEditable();
    fileNote.hidden = true;
    area.show('load', 'Could not open', `${path} — ${error}. Editing is off until it loads.`,
      { label: 'Retry', run: () => editor.loadFile() });
  });
  editor.addEventListener('file-saved', () => {
    area.clear('save');
    area.clear('load');
    saveStatus.hidden = false;
    clearTimeout(savedTimer);
    savedTimer = setTimeout(() => { saveStatus.hidden = true; }, savedNoteMs);
  });
  editor.addEventListener('file-save-error', (event) => {
    area.show('save', 'Not saved:', `${event.detail.path} — ${event.detail.error}`);
  });
  editor.addEventListener('dirty-change', (event) => {
    dirtyMark.hidden = !event.detail.dirty;
    onDirty(event.detail.dirty);
  });

  // Ctrl+S (Cmd+S) anywhere saves the open file instead of the page. A key
  // press inside the editor is left to the element, which saves by itself,
  // unless the file failed to load: then the press stops here, in the capture
  // phase, before the element sees it, and nothing is saved.
  window.addEventListener('keydown', (event) => {
    if (!(event.ctrlKey || event.metaKey) || event.key !== 's') return;
    event.preventDefault();
    if (!editable) {
      event.stopPropagation();
      return;
    }
    if (!event.composedPath().includes(editor)) editor.save();
  }, true);

  // A failed start (no microphone, no service) or a service error: the button
  // says why in its tooltip and looks it, and the message area says it too,
  // until a recording starts.
  editor.addEventListener('voice-error', (event) => {
    const message = event.detail?.message || 'unknown error';
    voiceToggle.classList.add('voice-failed');
    voiceToggle.title = `Voice transcription unavailable: ${message}`;
    area.show('voice', 'Voice input failed:', message);
  });
  editor.addEventListener('voice-state-change', (event) => {
    if (event.detail?.isRecording !== true) return;
    voiceToggle.classList.remove('voice-failed');
    voiceToggle.title = 'Voice transcription';
    area.clear('voice');
  });

  return area;
}
