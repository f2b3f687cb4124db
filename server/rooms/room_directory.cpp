// Reading a room's users through the module's occupants report, and the
// directory's page and JSON built from them.
#include "rooms/room_directory.h"

#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "base/html.h"

namespace vesk::server {
namespace {

constexpr std::string_view kMarks = "@$*%#";
// More than any room holds: a report past it is not a room's.
constexpr DWORD kMostOccupants = 4096;

// A nickname as the room holds it: bytes, none of them a control byte.
bool IsNick(const char* nick) {
  if (nick == nullptr || *nick == '\0') return false;
  for (; *nick != '\0'; ++nick) {
    const unsigned char b = static_cast<unsigned char>(*nick);
    if (b < 0x20 || b == 0x7F) return false;
  }
  return true;
}

// CP949 to UTF-8 for one rebuild; a byte it cannot take becomes U+FFFD.
class Utf8Converter {
 public:
  Utf8Converter() : cd_(iconv_open("UTF-8", "CP949")) {}
  ~Utf8Converter() {
    if (cd_ != kNone) iconv_close(cd_);
  }
  Utf8Converter(const Utf8Converter&) = delete;
  Utf8Converter& operator=(const Utf8Converter&) = delete;

  void Convert(std::string_view text, std::string& out) {
    out.clear();
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    while (inLeft > 0) {
      if (cd_ == kNone) {
        AppendAscii(in, inLeft, out);
        continue;
      }
      char buffer[256];
      char* to = buffer;
      size_t toLeft = sizeof buffer;
      const size_t result = iconv(cd_, &in, &inLeft, &to, &toLeft);
      out.append(buffer, static_cast<size_t>(to - buffer));
      if (result != static_cast<size_t>(-1) || errno == E2BIG) continue;
      // EILSEQ or a lead byte cut short at the end: one replacement, on.
      out.append("\xEF\xBF\xBD");
      ++in;
      --inLeft;
      iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    }
  }

 private:
  static inline const iconv_t kNone = reinterpret_cast<iconv_t>(-1);

  // Without the converter only ASCII is sure.
  static void AppendAscii(char*& in, size_t& inLeft, std::string& out) {
    if (static_cast<unsigned char>(*in) < 0x80) {
      out.push_back(*in);
    } else {
      out.append("\xEF\xBF\xBD");
    }
    ++in;
    --inLeft;
  }

