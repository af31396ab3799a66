#include "media_engine/pc/srtp_warmup.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace vela::media {
namespace {

void ApplicationPipeHandler(int) {}

// A program of its own: the first SRTP session of the process starts the
// crypto library, which sets SIGPIPE to ignored process-wide. The
// application's handler is still in place once the kept session is made.
TEST(SrtpWarmupTest, TheApplicationsPipeHandlerSurvivesTheCryptoStart) {
  ASSERT_FALSE(SrtpKeptWarm());
  struct sigaction mine {};
  mine.sa_handler = ApplicationPipeHandler;
  mine.sa_flags = SA_RESTART;
  sigemptyset(&mine.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(sigaction(SIGPIPE, &mine, &saved), 0);
  KeepSrtpWarm();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!SrtpKeptWarm() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(SrtpKeptWarm());
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &ApplicationPipeHandler);
  EXPECT_NE(now.sa_flags & SA_RESTART, 0);
  sigaction(SIGPIPE, &saved, nullptr);
}

}  // namespace
}  // namespace vela::media
