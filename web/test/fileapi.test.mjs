// The file-browser page ("/") and the single-file page ("/edit") against the
// real executable started with --file-api: the listing and file endpoints are
// the server's own, and every check on a file is made on the content
// directory on disk. Only the CDN requests are answered from node_modules.
import { after, afterEach, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync,
} from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  cdnFile, ensureScreenshotDir, launchBrowser, recordConsole, routeOutside, startPageServer, waitFor,
} from './harness.mjs';

const skip = process.env.TARN_EXE ? false : 'needs the real executable (TARN_EXE)';

// The starting content of every run. Besides these, the root holds a symbolic
// link to a file, one to a folder outside the tree and a leftover upload
// temporary, none of which may be listed.
const seed = {
  'notes.md': 'hello\n',
  'grüße 🌍.md': 'Grüße, Welt 🌍\n',
  'docs/a.md': '# A\n\nfirst line\n',
  'docs/nested/deep.txt': 'deep',
};

function makeContentDir() {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'tarn-fileapi-'));
  for (const [name, text] of Object.entries(seed)) {
    mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    writeFileSync(path.join(dir, name), text);
  }
  mkdirSync(path.join(dir, 'empty'));
  symlinkSync('notes.md', path.join(dir, 'link.md'));
  symlinkSync(os.tmpdir(), path.join(dir, 'outside'));
  writeFileSync(path.join(dir, '.tarn-upload-0123456789abcdef'), 'partial');
  return dir;
}

// The bytes of a file in the content directory as text, or null when missing.
function onDisk(dir, name) {
  try {
    return readFileSync(path.join(dir, name), 'utf8');
  } catch {
    return null;
  }
}

const entries = (page) => page.$$eval('#file-list > *', (nodes) => nodes.map((n) => ({
  path: n.dataset.path ?? null, text: n.textContent,
})));

const editorValue = (page) => page.evaluate(() => document.getElementById('editor').getValue?.());

// Records the editor element's save events in the page.
const recordSaves = (page) => page.evaluate(() => {
  window.saveEvents = [];
  for (const type of ['file-saved', 'file-save-error']) {
    document.getElementById('editor').addEventListener(type, (e) => window.saveEvents.push({ type, ...e.detail }));
  }
});
const saveEvents = (page) => page.evaluate(() => window.saveEvents);

// The element's load of `file`, started by `action`: its status.
async function loadStatus(page, file, action) {
  const response = page.waitForResponse((r) => {
    const url = new URL(r.url());
    return r.request().method() === 'GET' && url.pathname === '/api/file' && url.searchParams.get('path') === file;
  });
  await action();
  return (await response).status();
}

// The texts of the page's visible messages.
const visibleAlerts = (page) => page.$$eval('[role="alert"]', (nodes) => nodes
  .filter((n) => n.offsetParent !== null).map((n) => n.innerText.trim()));

// Types at the end of the editor's text and presses Ctrl+S.
async function typeAndSave(page, text) {
  await page.locator('#editor .CodeMirror').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
  await page.keyboard.press('Control+s');
}

