'use strict';
// The room in headless Chromium with its pop-up blocker on, as users have
// it: two users enter from the login page, talk (a third one without
// script), whisper, get frozen, log in as supervisor, page and attack each
// other, and leave; a line too long and an emoji nickname are stopped; a
// phone enters; then the static pages and the settings form.
//
// Environment: VESK_SERVER (vesk-server), VESK_MODULE (vesk.so), VESK_BUILD_DIR
// (the build folder: site/ and screenshots/ live there), CHROMIUM_PATH
// (optional; otherwise chromium on PATH).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const harness = require('./harness');

const { buildDir, serverPath, siteDir, chromiumPath, skip, sleep, frameLines, openRoom } = harness;
const shotDir = path.join(buildDir, 'screenshots');

const PASSWORD = 'tea-4-two';
const FIRST = { nick: '가람이', color: 'blue', layout: 'Default' };
const SECOND = { nick: '나래', color: 'FF6600', layout: 'Default2' };
const PAGES = ['chat.htm', 'lchat.htm', 'info.htm', 'board.htm', 'blink.htm',
  'beeper.htm', 'attack.htm', 'config.htm'];
const CONFIG_FIELDS = ['tback', 'ttcolor', 'back', 'ior', 'tit', 'eurl', 'ub', 'uti',
  'utt', 'utc', 'wmnow', 'pass', 'pass2'];
// playwright turns Chromium's pop-up blocker off by default; users have it on.
const IGNORED_DEFAULT_ARGS = ['--disable-popup-blocking'];
const PHONE = { nick: '다온이', color: 'green', layout: 'Default' };

if (!chromiumPath) {
  const bar = '!'.repeat(72);
  console.error(`${bar}\n!! SKIPPING the browser tests: no Chromium found (PATH or CHROMIUM_PATH).\n` +
    `!! Install Debian's chromium: apt-get install chromium\n${bar}`);
}
// The room waits longer than the harness by default.
const until = (what, probe, options) => harness.until(what, probe, { timeout: 40000, ...options });

// The bytes of a form value as sent ("%B0%A1+x" and the like).
function formBytes(body, name) {
  for (const field of body.toString('latin1').split('&')) {
    const eq = field.indexOf('=');
    if (field.slice(0, eq) !== name) continue;
    const raw = field.slice(eq + 1).replace(/\+/g, ' ');
    const bytes = [];
    for (let i = 0; i < raw.length; i++) {
      if (raw[i] === '%') {
        bytes.push(parseInt(raw.slice(i + 1, i + 3), 16));
        i += 2;
      } else {
        bytes.push(raw.charCodeAt(i));
      }
    }
    return Buffer.from(bytes);
  }
  return null;
}

// Asserts that a posted value is text in CP949: two bytes a Hangul syllable.
function assertCp949(bytes, text) {
  assert.ok(bytes, `no value posted for ${text}`);
  assert.equal(new TextDecoder('euc-kr', { fatal: true }).decode(bytes), text);
  const hangul = [...text].filter((c) => c >= '\uAC00' && c <= '\uD7A3').length;
  assert.equal(bytes.length, text.length + hangul, `CP949 length of ${text}`);
}

// Waits until a frame shows what test() looks for. poke, when given, reloads
// the frame now and then (a click on its title).
async function waitForFrame(page, name, what, test, poke) {
  let lastPoke = Date.now();
  return until(what, async () => {
    const lines = await frameLines(page, name);
    if (test(lines)) return lines;
    if (poke && Date.now() - lastPoke > 2000) {
      lastPoke = Date.now();
      await poke().catch(() => {});
    }
    return null;
  }, { seen: async () => (await frameLines(page, name)).join('\n') });
}

const reloadList = (page) => () => page.frame({ name: 'umain' }).click('a[href="vesk.dll?OWho"]', { timeout: 2000 });

// A notice has no speaker: its line starts with the bare " : ".
const hasNotice = (lines, text) => lines.some((line) => line.replace(/^:\s*/, '') === text);

