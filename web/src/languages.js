// Extension-based tables of the code editor: the editor mode and the MIME type
// of a file, and whether it is markdown. The extension is the last
// dot-separated piece of the path, lower-cased; a path without a dot is taken
// whole as that piece (so "Makefile" has the extension "makefile").

export function extensionOf(path) {
  const text = String(path ?? '');
  return text.slice(text.lastIndexOf('.') + 1).toLowerCase();
}

export function isMarkdownPath(path) {
  const ext = extensionOf(path);
  return ext === 'md' || ext === 'markdown';
}

const modes = new Map([
  ['md', 'markdown'], ['markdown', 'markdown'],
  ['html', 'htmlmixed'], ['htm', 'htmlmixed'],
  ['go', 'go'], ['v', 'go'],
  ['rs', 'rust'],
  ['css', 'css'],
  ['yaml', 'yaml'], ['yml', 'yaml'],
  ['toml', 'toml'],
  ['js', 'javascript'], ['jsx', 'javascript'], ['ts', 'javascript'], ['tsx', 'javascript'],
]);

// Returns a mode name, or for JSON a mode description, for the editor library.
export function languageModeFor(path) {
  const ext = extensionOf(path);
  if (ext === 'json') return { name: 'javascript', json: true };
  return modes.get(ext) ?? 'markdown';
}

const mimeTypes = new Map([
  ['md', 'text/markdown'], ['markdown', 'text/markdown'],
  ['html', 'text/html'], ['htm', 'text/html'],
  ['css', 'text/css'],
  ['js', 'text/javascript'],
  ['json', 'application/json'],
  ['yaml', 'text/yaml'], ['yml', 'text/yaml'],
  ['toml', 'text/toml'],
  ['txt', 'text/plain'],
]);

// Used only when a file is created through the RPC file service.
export function mimeTypeFor(path) {
  return mimeTypes.get(extensionOf(path)) ?? 'text/plain';
}
