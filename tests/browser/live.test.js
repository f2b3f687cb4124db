'use strict';
// The live page in Chromium with its pop-up blocker on: a live user and a
// frames user in one room talk and whisper; each line is one element of the
// live log, appended once; the pause switch holds lines back; a blocked
// beeper is shown as a notice, and so is an attack's warning; axe-core finds
// nothing serious or critical, and the log is read out by a polite status
// of its own; the page fits a phone; after a restart the page shows that
// its stay ended; shown, it loads its frame once a minute, and a full room's
// check of a hidden page is answered once the page is shown; a line flood
// control drops stays in the field.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const os = require('node:os');
const { skip, sleep, until, frameLines, pageText, useRoom, startServer, stopServer, buildDir } = require('./harness');

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

async function enterLive(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.click('button[type=submit]');
  await page.waitForURL(/live\.htm#/);
  await until(`${nick}'s entry line`, () => liveHas(page, `${nick} : 입장(`));
}

async function enterFrames(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('#frames');
  await page.click('button[type=submit]');
  await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some((l) => l.startsWith(`${nick} : 입장(`)));
}

const logLines = (page) => page.$$eval('#log > *', (rows) => rows.map((r) => r.textContent.trim()));
const liveHas = async (page, text) => (await logLines(page)).some((l) => l.includes(text));

async function sayLive(page, text) {
  await page.fill('#talk2', text);
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('vesk.dll?OPost')),
    page.press('#talk2', 'Enter'),
  ]);
}

async function sayFrames(page, text) {
  const input = page.frame({ name: 'cdown' }).locator('input[name=talk2]');
  await input.fill(text);
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('vesk.dll?ODefault2')),
    input.press('Enter'),
  ]);
}

