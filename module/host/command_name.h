// Which command a request names, read once for the module and the server
// alike: the module runs it, the server judges and counts the request by it,
// so a page of another site cannot name one command to the server and run
// another in the room. Header-only, like host/ascii.h.
#ifndef VESK_HOST_COMMAND_NAME_H
#define VESK_HOST_COMMAND_NAME_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "host/ascii.h"
#include "host/room_facts.h"

namespace vesk {

// The module's command names, in its table's order.
inline constexpr std::string_view kCommandNames[] = {VESK_COMMAND_NAMES};

// A command's name against a name as given: ASCII letters without case,
// a CP949 double-byte character (a byte from 0x81 on and the one after it)
// compared whole, so that its second byte keeps its case.
constexpr bool IsCommandName(std::string_view name, std::string_view given) {
  if (name.size() != given.size()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (static_cast<unsigned char>(name[i]) >= 0x81) {
      if (name[i] != given[i]) return false;
      if (i + 1 < name.size()) {
        ++i;
        if (name[i] != given[i]) return false;
      }
    } else if (AsciiLower(name[i]) != AsciiLower(given[i])) {
      return false;
    }
  }
  return true;
}

// Where a request's parameter text lies, by its method (letters without
// case): a GET's query, a post's body; any other method runs no command.
enum class ParamSource : uint8_t { Query, Body, None };

constexpr ParamSource ParamSourceOf(std::string_view method) {
  if (IsCommandName("GET", method)) return ParamSource::Query;
  if (IsCommandName("POST", method)) return ParamSource::Body;
  return ParamSource::None;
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
  if (size_t equals = text.find('=');
      equals != std::string_view::npos && IsCommandName("VeskCommand", text.substr(0, equals))) {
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

// The reading a request runs and its command: the first reading whose name
// `find` knows, else the last reading, with no command (the module answers
// it as unknown). `find` takes a reading's name (none: the default command)
// and gives its command, or none. The module's dispatch and the server's
// checks both choose here.
template <class Command>
struct ChosenCommand {
  CommandCall call;
  std::optional<Command> command;
};

template <class Find>
constexpr auto ChooseCommand(std::string_view text, std::optional<std::string_view> requestLine, Find find) {
  using Command = typename decltype(find(std::optional<std::string_view>()))::value_type;
  const CommandCalls calls = SplitCommand(text, requestLine);
  ChosenCommand<Command> chosen;
  for (size_t i = 0; i < calls.count; ++i) {
    chosen = {calls.calls[i], find(calls.calls[i].name)};
    if (chosen.command) break;
  }
  return chosen;
}

// A name's index in kCommandNames; none: the default command's.
constexpr std::optional<size_t> CommandIndex(std::optional<std::string_view> name) {
  const std::string_view wanted = name.value_or(VESK_DEFAULT_COMMAND);
  for (size_t command = 0; command < std::size(kCommandNames); ++command) {
    if (IsCommandName(kCommandNames[command], wanted)) return command;
  }
  return std::nullopt;
}

// The index in kCommandNames of the command a request runs, from its
// method, its query (the target's text after '?') and its body; none when
// it runs no command of the module's.
constexpr std::optional<size_t> CommandRun(std::string_view method, std::string_view query, std::string_view body) {
  switch (ParamSourceOf(method)) {
    case ParamSource::Query:
      return ChooseCommand(ParamText(query, false), std::nullopt, CommandIndex).command;
    case ParamSource::Body:
      return ChooseCommand(ParamText(body, true), query, CommandIndex).command;
    case ParamSource::None:
      break;
  }
  return std::nullopt;
}

}  // namespace vesk

#endif  // VESK_HOST_COMMAND_NAME_H
