// vesk-server's command line: arguments split at NUL bytes. Every command
// line ends in a result; an error is one short line.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kMostArguments = 16;
  std::vector<std::string> words{"vesk-server"};
  std::string word;
  for (size_t i = 0; i < size && words.size() <= kMostArguments; ++i) {
    if (data[i] == 0) {
      words.push_back(std::move(word));
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (words.size() <= kMostArguments) words.push_back(std::move(word));
  std::vector<const char*> argv;
  for (const std::string& w : words) argv.push_back(w.c_str());
  argv.push_back(nullptr);

  using vesk::server::CommandLine;
  const CommandLine result =
      vesk::server::ParseCommandLine(static_cast<int>(words.size()), argv.data(), "/nonexistent");
  if (result.action == CommandLine::Action::Error) {
    if (result.text.empty() || result.text.find('\n') != std::string::npos || result.text.size() > 400) {
      std::fprintf(stderr, "bad error text: %s\n", result.text.c_str());
      std::abort();
    }
  }
  return 0;
}
