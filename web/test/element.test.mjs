// The <code-editor> element on a test page, with the file endpoint and the
// JSON-RPC file service answered by request interception.
import { after, before, beforeEach, afterEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  FakeFileService, launchBrowser, recordConsole, routeOutside, startStaticServer, waitFor, webDir,
} from './harness.mjs';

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

let context;
let page;
let files;
let messages;
beforeEach(async () => {
  context = await browser.newContext();
  await routeOutside(context);
  files = new FakeFileService();
  await files.attach(context);
  page = await context.newPage();
  messages = recordConsole(page);
  await page.goto(`${server.origin}/element.html`);
});
afterEach(async () => {
  await context?.close();
});

// Adds a connected element with the given attributes and records its events.
async function addEditor(attributes) {
  await page.evaluate((attrs) => {
    const element = document.createElement('code-editor');
    element.id = 'ed';
    window.events = [];
    for (const type of ['file-saving', 'file-saved', 'file-save-error']) {
      element.addEventListener(type, (event) => window.events.push({ type, detail: event.detail, bubbles: event.bubbles, composed: event.composed }));
    }
    for (const [name, value] of Object.entries(attrs)) element.setAttribute(name, value);
    document.getElementById('host').append(element);
  }, attributes);
}

const ed = (fn, arg) => page.evaluate(([source, a]) => {
  const element = document.getElementById('ed');
  return new Function('el', 'arg', `return (${source})(el, arg)`)(element, a);
}, [fn.toString(), arg]);

const events = () => page.evaluate(() => window.events);

// Records every JSON-RPC request; `reply(body)` answers each one.
async function routeRpc(reply) {
  const calls = [];
  await context.route('**/rpc-service', async (route) => {
    const raw = route.request().postData();
    const body = JSON.parse(raw);
    calls.push({ raw, body, headers: route.request().headers() });
    const answer = await reply(body);
    await route.fulfill({ status: answer.status ?? 200, contentType: 'application/json', body: typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body) });
  });
  return calls;
}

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

