// The allowlist sanitizer of html_sanitizer.h.
//
// Tags: the formatting tags of the room (b i u s strike em strong big small
// sub sup font center br hr p marquee blink span); font with color, size
// and face; a with an http, https or mailto href and target; img with a
// src on the room's own site or an allowed host (ImageSource), alt, width
// and height. No other attribute that stays holds an address a browser
// fetches by itself (no srcset, background or style). Any other tag goes
// and its text stays; the tags of kDroppedWithContent go with everything
// inside them. Comments go.
//
// The parser reads UTF-8 and the room speaks CP949, so each byte from 0x80
// up goes in as a private-use character of its own (U+F780 + byte - 0x80)
// and comes out as that byte again; the ASCII bytes that carry the markup
// are read as they are. A character that only a reference made comes out
// as a numeric reference.
#include "markup/html_sanitizer.h"

#include <gumbo.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/ascii.h"

namespace vesk {
namespace {

struct AllowedTag {
  std::string_view name;
  std::initializer_list<std::string_view> attributes;
};

// href and src are also held to the schemes below.
const AllowedTag kAllowedTags[] = {
    {"b", {}},
    {"i", {}},
    {"u", {}},
    {"s", {}},
    {"strike", {}},
    {"em", {}},
    {"strong", {}},
    {"big", {}},
    {"small", {}},
    {"sub", {}},
    {"sup", {}},
    {"center", {}},
    {"br", {}},
    {"hr", {}},
    {"p", {}},
    {"marquee", {}},
    {"blink", {}},
    {"span", {}},
    {"font", {"color", "size", "face"}},
    {"a", {"href", "target"}},
    {"img", {"src", "alt", "width", "height"}},
};

constexpr std::string_view kDroppedWithContent[] = {
    "script", "style", "iframe", "object", "embed", "form", "meta", "link", "base",
};

constexpr std::string_view kVoidTags[] = {"br", "hr", "img"};

template <class Range>
bool Contains(const Range& range, std::string_view name) {
  for (std::string_view item : range) {
    if (item == name) return true;
  }
  return false;
}

const AllowedTag* FindAllowed(std::string_view name) {
  for (const AllowedTag& tag : kAllowedTags) {
    if (tag.name == name) return &tag;
  }
  return nullptr;
}

// The element's name; for a tag the parser does not know, "" (never allowed).
std::string_view TagName(const GumboElement& element) {
  if (element.tag == GUMBO_TAG_UNKNOWN) return {};
  return gumbo_normalized_tagname(element.tag);
}

// The scheme test as a browser reads the address: blanks and control
// bytes before it and tabs and line breaks inside it do not count.
bool HasScheme(std::string_view url, std::initializer_list<std::string_view> schemes) {
  std::string cleaned;
  size_t at = 0;
  while (at < url.size() && static_cast<unsigned char>(url[at]) <= 0x20) ++at;
  for (; at < url.size() && cleaned.size() < 8; ++at) {
    char c = url[at];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    cleaned += AsciiLower(c);
  }
  for (std::string_view scheme : schemes) {
    if (std::string_view(cleaned).starts_with(scheme)) return true;
  }
  return false;
}

// Addresses are tested on the decoded value, which is what a browser follows.
bool ValueAllowed(const GumboAttribute& attribute) {
  std::string_view name = attribute.name;
  if (name == "href") return HasScheme(attribute.value, {"http:", "https:", "mailto:"});
  return true;
}

// A browser reads a backslash in a web address as a slash.
bool IsSlash(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiLower(x) == AsciiLower(y); });
}

// A host name or IPv4 address in plain ASCII, or an IPv6 address in
// brackets. Anything a browser would decode or map first (percent escapes,
// other characters) is not taken for one.
bool IsPlainHost(std::string_view host) {
  if (host.size() >= 3 && host.front() == '[' && host.back() == ']') {
    return std::all_of(host.begin() + 1, host.end() - 1,
                       [](char c) { return HexValue(c) >= 0 || c == ':' || c == '.'; });
  }
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return IsAsciiLetter(c) || IsDigit(c) || c == '.' || c == '-' || c == '_';
  });
}

// The address as a browser reads it: blanks and control bytes at either
// end, and tabs and line breaks anywhere, do not count.
std::string CleanAddress(std::string_view address) {
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);
  std::string out;
  out.reserve(address.size());
  for (char c : address) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme of a cleaned address, "" for a relative one.
