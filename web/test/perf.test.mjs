// Typing into a 5,000-line and a 2 MB markdown file, with the preview on and
// off: the main-thread time per keystroke, from the key-down to the end of the
// frame that shows the re-rendered preview, less the idle wait for that frame.
// The figures are printed; the ceilings only catch a render of the whole
// document per keystroke.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { FakeFileService, launchBrowser, routeOutside, startStaticServer, waitFor, webDir } from './harness.mjs';

let server;
let browser;
before(async () => {
  server = await startStaticServer([path.join(webDir, 'test/pages')]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// Headings, paragraphs, lists, quotes, tables and code blocks (some without a
// language, which go through automatic detection): the first `count` lines,
// or as many lines as make at least `bytes` characters.
function largeMarkdown({ count = Infinity, bytes = Infinity }) {
  const blocks = [
    (i) => [`## Section ${i}`, ''],
    (i) => [`Paragraph ${i} with **bold**, _emphasis_, \`code\` and a [link](https://example.invalid/${i}).`, 'A second line of the same paragraph.', ''],
    (i) => [`- item ${i}`, '- another item', '  - nested item', ''],
    (i) => [`> quoted ${i}`, ''],
    (i) => ['| a | b |', '|---|---|', `| ${i} | ${i * 2} |`, ''],
    (i) => ['```js', `function f${i}(x) {`, '  return x * 2;', '}', '```', ''],
    (i) => ['```', `SELECT id, name FROM t${i} WHERE id > 10;`, '```', ''],
  ];
  const lines = ['# Large document', ''];
  let length = 0;
  for (let i = 0; lines.length < count && length < bytes; i++) {
    for (const line of blocks[i % blocks.length](i)) {
      lines.push(line);
      length += line.length + 1;
    }
  }
  return lines.slice(0, count).join('\n');
}

const cases = [
  { name: '5,000 lines, preview on', text: { count: 5000 }, preview: true },
  { name: '5,000 lines, preview off', text: { count: 5000 }, preview: false },
  { name: '2 MB, preview on', text: { bytes: 2 * 1024 * 1024 }, preview: true },
  { name: '2 MB, preview off', text: { bytes: 2 * 1024 * 1024 }, preview: false },
];

for (const c of cases) {
  test(`typing into ${c.name}`, async () => {
    const context = await browser.newContext();
    try {
      await measure(context, c);
    } finally {
      await context.close();
    }
  });
}

async function measure(context, c) {
  await routeOutside(context);
  const text = largeMarkdown(c.text);
  const lineCount = text.split('\n').length;
  const files = new FakeFileService({ files: { 'big.md': text } });
  await files.attach(context);
  const page = await context.newPage();
  await page.goto(`${server.origin}/element.html`);
  await page.evaluate((preview) => {
    document.getElementById('host').style.height = '700px';
    document.getElementById('host').style.width = '1100px';
    const element = document.createElement('code-editor');
    element.id = 'ed';
    element.setAttribute('preview', String(preview));
    element.setAttribute('path', 'big.md');
    document.getElementById('host').append(element);
  }, c.preview);
  await waitFor(() => page.evaluate((n) => document.getElementById('ed').editor?.lineCount() === n, lineCount), { timeoutMs: 30000 });
  // Instrument: main-thread time is the input task (key-down until the
  // editor has taken the character, seen by an input listener on the host,
  // which runs after the editor's own) plus the next frame (its animation
  // callbacks with the preview render, then style, layout and paint, up to
  // the first task after it). The idle wait for the frame is not counted.
  await page.evaluate(() => {
    window.samples = [];
    const element = document.getElementById('ed');
    let t0 = 0;
    let inputEnd = 0;
    element.addEventListener('keydown', () => { t0 = performance.now(); }, { capture: true });
    element.addEventListener('input', () => {
      inputEnd = performance.now();
      const start = t0;
      const input = inputEnd - start;
      requestAnimationFrame(() => {
        const frameStart = performance.now();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          const frameEnd = performance.now();
          window.samples.push({ busy: input + (frameEnd - frameStart), total: frameEnd - start });
        };
        channel.port2.postMessage(0);
      });
    });
  });
  await page.locator('#ed .CodeMirror').click();
  await page.evaluate(() => {
    const cm = document.getElementById('ed').editor;
    // The end of a paragraph in the middle of the document.
    let line = Math.floor(cm.lineCount() / 2);
    while (!cm.getLine(line).startsWith('Paragraph')) line++;
    cm.setCursor({ line, ch: cm.getLine(line).length });
    cm.scrollIntoView({ line, ch: 0 });
  });
  const keys = 'The quick brown fox jumps over the lazy dog '.repeat(2).split('');
  for (const key of keys) {
    const before = await page.evaluate(() => window.samples.length);
    await page.keyboard.press(key === ' ' ? 'Space' : key);
    await waitFor(() => page.evaluate((n) => window.samples.length > n, before), { stepMs: 5 });
  }
  const { samples, preview } = await page.evaluate(() => ({
    samples: window.samples,
    preview: document.getElementById('ed').previewContainer.textContent.includes('The quick brown fox'),
  }));
  assert.equal(preview, c.preview, 'the preview shows the typed text exactly when it is on');
  const median = (values) => { const s = [...values].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  const busy = median(samples.map((s) => s.busy));
  const total = median(samples.map((s) => s.total));
  const worst = Math.max(...samples.map((s) => s.busy));
  console.log(`# ${c.name} (${text.length} characters, ${lineCount} lines), per keystroke over ${samples.length} keys: median main-thread time ${busy.toFixed(1)} ms, ` +
    `median key-down to frame end ${total.toFixed(1)} ms, worst main-thread time ${worst.toFixed(1)} ms`);
  // A ceiling with room for a loaded 2-core machine (a whole-document render
  // per keystroke measured about 500 ms here); the figure above is the measurement.
  assert.ok(busy < 100, `median main-thread time per keystroke ${busy.toFixed(1)} ms`);
}
