// The browser's protocol code against the wire formats of docs/transaction-format.md, and
// against the hostile input a server (or a man in the middle) could send.
import test from 'node:test';
import assert from 'node:assert/strict';

import { decodeMacRoman, encodeMacRoman, fitsMacRoman } from '../src/protocol/macroman.js';
import { FieldReader, FieldWriter, readInt } from '../src/protocol/fields.js';
import { ProtocolError, StreamReader, encodeTransaction, HANDSHAKE } from '../src/protocol/transaction.js';
import { fld, tx } from '../src/protocol/ids.js';
import { loginFields } from '../src/protocol/login.js';

const hex = (s) => Uint8Array.from(s.replace(/\s+/g, '').match(/../g).map((b) => parseInt(b, 16)));

test('Mac OS Roman: every byte round-trips, and the table edges', () => {
  const all = Uint8Array.from({ length: 256 }, (_, i) => i);
  const back = encodeMacRoman(decodeMacRoman(all));
  assert.equal(back.lossy, false);
  assert.deepEqual(back.bytes, all);
  const cases = [
    ['café', [0x63, 0x61, 0x66, 0x8e]],
    ['“admin”', [0xd2, 0x61, 0x64, 0x6d, 0x69, 0x6e, 0xd3]],
    ['€', [0xdb]],
    ['Å ç ù', [0x81, 0x20, 0x8d, 0x20, 0x9d]],
    ['e\u0301', [0x8e]], // decomposed é
    ['\u2206', [0xc6]],
  ];
  for (const [text, bytes] of cases) {
    const e = encodeMacRoman(text);
    assert.deepEqual([...e.bytes], bytes, text);
    assert.equal(e.lossy, false, text);
  }
  const lossy = encodeMacRoman('日本 ok');
  assert.equal(lossy.lossy, true);
  assert.deepEqual([...lossy.bytes], [0x3f, 0x3f, 0x20, 0x6f, 0x6b]);
  assert.equal(fitsMacRoman('plain'), true);
  assert.equal(fitsMacRoman('🙂'), false);
});

test('the worked examples: txUserLeft and an error reply', () => {
  const left = encodeTransaction({ type: tx.userLeft, id: 1, data: new FieldWriter().int(fld.userId, 5).encode() });
  assert.deepEqual(left, hex('00 00 01 2E 00 00 00 01 00 00 00 00 00 00 00 08 00 00 00 08 00 01 00 67 00 02 00 05'));

  const reader = new StreamReader();
  assert.deepEqual(reader.push(hex('54 52 54 50 00 00 00 00')), [{ answer: 0 }]);
  const text = 'Unknown transaction type!';
  const error = hex('00 01 00 00 00 00 00 07 00 00 00 01 00 00 00 1F 00 00 00 1F 00 01 00 64 00 19');
  const all = new Uint8Array([...error, ...new TextEncoder().encode(text)]);
  // Any split of the stream gives the same transaction.
  for (let cut = 1; cut < all.length; cut += 7) {
    const r = new StreamReader();
    r.push(hex('54 52 54 50 00 00 00 00'));
    const got = [...r.push(all.subarray(0, cut)), ...r.push(all.subarray(cut))];
    assert.equal(got.length, 1);
    assert.equal(got[0].isReply, true);
    assert.equal(got[0].id, 7);
    assert.equal(got[0].errorCode, 1);
    assert.equal(new FieldReader(got[0].data).text(fld.errorText), text);
  }
  assert.deepEqual([...HANDSHAKE.subarray(0, 8)], [...new TextEncoder().encode('TRTPCRVN')]);
});

test('parts of one id are joined; empty parts carry nothing', () => {
  const r = new StreamReader();
  r.push(hex('54525450 00000000'));
  const part = (size, bytes) =>
    new Uint8Array([...hex(`00 00 00 6A 00 00 00 09 00 00 00 00 00 00 00 06 ${size}`), ...bytes]);
  assert.deepEqual(r.push(part('00 00 00 02', [0, 1])), []);
  assert.deepEqual(r.push(part('00 00 00 00', [])), []);
  const done = r.push(part('00 00 00 04', [0, 0x65, 0, 0]));
  assert.equal(done.length, 1);
  assert.equal(done[0].type, tx.chatMessage);
  assert.deepEqual([...done[0].data], [0, 1, 0, 0x65, 0, 0]);
});

test('hostile streams: not this protocol, a huge size, a part past its total', () => {
  assert.throws(() => new StreamReader().push(new TextEncoder().encode('HTTP/1.1 200')), ProtocolError);
  const r = new StreamReader();
  r.push(hex('54525450 00000000'));
  assert.throws(() => r.push(hex('00 00 00 6A 00 00 00 01 00 00 00 00 FF FF FF FF 00 00 00 01')), ProtocolError);
  const s = new StreamReader();
  s.push(hex('54525450 00000000'));
  assert.throws(() => s.push(hex('00 00 00 6A 00 00 00 01 00 00 00 00 00 00 00 01 00 00 00 02 00 00')), ProtocolError);
});

