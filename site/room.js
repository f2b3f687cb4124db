// The room's frames in today's browsers. A window the browser blocks is
// shown in the message frame instead; the tab carries the room's title; a
// talk line is counted as the room counts it before it is sent; a narrow
// screen gets a layout of its own; a frame that failed to load is loaded
// again until the server answers; focus and place in a frame outlast its
// reloads. Loaded by the frameset, by each of the room's frames and by the
// login page; each part acts only where it belongs.

// --- Counting as the room counts: bytes in CP949 ---

var veskCp949 = null;

// The characters CP949 has beyond ASCII, read off the browser's own decoder:
// every double-byte code followed by a line feed decodes to one character
// when CP949 has it.
function veskCp949Set() {
  if (veskCp949) return veskCp949;
  veskCp949 = {};
  var bytes = new Uint8Array(126 * 190 * 3);
  var n = 0;
  for (var lead = 0x81; lead <= 0xFE; lead++) {
    for (var trail = 0x41; trail <= 0xFE; trail++) {
      bytes[n++] = lead;
      bytes[n++] = trail;
      bytes[n++] = 0x0A;
    }
  }
  var parts = new TextDecoder("euc-kr").decode(bytes).split("\n");
  for (var i = 0; i < parts.length; i++) {
    // Each character keeps its two bytes, lead and trail, as one number.
    if (parts[i].length === 1 && parts[i] !== "\uFFFD") veskCp949[parts[i]] = 0x8100 + (i / 190 | 0) * 256 + 0x41 + i % 190;
  }
  return veskCp949;
}

// A text as a form of a CP949 page posts it: ASCII as itself, a CP949
// character as its two bytes, any other as "&#N;", then %XX for all but
// letters, digits and "*-._", "+" for a blank.
function veskFormValue(text) {
  var set = veskCp949Set();
  var bytes = [];
  for (var i = 0; i < text.length; i++) {
    var code = text.codePointAt(i);
    var character = String.fromCodePoint(code);
    if (code > 0xFFFF) i++;
    if (code < 0x80) {
      bytes.push(code);
    } else if (set[character]) {
      bytes.push(set[character] >> 8, set[character] & 0xFF);
    } else {
      var reference = "&#" + code + ";";
      for (var j = 0; j < reference.length; j++) bytes.push(reference.charCodeAt(j));
    }
  }
  var out = "";
  for (var k = 0; k < bytes.length; k++) {
    var b = bytes[k];
    if (b === 0x20) out += "+";
    else if (/[A-Za-z0-9*\-._]/.test(String.fromCharCode(b)) && b < 0x80) out += String.fromCharCode(b);
    else out += "%" + (b < 16 ? "0" : "") + b.toString(16).toUpperCase();
  }
  return out;
}

// Calls each(character, bytes) for every character of a text, with the
// bytes the room will count for it: 1 for ASCII, 2 for a character of
// CP949, and for any other the length of the "&#N;" the browser sends.
function veskEachCharacter(text, each) {
  var set = veskCp949Set();
  for (var i = 0; i < text.length; i++) {
    var code = text.codePointAt(i);
    var character = String.fromCodePoint(code);
    if (code > 0xFFFF) i++;
    var bytes = code < 0x80 ? 1 : set[character] ? 2 : String(code).length + 3;
    if (each(character, bytes) === false) return;
  }
}

function veskBytes(text) {
  var n = 0;
  veskEachCharacter(text, function (character, bytes) { n += bytes; });
  return n;
}

// The first character of a text that CP949 lacks, or "".
function veskLacking(text) {
  var found = "";
  veskEachCharacter(text, function (character, bytes) {
    if (bytes > 2) {
      found = character;
      return false;
    }
  });
  return found;
}

// --- Where this page sits ---

var veskTalkLimit = 220;

function veskTop() {
  try {
    if (window.top !== window && window.top.veskSetTitle) return window.top;
  } catch (e) {
    // another site's frameset
  }
  return window;
}

function veskIsNarrow() {
  try {
    return window.top.innerWidth <= 640;
  } catch (e) {
    return window.innerWidth <= 640;
  }
}

function veskIsMessageFrame() {
  return /^\?ODefault/.test(location.search);
}

function veskMarkNarrow() {
  document.documentElement.classList.toggle("vesk-narrow", veskIsNarrow());
}
veskMarkNarrow();
window.addEventListener("resize", veskMarkNarrow);

// --- The frameset: the tab title, the sound and a narrow layout ---

var veskRoomTitle = "";
var veskBlinking = null;
var veskAudio = null;

function veskSetTitle(title) {
  if (title) veskRoomTitle = title;
  if (!veskBlinking && veskRoomTitle) document.title = veskRoomTitle;
}

