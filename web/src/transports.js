// Byte and wire helpers of the code editor: UTF-8, Base64 (RFC 4648, standard
// alphabet with padding), the REST file endpoint and JSON-RPC 2.0 calls.

const encoder = new TextEncoder();

export function utf8Encode(text) {
  return encoder.encode(text);
}

// Invalid sequences become U+FFFD; a leading byte-order mark is dropped, so a
// later save does not write it back.
export function utf8Decode(bytes) {
  return new TextDecoder('utf-8').decode(bytes);
}

export function bytesToBase64(bytes) {
  // Build the byte string in slices so that large files stay within the
  // argument limits of String.fromCharCode.
  const slice = 0x8000;
  let binary = '';
  for (let i = 0; i < bytes.length; i += slice) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + slice));
  }
  return btoa(binary);
}

// Throws on text that is not Base64.
export function base64ToBytes(text) {
  if (typeof text !== 'string') throw new TypeError('Content is not Base64 text');
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

// Every character except A-Z a-z 0-9 - _ . ! ~ * ' ( ) is escaped, "/" included.
export function fileUrl(apiUrl, path) {
  return `${apiUrl}?path=${encodeURIComponent(path)}`;
}

// REST load. Resolves to the file's text, or null when the endpoint answers 404
// (the file is new). Rejects on any other non-2xx status or a network failure.
export async function restLoad(apiUrl, path) {
  const response = await fetch(fileUrl(apiUrl, path));
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(`Failed to load file: ${response.statusText}`);
  return utf8Decode(await response.arrayBuffer());
}

// REST save of UTF-8 bytes. Rejects on a non-2xx status or a network failure;
// the response body is ignored.
export async function restSave(apiUrl, path, bytes) {
  const response = await fetch(fileUrl(apiUrl, path), {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain' },
    body: bytes,
  });
  if (!response.ok) throw new Error(`Failed to save file: ${response.statusText}`);
}

// One JSON-RPC 2.0 request. The body members keep the order jsonrpc, id,
// method, params. The reply is parsed as JSON whatever the HTTP status; a
// member "error" rejects with its message, otherwise the "result" is returned.
export async function rpcRequest(url, id, method, params) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id, method, params }),
  });
  const reply = await response.json();
  if (reply !== null && typeof reply === 'object' && 'error' in reply) {
    const message = reply.error !== null && typeof reply.error === 'object' ? reply.error.message : undefined;
    throw new Error(message ? String(message) : 'RPC error');
  }
  return reply?.result;
}
