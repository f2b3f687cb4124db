// The escapes of escape.h. Each place has a table of the bytes it replaces
// and a writer for the replacement; runs of plain bytes go out in one piece.
#include "markup/escape.h"

#include <array>

namespace vesk {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void Percent(std::string& out, unsigned char b) {
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void NumericReference(std::string& out, unsigned char b) {
  out += "&#";
  out += std::to_string(b);
  out += ';';
}

// The bytes each place replaces, as tables: the scan is one load a byte.
using ByteSet = std::array<bool, 256>;

constexpr ByteSet MakeSet(std::string_view bytes, bool controls) {
  ByteSet set{};
  for (char c : bytes) set[static_cast<unsigned char>(c)] = true;
  if (controls) {
    for (int b = 0; b < 0x20; ++b) set[b] = true;
    set[0x7F] = true;
  }
  return set;
}

constexpr ByteSet kHtmlText = MakeSet("&<>", false);
constexpr ByteSet kQuotedAttr = MakeSet("\"<>", false);
constexpr ByteSet kUnquotedAttr = MakeSet(" \t\n\f\r\"'=<>`&", false);
constexpr ByteSet kQueryValue = MakeSet("%&+#=? \"'<>", true);
constexpr ByteSet kScriptUrl = MakeSet("\"'\\<>", true);

void HtmlReference(std::string& out, unsigned char b) {
  switch (b) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out += "&quot;";
      break;
  }
}

// Calls plain(run) for each run of bytes that need nothing and special(b)
// for each byte that does.
template <class Plain, class Special>
void Walk(std::string_view text, const ByteSet& special, Plain plain, Special replace) {
  size_t from = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    unsigned char b = static_cast<unsigned char>(text[at]);
    if (!special[b]) continue;
    if (at > from) plain(text.substr(from, at - from));
    replace(b);
    from = at + 1;
  }
  if (from < text.size()) plain(from == 0 ? text : text.substr(from));
}

template <class Write>
void Append(std::string& out, std::string_view text, const ByteSet& special, Write write) {
  Walk(
      text, special, [&](std::string_view run) { out.append(run); }, [&](unsigned char b) { write(out, b); });
}

template <class Write>
CRequestContext& Insert(CRequestContext& c, std::string_view text, const ByteSet& special, Write write) {
  std::string scratch;
  Walk(
      text, special, [&](std::string_view run) { c << run; },
      [&](unsigned char b) {
        scratch.clear();
        write(scratch, b);
        c << scratch;
      });
  return c;
}

}  // namespace

void AppendEscaped(std::string& out, HtmlText v) { Append(out, v.text, kHtmlText, HtmlReference); }
void AppendEscaped(std::string& out, QuotedAttr v) { Append(out, v.text, kQuotedAttr, HtmlReference); }
void AppendEscaped(std::string& out, UnquotedAttr v) { Append(out, v.text, kUnquotedAttr, NumericReference); }
void AppendEscaped(std::string& out, QueryValue v) { Append(out, v.text, kQueryValue, Percent); }
void AppendEscaped(std::string& out, ScriptUrl v) { Append(out, v.text, kScriptUrl, Percent); }

CRequestContext& operator<<(CRequestContext& c, HtmlText v) { return Insert(c, v.text, kHtmlText, HtmlReference); }
CRequestContext& operator<<(CRequestContext& c, QuotedAttr v) { return Insert(c, v.text, kQuotedAttr, HtmlReference); }
CRequestContext& operator<<(CRequestContext& c, UnquotedAttr v) {
  return Insert(c, v.text, kUnquotedAttr, NumericReference);
}
CRequestContext& operator<<(CRequestContext& c, QueryValue v) { return Insert(c, v.text, kQueryValue, Percent); }
CRequestContext& operator<<(CRequestContext& c, ScriptUrl v) { return Insert(c, v.text, kScriptUrl, Percent); }

}  // namespace vesk
