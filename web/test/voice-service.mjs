// Test set-up for the voice tests: a page server that also answers the voice
// endpoint "/ws/voice" with a recording test service (npm ws), a server that
// accepts TCP but never answers a handshake, a generated WAV for chromium's
// fake microphone, and CDN answers from the pinned npm packages.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { WebSocketServer } from 'ws';
import { builtDir, findChromium, outputDir, webDir } from './harness.mjs';
import { CDN_BASE, CDN_INTEGRITY } from '../src/cdn-integrity.js';

// One connection as the service saw it: text messages as raw strings, binary
// frames as Buffers, in arrival order.
class VoiceConnection {
  constructor(ws) {
    this.ws = ws;
    this.frames = [];
    this.closed = false;
    ws.on('message', (data, isBinary) => {
      this.frames.push(isBinary ? { binary: Buffer.from(data) } : { text: data.toString('utf8') });
    });
    ws.on('close', () => { this.closed = true; });
  }

  texts() {
    return this.frames.filter((f) => f.text !== undefined).map((f) => f.text);
  }

  binaries() {
    return this.frames.filter((f) => f.binary).map((f) => f.binary);
  }

  send(message) {
    this.ws.send(typeof message === 'string' ? message : JSON.stringify(message));
  }
}

const contentTypes = { '.js': 'text/javascript', '.html': 'text/html', '.svg': 'image/svg+xml', '.css': 'text/css' };

// Serves the build, extra pages (name -> HTML) and the voice endpoint.
export async function startVoiceServer({ pages = {} } = {}) {
  const dist = builtDir();
  const connections = [];
  const state = { upgradeDelayMs: 0, upgrades: 0 };
  const server = http.createServer((req, res) => {
    let name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '');
    // The pages' routes, as the server maps them.
    if (name === '' || name === 'editor') name = 'index.html';
    if (name === 'edit') name = 'index2.html';
    if (pages[name] !== undefined) {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(pages[name]);
      return;
    }
    // The front end's source modules, for tests of a module on its own.
    const file = name.startsWith('src/') ? path.join(webDir, name) : path.join(dist, name);
    if (name && !name.includes('..') && existsSync(file)) {
      res.writeHead(200, { 'content-type': contentTypes[path.extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
      return;
    }
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
    res.end('Not found');
  });
  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, socket, head) => {
    if (new URL(req.url, 'http://x').pathname !== '/ws/voice') {
      socket.destroy();
      return;
    }
    state.upgrades++;
    setTimeout(() => {
      wss.handleUpgrade(req, socket, head, (ws) => connections.push(new VoiceConnection(ws)));
    }, state.upgradeDelayMs);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = server.address().port;
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    connections,
    state,
    stop: () => new Promise((resolve) => {
      for (const c of connections) c.ws.terminate();
      wss.close();
      server.closeAllConnections?.();
      server.close(resolve);
    }),
  };
}

// Accepts TCP connections and never answers, so a WebSocket stays connecting.
export async function startSilentServer() {
  const sockets = [];
  const server = net.createServer((socket) => sockets.push(socket));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    accepted: () => sockets.length,
    stop: () => new Promise((resolve) => {
      for (const s of sockets) s.destroy();
      server.close(resolve);
    }),
  };
}

// A port on which nothing listens.
export async function closedPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Mono 16-bit PCM at 16 kHz: a 440 Hz tone at half scale, `seconds` long.
export function writeToneWav(seconds = 2) {
  const rate = 16000;
  const n = rate * seconds;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0);
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVE', 8);
  buf.write('fmt ', 12);
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20);
  buf.writeUInt16LE(1, 22);
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) {
    buf.writeInt16LE(Math.round(0.5 * 32767 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  }
  mkdirSync(outputDir, { recursive: true });
  const file = path.join(outputDir, `voice-tone-${process.pid}.wav`);
  writeFileSync(file, buf);
  return file;
}

// Chromium with a fake microphone playing `wavFile` and media permission granted.
export async function launchVoiceBrowser(wavFile) {
  const isRoot = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    chromiumSandbox: !isRoot,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
      `--use-file-for-fake-audio-capture=${wavFile}`,
      '--autoplay-policy=no-user-gesture-required'],
  });
}

// Maps a CDN address to the pinned npm file it stands for, or null.
export function cdnFile(url) {
  if (!url.startsWith(CDN_BASE)) return null;
  const key = url.slice(CDN_BASE.length);
  if (!CDN_INTEGRITY[key]) return null;
  const at = key.indexOf('@', 1);
  const slash = key.indexOf('/', at);
  return path.join(webDir, 'node_modules', key.slice(0, at), key.slice(slash + 1));
}

// Answers the voice element's CDN requests from node_modules (byte for byte,
// with CORS so that integrity checks apply) and refuses every other outside
// request, unless `passOn` hands those to routes registered earlier.
// `override(key)` may return a replacement: a Buffer to serve instead, or
// 'fail' to refuse that file. Every CDN request is recorded.
export async function routeCdn(context, { override = () => null, passOn = false } = {}) {
  const requested = [];
  await context.route((url) => url.protocol === 'https:' || (url.protocol === 'http:' && url.hostname !== '127.0.0.1'), async (route) => {
    const url = route.request().url();
    const file = cdnFile(url);
    if (!file) {
      if (passOn) await route.fallback();
      else await route.abort('internetdisconnected');
      return;
    }
    const key = url.slice(CDN_BASE.length);
    requested.push(key);
    const replacement = override(key);
    if (replacement === 'fail') {
      await route.fulfill({ status: 404, body: 'Not found' });
      return;
    }
    await route.fulfill({
      status: 200,
      contentType: file.endsWith('.css') ? 'text/css' : 'text/javascript',
      headers: { 'access-control-allow-origin': '*' },
      body: replacement ?? readFileSync(file),
    });
  });
  return requested;
}

export function sriOf(file) {
  return 'sha384-' + createHash('sha384').update(readFileSync(file)).digest('base64');
}

// Little-endian 16-bit samples of one frame.
export function samplesOf(frame) {
  const out = new Array(frame.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = frame.readInt16LE(i * 2);
  return out;
}

export async function until(predicate, { timeoutMs = 5000, stepMs = 20, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`${what} not met within ${timeoutMs} ms`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}
