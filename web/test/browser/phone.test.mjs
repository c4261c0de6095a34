// The web client at a phone's width (390 × 844 CSS pixels, touch) against the real server:
// every screen (login, chat, messages, admin, files, news and a dialog) fits the width (no
// sideways scrolling), its main controls can be reached and are not covered, and axe finds
// nothing serious. And new chat lines never move the page (no layout shift), on a phone and
// on a wide screen. Screenshots go to build/web-shots/ as phone-*.png.
import test, { after, afterEach, before, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { NativeClient, TestServer, launchBrowser, shotsDir } from './harness.mjs';
import { FieldWriter } from '../../src/protocol/fields.js';
import { fld, tx } from '../../src/protocol/ids.js';

const require = (await import('node:module')).createRequire(import.meta.url);
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const phone = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const wide = { viewport: { width: 1440, height: 900 } };
const password = 'phone-test-pw';
let server;
let browser;

beforeEach(async () => {
  server = new TestServer();
  await server.start({ accounts: [{ login: 'alice', name: 'Alice', password, privileges: 'all' }, { login: 'native', name: 'Native', password, privileges: 'all' }] });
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

async function open(device) {
  const context = await browser.newContext({ acceptDownloads: true, ...device });
  const p = await context.newPage();
  p.on('pageerror', (e) => console.error('page error:', e.message));
  await p.goto(server.url);
  await p.getByLabel('Nickname').waitFor();
  return p;
}

async function login(p, nick, { touch = true } = {}) {
  const press = (locator) => (touch ? locator.tap() : locator.click());
  await p.getByLabel('Login (empty for guest)').fill('alice');
  await p.getByLabel('Password').fill(password);
  await p.getByLabel('Nickname').fill(nick);
  await press(p.getByRole('button', { name: 'Connect' }));
  const agree = p.getByRole('button', { name: 'Agree' });
  const chat = p.getByLabel('Chat line');
  await Promise.race([agree.waitFor({ timeout: 10000 }).then(() => press(agree)).catch(() => {}), chat.waitFor({ timeout: 10000 })]);
  await chat.waitFor();
}

// Nothing is wider than the screen: the page never scrolls sideways, and no element pokes
// out past its right edge (a scroller of its own, such as the tab bar, may hold more). Once
// logged in the page does not scroll down either: the header and the tabs stay on the screen
// and a section scrolls in its own box.
async function fitsTheWidth(p, screen, { tall = false } = {}) {
  const fit = await p.evaluate(() => {
    const width = window.innerWidth;
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0) continue;
      let inScroller = false;
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const o = getComputedStyle(a).overflowX;
        if (o === 'auto' || o === 'scroll' || o === 'hidden') inScroller = true;
      }
      if (!inScroller && (r.right > width + 0.5 || r.left < -0.5)) out.push(`${el.tagName.toLowerCase()}.${el.className} ${Math.round(r.left)}..${Math.round(r.right)}`);
    }
    return { scrollWidth: document.scrollingElement.scrollWidth, width, scrollHeight: document.scrollingElement.scrollHeight, height: window.innerHeight, out: out.slice(0, 8) };
  });
  assert.ok(fit.scrollWidth <= fit.width, `${screen}: the page is ${fit.scrollWidth} px wide on a ${fit.width} px screen`);
  if (!tall) assert.ok(fit.scrollHeight <= fit.height, `${screen}: the page is ${fit.scrollHeight} px high on a ${fit.height} px screen`);
  assert.deepEqual(fit.out, [], `${screen}: elements past the screen's edge`);
}

// Each control can be brought into view and then lies wholly on the screen, big enough to
// touch (at least 24 px each way; a check box's target is the label around it), with nothing
// drawn over its middle.
async function reachable(p, screen, locators) {
  for (const [name, control] of locators) {
    await control.scrollIntoViewIfNeeded();
    assert.ok(await control.isVisible(), `${screen}: ${name} is visible`);
    const wrapped = await control.evaluate((el) => el.type === 'checkbox' && el.closest('label') !== null);
    const locator = wrapped ? control.locator('xpath=ancestor::label[1]') : control;
    const box = await locator.boundingBox();
    const { width, height } = p.viewportSize();
    assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= width + 0.5 && box.y + box.height <= height + 0.5, `${screen}: ${name} lies on the screen (${JSON.stringify(box)})`);
    assert.ok(box.width >= 24 && box.height >= 24, `${screen}: ${name} is big enough to touch (${Math.round(box.width)} × ${Math.round(box.height)})`);
    const onTop = await locator.evaluate((el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return top === el || el.contains(top) || (el.labels && [...el.labels].some((l) => l.contains(top)));
    });
    assert.ok(onTop, `${screen}: ${name} is not covered`);
  }
}

