'use strict';
// The chat directory of a site of rooms: two users walk from it into a
// room each and back out, while a third, on a phone-sized screen, watches
// both counts change in place without reloading; a live user of a room the
// operator removes is shown the closed page; a room's login page and live
// page name it and lead back.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { skip, until, frameLines, useRoom } = require('./harness');

const ENTRY = (nick) => (l) => l.startsWith(`${nick} : 입장(`);

// What the watcher's page shows for one room: its state and its names.
async function entry(page, name) {
  return page.evaluate((room) => {
    const item = document.querySelector(`li.room[data-room="${room}"]`);
    if (!item) return null;
    return {
      state: item.querySelector('.state').textContent.trim(),
      nicks: Array.from(item.querySelectorAll('.nicks li'), (li) => li.textContent),
      href: item.querySelector('a.title').getAttribute('href'),
      title: item.querySelector('a.title').textContent,
      markup: item.querySelector('a.title *') !== null,
    };
  }, name);
}

describe('the chat directory', { skip }, () => {
  const site = useRoom({
    prefix: 'vesk-directory-',
    folders: ['lobby', 'garden', 'attic'],
    files: { 'rooms.conf': 'room lobby lobby 대기실 <b>1</b>\nroom garden garden 정원\nroom attic attic 다락방\n' },
    serverArgs: ['--rooms', 'rooms.conf'],
  });

  it('follows two users into their rooms and back, in place', async () => {
    const watcher = await (await site.browser.newContext({ viewport: { width: 360, height: 640 } })).newPage();
    await watcher.goto(`${site.base}/`);
    assert.equal(await watcher.title(), '대화방 목록');
    await watcher.evaluate(() => { window.notReloaded = true; });
    const seen = async () => JSON.stringify([await entry(watcher, 'lobby'), await entry(watcher, 'garden')]);
    assert.match((await entry(watcher, 'lobby')).state, /^0\/\d+$/, await seen());
    assert.equal((await entry(watcher, 'garden')).href, '/garden/chat.htm');
    // The operator's title is text, as the server writes it and as the script does.
    const titled = async () => {
      const lobby = await entry(watcher, 'lobby');
      assert.equal(lobby.title, '대기실 <b>1</b>');
      assert.equal(lobby.markup, false);
    };
    await titled();
    // No sideways scrolling on a phone.
    assert.ok(await watcher.evaluate(() => document.documentElement.scrollWidth <= 360));

    const walkers = [['lobby', '대기실 <b>1</b>', 'anna'], ['garden', '정원', 'bert']];
    const pages = [];
    for (const [room, title, nick] of walkers) {
      const page = await (await site.browser.newContext()).newPage();
      await page.goto(`${site.base}/`);
      await page.click(`a.title:text-is("${title}")`);
      await until(`${room}'s login page`, async () => page.url() === `${site.base}/${room}/chat.htm`);
      await page.fill('#nick', nick);
      await page.check('#frames');  // the frames, whose exit links lead back here
      await page.click('button[type=submit]');
      await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some(ENTRY(nick)));
      await until(`${nick} in the directory`, async () => {
        const shown = await entry(watcher, room);
        return /^1\/\d+$/.test(shown.state) && shown.nicks.some((n) => n.endsWith(nick));
      }, { timeout: 15000, seen });
      pages.push(page);
    }

    for (const [index, [room, , nick]] of walkers.entries()) {
      const page = pages[index];
      await page.frame({ name: 'cdown' }).click('a:text-is("[홈페이지]")');
      await until(`${nick} out of the room`, async () => !page.url().includes('vesk.dll'));
      // Back in the directory the room is empty (the rendering is at most
      // a second old, and the page's script catches up).
      await page.goto(`${site.base}/`);
      await until(`${room} empty on ${nick}'s page`, async () => {
        const own = await entry(page, room);
        return /^0\/\d+$/.test(own.state) && own.nicks.length === 0;
      }, { timeout: 15000, seen: async () => JSON.stringify(await entry(page, room)) });
      await until(`${nick} gone from the directory`, async () => {
        const shown = await entry(watcher, room);
        return /^0\/\d+$/.test(shown.state) && shown.nicks.length === 0;
      }, { timeout: 15000, seen });
      await page.context().close();
    }
    assert.equal(await watcher.evaluate(() => window.notReloaded), true);
    await titled();
    await watcher.context().close();
  });

  it('names the room on its login page and its live page, with the way back to the directory', async () => {
    const page = await (await site.browser.newContext()).newPage();
    const named = () => page.evaluate(() => {
      const site = document.getElementById('site');
      const back = site && site.querySelector('a[href="/"]');
      return {
        back: back && site.offsetHeight > 0 ? back.textContent : null,
        markup: document.querySelector('#site b, #room-title b, #room-name b') !== null,
        title: document.title,
      };
    });
    await page.goto(`${site.base}/lobby/`);
    await until('the login page named', async () => (await named()).back !== null, { seen: async () => JSON.stringify(await named()) });
    assert.deepEqual(await named(), { back: '대화방 목록', markup: false, title: '대기실 <b>1</b> - 입장' });
    assert.equal(await page.textContent('h1'), '대기실 <b>1</b>');

    await page.fill('#nick', 'named');
    await page.click('button[type=submit]');
    await page.waitForURL(/\/lobby\/live\.htm#/);
    await until('the live page named', async () => (await named()).back !== null, { seen: async () => JSON.stringify(await named()) });
    assert.equal(await page.textContent('#room-name'), '대기실 <b>1</b>');
    const shown = await named();
    assert.equal(shown.markup, false);
    assert.ok(shown.title.endsWith(' - 대기실 <b>1</b>'), shown.title);

    await page.click('#site a');
    await page.waitForURL(`${site.base}/`);
    assert.equal(await page.title(), '대화방 목록');
    await page.context().close();
  });

  it('takes a site over several servers, one of them offline', async () => {
    const page = await (await site.browser.newContext()).newPage();
    // As nginx puts it together: one object per server.
    const room = (name, title, extra) => ({
      name, title, url: `/${name}/chat.htm`, users: 0, capacity: 40, full: false, up: true, occupants: [], ...extra,
    });
    const servers = {
      servers: [
        { rooms: [room('lobby', '대기실', { users: 3, occupants: [{ mark: '@', nick: '철수' }] })] },
        { rooms: [room('far', '먼 방', { capacity: 0, up: false, offline: true })] },
      ],
    };
    await page.route('**/rooms.json', (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(servers) }));
    await page.goto(`${site.base}/`);
    const seen = async () => JSON.stringify([await entry(page, 'lobby'), await entry(page, 'far')]);
    await until('the site\'s rooms', async () => (await entry(page, 'far')) !== null, { timeout: 15000, seen });
    assert.deepEqual(await entry(page, 'lobby'),
      { state: '3/40', nicks: ['@철수'], href: '/lobby/chat.htm', title: '대기실', markup: false });
    assert.equal((await entry(page, 'far')).state, '꺼짐');
    assert.equal(await page.getAttribute('li[data-room="far"]', 'class'), 'room down offline');
    // A room no server lists is gone; the order is the servers'.
    assert.equal(await entry(page, 'garden'), null);
    assert.deepEqual(await page.$$eval('li.room', (items) => items.map((i) => i.dataset.room)), ['lobby', 'far']);
    await page.context().close();
  });

  it('shows a live user of a removed room the closed page', async () => {
    const page = await (await site.browser.newContext()).newPage();
    await page.goto(`${site.base}/attic/chat.htm`);
    await page.fill('#nick', 'carl');
    await page.click('button[type=submit]');
    await page.waitForURL(/\/attic\/live\.htm#/);
    const lines = () => page.$$eval('#log > *', (rows) => rows.map((r) => r.textContent));
    await until("carl's entry line", async () => (await lines()).some((l) => l.includes('carl : 입장(')));

    fs.writeFileSync(path.join(site.workDir, 'rooms.conf'), 'room lobby lobby 대기실 <b>1</b>\nroom garden garden 정원\n');
    site.server.child.kill('SIGHUP');
    // The stream's end event puts the closed page in place of the room.
    await until('the closed page', async () => (await page.textContent('body')).includes('이 대화방은 닫혔습니다'),
      { timeout: 15000, seen: async () => (await page.textContent('body')).slice(0, 300) });
    assert.equal(await page.$('#log'), null);
    await page.click('a:text-is("대화방 목록")');
    await until('the directory', async () => page.url() === `${site.base}/`);
    await page.context().close();
  });
});
