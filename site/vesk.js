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
