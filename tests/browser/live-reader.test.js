'use strict';
// What a screen reader says on the live page, heard by a virtual screen
// reader running in the page: each new line once and in order, as
// "닉네임: 말", whispers as "귓속말 …", notices without their ": #"; more
// than three lines within two seconds end in one announcement of the rest
// ("새 줄 N개" and the latest); the reading setting narrows it to what is
// for the user, or to nothing. The page's clock stands still between the
// lines and is moved on by the test, so a burst is a burst on any machine.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { skip, until, useRoom } = require('./harness');
const { liveHas, enterLive, say } = require('./live-page');

const readerSource = fs.readFileSync(require.resolve('@guidepup/virtual-screen-reader/browser.js'), 'utf8');

// Starts the virtual screen reader on the page; its log from then on.
async function listen(page) {
  await page.evaluate(async (source) => {
    const url = URL.createObjectURL(new Blob([source], { type: 'text/javascript' }));
    window.screenReader = (await import(url)).virtual;
    await window.screenReader.start({ container: document.body });
  }, readerSource);
}
const heard = async (page) => (await page.evaluate(() => window.screenReader.spokenPhraseLog()))
  .filter((phrase) => phrase.startsWith('polite: ')).map((phrase) => phrase.slice('polite: '.length));

// Lets the page's clock run on, a moment at a time, as it would.
async function letTimePass(page, ms) {
  for (let passed = 0; passed < ms; passed += 100) await page.clock.runFor(100);
}

// The talker's 50 lines, in bursts of these sizes, each burst with what the
// listener's screen reader says of it: up to three lines one by one, the
// rest of a bigger burst as one.
const BURSTS = [1, 1, 2, 3, 4, 5, 1, 10, 2, 21];
function spokenFor(lines) {
  const single = lines.slice(0, 3);
  const rest = lines.slice(3);
  if (rest.length === 1) single.push(rest[0]);
  if (rest.length > 1) single.push(`새 줄 ${rest.length}개. ${rest[rest.length - 1]}`);
  return single;
}

describe('the live page for a screen reader', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-live-reader-', serverArgs: ['--flood-lines', '0'] });

  it('announces each of 50 lines once, in order, bursts as one', async () => {
    const listener = await (await room.browser.newContext()).newPage();
    const talker = await (await room.browser.newContext()).newPage();
    await listener.clock.install();
    await enterLive(listener, `${room.base}/`, 'listener');
    await enterLive(talker, `${room.base}/`, 'talker');
    await until('the talker in the list', async () => (await listener.textContent('#users')).includes('talker'));
    await letTimePass(listener, 3000);
    await listener.clock.pauseAt(Date.now() + 60000);
    await listen(listener);

    const expected = [];
    let n = 0;
    for (const size of BURSTS) {
      const spoken = [];
      for (let i = 0; i < size; i++) {
        n++;
        // A whisper, a notice and a line naming the listener among them.
        if (n === 7) {
          await say(talker, `listener ${n}번 귓속말`, `talker(listener) : ${n}번 귓속말`);
          spoken.push(`귓속말 talker: ${n}번 귓속말`);
        } else if (n === 12) {
          await say(talker, `잠수 ${n}번`, `talker님이 [${n}번]라는 말을 남기고 잠수했습니다.`);
          spoken.push(`talker님이 [${n}번]라는 말을 남기고 잠수했습니다.`);
        } else if (n === 13) {
          await say(talker, '잠수해제', 'talker님이 잠수해제했습니다.');
          spoken.push('talker님이 잠수해제했습니다.');
        } else {
          await say(talker, `${n}번 줄`, `talker : ${n}번 줄`);
          spoken.push(`talker: ${n}번 줄`);
        }
      }
      await until(`line ${n} on the listener's page`, () => liveHas(listener, n === 13 ? '잠수해제했습니다' : `${n}번`));
      await letTimePass(listener, 2500);
      expected.push(...spokenFor(spoken));
    }
    assert.equal(n, 50);
    assert.deepEqual(await heard(listener), expected);

    // The listener's own setting: only what is for him, then nothing.
    for (const [setting, spoken] of [['mine', ['귓속말 talker: 몰래', 'talker: 여기 봐 listener']], ['none', []]]) {
      await listener.selectOption('#reading', setting);
      const before = (await heard(listener)).length;
      await say(talker, `${setting} 모두에게`, `talker : ${setting} 모두에게`);
      await say(talker, 'listener 몰래', 'talker(listener) : 몰래');
      await say(talker, '여기 봐 listener', 'talker : 여기 봐 listener');
      await until('the lines on the listener\'s page', () => liveHas(listener, 'talker : 여기 봐 listener'));
      await letTimePass(listener, 2500);
      assert.deepEqual((await heard(listener)).slice(before), setting === 'mine' ? spoken : []);
      await listener.selectOption('#reading', 'all');
    }
    await listener.context().close();
    await talker.context().close();
  });
});
