// The web client's figures, by hand (not a test): node test/browser/perf.mjs [MiB]
//   first load   bytes over the wire for everything the login screen needs, and the time to it
//   chat         1,000 lines arriving within a second: the longest task of the page, its heap,
//                and the history bound after 6,000 lines
//   download     a file of MiB (256 by default) in the browser against corvane-client --raw
//                on the same machine, rounds interleaved (--rounds N, 3 by default): over HTTP
//                into a Blob (what the page does without a file to write), over HTTP into a
//                file on disk (the origin's private file system, through the same writer as a
//                file the user picks), and over the WebSocket into a Blob (the page's way
//                before HTTP downloads); the page's largest JS heap during each
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { FieldWriter } from '../../src/protocol/fields.js';
import { fld, tx } from '../../src/protocol/ids.js';
import { agreedFields, loginFields } from '../../src/protocol/login.js';
import { Session } from '../../src/protocol/session.js';
import { TestServer, buildDir, launchBrowser } from './harness.mjs';

const mib = Number(process.argv[2] ?? 256);
const roundsAt = process.argv.indexOf('--rounds');
const rounds = roundsAt > 0 ? Number(process.argv[roundsAt + 1]) : 3;
const skipChat = process.argv.includes('--download-only');
const server = await new TestServer().start({ accounts: [{ login: 'bench', password: 'pw', privileges: 'all' }] });
// gc() in the page: each download's heap is measured from a collected heap.
const browser = await launchBrowser({ args: ['--js-flags=--expose-gc'] });
const context = await browser.newContext({ acceptDownloads: true });
// The page writes to disk only where it can ask the user for a file, never under automation:
// here the "picked" file is one of the origin's private file system (the same writable
// stream), and only while a round asks for it.
await context.addInitScript(() => {
  Object.defineProperty(navigator, 'webdriver', { get: () => false });
  window.showSaveFilePicker = async ({ suggestedName }) => {
    if (window.__toDisk !== true) throw new DOMException('not now', 'AbortError');
    const root = await navigator.storage.getDirectory();
    return root.getFileHandle(suggestedName, { create: true });
  };
});
const page = await context.newPage();

// ---- First load
const t0 = Date.now();
await page.goto(server.url);
await page.getByLabel('Nickname').waitFor();
const toLogin = Date.now() - t0;
const load = await page.evaluate(() => {
  const entries = [...performance.getEntriesByType('navigation'), ...performance.getEntriesByType('resource')];
  return { bytes: entries.reduce((n, e) => n + (e.transferSize || 0), 0), files: entries.map((e) => `${e.name.split('/').pop() || 'index'} ${e.transferSize}`) };
});
console.log(`first load: ${load.bytes} bytes over the wire (${load.files.join(', ')}); login screen after ${toLogin} ms`);

// ---- Chat: 100 native senders from 25 addresses, 10 lines each, all within a second.
await page.getByLabel('Login (empty for guest)').fill('bench');
await page.getByLabel('Password').fill('pw');
await page.getByLabel('Nickname').fill('watcher');
await page.getByRole('button', { name: 'Connect' }).click();
await page.getByLabel('Chat line').waitFor();
await page.evaluate(() => {
  window.__long = [];
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) window.__long.push(e.duration);
  }).observe({ type: 'longtask', buffered: false });
});
function tcp(port, localAddress) {
  const s = net.connect({ port, host: '127.0.0.1', localAddress });
  const w = { binaryType: 'arraybuffer', send: (b) => s.write(b), close: () => s.end() };
  s.on('connect', () => w.onopen?.());
  s.on('data', (d) => w.onmessage?.({ data: d.buffer.slice(d.byteOffset, d.byteOffset + d.byteLength) }));
  s.on('close', () => w.onclose?.({ reason: 'closed' }));
  s.on('error', () => {});
  return w;
}
const senders = [];
for (let i = 0; i < 100; i++) {
  const s = new Session(() => tcp(server.port, `127.0.9.${Math.floor(i / 4) + 1}`));
  await s.open('tcp');
  await s.request(tx.login, loginFields({}));
  await s.request(tx.agreed, agreedFields({ nick: `s${i}`, icon: 1 }));
  senders.push(s);
}
let sent = 0;
const burst = async (round) => {
  const start = Date.now();
  for (let k = 0; k < 10; k++) {
    for (const [i, s] of senders.entries()) {
      s.send(tx.chatSend, new FieldWriter().text(fld.data, `round ${round} line ${k} from ${i}`));
      sent++;
    }
    await new Promise((r) => setTimeout(r, 90));
  }
  return Date.now() - start;
};
const took = await burst(0);
await page.locator('.chat-log li', { hasText: 'round 0 line 9 from 99' }).waitFor({ timeout: 30000 });
const chat = await page.evaluate(() => ({ longest: Math.max(0, ...window.__long), longTasks: window.__long.length, heap: performance.memory?.usedJSHeapSize ?? 0, lines: document.querySelectorAll('.chat-log li').length }));
console.log(`chat: 1000 lines sent in ${took} ms; long tasks ${chat.longTasks}, the longest ${chat.longest.toFixed(1)} ms; heap ${(chat.heap / 1048576).toFixed(1)} MiB; ${chat.lines} lines shown`);
// Drained between rounds: the chat budget of each sender refills over a minute, so the later
// rounds use fresh senders' budget by waiting it out would take minutes; reuse is within the
// limit of 10240 bytes a minute for 60 lines of about 30 bytes (90 counted).
for (let round = 1; round < 6; round++) await burst(round);
await page.locator('.chat-log li', { hasText: 'round 5 line 9 from 99' }).waitFor({ timeout: 60000 });
const after = await page.evaluate(() => ({ heap: performance.memory?.usedJSHeapSize ?? 0, lines: document.querySelectorAll('.chat-log li').length, kept: window.corvane.client.chat.length }));
console.log(`after ${sent} lines: ${after.lines} shown, ${after.kept} kept in the history, heap ${(after.heap / 1048576).toFixed(1)} MiB`);
for (const s of senders) s.close();

