'use strict';
// The room in headless Chromium: two users enter from the login page, talk,
// whisper, get frozen, log in as supervisor and leave; then the static pages
// and the settings form.
//
// Environment: VESK_SERVER (vesk-server), VESK_MODULE (vesk.so), VESK_BUILD_DIR
// (the build folder: site/ and screenshots/ live there), CHROMIUM_PATH
// (optional; otherwise chromium on PATH).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.VESK_BUILD_DIR || path.resolve(__dirname, '../../build');
const serverPath = process.env.VESK_SERVER || path.join(buildDir, 'vesk-server');
const modulePath = process.env.VESK_MODULE || path.join(buildDir, 'vesk.so');
const siteDir = path.join(buildDir, 'site');
const shotDir = path.join(buildDir, 'screenshots');

const PASSWORD = 'tea-4-two';
const FIRST = { nick: '가람이', color: 'blue', layout: 'Default' };
const SECOND = { nick: '나래', color: 'FF6600', layout: 'Default2' };
const PAGES = ['chat.htm', 'lchat.htm', 'info.htm', 'board.htm', 'blink.htm',
  'beeper.htm', 'attack.htm', 'config.htm'];
const CONFIG_FIELDS = ['tback', 'ttcolor', 'back', 'ior', 'tit', 'eurl', 'ub', 'uti',
  'utt', 'utc', 'wmnow', 'pass', 'pass2'];
const LAUNCH_ARGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

function findChromium() {
  const runnable = (file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  };
  if (process.env.CHROMIUM_PATH) return runnable(process.env.CHROMIUM_PATH) ? process.env.CHROMIUM_PATH : null;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      if (dir && runnable(path.join(dir, name))) return path.join(dir, name);
    }
  }
  return null;
}

const chromiumPath = findChromium();
if (!chromiumPath) {
  const bar = '!'.repeat(72);
  console.error(`${bar}\n!! SKIPPING the browser tests: no Chromium found (PATH or CHROMIUM_PATH).\n` +
    `!! Install Debian's chromium: apt-get install chromium\n${bar}`);
}
const skip = chromiumPath ? false : 'Chromium not found';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls probe() until it returns something truthy; fails after timeout with
// the last thing seen.
async function until(what, probe, { timeout = 40000, interval = 250, seen = () => '' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last seen:\n${await seen()}`);
    await sleep(interval);
  }
}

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

// The visible text of a frame, line by line ("" while it navigates).
async function frameLines(page, name) {
  const frame = page.frame({ name });
  if (!frame) return [];
  try {
    const text = await frame.evaluate(() => (document.body ? document.body.innerText : ''));
    return text.split('\n').map((line) => line.replace(/\u00a0/g, ' ').trim()).filter(Boolean);
  } catch {
    return [];
  }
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

function startRoom(workDir) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverPath, ['--bind', '127.0.0.1', '--port', '0', '--site', siteDir, '--module', modulePath],
      { cwd: workDir, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    const timer = setTimeout(() => reject(new Error(`vesk-server did not start:\n${output}`)), 30000);
    const read = (chunk) => {
      output += chunk;
      const m = /vesk-server listening on (http:\/\/[^\s/]+)\//.exec(output);
      if (m) {
        clearTimeout(timer);
        resolve({ child, base: m[1], log: () => output });
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`vesk-server exited (${code}):\n${output}`)); });
  });
}

describe('the room in two browsers', { skip }, () => {
  let chromium;
  let home;
  let room;
  let workDir;
  let browser;
  let eurl;
  const users = [FIRST, SECOND];

  before(async () => {
    ({ chromium } = require('playwright-core'));
    assert.ok(fs.existsSync(serverPath), `no vesk-server at ${serverPath}`);
    assert.ok(fs.existsSync(path.join(siteDir, 'chat.htm')), `no site in ${siteDir}`);
    home = await startHome();
    eurl = `http://127.0.0.1:${home.address().port}/home`;
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-browser-'));
    // pass eurl back tback ttcolor ub uti utt utc
    fs.writeFileSync(path.join(workDir, 'pendaro.cfg'),
      `${PASSWORD}\n${eurl}\nwhite\nwhite\norange\nblack\nblack\nred\nwhite\n`);
    room = await startRoom(workDir);
    browser = await chromium.launch({ executablePath: chromiumPath, args: LAUNCH_ARGS });
    for (const user of users) {
      user.context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
      user.page = await user.context.newPage();
      user.errors = [];
      user.page.on('pageerror', (e) => user.errors.push(e.message));
    }
  });

  after(async () => {
    if (browser) await browser.close();
    if (room && room.child.exitCode === null && room.child.signalCode === null) {
      const { child } = room;
      child.removeAllListeners('exit');
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
      await gone;
      clearTimeout(timer);
    }
    if (home) home.close();
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
  });

  it('lets both users in from the login page', async () => {
    for (const user of users) {
      const { page } = user;
      await page.goto(`${room.base}/`);
      assert.equal(await page.evaluate(() => document.characterSet), 'EUC-KR');
      await page.fill('#nick', user.nick);
      await page.check(`input[name=color][value="${user.color}"]`);
      await page.check(`input[name=layout][value="${user.layout}"]`);
      // The frameset's frames load as the browser sends them, at once;
      // whichever comes first registers the stay, and the entry line and the
      // greeting are posted once.
      const [request] = await Promise.all([
        page.waitForRequest((r) => r.method() === 'POST' && r.url().includes('vesk.dll?Default')),
        page.click('button[type=submit]'),
      ]);
      assert.ok(request.url().endsWith(`vesk.dll?${user.layout}`), request.url());
      const body = request.postDataBuffer();
      assert.deepEqual(body.toString('latin1').split('&').map((f) => f.split('=')[0]), ['nick', 'color']);
      assertCp949(formBytes(body, 'nick'), user.nick);
      assert.equal(formBytes(body, 'color').toString(), user.color);

      await until('the talk field', async () => {
        const talk = page.frame({ name: 'cdown' });
        return talk && (await talk.locator('input[name=talk2]').count()) === 1;
      });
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

  it('keeps a whisper between its two parties, freezes, and admits the supervisor', async () => {
    const secret = '우리끼리 비밀';
    await say(FIRST.page, `${SECOND.nick} ${secret}`);
    await waitForFrame(SECOND.page, 'cmain', 'the whisper received',
      (l) => l.includes(`${FIRST.nick}(귓속말) : ${secret}`));
    const sent = await waitForFrame(FIRST.page, 'cmain', 'the whisper sent',
      (l) => l.includes(`${FIRST.nick}(${SECOND.nick}) : ${secret}`));
    assert.equal(sent.filter((l) => l.includes(secret)).length, 1, 'no public copy');
    // A third person in the room does not see it.
    const bystander = await fetch(`${room.base}/vesk.dll?ODefault?nick=bystander&wtorg=7`);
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

  it('saves a screenshot of each room', async () => {
    fs.mkdirSync(shotDir, { recursive: true });
    for (const [i, user] of users.entries()) {
      const file = path.join(shotDir, `room-user${i + 1}.png`);
      await user.page.screenshot({ path: file });
      assert.ok(fs.statSync(file).size > 0);
    }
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
  });
});
