// What both <code-editor> elements do alike: decide their look, save on
// Ctrl/Cmd+S and send their events.

// "dark" gives dark and "light" gives light; anything else follows the
// browser's dark-scheme preference or a "dark" data-bs-theme on the page root.
export function isDarkLook(theme) {
  if (theme === 'dark') return true;
  if (theme === 'light') return false;
  return window.matchMedia('(prefers-color-scheme: dark)').matches
    || document.documentElement.getAttribute('data-bs-theme') === 'dark';
}

// A key-down on the element (key-downs inside its shadow tree reach the host)
// with Ctrl or Meta and the key exactly "s" suppresses the browser's save and
// calls save once; Shift+Ctrl+S (key "S") does not. Attach once per element,
// so one press saves once however often the element re-renders.
export function saveOnCtrlS(element, save) {
  element.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key === 's') {
      event.preventDefault();
      save();
    }
  });
}

// Dispatches `type` on `element` as a custom event with `detail` that neither
// bubbles nor crosses shadow boundaries, as every event of the elements does.
export function emitEvent(element, type, detail) {
  element.dispatchEvent(new CustomEvent(type, { detail, bubbles: false, composed: false }));
}
