// The <code-editor> element on a test page: preview, language modes, theme
// and the editing helpers.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { waitFor } from './harness.mjs';
import { addEditor, ed, files, page } from './element-setup.mjs';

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
