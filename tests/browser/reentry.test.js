'use strict';
// What a user does without thinking: reloads the room (F5) and gets the
// same stay back; leaves and enters again at once under the same name.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, until, frameLines, useRoom } = require('./harness');

const ENTRY = (nick) => (l) => l.startsWith(`${nick} : 입장(`);

async function enter(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('#frames');  // the frames, not the live page
  await page.click('button[type=submit]');
  await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some(ENTRY(nick)));
}

describe('reloading and entering again', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-reentry-' });
  const whoin = async () =>
    new TextDecoder('euc-kr').decode(await (await fetch(`${room.base}/vesk.dll?Whoin?name=x`)).arrayBuffer());

  it('keeps the stay across F5', async () => {
    const page = await (await room.browser.newContext()).newPage();
    await enter(page, room.base, 'reloader');
    const key = new URL(page.frame({ name: 'cmain' }).url()).searchParams.get('wtorg');
    assert.match(page.url(), /vesk\.dll\?ORoom\?nick=reloader&/);
    await page.reload();
    await until('the room after F5', async () => (await frameLines(page, 'cmain')).some(ENTRY('reloader')));
    assert.equal(new URL(page.frame({ name: 'cmain' }).url()).searchParams.get('wtorg'), key);
    const lines = await frameLines(page, 'cmain');
    assert.equal(lines.filter(ENTRY('reloader')).length, 1, lines.join('\n'));
    assert.ok(!lines.some((l) => l.includes('다른 사람이 사용하고 있는 대화명')), lines.join('\n'));
    assert.match(await whoin(), /\(1\/40\)/);
    // The talk line still speaks for the stay.
    const talk = page.frame({ name: 'cdown' }).locator('input[name=talk2]');
    await talk.fill('still here');
    await talk.press('Enter');
    await until('the line after F5', async () => (await frameLines(page, 'cmain')).includes('reloader : still here'));
    await page.context().close();
  });

  it('gives the name and the seat back at once on leaving', async () => {
    const page = await (await room.browser.newContext()).newPage();
    await enter(page, room.base, 'leaver');
    await page.frame({ name: 'cdown' }).click('a:text-is("[홈페이지]")');
    await until('the login page', async () => page.url() === `${room.base}/`);
    assert.doesNotMatch(await whoin(), /leaver/);
    await enter(page, room.base, 'leaver');
    assert.match(await whoin(), /leaver/);
    await page.context().close();
  });
});
