'use strict';
// A page of another site, open in the same browser as a user of the room,
// tries to enter, talk, leave and guess the supervisor password in the
// user's name; and a user tries to run script through the room's pop-up
// command. Nothing of it may reach the room or run.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { skip, sleep, until, frameLines, useRoom } = require('./harness');

describe('a hostile page and a hostile user', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-hostile-', settings: 'pw-for-tests-7\n' });
  const get = async (target) =>
    new TextDecoder('euc-kr').decode(await (await fetch(`${room.base}/vesk.dll?${target}`)).arrayBuffer());

  it('lets no page of another site enter, talk, leave or guess', async () => {
    const context = await room.browser.newContext();
    const user = await context.newPage();
    await user.goto(`${room.base}/`);
    await user.fill('#nick', 'alice');
    await user.check('#frames');  // the frames, not the live page
    await user.click('button[type=submit]');
    await until("alice's entry line", async () => (await frameLines(user, 'cmain')).some((l) => l.startsWith('alice : 입장(')));
    const stay = new URL(user.frame({ name: 'cdown' }).url()).searchParams;

    // The hostile page, served as another site's, in the same browser.
    const target = `${room.base}/vesk.dll`;
    const form = (name, action, fields) => `<form name=${name} method=post action="${target}?${action}" target=f${name}>` +
      Object.entries(fields).map(([k, v]) => `<input name=${k} value="${v}">`).join('') +
      `</form><iframe name=f${name}></iframe>`;
    const html = '<html><body>' +
      form('enter', 'Default', { nick: 'mallory', color: 'red' }) +
      // A command that only reads on the request line, one that enters in the body.
      form('named', 'Whoin', { VeskCommand: 'Default', nick: 'evil1', color: 'navy' }) +
      form('talk', 'ODefault2', { nick: 'alice', wt: stay.get('wt'), wtorg: stay.get('wtorg'), color: 'red', talk: 'forged', talk2: '' }) +
      form('guess', 'Config', { pass: 'wrong', tback: 'white', ttcolor: 'red', back: 'white', ior: '4', tit: 't', eurl: 'http://x',
        ub: 'black', uti: 'black', utt: 'red', utc: 'white', wmnow: '10', pass2: '' }) +
      `<iframe src="${target}?ODefault?nick=frameme&wtorg=1"></iframe>` +
      `<img src="${target}?Leaving?nick=alice&wt=${stay.get('wtorg')}&color=red&talk=">` +
      '<script>document.enter.submit(); document.named.submit(); document.talk.submit(); for (let i = 0; i < 6; ++i) ' +
      `fetch("${target}?Config", {method: "POST", mode: "no-cors", body: "pass=wrong" + i});` +
      'document.guess.submit();</script></body></html>';
    // Another site on this machine (localhost is not 127.0.0.1's site),
    // served for real, so that the browser sends what the server refuses.
    const site = http.createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'text/html' });
      response.end(html);
    });
    await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
    const other = `http://localhost:${site.address().port}`;
    const evil = await context.newPage();
    const refused = [];
    evil.on('response', (r) => { if (r.url().startsWith(target)) refused.push(r.status()); });
    await evil.goto(`${other}/evil.htm`);
    await until('the hostile requests answered', async () => refused.length >= 5, { seen: async () => refused.join(' ') });
    await sleep(500);
    assert.ok(refused.every((s) => s === 403), refused.join(' '));
    site.close();

    const who = await get('Whoin?name=x');
    assert.match(who, /alice/);
    assert.doesNotMatch(who, /mallory|evil1|frameme/);
    const lines = await until("alice's frame after the attack", async () => {
      const got = await frameLines(user, 'cmain');
      return got.length > 0 ? got : null;
    });
    assert.ok(!lines.some((l) => l.includes('forged') || l.includes('퇴장')), lines.join('\n'));
    await context.close();
  });

  it('opens no script address with the pop-up command', async () => {
    const context = await room.browser.newContext();
    const page = await context.newPage();
    const popups = [];
    context.on('page', (p) => popups.push(p));
    await page.goto(`${room.base}/`);
    await page.fill('#nick', 'bob');
    await page.check('#frames');  // the frames, not the live page
    await page.click('button[type=submit]');
    await until("bob's entry line", async () => (await frameLines(page, 'cmain')).some((l) => l.startsWith('bob : 입장(')));
    const talk = page.frame({ name: 'cdown' }).locator('input[name=talk2]');
    for (const address of ['javascript:top.document.title="pwned"', 'JaVaScRiPt:top.document.title="pwned"']) {
      await talk.fill(`이동 ${address}`);
      await talk.press('Enter');
    }
    await talk.fill('이동 /info.htm');
    await talk.press('Enter');
    await until('the allowed pop-up', async () => popups.length > 0, { seen: async () => String(popups.length) });
    await sleep(1500);
    assert.notEqual(await page.title(), 'pwned');
    for (const p of popups) assert.match(p.url(), /\/info\.htm$|^about:blank$/, p.url());
    await context.close();
  });
});
