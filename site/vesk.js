// Helpers of the room's static pages. The counting (veskBytes, veskLacking)
// is in room.js, shared with the room's frames.

// The room's nickname rule, tested as the room tests it; returns the
// problem in words, or "".
function veskNickProblem(nick) {
  if (nick === "") return "대화명을 입력해 주세요.";
  // The browser would send such a character as "&#N;", which the room refuses.
  var lacking = veskLacking(nick);
  if (lacking) return "대화명에 쓸 수 없는 글자가 있습니다: " + lacking + " (한글, 영문, 숫자를 써 주세요.)";
  if (/[<>#&?%" \x00-\x1f\x7f]/.test(nick)) return "대화명에는 빈칸과 < > # & ? % \" 를 쓸 수 없습니다.";
  var n = veskBytes(nick);
  if (n < 3 || n > 14) return "대화명은 한글 2~7자 또는 영문 3~14자여야 합니다.";
  return "";
}

// The room's colour rule: letters, digits and "#", 3 to 20 bytes.
function veskColorOk(color) {
  return /^[A-Za-z0-9#]{3,20}$/.test(color);
}

// In a site of rooms, calls found(title) with this room's title from the
// directory's list (/rooms.json: one server's {"rooms": [...]}, or nginx's
// {"servers": [{"rooms": [...]}, ...]}); a room alone has no list, and
// nothing is called. The title is the operator's text: shown only as text.
function veskRoomOfSite(found) {
  if (!window.fetch) return;
  var folder = function (path) { return String(path).replace(/[^\/]*$/, ""); };
  var here = folder(location.pathname);
  if (here === "/") return;
  fetch("/rooms.json", { cache: "no-store", credentials: "same-origin" }).then(function (response) {
    return response.ok ? response.json() : null;
  }).then(function (data) {
    var parts = data && Array.isArray(data.servers) ? data.servers : [data];
    parts.forEach(function (part) {
      var rooms = part && Array.isArray(part.rooms) ? part.rooms : [];
      rooms.forEach(function (room) {
        if (room && typeof room.title === "string" && typeof room.url === "string" && folder(room.url) === here) {
          found(room.title);
        }
      });
    });
  }).catch(function () {});
}
