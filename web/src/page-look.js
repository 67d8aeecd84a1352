// The two pages' look and voice button: the theme (the stored one, else the
// system's), remembered in local storage when the browser allows it, the
// theme button, optionally the look sent by the embedding window, and the
// voice button that toggles the editor's dictation and shows its state.
// The page holds the elements with the ids "theme-toggle", "theme-icon",
// "voice-toggle" and "voice-icon".

import { addPageStyle } from './page-style.js';

// What both pages look like in the dark look and while recording; added to
// the page once, before the first look is applied (until then the root's
// data-bs-theme is "auto" and no button records, so none of it applies).
const lookCss = `
/* The dark look is one surface: page, editor and preview share #1e1e1e. */
:root[data-bs-theme="dark"] {
  --bs-body-bg: #1e1e1e; --bs-body-bg-rgb: 30, 30, 30;
  --bs-tertiary-bg: #252526; --bs-tertiary-bg-rgb: 37, 37, 38;
  --bs-secondary-bg: #2d2d2d; --bs-secondary-bg-rgb: 45, 45, 45;
}
.btn.recording {
  background-color: #dc3545 !important; border-color: #dc3545 !important; color: #fff !important;
  animation: pulse 1.5s infinite;
}
@keyframes pulse { 0% { opacity: 1; } 50% { opacity: 0.7; } 100% { opacity: 1; } }
`;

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
  addPageStyle('tarn-page-look-css', lookCss);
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
