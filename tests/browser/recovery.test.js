'use strict';
// The room's frames after a hiccup, in Chromium with its pop-up blocker on:
// a network loss of 12 s and a server restart each leave the frames on an
// error page, and every frame is back within a few seconds of the server
// answering again. A user's own name is in the user list at once.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, sleep, until, frameLines, startServer, stopServer, useRoom } = require('./harness');

const FRAMES = ['cmain', 'cdown', 'umain', 'utemp'];
// Growing delays up to 4 s between tries, and the load itself.
const BACK_WITHIN = 8000;

// Every page of the room and its site says lang="ko"; an error page is
// another origin's, or says no lang.
async function showsOurs(page, name) {
  const frame = page.frame({ name });
  if (!frame) return false;
  try {
    return await frame.evaluate(() => document.readyState === 'complete' && document.documentElement.lang === 'ko');
  } catch {
    return false;
  }
}

async function framesOurs(page) {
  const shown = {};
  for (const name of FRAMES) shown[name] = await showsOurs(page, name);
  return shown;
}

async function enter(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('#frames');  // the frames, not the live page
  await page.click('button[type=submit]');
  await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some((l) => l.startsWith(`${nick} : 입장(`)));
}

// Waits until every frame shows a page of ours again; resolves with the
// time it took from now.
async function everyFrameBack(page, what) {
  const start = Date.now();
  await until(`every frame back after ${what}`, async () => Object.values(await framesOurs(page)).every(Boolean),
    { timeout: BACK_WITHIN + 20000, seen: async () => JSON.stringify(await framesOurs(page)) });
  return Date.now() - start;
}

describe('frames that come back by themselves', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-recovery-', launch: { ignoreDefaultArgs: ['--disable-popup-blocking'] } });

  it('lists the user at once, not at the list\'s next reload', async () => {
    const page = await (await room.browser.newContext()).newPage();
    const start = Date.now();
    await enter(page, room.base, 'newcomer');
    await until('newcomer in the list', async () => (await frameLines(page, 'umain')).includes('@newcomer'),
      { timeout: 5000, seen: async () => (await frameLines(page, 'umain')).join('\n') });
    assert.ok(Date.now() - start < 10000, 'well before the list reloads by itself (15 s)');
    await page.context().close();
  });

  it('brings every frame back after 12 s offline', async () => {
    const context = await room.browser.newContext();
    const page = await context.newPage();
    await enter(page, room.base, 'offline');
    await context.setOffline(true);
    await sleep(12000);
    const during = await framesOurs(page);
    assert.equal(during.cmain, false, 'the message frame failed while offline');
    await context.setOffline(false);
    const took = await everyFrameBack(page, 'the network loss');
    assert.ok(took < BACK_WITHIN, `back after ${took} ms`);
    // And the message frame keeps reloading by itself.
    await page.waitForResponse((r) => r.url().includes('vesk.dll?ODefault?'), { timeout: 10000 });
    await context.close();
  });

  it('brings every frame back after a server restart', async () => {
    const context = await room.browser.newContext();
    const page = await context.newPage();
    await enter(page, room.base, 'restart');
    const port = Number(new URL(room.base).port);
    await stopServer(room.server);
    await sleep(6000);
    assert.equal((await framesOurs(page)).cmain, false, 'the message frame failed while the server was away');
    // The room's close() stops the server it started; this one is stopped here.
    const restarted = await startServer(room.workDir, [], port);
    try {
      const took = await everyFrameBack(page, 'the restart');
      assert.ok(took < BACK_WITHIN, `back after ${took} ms`);
      // The new room has no stay of the old one's, and gave it no key: the
      // frame says that the stay has ended, with the way back to the login page.
      const lines = await frameLines(page, 'cmain');
      assert.ok(lines.some((l) => l.includes('이 입장은 끝났습니다')), lines.join('\n'));
      assert.equal(await page.frame({ name: 'cmain' }).locator('a[href="chat.htm"]').count(), 1);
      await context.close();
    } finally {
      await stopServer(restarted);
    }
  });
});