test('a field list that lies is read only as far as it is well formed', () => {
  const table = [
    ['count larger than the entries', '00 05 00 65 00 01 41', [[101, [0x41]]]],
    ['an entry cut short', '00 02 00 65 00 01 41 00 66 00 09 42', [[101, [0x41]]]],
    ['a half head', '00 02 00 65 00 01 41 00 66', [[101, [0x41]]]],
    ['nothing at all', '', []],
    ['one byte', '00', []],
  ];
  for (const [what, bytes, want] of table) {
    const r = new FieldReader(hex(bytes || '00 00').subarray(0, bytes ? undefined : 0));
    assert.deepEqual(r.entries.map((e) => [e.id, [...e.data]]), want, what);
  }
});

test('integers as the docs read them', () => {
  const cases = [
    [[], 0], [[7], 7], [[1, 2], 258], [[1, 2, 3], 0], [[0xff, 0xff, 0xff, 0xff], 0xffffffff], [[0, 0, 1, 0, 9], 256],
  ];
  for (const [bytes, value] of cases) assert.equal(readInt(Uint8Array.from(bytes)), value, String(bytes));
  const w = new FieldWriter().int(1, 65535).int(2, 65536).int(3, -1);
  const r = new FieldReader(w.encode());
  assert.equal(r.raw(1).length, 2);
  assert.equal(r.raw(2).length, 4);
  assert.equal(r.signed(3), -1);
  assert.throws(() => new FieldWriter().int(1, 2 ** 33), RangeError);
  assert.throws(() => new FieldWriter().bytes(1, new Uint8Array(65536)), RangeError);
  assert.equal(new FieldWriter().text(5, '').encode().length, 2); // an empty value adds nothing
});

test('the login complements the login only', () => {
  const r = new FieldReader(loginFields({ login: 'Ab', password: 'pw' }).encode());
  assert.deepEqual([...r.raw(fld.userLogin)], [255 - 0x41, 255 - 0x62]);
  assert.equal(r.text(fld.userPassword), 'pw');
  assert.equal(r.int(fld.version), 151);
  assert.equal(new FieldReader(loginFields({}).encode()).has(fld.userLogin), false);
});

import { encodePath, hasPrivilege, parseArticleList, parseDate, parseFileEntry, parseNewsItem, parseUserEntry, setPrivilege } from '../src/protocol/records.js';

test('records: the docs example path, user and file entries, privileges', () => {
  assert.deepEqual(encodePath(['Docs', 'x']), hex('00 02 00 00 04 44 6F 63 73 00 00 01 78'));
  assert.deepEqual(parseUserEntry(hex('00 05 00 80 00 02 00 03 62 6F 62')), { id: 5, icon: 128, flags: 2, nick: 'bob' });
  assert.equal(parseUserEntry(hex('00 05 00 80 00 02 00 FF 62')).nick, 'b'); // a length that lies
  assert.equal(parseUserEntry(hex('00 05')), null);
  const file = parseFileEntry(hex('66 6C 64 72 00 00 00 00 00 00 00 07 00 00 00 00 00 00 00 04 44 6F 63 73'));
  assert.equal(file.isFolder, true);
  assert.equal(file.size, 7);
  assert.equal(file.name, 'Docs');
  const access = new Uint8Array(8);
  setPrivilege(access, 2, true);
  setPrivilege(access, 32, true);
  assert.deepEqual([...access], [0x20, 0, 0, 0, 0x80, 0, 0, 0]);
  assert.equal(hasPrivilege(access, 2), true);
  assert.equal(hasPrivilege(access, 3), false);
  assert.equal(hasPrivilege(access.subarray(0, 4), 2), false);
  assert.equal(parseDate(hex('00 00 00 00 00 00 00 00')), null);
  assert.equal(parseDate(hex('07 E3 00 00 00 01 51 80')).getDate(), 2); // 2019, one day in
  assert.deepEqual(parseNewsItem(hex('00 02 00 03 04 4E 65 77 73 00')), { kind: 'bundle', count: 3, name: 'News' });
});

test('an article list: tree order and depth, a list that lies stops where it breaks', () => {
  const article = (id, parent, title) => [
    ...hex(`00 00 00 ${id.toString(16).padStart(2, '0')}`), ...new Array(8).fill(0),
    ...hex(`00 00 00 ${parent.toString(16).padStart(2, '0')}`), 0, 0, 0, 0, 0, 1,
    title.length, ...new TextEncoder().encode(title), 1, 0x62,
    10, ...new TextEncoder().encode('text/plain'), 0, 5,
  ];
  const list = Uint8Array.from([0, 0, 0, 0, 0, 0, 0, 3, 0, 0, ...article(1, 0, 'A'), ...article(2, 1, 'Re'), ...article(3, 0, 'B')]);
  const got = parseArticleList(list);
  assert.deepEqual(got.map((a) => [a.id, a.depth, a.title, a.poster, a.flavors[0]]), [[1, 0, 'A', 'b', 'text/plain'], [2, 1, 'Re', 'b', 'text/plain'], [3, 0, 'B', 'b', 'text/plain']]);
  const lying = list.slice();
  lying[7] = 200;
  assert.equal(parseArticleList(lying).length, 3);
  assert.equal(parseArticleList(list.subarray(0, list.length - 4)).length, 2);
  assert.deepEqual(parseArticleList(new Uint8Array(10)), []);
});
