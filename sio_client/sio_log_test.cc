// Logging: the hub, the WebSocket loggers' two output forms, and the network
// diagnostics hook during real TLS connections.
#include "sio_client/sio_log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>

#include "sio_client/sio_client.h"
#include "sio_client/sio_test_server.h"
#include "sio_client/sio_wspp.h"

namespace sio {
namespace {

struct Recorder : log_observer {
  std::vector<std::string> lines;
  void on_log(const std::string& text) override { lines.push_back(text); }
};

TEST(SioLogHub, ObserversAreListedOnceAndCalledInOrder) {
  log_hub hub;
  hub.write("nobody listens");
  Recorder a, b;
  hub.add(&a);
  hub.add(&b);
  hub.add(&a);
  hub.write("one");
  EXPECT_EQ(a.lines, std::vector<std::string>{"one"});
  EXPECT_EQ(b.lines, std::vector<std::string>{"one"});
  hub.remove(&a);
  hub.write("two");
  EXPECT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(b.lines, (std::vector<std::string>{"one", "two"}));
}

using alog = wspp::hub_logger<websocketpp::concurrency::basic, websocketpp::log::alevel>;
using elog = wspp::hub_logger<websocketpp::concurrency::basic, websocketpp::log::elevel>;
using hint = websocketpp::log::channel_type_hint;
namespace al = websocketpp::log;

TEST(SioLogHub, LoggersWriteTaggedLinesIntoTheHub) {
  auto hub = std::make_shared<log_hub>();
  Recorder r;
  hub->add(&r);
  alog a(wspp::config::alog_level, hint::access);
  elog e(wspp::config::elog_level, hint::error);
  a.set_hub(hub);
  e.set_hub(hub);
  a.set_channels(al::alevel::app | al::alevel::connect | al::alevel::devel);
  e.set_channels(al::elevel::all);
  a.write(al::alevel::app, "an application line");
  a.write(al::alevel::connect, "connected");
  a.write(al::alevel::frame_header, "not enabled");
  a.write(al::alevel::devel, "devel is never enabled");
  e.write(al::elevel::warn, "a warning");
  e.write(al::elevel::rerror, "an error");
  e.write(al::elevel::devel, "devel is never enabled");
  EXPECT_EQ(r.lines, (std::vector<std::string>{"[A] [application] an application line", "[A] [connect] connected",
                                                "[E] [warning] a warning", "[E] [error] an error"}));
  a.clear_channels(al::alevel::all);
  a.write(al::alevel::app, "after clear");
  EXPECT_EQ(r.lines.size(), 4u);
  EXPECT_FALSE(a.static_test(al::alevel::devel));
  EXPECT_TRUE(a.static_test(al::alevel::fail));
}

TEST(SioLogHub, LoggerWithoutHubWritesThePlainFormat) {
  std::ostringstream out;
  alog a(wspp::config::alog_level, hint::access);
  a.set_ostream(&out);
  a.set_channels(al::alevel::disconnect);
  a.write(al::alevel::disconnect, "bye");
  a.write(al::alevel::app, "not enabled");
  EXPECT_TRUE(std::regex_match(out.str(), std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] \[disconnect\] bye\n)")))
      << out.str();
}

std::mutex g_reports_mutex;
std::vector<std::pair<unsigned, std::string>> g_reports;
void Hook(unsigned level, const char* text, size_t length) {
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  g_reports.emplace_back(level, std::string(text, length));
}
void OtherHook(unsigned, const char*, size_t) { ADD_FAILURE() << "a second hook must be ignored"; }

std::vector<std::pair<unsigned, std::string>> Reports() {
  std::lock_guard<std::mutex> lock(g_reports_mutex);
  return g_reports;
}

bool Has(unsigned level, const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& [l, text] : Reports()) {
    if (l == level && std::regex_search(text, re)) return true;
  }
  return false;
}

TEST(SioDiagnostics, HookSeesSocketsTlsContextsAndVerification) {
  std::string why;
  if (!test::SioServer::Available(&why)) GTEST_SKIP() << why;
  EXPECT_FALSE(tls_diagnostics_enabled());
  install_tls_diagnostics_hook(nullptr);
  EXPECT_FALSE(tls_diagnostics_enabled());
  install_tls_diagnostics_hook(&Hook);
  install_tls_diagnostics_hook(&OtherHook);
  ASSERT_TRUE(tls_diagnostics_enabled());

  {
    test::SioServer server({});
    client c(false, 0);
    test::Waitable<bool> open;
    c.set_open_listener([&] { open.Set(true); });
    c.connect(server.url());
    ASSERT_TRUE(open.Wait(5000));
    c.sync_stop();
    const std::string port = std::to_string(server.port());
    EXPECT_TRUE(Has(3, "^SSL_CTX_new ctx=0x[0-9a-f]+, m=15, this=0x[0-9a-f]+$"));
    EXPECT_TRUE(Has(3, "^SSL_new ssl=0x[0-9a-f]+, ctx=0x[0-9a-f]+$"));
    EXPECT_TRUE(Has(3, "^set_verify_callback, ssl=0x[0-9a-f]+, cb=0$"));
    EXPECT_TRUE(Has(3, "^socket, s=[0-9]+$"));
    EXPECT_TRUE(Has(3, "^connect, s=[0-9]+, r=0, e=0, p=" + port + ", f=2$"));
    EXPECT_TRUE(Has(3, "^SSL_verify ok, ssl=0x[0-9a-f]+, depth=1, subject=/CN=Vela Test CA$"));
    EXPECT_TRUE(Has(3, "^SSL_verify ok, ssl=0x[0-9a-f]+, depth=0, subject=/CN=good$"));
    EXPECT_TRUE(Has(3, "^SSL_verify, ssl=0x[0-9a-f]+, issuer=/CN=Vela Test CA$"));
  }
  EXPECT_TRUE(Has(3, "^close, s=[0-9]+$"));

  {
    test::SioServer server({true, "wrong"});
    client c(false, 0);
    test::Waitable<bool> failed;
    c.set_reconnect_attempts(0);
    c.set_fail_listener([&] { failed.Set(true); });
    c.connect(server.url());
    ASSERT_TRUE(failed.Wait(5000));
    c.sync_stop();
    // X509_V_ERR_IP_ADDRESS_MISMATCH (64): the certificate names another host
    // than the address connected to.
    EXPECT_TRUE(Has(1, "^SSL_verify failed, ssl=0x[0-9a-f]+, depth=0, err=64, subject=/CN=wrong$"));
    EXPECT_TRUE(Has(3, "^SSL_verify, ssl=0x[0-9a-f]+, err=IP address mismatch$"));
  }
}

}  // namespace
}  // namespace sio
