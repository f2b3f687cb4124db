'use strict';
// What the live page's tests share: entering it, its log, saying a line as
// a user does (the line then shows in the speaker's own log), and a tab
// hidden or shown as a browser hides it.

const { until } = require('./harness');

const logLines = (page) => page.$$eval('#log > *', (rows) => rows.map((r) => r.textContent.trim()));
const liveHas = async (page, text) => (await logLines(page)).some((l) => l.includes(text));

// Enters by the login page at `at` (the room's login page's address).
async function enterLive(page, at, nick) {
  await page.goto(at);
  await page.fill('#nick', nick);
  await page.click('button[type=submit]');
  await page.waitForURL(/live\.htm#/);
  await until(`${nick}'s entry line`, () => liveHas(page, `${nick} : 입장(`));
}

// Types a line and sends it with Enter; resolves once the speaker's log
// shows `shows` (the line as the room writes it).
async function say(page, text, shows) {
  await page.fill('#talk2', text);
  await page.press('#talk2', 'Enter');
  await until(`"${shows}" in the speaker's log`, () => liveHas(page, shows),
    { seen: async () => (await logLines(page)).slice(-5).join('\n') });
}

// Headless Chromium shows every tab: hidden is what the document says.
function setHidden(page, hidden) {
  return page.evaluate((on) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (on ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => on });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

module.exports = { logLines, liveHas, enterLive, say, setHidden };
