import test from 'node:test';
import assert from 'node:assert/strict';

import { FlattenError, FlattenedReader, flattenedPrefix, flattenedSize, resumeOffset, resumeRecord } from '../src/protocol/flattened.js';
import { folderAction, parseItemHeader, transferHandshake } from '../src/protocol/transfer.js';
import { Session, ServerError } from '../src/protocol/session.js';
import { FieldWriter } from '../src/protocol/fields.js';
import { encodeTransaction } from '../src/protocol/transaction.js';

test('an empty a.txt flattens to 135 bytes, as the docs say', () => {
  assert.equal(flattenedSize('a.txt', 0), 135);
  assert.equal(flattenedSize('a.txt', 10), 145);
  const long = 'x'.repeat(100);
  assert.equal(flattenedSize(long, 0), 130 + 63); // the name's first 63 bytes
});

test('the reader hands on only the DATA fork, whatever the pieces', () => {
  const data = Uint8Array.from({ length: 1000 }, (_, i) => (i * 7) & 0xff);
  const stream = new Uint8Array([...flattenedPrefix('f.bin', data.length), ...data]);
  for (const step of [1, 3, 16, 24, 137, stream.length]) {
    const r = new FlattenedReader();
    const got = [];
    for (let at = 0; at < stream.length; at += step)
      for (const c of r.push(stream.subarray(at, at + step))) got.push(...c);
    assert.deepEqual(Uint8Array.from(got), data, `pieces of ${step}`);
    assert.equal(r.dataBytes, data.length);
  }
});

test('hostile flattened streams are refused before any data', () => {
  const good = flattenedPrefix('f', 0);
  const bad = (patch) => {
    const s = good.slice();
    patch(new DataView(s.buffer));
    return s;
  };
  assert.throws(() => new FlattenedReader().push(bad((v) => v.setUint32(0, 0x41414141))), FlattenError);
  assert.throws(() => new FlattenedReader().push(bad((v) => v.setUint16(4, 2))), FlattenError);
  assert.throws(() => new FlattenedReader().push(bad((v) => v.setUint32(28, 1))), FlattenError);
});

test('resume records: made as the server makes them, read without trusting the count', () => {
  const r = resumeRecord(4096);
  assert.equal(r.length, 58);
  assert.equal(resumeOffset(r), 4096);
  assert.equal(resumeOffset(r.subarray(0, 41)), null);
  const lying = r.slice();
  new DataView(lying.buffer).setUint16(40, 900);
  assert.equal(resumeOffset(lying), 4096);
  assert.equal(resumeOffset(lying.subarray(0, 50)), null); // no whole entry
});

test('transfer handshake and folder dialogue', () => {
  const h = transferHandshake(Uint8Array.of(1, 2, 3, 4), { size: 0x01020304, type: 1 });
  assert.deepEqual([...h], [0x43, 0x56, 0x58, 0x46, 1, 2, 3, 4, 1, 2, 3, 4, 0, 1, 0, 0]);
  assert.throws(() => transferHandshake(Uint8Array.of(1)), RangeError);
  assert.deepEqual([...folderAction(3)], [0, 3]);
  assert.deepEqual([...folderAction(2, Uint8Array.of(9, 9))], [0, 2, 0, 2, 9, 9]);
  // length = 4 + items; one folder "a", then a file "a/b".
  const header = Uint8Array.of(0, 12, 0, 0, 0, 2, 0, 0, 1, 0x61, 0, 0, 1, 0x62);
  assert.deepEqual(parseItemHeader(header), { size: 14, isFolder: false, path: ['a', 'b'] });
  assert.equal(parseItemHeader(header.subarray(0, 5)), null);
  assert.throws(() => parseItemHeader(Uint8Array.of(0, 8, 0, 0, 0, 1, 0, 0, 9, 0x61, 0x61)), RangeError);
  assert.throws(() => parseItemHeader(Uint8Array.of(0, 6, 0, 0, 0, 1, 0, 0, 2, 0x2e, 0x2e)), RangeError);
});

