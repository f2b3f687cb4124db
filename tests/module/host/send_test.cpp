// Sending a response: status line and header part first, then the blank
// line and the body; the failure rules of each step; the body of a post
// read in pieces; the two entry points; the room lock.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fake_host.h"
#include "host/command_server.h"
#include "host/extension.h"
#include "host/recording_server.h"

namespace vesk::testing {
namespace {

TEST(Send, PageGoesOutAfterTheStatusLine) {
  RecordingServer server;
  server.action = [](CRequestContext& c) { c << "<p>hi</p>"; };
  FakeHost host("GET", "OWho");
  EXPECT_EQ(host.RunOn(server), DWORD{HSE_STATUS_SUCCESS});
  EXPECT_EQ(host.statusLine, "200 OK");
  EXPECT_TRUE(host.headerGiven) << "a page without header lines sends the empty header text";
  EXPECT_EQ(host.headerText, "");
  EXPECT_EQ(host.writeCalls, 2);
  EXPECT_EQ(host.written, "\r\n<p>hi</p>");
  EXPECT_EQ(host.ecb.dwHttpStatusCode, 200u);
}

TEST(Send, EmptyPageIsTheStatusLineAlone) {
  RecordingServer server;
  FakeHost host("GET", "OWho");
  EXPECT_EQ(host.RunOn(server), DWORD{HSE_STATUS_SUCCESS});
  EXPECT_EQ(host.statusLine, "200 OK");
  EXPECT_FALSE(host.headerGiven);
  EXPECT_EQ(host.writeCalls, 0);
}

TEST(Send, HeaderPartGoesWithTheStatusLine) {
  RecordingServer server;
  FakeHost host("GET", "Framed");
  host.RunOn(server);
  EXPECT_EQ(host.headerText, "Content-Type: text/html\r\n");
  EXPECT_EQ(host.written, "\r\n<p>framed</p></body></html>");
}

TEST(Send, FailureRules) {
  struct {
    const char* what;
    DWORD headerError;
    int failWrite;
    DWORD status;
    DWORD result;
    const char* written;
  } cases[] = {
      {"header refused", 5, 0, 500, HSE_STATUS_ERROR, ""},
      {"client reset during the header", HSE_ERROR_CONNECTION_RESET, 0, 200, HSE_STATUS_SUCCESS, "\r\nbody"},
      {"blank line fails", 0, 1, 500, HSE_STATUS_ERROR, ""},
      {"body fails", 0, 2, 500, HSE_STATUS_ERROR, "\r\n"},
  };
  for (auto& c : cases) {
    RecordingServer server;
    server.action = [](CRequestContext& context) { context << "body"; };
    FakeHost host("GET", "OWho");
    if (c.headerError != 0) host.failHeader(c.headerError);
    if (c.failWrite != 0) host.failWrite(c.failWrite, HSE_ERROR_CONNECTION_RESET);
    EXPECT_EQ(host.RunOn(server), c.result) << c.what;
    EXPECT_EQ(host.ecb.dwHttpStatusCode, c.status) << c.what;
    EXPECT_EQ(host.written, c.written) << c.what;
  }
}

TEST(Send, FailingHandlerDropsItsPartialPage) {
  RecordingServer server;
  server.action = [](CRequestContext& c) {
    c << "half a page";
    throw std::runtime_error("handler failed");
  };
  FakeHost host("GET", "OWho");
  EXPECT_EQ(host.RunOn(server), DWORD{HSE_STATUS_ERROR});
  EXPECT_EQ(host.statusLine, "500 Internal Server Error");
  EXPECT_FALSE(host.headerGiven);
  EXPECT_EQ(host.written, "");
}

TEST(Intake, BodyArrivesInPieces) {
  RecordingServer server;
  FakeHost host("POST", "Default", "nick=abcdef&color=%23FF0000");
  host.bodyInPieces(3, 4);
  EXPECT_EQ(host.RunOn(server), DWORD{HSE_STATUS_SUCCESS});
  EXPECT_GT(host.readCalls, 3);
  EXPECT_EQ(server.called, "Default");
  EXPECT_EQ(server.values, (std::vector<std::string>{"abcdef", "#FF0000"}));
}

// Texts of every length around the one an intake holds in itself, and far
// past it, reach the handler whole, trailing blanks cut.
TEST(Intake, TextsShortAndLongArriveWhole) {
  for (size_t total : {1022u, 1023u, 1024u, 1025u, 70000u}) {
    const std::string params = "nick=" + std::string(total - 15, 'x') + "&color=red";
    ASSERT_EQ(params.size(), total);
    for (const bool post : {true, false}) {
      RecordingServer server;
      FakeHost host = post ? FakeHost("POST", "Default", params + " \r\n") : FakeHost("GET", "Default?" + params);
      EXPECT_EQ(host.RunOn(server), DWORD{HSE_STATUS_SUCCESS}) << total << (post ? " post" : " get");
      EXPECT_EQ(server.values, (std::vector<std::string>{std::string(total - 15, 'x'), "red"}))
          << total << (post ? " post" : " get");
    }
  }
}

TEST(Intake, UnreadableBodyReachesNoHandler) {
  for (bool failing : {true, false}) {
    RecordingServer server;
    FakeHost host("POST", "Default", "nick=abc&color=red");
    host.bodyInPieces(2, failing ? 4 : 0);  // a failed read, or one that delivers nothing
    if (failing) host.failReadOn(2);
    EXPECT_EQ(host.RunOn(server), DWORD{HSE_STATUS_ERROR});
    EXPECT_EQ(host.statusLine, "200 OK") << "the status line of code 0";
    EXPECT_EQ(host.ecb.dwHttpStatusCode, 0u);
    EXPECT_EQ(server.called, "");
  }
}

TEST(EntryPoints, WithoutAServerEveryRequestIs500) {
  ASSERT_EQ(theServer, nullptr);
  HSE_VERSION_INFO version{};
  EXPECT_EQ(GetExtensionVersion(&version), FALSE);
  FakeHost host("GET", "OWho");
  EXPECT_EQ(host.Run(&HttpExtensionProc), DWORD{HSE_STATUS_ERROR});
  EXPECT_EQ(host.ecb.dwHttpStatusCode, 500u);
  EXPECT_FALSE(host.headerSent);
}

TEST(EntryPoints, ForwardToTheServer) {
  RecordingServer server;
  ASSERT_EQ(theServer, &server);
  HSE_VERSION_INFO version{};
  std::memset(version.lpszExtensionDesc, 'x', sizeof version.lpszExtensionDesc);
  EXPECT_EQ(GetExtensionVersion(&version), TRUE);
  EXPECT_EQ(version.dwExtensionVersion, 0x00020000u);
  EXPECT_STREQ(version.lpszExtensionDesc, "") << "the base reports no description";
  FakeHost host("GET", "OWho");
  EXPECT_EQ(host.Run(&HttpExtensionProc), DWORD{HSE_STATUS_SUCCESS});
  EXPECT_EQ(server.called, "OWho");
}

// Many threads at once on a handler that reads, waits and writes back:
// without the room lock, updates would be lost.
TEST(RoomLock, NoLostUpdates) {
  RecordingServer server;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  server.action = [&](CRequestContext&) {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
    long seen = counter;
    std::this_thread::yield();
    counter = seen + 1;
    inside.fetch_sub(1);
  };
  constexpr int kThreads = 8;
  constexpr int kRequests = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kRequests; ++i) {
        FakeHost host("GET", "Act");
        host.Run(&HttpExtensionProc);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRequests);
  EXPECT_EQ(overlaps.load(), 0);
}

// The lock is released on every way out of a handler, an error included.
TEST(RoomLock, ReleasedWhenAHandlerFails) {
  RecordingServer server;
  server.action = [](CRequestContext&) { throw std::runtime_error("boom"); };
  FakeHost first("GET", "Act");
  first.RunOn(server);
  server.action = nullptr;
  std::thread other([&] {
    FakeHost second("GET", "OWho");
    second.RunOn(server);
  });
  other.join();
  EXPECT_EQ(server.called, "OWho");
}

}  // namespace
}  // namespace vesk::testing
