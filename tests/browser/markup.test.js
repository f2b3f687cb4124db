'use strict';
// Markup and script sent by one user never run in another's browser: every
// payload below would set document.title to "pwned" if it ran; a victim in
// headless Chromium sits in the room while they arrive, and no frame's
// title may change. The reflected pages are opened directly, and a
// nickname with "+" in a colour with "#" walks through the whole stay.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, sleep, until, frameText, useRoom } = require('./harness');

const RUN = "document.title='pwned'";
const PAYLOADS = [
  `<script>${RUN}</script>`,
  `<img src=x onerror="${RUN}">`,
  `<svg onload="${RUN}">`,
  `"><img src=x onerror="${RUN}">`,
  `' onmouseover='${RUN}' x='`,
  `red onfocus=${RUN} autofocus`,
  `</font><iframe srcdoc="<script>parent.${RUN}</script>"></iframe>`,
];

// Every byte as %XX, as a form would send it (the payloads are ASCII).
const enc = (text) => [...Buffer.from(text, 'latin1')].map((b) => `%${b.toString(16).padStart(2, '0')}`).join('');

// The titles of a page and all its frames.
async function titles(page) {
  const out = [];
  for (const frame of page.frames()) {
    try {
      out.push(await frame.evaluate(() => document.title));
    } catch {
      // a frame between two loads
    }
  }
  return out;
}

describe('markup from one user in another browser', { skip }, () => {
  // The payloads go out as fast as the script can send them: flood
  // control, which would drop them, is off.
  const room = useRoom({ prefix: 'vesk-markup-', serverArgs: ['--flood-lines', '0'] });
  const get = async (target) => new TextDecoder('euc-kr').decode(await (await fetch(`${room.base}/vesk.dll?${target}`)).arrayBuffer());
  // Enters as a browser does: the entry page draws the stay's key and its
  // frameset names it; the key's first frame load registers the stay.
  const enter = async (nick) => {
    const frameset = await get(`Default?nick=${nick}&color=red`);
    const found = new RegExp(`ODefault\\?nick=${nick}&wtorg=(\\d+)"`).exec(frameset);
    assert.ok(found, `no key in ${nick}'s frameset:\n${frameset}`);
    return found[1];
  };

  it('runs no payload in the frames of a user in the room', async () => {
    // mallory arrives first, alone: room master, with HTML rights.
    const key = await enter('mallory');
    await get(`ODefault?nick=mallory&wtorg=${key}`);
    const eveKey = await enter('eve');  // eve: a normal user
    await get(`ODefault?nick=eve&wtorg=${eveKey}`);

    const context = await room.browser.newContext();
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('dialog', (d) => { errors.push(`dialog ${d.message()}`); d.dismiss(); });
    await page.goto(`${room.base}/vesk.dll?Default?nick=victim&color=blue`);
    const frame = () => page.frame({ name: 'cmain' });
    await until('the victim in the room', async () => {
      const text = await frameText(page, 'cmain');
      return text && text.includes('victim : 입장(');
    });

    const post = (nick, wtorg, talk) => fetch(`${room.base}/vesk.dll?ODefault2`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: `nick=${nick}&wt=1&wtorg=${wtorg}&color=red&talk=${enc(talk)}&talk2=`,
    });
    for (const [i, payload] of PAYLOADS.entries()) {
      await post('mallory', key, `m${i} ${payload}`);
      await post('eve', eveKey, `e${i} ${payload}`);
      await post('eve', eveKey, `victim w${i} ${payload}`);
      await get(`Chat?nick=mallory&wt=1&wtorg=${key}&color=${enc(payload)}&talk=c${i}`);
    }
    // The lines arrive, as text or harmless markup, at the next reloads.
    const last = PAYLOADS.length - 1;
    await until('the last payloads in the victim\'s frame', async () => {
      const text = await frameText(page, 'cmain');
      return text && text.includes(`mallory : m${last}`) && text.includes(`eve : e${last}`) &&
        text.includes(`eve(귓속말) : w${last}`);
    });
    await sleep(5000);  // one more reload of the message frame
    for (const title of await titles(page)) assert.notEqual(title, 'pwned');
    // Nor is any of it in the frame as an element or an event attribute.
    const found = await frame().evaluate(() => [...document.querySelectorAll('*')]
      .filter((e) => (['SCRIPT', 'IFRAME', 'SVG', 'svg'].includes(e.tagName) &&
        e.outerHTML !== '<script src="room.js"></script>') ||
        [...e.attributes].some((a) => a.name.startsWith('on') || a.name === 'autofocus'))
      .map((e) => e.outerHTML));
    assert.deepEqual(found, []);
    assert.deepEqual(errors, []);
    await context.close();
  });

  it('runs no payload reflected from an address', async () => {
    const context = await room.browser.newContext();
    const page = await context.newPage();
    // The frames' payloads follow keys that entries gave, so the pages are
    // those of a stay.
    const nobody = await enter('nobody');
    const reflect = await enter('reflect');
    const cases = [
      [`Whoin?name=${enc(`x"><svg onload="${RUN}">`)}`, ''],
      [`Chat2?nick=nobody&wt=1${enc(`><script>${RUN}</script>`)}&wtorg=${nobody}${enc(`><svg onload=${RUN}>`)}&color=red&talk=hi`, 'WebChatting'],
      [`ODefault?nick=reflect&wtorg=${reflect}${enc(`"><svg onload="${RUN}">`)}`, 'Lorvia Pendaro'],
    ];
    for (const [target, title] of cases) {
      await page.goto(`${room.base}/vesk.dll?${target}`);
      await sleep(300);
      assert.equal(await page.title(), title, target);
    }
    await context.close();
  });

  it('keeps a nickname with + and a colour with # through the stay', async () => {
    const context = await room.browser.newContext();
    const page = await context.newPage();
    await page.goto(`${room.base}/vesk.dll?Default?nick=C%2B%2Bguy&color=%23FF0000`);
    const frame = () => page.frame({ name: 'cmain' });
    await until('C++guy in the room', async () => {
      const text = await frameText(page, 'cmain');
      return text && text.includes('C++guy : 입장(');
    });
    const input = page.frame({ name: 'cdown' }).locator('input[name=talk2]');
    await input.fill('더하기 둘');
    await input.press('Enter');
    const color = await until('the line in its colour', () => frame().evaluate(() => {
      const font = [...document.querySelectorAll('font')].find((f) => f.textContent.includes('C++guy : 더하기 둘'));
      return font && font.getAttribute('color');
    }).catch(() => null));
    assert.equal(color, '#FF0000');
    assert.ok((await get('Whoin?name=x')).includes('C++guy'));
    // The exit link names the same stay: the row is marked as left.
    await page.route(/example\.com/, (route) => route.fulfill({ body: 'bye' }));
    await page.frame({ name: 'cdown' }).click('a:text-is("[펜다로]")', { noWaitAfter: true });
    await until('C++guy gone from the list', async () => !(await get('Whoin?name=x')).includes('C++guy'));
    await context.close();
  });
});
