#include "media_engine/pc/srtp_warmup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>

#include "testing/common/application_pipe_handler.h"

namespace vela::media {
namespace {

// A program of its own: the first SRTP session of the process starts the
// crypto library, which sets SIGPIPE to ignored process-wide. The
// application's handler is still in place once the kept session is made.
TEST(SrtpWarmupTest, TheApplicationsPipeHandlerSurvivesTheCryptoStart) {
  ASSERT_FALSE(SrtpKeptWarm());
  vela::testing::ApplicationPipeHandler mine;
  ASSERT_TRUE(mine.installed());
  KeepSrtpWarm();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!SrtpKeptWarm() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(SrtpKeptWarm());
  EXPECT_TRUE(vela::testing::ApplicationPipeHandler::InPlace());
}

// SIGPIPE's handler as the kernel holds it, past any interposed sigaction:
// what a JVM's periodic check of its handlers reads.
uintptr_t KernelPipeHandler() {
  struct {
    uintptr_t handler;
    unsigned long flags;
    uintptr_t restorer;
    uint64_t mask;
  } now{};
  if (syscall(SYS_rt_sigaction, SIGPIPE, nullptr, &now, sizeof(now.mask)) != 0) return ~uintptr_t{0};
  return now.handler;
}

void Handle(int) {}

// In a process of its own (the first SRTP session there): SIGPIPE set to
// `before`, a thread reads its handler without pause while the kept session
// is made, and the process exits 0 when every reading was `before` or
// `after` and the last was `after`, else says what it read.
void WarmUpWatched(void (*before)(int), void (*after)(int)) {
  struct sigaction set {};
  set.sa_handler = before;
  sigemptyset(&set.sa_mask);
  if (SrtpKeptWarm() || sigaction(SIGPIPE, &set, nullptr) != 0) {
    fprintf(stderr, "no fresh process\n");
    _exit(2);
  }
  const uintptr_t was = KernelPipeHandler();
  const uintptr_t expected = before == after ? was : reinterpret_cast<uintptr_t>(after);
  std::atomic<bool> done{false};
  std::atomic<uintptr_t> stray{0};
  std::thread watcher([&] {
    while (!done.load()) {
      const uintptr_t now = KernelPipeHandler();
      if (now != was && now != expected) stray.store(now);
    }
  });
  KeepSrtpWarm();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!SrtpKeptWarm() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  done.store(true);
  watcher.join();
  const uintptr_t last = KernelPipeHandler();
  if (!SrtpKeptWarm() || stray.load() != 0 || last != expected) {
    fprintf(stderr, "kept %d, handler %#lx before, %#lx seen between, %#lx after (expected %#lx)\n",
            SrtpKeptWarm(), static_cast<unsigned long>(was), static_cast<unsigned long>(stray.load()),
            static_cast<unsigned long>(last), static_cast<unsigned long>(expected));
    _exit(1);
  }
  _exit(0);
}

// The crypto start never shows another SIGPIPE disposition, however briefly:
// an application's handler (a JVM's, checked every 10 ms under -Xcheck:jni)
// and an ignored SIGPIPE stay as they are throughout; a default one ends
// ignored, as the start always left it, and is never a handler between.
TEST(SrtpWarmupTest, NoOtherPipeDispositionIsEverSeenDuringTheCryptoStart) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    void (*before)(int);
    void (*after)(int);
  };
  const Case cases[] = {
      {"application handler", &Handle, &Handle},
      {"ignored", SIG_IGN, SIG_IGN},
      {"default", SIG_DFL, SIG_IGN},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(WarmUpWatched(c.before, c.after), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

// A process that exits while the crypto start still runs waits for it: the
// libraries' finalisers must not tear NSPR down under the start's NSS
// initialisation (a crash on the way out, about 1 in 100 exits of a test
// whose factory failed at once). An exit handler registered before the first
// call runs after the engine's own, so it sees the kept session.
void ExitRightAfterTheStart() {
  std::atexit([] { _exit(SrtpKeptWarm() ? 0 : 3); });
  KeepSrtpWarm();
  std::exit(0);
}

TEST(SrtpWarmupTest, AnExitDuringTheCryptoStartWaitsForIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitRightAfterTheStart(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vela::media
