#include "media_engine/pc/srtp_warmup.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vela::media
