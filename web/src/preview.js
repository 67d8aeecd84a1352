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

// Splits markdown at the blank lines that surely end a top-level block, so
// that each piece renders exactly as it would inside the whole document: not
// inside a fenced block, and only before an unindented line that cannot
// continue a list. Returns null when the text holds raw HTML blocks or link
// definitions, whose effect reaches across blocks; the caller then renders
// the whole text.
export function splitBlocks(text) {
  const pieces = [];
  let pieceStart = 0;
  let fence = null;
  let lineStart = 0;
  // Lines are walked by offset; pieces are slices of the text, so unchanged
  // pieces compare equal to the previous render's.
  while (lineStart <= text.length) {
    let lineEnd = text.indexOf('\n', lineStart);
    if (lineEnd === -1) lineEnd = text.length;
    const line = text.slice(lineStart, lineEnd);
    const first = line.charCodeAt(0);
    // Only lines that start with a space, a fence character, "<" or "[" can
    // open or close a fence, start raw HTML or define a link.
    const special = first === 32 || first === 96 || first === 126 || first === 60 || first === 91;
    if (fence !== null) {
      if (special) {
        const close = /^ {0,3}(`{3,}|~{3,})[ \t]*$/.exec(line);
        if (close && close[1][0] === fence[0] && close[1].length >= fence.length) fence = null;
      }
    } else if (special && /^ {0,3}(`{3,}|~{3,})/.test(line)) {
      const marker = /^ {0,3}(`{3,}|~{3,})/.exec(line)[1];
      const info = line.slice(line.indexOf(marker) + marker.length);
      // A backtick fence's info string cannot hold a backtick.
      if (!(marker[0] === '`' && info.includes('`'))) fence = marker;
    } else if (special && (/^ {0,3}</.test(line) || /^ {0,3}\[[^\]]*\]:/.test(line))) {
      return null;
    } else if (lineEnd < text.length && (line.length === 0 || line.trim() === '')) {
      const nextEnd = text.indexOf('\n', lineEnd + 1);
      const next = text.slice(lineEnd + 1, nextEnd === -1 ? text.length : nextEnd);
      if (/^\S/.test(next) && !/^([-*+]|\d{1,9}[.)])([ \t]|$)/.test(next)) {
        pieces.push(text.slice(pieceStart, lineEnd + 1));
        pieceStart = lineEnd + 1;
      }
    }
    lineStart = lineEnd + 1;
  }
  pieces.push(text.slice(pieceStart));
  return pieces;
}

const pieceCache = new Map();
const pieceCacheLimit = 5000;

function renderPiece(source) {
  let html = pieceCache.get(source);
  if (html === undefined) {
    html = renderMarkdown(source);
    if (pieceCache.size >= pieceCacheLimit) pieceCache.clear();
    pieceCache.set(source, html);
  }
  const template = document.createElement('template');
  // Fresh out of the sanitizer (or its cache of sanitized output).
  template.innerHTML = html;
  return [...template.content.childNodes];
}

// Keeps a preview pane in step with the text while touching only the blocks
// that changed: the unchanged pieces at both ends keep their nodes, so one
// keystroke re-renders and re-lays out one block, not the document.
export class PreviewRenderer {
  constructor(container) {
    this.container = container;
    // One entry per piece: its source and the nodes it rendered to; null
    // while the pane holds a whole-text render.
    this.pieces = null;
  }

  render(text) {
    const sources = splitBlocks(text);
    if (sources === null) {
      this.container.innerHTML = renderMarkdown(text);
      this.pieces = null;
      return;
    }
    if (this.pieces === null) {
      this.container.replaceChildren();
      this.pieces = [];
    }
    const old = this.pieces;
    let head = 0;
    while (head < old.length && head < sources.length && old[head].source === sources[head]) head++;
    let tail = 0;
    while (tail < old.length - head && tail < sources.length - head
      && old[old.length - 1 - tail].source === sources[sources.length - 1 - tail]) tail++;
    const kept = old.slice(old.length - tail);
    const anchor = kept.find((piece) => piece.nodes.length > 0)?.nodes[0] ?? null;
    for (const piece of old.slice(head, old.length - tail)) {
      for (const node of piece.nodes) node.remove();
    }
    const added = sources.slice(head, sources.length - tail).map((source) => ({ source, nodes: renderPiece(source) }));
    const fragment = document.createDocumentFragment();
    for (const piece of added) fragment.append(...piece.nodes);
    this.container.insertBefore(fragment, anchor);
    this.pieces = [...old.slice(0, head), ...added, ...kept];
  }
}
