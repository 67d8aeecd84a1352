// Builds the front end into one folder that the server embeds:
//   node build.mjs --out DIR
// writes editor-component.bundle.js (the <code-editor> element with its
// libraries and style sheets, one classic script), index.html, index2.html,
// favicon.svg and, when its entry exists, editor-component.min.js.
import { build } from 'esbuild';
import { copyFile, mkdir } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

function parseArgs(argv) {
  const args = { out: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--out' && i + 1 < argv.length) args.out = argv[++i];
    else if (argv[i].startsWith('--out=')) args.out = argv[i].slice('--out='.length);
    else throw new Error(`unknown argument: ${argv[i]}`);
  }
  if (!args.out) throw new Error('usage: node build.mjs --out DIR');
  return args;
}

async function main() {
  const { out } = parseArgs(process.argv.slice(2));
  const outDir = path.resolve(out);
  await mkdir(outDir, { recursive: true });

  // One IIFE with every library and style sheet inlined as text.
  await build({
    entryPoints: [path.join(here, 'src/editor-entry.js')],
    outfile: path.join(outDir, 'editor-component.bundle.js'),
    bundle: true,
    format: 'iife',
    platform: 'browser',
    target: ['es2020'],
    minify: true,
    legalComments: 'none',
    loader: { '.css': 'text' },
    logLevel: 'warning',
  });

  // The voice-enabled element loads its libraries from a CDN at run time, so
  // only its own modules are bundled.
  const voiceEntry = path.join(here, 'src/voice-entry.js');
  if (existsSync(voiceEntry)) {
    await build({
      entryPoints: [voiceEntry],
      outfile: path.join(outDir, 'editor-component.min.js'),
      bundle: true,
      format: 'iife',
      platform: 'browser',
      target: ['es2020'],
      minify: true,
      legalComments: 'none',
      external: ['http://*', 'https://*'],
      logLevel: 'warning',
    });
  }

  for (const name of ['index.html', 'index2.html', 'favicon.svg']) {
    await copyFile(path.join(here, name), path.join(outDir, name));
  }
}

main().catch((error) => {
  console.error(error?.message ?? error);
  process.exit(1);
});