async function axe(p, screen) {
  await p.addScriptTag({ content: axeSource });
  const result = await p.evaluate(async () => {
    // eslint-disable-next-line no-undef
    const r = await axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')).slice(0, 4), help: v.help }));
  });
  const serious = result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(serious, [], `${screen}: ${JSON.stringify(serious)}`);
}

async function screen(p, name, controls, { tall = false } = {}) {
  await fitsTheWidth(p, name, { tall });
  await reachable(p, name, controls);
  await axe(p, name);
  await p.screenshot({ path: path.join(shotsDir, `phone-${name}.png`) });
}

test('at a phone\'s width: log in, chat, a message, admin, files and news, each fitting the screen and in reach', { timeout: 120000 }, async () => {
  server.file('Docs/readme.txt', 'hello\n');
  for (let i = 1; i <= 12; i++) server.file(`notes ${String(i).padStart(2, '0')}.txt`, 'n'.repeat(i * 100));
  server.file('a file with a rather long name that must wrap on a phone.txt', 'x');
  const native = await new NativeClient(server).login({ login: 'native', password, nick: 'nat' });
  await native.session.request(tx.createNewsCategory, new FieldWriter().text(fld.newsCategoryName, 'General'));
  const p = await open(phone);
  await screen(p, 'login', [
    ['the login field', p.getByLabel('Login (empty for guest)')],
    ['the password field', p.getByLabel('Password')],
    ['the nickname field', p.getByLabel('Nickname')],
    ['Connect', p.getByRole('button', { name: 'Connect' })],
  ], { tall: true });

  await login(p, 'Pocket');
  await p.getByRole('button', { name: /^nat/ }).waitFor();
  await p.getByLabel('Chat line').fill('typed on a phone');
  await p.getByRole('button', { name: 'Send', exact: true }).tap();
  await native.waitFor(() => native.heard.find((l) => l.includes('typed on a phone')), 'the phone\'s line');
  native.say(`from the desk, a long line without a break: ${'x'.repeat(120)} and a link https://example.org/${'y'.repeat(60)}`);
  await p.locator('.chat-log li', { hasText: 'from the desk' }).waitFor();
  const tabs = ['Chat', 'Messages', 'Files', 'News', 'Admin'].map((n) => [`the ${n} tab`, p.getByRole('tab', { name: n })]);
  await screen(p, 'chat', [
    ...tabs,
    ['the chat line', p.getByLabel('Chat line')],
    ['Send', p.getByRole('button', { name: 'Send', exact: true })],
    ['a user in the list', p.getByRole('button', { name: /^nat/ })],
    ['Log out', p.getByRole('button', { name: 'Log out' })],
  ]);
  assert.equal(await p.locator('.top .me').evaluate((el) => el.scrollWidth <= el.clientWidth), true, 'who is signed in shows whole');

  // A private message with the native client, from the user list.
  await p.getByRole('button', { name: /^nat/ }).tap();
  await p.getByRole('button', { name: 'Message' }).tap();
  await p.getByLabel('Message to nat').fill('a word in private');
  await p.getByRole('button', { name: 'Send' }).last().tap();
  await native.waitFor(() => native.messages.find((m) => m.text === 'a word in private'), 'the private message');
  await screen(p, 'messages', [
    ...tabs,
    ['the message line', p.getByLabel('Message to nat')],
    ['New room', p.getByRole('button', { name: 'New room' })],
    ['Refuse private messages', p.getByLabel('Refuse private messages')],
  ]);

  await p.getByRole('tab', { name: 'Admin' }).tap();
  await p.getByLabel('Broadcast text').waitFor();
  await screen(p, 'admin', [
    ...tabs,
    ['the broadcast text', p.getByLabel('Broadcast text')],
    ['Send to everybody', p.getByRole('button', { name: 'Send to everybody' })],
    ['New account', p.getByRole('button', { name: 'New account' })],
  ]);

  await p.getByRole('tab', { name: 'Files' }).tap();
  await p.getByRole('button', { name: /Docs/ }).first().waitFor();
  await screen(p, 'files', [
    ...tabs,
    ['the Docs folder', p.getByRole('button', { name: /Docs/ }).first()],
    ['Download of a file', p.getByRole('button', { name: /^Download a file with/ })],
    ['Delete of a file', p.getByRole('button', { name: /^Delete a file with/ })],
    ['New folder', p.getByRole('button', { name: 'New folder' })],
    ['the last file\'s Download', p.getByRole('button', { name: 'Download notes 12.txt' })],
  ]);
  // Still a table to a screen reader, however the rows are laid out.
  assert.equal(await p.getByRole('row').count(), 16);
  assert.equal(await p.getByRole('row', { name: /notes 12\.txt/ }).getByRole('cell').count() >= 3, true);

  await p.getByRole('tab', { name: 'News' }).tap();
  await p.getByRole('button', { name: /^General/ }).tap();
  await p.getByRole('button', { name: 'New thread' }).tap();
  await p.getByLabel('Title').waitFor();
  await fitsTheWidth(p, 'the new thread dialog');
  await reachable(p, 'the new thread dialog', [['Title', p.getByLabel('Title')], ['Text', p.getByLabel('Text')], ['Post', p.getByRole('dialog').getByRole('button', { name: 'Post', exact: true })]]);
  await p.screenshot({ path: path.join(shotsDir, 'phone-news-post.png') });
  await p.getByLabel('Title').fill('From a phone');
  await p.getByLabel('Text').fill('Posted on a small screen.');
  await p.getByRole('dialog').getByRole('button', { name: 'Post', exact: true }).tap();
  await p.getByRole('button', { name: 'From a phone' }).tap();
  await p.getByText('Posted on a small screen.').waitFor();
  await screen(p, 'news', [
    ...tabs,
    ['New thread', p.getByRole('button', { name: 'New thread' })],
    ['the thread', p.getByRole('button', { name: 'From a phone' })],
  ]);
  native.close();
  await p.context().close();
});

