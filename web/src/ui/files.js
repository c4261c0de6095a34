// The shared files: folders with their sizes, kinds and dates; downloads with a progress bar
// and rate (streamed to disk where the browser lets a page write a file, else kept as a Blob);
// folder downloads as a zip made here; uploads by picker or drag and drop, resumed after a cut;
// new folder, rename, move, alias, comment and delete where the account may.
import { priv } from '../protocol/records.js';
import { RateMeter, downloadFile, downloadFolder, downloadOverHttp, uploadFile, uploadResumeOffset } from '../transfers.js';
import { ZipWriter } from '../zip.js';
import { clear, confirm, dialog, formatDate, formatSize, h, prompt } from './dom.js';
import { flattenedSize } from '../protocol/flattened.js';

const isDropBox = (name) => name.toLowerCase().includes('drop box');
const isUploadFolder = (name) => /upload|drop box/.test(name.toLowerCase());

export class FilesPanel {
  constructor(app) {
    this.app = app;
    this.client = app.client;
    this.path = [];
    this.entries = [];
    this.crumbs = h('nav', { class: 'crumbs', 'aria-label': 'Folder path' });
    this.table = h('tbody');
    this.tools = h('div', { class: 'file-tools' });
    this.transfers = h('ul', { class: 'transfers', 'aria-label': 'Transfers', 'aria-live': 'polite' });
    this.picker = h('input', { type: 'file', multiple: true, hidden: true, onchange: () => this.uploadFiles([...this.picker.files]) });
    this.drop = h('div', { class: 'drop-zone', tabindex: -1 },
      h('table', { class: 'files' }, h('caption', { class: 'sr-only' }, 'Files in this folder'),
        h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Name'), h('th', { scope: 'col' }, 'Kind'), h('th', { scope: 'col', class: 'num' }, 'Size'), h('th', { scope: 'col' }, 'Actions'))),
        this.table));
    this.drop.addEventListener('dragover', (e) => {
      e.preventDefault();
      this.drop.classList.add('over');
    });
    this.drop.addEventListener('dragleave', () => this.drop.classList.remove('over'));
    this.drop.addEventListener('drop', (e) => {
      e.preventDefault();
      this.drop.classList.remove('over');
      this.uploadFiles([...e.dataTransfer.files]);
    });
    this.el = h('section', { class: 'panel files-panel' }, h('h2', {}, 'Files'), this.crumbs, this.tools, this.drop, this.picker, h('h3', {}, 'Transfers'), this.transfers);
    this.loaded = false;
  }

  shown() {
    if (!this.loaded) this.load();
  }

  focus() {
    this.crumbs.querySelector('button')?.focus();
  }

  async load() {
    this.loaded = true;
    try {
      this.entries = await this.client.listFolder(this.path);
    } catch (error) {
      this.entries = [];
      this.app.toast(error.message, { kind: 'error' });
    }
    this.render();
  }

  go(path) {
    this.path = path;
    this.load();
  }

  render() {
    const c = this.client;
    clear(this.crumbs);
    this.crumbs.append(h('button', { type: 'button', class: 'link', onclick: () => this.go([]) }, 'Files'));
    this.path.forEach((name, i) => this.crumbs.append(' / ', h('button', { type: 'button', class: 'link', onclick: () => this.go(this.path.slice(0, i + 1)) }, name)));
    const here = this.path[this.path.length - 1] ?? '';
    clear(this.tools);
    const mayUpload = c.can(priv.uploadFiles) && (c.can(priv.uploadAnywhere) || isUploadFolder(here));
    if (mayUpload) this.tools.append(h('button', { type: 'button', onclick: () => this.picker.click() }, 'Upload…'), h('span', { class: 'hint' }, ' or drop files on the list'));
    if (c.can(priv.createFolders)) this.tools.append(h('button', { type: 'button', onclick: () => this.newFolder() }, 'New folder'));
    if (this.path.length) this.tools.append(h('button', { type: 'button', onclick: () => this.go(this.path.slice(0, -1)) }, 'Up'));
    clear(this.table);
    if (!this.entries.length) this.table.append(h('tr', {}, h('td', { colspan: 4, class: 'hint' }, 'This folder is empty.')));
    for (const e of this.entries) this.table.append(this.row(e));
  }

