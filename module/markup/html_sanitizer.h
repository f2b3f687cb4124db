// The markup that room masters, supervisors and trusted users may post.
//
// Their lines keep the formatting tags of the room, links and pictures;
// everything that could run script or restyle the page is taken out. The
// line is parsed as HTML5 does (so broken and nested markup is read as a
// browser reads it) and written out again from the allowlist below.
#ifndef VESK_MARKUP_HTML_SANITIZER_H
#define VESK_MARKUP_HTML_SANITIZER_H

#include <string>
#include <string_view>

namespace vesk {

// html with only allowed tags and attributes and every element closed; its
// text keeps the typed bytes (CP949 included) with & < > as references.
// Text without a < comes back unchanged.
std::string SanitizeHtml(std::string_view html);

}  // namespace vesk

#endif  // VESK_MARKUP_HTML_SANITIZER_H
