// The Corvane client: one logged-in session over the web door, the state the screens show
// (users, chat, private messages and rooms, the account's privileges) and the requests they
// make. Screens listen to its events; none of them speaks the protocol itself.
//
// Events (CustomEvent, detail as given):
//   users        the user list changed                       { }
//   chat         a public chat line                          { text }
//   room-chat    a line of a private room                    { room, text }
//   room         a room's members or subject changed         { room }
//   invite       an invitation to a private room             { chatId, from, nick }
//   message      a private message or a server notice        { from, nick, text, kind }
//   broadcast    a user's or the operator's broadcast         { from, nick, text }
//   access       the account's privileges changed            { }
//   queue        a waiting download's place changed          { ref, place }
//   closed       the connection ended                        { reason, shutdown }

import { FieldWriter } from './protocol/fields.js';
import { fld, tx, userFlag } from './protocol/ids.js';
import { agreedFields, complement, loginFields } from './protocol/login.js';
import { encodeMacRoman } from './protocol/macroman.js';
import { encodePath, hasPrivilege, parseArticleList, parseDate, parseFileEntry, parseNewsItem, parseUserEntry, priv } from './protocol/records.js';
import { Session } from './protocol/session.js';

export const CHAT_MAX = 8192;
export const MESSAGE_MAX = 4096;
export const HISTORY_MAX = 5000;

export class CorvaneClient extends EventTarget {
  constructor({ sessionUrl, transferUrl, downloadUrl, makeSocket } = {}) {
    super();
    this.sessionUrl = sessionUrl;
    this.transferUrl = transferUrl;
    this.downloadUrl = downloadUrl;
    this.makeSocket = makeSocket;
    this.session = null;
    this.users = new Map(); // id -> { id, icon, flags, nick }
    this.rooms = new Map(); // chatId -> { id, subject, members: Map, lines: [] }
    this.access = new Uint8Array(8);
    this.chat = [];
    this.conversations = new Map(); // user id -> [{ mine, text, at }]
    this.me = { nick: '', icon: 0, options: 0 };
    this.serverVersion = 0;
    this.agreement = null;
  }

  emit(type, detail = {}) {
    this.dispatchEvent(new CustomEvent(type, { detail }));
  }

  can(bit) {
    return hasPrivilege(this.access, bit);
  }

  // ---- Connecting ----

  /** Opens the session and sends the login; resolves with { agreement } (null: none). */
  async connect({ login, password }) {
    this.session = new Session(this.makeSocket);
    this.session.onclose = (reason) => {
      this.emit('closed', { reason, shutdown: this.shutdownText ?? null });
    };
    this.install();
    await this.session.open(this.sessionUrl);
    const agreement = new Promise((resolve) => {
      const off = this.session.on(tx.showAgreement, (f) => {
        off();
        resolve(f.int(fld.noAgreement) === 1 ? null : f.has(fld.data) ? f.text(fld.data) : null);
      });
    });
    const reply = await this.session.request(tx.login, loginFields({ login, password }));
    this.serverVersion = reply.int(fld.version);
    this.agreement = await agreement;
    return { agreement: this.agreement };
  }

  /** Accepts the agreement with a nickname: the login completes. */
  async agree({ nick, icon = 0, refuseMessages = false, refuseChats = false }) {
    this.me = { nick, icon, options: (refuseMessages ? 1 : 0) | (refuseChats ? 2 : 0) };
    const access = new Promise((resolve) => {
      const off = this.session.on(tx.userAccess, () => {
        off();
        resolve();
      });
    });
    await this.session.request(tx.agreed, agreedFields({ nick, icon, options: this.me.options }));
    await access;
    await this.refreshUsers();
  }

  close() {
    this.session?.close();
  }

