// The file-browser page ("/") served by the server, with the listing and file
// endpoints emulated by an in-memory tree, on a desktop and on a phone.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ensureScreenshotDir, routeOutside, waitFor } from './harness.mjs';
import {
  browser, contexts, editorReady, editorValue, entries, open, server,
} from './pages-setup.mjs';

describe('file-browser page', () => {
  test('the page, its icon and the bundle are served with their types', async () => {
    const { page, context } = await open({ files: {} }, { url: null });
    const cases = [
      { url: '/', type: 'text/html', needle: '<title>Tarn Editor</title>' },
      { url: '/editor', type: 'text/html', needle: 'id="file-list"' },
      { url: '/edit', type: 'text/html', needle: 'id="file-title"' },
      { url: '/favicon.svg', type: 'image/svg+xml', needle: 'viewBox="0 0 64 64"' },
      { url: '/editor-component.bundle.js', type: 'text/javascript', needle: 'code-editor' },
    ];
    for (const c of cases) {
      const response = await context.request.get(server.origin + c.url);
      assert.equal(response.status(), 200, c.url);
      assert.equal(response.headers()['content-type'], c.type, c.url);
      assert.ok((await response.text()).includes(c.needle), c.url);
    }
    assert.equal((await context.request.get(`${server.origin}/favicon.svg`)).headers()['content-length'], '699');
    await page.goto(`${server.origin}/`);
  });

  test('directories first, then files in locale order, with size texts', async () => {
    const { page } = await open({
      files: { 'b.md': '', 'A.md': '', 'k1': '', 'k2': '', 'k3': '', 'k4': '', 'k5': '', 'n.txt': '' },
      dirs: ['z', 'c'],
      sizes: { 'b.md': 1023, 'A.md': 1024, k1: 1048575, k2: 1048576, k3: 3221225472, k4: 0, k5: null },
    });
    await waitFor(async () => (await entries(page)).length === 10);
    const list = await entries(page);
    assert.deepEqual(list.map((e) => e.path), ['c', 'z', 'A.md', 'b.md', 'k1', 'k2', 'k3', 'k4', 'k5', 'n.txt']);
    assert.deepEqual(list.map((e) => e.text), [
      '📁 c→', '📁 z→', '📄 A.md1.0 KB', '📄 b.md1023 B', '📄 k11024.0 KB', '📄 k21.0 MB', '📄 k33072.0 MB',
      '📄 k40 B', '📄 k5', '📄 n.txt0 B',
    ]);
    assert.deepEqual(list.slice(0, 2).map((e) => [e.cls, e.dir]), [['file-item directory', 'true'], ['file-item directory', 'true']]);
  });

  test('the breadcrumb walks docs/api/old and each link lists its folder', async () => {
    const { page, files } = await open({ files: { 'docs/api/old/x.md': 'x', 'docs/readme.md': 'r' } });
    await page.locator('.file-item[data-path="docs"]').click();
    await page.locator('.file-item[data-path="docs/api"]').click();
    await page.locator('.file-item[data-path="docs/api/old"]').click();
    await waitFor(async () => (await entries(page))[0]?.path === 'docs/api/old/x.md');
    const crumbs = await page.$$eval('#breadcrumb > *', (nodes) => nodes.map((n) => [n.tagName, n.className, n.textContent, n.dataset.path ?? null]));
    assert.deepEqual(crumbs, [
      ['A', '', '📁 root', ''],
      ['SPAN', 'separator', '/', null], ['A', '', 'docs', 'docs'],
      ['SPAN', 'separator', '/', null], ['A', '', 'api', 'docs/api'],
      ['SPAN', 'separator', '/', null], ['A', '', 'old', 'docs/api/old'],
    ]);
    assert.ok(files.listRequests().some((r) => r.url.endsWith('/api/files?path=docs%2Fapi%2Fold')));
    await page.locator('#breadcrumb a[data-path="docs/api"]').click();
    await waitFor(async () => (await entries(page))[0]?.path === 'docs/api/old');
    assert.ok(!page.url().includes('#'), 'the link is not followed');
    await page.locator('#breadcrumb a[data-path=""]').click();
    await waitFor(async () => (await entries(page))[0]?.path === 'docs');
  });

  test('listing failures and empty folders show their entries', async () => {
    const { page, files, messages } = await open({ files: { 'empty/.keep': '' }, dirs: ['bad'] });
    files.listingOverride.set('empty', []);
    await page.context().route((url) => url.pathname === '/api/files' && url.search === '?path=bad', (r) => r.fulfill({ status: 500, body: 'x' }));
    await page.locator('.file-item[data-path="empty"]').click();
    await waitFor(async () => (await entries(page))[0]?.text === 'Empty directory');
    assert.match((await entries(page))[0].cls, /text-muted/);
    await page.locator('#breadcrumb a[data-path=""]').click();
    await page.locator('.file-item[data-path="bad"]').click();
    await waitFor(async () => (await entries(page))[0]?.text === 'Error loading files');
    assert.match((await entries(page))[0].cls, /text-danger/);
    assert.ok(messages.some((m) => m.text.startsWith('Error loading files:')));
  });

  test('a failed listing shows its reason and a retry lists again', async () => {
    const { page, context } = await open({ files: { 'a.md': 'A' } }, { url: null });
    let fail = true;
    await context.route((url) => url.pathname === '/api/files', (route) => (fail
      ? route.fulfill({ status: 503, body: '' }) : route.fallback()));
    await page.goto(`${server.origin}/`);
    await waitFor(async () => (await entries(page))[0]?.text === 'Error loading files');
    assert.equal(await page.textContent('#file-list .list-error-reason'), '503 Service Unavailable');
    assert.equal(await page.isVisible('#retry-files'), true);
    fail = false;
    await page.click('#retry-files');
    await waitFor(async () => (await entries(page))[0]?.path === 'a.md');
  });

  test('without a listing service the list shows "Error loading files"', async () => {
    const context = await browser.newContext();
    contexts.push(context);
    await routeOutside(context);
    const page = await context.newPage();
    await page.goto(`${server.origin}/`);
    await waitFor(async () => (await entries(page))[0]?.text === 'Error loading files');
  });

  test('the first file of the root, in the endpoint order, opens after 500 ms', async () => {
    const { page, files } = await open({ files: { 'zeta.md': 'Z', 'alpha.md': 'A' }, dirs: ['dir'] }, { url: null });
    files.listingOverride.set('', [
      { name: 'dir', path: 'dir', is_dir: true, size: null },
      { name: 'zeta.md', path: 'zeta.md', is_dir: false, size: 1 },
      { name: 'alpha.md', path: 'alpha.md', is_dir: false, size: 1 },
    ]);
    const started = Date.now();
    await page.goto(`${server.origin}/`);
    await waitFor(() => page.evaluate(() => document.getElementById('current-file-name').textContent === 'zeta.md'));
    assert.ok(Date.now() - started >= 450);
    await waitFor(async () => (await editorValue(page)) === 'Z');
    assert.equal(await page.getAttribute('.file-item.active', 'data-path'), 'zeta.md');
    assert.equal(files.listRequests().filter((r) => r.dir === '').length, 2);
  });

  test('a file opened within the first 500 ms is replaced by the first file', async () => {
    // The click is made by the page itself the moment the entry appears, and the
    // first-file step's own listing (the root's second) is answered only after that
    // click opened second.md, so the click comes first however slow the machine is.
    const { context, page, files } = await open({ files: { 'first.md': '1', 'second.md': '2' } }, { url: null });
    let rootListings = 0;
    await context.route((url) => url.pathname === '/api/files', async (route) => {
      const dir = new URL(route.request().url()).searchParams.get('path') ?? '';
      if (dir === '' && ++rootListings === 2) {
        await waitFor(() => files.fileRequests('GET').some((r) => r.path === 'second.md'), { timeoutMs: 15000 });
      }
      await route.fallback();
    });
    // The whole document is watched from the start: the page's deferred bundle holds
    // back DOMContentLoaded, and the list may be filled before it.
    await page.addInitScript(() => {
      const observer = new MutationObserver(() => {
        const item = document.querySelector('.file-item[data-path="second.md"]');
        if (item) {
          observer.disconnect();
          item.click();
        }
      });
      observer.observe(document, { childList: true, subtree: true });
    });
    await page.goto(server.origin + '/');
    await waitFor(() => files.fileRequests('GET').some((r) => r.path === 'second.md'));
    await waitFor(async () => (await page.textContent('#current-file-name')) === 'first.md');
    // The name is shown before the editor's request for the file goes out.
    await waitFor(() => files.fileRequests('GET').some((r) => r.path === 'first.md'));
    const order = files.fileRequests('GET').map((r) => r.path);
    assert.ok(order.indexOf('second.md') < order.indexOf('first.md'), `second.md opened first: ${order}`);
  });

  test('a root of directories only opens no file', async () => {
    const { page } = await open({ files: {}, dirs: ['a', 'b'] });
    await waitFor(async () => (await entries(page)).length === 2);
    await new Promise((r) => setTimeout(r, 800));
    assert.equal(await page.textContent('#current-file-name'), 'No file selected');
  });

  test('new files by name and by prompt', async () => {
    const cases = [
      { name: '"+" at the root', dir: null, via: 'plus', input: 'notes.md', opens: 'notes.md' },
      { name: '"+" in docs', dir: 'docs', via: 'plus', input: 'notes.md', opens: 'docs/notes.md' },
      { name: '"+" trims', dir: null, via: 'plus', input: '  x.md  ', opens: 'x.md' },
      { name: 'prompt keeps spaces', dir: null, via: 'prompt', answer: '  x.md  ', opens: '  x.md  ' },
      { name: 'prompt in docs', dir: 'docs', via: 'prompt', answer: 'p.md', opens: 'docs/p.md' },
    ];
    for (const c of cases) {
      const { page, files, dialogs } = await open({ files: { 'docs/a.md': 'a', 'docs/b.md': 'b' }, dirs: [] });
      await editorReady(page);
      if (c.dir) {
        await page.locator(`.file-item[data-path="${c.dir}"]`).click();
        await waitFor(async () => (await entries(page))[0]?.path?.startsWith(`${c.dir}/`));
      }
      if (c.via === 'plus') {
        await page.fill('#new-file-name', c.input);
        await page.click('#create-file');
        assert.equal(await page.inputValue('#new-file-name'), '', c.name);
      } else {
        page.dialogAnswers = [c.answer];
        await page.click('#btn-new');
        assert.deepEqual(dialogs.at(-1), { type: 'prompt', message: 'Enter file name:', defaultValue: 'new-file.md' }, c.name);
      }
      assert.equal(await page.textContent('#current-file-name'), c.opens, c.name);
      await waitFor(() => files.fileRequests('GET').some((r) => r.path === c.opens));
      assert.equal(files.fileRequests('POST').length, 0, `${c.name}: nothing is created before a save`);
      await page.context().close();
      contexts.pop();
    }
  });

  test('a blank name alerts; a cancelled or empty prompt and Enter do nothing', async () => {
    const { page, dialogs } = await open({ files: {}, dirs: ['d'] });
    await editorReady(page);
    await page.fill('#new-file-name', '   ');
    await page.click('#create-file');
    assert.deepEqual(dialogs.map((d) => [d.type, d.message]), [['alert', 'Please enter a file name']]);
    await page.fill('#new-file-name', 'typed.md');
    await page.press('#new-file-name', 'Enter');
    page.dialogAnswers = [false, ''];
    await page.click('#btn-new');
    await page.click('#btn-new');
    assert.equal(dialogs.length, 3);
    assert.equal(await page.textContent('#current-file-name'), 'No file selected');
    assert.equal(await page.inputValue('#new-file-name'), 'typed.md');
  });

  test('Ctrl+S saves the open file and the list is reloaded', async () => {
    const { page, files } = await open({ files: { 'doc.md': 'hello' } });
    await waitFor(async () => (await editorValue(page)) === 'hello');
    const listings = files.listRequests().length;
    await page.locator('#editor .CodeMirror').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' world');
    await page.keyboard.press('Control+s');
    await waitFor(() => files.fileRequests('POST').length === 1);
    assert.equal(files.fileRequests('POST')[0].body, 'hello world');
    await waitFor(() => files.listRequests().length === listings + 1);
    await waitFor(async () => (await entries(page))[0]?.text === '📄 doc.md11 B');
  });

  test('opening another file with unsaved edits asks first', async () => {
    const { page, dialogs } = await open({ files: { 'a.md': 'A', 'b.md': 'B' } });
    await waitFor(async () => (await editorValue(page)) === 'A');
    await page.locator('#editor .CodeMirror').click();
    await page.keyboard.type('x');
    const edited = await editorValue(page);
    assert.equal(edited.length, 2);
    page.dialogAnswers = [false];
    await page.locator('.file-item[data-path="b.md"]').click();
    assert.deepEqual(dialogs.map((d) => [d.type, d.message]), [['confirm', 'Discard unsaved changes to a.md?']]);
    assert.equal(await page.textContent('#current-file-name'), 'a.md');
    assert.equal(await page.getAttribute('#editor', 'path'), 'a.md');
    assert.equal(await editorValue(page), edited);
    assert.equal(await page.getAttribute('.file-item.active', 'data-path'), 'a.md');
    // Declining also keeps a "+" name in the input.
    page.dialogAnswers = [false];
    await page.fill('#new-file-name', 'c.md');
    await page.click('#create-file');
    assert.equal(await page.inputValue('#new-file-name'), 'c.md');
    assert.equal(await editorValue(page), edited);
    page.dialogAnswers = [true];
    await page.locator('.file-item[data-path="b.md"]').click();
    await waitFor(async () => (await editorValue(page)) === 'B');
    assert.equal(dialogs.length, 3);
  });

  test('leaving the page with unsaved edits raises the browser prompt', async () => {
    const { page, dialogs } = await open({ files: { 'a.md': 'A' } });
    await waitFor(async () => (await editorValue(page)) === 'A');
    await page.close({ runBeforeUnload: true });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(dialogs.length, 0, 'a clean editor leaves quietly');
    const second = await open({ files: { 'a.md': 'A' } });
    await waitFor(async () => (await editorValue(second.page)) === 'A');
    await second.page.locator('#editor .CodeMirror').click();
    await second.page.keyboard.type('x');
    second.page.dialogAnswers = [false];
    await second.page.close({ runBeforeUnload: true });
    await waitFor(() => second.dialogs.length === 1);
    assert.equal(second.dialogs[0].type, 'beforeunload');
  });

  test('names with markup are shown as text', async () => {
    const evil = '<img src=x onerror="window.pwned=1">.md';
    const { page } = await open({ files: { [evil]: 'x', 'dir<b>bold<i>/f.md': 'y' } });
    await waitFor(async () => (await entries(page)).length === 2);
    const list = await entries(page);
    assert.deepEqual(list.map((e) => e.path), ['dir<b>bold<i>', evil]);
    assert.equal(await page.$$eval('#file-list img, #file-list b', (n) => n.length), 0);
    await waitFor(async () => (await page.textContent('#current-file-name')) === evil);
    await page.locator('.file-item.directory').click();
    await waitFor(async () => (await page.textContent('#breadcrumb')).includes('dir<b>bold<i>'));
    assert.equal(await page.$$eval('#breadcrumb b, #breadcrumb i, #current-file-name img', (n) => n.length), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });

  test('the look: system preference at first, then the stored one, and the toggle', async () => {
    const { page, context } = await open({ files: {} }, { colorScheme: 'dark' });
    await editorReady(page);
    const look = () => page.evaluate(() => ({
      root: document.documentElement.getAttribute('data-bs-theme'),
      stored: localStorage.getItem('theme'),
      editor: document.getElementById('editor').getAttribute('theme'),
      icon: document.getElementById('theme-icon').textContent,
      cm: document.getElementById('editor').editor.getOption('theme'),
    }));
    assert.deepEqual(await look(), { root: 'dark', stored: 'dark', editor: 'dark', icon: '🌙', cm: 'dracula' });
    // The stored look wins over a later change of the system preference.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.reload();
    await editorReady(page);
    assert.equal((await look()).root, 'dark');
    await page.click('#theme-toggle');
    assert.deepEqual(await look(), { root: 'light', stored: 'light', editor: 'light', icon: '☀️', cm: 'eclipse' });
    // The single-file page shares the stored look, and back.
    const other = await context.newPage();
    await other.goto(`${server.origin}/edit?file=a.md`);
    assert.equal(await other.getAttribute('html', 'data-bs-theme'), 'light');
    await other.click('#theme-toggle');
    assert.equal(await other.evaluate(() => localStorage.getItem('theme')), 'dark');
    await page.reload();
    await editorReady(page);
    assert.equal((await look()).root, 'dark');
  });

  test('a theme message is applied only when it comes from the embedding window', async () => {
    const { page, context } = await open({ files: { 'a.md': 'A' } }, { url: null });
    await context.route((url) => url.pathname === '/__host.html', (route) => route.fulfill({
      status: 200,
      contentType: 'text/html',
      body: '<!DOCTYPE html><iframe id="app" src="/" style="width:900px;height:500px"></iframe><iframe id="other" srcdoc="<p>other</p>"></iframe>',
    }));
    await page.goto(`${server.origin}/__host.html`);
    const frame = await waitFor(() => page.frames().find((f) => f.parentFrame() && new URL(f.url()).pathname === '/'));
    await waitFor(() => frame.evaluate(() => Boolean(document.getElementById('editor')?.editor)));
    const rootTheme = () => frame.evaluate(() => document.documentElement.getAttribute('data-bs-theme'));
    assert.equal(await rootTheme(), 'light');
    const senders = [
      { name: 'the frame itself', run: () => frame.evaluate(() => window.postMessage({ type: 'tarn-os-theme', theme: 'dark' }, '*')) },
      { name: 'a sibling frame', run: () => page.evaluate(() => document.getElementById('other').contentWindow.eval("parent.frames[0].postMessage({ type: 'tarn-os-theme', theme: 'dark' }, '*')")) },
      { name: 'the parent, wrong type', run: () => page.evaluate(() => document.getElementById('app').contentWindow.postMessage({ type: 'theme', theme: 'dark' }, '*')) },
    ];
    for (const s of senders) {
      await s.run();
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(await rootTheme(), 'light', s.name);
    }
    await page.evaluate(() => document.getElementById('app').contentWindow.postMessage({ type: 'tarn-os-theme', theme: 'dark' }, '*'));
    await waitFor(async () => (await rootTheme()) === 'dark');
    assert.equal(await frame.evaluate(() => localStorage.getItem('theme')), 'dark');
    assert.equal(await frame.evaluate(() => document.getElementById('editor').editor.getOption('theme')), 'dracula');
  });

  test('a theme message keeps unsaved edits in the editor', async () => {
    const { page, context } = await open({ files: { 'a.md': 'A' } }, { url: null });
    await context.route((url) => url.pathname === '/__host.html', (route) => route.fulfill({
      status: 200, contentType: 'text/html', body: '<!DOCTYPE html><iframe id="app" src="/" style="width:900px;height:500px"></iframe>',
    }));
    await page.goto(`${server.origin}/__host.html`);
    const frame = await waitFor(() => page.frames().find((f) => f !== page.mainFrame()));
    await waitFor(() => frame.evaluate(() => document.getElementById('editor')?.getValue?.() === 'A'));
    await frame.evaluate(() => document.getElementById('editor').editor.replaceRange('typed ', { line: 0, ch: 0 }));
    await page.evaluate(() => document.getElementById('app').contentWindow.postMessage({ type: 'tarn-os-theme', theme: 'dark' }, '*'));
    await waitFor(() => frame.evaluate(() => document.getElementById('editor').editor.getOption('theme') === 'dracula'));
    assert.equal(await frame.evaluate(() => document.getElementById('editor').getValue()), 'typed A');
    assert.equal(await frame.evaluate(() => document.getElementById('editor').isDirty()), true);
  });

  test('markdown preview with highlighted code, in both looks (screenshots)', async () => {
    const dir = ensureScreenshotDir();
    const sample = '# Notes\n\nSome **bold** text and a [link](https://example.invalid).\n\n> A quote\n\n```js\nconst answer = 42;\nfunction hello(name) {\n  return `Hello, ${name}`;\n}\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n';
    for (const scheme of ['light', 'dark']) {
      const { page } = await open({ files: { 'notes.md': sample, 'todo.txt': 'x', 'README.md': 'r' }, dirs: ['docs', 'src'] }, { colorScheme: scheme });
      await waitFor(async () => (await editorValue(page)) === sample);
      await waitFor(() => page.evaluate(() => document.getElementById('editor').previewContainer.querySelector('code.language-js .hljs-keyword') !== null));
      await page.screenshot({ path: path.join(dir, `index-${scheme}.png`) });
    }
  });
});

