#include "sdk/signal/signal_uri.h"

#include <gtest/gtest.h>

namespace zuv::signal {
namespace {

struct UriCase {
  const char* uri;
  bool ok;
  const char* host;  // expected host (or the unchanged "unset")
  uint16_t port;     // expected port when ok (else the unchanged 7)
  bool ipv6;
};

class ParseUriTest : public ::testing::TestWithParam<UriCase> {};

TEST_P(ParseUriTest, SplitsHostPortAndFamily) {
  const UriCase& c = GetParam();
  std::string host = "unset";
  uint16_t port = 7;
  bool ipv6 = !c.ipv6;
  EXPECT_EQ(ParseUri(c.uri, &host, &port, &ipv6), c.ok) << c.uri;
  EXPECT_EQ(host, c.host) << c.uri;
  EXPECT_EQ(port, c.port) << c.uri;
  EXPECT_EQ(ipv6, c.ipv6) << c.uri;
  EXPECT_EQ(IsIpv6Uri(c.uri), c.ipv6) << c.uri;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseUriTest,
    ::testing::Values(
        UriCase{"https://signal.example.com:8080/socket.io", true, "signal.example.com", 8080, false},
        UriCase{"https://signal.example.com:70000/x", false, "signal.example.com", 7, false},
        UriCase{"https://signal.example.com:80a", false, "signal.example.com", 7, false},
        UriCase{"https://signal.example.com:", false, "signal.example.com", 7, false},
        // A host name without dots is a host name, not IPv6.
        UriCase{"https://localhost:8443", true, "localhost", 8443, false},
        // An IPv6 literal without brackets: the last ":" separates the port.
        UriCase{"http://fe80::1:8443", true, "fe80::1", 8443, true},
        // Bracketed literals lose their brackets, whatever follows.
        UriCase{"https://[::1]:8443/path", true, "::1", 8443, true},
        UriCase{"https://[2001:db8::2]", true, "2001:db8::2", 443, true},
        UriCase{"https://[::1]x", false, "::1", 7, true},
        // Without a port the scheme's default applies.
        UriCase{"https://signal.example.com", true, "signal.example.com", 443, false},
        UriCase{"wss://signal.example.com/socket.io", true, "signal.example.com", 443, false},
        UriCase{"http://10.0.0.1", true, "10.0.0.1", 80, false},
        UriCase{"signal.example.com", false, "signal.example.com", 7, false},
        UriCase{"10.1.2.3:10768", true, "10.1.2.3", 10768, false},
        UriCase{"", false, "unset", 7, false},
        UriCase{"https://", false, "unset", 7, false}),
    [](const ::testing::TestParamInfo<UriCase>& info) { return "case" + std::to_string(info.index); });

TEST(SignalUrlForHostTest, DefaultsToTls) {
  EXPECT_EQ(SignalUrlForHost("signal.example.com:443"), "https://signal.example.com:443");
  EXPECT_EQ(SignalUrlForHost("http://127.0.0.1:80"), "http://127.0.0.1:80");
  EXPECT_EQ(SignalUrlForHost("wss://a.b:1"), "wss://a.b:1");
}

}  // namespace
}  // namespace zuv::signal
