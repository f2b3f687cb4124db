// Writing request values into pages: one wrapper per place a value lands.
//
// A value is written as it stands unless it holds a byte that would end its
// place (a tag, an attribute value, a query value, a script string); only
// those bytes are replaced, so ordinary values keep their exact bytes.
// CP949 trail bytes never fall on the replaced ASCII bytes, so the scan is
// byte by byte.
#ifndef VESK_MARKUP_ESCAPE_H
#define VESK_MARKUP_ESCAPE_H

#include <string>
#include <string_view>

#include "host/request_context.h"

namespace vesk {

// Text between tags: & < > as references.
struct HtmlText {
  std::string_view text;
};
// Inside a double-quoted attribute value: " < > as references.
struct QuotedAttr {
  std::string_view text;
};
// An unquoted attribute value: blanks, quotes, = < > ` & as references.
struct UnquotedAttr {
  std::string_view text;
};
// One value of a query string: % & + # = ? blank " ' < > and control bytes
// as %XX; everything else (Hangul included) as it is.
struct QueryValue {
  std::string_view text;
};
// A whole address inside a quoted script string: " ' \ < > and control
// bytes as %XX, so the string can be neither ended nor escaped from.
struct ScriptUrl {
  std::string_view text;
};

void AppendEscaped(std::string& out, HtmlText value);
void AppendEscaped(std::string& out, QuotedAttr value);
void AppendEscaped(std::string& out, UnquotedAttr value);
void AppendEscaped(std::string& out, QueryValue value);
void AppendEscaped(std::string& out, ScriptUrl value);

// The escaped value as a new text.
template <class Place>
std::string Escaped(Place value) {
  std::string out;
  AppendEscaped(out, value);
  return out;
}

CRequestContext& operator<<(CRequestContext& c, HtmlText value);
CRequestContext& operator<<(CRequestContext& c, QuotedAttr value);
CRequestContext& operator<<(CRequestContext& c, UnquotedAttr value);
CRequestContext& operator<<(CRequestContext& c, QueryValue value);
CRequestContext& operator<<(CRequestContext& c, ScriptUrl value);

}  // namespace vesk

#endif  // VESK_MARKUP_ESCAPE_H
