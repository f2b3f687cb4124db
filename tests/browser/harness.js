'use strict';
// What the browser tests share: where the build is, the browser and its
// flags, waiting, a frame's text, and a vesk-server in a folder of its own.
//
// Environment: VESK_SERVER (vesk-server), VESK_MODULE (vesk.so), VESK_BUILD_DIR
// (the build folder: site/ and screenshots/ live there), CHROMIUM_PATH
// (optional; otherwise chromium on PATH).

const { before, after } = require('node:test');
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

// Polls probe() until it returns something truthy; fails after timeout with
// the last thing seen.
async function until(what, probe, { timeout = 30000, interval = 250, seen = () => '' } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; last seen:\n${await seen()}`);
    await sleep(interval);
  }
}

// The visible text of a frame ("" while it is missing or navigates).
async function frameText(page, name) {
  const frame = page.frame({ name });
  if (!frame) return '';
  try {
    return await frame.evaluate(() => (document.body ? document.body.innerText : ''));
  } catch {
    return '';
  }
}

// A page's visible text ("" while it navigates).
async function pageText(page) {
  try {
    return await page.evaluate(() => (document.body ? document.body.innerText : ''));
  } catch {
    return '';
  }
}

// The same, line by line, trimmed, without empty lines.
async function frameLines(page, name) {
  const text = await frameText(page, name);
  return text.split('\n').map((line) => line.replace(/\u00a0/g, ' ').trim()).filter(Boolean);
}

// Starts vesk-server on 127.0.0.1 (port 0: a free one) in workDir (where it
// reads its settings file) with the room `module`; resolves with { child,
// base, log } once it listens.
function startServer(workDir, args = [], port = 0, module = modulePath) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverPath, ['--bind', '127.0.0.1', '--port', String(port), '--site', siteDir, '--module', module,
      ...args], { cwd: workDir, stdio: ['ignore', 'pipe', 'pipe'] });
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

// Stops a server that still runs: SIGTERM, and SIGKILL if it hangs.
async function stopServer({ child }) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  child.removeAllListeners('exit');
  const gone = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  await gone;
  clearTimeout(timer);
}

// A room in a fresh temporary folder (named from prefix; with the settings
// file's text, when given, folders made in it, and files, name to text)
// and a Chromium launched
// with the common flags and launch's options: { workDir, server, base,
// browser, close }. close() stops both and removes the folder; a failed
// start undoes what it began.
async function openRoom({ prefix, settings, folders = [], files = {}, serverArgs = [], launch = {} }) {
  const workDir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const opened = { workDir, server: null, base: null, browser: null };
  opened.close = async () => {
    if (opened.browser) await opened.browser.close();
    if (opened.server) await stopServer(opened.server);
    fs.rmSync(workDir, { recursive: true, force: true });
  };
  try {
    if (settings !== undefined) fs.writeFileSync(path.join(workDir, 'pendaro.cfg'), settings);
    for (const name of folders) fs.mkdirSync(path.join(workDir, name), { recursive: true });
    for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(workDir, name), text);
    opened.server = await startServer(workDir, serverArgs);
    opened.base = opened.server.base;
    const { chromium } = require('playwright-core');
    opened.browser = await chromium.launch({ executablePath: chromiumPath, args: LAUNCH_ARGS, ...launch });
  } catch (e) {
    await opened.close();
    throw e;
  }
  return opened;
}

// Opens a room (as openRoom) before the tests of the suite it is called in
// and closes it after them; the object returned gets openRoom's fields then.
function useRoom(options) {
  const room = {};
  before(async () => { Object.assign(room, await openRoom(options)); });
  after(async () => { if (room.close) await room.close(); });
  return room;
}

module.exports = {
  buildDir, serverPath, modulePath, siteDir, LAUNCH_ARGS, chromiumPath, skip,
  sleep, until, frameText, frameLines, pageText, startServer, stopServer, openRoom, useRoom,
};
