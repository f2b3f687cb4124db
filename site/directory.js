// The chat directory kept current: while the tab is shown, /rooms.json
// every few seconds, and each room's entry brought up to date in place.
// Rooms opened or closed since the page loaded gain or lose their entry.
// Values only ever go in as text.
(function () {
  "use strict";
  var PERIOD = 5000;
  var list = document.getElementById("rooms");
  var none = document.getElementById("no-rooms");
  if (!list || !window.fetch) return;
  var timer = 0;
  var busy = false;

  function element(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // The entry as the server writes it; the title's link is kept (and with
  // it any focus on it), the rest rebuilt.
  function fill(item, room) {
    item.className = "room" + (room.up ? "" : " down") + (room.offline ? " offline" : "") +
        (room.up && room.full ? " full" : "");
    item.setAttribute("data-room", room.name);
    var link = item.querySelector("a.title");
    if (!link) link = element("a", "title");
    while (item.firstChild) item.removeChild(item.firstChild);
    link.textContent = room.title;
    link.setAttribute("href", room.url);
    item.appendChild(link);
    item.appendChild(document.createTextNode(" "));
    var state = element("span", "state");
    if (!room.up) {
      // Offline: its server does not answer; otherwise the room itself does not.
      state.appendChild(element("span", "down-mark", room.offline ? "꺼짐" : "응답 없음"));
    } else {
      state.appendChild(element("span", "count", room.users + "/" + room.capacity));
      if (room.full) {
        state.appendChild(document.createTextNode(" "));
        state.appendChild(element("span", "full-mark", "만원"));
      }
    }
    item.appendChild(state);
    if (room.occupants && room.occupants.length) {
      var nicks = element("ul", "nicks");
      room.occupants.forEach(function (occupant) {
        var row = element("li");
        if (occupant.mark) row.appendChild(element("span", "mark", occupant.mark));
        row.appendChild(document.createTextNode(occupant.nick));
        nicks.appendChild(row);
      });
      item.appendChild(nicks);
    }
  }

  // One server's {"rooms": [...]}, or a site's {"servers": [{"rooms": [...]}, ...]}
  // as nginx puts it together from each server's part.
  function roomsOf(data) {
    if (data && Array.isArray(data.rooms)) return data.rooms;
    if (!data || !Array.isArray(data.servers)) return null;
    var rooms = [];
    for (var i = 0; i < data.servers.length; i++) {
      var part = data.servers[i] && data.servers[i].rooms;
      if (!Array.isArray(part)) return null;
      rooms = rooms.concat(part);
    }
    return rooms;
  }

  function update(data) {
    var rooms = roomsOf(data);
    if (!rooms) return;
    var entries = {};
    Array.prototype.forEach.call(list.children, function (item) {
      entries[item.getAttribute("data-room")] = item;
    });
    var at = list.firstElementChild;
    rooms.forEach(function (room) {
      var item = Object.prototype.hasOwnProperty.call(entries, room.name) ? entries[room.name] : null;
      if (item) delete entries[room.name];
      else item = element("li");
      var shown = JSON.stringify(room);
      if (item.veskShown !== shown) {
        fill(item, room);
        item.veskShown = shown;
      }
      if (item === at) at = at.nextElementSibling;
      else list.insertBefore(item, at);
    });
    Object.keys(entries).forEach(function (name) {
      list.removeChild(entries[name]);
    });
    if (none) none.hidden = rooms.length > 0;
  }

  function refresh() {
    clearTimeout(timer);
    timer = 0;
    if (busy || document.visibilityState === "hidden") return;
    busy = true;
    fetch("/rooms.json", { cache: "no-store" })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(update)
      .catch(function () {})
      .then(function () {
        busy = false;
        schedule();
      });
  }

  function schedule() {
    if (!timer && document.visibilityState !== "hidden") timer = setTimeout(refresh, PERIOD);
  }

  document.addEventListener("visibilitychange", function () {
    if (document.visibilityState === "hidden") {
      clearTimeout(timer);
      timer = 0;
    } else {
      refresh();
    }
  });
  schedule();
})();
