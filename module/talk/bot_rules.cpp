// The helper's two reply tables and their matching.
//
// Phrase rules answer a keyword found anywhere in a public line (every
// matching row, in row order); keyword rules answer a line that is exactly
// the keyword (at most one row, the keywords being all different). Both
// tables are installed at construction and never change.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "room/room_server.h"
#include "talk/talk_line.h"

namespace vesk {
namespace {

constexpr BotRule kKeywordRows[] = {
    {"도우미", "도우미", "green", "저를 찾으셨나요? 죄송하군요 저는 사람이 아닙니다."},
    {"로르", "도우미", "green", "이 프로그램은 포털 로르비아를 운영하는 개발자가 만들었습니다."},
    {"도움", "사용명령어", "red",
     "귓속말, 잠수, 호출, 거부(해제), 무시(해제, 목록), 신고, 줄번호, 행동, 편지, 시간, 방장명령, 사이폴명령, "
     "이동명령"},
    {"공격", "도우미", "green", "불량대화자 공격 명령(방장권한) : 공격 대화명"},
    {"방제목", "도우미", "green", "방제목 변경 명령(방장권한) : 방제목 제목"},
    {"퇴장", "도우미", "green", "강제퇴장 명령(방장권한) : 퇴장 대화명"},
    {"귓속말", "도우미", "green", "상대방에게 귓속말을 보내는 방법 : 대화명 메시지"},
    {"인원제한", "도우미", "green", "접속 제한인원 설정명령 : 인원제한 숫자"},
    {"이동", "도우미", "green", "다른 인터넷 싸이트로 이동하는 명령(도움말 참조)"},
    {"방장", "도우미", "green", "방장권한을 부여하는 명령 : 방장 대화명"},
    {"방장해제", "도우미", "green", "방장권한을 해제하는 명령 : 방장해제 대화명"},
    {"방장명령", "도우미", "green",
     "방장(해제), 냉동(해제), 신뢰, 불신, 방제목, 퇴장, 공격, 방청소, 줄삭제, 경고, 대화간격"},
    {"잠수", "도우미", "green", "잠수할때 메모를 남기는 명령(해제는 잠수해제) : 잠수 메시지"},
    {"사이폴", "도우미", "green", "사이버경찰(수퍼유저)이 되는 명령 : 사이폴 패스워드"},
    {"냉동", "도우미", "green",
     "벙어리로 만드는 명령 : 냉동 대화명 (시간을 붙이면 그동안만 : 냉동 대화명 10분, 2시간, 3일)"},
    {"호출", "도우미", "green", "잠수하고 있는 사람을 호출하는 명령(소리로 호출함) : 호출 대화명"},
    {"조사", "도우미", "green", "대화자의 IP Address를 조사하는 명령 : 조사 대화명"},
    {"사이폴명령", "도우미", "green", "사이폴, 조사, 인원제한, 방장명령, 접속금지(해제)"},
    {"행동", "도우미", "green", "행동을 표현하는 명령 : / 행동메시지"},
    {"이동명령", "이동명령", "red", "이동, 홈페이지, 로르비아, 펜다로, 로르쇼핑, 로르카드, 로르메일"},
    {"버젼", "로르채트", "green", "이 프로그램은 Windows NT/95/98 통합 10.2 버젼입니다."},
    {"신뢰", "도우미", "green", "HTML 태그의 사용권한을 주는 명령 : 신뢰 대화명"},
    {"불신", "도우미", "green", "HTML 태그의 사용권한을 박탈하는 명령 : 불신 대화명"},
    {"대화간격", "도우미", "green",
     "한 사람이 줄을 올리는 최소 간격을 정하는 명령(방장권한) : 대화간격 초(0, 5, 10, 30, 60, 300)"},
    {"무시", "도우미", "green",
     "한 사람의 줄과 귓속말을 내 화면에서 감추는 명령 : 무시 대화명 (무시해제 대화명, 무시목록)"},
    {"줄삭제", "도우미", "green",
     "한 줄을 지우는 명령(방장권한) : 줄삭제 대화명 (그 사람의 마지막 줄) 또는 줄삭제 번호 (줄번호로 보이는 번호)"},
    {"신고", "도우미", "green", "방장과 사이폴에게 알리는 명령 : 신고 대화명 또는 신고 번호 (줄번호로 보이는 번호)"},
};
static_assert(std::size(kKeywordRows) == kKeywordRules);

// The first three rows are the swear filter: they warn, the line stays.
constexpr BotRule kPhraseRows[] = {
    {"새끼", "사이폴", "red", "경고!! 욕을 하면 방장에게 쫓겨날 수도 있습니다."},
    {"씨팔", "사이폴", "red", "경고!! 경고!! 당신의 IP Address가 기록되고 있습니다."},
    {"씨발", "사이폴", "red", "경고!! 경고!! 방장이 당신을 퇴장시킬 수도 있습니다."},
    {"나갈려", "도우미", "green", "채팅방에서 나갈려면 맨밑의 홈페이지나 펜다로를 누르세요."},
    {"느리", "도우미", "green", "네트웍이 느려서 화면이 안나올 경우에는 방제목을 클릭하세요."},
    {"아무도", "도우미", "green", "심심하신가요 ? 도움이라고 타이핑해보세요."},
    {"입장", "도우미", "green", "어서오세요~~ 이 방에 오신 것을 환영합니다~~"},
    {"도와", "도우미", "green", "무얼 도와드릴까요 ? 도움이라고 타이핑해보세요."},
    {"나가", "도우미", "green", "이 방에서 나가려면 맨밑의 홈페이지나 펜다로를 누르세요."},
    {"초보자", "도우미", "green", "여기는 처음 오셨나보죠? 하지만 곧 익숙해질겁니다."},
};
static_assert(std::size(kPhraseRows) == kPhraseRules);

}  // namespace

void CRoomServer::InstallRules() {
  std::copy(std::begin(kPhraseRows), std::end(kPhraseRows), phraseRules.begin());
  std::copy(std::begin(kKeywordRows), std::end(kKeywordRows), keywordRules.begin());
}

namespace {

// The index of the phrase rules, drawn again if a rule holds another
// keyword than it was drawn from (the keywords are views of the module's
// own texts, so the same view is the same keyword).
const PhraseIndex& CurrentPhraseIndex(CRoomServer& room) VESK_REQUIRES(room.roomLock) {
  static_assert(kPhraseRules <= 16);
  PhraseIndex& index = room.phraseIndex;
  bool current = index.drawn;
  for (size_t r = 0; current && r < room.phraseRules.size(); ++r) {
    const std::string_view keyword = room.phraseRules[r].keyword;
    current = keyword.data() == index.keywords[r].data() && keyword.size() == index.keywords[r].size();
  }
  if (current) return index;

  index = PhraseIndex{};
  for (size_t r = 0; r < room.phraseRules.size(); ++r) {
    const std::string_view keyword = room.phraseRules[r].keyword;
    const uint16_t bit = static_cast<uint16_t>(1u << r);
    index.keywords[r] = keyword;
    if (keyword.empty()) {
      index.empty |= bit;
      continue;
    }
    index.firstIs[static_cast<unsigned char>(keyword[0])] |= bit;
    if (keyword.size() == 1) {
      index.oneByte |= bit;
      for (uint16_t& second : index.secondIs) second |= bit;
    } else {
      index.secondIs[static_cast<unsigned char>(keyword[1])] |= bit;
    }
  }
  index.drawn = true;
  return index;
}

}  // namespace

// A plain byte search, not aligned to characters. One pass over the line
// finds every phrase: the first two bytes at each place pick the phrases
// that may start there, and only those are compared.
void PostRuleReplies(CRoomServer& room, std::string_view text, FunctionRef<bool()> mayPost)
    VESK_REQUIRES(room.roomLock) {
  using Mask = uint16_t;
  const PhraseIndex& index = CurrentPhraseIndex(room);
  Mask found = index.empty;  // found anywhere, as find("") is
  for (size_t at = 0; at < text.size(); ++at) {
    Mask candidates = index.firstIs[static_cast<unsigned char>(text[at])] & static_cast<Mask>(~found);
    if (candidates == 0) continue;
    candidates &= at + 1 < text.size() ? index.secondIs[static_cast<unsigned char>(text[at + 1])] : index.oneByte;
    for (; candidates != 0; candidates &= static_cast<Mask>(candidates - 1)) {
      const int r = std::countr_zero(candidates);
      const std::string_view keyword = room.phraseRules[static_cast<size_t>(r)].keyword;
      if (keyword.size() <= text.size() - at && std::memcmp(text.data() + at, keyword.data(), keyword.size()) == 0) {
        found |= static_cast<Mask>(1u << r);
      }
    }
  }
  int32_t left = kRepliesPerLine;
  for (size_t r = 0; r < room.phraseRules.size(); ++r) {
    if ((found & (1u << r)) == 0) continue;
    const BotRule& rule = room.phraseRules[r];
    if (left == 0 || !mayPost()) return;
    room.PostLine(rule.speaker, rule.color, rule.reply);
    --left;
  }
  for (const BotRule& rule : room.keywordRules) {
    if (text == rule.keyword) {
      if (left > 0 && mayPost()) room.PostLine(rule.speaker, rule.color, rule.reply);
      break;
    }
  }
}

}  // namespace vesk
