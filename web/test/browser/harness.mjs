// The browser tests' world: the real server (built by the project's build) in a fresh folder
// with its web door on and serving this client's build, accounts made with corvane-admin,
// Debian's chromium driven by playwright-core (never a browser of its own), and native
// clients speaking the protocol over TCP to the control port.
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Session } from '../../src/protocol/session.js';
import { FieldWriter } from '../../src/protocol/fields.js';
import { agreedFields, loginFields } from '../../src/protocol/login.js';
import { fld, tx } from '../../src/protocol/ids.js';

const here = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(here, '../..');
export const repoRoot = path.resolve(webRoot, '..');
export const buildDir = process.env.CORVANE_BUILD ? path.resolve(process.env.CORVANE_BUILD) : path.join(repoRoot, 'build');
// The client as the build put it beside the program (what the web door serves when installed),
// else this folder's own build.
export const distDir = process.env.CORVANE_WEB_DIST
  ? path.resolve(process.env.CORVANE_WEB_DIST)
  : existsSync(path.join(buildDir, 'web', 'index.html'))
    ? path.join(buildDir, 'web')
    : path.join(webRoot, 'dist');
export const shotsDir = path.join(buildDir, 'web-shots');

/** The chromium to drive: $CHROMIUM, else the first of the usual names on PATH. */
export function findChromium() {
  const candidates = process.env.CHROMIUM ? [process.env.CHROMIUM] : [];
  for (const dir of (process.env.PATH ?? '').split(':'))
    for (const name of ['chromium', 'chromium-browser', 'google-chrome'])
      candidates.push(path.join(dir, name));
  for (const c of candidates) {
    try {
      accessSync(c, constants.X_OK);
      return c;
    } catch {
      // not there
    }
  }
  return null;
}

/** Debian's chromium, headless; `args` are more switches (the figures' --js-flags). */
export async function launchBrowser({ args = [] } = {}) {
  const { chromium } = await import('playwright-core');
  const executablePath = findChromium();
  if (!executablePath) throw new Error('no chromium on PATH (set CHROMIUM)');
  return chromium.launch({
    executablePath,
    headless: true,
    args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync', ...args],
  });
}

// Ports are picked below the ephemeral range: on a machine busy with connections (other
// suites beside these) any ephemeral port may be taken by an outgoing connection between the
// pick and the server's bind. Each is checked on every address, as the server binds them.
const ephemeralLow = (() => {
  try {
    return Number(readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch {
    return 32768;
  }
})();

function canBind(port) {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.once('error', () => resolve(false));
    s.listen(port, '0.0.0.0', () => s.close(() => resolve(true)));
  });
}

async function freePort() {
  const low = 10000;
  const high = Math.max(low + 1000, ephemeralLow - 2);
  for (let i = 0; i < 200; i++) {
    const p = low + Math.floor(Math.random() * (high - low));
    if (await canBind(p)) return p;
  }
  throw new Error('no free port');
}

async function freePortPair() {
  for (let i = 0; i < 50; i++) {
    const p = await freePort();
    if (await canBind(p + 1)) return p;
  }
  throw new Error('no free port pair');
}

function waitForPort(port, timeout = 10000) {
  const until = Date.now() + timeout;
  return new Promise((resolve, reject) => {
    const attempt = () => {
      const s = net.connect(port, '127.0.0.1');
      s.once('connect', () => {
        s.destroy();
        resolve();
      });
      s.once('error', () => {
        s.destroy();
        if (Date.now() > until) reject(new Error(`nothing answers on port ${port}`));
        else setTimeout(attempt, 50);
      });
    };
    attempt();
  });
}

// Ends a child process (the signal, then SIGKILL after 5 s) and waits for it; a child that
// has already ended is not waited for (its exit event has gone by).
async function ended(child, signal = 'SIGKILL') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((r) => child.once('exit', r));
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
  await done;
  clearTimeout(timer);
}

export class TestServer {
  constructor() {
    this.folder = mkdtempSync(path.join(os.tmpdir(), 'corvane-web-'));
    this.log = '';
  }

  admin(args, input) {
    return execFileSync(path.join(buildDir, 'corvane-admin'), ['-d', this.folder, ...args], { input: input ?? '', encoding: 'utf8' });
  }