// The names in a user list, marks included ("@가람이").
const listNames = (lines) => lines.filter((line) => !line.startsWith('접속자'));

// Types a line into the room's talk field; resolves with the posted body
// once the message frame has answered.
async function say(page, text) {
  const input = page.frame({ name: 'cdown' }).locator('input[name=talk2]');
  await input.fill(text);
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('vesk.dll?ODefault2')),
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('vesk.dll?ODefault2')),
    input.press('Enter'),
  ]);
  assert.equal(await input.inputValue(), '', 'talk field emptied after sending');
  return request.postDataBuffer();
}

// Enters the room from the login page as user; resolves with the posted
// entry request once the talk field is there.
async function enter(page, base, user) {
  await page.goto(`${base}/`);
  assert.equal(await page.evaluate(() => document.characterSet), 'EUC-KR');
  await page.fill('#nick', user.nick);
  await page.check('#frames');  // the frames, not the live page
  await page.check(`input[name=color][value="${user.color}"]`);
  await page.check(`input[name=layout][value="${user.layout}"]`);
  // The frameset's frames load as the browser sends them, at once;
  // whichever comes first registers the stay, and the entry line and the
  // greeting are posted once.
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.method() === 'POST' && r.url().includes('vesk.dll?Default')),
    page.click('button[type=submit]'),
  ]);
  await until('the talk field', async () => {
    const talk = page.frame({ name: 'cdown' });
    return talk && (await talk.locator('input[name=talk2]').count()) === 1;
  });
  return request;
}

// Counts the oscillators started in each window, with the state of their
// audio context ("running" is heard).
function recordSound() {
  const start = OscillatorNode.prototype.start;
  OscillatorNode.prototype.start = function (...args) {
    (window.veskSoundsStarted = window.veskSoundsStarted || []).push(this.context.state);
    return start.apply(this, args);
  };
}

// A local home page: the room's "[홈페이지]" target.
function startHome() {
  return new Promise((resolve) => {
    const home = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end('<!DOCTYPE html><title>우리 홈페이지</title><h1>또 오세요</h1>');
    });
    home.listen(0, '127.0.0.1', () => resolve(home));
  });
}

