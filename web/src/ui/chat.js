// The public chat: the lines since the page opened (the last 5,000), links made clickable,
// the line's size shown against the limit before sending, new lines announced to screen
// readers without moving the page.
import { CHAT_MAX } from '../client.js';
import { encodeMacRoman } from '../protocol/macroman.js';
import { priv } from '../protocol/records.js';
import { formatTime, h, linkify } from './dom.js';

export class ChatLog {
  constructor(label) {
    this.list = h('ol', { class: 'chat-log', 'aria-label': label, tabindex: 0 });
    this.live = h('div', { class: 'sr-only', 'aria-live': 'polite', 'aria-atomic': 'false' });
    this.el = h('div', { class: 'chat-wrap' }, this.list, this.live);
    this.pending = [];
  }

  add({ text, at }) {
    this.pending.push({ text, at });
    // Many lines in one frame become one layout.
    if (!this.frame) this.frame = requestAnimationFrame(() => this.flush());
  }

  flush() {
    this.frame = 0;
    const stick = this.list.scrollTop + this.list.clientHeight >= this.list.scrollHeight - 4;
    const fragment = document.createDocumentFragment();
    for (const { text, at } of this.pending) fragment.append(h('li', {}, h('time', {}, formatTime(at)), ' ', linkify(text)));
    const last = this.pending[this.pending.length - 1];
    this.pending = [];
    this.list.append(fragment);
    while (this.list.childElementCount > 5000) this.list.firstElementChild.remove();
    if (stick) this.list.scrollTop = this.list.scrollHeight;
    if (last) this.live.textContent = last.text;
  }
}

export function chatComposer({ label, onSend, canSend }) {
  const input = h('textarea', { rows: 2, 'aria-label': label, placeholder: canSend() ? 'Type a line; Enter sends, Shift+Enter breaks the line' : 'You are not allowed to participate in chat.', disabled: !canSend(), maxlength: CHAT_MAX });
  const meter = h('span', { class: 'meter', 'aria-live': 'off' }, `0 / ${CHAT_MAX}`);
  const warn = h('span', { class: 'warn', role: 'status' });
  const update = () => {
    const { bytes, lossy } = encodeMacRoman(input.value);
    meter.textContent = `${bytes.length} / ${CHAT_MAX}`;
    meter.classList.toggle('over', bytes.length > CHAT_MAX);
    warn.textContent = lossy ? 'Some characters will arrive as "?".' : '';
  };
  const send = () => {
    const text = input.value.trim();
    if (!text || encodeMacRoman(text).bytes.length > CHAT_MAX) return;
    onSend(text);
    input.value = '';
    update();
  };
  input.addEventListener('input', update);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey) {
      e.preventDefault();
      send();
    }
  });
  const form = h('form', { class: 'composer', onsubmit: (e) => (e.preventDefault(), send()) }, input, h('div', { class: 'composer-bar' }, meter, warn, h('button', { type: 'submit', disabled: !canSend() }, 'Send')));
  return { el: form, input };
}

export class ChatPanel {
  constructor(app) {
    const client = app.client;
    this.log = new ChatLog('Public chat');
    for (const line of client.chat) this.log.add(line);
    client.addEventListener('chat', () => this.log.add(client.chat[client.chat.length - 1]));
    const composer = chatComposer({
      label: 'Chat line',
      canSend: () => client.can(priv.participateInChat),
      onSend: (text) => {
        const action = text.startsWith('/me ');
        client.sendChat(action ? text.slice(4) : text, { action });
      },
    });
    this.input = composer.input;
    this.el = h('section', { class: 'panel chat' }, h('h2', { class: 'sr-only' }, 'Public chat'), this.log.el, composer.el);
  }

  focus() {
    this.input.focus();
  }

  shown() {
    this.log.list.scrollTop = this.log.list.scrollHeight;
  }
}
