// Voice input on both pages: the Voice button of the file-browser page and of
// the single-file page records into the page's editor against the test voice
// service at "/ws/voice" on the page's origin.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FakeFileService, routeOutside, startStaticServer } from './harness.mjs';
import { launchVoiceBrowser, routeCdn, startVoiceServer, until, writeToneWav } from './voice-service.mjs';

describe('voice on the pages', () => {
  let browser;
  let service;
  const pages = {};

  before(async () => {
    browser = await launchVoiceBrowser(writeToneWav());
    service = await startVoiceServer({ pages });
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  // The module that gives the bundle's element its voice input, on its own:
  // a plain element and a CodeMirror editor.
  test('VoiceDictation records into an editor and reports every status on its host', async () => {
    const cmUrl = 'https://cdn.jsdelivr.net/npm/codemirror@5.65.16/lib/codemirror.js';
    const context = await browser.newContext();
    try {
      await routeCdn(context);
      const page = await context.newPage();
      pages['dictation.html'] = `<!DOCTYPE html><html><head><script src="${cmUrl}"></script></head><body><div id="host"></div>
          <script type="module">
            import { VoiceDictation } from '/src/voice-recorder.js';
            window.seen = [];
            const host = document.getElementById('host');
            window.cm = CodeMirror(host, { value: 'abc' });
            host.addEventListener('voice-state-change', (e) => seen.push([e.detail, e.bubbles]));
            document.body.addEventListener('voice-state-change', () => seen.push('bubbled'));
            window.voice = new VoiceDictation(host, () => window.cm);
          </script></body></html>`;
      service.connections.length = 0;
      await page.goto(`${service.origin}/dictation.html`);
      await page.waitForFunction(() => window.voice);
      await page.evaluate(() => { cm.setCursor({ line: 0, ch: 3 }); return voice.toggle(); });
      assert.equal(await page.evaluate(() => voice.isRecording), true);
      const conn = service.connections.at(-1);
      assert.equal(conn.texts()[0], '{"type":"start","context":"abc","mode":"transcribe"}');
      conn.send({ type: 'transcription', text: 'def', is_final: true });
      await until(async () => (await page.evaluate(() => cm.getValue())) === 'abc def', { what: 'dictated' });
      await page.evaluate(() => voice.toggle());
      await until(() => conn.closed, { what: 'stopped' });
      assert.deepEqual(await page.evaluate(() => seen), [
        [{ state: 'recording', message: 'Recording...', isRecording: true }, false],
        [{ state: 'idle', message: 'Stopped', isRecording: false }, false],
      ]);
      // release() during a recording ends it without a report.
      await page.evaluate(() => voice.toggle());
      const second = service.connections.at(-1);
      await page.evaluate(() => { seen.length = 0; voice.release(); });
      await until(() => second.closed, { what: 'released' });
      assert.deepEqual(await page.evaluate(() => [seen, voice.isRecording]), [[], false]);
    } finally {
      await context.close();
    }
  });

  // A microphone but no transcription service on the origin: the button and
  // the page's message area say so.
  test('without a voice service both pages show the failure on the button and the page', async () => {
    const plain = await startStaticServer();
    const context = await browser.newContext();
    try {
      await routeOutside(context);
      await new FakeFileService({ files: { 'a.md': 'hello' } }).attach(context);
      for (const url of ['/', '/edit?file=a.md']) {
        const page = await context.newPage();
        await page.goto(plain.origin + url);
        await until(() => page.evaluate(() => document.getElementById('editor').getValue?.() === 'hello'), { what: `${url} open` });
        await page.click('#voice-toggle');
        await until(() => page.evaluate(() => document.querySelector('[role="alert"]') !== null), { what: `${url} message` });
        const seen = await page.evaluate(() => ({
          alert: document.querySelector('[role="alert"]').innerText.trim(),
          title: document.getElementById('voice-toggle').title,
          failed: document.getElementById('voice-toggle').classList.contains('voice-failed'),
          recording: document.getElementById('voice-toggle').classList.contains('recording'),
        }));
        assert.deepEqual(seen, {
          alert: 'Voice input failed: WebSocket connection failed',
          title: 'Voice transcription unavailable: WebSocket connection failed',
          failed: true,
          recording: false,
        }, url);
        await page.close();
      }
    } finally {
      await context.close();
      await plain.stop();
    }
  });

  const cases = [
    { name: 'file browser page', url: '/' },
    { name: 'single-file page', url: '/edit?file=a.md' },
  ];
  for (const c of cases) {
    test(`${c.name}: Voice records, dictates at the cursor and stops`, async () => {
      const context = await browser.newContext();
      try {
        await routeOutside(context);
        await routeCdn(context, { passOn: true });
        await new FakeFileService({ files: { 'a.md': 'hello' } }).attach(context);
        const page = await context.newPage();
        service.connections.length = 0;
        await page.goto(service.origin + c.url);
        const editorText = () => page.evaluate(() => {
          const wrapper = document.getElementById('editor').shadowRoot?.querySelector('.CodeMirror');
          return wrapper ? wrapper.CodeMirror.getValue() : null;
        });
        await until(async () => (await editorText()) === 'hello', { timeoutMs: 10000, what: 'a.md open' });
        await page.evaluate(() => {
          const cm = document.getElementById('editor').shadowRoot.querySelector('.CodeMirror').CodeMirror;
          cm.setCursor({ line: 0, ch: 5 });
        });
        const button = () => page.evaluate(() => [
          document.getElementById('voice-toggle').classList.contains('recording'),
          document.getElementById('voice-icon').textContent,
        ]);
        assert.deepEqual(await button(), [false, '🎤']);

        await page.click('#voice-toggle');
        await until(async () => (await button())[0], { what: 'recording look' });
        assert.deepEqual(await button(), [true, '⏹️']);
        const conn = service.connections.at(-1);
        assert.equal(service.connections.length, 1);
        assert.equal(conn.texts()[0], '{"type":"start","context":"hello","mode":"transcribe"}');
        await until(() => conn.binaries().length >= 1, { what: 'audio' });
        assert.equal(conn.binaries()[0].length, 8192);

        conn.send({ type: 'transcription', text: 'wor', is_final: false });
        conn.send({ type: 'transcription', text: 'world', is_final: true });
        await until(async () => (await editorText()) === 'hello world', { what: 'dictated text' });

        await page.click('#voice-toggle');
        await until(() => conn.closed, { what: 'stopped' });
        assert.equal(conn.texts().at(-1), '{"type":"stop"}');
        await until(async () => !(await button())[0], { what: 'idle look' });
        assert.deepEqual(await button(), [false, '🎤']);
      } finally {
        await context.close();
      }
    });
  }
});
