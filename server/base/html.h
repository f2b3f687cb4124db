// Text for the server's own pages.
#ifndef VESK_SERVER_BASE_HTML_H
#define VESK_SERVER_BASE_HTML_H

#include <string>
#include <string_view>

namespace vesk::server {

// Text and attribute values alike: the markup characters as references,
// control bytes dropped. CP949 trail bytes are 0x41-0x5A, 0x61-0x7A and
// 0x81-0xFE, never one of these, so byte by byte is exact and CP949 text
// stays as it is.
inline void AppendHtml(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
    }
  }
}

}  // namespace vesk::server

#endif  // VESK_SERVER_BASE_HTML_H
