// Test support: Dante (danted) as a SOCKS5 proxy on 127.0.0.1 with RFC 1929
// user name and password authentication, for one plain user. Dante checks
// the credentials against the system's password files, so it runs in a mount
// namespace of its own (unshare) with test copies of /etc/passwd and
// /etc/shadow bound in their place; the machine's files are never touched.
// The daemon is its own process group and ends with it. Header-only; C++17.
//
//   auto dante = DanteProxy::Start(dir, "velaproxy", "s3cret");
//   if (!dante) GTEST_SKIP() << "Dante cannot run here";
//   ... "socks5://127.0.0.1:" + std::to_string(dante->port()) ...
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "testing/common/loopback_util.h"
#include "testing/socks5/proxy_daemon.h"

namespace vela::testing {

class DanteProxy {
 public:
  // Null when danted, unshare or openssl is missing or the proxy did not
  // listen in time. `dir` takes its configuration and password files.
  static std::unique_ptr<DanteProxy> Start(const std::string& dir, const std::string& user,
                                           const std::string& password) {
    if (!Have("danted") || !Have("unshare")) return nullptr;
    std::unique_ptr<DanteProxy> proxy(new DanteProxy());
    std::ofstream(dir + "/passwd") << "root:x:0:0:root:/root:/bin/sh\n"
                                   << "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
                                   << user << ":x:61000:65534:proxy:/nonexistent:/usr/sbin/nologin\n";
    std::string hash = Output("openssl passwd -6 '" + password + "' 2>/dev/null");
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    if (hash.empty()) return nullptr;
    std::ofstream(dir + "/shadow") << "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n"
                                   << user << ":" << hash << ":19000:0:99999:7:::\n";
    chmod((dir + "/shadow").c_str(), 0600);
    proxy->port_ = FreeLoopbackTcpPort();
    std::ofstream(dir + "/danted.conf") << "logoutput: stderr\n"
                                        << "internal: 127.0.0.1 port = " << proxy->port_ << "\n"
                                        << "external: 127.0.0.1\n"
                                        << "socksmethod: username\n"
                                        << "user.privileged: root\nuser.unprivileged: nobody\n"
                                        << "client pass { from: 127.0.0.1/32 to: 0.0.0.0/0 }\n"
                                        << "socks pass { from: 127.0.0.1/32 to: 127.0.0.1/32 command: connect }\n";
    proxy->daemon_ = std::make_unique<ProxyDaemon>("exec unshare -m sh -c 'mount --bind " + dir +
                                                   "/passwd /etc/passwd && mount --bind " + dir +
                                                   "/shadow /etc/shadow && exec danted -f " + dir + "/danted.conf'");
    if (!WaitLoopbackListening(proxy->port_, 5000)) return nullptr;
    return proxy;
  }

  DanteProxy(const DanteProxy&) = delete;
  DanteProxy& operator=(const DanteProxy&) = delete;

  int port() const { return port_; }

 private:
  DanteProxy() = default;

  static bool Have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
  }
  static std::string Output(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
      char buf[512];
      size_t n;
      while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
      pclose(p);
    }
    return out;
  }

  std::unique_ptr<ProxyDaemon> daemon_;
  int port_ = 0;
};

}  // namespace vela::testing
