// The markup that room masters, supervisors and trusted users may post.
//
// Their lines keep the formatting tags of the room, links and pictures;
// everything that could run script or restyle the page is taken out. The
// line is parsed as HTML5 does (so broken and nested markup is read as a
// browser reads it) and written out again from the allowlist below.
//
// A picture is fetched by every viewer's browser, which tells its host the
// viewer's address and when the line was read: pictures come only from the
// room's own site and the hosts the operator allows.
#ifndef VESK_MARKUP_HTML_SANITIZER_H
#define VESK_MARKUP_HTML_SANITIZER_H

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk {

// Where the pictures of a line may come from.
struct ImageSources {
  // The room's host as the request named it (its Host: host[:port]). The
  // poster chooses that field, so an address on it is kept as its path
  // alone: it can only ever lead to the site the viewer is on.
  std::string_view roomHost;
  // The operator's other hosts, as ReadImageHosts gives them; any port.
  std::span<const std::string> otherHosts;
};

// html with only allowed tags and attributes and every element closed; its
// text keeps the typed bytes (CP949 included) with & < > as references.
// A picture's address that is neither relative nor on one of `images`'
// hosts goes. Text without a < comes back unchanged.
std::string SanitizeHtml(std::string_view html, const ImageSources& images);

// The host names and addresses of a blank-separated list, lowercased;
// a word that is not one (a scheme, a port, a path) is left out. Null: none.
std::vector<std::string> ReadImageHosts(const char* list);

}  // namespace vesk

#endif  // VESK_MARKUP_HTML_SANITIZER_H