  install() {
    const s = this.session;
    s.on(tx.userAccess, (f) => {
      const a = f.raw(fld.userAccess);
      this.access = a && a.length >= 8 ? a.slice(0, 8) : new Uint8Array(8);
      this.emit('access');
    });
    s.on(tx.chatMessage, (f) => {
      const text = f.text(fld.data).replace(/^\r/, '');
      const chatId = f.int(fld.chatId);
      if (chatId) {
        const room = this.rooms.get(chatId);
        if (!room) return;
        pushBounded(room.lines, { text, at: new Date() });
        this.emit('room-chat', { room, text });
      } else {
        pushBounded(this.chat, { text, at: new Date() });
        this.emit('chat', { text });
      }
    });
    s.on(tx.userChanged, (f) => {
      const id = f.int(fld.userId);
      this.users.set(id, { id, icon: f.signed(fld.userIcon), flags: f.int(fld.userFlags), nick: f.text(fld.userName) });
      this.emit('users');
    });
    s.on(tx.userLeft, (f) => {
      this.users.delete(f.int(fld.userId));
      this.emit('users');
    });
    s.on(tx.serverMessage, (f) => {
      const from = f.int(fld.userId);
      const detail = { from, nick: f.text(fld.userName), text: f.text(fld.data), kind: f.int(fld.options) };
      if (from) this.remember(from, { mine: false, text: detail.text, kind: detail.kind });
      this.emit('message', detail);
    });
    s.on(tx.userBroadcast, (f) => {
      this.emit('broadcast', { from: f.int(fld.userId), nick: f.text(fld.userName), text: f.text(fld.data) });
    });
    s.on(tx.shutdownMessage, (f) => {
      this.shutdownText = f.text(fld.data);
      this.emit('broadcast', { from: 0, nick: 'Server', text: this.shutdownText });
    });
    s.on(tx.inviteToChat, (f) => {
      this.emit('invite', { chatId: f.int(fld.chatId), from: f.int(fld.userId), nick: f.text(fld.userName) });
    });
    s.on(tx.notifyChatUserJoined, (f) => {
      const room = this.rooms.get(f.int(fld.chatId));
      if (!room) return;
      const id = f.int(fld.userId);
      room.members.set(id, { id, icon: f.signed(fld.userIcon), flags: f.int(fld.userFlags), nick: f.text(fld.userName) });
      this.emit('room', { room });
    });
    s.on(tx.notifyChatUserLeft, (f) => {
      const room = this.rooms.get(f.int(fld.chatId));
      if (!room) return;
      room.members.delete(f.int(fld.userId));
      this.emit('room', { room });
    });
    s.on(tx.notifyChatSubject, (f) => {
      const room = this.rooms.get(f.int(fld.chatId));
      if (!room) return;
      room.subject = f.text(fld.chatSubject);
      this.emit('room', { room });
    });
    s.on(tx.downloadQueueUpdate, (f) => {
      this.emit('queue', { ref: f.raw(fld.referenceNumber), place: f.int(fld.waitingCount) });
    });
  }

  remember(userId, entry) {
    if (!this.conversations.has(userId)) this.conversations.set(userId, []);
    pushBounded(this.conversations.get(userId), { ...entry, at: new Date() });
  }

  // ---- Users and chat ----

  async refreshUsers() {
    const reply = await this.session.request(tx.getUserNameList);
    this.users.clear();
    for (const d of reply.all(fld.userListEntry)) {
      const u = parseUserEntry(d);
      if (u) this.users.set(u.id, u);
    }
    this.emit('users');
  }

  myId() {
    for (const u of this.users.values()) if (u.nick === this.me.nick) return u.id;
    return 0;
  }

  /** Sends a chat line (public, or to a room); `action` for "/me" lines. */
  sendChat(text, { room = 0, action = false } = {}) {
    const w = new FieldWriter().text(fld.data, text.replace(/\n/g, '\r').slice(0, CHAT_MAX));
    if (action) w.int(fld.chatOptions, 1);
    if (room) w.int(fld.chatId, room);
    this.session.send(tx.chatSend, w);
    return w.lossy;
  }

  async sendMessage(userId, text) {
    const w = new FieldWriter().int(fld.userId, userId).int(fld.options, 1).text(fld.data, text.replace(/\n/g, '\r').slice(0, MESSAGE_MAX));
    await this.session.request(tx.sendPrivateMessage, w);
    this.remember(userId, { mine: true, text });
    return w.lossy;
  }

  async broadcast(text) {
    await this.session.request(tx.userBroadcast, new FieldWriter().text(fld.data, text.slice(0, MESSAGE_MAX)));
  }

  async setOptions({ nick = this.me.nick, icon = this.me.icon, refuseMessages, refuseChats, autoResponse = '' }) {
    const options = (refuseMessages ? 1 : 0) | (refuseChats ? 2 : 0) | (autoResponse ? 4 : 0);
    this.me = { nick, icon, options };
    const w = new FieldWriter().text(fld.userName, nick).int(fld.userIcon, icon).int(fld.options, options);
    if (autoResponse) w.text(fld.automaticResponse, autoResponse);
    this.session.send(tx.setClientUserInfo, w);
  }

  async clientInfo(userId) {
    const r = await this.session.request(tx.getClientInfoText, new FieldWriter().int(fld.userId, userId));
    return { nick: r.text(fld.userName), text: r.text(fld.data) };
  }

  async disconnect(userId, { ban = 0, reason = '' } = {}) {
    const w = new FieldWriter().int(fld.userId, userId);
    if (ban) w.int(fld.options, ban);
    if (reason) w.text(fld.data, reason.slice(0, 63));
    await this.session.request(tx.disconnectUser, w);
  }

  // ---- Private rooms ----

