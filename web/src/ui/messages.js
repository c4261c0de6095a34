// Private messages, one conversation per user, and private rooms: invitations to accept or
// decline, the room's members and subject, its chat, leaving it. The refuse-messages option
// is here too.
import { MESSAGE_MAX } from '../client.js';
import { priv } from '../protocol/records.js';
import { avatar, clear, confirm, formatTime, h, linkify, prompt } from './dom.js';
import { ChatLog, chatComposer } from './chat.js';

export class MessagesPanel {
  constructor(app) {
    this.app = app;
    this.client = app.client;
    this.selected = null; // { user: id } or { room: id }
    this.invites = [];
    this.nav = h('ul', { class: 'conversations', 'aria-label': 'Conversations' });
    this.view = h('div', { class: 'conversation' });
    const refuse = h('input', { type: 'checkbox', checked: (this.client.me.options & 1) !== 0, onchange: () => this.client.setOptions({ refuseMessages: refuse.checked, refuseChats: (this.client.me.options & 2) !== 0 }) });
    this.el = h('section', { class: 'panel messages' },
      h('div', { class: 'conversation-list' },
        h('h2', {}, 'Messages'),
        h('label', { class: 'check' }, refuse, ' Refuse private messages'),
        h('button', { type: 'button', onclick: () => this.newRoom() }, 'New room'),
        this.nav),
      this.view);
    this.client.addEventListener('message', (e) => {
      if (e.detail.from) this.renderNav(), this.selected?.user === e.detail.from && this.renderView();
    });
    this.client.addEventListener('room', () => (this.renderNav(), this.selected?.room && this.renderView()));
    this.client.addEventListener('room-chat', (e) => {
      if (this.selected?.room === e.detail.room.id && this.roomLog) this.roomLog.add(e.detail.room.lines[e.detail.room.lines.length - 1]);
    });
    this.client.addEventListener('users', () => this.renderNav());
    this.renderNav();
    this.renderView();
  }

  invited(invite) {
    this.invites.push(invite);
    this.renderNav();
    this.app.toast(`${invite.nick} invites you to a private room (see Messages).`);
  }

  open(userId) {
    this.selected = { user: userId };
    this.renderNav();
    this.renderView();
    this.composer?.focus();
  }

  openRoom(roomId) {
    this.selected = { room: roomId };
    this.renderNav();
    this.renderView();
  }

  async newRoom() {
    try {
      const room = await this.client.createRoom([]);
      this.openRoom(room.id);
    } catch (error) {
      this.app.toast(error.message, { kind: 'error' });
    }
  }

  renderNav() {
    clear(this.nav);
    for (const inv of this.invites) {
      this.nav.append(h('li', { class: 'invite' }, `${inv.nick} invites you to a room `,
        h('button', { type: 'button', onclick: async () => {
          this.invites = this.invites.filter((i) => i !== inv);
          try {
            await this.client.joinRoom(inv.chatId);
            this.openRoom(inv.chatId);
          } catch (error) {
            this.app.toast(error.message, { kind: 'error' });
            this.renderNav();
          }
        } }, 'Accept'),
        h('button', { type: 'button', onclick: () => {
          this.invites = this.invites.filter((i) => i !== inv);
          this.client.declineRoom(inv.chatId);
          this.renderNav();
        } }, 'Decline')));
    }
    for (const room of this.client.rooms.values()) {
      const current = this.selected?.room === room.id;
      this.nav.append(h('li', {}, h('button', { type: 'button', class: 'conv', 'aria-current': current ? 'true' : null, onclick: () => this.openRoom(room.id) },
        `Room ${room.subject ? `“${room.subject}”` : room.id} (${room.members.size})`)));
    }
    for (const [id, lines] of this.client.conversations) {
      const user = this.client.users.get(id);
      const nick = user?.nick ?? `user ${id} (gone)`;
      const current = this.selected?.user === id;
      this.nav.append(h('li', {}, h('button', { type: 'button', class: 'conv', 'aria-current': current ? 'true' : null, onclick: () => this.open(id) },
        avatar(nick), ` ${nick} (${lines.length})`)));
    }
  }

  renderView() {
    clear(this.view);
    this.roomLog = null;
    this.composer = null;
    if (!this.selected) {
      this.view.append(h('p', { class: 'hint' }, 'Choose a user in the list to send a private message, or open a room.'));
      return;
    }
    if (this.selected.user) return this.renderConversation(this.selected.user);
    return this.renderRoom(this.client.rooms.get(this.selected.room));
  }

  renderConversation(id) {
    const user = this.client.users.get(id);
    const lines = this.client.conversations.get(id) ?? [];
    const list = h('ol', { class: 'chat-log', 'aria-label': `Messages with ${user?.nick ?? id}`, tabindex: 0 },
      lines.map((l) => h('li', { class: l.mine ? 'mine' : '' }, h('time', {}, formatTime(l.at)), ' ', h('b', {}, l.mine ? 'You' : user?.nick ?? '?'), ': ', linkify(l.text))));
    const input = h('textarea', { rows: 3, maxlength: MESSAGE_MAX, 'aria-label': `Message to ${user?.nick ?? id}`, disabled: !user });
    const form = h('form', { class: 'composer', onsubmit: async (e) => {
      e.preventDefault();
      const text = input.value.trim();
      if (!text) return;
      try {
        await this.client.sendMessage(id, text);
        input.value = '';
        this.renderNav();
        this.renderView();
      } catch (error) {
        this.app.toast(error.message, { kind: 'error' });
      }
    } }, input, h('div', { class: 'composer-bar' }, h('button', { type: 'submit', disabled: !user }, 'Send')));
    this.composer = input;
    this.view.append(h('h3', {}, user ? `With ${user.nick}` : 'This user has left'), list, form);
    list.scrollTop = list.scrollHeight;
  }

  renderRoom(room) {
    if (!room) {
      this.view.append(h('p', { class: 'hint' }, 'This room is closed.'));
      return;
    }
    const members = h('ul', { class: 'members', 'aria-label': 'Members' }, [...room.members.values()].map((m) => h('li', {}, avatar(m.nick), ' ', m.nick)));
    this.roomLog = new ChatLog(`Room ${room.id}`);
    for (const line of room.lines) this.roomLog.add(line);
    const composer = chatComposer({
      label: 'Room line',
      canSend: () => this.client.can(priv.participateInChat),
      onSend: (text) => this.client.sendChat(text, { room: room.id }),
    });
    this.composer = composer.input;
    const others = [...this.client.users.values()].filter((u) => !room.members.has(u.id));
    const pick = h('select', { 'aria-label': 'User to invite' }, others.map((u) => h('option', { value: u.id }, u.nick)));
    this.view.append(
      h('h3', {}, room.subject ? `“${room.subject}”` : `Room ${room.id}`),
      h('div', { class: 'room-tools' },
        h('button', { type: 'button', onclick: async () => {
          const subject = await prompt('Subject', 'The room\'s subject', room.subject, { maxLength: 255 });
          if (subject !== null) this.client.setSubject(room.id, subject);
        } }, 'Set subject'),
        pick,
        h('button', { type: 'button', disabled: !others.length, onclick: () => this.client.invite(room.id, [Number(pick.value)]) }, 'Invite'),
        h('button', { type: 'button', onclick: async () => {
          if (await confirm('Leave the room', 'Leave this room?', 'Leave')) {
            this.client.leaveRoom(room.id);
            this.selected = null;
            this.renderNav();
            this.renderView();
          }
        } }, 'Leave')),
      members, this.roomLog.el, composer.el);
  }

  focus() {
    this.composer?.focus();
  }
}
