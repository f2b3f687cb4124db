'use strict';
// An upgrade in Chromium: a live user and a frames user talk, the server
// hands over to a new process of its program file (SIGUSR2), and they talk
// on. Neither sees more than a pause: the live page never says its
// connection was lost nor that the stay ended, the frames never show an
// error page, and every line shows once in each.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { skip, until, frameLines, serverPath, modulePath, siteDir, LAUNCH_ARGS, chromiumPath } = require('./harness');
const { logLines, liveHas, enterLive, say } = require('./live-page');

async function enterFrames(page, base, nick) {
  await page.goto(`${base}/`);
  await page.fill('#nick', nick);
  await page.check('#frames');
  await page.click('button[type=submit]');
  await until(`${nick}'s entry line`, async () => (await frameLines(page, 'cmain')).some((l) => l.startsWith(`${nick} : 입장(`)));
}

async function sayFrames(page, text) {
  const input = page.frame({ name: 'cdown' }).locator('input[name=talk2]');
  await input.fill(text);
  await Promise.all([
    page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('vesk.dll?ODefault2')),
    input.press('Enter'),
  ]);
}

describe('an upgrade', { skip }, () => {
  let dir;
  let child;
  let output = '';
  let base;
  let browser;
  // The process serving now: the first, then each that took over.
  let serving;

  before(async () => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-handover-'));
    // A copy of its own, as an installed server has: the handover runs the
    // file its path names.
    const program = path.join(dir, 'vesk-server');
    fs.copyFileSync(serverPath, program);
    fs.chmodSync(program, 0o755);
    child = spawn(program, ['--bind', '127.0.0.1', '--port', '0', '--site', siteDir, '--module', modulePath],
      { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (chunk) => { output += chunk; });
    child.stderr.on('data', (chunk) => { output += chunk; });
    const m = await until('the server to listen', () => /vesk-server listening on (http:\/\/[^\s/]+)\//.exec(output),
      { seen: () => output });
    base = m[1];
    serving = child.pid;
    const { chromium } = require('playwright-core');
    browser = await chromium.launch({ executablePath: chromiumPath, args: LAUNCH_ARGS });
  });

  after(async () => {
    if (browser) await browser.close();
    // The process that took over is no child of this one: stopped by its id.
    try { process.kill(serving, 'SIGTERM'); } catch { /* gone already */ }
    await until('the server to stop', () => {
      try { process.kill(serving, 0); return false; } catch { return true; }
    }, { timeout: 15000 }).catch(() => process.kill(serving, 'SIGKILL'));
    fs.rmSync(dir, { recursive: true, force: true });
  });

  it('lets a live user and a frames user talk on across it with nothing but a pause', async () => {
    const context = await browser.newContext();
    const live = await context.newPage();
    const frames = await context.newPage();
    // Anything the live page says of its connection, and every page the
    // frames load that is not the room's.
    await live.addInitScript(() => {
      window.__said = [];
      new MutationObserver(() => {
        const state = document.getElementById('connection');
        if (state && state.textContent) window.__said.push(state.textContent);
        if (document.body && document.body.innerText.includes('이 입장은 끝났습니다')) window.__said.push('ended');
      }).observe(document, { subtree: true, childList: true, characterData: true });
    });
    const failures = [];
    frames.on('response', (r) => { if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`); });
    frames.on('requestfailed', (r) => failures.push(`failed ${r.url()}: ${r.failure().errorText}`));
    live.on('response', (r) => { if (r.status() >= 400) failures.push(`${r.status()} ${r.url()}`); });

    await enterLive(live, base, 'livey');
    await enterFrames(frames, base, 'framey');
    await say(live, 'before-live', 'before-live');
    await sayFrames(frames, 'before-frames');
    await until('the frames line on the live page', () => liveHas(live, 'before-frames'));

    const handedOver = (output.match(/handed over to process/g) || []).length;
    process.kill(serving, 'SIGUSR2');
    const next = await until('the handover', () => {
      const all = [...output.matchAll(/vesk-server: handed over to process (\d+)/g)];
      return all.length > handedOver ? Number(all[all.length - 1][1]) : 0;
    }, { interval: 20, seen: () => output });
    serving = next;

    await say(live, 'after-live', 'after-live');
    await sayFrames(frames, 'after-frames');
    await until('the frames line after the upgrade on the live page', () => liveHas(live, 'after-frames'),
      { seen: async () => (await logLines(live)).slice(-5).join('\n') });
    await until('the live line after the upgrade in the frames', async () =>
      (await frameLines(frames, 'cmain')).some((l) => l.includes('after-live')));

    const lines = await logLines(live);
    for (const text of ['before-live', 'before-frames', 'after-live', 'after-frames']) {
      assert.equal(lines.filter((l) => l.includes(text)).length, 1, `${text} once in:\n${lines.join('\n')}`);
    }
    assert.deepEqual(await live.evaluate(() => window.__said), [], 'the live page said nothing of its connection');
    assert.deepEqual(failures, []);
    assert.match(output, /taken over from process \d+: 1 room restored/);
    await context.close();
  });
});
