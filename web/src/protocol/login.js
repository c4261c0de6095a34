// The login's fields (txLogin 107, then txAgreed 121 for this client's version): the login
// travels with every byte complemented (x -> 255 - x); the password as it is (so this
// connection must be encrypted for it to stay private: the web door over HTTPS).

import { FieldWriter } from './fields.js';
import { encodeMacRoman } from './macroman.js';
import { fld } from './ids.js';

export const CLIENT_VERSION = 151;
export const LOGIN_MAX = 32;
export const PASSWORD_MAX = 32;
export const NICK_MAX = 31;

export function complement(bytes) {
  return bytes.map((b) => 255 - b);
}

/** The fields of txLogin: an empty login is the guest account. */
export function loginFields({ login = '', password = '' }) {
  const w = new FieldWriter();
  const l = encodeMacRoman(login).bytes.subarray(0, LOGIN_MAX);
  const p = encodeMacRoman(password).bytes.subarray(0, PASSWORD_MAX);
  w.bytes(fld.userLogin, complement(l));
  w.bytes(fld.userPassword, p);
  w.int(fld.version, CLIENT_VERSION);
  return w;
}

/** The fields of txAgreed: nickname, icon and options. */
export function agreedFields({ nick, icon = 0, options = 0, autoResponse = '' }) {
  const w = new FieldWriter();
  w.text(fld.userName, nick.slice(0, NICK_MAX));
  w.int(fld.userIcon, icon);
  w.int(fld.options, options);
  if (autoResponse) w.text(fld.automaticResponse, autoResponse.slice(0, 127));
  return w;
}
