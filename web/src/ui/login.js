// Connect and log in: an account (login and password) or the guest account (both empty), a
// nickname and an icon; the server's refusal is shown as its own text.
import { fitsMacRoman } from '../protocol/macroman.js';
import { h } from './dom.js';

export class LoginScreen {
  constructor({ message, onLogin }) {
    const saved = JSON.parse(localStorage.getItem('corvane.login') ?? '{}');
    this.error = h('p', { class: 'error', role: 'alert', id: 'login-error' }, message);
    const field = (label, attrs) => {
      const input = h('input', { ...attrs, 'aria-describedby': 'login-error' });
      return [input, h('label', { class: 'field' }, h('span', {}, label), input)];
    };
    const [login, loginField] = field('Login (empty for guest)', { name: 'login', autocomplete: 'username', maxlength: 32, value: saved.login ?? '' });
    const [password, passwordField] = field('Password', { name: 'password', type: 'password', autocomplete: 'current-password', maxlength: 32 });
    const [nick, nickField] = field('Nickname', { name: 'nick', required: true, maxlength: 31, value: saved.nick ?? '', autocomplete: 'nickname' });
    const icon = h('input', { name: 'icon', type: 'number', min: 0, max: 32767, value: saved.icon ?? 0 });
    const refuse = h('input', { type: 'checkbox', name: 'refuse' });
    this.submit = h('button', { type: 'submit', class: 'primary' }, 'Connect');
    this.nick = nick;
    this.el = h('section', { class: 'login', 'aria-labelledby': 'login-title' },
      h('h1', { id: 'login-title' }, 'Corvane'),
      h('p', { class: 'lead' }, 'Join this community from your browser.'),
      h('form', { onsubmit: async (e) => {
        e.preventDefault();
        if (![login.value, password.value, nick.value].every(fitsMacRoman)) {
          this.error.textContent = 'Some characters cannot be sent to this server; they would arrive as "?".';
        }
        this.submit.disabled = true;
        this.submit.textContent = 'Connecting…';
        try {
          localStorage.setItem('corvane.login', JSON.stringify({ login: login.value, nick: nick.value, icon: icon.value }));
          await onLogin({ login: login.value.trim(), password: password.value, nick: nick.value.trim(), icon: Number(icon.value) || 0, refuseMessages: refuse.checked });
        } catch (error) {
          this.error.textContent = error.message;
          this.submit.disabled = false;
          this.submit.textContent = 'Connect';
          login.focus();
        }
      } },
      loginField, passwordField, nickField,
      h('label', { class: 'field' }, h('span', {}, 'Icon number'), icon),
      h('label', { class: 'check' }, refuse, ' Refuse private messages'),
      this.error,
      this.submit));
  }

  focus() {
    this.el.querySelector('input[name=login]').focus();
  }
}
