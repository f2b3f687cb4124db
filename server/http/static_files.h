// The static site around the module, read into memory once at start so
// that serving a page touches no disk. Only regular files inside the site
// folder with a site file's extension (pages, styles, scripts, images,
// sounds, text) are taken: no dotfiles or dot folders, nothing named like
// the settings file, no backups, nothing a symlink reaches outside the
// folder. Changes to the folder show after a restart.
#ifndef VESK_SERVER_STATIC_FILES_H
#define VESK_SERVER_STATIC_FILES_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/status.h"

namespace vesk::server {

struct SiteFile {
  std::string bytes;
  std::string_view contentType;
  std::string_view cacheControl;  // pages revalidate; the rest keep a while
  std::string etag;               // quoted, from the bytes
  std::string lastModified;       // the file's time as an HTTP date; empty if unknown
};

class StaticSite {
 public:
  // Reads every servable file under `root`. Fails when `root` is not a
  // readable folder. Files that cannot be read are skipped
  // with a line on stderr.
  static Result<StaticSite> Load(const std::filesystem::path& root);

  // The file at a site path as ResolveSitePath gives it ("chat.htm",
  // "img/logo.gif"); null when nothing is served there.
  const SiteFile* Find(const std::string& path) const;
  size_t size() const { return files_.size(); }

 private:
  std::unordered_map<std::string, SiteFile> files_;
};

enum class SitePath {
  Ok,           // `out` holds the path to look up
  BadEncoding,  // a broken %-escape, or a NUL raw or encoded
  Traversal,    // a "." or ".." segment, or a backslash, after decoding
  Hidden,       // a dotfile, a settings-like name or not a site file: never served
};

// The site path of a request path (no query string): %-decoded, without the
// leading "/"; "/" is the login page, chat.htm.
SitePath ResolveSitePath(std::string_view requestPath, std::string& out);

// By extension, case-insensitive; the site's text files are CP949. Empty
// for a file the site does not serve.
std::string_view ContentTypeFor(std::string_view name);

}  // namespace vesk::server

#endif  // VESK_SERVER_STATIC_FILES_H