// The cumulative layout shift while 60 lines arrive (a line each 20 ms or so, from a native
// client): lines go into the log's own box, which keeps its size, so nothing else on the page
// moves.
for (const [device, name] of [[phone, 'a phone'], [wide, 'a wide screen']]) {
  test(`no layout shift while chat lines arrive, on ${name}`, { timeout: 120000 }, async () => {
    const native = await new NativeClient(server).login({ login: 'native', password, nick: 'talker' });
    const p = await open(device);
    await login(p, 'Watcher', { touch: device.hasTouch === true });
    await p.getByRole('button', { name: /^talker/ }).waitFor();
    await p.evaluate(() => {
      window.__shifts = [];
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) if (!e.hadRecentInput) window.__shifts.push({ value: e.value, sources: (e.sources ?? []).map((s) => s.node?.nodeName + '.' + (s.node?.className ?? '')) });
      }).observe({ type: 'layout-shift', buffered: false });
    });
    for (let i = 0; i < 60; i++) {
      native.say(`line ${i} ${'word '.repeat(i % 7 * 6)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    await p.locator('.chat-log li', { hasText: 'line 59' }).waitFor();
    // Two frames for the last entries to be reported.
    await p.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const shifts = await p.evaluate(() => window.__shifts);
    const score = shifts.reduce((n, s) => n + s.value, 0);
    assert.ok(score < 0.001, `cumulative layout shift ${score}: ${JSON.stringify(shifts.slice(0, 5))}`);
    // The measure itself: a block pushed in above the workspace is seen as a shift.
    await p.evaluate(() => new Promise((r) => {
      document.querySelector('.workspace').before(Object.assign(document.createElement('div'), { style: 'height: 120px' }));
      requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)));
    }));
    assert.ok((await p.evaluate(() => window.__shifts.length)) > 0, 'a shift made on purpose is seen');
    native.close();
    await p.context().close();
  });
}