  async createRoom(inviteIds = []) {
    const w = new FieldWriter();
    for (const id of inviteIds) w.int(fld.userId, id);
    const r = await this.session.request(tx.inviteToNewChat, w);
    const id = r.int(fld.chatId);
    const room = { id, subject: '', members: new Map(), lines: [] };
    const me = r.int(fld.userId);
    room.members.set(me, { id: me, icon: r.signed(fld.userIcon), flags: r.int(fld.userFlags), nick: r.text(fld.userName) });
    this.rooms.set(id, room);
    this.emit('room', { room });
    return room;
  }

  invite(roomId, userIds) {
    const w = new FieldWriter().int(fld.chatId, roomId);
    for (const id of userIds) w.int(fld.userId, id);
    this.session.send(tx.inviteToChat, w);
  }

  async joinRoom(roomId) {
    const r = await this.session.request(tx.joinChat, new FieldWriter().int(fld.chatId, roomId));
    const room = { id: roomId, subject: r.text(fld.chatSubject), members: new Map(), lines: [] };
    for (const d of r.all(fld.userListEntry)) {
      const u = parseUserEntry(d);
      if (u) room.members.set(u.id, u);
    }
    this.rooms.set(roomId, room);
    this.emit('room', { room });
    return room;
  }

  declineRoom(roomId) {
    this.session.send(tx.rejectChatInvite, new FieldWriter().int(fld.chatId, roomId));
  }

  leaveRoom(roomId) {
    this.session.send(tx.leaveChat, new FieldWriter().int(fld.chatId, roomId));
    const room = this.rooms.get(roomId);
    this.rooms.delete(roomId);
    if (room) this.emit('room', { room, left: true });
  }

  setSubject(roomId, subject) {
    this.session.send(tx.setChatSubject, new FieldWriter().int(fld.chatId, roomId).text(fld.chatSubject, subject.slice(0, 255)));
  }

  // ---- Files ----

  async listFolder(path) {
    const w = new FieldWriter();
    if (path.length) w.bytes(fld.filePath, encodePath(path));
    const r = await this.session.request(tx.getFileList, w);
    return r.all(fld.fileNameWithInfo).map(parseFileEntry).filter(Boolean);
  }

  itemFields(path, name) {
    const w = new FieldWriter().text(fld.fileName, name);
    if (path.length) w.bytes(fld.filePath, encodePath(path));
    return w;
  }

  async fileInfo(path, name) {
    const r = await this.session.request(tx.getFileInfo, this.itemFields(path, name));
    return {
      name: r.text(fld.fileName),
      kind: r.text(fld.fileTypeString),
      creator: r.text(fld.fileCreatorString),
      size: r.has(fld.fileSize) ? r.int(fld.fileSize) : null,
      created: parseDate(r.raw(fld.fileCreateDate)),
      modified: parseDate(r.raw(fld.fileModifyDate)),
      comment: r.text(fld.fileComment),
    };
  }

  newFolder(path, name) {
    return this.session.request(tx.newFolder, this.itemFields(path, name));
  }

  deleteItem(path, name) {
    return this.session.request(tx.deleteFile, this.itemFields(path, name));
  }

  rename(path, name, newName) {
    return this.session.request(tx.setFileInfo, this.itemFields(path, name).text(fld.fileNewName, newName));
  }

  setComment(path, name, comment) {
    const w = this.itemFields(path, name);
    w.bytes(fld.fileComment, comment ? encodeMacRoman(comment).bytes.subarray(0, 255) : [0]);
    return this.session.request(tx.setFileInfo, w);
  }

  move(path, name, toPath) {
    return this.session.request(tx.moveFile, this.itemFields(path, name).bytes(fld.fileNewPath, encodePath(toPath)));
  }

  makeAlias(path, name, toPath) {
    return this.session.request(tx.makeFileAlias, this.itemFields(path, name).bytes(fld.fileNewPath, encodePath(toPath)));
  }

  /** Asks for a download: { ref, size, waiting }. `raw` asks for the file's own bytes. */
  async requestDownload(path, name, { raw = true, resume = null } = {}) {
    const w = this.itemFields(path, name);
    if (raw) w.int(fld.fileTransferOptions, 2);
    if (resume) w.bytes(fld.fileResumeData, resume);
    const r = await this.session.request(tx.downloadFile, w);
    return { ref: r.raw(fld.referenceNumber), size: r.int(fld.transferSize), waiting: r.int(fld.waitingCount) };
  }

  async requestFolderDownload(path, name) {
    const r = await this.session.request(tx.downloadFolder, this.itemFields(path, name));
    return { ref: r.raw(fld.referenceNumber), size: r.int(fld.transferSize), items: r.int(fld.folderItemCount), waiting: r.int(fld.waitingCount) };
  }

