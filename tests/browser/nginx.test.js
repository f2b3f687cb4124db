'use strict';
// A room behind nginx on a port of its own (neither 80 nor 443), routed by
// what tools/nginx-conf makes of the rooms file: a user enters on the live
// page and talks, every POST carrying an Origin with that port.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH); nginx at /usr/sbin/nginx.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { skip, until, siteDir, chromiumPath, LAUNCH_ARGS, startServer, stopServer } = require('./harness');

const NGINX = '/usr/sbin/nginx';
const NGINX_CONF = path.resolve(__dirname, '../../tools/nginx-conf');

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The generated block inside a minimal nginx of its own under prefix.
function writeNginxConf(prefix, block) {
  fs.mkdirSync(path.join(prefix, 'logs'), { recursive: true });
  const conf = path.join(prefix, 'nginx.conf');
  fs.writeFileSync(conf, 'daemon off;\nmaster_process off;\nworker_processes 1;\n' +
    `pid ${prefix}/nginx.pid;\nerror_log ${prefix}/logs/error.log warn;\n` +
    'events { worker_connections 256; }\n' +
    `http {\n  access_log off;\n  client_body_temp_path ${prefix}/body;\n  proxy_temp_path ${prefix}/proxy;\n` +
    `${block.replaceAll('/var/log/nginx/', `${prefix}/logs/`)}}\n`);
  return conf;
}

const logLines = (page) => page.$$eval('#log > *', (rows) => rows.map((r) => r.textContent.trim()));
const liveHas = async (page, text) => (await logLines(page)).some((l) => l.includes(text));

describe('the room behind nginx', { skip: skip || (!fs.existsSync(NGINX) && 'nginx not found') }, () => {
  const site = {};
  before(async () => {
    site.workDir = fs.mkdtempSync(path.join(os.tmpdir(), 'vesk-nginx-'));
    fs.mkdirSync(path.join(site.workDir, 'alpha'));
    const roomPort = await freePort();
    site.port = await freePort();
    fs.writeFileSync(path.join(site.workDir, 'rooms.conf'), `server a 127.0.0.1:${roomPort}\nroom alpha alpha server=a 알파\n`);
    site.server = await startServer(site.workDir, ['--rooms', 'rooms.conf', '--server', 'a', '--trusted-proxy', '127.0.0.1'],
      roomPort);
    const block = execFileSync('bash', [NGINX_CONF, path.join(site.workDir, 'rooms.conf'), '--listen',
      `127.0.0.1:${site.port}`, '--site', siteDir], { encoding: 'utf8' });
    const prefix = path.join(site.workDir, 'nginx');
    const conf = writeNginxConf(prefix, block);
    site.nginx = spawn(NGINX, ['-p', `${prefix}/`, '-c', conf], { stdio: 'ignore' });
    await until('nginx', async () => {
      try {
        return (await fetch(`http://127.0.0.1:${site.port}/alpha/chat.htm`)).ok;
      } catch {
        return false;
      }
    }, { timeout: 10000, seen: () => fs.readFileSync(path.join(prefix, 'logs/error.log'), 'utf8') });
    const { chromium } = require('playwright-core');
    site.browser = await chromium.launch({ executablePath: chromiumPath, args: LAUNCH_ARGS });
  });
  after(async () => {
    if (site.browser) await site.browser.close();
    if (site.nginx && site.nginx.exitCode === null) {
      const gone = new Promise((resolve) => site.nginx.once('exit', resolve));
      site.nginx.kill('SIGTERM');
      await gone;
    }
    if (site.server) await stopServer(site.server);
    fs.rmSync(site.workDir, { recursive: true, force: true });
  });

  it('lets a user enter and talk on a port of its own', async () => {
    const page = await (await site.browser.newContext()).newPage();
    const posts = [];
    page.on('response', (r) => { if (r.request().method() === 'POST') posts.push(`${r.status()} ${r.url()}`); });
    await page.goto(`http://127.0.0.1:${site.port}/alpha/chat.htm`);
    await page.fill('#nick', 'porter');
    await page.click('button[type=submit]');
    await until("porter's entry line", async () => page.url().includes('live.htm#') && liveHas(page, 'porter : 입장('),
      { timeout: 15000, seen: async () => `${page.url()}\n${posts.join('\n')}` });
    await page.fill('#talk2', '포트 너머에서');
    await Promise.all([
      page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith('vesk.dll?OPost')),
      page.press('#talk2', 'Enter'),
    ]);
    await until('the line in the log', () => liveHas(page, 'porter : 포트 너머에서'),
      { seen: async () => (await logLines(page)).join('\n') });
    assert.ok(posts.every((p) => p.startsWith('200 ')), posts.join('\n'));
    await page.context().close();
  });
});
