// The single-file page ("/edit") served by the server, and what both pages
// show of failures, unsaved edits and saves.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ensureScreenshotDir, waitFor } from './harness.mjs';
import {
  alertTexts, contexts, editorReady, editorValue, open, readOnly, server, typeInEditor,
} from './pages-setup.mjs';

describe('single-file page', () => {
  test('the file comes from ?file=, decoded, or is test.md', async () => {
    const cases = [
      { query: '', path: 'test.md' },
      { query: '?file=', path: 'test.md' },
      { query: '?file=docs%2Fa.md', path: 'docs/a.md' },
      { query: '?file=my+notes.md', path: 'my notes.md' },
      { query: '?file=%3Cb%3Ehi%3C%2Fb%3E.md', path: '<b>hi</b>.md' },
    ];
    for (const c of cases) {
      const { page, files } = await open({ files: { [c.path]: `text of ${c.path}` } }, { url: `/edit${c.query}` });
      await waitFor(async () => (await editorValue(page)) === `text of ${c.path}`);
      assert.equal(await page.title(), `${c.path} - Tarn Editor`, c.query);
      assert.equal(await page.textContent('#file-title'), c.path, c.query);
      assert.equal(await page.$$eval('#file-title b', (n) => n.length), 0, c.query);
      assert.deepEqual(files.fileRequests('GET').map((r) => r.path), [c.path], c.query);
      assert.equal(await page.evaluate(() => document.getElementById('editor').previewContainer.classList.contains('hidden')), true);
      await page.context().close();
      contexts.pop();
    }
  });

  test('the save mark shows for two seconds after each save', async () => {
    const { page, files } = await open({ files: { 'm.md': 'm' } }, { url: '/edit?file=m.md' });
    await waitFor(async () => (await editorValue(page)) === 'm');
    await page.locator('#editor .CodeMirror').click();
    await page.keyboard.type('1');
    await page.keyboard.press('Control+s');
    await waitFor(() => files.fileRequests('POST').length === 1);
    await waitFor(async () => (await page.textContent('#file-title')) === 'm.md ✓');
    const marked = Date.now();
    await new Promise((r) => setTimeout(r, 1000));
    // A second save: the first save's timer still restores the plain path.
    await page.keyboard.press('Control+s');
    await waitFor(() => files.fileRequests('POST').length === 2);
    await waitFor(async () => (await page.textContent('#file-title')) === 'm.md', { timeoutMs: 3000 });
    const restored = Date.now() - marked;
    assert.ok(restored >= 1900 && restored < 2600, `restored after ${restored} ms`);
    await waitFor(async () => (await page.textContent('#file-title')) === 'm.md');
  });

  test('the single-file page in both looks (screenshots)', async () => {
    const dir = ensureScreenshotDir();
    for (const scheme of ['light', 'dark']) {
      const { page } = await open({ files: { 'docs/guide.md': '# Guide\n\n- one\n- two\n\n```python\nprint("hi")\n```\n' } }, { colorScheme: scheme, url: '/edit?file=docs%2Fguide.md' });
      await waitFor(async () => (await editorValue(page))?.startsWith('# Guide'));
      await page.screenshot({ path: path.join(dir, `index2-${scheme}.png`) });
    }
  });
});

