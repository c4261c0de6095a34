// Who is online: coloured initials, away and administrator marks, updated live. A user's
// menu opens a private message, an invitation to a new room, the client information, or
// (with the privilege) a disconnect.
import { userFlag } from '../protocol/ids.js';
import { priv } from '../protocol/records.js';
import { avatar, clear, dialog, h } from './dom.js';

export class UserList {
  constructor(app) {
    this.app = app;
    this.list = h('ul', { class: 'users', 'aria-label': 'Users online' });
    this.count = h('span', { class: 'count' });
    this.el = h('aside', { class: 'user-pane', 'aria-labelledby': 'users-title' },
      h('h2', { id: 'users-title' }, 'Online ', this.count), this.list);
    app.client.addEventListener('users', () => this.render());
    this.render();
  }

  render() {
    const users = [...this.app.client.users.values()].sort((a, b) => a.nick.localeCompare(b.nick));
    this.count.textContent = `(${users.length})`;
    clear(this.list);
    for (const u of users) {
      const away = (u.flags & userFlag.away) !== 0;
      const admin = (u.flags & userFlag.admin) !== 0;
      const marks = [away ? 'away' : '', admin ? 'administrator' : ''].filter(Boolean).join(', ');
      this.list.append(h('li', {},
        h('button', { type: 'button', class: `user${away ? ' away' : ''}${admin ? ' admin' : ''}`, dataset: { id: u.id },
          onclick: () => this.menu(u) },
          avatar(u.nick, { away, admin }), h('span', { class: 'nick' }, u.nick),
          marks ? h('span', { class: 'sr-only' }, `, ${marks}`) : null,
          admin ? h('span', { class: 'mark', 'aria-hidden': 'true', title: 'administrator' }, '★') : null,
          away ? h('span', { class: 'mark', 'aria-hidden': 'true', title: 'away' }, '☾') : null)));
    }
  }

  async menu(user) {
    const client = this.app.client;
    const choice = await dialog(user.nick, h('p', {}, 'What would you like to do?'), [
      { label: 'Close', value: () => null },
      { label: 'Information', value: () => 'info' },
      { label: 'Invite to a room', value: () => 'room' },
      ...(client.can(priv.disconnectUsers) ? [{ label: 'Disconnect…', value: () => 'kick' }] : []),
      { label: 'Message', primary: true, value: () => 'message' },
    ]);
    try {
      if (choice === 'message') this.app.workspace.select(1), this.app.workspace.instances[1].open(user.id);
      if (choice === 'room') {
        const room = await client.createRoom([user.id]);
        this.app.workspace.select(1);
        this.app.workspace.instances[1].openRoom(room.id);
      }
      if (choice === 'info') {
        const info = await client.clientInfo(user.id);
        await dialog(`About ${info.nick || user.nick}`, h('pre', { class: 'info' }, info.text), [{ label: 'Close', primary: true, value: () => null }]);
      }
      if (choice === 'kick') {
        const ban = h('select', { name: 'ban' }, h('option', { value: 0 }, 'Only disconnect'), h('option', { value: 1 }, 'Ban for 30 minutes'), h('option', { value: 2 }, 'Ban for good'));
        const reason = h('input', { name: 'reason', maxlength: 63 });
        const go = await dialog(`Disconnect ${user.nick}`, h('div', {}, h('label', { class: 'field' }, h('span', {}, 'Ban'), ban), h('label', { class: 'field' }, h('span', {}, 'Reason (kept with a permanent ban)'), reason)), [
          { label: 'Cancel', value: () => false },
          { label: 'Disconnect', primary: true, value: () => true },
        ]);
        if (go) await client.disconnect(user.id, { ban: Number(ban.value), reason: reason.value });
      }
    } catch (error) {
      this.app.toast(error.message, { kind: 'error' });
    }
  }
}