  /** Makes the folder (init, the test accounts, a few files) and starts the server. */
  async start({ accounts = [] } = {}) {
    const out = this.admin(['init']);
    this.adminPassword = /password[^\n]*?:\s*(\S+)/i.exec(out)?.[1] ?? /\b([A-Za-z0-9]{12,})\b/.exec(out)?.[1];
    for (const a of accounts) this.admin(['account', 'add', a.login, '--name', a.name ?? a.login, '--privileges', a.privileges], `${a.password}\n`);
    mkdirSync(path.join(this.folder, 'Files', 'Uploads'), { recursive: true });
    // A port found free may be taken by another process before the server binds it (tests
    // run beside other suites): then the server says so, and the start is tried again on
    // other ports.
    for (let attempt = 1; ; attempt++) {
      this.port = await freePortPair();
      do this.webPort = await freePort();
      while (this.webPort === this.port || this.webPort === this.port + 1);
      this.admin(['prefs', 'set', 'port', String(this.port), 'web', 'on', 'web.port', String(this.webPort), 'web.bind', '127.0.0.1', 'web.folder', distDir]);
      this.log = '';
      this.process = spawn(path.join(buildDir, 'corvane-server'), [], { cwd: this.folder, stdio: ['ignore', 'pipe', 'pipe'] });
      this.process.stdout.on('data', (d) => (this.log += d));
      this.process.stderr.on('data', (d) => (this.log += d));
      try {
        await waitForPort(this.port);
        await waitForPort(this.webPort);
        // Both listeners and the door are up only once the door says so (the transfer port
        // is bound after the control port answers).
        for (let waited = 0; !this.log.includes('Web door listening'); waited += 25) {
          if (/in use/i.test(this.log) || waited > 10000) throw new Error('the server did not start');
          await new Promise((r) => setTimeout(r, 25));
        }
        break;
      } catch (error) {
        const taken = /in use/i.test(this.log);
        await ended(this.process);
        if (!taken || attempt === 5) throw new Error(`${error.message}; the server said:\n${this.log}`);
      }
    }
    this.url = `http://127.0.0.1:${this.webPort}/`;
    return this;
  }

  file(relative, bytes) {
    const p = path.join(this.folder, 'Files', relative);
    mkdirSync(path.dirname(p), { recursive: true });
    writeFileSync(p, bytes);
    return p;
  }

  async stop() {
    if (this.process) await ended(this.process, 'SIGTERM');
    rmSync(this.folder, { recursive: true, force: true });
  }
}

/** A WebSocket-like object over a TCP socket, so that Session can speak the native port. */
function tcpSocket(port) {
  const s = net.connect(port, '127.0.0.1');
  const w = {
    binaryType: 'arraybuffer',
    send: (bytes) => s.write(bytes),
    close: () => s.end(),
  };
  s.on('connect', () => w.onopen?.());
  s.on('data', (d) => w.onmessage?.({ data: d.buffer.slice(d.byteOffset, d.byteOffset + d.byteLength) }));
  s.on('close', () => w.onclose?.({ reason: 'closed' }));
  s.on('error', () => {});
  return w;
}

/** A native client on the control port, with what the tests ask of it. */
export class NativeClient {
  constructor(server) {
    this.server = server;
    this.session = new Session(() => tcpSocket(server.port));
    this.heard = [];
    this.messages = [];
  }

  async login({ login = '', password = '', nick }) {
    await this.session.open('tcp');
    this.session.on(tx.chatMessage, (f) => this.heard.push(f.text(fld.data)));
    this.session.on(tx.serverMessage, (f) => this.messages.push({ from: f.int(fld.userId), text: f.text(fld.data) }));
    await this.session.request(tx.login, loginFields({ login, password }));
    await this.session.request(tx.agreed, agreedFields({ nick, icon: 1 }));
    return this;
  }

  say(text) {
    this.session.send(tx.chatSend, new FieldWriter().text(fld.data, text));
  }

  async users() {
    const r = await this.session.request(tx.getUserNameList);
    return r.all(fld.userListEntry).map((d) => ({ id: (d[0] << 8) | d[1], nick: new TextDecoder('latin1').decode(d.subarray(8)) }));
  }

  async waitFor(test, what, timeout = 10000) {
    const until = Date.now() + timeout;
    while (Date.now() < until) {
      const got = test();
      if (got) return got;
      await new Promise((r) => setTimeout(r, 25));
    }
    throw new Error(`timed out waiting for ${what}`);
  }

  close() {
    this.session.close();
  }
}