// Blinks the tab's title until the user is back in the window, for at
// least a few seconds.
function veskBlinkTitle(text) {
  if (veskBlinking) clearInterval(veskBlinking);
  var steps = 0;
  veskBlinking = setInterval(function () {
    steps++;
    var done = steps >= 12 && steps % 2 === 0 && document.hasFocus();
    if (done || steps > 400) {
      clearInterval(veskBlinking);
      veskBlinking = null;
    }
    document.title = steps % 2 && veskBlinking ? text : veskRoomTitle || "Lorvia Pendaro";
  }, 700);
}

// Three short beeps, made on the spot (also the beeper window's).
function veskBeep(ctx) {
  var t = ctx.currentTime + 0.05;
  for (var i = 0; i < 3; i++) {
    var osc = ctx.createOscillator();
    var gain = ctx.createGain();
    osc.type = "square";
    osc.frequency.value = 880;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.2, t + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.18);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(t);
    osc.stop(t + 0.2);
    t += 0.3;
  }
}

// The browser lets a page sound only
// after the user has acted in it: typing in the talk line counts for the
// frameset, so the sound is made here and not in the message frame.
function veskRing(wakeDocument) {
  var Context = window.AudioContext || window.webkitAudioContext;
  if (!Context) return;
  try {
    veskAudio = veskAudio || new Context();
  } catch (e) {
    return;
  }
  var ctx = veskAudio;
  var beep = function () { veskBeep(ctx); };
  if (ctx.state === "running") {
    beep();
    return;
  }
  // Held back: ring at the user's next key or touch in the talk line.
  var rung = false;
  var wake = function () {
    if (rung) return;
    ctx.resume().then(function () {
      if (rung || ctx.state !== "running") return;
      rung = true;
      beep();
    });
  };
  wake();
  if (wakeDocument) {
    wakeDocument.addEventListener("keydown", wake);
    wakeDocument.addEventListener("pointerdown", wake);
  }
}

// A phone: the user list above (or below, when it was chosen on the right)
// the chat, the side page folded away, and room for the talk line.
function veskLayFrames() {
  var outer = document.querySelector("frameset");
  if (!outer) return;
  var columns = outer.querySelectorAll(":scope > frameset");
  if (columns.length !== 2) return;
  var listFirst = !!columns[0].querySelector("frame[name=umain]");
  var list = listFirst ? columns[0] : columns[1];
  var chat = listFirst ? columns[1] : columns[0];
  var all = [outer, list, chat];
  for (var i = 0; i < all.length; i++) {
    if (!all[i].hasAttribute("data-rows")) {
      all[i].setAttribute("data-rows", all[i].getAttribute("rows") || "");
      all[i].setAttribute("data-cols", all[i].getAttribute("cols") || "");
    }
  }
  if (veskIsNarrow()) {
    outer.setAttribute("cols", "1*");
    outer.setAttribute("rows", listFirst ? "22%, *" : "*, 22%");
    list.setAttribute("rows", "*, 0");
    chat.setAttribute("rows", "*, 118");
  } else {
    for (var j = 0; j < all.length; j++) {
      all[j].setAttribute("rows", all[j].getAttribute("data-rows"));
      all[j].setAttribute("cols", all[j].getAttribute("data-cols"));
    }
  }
}

if (window.top === window) {
  document.addEventListener("DOMContentLoaded", veskLayFrames);
  window.addEventListener("resize", veskLayFrames);
}

// --- The frameset: frames that come back by themselves ---

// Every page of the room and of its site says lang="ko". A frame that shows
// anything else failed: the browser's error page (another origin to us) or a
// proxy's. It is loaded again from its own address, sooner at first and then
// every few seconds, until it shows one of ours.
var veskMending = {};
var veskListReloaded = false;

function veskFrameShows(frame) {
  var doc = null;
  try {
    doc = frame.contentDocument;
  } catch (e) {
    doc = null;
  }
  if (!doc) return "failed";
  if (doc.readyState !== "complete" || doc.URL === "about:blank") return "loading";
  return doc.documentElement && doc.documentElement.lang === "ko" ? "ours" : "failed";
}

function veskLoadFrame(frame) {
  try {
    frame.contentWindow.location.replace(frame.src);
  } catch (e) {
    frame.src = frame.src;
  }
}

function veskMendFrame(frame) {
  var state = veskMending[frame.name];
  if (!state) state = veskMending[frame.name] = { tries: 0, timer: null, sent: 0 };
  var shows = veskFrameShows(frame);
  if (shows === "ours") {
    state.tries = 0;
    state.sent = 0;
    if (state.timer) clearTimeout(state.timer);
    state.timer = null;
    return shows;
  }
  // A load on its way is given its time before it counts as lost.
  if (shows === "loading" || state.timer || (state.sent && Date.now() - state.sent < 15000)) return shows;
  var delay = Math.min(500 * Math.pow(2, state.tries), 4000);
  state.tries++;
  state.timer = setTimeout(function () {
    state.timer = null;
    state.sent = Date.now();
    veskLoadFrame(frame);
  }, delay);
  return shows;
}