  row(e) {
    const c = this.client;
    const folder = e.isFolder;
    const kind = folder ? (isDropBox(e.name) ? 'Drop box' : isUploadFolder(e.name) ? 'Upload folder' : 'Folder') : e.isUnattached ? 'Unattached alias' : e.isPartial ? 'Incomplete file' : e.type;
    const name = folder
      ? h('button', { type: 'button', class: 'link name', onclick: () => this.go([...this.path, e.name]) }, h('span', { class: 'icon folder', 'aria-hidden': 'true' }), e.name)
      : h('span', { class: 'name' }, e.name);
    const actions = h('div', { class: 'actions' });
    const act = (label, fn) => actions.append(h('button', { type: 'button', 'aria-label': `${label} ${e.name}`, onclick: () => fn().catch((err) => this.app.toast(err.message, { kind: 'error' })) }, label));
    if (c.can(priv.downloadFiles) && !e.isUnattached) act(folder ? 'Download zip' : 'Download', () => (folder ? this.downloadFolder(e) : this.download(e)));
    act('Info', () => this.info(e));
    if (c.can(folder ? priv.renameFolders : priv.renameFiles)) act('Rename', () => this.rename(e));
    if (c.can(folder ? priv.moveFolders : priv.moveFiles)) act('Move', () => this.move(e));
    if (c.can(priv.makeAliases)) act('Alias', () => this.alias(e));
    if (c.can(folder ? priv.deleteFolders : priv.deleteFiles)) act('Delete', () => this.remove(e));
    return h('tr', {}, h('td', {}, name), h('td', {}, kind), h('td', { class: 'num' }, folder ? `${e.size} items` : formatSize(e.size)), h('td', {}, actions));
  }

  async newFolder() {
    const name = await prompt('New folder', 'Name');
    if (!name) return;
    try {
      await this.client.newFolder(this.path, name);
      await this.load();
    } catch (error) {
      this.app.toast(error.message, { kind: 'error' });
    }
  }

  async info(e) {
    const info = await this.client.fileInfo(this.path, e.name);
    const folder = e.isFolder;
    const mayComment = this.client.can(folder ? priv.commentFolders : priv.commentFiles);
    const comment = h('textarea', { name: 'comment', rows: 3, maxlength: 255, readOnly: !mayComment }, info.comment);
    const save = await dialog(info.name, h('dl', { class: 'info' },
      h('dt', {}, 'Kind'), h('dd', {}, info.kind),
      h('dt', {}, 'Creator'), h('dd', {}, info.creator),
      info.size !== null ? [h('dt', {}, 'Size'), h('dd', {}, formatSize(info.size))] : null,
      h('dt', {}, 'Created'), h('dd', {}, formatDate(info.created)),
      h('dt', {}, 'Modified'), h('dd', {}, formatDate(info.modified)),
      h('dt', {}, h('label', {}, 'Comment')), h('dd', {}, comment)), [
      { label: 'Close', value: () => false },
      ...(mayComment ? [{ label: 'Save comment', primary: true, value: () => true }] : []),
    ]);
    if (save) await this.client.setComment(this.path, e.name, comment.value);
  }

  async rename(e) {
    const name = await prompt('Rename', 'New name', e.name);
    if (!name || name === e.name) return;
    await this.client.rename(this.path, e.name, name);
    await this.load();
  }

  async move(e) {
    const to = await prompt('Move', 'Destination folder (names separated by /, empty for the top)', this.path.join('/'));
    if (to === null) return;
    await this.client.move(this.path, e.name, to.split('/').filter(Boolean));
    await this.load();
  }

  async alias(e) {
    const to = await prompt('Make alias', 'Folder for the alias (names separated by /)', this.path.join('/'));
    if (to === null) return;
    await this.client.makeAlias(this.path, e.name, to.split('/').filter(Boolean));
    await this.load();
  }

  async remove(e) {
    if (!(await confirm('Delete', `Delete “${e.name}”?`, 'Delete'))) return;
    await this.client.deleteItem(this.path, e.name);
    await this.load();
  }

  transferRow(label) {
    const bar = h('progress', { max: 1, value: 0, 'aria-label': label });
    const text = h('span', { class: 'rate' }, 'starting…');
    const controller = new AbortController();
    const cancel = h('button', { type: 'button', onclick: () => controller.abort() }, 'Cancel');
    const li = h('li', {}, h('span', { class: 'name' }, label), bar, text, cancel);
    this.transfers.prepend(li);
    const meter = new RateMeter();
    // Shown once a frame, however many pieces arrive in between.
    let latest = null;
    const show = () => {
      if (!latest) return;
      const [done, total] = latest;
      latest = null;
      meter.add(done);
      bar.value = total ? done / total : 0;
      text.textContent = `${formatSize(done)} of ${formatSize(total)}, ${formatSize(meter.rate())}/s`;
    };
    return {
      signal: controller.signal,
      progress: (done, total) => {
        if (!latest) requestAnimationFrame(show);
        latest = [done, total];
      },
      finish: (message) => {
        // The last pieces' progress, not yet drawn, is drawn with the message.
        requestAnimationFrame(() => {
          show();
          text.textContent = message;
        });
        cancel.remove();
      },
    };
  }

