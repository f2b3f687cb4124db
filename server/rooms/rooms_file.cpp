// The rooms file, read line by line:
//
//   server NAME HOST:PORT
//   room NAME FOLDER [capacity=N] [flood-lines=N] [stays-per-address=N] [password-tries=N] [server=NAME] TITLE
//
// Words are separated by spaces and tabs. A '#' at the start of a word
// begins a comment to the end of the line, so "C#" in a title is text and
// " #" ends the title. After FOLDER, the words `key=value` whose key is
// lower-case letters and '-' are options: one of the four, or an error, so
// that a misspelt option never becomes the title. The first other word
// begins TITLE, the rest of the line. The first word of a line names its
// kind; each kind is one row of kLineKinds. Once the file has a server
// line, every room names one of its servers; the folders are looked at
// last, and only those of the rooms kept.
#include "rooms/rooms_file.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <utility>

#include "base/ascii.h"
#include "base/socket_fd.h"
#include "host/room_facts.h"

namespace vesk::server {
namespace {

// Far more than a site's rooms ever take.
constexpr off_t kFileLongest = 1 << 20;
// Words of the file quoted in a message, and paths, are cut at these.
constexpr size_t kQuotedLongest = 40;
constexpr size_t kPathLongest = 300;

// The code point of the UTF-8 sequence at `at`, and its length; length 0
// when there is no well-formed sequence there (overlong forms, surrogates
// and values past U+10FFFF are not).
struct CodePoint {
  uint32_t value = 0;
  size_t length = 0;
};

CodePoint DecodeUtf8(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1};
  size_t length = 0;
  uint32_t value = 0;
  uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  if (text.size() - at < length) return {};
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return {};
    value = value << 6 | (next & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return {};
  return {value, length};
}

// The offset of the first byte that is not well-formed UTF-8, or npos.
size_t FirstBadUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = DecodeUtf8(text, at).length;
    if (length == 0) return at;
    at += length;
  }
  return std::string_view::npos;
}

// A text for a one-line message: control bytes as \xNN, at most about
// `longest` bytes written, never cutting a UTF-8 sequence in two.
std::string Shown(std::string_view text, size_t longest = kQuotedLongest) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t at = 0; at < text.size();) {
    const auto byte = static_cast<unsigned char>(text[at]);
    std::string piece;
    size_t length = 1;
    if (byte < 0x20 || byte == 0x7F) {
      piece = {'\\', 'x', kHex[byte >> 4], kHex[byte & 0xF]};
    } else {
      length = std::max<size_t>(1, DecodeUtf8(text, at).length);
      piece = text.substr(at, length);
    }
    if (out.size() + piece.size() > longest) return out + "...";
    out += piece;
    at += length;
  }
  return out;
}

std::string CodePointName(uint32_t value) {
  char digits[8];
  const auto end = std::to_chars(digits, digits + sizeof digits, value, 16).ptr;
  std::string hex(digits, end);
  for (char& c : hex) c = static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  return "U+" + std::string(hex.size() < 4 ? 4 - hex.size() : 0, '0') + hex;
}

// Well-formed UTF-8 to CP949 with the C library's iconv. On failure `out`
// is the reason.
bool Cp949FromUtf8(std::string_view text, std::string& out) {
  const iconv_t cd = iconv_open("CP949", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    out = std::string("no conversion to CP949: ") + std::strerror(errno);
    return false;
  }
  std::string converted(text.size(), '\0');  // CP949 never takes more bytes than UTF-8
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  char* dst = converted.data();
  size_t outLeft = converted.size();
  const bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1) && inLeft == 0;
  iconv_close(cd);
  if (!ok) {
    out = CodePointName(DecodeUtf8(text, text.size() - inLeft).value) + " is not a character of CP949";
    return false;
  }
  converted.resize(converted.size() - outLeft);
  out = std::move(converted);
  return true;
}

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// One line of the file: its number and its words, the comment left out.
struct Line {
  int number = 0;
  std::string_view text;  // up to the comment
  std::vector<std::string_view> words;
};

