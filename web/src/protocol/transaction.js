// Transactions on the control stream (docs/transaction-format.md): the 12-byte handshake and
// its 8-byte answer, then parts of a 20-byte header and data. Every integer is big-endian.

export const HEADER_SIZE = 20;
export const HANDSHAKE = Uint8Array.from([0x54, 0x52, 0x54, 0x50, 0x43, 0x52, 0x56, 0x4e, 0, 1, 0, 2]);
// The most the client holds for one transaction from the server: a listing of a very large
// folder is a few megabytes; anything past this is a broken or hostile peer.
export const MAX_TRANSACTION_BYTES = 32 * 1024 * 1024;

/** Encodes one transaction as a single part. */
export function encodeTransaction({ type = 0, id, isReply = false, errorCode = 0, data }) {
  const body = data ?? Uint8Array.of(0, 0);
  const out = new Uint8Array(HEADER_SIZE + body.length);
  const view = new DataView(out.buffer);
  view.setUint8(0, 0);
  view.setUint8(1, isReply ? 1 : 0);
  view.setUint16(2, isReply ? 0 : type);
  view.setUint32(4, id >>> 0);
  view.setUint32(8, errorCode >>> 0);
  view.setUint32(12, body.length);
  view.setUint32(16, body.length);
  out.set(body, HEADER_SIZE);
  return out;
}

export class ProtocolError extends Error {}

/**
 * Splits the bytes of the server's stream into the handshake answer and whole transactions.
 * push(bytes) takes any split of the stream and returns what became complete:
 *   { answer: number } once, then { type, id, isReply, errorCode, data } per transaction.
 * Parts of one id are joined in order. Throws ProtocolError on a stream that is not this
 * protocol or a transaction over MAX_TRANSACTION_BYTES.
 */
export class StreamReader {
  constructor() {
    this.buffer = new Uint8Array(0);
    this.answered = false;
    this.pending = new Map(); // id -> { header, chunks, received }
  }

  push(bytes) {
    this.buffer = concat(this.buffer, bytes);
    const out = [];
    for (;;) {
      if (!this.answered) {
        if (this.buffer.length < 8) break;
        const b = this.buffer;
        if (b[0] !== 0x54 || b[1] !== 0x52 || b[2] !== 0x54 || b[3] !== 0x50)
          throw new ProtocolError('the server does not speak this protocol');
        const answer = new DataView(b.buffer, b.byteOffset).getUint32(4);
        this.buffer = b.subarray(8);
        this.answered = true;
        out.push({ answer });
        continue;
      }
      if (this.buffer.length < HEADER_SIZE) break;
      const view = new DataView(this.buffer.buffer, this.buffer.byteOffset, HEADER_SIZE);
      const header = {
        isReply: view.getUint8(1) !== 0,
        type: view.getUint16(2),
        id: view.getUint32(4),
        errorCode: view.getUint32(8),
        totalSize: view.getUint32(12),
        dataSize: view.getUint32(16),
      };
      if (header.totalSize > MAX_TRANSACTION_BYTES || header.dataSize > header.totalSize)
        throw new ProtocolError(`a transaction of ${header.totalSize} bytes`);
      if (this.buffer.length < HEADER_SIZE + header.dataSize) break;
      const data = this.buffer.slice(HEADER_SIZE, HEADER_SIZE + header.dataSize);
      this.buffer = this.buffer.subarray(HEADER_SIZE + header.dataSize);
      if (header.dataSize === 0 && header.totalSize !== 0) continue;
      let entry = this.pending.get(header.id);
      if (!entry) {
        if (header.dataSize === header.totalSize) {
          out.push({ ...header, data });
          continue;
        }
        entry = { header, chunks: [], received: 0 };
        this.pending.set(header.id, entry);
      }
      entry.chunks.push(data);
      entry.received += data.length;
      if (entry.received > entry.header.totalSize) throw new ProtocolError('a part past its transaction');
      if (entry.received === entry.header.totalSize) {
        this.pending.delete(header.id);
        out.push({ ...entry.header, data: concat(...entry.chunks) });
      }
    }
    return out;
  }
}

export function concat(...arrays) {
  let size = 0;
  for (const a of arrays) size += a.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const a of arrays) {
    out.set(a, at);
    at += a.length;
  }
  return out;
}
