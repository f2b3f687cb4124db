// The live room: one page in place of the frames, fed by the room's event
// stream (vesk.dll?OStream). The stay's numbers come in the address's
// fragment, which no request carries. Every line is appended once, in the
// log, and never drawn again; the talk line posts with the room's own post
// for this page (OPost), which checks it as the input frame's form is
// checked and answers a short status instead of a frame. Around them: a
// line typed with an input method is sent once, whole; a hidden tab counts
// what it missed; a screen reader hears each line once; the connection's
// loss is shown; a phone keeps the newest line and the talk line in view; a
// room of a site names itself and links back to the directory. A room
// master's page gives each line a remove action (the room's own 줄삭제 by
// the line's number, checked by the room), and a line the room removed, or
// one of a user this stay ignores, leaves the log at once.

var veskLive = (function () {
  var keepLines = 200;
  var stay = {};
  location.hash.slice(1).split("&").forEach(function (pair) {
    var eq = pair.indexOf("=");
    if (eq > 0) stay[pair.slice(0, eq)] = pair.slice(eq + 1);
  });

  var log, pauseButton, talk, problem;
  var nick = "";  // the stay's nickname as text
  var source = null;
  var lastId = 0;
  var paused = false;
  var held = [];
  var ended = false;
  var retry = null;
  var failures = 0;
  var asked = false;
  // While the tab is shown, the page loads its message frame this often, as
  // the frames reload theirs: the room counts it as someone there.
  var beatMs = 60000;
  var earlier = null;  // while the first answer's lines come: said before this page
  var moderating = false;  // the stay is a room master or the supervisor

  function address(command, fields) {
    return "vesk.dll?" + command + "?" + fields.map(function (f) { return f[0] + "=" + f[1]; }).join("&");
  }

  function decode(buffer) {
    return new TextDecoder("euc-kr").decode(buffer);
  }

  // A value as a form sends it (%XX of CP949 bytes, "+" a blank) as text.
  function formText(value) {
    var bytes = [];
    for (var i = 0; i < value.length; i++) {
      var hex = value.substr(i + 1, 2);
      if (value[i] === "%" && /^[0-9A-Fa-f]{2}$/.test(hex)) {
        bytes.push(parseInt(hex, 16));
        i += 2;
      } else {
        bytes.push(value[i] === "+" ? 0x20 : value.charCodeAt(i) & 0xFF);
      }
    }
    return decode(new Uint8Array(bytes));
  }

  function stored(key, otherwise) {
    try {
      return localStorage.getItem(key) || otherwise;
    } catch (e) {
      return otherwise;
    }
  }

  function store(key, value) {
    try {
      localStorage.setItem(key, value);
    } catch (e) {
      // no storage: the choice lasts as long as the page
    }
  }

  // --- What a line says and to whom ---

  // The words of a row as they are read out: the parts hidden from
  // assistive technology (a notice's " : " and "#") left out.
  function spokenText(row) {
    var copy = row.cloneNode(true);
    copy.querySelectorAll("[aria-hidden=true]").forEach(function (hidden) { hidden.remove(); });
    return copy.textContent.replace(/\s+/g, " ").trim();
  }

  function names(text) {
    return nick !== "" && text.toLowerCase().indexOf(nick.toLowerCase()) >= 0;
  }

  // { text: as it is announced, mine: said by this stay, forMe: a whisper
  // to it or a line naming it, page: the notice of a page to it }. A
  // notice (the room's own line) starts with a hidden " : ".
  function factsOf(row) {
    var text = spokenText(row);
    var font = row.firstElementChild;
    var first = font && font.firstChild;
    if (first && first.nodeType === 1 && first.getAttribute("aria-hidden") === "true") {
      var forMe = names(text);
      return { text: text, mine: false, forMe: forMe, page: forMe && /님을 호출하였습니다\.$/.test(text) };
    }
    var at = text.indexOf(" : ");
    if (at < 0) return { text: text, mine: false, forMe: names(text), page: false };
    var speaker = text.slice(0, at);
    var said = text.slice(at + 3);
    var whisper = "(귓속말)";
    if (speaker.length > whisper.length && speaker.slice(-whisper.length) === whisper) {
      return { text: "귓속말 " + speaker.slice(0, -whisper.length) + ": " + said, mine: false, forMe: true, page: false,
        whisper: true };
    }
    if (speaker.indexOf(nick + "(") === 0 && speaker.slice(-1) === ")") {
      return { text: "귓속말 " + speaker.slice(nick.length + 1, -1) + "에게: " + said, mine: true, forMe: false, page: false,
        whisper: true };
    }
    var mine = speaker === nick;
    return { text: speaker + ": " + said, mine: mine, forMe: !mine && names(said), page: false };
  }

  // --- The lines ---

  function append(node) {
    placeDivider(node);
    log.appendChild(node);
    while (log.childElementCount > keepLines) log.firstElementChild.remove();
    var facts = node.veskFacts;
    // One's own line is always brought into view.
    if ((facts && facts.mine) || log.scrollHeight - log.scrollTop - log.clientHeight < 3 * node.offsetHeight + 40) {
      log.scrollTop = log.scrollHeight;
    }
    if (facts && !facts.earlier) announce(facts);
  }

  function show(node) {
    if (!paused) {
      append(node);
      return;
    }
    // Held back no longer than the log would keep them.
    held.push(node);
    if (held.length > keepLines) held.shift();
  }

  function line(event) {
    var id = Number(event.lastEventId) || 0;
    if (id && id <= lastId) return;  // replayed: shown already
    if (id) lastId = id;
    var row = document.createElement("p");
    row.innerHTML = event.data;
    row.veskFacts = factsOf(row);
    if (id) {
      row.dataset.line = id;
      if (!row.veskFacts.whisper) addRemoveAction(row, id);
    }
    if (earlier === null) {
      // The room's lines so far come at once, in the answer's first part:
      // neither new nor unread.
      earlier = true;
      setTimeout(function () { earlier = false; }, 0);
    }
    if (earlier) {
      row.veskFacts.earlier = true;
    } else {
      countUnread(row, row.veskFacts);
      notifyLine(row.veskFacts);
    }
    show(row);
  }

  function gap() {
    if (!lastId) return;
    var row = document.createElement("p");
    row.className = "live-gap";
    row.textContent = "(이어지지 않은 줄이 있습니다)";
    show(row);
  }

  // A public line's remove action, shown to a room master only (the log's
  // live-moderating class). Its label is for assistive technology; the
  // row's text stays the line's.
  function addRemoveAction(row, id) {
    var button = document.createElement("button");
    button.type = "button";
    button.className = "live-remove";
    button.setAttribute("aria-label", "이 줄 지우기");
    button.title = "이 줄 지우기";
    button.addEventListener("click", function () {
      post("줄삭제 " + id).then(function (status) {
        if (status[0] !== "taken") problem.textContent = "이 줄을 지우지 못했습니다.";
      }, function () {
        problem.textContent = "이 줄을 지우지 못했습니다.";
      });
    });
    row.appendChild(button);
  }

  // The line of that id is gone from the room, or from this stay's view.
  function removed(event) {
    var id = event.data;
    if (!/^[0-9]+$/.test(id)) return;
    held = held.filter(function (row) { return row.dataset.line !== id; });
    // The log's own rows only: a line's markup never stands for one.
    var row = log.querySelector(':scope > [data-line="' + id + '"]');
    if (row) row.remove();
  }

  // The room master emptied the room's lines: these go too.
  function clear() {
    held = [];
    while (log.firstChild) log.firstChild.remove();
  }

  function setPaused(on) {
    paused = on;
    pauseButton.setAttribute("aria-pressed", on ? "true" : "false");
    if (!on) {
      held.forEach(append);
      held = [];
    }
  }

  // --- The rest of the room ---

  function title(event) {
    var heading = document.getElementById("title");
    heading.innerHTML = event.data;
    topic = heading.textContent.trim();
    showTitle();
  }

  function users(event) {
    var list = document.getElementById("users");
    list.innerHTML = event.data;
    // A room master's and the supervisor's mark is "@".
    moderating = Array.prototype.some.call(list.querySelectorAll("li"), function (item) {
      return item.textContent === "@" + nick;
    });
    log.classList.toggle("live-moderating", moderating);
  }

  // A page action is the frame's script: run as the frame would, its
  // blocked windows then shown as notices.
  function action(event) {
    var template = document.createElement("template");
    template.innerHTML = event.data;
    template.content.querySelectorAll("script").forEach(function (old) {
      var script = document.createElement("script");
      script.text = old.text;
      withoutBeeper(function () {
        document.body.appendChild(script);
      });
      script.remove();
    });
    showNotices();
  }

  function showNotices() {
    var old = document.getElementById("vesk-held");
    if (old) old.remove();
    veskShowHeld();
    var box = document.getElementById("vesk-held");
    if (box) document.getElementById("notices").appendChild(box);
  }

  // The expelled or ended stay's page takes the place of the room.
  function end(event) {
    ended = true;
    if (source) source.close();
    document.open();
    document.write(event.data);
    document.close();
  }

  // The room is full and asks whether anyone reads this page: it answers
  // by reconnecting, at once while its tab is shown, else once it is.
  function check() {
    asked = true;
    if (source) source.close();
    if (document.visibilityState === "visible") connect();
  }

  // The server hands over to a new process: the stream ends after this,
  // and the page reconnects at once, from the last line it shows, with no
  // word of a lost connection.
  function reconnect() {
    if (ended) return;
    if (source) source.close();
    retry = setTimeout(connect, 250);
  }

  // --- The stream ---

  function connect() {
    retry = null;
    asked = false;
    source = new EventSource(address("OStream", [["nick", stay.nick], ["wtorg", stay.wtorg], ["last", lastId]]));
    source.addEventListener("line", line);
    source.addEventListener("gap", gap);
    source.addEventListener("clear", clear);
    source.addEventListener("remove", removed);
    source.addEventListener("title", title);
    source.addEventListener("users", users);
    source.addEventListener("action", action);
    source.addEventListener("end", end);
    source.addEventListener("check", check);
    source.addEventListener("reconnect", reconnect);
    source.addEventListener("open", function () {
      failures = 0;
      connectionBack();
    });
    source.addEventListener("error", function () {
      if (ended || retry || asked) return;
      // Reconnected by the page itself, from the last line it shows. An
      // answer that is no stream (a proxy's error while the room restarts,
      // or 204: the stay holds nothing) is tried again more slowly, for a
      // few minutes; a room that is back answers with the ended page.
      var closed = source.readyState === EventSource.CLOSED;
      source.close();
      connectionLost(failures + 1 <= 30);
      if (++failures > 30) return;
      retry = setTimeout(connect, closed ? 6000 : 1500);
    });
  }

  function beat() {
    if (ended || document.visibilityState !== "visible" || !source || source.readyState !== EventSource.OPEN) return;
    fetch(address("ODefault", [["nick", stay.nick], ["wtorg", stay.wtorg]]), { credentials: "same-origin" })
      .then(function (response) { return response.arrayBuffer(); }, function () {});
  }

  function shown() {
    if (document.visibilityState !== "visible" || ended) return;
    if (asked) {
      connect();
    } else {
      beat();
    }
  }

  // --- The talk line ---

  // Posts a line as the stay's own; resolves with the room's status word
  // and its reason for a refusal (CP949 text), none for an error answer.
  function post(text) {
    var body = [["nick", stay.nick], ["wtorg", stay.wtorg], ["color", stay.color],
      ["talk", veskFormValue(text)]].map(function (f) { return f[0] + "=" + f[1]; }).join("&");
    return fetch("vesk.dll?OPost", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body,
      credentials: "same-origin"
    }).then(function (response) {
      return response.arrayBuffer().then(function (buffer) { return response.ok ? decode(buffer).split("\n") : []; });
    });
  }

  function say(event) {
    event.preventDefault();
    var text = talk.value;
    if (!text) return;
    var bytes = veskBytes(text);
    if (bytes > veskTalkLimit) {
      problem.textContent = "너무 긴 문장입니다: " + bytes + "바이트 중 " + veskTalkLimit +
        "바이트까지 보낼 수 있습니다. (한글 2, 그림 문자 8~9바이트)";
      talk.focus();
      return;
    }
    post(text).then(function (status) {
      if (status[0] === "taken") {
        problem.textContent = "";
        if (talk.value === text) talk.value = "";
      } else if (status[0] === "refused" && status[1]) {
        problem.textContent = status[1];
      } else if (status[0] === "flood") {
        problem.textContent = "짧은 시간에 너무 많은 줄을 보내셔서 이 줄은 전해지지 않았습니다. 잠시 후에 다시 보내 주세요.";
      } else if (status[0] === "slow") {
        // The helper's whisper says when the line may go; it stays to send.
        problem.textContent = "";
      } else if (status[0] === "ended") {
        problem.textContent = "이 입장은 끝났습니다. 대화를 계속하시려면 다시 입장해 주십시오.";
      } else {
        problem.textContent = "보내지 못했습니다. 다시 보내 주세요.";
      }
      talk.focus();
    }, function () {
      problem.textContent = "보내지 못했습니다. 다시 보내 주세요.";
      talk.focus();
    });
  }

  // --- The talk line: input methods ---

  // Enter while a syllable is still composing ends the composition; the
  // line goes once the input method has put it in the field whole. Input
  // methods differ in what follows: some send that Enter again once the
  // composition ended, which is then no second line.
  var typing = { composing: false, sendComposed: false, swallowEnter: false, fallback: null };

  function isEnter(event) {
    return event.key === "Enter" || event.code === "Enter" || event.code === "NumpadEnter";
  }

  function sendTalk() {
    var form = document.getElementById("talk");
    if (form.requestSubmit) form.requestSubmit();
    else submitTalk({ target: form, preventDefault: function () {} });
  }

  function composedLine() {
    if (!typing.sendComposed) return;
    typing.sendComposed = false;
    typing.swallowEnter = true;
    clearTimeout(typing.fallback);
    // After the input method's last input event.
    setTimeout(sendTalk, 0);
  }

  function watchTyping() {
    talk.addEventListener("compositionstart", function () { typing.composing = true; });
    talk.addEventListener("compositionend", function () {
      typing.composing = false;
      composedLine();
    });
    talk.addEventListener("input", function () { typing.swallowEnter = false; });
    talk.addEventListener("keyup", function (event) {
      if (isEnter(event)) typing.swallowEnter = false;
    });
    talk.addEventListener("keydown", function (event) {
      if (!isEnter(event)) return;
      var composing = event.isComposing || event.keyCode === 229 || typing.composing;
      if (!composing && typing.swallowEnter) {
        // The Enter that ended the composition, again: its line is sent.
        event.preventDefault();
        typing.swallowEnter = false;
        return;
      }
      if (!composing) return;
      event.preventDefault();
      sendWhenComposed();
    });
  }

  function sendWhenComposed() {
    typing.sendComposed = true;
    clearTimeout(typing.fallback);
    // An input method that keeps composing is made to finish.
    typing.fallback = setTimeout(function () {
      if (typing.composing) {
        talk.blur();
        talk.focus();
      }
      typing.composing = false;
      composedLine();
    }, 500);
  }

  // The form's submit: Enter outside a composition, the button, or a
  // phone keyboard's send key (which may come while still composing).
  function submitTalk(event) {
    event.preventDefault();
    if (typing.composing) {
      sendWhenComposed();
      return;
    }
    say(event);
  }

  // --- A hidden tab: the title, the icon and where reading stopped ---

  var topic = "";     // the room's title, as its stream draws it
  var roomName = "";  // the room's name in a site of rooms
  var unread = { count: 0, marked: false, first: null, divider: null };
  var icon = { plain: "", dotted: "", drawing: false };

  function isHidden() {
    return document.visibilityState === "hidden";
  }

  // The room's title, and its name in a site.
  function baseTitle() {
    return roomName && topic ? topic + " - " + roomName : topic || roomName;
  }

  function showTitle() {
    var count = unread.count ? "(" + (unread.marked ? "\u2605" : "") + unread.count + ") " : "";
    veskSetTitle(count + baseTitle());
  }

  // The page's icon with a red dot, drawn once.
  function drawDotted(link) {
    icon.drawing = true;
    var image = new Image();
    image.onload = image.onerror = function () {
      var canvas = document.createElement("canvas");
      canvas.width = canvas.height = 32;
      var context = canvas.getContext("2d");
      if (image.naturalWidth) context.drawImage(image, 0, 0, 32, 32);
      context.beginPath();
      context.arc(22, 10, 9, 0, 2 * Math.PI);
      context.fillStyle = "#d00000";
      context.fill();
      context.lineWidth = 2;
      context.strokeStyle = "#fff";
      context.stroke();
      icon.dotted = canvas.toDataURL("image/png");
      icon.drawing = false;
      showIcon();
    };
    image.src = link.href;
  }

  function showIcon() {
    var link = document.querySelector("link[rel~=icon]");
    if (!link) return;
    if (!icon.plain) icon.plain = link.getAttribute("href");
    if (!unread.count) {
      if (link.getAttribute("href") !== icon.plain) link.setAttribute("href", icon.plain);
    } else if (icon.dotted) {
      link.setAttribute("href", icon.dotted);
    } else if (!icon.drawing) {
      drawDotted(link);
    }
  }

  // A line that arrives while the tab is hidden; the first of them gets
  // the divider when it is shown, in place of the one before.
  function countUnread(row, facts) {
    if (!isHidden() || facts.mine) return;
    if (!unread.count) {
      if (unread.divider) unread.divider.remove();
      unread.divider = null;
      unread.first = row;
    }
    unread.count++;
    if (facts.forMe) unread.marked = true;
    showTitle();
    showIcon();
  }

  function placeDivider(row) {
    if (row !== unread.first) return;
    unread.first = null;
    unread.divider = document.createElement("p");
    unread.divider.className = "live-unread";
    unread.divider.textContent = "여기까지 읽었습니다";
    log.appendChild(unread.divider);
  }

  function tabShown() {
    if (isHidden()) return;
    unread.count = 0;
    unread.marked = false;
    showTitle();
    showIcon();
  }

  // --- Notifications, once the user asked for them ---

  var notifying = false;

  function canNotify() {
    return notifying && Notification.permission === "granted";
  }

  function setNotifying(on) {
    notifying = on;
    store("vesk.notify", on ? "1" : "0");
    document.getElementById("notify").setAttribute("aria-pressed", on ? "true" : "false");
  }

  function watchNotifications() {
    if (!window.Notification) return;
    var button = document.getElementById("notify");
    button.hidden = false;
    setNotifying(Notification.permission === "granted" && stored("vesk.notify", "0") === "1");
    button.addEventListener("click", function () {
      if (notifying) {
        setNotifying(false);
        return;
      }
      // The browser asks only now, at the user's click.
      Promise.resolve(Notification.requestPermission()).then(function (answer) {
        setNotifying(answer === "granted");
        if (answer !== "granted") problem.textContent = "브라우저가 알림을 막았습니다.";
      });
    });
  }

  function notify(text, tag) {
    if (!canNotify()) return;
    try {
      var shown = new Notification(baseTitle() || document.title, { body: text, tag: tag || "" });
      shown.onclick = function () {
        window.focus();
        shown.close();
      };
    } catch (e) {
      // a browser that shows notifications only from a service worker
    }
  }

  // Whispers and lines naming the user, while he looks elsewhere. A page
  // is notified by its action, below.
  function notifyLine(facts) {
    if (facts.forMe && !facts.page && isHidden()) notify(facts.text);
  }

  // With notifications on, a page opens no beeper window: the page's
  // script then calls veskPaged, which notifies as well as it shows the
  // notice.
  function withoutBeeper(run) {
    var open = window.open;
    if (canNotify()) {
      window.open = function (address) {
        return address === "beeper.htm" ? null : open.apply(window, arguments);
      };
    }
    try {
      run();
    } finally {
      window.open = open;
    }
  }

  var pagedInRoom = window.veskPaged;
  window.veskPaged = function (caller) {
    notify("\u2605 " + caller + "님이 당신을 호출하였습니다.", "vesk-page");
    return pagedInRoom(caller);
  };

  // --- A screen reader: each line announced once ---

  // The log itself is not live: a status region of its own says each new
  // line, one at a time and at least a moment apart, so that none is lost
  // to the next. More than three lines within two seconds: the rest of
  // them is one announcement, their count and the latest.
  var reading = "all";  // all, mine (whispers, pages and one's name) or none
  var spoken = { times: [], group: [], queue: [], last: "", at: 0, groupTimer: null, queueTimer: null };
  var burstWindow = 2000;
  var speakGap = 250;

  function announce(facts) {
    if (reading === "none" || (reading === "mine" && !facts.forMe)) return;
    var now = Date.now();
    spoken.times = spoken.times.filter(function (t) { return now - t < burstWindow; });
    spoken.times.push(now);
    if (spoken.group.length || spoken.times.length > 3) {
      spoken.group.push(facts.text);
      if (!spoken.groupTimer) spoken.groupTimer = setTimeout(announceGroup, burstWindow);
      return;
    }
    queueSpeech(facts.text);
  }

  function announceGroup() {
    spoken.groupTimer = null;
    var n = spoken.group.length;
    queueSpeech(n === 1 ? spoken.group[0] : "새 줄 " + n + "개. " + spoken.group[n - 1]);
    spoken.group = [];
  }

  function queueSpeech(text) {
    spoken.queue.push(text);
    speakNext();
  }

  function speakNext() {
    if (spoken.queueTimer || !spoken.queue.length) return;
    var wait = spoken.at + speakGap - Date.now();
    if (wait > 0) {
      spoken.queueTimer = setTimeout(function () {
        spoken.queueTimer = null;
        speakNext();
      }, wait);
      return;
    }
    var text = spoken.queue.shift();
    // The same words again are still a change of the region.
    if (text === spoken.last) text += "\u00a0";
    spoken.last = text;
    spoken.at = Date.now();
    document.getElementById("announcer").textContent = text;
    speakNext();
  }

  function watchReading() {
    var choice = document.getElementById("reading");
    reading = stored("vesk.reading", "all");
    if (!/^(all|mine|none)$/.test(reading)) reading = "all";
    choice.value = reading;
    choice.addEventListener("change", function () {
      reading = choice.value;
      store("vesk.reading", reading);
    });
  }

  // --- The connection ---

  function connectionLost(retrying) {
    document.getElementById("connection").textContent =
      retrying ? "연결이 끊겼습니다 · 다시 연결하는 중" : "연결이 끊겼습니다";
  }

  // Back: the state goes, and with it a send error of the outage; a line
  // that was not sent is still in the field.
  function connectionBack() {
    var state = document.getElementById("connection");
    if (!state.textContent) return;
    state.textContent = "";
    problem.textContent = "";
  }

  // --- A phone: the newest line and the talk line in view ---

  // A log that showed its end keeps showing it when it shrinks (the
  // on-screen keyboard comes up); a keyboard that only covers the page
  // leaves the room the height it does not cover.
  function watchViewport() {
    var atEnd = true;
    log.addEventListener("scroll", function () {
      atEnd = log.scrollHeight - log.scrollTop - log.clientHeight < 4;
    });
    if (window.ResizeObserver) {
      new ResizeObserver(function () {
        if (atEnd) log.scrollTop = log.scrollHeight;
      }).observe(log);
    }
    var viewport = window.visualViewport;
    if (!viewport) return;
    viewport.addEventListener("resize", function () {
      var live = document.getElementById("live");
      if (viewport.height < window.innerHeight - 1) live.style.setProperty("--live-height", viewport.height + "px");
      else live.style.removeProperty("--live-height");
      if (document.activeElement === talk) talk.scrollIntoView({ block: "nearest" });
    });
  }

  // --- A room of a site ---

  function nameRoom() {
    veskRoomOfSite(function (name) {
      roomName = name;
      document.getElementById("room-name").textContent = name;
      document.getElementById("site").hidden = false;
      showTitle();
    });
  }

  function start() {
    if (!stay.nick || !stay.wtorg) {
      location.replace("chat.htm");
      return;
    }
    log = document.getElementById("log");
    pauseButton = document.getElementById("pause");
    talk = document.getElementById("talk2");
    problem = document.getElementById("problem");
    nick = formText(stay.nick);
    if (stay.left === "1") document.getElementById("live").classList.add("users-left");
    pauseButton.addEventListener("click", function () { setPaused(!paused); });
    document.getElementById("talk").addEventListener("submit", submitTalk);
    watchTyping();
    watchNotifications();
    watchReading();
    watchViewport();
    document.addEventListener("visibilitychange", tabShown);
    nameRoom();
    var leave = [["nick", stay.nick], ["wt", stay.wtorg], ["color", stay.color], ["talk", ""]];
    document.getElementById("leave-home").href = address("Leaving", leave);
    document.getElementById("leave-portal").href = address("Gopendaro", leave);

    connect();
    setInterval(beat, beatMs);
    document.addEventListener("visibilitychange", shown);
    // Closing the tab or going to another page ends the stay at once; the
    // room waits a moment before it does, and a reload's page takes the
    // stay up again in that moment.
    window.addEventListener("pagehide", function () {
      if (ended || !navigator.sendBeacon) return;
      var fields = [["nick", stay.nick], ["wtorg", stay.wtorg], ["color", stay.color]];
      navigator.sendBeacon("vesk.dll?OLeave", new Blob([fields.map(function (f) { return f[0] + "=" + f[1]; }).join("&")],
        { type: "application/x-www-form-urlencoded" }));
    });
    // The entry announcement is posted once, as the input frame's first
    // load does; a reload of this page carries none.
    if (stay.talk) {
      fetch(address("Chat2", [["nick", stay.nick], ["wt", stay.wt], ["wtorg", stay.wtorg], ["color", stay.color],
        ["talk", stay.talk]]), { credentials: "same-origin" });
      var rest = location.hash.replace(/&talk=[^&]*/, "&talk=");
      history.replaceState(null, "", rest);
    }
    showNotices();
    talk.focus();
  }

  document.addEventListener("DOMContentLoaded", start);
  return { stay: stay };
})();