  /** Where a download's bytes go: a file on disk when the browser allows, else a Blob. */
  async sink(name, size) {
    if (window.showSaveFilePicker && !navigator.webdriver) {
      try {
        const handle = await window.showSaveFilePicker({ suggestedName: name });
        const stream = await handle.createWritable();
        return { write: (c) => stream.write(c), finish: () => stream.close() };
      } catch {
        // Cancelled or not allowed: keep it in memory instead.
      }
    }
    // Each piece has a buffer of its own, so it is kept as it is; every BLOB_BATCH bytes the
    // pieces become a Blob, whose bytes the browser keeps (on disk when they are many), so the
    // page holds at most a batch.
    const blobs = [];
    let pieces = [];
    let held = 0;
    return {
      write: (c) => {
        pieces.push(c);
        held += c.length;
        if (held >= BLOB_BATCH) {
          blobs.push(new Blob(pieces));
          pieces = [];
          held = 0;
        }
      },
      finish: () => saveBlob(new Blob([...blobs, ...pieces]), name),
      size,
    };
  }

  async download(e) {
    const row = this.transferRow(`↓ ${e.name}`);
    try {
      const r = await this.client.requestDownload(this.path, e.name, { raw: true });
      if (r.waiting) row.finish(`waiting, place ${r.waiting}`);
      const sink = await this.sink(e.name, r.size);
      // Over HTTP where the page can read a response as a stream: the browser's own network
      // path takes several times the bytes a second its WebSocket path does.
      const overHttp = this.client.downloadUrl && typeof ReadableStream === 'function' && typeof fetch === 'function';
      const job = { ref: r.ref, size: r.size, raw: true, write: sink.write, progress: row.progress, signal: row.signal };
      if (overHttp) await downloadOverHttp({ url: this.client.downloadUrl, ...job });
      else await downloadFile({ url: this.client.transferUrl, ...job });
      await sink.finish();
      row.finish('done');
    } catch (error) {
      row.finish(error.name === 'AbortError' ? 'cancelled' : error.message);
    }
  }

  async downloadFolder(e) {
    const row = this.transferRow(`↓ ${e.name}.zip`);
    try {
      const r = await this.client.requestFolderDownload(this.path, e.name);
      const zip = new ZipWriter();
      if (r.items) {
        await downloadFolder({
          url: this.client.transferUrl,
          ref: r.ref,
          items: r.items,
          progress: (done, total) => row.progress(done, total),
          onItem: ({ path, isFolder }) => {
            if (isFolder) return null;
            const chunks = [];
            return { write: (c) => chunks.push(c.slice()), close: () => zip.add([e.name, ...path].join('/'), chunks) };
          },
        });
      }
      saveBlob(zip.finish(), `${e.name}.zip`);
      row.finish('done');
    } catch (error) {
      row.finish(error.message);
    }
  }

  async uploadFiles(files) {
    for (const file of files) await this.upload(file);
    await this.load();
  }

  /** Uploads a file; a partial upload of the same name already here is resumed. */
  async upload(file, { path = this.path } = {}) {
    const row = this.transferRow(`↑ ${file.name}`);
    const partial = this.entries.some((e) => e.isPartial && e.name === `${file.name}.cpf`);
    try {
      let offset = 0;
      let r;
      if (partial) {
        // The request announces the whole file's stream; the reply says how many bytes the
        // server holds, and the transfer's handshake then names the stream of what remains.
        r = await this.client.requestUpload(path, file.name, flattenedSize(file.name, file.size), { resume: true });
        offset = Math.min(uploadResumeOffset(r.resume), file.size);
      } else {
        r = await this.client.requestUpload(path, file.name, flattenedSize(file.name, file.size));
      }
      await uploadFile({ url: this.client.transferUrl, ref: r.ref, file, name: file.name, offset, progress: row.progress, signal: row.signal });
      row.finish(offset ? `done (resumed at ${formatSize(offset)})` : 'done');
    } catch (error) {
      row.finish(error.name === 'AbortError' ? 'cancelled' : error.message);
    }
  }
}

const BLOB_BATCH = 16 * 1024 * 1024;

export function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const a = h('a', { href: url, download: name, hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
