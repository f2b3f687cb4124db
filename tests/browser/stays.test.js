'use strict';
// Entering as a browser does: the frameset's frames load at once, in
// whatever order the browser sends them, and each entry line and greeting
// appears exactly once, entry after entry.
//
// Environment: VESK_SERVER, VESK_MODULE, VESK_BUILD_DIR, CHROMIUM_PATH, as
// for room.test.js.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const buildDir = process.env.VESK_BUILD_DIR || path.resolve(__dirname, '../../build');
const serverPath = process.env.VESK_SERVER || path.join(buildDir, 'vesk-server');
const modulePath = process.env.VESK_MODULE || path.join(buildDir, 'vesk.so');
const siteDir = path.join(buildDir, 'site');
const LAUNCH_ARGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
const GREETING = '도우미 : 어서오세요~~ 이 방에 오신 것을 환영합니다~~';
const USERS = ['stay1', 'stay2', 'stay3', 'stay4', 'stay5'];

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
const skip = chromiumPath ? false : 'Chromium not found';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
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
        resolve({ child, base: m[1] });
      }
    };
    child.stdout.on('data', read);
    child.stderr.on('data', read);
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`vesk-server exited (${code}):\n${output}`)); });
  });
}

// The lines of a frame's page, or [] between two loads.
async function frameLines(page, name) {
  const frame = page.frame({ name });
  if (!frame) return [];
  try {
    return await frame.evaluate(() => (document.body ? document.body.innerText.split('\n').map((l) => l.trim()) : []));
  } catch {
    return [];
  }
}

describe('entering as a browser does', { skip }, () => {
  let room;
  let workDir;
  let browser;

  before(async () => {
    const { chromium } = require('playwright-core');
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-stays-'));
    room = await startRoom(workDir);
    browser = await chromium.launch({ executablePath: chromiumPath, args: LAUNCH_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
    if (room && room.child.exitCode === null) {
      room.child.removeAllListeners('exit');
      const gone = new Promise((resolve) => room.child.once('exit', resolve));
      room.child.kill('SIGTERM');
      await gone;
    }
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
  });

  it('posts each entry line and greeting once, whichever frame comes first', async () => {
    const pages = [];
    for (const [i, nick] of USERS.entries()) {
      const page = await (await browser.newContext()).newPage();
      pages.push(page);
      await page.goto(`${room.base}/`);
      await page.fill('#nick', nick);
      await page.check(`input[name=layout][value="${i % 2 ? 'Default2' : 'Default'}"]`);
      await page.click('button[type=submit]');
      await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some((l) => l.startsWith(`${nick} : 입장(`)));
    }
    // The last user's frame holds every entry (two lines each, 13 shown).
    const last = pages[pages.length - 1];
    const lines = await until('every entry in the last frame', async () => {
      const got = await frameLines(last, 'cmain');
      return USERS.every((nick) => got.some((l) => l.startsWith(`${nick} : 입장(`))) ? got : null;
    });
    for (const nick of USERS) {
      assert.equal(lines.filter((l) => l.startsWith(`${nick} : 입장(`)).length, 1, `${nick}\n${lines.join('\n')}`);
    }
    assert.equal(lines.filter((l) => l === GREETING).length, USERS.length, lines.join('\n'));
    for (const page of pages) assert.equal(await page.frame({ name: 'cdown' }).locator('input[name=talk2]').count(), 1);
  });
});