Line SplitLine(int number, std::string_view text) {
  Line line;
  line.number = number;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '#' && (i == 0 || IsBlank(text[i - 1]))) {
      text = text.substr(0, i);
      break;
    }
  }
  line.text = text;
  for (size_t i = 0; i < text.size();) {
    if (IsBlank(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    line.words.push_back(text.substr(i, end - i));
    i = end;
  }
  return line;
}

// The options of a room line, each setting one of its limits.
struct Option {
  std::string_view key;
  int64_t RoomLimits::*limit;
  int64_t least;
  int64_t most;
};

constexpr Option kOptions[] = {
    {"capacity", &RoomLimits::capacity, VESK_CAPACITY_LEAST, VESK_CAPACITY_MOST},
    {"flood-lines", &RoomLimits::floodLines, VESK_FLOOD_LINES_LEAST, VESK_FLOOD_LINES_MOST},
    {"stays-per-address", &RoomLimits::staysPerAddress, VESK_STAYS_PER_ADDRESS_LEAST, VESK_STAYS_PER_ADDRESS_MOST},
    {"password-tries", &RoomLimits::passwordTries, VESK_PASSWORD_TRIES_LEAST, VESK_PASSWORD_TRIES_MOST},
};
constexpr std::string_view kOptionList = "capacity, flood-lines, stays-per-address, password-tries, server";
constexpr std::string_view kServerOption = "server";

// The key of a word shaped like an option (lower-case letters and '-',
// then '='), or "".
std::string_view OptionKey(std::string_view word) {
  const size_t equals = word.find('=');
  if (equals == std::string_view::npos || equals == 0) return {};
  for (const char c : word.substr(0, equals)) {
    if (!((c >= 'a' && c <= 'z') || c == '-')) return {};
  }
  return word.substr(0, equals);
}

// The reading of one file: the rooms so far and what later lines are
// checked against.
class Reader {
 public:
  Reader(const std::filesystem::path& file, const RoomLimits& defaults, std::string_view server, RoomFolders folders)
      : defaults_(defaults), only_(server), lookAtFolders_(folders == RoomFolders::Checked) {
    result_.path = file;
    shownFile_ = Shown(file.string(), kPathLongest);
    std::error_code ec;
    base_ = std::filesystem::absolute(file, ec).lexically_normal().parent_path();
  }

  bool Read(std::string_view text, std::string& error) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    int number = 0;
    while (!text.empty()) {
      ++number;
      const size_t end = text.find('\n');
      std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (const size_t bad = FirstBadUtf8(line); bad != std::string_view::npos) {
        error = shownFile_ + ":" + std::to_string(number) + ": not UTF-8 (byte " + std::to_string(bad + 1) +
                " of the line)";
        return false;
      }
      if (!ReadLine(SplitLine(number, line), error)) return false;
    }
    if (result_.rooms.empty()) {
      error = shownFile_ + ": no rooms (each is a line: room NAME FOLDER TITLE)";
      return false;
    }
    return Finish(error);
  }

  RoomsFile Take() { return std::move(result_); }

 private:
  using LineReader = bool (Reader::*)(const Line&, std::string&);
  struct LineKind {
    std::string_view keyword;
    LineReader read;
  };

  bool ReadLine(const Line& line, std::string& error) {
    // Each kind of line: its first word and its reader.
    static constexpr LineKind kLineKinds[] = {
        {"room", &Reader::ReadRoom},
        {"server", &Reader::ReadServer},
    };
    if (line.words.empty()) return true;
    for (const LineKind& kind : kLineKinds) {
      if (line.words[0] == kind.keyword) return (this->*kind.read)(line, error);
    }
    error = Where(line) + "unknown line kind `" + Shown(line.words[0]) + "`";
    return false;
  }

  std::string Where(const Line& line) const { return shownFile_ + ":" + std::to_string(line.number) + ": "; }

  bool Fail(const Line& line, std::string_view field, const std::string& message, std::string& error) const {
    return Fail(line.number, field, message, error);
  }
  bool Fail(int line, std::string_view field, const std::string& message, std::string& error) const {
    error = shownFile_ + ":" + std::to_string(line) + ": " + std::string(field) + ": " + message;
    return false;
  }

  bool ReadServer(const Line& line, std::string& error) {
    constexpr std::string_view kForm = " (server NAME HOST:PORT)";
    ServerSettings server;
    server.line = line.number;
    if (line.words.size() < 2) return Fail(line, "name", "missing" + std::string(kForm), error);
    if (!CheckName(line, line.words[1], error)) return false;
    if (const auto first = servers_.find(Lower(line.words[1])); first != servers_.end()) {
      return Fail(line, "name",
                  "`" + std::string(line.words[1]) + "` is already a server, on line " + std::to_string(first->second) +
                      " (names are the same in any letter case)",
                  error);
    }
    server.name = line.words[1];
    if (line.words.size() < 3) return Fail(line, "address", "missing" + std::string(kForm), error);
    if (line.words.size() > 3) return Fail(line, "address", "one word only" + std::string(kForm), error);
    const std::string_view address = line.words[2];
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) {
      return Fail(line, "address", "`" + Shown(address) + "` has no port" + std::string(kForm), error);
    }
    std::string_view host = address.substr(0, colon);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    // An IPv6 address in brackets; otherwise an IPv4 address or a host name.
    constexpr std::string_view kInBrackets = "0123456789abcdefABCDEF:.";
    constexpr std::string_view kHostName = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-";
    const std::string_view allowed = bracketed ? kInBrackets : kHostName;
    if (host.empty() || host.find_first_not_of(allowed) != std::string_view::npos) {
      return Fail(line, "address",
                  "`" + Shown(address) + "`: the host is an address or a host name" + std::string(kForm), error);
    }
    const std::string_view port = address.substr(colon + 1);
    unsigned value = 0;
    const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || end != port.data() + port.size() || failure != std::errc() || value < 1 || value > 65535) {
      return Fail(line, "address", "`" + Shown(address) + "`: the port must be between 1 and 65535", error);
    }
    server.host = host;
    server.port = static_cast<uint16_t>(value);
    const std::string endpoint = Lower(server.host) + " " + std::to_string(server.port);
    if (const auto first = endpoints_.find(endpoint); first != endpoints_.end()) {
      return Fail(
          line, "address",
          "`" + Shown(address) + "` is already the address of the server on line " + std::to_string(first->second),
          error);
    }
    servers_.emplace(Lower(server.name), line.number);
    endpoints_.emplace(endpoint, line.number);
    result_.servers.push_back(std::move(server));
    return true;
  }

  // The servers named, the rooms kept and their folders, once the whole
  // file is read.
  bool Finish(std::string& error) {
    for (const RoomSettings& room : result_.rooms) {
      if (result_.servers.empty() && !room.server.empty()) {
        return Fail(room.line, "server", "the file has no server lines (server NAME HOST:PORT)", error);
      }
      if (!result_.servers.empty() && room.server.empty()) {
        return Fail(room.line, "server", "missing: the file has server lines, so each room names its (server=NAME)",
                    error);
      }
      if (!room.server.empty() && !servers_.contains(Lower(room.server))) {
        return Fail(room.line, "server", "`" + Shown(room.server) + "` is not a server of the file", error);
      }
    }
    if (!only_.empty()) {
      if (result_.servers.empty()) {
        error = shownFile_ + ": no server lines, so no server `" + Shown(only_) + "` (server NAME HOST:PORT)";
        return false;
      }
      const auto server = std::find_if(result_.servers.begin(), result_.servers.end(),
                                       [&](const ServerSettings& s) { return Lower(s.name) == Lower(only_); });
      if (server == result_.servers.end()) {
        error = shownFile_ + ": no server `" + Shown(only_) + "` (the servers are " + ServerList() + ")";
        return false;
      }
      std::erase_if(result_.rooms, [&](const RoomSettings& room) { return Lower(room.server) != Lower(only_); });
      if (result_.rooms.empty()) {
        error = shownFile_ + ": no rooms for server `" + server->name +
                "` (a room names it with server=" + server->name + ")";
        return false;
      }
    }
    for (RoomSettings& room : result_.rooms) {
      if (lookAtFolders_ && !CheckFolder(room, error)) return false;
    }
    return true;
  }

  std::string ServerList() const {
    std::string list;
    for (const ServerSettings& server : result_.servers) list += (list.empty() ? "" : ", ") + server.name;
    return list;
  }

  bool ReadRoom(const Line& line, std::string& error) {
    RoomSettings room;
    room.line = line.number;
    room.limits = defaults_;
    if (line.words.size() < 2) return Fail(line, "name", "missing (room NAME FOLDER TITLE)", error);
    if (!ReadName(line, line.words[1], room, error)) return false;
    if (line.words.size() < 3) return Fail(line, "folder", "missing (room NAME FOLDER TITLE)", error);
    if (!ReadFolder(line, line.words[2], room, error)) return false;

    size_t next = 3;
    std::vector<std::string_view> given;
    for (; next < line.words.size(); ++next) {
      const std::string_view word = line.words[next];
      const std::string_view key = OptionKey(word);
      if (key.empty()) break;
      const Option* option = nullptr;
      for (const Option& known : kOptions) {
        if (known.key == key) option = &known;
      }
      if (option == nullptr && key != kServerOption) {
        return Fail(line, Shown(key), "unknown option (the options are " + std::string(kOptionList) + ")", error);
      }
      if (std::find(given.begin(), given.end(), key) != given.end()) {
        return Fail(line, key, "given twice", error);
      }
      given.push_back(key);
      if (key == kServerOption) {
        room.server = word.substr(key.size() + 1);
        if (!CheckName(line, room.server, error, "server")) return false;
        continue;
      }
      if (!ReadNumber(line, *option, word.substr(key.size() + 1), room.limits.*(option->limit), error)) {
        return false;
      }
    }

    if (next == line.words.size()) return Fail(line, "title", "missing (room NAME FOLDER TITLE)", error);
    std::string_view title = line.text.substr(static_cast<size_t>(line.words[next].data() - line.text.data()));
    while (IsBlank(title.back())) title.remove_suffix(1);
    if (!ReadTitle(line, title, room, error)) return false;

    const std::string key = Lower(room.name);
    names_.emplace(key, room.line);
    result_.rooms.push_back(std::move(room));
    return true;
  }

  // A room's or a server's name.
  bool CheckName(const Line& line, std::string_view name, std::string& error, std::string_view field = "name") const {
    if (name.empty()) return Fail(line, field, "empty", error);
    if (name.size() > kRoomNameLongest) {
      return Fail(line, field, "`" + Shown(name) + "` is longer than " + std::to_string(kRoomNameLongest) + " bytes",
                  error);
    }
    for (const char c : name) {
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
        return Fail(line, field, "`" + Shown(name) + "` may hold only ASCII letters, digits and '-'", error);
      }
    }
    return true;
  }

  bool ReadName(const Line& line, std::string_view name, RoomSettings& room, std::string& error) const {
    if (!CheckName(line, name, error)) return false;
    if (const auto first = names_.find(Lower(name)); first != names_.end()) {
      return Fail(line, "name",
                  "`" + std::string(name) + "` is already a room, on line " + std::to_string(first->second) +
                      " (names are the same in any letter case)",
                  error);
    }
    room.name = name;
    return true;
  }

  bool ReadFolder(const Line& line, std::string_view word, RoomSettings& room, std::string& error) const {
    for (const char c : word) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return Fail(line, "folder", "`" + Shown(word, kPathLongest) + "` holds a control character", error);
      }
    }
    std::filesystem::path folder(word);
    if (folder.is_relative()) folder = base_ / folder;
    folder = folder.lexically_normal();
    if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    room.folder = std::move(folder);
    return true;
  }

  bool CheckFolder(RoomSettings& room, std::string& error) {
    const int line = room.line;
    const std::filesystem::path& folder = room.folder;
    const std::string shown = Shown(folder.string(), kPathLongest);
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) return Fail(line, "folder", shown + ": " + std::strerror(errno), error);
    if (!S_ISDIR(info.st_mode)) return Fail(line, "folder", shown + ": not a folder", error);
    // The room's module is loaded in it.
    if (::access(folder.c_str(), X_OK) != 0) {
      return Fail(line, "folder", shown + ": " + std::strerror(errno), error);
    }
    // Two rooms in one folder would share its settings file; a symlink or
    // a second spelling of the path is the same folder.
    for (const Folder& other : folders_) {
      if (other.device == info.st_dev && other.inode == info.st_ino) {
        return Fail(line, "folder",
                    shown + " is already the folder of `" + other.room + "`, on line " + std::to_string(other.line) +
                        " (each room needs a folder of its own)",
                    error);
      }
    }
    folders_.push_back({info.st_dev, info.st_ino, room.name, line});
    return true;
  }

  bool ReadNumber(const Line& line, const Option& option, std::string_view text, int64_t& out,
                  std::string& error) const {
    const std::string range = "must be between " + std::to_string(option.least) + " and " + std::to_string(option.most);
    const bool negative = text.starts_with('-');
    const std::string_view digits = negative ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return Fail(line, option.key, "`" + Shown(text) + "` is not a number (it " + range + ")", error);
    }
    int64_t value = 0;
    const auto [end, failure] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (negative || failure != std::errc() || value < option.least || value > option.most) {
      return Fail(line, option.key, range, error);
    }
    out = value;
    return true;
  }

  bool ReadTitle(const Line& line, std::string_view title, RoomSettings& room, std::string& error) const {
    for (const char c : title) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
        return Fail(line, "title", "holds a control character (" + Shown(std::string_view(&c, 1)) + ")", error);
      }
    }
    std::string converted;
    if (!Cp949FromUtf8(title, converted)) return Fail(line, "title", converted, error);
    if (converted.size() > kRoomTitleLongest) {
      return Fail(line, "title",
                  "longer than " + std::to_string(kRoomTitleLongest) + " bytes in CP949 (" +
                      std::to_string(converted.size()) + ")",
                  error);
    }
    room.title = std::move(converted);
    return true;
  }

  static std::string Lower(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = AsciiLower(c);
    return lower;
  }

  struct Folder {
    dev_t device;
    ino_t inode;
    std::string room;
    int line;
  };

  RoomLimits defaults_;
  std::string only_;  // the server whose rooms are kept; empty: all
  bool lookAtFolders_;
  RoomsFile result_;
  std::string shownFile_;
  std::filesystem::path base_;            // relative folders start here
  std::map<std::string, int> names_;      // lower-case name to its line
  std::map<std::string, int> servers_;    // lower-case server name to its line
  std::map<std::string, int> endpoints_;  // lower-case "host port" to its line
  std::vector<Folder> folders_;
};

}  // namespace