let browser;
before(async () => {
  if (!skip) browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

const contexts = [];
afterEach(async () => {
  while (contexts.length) await contexts.pop().close();
});

// A person who dismisses the browser's sign-in dialog: every Basic challenge
// is cancelled, so the page itself gets the 401 answer. Playwright's routing
// would leave a challenge without configured credentials to a dialog that
// headless Chromium never shows, so such a page goes through its own DevTools
// session instead: requests to the server pass unchanged, CDN files come from
// the pinned package and every other outside request is refused.
async function dismissSignIn(context, page) {
  const cdp = await context.newCDPSession(page);
  const ignore = () => {};
  cdp.on('Fetch.authRequired', (e) => cdp.send('Fetch.continueWithAuth', {
    requestId: e.requestId, authChallengeResponse: { response: 'CancelAuth' },
  }).catch(ignore));
  cdp.on('Fetch.requestPaused', (e) => {
    const url = new URL(e.request.url);
    const cdn = cdnFile(e.request.url);
    if (url.protocol === 'http:' && url.hostname === '127.0.0.1') {
      cdp.send('Fetch.continueRequest', { requestId: e.requestId }).catch(ignore);
    } else if (cdn) {
      cdp.send('Fetch.fulfillRequest', {
        requestId: e.requestId,
        responseCode: 200,
        responseHeaders: [{ name: 'Content-Type', value: cdn.contentType }, { name: 'Access-Control-Allow-Origin', value: '*' }],
        body: cdn.body.toString('base64'),
      }).catch(ignore);
    } else {
      cdp.send('Fetch.failRequest', { requestId: e.requestId, errorReason: 'InternetDisconnected' }).catch(ignore);
    }
  });
  await cdp.send('Fetch.enable', { handleAuthRequests: true, patterns: [{ urlPattern: '*' }] });
}

// A fresh browser profile on `url`. `credentials` are the user name and
// password the browser answers a challenge with; `null` dismisses it.
async function open(server, url, { credentials } = {}) {
  const options = { viewport: { width: 1100, height: 700 } };
  if (credentials) options.httpCredentials = credentials;
  const context = await browser.newContext(options);
  contexts.push(context);
  const page = await context.newPage();
  if (credentials === null) await dismissSignIn(context, page);
  else await routeOutside(context);
  const messages = recordConsole(page);
  page.dialogAnswers = [];
  page.on('dialog', async (dialog) => {
    const answer = page.dialogAnswers.shift();
    if (answer === undefined) await dialog.dismiss();
    else await dialog.accept(answer);
  });
  await page.goto(server.origin + url);
  return { page, messages };
}

// Waits until the page has opened the root's first file by itself (500 ms
// after start) and shows its text, so that the test's own clicks come after it.
async function settled(page, dir) {
  await waitFor(async () => (await page.textContent('#current-file-name')) !== 'No file selected', { timeoutMs: 5000 });
  const name = await page.textContent('#current-file-name');
  await waitFor(async () => (await editorValue(page)) === onDisk(dir, name));
  return name;
}

describe('with --file-api --dav-guest', { skip }, () => {
  let server;
  let dir;
  before(async () => {
    dir = makeContentDir();
    server = await startPageServer({ args: ['--file-api', '--dav-guest'], contentDir: dir });
  });
  after(async () => {
    await server?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('the list shows the content directory and its folders; the first file opens by itself', async () => {
    const { page } = await open(server, '/');
    await waitFor(async () => (await entries(page)).length > 1);
    assert.deepEqual(await entries(page), [
      { path: 'docs', text: '📁 docs→' },
      { path: 'empty', text: '📁 empty→' },
      { path: 'grüße 🌍.md', text: `📄 grüße 🌍.md${Buffer.byteLength(seed['grüße 🌍.md'])} B` },
      { path: 'notes.md', text: '📄 notes.md6 B' },
    ]);
    // The file opened after 500 ms is the first file in the server's own order.
    const first = await page.evaluate(async () => (await (await fetch('/api/files')).json()).find((e) => !e.is_dir).path);
    assert.equal(await settled(page, dir), first);

    const cases = [
      { click: '.file-item[data-path="docs"]', list: [['docs/nested', '📁 nested→'], ['docs/a.md', '📄 a.md16 B']] },
      { click: '.file-item[data-path="docs/nested"]', list: [['docs/nested/deep.txt', '📄 deep.txt4 B']] },
      { click: '#breadcrumb a[data-path=""]', list: null },
      { click: '.file-item[data-path="empty"]', list: [[null, 'Empty directory']] },
    ];
    for (const c of cases) {
      await page.locator(c.click).click();
      if (c.list === null) {
        await waitFor(async () => (await entries(page))[0]?.path === 'docs');
        continue;
      }
      const expected = c.list.map(([p, text]) => ({ path: p, text }));
      await waitFor(async () => JSON.stringify(await entries(page)) === JSON.stringify(expected), { timeoutMs: 3000 })
        .catch(async () => assert.deepEqual(await entries(page), expected, c.click));
    }
  });

  test('opening a file shows its text, also in a nested folder and with a non-ASCII name', async () => {
    const { page } = await open(server, '/');
    await settled(page, dir);
    const cases = [
      { steps: [], file: 'notes.md' },
      { steps: [], file: 'grüße 🌍.md' },
      { steps: ['docs', 'docs/nested'], file: 'docs/nested/deep.txt' },
    ];
    for (const c of cases) {
      await page.locator('#breadcrumb a[data-path=""]').click();
      for (const step of c.steps) await page.locator(`.file-item[data-path="${step}"]`).click();
      await page.locator(`.file-item[data-path="${c.file}"]`).click();
      await waitFor(async () => (await editorValue(page)) === seed[c.file]);
      assert.equal(await page.textContent('#current-file-name'), c.file);
      assert.equal(await page.getAttribute('.file-item.active', 'data-path'), c.file);
    }
  });

  test('Ctrl+S writes the text to disk and the list shows the new size', async () => {
    const { page } = await open(server, '/');
    await settled(page, dir);
    await recordSaves(page);
    const cases = [
      { file: 'notes.md', typed: 'world', expected: 'hello\nworld' },
      { file: 'grüße 🌍.md', typed: ' – ☕ ß', expected: 'Grüße, Welt 🌍\n – ☕ ß' },
    ];
    for (const c of cases) {
      await page.locator(`.file-item[data-path="${c.file}"]`).click();
      await waitFor(async () => (await editorValue(page)) === seed[c.file]);
      await typeAndSave(page, c.typed);
      await waitFor(() => onDisk(dir, c.file) === c.expected);
      const size = Buffer.byteLength(c.expected);
      await waitFor(async () => (await entries(page)).some((e) => e.path === c.file && e.text.endsWith(`${size} B`)));
      assert.equal(await page.evaluate(() => document.getElementById('editor').isDirty()), false, c.file);
    }
    assert.deepEqual((await saveEvents(page)).map((e) => [e.type, e.path]), cases.map((c) => ['file-saved', c.file]));
    await page.screenshot({ path: path.join(ensureScreenshotDir(), 'fileapi-index.png') });
  });

  test('a file named with "+" comes into being on disk at its first save', async () => {
    const { page } = await open(server, '/');
    await settled(page, dir);
    await page.locator('.file-item[data-path="docs"]').click();
    await waitFor(async () => (await entries(page))[0]?.path === 'docs/nested');
    await page.fill('#new-file-name', '  neu ä.md  ');
    // The element takes the missing file as new and empty; nothing is written yet.
    assert.equal(await loadStatus(page, 'docs/neu ä.md', () => page.click('#create-file')), 404);
    assert.equal(await page.textContent('#current-file-name'), 'docs/neu ä.md');
    assert.equal(await editorValue(page), '');
    assert.equal(onDisk(dir, 'docs/neu ä.md'), null);
    await typeAndSave(page, 'brand new ✓');
    await waitFor(() => onDisk(dir, 'docs/neu ä.md') === 'brand new ✓');
    assert.equal(statSync(path.join(dir, 'docs/neu ä.md')).mode & 0o777, 0o600);
    await waitFor(async () => (await entries(page)).some((e) => e.path === 'docs/neu ä.md'));
  });

  test('a file named in the "New" prompt is stored at its first save', async () => {
    const { page } = await open(server, '/');
    await settled(page, dir);
    page.dialogAnswers = ['from-prompt.md'];
    assert.equal(await loadStatus(page, 'from-prompt.md', () => page.click('#btn-new')), 404);
    assert.equal(await page.textContent('#current-file-name'), 'from-prompt.md');
    assert.equal(await editorValue(page), '');
    await typeAndSave(page, 'prompted');
    await waitFor(() => onDisk(dir, 'from-prompt.md') === 'prompted');
    assert.equal(statSync(path.join(dir, 'from-prompt.md')).mode & 0o777, 0o600);
    await waitFor(async () => (await entries(page)).some((e) => e.path === 'from-prompt.md' && e.text === '📄 from-prompt.md8 B'));
  });

  test('the single-file page loads and saves the file named by ?file=', async () => {
    const cases = [
      { query: '?file=docs/a.md', file: 'docs/a.md', typed: 'second line' },
      { query: '?file=docs%2Fa.md', file: 'docs/a.md', typed: '!' },
    ];
    for (const c of cases) {
      const start = onDisk(dir, c.file);
      const { page } = await open(server, `/edit${c.query}`);
      await waitFor(async () => (await editorValue(page)) === start);
      assert.equal(await page.textContent('#file-title'), c.file);
      await typeAndSave(page, c.typed);
      await waitFor(() => onDisk(dir, c.file) === start + c.typed);
      await waitFor(async () => (await page.textContent('#file-title')) === `${c.file} ✓`);
    }
  });

  test('a save into a missing folder fails visibly and writes nothing', async () => {
    const { page, messages } = await open(server, '/edit?file=nowhere/x.md');
    await waitFor(() => page.evaluate(() => document.getElementById('editor').editor !== null));
    await recordSaves(page);
    await typeAndSave(page, 'lost');
    await waitFor(async () => (await saveEvents(page)).length === 1);
    assert.deepEqual(await saveEvents(page), [{ type: 'file-save-error', path: 'nowhere/x.md', error: 'Failed to save file: Conflict' }]);
    assert.equal(await page.textContent('#file-title'), 'nowhere/x.md');
    assert.equal(onDisk(dir, 'nowhere'), null);
    assert.ok(messages.some((m) => m.text.startsWith('Error saving file:')));
    assert.deepEqual(await visibleAlerts(page), ['Not saved: nowhere/x.md — Failed to save file: Conflict']);
  });

  test('what the server refuses is shown on the page, on both pages', async () => {
    // 7,450,000 bytes in lines of 100: 7.1 MB.
    const big = `${'x'.repeat(99)}\n`.repeat(74500);
    const cases = [
      { name: 'a folder opened as a file', url: '/edit?file=docs', alert: 'Could not open docs — Failed to load file: Bad Request. Editing is off until it loads.' },
      { name: 'a folder in the list page', url: '/', open: 'docs', alert: 'Could not open docs — Failed to load file: Bad Request. Editing is off until it loads.' },
      { name: 'a text over 7 MB', url: '/edit?file=big.md', text: big, alert: 'Not saved: big.md — File too large (7.1MB). Maximum allowed size is 7MB.' },
      { name: 'a text over 7 MB in the list page', url: '/', open: 'big.md', text: big, alert: 'Not saved: big.md — File too large (7.1MB). Maximum allowed size is 7MB.' },
    ];
    for (const c of cases) {
      const { page } = await open(server, c.url);
      await waitFor(() => page.evaluate(() => document.getElementById('editor').editor !== null));
      if (c.open) {
        await settled(page, dir);
        await page.evaluate((p) => { document.getElementById('editor').setAttribute('path', p); }, c.open);
      }
      if (c.text) {
        await waitFor(() => page.isVisible('#file-note'));
        await page.evaluate((t) => document.getElementById('editor').editor.setValue(t), c.text);
        await page.keyboard.press('Control+s');
      }
      await waitFor(async () => (await visibleAlerts(page)).length === 1).catch(() => {});
      assert.deepEqual((await visibleAlerts(page)).map((t) => t.replace(/\s*Retry$/, '')), [c.alert], c.name);
      assert.equal(onDisk(dir, 'big.md'), null, c.name);
      while (contexts.length) await contexts.pop().close();
    }
  });
});

describe('with --file-api and WebDAV credentials', { skip }, () => {
  let server;
  let dir;
  before(async () => {
    dir = makeContentDir();
    server = await startPageServer({ args: ['--file-api', '--dav-user', 'u', '--dav-pass', 'p'], contentDir: dir });
  });
  after(async () => {
    await server?.stop();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  test('with the right credentials the browser lists, opens and saves', async () => {
    const { page } = await open(server, '/', { credentials: { username: 'u', password: 'p' } });
    await waitFor(async () => (await entries(page)).length === 4);
    assert.deepEqual((await entries(page)).map((e) => e.path), ['docs', 'empty', 'grüße 🌍.md', 'notes.md']);
    await settled(page, dir);
    await page.locator('.file-item[data-path="notes.md"]').click();
    await waitFor(async () => (await editorValue(page)) === seed['notes.md']);
    await typeAndSave(page, 'signed');
    await waitFor(() => onDisk(dir, 'notes.md') === 'hello\nsigned');
    await page.fill('#new-file-name', 'made.md');
    assert.equal(await loadStatus(page, 'made.md', () => page.click('#create-file')), 404);
    await typeAndSave(page, 'made with a password');
    await waitFor(() => onDisk(dir, 'made.md') === 'made with a password');
    await waitFor(async () => (await entries(page)).some((e) => e.path === 'made.md'));
  });

  test('without the right credentials the list shows its error and nothing is written', async () => {
    const cases = [
      { name: 'sign-in dismissed', options: { credentials: null } },
      { name: 'a wrong password', options: { credentials: { username: 'u', password: 'wrong' } } },
    ];
    for (const c of cases) {
      const stored = onDisk(dir, 'notes.md');
      const { page, messages } = await open(server, '/', c.options);
      await waitFor(async () => (await entries(page))[0]?.text === 'Error loading files')
        .catch(async () => assert.deepEqual(await entries(page), [{ path: null, text: 'Error loading files' }], c.name));
      assert.ok(messages.some((m) => m.text.startsWith('Error loading files:') && m.text.includes('401')), c.name);
      await new Promise((r) => setTimeout(r, 700));
      assert.equal(await page.textContent('#current-file-name'), 'No file selected', c.name);

      const single = await open(server, '/edit?file=notes.md', c.options);
      await waitFor(() => single.page.evaluate(() => document.getElementById('editor').editor !== null));
      await waitFor(() => single.messages.some((m) => m.text.startsWith('Error loading file:')));
      assert.equal(await editorValue(single.page), '', c.name);
      await recordSaves(single.page);
      // The page sends no save for a file that failed to load.
      await typeAndSave(single.page, 'intruder');
      await new Promise((r) => setTimeout(r, 400));
      assert.deepEqual(await saveEvents(single.page), [], c.name);
      // The element's own save, past the page, is refused by the server.
      await single.page.evaluate(() => document.getElementById('editor').save());
      await waitFor(async () => (await saveEvents(single.page)).length === 1);
      assert.deepEqual(await saveEvents(single.page), [{ type: 'file-save-error', path: 'notes.md', error: 'Failed to save file: Unauthorized' }], c.name);
      assert.equal(onDisk(dir, 'notes.md'), stored, c.name);
      while (contexts.length) await contexts.pop().close();
    }
  });
});
