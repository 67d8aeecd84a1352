// The two pages' look and voice button: the theme (the stored one, else the
// system's), remembered in local storage when the browser allows it, the
// theme button, optionally the look sent by the embedding window, and the
// voice button that toggles the editor's dictation and shows its state.
// The page holds the elements with the ids "theme-toggle", "theme-icon",
// "voice-toggle" and "voice-icon".

// Storage can be refused (for instance in a sandboxed frame); the look then
// simply is not remembered.
function readStoredTheme() {
  try { return localStorage.getItem('theme') || ''; } catch { return ''; }
}
function storeTheme(theme) {
  try { localStorage.setItem('theme', theme); } catch { /* not remembered */ }
}

// editor: the page's <code-editor>. With followEmbedder, a message
// { type: "tarn-os-theme", theme } from the window that embeds the page sets
// its look; from any other window it is ignored.
export function attachPageLook({ editor, followEmbedder = false }) {
  const root = document.documentElement;
  const byId = (id) => document.getElementById(id);
  const [themeToggle, themeIcon, voiceToggle, voiceIcon] = ['theme-toggle', 'theme-icon', 'voice-toggle', 'voice-icon'].map(byId);

  function applyTheme(theme) {
    root.setAttribute('data-bs-theme', theme);
    storeTheme(theme);
    editor.setAttribute('theme', theme);
    themeIcon.textContent = theme === 'dark' ? '🌙' : '☀️';
  }

  // Applied (and so stored) at once.
  applyTheme(readStoredTheme() || (window.matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'));
  themeToggle.addEventListener('click', () => {
    applyTheme(root.getAttribute('data-bs-theme') === 'dark' ? 'light' : 'dark');
  });

  if (followEmbedder) {
    window.addEventListener('message', (event) => {
      if (window.parent === window || event.source !== window.parent) return;
      const data = event.data;
      if (data !== null && typeof data === 'object' && data.type === 'tarn-os-theme'
          && typeof data.theme === 'string') {
        applyTheme(data.theme);
      }
    });
  }

  voiceToggle.addEventListener('click', () => {
    if (typeof editor.toggleVoiceRecording === 'function') editor.toggleVoiceRecording();
    else console.error('Voice transcription is not available in this editor');
  });
  editor.addEventListener('voice-state-change', (event) => {
    const recording = event.detail?.isRecording === true;
    voiceToggle.classList.toggle('recording', recording);
    voiceIcon.textContent = recording ? '⏹️' : '🎤';
  });
}
