// VoiceRecorder in chromium with a fake microphone, against the test voice
// service: messages and their member order, frame size and sample format,
// service replies, failures, and the refusal of a second start.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  closedPort, launchVoiceBrowser, samplesOf, startSilentServer, startVoiceServer, until, writeToneWav,
} from './voice-service.mjs';

// The page records every callback and every microphone request, and keeps the
// streams so that the test can see whether their tracks were stopped.
const recorderPage = `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>recorder</title>
<script src="/editor-component.min.js"></script></head><body><script>
  window.events = [];
  window.streams = [];
  window.micRequests = 0;
  const realGetUserMedia = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices);
  window.refuseMic = null;
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    window.micRequests++;
    window.lastConstraints = constraints;
    if (window.refuseMic) throw new DOMException(window.refuseMic, 'NotAllowedError');
    const stream = await realGetUserMedia(constraints);
    window.streams.push(stream);
    return stream;
  };
  window.makeRecorder = (options = {}) => {
    window.rec = new VoiceRecorder({
      ...options,
      onTranscription: (text, isFinal) => events.push(['transcription', text, isFinal]),
      onStatusChange: (state, message) => events.push(['status', state, message]),
      onError: (message) => events.push(['error', message]),
    });
    return window.rec.wsUrl;
  };
  window.tracksEnded = () => streams.every((s) => s.getTracks().every((t) => t.readyState === 'ended'));
</script></body></html>`;

