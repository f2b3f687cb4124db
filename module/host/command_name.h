// Which command a request names, read once for the module and the server
// alike: the module runs it, the server judges and counts the request by it,
// so a page of another site cannot name one command to the server and run
// another in the room. Header-only, like host/ascii.h.
#ifndef VESK_HOST_COMMAND_NAME_H
#define VESK_HOST_COMMAND_NAME_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "host/ascii.h"
#include "host/room_facts.h"

namespace vesk {

// The module's command names, in its table's order.
inline constexpr std::string_view kCommandNames[] = {VESK_COMMAND_NAMES};

// A command's name against a name as given: ASCII letters without case
// (every command name is ASCII, so no CP949 byte can match one).
constexpr bool IsCommandName(std::string_view name, std::string_view given) {
  if (name.size() != given.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (AsciiLower(name[i]) != AsciiLower(given[i])) return false;
  }
  return true;
}

constexpr bool IsParamTextBlank(char c) { return c == ' ' || c == '\r' || c == '\n'; }

// The parameter text as the module reads it: a GET's query, or a post's
// body up to its first zero byte; trailing blanks and line breaks are not
// part of the last value.
constexpr std::string_view ParamText(std::string_view raw, bool post) {
  if (post) raw = raw.substr(0, std::min(raw.find('\0'), raw.size()));
  size_t length = raw.size();
  while (length > 1 && IsParamTextBlank(raw[length - 1])) --length;
  return raw.substr(0, length);
}

// One reading of a request's parameter text: the command it names (none:
// the default command) and its parameters, which run to the end of the
// text (none: no parameter text at all).
struct CommandCall {
  std::optional<std::string_view> name;
  std::optional<std::string_view> params;
};

// The readings of a parameter text, most specific first: "VeskCommand=Name&
// params", then for a GET a leading "Name?params", "Name&params" or "Name".
// The first whose command exists is run; the last one is always run: the
// command of a post's request line (requestLine; empty for the default
// command), or the default command of a GET (no requestLine).
struct CommandCalls {
  std::array<CommandCall, 3> calls{};
  size_t count = 0;
};

constexpr CommandCalls SplitCommand(std::string_view text, std::optional<std::string_view> requestLine) {
  CommandCalls result;
  auto add = [&result](std::optional<std::string_view> name, std::optional<std::string_view> params) {
    result.calls[result.count++] = CommandCall{name, params};
  };

  // "VeskCommand=Name&params" names the command in the parameters.
  if (size_t equals = text.find('='); equals != std::string_view::npos &&
      IsCommandName("VeskCommand", text.substr(0, equals))) {
    std::string_view rest = text.substr(equals + 1);
    size_t separator = rest.find('&');
    if (separator == std::string_view::npos) {
      add(rest, std::nullopt);
    } else {
      add(rest.substr(0, separator), rest.substr(separator + 1));
    }
  }

  if (!requestLine) {
    // A GET may start with the command: "Name?params", "Name&params", "Name".
    size_t question = text.find('?');
    size_t ampersand = text.find('&');
    size_t end = std::min(question, ampersand);
    if (end == std::string_view::npos) end = text.size();
    bool trailingQuestion = end == question && end + 1 == text.size();
    std::string_view name = text.substr(0, end);
    if (!text.empty() && name.find('=') == std::string_view::npos) {
      if (end != text.size() && !trailingQuestion) {
        add(name, text.substr(end + 1));
      } else {
        add(name, std::nullopt);
      }
    }
    add(std::nullopt, text.empty() ? std::nullopt : std::optional(text));
  } else {
    add(!requestLine->empty() ? requestLine : std::nullopt, text.empty() ? std::nullopt : std::optional(text));
  }
  return result;
}

// The index in kCommandNames of the command a request runs: its first
// reading that names one, else its last reading; none when that names no
// command (the module answers it as unknown).
constexpr std::optional<size_t> CommandRun(std::string_view text, std::optional<std::string_view> requestLine) {
  const CommandCalls calls = SplitCommand(text, requestLine);
  for (size_t i = 0; i < calls.count; ++i) {
    const std::string_view name = calls.calls[i].name.value_or(VESK_DEFAULT_COMMAND);
    for (size_t command = 0; command < std::size(kCommandNames); ++command) {
      if (IsCommandName(kCommandNames[command], name)) return command;
    }
  }
  return std::nullopt;
}

}  // namespace vesk

#endif  // VESK_HOST_COMMAND_NAME_H
