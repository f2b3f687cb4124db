#include "pages/public_line.h"

#include <string_view>

#include "markup/escape.h"

namespace vesk {
namespace {

constexpr std::string_view kFontStart = "<font color=";
constexpr std::string_view kNoticeMark = "# ";

// Appends text, the notice mark after its opening font tag hidden. The mark
// and the tag before it are the room's own: a user's words only follow.
void AppendNoticeText(std::string& out, std::string_view text) {
  if (text.starts_with(kFontStart)) {
    const size_t tagEnd = text.find('>');
    if (tagEnd != std::string_view::npos && text.substr(tagEnd + 1).starts_with(kNoticeMark)) {
      out.append(text.substr(0, tagEnd + 1))
          .append("<span aria-hidden=true>")
          .append(kNoticeMark)
          .append("</span>")
          .append(text.substr(tagEnd + 1 + kNoticeMark.size()));
      return;
    }
  }
  out.append(text);
}

}  // namespace

void AppendPublicLine(std::string& out, const LineEntry& line) {
  out.append("<font color=");
  AppendEscaped(out, UnquotedAttr{line.color});
  out.append(">");
  if (line.speaker.empty()) {
    out.append("<span aria-hidden=true> : </span>");
    AppendNoticeText(out, line.text);
  } else {
    AppendEscaped(out, HtmlText{line.speaker});
    out.append(" : ").append(line.text);
  }
  out.append("</font>");
}

}  // namespace vesk
