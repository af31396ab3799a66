// The engine's own factory: a call between two MediaFactory instances on
// 127.0.0.1, the process's configuration with "red" and the deep
// concealment on (the stub library's folder as its "dplcPath"). The caller
// offers RED first, so its send stream takes our RED encoder and the
// callee's receive channel tracks the RED packets; the callee's jitter
// buffer, from the factory's StatsNetEqFactory around our NetEq factory,
// feeds the stub library the decoded audio. The factory's
// SetAudioNeteqProcessConfig then reaches that running jitter buffer: music
// mode 3 keeps the library, mode 2 ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/deep_concealment_test_support.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/pc/media_factory.h"
#include "testing/common/log_lines.h"
#include "testing/common/wait_until.h"
#include "testing/dplc_stub/dplc_stub_handle.h"

namespace vela::media::media_factory_call_cases {
namespace {

// The offer with "red/48000/2" moved first on its audio line.
std::string RedFirst(const std::string& sdp) {
  std::smatch red;
  static const std::regex kRed("a=rtpmap:(\\d+) red/48000/2");
  if (!std::regex_search(sdp, red, kRed)) return sdp;
  const std::string pt = red[1];
  static const std::regex kAudio("m=audio (\\d+) ([A-Z/]+)((?: \\d+)+)");
  std::smatch line;
  if (!std::regex_search(sdp, line, kAudio)) return sdp;
  std::string types = std::string(line[3]) + " ";  // each type after a space
  types.erase(types.find(" " + pt + " "), pt.size() + 1);
  types = " " + pt + types.substr(0, types.size() - 1);
  return std::string(line.prefix()) + "m=audio " + std::string(line[1]) + " " + std::string(line[2]) + types +
         std::string(line.suffix());
}

TEST(MediaFactoryCallTest, RedAndTheDeepConcealmentRunAndTheProcessConfigReachesThem) {
  vela::test::DplcStubHandle held(test::kDplcStub);
  ASSERT_NE(held.state(), nullptr);
  GetMvxConfig()->UpdateConfig(R"({"dplcConfigV3":{"enable":true,"enMusicmc":true},)"
                               R"("audioTransportConfig":{"red":true}})");
  GetMvxConfig()->UpdateClientAudioConfig(std::string(R"({"dplcPath":")") + test::kDplcStub + R"("})");
  vela::testing::LineRecorder lines;
  auto caller = MediaFactory::Create();
  auto callee = MediaFactory::Create();
  ASSERT_TRUE(caller && callee);
  EXPECT_EQ(callee->GetAudioNeteqProcessConfig().plc_mode, 0);
  LoopbackCallConfig config;
  config.caller_factory = caller->pc_factory();
  config.callee_factory = callee->pc_factory();
  config.rewrite_offer = RedFirst;
  LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(20000)) << call.error();
  // Three seconds from the first decoded frame: it follows the connection
  // by 0.07-0.95 s under ThreadSanitizer, more beside a loaded suite.
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return held.state()->updates > 0; }, std::chrono::seconds(10)))
      << "no decoded audio reached the library";
  std::this_thread::sleep_for(std::chrono::seconds(3));

  // The statistics name the carried codec (Opus) either way: our encoder's
  // line, and the callee's request, which its channel sends only once RED
  // packets arrived, show RED on the wire.
  const LoopbackStats stats = call.GetStats();
  ASSERT_TRUE(stats.complete);
  EXPECT_GT(stats.audio_bytes_received, 0u);
  EXPECT_GE(lines.Count("audio red encoder for ssrc "), 1u);
  EXPECT_GE(lines.Count("Audio Red Downlink v11 fec number:"), 1u) << "the callee's channel asks for its pattern";
  ASSERT_GE(held.state()->creates, 1);
  EXPECT_GT(held.state()->updates, 200) << "3 s of decoded audio, in 10 ms (" << held.state()->expands
                                         << " expanded)";

  struct Row {
    int plc_mode;
    bool keeps;
  };
  for (const Row& row : {Row{3, true}, Row{2, false}}) {
    SCOPED_TRACE("plc mode " + std::to_string(row.plc_mode));
    const int destroys = held.state()->destroys;
    callee->SetAudioNeteqProcessConfig({row.plc_mode, false, ""});
    EXPECT_EQ(callee->GetAudioNeteqProcessConfig().plc_mode, row.plc_mode);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int updates = held.state()->updates;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (row.keeps) {
      EXPECT_EQ(held.state()->destroys, destroys);
      EXPECT_GT(held.state()->updates - updates, 50);
    } else {
      EXPECT_EQ(held.state()->destroys, destroys + 1) << "the callee's one jitter buffer";
      EXPECT_EQ(held.state()->updates, updates);
    }
  }
  call.Stop();
}

}  // namespace
}  // namespace vela::media::media_factory_call_cases
