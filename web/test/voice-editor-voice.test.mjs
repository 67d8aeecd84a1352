// The voice-enabled <code-editor> element of editor-component.min.js in
// chromium: the context menu, and voice against the test voice service.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { until } from './voice-service.mjs';
import { open, service, statusFile, useVoiceEditor } from './voice-editor-setup.mjs';

describe('voice-enabled editor element', () => {
  useVoiceEditor();

  test('context menu: opens at the pointer, moves in near the lower right corner, closes on an outside click', async () => {
    const s = await open({ files: { 'a.txt': 'x' }, attrs: 'path="a.txt"' });
    try {
      const box = await s.page.evaluate(() => {
        const r = ed.getBoundingClientRect();
        const w = $('editor-wrapper').getBoundingClientRect();
        return { left: r.left, top: r.top, width: r.width, height: r.height, wrapperBottom: w.bottom };
      });
      const cases = [
        { name: 'inside', x: box.left + 100, y: box.top + 120, left: 100, top: 120 },
        { name: 'lower right', x: box.left + box.width - 20, y: box.wrapperBottom - 5, left: box.width - 190, top: box.height - 310 },
      ];
      for (const c of cases) {
        await s.page.mouse.click(c.x, c.y, { button: 'right' });
        const menu = await s.page.evaluate(() => {
          const m = $('context-menu');
          const r = m.getBoundingClientRect();
          const h = ed.getBoundingClientRect();
          return { hidden: m.classList.contains('hidden'), left: r.left - h.left, top: r.top - h.top };
        });
        assert.deepEqual(menu, { hidden: false, left: c.left, top: c.top }, c.name);
        await s.page.mouse.click(box.left + 300, box.top + 20);
        assert.equal(await s.page.evaluate(() => $('context-menu').classList.contains('hidden')), true, `${c.name}: closed`);
      }
    } finally {
      await s.close();
    }
  });

  test('context menu actions: select all, copy, cut, paste', async () => {
    const s = await open({ files: { 'a.txt': 'alpha beta' }, attrs: 'path="a.txt"' });
    try {
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === 'alpha beta', { what: 'loaded' });
      const act = async (action) => {
        await s.page.evaluate(() => {
          const r = $('editor-wrapper').getBoundingClientRect();
          $('editor-wrapper').dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, clientX: r.left + 50, clientY: r.top + 50 }));
        });
        await s.page.evaluate((a) => ed.shadowRoot.querySelector(`[data-action="${a}"]`).click(), action);
        await s.page.waitForTimeout(100);
        return s.page.evaluate(() => [cm().getValue(), cm().getSelection(), $('context-menu').classList.contains('hidden')]);
      };
      const clipboard = () => s.page.evaluate(() => navigator.clipboard.readText());
      await s.page.evaluate(() => navigator.clipboard.writeText('untouched'));

      await s.page.evaluate(() => cm().setCursor({ line: 0, ch: 5 }));
      assert.deepEqual(await act('cut'), ['alpha beta', '', true], 'cut with nothing selected');
      assert.equal(await clipboard(), 'untouched');

      assert.deepEqual(await act('selectAll'), ['alpha beta', 'alpha beta', true]);
      assert.deepEqual(await act('copy'), ['alpha beta', 'alpha beta', true]);
      assert.equal(await clipboard(), 'alpha beta');

      await s.page.evaluate(() => cm().setSelection({ line: 0, ch: 0 }, { line: 0, ch: 6 }));
      assert.deepEqual(await act('cut'), ['beta', '', true]);
      assert.equal(await clipboard(), 'alpha ');

      await s.page.evaluate(() => cm().setCursor({ line: 0, ch: 4 }));
      assert.deepEqual(await act('paste'), ['betaalpha ', '', true]);
    } finally {
      await s.close();
    }
  });

  test('voice button: a click toggles, a 500 ms hold opens the drop-down, an outside click closes it', async () => {
    const s = await open({ files: { 'a.txt': 'context text' }, attrs: 'path="a.txt"' });
    try {
      const voice = await s.page.evaluate(() => {
        const r = $('btn-voice').getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      });
      const dropdownOpen = () => s.page.evaluate(() => $('voice-dropdown').classList.contains('open'));

      // Hold: opens on time, and the click that ends it does not record.
      await s.page.mouse.move(voice.x, voice.y);
      await s.page.mouse.down();
      await s.page.waitForTimeout(350);
      assert.equal(await dropdownOpen(), false, 'not open before 500 ms');
      await until(dropdownOpen, { what: 'drop-down open after the hold' });
      await s.page.mouse.up();
      await s.page.waitForTimeout(300);
      assert.equal(await dropdownOpen(), true, 'stays open after release');
      assert.equal(service.connections.length, 0, 'the releasing click does not record');
      await s.page.mouse.click(voice.x, voice.y);
      assert.equal(await dropdownOpen(), true, 'a click on the button keeps it');
      await s.page.mouse.click(voice.x + 400, voice.y + 200);
      assert.equal(await dropdownOpen(), false, 'an outside click closes it');

      // A short press is a click: recording starts, the look follows the status.
      await s.page.mouse.down();
      await s.page.waitForTimeout(100);
      await s.page.mouse.up();
      await s.page.mouse.move(voice.x, voice.y);
      await s.page.mouse.click(voice.x, voice.y);
      await until(() => s.page.evaluate(() => ed.isRecording), { what: 'recording' });
      assert.equal(await dropdownOpen(), false);
      const conn = service.connections.at(-1);
      assert.equal(service.connections.length, 1);
      assert.equal(conn.texts()[0], '{"type":"start","context":"context text","mode":"transcribe"}');
      assert.deepEqual(await s.page.evaluate(() => [$('btn-voice').classList.contains('recording'),
        $('voice-status').classList.contains('hidden'), $('voice-status-text').textContent]), [true, false, 'Recording...']);
      conn.send({ type: 'status', state: 'processing', message: 'Working' });
      await until(() => s.page.evaluate(() => $('voice-status-text').textContent === 'Working'), { what: 'processing' });
      await s.page.mouse.click(voice.x, voice.y);
      await until(() => conn.closed, { what: 'stopped' });
      assert.deepEqual(await s.page.evaluate(() => [ed.isRecording, $('btn-voice').classList.contains('recording'),
        $('voice-status').classList.contains('hidden')]), [false, false, true]);
      assert.deepEqual(await s.page.evaluate(() => seen.filter((e) => e[0] === 'voice-state-change').map((e) => [e[1], e[2], e[3]])), [
        [{ state: 'recording', message: 'Recording...', isRecording: true }, false, false],
        [{ state: 'processing', message: 'Working', isRecording: true }, false, false],
        [{ state: 'idle', message: 'Stopped', isRecording: false }, false, false],
      ]);
    } finally {
      await s.close();
    }
  });

  test('voice choices: a drop-down entry starts with its mode and style; during a recording it only restyles', async () => {
    const s = await open({ files: { 'a.txt': 'y'.repeat(1500) }, attrs: 'path="a.txt"' });
    try {
      await until(async () => (await s.page.evaluate(() => cm().getValue().length)) === 1500, { what: 'loaded' });
      const choose = (style) => s.page.evaluate((st) => {
        $('voice-dropdown').classList.add('open');
        ed.shadowRoot.querySelector(`#voice-dropdown [data-style="${st}"]`).click();
      }, style);
      await choose('technical');
      await until(() => s.page.evaluate(() => ed.isRecording), { what: 'recording' });
      const conn = service.connections.at(-1);
      const start = JSON.parse(conn.texts()[0]);
      assert.deepEqual([start.type, start.mode, start.context.length], ['start', 'enhance', 1000]);
      assert.equal(conn.texts()[1], '{"type":"config","style":"technical"}');
      assert.deepEqual(await s.page.evaluate(() => [...ed.shadowRoot.querySelectorAll('#voice-dropdown .active')].map((b) => b.textContent)), ['Technical']);
      assert.equal(await s.page.evaluate(() => $('voice-dropdown').classList.contains('open')), false);

      await choose('prose');
      await until(() => conn.texts().length >= 3, { what: 'restyle' });
      assert.equal(conn.texts()[2], '{"type":"config","style":"prose"}');
      assert.equal(service.connections.length, 1);
      assert.equal(await s.page.evaluate(() => ed.isRecording), true);

      // A context-menu voice entry during a recording restyles, then stops.
      await s.page.evaluate(() => ed.shadowRoot.querySelector('[data-action="voice-spellcheck"]').click());
      await until(() => conn.closed, { what: 'stopped by the menu entry' });
      assert.deepEqual(conn.texts().slice(3), ['{"type":"config","style":"spellcheck"}', '{"type":"stop"}']);

      // A service error is shown in the status bar.
      await s.page.evaluate(() => ed.shadowRoot.querySelector('[data-action="voice-transcribe"]').click());
      await until(() => service.connections.length === 2 && s.page.evaluate(() => ed.isRecording), { what: 'second recording' });
      service.connections[1].send({ type: 'error', message: 'quota exceeded' });
      await until(async () => (await statusFile(s.page))[0] === 'Voice: quota exceeded', { what: 'voice error' });
      assert.deepEqual(await statusFile(s.page), ['Voice: quota exceeded', 'error']);
      assert.equal(await s.page.evaluate(() => ed.isRecording), false);
    } finally {
      await s.close();
    }
  });

  test('a theme change during a recording stops it with one report; the new controls keep the voice choice', async () => {
    const s = await open({ files: { 'a.txt': 'abc' }, attrs: 'path="a.txt" theme="dark"' });
    try {
      await until(async () => (await s.page.evaluate(() => cm().getValue())) === 'abc', { what: 'loaded' });
      await s.page.evaluate(() => {
        $('voice-dropdown').classList.add('open');
        ed.shadowRoot.querySelector('#voice-dropdown [data-style="prose"]').click();
      });
      await until(() => s.page.evaluate(() => ed.isRecording), { what: 'recording' });
      const first = service.connections.at(-1);
      await s.page.evaluate(() => { seen.length = 0; ed.theme = 'light'; });
      await until(() => first.closed, { what: 'stopped by the re-render' });
      assert.equal(first.texts().at(-1), '{"type":"stop"}');
      assert.deepEqual(await s.page.evaluate(() => [seen.map((e) => e[1]), ed.isRecording,
        $('btn-voice').classList.contains('recording'), $('voice-status').classList.contains('hidden'),
        [...ed.shadowRoot.querySelectorAll('#voice-dropdown .active')].map((b) => b.textContent)]),
      [[{ state: 'idle', message: 'Stopped', isRecording: false }], false, false, true, ['Prose']]);

      // The fresh recorder starts in the kept choice and reports to the new controls.
      await s.page.evaluate(() => $('btn-voice').click());
      await until(() => service.connections.length === 2 && s.page.evaluate(() => ed.isRecording), { what: 'second recording' });
      const second = service.connections[1];
      assert.deepEqual(second.texts().slice(0, 2),
        ['{"type":"start","context":"abc","mode":"enhance"}', '{"type":"config","style":"prose"}']);
      assert.deepEqual(await s.page.evaluate(() => [$('btn-voice').classList.contains('recording'),
        $('voice-status').classList.contains('hidden')]), [true, false]);
      await s.page.evaluate(() => ed.stopVoice());
      await until(() => second.closed, { what: 'stopped' });
    } finally {
      await s.close();
    }
  });

  test('removal from the page releases microphone and connection without a report', async () => {
    const s = await open({ files: { 'a.txt': 'x' }, attrs: 'path="a.txt"' });
    try {
      await s.page.evaluate(() => ed.startVoice());
      await until(() => s.page.evaluate(() => ed.isRecording), { what: 'recording' });
      const conn = service.connections.at(-1);
      await s.page.evaluate(() => { window.seen.length = 0; ed.remove(); });
      await until(() => conn.closed, { what: 'connection released' });
      assert.deepEqual(await s.page.evaluate(() => [seen, ed.isRecording]), [[], false]);
      const frames = conn.frames.length;
      await s.page.waitForTimeout(600);
      assert.equal(conn.frames.length, frames);
    } finally {
      await s.close();
    }
  });

  test('dictation: final text at the cursor with a space only where needed; interim and blank text ignored', async () => {
    const s = await open({ files: { 'a.txt': '' }, attrs: 'path="a.txt"' });
    try {
      await s.page.evaluate(() => ed.startVoice());
      await until(() => s.page.evaluate(() => ed.isRecording), { what: 'recording' });
      const conn = service.connections.at(-1);
      const cases = [
        { name: 'after a word', text: 'hello', cursor: [0, 5], say: 'world', want: 'hello world', at: [0, 11] },
        { name: 'line start', text: 'x\n', cursor: [1, 0], say: 'world', want: 'x\nworld', at: [1, 5] },
        { name: 'after a space', text: 'hello ', cursor: [0, 6], say: 'world', want: 'hello world', at: [0, 11] },
        { name: 'after a tab', text: 'a\t', cursor: [0, 2], say: 'b', want: 'a\t b', at: [0, 4] },
        { name: 'mid line', text: 'ab', cursor: [0, 1], say: 'X', want: 'a Xb', at: [0, 3] },
        { name: 'interim', text: 'hello', cursor: [0, 5], say: 'world', final: false, want: 'hello', at: [0, 5] },
        { name: 'blank', text: 'hello', cursor: [0, 5], say: '  ', want: 'hello', at: [0, 5] },
      ];
      for (const c of cases) {
        await s.page.evaluate(([t, l, ch]) => { cm().setValue(t); cm().setCursor({ line: l, ch }); }, [c.text, ...c.cursor]);
        conn.send({ type: 'transcription', text: c.say, is_final: c.final ?? true });
        conn.send({ type: 'status', state: 'recording', message: 'marker' });
        await until(() => s.page.evaluate(() => $('voice-status-text').textContent === 'marker'), { what: c.name });
        const got = await s.page.evaluate(() => { const p = cm().getCursor(); $('voice-status-text').textContent = ''; return [cm().getValue(), [p.line, p.ch], cm().hasFocus()]; });
        assert.deepEqual(got, [c.want, c.at, true], c.name);
      }
      await s.page.evaluate(() => ed.stopVoice());
      await until(() => conn.closed, { what: 'stopped' });
    } finally {
      await s.close();
    }
  });
});
