// Typing into a 5,000-line markdown file with the preview on: the main-thread
// time per keystroke, from the key-down to the end of the frame that shows
// the re-rendered preview, less the idle wait for that frame.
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
// language, which go through automatic detection), 5,000 lines in all.
function largeMarkdown() {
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
  for (let i = 0; lines.length < 5000; i++) lines.push(...blocks[i % blocks.length](i));
  return lines.slice(0, 5000).join('\n');
}

test('typing with the preview on a 5,000-line markdown file', async () => {
  const context = await browser.newContext();
  await routeOutside(context);
  const text = largeMarkdown();
  const files = new FakeFileService({ files: { 'big.md': text } });
  await files.attach(context);
  const page = await context.newPage();
  await page.goto(`${server.origin}/element.html`);
  await page.evaluate(() => {
    document.getElementById('host').style.height = '700px';
    const element = document.createElement('code-editor');
    element.id = 'ed';
    element.setAttribute('preview', 'true');
    element.setAttribute('path', 'big.md');
    document.getElementById('host').append(element);
  });
  await waitFor(() => page.evaluate(() => document.getElementById('ed').editor?.lineCount() === 5000));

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
    let line = 2500;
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
  assert.ok(preview, 'the preview shows the typed text');
  const median = (values) => { const s = [...values].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };
  const busy = median(samples.map((s) => s.busy));
  const total = median(samples.map((s) => s.total));
  const worst = Math.max(...samples.map((s) => s.busy));
  console.log(`# per keystroke over ${samples.length} keys: median main-thread time ${busy.toFixed(1)} ms, ` +
    `median key-down to frame end ${total.toFixed(1)} ms, worst main-thread time ${worst.toFixed(1)} ms`);
  // A ceiling with room for a loaded 2-core machine (a whole-document render
  // per keystroke measured about 500 ms here); the figure above is the measurement.
  assert.ok(busy < 100, `median main-thread time per keystroke ${busy.toFixed(1)} ms`);
  await context.close();
});
