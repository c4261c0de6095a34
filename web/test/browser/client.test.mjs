// The web client in a real browser (Debian's chromium, headless) against the real server's
// web door, with native clients on the control port as the other side. Screenshots of each
// screen go to build/web-shots/.
import test, { after, afterEach, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { mkdirSync, readFileSync, existsSync, statSync } from 'node:fs';
import path from 'node:path';

import { NativeClient, TestServer, launchBrowser, shotsDir } from './harness.mjs';
import { FieldWriter } from '../../src/protocol/fields.js';
import { fld, tx } from '../../src/protocol/ids.js';
import { encodePath, parseArticleList } from '../../src/protocol/records.js';

const require = (await import('node:module')).createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

let server;
let browser;
const password = 'web-test-pw';

// Each test gets a server of its own: every connection of the browser and of the native
// clients comes from 127.0.0.1, and one server would count them all toward its
// connection-flood rule.
beforeEach(async () => {
  server = new TestServer();
  await server.start({
    accounts: [
      { login: 'alice', name: 'Alice', password, privileges: 'all' },
      { login: 'reader', name: 'Reader', password, privileges: 'ReadChat,ParticipateInChat,ReadArticles' },
      { login: 'native', name: 'Native', password, privileges: 'all' },
      { login: 'plain', name: 'Plain', password, privileges: 'ReadChat,ParticipateInChat,UseAnyName' },
    ],
  });
}, { timeout: 60000 });

afterEach(async () => {
  await server?.stop();
}, { timeout: 30000 });

before(async () => {
  mkdirSync(shotsDir, { recursive: true });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

async function page() {
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1200, height: 800 } });
  const p = await context.newPage();
  p.on('pageerror', (e) => console.error('page error:', e.message));
  await p.goto(server.url);
  return p;
}

async function login(p, { login = '', pw = '', nick }) {
  await p.getByLabel('Login (empty for guest)').fill(login);
  await p.getByLabel('Password').fill(pw);
  await p.getByLabel('Nickname').fill(nick);
  await p.getByRole('button', { name: 'Connect' }).click();
  const agree = p.getByRole('button', { name: 'Agree' });
  const chat = p.getByLabel('Chat line');
  await Promise.race([agree.waitFor({ timeout: 10000 }).then(() => agree.click()).catch(() => {}), chat.waitFor({ timeout: 10000 })]);
  await chat.waitFor();
}

async function axe(p, name) {
  await p.addScriptTag({ content: axeSource });
  const result = await p.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, help: v.help }));
  });
  const serious = result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(serious, [], `${name}: ${JSON.stringify(serious)}`);
}

async function shot(p, name) {
  await p.screenshot({ path: path.join(shotsDir, `${name}.png`), fullPage: false });
}

test('the login screen: accessible, and the guest logs in and chats with a native client both ways', { timeout: 120000 }, async () => {
  const p = await page();
  await p.getByLabel('Nickname').waitFor();
  await axe(p, 'login');
  await shot(p, 'login');
  await login(p, { nick: 'webguest' });
  const native = await new NativeClient(server).login({ login: 'native', password, nick: 'nat' });
  await p.getByRole('button', { name: /^nat/ }).waitFor();
  await p.getByLabel('Chat line').fill('hello from the browser');
  await p.keyboard.press('Enter');
  await native.waitFor(() => native.heard.find((l) => l.includes('hello from the browser')), 'the browser line');
  native.say('hello from native');
  await p.locator('.chat-log li', { hasText: 'hello from native' }).waitFor();
  await axe(p, 'chat');
  await shot(p, 'chat');
  native.close();
  await p.context().close();
});

test('keyboard only: log in as an account and chat', { timeout: 120000 }, async () => {
  const p = await page();
  await p.getByLabel('Nickname').waitFor();
  // The login field has the focus when the page opens.
  await p.keyboard.type('alice');
  await p.keyboard.press('Tab');
  await p.keyboard.type(password);
  await p.keyboard.press('Tab');
  await p.keyboard.type('Alice');
  await p.keyboard.press('Enter');
  const agree = p.getByRole('button', { name: 'Agree' });
  if (await agree.isVisible().catch(() => false)) await p.keyboard.press('Enter');
  const chat = p.getByLabel('Chat line');
  await chat.waitFor();
  await chat.focus();
  await p.keyboard.type('typed with keys');
  await p.keyboard.press('Enter');
  await p.locator('.chat-log li', { hasText: 'typed with keys' }).waitFor();
  // The shortcut list.
  await p.locator('body').click({ position: { x: 5, y: 5 } });
  await p.keyboard.press('?');
  await p.getByRole('heading', { name: 'Keys' }).waitFor();
  await p.keyboard.press('Escape');
  await p.context().close();
});

