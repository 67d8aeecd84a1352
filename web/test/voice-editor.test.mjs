// The voice-enabled <code-editor> element of editor-component.min.js in
// chromium: libraries from the CDN, loading, preview, autosave, theme and the
// toolbar.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { cdnFile, sriOf, until } from './voice-service.mjs';
import { CDN_INTEGRITY } from '../src/cdn-integrity.js';
import { open, posts, statusFile, useVoiceEditor } from './voice-editor-setup.mjs';

describe('voice-enabled editor element', () => {
  useVoiceEditor();

  test('fetches every library from the CDN with the digest of its pinned file', async () => {
    const s = await open({ files: { 'notes.md': '# x' } });
    try {
      const expected = Object.keys(CDN_INTEGRITY);
      assert.deepEqual([...s.requested].sort(), [...expected].sort());
      // Sheets first, core scripts next, then the add-on, then the modes.
      const kind = (k) => (k.endsWith('.css') ? 0 : k.includes('/mode/') ? (k.includes('addon') ? 2 : 3) : 1);
      const kinds = s.requested.map(kind);
      assert.deepEqual(kinds, [...kinds].sort(), `order: ${s.requested.join(', ')}`);
      const scripts = await s.page.evaluate(() => [...document.head.querySelectorAll('script[integrity]')]
        .map((el) => [el.src, el.integrity, el.crossOrigin]));
      assert.equal(scripts.length, 15);
      for (const [src, integrity, crossOrigin] of scripts) {
        assert.equal(integrity, sriOf(cdnFile(src)), src);
        assert.equal(crossOrigin, 'anonymous', src);
      }
      assert.deepEqual(await s.page.evaluate(() => ['CodeMirror', 'marked', 'hljs', 'mermaid', 'DOMPurify']
        .map((g) => typeof window[g])), ['function', 'object', 'object', 'object', 'function']);
    } finally {
      await s.close();
    }
  });

  test('the committed digest table matches the installed packages', () => {
    for (const [key, digest] of Object.entries(CDN_INTEGRITY)) {
      assert.equal(sriOf(cdnFile(`https://cdn.jsdelivr.net/npm/${key}`)), digest, key);
    }
  });

  test('core scripts the page already has are not fetched again; add-on and modes always are', async () => {
    const marked = 'https://cdn.jsdelivr.net/npm/marked@12.0.1/marked.min.js';
    const purify = 'https://cdn.jsdelivr.net/npm/dompurify@3.0.8/dist/purify.min.js';
    const head = `<script src="${marked}" integrity="${CDN_INTEGRITY['marked@12.0.1/marked.min.js']}" crossorigin="anonymous"></script>
      <script src="${purify}" integrity="${CDN_INTEGRITY['dompurify@3.0.8/dist/purify.min.js']}" crossorigin="anonymous"></script>`;
    const s = await open({ files: { 'notes.md': '# x' }, head });
    try {
      const count = (k) => s.requested.filter((r) => r === k).length;
      assert.equal(count('marked@12.0.1/marked.min.js'), 1);
      assert.equal(count('dompurify@3.0.8/dist/purify.min.js'), 1);
      assert.equal(count('codemirror@5.65.16/lib/codemirror.js'), 1);
      assert.equal(count('codemirror@5.65.16/addon/mode/simple.js'), 1);
      assert.equal(await s.page.evaluate((u) => document.querySelectorAll(`script[src="${u}"]`).length, marked), 1);
    } finally {
      await s.close();
    }
  });

  test('library failures: a core script never builds the editor; an add-on or mode only warns', async () => {
    const cases = [
      { name: 'changed core script is refused', override: (k) => (k.endsWith('purify.min.js') ? Buffer.from('window.DOMPurify={}') : null), built: false, warnings: [] },
      { name: 'missing core script', override: (k) => (k.endsWith('codemirror.js') ? 'fail' : null), built: false, warnings: [] },
      { name: 'missing add-on', override: (k) => (k.endsWith('simple.js') ? 'fail' : null), built: true, warnings: ['Could not load simple-mode addon'] },
      { name: 'missing and changed modes', override: (k) => (k.endsWith('yaml.js') ? 'fail' : k.endsWith('toml.js') ? Buffer.from('//') : null), built: true, warnings: ['Could not load mode: yaml', 'Could not load mode: toml'] },
    ];
    for (const c of cases) {
      const s = await open({ files: { 'notes.md': '# x' }, override: c.override, waitEditor: false });
      try {
        await until(() => s.requested.filter((k) => k.includes('/mode/')).length >= (c.built ? 10 : 0)
          && s.requested.length >= (c.built ? 20 : 10), { timeoutMs: 15000, what: `${c.name}: requests` });
        await s.page.waitForTimeout(c.built ? 0 : 1500);
        if (c.built) await s.page.waitForFunction(() => document.getElementById('ed').shadowRoot.querySelector('.CodeMirror'), null, { timeout: 15000 });
        const state = await s.page.evaluate(() => {
          const root = document.getElementById('ed').shadowRoot;
          return [!!root.querySelector('.CodeMirror'), root.getElementById('editor-wrapper').textContent.trim()];
        });
        assert.equal(state[0], c.built, c.name);
        if (!c.built) assert.equal(state[1], 'Loading editor...', c.name);
        const warnings = s.logs.filter((l) => l.type === 'warning').map((l) => l.text).filter((t) => t.startsWith('Could not load'));
        assert.deepEqual(warnings.sort(), [...c.warnings].sort(), c.name);
      } finally {
        await s.close();
      }
    }
  });

  test('loading: markdown switches the preview on, other files keep it; 404 and errors are messages', async () => {
    const s = await open({ files: { 'docs/a.md': '# A', 'b.txt': 'plain' }, attrs: 'path="b.txt"' });
    try {
      const layout = () => s.page.evaluate(() => [$('main-content').className, $('btn-preview').classList.contains('active')]);
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === 'plain', { what: 'b.txt loaded' });
      assert.deepEqual(await layout(), ['main-content editor-only', false]);
      assert.deepEqual(await statusFile(s.page), ['File loaded successfully', 'success']);
      const get = s.files.fileRequests('GET').at(-1);
      assert.equal(get.headers.accept, 'text/plain');

      await s.page.evaluate(() => { ed.path = 'docs/a.md'; });
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === '# A', { what: 'a.md loaded' });
      assert.ok(s.files.fileRequests('GET').at(-1).url.endsWith('/api/file?path=docs%2Fa.md'));
      assert.deepEqual(await layout(), ['main-content split', true]);
      assert.equal(await s.page.evaluate(() => $('preview').querySelector('h1').textContent), 'A');

      await s.page.evaluate(() => { ed.path = 'new.md'; });
      await until(async () => (await statusFile(s.page))[0] === 'New file - will be created on save', { what: '404 message' });
      assert.equal(await s.page.evaluate(() => cm().getValue()), '');
      assert.equal(await s.page.evaluate(() => ed.isDirty()), false);

      s.files.fileOverride.set('GET broken.md', (route) => route.fulfill({ status: 500, body: 'boom' }));
      await s.page.evaluate(() => { cm().setValue('kept'); ed.path = 'broken.md'; });
      await until(async () => (await statusFile(s.page))[0].startsWith('Failed'), { what: 'load failure' });
      assert.deepEqual(await statusFile(s.page), ['Failed to load file: HTTP 500: Internal Server Error', 'error']);
      assert.equal(await s.page.evaluate(() => cm().getValue()), 'kept');
      // The message gives way to the file name after 3 s.
      await s.page.waitForTimeout(3100);
      assert.deepEqual(await statusFile(s.page), ['broken.md', '']);
    } finally {
      await s.close();
    }
  });

  test('a load overtaken by another path is not shown', async () => {
    const s = await open({ files: { 'slow.md': 'slow text', 'fast.md': 'fast text' }, attrs: '' });
    try {
      s.files.fileOverride.set('GET slow.md', async (route) => {
        await new Promise((r) => setTimeout(r, 500));
        await route.fulfill({ status: 200, body: 'slow text' });
      });
      await s.page.evaluate(() => { ed.path = 'slow.md'; });
      await s.page.waitForTimeout(100);
      await s.page.evaluate(() => { ed.path = 'fast.md'; });
      await s.page.waitForTimeout(900);
      assert.equal(await s.page.evaluate(() => cm().getValue()), 'fast text');
    } finally {
      await s.close();
    }
  });

  test('preview of every kind: highlighted JSON, sanitized HTML, diagrams and diagram errors', async () => {
    const md = '# T\n\n```mermaid\ngraph TD; A-->B\n```\n\n```mermaid\ngraph TD; A-->\n```\n\n```bash\nls -l\n```\n';
    const s = await open({
      files: {
        'd.json': '{"key": [1, true]}',
        'p.html': '<p id="x" onclick="alert(1)">hi</p><script>window.bad = 1</script><img src=x onerror="window.bad=2">',
        'm.md': md,
      },
      attrs: 'path="d.json" preview="true"',
    });
    try {
      const preview = () => s.page.evaluate(() => $('preview').innerHTML);
      await until(async () => (await preview()).includes('hljs-attr'), { what: 'highlighted JSON' });
      assert.deepEqual(await s.page.evaluate(() => [$('main-content').className, $('btn-preview').classList.contains('active'),
        $('preview').querySelector('pre > code.hljs .hljs-attr').textContent]), ['main-content split', true, '"key"']);

      await s.page.evaluate(() => { ed.path = 'p.html'; });
      await until(async () => (await preview()).includes('hi'), { what: 'HTML preview' });
      const html = await preview();
      assert.ok(html.includes('<p id="x">hi</p>'), html);
      assert.ok(!/script|onclick|onerror/.test(html), html);
      assert.equal(await s.page.evaluate(() => window.bad), undefined);

      await s.page.evaluate(() => { ed.path = 'm.md'; });
      await until(() => s.page.evaluate(() => $('preview').querySelector('.mermaid svg') && $('preview').querySelector('pre.mermaid-error')),
        { timeoutMs: 10000, what: 'diagrams drawn' });
      const d = await s.page.evaluate(() => ({
        svgId: $('preview').querySelector('.mermaid svg').id,
        error: $('preview').querySelector('pre.mermaid-error').textContent,
        bash: $('preview').querySelector('code.language-bash').className,
        stray: document.querySelectorAll('body > [id^="dmermaid-"]').length,
      }));
      assert.match(d.svgId, /^mermaid-\d+-0$/);
      assert.match(d.error, /^Mermaid error: \S/);
      assert.equal(d.bash, 'hljs language-bash');
      assert.equal(d.stray, 0);
    } finally {
      await s.close();
    }
  });

  test('autosave posts 1.5 s after the last keystroke, not after setValue or a theme change', async () => {
    const s = await open({ files: { 'a.txt': 'abc' }, attrs: 'path="a.txt" theme="light"' });
    try {
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === 'abc', { what: 'loaded' });
      await s.page.evaluate(() => { ed.setValue('set by host'); });
      await s.page.evaluate(() => { ed.theme = 'dark'; });
      await s.page.waitForTimeout(2000);
      assert.equal(posts(s.files).length, 0, 'no save after setValue or a theme change');

      await s.page.evaluate(() => { cm().focus(); cm().setCursor({ line: 0, ch: 11 }); });
      await s.page.keyboard.type('!');
      await s.page.waitForTimeout(800);
      await s.page.keyboard.type('?');
      await s.page.waitForTimeout(1200);
      assert.equal(posts(s.files).length, 0, 'the second keystroke restarted the timer');
      await until(() => posts(s.files).length === 1, { what: 'autosave' });
      assert.equal(posts(s.files)[0].body, 'set by host!?');
      assert.equal(posts(s.files)[0].headers['content-type'], 'text/plain');
      await until(() => s.page.evaluate(() => ed.isDirty() === false), { what: 'clean after save' });
      assert.deepEqual(await s.page.evaluate(() => seen.filter((e) => e[0] === 'file-saved')),
        [['file-saved', { path: 'a.txt', content: 'set by host!?' }, false, false]]);
    } finally {
      await s.close();
    }
  });

  test('a theme change keeps unsaved text, dirty mark and cursor, and switches both themes', async () => {
    const s = await open({ files: { 'a.js': 'let a = 1;\n' }, attrs: 'path="a.js" theme="dark"' });
    try {
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === 'let a = 1;\n', { what: 'loaded' });
      await s.page.evaluate(() => { cm().replaceRange('// edit\n', { line: 0, ch: 0 }); cm().setCursor({ line: 1, ch: 4 }); });
      const look = () => s.page.evaluate(() => ({
        text: cm().getValue(),
        dirty: !$('status-dirty').classList.contains('hidden'),
        cursor: [cm().getCursor().line, cm().getCursor().ch],
        cmTheme: cm().getOption('theme'),
        hljs: [...ed.shadowRoot.querySelectorAll('link')].filter((l) => l.href.includes('highlightjs'))
          .map((l) => `${l.href.split('/').pop()}:${l.media}`),
        mode: cm().getOption('mode'),
      }));
      const beforeChange = await look();
      assert.equal(beforeChange.cmTheme, 'dracula');
      await s.page.evaluate(() => $('btn-theme').click());
      assert.equal(await s.page.evaluate(() => ed.getAttribute('theme')), 'light');
      const afterChange = await look();
      assert.deepEqual(afterChange, {
        text: '// edit\nlet a = 1;\n', dirty: true, cursor: [1, 4],
        cmTheme: 'eclipse', hljs: ['github.min.css:all', 'github-dark.min.css:not all'], mode: 'javascript',
      });
      assert.equal(await s.page.evaluate(() => ed.isDirty()), true);
      await s.page.evaluate(() => $('btn-theme').click());
      assert.equal((await look()).cmTheme, 'dracula');
    } finally {
      await s.close();
    }
  });

  test('toolbar and keyboard: save, reload, preview, Ctrl+S but not Ctrl+Shift+S; save failures', async () => {
    const s = await open({ files: { 'a.txt': 'one' }, attrs: 'path="a.txt"' });
    try {
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === 'one', { what: 'loaded' });
      await s.page.evaluate(() => { cm().setValue('two'); });
      assert.equal(await s.page.evaluate(() => !$('status-dirty').classList.contains('hidden') && $('status-dirty').title), 'Unsaved changes');
      await s.page.evaluate(() => $('btn-save').click());
      await until(() => posts(s.files).length === 1, { what: 'save button' });
      await until(async () => (await statusFile(s.page))[0] === 'File saved successfully', { what: 'saved message' });
      assert.equal(await s.page.evaluate(() => $('status-dirty').classList.contains('hidden')), true);

      await s.page.evaluate(() => cm().focus());
      await s.page.keyboard.press('Control+Shift+S');
      await s.page.keyboard.press('Control+s');
      await until(() => posts(s.files).length === 2, { what: 'Ctrl+S' });
      await s.page.waitForTimeout(300);
      assert.equal(posts(s.files).length, 2);

      s.files.files.set('a.txt', 'from server');
      await s.page.evaluate(() => $('btn-reload').click());
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === 'from server', { what: 'reload' });

      await s.page.evaluate(() => $('btn-preview').click());
      assert.equal(await s.page.evaluate(() => $('main-content').className), 'main-content split');
      assert.equal(await s.page.evaluate(() => $('preview').querySelector('pre code.hljs').textContent), 'from server');
      await s.page.evaluate(() => $('btn-preview').click());
      assert.equal(await s.page.evaluate(() => $('main-content').className), 'main-content editor-only');

      const failures = [
        { body: 'disk full', want: 'Failed to save file: disk full' },
        { body: '', want: 'Failed to save file: HTTP 507' },
      ];
      for (const f of failures) {
        s.files.fileOverride.set('POST a.txt', (route) => route.fulfill({ status: 507, body: f.body }));
        await s.page.evaluate(() => { cm().replaceRange('x', { line: 0, ch: 0 }); ed.saveFile(); });
        await until(async () => (await statusFile(s.page))[0].startsWith('Failed'), { what: f.want });
        assert.deepEqual(await statusFile(s.page), [f.want, 'error']);
        assert.equal(await s.page.evaluate(() => ed.isDirty()), true);
        await s.page.waitForTimeout(3100);
      }
    } finally {
      await s.close();
    }
  });
});
