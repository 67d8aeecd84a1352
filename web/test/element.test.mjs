// The <code-editor> element on a test page, with the file endpoint and the
// JSON-RPC file service answered by request interception: loading and saving.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import {
  addEditor, context, ed, events, files, messages, page, routeRpc, server,
} from './element-setup.mjs';

describe('REST mode', () => {
  test('a path set before the element is registered is loaded on connection', async () => {
    files.files.set('docs/a b.md', '# Title');
    await page.goto(`${server.origin}/blank.html`);
    await page.evaluate(() => {
      const element = document.createElement('code-editor');
      element.id = 'ed';
      element.setAttribute('path', 'docs/a b.md');
      document.getElementById('host').append(element);
    });
    await page.addScriptTag({ url: '/editor-component.bundle.js' });
    await waitFor(() => ed((el) => el.getValue() === '# Title'));
    assert.deepEqual(files.fileRequests().map((r) => [r.method, new URL(r.url).search]), [['GET', '?path=docs%2Fa%20b.md']]);
    assert.equal(await page.evaluate(() => typeof window.CodeMirror.fromTextArea), 'function');
  });

  test('a 404 shows an empty, clean editor and a later save creates the file by POST', async () => {
    files.files.set('old.md', 'old text');
    await addEditor({ path: 'old.md' });
    await waitFor(() => ed((el) => el.getValue() === 'old text'));
    await ed((el) => el.setAttribute('path', 'new/é.md'));
    await waitFor(() => ed((el) => el.getValue() === ''));
    assert.equal(await ed((el) => el.isDirty()), false);
    await ed((el) => el.editor.setValue('héllo'));
    assert.equal(await ed((el) => el.save()), true);
    const post = files.fileRequests('POST')[0];
    assert.equal(new URL(post.url).search, '?path=new%2F%C3%A9.md');
    assert.equal(post.headers['content-type'], 'text/plain');
    assert.equal(post.body, 'héllo');
    assert.equal(await ed((el) => el.isDirty()), false);
    const seen = await events();
    assert.deepEqual(seen.map((e) => e.type), ['file-saving', 'file-saved']);
    assert.deepEqual(seen[1].detail, { path: 'new/é.md', size: 5 });
    assert.ok(seen.every((e) => e.bubbles === false && e.composed === false));
  });

  test('a failed load keeps what the editor showed and logs the failure', async () => {
    files.files.set('a.md', 'first');
    files.fileOverride.set('GET b.md', (route) => route.fulfill({ status: 500, body: 'boom' }));
    await addEditor({ path: 'a.md' });
    await waitFor(() => ed((el) => el.getValue() === 'first'));
    await ed((el) => el.setAttribute('path', 'b.md'));
    await waitFor(() => messages.some((m) => m.type === 'error' && m.text.includes('Error loading file:')));
    assert.ok(messages.some((m) => m.text.includes('Failed to load file: Internal Server Error')));
    assert.equal(await ed((el) => el.getValue()), 'first');
  });

  test('every load ends in file-loaded (isNew for a 404) or file-load-error with its reason', async () => {
    files.files.set('here.md', 'text');
    files.fileOverride.set('GET bad.md', (route) => route.fulfill({ status: 500, body: 'boom' }));
    files.fileOverride.set('GET dir', (route) => route.fulfill({ status: 400, body: 'Is a folder' }));
    files.fileOverride.set('GET gone.md', (route) => route.abort('connectionrefused'));
    await addEditor({});
    await page.evaluate(() => {
      const element = document.getElementById('ed');
      for (const type of ['file-loaded', 'file-load-error']) {
        element.addEventListener(type, (event) => window.events.push({ type, detail: event.detail, bubbles: event.bubbles, composed: event.composed }));
      }
    });
    const cases = [
      { path: 'here.md', type: 'file-loaded', detail: { path: 'here.md', isNew: false } },
      { path: 'new.md', type: 'file-loaded', detail: { path: 'new.md', isNew: true } },
      { path: 'bad.md', type: 'file-load-error', detail: { path: 'bad.md', error: 'Failed to load file: Internal Server Error' } },
      { path: 'dir', type: 'file-load-error', detail: { path: 'dir', error: 'Failed to load file: Bad Request' } },
      { path: 'gone.md', type: 'file-load-error', detail: { path: 'gone.md', error: 'Failed to fetch' } },
    ];
    for (const c of cases) {
      await page.evaluate(() => { window.events = []; });
      await ed((el, p) => el.setAttribute('path', p), c.path);
      await waitFor(async () => (await events()).length === 1);
      assert.deepEqual(await events(), [{ type: c.type, detail: c.detail, bubbles: false, composed: false }], c.path);
    }
  });

  test('dirty-change reports each flip of the dirty state, not every keystroke', async () => {
    files.files.set('d.md', 'base');
    await addEditor({ path: 'd.md' });
    await waitFor(() => ed((el) => el.getValue() === 'base'));
    await page.evaluate(() => {
      window.flips = [];
      document.getElementById('ed').addEventListener('dirty-change', (e) => window.flips.push(e.detail.dirty));
    });
    const flips = () => page.evaluate(() => window.flips);
    await page.locator('#ed .CodeMirror').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('abc');
    await waitFor(async () => (await flips()).length === 1);
    // Typed back to the baseline: clean again, although the history moved on.
    for (let i = 0; i < 3; i++) await page.keyboard.press('Backspace');
    await waitFor(async () => (await flips()).length === 2);
    await page.keyboard.press('Enter');
    await waitFor(async () => (await flips()).length === 3);
    assert.equal(await ed((el) => el.save()), true);
    assert.deepEqual(await flips(), [true, false, true, false]);
    // Typing after a save is dirty against the saved text; setValue is clean.
    await page.keyboard.type('x');
    await waitFor(async () => (await flips()).length === 5);
    await ed((el) => el.setValue('other'));
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await flips(), [true, false, true, false, true, false]);
    assert.equal(await ed((el) => el.isDirty()), false);
  });

  test('a leading byte-order mark is dropped and invalid UTF-8 becomes U+FFFD', async () => {
    await context.route((url) => url.pathname === '/api/file', (route) => route.fulfill({
      status: 200, body: Buffer.from([0xef, 0xbb, 0xbf, 0x61, 0xff, 0x62, 0xc3, 0xa9]),
    }));
    await addEditor({ path: 'bom.txt' });
    await waitFor(() => ed((el) => el.getValue() !== ''));
    assert.equal(await ed((el) => el.getValue()), 'a\uFFFDbé');
    assert.equal(await ed((el) => el.isDirty()), false);
  });

  test('failed saves report file-save-error and leave the element dirty', async () => {
    const cases = [
      { name: 'server error', handler: (route) => route.fulfill({ status: 507, body: '' }), error: 'Failed to save file: Insufficient Storage' },
      { name: 'network failure', handler: (route) => route.abort('connectionrefused'), error: 'Failed to fetch' },
    ];
    await addEditor({ path: 'x.md' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    for (const c of cases) {
      files.fileOverride.set('POST x.md', c.handler);
      await page.evaluate(() => { window.events = []; });
      await ed((el) => el.editor.setValue('changed'));
      assert.equal(await ed((el) => el.save()), false, c.name);
      const seen = await events();
      assert.deepEqual(seen.map((e) => e.type), ['file-saving', 'file-save-error'], c.name);
      assert.deepEqual(seen[1].detail, { path: 'x.md', error: c.error }, c.name);
      assert.equal(await ed((el) => el.isDirty()), true, c.name);
    }
    assert.ok(messages.some((m) => m.text.startsWith('Error saving file:')));
  });

  test('the size limit is 7,340,032 UTF-8 bytes; one more is refused without a request', async () => {
    await addEditor({ path: 'big.txt' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    const cases = [
      // "é" is two bytes: the limit is on bytes, not characters.
      { name: 'exactly the limit', text: ['é', 3670016], saved: true },
      { name: 'one byte more', text: ['é', 3670016, 'a'], saved: false },
    ];
    for (const c of cases) {
      await page.evaluate(() => { window.events = []; });
      const before = files.fileRequests('POST').length;
      await ed((el, [ch, n, tail]) => el.editor.setValue(ch.repeat(n) + (tail ?? '')), c.text);
      assert.equal(await ed((el) => el.save()), c.saved, c.name);
      const seen = await events();
      if (c.saved) {
        assert.equal(files.fileRequests('POST').length, before + 1, c.name);
        assert.equal(Buffer.byteLength(files.fileRequests('POST').at(-1).body), 7340032);
        assert.deepEqual(seen[1].detail, { path: 'big.txt', size: 3670016 });
      } else {
        assert.equal(files.fileRequests('POST').length, before, c.name);
        assert.deepEqual(seen[1], {
          type: 'file-save-error', bubbles: false, composed: false,
          detail: { path: 'big.txt', error: 'File too large (7.0MB). Maximum allowed size is 7MB.' },
        });
      }
    }
  });

  test('file-saved reports the size in UTF-16 code units', async () => {
    const cases = [
      { name: '100 characters with accents', text: 'é'.repeat(50) + 'a'.repeat(50), size: 100 },
      { name: 'one emoji is two units', text: '😀', size: 2 },
      { name: 'empty', text: '', size: 0 },
    ];
    await addEditor({ path: 's.md' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    for (const c of cases) {
      await page.evaluate(() => { window.events = []; });
      await ed((el, t) => el.editor.setValue(t), c.text);
      await ed((el) => el.save());
      assert.equal((await events())[1].detail.size, c.size, c.name);
    }
  });

  test('Ctrl+S during a running save starts no second save; Shift+Ctrl+S never saves', async () => {
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    files.fileOverride.set('POST k.md', async (route) => { await held; await route.fulfill({ status: 200, body: '' }); });
    await addEditor({ path: 'k.md' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    await page.evaluate(() => {
      window.prevented = [];
      document.getElementById('ed').addEventListener('keydown', (e) => window.prevented.push([e.key, e.defaultPrevented]));
    });
    await page.locator('#ed .CodeMirror').click();
    await page.keyboard.type('x');
    await page.keyboard.press('Control+s');
    await waitFor(() => files.fileRequests('POST').length === 1);
    await page.keyboard.press('Control+s');
    await page.keyboard.press('Control+Shift+S');
    release();
    await waitFor(async () => (await events()).length === 2);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(files.fileRequests('POST').length, 1);
    assert.deepEqual((await events()).map((e) => e.type), ['file-saving', 'file-saved']);
    const prevented = await page.evaluate(() => window.prevented.filter(([key]) => key === 's' || key === 'S'));
    assert.deepEqual(prevented, [['s', true], ['s', true], ['S', false]]);
  });

  test('a stale load never fills the editor', async () => {
    let releaseSlow;
    const slowHeld = new Promise((resolve) => { releaseSlow = resolve; });
    files.files.set('slow.md', 'slow text');
    files.files.set('fast.md', 'fast text');
    files.fileOverride.set('GET slow.md', async (route) => { await slowHeld; await route.fulfill({ status: 200, body: 'slow text' }); });
    await addEditor({ path: 'slow.md' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    await ed((el) => el.setAttribute('path', 'fast.md'));
    await waitFor(() => ed((el) => el.getValue() === 'fast text'));
    releaseSlow();
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await ed((el) => el.getValue()), 'fast text');
    assert.equal(await ed((el) => el.isDirty()), false);
  });

  test('an element that is not connected cannot save', async () => {
    const result = await page.evaluate(async () => {
      const element = document.createElement('code-editor');
      element.setAttribute('path', 'a.md');
      const seen = [];
      element.addEventListener('file-save-error', (e) => seen.push(e.detail.path));
      return { saved: await element.save(), seen, value: element.getValue(), dirty: element.isDirty() };
    });
    assert.deepEqual(result, { saved: false, seen: ['a.md'], value: '', dirty: false });
    assert.equal(files.fileRequests().length, 0);
  });

  test('an empty path saves nothing and sends no event', async () => {
    await addEditor({});
    assert.equal(await ed((el) => el.save()), false);
    assert.deepEqual(await events(), []);
  });
});

describe('RPC mode', () => {
  test('a new file is created with init_upload, then written; ids count from "1"', async () => {
    const calls = await routeRpc((body) => ({
      body: body.method === 'fileservice.init_upload'
        ? { jsonrpc: '2.0', id: body.id, result: { file_sid: 'sid-42' } }
        : { jsonrpc: '2.0', id: body.id, result: {} },
    }));
    await addEditor({ path: 'notes/todo.md', 'rpc-url': '/rpc-service' });
    assert.equal(await ed((el) => el.getValue()), '');
    await ed((el) => el.editor.setValue('ünï'));
    assert.equal(await ed((el) => el.save()), true);
    assert.equal(calls.length, 2);
    assert.equal(calls[0].headers['content-type'], 'application/json');
    // Member order is part of the wire format.
    assert.equal(calls[0].raw, JSON.stringify({
      jsonrpc: '2.0', id: '1', method: 'fileservice.init_upload',
      params: { request: { parent_sid: null, filename: 'todo.md', mime_type: 'text/markdown', size: 5, checksum: '' } },
    }));
    assert.equal(calls[1].raw, JSON.stringify({
      jsonrpc: '2.0', id: '2', method: 'fileservice.write_content',
      params: { file_sid: 'sid-42', content: Buffer.from('ünï').toString('base64') },
    }));
    assert.equal(await ed((el) => el.getAttribute('file-sid')), 'sid-42');
    assert.ok(messages.some((m) => m.text === '[Editor] Creating new file via init_upload: notes/todo.md'));
    assert.ok(messages.some((m) => m.text === '[Editor] File created with SID: sid-42'));
    // The next save only writes.
    await ed((el) => el.editor.setValue('again'));
    await ed((el) => el.save());
    assert.deepEqual(calls.slice(2).map((c) => [c.body.id, c.body.method]), [['3', 'fileservice.write_content']]);
  });

  test('parent-sid and the MIME type by extension reach init_upload', async () => {
    const cases = [
      { path: 'Makefile', mime: 'text/plain' },
      { path: 'a/b/c.json', mime: 'application/json' },
      { path: 'x.YML', mime: 'text/yaml' },
    ];
    const calls = await routeRpc((body) => ({ body: { result: { file_sid: 'n' } } }));
    for (const c of cases) {
      calls.length = 0;
      await page.evaluate(() => document.getElementById('ed')?.remove());
      await addEditor({ path: c.path, 'rpc-url': '/rpc-service', 'parent-sid': 'folder-7' });
      await ed((el) => el.save());
      const request = calls[0].body.params.request;
      assert.equal(request.parent_sid, 'folder-7', c.path);
      assert.equal(request.mime_type, c.mime, c.path);
      assert.equal(request.filename, c.path.split('/').at(-1), c.path);
    }
  });

  test('loading decodes Base64 and UTF-8; errors empty the editor', async () => {
    const content = Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), Buffer.from('# Grüße\n')]).toString('base64');
    const cases = [
      { name: 'content', reply: { result: { content } }, value: '# Grüße\n', logged: false },
      { name: 'error with message', reply: { error: { code: -32000, message: 'no such file' } }, value: '', logged: true },
      { name: 'bad Base64', reply: { result: { content: '@@@' } }, value: '', logged: true },
      { name: 'not JSON', reply: 'not json', value: '', logged: true },
    ];
    let current;
    const calls = await routeRpc(() => ({ body: current.reply }));
    for (const c of cases) {
      current = c;
      messages.length = 0;
      calls.length = 0;
      await page.evaluate(() => document.getElementById('ed')?.remove());
      await addEditor({ path: 'r.md', 'rpc-url': '/rpc-service', 'file-sid': 'sid-1' });
      await ed((el) => el.setValue('placeholder'));
      await ed((el) => el.loadFile());
      assert.equal(await ed((el) => el.getValue()), c.value, c.name);
      assert.equal(await ed((el) => el.isDirty()), false, c.name);
      assert.equal(messages.some((m) => m.text.startsWith('Error loading file:')), c.logged, c.name);
      assert.deepEqual(calls.at(-1).body.params, { file_sid: 'sid-1' });
      assert.equal(calls.at(-1).body.method, 'fileservice.read_content');
    }
  });

  test('save errors carry the reply message, or "RPC error"; a created identifier is kept', async () => {
    const cases = [
      { name: 'message', write: { error: { message: 'disk full' } }, error: 'disk full' },
      { name: 'no message', write: { error: {} }, error: 'RPC error' },
    ];
    let current;
    await routeRpc((body) => ({
      status: 500,
      body: body.method === 'fileservice.init_upload' ? { result: { file_sid: 'made-1' } } : current.write,
    }));
    for (const c of cases) {
      current = c;
      await page.evaluate(() => document.getElementById('ed')?.remove());
      await addEditor({ path: 'e.md', 'rpc-url': '/rpc-service' });
      await ed((el) => el.editor.setValue('text'));
      assert.equal(await ed((el) => el.save()), false, c.name);
      assert.deepEqual((await events())[1].detail, { path: 'e.md', error: c.error }, c.name);
      assert.equal(await ed((el) => el.fileSid), 'made-1', c.name);
    }
  });

  test('autosave fires one second after a change and is cancelled by typing back', async () => {
    const calls = await routeRpc((body) => ({
      body: body.method === 'fileservice.read_content'
        ? { result: { content: Buffer.from('base').toString('base64') } }
        : { result: {} },
    }));
    await addEditor({ path: 'auto.md', 'rpc-url': '/rpc-service', 'file-sid': 'sid-a' });
    await waitFor(() => ed((el) => el.getValue() === 'base'));
    const writes = () => calls.filter((c) => c.body.method === 'fileservice.write_content').length;

    await page.locator('#ed .CodeMirror').click();
    await page.keyboard.press('End');
    await page.keyboard.type('!');
    await new Promise((r) => setTimeout(r, 500));
    await page.keyboard.press('Backspace');
    await new Promise((r) => setTimeout(r, 1300));
    assert.equal(writes(), 0, 'typing back to the baseline cancels the autosave');

    const started = Date.now();
    await page.keyboard.type('?');
    await waitFor(() => writes() === 1, { timeoutMs: 3000 });
    const elapsed = Date.now() - started;
    assert.ok(elapsed >= 950, `autosave after ${elapsed} ms`);
    await waitFor(() => ed((el) => !el.isDirty() && !el._isSaving));
  });
});