  iconv_t cd_;
};

// A JSON string safe inline in a page too: < > & and U+2028/9 escaped.
void AppendJsonString(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < utf8.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (b == 0xE2 && i + 2 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(utf8[i + 2]) == 0xA8 || static_cast<unsigned char>(utf8[i + 2]) == 0xA9)) {
      out.append(static_cast<unsigned char>(utf8[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 2;
    } else if (b == '"' || b == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(b));
    } else if (b < 0x20 || b == 0x7F || b == '<' || b == '>' || b == '&') {
      out.append("\\u00");
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back('"');
}

// The characters the ASCII form writes as they are; every other one
// (Hangul, markup, quotes, '$', '\') is a reference, so that the text is
// safe inside a single-quoted string of nginx's configuration.
bool IsPlain(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         (c < 0x80 && std::string_view(" .,:!?()/_-").find(static_cast<char>(c)) != std::string_view::npos);
}

// The code points of UTF-8 text (well formed: it comes from iconv).
std::u32string CodePoints(std::string_view utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    const size_t length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < length && i + k < utf8.size(); ++k) c = (c << 6) | (utf8[i + k] & 0x3F);
    out.push_back(c);
    i += length;
  }
  return out;
}

// A CP949 text of the page in its form: escaped as HTML, or in ASCII with
// &#xHEX; for every character that is not plain.
void AppendText(std::string& out, std::string_view cp949, TextForm form, std::optional<Utf8Converter>& converter) {
  if (form == TextForm::Page) return AppendHtml(out, cp949);
  if (!converter) converter.emplace();
  std::string utf8;
  converter->Convert(cp949, utf8);
  for (const char32_t c : CodePoints(utf8)) {
    if (IsPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      char reference[16];
      out.append(reference,
                 static_cast<size_t>(std::snprintf(reference, sizeof reference, "&#x%X;", static_cast<unsigned>(c))));
    }
  }
}

// The same for a JSON string of UTF-8 text: safe inline in a page too
// (< > & and U+2028/9 escaped), or in ASCII with \uXXXX for every UTF-16
// unit of a character that is not plain.
void AppendJsonText(std::string& out, std::string_view utf8, TextForm form) {
  if (form == TextForm::Page) return AppendJsonString(out, utf8);
  out.push_back('"');
  const auto unit = [&out](unsigned value) {
    char escape[8];
    out.append(escape, static_cast<size_t>(std::snprintf(escape, sizeof escape, "\\u%04x", value)));
  };
  for (const char32_t c : CodePoints(utf8)) {
    if (IsPlain(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x10000) {
      unit(0xD800 + ((c - 0x10000) >> 10));
      unit(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      unit(c);
    }
  }
  out.push_back('"');
}

bool IsFull(const RoomListing& room) { return room.answered && room.count >= room.capacity; }

void AppendRoomObject(std::string& out, const RoomListing& room, TextForm form, Utf8Converter& converter) {
  std::string utf8;
  converter.Convert(room.name, utf8);
  out.append("{\"name\":");
  AppendJsonText(out, utf8, form);
  out.append(",\"title\":");
  converter.Convert(room.title, utf8);
  AppendJsonText(out, utf8, form);
  out.append(",\"url\":");
  converter.Convert("/" + room.name + "/chat.htm", utf8);
  AppendJsonText(out, utf8, form);
  out.append(",\"users\":").append(std::to_string(room.count));
  out.append(",\"capacity\":").append(std::to_string(room.capacity));
  out.append(",\"full\":").append(IsFull(room) ? "true" : "false");
  out.append(",\"up\":").append(room.answered ? "true" : "false");
  if (room.offline) out.append(",\"offline\":true");
  out.append(",\"occupants\":[");
  for (size_t k = 0; k < room.occupants.size(); ++k) {
    if (k > 0) out.push_back(',');
    out.append("{\"mark\":");
    AppendJsonText(out, room.occupants[k].mark, form);
    out.append(",\"nick\":");
    converter.Convert(room.occupants[k].nick, utf8);
    AppendJsonText(out, utf8, form);
    out.push_back('}');
  }
  out.append("]}");
}

}  // namespace

// One room's entry; directory.js builds the same from /rooms.json.
void AppendDirectoryEntry(std::string& out, const RoomListing& room, TextForm form) {
  std::optional<Utf8Converter> converter;  // the ASCII form's
  out.append("<li class=\"room");
  if (!room.answered) out.append(" down");
  if (room.offline) out.append(" offline");
  if (IsFull(room)) out.append(" full");
  out.append("\" data-room=\"");
  AppendText(out, room.name, form, converter);
  out.append("\"><a class=\"title\" href=\"/");
  AppendText(out, room.name, form, converter);
  out.append("/chat.htm\">");
  AppendText(out, room.title, form, converter);
  out.append("</a> <span class=\"state\">");
  if (!room.answered) {
    out.append("<span class=\"down-mark\">");
    // Its server does not answer, or its module.
    AppendText(out, room.offline ? "꺼짐" : "응답 없음", form, converter);
    out.append("</span>");
  } else {
    out.append("<span class=\"count\">")
        .append(std::to_string(room.count))
        .append("/")
        .append(std::to_string(room.capacity))
        .append("</span>");
    if (IsFull(room)) {
      out.append(" <span class=\"full-mark\">");
      AppendText(out, "만원", form, converter);
      out.append("</span>");
    }
  }
  out.append("</span>");
  if (!room.occupants.empty()) {
    out.append("<ul class=\"nicks\">");
    for (const Occupant& occupant : room.occupants) {
      out.append("<li>");
      if (!occupant.mark.empty()) {
        out.append("<span class=\"mark\">");
        AppendText(out, occupant.mark, form, converter);
        out.append("</span>");
      }
      AppendText(out, occupant.nick, form, converter);
      out.append("</li>");
    }
    out.append("</ul>");
  }
  out.append("</li>\n");
}

void AppendRoomObject(std::string& out, const RoomListing& room, TextForm form) {
  Utf8Converter converter;
  AppendRoomObject(out, room, form, converter);
}

void RenderDirectoryPageAround(std::string_view part, bool any, std::string& out, TextForm form) {
  std::optional<Utf8Converter> converter;
  constexpr std::string_view kTitle = "대화방 목록";
  out.assign(
      "<!DOCTYPE html>\n"
      "<html lang=\"ko\">\n"
      "<head>\n"
      "<meta charset=\"EUC-KR\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>");
  AppendText(out, kTitle, form, converter);
  out.append(
      "</title>\n"
      "<link rel=\"stylesheet\" href=\"/directory.css\">\n"
      "<script src=\"/directory.js\" defer></script>\n"
      "</head>\n"
      "<body>\n"
      "<main class=\"page\">\n"
      "<h1>");
  AppendText(out, kTitle, form, converter);
  out.append("</h1>\n<p class=\"lead\">");
  AppendText(out, "들어갈 대화방을 고르세요. 인원은 몇 초마다 새로 나타납니다.", form, converter);
  out.append("</p>\n<ul id=\"rooms\" class=\"rooms\">\n");
  out.append(part);
  out.append("</ul>\n");
  out.append("<p id=\"no-rooms\" class=\"notice\"");
  if (any) out.append(" hidden");
  out.append(">");
  AppendText(out, "열린 대화방이 없습니다.", form, converter);
  out.append(
      "</p>\n"
      "</main>\n"
      "</body>\n"
      "</html>\n");
}

bool TakeOccupants(const VESK_ROOM_OCCUPANTS& report, RoomListing& listing) {
  if (report.dwOccupants > kMostOccupants || (report.dwOccupants > 0 && report.lpOccupants == nullptr)) return false;
  std::vector<Occupant> occupants;
  occupants.reserve(report.dwOccupants);
  for (DWORD i = 0; i < report.dwOccupants; ++i) {
    const VESK_OCCUPANT& given = report.lpOccupants[i];
    if (given.cbSize != sizeof given || !IsNick(given.pszNick)) return false;
    Occupant& occupant = occupants.emplace_back();
    if (given.chMark != '\0') {
      if (kMarks.find(given.chMark) == std::string_view::npos) return false;
      occupant.mark.assign(1, given.chMark);
    }
    occupant.nick.assign(given.pszNick);
  }
  listing.count = report.dwCount;
  listing.capacity = report.dwCapacity;
  listing.occupants = std::move(occupants);
  return true;
}

bool ReadListing(const ExtensionModule& module, RoomListing& listing) {
  listing.answered = false;
  listing.count = 0;
  listing.capacity = 0;
  listing.occupants.clear();
  const bool read = module.ReadOccupants(
      [&listing](const VESK_ROOM_OCCUPANTS& report) { return TakeOccupants(report, listing); }, listing.name);
  if (!read) {
    listing.count = 0;
    listing.capacity = 0;
    listing.occupants.clear();
    return false;
  }
  listing.answered = true;
  return true;
}

void RenderDirectoryPart(std::span<const RoomListing> rooms, std::string& out) {
  out.clear();
  for (const RoomListing& room : rooms) AppendDirectoryEntry(out, room);
}

void RenderDirectoryPage(std::span<const RoomListing> rooms, std::string& out) {
  std::string part;
  RenderDirectoryPart(rooms, part);
  RenderDirectoryPageAround(part, !rooms.empty(), out);
}

void RenderRoomsJson(std::span<const RoomListing> rooms, std::string& out) {
  Utf8Converter converter;
  out.assign("{\"rooms\":[");
  for (size_t i = 0; i < rooms.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendRoomObject(out, rooms[i], TextForm::Page, converter);
  }
  out.append("]}");
}

DirectoryCache::DirectoryCache(std::chrono::steady_clock::duration maxAge) : maxAge_(maxAge) {}

std::shared_ptr<const DirectoryCache::Rendered> DirectoryCache::Get(
    const std::function<bool(std::vector<RoomListing>&)>& collect) {
  // A room that stopped answering in the middle of a collecting is marked
  // hung within this; no collecting waits on one after that.
  constexpr auto kStuck = std::chrono::seconds(5);
  const auto now = std::chrono::steady_clock::now();
  uint64_t generation = 0;
  {
    Hold hold(mutex_);
    const bool fresh = current_ != nullptr && whole_ && builtGeneration_ == generation_ && now - builtAt_ < maxAge_;
    // Another thread is rebuilding: the previous rendering will do.
    if (fresh || (building_ && now - buildingSince_ < kStuck && current_ != nullptr)) return current_;
    // With nothing rendered yet every caller builds; later, only one.
    if (current_ != nullptr) {
      building_ = true;
      buildingSince_ = now;
    }
    generation = generation_;
  }

  auto rendered = std::make_shared<Rendered>();
  bool whole = false;
  try {
    std::vector<RoomListing> rooms;
    whole = collect(rooms);
    RenderDirectoryPart(rooms, rendered->part);
    RenderDirectoryPageAround(rendered->part, !rooms.empty(), rendered->html);
    RenderRoomsJson(rooms, rendered->json);
  } catch (...) {
    Hold hold(mutex_);
    building_ = false;
    throw;
  }

  Hold hold(mutex_);
  building_ = false;
  // A rebuild that started earlier does not replace a later one; one
  // that missed a busy room replaces only a rendering that missed one too.
  if (current_ == nullptr || (now >= builtAt_ && (whole || !whole_))) {
    current_ = std::move(rendered);
    builtAt_ = now;
    builtGeneration_ = generation;
    whole_ = whole;
  }
  return current_;
}

void DirectoryCache::Invalidate() {
  Hold hold(mutex_);
  ++generation_;
}

}  // namespace vesk::server