function veskWatchFrames() {
  var frames = document.querySelectorAll("frame[name], iframe[name]");
  if (!frames.length) return;
  Array.prototype.forEach.call(frames, function (frame) {
    frame.addEventListener("load", function () {
      var state = veskMending[frame.name];
      if (state) state.sent = 0;
      var shows = veskMendFrame(frame);
      // The user list loads with the frameset, often before the message
      // frame has registered the stay: once that is done, it loads again
      // and names the user at once.
      if (frame.name === "cmain" && shows === "ours" && !veskListReloaded) {
        veskListReloaded = true;
        var list = document.querySelector("frame[name=umain]");
        if (list) veskLoadFrame(list);
      }
    });
  });
  setInterval(function () {
    Array.prototype.forEach.call(frames, veskMendFrame);
  }, 1000);
}

if (window.top === window) document.addEventListener("DOMContentLoaded", veskWatchFrames);

// --- The room's frames: focus and place kept across reloads ---

// What had the focus and how far the frame was scrolled, kept for the next
// document of the same frame; a frame answering a post shows the poster's
// own line instead of its old place.
function veskFocusables() {
  return document.querySelectorAll("a[href], button, input:not([type=hidden]), select, textarea");
}

function veskKeepPlace() {
  if (window.top === window || !window.name) return;
  var place = { y: window.scrollY, focus: null };
  var active = document.activeElement;
  if (active && active !== document.body && document.hasFocus()) {
    var all = veskFocusables();
    place.focus = {
      index: Array.prototype.indexOf.call(all, active),
      tag: active.tagName,
      text: active.textContent,
      href: active.getAttribute("href"),
    };
  }
  try {
    sessionStorage.setItem("vesk.place." + window.name, JSON.stringify(place));
  } catch (e) {
    // no storage: the frame starts at its top
  }
}

function veskTakePlace() {
  try {
    var key = "vesk.place." + window.name;
    var place = JSON.parse(sessionStorage.getItem(key) || "null");
    sessionStorage.removeItem(key);
    return place;
  } catch (e) {
    return null;
  }
}

function veskOwnLine() {
  var nick = null;
  try {
    var form = veskTop().frames.cdown.document.forms.form1;
    nick = form && form.nick ? form.nick.value : null;
  } catch (e) {
    nick = null;
  }
  if (!nick) return null;
  var own = null;
  var lines = document.querySelectorAll("font");
  for (var i = 0; i < lines.length; i++) {
    if (lines[i].textContent.indexOf(nick + " : ") === 0) own = lines[i];
  }
  return own;
}

function veskRestorePlace() {
  if (window.top === window || !window.name) return;
  var place = veskTakePlace();
  var posted = /^\?ODefault2/.test(location.search);
  if (posted) {
    var own = veskOwnLine();
    if (own) own.scrollIntoView({ block: "nearest" });
  } else if (place && place.y) {
    window.scrollTo(0, place.y);
  }
  if (!place || !place.focus) return;
  // Not when the user has gone to another frame meanwhile.
  try {
    var host = window.frameElement;
    var outer = host ? host.ownerDocument.activeElement : null;
    if (outer && outer !== host && /^I?FRAME$/.test(outer.tagName)) return;
  } catch (e) {
    return;
  }
  var all = veskFocusables();
  var found = null;
  for (var i = 0; i < all.length && !found; i++) {
    var el = all[i];
    if (el.tagName === place.focus.tag && el.getAttribute("href") === place.focus.href &&
        el.textContent === place.focus.text) found = el;
  }
  if (!found && place.focus.index >= 0 && place.focus.index < all.length) found = all[place.focus.index];
  if (found) found.focus({ preventScroll: true });
}

window.addEventListener("pagehide", veskKeepPlace);

// --- The message frame: what a blocked window would have shown ---

var veskHeldKey = "vesk.held";
var veskAttack = false;

function veskHeld() {
  try {
    var list = JSON.parse(sessionStorage.getItem(veskHeldKey) || "[]");
    var now = Date.now();
    return list.filter(function (item) { return item.until > now; });
  } catch (e) {
    return [];
  }
}

function veskKeep(list) {
  try {
    sessionStorage.setItem(veskHeldKey, JSON.stringify(list));
  } catch (e) {
    // no storage: the notice shows in this frame only
  }
}