  /** Asks for an upload of `size` stream bytes: { ref, resume } (resume: a record, or null). */
  async requestUpload(path, name, size, { resume = false } = {}) {
    const w = new FieldWriter().text(fld.fileName, name);
    if (path.length) w.bytes(fld.filePath, encodePath(path));
    if (resume) w.int(fld.fileTransferOptions, 1);
    w.int(fld.transferSize, size);
    const r = await this.session.request(tx.uploadFile, w);
    return { ref: r.raw(fld.referenceNumber), resume: r.raw(fld.fileResumeData) };
  }

  // ---- News ----

  async newsList(path) {
    const w = new FieldWriter();
    if (path.length) w.bytes(fld.newsPath, encodePath(path));
    const r = await this.session.request(tx.newsCategoryList, w);
    return r.all(fld.newsCategoryItem).map(parseNewsItem).filter(Boolean);
  }

  async articles(path) {
    const r = await this.session.request(tx.newsArticleList, new FieldWriter().bytes(fld.newsPath, encodePath(path)));
    return parseArticleList(r.raw(fld.newsArticleList));
  }

  async article(path, id) {
    const w = new FieldWriter().bytes(fld.newsPath, encodePath(path)).int(fld.newsArticleId, id).text(fld.newsDataFlavor, 'text/plain');
    const r = await this.session.request(tx.newsArticleData, w);
    return {
      id,
      text: r.text(fld.newsArticleData).replace(/\r/g, '\n'),
      title: r.text(fld.newsArticleTitle),
      poster: r.text(fld.newsArticlePoster),
      date: parseDate(r.raw(fld.newsArticleDate)),
      prev: r.int(fld.newsPrevArticleId),
      next: r.int(fld.newsNextArticleId),
      parent: r.int(fld.newsParentArticleId),
      firstChild: r.int(fld.newsFirstChildArticleId),
    };
  }

  post(path, { parent = 0, title, text }) {
    const w = new FieldWriter()
      .bytes(fld.newsPath, encodePath(path))
      .int(fld.newsArticleId, parent)
      .text(fld.newsArticleTitle, title.slice(0, 31))
      .int(fld.newsArticleFlags, 0)
      .text(fld.newsDataFlavor, 'text/plain')
      .text(fld.newsArticleData, text.replace(/\n/g, '\r'));
    return this.session.request(tx.postNewsArticle, w);
  }

  deleteArticle(path, id, recursive) {
    const w = new FieldWriter().bytes(fld.newsPath, encodePath(path)).int(fld.newsArticleId, id).int(fld.newsRecursiveDelete, recursive ? 1 : 0);
    return this.session.request(tx.deleteNewsArticle, w);
  }

  deleteNewsItem(path) {
    return this.session.request(tx.deleteNewsItem, new FieldWriter().bytes(fld.newsPath, encodePath(path)));
  }

  createBundle(path, name) {
    const w = new FieldWriter().text(fld.fileName, name);
    if (path.length) w.bytes(fld.newsPath, encodePath(path));
    return this.session.request(tx.createNewsBundle, w);
  }

  createCategory(path, name) {
    const w = new FieldWriter().text(fld.newsCategoryName, name);
    if (path.length) w.bytes(fld.newsPath, encodePath(path));
    return this.session.request(tx.createNewsCategory, w);
  }

  // ---- Accounts ----

  async getAccount(login) {
    const r = await this.session.request(tx.getUser, new FieldWriter().text(fld.userLogin, login));
    const a = r.raw(fld.userAccess);
    return { login, name: r.text(fld.userName), hasPassword: r.has(fld.userPassword), access: a ? a.slice(0, 8) : new Uint8Array(8) };
  }

  accountFields({ login, name, password, access }) {
    const w = new FieldWriter().text(fld.userName, name).bytes(fld.userLogin, complement(encodeMacRoman(login).bytes));
    if (password !== undefined && password !== null) w.bytes(fld.userPassword, encodeMacRoman(password).bytes.subarray(0, 32));
    else w.bytes(fld.userPassword, [0]); // one zero byte: keep the stored password
    w.bytes(fld.userAccess, access);
    return w;
  }

  createAccount(account) {
    return this.session.request(tx.newUser, this.accountFields({ ...account, password: account.password ?? '' }));
  }

  updateAccount(account) {
    return this.session.request(tx.setUser, this.accountFields(account));
  }

  deleteAccount(login) {
    return this.session.request(tx.deleteUser, new FieldWriter().bytes(fld.userLogin, complement(encodeMacRoman(login).bytes)));
  }
}

function pushBounded(list, item) {
  list.push(item);
  if (list.length > HISTORY_MAX) list.splice(0, list.length - HISTORY_MAX);
}

export { priv, userFlag };
