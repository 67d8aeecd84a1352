// Voice input on both pages: the Voice button of the file-browser page and of
// the single-file page records into the page's editor against the test voice
// service at "/ws/voice" on the page's origin.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { FakeFileService, routeOutside } from './harness.mjs';
import { launchVoiceBrowser, routeCdn, startVoiceServer, until, writeToneWav } from './voice-service.mjs';

describe('voice on the pages', () => {
  let browser;
  let service;

  before(async () => {
    browser = await launchVoiceBrowser(writeToneWav());
    service = await startVoiceServer();
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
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
