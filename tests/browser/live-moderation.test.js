'use strict';
// A room master and a user keeping order from the live page: the master's
// page alone shows each line's remove action, and a line removed with it
// leaves every live page at once; a user's 줄삭제 of it is ordinary talk.
// A user who types "무시 nick" no longer sees that user's lines, the one
// shown before included, while everyone else does.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, sleep, until, useRoom } = require('./harness');
const { logLines, liveHas, enterLive, say } = require('./live-page');

const row = (page, text) => page.locator('#log > p', { hasText: text });

describe('moderation on the live page', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-live-moderation-', serverArgs: ['--flood-lines', '0'] });

  it('lets a room master remove one line and a user ignore another', async () => {
    const pages = [];
    for (const nick of ['boss', 'troll', 'user']) {
      const page = await (await room.browser.newContext()).newPage();
      await enterLive(page, `${room.base}/`, nick);  // boss, alone first, is the room master
      pages.push(page);
    }
    const [boss, troll, user] = pages;
    await until('everyone in the list', async () => (await boss.textContent('#users')).includes('user'));
    assert.ok((await boss.textContent('#users')).includes('@boss'));

    await say(troll, '나쁜 말', 'troll : 나쁜 말');
    await until('the line on both pages', async () => (await liveHas(boss, 'troll : 나쁜 말')) && liveHas(user, 'troll : 나쁜 말'));
    assert.equal(await row(boss, 'troll : 나쁜 말').locator('.live-remove').isVisible(), true, 'the master\'s action');
    assert.equal(await user.locator('#log .live-remove:visible').count(), 0, 'no action on a user\'s page');
    // The action's label is for assistive technology: the line reads as before.
    assert.ok((await logLines(boss)).includes('troll : 나쁜 말'));

    // The user's own 줄삭제 of it is talk, and the line stays.
    const id = await row(boss, 'troll : 나쁜 말').getAttribute('data-line');
    await say(user, `줄삭제 ${id}`, `user : 줄삭제 ${id}`);
    assert.ok(await liveHas(boss, 'troll : 나쁜 말'));

    await row(boss, 'troll : 나쁜 말').locator('.live-remove').click();
    for (const page of pages) {
      await until('the line gone', async () => !(await liveHas(page, 'troll : 나쁜 말')),
        { seen: async () => (await logLines(page)).slice(-5).join('\n') });
    }
    assert.ok(await liveHas(user, `user : 줄삭제 ${id}`), 'the other lines stay');

    // The user ignores the troll: his earlier line leaves her page, his
    // next ones never come; the room master still reads them.
    await say(troll, '첫 줄', 'troll : 첫 줄');
    await until('the earlier line on the user\'s page', () => liveHas(user, 'troll : 첫 줄'));
    await say(user, '무시 troll', 'troll님을 무시합니다');
    await until('the earlier line gone', async () => !(await liveHas(user, 'troll : 첫 줄')));
    await say(troll, '또 왔다', 'troll : 또 왔다');
    await until('the line on the master\'s page', () => liveHas(boss, 'troll : 또 왔다'));
    await say(boss, '다들 안녕', 'boss : 다들 안녕');
    await until('the master\'s later line on the user\'s page', () => liveHas(user, 'boss : 다들 안녕'));
    await sleep(300);
    assert.ok(!(await liveHas(user, '또 왔다')), 'the ignored line never came');
    assert.ok(await liveHas(boss, 'troll : 첫 줄'));

    for (const page of pages) await page.context().close();
  });
});
