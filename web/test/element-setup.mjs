// Set-up shared by the <code-editor> element tests: a static server over the
// build and the test pages, one browser, and per test a fresh context with the
// file endpoint answered by an in-memory service and element.html open.
import { after, before, beforeEach, afterEach } from 'node:test';
import path from 'node:path';
import {
  FakeFileService, launchBrowser, recordConsole, routeOutside, startStaticServer, webDir,
} from './harness.mjs';

export let server;
let browser;
before(async () => {
  server = await startStaticServer([path.join(webDir, 'test/pages')]);
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

export let context;
export let page;
export let files;
export let messages;
beforeEach(async () => {
  context = await browser.newContext();
  await routeOutside(context);
  files = new FakeFileService();
  await files.attach(context);
  page = await context.newPage();
  messages = recordConsole(page);
  await page.goto(`${server.origin}/element.html`);
});
afterEach(async () => {
  await context?.close();
});

// Adds a connected element with the given attributes and records its events.
export async function addEditor(attributes) {
  await page.evaluate((attrs) => {
    const element = document.createElement('code-editor');
    element.id = 'ed';
    window.events = [];
    for (const type of ['file-saving', 'file-saved', 'file-save-error']) {
      element.addEventListener(type, (event) => window.events.push({ type, detail: event.detail, bubbles: event.bubbles, composed: event.composed }));
    }
    for (const [name, value] of Object.entries(attrs)) element.setAttribute(name, value);
    document.getElementById('host').append(element);
  }, attributes);
}

export const ed = (fn, arg) => page.evaluate(([source, a]) => {
  const element = document.getElementById('ed');
  return new Function('el', 'arg', `return (${source})(el, arg)`)(element, a);
}, [fn.toString(), arg]);

export const events = () => page.evaluate(() => window.events);

// Records every JSON-RPC request; `reply(body)` answers each one.
export async function routeRpc(reply) {
  const calls = [];
  await context.route('**/rpc-service', async (route) => {
    const raw = route.request().postData();
    const body = JSON.parse(raw);
    calls.push({ raw, body, headers: route.request().headers() });
    const answer = await reply(body);
    await route.fulfill({ status: answer.status ?? 200, contentType: 'application/json', body: typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body) });
  });
  return calls;
}