test('a private message and a private room with a native client', { timeout: 120000 }, async () => {
  const p = await page();
  await login(p, { login: 'alice', pw: password, nick: 'Alice' });
  const native = await new NativeClient(server).login({ login: 'native', password, nick: 'nat2' });
  const users = await native.users();
  const alice = users.find((u) => u.nick === 'Alice');
  await p.getByRole('button', { name: /^nat2/ }).click();
  await p.getByRole('button', { name: 'Message' }).click();
  await p.getByLabel('Message to nat2').fill('a private word');
  await p.getByRole('button', { name: 'Send' }).last().click();
  await native.waitFor(() => native.messages.find((m) => m.text === 'a private word' && m.from === alice.id), 'the private message');
  native.session.request(tx.sendPrivateMessage, new FieldWriter().int(fld.userId, alice.id).int(fld.options, 1).text(fld.data, 'and back'));
  await p.locator('.chat-log li', { hasText: 'and back' }).waitFor();
  await axe(p, 'messages');
  await shot(p, 'messages');

  // A room: the native client invites the browser, the browser accepts, both chat in it.
  const room = await native.session.request(tx.inviteToNewChat, new FieldWriter().int(fld.userId, alice.id));
  const chatId = room.int(fld.chatId);
  await p.getByRole('button', { name: 'Accept' }).click();
  await p.getByRole('button', { name: 'Set subject' }).waitFor();
  const roomLines = [];
  native.session.on(tx.chatMessage, (f) => f.int(fld.chatId) === chatId && roomLines.push(f.text(fld.data)));
  await p.getByLabel('Room line').fill('in the room');
  await p.keyboard.press('Enter');
  await native.waitFor(() => roomLines.find((l) => l.includes('in the room')), 'the room line');
  native.session.send(tx.chatSend, new FieldWriter().text(fld.data, 'room reply').int(fld.chatId, chatId));
  await p.locator('.chat-log li', { hasText: 'room reply' }).waitFor();
  await shot(p, 'room');
  native.close();
  await p.context().close();
});

