// Helpers of the room's static pages.

// Length of a text as the room counts it: one byte for ASCII, two for
// Hangul and every other character the page sends.
function veskBytes(text) {
  var n = 0;
  for (var i = 0; i < text.length; i++) n += text.charCodeAt(i) < 0x80 ? 1 : 2;
  return n;
}

// The room's nickname rule; returns the problem in words, or "".
function veskNickProblem(nick) {
  if (nick === "") return "대화명을 입력해 주세요.";
  if (/[<>#&?%" ]/.test(nick)) return "대화명에는 빈칸과 < > # & ? % \" 를 쓸 수 없습니다.";
  var n = veskBytes(nick);
  if (n < 3 || n > 14) return "대화명은 한글 2~7자 또는 영문 3~14자여야 합니다.";
  return "";
}

// The room's colour rule: letters, digits and "#", 3 to 20 bytes.
function veskColorOk(color) {
  return /^[A-Za-z0-9#]{3,20}$/.test(color);
}
