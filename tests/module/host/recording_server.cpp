// The recording server's command table.
#include "host/recording_server.h"

namespace vesk::testing {
namespace {

constexpr CommandEntry kTable[] = {
    Command<&RecordingServer::ODefault2>("ODefault2", "nick wt wtorg color talk talk2"),
    Command<&RecordingServer::Leaving>("Leaving", "nick wt color talk"),
    Command<&RecordingServer::Default>("Default", "nick color"),
    Command<&RecordingServer::OWho>("OWho", ""),
    Command<&RecordingServer::Wide>("Go\x81\x41", ""),
    Command<&RecordingServer::Framed>("Framed", ""),
    Command<&RecordingServer::Act>("Act", ""),
    DefaultCommand<&RecordingServer::Default>(),
};

}  // namespace

std::span<const CommandEntry> RecordingServer::GetCommandTable() const { return kTable; }

}  // namespace vesk::testing
