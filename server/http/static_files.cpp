// Loading the site folder and mapping request paths onto it.
#include "http/static_files.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "base/ascii.h"
#include "base/log.h"
#include "http/response.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;

constexpr char kIndexPage[] = "chat.htm";
constexpr uintmax_t kLargestFile = 64u << 20;
constexpr uintmax_t kLargestSite = 512u << 20;

struct TypeRow {
  std::string_view extension;
  std::string_view contentType;
};
constexpr TypeRow kContentTypes[] = {
    {".htm", "text/html; charset=EUC-KR"},
    {".html", "text/html; charset=EUC-KR"},
    {".css", "text/css; charset=EUC-KR"},
    {".js", "text/javascript; charset=EUC-KR"},
    {".txt", "text/plain; charset=EUC-KR"},
    {".png", "image/png"},
    {".gif", "image/gif"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".ico", "image/x-icon"},
    {".svg", "image/svg+xml"},
    {".wav", "audio/wav"},
};

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  for (size_t at = 0; at + part.size() <= text.size(); ++at) {
    if (EndsWithIgnoreCase(text.substr(0, at + part.size()), part)) return true;
  }
  return false;
}

// A name never served, wherever it is: dotfiles, and anything named like
// the settings file ("pendaro.cfg.bak", "x.cfg~").
bool IsHiddenName(std::string_view name) { return name.starts_with('.') || ContainsIgnoreCase(name, ".cfg"); }

// Only what a site is made of is served: a file whose extension is in the
// table. Backups and editor files ("~", ".bak", ".swp", ".orig") are not.
bool IsSiteFileName(std::string_view name) { return !IsHiddenName(name) && !ContentTypeFor(name).empty(); }

// A path below the site folder, each of whose parts may be served; a
// folder's name is not judged by its extension.
bool IsServablePath(const fs::path& relative) {
  if (relative.empty() || relative.is_absolute()) return false;
  for (const fs::path& part : relative) {
    const std::string name = part.string();
    if (name == ".." || IsHiddenName(name)) return false;
  }
  return true;
}

// Pages change with the room's releases and must show at once: the browser
// asks again each time and gets a 304 while they are the same. Scripts,
// styles, images and sounds are kept for five minutes.
constexpr std::string_view kPageCaching = "no-cache";
constexpr std::string_view kAssetCaching = "max-age=300";

bool IsPage(std::string_view name) { return EndsWithIgnoreCase(name, ".htm") || EndsWithIgnoreCase(name, ".html"); }

// A strong validator from the bytes (64-bit FNV-1a) and their length.
std::string EtagOf(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  char text[48];
  const int length =
      std::snprintf(text, sizeof text, "\"%zx-%016llx\"", bytes.size(), static_cast<unsigned long long>(hash));
  return std::string(text, static_cast<size_t>(length));
}

std::string LastModifiedOf(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return {};
  char text[kHttpDateSize];
  return std::string(text, FormatHttpDate(info.st_mtime, text));
}

bool ReadWhole(const fs::path& path, std::string& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

}  // namespace

std::string_view ContentTypeFor(std::string_view name) {
  for (const TypeRow& row : kContentTypes) {
    if (EndsWithIgnoreCase(name, row.extension) && name.size() > row.extension.size()) return row.contentType;
  }
  return {};
}

SitePath ResolveSitePath(std::string_view requestPath, std::string& out) {
  out.clear();
  if (requestPath == "/") {
    out = kIndexPage;
    return SitePath::Ok;
  }
  if (requestPath.starts_with('/')) requestPath.remove_prefix(1);
  for (size_t i = 0; i < requestPath.size(); ++i) {
    char c = requestPath[i];
    if (c == '\0') return SitePath::BadEncoding;
    if (c == '%') {
      const int high = i + 2 < requestPath.size() ? HexValue(requestPath[i + 1]) : -1;
      const int low = high >= 0 ? HexValue(requestPath[i + 2]) : -1;
      if (low < 0) return SitePath::BadEncoding;
      c = static_cast<char>(high * 16 + low);
      if (c == '\0') return SitePath::BadEncoding;
      i += 2;
    }
    if (c == '\\') return SitePath::Traversal;
    out += c;
  }
  // Decoded first, so "%2e%2e" and "..%2f" are judged like "../".
  SitePath verdict = SitePath::Ok;
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view segment(out.data() + start, end - start);
    if (segment == "." || segment == "..") return SitePath::Traversal;
    if (IsHiddenName(segment)) verdict = SitePath::Hidden;
    if (end == out.size() && !IsSiteFileName(segment)) verdict = SitePath::Hidden;
    start = end + 1;
  }
  return verdict;
}

Result<StaticSite> StaticSite::Load(const fs::path& root) {
  std::error_code ec;
  const fs::path base = fs::canonical(root, ec);
  if (ec || !fs::is_directory(base, ec)) {
    return Status::Invalid("the site folder " + root.string() + " is not a folder");
  }

  StaticSite site;
  uintmax_t total = 0;
  auto entry = fs::recursive_directory_iterator(base, fs::directory_options::skip_permission_denied, ec);
  if (ec) return Status::Failed("cannot read the site folder " + root.string() + ": " + ec.message());
  for (; entry != fs::recursive_directory_iterator(); entry.increment(ec)) {
    if (ec) {
      LogError("site folder: " + ec.message());
      break;
    }
    const fs::path& path = entry->path();
    const fs::path relative = path.lexically_relative(base);
    if (!IsServablePath(relative)) {
      entry.disable_recursion_pending();
      continue;
    }
    // Symlinked folders are not followed; a symlinked file is served only
    // when what it points at is itself servable inside the folder.
    if (entry->is_directory(ec) || !IsSiteFileName(path.filename().string())) continue;
    const fs::path target = fs::canonical(path, ec);
    if (ec || !IsServablePath(target.lexically_relative(base)) || !fs::is_regular_file(target, ec)) continue;
    const uintmax_t size = fs::file_size(target, ec);
    if (ec || size > kLargestFile || total + size > kLargestSite) {
      LogError("site folder: not serving " + relative.string() + " (too large)");
      continue;
    }
    SiteFile file;
    if (!ReadWhole(target, file.bytes)) {
      LogError("site folder: cannot read " + relative.string());
      continue;
    }
    total += file.bytes.size();
    const std::string key = relative.generic_string();
    file.contentType = ContentTypeFor(key);
    file.cacheControl = IsPage(key) ? kPageCaching : kAssetCaching;
    file.etag = EtagOf(file.bytes);
    file.lastModified = LastModifiedOf(target);
    site.files_.emplace(key, std::move(file));
  }
  return site;
}

const SiteFile* StaticSite::Find(const std::string& path) const {
  auto found = files_.find(path);
  return found == files_.end() ? nullptr : &found->second;
}

}  // namespace vesk::server
