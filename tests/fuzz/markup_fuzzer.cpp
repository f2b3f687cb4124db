// A normal user's typing never becomes markup in another user's frame.
//
// One room lives for the whole run. bob (room master, never typing) and
// alice (normal) entered it as browsers do, through the entry page and
// with the key it gave, from two addresses; flood control is off, so every
// line reaches bob's frame. Each input is a colour and a
// line that alice sends through the talk form (or straight to Chat). Then
// bob's message frame is parsed as a browser would and every element and
// attribute in it must be one the frame itself writes, with the values the
// room writes; anything else came from alice's bytes. The same line, as a
// room master's, must come out of the sanitizer with allowed markup only,
// its pictures from the room's site or the allowed host.
#include <gumbo.h>

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fake_host.h"
#include "manual_clock.h"
#include "markup/html_sanitizer.h"
#include "room/clock.h"
#include "room/room_server.h"

namespace {

using vesk::CRoomServer;
using vesk::testing::FakeHost;

std::string Send(CRoomServer& room, FakeHost&& host) {
  host.RunOn(room);
  return host.body();
}

// Bytes from 0x80 up as characters of their own, so the parser reads the
// ASCII structure exactly as it stands.
std::string ToUtf8(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    if (b < 0x80) {
      out += static_cast<char>(b);
    } else {
      out += static_cast<char>(0xC0 | (b >> 6));
      out += static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  return out;
}

bool PlainColour(std::string_view value) {
  for (char c : value) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#';
    if (!plain) return false;
  }
  return true;
}

// bob's and alice's entry keys, as their framesets named them, and bob's
// own frame address.
std::string bobKey, aliceKey, bobFrame;

// The attribute is one the frame writes on that element, with its value.
bool KnownAttribute(std::string_view tag, std::string_view name, std::string_view value) {
  const std::string_view own = bobFrame;
  if (tag == "font") return name == "color" && PlainColour(value);
  if (tag == "a") return name == "href" && value == own;
  // The room's own head piece: viewport, style sheet and script; and its
  // page actions (the paging of bob, a pop-up), which it writes as
  // <SCRIPT LANGUAGE=JavaScript>.
  if (tag == "script") return (name == "src" && value == "room.js") || (name == "language" && value == "JavaScript");
  if (tag == "link") return (name == "rel" && value == "stylesheet") || (name == "href" && value == "room.css");
  if (tag == "meta") {
    return (name == "name" && value == "viewport") ||
           (name == "content" && value == "width=device-width, initial-scale=1") ||
           (name == "http-equiv" && (value == "REFRESH" || value == "Pragma")) ||
           (name == "content" && (value == "4; " + std::string("URL=") + std::string(own) || value == "no-cache"));
  }
  if (tag == "body") {
    return (name == "topmargin" || name == "leftmargin") ? value == "0"
           : name == "bgcolor"                           ? value == "white"
                               : (name == "link" || name == "vlink" || name == "alink") && value == "red";
  }
  // The language, the room's and its lines' headings, and the marks of a
  // notice that are not read out.
  if (tag == "html") return name == "lang" && value == "ko";
  if (tag == "h5") return name == "role" && value == "none";
  if (tag == "span") {
    return (name == "role" && value == "heading") || (name == "aria-level" && value == "2") ||
           (name == "class" && value == "vesk-hidden") || (name == "aria-hidden" && value == "true");
  }
  if (tag == "table") {
    return (name == "width" && value == "100%") || (name == "border" && value == "0") ||
           (name == "role" && value == "none");
  }
  if (tag == "td") {
    return (name == "bgcolor" && value == "white") || (name == "width" && value == "100%") ||
           (name == "align" && value == "center") || (name == "role" && value == "heading") ||
           (name == "aria-level" && value == "1");
  }
  return false;
}

constexpr std::string_view kFrameTags[] = {"html",  "head", "meta", "title", "link", "script", "body", "h5",  "table",
                                           "tbody", "tr",   "td",   "a",     "font", "b",      "br",   "span"};

void Fail(const char* what, std::string_view detail, const std::string& page) {
  std::fprintf(stderr, "%s: %.*s\n--- bob's frame ---\n%s\n", what, static_cast<int>(detail.size()), detail.data(),
               page.c_str());
  std::abort();
}

void CheckNode(const GumboNode& node, const std::string& page, int& bolds) {
  if (node.type != GUMBO_NODE_ELEMENT && node.type != GUMBO_NODE_TEMPLATE) return;
  const GumboElement& element = node.v.element;
  std::string_view tag = element.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(element.tag);
  bool known = element.tag_namespace == GUMBO_NAMESPACE_HTML;
  bool listed = false;
  for (std::string_view own : kFrameTags) listed = listed || own == tag;
  if (!known || !listed) Fail("element not written by the frame", tag, page);
  if (tag == "b" && ++bolds > 1) Fail("a second bold element", tag, page);
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (!KnownAttribute(tag, attribute.name, attribute.value)) {
      Fail("attribute not written by the frame", std::string(tag) + " " + attribute.name + "=" + attribute.value, page);
    }
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    CheckNode(*static_cast<const GumboNode*>(element.children.data[i]), page, bolds);
  }
}

