// Markdown preview: the renderer's page-wide options with the code-block hook,
// and the sanitizer settings every preview goes through.
import { marked } from 'marked';
import DOMPurify from 'dompurify';
import hljs from 'highlight.js';

// The sanitizer's defaults plus embedded frames (video players, maps).
export const sanitizerConfig = Object.freeze({
  ADD_TAGS: ['iframe'],
  ADD_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'scrolling'],
});

// Highlighting is a pure function of (language, code); automatic detection runs
// every known grammar over the block, so results are remembered between
// renders and unchanged blocks cost nothing while the user types.
const highlightCache = new Map();
const highlightCacheLimit = 2000;

function highlightBlock(code, lang) {
  const key = `${lang}\u0000${code}`;
  const cached = highlightCache.get(key);
  if (cached !== undefined) return cached;
  let html;
  if (lang && hljs.getLanguage(lang)) {
    try {
      html = hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
    } catch {
      html = hljs.highlightAuto(code).value;
    }
  } else {
    html = hljs.highlightAuto(code).value;
  }
  if (highlightCache.size >= highlightCacheLimit) highlightCache.clear();
  highlightCache.set(key, html);
  return html;
}

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Each fenced or indented block becomes <pre><code class="hljs language-x">.
function renderCodeBlock(code, infostring) {
  const lang = (infostring || '').match(/^\S*/)[0];
  const classes = lang ? `hljs language-${escapeAttribute(lang)}` : 'hljs';
  return `<pre><code class="${classes}">${highlightBlock(code, lang)}</code></pre>\n`;
}

// Sets the renderer's page-wide options: GitHub-flavoured markdown, single
// line breaks as <br>, and the code-block hook. setOptions replaces the
// renderer rather than stacking one more, so configuring again is harmless.
export function configureMarkdown() {
  const renderer = new marked.Renderer();
  renderer.code = renderCodeBlock;
  marked.setOptions({ gfm: true, breaks: true, renderer });
}

// Markdown text to sanitized HTML, ready to be assigned as markup.
export function renderMarkdown(text) {
  return DOMPurify.sanitize(marked.parse(text), sanitizerConfig);
}
