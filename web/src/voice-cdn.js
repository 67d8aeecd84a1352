// The voice-enabled element's libraries, fetched from a public CDN at run
// time: each script with the SRI digest of its pinned file, unless the page
// already has it, and the editor's and highlighter's style sheets.
import { CDN_BASE, CDN_INTEGRITY } from './cdn-integrity.js';

const CM = 'codemirror@5.65.16/';
const HLJS = '@highlightjs/cdn-assets@11.9.0/';

const STYLE_SHEETS = {
  base: CM + 'lib/codemirror.css',
  dracula: CM + 'theme/dracula.css',
  eclipse: CM + 'theme/eclipse.css',
  highlightLight: HLJS + 'styles/github.min.css',
  highlightDark: HLJS + 'styles/github-dark.min.css',
};

// The five core libraries, by the page-wide global each one defines.
const CORE_SCRIPTS = [
  ['CodeMirror', CM + 'lib/codemirror.js'],
  ['marked', 'marked@12.0.1/marked.min.js'],
  ['hljs', HLJS + 'highlight.min.js'],
  ['mermaid', 'mermaid@10.9.0/dist/mermaid.min.js'],
  ['DOMPurify', 'dompurify@3.0.8/dist/purify.min.js'],
];
const SIMPLE_MODE_ADDON = CM + 'addon/mode/simple.js';
const MODES = ['markdown', 'htmlmixed', 'xml', 'css', 'javascript', 'go', 'rust', 'yaml', 'toml'];

// Script loads started by this module, by address; shared by every instance so
// two elements never add the same script twice.
const scriptLoads = new Map();

// Resolves once the CDN script at `file` (a key of CDN_INTEGRITY) has run. A
// script the document already holds under the same address counts as loaded.
function loadScript(file) {
  const url = CDN_BASE + file;
  if (scriptLoads.has(url)) return scriptLoads.get(url);
  if (document.querySelector(`script[src="${CSS.escape(url)}"]`)) return Promise.resolve();
  const load = new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = url;
    script.integrity = CDN_INTEGRITY[file];
    script.crossOrigin = 'anonymous';
    script.onload = () => resolve();
    script.onerror = () => {
      // Forget the failed attempt so that a later element may try again.
      script.remove();
      scriptLoads.delete(url);
      reject(new Error(`Could not load ${url}`));
    };
    document.head.appendChild(script);
  });
  scriptLoads.set(url, load);
  return load;
}

// Adds the editor's sheets and both highlighter themes to `root`, before
// `before`; only the theme of the current look is in force. Resolves once
// every sheet has loaded or failed.
export function linkStyleSheets(root, before, dark) {
  const sheets = [
    [STYLE_SHEETS.base, 'all'],
    [STYLE_SHEETS.dracula, 'all'],
    [STYLE_SHEETS.eclipse, 'all'],
    [STYLE_SHEETS.highlightLight, dark ? 'not all' : 'all'],
    [STYLE_SHEETS.highlightDark, dark ? 'all' : 'not all'],
  ];
  return Promise.all(sheets.map(([file, media]) => new Promise((resolve) => {
    const link = document.createElement('link');
    link.rel = 'stylesheet';
    link.href = CDN_BASE + file;
    link.media = media;
    link.onload = link.onerror = () => resolve();
    root.insertBefore(link, before);
  })));
}

// The missing core scripts at once; then the simple-mode add-on; then the nine
// modes at once. False when a core script could not be had, in which case the
// editor is never built.
export async function loadLibraries() {
  const missing = CORE_SCRIPTS.filter(([global]) => !window[global]).map(([, file]) => loadScript(file));
  try {
    await Promise.all(missing);
  } catch (err) {
    console.error('CodeEditor:', err.message);
    return false;
  }
  try {
    await loadScript(SIMPLE_MODE_ADDON);
  } catch {
    console.warn('Could not load simple-mode addon');
  }
  await Promise.all(MODES.map((mode) => loadScript(`${CM}mode/${mode}/${mode}.js`)
    .catch(() => console.warn(`Could not load mode: ${mode}`))));
  return true;
}
