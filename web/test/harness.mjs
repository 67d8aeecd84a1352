// Shared set-up of the browser tests: the built front end, Debian's chromium
// driven by playwright-core, CDN answers from the pinned npm packages, an
// in-memory file service behind /api/files and /api/file, and the server
// (the real executable from TARN_EXE, or a static server over the build).
import { spawn, execFileSync } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const outputDir = path.join(webDir, 'test-output');
export const screenshotDir = path.join(outputDir, 'screenshots');

// The built files: TARN_WEB_DIST when set, else a fresh build of our own.
let distDir = null;
export function builtDir() {
  if (distDir) return distDir;
  if (process.env.TARN_WEB_DIST) {
    distDir = path.resolve(process.env.TARN_WEB_DIST);
  } else {
    distDir = path.join(outputDir, `dist-${process.pid}`);
    execFileSync(process.execPath, [path.join(webDir, 'build.mjs'), '--out', distDir], { stdio: 'inherit' });
    process.on('exit', () => rmSync(distDir, { recursive: true, force: true }));
  }
  return distDir;
}

export function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH ?? '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
      const candidate = path.join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch { /* next */ }
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM_PATH)');
}

export async function launchBrowser() {
  const isRoot = process.getuid?.() === 0;
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    // Chromium refuses to start as root with its sandbox on.
    chromiumSandbox: !isRoot,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

const cdnPrefix = 'https://cdn.jsdelivr.net/npm/bootstrap@5.3.2/';

// The pinned package's copy of a CDN file, or null when it is not one.
export function cdnFile(url) {
  if (!url.startsWith(cdnPrefix)) return null;
  const file = path.join(webDir, 'node_modules/bootstrap', new URL(url).pathname.slice('/npm/bootstrap@5.3.2/'.length));
  if (!existsSync(file)) return null;
  return { contentType: file.endsWith('.css') ? 'text/css' : 'text/javascript', body: readFileSync(file) };
}

// CDN files come from the pinned package, byte for byte; every other outside
// request is refused, so the tests need no network.
export async function routeOutside(context) {
  await context.route((url) => url.protocol === 'https:' || (url.protocol === 'http:' && url.hostname !== '127.0.0.1'), async (route) => {
    const cdn = cdnFile(route.request().url());
    if (cdn) {
      await route.fulfill({
        status: 200,
        contentType: cdn.contentType,
        headers: { 'access-control-allow-origin': '*' },
        body: cdn.body,
      });
      return;
    }
    await route.abort('internetdisconnected');
  });
}

// An in-memory tree behind the listing and file endpoints. `files` maps a
// path to its text; folders are implied by the paths, and `dirs` adds empty
// ones. `rootOrder` fixes the order of the root listing's entries.
export class FakeFileService {
  constructor({ files = {}, dirs = [], sizes = {} } = {}) {
    this.files = new Map(Object.entries(files));
    this.dirs = new Set(dirs);
    this.sizes = sizes;
    this.requests = [];
    this.listingOverride = new Map();
    this.fileOverride = new Map();
  }

  listing(dir) {
    if (this.listingOverride.has(dir)) return this.listingOverride.get(dir);
    const prefix = dir === '' ? '' : `${dir}/`;
    const entries = new Map();
    const add = (full, isDir) => {
      if (!full.startsWith(prefix) || full === dir) return;
      const rest = full.slice(prefix.length);
      const name = rest.split('/')[0];
      const childPath = prefix + name;
      const childIsDir = isDir || rest.includes('/');
      if (!entries.has(name)) {
        entries.set(name, {
          name, path: childPath, is_dir: childIsDir,
          size: childIsDir ? null : (childPath in this.sizes ? this.sizes[childPath] : Buffer.byteLength(this.files.get(childPath) ?? '')),
        });
      }
    };
    for (const file of this.files.keys()) add(file, false);
    for (const d of this.dirs) add(d, true);
    return [...entries.values()];
  }

  async attach(context) {
    await context.route((url) => url.pathname === '/api/files', async (route) => {
      const url = new URL(route.request().url());
      const dir = url.searchParams.get('path') ?? '';
      this.requests.push({ method: route.request().method(), url: route.request().url(), kind: 'list', dir });
      await route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(this.listing(dir)) });
    });
    await context.route((url) => url.pathname === '/api/file', async (route) => {
      const request = route.request();
      const url = new URL(request.url());
      const file = url.searchParams.get('path') ?? '';
      const entry = { method: request.method(), url: request.url(), kind: 'file', path: file, headers: request.headers() };
      if (request.method() === 'POST') entry.body = request.postDataBuffer()?.toString('utf8') ?? '';
      this.requests.push(entry);
      const override = this.fileOverride.get(`${request.method()} ${file}`);
      if (override) {
        await override(route);
        return;
      }
      if (request.method() === 'POST') {
        this.files.set(file, entry.body);
        await route.fulfill({ status: 200, contentType: 'text/plain', body: 'ok' });
      } else if (this.files.has(file)) {
        await route.fulfill({ status: 200, contentType: 'text/plain; charset=utf-8', body: this.files.get(file) });
      } else {
        await route.fulfill({ status: 404, contentType: 'text/plain', body: 'Not found' });
      }
    });
  }

  fileRequests(method) {
    return this.requests.filter((r) => r.kind === 'file' && (!method || r.method === method));
  }

  listRequests() {
    return this.requests.filter((r) => r.kind === 'list');
  }
}

