// Set-up shared by the voice-enabled <code-editor> element tests: chromium
// with a fake microphone, the test voice service serving the pages, and per
// test a fresh context with CDN libraries answered from the pinned npm
// packages and files from an in-memory file service.
import { after, before } from 'node:test';
import { FakeFileService } from './harness.mjs';
import { launchVoiceBrowser, routeCdn, startVoiceServer, writeToneWav } from './voice-service.mjs';

const pageFor = (element, head = '') => `<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>voice editor</title>${head}
<script src="/editor-component.min.js"></script></head>
<body style="margin:0">${element}</body></html>`;

let browser;
export let service;
const pages = {};
let pageCount = 0;

// Starts the browser and the voice service before the tests of the calling
// describe block and stops them after.
export function useVoiceEditor() {
  before(async () => {
    browser = await launchVoiceBrowser(writeToneWav());
    service = await startVoiceServer({ pages });
  });
  after(async () => {
    await browser?.close();
    await service?.stop();
  });
}

// A fresh context with CDN and file routes, and a page holding one element
// (id "ed", 900 by 600 pixels unless `element` says otherwise).
export async function open({ files = {}, attrs = 'path="notes.md"', element, head = '', override, waitEditor = true } = {}) {
  const context = await browser.newContext();
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.origin });
  const requested = await routeCdn(context, { override });
  const fileService = new FakeFileService({ files });
  await fileService.attach(context);
  const page = await context.newPage();
  const logs = [];
  page.on('console', (m) => logs.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => logs.push({ type: 'pageerror', text: String(e) }));
  const name = `page-${++pageCount}.html`;
  pages[name] = pageFor(element ?? `<code-editor id="ed" ${attrs} style="display:block;height:600px;width:900px"></code-editor>`, head);
  service.connections.length = 0;
  await page.goto(`${service.origin}/${name}`);
  if (waitEditor) {
    await page.waitForFunction(() => document.getElementById('ed')?.shadowRoot.querySelector('.CodeMirror'), null, { timeout: 20000 });
  }
  // Shorthands inside the page.
  await page.evaluate(() => {
    window.ed = document.getElementById('ed');
    window.$ = (id) => ed.shadowRoot.getElementById(id);
    window.cm = () => ed.shadowRoot.querySelector('.CodeMirror').CodeMirror;
    window.seen = [];
    for (const name of ['file-saved', 'voice-state-change']) {
      ed.addEventListener(name, (e) => seen.push([name, e.detail, e.bubbles, e.composed]));
    }
  });
  const close = () => context.close();
  return { page, context, requested, files: fileService, logs, close };
}

export const statusFile = (page) => page.evaluate(() => [$('status-file').textContent, $('status-file').className]);
export const posts = (files) => files.fileRequests('POST');
