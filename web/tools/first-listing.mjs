// Times the file-browser page's first listing: starts the server (TARN_EXE, by
// default build/src/main/tarn_editor_admin) with --file-api and --dav-guest over a folder of
// 40 files, loads "/" in fresh browser profiles (the CSS framework's CDN files
// come from the pinned package, as in the browser tests) and prints, in ms from
// the start of the navigation, the median and the 90th percentile of: the
// listing's request going out, the first entry in the list, the bundle having
// run (its "tarn-page-ready" event) and the editor element being defined; and
// "lead", the bundle's moment less the first entry's in the same load (the
// load's machine noise cancels out; negative when the list comes later).
// With --page FILE the browser gets FILE in place of the served "/", to time a
// variant of the page without rebuilding the server; with --mbit N the
// browser's network is held to N Mbit/s each way with 20 ms of latency.
// The server binds 127.0.0.1:8080, so run this where nothing else does:
//   unshare -n sh -c 'ip link set lo up; node web/tools/first-listing.mjs [--page FILE] [--mbit N] [loads]'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser, routeOutside, startPageServer, waitFor, webDir } from '../test/harness.mjs';

process.env.TARN_EXE ??= path.resolve(webDir, '../build/src/main/tarn_editor_admin');
const args = process.argv.slice(2);
const pageAt = args.indexOf('--page');
const pageFile = pageAt === -1 ? null : args.splice(pageAt, 2)[1];
const mbitAt = args.indexOf('--mbit');
const mbit = mbitAt === -1 ? null : Number(args.splice(mbitAt, 2)[1]);
const loads = Number(args[0] ?? 30);

const dir = mkdtempSync(path.join(os.tmpdir(), 'tarn-listing-'));
for (let i = 0; i < 40; i++) writeFileSync(path.join(dir, `note-${i}.md`), `# Note ${i}\n`);

// Runs before the page's own scripts: marks each moment once.
function watch() {
  const marks = {};
  window.__marks = marks;
  const mark = (name) => { marks[name] ??= performance.now(); };
  const fetchOriginal = window.fetch;
  window.fetch = (input, ...rest) => {
    if (String(input).startsWith('/api/files')) mark('request');
    return fetchOriginal(input, ...rest);
  };
  window.addEventListener('tarn-page-ready', () => mark('bundle'));
  customElements.whenDefined('code-editor').then(() => mark('element'));
  new MutationObserver(() => {
    if (document.querySelector('#file-list .file-item')) mark('entry');
  }).observe(document, { childList: true, subtree: true });
}

const names = ['request', 'entry', 'bundle', 'element'];
const server = await startPageServer({ args: ['--file-api', '--dav-guest'], contentDir: dir });
const browser = await launchBrowser();
const samples = Object.fromEntries([...names, 'lead'].map((n) => [n, []]));
try {
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 700 } });
    await routeOutside(context);
    if (pageFile) {
      const body = readFileSync(pageFile);
      await context.route((url) => url.origin === server.origin && url.pathname === '/', (route) => route.fulfill({ status: 200, contentType: 'text/html', body }));
    }
    const page = await context.newPage();
    if (mbit) {
      const cdp = await context.newCDPSession(page);
      const bytesPerSecond = (mbit * 1e6) / 8;
      await cdp.send('Network.emulateNetworkConditions', {
        offline: false, latency: 20, downloadThroughput: bytesPerSecond, uploadThroughput: bytesPerSecond,
      });
    }
    await page.addInitScript(watch);
    await page.goto(`${server.origin}/`);
    await waitFor(() => page.evaluate((wanted) => wanted.every((n) => n in window.__marks), names))
      .catch(async (error) => { throw new Error(`${error.message}: ${JSON.stringify(await page.evaluate(() => window.__marks))}`); });
    const marks = await page.evaluate(() => window.__marks);
    for (const n of names) samples[n].push(marks[n]);
    samples.lead.push(marks.bundle - marks.entry);
    await context.close();
  }
} finally {
  await browser.close();
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
}

const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
};
console.log(`${loads} loads of "/"${pageFile ? ` (${pageFile})` : ''}${mbit ? ` at ${mbit} Mbit/s` : ''}, ms from the navigation's start`);
for (const n of [...names, 'lead']) {
  console.log(`${n.padEnd(8)} median ${quantile(samples[n], 0.5).toFixed(1).padStart(7)}  p90 ${quantile(samples[n], 0.9).toFixed(1).padStart(7)}`);
}
console.log(`the list was shown before the bundle ran in ${samples.lead.filter((v) => v > 0).length} of ${loads} loads`);
