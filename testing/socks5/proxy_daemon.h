// Test support: a proxy daemon (Dante, tinyproxy) run by /bin/sh in a
// process group of its own, its output dropped, ended with the group: the
// shell's children (unshare, the daemon's workers) go with it. Header-only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace vela::testing {

class ProxyDaemon {
 public:
  explicit ProxyDaemon(const std::string& shell_command) {
    pid_ = fork();
    if (pid_ == 0) {
      setpgid(0, 0);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/bin/sh", "sh", "-c", shell_command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (pid_ > 0) setpgid(pid_, pid_);
  }

  // SIGTERM to the group, up to 2 s for the shell to end, then SIGKILL.
  ~ProxyDaemon() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) != pid_; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, WNOHANG);
  }
  ProxyDaemon(const ProxyDaemon&) = delete;
  ProxyDaemon& operator=(const ProxyDaemon&) = delete;

 private:
  pid_t pid_ = -1;
};

}  // namespace vela::testing
