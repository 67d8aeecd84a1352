// File operations of the file-browser page ("/") against the real executable
// started with --file-api --dav-guest: new folder, rename, move, delete,
// download and upload go to the server's own WebDAV mount, and every check is
// made on the content directory on disk.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  ensureScreenshotDir, launchBrowser, recordConsole, routeOutside, startPageServer, waitFor,
} from './harness.mjs';

const skip = process.env.TARN_EXE ? false : 'needs the real executable (TARN_EXE)';

let browser;
let server;
let dir;
before(async () => {
  if (skip) return;
  dir = mkdtempSync(path.join(os.tmpdir(), 'tarn-fileops-'));
  server = await startPageServer({ args: ['--file-api', '--dav-guest'], contentDir: dir });
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const contexts = [];
afterEach(async () => {
  while (contexts.length) await contexts.pop().close();
});

// Empties the content directory and writes `files` (name -> text) into it.
function seed(files, dirs = []) {
  for (const name of readdirSync(dir)) rmSync(path.join(dir, name), { recursive: true, force: true });
  for (const d of dirs) mkdirSync(path.join(dir, d), { recursive: true });
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    writeFileSync(path.join(dir, name), text);
  }
}

// The file's text, or null when there is none (read at once: a check before the
// read could race with the page's own delete).
const onDisk = (name) => {
  try {
    return readFileSync(path.join(dir, name), 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return null;
    throw error;
  }
};
const editorValue = (page) => page.evaluate(() => document.getElementById('editor').getValue?.());
const listed = (page) => page.$$eval('#file-list .file-item', (nodes) => nodes.map((n) => n.dataset.path));
const alerts = (page) => page.$$eval('[role="alert"]', (nodes) => nodes.filter((n) => n.offsetParent !== null).map((n) => n.innerText.trim()));

// The page with the root listed and its first file open (the page opens it by
// itself after 500 ms); dialogs are answered from page.dialogAnswers.
async function open({ viewport = { width: 1100, height: 700 } } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  contexts.push(context);
  await routeOutside(context);
  const page = await context.newPage();
  page.messages = recordConsole(page);
  page.dialogs = [];
  page.dialogAnswers = [];
  page.on('dialog', async (dialog) => {
    page.dialogs.push({ type: dialog.type(), message: dialog.message() });
    const answer = page.dialogAnswers.shift();
    if (answer === undefined || answer === false) await dialog.dismiss();
    else await dialog.accept(answer === true ? undefined : answer);
  });
  await page.goto(`${server.origin}/`);
  await waitFor(() => page.evaluate(() => document.getElementById('editor').editor !== null));
  await new Promise((r) => setTimeout(r, 700));
  return page;
}

// Opens the entry's menu from its row button and chooses `action`,
// answering the dialogs that follow with `answers`.
async function operate(page, entryPath, action, answers = []) {
  page.dialogAnswers.push(...answers);
  await page.click(`.file-item[data-path="${cssString(entryPath)}"] .item-menu-btn`);
  await page.click(`#item-menu [data-action="${action}"]`);
}

const cssString = (text) => text.replace(/["\\]/g, '\\$&');

async function listedBecomes(page, expected) {
  await waitFor(async () => JSON.stringify(await listed(page)) === JSON.stringify(expected), { timeoutMs: 5000 })
    .catch(async () => assert.deepEqual(await listed(page), expected));
}

describe('file operations over WebDAV', { skip }, () => {
  test('files with awkward names are renamed, moved into a new folder and deleted', async () => {
    const names = ['a b.md', 'h#sh.md', 'pct%41.md', 'plus+1.md', 'grüße 🌍.md'];
    for (const name of names) {
      seed({ [name]: `text of ${name}`, 'keep.md': 'k' });
      const page = await open();
      await listedBecomes(page, [name, 'keep.md'].sort((a, b) => a.localeCompare(b)));
      const folder = `dir ${name.replace('.md', '')}`;
      page.dialogAnswers.push(folder);
      await page.click('#new-folder');
      await waitFor(() => existsSync(path.join(dir, folder)));
      await operate(page, name, 'rename', [`new ${name}`]);
      await waitFor(() => onDisk(`new ${name}`) === `text of ${name}`);
      assert.equal(onDisk(name), null, name);
      await waitFor(async () => (await listed(page)).includes(`new ${name}`));
      await operate(page, `new ${name}`, 'move', [folder]);
      await waitFor(() => onDisk(`${folder}/new ${name}`) === `text of ${name}`);
      assert.equal(onDisk(`new ${name}`), null, name);
      await listedBecomes(page, [folder, 'keep.md']);
      await page.click(`.file-item[data-path="${cssString(folder)}"]`);
      await waitFor(async () => (await listed(page))[0] === `${folder}/new ${name}`);
      await operate(page, `${folder}/new ${name}`, 'delete', [true]);
      await waitFor(() => onDisk(`${folder}/new ${name}`) === null);
      assert.deepEqual(page.dialogs.at(-1), { type: 'confirm', message: `Delete ${folder}/new ${name}?` }, name);
      // The page may have opened this file by itself: then it is closed with a note.
      assert.deepEqual((await alerts(page)).filter((t) => !t.endsWith('was deleted, so it is closed.')), [], name);
      await contexts.pop().close();
    }
  });

  test('a folder is created, renamed, moved and deleted with its count of entries', async () => {
    seed({ 'docs/a.md': 'a' });
    const page = await open();
    const name = 'f #%+ü';
    page.dialogAnswers.push(`  ${name}  `);
    await page.click('#new-folder');
    await waitFor(() => existsSync(path.join(dir, name)));
    writeFileSync(path.join(dir, name, 'one.md'), '1');
    writeFileSync(path.join(dir, name, 'two.md'), '2');
    await operate(page, name, 'rename', ['g #%+ü']);
    await waitFor(() => onDisk('g #%+ü/one.md') === '1');
    await waitFor(async () => (await listed(page)).includes('g #%+ü'));
    await operate(page, 'g #%+ü', 'move', ['docs']);
    await waitFor(() => onDisk('docs/g #%+ü/two.md') === '2');
    await page.click('.file-item[data-path="docs"]');
    await waitFor(async () => (await listed(page)).includes('docs/g #%+ü'));
    // Declined, nothing goes; accepted, the folder goes with what it holds.
    await operate(page, 'docs/g #%+ü', 'delete', [false]);
    await waitFor(() => page.dialogs.at(-1).type === 'confirm');
    assert.deepEqual(page.dialogs.at(-1), { type: 'confirm', message: 'Delete the folder docs/g #%+ü and the 2 entries in it?' });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(onDisk('docs/g #%+ü/two.md'), '2');
    await operate(page, 'docs/g #%+ü', 'delete', [true]);
    await waitFor(() => !existsSync(path.join(dir, 'docs/g #%+ü')));
    await listedBecomes(page, ['docs/a.md']);
  });

  test('rename or move onto an existing name is refused and overwrites nothing', async () => {
    seed({ 'a.md': 'A', 'b.md': 'B', 'docs/a.md': 'docs A' });
    const page = await open();
    const cases = [
      { name: 'rename onto a name in the list', entry: 'a.md', action: 'rename', answer: 'b.md', alert: 'Rename failed: b.md already exists here; nothing was overwritten.' },
      { name: 'move onto a name in another folder', entry: 'a.md', action: 'move', answer: 'docs', alert: 'Move failed: docs/a.md already exists; nothing was overwritten.' },
      { name: 'a name with a slash', entry: 'a.md', action: 'rename', answer: 'x/y.md', alert: 'Rename failed: "x/y.md": a name cannot hold "/".' },
      { name: 'a folder into itself', entry: 'docs', action: 'move', answer: 'docs', alert: 'Move failed: docs cannot go into itself.' },
    ];
    for (const c of cases) {
      await operate(page, c.entry, c.action, [c.answer]);
      await waitFor(async () => (await alerts(page)).length === 1).catch(() => {});
      assert.deepEqual(await alerts(page), [c.alert], c.name);
      assert.deepEqual([onDisk('a.md'), onDisk('b.md'), onDisk('docs/a.md')], ['A', 'B', 'docs A'], c.name);
      await page.click('[role="alert"] .btn-close');
    }
  });

  test('a refused operation shows the server\'s status on the page', async () => {
    seed({ 'a.md': 'A' });
    const page = await open();
    const cases = [
      { name: 'DELETE answered 507', method: 'DELETE', status: 507, run: () => operate(page, 'a.md', 'delete', [true]), alert: 'Delete failed: 507 Insufficient Storage' },
      { name: 'MKCOL answered 403', method: 'MKCOL', status: 403, run: async () => { page.dialogAnswers.push('d'); await page.click('#new-folder'); }, alert: 'New folder failed: 403 Forbidden' },
      { name: 'MOVE answered 403', method: 'MOVE', status: 403, run: () => operate(page, 'a.md', 'rename', ['b.md']), alert: 'Rename failed: 403 Forbidden' },
    ];
    for (const c of cases) {
      // A stand-in for the server that refuses this one method.
      await page.context().route((url) => url.pathname.startsWith('/dav/'), (route) => (route.request().method() === c.method
        ? route.fulfill({ status: c.status, body: '' }) : route.fallback()));
      await c.run();
      await waitFor(async () => (await alerts(page)).length === 1).catch(() => {});
      assert.deepEqual(await alerts(page), [c.alert], c.name);
      assert.equal(onDisk('a.md'), 'A', c.name);
      await page.context().unrouteAll();
      await routeOutside(page.context());
      await page.click('[role="alert"] .btn-close');
    }
  });

  test('Download is a same-origin link to the file under /dav/', async () => {
    const name = 'dl #%+ü.md';
    seed({ [name]: 'download me ✓' });
    const page = await open();
    await page.click(`.file-item[data-path="${name}"] .item-menu-btn`);
    const link = await page.evaluate(() => {
      const a = document.querySelector('#item-menu [data-action="download"]');
      return { href: a.getAttribute('href'), download: a.getAttribute('download') };
    });
    assert.deepEqual(link, { href: '/dav/dl%20%23%25%2B%C3%BC.md', download: name });
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#item-menu [data-action="download"]')]);
    assert.equal(download.suggestedFilename(), name);
    assert.equal(readFileSync(await download.path(), 'utf8'), 'download me ✓');
  });

  test('the open file renamed with unsaved edits keeps them and saves under its new path', async () => {
    seed({ 'open.md': 'saved text' });
    const page = await open();
    await waitFor(async () => (await editorValue(page)) === 'saved text');
    await page.locator('#editor .CodeMirror').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' + edits');
    await operate(page, 'open.md', 'rename', ['renamed #1.md']);
    await waitFor(() => onDisk('renamed #1.md') === 'saved text');
    await waitFor(async () => (await page.textContent('#current-file-name')) === 'renamed #1.md');
    await waitFor(async () => (await editorValue(page)) === 'saved text + edits');
    assert.equal(await page.evaluate(() => document.getElementById('editor').isDirty()), true);
    assert.equal(await page.getAttribute('#editor', 'path'), 'renamed #1.md');
    await page.keyboard.press('Control+s');
    await waitFor(() => onDisk('renamed #1.md') === 'saved text + edits');
    assert.equal(onDisk('open.md'), null);
  });

  test('deleting the open file closes it with a message', async () => {
    seed({ 'only.md': 'x' });
    const page = await open();
    await waitFor(async () => (await editorValue(page)) === 'x');
    await operate(page, 'only.md', 'delete', [true]);
    await waitFor(() => onDisk('only.md') === null);
    await waitFor(async () => (await page.textContent('#current-file-name')) === 'No file selected');
    assert.equal(await editorValue(page), '');
    assert.deepEqual(await alerts(page), ['only.md was deleted, so it is closed.']);
  });

  test('two files dropped on the list upload with progress, one of them 20 MB; an existing name asks first', async () => {
    seed({ 'exists.md': 'old' });
    const page = await open();
    await page.evaluate(() => {
      window.progressSeen = {};
      new MutationObserver(() => {
        for (const row of document.querySelectorAll('.upload-row')) {
          const bar = row.querySelector('progress');
          (window.progressSeen[row.dataset.name] ??= []).push([bar.value, bar.max]);
        }
      }).observe(document.getElementById('uploads'), { subtree: true, childList: true, attributes: true });
    });
    const drop = (files) => page.evaluate(async (list) => {
      const transfer = new DataTransfer();
      for (const f of list) {
        const body = f.size ? new Uint8Array(f.size).fill(97) : f.text;
        transfer.items.add(new File([body], f.name));
      }
      const list_ = document.getElementById('file-list');
      list_.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      list_.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }, files);
    const big = 20 * 1024 * 1024;
    await drop([{ name: 'big #1.bin', size: big }, { name: 'small ü.md', text: 'small' }]);
    await waitFor(() => onDisk('small ü.md') === 'small');
    await waitFor(() => existsSync(path.join(dir, 'big #1.bin')) && readFileSync(path.join(dir, 'big #1.bin')).length === big, { timeoutMs: 20000 });
    const seen = await page.evaluate(() => window.progressSeen);
    assert.ok(seen['big #1.bin'].some(([, max]) => max === big), JSON.stringify(seen['big #1.bin'].slice(-3)));
    assert.ok(seen['big #1.bin'].some(([value, max]) => value === max && max === big));
    await waitFor(async () => (await listed(page)).includes('big #1.bin'));
    assert.deepEqual(await alerts(page), []);
    // Declined, the old text stays; accepted, it is replaced.
    await drop([{ name: 'exists.md', text: 'new' }]);
    await waitFor(() => page.dialogs.length === 1);
    assert.deepEqual(page.dialogs[0], { type: 'confirm', message: 'exists.md already exists here. Replace it?' });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(onDisk('exists.md'), 'old');
    page.dialogAnswers.push(true);
    await drop([{ name: 'exists.md', text: 'new' }]);
    await waitFor(() => onDisk('exists.md') === 'new');
  });

  test('at phone width the operations work from the overlay list (screenshot of the menu)', async () => {
    seed({ 'a.md': 'A', 'b.md': 'B' }, ['docs']);
    const page = await open({ viewport: { width: 390, height: 844 } });
    await page.click('#files-toggle');
    await page.click('.file-item[data-path="b.md"] .item-menu-btn');
    assert.equal(await page.isVisible('#item-menu'), true);
    await page.screenshot({ path: path.join(ensureScreenshotDir(), 'fileops-phone-menu.png') });
    page.dialogAnswers.push('c.md');
    await page.click('#item-menu [data-action="rename"]');
    await waitFor(() => onDisk('c.md') === 'B');
    // The keyboard reaches the menu too: focus the row button, Enter, arrows.
    await page.focus('.file-item[data-path="c.md"] .item-menu-btn');
    await page.keyboard.press('Enter');
    await waitFor(() => page.isVisible('#item-menu'));
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'rename');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.action), 'move');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#item-menu'), false);
    assert.equal(await page.isVisible('#file-list'), true);
  });
});