describe('failures and unsaved state on both pages', () => {
  const pages = [
    { name: 'file browser', url: '/', name_: '#current-file-name' },
    { name: 'single-file', url: '/edit?file=a.md', name_: '#file-title' },
  ];

  test('a failed save shows its reason until the next save succeeds', async () => {
    const failures = [
      { name: '409', handler: (route) => route.fulfill({ status: 409, body: '' }), text: 'Failed to save file: Conflict' },
      { name: '500', handler: (route) => route.fulfill({ status: 500, body: '' }), text: 'Failed to save file: Internal Server Error' },
      { name: 'network failure', handler: (route) => route.abort('connectionrefused'), text: 'Failed to fetch' },
    ];
    for (const p of pages) {
      for (const f of failures) {
        const name = `${p.name}, ${f.name}`;
        const { page, files } = await open({ files: { 'a.md': 'A' } }, { url: p.url });
        await waitFor(async () => (await editorValue(page)) === 'A');
        files.fileOverride.set('POST a.md', f.handler);
        await typeInEditor(page, '1');
        await page.keyboard.press('Control+s');
        await waitFor(async () => (await alertTexts(page)).length === 1).catch(() => {});
        const shown = await alertTexts(page);
        assert.equal(shown.length, 1, name);
        assert.ok(shown[0].includes('Not saved') && shown[0].includes('a.md') && shown[0].includes(f.text), `${name}: ${shown[0]}`);
        await waitFor(() => page.isVisible('#dirty-mark'));
        files.fileOverride.delete('POST a.md');
        await page.keyboard.press('Control+s');
        await waitFor(() => files.files.get('a.md') === 'A1');
        await waitFor(async () => (await alertTexts(page)).length === 0);
        assert.equal(await page.isVisible('#save-status'), true, name);
        await page.context().close();
        contexts.pop();
      }
    }
  });

  test('a failed load shows its reason, stops editing and clears on a retry that succeeds', async () => {
    const failures = [
      { name: '400', handler: (route) => route.fulfill({ status: 400, body: 'Is a folder' }), text: 'Failed to load file: Bad Request' },
      { name: '500', handler: (route) => route.fulfill({ status: 500, body: '' }), text: 'Failed to load file: Internal Server Error' },
      { name: 'network failure', handler: (route) => route.abort('connectionrefused'), text: 'Failed to fetch' },
    ];
    for (const p of pages) {
      for (const f of failures) {
        const name = `${p.name}, ${f.name}`;
        const { page, files } = await open({ files: { 'a.md': 'A' } }, { url: null });
        files.fileOverride.set('GET a.md', f.handler);
        await page.goto(server.origin + p.url);
        await waitFor(async () => (await alertTexts(page)).length === 1);
        const shown = (await alertTexts(page))[0];
        assert.ok(shown.includes('Could not open') && shown.includes('a.md') && shown.includes(f.text), `${name}: ${shown}`);
        assert.equal(await readOnly(page), true, name);
        assert.equal(await editorValue(page), '', name);
        // Typing changes nothing while the file is not loaded.
        await typeInEditor(page, 'zzz');
        assert.equal(await editorValue(page), '', name);
        files.fileOverride.delete('GET a.md');
        await page.click('[role="alert"] >> text=Retry');
        await waitFor(async () => (await editorValue(page)) === 'A');
        await waitFor(async () => (await alertTexts(page)).length === 0);
        assert.equal(await readOnly(page), false, name);
        await page.context().close();
        contexts.pop();
      }
    }
  });

  test('no save goes out for a file whose load failed, until a load of it succeeds', async () => {
    const failures = [
      { name: '400', handler: (route) => route.fulfill({ status: 400, body: 'Is a folder' }) },
      { name: '500', handler: (route) => route.fulfill({ status: 500, body: '' }) },
      { name: 'network failure', handler: (route) => route.abort('connectionrefused') },
    ];
    for (const p of pages) {
      for (const f of failures) {
        const name = `${p.name}, ${f.name}`;
        const { page, files } = await open({ files: { 'a.md': 'A' } }, { url: null });
        files.fileOverride.set('GET a.md', f.handler);
        await page.goto(server.origin + p.url);
        await waitFor(async () => (await alertTexts(page)).length === 1);
        // Ctrl+S with the focus in the editor (the element's own key handler)
        // and with the focus on the page (the page's handler).
        await page.locator('#editor .CodeMirror').click();
        await page.keyboard.press('Control+s');
        await page.locator(p.name_).click();
        await page.keyboard.press('Control+s');
        await new Promise((r) => setTimeout(r, 400));
        assert.deepEqual(files.fileRequests('POST'), [], name);
        assert.equal(files.files.get('a.md'), 'A', name);
        files.fileOverride.delete('GET a.md');
        await page.click('[role="alert"] >> text=Retry');
        await waitFor(async () => (await editorValue(page)) === 'A');
        await typeInEditor(page, '2');
        await page.keyboard.press('Control+s');
        await waitFor(() => files.files.get('a.md') === 'A2');
        assert.equal(files.fileRequests('POST').length, 1, name);
        await page.context().close();
        contexts.pop();
      }
    }
  });

  test('a 404 opens a new, empty, editable file with a note and no error', async () => {
    for (const p of pages) {
      const { page } = await open({ files: { 'b.md': 'B' } }, { url: p.url === '/' ? '/' : '/edit?file=a.md' });
      if (p.url === '/') {
        await waitFor(async () => (await editorValue(page)) === 'B');
        await page.fill('#new-file-name', 'a.md');
        await page.click('#create-file');
      }
      await waitFor(() => page.isVisible('#file-note'));
      assert.equal(await page.textContent('#file-note'), 'New file', p.name);
      assert.equal(await editorValue(page), '', p.name);
      assert.equal(await readOnly(page), false, p.name);
      assert.deepEqual(await alertTexts(page), [], p.name);
      await page.context().close();
      contexts.pop();
    }
  });

  test('the unsaved mark shows in the title and beside the name, and a save clears it', async () => {
    const cases = [
      { ...pages[0], clean: 'Tarn Editor', dirty: '● Tarn Editor' },
      { ...pages[1], clean: 'a.md - Tarn Editor', dirty: '● a.md - Tarn Editor' },
    ];
    for (const c of cases) {
      const { page, files } = await open({ files: { 'a.md': 'A' } }, { url: c.url });
      await waitFor(async () => (await editorValue(page)) === 'A');
      assert.equal(await page.title(), c.clean, c.name);
      assert.equal(await page.isVisible('#dirty-mark'), false, c.name);
      await typeInEditor(page, 'x');
      await waitFor(async () => (await page.title()) === c.dirty);
      assert.equal(await page.isVisible('#dirty-mark'), true, c.name);
      // The name itself keeps its text.
      assert.equal(await page.textContent(c.name_), 'a.md', c.name);
      await page.keyboard.press('Control+s');
      await waitFor(() => files.files.get('a.md') === 'Ax');
      await waitFor(async () => (await page.title()) === c.clean);
      assert.equal(await page.isVisible('#dirty-mark'), false, c.name);
      assert.equal(await page.textContent('#save-status'), 'Saved', c.name);
      assert.equal(await page.isVisible('#save-status'), true, c.name);
      await waitFor(async () => !(await page.isVisible('#save-status')), { timeoutMs: 3000 });
      await page.context().close();
      contexts.pop();
    }
  });

  test('Ctrl+S saves from anywhere on the page; Shift+Ctrl+S does not', async () => {
    const cases = [
      { name: 'after a click in the list', url: '/', click: '.file-item[data-path="a.md"]' },
      { name: 'after a click on the theme button', url: '/', click: '#theme-toggle' },
      { name: 'after a click on the sidebar head', url: '/', click: '.sidebar-header' },
      { name: 'single-file page, after the theme button', url: '/edit?file=a.md', click: '#theme-toggle' },
      { name: 'single-file page, after the header', url: '/edit?file=a.md', click: '#file-title' },
    ];
    for (const c of cases) {
      const { page, files } = await open({ files: { 'a.md': 'A' } }, { url: c.url });
      await waitFor(async () => (await editorValue(page)) === 'A');
      await page.evaluate(() => {
        window.prevented = [];
        window.addEventListener('keydown', (e) => window.prevented.push([e.key, e.defaultPrevented]));
      });
      await page.click(c.click);
      assert.equal(await page.evaluate(() => document.getElementById('editor').contains(document.activeElement)), false, c.name);
      await page.keyboard.press('Control+Shift+S');
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(files.fileRequests('POST').length, 0, `${c.name}: Shift+Ctrl+S`);
      await page.keyboard.press('Control+s');
      await waitFor(() => files.fileRequests('POST').length === 1);
      assert.equal(files.fileRequests('POST')[0].path, 'a.md', c.name);
      assert.deepEqual(await page.evaluate(() => window.prevented.filter(([k]) => k === 's' || k === 'S')), [['S', false], ['s', true]], c.name);
      await new Promise((r) => setTimeout(r, 150));
      assert.equal(files.fileRequests('POST').length, 1, `${c.name}: one save`);
      await page.context().close();
      contexts.pop();
    }
  });

  test('the dark look is one #1e1e1e surface and a recording button pulses red, in both looks', async () => {
    const looks = [
      { scheme: 'dark', body: 'rgb(30, 30, 30)', tertiary: '#252526', secondary: '#2d2d2d' },
      // Light keeps the framework's own colours.
      { scheme: 'light', body: 'rgb(255, 255, 255)', tertiary: '#f8f9fa', secondary: '#e9ecef' },
    ];
    for (const p of pages) {
      for (const l of looks) {
        const what = `${p.name}, ${l.scheme}`;
        const { page } = await open({ files: { 'a.md': 'A' } }, { url: p.url, colorScheme: l.scheme });
        await editorReady(page);
        // The framework eases a button's colours in unless motion is reduced.
        await page.emulateMedia({ reducedMotion: 'reduce' });
        const seen = await page.evaluate(() => {
          const root = getComputedStyle(document.documentElement);
          const button = document.getElementById('voice-toggle');
          button.classList.add('recording');
          const b = getComputedStyle(button);
          return {
            body: getComputedStyle(document.body).backgroundColor,
            tertiary: root.getPropertyValue('--bs-tertiary-bg').trim(),
            secondary: root.getPropertyValue('--bs-secondary-bg').trim(),
            recording: [b.backgroundColor, b.borderTopColor, b.color, b.animationName, b.animationDuration, b.animationIterationCount],
          };
        });
        assert.deepEqual(seen, {
          body: l.body, tertiary: l.tertiary, secondary: l.secondary,
          recording: ['rgb(220, 53, 69)', 'rgb(220, 53, 69)', 'rgb(255, 255, 255)', 'pulse', '1.5s', 'infinite'],
        }, what);
        await page.context().close();
        contexts.pop();
      }
    }
  });

  test('the voice button shows its failure when there is no microphone', async () => {
    for (const p of pages) {
      const { page } = await open({ files: { 'a.md': 'A' } }, { url: p.url });
      await waitFor(async () => (await editorValue(page)) === 'A');
      await page.click('#voice-toggle');
      await waitFor(async () => (await alertTexts(page)).length === 1);
      const [shown] = await alertTexts(page);
      assert.match(shown, /^Voice input failed: \S/, p.name);
      const title = await page.getAttribute('#voice-toggle', 'title');
      assert.ok(title.startsWith('Voice transcription unavailable: ') && shown.endsWith(title.slice('Voice transcription unavailable: '.length)), `${p.name}: ${title}`);
      assert.equal(await page.evaluate(() => document.getElementById('voice-toggle').classList.contains('voice-failed')), true);
      // Dismissed, it is gone.
      await page.click('[role="alert"] .btn-close');
      assert.deepEqual(await alertTexts(page), [], p.name);
      await page.context().close();
      contexts.pop();
    }
  });
});