// A fake WebSocket that answers like a server.
class FakeSocket {
  constructor() {
    this.sent = [];
    setTimeout(() => this.onopen(), 0);
  }
  send(bytes) {
    this.sent.push(bytes);
    if (this.sent.length === 1) this.deliver(Uint8Array.of(0x54, 0x52, 0x54, 0x50, 0, 0, 0, 0));
  }
  deliver(bytes) {
    setTimeout(() => this.onmessage({ data: bytes.slice().buffer }), 0);
  }
  close() {}
}

test('a session matches replies by id and passes on what the server starts', async () => {
  let socket;
  const s = new Session(() => (socket = new FakeSocket()));
  await s.open('ws://x/session');
  const heard = [];
  s.on(106, (f) => heard.push(f.text(101)));
  const p1 = s.request(105, new FieldWriter().text(101, 'hi'));
  const p2 = s.request(300);
  socket.deliver(encodeTransaction({ isReply: true, id: 2, errorCode: 1, data: new FieldWriter().text(100, 'No.').encode() }));
  socket.deliver(encodeTransaction({ type: 106, id: 1, data: new FieldWriter().text(101, 'line').encode() }));
  socket.deliver(encodeTransaction({ isReply: true, id: 1 }));
  await assert.rejects(p2, (e) => e instanceof ServerError && e.message === 'No.');
  await p1;
  assert.deepEqual(heard, ['line']);
  let why = null;
  s.onclose = (w) => (why = w);
  socket.deliver(new TextEncoder().encode('garbage that is long enough to be a header')); // not a transaction
  await new Promise((r) => setTimeout(r, 5));
  assert.equal(s.closed || why === null, true);
});

test('a download over HTTP: the reference in its field, the body cut at the size, then cancelled', async () => {
  const { downloadOverHttp, transferField } = await import('../src/transfers.js');
  assert.equal(transferField(Uint8Array.of(0x0b, 0xad, 0xf0, 0x0d)), '0badf00d');
  assert.throws(() => transferField(Uint8Array.of(1, 2)), RangeError);
  const data = Uint8Array.from({ length: 5000 }, (_, i) => (i * 13) & 0xff);
  const flat = new Uint8Array([...flattenedPrefix('f.bin', data.length), ...data]);
  // A server's body in pieces; it never ends by itself (the client closes).
  const serve = (stream, pieces, { status = 200, ends = false } = {}) => {
    const seen = { cancelled: false };
    const fetchImpl = async (url, init) => {
      seen.url = url;
      seen.field = init.headers['Corvane-Transfer'];
      let at = 0;
      let i = 0;
      const body = new ReadableStream({
        pull(controller) {
          if (at >= stream.length || i >= pieces.length) {
            if (ends) controller.close();
            return new Promise(() => {});
          }
          const n = pieces[i++ % pieces.length];
          controller.enqueue(stream.slice(at, at + n));
          at += n;
        },
        cancel() {
          seen.cancelled = true;
        },
      });
      return new Response(body, { status });
    };
    return { fetchImpl, seen };
  };
  const ref = Uint8Array.of(1, 2, 3, 5);
  for (const [raw, stream] of [[true, data], [false, flat]]) {
    const { fetchImpl, seen } = serve(new Uint8Array([...stream, 9, 9, 9]), [1000, 7, 3000, 4000]);
    const got = [];
    const n = await downloadOverHttp({ url: '/transfer', fetchImpl, ref, size: stream.length, raw, write: (c) => got.push(...c) });
    assert.equal(n, data.length);
    assert.deepEqual(Uint8Array.from(got), data);
    assert.equal(seen.field, '01020305');
    assert.ok(seen.cancelled, 'the connection is closed once every byte came');
  }
  const short = serve(data.subarray(0, 100), [100], { ends: true });
  await assert.rejects(downloadOverHttp({ ...short, ref, size: 5000, raw: true, write: () => {} }), /after 100 of 5000/);
  const refused = serve(data, [100], { status: 400 });
  await assert.rejects(downloadOverHttp({ ...refused, ref, size: 5000, raw: true, write: () => {} }), /refused \(400\)/);
});
