// The allowlist sanitizer of html_sanitizer.h.
//
// Tags: the formatting tags of the room (b i u s strike em strong big small
// sub sup font center br hr p marquee blink span); font with color, size
// and face; a with an http, https or mailto href and target; img with an
// http or https src, alt, width and height. Any other tag goes and its text
// stays; the tags of kDroppedWithContent go with everything inside them.
// Comments go.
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
#include <string>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "host/ascii.h"

namespace vesk {
namespace {

struct AllowedTag {
  std::string_view name;
  std::initializer_list<std::string_view> attributes;
};

// href and src are also held to the schemes below.
const AllowedTag kAllowedTags[] = {
    {"b", {}},      {"i", {}},       {"u", {}},       {"s", {}},
    {"strike", {}}, {"em", {}},      {"strong", {}},  {"big", {}},
    {"small", {}},  {"sub", {}},     {"sup", {}},     {"center", {}},
    {"br", {}},     {"hr", {}},      {"p", {}},       {"marquee", {}},
    {"blink", {}},  {"span", {}},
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
  if (name == "src") return HasScheme(attribute.value, {"http:", "https:"});
  return true;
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
    case '&': out += "&amp;"; break;
    case '<': out += "&lt;"; break;
    case '>': out += "&gt;"; break;
    default: out += c;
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

void AppendNode(std::string& out, const GumboNode& node);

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

void AppendChildren(std::string& out, const GumboVector& children) {
  for (unsigned i = 0; i < children.length; ++i) {
    AppendNode(out, *static_cast<const GumboNode*>(children.data[i]));
  }
}

void AppendElement(std::string& out, const GumboElement& element) {
  std::string_view name = TagName(element);
  if (Contains(kDroppedWithContent, name)) return;
  const AllowedTag* allowed =
      element.tag_namespace == GUMBO_NAMESPACE_HTML ? FindAllowed(name) : nullptr;
  if (allowed == nullptr) {
    AppendChildren(out, element.children);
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
  AppendChildren(out, element.children);
  out += "</";
  out += name;
  out += '>';
}

void AppendNode(std::string& out, const GumboNode& node) {
  switch (node.type) {
    case GUMBO_NODE_ELEMENT:
    case GUMBO_NODE_TEMPLATE:
      AppendElement(out, node.v.element);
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

std::string SanitizeHtml(std::string_view html) {
  // Text without a < holds no tag and goes out as it is.
  if (!HasMarkup(html)) return std::string(html);

  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.fragment_namespace = GUMBO_NAMESPACE_HTML;
  options.max_errors = 0;
  const std::string input = ToParserText(html);
  std::unique_ptr<GumboOutput, OutputDeleter> output(
      gumbo_parse_with_options(&options, input.data(), input.size()), OutputDeleter{&options});
  std::string out;
  if (!output) return out;
  out.reserve(html.size() + 16);
  // A fragment's nodes are the children of the html element.
  const GumboNode* root = output->root;
  if (root != nullptr && root->type == GUMBO_NODE_ELEMENT) AppendChildren(out, root->v.element.children);
  return out;
}

}  // namespace vesk
