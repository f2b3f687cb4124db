// REMOTE_HOST as the module sees it: the socket peer, or for a trusted
// proxy that forwards a request the last entry of its X-Forwarded-For.
#include <gtest/gtest.h>

#include "server_harness.h"

namespace vesk::server_test {
namespace {

std::string RemoteHostSeen(const HttpResponse& response) {
  const size_t at = response.body.find("remote=");
  if (at == std::string::npos) return "(none)";
  return response.body.substr(at + 7, response.body.find('\n', at) - at - 7);
}

struct Case {
  const char* from;
  std::string fields;
  const char* seen;
};

void ExpectSeen(uint16_t port, const Case& c) {
  auto response = Fetch(port, GetRequest("/vesk.dll?echo", c.fields), c.from);
  ASSERT_TRUE(response) << c.from << " " << c.fields;
  EXPECT_EQ(RemoteHostSeen(*response), c.seen) << c.from << " " << c.fields;
}

TEST(ClientAddress, ForwardedForCountsOnlyFromTrustedProxies) {
  TestServer server(
      {"--module", kProbeModule.string(), "--site", kBuiltSite.string(), "--trusted-proxy", "127.0.0.3", "127.0.0.4"});
  ASSERT_TRUE(server.process->started()) << server.process->err();
  const Case cases[] = {
      {"127.0.0.2", "", "127.0.0.2"},
      // A local peer that names a client is a proxy nobody listed: never
      // taken for a local user.
      {"127.0.0.2", "X-Forwarded-For: 10.0.0.9\r\n", "0.0.0.0"},
      {"127.0.0.2", "Forwarded: for=10.0.0.9\r\n", "0.0.0.0"},
      {"127.0.0.2", "X-Forwarded-For: 127.0.0.1\r\n", "0.0.0.0"},

      {"127.0.0.3", "X-Forwarded-For: 10.0.0.1, 10.0.0.9\r\n", "10.0.0.9"},
      {"127.0.0.4", "X-Forwarded-For:  10.0.0.9 \r\n", "10.0.0.9"},
      {"127.0.0.3", "X-Forwarded-For: 10.0.0.1\r\nX-Forwarded-For: 10.0.0.7\r\n", "10.0.0.7"},
      {"127.0.0.3", "X-Forwarded-For: ::ffff:10.0.0.5\r\n", "10.0.0.5"},
      {"127.0.0.3", "X-Forwarded-For: 2001:db8::1\r\n", "2001:db8::1"},
      // No forwarding field: the proxy's machine itself asking.
      {"127.0.0.3", "", "127.0.0.3"},
      // Empty or not an address, or only a Forwarded: an address that is
      // nothing local, never the proxy's own.
      {"127.0.0.3", "Forwarded: for=10.0.0.9\r\n", "0.0.0.0"},
      {"127.0.0.3", "X-Forwarded-For: unknown\r\n", "0.0.0.0"},
      {"127.0.0.3", "X-Forwarded-For: garbage\r\n", "0.0.0.0"},
      {"127.0.0.3", "X-Forwarded-For: 127.0.0.01\r\n", "0.0.0.0"},
      {"127.0.0.3", "X-Forwarded-For: 10.0.0.1,\r\n", "0.0.0.0"},
      {"127.0.0.3", "X-Forwarded-For: \r\n", "0.0.0.0"},
  };
  for (const Case& c : cases) ExpectSeen(server.port(), c);
}

TEST(ClientAddress, MappedPeersOfADualStackSocketAreDottedIPv4) {
  TestServer server({"--bind", "::", "--module", kProbeModule.string(), "--site", kBuiltSite.string(),
                     "--trusted-proxy", "127.0.0.3"});
  if (!server.process->started()) GTEST_SKIP() << "no IPv6 here: " << server.process->err();
  const Case cases[] = {
      {"127.0.0.2", "", "127.0.0.2"},
      {"127.0.0.2", "X-Forwarded-For: 10.0.0.9\r\n", "0.0.0.0"},
      {"127.0.0.3", "X-Forwarded-For: 10.0.0.9\r\n", "10.0.0.9"},
  };
  for (const Case& c : cases) ExpectSeen(server.port(), c);
}

}  // namespace
}  // namespace vesk::server_test
