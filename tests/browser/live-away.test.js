'use strict';
// The live page for a user who is not looking, in Chromium with its pop-up
// blocker on: a hidden tab counts the lines it missed in its title, marks
// whispers, pages and lines naming the user, dots its icon, and clears
// when shown, with a divider where reading stopped; notifications come
// only after the user's click asks for them, and then replace the beeper;
// a dropped network is shown while it lasts, and a line typed meanwhile is
// kept and sent once.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { skip, until, useRoom } = require('./harness');
const { logLines, liveHas, enterLive, say, setHidden } = require('./live-page');

// What the talker types, and the line it makes in his own log.
const MARKED = [
  ['귓속말', 'reader 너만 봐', 'talker(reader) : 너만 봐'],
  ['이름', 'reader님 어디 가셨나요', 'talker : reader님 어디 가셨나요'],
  ['호출', '호출 reader', 'talker님이 reader님을 호출하였습니다.'],
];

// Notification and window.open as the page finds them, recording what it does.
function recordNotifications() {
  window.asked = 0;
  window.notified = [];
  window.opened = [];
  let permission = 'default';
  window.Notification = class {
    constructor(title, options) { window.notified.push(options.body); }
    static get permission() { return permission; }
    static requestPermission() {
      window.asked++;
      permission = 'granted';
      return Promise.resolve(permission);
    }
    close() {}
  };
  const open = window.open;
  window.open = function (address, ...rest) {
    window.opened.push(address);
    return open.call(window, address, ...rest);
  };
}

