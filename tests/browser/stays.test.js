'use strict';
// Entering as a browser does: the frameset's frames load at once, in
// whatever order the browser sends them, and each entry line and greeting
// appears exactly once, entry after entry.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, until, frameLines, useRoom } = require('./harness');

const GREETING = '도우미 : 어서오세요~~ 이 방에 오신 것을 환영합니다~~';
const USERS = ['stay1', 'stay2', 'stay3', 'stay4', 'stay5'];

describe('entering as a browser does', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-stays-' });

  it('posts each entry line and greeting once, whichever frame comes first', async () => {
    const pages = [];
    for (const [i, nick] of USERS.entries()) {
      const page = await (await room.browser.newContext()).newPage();
      pages.push(page);
      await page.goto(`${room.base}/`);
      await page.fill('#nick', nick);
      await page.check('#frames');  // the frames, not the live page
      await page.check(`input[name=layout][value="${i % 2 ? 'Default2' : 'Default'}"]`);
      await page.click('button[type=submit]');
      await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some((l) => l.startsWith(`${nick} : 입장(`)));
    }
    // The last user's frame holds every entry (two lines each, 13 shown).
    const last = pages[pages.length - 1];
    const lines = await until('every entry in the last frame', async () => {
      const got = await frameLines(last, 'cmain');
      return USERS.every((nick) => got.some((l) => l.startsWith(`${nick} : 입장(`))) ? got : null;
    });
    for (const nick of USERS) {
      assert.equal(lines.filter((l) => l.startsWith(`${nick} : 입장(`)).length, 1, `${nick}\n${lines.join('\n')}`);
    }
    assert.equal(lines.filter((l) => l === GREETING).length, USERS.length, lines.join('\n'));
    for (const page of pages) assert.equal(await page.frame({ name: 'cdown' }).locator('input[name=talk2]').count(), 1);
  });
});
