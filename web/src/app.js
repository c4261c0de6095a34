// The page: the login screen, then the workspace (the user list beside the tabs Chat,
// Messages, Files, News and Admin). A dropped connection is shown and logs in again with
// growing waits, rejoining the public chat.

import { CorvaneClient } from './client.js';
import { priv } from './protocol/records.js';
import { append, clear, dialog, h } from './ui/dom.js';
import { LoginScreen } from './ui/login.js';
import { UserList } from './ui/users.js';
import { ChatPanel } from './ui/chat.js';
import { MessagesPanel } from './ui/messages.js';
import { FilesPanel } from './ui/files.js';
import { NewsPanel } from './ui/news.js';
import { AdminPanel } from './ui/admin.js';
import { showHelp } from './ui/help.js';

export class App {
  constructor(root, { base = location } = {}) {
    this.root = root;
    const secure = base.protocol === 'https:';
    this.urls = {
      session: `${secure ? 'wss' : 'ws'}://${base.host}/session`,
      transfer: `${secure ? 'wss' : 'ws'}://${base.host}/transfer`,
      download: `${secure ? 'https' : 'http'}://${base.host}/transfer`,
    };
    this.client = null;
    this.credentials = null;
    this.retry = 0;
    this.status = h('p', { class: 'status', role: 'status', 'aria-live': 'polite' });
    this.toasts = h('div', { class: 'toasts', role: 'log', 'aria-live': 'polite', 'aria-label': 'Notices' });
    document.body.append(this.toasts);
    document.addEventListener('keydown', (e) => this.shortcut(e));
    this.showLogin();
  }

  toast(text, { kind = 'info' } = {}) {
    const t = h('div', { class: `toast ${kind}` }, text);
    this.toasts.append(t);
    setTimeout(() => t.remove(), kind === 'error' ? 9000 : 5000);
  }

  showLogin(message = '') {
    clear(this.root);
    this.workspace = null;
    const screen = new LoginScreen({
      message,
      onLogin: (credentials) => this.login(credentials),
    });
    this.root.append(screen.el);
    screen.focus();
  }

  newClient() {
    const client = new CorvaneClient({ sessionUrl: this.urls.session, transferUrl: this.urls.transfer, downloadUrl: this.urls.download });
    client.addEventListener('closed', (e) => this.closed(client, e.detail));
    return client;
  }

  async login(credentials) {
    const client = this.newClient();
    const { agreement } = await client.connect(credentials);
    if (agreement !== null) {
      const accepted = await dialog('Agreement', h('pre', { class: 'agreement', tabindex: 0 }, agreement), [
        { label: 'Disagree', value: () => false },
        { label: 'Agree', primary: true, value: () => true },
      ]);
      if (!accepted) {
        client.close();
        throw new Error('You must accept the agreement to use this server.');
      }
    }
    await client.agree(credentials);
    this.client = client;
    this.credentials = credentials;
    this.retry = 0;
    this.showWorkspace();
  }

  closed(client, { reason, shutdown }) {
    if (client !== this.client) return;
    this.client = null;
    if (!this.workspace) return;
    const text = shutdown ? `The server is shutting down: ${shutdown}` : `Disconnected: ${reason}.`;
    this.workspace.banner(text, () => this.reconnect(true));
    if (!this.stopped) this.scheduleReconnect();
  }

  scheduleReconnect() {
    const wait = Math.min(60000, 2000 * 2 ** this.retry++);
    this.workspace?.banner(`Disconnected. Trying again in ${Math.round(wait / 1000)} s.`, () => this.reconnect(true));
    clearTimeout(this.retryTimer);
    this.retryTimer = setTimeout(() => this.reconnect(false), wait);
  }

  async reconnect(now) {
    clearTimeout(this.retryTimer);
    if (this.client || !this.credentials) return;
    try {
      const client = this.newClient();
      await client.connect(this.credentials);
      await client.agree(this.credentials);
      this.client = client;
      this.retry = 0;
      this.showWorkspace();
      this.toast('Connected again.');
    } catch (error) {
      if (now) this.toast(error.message, { kind: 'error' });
      this.scheduleReconnect();
    }
  }

  showWorkspace() {
    clear(this.root);
    this.workspace = new Workspace(this);
    this.root.append(this.workspace.el);
    this.workspace.focus();
  }

