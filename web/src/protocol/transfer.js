// The transfer connection's handshake and the folder-download dialogue
// (docs/transfer-connection.md).

import { decodeMacRoman } from './macroman.js';

export const TRANSFER_FILE = 0;
export const TRANSFER_FOLDER = 1;
export const TRANSFER_BANNER = 2;

/** The 16 bytes a transfer connection starts with. `ref` is fldReferenceNumber's 4 bytes. */
export function transferHandshake(ref, { size = 0, type = TRANSFER_FILE } = {}) {
  if (!ref || ref.length !== 4) throw new RangeError('a reference number is 4 bytes');
  const out = new Uint8Array(16);
  out.set([0x43, 0x56, 0x58, 0x46]);
  out.set(ref, 4);
  const v = new DataView(out.buffer);
  v.setUint32(8, size >>> 0);
  v.setUint16(12, type);
  return out;
}

export const ACTION_SEND = 1;
export const ACTION_RESUME = 2;
export const ACTION_NEXT = 3;

/** A folder dialogue's action: 1 send, 2 resume (with a resume record), 3 next/skip. */
export function folderAction(action, resume) {
  if (action !== ACTION_RESUME) return Uint8Array.of(0, action);
  const out = new Uint8Array(4 + resume.length);
  const v = new DataView(out.buffer);
  v.setUint16(0, ACTION_RESUME);
  v.setUint16(2, resume.length);
  out.set(resume, 4);
  return out;
}

/**
 * Parses an item header: length:u16 isFolder:u16 count:u16 pathItem*. Returns
 * { size, isFolder, path: [names] } with size the header's bytes, or null when more bytes are
 * needed. Throws on a header that lies about its items.
 */
export function parseItemHeader(bytes) {
  if (bytes.length < 2) return null;
  const v = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const length = v.getUint16(0);
  if (length < 4) throw new RangeError('an item header shorter than its fields');
  if (bytes.length < 2 + length) return null;
  const isFolder = v.getUint16(2) !== 0;
  const count = v.getUint16(4);
  const path = [];
  let at = 6;
  for (let i = 0; i < count; i++) {
    if (at + 3 > 2 + length) throw new RangeError('an item header whose path runs past it');
    const n = bytes[at + 2];
    if (at + 3 + n > 2 + length) throw new RangeError('an item header whose path runs past it');
    const name = decodeMacRoman(bytes.subarray(at + 3, at + 3 + n));
    if (name === '' || name === '.' || name === '..' || name.includes('/') || name.includes('\0'))
      throw new RangeError(`an item named "${name}"`);
    path.push(name);
    at += 3 + n;
  }
  return { size: 2 + length, isFolder, path };
}
