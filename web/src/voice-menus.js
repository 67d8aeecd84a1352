// The voice-enabled element's pop-ups: the Voice button (click toggles, a hold
// opens the drop-down of voice choices) and the context menu over the editor
// with its clipboard entries.

const VOICE_HOLD_MS = 500;

// The context menu's voice entries: mode and style.
export const VOICE_ACTIONS = {
  'voice-transcribe': ['transcribe', ''],
  'voice-spellcheck': ['enhance', 'spellcheck'],
  'voice-prose': ['enhance', 'prose'],
  'voice-technical': ['enhance', 'technical'],
};

// Wires the Voice button: a press held for half a second opens `dropdown`; a
// click toggles the recording unless it ends such a hold (it then finds the
// drop-down open). Returns the function that cancels a pending hold.
export function attachVoiceButton(button, dropdown, onToggle) {
  let holdTimer = null;
  const cancelHold = () => {
    clearTimeout(holdTimer);
    holdTimer = null;
  };
  button.addEventListener('mousedown', () => {
    cancelHold();
    holdTimer = setTimeout(() => {
      holdTimer = null;
      dropdown.classList.add('open');
    }, VOICE_HOLD_MS);
  });
  button.addEventListener('mouseup', cancelHold);
  button.addEventListener('mouseleave', cancelHold);
  button.addEventListener('click', () => {
    if (!dropdown.classList.contains('open')) onToggle();
  });
  return cancelHold;
}

// Closes the drop-down on a click outside it and the Voice button, and the
// context menu on a click outside it.
export function closePopups(root, event) {
  const path = event.composedPath();
  const dropdown = root.getElementById('voice-dropdown');
  const voice = root.getElementById('btn-voice');
  if (dropdown && !path.includes(dropdown) && !path.includes(voice)) dropdown.classList.remove('open');
  const menu = root.getElementById('context-menu');
  if (menu && !path.includes(menu)) hideContextMenu(root);
}

// Opens the menu at the pointer, within the element `host`; near the right or
// bottom edge it is moved in so that it stays inside.
export function openContextMenu(host, root, event) {
  event.preventDefault();
  const menu = root.getElementById('context-menu');
  const rect = host.getBoundingClientRect();
  let x = event.clientX - rect.left;
  let y = event.clientY - rect.top;
  if (rect.width - x < 180) x = rect.width - 190;
  if (rect.height - y < 300) y = rect.height - 310;
  menu.style.left = `${x}px`;
  menu.style.top = `${y}px`;
  menu.classList.remove('hidden');
}

// Wires the context menu: a right click in the editor area opens it at the
// pointer; choosing an entry closes it and calls onAction(action).
export function attachContextMenu(host, root, onAction) {
  root.getElementById('editor-wrapper').addEventListener('contextmenu', (event) => openContextMenu(host, root, event));
  for (const item of root.querySelectorAll('#context-menu .context-item')) {
    item.addEventListener('click', () => {
      hideContextMenu(root);
      onAction(item.dataset.action);
    });
  }
}

export function hideContextMenu(root) {
  const menu = root.getElementById('context-menu');
  if (menu) menu.classList.add('hidden');
}

// The clipboard and selection entries on `editor`; false for any other
// action. `current()` tells whether the editor is still the element's one
// when the clipboard answers.
export async function runEditAction(action, editor, current) {
  switch (action) {
    case 'cut': {
      const selection = editor.getSelection();
      // The text is deleted only once the clipboard holds it.
      if (selection) {
        const copied = await navigator.clipboard.writeText(selection).then(() => true, () => false);
        if (copied && current()) editor.replaceSelection('');
      }
      return true;
    }
    case 'copy': {
      const selection = editor.getSelection();
      if (selection) await navigator.clipboard.writeText(selection).catch(() => {});
      return true;
    }
    case 'paste': {
      let text = '';
      try {
        text = await navigator.clipboard.readText();
      } catch {
        // A refused clipboard is ignored.
      }
      if (text) editor.replaceSelection(text);
      return true;
    }
    case 'selectAll':
      editor.execCommand('selectAll');
      return true;
    default:
      return false;
  }
}