std::string_view SchemeOf(std::string_view address) {
  if (address.empty() || !IsAsciiLetter(address[0])) return {};
  for (size_t at = 1; at < address.size(); ++at) {
    const char c = address[at];
    if (c == ':') return address.substr(0, at);
    if (!IsAsciiLetter(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

// The host and port an address names past its slashes, and what follows.
struct Authority {
  std::string_view host;
  std::string_view port;  // digits without leading zeros; empty: the scheme's own
  std::string_view rest;  // the path, query and fragment
};

// False for anything but a plain host with an optional numeric port: a
// user name ('@') or an escape could make a browser read another host.
bool ReadAuthority(std::string_view text, Authority& out) {
  size_t end = 0;
  while (end < text.size() && !IsSlash(text[end]) && text[end] != '?' && text[end] != '#') ++end;
  const std::string_view authority = text.substr(0, end);
  out.rest = text.substr(end);
  size_t hostEnd = authority.starts_with('[') ? authority.find(']') : authority.find(':');
  if (authority.starts_with('[') && hostEnd != std::string_view::npos) ++hostEnd;
  hostEnd = std::min(hostEnd, authority.size());
  out.host = authority.substr(0, hostEnd);
  if (!IsPlainHost(out.host)) return false;
  out.port = {};
  if (hostEnd == authority.size()) return true;
  if (authority[hostEnd] != ':') return false;
  std::string_view port = authority.substr(hostEnd + 1);
  if (!std::all_of(port.begin(), port.end(), IsDigit)) return false;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (port.size() > 5 || (port.size() == 5 && port > "65535")) return false;
  out.port = port;
  return true;
}

// The request's Host field names this host and port (empty: the scheme's
// own).
bool NamesHost(std::string_view field, std::string_view host, std::string_view port) {
  if (field.size() < host.size() || !SameIgnoringCase(field.substr(0, host.size()), host)) return false;
  field.remove_prefix(host.size());
  if (port.empty()) return field.empty();
  return field.size() == port.size() + 1 && field[0] == ':' && field.substr(1) == port;
}

// What an image's src is written as: a relative address as it is; one on
// the room's host as its path alone; one on another allowed host as it is.
// False for every other: another host, another scheme, or anything not
// read here exactly as a browser reads it.
bool ImageSource(std::string& address, const ImageSources& images) {
  const std::string_view scheme = SchemeOf(address);
  std::string_view afterScheme = address;
  if (!scheme.empty()) {
    if (!SameIgnoringCase(scheme, "http") && !SameIgnoringCase(scheme, "https")) return false;
    afterScheme.remove_prefix(scheme.size() + 1);
    // "http:x" is relative to a page of the same scheme and names the host x
    // on another: it is neither here.
    if (afterScheme.empty() || !IsSlash(afterScheme[0])) return false;
  } else if (afterScheme.size() < 2 || !IsSlash(afterScheme[0]) || !IsSlash(afterScheme[1])) {
    return true;  // a path on the room's own site
  }
  // Any run of slashes leads to a host, as it does in a browser.
  while (!afterScheme.empty() && IsSlash(afterScheme[0])) afterScheme.remove_prefix(1);
  Authority authority;
  if (!ReadAuthority(afterScheme, authority)) return false;

  // The scheme's own port is not written in a Host field.
  std::string_view port = authority.port;
  if ((port == "80" && SameIgnoringCase(scheme, "http")) || (port == "443" && SameIgnoringCase(scheme, "https"))) {
    port = {};
  }
  if (NamesHost(images.roomHost, authority.host, port)) {
    std::string_view path = authority.rest;
    while (!path.empty() && IsSlash(path[0])) path.remove_prefix(1);
    address = "/" + std::string(path);
    return true;
  }
  return std::any_of(images.otherHosts.begin(), images.otherHosts.end(),
                     [&](const std::string& host) { return SameIgnoringCase(host, authority.host); });
}

constexpr uint32_t kByteBase = 0xF700;  // byte b (0x80..0xFF) is U+F700 + b

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string ToParserText(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x80) {
      out += c;
    } else {
      AppendUtf8(out, kByteBase + b);
    }
  }
  return out;
}

// The parser's UTF-8 back as room bytes; ASCII goes through escape(), any
// character that no typed byte made becomes a numeric reference.
template <class Escape>
void AppendFromParser(std::string& out, std::string_view text, Escape escape) {
  for (size_t at = 0; at < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[at]);
    uint32_t code = lead;
    size_t length = 1;
    if (lead >= 0xF0) {
      length = 4;
      code = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2;
      code = lead & 0x1F;
    }
    if (at + length > text.size()) break;
    for (size_t i = 1; i < length; ++i) {
      code = (code << 6) | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    }
    at += length;
    if (code < 0x80) {
      escape(out, static_cast<char>(code));
    } else if (code >= kByteBase + 0x80 && code <= kByteBase + 0xFF) {
      out += static_cast<char>(code - kByteBase);
    } else {
      out += "&#";
      out += std::to_string(code);
      out += ';';
    }
  }
}

void EscapeText(std::string& out, char c) {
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
    default:
      out += c;
  }
}

void EscapeValue(std::string& out, char c) {
  if (c == '"') {
    out += "&quot;";
  } else {
    EscapeText(out, c);
  }
}

