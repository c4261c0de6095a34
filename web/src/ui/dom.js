// Building the page: elements are made with h(), whose strings always become text nodes, so
// nothing from the wire is ever parsed as HTML.

export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') el.addEventListener(key.slice(2), value);
    else if (key === 'class') el.className = value;
    else if (key === 'dataset') Object.assign(el.dataset, value);
    else if (key in el && typeof value !== 'string') el[key] = value;
    else el.setAttribute(key, value === true ? '' : String(value));
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

const URL_RE = /\bhttps?:\/\/[^\s<>"'`]+[^\s<>"'`.,;:!?)\]]/g;

/** Text with its http(s) addresses as links that open apart from this page. */
export function linkify(text) {
  const out = [];
  let at = 0;
  for (const m of text.matchAll(URL_RE)) {
    let href;
    try {
      href = new URL(m[0]);
    } catch {
      continue;
    }
    if (href.protocol !== 'http:' && href.protocol !== 'https:') continue;
    out.push(text.slice(at, m.index));
    out.push(h('a', { href: href.href, target: '_blank', rel: 'noopener noreferrer nofollow' }, m[0]));
    at = m.index + m[0].length;
  }
  out.push(text.slice(at));
  return out.filter((x) => x !== '');
}

/** A coloured circle with a user's initials, the same colour for the same name. */
export function avatar(nick, { away = false, admin = false } = {}) {
  let hash = 0;
  for (const ch of nick) hash = (hash * 31 + ch.codePointAt(0)) >>> 0;
  const initials = nick.trim().split(/\s+/).map((w) => [...w][0] ?? '').join('').slice(0, 2).toUpperCase() || '?';
  return h('span', { class: `avatar${away ? ' away' : ''}${admin ? ' admin' : ''}`, style: `--hue:${hash % 360}`, 'aria-hidden': 'true' }, initials);
}

export function formatSize(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let n = bytes / 1024;
  let u = 0;
  while (n >= 1024 && u < units.length - 1) {
    n /= 1024;
    u++;
  }
  return `${n < 10 ? n.toFixed(1) : Math.round(n)} ${units[u]}`;
}

export function formatTime(date) {
  return date ? date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : '';
}

export function formatDate(date) {
  return date ? date.toLocaleString([], { dateStyle: 'medium', timeStyle: 'short' }) : '';
}

/** A modal dialog; resolves with the value its buttons give, or null on Escape. */
export function dialog(title, body, buttons) {
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const d = h('dialog', { class: 'dialog', 'aria-label': title });
    const done = (value) => {
      d.close();
      d.remove();
      previous?.focus?.();
      resolve(value);
    };
    d.addEventListener('cancel', (e) => {
      e.preventDefault();
      done(null);
    });
    const form = h('form', { method: 'dialog', onsubmit: (e) => {
      e.preventDefault();
      const primary = buttons.find((b) => b.primary);
      done(primary ? primary.value(form) : true);
    } });
    append(form, [h('h2', {}, title), body, h('div', { class: 'buttons' }, buttons.map((b) =>
      h('button', { type: b.primary ? 'submit' : 'button', class: b.primary ? 'primary' : '', onclick: b.primary ? null : () => done(b.value(form)) }, b.label)))]);
    d.append(form);
    document.body.append(d);
    d.showModal();
    (form.querySelector('input,textarea,select') ?? form.querySelector('button.primary'))?.focus();
  });
}

/** Asks for one line of text. */
export function prompt(title, label, value = '', { maxLength = 255 } = {}) {
  const input = h('input', { name: 'value', value, maxlength: maxLength, required: true, autocomplete: 'off' });
  return dialog(title, h('label', {}, label, input), [
    { label: 'Cancel', value: () => null },
    { label: 'OK', primary: true, value: () => input.value },
  ]);
}

export function confirm(title, text, yes = 'OK') {
  return dialog(title, h('p', {}, text), [
    { label: 'Cancel', value: () => false },
    { label: yes, primary: true, value: () => true },
  ]);
}
