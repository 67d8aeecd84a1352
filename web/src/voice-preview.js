// The voice-enabled element's side-by-side preview for every kind of file:
// markdown with diagrams, sanitized HTML, highlighted source. It runs over
// the page-wide libraries the element loaded from the CDN, through the same
// markdown and highlighting code as the bundled element (preview.js).
import { makePreview } from './preview.js';

// Markdown may hold the diagram placeholders: <div class="mermaid">.
const MARKDOWN_SANITIZER = Object.freeze({ ADD_TAGS: ['div'], ADD_ATTR: ['class'] });

const HIGHLIGHT_LANGUAGES = {
  js: 'javascript', jsx: 'javascript', ts: 'typescript', tsx: 'typescript',
  py: 'python', rb: 'ruby', rs: 'rust', go: 'go', v: 'go', java: 'java',
  cpp: 'cpp', c: 'c', cs: 'csharp', css: 'css', html: 'html', htm: 'html',
  xml: 'xml', json: 'json', yaml: 'yaml', yml: 'yaml', toml: 'toml',
  sh: 'bash', bash: 'bash', sql: 'sql', md: 'markdown',
};

export function highlightLanguageFor(ext) {
  return HIGHLIGHT_LANGUAGES[ext] || ext;
}

// One preview over the page's current libraries, made again if a page
// replaces one of them.
let current = null;
function previewOverPageLibraries() {
  const { marked, DOMPurify, hljs } = window;
  if (!current || current.marked !== marked || current.DOMPurify !== DOMPurify || current.hljs !== hljs) {
    current = { marked, DOMPurify, hljs, preview: makePreview({ marked, DOMPurify, hljs }, { diagrams: true }) };
  }
  return current.preview;
}

// The markdown renderer's options are page-wide; they are set once.
let markedConfigured = false;

// The diagram renderer does not start on its own and follows the look; the
// markdown renderer gets its options and code-block hook when the highlighter
// is there too.
export function configureLibraries(dark) {
  if (window.mermaid) window.mermaid.initialize({ startOnLoad: false, theme: dark ? 'dark' : 'default' });
  if (window.marked && window.hljs && !markedConfigured) {
    markedConfigured = true;
    previewOverPageLibraries().configure();
  }
}

// Fills `pane` with the preview of `text`, a file with extension `ext`. Only
// sanitized or highlighted HTML goes in as markup; without its libraries a
// kind of file is shown as plain text.
export function renderFilePreview(pane, text, ext, dark) {
  const { marked, DOMPurify, hljs } = window;
  if (ext === 'md' || ext === 'markdown') {
    if (!marked || !DOMPurify) {
      pane.textContent = text;
      return;
    }
    let html;
    try {
      html = previewOverPageLibraries().renderMarkdown(text, MARKDOWN_SANITIZER);
    } catch {
      pane.textContent = text;
      return;
    }
    pane.innerHTML = html;
    drawDiagrams(pane, dark);
  } else if (ext === 'html' || ext === 'htm') {
    if (DOMPurify) pane.innerHTML = previewOverPageLibraries().sanitize(text);
    else pane.textContent = text;
  } else {
    const pre = document.createElement('pre');
    const code = document.createElement('code');
    code.className = 'hljs';
    if (hljs && DOMPurify) {
      const preview = previewOverPageLibraries();
      code.innerHTML = preview.sanitize(preview.highlight(text, highlightLanguageFor(ext)));
    } else {
      code.textContent = text;
    }
    pre.appendChild(code);
    pane.replaceChildren(pre);
  }
}

// Draws the preview's diagrams one after the other. Each SVG is the diagram
// renderer's own output at its strict security level, which sanitizes labels.
async function drawDiagrams(pane, dark) {
  const mermaid = window.mermaid;
  if (!mermaid) return;
  const nodes = [...pane.querySelectorAll('.mermaid')];
  if (nodes.length === 0) return;
  mermaid.initialize({ startOnLoad: false, theme: dark ? 'dark' : 'default' });
  for (let i = 0; i < nodes.length; i++) {
    const node = nodes[i];
    const id = `mermaid-${Date.now()}-${i}`;
    try {
      const { svg } = await mermaid.render(id, node.textContent);
      node.innerHTML = svg;
    } catch (err) {
      const pre = document.createElement('pre');
      pre.className = 'mermaid-error';
      pre.textContent = `Mermaid error: ${(err && err.message) || err}`;
      node.replaceWith(pre);
      // The renderer may leave its scratch element in the document on failure.
      const scratch = document.getElementById(`d${id}`);
      if (scratch) scratch.remove();
    }
  }
}