// A way to the room that the test can cut: every connection through it
// dropped and new ones refused until it is mended. (The browser's offline
// switch leaves an open stream as it is.)
async function cuttable(port) {
  const open = new Set();
  let cut = false;
  const server = net.createServer((client) => {
    if (cut) return client.destroy();
    const room = net.connect(port, '127.0.0.1');
    const pair = [client, room];
    for (const socket of pair) {
      open.add(socket);
      socket.on('error', () => {});
      socket.on('close', () => {
        open.delete(socket);
        for (const other of pair) other.destroy();
      });
    }
    client.pipe(room);
    room.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    cut: () => {
      cut = true;
      for (const socket of open) socket.destroy();
    },
    mend: () => { cut = false; },
    close: () => {
      for (const socket of open) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

describe('the live page while the user is away', { skip }, () => {
  const room = useRoom({
    prefix: 'vesk-live-away-',
    serverArgs: ['--flood-lines', '0'],
    launch: { ignoreDefaultArgs: ['--disable-popup-blocking'] },
  });

  it('counts what a hidden tab missed, marks what is for the user, and clears when shown', async () => {
    const reader = await (await room.browser.newContext()).newPage();
    const talker = await (await room.browser.newContext()).newPage();
    await enterLive(talker, `${room.base}/`, 'talker');  // the first in is the room master
    await enterLive(reader, `${room.base}/`, 'reader');
    await say(reader, '잠수 잠깐', 'reader님이 [잠깐]라는 말을 남기고 잠수했습니다.');  // a page needs an away user
    const title = await reader.title();
    const icon = () => reader.evaluate(() => {
      const link = document.querySelector('link[rel~=icon]');
      return link && link.getAttribute('href');
    });
    const plainIcon = await icon();
    const seen = async () => `${await reader.title()}\n${(await logLines(reader)).slice(-4).join('\n')}`;

    for (const [name, typed, shows] of MARKED) {
      await setHidden(reader, true);
      await say(talker, `${name} 앞의 줄`, `talker : ${name} 앞의 줄`);
      await until(`${name}: one line counted`, async () => (await reader.title()) === `(1) ${title}`, { seen });
      // The dotted icon is drawn once the page's icon has loaded.
      await until(`${name}: the dotted icon`, async () => /^data:image\/png/.test((await icon()) || ''), { seen });
      await say(talker, typed, shows);
      // A page also blinks the title for a while: the count shows between.
      await until(`${name}: marked`, async () => (await reader.title()) === `(★2) ${title}`, { seen });
      await setHidden(reader, false);
      await until(`${name}: cleared`, async () => (await reader.title()) === title, { seen });
      await until(`${name}: the plain icon`, async () => (await icon()) === plainIcon, { seen });
      const lines = await logLines(reader);
      const divider = lines.lastIndexOf('여기까지 읽었습니다');
      assert.equal(lines[divider + 1], `talker : ${name} 앞의 줄`, `the divider before the first unread line:\n${lines.join('\n')}`);
      assert.equal(lines.filter((l) => l === '여기까지 읽었습니다').length, 1, 'one divider');
    }
    await reader.context().close();
    await talker.context().close();
  });

  it('notifies only after the user asked, and then in place of the beeper', async () => {
    const context = await room.browser.newContext();
    await context.addInitScript(recordNotifications);
    const reader = await context.newPage();
    const talker = await (await room.browser.newContext()).newPage();
    await enterLive(reader, `${room.base}/`, 'noter');
    await enterLive(talker, `${room.base}/`, 'caller');
    await say(reader, '잠수 잠깐', 'noter님이 [잠깐]라는 말을 남기고 잠수했습니다.');
    const recorded = () => reader.evaluate(() => ({ asked: window.asked, notified: window.notified, opened: window.opened }));

    // Not asked: no prompt, no notification, the beeper as before.
    await setHidden(reader, true);
    await say(talker, 'noter 첫 귓속말', 'caller(noter) : 첫 귓속말');
    await say(talker, '호출 noter', 'caller님이 noter님을 호출하였습니다.');
    await until('the page tried', async () => (await recorded()).opened.includes('beeper.htm'));
    assert.deepEqual(await recorded(), { asked: 0, notified: [], opened: ['beeper.htm'] });

    await setHidden(reader, false);
    await reader.click('#notify', { timeout: 5000 });
    await until('notifications on', async () => (await reader.getAttribute('#notify', 'aria-pressed')) === 'true');
    await setHidden(reader, true);
    await say(talker, 'noter 둘째 귓속말', 'caller(noter) : 둘째 귓속말');
    await say(talker, '호출 noter', 'caller님이 noter님을 호출하였습니다.');
    await until('the page notified', async () => (await recorded()).notified.length === 2, { seen: async () => JSON.stringify(await recorded()) });
    assert.deepEqual(await recorded(), {
      asked: 1,
      notified: ['귓속말 caller: 둘째 귓속말', '★ caller님이 당신을 호출하였습니다.'],
      opened: ['beeper.htm'],
    });
    await context.close();
    await talker.context().close();
  });

  it('shows a dropped network while it lasts and keeps a line typed meanwhile', async () => {
    const network = await cuttable(Number(new URL(room.base).port));
    const context = await room.browser.newContext();
    try {
      const page = await context.newPage();
      await enterLive(page, `${network.base}/`, 'flaky');
      const state = () => page.evaluate(() => {
        const box = document.getElementById('connection');
        return box && box.offsetHeight > 0 ? box.textContent : '';
      });
      assert.equal(await state(), '');

      network.cut();
      await until('the outage shown', async () => (await state()) === '연결이 끊겼습니다 · 다시 연결하는 중', { seen: state });
      await page.fill('#talk2', '끊긴 동안 쓴 줄');
      await page.press('#talk2', 'Enter');
      await until('the send refused', async () => (await page.textContent('#problem')) !== '');
      assert.equal(await page.inputValue('#talk2'), '끊긴 동안 쓴 줄');

      network.mend();
      await until('the stream back', async () => (await state()) === '', { seen: state });
      assert.equal(await page.textContent('#problem'), '', 'the send error gone');
      assert.equal(await page.inputValue('#talk2'), '끊긴 동안 쓴 줄');
      await page.press('#talk2', 'Enter');
      await until('the line sent', () => liveHas(page, 'flaky : 끊긴 동안 쓴 줄'));
      await say(page, '그다음 줄', 'flaky : 그다음 줄');
      assert.equal((await logLines(page)).filter((l) => l === 'flaky : 끊긴 동안 쓴 줄').length, 1);
      // A room alone names no directory.
      assert.equal(await page.isVisible('#site'), false);
    } finally {
      await context.close();
      await network.close();
    }
  });
});