describe('file-browser page on a phone (390 × 844)', () => {
  const phone = { width: 390, height: 844 };

  test('the file list opens as an overlay, opens a file and closes', async () => {
    const { page } = await open({ files: { 'a.md': '# A\n\ntext', 'docs/b.md': '# B\n\nbee' } }, { viewport: phone });
    await waitFor(async () => (await editorValue(page)) === '# A\n\ntext');
    assert.equal(await page.isVisible('#file-list'), false);
    assert.equal(await page.isVisible('#files-toggle'), true);
    await page.click('#files-toggle');
    assert.equal(await page.isVisible('#file-list'), true);
    // "+" and its input are reachable in the overlay, "New" beside the name.
    for (const id of ['#new-file-name', '#create-file', '#btn-new']) {
      const box = await page.locator(id).boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= phone.width && box.y + box.height <= phone.height, id);
    }
    // A folder keeps the overlay open; a file closes it and opens.
    await page.click('.file-item[data-path="docs"]');
    await page.click('.file-item[data-path="docs/b.md"]');
    await waitFor(async () => (await editorValue(page)) === '# B\n\nbee');
    assert.equal(await page.isVisible('#file-list'), false);
    assert.equal(await page.textContent('#current-file-name'), 'docs/b.md');
    // The backdrop and Escape close it too.
    await page.click('#files-toggle');
    await page.mouse.click(phone.width - 10, phone.height / 2);
    assert.equal(await page.isVisible('#file-list'), false);
    await page.click('#files-toggle');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#file-list'), false);
    await page.screenshot({ path: path.join(ensureScreenshotDir(), 'index-phone.png') });
  });

  test('the preview stacks below the editor instead of two narrow strips', async () => {
    const { page } = await open({ files: { 'a.md': '# Title\n\ntext' } }, { viewport: phone });
    await waitFor(async () => (await editorValue(page)) === '# Title\n\ntext');
    const boxes = await page.evaluate(() => {
      const root = document.getElementById('editor').shadowRoot;
      const box = (el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
      return { editor: box(root.querySelector('.editor-pane')), preview: box(root.querySelector('.preview-pane')) };
    });
    assert.ok(boxes.editor.w > 350 && boxes.preview.w > 350, JSON.stringify(boxes));
    assert.ok(boxes.preview.y >= boxes.editor.y + boxes.editor.h - 1, JSON.stringify(boxes));
    assert.ok(boxes.editor.h > 150 && boxes.preview.h > 150, JSON.stringify(boxes));
  });
});
