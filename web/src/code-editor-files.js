// How the <code-editor> element reads and stores its file, by its current
// mode: the REST file endpoint at `apiUrl`, or the JSON-RPC file service at
// `rpcUrl` (through the element's `rpcCall`, which numbers the requests), where
// a file without an identifier is first created by init_upload.
import {
  base64ToBytes, bytesToBase64, restLoad, restSave, utf8Decode,
} from './transports.js';

// 7 MiB; a text of exactly this many UTF-8 bytes is still saved.
export const maxSaveBytes = 7 * 1024 * 1024;

// Throws the "File too large" failure for a text of more than 7 MiB in UTF-8.
export function checkSaveSize(bytes) {
  if (bytes.length <= maxSaveBytes) return;
  const megabytes = (bytes.length / 1048576).toFixed(1);
  throw new Error(`File too large (${megabytes}MB). Maximum allowed size is 7MB.`);
}

// The text of `path`; null for a file that the REST endpoint does not have
// (404). In RPC mode the element has a `fileSid` (without one there is nothing
// to read). Throws the transport's failure.
export async function readFileText(element, path) {
  if (element.useRpc) {
    const result = await element.rpcCall('fileservice.read_content', { file_sid: element.fileSid });
    return utf8Decode(base64ToBytes(result?.content));
  }
  return restLoad(element.apiUrl, path);
}

// Stores `bytes` (the text in UTF-8) as `path`. In RPC mode a file without a
// `fileSid` is created first, and its new identifier is kept in the element's
// `file-sid` attribute, so the host sees it and later saves only write; it is
// kept also when the write then fails. Throws the transport's failure.
export async function writeFileText(element, path, bytes) {
  if (!element.useRpc) {
    await restSave(element.apiUrl, path, bytes);
    return;
  }
  let fileSid = element.fileSid;
  if (!fileSid) {
    console.log('[Editor] Creating new file via init_upload:', path);
    const created = await element.rpcCall('fileservice.init_upload', {
      request: {
        parent_sid: element.parentSid || null,
        filename: path.slice(path.lastIndexOf('/') + 1),
        mime_type: element.getMimeType(path),
        size: bytes.length,
        checksum: '',
      },
    });
    fileSid = created?.file_sid;
    if (typeof fileSid !== 'string' || fileSid === '') {
      throw new Error('RPC error: init_upload returned no file_sid');
    }
    element.setAttribute('file-sid', fileSid);
    console.log('[Editor] File created with SID:', fileSid);
  }
  await element.rpcCall('fileservice.write_content', { file_sid: fileSid, content: bytesToBase64(bytes) });
}