  shortcut(e) {
    const typing = /^(INPUT|TEXTAREA|SELECT)$/.test(e.target.tagName) || e.target.isContentEditable;
    if (e.key === '?' && !typing && !e.ctrlKey && !e.metaKey) {
      e.preventDefault();
      showHelp();
      return;
    }
    if (this.workspace && e.altKey && /^[1-5]$/.test(e.key)) {
      e.preventDefault();
      this.workspace.select(Number(e.key) - 1);
    }
  }
}

class Workspace {
  constructor(app) {
    this.app = app;
    const client = app.client;
    this.noticeBar = h('div', { class: 'banner', role: 'alert', hidden: true });
    const users = new UserList(app);
    this.panels = [
      { name: 'Chat', make: () => new ChatPanel(app) },
      { name: 'Messages', make: () => new MessagesPanel(app) },
      { name: 'Files', make: () => new FilesPanel(app) },
      { name: 'News', make: () => new NewsPanel(app) },
      {
        name: 'Admin',
        make: () => new AdminPanel(app),
        allowed: () => [priv.broadcast, priv.disconnectUsers, priv.createUsers, priv.getUser, priv.modifyUser, priv.deleteUsers].some((b) => client.can(b)),
      },
    ];
    this.instances = this.panels.map((p) => p.make());
    this.tabs = h('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Sections' });
    this.body = h('div', { class: 'panel-area' });
    this.el = h('div', { class: 'workspace' },
      h('header', { class: 'top' },
        h('h1', {}, 'Corvane'),
        h('span', { class: 'me' }, h('span', { class: 'me-label' }, 'Signed in as '), app.credentials?.login || 'guest'),
        h('button', { type: 'button', class: 'link', onclick: () => showHelp(), 'aria-keyshortcuts': '?' }, 'Keys (?)'),
        h('button', { type: 'button', onclick: () => this.logout() }, 'Log out')),
      this.noticeBar,
      h('div', { class: 'columns' }, users.el, h('div', { class: 'main-column' }, this.tabs, this.body)));
    client.addEventListener('access', () => this.renderTabs());
    client.addEventListener('broadcast', (e) => app.toast(`${e.detail.nick || 'Broadcast'}: ${e.detail.text}`));
    client.addEventListener('invite', (e) => this.instances[1].invited(e.detail));
    client.addEventListener('message', (e) => {
      if (e.detail.from && this.current !== 1) app.toast(`Message from ${e.detail.nick}: ${e.detail.text}`);
      if (!e.detail.from) app.toast(e.detail.text);
    });
    this.current = 0;
    this.renderTabs();
    this.select(0);
  }

  renderTabs() {
    clear(this.tabs);
    this.panels.forEach((p, i) => {
      if (p.allowed && !p.allowed()) return;
      this.tabs.append(h('button', {
        type: 'button', role: 'tab', id: `tab-${i}`, 'aria-selected': String(i === this.current),
        'aria-controls': `panel-${i}`, tabindex: i === this.current ? 0 : -1, 'aria-keyshortcuts': `Alt+${i + 1}`,
        onclick: () => this.select(i),
        onkeydown: (e) => {
          if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
          const buttons = [...this.tabs.children];
          const at = buttons.indexOf(e.target);
          const next = buttons[(at + (e.key === 'ArrowRight' ? 1 : buttons.length - 1)) % buttons.length];
          next.click();
          next.focus();
        },
      }, p.name));
    });
  }

  select(i) {
    const p = this.panels[i];
    if (!p || (p.allowed && !p.allowed())) return;
    this.current = i;
    this.renderTabs();
    clear(this.body);
    const panel = this.instances[i];
    panel.el.id = `panel-${i}`;
    panel.el.setAttribute('role', 'tabpanel');
    panel.el.setAttribute('aria-labelledby', `tab-${i}`);
    this.body.append(panel.el);
    panel.shown?.();
  }

  banner(text, onRetry) {
    clear(this.noticeBar);
    append(this.noticeBar, [text, ' ', h('button', { type: 'button', onclick: onRetry }, 'Reconnect now')]);
    this.noticeBar.hidden = false;
  }

  focus() {
    this.instances[this.current].focus?.();
  }

  logout() {
    this.app.stopped = true;
    this.app.credentials = null;
    const client = this.app.client;
    this.app.client = null;
    client?.close();
    this.app.stopped = false;
    this.app.showLogin();
  }
}
