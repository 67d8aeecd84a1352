// Set-up shared by the page tests: the server (the real executable from
// TARN_EXE, or a static server over the build) and one browser per test file,
// and per test fresh profiles with the listing and file endpoints emulated by
// an in-memory tree.
import { after, before, afterEach } from 'node:test';
import {
  FakeFileService, launchBrowser, recordConsole, routeOutside, startPageServer, waitFor,
} from './harness.mjs';

export let server;
export let browser;
before(async () => {
  server = await startPageServer();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

export const contexts = [];
afterEach(async () => {
  while (contexts.length) await contexts.pop().close();
});

// A fresh browser profile with the endpoints emulated over `tree`.
export async function open(tree, { colorScheme = 'light', url = '/', viewport } = {}) {
  const context = await browser.newContext({ colorScheme, viewport: viewport ?? { width: 1100, height: 700 } });
  contexts.push(context);
  await routeOutside(context);
  const files = new FakeFileService(tree);
  await files.attach(context);
  const page = await context.newPage();
  const messages = recordConsole(page);
  const dialogs = [];
  page.on('dialog', async (dialog) => {
    dialogs.push({ type: dialog.type(), message: dialog.message(), defaultValue: dialog.defaultValue() });
    const answer = page.dialogAnswers?.shift();
    if (answer === undefined || answer === false) await dialog.dismiss();
    else await dialog.accept(answer === true ? undefined : answer);
  });
  if (url) await page.goto(server.origin + url);
  return { context, page, files, messages, dialogs };
}

export const entries = (page) => page.$$eval('#file-list > *', (nodes) => nodes.map((n) => ({
  cls: n.className, path: n.dataset.path ?? null, dir: n.dataset.isDir ?? null, text: n.textContent,
})));

export const editorValue = (page) => page.evaluate(() => document.getElementById('editor').getValue?.());

export async function editorReady(page) {
  await waitFor(() => page.evaluate(() => Boolean(document.getElementById('editor').editor)));
}

// What both pages show of failures, unsaved edits and saves.
export const alertTexts = (page) => page.$$eval('[role="alert"]', (nodes) => nodes
  .filter((n) => n.offsetParent !== null).map((n) => n.innerText.trim()));
export const readOnly = (page) => page.evaluate(() => document.getElementById('editor').editor.getOption('readOnly'));

export async function typeInEditor(page, text) {
  await page.locator('#editor .CodeMirror').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}
