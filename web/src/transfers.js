// Transfers over the web door's /transfer socket: each carries one transfer connection's
// bytes (docs/transfer-connection.md), binary messages in either direction.

import { FlattenedReader, flattenedPrefix, resumeOffset } from './protocol/flattened.js';
import { ACTION_NEXT, ACTION_SEND, TRANSFER_FILE, TRANSFER_FOLDER, folderAction, parseItemHeader, transferHandshake } from './protocol/transfer.js';
import { concat } from './protocol/transaction.js';
import { SUBPROTOCOL } from './protocol/session.js';

const CHUNK = 256 * 1024;
const HIGH_WATER = 4 * 1024 * 1024;

function openSocket(url, makeSocket) {
  return new Promise((resolve, reject) => {
    const socket = makeSocket ? makeSocket(url, SUBPROTOCOL) : new WebSocket(url, SUBPROTOCOL);
    socket.binaryType = 'arraybuffer';
    socket.onopen = () => resolve(socket);
    socket.onerror = () => reject(new Error('the transfer connection could not be opened'));
  });
}

/** A rate meter: bytes per second over the last few seconds. */
export class RateMeter {
  constructor() {
    this.samples = [];
  }
  add(total) {
    const now = performance.now();
    this.samples.push([now, total]);
    while (this.samples.length > 2 && now - this.samples[0][0] > 3000) this.samples.shift();
  }
  rate() {
    if (this.samples.length < 2) return 0;
    const [t0, b0] = this.samples[0];
    const [t1, b1] = this.samples[this.samples.length - 1];
    return t1 > t0 ? ((b1 - b0) * 1000) / (t1 - t0) : 0;
  }
}

/**
 * Downloads one file: `write(chunk)` takes each piece of the file's bytes in order (it may
 * return a promise), `progress(done, total)` reports. `raw` streams are the file's own bytes;
 * otherwise the flattened form is read. Resolves with the bytes written; rejects when the
 * connection ends early.
 */
export async function downloadFile({ url, makeSocket, ref, size, raw, write, progress, signal }) {
  const socket = await openSocket(url, makeSocket);
  socket.send(transferHandshake(ref, { type: TRANSFER_FILE }));
  const reader = raw ? null : new FlattenedReader();
  let received = 0;
  let written = 0;
  let chain = null;
  return new Promise((resolve, reject) => {
    const abort = () => {
      socket.close(1000, 'cancelled');
      reject(new DOMException('cancelled', 'AbortError'));
    };
    signal?.addEventListener('abort', abort, { once: true });
    socket.onmessage = (event) => {
      const bytes = new Uint8Array(event.data);
      received += bytes.length;
      const pieces = reader ? reader.push(bytes) : [bytes];
      for (const piece of pieces) {
        written += piece.length;
        // A writer that keeps up (a Blob's parts) is called at once; one that returns a
        // promise (a file on disk) gets the pieces in order.
        const done = chain === null ? write(piece) : chain.then(() => write(piece));
        chain = done instanceof Promise ? done : chain;
      }
      progress?.(received, size);
      if (received >= size) {
        socket.close(1000, 'done');
        (chain ?? Promise.resolve()).then(() => resolve(written), reject);
      }
    };
    socket.onclose = () => {
      signal?.removeEventListener('abort', abort);
      if (received < size) reject(new Error(`the transfer ended after ${received} of ${size} bytes`));
    };
  });
}

/** The reference number as the Corvane-Transfer field names it: 8 hex digits. */
export function transferField(ref) {
  if (ref?.length !== 4) throw new RangeError('a reference number is 4 bytes');
  return Array.from(ref, (b) => b.toString(16).padStart(2, '0')).join('');
}

/**
 * Downloads one file over plain HTTP (GET /transfer with the reference in the Corvane-Transfer
 * field): the body is the transfer connection's stream, which the browser reads natively, a
 * piece of its own choosing at a time. Takes the same writer as downloadFile; a writer that
 * returns a promise (a file on disk) sets the pace, so the page holds a piece at a time.
 * Every byte read, the request is cancelled: that closes the connection, which ends the
 * transfer as a native client's close does.
 */
