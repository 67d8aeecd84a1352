// Makes the README's screenshots from the real pages: starts the server
// (TARN_EXE, by default build/src/main/tarn_editor_admin) with --file-api and
// --dav-guest over a sample content folder, opens "/" (also at phone width and
// with an entry's operations menu open) and "/edit" in Debian's chromium in the
// light and the dark look, and writes the PNG files to
// web/screenshots/. The server binds 127.0.0.1:8080, so run this where nothing
// else does, for example:
//   unshare -n sh -c 'ip link set lo up; node web/tools/screenshots.mjs'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, routeOutside, startPageServer, waitFor, webDir } from '../test/harness.mjs';

const outDir = path.join(webDir, 'screenshots');
process.env.TARN_EXE ??= path.resolve(webDir, '../build/src/main/tarn_editor_admin');

const sample = {
  'notes.md': [
    '# Release notes', '',
    'The editor saves with **Ctrl+S** from anywhere on the page, and shows what it could not do.', '',
    '> Unsaved changes are marked in the title and beside the file name.', '',
    '```js', 'export function greet(name) {', '  return `Hello, ${name}!`;', '}', '```', '',
    '| Key | Action |', '|---|---|', '| Ctrl+S | save |', '| Ctrl+F | find |', '',
  ].join('\n'),
  'todo.txt': 'write the docs\n',
  'README.md': '# Sample content\n',
  'docs/guide.md': '# Guide\n\n- open a file from the list\n- edit it\n- save it\n\n```python\nprint("hello")\n```\n',
  'docs/api.md': '# API\n',
  'src/main.go': 'package main\n',
};

function makeContent() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarn-shots-'));
  for (const [name, text] of Object.entries(sample)) {
    mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    writeFileSync(path.join(dir, name), text);
  }
  return dir;
}

const editorText = (page) => page.evaluate(() => document.getElementById('editor').getValue?.());

async function main() {
  mkdirSync(outDir, { recursive: true });
  const dir = makeContent();
  const server = await startPageServer({ args: ['--file-api', '--dav-guest'], contentDir: dir });
  const browser = await launchBrowser();
  const written = [];
  try {
    const shots = [
      { name: 'index', url: '/', viewport: { width: 1280, height: 760 }, open: 'notes.md' },
      { name: 'edit', url: '/edit?file=docs%2Fguide.md', viewport: { width: 1280, height: 760 }, open: 'docs/guide.md' },
      { name: 'index-phone', url: '/', viewport: { width: 390, height: 844 }, open: 'notes.md', overlay: true },
      { name: 'index-menu', url: '/', viewport: { width: 1280, height: 760 }, open: 'notes.md', menu: 'todo.txt' },
    ];
    for (const scheme of ['light', 'dark']) {
      for (const shot of shots) {
        const context = await browser.newContext({ colorScheme: scheme, viewport: shot.viewport });
        await routeOutside(context);
        const page = await context.newPage();
        await page.goto(server.origin + shot.url);
        if (shot.url === '/') {
          if (shot.overlay) await page.click('#files-toggle');
        // The operations menu of one entry, from its row button.
        if (shot.menu) await page.click(`.file-item[data-path="${shot.menu}"] .item-menu-btn`);
          await waitFor(() => page.isVisible(`.file-item[data-path="${shot.open}"]`).catch(() => false), { timeoutMs: 10000 });
          // The page opens the first file by itself after 500 ms; then this one.
          await new Promise((r) => setTimeout(r, 700));
          await page.evaluate((p) => document.querySelector(`.file-item[data-path="${p}"]`).click(), shot.open);
        }
        const text = sample[shot.open];
        await waitFor(async () => (await editorText(page)) === text, { timeoutMs: 10000 });
        if (shot.overlay) await page.click('#files-toggle');
        // The operations menu of one entry, from its row button.
        if (shot.menu) await page.click(`.file-item[data-path="${shot.menu}"] .item-menu-btn`);
        await new Promise((r) => setTimeout(r, 300));
        const file = path.join(outDir, `${shot.name}-${scheme}.png`);
        await page.screenshot({ path: file });
        written.push(path.relative(process.cwd(), file));
        await context.close();
      }
    }
  } finally {
    await browser.close();
    await server.stop();
    rmSync(dir, { recursive: true, force: true });
  }
  for (const file of written) console.log(file);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