describe('voice recorder', () => {
  let browser;
  let service;
  let page;
  let logs;

  before(async () => {
    browser = await launchVoiceBrowser(writeToneWav());
    service = await startVoiceServer({ pages: { 'recorder.html': recorderPage } });
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });

  // A fresh page and recorder for each test; connections are counted from here.
  async function fresh(options) {
    await page?.close();
    page = await browser.newPage();
    logs = [];
    page.on('console', (m) => logs.push(m.text()));
    await page.goto(`${service.origin}/recorder.html`);
    service.connections.length = 0;
    service.state.upgrades = 0;
    service.state.upgradeDelayMs = 0;
    return page.evaluate((o) => window.makeRecorder(o), options ?? {});
  }
  const events = () => page.evaluate(() => window.events);
  const latest = () => service.connections[service.connections.length - 1];

  async function startRecording(context = '') {
    await page.evaluate((c) => window.rec.start(c), context);
    assert.deepEqual((await events()).at(-1), ['status', 'recording', 'Recording...']);
    return latest();
  }

  test('records the fake microphone into 8,192-byte frames after "start", ends with "stop"', async () => {
    const wsUrl = await fresh();
    assert.equal(wsUrl, `ws://127.0.0.1:${service.port}/ws/voice`);
    const conn = await startRecording('notes so far');
    assert.deepEqual(await page.evaluate(() => window.lastConstraints), {
      audio: { channelCount: 1, sampleRate: 16000, echoCancellation: true, noiseSuppression: true },
    });
    // About 3.9 frames a second: wait for four.
    await until(() => conn.binaries().length >= 4, { what: 'four audio frames' });
    assert.equal(conn.frames[0].text, '{"type":"start","context":"notes so far","mode":"transcribe"}');
    for (const frame of conn.binaries()) assert.equal(frame.length, 8192);
    // The tone reaches the service: the frames are not silence.
    const peak = Math.max(...conn.binaries().slice(1).flatMap((f) => samplesOf(f).map(Math.abs)));
    assert.ok(peak > 1000, `peak sample ${peak}`);

    await page.evaluate(() => window.rec.stop());
    await until(() => conn.closed, { what: 'connection closed' });
    assert.equal(conn.texts().at(-1), '{"type":"stop"}');
    assert.deepEqual((await events()).at(-1), ['status', 'idle', 'Stopped']);
    assert.ok(await page.evaluate(() => window.tracksEnded()));
    assert.deepEqual(await page.evaluate(() => [rec.ws, rec.audioContext, rec.mediaStream, rec.processor, rec.isRecording]),
      [null, null, null, null, false]);
    // Nothing is sent after "stop".
    const count = conn.frames.length;
    await new Promise((r) => setTimeout(r, 600));
    assert.equal(conn.frames.length, count);
  });

  test('converts samples by clamping, scaling and truncating toward zero', async () => {
    await fresh();
    const conn = await startRecording();
    // One block through the recorder's own audio handler; the rest of it is a
    // marker value (0.25 -> 8191) that tells it apart from microphone frames.
    const cases = [
      { x: 1.0, want: 32767 }, { x: -1.0, want: -32768 }, { x: 0.5, want: 16383 },
      { x: -0.5, want: -16384 }, { x: -0.3, want: -9830 }, { x: 1.5, want: 32767 },
      { x: -1.5, want: -32768 }, { x: 0, want: 0 }, { x: 0.00002, want: 0 }, { x: -0.00002, want: 0 },
    ];
    await page.evaluate((xs) => {
      const block = new Float32Array(4096).fill(0.25);
      xs.forEach((x, i) => { block[i] = x; });
      window.rec.processor.onaudioprocess({ inputBuffer: { getChannelData: () => block } });
    }, cases.map((c) => c.x));
    const frame = await until(() => conn.binaries().find((f) => samplesOf(f).slice(cases.length).every((s) => s === 8191)),
      { what: 'the injected frame' });
    const samples = samplesOf(frame);
    cases.forEach((c, i) => assert.equal(samples[i], c.want, `sample ${c.x}`));
    assert.equal(frame.readUInt16LE(0), 0x7fff, 'little-endian byte order');
    await page.evaluate(() => window.rec.stop());
  });

  test('mode and style: "config" follows "start", setStyle sends at once, setMode waits for the next start', async () => {
    await fresh();
    await page.evaluate(() => { rec.setMode('enhance'); rec.setStyle('prose'); });
    assert.equal(service.connections.length, 0, 'setStyle before start sends nothing');
    let conn = await startRecording('ctx');
    assert.deepEqual(conn.texts().slice(0, 2),
      ['{"type":"start","context":"ctx","mode":"enhance"}', '{"type":"config","style":"prose"}']);
    await page.evaluate(() => { rec.setStyle(''); rec.setMode('transcribe'); });
    await until(() => conn.texts().length >= 3, { what: 'config message' });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(conn.texts().slice(2), ['{"type":"config","style":""}']);
    await page.evaluate(() => rec.stop());
    conn = await startRecording('');
    // An empty style sends no "config" with the next start.
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(conn.texts(), ['{"type":"start","context":"","mode":"transcribe"}']);
    await page.evaluate(() => rec.stop());
  });

  test('hands transcriptions and status to the callbacks; ignores unknown and unreadable messages', async () => {
    await fresh();
    const conn = await startRecording();
    await page.evaluate(() => { window.events.length = 0; });
    conn.send({ type: 'transcription', text: 'hello', is_final: false });
    conn.send({ type: 'transcription', text: 'hello world', is_final: true });
    conn.send({ type: 'status', state: 'processing', message: 'Thinking' });
    conn.send({ type: 'surprise', text: 'ignored' });
    conn.send('not json');
    conn.ws.send(Buffer.from([1, 2, 3]));
    conn.send('null');
    conn.send({ type: 'status', state: 'recording', message: 'again' });
    await until(async () => (await events()).length >= 4, { what: 'four callbacks' });
    assert.deepEqual(await events(), [
      ['transcription', 'hello', false],
      ['transcription', 'hello world', true],
      ['status', 'processing', 'Thinking'],
      ['status', 'recording', 'again'],
    ]);
    assert.equal(logs.filter((l) => l.startsWith('Failed to parse server message:')).length, 2);
    assert.ok(await page.evaluate(() => rec.isRecording));
    await page.evaluate(() => rec.stop());
  });

  test('service errors: recoverable goes on, others stop the recording', async () => {
    const cases = [
      { name: 'recoverable', message: { type: 'error', message: 'slow down', recoverable: true }, stops: false },
      { name: 'not recoverable', message: { type: 'error', message: 'quota', recoverable: false }, stops: true },
      { name: 'no recoverable member', message: { type: 'error', message: 'gone' }, stops: true },
    ];
    for (const c of cases) {
      await fresh();
      const conn = await startRecording();
      await page.evaluate(() => { window.events.length = 0; });
      conn.send(c.message);
      await until(async () => (await events()).length >= 1, { what: `${c.name}: error callback` });
      if (c.stops) {
        await until(() => conn.closed, { what: `${c.name}: closed` });
        assert.deepEqual(await events(), [['error', c.message.message], ['status', 'idle', 'Stopped']], c.name);
        assert.equal(conn.texts().at(-1), '{"type":"stop"}', c.name);
        assert.ok(await page.evaluate(() => window.tracksEnded()), c.name);
      } else {
        const frames = conn.binaries().length;
        await until(() => conn.binaries().length >= frames + 2, { what: `${c.name}: frames go on` });
        assert.deepEqual(await events(), [['error', c.message.message]], c.name);
        assert.ok(await page.evaluate(() => rec.isRecording), c.name);
        await page.evaluate(() => rec.stop());
      }
    }
  });

  test('a service that disconnects during a recording leaves it idle with "Disconnected" and no error', async () => {
    await fresh();
    const conn = await startRecording();
    await page.evaluate(() => { window.events.length = 0; });
    conn.ws.close();
    await until(async () => (await events()).length >= 1, { what: 'status after close' });
    await new Promise((r) => setTimeout(r, 200));
    assert.deepEqual(await events(), [['status', 'idle', 'Disconnected']]);
    assert.ok(await page.evaluate(() => window.tracksEnded()));
    assert.deepEqual(await page.evaluate(() => [rec.isRecording, rec.ws, rec.mediaStream]), [false, null, null]);
  });

  test('failed starts report the error and then "idle" with "Stopped"', async () => {
    const silent = await startSilentServer();
    const refusedPort = await closedPort();
    const cases = [
      { name: 'connection refused', wsUrl: `ws://127.0.0.1:${refusedPort}/ws/voice`, error: 'WebSocket connection failed', minMs: 0 },
      { name: 'handshake never answered', wsUrl: `ws://127.0.0.1:${silent.port}/ws/voice`, error: 'WebSocket connection timeout', minMs: 4900 },
      { name: 'microphone refused', refuseMic: 'Permission denied', error: 'Permission denied', minMs: 0 },
    ];
    try {
      for (const c of cases) {
        await fresh(c.wsUrl ? { wsUrl: c.wsUrl } : {});
        if (c.refuseMic) await page.evaluate((m) => { window.refuseMic = m; }, c.refuseMic);
        const started = Date.now();
        await page.evaluate(() => window.rec.start('x'));
        const elapsed = Date.now() - started;
        assert.deepEqual(await events(), [['error', c.error], ['status', 'idle', 'Stopped']], c.name);
        assert.ok(elapsed >= c.minMs && elapsed < c.minMs + 3000, `${c.name}: settled after ${elapsed} ms`);
        assert.ok(await page.evaluate(() => window.tracksEnded()), `${c.name}: microphone released`);
        assert.deepEqual(await page.evaluate(() => [rec.isRecording, rec.ws, rec.audioContext]), [false, null, null], c.name);
        if (c.refuseMic) assert.equal(service.state.upgrades, 0, 'no connection without a microphone');
      }
      assert.equal(silent.accepted(), 1);
    } finally {
      await silent.stop();
    }
  });

  test('a second start while the first waits for the connection changes nothing', async () => {
    await fresh();
    service.state.upgradeDelayMs = 800;
    await page.evaluate(async () => {
      const first = rec.start('one');
      await new Promise((r) => setTimeout(r, 300));
      const second = rec.start('two');
      await Promise.all([first, second]);
      await rec.start('three');
    });
    await until(() => service.connections.length === 1, { what: 'one connection' });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(service.state.upgrades, 1);
    assert.equal(await page.evaluate(() => window.micRequests), 1);
    assert.deepEqual((await events()).filter((e) => e[1] === 'recording'), [['status', 'recording', 'Recording...']]);
    assert.equal(latest().texts()[0], '{"type":"start","context":"one","mode":"transcribe"}');
    await page.evaluate(() => rec.stop());
  });

  test('cleanup while a start waits for the connection settles that start without a report', async () => {
    await fresh();
    service.state.upgradeDelayMs = 800;
    const outcome = await page.evaluate(async () => {
      const start = rec.start('x').then(() => 'settled');
      await new Promise((r) => setTimeout(r, 300));
      rec.cleanup();
      return Promise.race([start, new Promise((r) => setTimeout(() => r('pending'), 2000))]);
    });
    assert.equal(outcome, 'settled');
    assert.deepEqual(await events(), []);
    assert.ok(await page.evaluate(() => window.tracksEnded()));
    assert.equal(await page.evaluate(() => rec.isRecording), false);
  });

  test('stop without a recording sends nothing and still reports "idle" with "Stopped"', async () => {
    await fresh();
    await page.evaluate(() => rec.stop());
    assert.deepEqual(await events(), [['status', 'idle', 'Stopped']]);
    assert.equal(service.state.upgrades, 0);
    // cleanup alone reports nothing.
    await startRecording();
    await page.evaluate(() => { window.events.length = 0; rec.cleanup(); });
    await until(() => latest().closed, { what: 'closed by cleanup' });
    assert.deepEqual(await events(), []);
    assert.ok(await page.evaluate(() => window.tracksEnded()));
  });
});
