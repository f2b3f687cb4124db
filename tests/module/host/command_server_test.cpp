// Command lookup, parameter binding and decoding, through the whole request
// path of the dispatcher.
#include "host/command_server.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake_host.h"
#include "host/recording_server.h"

namespace vesk::testing {
namespace {

struct DispatchCase {
  const char* method;
  std::string query;
  std::string body;
  const char* status;  // status line sent
  const char* called;  // "" when no handler ran
  std::vector<std::string> values;
};

// Printable in test names: other bytes as \xHH.
std::string Printable(const std::string& text) {
  std::string out;
  for (unsigned char b : text) {
    if (b >= 0x20 && b < 0x7F) {
      out += static_cast<char>(b);
    } else {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\x%02X", b);
      out += escape;
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const DispatchCase& c) {
  return out << c.method << " '" << Printable(c.query) << "' body '" << Printable(c.body) << "'";
}

const std::vector<std::string> kAbcRed = {"abc", "red"};

const DispatchCase kDispatchCases[] = {
    // Command names: any case, a trailing "?" dropped, nothing may follow a
    // command without parameters.
    {"GET", "OWho", "", "200 OK", "OWho", {}},
    {"GET", "owho", "", "200 OK", "OWho", {}},
    {"GET", "OWho?", "", "200 OK", "OWho", {}},
    {"GET", "OWho&", "", "400 Bad Request", "", {}},
    {"GET", "OWho?x", "", "400 Bad Request", "", {}},
    {"get", "DEFAULT?abc&red", "", "200 OK", "Default", kAbcRed},
    // Named and positional parameters land in table order.
    {"GET", "Default?nick=abc&color=red", "", "200 OK", "Default", kAbcRed},
    {"GET", "Default?abc&red", "", "200 OK", "Default", kAbcRed},
    {"GET", "Default?color=red&nick=abc", "", "200 OK", "Default", kAbcRed},
    {"GET", "nick=abc&color=red", "", "200 OK", "Default", kAbcRed},
    {"GET", "Default?NICK=abc&Color=red", "", "200 OK", "Default", kAbcRed},
    {"GET", "&&nick=abc&&color=red", "", "200 OK", "Default", kAbcRed},
    {"GET", "nick=abc&color=red&", "", "200 OK", "Default", kAbcRed},
    {"GET", "Default?nick=abc&color=", "", "200 OK", "Default", {"abc", ""}},
    {"GET", "Default?nick=a=b&color=red", "", "200 OK", "Default", {"a=b", "red"}},
    // A decoded zero ends the value, as it ends a C text.
    {"GET", "Default?nick=ab%00cd&color=red%00", "", "200 OK", "Default", {"ab", "red"}},
    // Binding errors.
    {"GET", "Default?nick=abc", "", "400 Bad Request", "", {}},
    {"GET", "Default?nick=abc&color=red&x", "", "400 Bad Request", "", {}},
    {"GET", "nick=abc&color=red&&", "", "400 Bad Request", "", {}},
    {"GET", "Default?nick=a&nick=b", "", "400 Bad Request", "", {}},
    {"GET", "Default?nick=abc&red", "", "400 Bad Request", "", {}},
    {"GET", "Default?abc&nick=x", "", "400 Bad Request", "", {}},
    {"GET", "Default?nick=abc&colour=red", "", "400 Bad Request", "", {}},
    // Unknown names fall back to the default command with the whole text.
    {"GET", "Foo?nick=abc&color=red", "", "400 Bad Request", "", {}},
    {"GET", "Foo&red", "", "200 OK", "Default", {"Foo", "red"}},
    {"GET", "Foo?&red", "", "200 OK", "Default", {"Foo?", "red"}},
    {"GET", "", "", "400 Bad Request", "", {}},
    // The command field.
    {"GET", "VeskCommand=OWho", "", "200 OK", "OWho", {}},
    {"GET", "VeskCommand=OWho&", "", "400 Bad Request", "", {}},
    {"GET", "veskcommand=Default&abc&red", "", "200 OK", "Default", kAbcRed},
    {"GET", "VeskCommand=Nope&abc&red", "", "400 Bad Request", "", {}},
    // Posts: the query names the command, the body holds the fields.
    {"POST",
     "ODefault2",
     "nick=abc&wt=4865&wtorg=307&color=red&talk=hi+there&talk2=",
     "200 OK",
     "ODefault2",
     {"abc", "4865", "307", "red", "hi there", ""}},
    {"POST", "Nothing", "nick=abc&color=red", "501 Not Implemented", "", {}},
    {"POST", "", "nick=abc&color=red", "200 OK", "Default", kAbcRed},
    {"POST", "Default", "nick=abc&color=red\r\n", "200 OK", "Default", kAbcRed},
    {"POST", "OWho", "", "200 OK", "OWho", {}},
    // Trailing blanks and line breaks are not part of the last value.
    {"GET", "Default?nick=abc&color=red \r\n", "", "200 OK", "Default", kAbcRed},
    // 16-bit numbers are read, not decoded.
    {"GET", "Leaving?nick=a&wt=&color=red&talk=", "", "200 OK", "Leaving", {"a", "0", "red", ""}},
    {"GET", "Leaving?nick=a&wt=%31&color=red&talk=", "", "200 OK", "Leaving", {"a", "0", "red", ""}},
    {"GET", "Leaving?nick=a&wt=-1&color=red&talk=", "", "200 OK", "Leaving", {"a", "65535", "red", ""}},
    {"GET", "Leaving?nick=a&wt=70000&color=red&talk=", "", "200 OK", "Leaving", {"a", "4464", "red", ""}},
    {"GET", "Leaving?nick=a&wt= 3599x&color=red&talk=", "", "200 OK", "Leaving", {"a", "3599", "red", ""}},
    // Double-byte characters in a command name are compared whole: the
    // trail byte 0x41 ("A") is not folded to "a".
    {"GET", "go\x81\x41", "", "200 OK", "Wide", {}},
    {"GET", "go\x81\x61", "", "400 Bad Request", "", {}},
    // Other methods reach no handler; the bare status line is that of code 0.
    {"PUT", "OWho", "", "200 OK", "", {}},
};

class DispatchTable : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTable, BindsAndCalls) {
  const DispatchCase& c = GetParam();
  RecordingServer server;
  FakeHost host(c.method, c.query, c.body);
  host.RunOn(server);
  EXPECT_EQ(host.statusLine, c.status);
  EXPECT_EQ(server.called, c.called);
  if (*c.called != '\0') {
    EXPECT_EQ(server.values, c.values);
  }
  bool succeeded = std::string(c.status) == "200 OK" && *c.called != '\0';
  EXPECT_EQ(host.result, succeeded ? DWORD{HSE_STATUS_SUCCESS} : DWORD{HSE_STATUS_ERROR});
  EXPECT_EQ(host.written, "") << "dispatch failures and empty pages carry no body";
}

INSTANTIATE_TEST_SUITE_P(Requests, DispatchTable, ::testing::ValuesIn(kDispatchCases));

TEST(DecodeParam, Rules) {
  struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a%2Bb+c", "a+b c"},
      {"100%", "100?"},
      {"a%4", "a?"},
      {"%zz1", "?z1"},
      {"%4x", "?"},
      {"%4xyz", "?yz"},
      {"%C7%D1", "\xC7\xD1"},
      {"%c7%d1", "\xC7\xD1"},
      {"\xC7\xD1+", "\xC7\xD1 "},
      {"%41%42%", "AB?"},
      {"", ""},
  };
  for (auto& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(std::string(CCommandServer::DecodeParam(text.data())), c.out) << c.in;
  }
}

TEST(FindCommand, DefaultRowFindsTheCommandWithItsHandler) {
  RecordingServer server;
  CCommandServer::Found found = server.FindCommand(nullptr);
  ASSERT_NE(found.entry, nullptr);
  EXPECT_EQ(found.entry->name, "Default");
  ASSERT_NE(found.names, nullptr);
  ASSERT_EQ(found.names->count, 2);
  EXPECT_EQ(found.names->names[0], "nick");
  EXPECT_EQ(found.names->names[1], "color");
  EXPECT_EQ(server.FindCommand("OWho").names, nullptr) << "no name list without parameters";
  EXPECT_EQ(server.FindCommand("Missing").entry, nullptr);
}

TEST(StatusLine, Table) {
  EXPECT_EQ(CCommandServer::BuildStatusLine(0), "200 OK");
  EXPECT_EQ(CCommandServer::BuildStatusLine(200), "200 OK");
  EXPECT_EQ(CCommandServer::BuildStatusLine(204), "204 No Content");
  EXPECT_EQ(CCommandServer::BuildStatusLine(302), "302 Moved Temporarily");
  EXPECT_EQ(CCommandServer::BuildStatusLine(400), "400 Bad Request");
  EXPECT_EQ(CCommandServer::BuildStatusLine(500), "500 Internal Server Error");
  EXPECT_EQ(CCommandServer::BuildStatusLine(501), "501 Not Implemented");
  EXPECT_EQ(CCommandServer::BuildStatusLine(503), "503 Service Unavailable");
  EXPECT_EQ(CCommandServer::BuildStatusLine(418), "200 OK");
}

TEST(DispatchResult, Statuses) {
  EXPECT_EQ(StatusOf(DispatchResult::Called), 200);
  EXPECT_EQ(StatusOf(DispatchResult::WrongParamCount), 400);
  EXPECT_EQ(StatusOf(DispatchResult::BadParam), 400);
  EXPECT_EQ(StatusOf(DispatchResult::UnknownCommand), 501);
  EXPECT_EQ(StatusOf(DispatchResult::NoPage), 204);
  EXPECT_EQ(StatusOf(DispatchResult::HandlerFailed), 500);
}

// No parameter text at all (a host that gives no query string).
TEST(RunCommand, NoParameterTextIsUnknown) {
  RecordingServer server;
  EXTENSION_CONTROL_BLOCK ecb{};
  CRequestContext context(ecb);
  EXPECT_EQ(server.RunCommand(context, nullptr, nullptr), DispatchResult::UnknownCommand);
}

class NoStreamServer : public RecordingServer {
 public:
  CPageStream* OpenPage(CRequestContext&) override { return nullptr; }
};

TEST(RunCommand, NoPageStreamIs204) {
  NoStreamServer server;
  FakeHost host("GET", "OWho");
  host.RunOn(server);
  EXPECT_EQ(host.statusLine, "204 No Content");
  EXPECT_EQ(server.called, "");
}

// The readings of a parameter text, as a table: each reading is the
// command name ("-" for the default command) and the parameters ("-" for none).
TEST(SplitCommand, Readings) {
  struct Case {
    const char* text;
    const char* commandText;  // null for a GET
    std::vector<std::string> readings;
  } cases[] = {
      {"OWho", nullptr, {"OWho|-", "-|OWho"}},
      {"OWho?", nullptr, {"OWho|-", "-|OWho?"}},
      {"OWho&", nullptr, {"OWho|", "-|OWho&"}},
      {"Default?nick=a&color=b", nullptr, {"Default|nick=a&color=b", "-|Default?nick=a&color=b"}},
      {"Default&a?b", nullptr, {"Default|a?b", "-|Default&a?b"}},
      {"nick=a&color=b", nullptr, {"-|nick=a&color=b"}},
      {"", nullptr, {"-|-"}},
      {"vESKcOMMAND=OWho", nullptr, {"OWho|-", "-|vESKcOMMAND=OWho"}},
      {"VeskCommand=Default&nick=a", nullptr, {"Default|nick=a", "-|VeskCommand=Default&nick=a"}},
      {"nick=a", "Chat", {"Chat|nick=a"}},
      {"", "Chat", {"Chat|-"}},
      {"OWho", "", {"-|OWho"}},
      {"VeskCommand=OWho&x", "Chat", {"OWho|x", "Chat|VeskCommand=OWho&x"}},
  };
  auto shown = [](const std::optional<std::string_view>& part) { return part ? std::string(*part) : std::string("-"); };
  for (const Case& c : cases) {
    CommandCalls calls =
        SplitCommand(c.text, c.commandText != nullptr ? std::optional<std::string_view>(c.commandText) : std::nullopt);
    std::vector<std::string> readings;
    for (size_t i = 0; i < calls.count; ++i) {
      readings.push_back(shown(calls.calls[i].name) + "|" + shown(calls.calls[i].params));
    }
    EXPECT_EQ(readings, c.readings) << c.text << " " << (c.commandText ? c.commandText : "(GET)");
  }
}

// A long table: every row keeps its parameter names, the last one too.
class LongTableServer : public RecordingServer {
 public:
  std::span<const CommandEntry> GetCommandTable() const override;
};
template <size_t... I>
constexpr std::array<CommandEntry, sizeof...(I) + 1> LongTable(std::index_sequence<I...>) {
  return {(static_cast<void>(I), Command<&RecordingServer::OWho>("Filler", ""))...,
          Command<&RecordingServer::Default>("Last", "nick color")};
}
constexpr auto kLongTable = LongTable(std::make_index_sequence<40>{});
std::span<const CommandEntry> LongTableServer::GetCommandTable() const { return kLongTable; }

TEST(FindCommand, RowsPastThirtyTwoBindByName) {
  LongTableServer server;
  FakeHost host("GET", "Last?color=red&nick=abc");
  host.RunOn(server);
  EXPECT_EQ(host.statusLine, "200 OK");
  EXPECT_EQ(server.called, "Default");
  EXPECT_EQ(server.values, (std::vector<std::string>{"abc", "red"}));
}

}  // namespace
}  // namespace vesk::testing
