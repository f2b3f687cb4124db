// The escapes of escape.h. Each place has a test for the bytes it replaces
// and a writer for the replacement; runs of plain bytes go out in one piece.
#include "pages/escape.h"

namespace vesk {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool IsControl(unsigned char b) { return b < 0x20 || b == 0x7F; }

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

bool HtmlTextSpecial(unsigned char b) { return b == '&' || b == '<' || b == '>'; }
void HtmlTextWrite(std::string& out, unsigned char b) {
  out += b == '&' ? "&amp;" : b == '<' ? "&lt;" : "&gt;";
}

bool QuotedAttrSpecial(unsigned char b) { return b == '"' || b == '<' || b == '>'; }
void QuotedAttrWrite(std::string& out, unsigned char b) {
  out += b == '"' ? "&quot;" : b == '<' ? "&lt;" : "&gt;";
}

bool UnquotedAttrSpecial(unsigned char b) {
  switch (b) {
    case ' ': case '\t': case '\n': case '\f': case '\r':
    case '"': case '\'': case '=': case '<': case '>': case '`': case '&':
      return true;
    default:
      return false;
  }
}

bool QueryValueSpecial(unsigned char b) {
  switch (b) {
    case '%': case '&': case '+': case '#': case '=': case '?': case ' ':
    case '"': case '\'': case '<': case '>':
      return true;
    default:
      return IsControl(b);
  }
}

bool ScriptUrlSpecial(unsigned char b) {
  return b == '"' || b == '\'' || b == '\\' || b == '<' || b == '>' || IsControl(b);
}

// Calls plain(run) for each run of bytes that need nothing and special(b)
// for each byte that does.
template <class IsSpecial, class Plain, class Special>
void Walk(std::string_view text, IsSpecial isSpecial, Plain plain, Special special) {
  size_t from = 0;
  for (size_t at = 0; at < text.size(); ++at) {
    unsigned char b = static_cast<unsigned char>(text[at]);
    if (!isSpecial(b)) continue;
    if (at > from) plain(text.substr(from, at - from));
    special(b);
    from = at + 1;
  }
  if (from < text.size()) plain(text.substr(from));
}

template <class IsSpecial, class Write>
void Append(std::string& out, std::string_view text, IsSpecial isSpecial, Write write) {
  Walk(text, isSpecial, [&](std::string_view run) { out.append(run); },
       [&](unsigned char b) { write(out, b); });
}

template <class IsSpecial, class Write>
CRequestContext& Insert(CRequestContext& c, std::string_view text, IsSpecial isSpecial,
                        Write write) {
  std::string scratch;
  Walk(text, isSpecial, [&](std::string_view run) { c << run; },
       [&](unsigned char b) {
         scratch.clear();
         write(scratch, b);
         c << scratch;
       });
  return c;
}

}  // namespace

void AppendEscaped(std::string& out, HtmlText v) { Append(out, v.text, HtmlTextSpecial, HtmlTextWrite); }
void AppendEscaped(std::string& out, QuotedAttr v) { Append(out, v.text, QuotedAttrSpecial, QuotedAttrWrite); }
void AppendEscaped(std::string& out, UnquotedAttr v) { Append(out, v.text, UnquotedAttrSpecial, NumericReference); }
void AppendEscaped(std::string& out, QueryValue v) { Append(out, v.text, QueryValueSpecial, Percent); }
void AppendEscaped(std::string& out, ScriptUrl v) { Append(out, v.text, ScriptUrlSpecial, Percent); }

CRequestContext& operator<<(CRequestContext& c, HtmlText v) { return Insert(c, v.text, HtmlTextSpecial, HtmlTextWrite); }
CRequestContext& operator<<(CRequestContext& c, QuotedAttr v) { return Insert(c, v.text, QuotedAttrSpecial, QuotedAttrWrite); }
CRequestContext& operator<<(CRequestContext& c, UnquotedAttr v) { return Insert(c, v.text, UnquotedAttrSpecial, NumericReference); }
CRequestContext& operator<<(CRequestContext& c, QueryValue v) { return Insert(c, v.text, QueryValueSpecial, Percent); }
CRequestContext& operator<<(CRequestContext& c, ScriptUrl v) { return Insert(c, v.text, ScriptUrlSpecial, Percent); }

}  // namespace vesk
