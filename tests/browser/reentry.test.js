'use strict';
// What a user does without thinking: reloads the room (F5) and gets the
// same stay back; leaves and enters again at once under the same name;
// closes the live page's tab, and the name is free at once; enters again
// from the same browser while the earlier stay is still open, and takes it
// over.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, sleep, until, frameLines, pageText, useRoom } = require('./harness');

const ENTRY = (nick) => (l) => l.startsWith(`${nick} : 입장(`);

async function enter(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('#frames');  // the frames, not the live page
  await page.click('button[type=submit]');
  await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some(ENTRY(nick)));
}

const logLines = (page) => page.$$eval('#log > *', (rows) => rows.map((r) => r.textContent.trim()));
const listed = async (page, nick) => (await page.$$eval('#users li', (rows) => rows.map((r) => r.textContent)))
  .filter((name) => name.replace(/^[@$*%#]/, '') === nick).length;

// Enters the live page; resolves with the login page's answer of the entry.
async function enterLive(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.click('button[type=submit]');
  await page.waitForURL(/live\.htm#/);
  await until(`${nick} in the live list`, async () => (await listed(page, nick)) === 1);
}

describe('reloading and entering again', { skip }, () => {
  // All the browsers come from 127.0.0.1: flood control off, so that every
  // entry and exit line shows.
  const room = useRoom({ prefix: 'vesk-reentry-', serverArgs: ['--flood-lines', '0'] });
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

  it('keeps the live page\'s stay across F5', async () => {
    const watcher = await (await room.browser.newContext()).newPage();
    await enterLive(watcher, room.base, 'lwatch');
    const page = await (await room.browser.newContext()).newPage();
    await enterLive(page, room.base, 'lreload');
    const stay = page.url();
    await page.reload();
    await until('the live page after F5', async () => (await listed(page, 'lreload')) === 1);
    // Past the moment a closed page's stay would end.
    await sleep(2000);
    assert.equal(page.url(), stay);
    assert.ok(!(await page.evaluate(() => document.body.innerText)).includes('이 입장은 끝났습니다'));
    assert.equal(await listed(watcher, 'lreload'), 1);
    await page.fill('#talk2', 'still live');
    await page.press('#talk2', 'Enter');
    await until('the line after F5', async () => (await logLines(watcher)).includes('lreload : still live'));
    const lines = await logLines(watcher);
    assert.ok(!lines.some((l) => l.startsWith('lreload : (퇴장')), lines.join('\n'));
    assert.equal(lines.filter((l) => l.startsWith('lreload : 입장(')).length, 1, lines.join('\n'));
    await watcher.context().close();
    await page.context().close();
  });

  it('frees the name at once when the live page is closed', async () => {
    const watcher = await (await room.browser.newContext()).newPage();
    await enterLive(watcher, room.base, 'cwatch');
    const page = await (await room.browser.newContext()).newPage();
    await enterLive(page, room.base, 'closer');
    await until('closer in the other list', async () => (await listed(watcher, 'closer')) === 1);
    const closed = Date.now();
    await page.close();
    await until('the list without closer', async () => (await listed(watcher, 'closer')) === 0,
      { timeout: 3000, interval: 50, seen: () => watcher.textContent('#users') });
    const gone = Date.now() - closed;
    await until('the exit line', async () => (await logLines(watcher)).some((l) => l.startsWith('closer : (퇴장')),
      { seen: async () => (await logLines(watcher)).join('\n') });
    // Another browser takes the name at once.
    const next = await (await room.browser.newContext()).newPage();
    await enterLive(next, room.base, 'closer');
    assert.equal(await listed(watcher, 'closer'), 1);
    console.log(`closer left the list ${gone} ms after its tab closed`);
    await watcher.context().close();
    await next.context().close();
  });

  it('takes the open stay over on entering again from the same browser', async () => {
    const context = await room.browser.newContext();
    const first = await context.newPage();
    await enterLive(first, room.base, 'twice');
    // The same browser, another tab, while the first still holds the stay.
    const second = await context.newPage();
    await enterLive(second, room.base, 'twice');
    await until('the first tab\'s stay ended', async () =>
      (await pageText(first)).includes('이 입장은 끝났습니다'));
    await second.fill('#talk2', 'taken over');
    await second.press('#talk2', 'Enter');
    await until('the line', async () => (await logLines(second)).includes('twice : taken over'));
    const lines = await logLines(second);
    assert.equal(lines.filter((l) => l.startsWith('twice : 입장(')).length, 1, lines.join('\n'));
    assert.equal(await listed(second, 'twice'), 1);
    // Another browser is refused the name as before.
    const stranger = await (await room.browser.newContext()).newPage();
    await stranger.goto(`${room.base}/`);
    await stranger.fill('#nick', 'twice');
    await stranger.click('button[type=submit]');
    await until('the refusal', async () =>
      (await pageText(stranger)).includes('다른 사람이 사용하고 있는 대화명'));
    await context.close();
    await stranger.context().close();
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