describe('preview and languages', () => {
  test('the preview sanitizes, keeps frames, and classes code blocks', async () => {
    const markdown = [
      '# Head',
      '<iframe src="https://example.invalid/v" allow="autoplay" allowfullscreen frameborder="0" scrolling="no" onload="window.bad=1"></iframe>',
      '',
      '<script>window.bad = 2</script>',
      '<img src="x" onerror="window.bad=3">',
      '',
      '```bash',
      'echo "$HOME"',
      '```',
      '',
      '```nosuchlanguage',
      'def f(x): return x',
      '```',
      '',
      '    indented code',
      '',
      'line one',
      'line two',
    ].join('\n');
    files.files.set('p.md', markdown);
    await addEditor({ path: 'p.md', preview: 'true' });
    await waitFor(() => ed((el) => el.previewContainer.querySelector('h1') !== null));
    const result = await ed((el) => {
      const pane = el.previewContainer;
      const frame = pane.querySelector('iframe');
      return {
        hidden: pane.classList.contains('hidden'),
        frameAttrs: frame ? frame.getAttributeNames().sort() : null,
        scripts: pane.querySelectorAll('script').length,
        handlers: [...pane.querySelectorAll('*')].some((n) => n.getAttributeNames().some((a) => a.startsWith('on'))),
        codeClasses: [...pane.querySelectorAll('pre > code')].map((c) => c.className),
        bashSpans: pane.querySelectorAll('code.language-bash span').length,
        unknownSpans: pane.querySelectorAll('code.language-nosuchlanguage span').length,
        breaks: pane.querySelectorAll('p br').length,
      };
    });
    assert.equal(result.hidden, false);
    assert.deepEqual(result.frameAttrs, ['allow', 'allowfullscreen', 'frameborder', 'scrolling', 'src']);
    assert.equal(result.scripts, 0);
    assert.equal(result.handlers, false);
    assert.deepEqual(result.codeClasses, ['hljs language-bash', 'hljs language-nosuchlanguage', 'hljs']);
    assert.ok(result.bashSpans > 0);
    assert.ok(result.unknownSpans > 0, 'automatic detection highlights an unknown language');
    assert.equal(result.breaks, 1, 'single line breaks become <br>');
    assert.equal(await page.evaluate(() => window.bad), undefined);
  });

  test('block-by-block preview updates render exactly as a whole-text render', async () => {
    const docs = [
      { name: 'loose list, then a paragraph', text: '- a\n\n- b\n\n  continued\n\nafter\n\n1. one\n\n2. two\n\nend' },
      { name: 'fences with blank lines', text: '```\ncode\n\nmore\n```\n\n~~~md\n# not a heading\n\n~~~\n\n````\n```\n\ninner\n````\n\ntext' },
      { name: 'indented code', text: 'para\n\n    code 1\n\n    code 2\n\nnext' },
      { name: 'quotes, tables, setext', text: '> q1\n\n> q2\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nTitle\n=====\n\n***\n\n# H\n\n---\n' },
      { name: 'unclosed fence', text: 'a\n\n```js\nlet x = 1;\n\nlet y = 2;' },
      { name: 'star and plus lists', text: '* a\n\n+ b\n\n* c\n\n10) ten\n\nx' },
    ];
    await addEditor({ path: 'eq.md', preview: 'true' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    // A link definition makes the pane render the whole text at once, and
    // renders to nothing itself: the reference output for the same text.
    const render = (text) => ed((el, t) => { el.editor.setValue(t); el.updatePreview(); return el.previewContainer.innerHTML; }, text);
    for (const doc of docs) {
      const edits = [doc.text, doc.text.replace(/\n\n/, '\n\nnew block\n\n'), doc.text.slice(0, Math.floor(doc.text.length / 2)), `x${doc.text}`];
      for (const text of edits) {
        const pieces = await render(text);
        const whole = await render(`[unused-ref]: /nowhere\n\n${text}`);
        assert.equal(pieces, whole, `${doc.name}: ${JSON.stringify(text)}`);
      }
    }
  });

  test('a long document is previewed in chunks that hold exactly the whole-text render', async () => {
    await addEditor({ path: 'long.md', preview: 'true' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    const blocks = Array.from({ length: 450 }, (_, i) => (i % 3 === 0 ? `## H${i}` : i % 3 === 1 ? `para ${i}\nline two` : `- item ${i}\n- more`));
    const base = blocks.join('\n\n');
    // The pane's blocks with the chunks taken away, and how many chunks.
    const render = (text) => ed((el, t) => {
      el.editor.setValue(t);
      el.updatePreview();
      const pane = el.previewContainer;
      const chunks = pane.querySelectorAll(':scope > .preview-chunk');
      const html = chunks.length ? [...chunks].map((c) => c.innerHTML).join('') : pane.innerHTML;
      return { html, chunks: chunks.length, loose: pane.children.length - chunks.length };
    }, text);
    const many = Array.from({ length: 350 }, (_, i) => `inserted ${i}`).join('\n\n');
    const middle = base.indexOf('## H225');
    const edits = [
      { name: 'the document', text: base, chunked: true },
      // The boundary before the changed line goes: the list before it goes on.
      { name: 'a heading made an item of the list before it', text: base.replace('## H225', '- H225') },
      { name: 'a block typed into the middle', text: `${base.slice(0, middle)}new block\n\n${base.slice(middle)}` },
      { name: 'a block deleted', text: base.replace('para 226\nline two\n\n', '') },
      { name: 'many blocks at one place (the chunk splits)', text: `${base.slice(0, middle)}${many}\n\n${base.slice(middle)}`, chunked: true },
      { name: 'the first blocks gone', text: base.slice(base.indexOf('## H99')) },
      { name: 'a fence that swallows the rest', text: `${base.slice(0, middle)}\`\`\`\n${base.slice(middle)}` },
      { name: 'back to the document', text: base },
    ];
    // Each edit from the state the previous one left; then the references.
    const seen = [];
    for (const e of edits) seen.push(await render(e.text));
    for (const [i, e] of edits.entries()) {
      const pieces = seen[i];
      const whole = await render(`[unused-ref]: /nowhere\n\n${e.text}`);
      assert.equal(pieces.html, whole.html, e.name);
      // Chunked or flat, never both; a fresh pane of this many blocks is chunked.
      assert.ok(pieces.chunks === 0 || pieces.loose === 0, `${e.name}: ${pieces.chunks} chunks, ${pieces.loose} loose`);
      if (e.chunked) assert.ok(pieces.chunks > 1, `${e.name}: ${pieces.chunks} chunks`);
      // The whole-text render starts flat again.
      assert.equal(whole.chunks, 0, e.name);
    }
    // Incremental edits, each from the previous state rather than from a fresh pane.
    const steps = await ed((el, [t, mid]) => {
      const out = [];
      let text = t;
      for (let i = 0; i < 250; i++) {
        text = `${text.slice(0, mid)}step ${i}\n\n${text.slice(mid)}`;
        el.editor.setValue(text);
        el.updatePreview();
      }
      const chunks = [...el.previewContainer.querySelectorAll(':scope > .preview-chunk')];
      out.push(chunks.map((c) => c.innerHTML).join(''), Math.max(...chunks.map((c) => c.childElementCount)));
      out.push(text);
      return out;
    }, [base, middle]);
    const whole = await render(`[unused-ref]: /nowhere\n\n${steps[2]}`);
    assert.equal(steps[0], whole.html);
    assert.ok(steps[1] <= 400, `largest chunk holds ${steps[1]} elements`);
  });

  test('random edits of a long document keep the preview equal to a whole-text render', async () => {
    await addEditor({ path: 'edits.md', preview: 'true' });
    await waitFor(() => files.fileRequests('GET').length === 1);
    const mismatch = await page.evaluate(() => {
      const ed = document.getElementById('ed');
      const ref = document.createElement('code-editor');
      ref.setAttribute('preview', 'true');
      ref.setAttribute('path', 'ref.md');
      document.getElementById('host').append(ref);
      const flat = (pane) => {
        const chunks = pane.querySelectorAll(':scope > .preview-chunk');
        return chunks.length ? [...chunks].map((c) => c.innerHTML).join('') : pane.innerHTML;
      };
      // A fixed pseudo-random sequence (xorshift), so a failure repeats.
      let seed = 2463534242;
      const next = (n) => {
        seed ^= seed << 13; seed >>>= 0; seed ^= seed >>> 17; seed ^= seed << 5; seed >>>= 0;
        return seed % n;
      };
      const blocks = ['# Title', 'para one\nstill para', '- a\n- b', '> quote', '```js\nlet a = 1;\n```', '| a | b |\n|---|---|\n| 1 | 2 |', '    indented', '1. one\n2. two', '***'];
      let text = Array.from({ length: 320 }, (_, i) => blocks[i % blocks.length]).join('\n\n');
      const inserts = ['\n', '\n\n', 'x', '```', '~~~', '- ', '# ', '  ', '\n```\n', 'word '];
      for (let step = 0; step < 200; step++) {
        const at = next(text.length + 1);
        if (next(3) === 0) text = text.slice(0, at) + text.slice(at + 1 + next(40));
        else text = text.slice(0, at) + inserts[next(inserts.length)] + text.slice(at);
        ed.editor.setValue(text);
        ed.updatePreview();
        ref.editor.setValue(`[unused-ref]: /nowhere\n\n${text}`);
        ref.updatePreview();
        if (flat(ed.previewContainer) !== flat(ref.previewContainer)) return { step, text };
      }
      return null;
    });
    assert.equal(mismatch, null, JSON.stringify(mismatch)?.slice(0, 300));
  });

  test('a narrow element stacks its preview below the editor; a host without a height still shows the editor', async () => {
    files.files.set('n.md', '# N\n\ntext');
    const cases = [
      { name: 'wide', width: '900px', height: '400px', stacked: false },
      { name: 'narrow', width: '400px', height: '600px', stacked: true },
      { name: 'no height given', width: '900px', height: 'auto', stacked: false },
    ];
    for (const c of cases) {
      await page.evaluate(({ width, height }) => {
        document.getElementById('host').replaceChildren();
        Object.assign(document.getElementById('host').style, { width, height });
      }, c);
      await addEditor({ path: 'n.md', preview: 'true' });
      await waitFor(() => ed((el) => el.getValue() === '# N\n\ntext'));
      const boxes = await ed((el) => {
        const box = (node) => { const r = node.getBoundingClientRect(); return { x: r.x, y: r.y, w: r.width, h: r.height }; };
        return { editor: box(el.shadowRoot.querySelector('.editor-pane')), preview: box(el.shadowRoot.querySelector('.preview-pane')) };
      });
      const stacked = boxes.preview.y >= boxes.editor.y + boxes.editor.h - 1 && boxes.preview.x === boxes.editor.x;
      assert.equal(stacked, c.stacked, `${c.name}: ${JSON.stringify(boxes)}`);
      assert.ok(boxes.editor.h > 50 && boxes.preview.h > 20, `${c.name}: ${JSON.stringify(boxes)}`);
    }
  });

  test('the preview pane shows only for markdown with preview "true" and follows edits', async () => {
    const cases = [
      { path: 'a.md', preview: 'true', shown: true },
      { path: 'a.MARKDOWN', preview: 'true', shown: true },
      { path: 'a.md', preview: 'false', shown: false },
      { path: 'a.md', preview: null, shown: false },
      { path: 'a.txt', preview: 'true', shown: false },
    ];
    for (const c of cases) {
      files.files.set(c.path, '*x*');
      await page.evaluate(() => document.getElementById('ed')?.remove());
      await addEditor(c.preview === null ? { path: c.path } : { path: c.path, preview: c.preview });
      await waitFor(() => ed((el) => el.getValue() === '*x*'));
      const shown = await ed((el) => !el.previewContainer.classList.contains('hidden'));
      assert.equal(shown, c.shown, `${c.path} preview=${c.preview}`);
    }
    // Switching the attribute shows the pane and renders the current text.
    await ed((el) => { el.editor.setValue('**bold**'); el.preview = true; });
    assert.equal(await ed((el) => el.getAttribute('preview')), 'true');
    // a.txt is not markdown: still hidden.
    assert.equal(await ed((el) => el.previewContainer.classList.contains('hidden')), true);
    await ed((el) => el.setAttribute('path', 'a.md'));
    await waitFor(() => ed((el) => el.previewContainer.querySelector('em') !== null));
    await ed((el) => el.editor.replaceRange('\n## added', { line: 0 }));
    await waitFor(() => ed((el) => el.previewContainer.querySelector('h2')?.textContent === 'added'));
  });

  test('language modes and MIME types by extension', async () => {
    await addEditor({});
    const cases = [
      ['Makefile', 'markdown', 'text/plain'],
      ['a.md', 'markdown', 'text/markdown'],
      ['a.markdown', 'markdown', 'text/markdown'],
      ['x/Index.HTML', 'htmlmixed', 'text/html'],
      ['a.htm', 'htmlmixed', 'text/html'],
      ['m.go', 'go', 'text/plain'],
      ['m.v', 'go', 'text/plain'],
      ['lib.rs', 'rust', 'text/plain'],
      ['s.css', 'css', 'text/css'],
      ['c.yaml', 'yaml', 'text/yaml'],
      ['c.yml', 'yaml', 'text/yaml'],
      ['Cargo.toml', 'toml', 'text/toml'],
      ['d.json', { name: 'javascript', json: true }, 'application/json'],
      ['a.js', 'javascript', 'text/javascript'],
      ['a.jsx', 'javascript', 'text/plain'],
      ['a.ts', 'javascript', 'text/plain'],
      ['a.tsx', 'javascript', 'text/plain'],
      ['notes.txt', 'markdown', 'text/plain'],
      ['archive.tar.gz', 'markdown', 'text/plain'],
    ];
    const results = await ed((el, list) => list.map(([p]) => [p, el.getLanguageMode(p), el.getMimeType(p)]), cases);
    assert.deepEqual(results, cases);
    // Every mode in the table is registered in the bundle.
    const missing = await page.evaluate(() => ['markdown', 'htmlmixed', 'go', 'rust', 'css', 'yaml', 'toml', 'javascript', 'xml']
      .filter((m) => !window.CodeMirror.modes[m]));
    assert.deepEqual(missing, []);
  });

  test('dark or light follows theme, then the system and the root attribute', async () => {
    await addEditor({});
    const cases = [
      { theme: 'dark', scheme: 'light', root: null, dark: true },
      { theme: 'light', scheme: 'dark', root: 'dark', dark: false },
      { theme: 'auto', scheme: 'dark', root: null, dark: true },
      { theme: 'auto', scheme: 'light', root: 'dark', dark: true },
      { theme: 'sepia', scheme: 'light', root: 'light', dark: false },
      { theme: '', scheme: 'light', root: null, dark: false },
    ];
    for (const c of cases) {
      await page.emulateMedia({ colorScheme: c.scheme });
      const dark = await ed((el, k) => {
        if (k.root === null) document.documentElement.removeAttribute('data-bs-theme');
        else document.documentElement.setAttribute('data-bs-theme', k.root);
        el.setAttribute('theme', k.theme);
        return el.isDarkMode();
      }, c);
      assert.equal(dark, c.dark, JSON.stringify(c));
      const editorTheme = await ed((el) => el.editor.getOption('theme'));
      assert.equal(editorTheme, c.dark ? 'dracula' : 'eclipse', JSON.stringify(c));
    }
  });

  test('a theme change keeps unsaved edits, the dirty state and the cursor', async () => {
    files.files.set('t.md', 'line one\nline two');
    await addEditor({ path: 't.md', theme: 'light' });
    await waitFor(() => ed((el) => el.getValue() === 'line one\nline two'));
    await ed((el) => { el.editor.replaceRange(' edited', { line: 1, ch: 8 }); el.editor.setCursor({ line: 1, ch: 4 }); });
    await ed((el) => el.setAttribute('theme', 'dark'));
    const after = await ed((el) => ({
      value: el.getValue(),
      dirty: el.isDirty(),
      cursor: [el.editor.getCursor().line, el.editor.getCursor().ch],
      theme: el.editor.getOption('theme'),
      editors: el.shadowRoot.querySelectorAll('.CodeMirror').length,
      style: el.shadowRoot.querySelector('style').textContent.includes('#1e1e1e'),
    }));
    assert.deepEqual(after, {
      value: 'line one\nline two edited', dirty: true, cursor: [1, 4], theme: 'dracula', editors: 1, style: true,
    });
    // Saving after the change still sends the edited text once.
    await ed((el) => el.save());
    assert.deepEqual(files.fileRequests('POST').map((r) => r.body), ['line one\nline two edited']);
  });

  test('Ctrl+F finds text far beyond the rendered lines', async () => {
    const lines = Array.from({ length: 5000 }, (_, i) => `line ${i}`);
    lines[4321] = 'needle here';
    files.files.set('long.txt', lines.join('\n'));
    await addEditor({ path: 'long.txt' });
    await waitFor(() => ed((el) => el.editor.lineCount() === 5000));
    await page.locator('#ed .CodeMirror').click();
    await page.keyboard.press('Control+Home');
    await page.keyboard.press('Control+f');
    await page.keyboard.type('needle');
    await page.keyboard.press('Enter');
    await waitFor(() => ed((el) => el.editor.getCursor().line === 4321));
    assert.equal(await ed((el) => el.editor.getSelection()), 'needle');
  });

  test('bracket helpers close and match brackets; Tab indents with spaces', async () => {
    await addEditor({ path: 'a.js' });
    await page.locator('#ed .CodeMirror').click();
    await page.keyboard.type('f(');
    assert.equal(await ed((el) => el.getValue()), 'f()');
    await ed((el) => { el.editor.setValue(''); });
    await page.keyboard.press('Tab');
    assert.equal(await ed((el) => el.getValue()), '  ');
    assert.equal(await ed((el) => el.shadowRoot.querySelectorAll('.CodeMirror-activeline').length > 0), true);
  });
});
