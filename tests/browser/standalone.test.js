'use strict';
// A room started with no settings file and built without portal addresses
// stands alone: a refused user's links and a leaving user's exit both lead
// back to the room's own login page.
//
// Environment: as room.test.js (VESK_SERVER, VESK_MODULE, VESK_BUILD_DIR,
// CHROMIUM_PATH).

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

function findChromium() {
  const candidates = process.env.CHROMIUM_PATH ? [process.env.CHROMIUM_PATH]
    : (process.env.PATH || '').split(path.delimiter).filter(Boolean)
      .flatMap((dir) => ['chromium', 'chromium-browser'].map((name) => path.join(dir, name)));
  return candidates.find((file) => {
    try {
      fs.accessSync(file, fs.constants.X_OK);
      return fs.statSync(file).isFile();
    } catch {
      return false;
    }
  }) || null;
}
const chromiumPath = findChromium();
const skip = chromiumPath ? false : 'Chromium not found';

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
  });
}

// Fills in the login page and sends it; resolves once the answer has loaded.
async function enter(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('input[name=color][value="blue"]');
  await Promise.all([page.waitForLoadState('load'), page.click('button[type=submit]')]);
}

async function onLoginPage(page, base) {
  await page.waitForURL(`${base}/`, { timeout: 30000 });
  assert.equal(await page.locator('#nick').count(), 1, 'the login form');
}

describe('a standalone room', { skip }, () => {
  let room;
  let workDir;
  let browser;

  before(async () => {
    const { chromium } = require('playwright-core');
    workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-standalone-'));
    room = await startRoom(workDir);
    browser = await chromium.launch({ executablePath: chromiumPath, args: LAUNCH_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
    if (room) {
      const gone = new Promise((resolve) => room.child.once('exit', resolve));
      room.child.kill('SIGTERM');
      await gone;
    }
    if (workDir) fs.rmSync(workDir, { recursive: true, force: true });
  });

  it('sends a refused user and a leaving user back to the login page', async () => {
    const inside = await (await browser.newContext()).newPage();
    await enter(inside, room.base, 'alice');
    const talk = () => inside.frame({ name: 'cdown' });
    for (let i = 0; i < 120 && !(talk() && await talk().locator('a:text-is("[홈페이지]")').count()); i++) {
      await inside.waitForTimeout(250);
    }

    // The same nickname again: the refusal's links lead back.
    for (const link of ['[홈페이지]', '[펜다로]']) {
      const refused = await (await browser.newContext()).newPage();
      await enter(refused, room.base, 'alice');
      await Promise.all([onLoginPage(refused, room.base), refused.click(`a:text-is("${link}")`)]);
    }

    // Leaving by the home-page link of the talk frame.
    await Promise.all([onLoginPage(inside, room.base), talk().click('a:text-is("[홈페이지]")')]);
  });
});
