// The live room: one page in place of the frames, fed by the room's event
// stream (vesk.dll?OStream). The stay's numbers come in the address's
// fragment, which no request carries. Every line is appended once, in the
// log, and never drawn again; the talk line posts with the room's own post
// for this page (OPost), which checks it as the input frame's form is
// checked and answers a short status instead of a frame.

var veskLive = (function () {
  var keepLines = 200;
  var stay = {};
  location.hash.slice(1).split("&").forEach(function (pair) {
    var eq = pair.indexOf("=");
    if (eq > 0) stay[pair.slice(0, eq)] = pair.slice(eq + 1);
  });

  var log, pauseButton, talk, problem;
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

  function address(command, fields) {
    return "vesk.dll?" + command + "?" + fields.map(function (f) { return f[0] + "=" + f[1]; }).join("&");
  }

  function decode(buffer) {
    return new TextDecoder("euc-kr").decode(buffer);
  }

  // --- The lines ---

  function append(node) {
    log.appendChild(node);
    while (log.childElementCount > keepLines) log.firstElementChild.remove();
    if (log.scrollHeight - log.scrollTop - log.clientHeight < 3 * node.offsetHeight + 40) {
      log.scrollTop = log.scrollHeight;
    }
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
    show(row);
  }

  function gap() {
    if (!lastId) return;
    var row = document.createElement("p");
    row.className = "live-gap";
    row.textContent = "(이어지지 않은 줄이 있습니다)";
    show(row);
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
    veskSetTitle(heading.textContent.trim());
  }

  function users(event) {
    document.getElementById("users").innerHTML = event.data;
  }

  // A page action is the frame's script: run as the frame would, its
  // blocked windows then shown as notices.
  function action(event) {
    var template = document.createElement("template");
    template.innerHTML = event.data;
    template.content.querySelectorAll("script").forEach(function (old) {
      var script = document.createElement("script");
      script.text = old.text;
      document.body.appendChild(script);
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

  // --- The stream ---

  function connect() {
    retry = null;
    asked = false;
    source = new EventSource(address("OStream", [["nick", stay.nick], ["wtorg", stay.wtorg], ["last", lastId]]));
    source.addEventListener("line", line);
    source.addEventListener("gap", gap);
    source.addEventListener("clear", clear);
    source.addEventListener("title", title);
    source.addEventListener("users", users);
    source.addEventListener("action", action);
    source.addEventListener("end", end);
    source.addEventListener("check", check);
    source.addEventListener("open", function () { failures = 0; });
    source.addEventListener("error", function () {
      if (ended || retry || asked) return;
      // Reconnected by the page itself, from the last line it shows. An
      // answer that is no stream (a proxy's error while the room restarts,
      // or 204: the stay holds nothing) is tried again more slowly, for a
      // few minutes; a room that is back answers with the ended page.
      var closed = source.readyState === EventSource.CLOSED;
      source.close();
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
    var body = [["nick", stay.nick], ["wtorg", stay.wtorg], ["color", stay.color],
      ["talk", veskFormValue(text)]].map(function (f) { return f[0] + "=" + f[1]; }).join("&");
    fetch("vesk.dll?OPost", {
      method: "POST",
      headers: { "Content-Type": "application/x-www-form-urlencoded" },
      body: body,
      credentials: "same-origin"
    }).then(function (response) {
      return response.arrayBuffer().then(function (buffer) { return [response.ok, decode(buffer)]; });
    }).then(function (answer) {
      // The status word, then the room's reason for a refusal (CP949 text).
      var status = answer[0] ? answer[1].split("\n") : [];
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

  function start() {
    if (!stay.nick || !stay.wtorg) {
      location.replace("chat.htm");
      return;
    }
    log = document.getElementById("log");
    pauseButton = document.getElementById("pause");
    talk = document.getElementById("talk2");
    problem = document.getElementById("problem");
    if (stay.left === "1") document.getElementById("live").classList.add("users-left");
    pauseButton.addEventListener("click", function () { setPaused(!paused); });
    document.getElementById("talk").addEventListener("submit", say);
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
