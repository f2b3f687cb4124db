'use strict';
// The pages for assistive technology and for a phone, in Chromium with its
// pop-up blocker on: axe-core finds nothing serious or critical on the login
// page, the frameset, each frame and the pages that end or refuse a stay;
// focus stays where the user put it across the message frame's reloads; on
// a phone the poster's own line is in view after each post, and a refusal
// is laid out for the screen. The room has first lines of its own.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { skip, until, frameLines, useRoom } = require('./harness');

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const WELCOME = '<font color=green>어서 오세요</font>\n처음 오신 분은 도움이라고 써 보세요.\n';
const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 2 };

// Runs fn(arg) in a frame, again when the frame reloads meanwhile (the
// message frame does every few seconds).
async function inFrame(getFrame, fn, arg) {
  for (let attempt = 1; ; attempt++) {
    try {
      const frame = getFrame();
      await frame.waitForLoadState('load');
      return await frame.evaluate(fn, arg);
    } catch (e) {
      if (attempt >= 8 || !/destroyed|navigat|detached/i.test(e.message)) throw e;
    }
  }
}

// The serious and critical findings of axe-core in one document.
function findings(getFrame) {
  return inFrame(getFrame, async (source) => {
    if (!window.axe) (0, eval)(source);
    const result = await window.axe.run(document, { iframes: false, resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  }, axeSource);
}

async function enter(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('#frames');  // the frames, not the live page
  await page.click('button[type=submit]');
  await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some((l) => l.startsWith(`${nick} : 입장(`)));
  await until('the talk field', async () => (await page.frame({ name: 'cdown' }).locator('input[name=talk2]').count()) === 1);
}

async function say(page, text) {
  const input = page.frame({ name: 'cdown' }).locator('input[name=talk2]');
  await input.fill(text);
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('vesk.dll?ODefault2')),
    input.press('Enter'),
  ]);
  await page.frame({ name: 'cmain' }).waitForLoadState('load');
}

describe('the room for assistive technology and a phone', { skip }, () => {
  const room = useRoom({
    prefix: 'vesk-access-',
    // The shipped example's settings.
    settings: fs.readFileSync(path.join(__dirname, '../../pendaro.cfg.example'), 'utf8'),
    files: { 'first-lines.txt': WELCOME },
    serverArgs: ['--flood-lines', '0'],  // the phone posts quickly
    launch: { ignoreDefaultArgs: ['--disable-popup-blocking'] },
  });

  it('shows the room\'s own first lines, markup and all', async () => {
    const page = await (await room.browser.newContext()).newPage();
    await enter(page, room.base, 'firstin');
    const lines = await frameLines(page, 'cmain');
    assert.ok(lines.includes('도우미 : 어서 오세요') && lines.includes('도우미 : 처음 오신 분은 도움이라고 써 보세요.'),
      lines.join('\n'));
    assert.equal(await page.frame({ name: 'cmain' }).locator('font[color=green]', { hasText: '어서 오세요' }).count(), 1);
    assert.ok(!lines.some((l) => l.includes('설치가 완료')), 'no installation notes');
    await page.context().close();
  });

  it('has no serious or critical finding on any page or frame', async () => {
    const context = await room.browser.newContext();
    const page = await context.newPage();
    const found = {};
    await page.goto(`${room.base}/`);
    found.login = await findings(() => page.mainFrame());
    await enter(page, room.base, 'axe');
    await say(page, '안녕하세요');
    found.frameset = await findings(() => page.mainFrame());
    for (const name of ['cmain', 'cdown', 'umain', 'utemp']) found[name] = await findings(() => page.frame({ name }));

    // The pages that refuse or end a stay.
    const other = await context.newPage();
    await other.goto(`${room.base}/`);
    await other.fill('#nick', 'axe');
    await other.check('#frames');  // the frames, not the live page
    await other.click('button[type=submit]');
    await other.waitForLoadState('load');
    assert.match(await other.locator('body').innerText(), /다른 사람이 사용하고 있는 대화명/);
    found.refusal = await findings(() => other.mainFrame());
    await other.goto(`${room.base}/vesk.dll?ODefault?nick=axe&wtorg=99999`);
    assert.match(await other.locator('body').innerText(), /이 입장은 끝났습니다/);
    found.ended = await findings(() => other.mainFrame());
    for (const [where, list] of Object.entries(found)) assert.deepEqual(list, [], where);

    // The frames have titles, the talk line a name, the room and its lines
    // headings.
    const titles = await page.$$eval('frame', (frames) => frames.map((f) => f.title));
    assert.ok(titles.every(Boolean), JSON.stringify(titles));
    const cmain = page.frame({ name: 'cmain' });
    assert.equal(await cmain.getByRole('heading', { level: 1 }).count(), 1);
    assert.equal(await cmain.getByRole('heading', { name: '대화', level: 2 }).count(), 1);
    assert.equal(await page.frame({ name: 'cdown' }).getByRole('textbox', { name: '대화 입력' }).count(), 1);
    await context.close();
  });

  it('keeps the focus where the user put it across the message frame\'s reloads', async () => {
    const context = await room.browser.newContext();
    const page = await context.newPage();
    await enter(page, room.base, 'focus');
    const cmain = page.frame({ name: 'cmain' });
    await cmain.focus('a[href^="vesk.dll?ODefault"]');
    const reloaded = page.waitForResponse((r) => r.url().includes('vesk.dll?ODefault?'), { timeout: 10000 });
    await reloaded;
    await page.frame({ name: 'cmain' }).waitForLoadState('load');
    await until('the focus back on the title link', () => inFrame(() => page.frame({ name: 'cmain' }), () =>
      document.hasFocus() && document.activeElement && document.activeElement.matches('a[href^="vesk.dll?ODefault"]')));
    await context.close();
  });

  it('keeps a phone user\'s own line in view after each post, and lays a refusal out for the phone', async () => {
    const context = await room.browser.newContext(PHONE);
    const page = await context.newPage();
    await enter(page, room.base, 'phone');
    for (let i = 1; i <= 6; i++) {
      // Long enough to wrap: the ring's lines no longer fit the screen.
      const text = `${i}번째 줄입니다. ${'가나다라마바사아자차카타파하 '.repeat(4)}`.trim();
      await say(page, text);
      const place = await inFrame(() => page.frame({ name: 'cmain' }), (line) => {
        const own = [...document.querySelectorAll('font')].filter((f) => f.textContent === line).pop();
        if (!own) return null;
        const box = own.getBoundingClientRect();
        return { top: box.top, bottom: box.bottom, height: window.innerHeight, posted: location.search };
      }, `phone : ${text}`);
      assert.ok(place, `${text} shown:\n${(await frameLines(page, 'cmain')).join('\n')}`);
      // (within a pixel: the browser scrolls to fractions of one)
      assert.ok(place.top >= 0 && place.bottom <= place.height + 1, `${text} in view: ${JSON.stringify(place)}`);
    }

    await page.goto(`${room.base}/`);
    await page.fill('#nick', 'phone');
    await page.check('#frames');  // the frames, not the live page
    await page.click('button[type=submit]');
    await page.waitForLoadState('load');
    const layout = await page.evaluate(() => ({
      width: document.documentElement.clientWidth,
      text: parseFloat(getComputedStyle(document.querySelector('center')).fontSize),
    }));
    assert.ok(layout.width <= 400 && layout.text >= 14, JSON.stringify(layout));
    await context.close();
  });
});
