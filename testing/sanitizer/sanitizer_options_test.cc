// The leak check at exit of the tree's sanitizer options: threads alive at
// exit with dynamic TLS blocks of a loaded library (as Mesa's GL driver
// leaves them) pass it, what only their TLS refers to is not reported, and a
// real leak still is.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "testing/common/child_process.h"

namespace {

struct ProbeRun {
  int exit_code = -1;
  std::string err;
};

ProbeRun RunProbe(int threads, bool leak) {
  ProbeRun run;
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
  pid_t pid = -1;
  std::string error;
  const bool started = vela::testing::SpawnChild(
      {VELA_DYNAMIC_TLS_PROBE, VELA_DYNAMIC_TLS_MODULE, std::to_string(threads), leak ? "1" : "0"},
      {-1, -1, pipe_fds[1]}, &pid, &error);
  close(pipe_fds[1]);
  if (!started) {
    close(pipe_fds[0]);
    run.err = error;
    return run;
  }
  char buffer[4096];
  ssize_t n;
  while ((n = read(pipe_fds[0], buffer, sizeof(buffer))) > 0) run.err.append(buffer, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

struct Case {
  const char* name;
  int threads;
  bool leak;
  bool reported;
};

class SanitizerOptionsTest : public ::testing::TestWithParam<Case> {};

TEST_P(SanitizerOptionsTest, LeakCheckAtExitScansDynamicTls) {
  const Case& c = GetParam();
  const ProbeRun run = RunProbe(c.threads, c.leak);
  SCOPED_TRACE(run.err);
  EXPECT_EQ(run.err.find("LeakSanitizer has encountered a fatal error"), std::string::npos);
  if (c.reported) {
    EXPECT_NE(run.exit_code, 0);
    // Each thread's 777-byte block, and none of the 1000-byte ones its TLS holds.
    EXPECT_NE(run.err.find("Direct leak of " + std::to_string(777 * c.threads) + " byte(s) in " +
                           std::to_string(c.threads) + " object(s)"),
              std::string::npos);
    EXPECT_EQ(run.err.find("1000 byte(s)"), std::string::npos);
  } else {
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.find("leak of"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Probes, SanitizerOptionsTest,
                         ::testing::Values(Case{"OneThreadHolding", 1, false, false},
                                           Case{"SixtyFourThreadsHolding", 64, false, false},
                                           Case{"EightThreadsLeaking", 8, true, true}),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
