// Markdown preview: the renderer's page-wide options with the code-block hook,
// the sanitizer settings every preview goes through, and a pane kept in step
// with the text block by block. The libraries are passed in, so the bundle
// uses its pinned copies and the voice-enabled element its CDN copies.

// The sanitizer's defaults plus embedded frames (video players, maps).
export const sanitizerConfig = Object.freeze({
  ADD_TAGS: ['iframe'],
  ADD_ATTR: ['allow', 'allowfullscreen', 'frameborder', 'scrolling'],
});

// The preview's markdown and highlighting over a given set of libraries: the
// bundle passes its pinned copies, the voice-enabled element the copies it
// loaded from the CDN. With `diagrams`, a block named "mermaid" becomes a
// <div class="mermaid"> holding its source as written, for the diagram
// renderer to draw.
export function makePreview({ marked, DOMPurify, hljs }, { diagrams = false } = {}) {
  // Highlighting is a pure function of (language, code); automatic detection
  // runs every known grammar over the block, so results are remembered between
  // renders and unchanged blocks cost nothing while the user types.
  const highlightCache = new Map();

  // A language the highlighter knows, else automatic detection (also when
  // highlighting in the named language throws).
  function highlight(code, lang) {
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

  // Each fenced or indented block becomes <pre><code class="hljs language-x">.
  function renderCodeBlock(code, infostring) {
    const lang = ((infostring || '').match(/^\S*/) || [''])[0];
    if (diagrams && lang === 'mermaid') return `<div class="mermaid">${code}</div>`;
    const classes = lang ? `hljs language-${escapeAttribute(lang)}` : 'hljs';
    return `<pre><code class="${classes}">${highlight(code, lang)}</code></pre>\n`;
  }

  return {
    highlight,
    // Sets the renderer's page-wide options: GitHub-flavoured markdown, single
    // line breaks as <br>, and the code-block hook. setOptions replaces the
    // renderer rather than stacking one more, so configuring again is harmless.
    configure() {
      const renderer = new marked.Renderer();
      renderer.code = renderCodeBlock;
      marked.setOptions({ gfm: true, breaks: true, renderer });
    },
    // Markdown text to sanitized HTML, ready to be assigned as markup.
    renderMarkdown(text, config = sanitizerConfig) {
      return DOMPurify.sanitize(marked.parse(text), config);
    },
    sanitize(html, config) {
      return config ? DOMPurify.sanitize(html, config) : DOMPurify.sanitize(html);
    },
  };
}

const highlightCacheLimit = 2000;

function escapeAttribute(text) {
  return text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Walks the lines of markdown from offset `from`, which must start a piece
// (outside any fence), and returns the offsets where the following pieces
// start: after the blank lines that surely end a top-level block, so that each
// piece renders exactly as it would inside the whole document: not inside a
// fenced block, and only before an unindented line that cannot continue a
// list. Stops after the first offset for which stopAt(offset) is true.
// Returns null when the walk meets a raw HTML block or a link definition,
// whose effect reaches across blocks; the caller then renders the whole text.
function pieceStarts(text, from, stopAt = () => false) {
  const starts = [];
  let fence = null;
  let lineStart = from;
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
        starts.push(lineEnd + 1);
        if (stopAt(lineEnd + 1)) return starts;
      }
    }
    lineStart = lineEnd + 1;
  }
  return starts;
}

// The pieces of pieceStarts as slices of the text, from offset 0; null as there.
export function splitBlocks(text) {
  const starts = pieceStarts(text, 0);
  if (starts === null) return null;
  const pieces = [];
  let previous = 0;
  for (const start of starts) {
    pieces.push(text.slice(previous, start));
    previous = start;
  }
  pieces.push(text.slice(previous));
  return pieces;
}

// How many characters two texts share at their start, and at their end
// (at most `limit`). Compared a block at a time, which the engine does in
// native code, then a character at a time.
const compareBlock = 4096;
function commonPrefix(a, b) {
  const n = Math.min(a.length, b.length);
  let i = 0;
  while (i + compareBlock <= n && a.slice(i, i + compareBlock) === b.slice(i, i + compareBlock)) i += compareBlock;
  while (i < n && a.charCodeAt(i) === b.charCodeAt(i)) i++;
  return i;
}
function commonSuffix(a, b, limit) {
  let i = 0;
  while (i + compareBlock <= limit
    && a.slice(a.length - i - compareBlock, a.length - i) === b.slice(b.length - i - compareBlock, b.length - i)) i += compareBlock;
  while (i < limit && a.charCodeAt(a.length - 1 - i) === b.charCodeAt(b.length - 1 - i)) i++;
  return i;
}

