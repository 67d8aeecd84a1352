// The file-browser page's operations on its listed entries, over the server's
// WebDAV mount on this origin with the credentials the browser holds for it:
// new folder (MKCOL), rename and move to a folder (MOVE with Overwrite: F),
// delete (DELETE), download (a link) and upload by button or drop (PUT, one
// progress row per file), RFC 4918 §9.3, §9.9, §9.6, §9.7. One menu serves
// every entry. The page keeps the listing itself (it must appear before this
// module's script has run); it calls `attachFileOperations` once the bundle
// has run. Names and paths go in as text and attribute values only.

import { addPageStyle } from './page-style.js';

// The looks of what only this module shows; added to the page once.
const opsCss = `
.item-menu { position: fixed; z-index: 1060; font-size: 0.85rem; }
.file-list.drop-target { outline: 2px dashed var(--bs-primary); outline-offset: -4px; }
.uploads { flex-shrink: 0; max-height: 30%; overflow-y: auto; }
.upload-row { padding: 0.3rem 0.75rem; border-top: 1px solid var(--bs-border-color); font-size: 0.75rem; }
.upload-row progress { width: 100%; height: 0.5rem; display: block; }
`;

// Every name in a URL is percent-encoded on its own.
function davUrl(path, isDir = false) {
  const url = `/dav/${path.split('/').map(encodeURIComponent).join('/')}`;
  return isDir ? `${url}/` : url;
}
const parentOf = (path) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');
const joinPath = (dir, name) => (dir === '' ? name : `${dir}/${name}`);
const statusText = (status, text) => `${status} ${text}`.trim();
const within = (path, entry) => path === entry || path.startsWith(`${entry}/`);

