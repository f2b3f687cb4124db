'use strict';
// A room started with no settings file and built without portal addresses
// stands alone: a refused user's links and a leaving user's exit both lead
// back to the room's own login page.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, useRoom } = require('./harness');

// Fills in the login page and sends it; resolves once the answer has loaded.
async function enter(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('#frames');  // the frames, not the live page
  await page.check('input[name=color][value="blue"]');
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

async function onLoginPage(page, base) {
  await page.waitForURL(`${base}/`, { timeout: 30000 });
  assert.equal(await page.locator('#nick').count(), 1, 'the login form');
}

describe('a standalone room', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-standalone-' });

  it('sends a refused user and a leaving user back to the login page', async () => {
    const inside = await (await room.browser.newContext()).newPage();
    await inside.goto(`${room.base}/`);
    await inside.waitForLoadState('networkidle');
    assert.equal(await inside.isVisible('#site'), false, 'no directory to go back to');
    await enter(inside, room.base, 'alice');
    const talk = () => inside.frame({ name: 'cdown' });
    for (let i = 0; i < 120 && !(talk() && await talk().locator('a:text-is("[홈페이지]")').count()); i++) {
      await inside.waitForTimeout(250);
    }

    // The same nickname again: the refusal's links lead back.
    for (const link of ['[홈페이지]', '[펜다로]']) {
      const refused = await (await room.browser.newContext()).newPage();
      await enter(refused, room.base, 'alice');
      await Promise.all([onLoginPage(refused, room.base), refused.click(`a:text-is("${link}")`)]);
    }

    // Leaving by the home-page link of the talk frame.
    await Promise.all([onLoginPage(inside, room.base), talk().click('a:text-is("[홈페이지]")')]);
  });
});
