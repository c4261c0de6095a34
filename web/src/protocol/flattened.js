// The flattened file (docs/flattened-file.md): "FILP" header, forks; and the resume record
// ("RFLT"). Downloads are read by a state machine fed in pieces of any size, which hands on
// only the DATA fork's bytes; uploads are produced as the header and INFO fork followed by
// the DATA fork's head, the file's bytes being sent after it as they are read.

import { encodeMacRoman } from './macroman.js';

const FILP = 0x46494c50;
const RFLT = 0x52464c54;
const INFO = 0x494e464f;
const DATA = 0x44415441;
const MWIN = 0x4d57494e;
export const HEADER_SIZE = 24;
export const FORK_HEADER_SIZE = 16;
export const MAX_FILE_SIZE = 0xffffffff; // sizes travel as 32-bit numbers

export class FlattenError extends Error {}

/** The bytes before the DATA fork's data, for an upload of `size` bytes named `name`. */
export function flattenedPrefix(name, size, { type = '????', creator = '????' } = {}) {
  const nameBytes = encodeMacRoman(name).bytes.subarray(0, 63);
  const infoLength = 74 + nameBytes.length;
  const out = new Uint8Array(HEADER_SIZE + FORK_HEADER_SIZE + infoLength + FORK_HEADER_SIZE);
  const v = new DataView(out.buffer);
  v.setUint32(0, FILP);
  v.setUint16(4, 1);
  v.setUint16(22, 2);
  let at = HEADER_SIZE;
  v.setUint32(at, INFO);
  v.setUint32(at + 12, infoLength);
  at += FORK_HEADER_SIZE;
  v.setUint32(at, MWIN);
  out.set(fourcc(type), at + 4);
  out.set(fourcc(creator), at + 8);
  v.setUint16(at + 70, nameBytes.length);
  out.set(nameBytes, at + 72);
  at += infoLength;
  v.setUint32(at, DATA);
  v.setUint32(at + 12, size);
  return out;
}

/** The total size of an upload's stream of a file of `size` bytes. */
export function flattenedSize(name, size) {
  return flattenedPrefix(name, 0).length + size;
}

function fourcc(code) {
  const bytes = new Uint8Array(4);
  for (let i = 0; i < 4; i++) bytes[i] = code.charCodeAt(i) & 0xff;
  return bytes;
}

/**
 * Reads a flattened stream: push(piece) returns the DATA fork bytes found in it (subarrays).
 * `info` holds the INFO fork's first bytes once read. Throws FlattenError on a stream that is
 * not flattened, of another version or compressed.
 */
export class FlattenedReader {
  constructor() {
    this.state = 'header';
    this.need = HEADER_SIZE;
    this.held = [];
    this.heldSize = 0;
    this.fork = 0;
    this.left = 0;
    this.info = null;
    this.dataBytes = 0;
  }

  push(piece) {
    const out = [];
    let at = 0;
    while (at < piece.length) {
      if (this.state === 'fork') {
        const n = Math.min(this.left, piece.length - at);
        const chunk = piece.subarray(at, at + n);
        if (this.fork === DATA) {
          out.push(chunk);
          this.dataBytes += n;
        } else if (this.fork === INFO && (this.info?.length ?? 0) < 592) {
          this.info = concat(this.info ?? new Uint8Array(0), chunk.subarray(0, 592 - (this.info?.length ?? 0)));
        }
        this.left -= n;
        at += n;
        if (this.left === 0) this.expect('forkHeader', FORK_HEADER_SIZE);
        continue;
      }
      const n = Math.min(this.need - this.heldSize, piece.length - at);
      this.held.push(piece.subarray(at, at + n));
      this.heldSize += n;
      at += n;
      if (this.heldSize < this.need) break;
      const head = concat(...this.held);
      const v = new DataView(head.buffer, head.byteOffset, head.byteLength);
      if (this.state === 'header') {
        if (v.getUint32(0) !== FILP) throw new FlattenError('not a flattened file');
        if (v.getUint16(4) !== 1) throw new FlattenError('a flattened file of another version');
        this.expect('forkHeader', FORK_HEADER_SIZE);
      } else {
        if (v.getUint32(4) !== 0) throw new FlattenError('a compressed fork');
        this.fork = v.getUint32(0);
        this.left = v.getUint32(12);
        if (this.left === 0) this.expect('forkHeader', FORK_HEADER_SIZE);
        else this.state = 'fork';
      }
    }
    return out;
  }

  expect(state, size) {
    this.state = state;
    this.need = size;
    this.held = [];
    this.heldSize = 0;
  }
}

/** A resume record saying `held` bytes of the DATA fork are here (58 bytes). */
export function resumeRecord(held) {
  const out = new Uint8Array(58);
  const v = new DataView(out.buffer);
  v.setUint32(0, RFLT);
  v.setUint16(4, 1);
  v.setUint16(40, 2);
  v.setUint32(42, DATA);
  v.setUint32(46, held);
  return out;
}

/** The DATA offset of a resume record, or null when it is not one. Never trusts the count. */
export function resumeOffset(record) {
  if (!record || record.length < 42) return null;
  const v = new DataView(record.buffer, record.byteOffset, record.byteLength);
  if (v.getUint32(0) !== RFLT || v.getUint16(4) !== 1) return null;
  const count = v.getUint16(40);
  for (let i = 0, at = 42; i < count && at + 16 <= record.length; i++, at += 16)
    if (v.getUint32(at) === DATA) return v.getUint32(at + 4);
  return null;
}

function concat(...arrays) {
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
