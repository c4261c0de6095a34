// The administrator's tools, each shown only with its privilege: a broadcast to everybody, and
// the accounts (open one by login, create, edit privileges and password, delete).
import { priv, setPrivilege, hasPrivilege } from '../protocol/records.js';
import { clear, confirm, h } from './dom.js';

export const PRIVILEGE_NAMES = [
  [0, 'Delete files'], [1, 'Upload files'], [2, 'Download files'], [3, 'Rename files'], [4, 'Move files'],
  [5, 'Create folders'], [6, 'Delete folders'], [7, 'Rename folders'], [8, 'Move folders'], [9, 'Read chat'],
  [10, 'Send chat'], [14, 'Create accounts'], [15, 'Delete accounts'], [16, 'Read accounts'], [17, 'Modify accounts'],
  [20, 'Read articles'], [21, 'Post articles'], [22, 'Disconnect users'], [23, 'Cannot be disconnected'],
  [24, 'Get client information'], [25, 'Upload anywhere'], [26, 'Use any name'], [27, 'No agreement'],
  [28, 'Comment files'], [29, 'Comment folders'], [30, 'Access drop boxes'], [31, 'Make aliases'],
  [32, 'Broadcast'], [33, 'Delete articles'], [34, 'Create news categories'], [35, 'Delete news bundles'],
  [36, 'Create news bundles'], [37, 'Delete news categories'],
];

export class AdminPanel {
  constructor(app) {
    this.app = app;
    this.client = app.client;
    this.el = h('section', { class: 'panel admin' }, h('h2', {}, 'Administration'));
    this.render();
    this.client.addEventListener('access', () => this.render());
  }

  fail(error) {
    this.app.toast(error.message, { kind: 'error' });
  }

  render() {
    const c = this.client;
    clear(this.el);
    this.el.append(h('h2', {}, 'Administration'));
    if (c.can(priv.broadcast)) {
      const text = h('textarea', { rows: 2, maxlength: 4096, 'aria-label': 'Broadcast text' });
      this.el.append(h('form', { class: 'box', onsubmit: async (e) => {
        e.preventDefault();
        if (!text.value.trim()) return;
        try {
          await c.broadcast(text.value.trim());
          text.value = '';
          this.app.toast('Broadcast sent.');
        } catch (error) {
          this.fail(error);
        }
      } }, h('h3', {}, 'Broadcast'), text, h('button', { type: 'submit' }, 'Send to everybody')));
    }
    if ([priv.getUser, priv.createUsers, priv.modifyUser, priv.deleteUsers].some((b) => c.can(b))) {
      const login = h('input', { name: 'login', maxlength: 32, required: true, autocomplete: 'off' });
      this.editor = h('div', { class: 'account-editor' });
      this.el.append(h('div', { class: 'box' }, h('h3', {}, 'Accounts'),
        h('form', { class: 'inline', onsubmit: async (e) => {
          e.preventDefault();
          await this.open(login.value.trim());
        } }, h('label', {}, 'Login ', login),
          c.can(priv.getUser) ? h('button', { type: 'submit' }, 'Open') : null,
          c.can(priv.createUsers) ? h('button', { type: 'button', onclick: () => this.edit({ login: login.value.trim(), name: '', access: new Uint8Array(8), isNew: true }) }, 'New account') : null),
        this.editor));
    }
    if (this.el.childElementCount === 1) this.el.append(h('p', { class: 'hint' }, 'This account has no administrator privileges.'));
  }

  async open(login) {
    if (!login) return;
    try {
      this.edit(await this.client.getAccount(login));
    } catch (error) {
      this.fail(error);
    }
  }

  edit(account) {
    const c = this.client;
    clear(this.editor);
    const access = account.access.slice();
    const name = h('input', { name: 'name', maxlength: 64, value: account.name });
    const password = h('input', { name: 'password', type: 'password', maxlength: 32, autocomplete: 'new-password', placeholder: account.isNew ? 'empty: no password' : 'unchanged' });
    const boxes = h('fieldset', { class: 'privileges' }, h('legend', {}, 'Privileges'),
      PRIVILEGE_NAMES.map(([bit, label]) => h('label', { class: 'check' },
        h('input', { type: 'checkbox', checked: hasPrivilege(access, bit), onchange: (e) => setPrivilege(access, bit, e.target.checked) }), ` ${label}`)));
    const mayWrite = account.isNew ? c.can(priv.createUsers) : c.can(priv.modifyUser);
    this.editor.append(h('form', { onsubmit: async (e) => {
      e.preventDefault();
      try {
        const record = { login: account.login, name: name.value, access, password: password.value || (account.isNew ? '' : null) };
        if (account.isNew) await c.createAccount(record);
        else await c.updateAccount(record);
        this.app.toast(account.isNew ? `Account ${account.login} created.` : `Account ${account.login} saved.`);
        if (account.isNew) this.open(account.login);
      } catch (error) {
        this.fail(error);
      }
    } },
      h('h4', {}, account.isNew ? `New account “${account.login}”` : `Account “${account.login}”`),
      h('label', { class: 'field' }, h('span', {}, 'Name'), name),
      h('label', { class: 'field' }, h('span', {}, 'Password'), password),
      boxes,
      h('div', { class: 'buttons' },
        mayWrite ? h('button', { type: 'submit', class: 'primary' }, account.isNew ? 'Create' : 'Save') : null,
        !account.isNew && c.can(priv.deleteUsers) ? h('button', { type: 'button', onclick: async () => {
          if (!(await confirm('Delete account', `Delete the account “${account.login}”?`, 'Delete'))) return;
          try {
            await c.deleteAccount(account.login);
            clear(this.editor);
            this.app.toast(`Account ${account.login} deleted.`);
          } catch (error) {
            this.fail(error);
          }
        } }, 'Delete') : null)));
  }
}
