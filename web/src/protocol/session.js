// A control connection over the web door's WebSocket (docs/web.md: GET /session, subprotocol
// "corvane.v1"): each binary message carries bytes of the native stream, in either direction.
//
//   const s = new Session(socketFactory);
//   await s.open(url);                       // the handshake
//   const reply = await s.request(tx.login, fields);  // FieldReader, or throws ServerError
//   s.on(tx.chatMessage, (fields, t) => ...);           // transactions the server starts
//   s.onclose = (why) => ...;

import { FieldReader } from './fields.js';
import { HANDSHAKE, StreamReader, encodeTransaction } from './transaction.js';
import { fld } from './ids.js';

export const SUBPROTOCOL = 'corvane.v1';

/** An error reply: `message` is the server's own text. */
export class ServerError extends Error {
  constructor(text, transaction) {
    super(text || 'The server refused the request.');
    this.transaction = transaction;
  }
}

export class Session {
  /** `makeSocket(url, protocol)` returns a WebSocket-like object (the browser's by default). */
  constructor(makeSocket = (url, protocol) => new WebSocket(url, protocol)) {
    this.makeSocket = makeSocket;
    this.socket = null;
    this.reader = new StreamReader();
    this.nextId = 1;
    this.waiting = new Map(); // id -> { resolve, reject }
    this.handlers = new Map(); // type -> [fn]
    this.onclose = null;
    this.closed = false;
    this.bytesIn = 0;
    this.bytesOut = 0;
  }

  /** Opens the socket and does the handshake; resolves when the server accepted it. */
  open(url) {
    return new Promise((resolve, reject) => {
      const socket = this.makeSocket(url, SUBPROTOCOL);
      socket.binaryType = 'arraybuffer';
      this.socket = socket;
      let accepted = false;
      socket.onopen = () => this.write(HANDSHAKE);
      socket.onmessage = (event) => {
        if (typeof event.data === 'string') return this.fail('the server sent text');
        const bytes = new Uint8Array(event.data);
        this.bytesIn += bytes.length;
        let items;
        try {
          items = this.reader.push(bytes);
        } catch (error) {
          return this.fail(error.message);
        }
        for (const item of items) {
          if ('answer' in item) {
            if (item.answer !== 0) return this.fail('the server refused this client');
            accepted = true;
            resolve();
          } else this.dispatch(item);
        }
      };
      socket.onclose = (event) => {
        if (!accepted) reject(new Error(event.reason || 'could not connect to the server'));
        this.finish(event.reason || 'the connection closed');
      };
      socket.onerror = () => {};
    });
  }

  /** Sends a request; resolves with the reply's fields, rejects with ServerError. */
  request(type, writer) {
    if (this.closed) return Promise.reject(new Error('not connected'));
    const id = this.nextId++;
    if (this.nextId > 0xffffffff) this.nextId = 1;
    const data = writer ? writer.encode() : undefined;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.write(encodeTransaction({ type, id, data }));
    });
  }

  /** Sends a transaction that gets no reply the client waits for. */
  send(type, writer) {
    if (this.closed) return;
    const id = this.nextId++;
    this.write(encodeTransaction({ type, id, data: writer ? writer.encode() : undefined }));
  }

  on(type, fn) {
    if (!this.handlers.has(type)) this.handlers.set(type, []);
    this.handlers.get(type).push(fn);
    return () => {
      const list = this.handlers.get(type);
      list.splice(list.indexOf(fn), 1);
    };
  }

  close() {
    if (this.socket && !this.closed) this.socket.close(1000, 'bye');
    this.finish('closed by you');
  }

  write(bytes) {
    this.bytesOut += bytes.length;
    this.socket.send(bytes);
  }

  dispatch(t) {
    const fields = new FieldReader(t.data);
    if (t.isReply) {
      const w = this.waiting.get(t.id);
      if (!w) return;
      this.waiting.delete(t.id);
      if (t.errorCode !== 0) w.reject(new ServerError(fields.text(fld.errorText), t));
      else w.resolve(fields);
      return;
    }
    for (const fn of this.handlers.get(t.type) ?? []) fn(fields, t);
  }

  fail(why) {
    if (this.socket) this.socket.close(1002, 'protocol error');
    this.finish(why);
  }

  finish(why) {
    if (this.closed) return;
    this.closed = true;
    for (const w of this.waiting.values()) w.reject(new Error(why));
    this.waiting.clear();
    if (this.onclose) this.onclose(why);
  }
}