describe('the live page', { skip }, () => {
  const room = useRoom({
    prefix: 'vesk-live-',
    settings: fs.readFileSync(path.join(__dirname, '../../pendaro.cfg.example'), 'utf8'),
    serverArgs: ['--flood-lines', '0'],
    launch: { ignoreDefaultArgs: ['--disable-popup-blocking'] },
  });

  it('lets a live user and a frames user talk and whisper, one element per line', async () => {
    const live = await (await room.browser.newContext()).newPage();
    const frames = await (await room.browser.newContext()).newPage();
    await enterLive(live, room.base, 'livia');
    await enterFrames(frames, room.base, 'framer');
    await until('the frames user in the live list', async () => (await live.textContent('#users')).includes('framer'));

    // The log is there from the first load and is only ever appended to.
    await live.evaluate(() => {
      window.removedRows = 0;
      new MutationObserver((changes) => {
        for (const c of changes) window.removedRows += c.removedNodes.length;
      }).observe(document.getElementById('log'), { childList: true });
    });
    const before = (await logLines(live)).length;

    await sayLive(live, '안녕하세요 여러분');
    assert.equal(await live.evaluate(() => document.activeElement.id), 'talk2', 'the focus stays');
    // Emptied once the page has read the room's answer, just after it arrives.
    await until('the talk line emptied', async () => (await live.inputValue('#talk2')) === '');
    await until('the live line in the frames', async () => (await frameLines(frames, 'cmain')).includes('livia : 안녕하세요 여러분'));

    await sayFrames(frames, '반가워요 ☃');
    await until('the frames line in the log', () => liveHas(live, 'framer : 반가워요 ☃'));
    await sayFrames(frames, 'livia 비밀이야');
    await until('the whisper in the log', () => liveHas(live, 'framer(귓속말) : 비밀이야'));
    await sayLive(live, 'framer 나도');
    await until('the live whisper in the frames', async () => (await frameLines(frames, 'cmain')).includes('livia(귓속말) : 나도'));
    await until('the own whisper in the log', () => liveHas(live, 'livia(framer) : 나도'));

    const lines = await logLines(live);
    const added = lines.slice(before);
    for (const text of ['livia : 안녕하세요 여러분', 'framer : 반가워요 ☃', 'framer(귓속말) : 비밀이야', 'livia(framer) : 나도']) {
      assert.equal(added.filter((l) => l === text).length, 1, `${text} once in\n${added.join('\n')}`);
    }
    assert.equal(await live.evaluate(() => window.removedRows), 0, 'no line redrawn');
    await live.context().close();
    await frames.context().close();
  });

  it('holds lines back while paused and shows a blocked beeper as a notice', async () => {
    const page = await (await room.browser.newContext()).newPage();
    const other = await (await room.browser.newContext()).newPage();
    await enterLive(page, room.base, 'pauser');
    await enterLive(other, room.base, 'talker');
    await page.click('#pause');
    assert.equal(await page.getAttribute('#pause', 'aria-pressed'), 'true');
    await sayLive(other, '멈춘 동안');
    await until('the line in the other log', () => liveHas(other, 'talker : 멈춘 동안'));
    assert.ok(!(await liveHas(page, '멈춘 동안')), 'held back while paused');
    await page.click('#pause');
    await until('the held line on resume', () => liveHas(page, 'talker : 멈춘 동안'));

    // Paged while away, with no click of its own for a while: the blocked
    // beeper becomes a notice, as in the frames.
    await sayLive(page, '잠수 자리 비움');
    await until('pauser away', async () => (await page.textContent('#users')).includes('%pauser'));
    await sleep(5500);
    await sayLive(other, '호출 pauser');
    await until('the page as a notice', async () => (await page.locator('#vesk-held .vesk-page').count()) === 1);
    assert.ok((await page.textContent('#vesk-held')).includes('talker님이 당신을 호출하였습니다'));
    await page.context().close();
    await other.context().close();
  });

  it('warns an attacked user in the page, as the frames do', async () => {
    const master = await (await room.browser.newContext()).newPage();
    const target = await (await room.browser.newContext()).newPage();
    const popups = [];
    target.context().on('page', (p) => popups.push(p));
    await enterLive(master, room.base, 'keeper');
    await enterLive(target, room.base, 'rowdy');
    await sayLive(master, '사이폴 change-me-now');
    await until('the supervisor welcome', () => liveHas(master, '사이폴님 환영합니다'));
    // No click of the target's own for a while: the attack's window is blocked.
    await sleep(5500);
    await sayLive(master, '공격 rowdy');
    await until('the attack notice', () => liveHas(target, 'keeper님이 rowdy님을 공격했습니다'));
    await until('the warning', async () => (await target.locator('#vesk-held .vesk-attack').count()) === 1);
    assert.ok((await target.textContent('#vesk-held')).includes('방장이 당신에게 경고를 보냈습니다'));
    const lines = await logLines(target);
    assert.ok(!lines.some((l) => l.endsWith('(귓속말) :')), `an empty whisper row in\n${lines.join('\n')}`);
    assert.equal(popups.length, 0, 'a window opened');
    await master.context().close();
    await target.context().close();
  });

  it('passes axe-core, and its log is read out by a polite status of its own', async () => {
    const page = await (await room.browser.newContext()).newPage();
    await enterLive(page, room.base, 'axelive');
    await sayLive(page, '접근성 확인');
    await until('the line', () => liveHas(page, 'axelive : 접근성 확인'));
    const found = await page.evaluate(async (source) => {
      (0, eval)(source);
      const result = await window.axe.run(document, { resultTypes: ['violations'] });
      return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
        .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
    }, axeSource);
    assert.deepEqual(found, []);

    const cdp = await page.context().newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const property = (node, name) => ((node.properties || []).find((p) => p.name === name) || { value: {} }).value.value;
    const logs = nodes.filter((n) => n.role && n.role.value === 'log');
    assert.equal(logs.length, 1);
    assert.ok(!['polite', 'assertive'].includes(property(logs[0], 'live')), 'the log itself is not read out');
    const statuses = nodes.filter((n) => n.role && n.role.value === 'status');
    assert.ok(statuses.length > 0 && statuses.every((n) => property(n, 'live') === 'polite' && property(n, 'atomic') === true),
      JSON.stringify(statuses));
    await page.context().close();
  });

  it('shows the ended stay after the room restarts', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-live-restart-'));
    let server = await startServer(dir);
    const context = await room.browser.newContext();
    try {
      const page = await context.newPage();
      await enterLive(page, server.base, 'restart');
      const port = Number(new URL(server.base).port);
      await stopServer(server);
      await sleep(2000);
      server = await startServer(dir, [], port);
      await until('the ended page', async () => (await pageText(page)).includes('이 입장은 끝났습니다'),
        { timeout: 30000, seen: () => page.evaluate(() => document.body.innerText.slice(-300)) });
      assert.equal(await page.locator('a[href="chat.htm"]').count(), 1);
    } finally {
      await context.close();
      await stopServer(server);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('loads its frame once a minute while shown, and answers a full room\'s check once it is shown', async () => {
    // A room whose clock the test moves, and whose streams beat every 100 ms.
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-live-check-'));
    const clock = path.join(dir, 'clock');
    fs.writeFileSync(clock, '0');
    process.env.VESK_TEST_CLOCK_FILE = clock;
    process.env.VESK_TEST_HEARTBEAT_MS = '100';
    const module = path.join(buildDir, 'tests/server/set_clock_module.so');
    let server;
    try {
      server = await startServer(dir, ['--capacity', '6'], 0, module);
    } finally {
      delete process.env.VESK_TEST_CLOCK_FILE;
      delete process.env.VESK_TEST_HEARTBEAT_MS;
    }
    const context = await room.browser.newContext();
    try {
      const page = await context.newPage();
      await page.clock.install();
      const asked = [];
      page.on('request', (r) => {
        const m = /vesk\.dll\?(OStream|ODefault)\?/.exec(r.url());
        if (m) asked.push(m[1]);
      });
      const count = (what) => asked.filter((a) => a === what).length;
      const setShown = (shown) => page.evaluate((visible) => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (visible ? 'visible' : 'hidden') });
        document.dispatchEvent(new Event('visibilitychange'));
      }, shown);
      await enterLive(page, server.base, 'watcher');
      const streams = count('OStream');

      await page.clock.runFor(61000);
      await until('a frame load after a minute shown', () => count('ODefault') === 1);
      await setShown(false);
      await page.clock.runFor(3 * 60000);
      await sleep(500);
      assert.equal(count('ODefault'), 1, 'no frame load while hidden');

      // Five frames users fill the room with it; six minutes on, a
      // newcomer is turned away, and the hidden page is asked.
      const enter = async (nick) => {
        const answer = await fetch(`${server.base}/vesk.dll?Default`, {
          method: 'POST',
          headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
          body: `nick=${nick}&color=red`,
        });
        const key = /ODefault\?nick=[^&]*&wtorg=(\d+)/.exec(await answer.text());
        return key ? key[1] : null;
      };
      const frame = (nick, key) => fetch(`${server.base}/vesk.dll?ODefault?nick=${nick}&wtorg=${key}`).then((r) => r.text());
      const others = [];
      for (let i = 1; i <= 5; ++i) {
        const key = await enter(`frames${i}`);
        assert.ok(key, `frames${i} entered`);
        await frame(`frames${i}`, key);
        others.push([`frames${i}`, key]);
      }
      for (let minute = 1; minute <= 6; ++minute) {
        fs.writeFileSync(clock, String(minute));
        await sleep(300);
        for (const [nick, key] of others) await frame(nick, key);
      }
      assert.equal(await enter('newcomer'), null, 'the room is full');
      await sleep(2500);
      assert.equal(count('OStream'), streams, 'no reconnect while hidden');
      await setShown(true);
      await until('the reconnect once shown', () => count('OStream') === streams + 1);
      await until('the stay still listed', async () => (await page.textContent('#users')).includes('watcher'));
      assert.equal(await enter('newcomer'), null, 'the room is still full');
    } finally {
      await context.close();
      await stopServer(server);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('tells a line flood control dropped and keeps it in the field', async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-live-flood-'));
    const server = await startServer(dir);  // flood control as shipped
    const context = await room.browser.newContext();
    try {
      const page = await context.newPage();
      await enterLive(page, server.base, 'flooder');
      let text = '';
      for (let n = 0; n < 15 && !(await page.textContent('#problem')); ++n) {
        text = `줄 ${n}`;
        await sayLive(page, text);
      }
      assert.match(await page.textContent('#problem'), /^짧은 시간에 너무 많은 줄을 보내셔서 이 줄은 전해지지 않았습니다/);
      assert.equal(await page.inputValue('#talk2'), text);
      assert.ok(!(await liveHas(page, `flooder : ${text}`)));
    } finally {
      await context.close();
      await stopServer(server);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });

  it('fits a phone', async () => {
    const context = await room.browser.newContext({ viewport: { width: 360, height: 740 }, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    await enterLive(page, room.base, 'phone');
    const fit = await page.evaluate(() => {
      const box = (id) => document.getElementById(id).getBoundingClientRect();
      return { wide: document.documentElement.scrollWidth, talk: box('talk2'), log: box('log'), height: innerHeight };
    });
    assert.ok(fit.wide <= 360, `page ${fit.wide}px wide`);
    assert.ok(fit.talk.bottom <= fit.height && fit.talk.width >= 150, JSON.stringify(fit.talk));
    assert.ok(fit.log.height >= 150, JSON.stringify(fit.log));
    await context.close();
  });
});
