// The <code-editor> element's dirty state: whether the editor's text differs
// from the baseline (the text last loaded or saved), answered without
// comparing whole texts where the editor can tell, and reported by
// `dirty-change` when it flips.

// Typing checks the dirty state at most this often; the check compares the
// whole text with the baseline, which is too dear for every keystroke of a
// large file.
const dirtyCheckDelayMs = 150;

export class DirtyTracker {
  // report(dirty) sends the flip; isDirty() is the element's own answer.
  constructor({ isDirty, report }) {
    this._isDirty = isDirty;
    this._report = report;
    // The dirty state last reported, and the editor's change generation at
    // the baseline: while the editor is at that generation it is clean
    // without comparing texts.
    this._reported = false;
    this._cleanGeneration = null;
    this._baselineLines = 1;
    this._timer = null;
  }

  // The baseline becomes `text`; `generation` is the editor's change
  // generation at which its text is exactly that, or null when there is none.
  setBaseline(text, generation) {
    this._cleanGeneration = generation;
    let lines = 1;
    for (let i = text.indexOf('\n'); i !== -1; i = text.indexOf('\n', i + 1)) lines++;
    this._baselineLines = lines;
  }

  // Whether the editor's text differs from `baseline`.
  differs(editor, baseline) {
    if (this._cleanGeneration !== null && editor.isClean(this._cleanGeneration)) return false;
    // Texts with different line counts differ (the editor joins lines with
    // "\n", so a baseline with other breaks never equals its text anyway).
    if (editor.lineCount() !== this._baselineLines) return true;
    return editor.getValue() !== baseline;
  }

  // After a change of the text: one check within the delay.
  scheduleCheck() {
    if (this._timer !== null) return;
    this._timer = setTimeout(() => {
      this._timer = null;
      this.check();
    }, dirtyCheckDelayMs);
  }

  // Reports the dirty state now when it differs from the last report.
  check() {
    if (this._timer !== null) {
      clearTimeout(this._timer);
      this._timer = null;
    }
    const dirty = this._isDirty();
    if (dirty === this._reported) return;
    this._reported = dirty;
    this._report(dirty);
  }
}
