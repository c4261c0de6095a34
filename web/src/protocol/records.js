// Records inside fields: user-list entries, file-list entries, path items, dates, privilege
// sets, news listings and article lists. Every reader checks its bounds and stops at the first
// record that does not fit.

import { decodeMacRoman, encodeMacRoman } from './macroman.js';

const view = (d) => new DataView(d.buffer, d.byteOffset, d.byteLength);

/** fldUserListEntry: id, icon, flags, nick length, nick. */
export function parseUserEntry(d) {
  if (!d || d.length < 8) return null;
  const v = view(d);
  const n = Math.min(v.getUint16(6), d.length - 8);
  return { id: v.getUint16(0), icon: v.getInt16(2), flags: v.getUint16(4), nick: decodeMacRoman(d.subarray(8, 8 + n)) };
}

/** fldFileNameWithInfo: type, creator, size, reserved, script, name length, name. */
export function parseFileEntry(d) {
  if (!d || d.length < 20) return null;
  const v = view(d);
  const n = Math.min(v.getUint16(18), d.length - 20);
  const type = decodeMacRoman(d.subarray(0, 4));
  return {
    type,
    creator: decodeMacRoman(d.subarray(4, 8)),
    size: v.getUint32(8),
    name: decodeMacRoman(d.subarray(20, 20 + n)),
    isFolder: type === 'fldr',
    isUnattached: type === 'alis',
    isPartial: type === 'CVft',
  };
}

/** A path (count:u16 then items of ignored:u16 length:u8 name) from folder names. */
export function encodePath(names) {
  const items = names.map((name) => encodeMacRoman(name).bytes.subarray(0, 255));
  let size = 2;
  for (const i of items) size += 3 + i.length;
  const out = new Uint8Array(size);
  view(out).setUint16(0, items.length);
  let at = 2;
  for (const i of items) {
    out[at + 2] = i.length;
    out.set(i, at + 3);
    at += 3 + i.length;
  }
  return out;
}

/** The 8-byte date: year u16, milliseconds u16, seconds of the year u32. null when zero. */
export function parseDate(d) {
  if (!d || d.length < 8) return null;
  const v = view(d);
  const year = v.getUint16(0);
  if (year === 0) return null;
  const seconds = v.getUint32(4);
  const date = new Date(year, 0, 1, 0, 0, 0, 0);
  date.setSeconds(seconds);
  return date;
}

/** Privilege bit n is in byte n / 8 under the mask 0x80 >> (n % 8). */
export function hasPrivilege(access, bit) {
  if (!access || bit < 0 || bit >= 64 || access.length < 8) return false;
  return (access[bit >> 3] & (0x80 >> (bit & 7))) !== 0;
}

export function setPrivilege(access, bit, on) {
  const mask = 0x80 >> (bit & 7);
  if (on) access[bit >> 3] |= mask;
  else access[bit >> 3] &= ~mask;
}

export const priv = Object.freeze({
  deleteFiles: 0, uploadFiles: 1, downloadFiles: 2, renameFiles: 3, moveFiles: 4, createFolders: 5,
  deleteFolders: 6, renameFolders: 7, moveFolders: 8, readChat: 9, participateInChat: 10,
  createUsers: 14, deleteUsers: 15, getUser: 16, modifyUser: 17, readArticles: 20, postArticles: 21,
  disconnectUsers: 22, userIsProtected: 23, getClientInfo: 24, uploadAnywhere: 25, useAnyName: 26,
  noAgreement: 27, commentFiles: 28, commentFolders: 29, accessDropBoxes: 30, makeAliases: 31,
  broadcast: 32, deleteArticles: 33, createNewsCategories: 34, deleteNewsBundles: 35,
  createNewsBundles: 36, deleteNewsCategories: 37,
});

/** fldNewsCategoryItem: a bundle (2) or a category (3). */
export function parseNewsItem(d) {
  if (!d || d.length < 4) return null;
  const v = view(d);
  const kind = v.getUint16(0);
  const count = v.getUint16(2);
  const nameAt = kind === 3 ? 28 : 4;
  if (d.length < nameAt + 1) return null;
  const n = Math.min(d[nameAt], d.length - nameAt - 1);
  return { kind: kind === 2 ? 'bundle' : kind === 3 ? 'category' : 'other', count, name: decodeMacRoman(d.subarray(nameAt + 1, nameAt + 1 + n)) };
}

/** fldNewsArticleList: the articles in tree order, each with its depth. */
export function parseArticleList(d) {
  const articles = [];
  if (!d || d.length < 10) return articles;
  const v = view(d);
  const count = v.getUint32(4);
  let at = 8;
  const pstr = () => {
    if (at >= d.length) throw new RangeError('cut');
    const n = d[at];
    if (at + 1 + n > d.length) throw new RangeError('cut');
    const s = decodeMacRoman(d.subarray(at + 1, at + 1 + n));
    at += 1 + n;
    return s;
  };
  try {
    pstr(); // name
    pstr(); // description
    const depth = new Map();
    for (let i = 0; i < count; i++) {
      if (at + 22 > d.length) break;
      const id = v.getUint32(at);
      const date = parseDate(d.subarray(at + 4, at + 12));
      const parent = v.getUint32(at + 12);
      const flags = v.getUint32(at + 16);
      const flavors = v.getUint16(at + 20);
      at += 22;
      const title = pstr();
      const poster = pstr();
      const kinds = [];
      for (let f = 0; f < flavors; f++) {
        kinds.push(pstr());
        if (at + 2 > d.length) throw new RangeError('cut');
        at += 2;
      }
      const level = parent && depth.has(parent) ? depth.get(parent) + 1 : 0;
      depth.set(id, level);
      articles.push({ id, date, parent, flags, title, poster, flavors: kinds, depth: level });
    }
  } catch {
    // A list cut short gives the articles read so far.
  }
  return articles;
}