// editor: the page's <code-editor>; fileList: the list element, whose entries
// (class "file-item") each carry a row button of class "item-menu-btn";
// messages: the page's message area (attachPageStatus). The page's listing
// state comes through `listing`:
//   currentDir(), currentFile()  the directory shown and the file open;
//   itemOf(entry)                the listing item an entry shows;
//   listingUrl(dirPath)          the listing endpoint's URL for a directory;
//   reload()                     lists the current directory again;
//   showFile(path)               the open file is now `path` ("" for none),
//                                without asking about unsaved edits;
//   isDirty()                    the open file has unsaved edits.
// The page holds the elements with the ids "item-menu", "new-folder",
// "upload-files", "upload-input" and "uploads".
export function attachFileOperations({ editor, fileList, messages, listing }) {
  const byId = (id) => document.getElementById(id);
  addPageStyle('tarn-file-ops-css', opsCss);

  const shownItems = () => [...fileList.querySelectorAll('.file-item')].map(listing.itemOf).filter(Boolean);
  const operationFailed = (what, text) => messages.show('operation', `${what} failed:`, text);
  const operationNote = (text) => messages.show('operation', '', text, undefined, 'info');

  // A name typed by the user: trimmed; null (with a message) when it is
  // empty, holds "/" or names an entry that is already there.
  function checkedName(what, answer, dirPath) {
    const name = (answer ?? '').trim();
    if (name === '' || name === '.' || name === '..') return null;
    if (name.includes('/')) {
      operationFailed(what, `"${name}": a name cannot hold "/".`);
      return null;
    }
    if (dirPath === listing.currentDir() && shownItems().some((item) => item.name === name)) {
      operationFailed(what, `${name} already exists here; nothing was overwritten.`);
      return null;
    }
    return name;
  }

  async function davRequest(what, method, url, headers = {}) {
    try {
      const response = await fetch(url, { method, headers, credentials: 'same-origin' });
      if (response.ok) return response;
      operationFailed(what, response.status === 412
        ? `${decodeURIComponent(headers.Destination ?? url).replace(/^.*?\/dav\//, '')} already exists; nothing was overwritten.`
        : statusText(response.status, response.statusText));
    } catch (error) {
      operationFailed(what, error?.message ?? String(error));
    }
    return null;
  }

  // Unsaved edits of an open file that moved: put back once it has loaded
  // under its new path.
  let editsToKeep = null;
  editor.addEventListener('file-loaded', (event) => {
    if (!editsToKeep || event.detail.path !== editsToKeep.path) return;
    const { text, cursor } = editsToKeep;
    editsToKeep = null;
    if (text !== editor.getValue()) {
      editor.editor.setValue(text);
      editor.editor.setCursor(cursor);
    }
  });

  // The open file (or the folder it is in) moved from `from` to `to`: it
  // stays open under its new path, with its unsaved edits.
  function followMove(from, to) {
    const current = listing.currentFile();
    if (current === '' || !within(current, from)) return;
    const moved = to + current.slice(from.length);
    if (listing.isDirty()) editsToKeep = { path: moved, text: editor.getValue(), cursor: editor.editor.getCursor() };
    listing.showFile(moved);
  }

  async function moveEntry(what, item, target) {
    if (target === item.path) return;
    if (item.is_dir && within(target, item.path)) {
      operationFailed(what, `${item.name} cannot go into itself.`);
      return;
    }
    const destination = `${window.location.origin}${davUrl(target, item.is_dir)}`;
    const done = await davRequest(what, 'MOVE', davUrl(item.path, item.is_dir), { Destination: destination, Overwrite: 'F' });
    if (!done) return;
    messages.clear('operation');
    followMove(item.path, target);
    listing.reload();
  }

  async function renameEntry(item) {
    const name = checkedName('Rename', window.prompt(`Rename ${item.name} to:`, item.name), parentOf(item.path));
    if (name === null || name === item.name) return;
    await moveEntry('Rename', item, joinPath(parentOf(item.path), name));
  }

  async function moveToFolder(item) {
    const answer = window.prompt(`Move ${item.name} to the folder (its path from the root; empty for the root):`, parentOf(item.path));
    if (answer === null) return;
    const folder = answer.trim().replace(/^\/+|\/+$/g, '');
    await moveEntry('Move', item, joinPath(folder, item.name));
  }

  async function deleteEntry(item) {
    let question = `Delete ${item.path}?`;
    if (item.is_dir) {
      let count = null;
      try {
        const response = await fetch(listing.listingUrl(item.path));
        if (response.ok) count = (await response.json()).length;
      } catch { /* asked without the count */ }
      question = count === null
        ? `Delete the folder ${item.path} and everything in it?`
        : `Delete the folder ${item.path} and the ${count} ${count === 1 ? 'entry' : 'entries'} in it?`;
    }
    if (!window.confirm(question)) return;
    if (!await davRequest('Delete', 'DELETE', davUrl(item.path, item.is_dir))) return;
    messages.clear('operation');
    const current = listing.currentFile();
    if (current !== '' && within(current, item.path)) {
      editsToKeep = null;
      listing.showFile('');
      editor.setValue('');
      operationNote(`${current} was deleted, so it is closed.`);
    }
    listing.reload();
  }

  byId('new-folder').addEventListener('click', async () => {
    const dirPath = listing.currentDir();
    const name = checkedName('New folder', window.prompt('New folder name:', ''), dirPath);
    if (name === null) return;
    if (!await davRequest('New folder', 'MKCOL', davUrl(joinPath(dirPath, name), true))) return;
    messages.clear('operation');
    listing.reload();
  });

  attachUploads({ fileList, listing, shownItems, operationFailed, uploads: byId('uploads'), button: byId('upload-files'), input: byId('upload-input') });
  attachItemMenu({ fileList, listing, menu: byId('item-menu'), actions: { rename: renameEntry, move: moveToFolder, delete: deleteEntry } });
}