// The index of the last piece that starts at or before `offset`.
function pieceAt(pieces, offset) {
  let low = 0;
  let high = pieces.length - 1;
  while (low < high) {
    const mid = (low + high + 1) >> 1;
    if (pieces[mid].start <= offset) low = mid;
    else high = mid - 1;
  }
  return low;
}

// The index of the piece that starts exactly at `offset`, or -1.
function pieceStartingAt(pieces, offset) {
  const i = pieceAt(pieces, offset);
  return pieces[i]?.start === offset ? i : -1;
}

// Rendered pieces by source, one cache per render function; kept across
// renderers, so a rebuilt pane (a theme change) starts warm.
const pieceCaches = new WeakMap();
const pieceCacheLimit = 5000;

function renderPiece(renderMarkdown, source) {
  let pieceCache = pieceCaches.get(renderMarkdown);
  if (!pieceCache) {
    pieceCache = new Map();
    pieceCaches.set(renderMarkdown, pieceCache);
  }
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

// A preview of more pieces than this holds them in chunks of `chunkPieces`
// (div.preview-chunk): the browser lays out a block's children one by one,
// so one changed block among 80,000 flat ones costs a walk over all of them,
// while in chunks it costs one chunk and the list of chunks. Chunks have no
// box styles of their own, so the margins of the blocks collapse across them
// as they would side by side.
export const chunkPieces = 100;
const flatPiecesLimit = 2 * chunkPieces;

// The first node of the first piece in `kept` (an accessor over the pieces
// after the change) that has nodes and passes `accept`; null when none.
// Stops at the first piece that fails `accept`.
function firstNode(kept, accept) {
  for (let k = 0; k < kept.length; k++) {
    const piece = kept.at(k);
    if (!accept(piece)) return null;
    if (piece.nodes.length > 0) return piece.nodes[0];
  }
  return null;
}

function newChunk() {
  const chunk = document.createElement('div');
  chunk.className = 'preview-chunk';
  return chunk;
}

// Keeps a preview pane in step with the text while touching only the blocks
// that changed: the unchanged pieces at both ends keep their nodes, so one
// keystroke re-renders and re-lays out one block, not the document.
// renderMarkdown(text) gives sanitized HTML (makePreview's renderMarkdown).
export class PreviewRenderer {
  constructor(container, renderMarkdown) {
    this.container = container;
    this.renderMarkdown = renderMarkdown;
    // One entry per piece: its source, the nodes it rendered to and, when the
    // pane is chunked, its chunk; null while the pane holds a whole-text render.
    this.pieces = null;
    // The text of the last render in pieces, null after a whole-text render.
    this.text = null;
    this.chunked = false;
    // Pieces per chunk.
    this.counts = new Map();
  }

  render(text) {
    const previous = this.text;
    this.text = text;
    const change = this.pieces === null || previous === null ? this._wholeChange(text) : this._change(previous, text);
    if (change === null) {
      this.container.innerHTML = this.renderMarkdown(text);
      this.pieces = null;
      this.text = null;
      this.chunked = false;
      this.counts.clear();
      return;
    }
    if (this.pieces === null) {
      this.container.replaceChildren();
      this.pieces = [];
    }
    // Old pieces [from, to) give way to the new sources; within them, the
    // pieces that kept their source at either end keep their nodes.
    const { from, to, sources, starts, delta } = change;
    const old = this.pieces;
    let head = 0;
    while (from + head < to && head < sources.length && old[from + head].source === sources[head]) head++;
    let tail = 0;
    while (tail < to - from - head && tail < sources.length - head
      && old[to - 1 - tail].source === sources[sources.length - 1 - tail]) tail++;
    for (let i = from + head; i < to - tail; i++) {
      for (const node of old[i].nodes) node.remove();
      if (old[i].chunk) this._leave(old[i].chunk);
    }
    const added = [];
    for (let i = head; i < sources.length - tail; i++) {
      added.push({ source: sources[i], start: starts[i], nodes: renderPiece(this.renderMarkdown, sources[i]), chunk: null });
    }
    const before = from + head > 0 ? old[from + head - 1] : null;
    old.splice(from + head, to - tail - (from + head), ...added);
    // Offsets after the change move with it.
    const keptFrom = from + head + added.length;
    for (let i = 0; i < tail; i++) old[keptFrom + i].start = starts[sources.length - tail + i];
    if (delta !== 0) for (let i = keptFrom + tail; i < old.length; i++) old[i].start += delta;
    const kept = { at: (k) => old[keptFrom + k], length: old.length - keptFrom };
    if (this.chunked) {
      this._insertChunked(added, before, kept);
    } else {
      const anchor = firstNode(kept, () => true);
      const fragment = document.createDocumentFragment();
      for (const piece of added) fragment.append(...piece.nodes);
      this.container.insertBefore(fragment, anchor);
      if (old.length > flatPiecesLimit) this._chunkAll();
    }
  }

  // Every piece of the text is new.
  _wholeChange(text) {
    const starts = pieceStarts(text, 0);
    if (starts === null) return null;
    const all = [0, ...starts];
    const sources = all.map((start, i) => text.slice(start, i + 1 < all.length ? all[i + 1] : text.length));
    return { from: 0, to: this.pieces?.length ?? 0, sources, starts: all, delta: 0 };
  }

  // The pieces a change of the text touches: the walk starts one piece before
  // the first changed character (the boundary in front of that piece depends
  // on the line after it) and stops at the first boundary past the last
  // changed character that was a boundary before, since from there on text
  // and walk are the same as last time.
  _change(previous, text) {
    const old = this.pieces;
    const delta = text.length - previous.length;
    const prefix = commonPrefix(previous, text);
    const suffix = commonSuffix(previous, text, Math.min(previous.length, text.length) - prefix);
    const from = Math.max(0, pieceAt(old, prefix) - 1);
    const fromOffset = old[from].start;
    const changeEnd = text.length - suffix;
    let to = old.length;
    const found = pieceStarts(text, fromOffset, (offset) => {
      if (offset < changeEnd) return false;
      const i = pieceStartingAt(old, offset - delta);
      if (i === -1) return false;
      to = i;
      return true;
    });
    if (found === null) return null;
    const all = [fromOffset, ...found];
    // Stopped at an old boundary: the last start belongs to the first kept piece.
    if (to < old.length) all.pop();
    const end = to < old.length ? old[to].start + delta : text.length;
    const sources = all.map((start, i) => text.slice(start, i + 1 < all.length ? all[i + 1] : end));
    return { from, to, sources, starts: all, delta };
  }

  // Moves every piece into chunks (once, when the pane outgrows flat pieces).
  _chunkAll() {
    this.container.replaceChildren(this._chunksOf(this.pieces));
    this.chunked = true;
  }

  // Puts the added pieces into the chunk of the piece after them (before its
  // first node), else of the piece before them (at its end), else a new last
  // chunk; a chunk grown past twice its size is split.
  _insertChunked(added, before, kept) {
    if (added.length === 0) return;
    let chunk = (kept.length > 0 ? kept.at(0).chunk : null) ?? before?.chunk ?? null;
    if (chunk === null || !chunk.isConnected) {
      chunk = newChunk();
      this.container.append(chunk);
      this.counts.set(chunk, 0);
    }
    const anchor = firstNode(kept, (piece) => piece.chunk === chunk);
    const fragment = document.createDocumentFragment();
    for (const piece of added) {
      fragment.append(...piece.nodes);
      piece.chunk = chunk;
    }
    chunk.insertBefore(fragment, anchor);
    this.counts.set(chunk, this.counts.get(chunk) + added.length);
    if (this.counts.get(chunk) > 2 * chunkPieces) {
      this.counts.delete(chunk);
      chunk.replaceWith(this._chunksOf(this.pieces.filter((piece) => piece.chunk === chunk)));
    }
  }

  // New chunks of `chunkPieces` holding the pieces' nodes, in a fragment.
  _chunksOf(pieces) {
    const fragment = document.createDocumentFragment();
    for (let i = 0; i < pieces.length; i += chunkPieces) {
      const chunk = newChunk();
      const group = pieces.slice(i, i + chunkPieces);
      for (const piece of group) {
        chunk.append(...piece.nodes);
        piece.chunk = chunk;
      }
      this.counts.set(chunk, group.length);
      fragment.append(chunk);
    }
    return fragment;
  }

  // One piece left its chunk; an empty chunk goes.
  _leave(chunk) {
    const left = this.counts.get(chunk) - 1;
    if (left > 0) {
      this.counts.set(chunk, left);
      return;
    }
    this.counts.delete(chunk);
    chunk.remove();
  }
}
