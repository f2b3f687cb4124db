'use strict';
// Typing on the live page as Korean users do: a line whose last syllable is
// still composing when Enter comes is sent once, whole, whatever the input
// method does around that Enter (replayed over the DevTools protocol); on a
// phone whose keyboard cuts the page short, one's own line and the talk
// line stay in view.
//
// Environment: as harness.js reads it (VESK_SERVER, VESK_MODULE,
// VESK_BUILD_DIR, CHROMIUM_PATH).

const { describe, it } = require('node:test');
const assert = require('node:assert/strict');
const { skip, sleep, until, useRoom } = require('./harness');
const { logLines, liveHas, enterLive, say } = require('./live-page');

// What the input method sends once "…하세" is typed and "요" composes.
const ENTER = { type: 'keyDown', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13, text: '\r', unmodifiedText: '\r' };
const STEPS = {
  enter: async (cdp) => {
    await cdp.send('Input.dispatchKeyEvent', ENTER);
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
  },
  // Enter taken by the input method: "Process", key code 229, no character.
  process: async (cdp) => {
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyDown', key: 'Process', code: 'Enter', windowsVirtualKeyCode: 229 });
    await cdp.send('Input.dispatchKeyEvent', { type: 'keyUp', key: 'Enter', code: 'Enter', windowsVirtualKeyCode: 13 });
  },
  commit: (cdp) => cdp.send('Input.insertText', { text: '요' }),
  // The room's answer comes before the input method commits.
  later: () => sleep(300),
};

const COMPOSING = [
  ['Enter, then the commit', ['enter', 'commit']],
  ['Enter, the commit, and the same Enter again', ['enter', 'commit', 'enter']],
  ['the input method\'s Enter, the commit, then Enter', ['process', 'commit', 'enter']],
  ['Enter, and the commit after the room answered', ['enter', 'later', 'commit']],
  ['Enter, and an input method that never commits', ['enter']],
  ['the commit, then Enter', ['commit', 'enter']],
];

describe('typing on the live page', { skip }, () => {
  const room = useRoom({ prefix: 'vesk-live-input-', serverArgs: ['--flood-lines', '0'] });

  it('sends a line ending in a composing syllable once, whole', async () => {
    const page = await (await room.browser.newContext()).newPage();
    await enterLive(page, `${room.base}/`, 'hangul');
    const cdp = await page.context().newCDPSession(page);
    const failures = [];
    for (const [index, [name, steps]] of COMPOSING.entries()) {
      const start = (await logLines(page)).length;
      const line = `${index + 1}번 안녕하세요`;
      await page.focus('#talk2');
      await cdp.send('Input.insertText', { text: line.slice(0, -1) });
      await cdp.send('Input.imeSetComposition', { text: 'ㅇ', selectionStart: 1, selectionEnd: 1 });
      await cdp.send('Input.imeSetComposition', { text: '요', selectionStart: 1, selectionEnd: 1 });
      for (const step of steps) await STEPS[step](cdp);
      try {
        await until(`${name}: the line`, () => liveHas(page, `hangul : ${line}`), { timeout: 5000 });
      } catch (e) {
        failures.push(`${name}: not sent`);
      }
      // Whatever else the row would send has come by then.
      await sleep(1000);
      const said = (await logLines(page)).slice(start).filter((l) => l.startsWith('hangul : '));
      const field = await page.inputValue('#talk2');
      if (said.length !== 1 || said[0] !== `hangul : ${line}` || field !== '') {
        failures.push(`${name}: sent ${JSON.stringify(said)}, left ${JSON.stringify(field)}`);
      }
      await page.fill('#talk2', '');
    }
    assert.deepEqual(failures, []);
    await page.context().close();
  });

  it('keeps one\'s own line and the talk line in view when the keyboard cuts the page short', async () => {
    const context = await room.browser.newContext({ viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true,
      deviceScaleFactor: 2 });
    const page = await context.newPage();
    const other = await (await room.browser.newContext()).newPage();
    await enterLive(page, `${room.base}/`, 'phoner');
    await enterLive(other, `${room.base}/`, 'talker');
    // More than the log shows, read to the end.
    for (let i = 1; i <= 12; i++) await say(other, `${i}번째 줄 ${'가나다라마바사 '.repeat(3)}`.trim(), `talker : ${i}번째 줄`);
    await until('the lines on the phone', () => liveHas(page, 'talker : 12번째 줄'));
    await page.tap('#talk2');

    await page.setViewportSize({ width: 390, height: 508 });  // the keyboard comes up
    const inView = (text) => page.evaluate((wanted) => {
      const row = [...document.querySelectorAll('#log > p')].filter((p) => p.textContent.startsWith(wanted)).pop();
      const log = document.getElementById('log').getBoundingClientRect();
      const talk = document.getElementById('talk2').getBoundingClientRect();
      const box = row && row.getBoundingClientRect();
      const height = window.visualViewport ? window.visualViewport.height : innerHeight;
      return {
        // (within a pixel: the browser scrolls to fractions of one)
        row: !!box && box.top >= log.top - 1 && box.bottom <= log.bottom + 1 && box.bottom <= height + 1,
        talk: talk.top >= 0 && talk.bottom <= height + 1,
        boxes: JSON.stringify({ box, log, talk, height }),
      };
    }, text);
    for (let i = 1; i <= 3; i++) {
      await say(page, `내 ${i}번째 줄`, `phoner : 내 ${i}번째 줄`);
      const seen = await inView(`phoner : 내 ${i}번째 줄`);
      assert.ok(seen.row && seen.talk, `own line ${i} and the talk line in view: ${seen.boxes}`);
    }
    await say(other, '답장입니다', 'talker : 답장입니다');
    await until('the answer on the phone', () => liveHas(page, 'talker : 답장입니다'));
    const seen = await inView('talker : 답장입니다');
    assert.ok(seen.row && seen.talk, `the answer and the talk line in view: ${seen.boxes}`);
    await context.close();
    await other.context().close();
  });
});