// Uploads go to WebDAV (no size limit of the editor's), one progress row per
// file. A name that exists is replaced only when the user says so; a new one
// is sent with If-None-Match: *, so a file that appeared meanwhile is not
// replaced either.
function attachUploads({ fileList, listing, shownItems, operationFailed, uploads, button, input }) {
  function uploadFile(file, path, replace) {
    const row = document.createElement('div');
    row.className = 'upload-row';
    row.dataset.name = file.name;
    const label = document.createElement('div');
    label.className = 'text-truncate';
    label.textContent = `⬆ ${file.name}`;
    const bar = document.createElement('progress');
    bar.max = Math.max(file.size, 1);
    bar.value = 0;
    row.append(label, bar);
    uploads.append(row);
    return new Promise((resolve) => {
      const request = new XMLHttpRequest();
      request.open('PUT', davUrl(path));
      if (!replace) request.setRequestHeader('If-None-Match', '*');
      request.upload.addEventListener('progress', (event) => {
        if (event.lengthComputable) {
          bar.max = Math.max(event.total, 1);
          bar.value = event.loaded;
        }
      });
      const finish = (failure) => {
        if (failure) {
          row.classList.add('text-danger');
          label.textContent = `✗ ${file.name}: ${failure}`;
          operationFailed('Upload', `${file.name}: ${failure}`);
        } else {
          bar.value = bar.max;
          row.classList.add('text-success', 'done');
          label.textContent = `✓ ${file.name}`;
          setTimeout(() => row.remove(), 4000);
        }
        resolve(!failure);
      };
      request.addEventListener('load', () => {
        if (request.status >= 200 && request.status < 300) finish(null);
        else if (request.status === 412) finish('it already exists; nothing was overwritten');
        else finish(statusText(request.status, request.statusText));
      });
      request.addEventListener('error', () => finish('the connection failed'));
      request.send(file);
    });
  }

  async function uploadFiles(files) {
    const dirPath = listing.currentDir();
    const here = new Map(shownItems().map((item) => [item.name, item]));
    const chosen = [];
    for (const file of files) {
      const existing = here.get(file.name);
      if (existing?.is_dir) {
        operationFailed('Upload', `${file.name} is a folder here; nothing was overwritten.`);
        continue;
      }
      if (existing && !window.confirm(`${file.name} already exists here. Replace it?`)) continue;
      chosen.push(uploadFile(file, joinPath(dirPath, file.name), Boolean(existing)));
    }
    if (chosen.length === 0) return;
    await Promise.all(chosen);
    if (listing.currentDir() === dirPath) listing.reload();
  }

  button.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    const files = [...input.files];
    input.value = '';
    uploadFiles(files);
  });
  const carriesFiles = (event) => [...(event.dataTransfer?.types ?? [])].includes('Files');
  fileList.addEventListener('dragover', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    event.dataTransfer.dropEffect = 'copy';
    fileList.classList.add('drop-target');
  });
  fileList.addEventListener('dragleave', () => fileList.classList.remove('drop-target'));
  fileList.addEventListener('drop', (event) => {
    if (!carriesFiles(event)) return;
    event.preventDefault();
    fileList.classList.remove('drop-target');
    uploadFiles([...event.dataTransfer.files]);
  });
}

// One menu for every entry: from its row button, a right click or the
// context-menu key; arrow keys walk it, Escape closes it. `actions` maps the
// menu's data-action values to what they do with the entry's item; Download
// is the menu's link itself.
function attachItemMenu({ fileList, listing, menu, actions }) {
  const downloadLink = menu.querySelector('[data-action="download"]');
  let menuItem = null;
  let menuOpener = null;
  function openItemMenu(entry, x, y) {
    const item = listing.itemOf(entry);
    if (!item) return;
    menuItem = item;
    menuOpener = entry.querySelector('.item-menu-btn');
    downloadLink.hidden = item.is_dir;
    downloadLink.href = davUrl(item.path);
    downloadLink.download = item.name;
    menu.classList.add('show');
    const width = menu.offsetWidth;
    const height = menu.offsetHeight;
    menu.style.left = `${Math.max(0, Math.min(x, window.innerWidth - width - 4))}px`;
    menu.style.top = `${Math.max(0, Math.min(y, window.innerHeight - height - 4))}px`;
    menu.querySelector('.dropdown-item:not([hidden])').focus();
  }
  function closeItemMenu(refocus) {
    if (!menu.classList.contains('show')) return;
    menu.classList.remove('show');
    if (refocus) menuOpener?.focus();
    menuItem = null;
  }
  fileList.addEventListener('click', (event) => {
    const button = event.target.closest('.item-menu-btn');
    if (!button) return;
    const box = button.getBoundingClientRect();
    openItemMenu(button.closest('.file-item'), box.left, box.bottom);
  });
  fileList.addEventListener('contextmenu', (event) => {
    const entry = event.target.closest('.file-item');
    if (!entry) return;
    event.preventDefault();
    if (event.clientX === 0 && event.clientY === 0) {
      const box = entry.getBoundingClientRect();
      openItemMenu(entry, box.left + 16, box.bottom);
    } else {
      openItemMenu(entry, event.clientX, event.clientY);
    }
  });
  menu.addEventListener('click', (event) => {
    const choice = event.target.closest('[data-action]');
    if (!choice || !menuItem) return;
    const item = menuItem;
    closeItemMenu(false);
    actions[choice.dataset.action]?.(item);
  });
  menu.addEventListener('keydown', (event) => {
    const choices = [...menu.querySelectorAll('.dropdown-item:not([hidden])')];
    const at = choices.indexOf(document.activeElement);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      choices[(at + (event.key === 'ArrowDown' ? 1 : choices.length - 1)) % choices.length].focus();
    } else if (event.key === 'Escape') {
      event.stopPropagation();
      closeItemMenu(true);
    } else if (event.key === 'Tab') {
      closeItemMenu(false);
    }
  });
  document.addEventListener('mousedown', (event) => {
    if (!menu.contains(event.target)) closeItemMenu(false);
  });
}