// The sanitizer's room is at room.test; its operator allows pictures from
// pics.test.
const std::vector<std::string> kPictureHosts = {"pics.test"};
const vesk::ImageSources kImages{"room.test", kPictureHosts};

// The host a browser on a page of the room fetches an image's src from, as
// its address parser reads it: tabs and line breaks out, blanks and control
// bytes off both ends, \ as /, a user name before '@', a port after ':' and
// escapes decoded. "" when it fetches from no host (another scheme).
std::string PictureHost(std::string_view value) {
  std::string address;
  for (char ch : value) {
    if (ch != '\t' && ch != '\r' && ch != '\n') address += ch;
  }
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= ' ') address.pop_back();
  size_t start = 0;
  while (start < address.size() && static_cast<unsigned char>(address[start]) <= ' ') ++start;
  std::string_view rest = std::string_view(address).substr(start);
  auto slash = [](char ch) { return ch == '/' || ch == '\\'; };
  size_t scheme = 0;
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    scheme = 1;
    while (scheme < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[scheme])) || rest[scheme] == '+' ||
                                    rest[scheme] == '-' || rest[scheme] == '.')) {
      ++scheme;
    }
    if (scheme == rest.size() || rest[scheme] != ':') scheme = 0;
  }
  if (scheme > 0) {
    std::string name(rest.substr(0, scheme));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "http" && name != "https") return "";
    rest.remove_prefix(scheme + 1);
    // Relative on a page of the same scheme, a host on the other.
    if (rest.empty() || !slash(rest[0])) return "";
  } else if (rest.size() < 2 || !slash(rest[0]) || !slash(rest[1])) {
    return "room.test";
  }
  while (!rest.empty() && slash(rest[0])) rest.remove_prefix(1);
  size_t end = 0;
  while (end < rest.size() && !slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (const size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  std::string host;
  for (size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '%' && i + 2 < authority.size() &&
        std::isxdigit(static_cast<unsigned char>(authority[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(authority[i + 2]))) {
      host += static_cast<char>(std::stoi(std::string(authority.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      host += authority[i];
    }
  }
  for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return host;
}

bool AllowedMarkup(std::string_view tag, std::string_view name, std::string_view value) {
  auto scheme = [&](std::initializer_list<std::string_view> schemes) {
    // An address as browsers parse it: every tab, CR and LF taken out
    // wherever it is, then leading blanks and control bytes skipped; and
    // schemes are case-insensitive ("Http:" is http).
    std::string address;
    for (char ch : value) {
      if (ch != '\t' && ch != '\r' && ch != '\n') address += ch;
    }
    size_t start = 0;
    while (start < address.size() && static_cast<unsigned char>(address[start]) <= ' ') ++start;
    address.erase(0, start);
    for (char& ch : address) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (std::string_view s : schemes) {
      if (address.starts_with(s)) return true;
    }
    return false;
  };
  if (tag == "font") return name == "color" || name == "size" || name == "face";
  // The sanitizer's own rel on every link: the page it opens gets no hold
  // on the room's window.
  if (tag == "a") {
    return (name == "href" && scheme({"http:", "https:", "mailto:"})) || name == "target" ||
           (name == "rel" && value == "noopener noreferrer");
  }
  if (tag == "img") {
    const auto from = [&] { return PictureHost(value); };
    return (name == "src" && (from() == "room.test" || from() == "pics.test")) || name == "alt" || name == "width" ||
           name == "height";
  }
  return false;
}

constexpr std::string_view kSanitizerTags[] = {"html", "head",   "body", "b",       "i",     "u",    "s",    "strike",
                                               "em",   "strong", "big",  "small",   "sub",   "sup",  "font", "center",
                                               "br",   "hr",     "p",    "marquee", "blink", "span", "a",    "img"};

void CheckSanitized(const GumboNode& node, const std::string& out) {
  if (node.type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& element = node.v.element;
  std::string_view tag = element.tag == GUMBO_TAG_UNKNOWN ? "?" : gumbo_normalized_tagname(element.tag);
  bool listed = false;
  for (std::string_view own : kSanitizerTags) listed = listed || own == tag;
  if (element.tag_namespace != GUMBO_NAMESPACE_HTML || !listed) Fail("sanitizer let an element through", tag, out);
  for (unsigned i = 0; i < element.attributes.length; ++i) {
    const auto& attribute = *static_cast<const GumboAttribute*>(element.attributes.data[i]);
    if (!AllowedMarkup(tag, attribute.name, attribute.value)) {
      Fail("sanitizer let an attribute through", std::string(tag) + " " + attribute.name + "=" + attribute.value, out);
    }
  }
  for (unsigned i = 0; i < element.children.length; ++i) {
    CheckSanitized(*static_cast<const GumboNode*>(element.children.data[i]), out);
  }
}

struct Room {
  vesk::ManualClock clock{2026, 12, 3, 9, 5, 7};
  CRoomServer room{[this] {
    vesk::RoomOptions options;
    options.clock = &clock;
    options.configPath = "/nonexistent/pendaro.cfg";
    options.limits.floodLines = 0;
    return options;
  }()};

  Room() {
    bobKey = Enter("bob", "10.0.0.2");
    aliceKey = Enter("alice", "10.0.0.1");
    bobFrame = "vesk.dll?ODefault?nick=bob&wtorg=" + bobKey;
  }

  // The entry page, then the first message frame with the key it names.
  std::string Enter(const std::string& nick, const std::string& address) {
    const std::string frameset =
        Send(room, std::move(FakeHost("GET", "Default?nick=" + nick + "&color=red").remoteHost(address)));
    const std::string mark = "ODefault?nick=" + nick + "&wtorg=";
    const size_t at = frameset.find(mark);
    if (at == std::string::npos) Fail("no key for", nick, frameset);
    const size_t start = at + mark.size();
    const std::string key = frameset.substr(start, frameset.find_first_not_of("0123456789", start) - start);
    const std::string own =
        Send(room, std::move(FakeHost("GET", "ODefault?nick=" + nick + "&wtorg=" + key).remoteHost(address)));
    if (own.find(mark + key) == std::string::npos) Fail("not in the room", nick, own);
    return key;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Room* room = new Room;
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // "colour \0 line", or the whole input as the line in red; a first byte
  // of 1 sends the line to Chat itself instead of the talk form.
  bool direct = !input.empty() && input[0] == '\x01';
  if (direct) input.remove_prefix(1);
  std::string_view colour = "red";
  std::string_view line = input;
  if (size_t zero = input.find('\0'); zero != std::string_view::npos) {
    colour = input.substr(0, zero);
    line = input.substr(zero + 1);
  }
  std::string fields = "nick=alice&wt=1&wtorg=" + aliceKey + "&color=" + vesk::testing::PercentEncoded(colour) +
                       "&talk=" + vesk::testing::PercentEncoded(line);
  if (direct) {
    Send(room->room, std::move(FakeHost("GET", "Chat?" + fields).remoteHost("10.0.0.1")));
  } else {
    Send(room->room, std::move(FakeHost("POST", "ODefault2", fields + "&talk2=").remoteHost("10.0.0.1")));
  }
  // alice can neither leave nor lose her row: keep both rows fresh.
  const std::string page =
      Send(room->room, std::move(FakeHost("GET", "ODefault?nick=bob&wtorg=" + bobKey).remoteHost("10.0.0.2")));
  if (page.empty()) Fail("bob's frame is gone", "", page);

  const std::string utf8 = ToUtf8(page);
  GumboOutput* output = gumbo_parse_with_options(&kGumboDefaultOptions, utf8.data(), utf8.size());
  int bolds = 0;
  CheckNode(*output->root, page, bolds);
  gumbo_destroy_output(&kGumboDefaultOptions, output);

  const std::string sanitized = vesk::SanitizeHtml(line, kImages);
  const std::string parsed = ToUtf8(sanitized);
  output = gumbo_parse_with_options(&kGumboDefaultOptions, parsed.data(), parsed.size());
  CheckSanitized(*output->root, sanitized);
  gumbo_destroy_output(&kGumboDefaultOptions, output);
  return 0;
}