Result<RoomsFile> ParseRoomsFile(std::string_view text, const std::filesystem::path& file, const RoomLimits& defaults,
                                 std::string_view server, RoomFolders folders) {
  Reader reader(file, defaults, server, folders);
  std::string error;
  if (!reader.Read(text, error)) return Status::Invalid(std::move(error));
  return reader.Take();
}

Result<RoomsFile> ReadRoomsFile(const std::filesystem::path& file, const RoomLimits& defaults, std::string_view server,
                                RoomFolders folders) {
  const std::string shown = Shown(file.string(), kPathLongest);
  // Opened without waiting and taken only as a plain file: a FIFO or a
  // device in its place must not hold up the start.
  const SocketFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Status::Failed(shown + ": " + std::strerror(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return Status::Failed(shown + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Status::Invalid(shown + ": not a plain file");
  if (info.st_size > kFileLongest) {
    return Status::Invalid(shown + ": larger than " + std::to_string(kFileLongest >> 20) + " MiB");
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t read = ::read(fd.get(), text.data() + got, text.size() - got);
    if (read < 0 && errno == EINTR) continue;
    if (read < 0) return Status::Failed(shown + ": " + std::strerror(errno));
    if (read == 0) break;
    got += static_cast<size_t>(read);
  }
  text.resize(got);
  return ParseRoomsFile(text, file, defaults, server, folders);
}

}  // namespace vesk::server
