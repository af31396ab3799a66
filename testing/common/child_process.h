// Starting the helper programs the tests run beside them (servers, relays,
// audio daemons, peers): one place that ties each child's life to the test's.
//
// A child started here gets SIGKILL when the thread that started it ends,
// so a test killed without its clean-up (a time-out, a crash, a debugger)
// does not leave servers holding ports and files. Start long-lived children
// from a thread that outlives them (the test's own thread); a short command
// run from a worker thread must be waited for on that thread.
//
// Any thread may call. Everything the child needs is prepared before fork:
// between fork and exec it only calls async-signal-safe functions.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace vela::testing {

// The child's standard input, output and error: a descriptor of the parent
// (duplicated into place), or -1 for /dev/null.
struct ChildFds {
  int in = -1;
  int out = -1;
  int err = -1;
};

// This process's environment with `overrides` ("NAME=value") in place of
// the inherited variables of their names (a lookup finds the first of a
// name: an inherited one left beside would win).
inline std::vector<std::string> EnvironmentWith(const std::vector<std::string>& overrides) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& o : overrides) replaced = replaced || name_of(o) == name_of(entry);
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), overrides.begin(), overrides.end());
  return env;
}

// Writes to a child that went away fail with EPIPE instead of ending the
// test: SIGPIPE ignored, unless the process handles it already (an embedding
// JVM's handler, which -Xcheck:jni reports when replaced).
inline void IgnorePipeSignalUnlessHandled() {
  struct sigaction now {};
  if (sigaction(SIGPIPE, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL)
    signal(SIGPIPE, SIG_IGN);
}

// Starts `args[0]` (searched on PATH when it holds no slash) with `args`,
// `fds` and `env` (this process's environment when null). True with `*pid`
// set once the program runs; false with `*error` (when given) when it could
// not be started, exec failures included.
inline bool SpawnChild(const std::vector<std::string>& args,
                       ChildFds fds,
                       pid_t* pid,
                       std::string* error = nullptr,
                       const std::vector<std::string>* env = nullptr) {
  if (args.empty()) {
    if (error) *error = "nothing to start";
    return false;
  }
  std::vector<std::string> argv_copy = args;
  std::vector<char*> argv;
  for (auto& a : argv_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  if (env) {
    env_copy = *env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* child_env = env ? envp.data() : environ;
  const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int null_out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int sources[3] = {fds.in >= 0 ? fds.in : null_in, fds.out >= 0 ? fds.out : null_out,
                          fds.err >= 0 ? fds.err : null_out};
  // The child writes its exec errno here; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = std::string("pipe: ") + strerror(errno);
    close(null_in);
    close(null_out);
    return false;
  }
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before prctl
    for (int target = 0; target < 3; ++target) {
      const int source = sources[target];
      if (source < 0) continue;
      if (source == target) {
        fcntl(target, F_SETFD, 0);  // dup2 onto itself keeps close-on-exec
      } else {
        dup2(source, target);
      }
    }
    signal(SIGPIPE, SIG_DFL);
    execvpe(argv[0], argv.data(), child_env);
    const int failure = errno;
    ssize_t ignored = write(report[1], &failure, sizeof(failure));
    (void)ignored;
    _exit(127);
  }
  close(report[1]);
  close(null_in);
  close(null_out);
  if (child < 0) {
    if (error) *error = std::string("fork: ") + strerror(errno);
    close(report[0]);
    return false;
  }
  int failure = 0;
  ssize_t n;
  do {
    n = read(report[0], &failure, sizeof(failure));
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  if (n == static_cast<ssize_t>(sizeof(failure))) {
    int status;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (error) *error = "cannot start " + args[0] + ": " + strerror(failure);
    return false;
  }
  *pid = child;
  return true;
}

// Runs this program again with "--gtest_filter=<gtest_filter>" and `env`,
// its output on this process's standard error, and waits for it: its exit
// status, or -1 with `*error` set when it did not start or did not exit by
// itself.
inline int RunThisProgram(const std::string& gtest_filter, const std::vector<std::string>& env, std::string* error) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) {
    *error = "no /proc/self/exe";
    return -1;
  }
  self[n] = '\0';
  pid_t pid = -1;
  if (!SpawnChild({self, "--gtest_filter=" + gtest_filter}, {.out = 2, .err = 2}, &pid, error, &env)) return -1;
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  *error = "status " + std::to_string(status);
  return -1;
}

}  // namespace vela::testing
