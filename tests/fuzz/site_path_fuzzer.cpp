// Request paths onto the site: whatever the bytes, a path judged servable
// has no "." or ".." segment and names no hidden or non-site file.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/static_files.h"

namespace {

void Fail(const char* what, std::string_view path) {
  std::fprintf(stderr, "site path %s: %.*s\n", what, static_cast<int>(path.size()), path.data());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path(reinterpret_cast<const char*>(data), size);
  std::string out;
  if (vesk::server::ResolveSitePath(path, out) != vesk::server::SitePath::Ok) return 0;
  // Empty segments ("//") are harmless: no site file is named so.
  if (out.empty()) Fail("empty", out);
  if (out.find('\0') != std::string::npos || out.find('\\') != std::string::npos) Fail("bad byte", out);
  size_t start = 0;
  while (start <= out.size()) {
    size_t end = out.find('/', start);
    if (end == std::string::npos) end = out.size();
    const std::string_view segment(out.data() + start, end - start);
    if (segment == "." || segment == ".." || segment.starts_with('.')) Fail("dot segment", out);
    start = end + 1;
  }
  std::string lower;
  for (char c : out) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower.find(".cfg") != std::string::npos) Fail("settings-like name", out);
  if (vesk::server::ContentTypeFor(out).empty()) Fail("not a site file", out);
  return 0;
}
