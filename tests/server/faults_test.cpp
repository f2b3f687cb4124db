// Faults at the edges, as the operator meets them: too few descriptors, a
// damaged module, a settings file that is not a plain readable file, a stop
// while starting, an access log that cannot be written. Each ends in a
// clear line, never in a hang, a crash or silence.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> ProbeArgs() { return {"--module", kProbeModule.string(), "--site", kBuiltSite.string()}; }

TEST(Faults, StartsThatCannotServeExitWithAReason) {
  TempDir work;
  // The probe cut short, as a copy interrupted or a full disk leaves it.
  const fs::path truncated = work.path() / "cut.so";
  fs::copy_file(kProbeModule, truncated);
  fs::resize_file(truncated, fs::file_size(truncated) / 2);
  const fs::path notLibrary = work.path() / "text.so";
  work.Write("text.so", "not a library\n");
  struct Case {
    std::vector<std::string> args;
    rlim_t descriptors;
    std::string says;
  };
  const Case cases[] = {
      {{"--threads", "12", "--module", kProbeModule.string()}, 64, "only 64 file descriptors: 12 threads"},
      {{"--module", truncated.string()}, 0, "the file is cut short"},
      {{"--module", notLibrary.string()}, 0, "not a 64-bit shared library"},
      {{"--module", work.path().string()}, 0, "not a regular file"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"--port", "0", "--site", kBuiltSite.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished run = RunToExit(args, work.path(), c.descriptors);
    EXPECT_EQ(run.status, 1) << c.says << "\n" << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  }
}

// Few descriptors but enough: the cap is what is left once the threads
// have theirs, and a full server answers 503 rather than failing accepts.
TEST(Faults, ALowDescriptorLimitBoundsTheCap) {
  TempDir work;
  std::vector<std::string> args = ProbeArgs();
  args.insert(args.end(), {"--threads", "2"});
  ServerProcess server(args, work.path(), true, 64);
  ASSERT_TRUE(server.started()) << server.err();
  EXPECT_TRUE(server.WaitForErr("only 64 file descriptors: at most 40 connections")) << server.err();
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<Connection>(server.port()));
  std::this_thread::sleep_for(200ms);
  auto response = Fetch(server.port(), GetRequest("/chat.htm"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(server.err().find("Too many open files"), std::string::npos) << server.err();
}

// Rooms added by SIGHUP each hold a descriptor: the cap makes room for
// them, and a full server still answers 503 rather than failing accepts.
TEST(Faults, RoomsAddedBySighupAreCountedInTheCap) {
  TempDir work;
  const auto writeRooms = [&](int count) {
    std::string rooms;
    for (int i = 0; i < count; ++i) {
      const std::string name = "r" + std::to_string(i);
      fs::create_directories(work.path() / name);
      rooms += "room " + name + " " + name + " T\n";
    }
    work.Write("rooms.conf", rooms);
  };
  writeRooms(1);
  std::vector<std::string> args = ProbeArgs();
  args.insert(args.end(), {"--rooms", "rooms.conf", "--threads", "2"});
  ServerProcess server(args, work.path(), true, 96);
  ASSERT_TRUE(server.started()) << server.err();
  EXPECT_TRUE(server.WaitForErr("only 96 file descriptors: at most 71 connections")) << server.err();
  writeRooms(31);
  server.Signal(SIGHUP);
  EXPECT_TRUE(server.WaitForErr("only 96 file descriptors: at most 41 connections")) << server.err();
  for (int attempt = 0; attempt < 50 && server.out().find("31 rooms from") == std::string::npos; ++attempt) {
    std::this_thread::sleep_for(100ms);
  }
  std::vector<std::unique_ptr<Connection>> held;
  for (int i = 0; i < 60; ++i) held.push_back(std::make_unique<Connection>(server.port()));
  std::this_thread::sleep_for(200ms);
  auto response = Fetch(server.port(), GetRequest("/r30/vesk.dll?echo"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(server.err().find("Too many open files"), std::string::npos) << server.err();
}

TEST(Faults, ASettingsFileThatCannotBeReadIsSaidSo) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string says;
  };
  std::vector<Case> cases = {
      {"fifo", [](const fs::path& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [](const fs::path& file) { fs::create_directory(file); }, "not a regular file"},
      {"loop", [](const fs::path& file) { fs::create_symlink(file, file); }, "Too many levels of symbolic links"},
  };
  // Root reads whatever the mode says.
  if (geteuid() != 0) {
    cases.push_back({"mode 000",
                     [](const fs::path& file) {
                       std::ofstream(file) << "secret";
                       fs::permissions(file, fs::perms::none);
                     },
                     "Permission denied"});
  }
  for (const Case& c : cases) {
    TempDir work;
    c.make(work.path() / "pendaro.cfg");
    // The room reads it while loading: the start must not wait on it.
    ServerProcess server({"--module", kRoomModule.string(), "--site", kBuiltSite.string()}, work.path());
    ASSERT_TRUE(server.started()) << c.name << "\n" << server.err();
    EXPECT_TRUE(server.WaitForErr("cannot read the settings file " + (work.path() / "pendaro.cfg").string() + ": " +
                                  c.says + ": the supervisor is off"))
        << c.name << "\n"
        << server.err();
    EXPECT_EQ(server.out().find("no settings file"), std::string::npos) << server.out();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(3s), 0) << c.name;
  }
}

TEST(Faults, AStopWhileTheModuleLoadsEndsTheStartAtOnce) {
  TempDir work;
  const auto started = std::chrono::steady_clock::now();
  const Finished run = RunToExit(
      {"--port", "0", "--module", kModuleStoppedWhileLoading.string(), "--site", kBuiltSite.string()}, work.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(run.out, "vesk-server stopped while starting\n");
}

// Clients that reset while their answers are on the way are no fault of
// the server's: nothing on stderr.
TEST(Faults, ResetsDuringAWriteAreQuiet) {
  TestServer server(ProbeArgs());
  ASSERT_TRUE(server.process->started()) << server.process->err();
  std::string pipelined;
  for (int i = 0; i < 40; ++i) pipelined += GetRequest("/chat.htm");
  for (int i = 0; i < 200; ++i) {
    Connection connection(server.port());
    ASSERT_TRUE(connection.Send(pipelined));
    if (i % 2 == 0) connection.Receive();
    connection.Reset();
  }
  EXPECT_EQ(Fetch(server.port(), GetRequest("/chat.htm"))->status, 200);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.process->err(), "");
}

// A full disk: the first lost line is said at once, the next ones not
// line by line.
TEST(Faults, AnAccessLogThatCannotBeWrittenIsReportedOnce) {
  std::vector<std::string> args = ProbeArgs();
  args.insert(args.end(), {"--access-log", "/dev/full"});
  TestServer server(args);
  ASSERT_TRUE(server.process->started()) << server.process->err();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(Fetch(server.port(), GetRequest("/chat.htm"))->status, 200);
  EXPECT_TRUE(server.process->WaitForErr("cannot write the access log: No space left on device (1 lines lost so far)"))
      << server.process->err();
  std::this_thread::sleep_for(100ms);
  const std::string err = server.process->err();
  size_t reports = 0;
  for (size_t at = 0; (at = err.find("cannot write the access log", at)) != std::string::npos; ++at) ++reports;
  EXPECT_EQ(reports, 1u) << err;
}

}  // namespace
}  // namespace vesk::server_test
