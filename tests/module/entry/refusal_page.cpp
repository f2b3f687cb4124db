// The refusal page's pieces and messages, written out once.
// Built into the entry and the pages tests, hence the path from either folder.
#include "../entry/refusal_page.h"

namespace vesk::testing {

const char kBannedMessage[] =
    "<center>귀하의 IP Address는 사이폴에 의하여 접속이 금지된 IP Address 입니다.<br><br><br><br>";
const char kBadNickMessage[] =
    "<center>귀하의 접속 대화명이 정상적이지 않습니다.<br>같은 문제가 계속 발생한다면 영문 대화명으로 입장하여 주시기 "
    "바랍니다.<br><br><br><br>";
const char kColorMessage[] =
    "<center>귀하가 선택한 색상에 문제가 있습니다.<br>다시 정상적으로 입장하여 주시기 바랍니다.<br><br><br><br>";
const char kNickLengthMessage[] = "<center>대화명은 한글기준으로 2자 이상이거나 7자 이내이어야 합니다.<br><br><br><br>";
const char kTalkLengthMessage[] =
    "<center>너무 긴 문장을 입력하셨습니다.<br>허용되는 문장의 길이는 220자 입니다.<br><br><br><br>";
const char kDuplicateMessage[] =
    "<center>귀하께서 선택하신 대화명은 다른 사람이 사용하고 있는 대화명입니다.<br>다른 대화명을 선택하여 "
    "주십시오.<br><br><br><br>";

std::string RefusalPage(std::string_view message, std::string_view eurl, std::string_view refresh) {
  std::string page =
      "<html lang=ko> <head><title>Lorvia Pendaro</title>"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<link rel=\"stylesheet\" href=\"room.css\"><script src=\"room.js\"></script>";
  page += refresh;
  page +=
      " </head>\n"
      "<body bgcolor=\"#FFFFFF\" text=\"#000000\" link=\"#0000FF\" vlink=\"#800080\" alink=\"#FF0000\">\n"
      "<br><br><br><br><br><h5>";
  page += message;
  page += "<a href=\"";
  page += eurl;
  page += "\" target=_top>[홈페이지]</a><a href=\"";
  page += PortalChatUrl;
  page += "\" target=_top>[펜다로]</a></center></h5></body> </html>";
  return page;
}

}  // namespace vesk::testing
