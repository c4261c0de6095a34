// The field list of a transaction's data (docs/transaction-format.md, "Field list"):
// count:u16 then entries id:u16 size:u16 bytes. Integers are 2 bytes below 65536, else 4;
// text is Mac OS Roman. A received list is trusted only as far as it is well formed.

import { decodeMacRoman, encodeMacRoman } from './macroman.js';

export const MAX_FIELD_BYTES = 65535;
export const MAX_FIELDS = 65535;

/** Builds a field list. Every add returns the builder; an empty value adds nothing. */
export class FieldWriter {
  constructor() {
    this.entries = [];
    this.lossy = false; // some text had characters Mac OS Roman lacks
  }

  bytes(id, value) {
    const data = value instanceof Uint8Array ? value : Uint8Array.from(value);
    if (data.length === 0) return this;
    if (!Number.isInteger(id) || id < 1 || id > 0xffff) throw new RangeError(`bad field id ${id}`);
    if (data.length > MAX_FIELD_BYTES) throw new RangeError(`field ${id} is over 65535 bytes`);
    if (this.entries.length >= MAX_FIELDS) throw new RangeError('too many fields');
    this.entries.push([id, data]);
    return this;
  }

  text(id, value) {
    const { bytes, lossy } = encodeMacRoman(String(value));
    this.lossy ||= lossy;
    return this.bytes(id, bytes);
  }

  int(id, value) {
    const n = Number(value);
    if (!Number.isInteger(n) || n < -0x80000000 || n > 0xffffffff)
      throw new RangeError(`field ${id}: ${value} is not a 32-bit integer`);
    if (n >= 0 && n < 0x10000) return this.bytes(id, [n >> 8, n & 0xff]);
    const u = n >>> 0;
    return this.bytes(id, [u >>> 24, (u >>> 16) & 0xff, (u >>> 8) & 0xff, u & 0xff]);
  }

  /** The encoded list. */
  encode() {
    let size = 2;
    for (const [, data] of this.entries) size += 4 + data.length;
    const out = new Uint8Array(size);
    const view = new DataView(out.buffer);
    view.setUint16(0, this.entries.length);
    let at = 2;
    for (const [id, data] of this.entries) {
      view.setUint16(at, id);
      view.setUint16(at + 2, data.length);
      out.set(data, at + 4);
      at += 4 + data.length;
    }
    return out;
  }
}

/** Reads a received field list: well-formed entries only, in order, ids may repeat. */
export class FieldReader {
  constructor(data) {
    this.data = data instanceof Uint8Array ? data : new Uint8Array(data);
    this.entries = [];
    if (this.data.length < 2) return;
    const view = new DataView(this.data.buffer, this.data.byteOffset, this.data.byteLength);
    const count = view.getUint16(0);
    let at = 2;
    for (let i = 0; i < count; i++) {
      if (at + 4 > this.data.length) break;
      const id = view.getUint16(at);
      const size = view.getUint16(at + 2);
      if (at + 4 + size > this.data.length) break;
      this.entries.push({ id, data: this.data.subarray(at + 4, at + 4 + size) });
      at += 4 + size;
    }
  }

  has(id) {
    return this.entries.some((e) => e.id === id);
  }

  /** The first field's bytes, or null. */
  raw(id) {
    const e = this.entries.find((f) => f.id === id);
    return e ? e.data : null;
  }

  /** Every field of the id, in order. */
  all(id) {
    return this.entries.filter((e) => e.id === id).map((e) => e.data);
  }

  /** Integer: 1 byte as is, 2 unsigned, 4 as 32 bits, more the first 4; else 0. */
  int(id) {
    return readInt(this.raw(id));
  }

  /** Signed 32-bit reading of a 4-byte field (2-byte fields stay unsigned). */
  signed(id) {
    const d = this.raw(id);
    if (d && d.length >= 4) return readInt(d) | 0;
    return readInt(d);
  }

  text(id) {
    const d = this.raw(id);
    return d ? decodeMacRoman(d) : '';
  }
}

export function readInt(d) {
  if (!d) return 0;
  if (d.length === 1) return d[0];
  if (d.length === 2) return (d[0] << 8) | d[1];
  if (d.length >= 4) return ((d[0] << 24) | (d[1] << 16) | (d[2] << 8) | d[3]) >>> 0;
  return 0;
}