describe('the room in two browsers', { skip }, () => {
  let home;
  let room;
  let browser;
  let eurl;
  const users = [FIRST, SECOND];

  before(async () => {
    assert.ok(fs.existsSync(serverPath), `no vesk-server at ${serverPath}`);
    assert.ok(fs.existsSync(path.join(siteDir, 'chat.htm')), `no site in ${siteDir}`);
    home = await startHome();
    eurl = `http://127.0.0.1:${home.address().port}/home`;
    // pass eurl back tback ttcolor ub uti utt utc
    room = await openRoom({
      prefix: 'vesk-browser-',
      settings: `${PASSWORD}\n${eurl}\nwhite\nwhite\norange\nblack\nblack\nred\nwhite\n`,
      launch: { ignoreDefaultArgs: IGNORED_DEFAULT_ARGS },
    });
    ({ browser } = room);
    for (const user of users) {
      user.context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
      await user.context.addInitScript(recordSound);
      user.page = await user.context.newPage();
      user.errors = [];
      user.popups = [];
      user.page.on('pageerror', (e) => user.errors.push(e.message));
      user.context.on('page', (p) => user.popups.push(p));
    }
  });

  after(async () => {
    if (room) await room.close();
    if (home) home.close();
  });

  it('lets both users in from the login page', async () => {
    for (const user of users) {
      const { page } = user;
      const request = await enter(page, room.base, user);
      assert.ok(request.url().endsWith(`vesk.dll?${user.layout}`), request.url());
      const body = request.postDataBuffer();
      assert.deepEqual(body.toString('latin1').split('&').map((f) => f.split('=')[0]), ['nick', 'color']);
      assertCp949(formBytes(body, 'nick'), user.nick);
      assert.equal(formBytes(body, 'color').toString(), user.color);

      const entered = await waitForFrame(page, 'cmain', `${user.nick}'s entry and the greeting`, (lines) => {
        const entry = lines.findIndex((l) => l.startsWith(`${user.nick} : 입장(`));
        return entry >= 0 && lines.slice(entry + 1).includes('도우미 : 어서오세요~~ 이 방에 오신 것을 환영합니다~~');
      });
      assert.equal(entered.filter((l) => l.startsWith(`${user.nick} : 입장(`)).length, 1, entered.join('\n'));
      await waitForFrame(page, 'utemp', 'the side page under the list', (l) => l.some((x) => x.includes('방장 또는 사이폴')));
    }
    // The list column sits where each user chose.
    const listLeft = async (page) => page.evaluate(() => {
      const frame = document.querySelector('frame[name=umain]').getBoundingClientRect();
      const talk = document.querySelector('frame[name=cmain]').getBoundingClientRect();
      return frame.left < talk.left;
    });
    assert.equal(await listLeft(FIRST.page), true);
    assert.equal(await listLeft(SECOND.page), false);

    for (const user of users) {
      const seen = await waitForFrame(user.page, 'cmain', `${SECOND.nick}'s entry`, (lines) => lines.some((l) => l.startsWith(`${SECOND.nick} : 입장(`)));
      // Each entry once, and one greeting for each.
      for (const entrant of users) {
        assert.equal(seen.filter((l) => l.startsWith(`${entrant.nick} : 입장(`)).length, 1, seen.join('\n'));
      }
      assert.equal(seen.filter((l) => l === '도우미 : 어서오세요~~ 이 방에 오신 것을 환영합니다~~').length, 2, seen.join('\n'));
      const list = await waitForFrame(user.page, 'umain', 'both names in the list',
        (lines) => listNames(lines).length === 2, reloadList(user.page));
      assert.deepEqual(listNames(list), [`@${FIRST.nick}`, SECOND.nick]);
      assert.ok(list.includes('접속자(2/40)'), list.join('\n'));
    }
  });

  it('shows a Korean line to the other user, sent as CP949', async () => {
    const line = '오늘 날씨가 정말 좋네요';
    const body = await say(SECOND.page, line);
    assertCp949(formBytes(body, 'talk'), line);
    assert.equal(formBytes(body, 'talk2').length, 0);
    const shown = `${SECOND.nick} : ${line}`;
    const lines = await waitForFrame(FIRST.page, 'cmain', 'the line at the other user', (l) => l.includes(shown));
    assert.equal(lines.filter((l) => l === shown).length, 1, 'the line shows once');
    const color = await FIRST.page.frame({ name: 'cmain' }).evaluate((text) =>
      [...document.querySelectorAll('font')].find((f) => f.textContent.includes(text)).getAttribute('color'), line);
    assert.equal(color, SECOND.color);
  });

  it('takes a line typed in the frames of a browser without script', async () => {
    const context = await browser.newContext({ javaScriptEnabled: false });
    const page = await context.newPage();
    const user = { nick: '바람이', color: 'teal' };
    await page.goto(`${room.base}/`);
    await page.fill('#nick', user.nick);
    await page.check(`input[name=color][value="${user.color}"]`);
    await page.click('button[type=submit]');
    const input = await until('the talk field', async () => {
      const talk = page.frame({ name: 'cdown' });
      const field = talk && talk.locator('input[name=talk2]');
      return field && (await field.count()) === 1 && field;
    });
    // The form's script would move the line into talk; here it stays in talk2.
    const line = '스크립트 없이 한마디';
    await input.fill(line);
    const [request] = await Promise.all([
      page.waitForRequest((r) => r.method() === 'POST' && r.url().endsWith('vesk.dll?ODefault2')),
      input.press('Enter'),
    ]);
    const body = request.postDataBuffer();
    assert.equal(formBytes(body, 'talk').length, 0);
    assertCp949(formBytes(body, 'talk2'), line);
    const shown = `${user.nick} : ${line}`;
    await waitForFrame(page, 'cmain', 'the line in its own frame', (l) => l.includes(shown));
    await waitForFrame(FIRST.page, 'cmain', 'the line at another user', (l) => l.includes(shown));
    await context.close();
  });

  it('keeps a whisper between its two parties, freezes, and admits the supervisor', async () => {
    const secret = '우리끼리 비밀';
    await say(FIRST.page, `${SECOND.nick} ${secret}`);
    await waitForFrame(SECOND.page, 'cmain', 'the whisper received',
      (l) => l.includes(`${FIRST.nick}(귓속말) : ${secret}`));
    const sent = await waitForFrame(FIRST.page, 'cmain', 'the whisper sent',
      (l) => l.includes(`${FIRST.nick}(${SECOND.nick}) : ${secret}`));
    assert.equal(sent.filter((l) => l.includes(secret)).length, 1, 'no public copy');
    // A third person in the room does not see it; he enters as a browser
    // does, with the key his entry page names.
    const entry = await fetch(`${room.base}/vesk.dll?Default?nick=bystander&color=red`);
    const frameset = new TextDecoder('euc-kr').decode(await entry.arrayBuffer());
    const found = /ODefault\?nick=bystander&wtorg=(\d+)"/.exec(frameset);
    assert.ok(found, `no key in the bystander's frameset:\n${frameset}`);
    const bystander = await fetch(`${room.base}/vesk.dll?ODefault?nick=bystander&wtorg=${found[1]}`);
    const seen = new TextDecoder('euc-kr').decode(await bystander.arrayBuffer());
    assert.ok(seen.includes(`${SECOND.nick} : 오늘 날씨가`), 'the bystander sees the room');
    assert.ok(!seen.includes(secret), 'the bystander sees no whisper');

    await say(FIRST.page, `냉동 ${SECOND.nick}`);
    const frozen = `# ${FIRST.nick}님이 ${SECOND.nick}님을 냉동시켰습니다.(방장에게 귓속말만 가능)`;
    await waitForFrame(SECOND.page, 'cmain', 'the freeze notice', (l) => hasNotice(l, frozen));
    await waitForFrame(FIRST.page, 'umain', 'the frozen mark', (l) => l.includes(`#${SECOND.nick}`), reloadList(FIRST.page));
    const hushed = '얼음 속에서 한마디';
    await say(SECOND.page, hushed);
    await say(FIRST.page, '다들 조용하네요');
    for (const user of users) {
      const lines = await waitForFrame(user.page, 'cmain', 'the line after the frozen one',
        (l) => l.includes(`${FIRST.nick} : 다들 조용하네요`));
      assert.ok(!lines.some((l) => l.includes(hushed)), `${user.nick} sees the frozen user's line`);
    }

    await say(FIRST.page, `사이폴 ${PASSWORD}`);
    const welcome = '도우미(귓속말) : 사이폴님 환영합니다. 밝고 명랑한 대화방을 만들어주십시오.';
    await waitForFrame(FIRST.page, 'cmain', 'the supervisor welcome', (l) => l.includes(welcome));
    await say(FIRST.page, '질서를 지켜 주세요');
    for (const user of users) {
      const lines = await waitForFrame(user.page, 'cmain', 'the line after the login',
        (l) => l.includes(`${FIRST.nick} : 질서를 지켜 주세요`));
      assert.equal(lines.includes(welcome), user === FIRST, `welcome whisper at ${user.nick}`);
      for (const name of ['cmain', 'umain', 'cdown']) {
        const html = await user.page.frame({ name }).content();
        assert.ok(!html.includes(PASSWORD), `the password shows in ${user.nick}'s ${name}`);
      }
    }
    assert.deepEqual(FIRST.errors, []);
    assert.deepEqual(SECOND.errors, []);
  });

  // A browser lets a page open a window for five seconds after the user's
  // click or key in it or in a frame of the same site, and playwright's
  // reading of a frame counts as one: the receiving user stays untouched
  // from then until the action has arrived.
  const ACTIVATION_LAPSE_MS = 5500;

  // Resolves once the user's message frame has received a page whose text
  // holds marker, and its scripts have run.
  async function delivered(user, marker) {
    await user.page.waitForResponse(async (r) => r.url().includes('vesk.dll?ODefault?') &&
      (await r.text().catch(() => '')).includes(marker), { timeout: 30000 });
    await sleep(500);
  }

  it('pages a user whose browser blocks the beeper: a line, a sound, a blinking title', async () => {
    await say(FIRST.page, `냉동해제 ${SECOND.nick}`);
    await say(FIRST.page, `방장 ${SECOND.nick}`);
    const roomTitle = await SECOND.page.title();
    // The paged user has typed in the room, so the browser lets it sound.
    await say(SECOND.page, '이제 말할 수 있네요');
    await sleep(ACTIVATION_LAPSE_MS);
    const arrived = delivered(SECOND, 'veskPaged');
    await say(FIRST.page, `호출 ${SECOND.nick}`);
    await arrived;

    const called = `★ ${FIRST.nick}님이 당신을 호출하였습니다. 확인`;
    await waitForFrame(SECOND.page, 'cmain', 'the in-page call', (l) => l.includes(called));
    // Announced where it first shows, not again at every reload.
    const announced = () => SECOND.page.frame({ name: 'cmain' }).locator('.vesk-page[role=alert]').count();
    assert.equal(await announced(), 1);
    assert.equal(SECOND.popups.length, 0, 'the beeper opened: is the pop-up blocker on?');
    const blinked = await until('the blinking tab title', async () => {
      const title = await SECOND.page.title();
      return title.includes(`${FIRST.nick}님의 호출`) && title;
    }, { timeout: 5000, interval: 100 });
    assert.notEqual(blinked, roomTitle);
    const sounds = await until('the beeps', async () => {
      const started = await SECOND.page.evaluate(() => window.veskSoundsStarted || []);
      return started.length >= 3 && started;
    }, { timeout: 5000 });
    assert.deepEqual(sounds, ['running', 'running', 'running']);

    // The call outlives the frame's next reload, until it is acknowledged.
    await SECOND.page.waitForResponse((r) => r.url().includes('vesk.dll?ODefault?'));
    await sleep(500);
    await waitForFrame(SECOND.page, 'cmain', 'the call after a reload', (l) => l.includes(called));
    assert.equal(await announced(), 0, 'announced again after a reload');
    await SECOND.page.frame({ name: 'cmain' }).click('#vesk-held button');
    await SECOND.page.waitForResponse((r) => r.url().includes('vesk.dll?ODefault?'));
    await sleep(500);
    await waitForFrame(SECOND.page, 'cmain', 'the frame without the call', (l) => l.length > 0 && !l.includes(called));
    assert.equal(SECOND.popups.length, 0, 'a window opened');
  });

  it('offers a blocked address as a link that a click opens', async () => {
    // The address word for this user, sent straight to the talk processor
    // while the user is away from the keys ("홈페이지" in CP949), so that it
    // arrives with the frame's next reload.
    const talk = '%C8%A8%C6%E4%C0%CC%C1%F6';
    const stay = SECOND.page.frame({ name: 'cdown' }).url().split('vesk.dll?Chat2?')[1];
    const fields = stay.split('&').filter((f) => !f.startsWith('talk=')).join('&');
    assert.match(fields, /^nick=[^&]+&wt=\d+&wtorg=\d+&color=\w+$/);
    await sleep(ACTIVATION_LAPSE_MS);
    const arrived = delivered(SECOND, 'veskBlocked');
    const answer = await fetch(`${room.base}/vesk.dll?Chat?${fields}&talk=${talk}`);
    assert.equal(answer.status, 200);
    await arrived;

    const frame = () => SECOND.page.frame({ name: 'cmain' });
    await waitForFrame(SECOND.page, 'cmain', 'the link', (l) => l.some((x) => x.includes('창이 막혀 열지 못했습니다')));
    assert.equal(SECOND.popups.length, 0, 'a window opened without a click');
    assert.equal(await frame().getAttribute('#vesk-held a', 'href'), eurl);
    const [opened] = await Promise.all([SECOND.context.waitForEvent('page'), frame().click('#vesk-held a')]);
    await opened.waitForLoadState();
    assert.equal(opened.url(), eurl);
    await opened.close();
    SECOND.popups.length = 0;
  });

  it('brings a refused line back to the room within one refresh', async () => {
    // As a browser without script sends it: no count before sending.
    const talk = SECOND.page.frame({ name: 'cdown' });
    await Promise.all([
      SECOND.page.waitForResponse((r) => r.url().endsWith('vesk.dll?ODefault2')),
      talk.evaluate(() => {
        document.form1.talk.value = 'x'.repeat(221);
        HTMLFormElement.prototype.submit.call(document.form1);
      }),
    ]);
    await waitForFrame(SECOND.page, 'cmain', 'the refusal', (l) => l.some((x) => x.includes('너무 긴 문장을 입력하셨습니다.')));
    const back = Date.now();
    const lines = await waitForFrame(SECOND.page, 'cmain', 'the room again',
      (l) => l[0] === '안녕하세요 !! 반갑습니다 !!' && l.some((x) => x.startsWith(`${SECOND.nick} : `)));
    assert.ok(Date.now() - back < 4000 + 2000, `back after ${Date.now() - back} ms`);
    assert.ok(!lines.some((x) => x.includes('x'.repeat(221))));
  });

  it('counts a line as the room does and stops one too long in the input frame', async () => {
    const talk = SECOND.page.frame({ name: 'cdown' });
    const sent = [];
    const onRequest = (r) => { if (r.url().endsWith('vesk.dll?ODefault2')) sent.push(r); };
    SECOND.page.on('request', onRequest);
    // Each thumbs-up goes as "&#128077;", 9 bytes: 6 + 270 = 276.
    const cases = [
      { line: `좋아요${'👍'.repeat(30)}`, bytes: 276 },
      { line: `좋아요${'x'.repeat(8)}${'👍'.repeat(23)}`, bytes: 221 },
    ];
    for (const { line, bytes } of cases) {
      await talk.fill('input[name=talk2]', line);
      await talk.press('input[name=talk2]', 'Enter');
      const problem = await until('the word on the line', async () => talk.textContent('.vesk-problem'), { timeout: 5000 });
      assert.ok(problem.includes('너무 긴 문장입니다') && problem.includes(`${bytes}바이트`), problem);
      assert.equal(await talk.inputValue('input[name=talk2]'), line, 'the line stays to be shortened');
    }
    await sleep(500);
    assert.equal(sent.length, 0, 'a line too long was sent');
    SECOND.page.off('request', onRequest);

    // 220 bytes exactly go, and the room takes them.
    const fits = `좋아요${'x'.repeat(7)}${'👍'.repeat(23)}`;
    const body = await say(SECOND.page, fits);
    assert.equal(formBytes(body, 'talk').length, 220);
    assert.equal(await talk.textContent('.vesk-problem'), '');
    await waitForFrame(FIRST.page, 'cmain', 'the 220-byte line', (l) => l.includes(`${SECOND.nick} : ${fits}`));
  });

  it('stops a nickname with a character CP949 lacks on the login page', async () => {
    const page = await FIRST.context.newPage();
    await page.goto(`${room.base}/`);
    const posted = [];
    page.on('request', (r) => { if (r.method() === 'POST') posted.push(r.url()); });
    const cases = [['별⭐', '⭐'], ['가😀나', '😀']];
    for (const [nick, character] of cases) {
      await page.fill('#nick', nick);
      await page.check('#frames');  // the frames, not the live page
      await page.click('button[type=submit]');
      const problem = await page.textContent('#problem');
      assert.ok(problem.includes(`쓸 수 없는 글자가 있습니다: ${character}`), problem);
    }
    assert.deepEqual(posted, []);
    await page.close();
  });

  it('shows the room title in the tab', async () => {
    for (const user of users) {
      const top = (await frameLines(user.page, 'cmain'))[0];
      await until('the room title in the tab', async () => (await user.page.title()) === top);
    }
  });

  it('saves a screenshot of each room', async () => {
    fs.mkdirSync(shotDir, { recursive: true });
    for (const [i, user] of users.entries()) {
      const file = path.join(shotDir, `room-user${i + 1}.png`);
      await user.page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 0);
    }
  });

  it('shows an attacked user the warning in the page', async () => {
    await sleep(ACTIVATION_LAPSE_MS);
    const arrived = delivered(SECOND, 'veskAttacked');
    await say(FIRST.page, `공격 ${SECOND.nick}`);
    await arrived;
    assert.equal(SECOND.popups.length, 0, 'a window opened');
    await waitForFrame(SECOND.page, 'cmain', 'the warning', (l) => l.some((x) => x.startsWith('경고! 방장이 당신에게 경고를 보냈습니다.')));
    fs.mkdirSync(shotDir, { recursive: true });
    await SECOND.page.screenshot({ path: path.join(shotDir, 'room-attacked.png') });
    const lines = await frameLines(FIRST.page, 'cmain');
    assert.ok(!lines.some((x) => x.startsWith('경고! 방장이')), 'the attacker sees the warning');
    assert.deepEqual(FIRST.errors, []);
    assert.deepEqual(SECOND.errors, []);
  });

  it('lays the room out for a phone', async () => {
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true,
      hasTouch: true, deviceScaleFactor: 2 });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await enter(page, room.base, PHONE);
    await waitForFrame(page, 'cmain', 'the phone user\'s entry', (l) => l.some((x) => x.startsWith(`${PHONE.nick} : 입장(`)));
    await waitForFrame(page, 'umain', 'the list', (l) => listNames(l).includes(PHONE.nick), reloadList(page));
    const width = page.viewportSize().width;
    const input = await page.frame({ name: 'cdown' }).locator('input[name=talk2]').boundingBox();
    assert.ok(input.width >= 0.8 * width, `talk field ${input.width} px of ${width}`);
    for (const name of ['cmain', 'umain', 'cdown']) {
      const sizes = await page.frame({ name }).$$eval('font, input[name=talk2]', (els) =>
        els.filter((e) => e.textContent.trim() || e.tagName === 'INPUT').map((e) => parseFloat(getComputedStyle(e).fontSize)));
      assert.ok(sizes.length > 0 && Math.min(...sizes) >= 14, `${name} text ${Math.min(...sizes)} px`);
    }
    // The list sits above the chat, as wide as the screen.
    const list = await page.evaluate(() => document.querySelector('frame[name=umain]').getBoundingClientRect().toJSON());
    const chat = await page.evaluate(() => document.querySelector('frame[name=cmain]').getBoundingClientRect().toJSON());
    assert.ok(list.bottom <= chat.top && chat.width >= width - 1, JSON.stringify({ list, chat }));
    fs.mkdirSync(shotDir, { recursive: true });
    await page.screenshot({ path: path.join(shotDir, 'room-phone.png') });
    await Promise.all([
      page.waitForURL(eurl, { timeout: 30000 }),
      page.frame({ name: 'cdown' }).click('a:text-is("[홈페이지]")'),
    ]);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('opens the notice window on a click, readable', async () => {
    const talk = FIRST.page.frame({ name: 'cdown' });
    const [notice] = await Promise.all([FIRST.context.waitForEvent('page'), talk.click('a:text-is("[공지사항]")')]);
    await notice.waitForURL(/info\.htm$/);
    await notice.waitForLoadState();
    assert.match(await notice.textContent('h1'), /공지사항/);
    fs.mkdirSync(shotDir, { recursive: true });
    await notice.screenshot({ path: path.join(shotDir, 'notice-window.png') });
    await notice.close();
  });

  it('lets a user leave by the home-page link and drops him from the list', async () => {
    const { page } = SECOND;
    await Promise.all([
      page.waitForURL(eurl, { timeout: 30000 }),
      page.frame({ name: 'cdown' }).click('a:text-is("[홈페이지]")'),
    ]);
    assert.equal(await page.title(), '우리 홈페이지');
    await waitForFrame(FIRST.page, 'cmain', 'the exit line', (l) => l.some((x) => x.startsWith(`${SECOND.nick} : (퇴장:`)));
    const list = await waitForFrame(FIRST.page, 'umain', 'the list without the leaver',
      (l) => l.some((x) => x.startsWith('접속자')) && !listNames(l).some((n) => n.replace(/^[@$*%#]/, '') === SECOND.nick),
      reloadList(FIRST.page));
    assert.ok(listNames(list).includes(`@${FIRST.nick}`), list.join('\n'));
  });

  it('serves every static page in CP949 without script errors', async () => {
    const root = Buffer.from(await (await fetch(`${room.base}/`)).arrayBuffer());
    assert.ok(root.equals(fs.readFileSync(path.join(siteDir, 'chat.htm'))), '"/" serves chat.htm');
    const page = await FIRST.context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('response', (r) => { if (r.status() >= 400) errors.push(`${r.status()} ${r.url()}`); });
    for (const name of PAGES) {
      const bytes = Buffer.from(await (await fetch(`${room.base}/${name}`)).arrayBuffer());
      const text = new TextDecoder('euc-kr', { fatal: true }).decode(bytes);
      assert.ok(text.includes('<meta http-equiv="Content-Type" content="text/html; charset=euc-kr">'), name);
      await page.goto(`${room.base}/${name}`);
      assert.equal(await page.evaluate(() => document.characterSet), 'EUC-KR', name);
      assert.match(await page.title(), /[\uAC00-\uD7A3]/, `${name} has a Korean title`);
    }
    const icon = await fetch(`${room.base}/favicon.ico`);
    assert.equal(icon.status, 200);
    assert.equal(icon.headers.get('content-type'), 'image/x-icon');
    assert.deepEqual(errors, []);
    await page.close();
  });

  it('changes the settings from 127.0.0.1 through the settings form', async () => {
    const page = await FIRST.context.newPage();
    await page.goto(`${room.base.replace('127.0.0.1', 'localhost')}/config.htm`);
    assert.equal(await page.isVisible('#remote'), true, 'warning when not opened as 127.0.0.1');
    await page.goto(`${room.base}/config.htm`);
    assert.equal(await page.isVisible('#remote'), false);
    const fields = await page.$$eval('#config [name]', (els) => els.map((e) => [e.name, e.type]));
    assert.deepEqual(fields.map(([name]) => name).sort(), [...CONFIG_FIELDS].sort());
    assert.deepEqual(fields.filter(([, type]) => type === 'password').map(([name]) => name), ['pass', 'pass2']);

    const title = '새 방제목입니다';
    await page.fill('#tit', title);
    await page.fill('#eurl', eurl);
    await page.fill('#pass', PASSWORD);
    await Promise.all([page.waitForNavigation(), page.click('#config button[type=submit]')]);
    assert.match(await page.textContent('body'), /환경설정이 끝났습니다\./);
    await page.close();
    await waitForFrame(FIRST.page, 'cmain', 'the new room title', (l) => l[0] === title);
    await until('the new title in the tab', async () => (await FIRST.page.title()) === title);
  });
});
