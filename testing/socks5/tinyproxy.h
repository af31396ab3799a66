// Test support: tinyproxy as an HTTP CONNECT proxy on 127.0.0.1 with basic
// authentication for one user, run in a process group of its own and ended
// with it. Header-only; C++17.
//
//   auto proxy = Tinyproxy::Start(dir, "velaproxy", "s3cret");
//   if (!proxy) GTEST_SKIP() << "tinyproxy cannot run here";
//   ... "http://127.0.0.1:" + std::to_string(proxy->port()) ...
#pragma once

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "testing/common/loopback_util.h"
#include "testing/socks5/proxy_daemon.h"

namespace vela::testing {

class Tinyproxy {
 public:
  // Null when tinyproxy is missing or did not listen in time. `dir` takes
  // its configuration file.
  static std::unique_ptr<Tinyproxy> Start(const std::string& dir, const std::string& user,
                                          const std::string& password) {
    if (std::system("command -v tinyproxy >/dev/null 2>&1") != 0) return nullptr;
    std::unique_ptr<Tinyproxy> proxy(new Tinyproxy());
    proxy->port_ = FreeLoopbackTcpPort();
    const std::string conf = dir + "/tinyproxy-" + std::to_string(proxy->port_) + ".conf";
    std::ofstream(conf) << "User nobody\nGroup nogroup\nPort " << proxy->port_ << "\nListen 127.0.0.1\n"
                        << "Timeout 30\nLogLevel Critical\nMaxClients 20\n"
                        << "BasicAuth " << user << " " << password << "\n";
    proxy->daemon_ = std::make_unique<ProxyDaemon>("exec tinyproxy -d -c " + conf);
    if (!WaitLoopbackListening(proxy->port_, 5000)) return nullptr;
    return proxy;
  }

  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  int port() const { return port_; }

 private:
  Tinyproxy() = default;

  std::unique_ptr<ProxyDaemon> daemon_;
  int port_ = 0;
};

}  // namespace vela::testing
