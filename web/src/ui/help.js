// The keys, listed under "?".
import { dialog, h } from './dom.js';

const KEYS = [
  ['?', 'this list'],
  ['Alt+1 … Alt+5', 'Chat, Messages, Files, News, Admin'],
  ['← →', 'the next or previous section, on the section tabs'],
  ['Enter', 'send a chat line (Shift+Enter: a new line in it)'],
  ['/me text', 'an action line in chat'],
  ['Tab, Shift+Tab', 'the next or previous control'],
  ['Escape', 'close a dialog'],
];

export function showHelp() {
  if (document.querySelector('dialog[open]')) return;
  dialog('Keys', h('dl', { class: 'keys' }, KEYS.map(([k, what]) => [h('dt', {}, h('kbd', {}, k)), h('dd', {}, what)])), [
    { label: 'Close', primary: true, value: () => null },
  ]);
}
