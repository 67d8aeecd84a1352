// The voice-enabled element's requests to the REST file endpoint: the text of
// a file is read with "Accept: text/plain" and stored by a POST of the text.
// The failure messages are the ones the element shows after "Failed to load
// file: " and "Failed to save file: ", so their wording is fixed.
import { fileUrl } from './transports.js';

// The text of `path`, or null when the endpoint answers 404 (a new file).
// Throws "HTTP <status>: <status text>" for any other non-2xx answer, and the
// network's failure as it comes.
export async function fetchFileText(apiUrl, path) {
  const response = await fetch(fileUrl(apiUrl, path), { headers: { Accept: 'text/plain' } });
  if (response.status === 404) return null;
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${response.statusText}`);
  return response.text();
}

// Stores `text` as `path`. A non-2xx answer throws its body as the message,
// or "HTTP <status>" when the body is empty or cannot be read.
export async function storeFileText(apiUrl, path, text) {
  const response = await fetch(fileUrl(apiUrl, path), {
    method: 'POST',
    headers: { 'Content-Type': 'text/plain' },
    body: text,
  });
  if (response.ok) return;
  const body = await response.text().catch(() => '');
  throw new Error(body || `HTTP ${response.status}`);
}
