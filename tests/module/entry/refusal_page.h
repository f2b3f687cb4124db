// The refusal page as its piece table gives it, and its messages, for the
// tests of every handler that begins with an entry check. The texts are in
// refusal_page.cpp: only .cpp files become CP949.
#ifndef VESK_TESTS_ENTRY_REFUSAL_PAGE_H
#define VESK_TESTS_ENTRY_REFUSAL_PAGE_H

#include <string>
#include <string_view>

#include "room/portal.h"

namespace vesk::testing {

extern const char kBannedMessage[];
extern const char kBadNickMessage[];
extern const char kColorMessage[];
extern const char kNickLengthMessage[];
extern const char kTalkLengthMessage[];
extern const char kDuplicateMessage[];

// The whole page for one message, with eurl behind "[홈페이지]" and refresh
// in its head.
std::string RefusalPage(std::string_view message, std::string_view eurl = PortalChatUrl, std::string_view refresh = {});

}  // namespace vesk::testing

#endif  // VESK_TESTS_ENTRY_REFUSAL_PAGE_H
