// A dispatch base with a small command table whose handlers only record
// what they were called with: the dispatcher's tests need no room.
#ifndef VESK_TESTS_RECORDING_SERVER_H
#define VESK_TESTS_RECORDING_SERVER_H

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/command_server.h"

namespace vesk::testing {

class RecordingServer : public CCommandServer {
 public:
  std::span<const CommandEntry> GetCommandTable() const override;

  void Default(CRequestContext& c, std::string_view nick, std::string_view color) {
    Record(c, "Default", {std::string(nick), std::string(color)});
  }
  void OWho(CRequestContext& c) { Record(c, "OWho", {}); }
  void ODefault2(CRequestContext& c, std::string_view nick, std::string_view wt, std::string_view wtorg,
                 std::string_view color, std::string_view talk, std::string_view talk2) {
    Record(c, "ODefault2",
           {std::string(nick), std::string(wt), std::string(wtorg), std::string(color), std::string(talk),
            std::string(talk2)});
  }
  void Leaving(CRequestContext& c, std::string_view nick, uint16_t wt, std::string_view color, std::string_view talk) {
    Record(c, "Leaving", {std::string(nick), std::to_string(wt), std::string(color), std::string(talk)});
  }
  // A command whose name holds a CP949 double-byte character.
  void Wide(CRequestContext& c) { Record(c, "Wide", {}); }
  // Writes a page with a header part, as the settings page does.
  void Framed(CRequestContext& c) {
    BeginPage(c);
    c << "<p>framed</p>";
    EndPage(c);
  }
  // Runs whatever the test put in `action`, under the room lock.
  void Act(CRequestContext& c) {
    if (action) action(c);
  }

  std::string called;
  std::vector<std::string> values;
  std::function<void(CRequestContext&)> action;

 private:
  void Record(CRequestContext& c, std::string name, std::vector<std::string> got) {
    called = std::move(name);
    values = std::move(got);
    if (action) action(c);
  }
};

}  // namespace vesk::testing

#endif  // VESK_TESTS_RECORDING_SERVER_H