test('files: a 20 MB download and upload byte for byte, the upload cut once and resumed, a folder download', { timeout: 120000 }, async () => {
  const content = randomBytes(20 * 1024 * 1024);
  server.file('big.bin', content);
  server.file('Docs/a.txt', 'alpha\n');
  server.file('Docs/sub/b.txt', 'beta\n');
  const p = await page();
  await login(p, { login: 'alice', pw: password, nick: 'Files' });
  await p.getByRole('tab', { name: 'Files' }).click();
  const download = p.waitForEvent('download');
  // The file's bytes come as the body of GET /transfer, not over a WebSocket.
  const overHttp = p.waitForRequest((r) => r.url().endsWith('/transfer') && /^[0-9a-f]{8}$/.test(r.headers()['corvane-transfer'] ?? ''));
  await p.getByRole('button', { name: 'Download big.bin' }).click();
  await overHttp;
  const file = await (await download).path();
  assert.equal(createHash('sha256').update(readFileSync(file)).digest('hex'), createHash('sha256').update(content).digest('hex'));
  // The finished row's bar is full: the last pieces' progress is drawn with the word done.
  const row = p.locator('.transfers li', { hasText: 'big.bin' }).first();
  await row.filter({ hasText: 'done' }).waitFor();
  assert.equal(await row.locator('progress').evaluate((bar) => bar.value), 1);
  await axe(p, 'files');
  await shot(p, 'files');

  const zip = p.waitForEvent('download');
  await p.getByRole('button', { name: 'Download zip Docs' }).click();
  const zipPath = await (await zip).path();
  const zipBytes = readFileSync(zipPath);
  assert.ok(zipBytes.includes(Buffer.from('Docs/a.txt')) && zipBytes.includes(Buffer.from('alpha\n')) && zipBytes.includes(Buffer.from('Docs/sub/b.txt')));

  // Upload into Uploads: cut after a few megabytes, then resumed to the end.
  await p.getByRole('button', { name: /Uploads/ }).first().click();
  await p.getByRole('button', { name: 'Upload…' }).waitFor();
  const upload = randomBytes(20 * 1024 * 1024);
  await p.evaluate(async (bytes) => {
    window.__upload = new File([Uint8Array.from(atob(bytes), (c) => c.charCodeAt(0))], 'up.bin');
  }, upload.toString('base64'));
  await p.evaluate(async () => {
    const panel = window.corvane.workspace.instances[2];
    // Cut the first attempt once a quarter of it has been sent.
    const real = WebSocket.prototype.send;
    let sent = 0;
    let cut = false;
    WebSocket.prototype.send = function (data) {
      if (this.url.endsWith('/transfer') && !cut) {
        sent += data.byteLength ?? data.length ?? 0;
        if (sent > 5 * 1024 * 1024) {
          cut = true;
          this.close();
          return;
        }
      }
      return real.call(this, data);
    };
    await panel.upload(window.__upload);
    WebSocket.prototype.send = real;
    await panel.load();
    await panel.upload(window.__upload);
    await panel.load();
  });
  const stored = path.join(server.folder, 'Files', 'Uploads', 'up.bin');
  for (let i = 0; i < 100 && !existsSync(stored); i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal(statSync(stored).size, upload.length);
  assert.ok(readFileSync(stored).equals(upload), 'the resumed upload is byte for byte the file');
  await p.locator('.transfers li', { hasText: 'resumed' }).first().waitFor();
  await p.context().close();
});

test('news: a post from the browser is read back by a native client', { timeout: 120000 }, async () => {
  const native = await new NativeClient(server).login({ login: 'native', password, nick: 'newsnat' });
  await native.session.request(tx.createNewsCategory, new FieldWriter().text(fld.newsCategoryName, 'General'));
  const p = await page();
  await login(p, { login: 'alice', pw: password, nick: 'Poster' });
  await p.getByRole('tab', { name: 'News' }).click();
  await p.getByRole('button', { name: /^General/ }).click();
  await p.getByRole('button', { name: 'New thread' }).click();
  await p.getByLabel('Title').fill('From the web');
  await p.getByLabel('Text').fill('Posted in a browser.');
  await p.getByRole('dialog').getByRole('button', { name: 'Post', exact: true }).click();
  await p.getByRole('button', { name: 'From the web' }).click();
  await p.getByText('Posted in a browser.').waitFor();
  await axe(p, 'news');
  await shot(p, 'news');
  const list = await native.session.request(tx.newsArticleList, new FieldWriter().bytes(fld.newsPath, encodePath(['General.cnz'])));
  const articles = parseArticleList(list.raw(fld.newsArticleList));
  const mine = articles.find((a) => a.title === 'From the web');
  assert.ok(mine, 'the native client lists the post');
  const data = await native.session.request(tx.newsArticleData, new FieldWriter().bytes(fld.newsPath, encodePath(['General.cnz'])).int(fld.newsArticleId, mine.id).text(fld.newsDataFlavor, 'text/plain'));
  assert.equal(data.text(fld.newsArticleData), 'Posted in a browser.');
  native.close();
  await p.context().close();
});

test('a privilege the account lacks hides its buttons, and a forged request still gets the refusal', { timeout: 120000 }, async () => {
  server.file('Docs/c.txt', 'gamma\n');
  const p = await page();
  await login(p, { login: 'reader', pw: password, nick: 'Reader' });
  await p.getByRole('tab', { name: 'Files' }).click();
  await p.getByRole('button', { name: /Docs/ }).first().waitFor();
  assert.equal(await p.getByRole('button', { name: /^Delete / }).count(), 0);
  assert.equal(await p.getByRole('button', { name: /^Download / }).count(), 0);
  assert.equal(await p.getByRole('tab', { name: 'Admin' }).count(), 0);
  const refusal = await p.evaluate(async () => {
    try {
      await window.corvane.client.deleteItem(['Docs'], 'c.txt');
      return 'accepted';
    } catch (e) {
      return e.message;
    }
  });
  assert.equal(refusal, 'You are not allowed to delete files.');
  assert.ok(existsSync(path.join(server.folder, 'Files', 'Docs', 'c.txt')));
  await p.context().close();
});

test('the administrator\'s tools: broadcast and an account made, read and deleted', { timeout: 120000 }, async () => {
  const native = await new NativeClient(server).login({ login: 'native', password, nick: 'adminwatch' });
  const broadcasts = [];
  native.session.on(tx.userBroadcast, (f) => broadcasts.push(f.text(fld.data)));
  const p = await page();
  await login(p, { login: 'alice', pw: password, nick: 'Boss' });
  await p.getByRole('tab', { name: 'Admin' }).click();
  await p.getByLabel('Broadcast text').fill('everyone, hello');
  await p.getByRole('button', { name: 'Send to everybody' }).click();
  await native.waitFor(() => broadcasts.includes('everyone, hello'), 'the broadcast');
  await p.getByLabel('Login', { exact: false }).first().fill('carol');
  await p.getByRole('button', { name: 'New account' }).click();
  await p.getByRole('button', { name: 'Create' }).click();
  await p.getByText('Account “carol”').waitFor();
  await axe(p, 'admin');
  await shot(p, 'admin');
  assert.ok(existsSync(path.join(server.folder, 'Users', 'carol')));
  p.once('dialog', () => {});
  await p.getByRole('button', { name: 'Delete' }).click();
  await p.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await p.getByText('Account carol deleted.').waitFor();
  native.close();
  await p.context().close();
});

test('a dropped connection is shown and the client logs in again', { timeout: 120000 }, async () => {
  const p = await page();
  await login(p, { login: 'plain', pw: password, nick: 'Sticky' });
  const native = await new NativeClient(server).login({ login: 'native', password, nick: 'kicker' });
  const users = await native.users();
  const sticky = users.find((u) => u.nick === 'Sticky');
  await native.session.request(tx.disconnectUser, new FieldWriter().int(fld.userId, sticky.id));
  await p.getByRole('alert').filter({ hasText: 'Disconnected' }).waitFor();
  await p.getByRole('button', { name: 'Reconnect now' }).click();
  await p.getByText('Connected again.').waitFor({ timeout: 15000 });
  native.close();
  await p.context().close();
});
