/*
 * Forks a child that enters its own network namespace, shapes the loopback there with tc and runs
 * the body. The exit status carries both the body's result and setup failures, which the parent
 * turns into a reason.
 */
#include "testing/udp_relay/netem_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vela::testing {
namespace {

// Reserved exit codes: a body returning 90 to 92 would be taken for a setup failure.
constexpr int kNoNamespace = 90;
constexpr int kNoLoopback = 91;
constexpr int kNoNetem = 92;

bool WriteFile(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == ssize_t(text.size());
  close(fd);
  return ok;
}

}  // namespace

NetemRun RunUnderNetem(const std::string& netem_args, const std::function<int()>& body) {
  NetemRun run;
  // Unflushed stdio buffers would be copied into the child and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) {
    run.reason = "fork failed";
    return run;
  }
  if (pid == 0) {
    // Read before unshare, because an unmapped user namespace reports overflow ids instead.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
      if (unshare(CLONE_NEWNET) != 0) _exit(kNoNamespace);
    } else {
      if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) _exit(kNoNamespace);
      // The kernel requires this before an unprivileged gid_map write.
      WriteFile("/proc/self/setgroups", "deny");
      if (!WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
          !WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        _exit(kNoNamespace);
    }
    if (system("ip link set lo up >/dev/null 2>&1") != 0) _exit(kNoLoopback);
    std::string tc = "tc qdisc add dev lo root netem " + netem_args + " >/dev/null 2>&1";
    if (system(tc.c_str()) != 0) _exit(kNoNetem);
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A body killed by signal 11 yields 139 and still counts as available.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  switch (code) {
    case kNoNamespace:
      run.reason = "network namespaces are not available";
      break;
    case kNoLoopback:
      run.reason = "cannot bring up the namespace's loopback";
      break;
    case kNoNetem:
      run.reason = "tc netem is not available (kernel module or tc missing)";
      break;
    default:
      run.available = true;
      run.exit_code = code;
  }
  return run;
}

}  // namespace vela::testing