// ---- A download in the browser against corvane-client on the same machine.
const bytes = randomBytes(1024 * 1024);
const big = server.file('big.bin', Buffer.alloc(0));
const fd = (await import('node:fs')).openSync(big, 'w');
for (let i = 0; i < mib; i++) (await import('node:fs')).writeSync(fd, bytes);
(await import('node:fs')).closeSync(fd);
await page.getByRole('tab', { name: 'Files' }).click();
await page.getByRole('button', { name: 'Download big.bin' }).waitFor();
let finished = 0;
// One download from the page: 'http' to a Blob, 'disk' over HTTP to a file, 'ws' over the
// WebSocket to a Blob. The time is from the click to the row saying done.
async function browserDownload(mode) {
  await page.evaluate((mode) => {
    window.__toDisk = mode === 'disk';
    const c = window.corvane.client;
    c.__downloadUrl ??= c.downloadUrl;
    c.downloadUrl = mode === 'ws' ? null : c.__downloadUrl;
    window.gc?.();
    window.__heap = 0;
    window.__heapTimer = setInterval(() => (window.__heap = Math.max(window.__heap, performance.memory?.usedJSHeapSize ?? 0)), 50);
  }, mode);
  const saved = mode === 'disk' ? null : page.waitForEvent('download', { timeout: 600000 });
  const t = Date.now();
  await page.getByRole('button', { name: 'Download big.bin' }).click();
  finished++;
  await page.waitForFunction((n) => [...document.querySelectorAll('.transfers li')].filter((li) => li.textContent.includes('done')).length >= n, finished, { timeout: 600000, polling: 20 });
  const ms = Date.now() - t;
  const heap = await page.evaluate(async () => {
    clearInterval(window.__heapTimer);
    if (window.__toDisk) {
      const root = await navigator.storage.getDirectory();
      const file = await (await root.getFileHandle('big.bin')).getFile();
      window.__diskSize = file.size;
      await root.removeEntry('big.bin');
    }
    return window.__heap;
  });
  if (mode === 'disk') {
    const size = await page.evaluate(() => window.__diskSize);
    if (size !== mib * 1048576) throw new Error(`the file on disk has ${size} bytes`);
  }
  if (saved) await (await saved).delete().catch(() => {}); // saved or not: only the page is timed
  return { ms, heap };
}
function clientDownload() {
  const dest = mkdtempSync(path.join(os.tmpdir(), 'cv-get-'));
  const t = Date.now();
  execFileSync(path.join(buildDir, 'corvane-client'), ['--raw', '-q', `127.0.0.1:${server.port}`, 'get', 'big.bin', path.join(dest, 'big.bin')], { env: { ...process.env, CORVANE_PASSWORD: 'pw' } });
  const ms = Date.now() - t;
  rmSync(dest, { recursive: true, force: true });
  return ms;
}
const rate = (ms) => `${ms} ms (${(mib / (ms / 1000)).toFixed(0)} MiB/s)`;
for (let round = 1; round <= rounds; round++) {
  const c = clientDownload();
  const got = {};
  for (const mode of round % 2 ? ['http', 'disk', 'ws'] : ['ws', 'disk', 'http']) got[mode] = await browserDownload(mode);
  const c2 = clientDownload();
  const client = (c + c2) / 2;
  const line = ['http', 'disk', 'ws'].map((m) => `${m} ${rate(got[m].ms)} ${(client / got[m].ms).toFixed(2)}x heap ${(got[m].heap / 1048576).toFixed(1)} MiB`);
  console.log(`download of ${mib} MiB, round ${round}: corvane-client ${rate(Math.round(client))}; browser ${line.join('; ')}`);
}

await browser.close();
await server.stop();