function waitForPort(port, host, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const socket = net.connect(port, host);
      socket.once('connect', () => { socket.destroy(); resolve(); });
      socket.once('error', () => {
        socket.destroy();
        if (Date.now() > deadline) reject(new Error(`nothing listens on ${host}:${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

const contentTypes = { '.js': 'text/javascript', '.html': 'text/html', '.svg': 'image/svg+xml', '.mjs': 'text/javascript' };

// A static server over the build and the test pages, on a free port.
export async function startStaticServer(extraDirs = []) {
  const dirs = [builtDir(), ...extraDirs];
  const server = http.createServer((req, res) => {
    const pathname = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    let name = pathname.replace(/^\/+/, '');
    if (name === '' || name === 'editor') name = 'index.html';
    if (name === 'edit') name = 'index2.html';
    for (const dir of dirs) {
      const file = path.join(dir, name);
      if (!name.includes('..') && existsSync(file)) {
        res.writeHead(200, { 'content-type': contentTypes[path.extname(file)] ?? 'application/octet-stream' });
        res.end(readFileSync(file));
        return;
      }
    }
    res.writeHead(404, { 'content-type': 'text/plain; charset=utf-8' });
    res.end('Not found');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, stop: () => new Promise((r) => server.close(r)) };
}

// The pages' server: the real executable when TARN_EXE is set (it always
// listens on 127.0.0.1:8080, so these tests run one at a time), else the
// static server over the build. `args` are extra command-line options for the
// executable; a `contentDir` given by the caller is served and left in place,
// otherwise a fresh one is made and removed by stop().
export async function startPageServer({ args = [], contentDir = null } = {}) {
  const exe = process.env.TARN_EXE;
  if (!exe) {
    console.log('# TARN_EXE is not set: pages are served by a static server over the build');
    return startStaticServer();
  }
  mkdirSync(outputDir, { recursive: true });
  const ownDir = contentDir === null;
  const dir = ownDir ? mkdtempSync(path.join(os.tmpdir(), 'tarn-web-')) : contentDir;
  const child = spawn(exe, ['-c', dir, ...args], { stdio: ['ignore', 'ignore', 'inherit'] });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await Promise.race([
    waitForPort(8080, '127.0.0.1', 10000),
    exited.then((code) => { throw new Error(`${exe} exited with ${code}`); }),
  ]);
  return {
    origin: 'http://127.0.0.1:8080',
    contentDir: dir,
    stop: async () => {
      child.kill('SIGTERM');
      await exited;
      if (ownDir) rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Collects console messages and page errors of a page.
export function recordConsole(page) {
  const messages = [];
  page.on('console', (message) => messages.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => messages.push({ type: 'pageerror', text: String(error) }));
  return messages;
}

export async function waitFor(predicate, { timeoutMs = 5000, stepMs = 20 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

export function ensureScreenshotDir() {
  mkdirSync(screenshotDir, { recursive: true });
  return screenshotDir;
}