function veskHold(item, life) {
  var list = veskHeld().filter(function (old) {
    return old.kind !== item.kind || old.text !== item.text;
  });
  item.until = Date.now() + life;
  list.push(item);
  veskKeep(list.slice(-5));
}

function veskDrop(item) {
  veskKeep(veskHeld().filter(function (old) {
    return old.kind !== item.kind || old.text !== item.text;
  }));
}

// A window for an address was blocked: the frame offers a link instead,
// which the user's click may open. Only web addresses are offered.
function veskBlocked(address) {
  var url;
  try {
    url = new URL(address, location.href);
  } catch (e) {
    return true;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") return true;
  veskHold({ kind: "link", text: url.href }, 10 * 60 * 1000);
  return true;
}

// The beeper was blocked: the frame names the caller, the frameset rings
// and blinks the tab's title.
function veskPaged(caller) {
  veskHold({ kind: "page", text: caller }, 2 * 60 * 1000);
  var host = veskTop();
  var talk = null;
  try {
    talk = host.frames.cdown ? host.frames.cdown.document : null;
  } catch (e) {
    talk = null;
  }
  host.veskRing(talk);
  host.veskBlinkTitle("\u2605 " + caller + "님의 호출 \u2605");
  return true;
}

// The attack's window was blocked: its warning shows in the frame, at every
// load while the attack lasts.
function veskAttacked() {
  veskAttack = true;
  return true;
}

// Only a notice shown for the first time is announced: the frame shows it
// again at every reload.
function veskRow(className, text, announce) {
  var row = document.createElement("div");
  row.className = "vesk-held " + className;
  if (announce) row.setAttribute("role", "alert");
  if (text) row.appendChild(document.createTextNode(text));
  return row;
}

function veskCloseButton(row, item, label) {
  var button = document.createElement("button");
  button.type = "button";
  button.textContent = label;
  button.addEventListener("click", function () {
    veskDrop(item);
    row.remove();
  });
  row.appendChild(button);
}

function veskShowHeld() {
  var box = document.createElement("div");
  box.id = "vesk-held";
  if (veskAttack) {
    box.appendChild(veskRow("vesk-attack",
      "경고! 방장이 당신에게 경고를 보냈습니다. 욕설과 도배를 멈추고 예의를 지켜 주세요. " +
      "계속하면 냉동되거나 강제로 퇴장될 수 있습니다.", true));
  }
  var held = veskHeld();
  held.forEach(function (item) {
    var row;
    var announce = !item.announced;
    item.announced = true;
    if (item.kind === "page") {
      row = veskRow("vesk-page", "\u2605 " + item.text + "님이 당신을 호출하였습니다. ", announce);
      veskCloseButton(row, item, "확인");
    } else {
      row = veskRow("vesk-link", "창이 막혀 열지 못했습니다. 눌러서 여세요: ", announce);
      var link = document.createElement("a");
      link.href = item.text;
      link.target = "_blank";
      link.rel = "noopener";
      link.textContent = item.text;
      link.addEventListener("click", function () {
        veskDrop(item);
        row.remove();
      });
      row.appendChild(link);
      row.appendChild(document.createTextNode(" "));
      veskCloseButton(row, item, "닫기");
    }
    box.appendChild(row);
  });
  veskKeep(held);
  if (box.firstChild) document.body.insertBefore(box, document.body.firstChild);
}

// --- The input frame: a line too long is stopped here ---

function veskTalkProblem(form, text) {
  var problem = form.querySelector(".vesk-problem");
  if (!problem && text) {
    problem = document.createElement("div");
    problem.className = "vesk-problem";
    problem.setAttribute("role", "alert");
    form.talk2.insertAdjacentElement("afterend", problem);
  }
  if (problem) problem.textContent = text;
}

// Runs before the form's own handler, which would send the line at once.
window.addEventListener("submit", function (event) {
  var form = event.target;
  if (!form || form.name !== "form1" || !form.talk2) return;
  var bytes = veskBytes(form.talk2.value);
  if (bytes <= veskTalkLimit) {
    veskTalkProblem(form, "");
    return;
  }
  event.preventDefault();
  event.stopPropagation();
  veskTalkProblem(form, "너무 긴 문장입니다: " + bytes + "바이트 중 " + veskTalkLimit +
    "바이트까지 보낼 수 있습니다. (한글 2, 그림 문자 8~9바이트)");
  form.talk2.focus();
}, true);

document.addEventListener("DOMContentLoaded", function () {
  if (!veskIsMessageFrame()) {
    veskRestorePlace();
    return;
  }
  veskShowHeld();
  veskRestorePlace();
  var title = document.querySelector("table b");
  if (title && veskTop() !== window) veskTop().veskSetTitle(title.textContent.trim());
});
