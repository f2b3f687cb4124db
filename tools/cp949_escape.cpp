// Build tool: turns UTF-8 sources into CP949 for the module and the site.
//
//   cp949_escape --source IN OUT   C++ source: every run of non-ASCII bytes
//                                  becomes CP949 octal escapes, so the result
//                                  is plain ASCII that any compiler reads the
//                                  same way; a #line keeps diagnostics on IN.
//   cp949_escape --text IN OUT     any text: the whole file becomes CP949.
//
// Octal escapes are always three digits, so a following character can never
// be taken into the escape (a hex escape would swallow "a" after "\xD1").
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

bool ToCp949(const std::string& utf8, std::string& out, std::string& error) {
  iconv_t cd = iconv_open("CP949", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    error = "iconv has no CP949 converter";
    return false;
  }
  out.assign(utf8.size() + 16, '\0');
  char* in = const_cast<char*>(utf8.data());
  size_t inLeft = utf8.size();
  char* dst = out.data();
  size_t outLeft = out.size();
  bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<size_t>(-1);
  if (!ok) error = errno == EILSEQ ? "text has no CP949 form or is not UTF-8" : "conversion failed";
  out.resize(out.size() - outLeft);
  iconv_close(cd);
  return ok;
}

size_t LineOf(const std::string& text, size_t offset) {
  size_t line = 1;
  for (size_t i = 0; i < offset; ++i) line += text[i] == '\n';
  return line;
}

bool EscapeSource(const std::string& in, const std::string& path, std::string& out) {
  out = "#line 1 \"" + path + "\"\n";
  for (size_t i = 0; i < in.size();) {
    unsigned char c = static_cast<unsigned char>(in[i]);
    if (c < 0x80) {
      out += in[i++];
      continue;
    }
    size_t end = i;
    while (end < in.size() && static_cast<unsigned char>(in[end]) >= 0x80) ++end;
    std::string bytes, error;
    if (!ToCp949(in.substr(i, end - i), bytes, error)) {
      std::cerr << path << ":" << LineOf(in, i) << ": " << error << "\n";
      return false;
    }
    for (unsigned char b : bytes) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03o", b);
      out += escape;
    }
    i = end;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (std::string(argv[1]) != "--source" && std::string(argv[1]) != "--text")) {
    std::cerr << "usage: cp949_escape --source|--text IN OUT\n";
    return 2;
  }
  std::ifstream file(argv[2], std::ios::binary);
  if (!file) {
    std::cerr << argv[2] << ": cannot open\n";
    return 1;
  }
  std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string out, error;
  bool ok = std::string(argv[1]) == "--source" ? EscapeSource(in, argv[2], out) : ToCp949(in, out, error);
  if (!ok) {
    if (!error.empty()) std::cerr << argv[2] << ": " << error << "\n";
    return 1;
  }
  std::string tmp = std::string(argv[3]) + ".tmp";
  std::ofstream(tmp, std::ios::binary) << out;
  if (std::rename(tmp.c_str(), argv[3]) != 0) {
    std::cerr << argv[3] << ": cannot write\n";
    return 1;
  }
  return 0;
}