export async function downloadOverHttp({ url, fetchImpl = globalThis.fetch, ref, size, raw, write, progress, signal }) {
  const response = await fetchImpl(url, { headers: { 'Corvane-Transfer': transferField(ref) }, cache: 'no-store', signal });
  if (!response.ok || !response.body) throw new Error(`the download was refused (${response.status})`);
  const body = response.body.getReader();
  const reader = raw ? null : new FlattenedReader();
  let received = 0;
  let written = 0;
  try {
    while (received < size) {
      const { done, value } = await body.read();
      if (done) throw new Error(`the transfer ended after ${received} of ${size} bytes`);
      const bytes = value.length > size - received ? value.subarray(0, size - received) : value;
      received += bytes.length;
      for (const piece of reader ? reader.push(bytes) : [bytes]) {
        written += piece.length;
        const wrote = write(piece);
        if (wrote instanceof Promise) await wrote;
      }
      progress?.(received, size);
    }
  } finally {
    body.cancel().catch(() => {});
  }
  return written;
}

/**
 * Uploads a File (or Blob with a name) from `offset` on: the flattened stream's prefix for the
 * bytes that remain, then the bytes, read a chunk at a time with the socket's buffer kept below
 * a high-water mark. `size` must be what the upload request announced.
 */
export async function uploadFile({ url, makeSocket, ref, file, name, offset = 0, progress, signal }) {
  const remaining = file.size - offset;
  const prefix = flattenedPrefix(name, remaining);
  const total = prefix.length + remaining;
  const socket = await openSocket(url, makeSocket);
  let closed = false;
  socket.onclose = () => (closed = true);
  const cancelled = () => signal?.aborted;
  socket.send(concat(transferHandshake(ref, { size: total }), prefix));
  let sent = prefix.length;
  for (let at = offset; at < file.size; at += CHUNK) {
    if (closed) throw new Error('the server closed the upload');
    if (cancelled()) {
      socket.close(1000, 'cancelled');
      throw new DOMException('cancelled', 'AbortError');
    }
    const piece = new Uint8Array(await file.slice(at, Math.min(file.size, at + CHUNK)).arrayBuffer());
    while (socket.bufferedAmount > HIGH_WATER && !closed) await new Promise((r) => setTimeout(r, 5));
    socket.send(piece);
    sent += piece.length;
    progress?.(sent - prefix.length + offset, file.size);
  }
  // The server closes once every announced byte arrived and the file is in place.
  await new Promise((resolve, reject) => {
    if (closed) return resolve();
    const timer = setTimeout(() => reject(new Error('the server did not complete the upload')), 120000);
    socket.onclose = () => {
      clearTimeout(timer);
      resolve();
    };
  });
  return total;
}

/** The resume offset a resumed upload's reply gave, or 0. */
export function uploadResumeOffset(record) {
  return resumeOffset(record) ?? 0;
}

/**
 * Downloads a folder through the dialogue: `onItem({ path, isFolder })` is called for each
 * item and returns a writer ({ write(chunk), close() }) for a file to fetch, or null to skip.
 */
export async function downloadFolder({ url, makeSocket, ref, items, onItem, progress }) {
  const socket = await openSocket(url, makeSocket);
  let buffer = new Uint8Array(0);
  let ended = false;
  let wake = null;
  socket.onmessage = (event) => {
    buffer = concat(buffer, new Uint8Array(event.data));
    wake?.();
  };
  socket.onclose = () => {
    ended = true;
    wake?.();
  };
  // Waits until `test(buffer)` is satisfied; the connection ending first is an error.
  const until = async (test) => {
    for (;;) {
      const got = test(buffer);
      if (got) return got;
      if (ended) throw new Error('the folder download ended early');
      await new Promise((r) => (wake = r));
      wake = null;
    }
  };
  socket.send(concat(transferHandshake(ref, { type: TRANSFER_FOLDER }), folderAction(ACTION_NEXT)));
  for (let done = 1; done <= items; done++) {
    const header = await until(parseItemHeader);
    buffer = buffer.slice(header.size);
    const writer = header.isFolder ? null : await onItem(header);
    if (header.isFolder) await onItem(header);
    if (writer) {
      socket.send(folderAction(ACTION_SEND));
      await until((b) => b.length >= 4);
      let left = new DataView(buffer.buffer, buffer.byteOffset).getUint32(0);
      buffer = buffer.slice(4);
      const reader = new FlattenedReader();
      while (left > 0) {
        await until((b) => b.length > 0);
        const n = Math.min(left, buffer.length);
        const piece = buffer.subarray(0, n);
        buffer = buffer.slice(n);
        left -= n;
        for (const data of reader.push(piece)) await writer.write(data);
      }
      await writer.close?.();
    }
    progress?.(done, items);
    if (done < items) socket.send(folderAction(ACTION_NEXT));
  }
  socket.close(1000, 'done');
}