void AppendValue(std::string& out, const GumboAttribute& attribute) {
  out += '"';
  AppendFromParser(out, attribute.value, EscapeValue);
  out += '"';
}

void AppendNode(std::string& out, const GumboNode& node, const ImageSources& images);

// An image's width or height as a number of pixels or a percentage, at most
// the frame's size; false for anything else, which drops the attribute.
constexpr int kMostImagePixels[] = {640, 480};  // width, height
bool AppendImageSize(std::string& out, std::string_view name, std::string_view value) {
  size_t at = 0;
  while (at < value.size() && (value[at] == ' ' || value[at] == '\t')) ++at;
  long number = 0;
  size_t digits = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, ++digits) {
    number = std::min(number * 10 + (value[at] - '0'), 100000L);
  }
  if (digits == 0) return false;
  const bool percent = at < value.size() && value[at] == '%';
  const long most = percent ? 100 : kMostImagePixels[name == "width" ? 0 : 1];
  out += ' ';
  out += name;
  out += "=\"";
  out += std::to_string(std::min(number, most));
  if (percent) out += '%';
  out += '"';
  return true;
}

// An image's src, when it may stay (ImageSource).
void AppendImageSource(std::string& out, std::string_view value, const ImageSources& images) {
  std::string address = CleanAddress(value);
  if (!ImageSource(address, images)) return;
  out += " src=\"";
  AppendFromParser(out, address, EscapeValue);
  out += '"';
}

void AppendChildren(std::string& out, const GumboVector& children, const ImageSources& images) {
  for (unsigned i = 0; i < children.length; ++i) {
    AppendNode(out, *static_cast<const GumboNode*>(children.data[i]), images);
  }
}

void AppendElement(std::string& out, const GumboElement& element, const ImageSources& images) {
  std::string_view name = TagName(element);
  if (Contains(kDroppedWithContent, name)) return;
  const AllowedTag* allowed = element.tag_namespace == GUMBO_NAMESPACE_HTML ? FindAllowed(name) : nullptr;
  if (allowed == nullptr) {
    AppendChildren(out, element.children, images);
    return;
  }
  out += '<';
  out += name;
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (!Contains(allowed->attributes, attribute.name) || !ValueAllowed(attribute)) {
      continue;
    }
    const std::string_view attributeName = attribute.name;
    if (name == "img" && attributeName == "src") {
      AppendImageSource(out, attribute.value, images);
      continue;
    }
    if (name == "img" && (attributeName == "width" || attributeName == "height")) {
      AppendImageSize(out, attributeName, attribute.value);
      continue;
    }
    out += ' ';
    out += attribute.name;
    out += '=';
    AppendValue(out, attribute);
  }
  // A page opened from a link gets no hold on the room's window.
  if (name == "a") out += " rel=\"noopener noreferrer\"";
  out += '>';
  if (Contains(kVoidTags, name)) return;
  AppendChildren(out, element.children, images);
  out += "</";
  out += name;
  out += '>';
}

void AppendNode(std::string& out, const GumboNode& node, const ImageSources& images) {
  switch (node.type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      AppendElement(out, node.v.element, images);
      break;
    case GUMBO_NODE_TEXT:
    case GUMBO_NODE_WHITESPACE:
    case GUMBO_NODE_CDATA:
      AppendFromParser(out, node.v.text.text, EscapeText);
      break;
    case GUMBO_NODE_COMMENT:
    case GUMBO_NODE_DOCUMENT:
      break;
  }
}

struct OutputDeleter {
  const GumboOptions* options;
  void operator()(GumboOutput* output) const { gumbo_destroy_output(options, output); }
};

bool HasMarkup(std::string_view html) { return html.find('<') != std::string_view::npos; }

}  // namespace

std::string SanitizeHtml(std::string_view html, const ImageSources& images) {
  // Text without a < holds no tag and goes out as it is.
  if (!HasMarkup(html)) return std::string(html);

  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  const std::string input = ToParserText(html);
  std::unique_ptr<GumboOutput, OutputDeleter> output(gumbo_parse_with_options(&options, input.data(), input.size()),
                                                     OutputDeleter{&options});
  std::string out;
  if (!output) return out;
  out.reserve(html.size() + 16);
  // A fragment's nodes are the children of the html element.
  const GumboNode* root = output->root;
  if (root != nullptr && root->type == GUMBO_NODE_ELEMENT) AppendChildren(out, root->v.element.children, images);
  return out;
}

std::vector<std::string> ReadImageHosts(const char* list) {
  std::vector<std::string> hosts;
  std::string_view rest = list != nullptr ? list : "";
  while (!rest.empty()) {
    const size_t begin = rest.find_first_not_of(" \t");
    if (begin == std::string_view::npos) break;
    rest.remove_prefix(begin);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    if (!IsPlainHost(word)) continue;
    std::string& host = hosts.emplace_back(word);
    for (char& c : host) c = AsciiLower(c);
  }
  return hosts;
}

}  // namespace vesk
