// The passthroughs of real engines made by VRTC_CreateEngine: each engine's
// audio processing switches reach a configuration of its own (made once per
// engine, also for an engine made after another was destroyed, and handed
// back with the engine), and the factory's utilities answer through the
// interface.
#include <gtest/gtest.h>

#include <pthread.h>

#include <string>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_private.h"
#include "sdk/base/factory/zuv_factory.h"
#include "sdk/base/runtime/sdk_utils.h"
#include "src/engine/engine_impl.h"
#include "src/private/rtc_private_interface_impl.h"
#include "src/video/engine_video_track_manager.h"
#include "testing/common/log_lines.h"

namespace vela::rtc::priv::passthrough_test {
namespace {

// The configuration address a factory log line names after
// "audio_process_cfg:".
std::string ConfigOf(const std::string& line) {
  const size_t at = line.find("audio_process_cfg:");
  return at == std::string::npos ? std::string() : line.substr(at + 18);
}

TEST(PrivatePassthroughEngineTest, EachEngineAppliesItsAudioProcessingSwitches) {
  vela::testing::LineRecorder log;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    RtcEngine* engine = VRTC_CreateEngine(nullptr);
    ASSERT_NE(engine, nullptr);
    RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
    ASSERT_NE(priv, nullptr);
    const size_t created = log.Count("CreateAudioProcessingConfig g_bMultiInst:");
    const std::string on = "echo cancellation: " + std::to_string(round == 0 ? 1 : 0);
    const size_t switched = log.Count(on);
    priv->EnableEchoCancellation(round == 0);
    priv->EnableHowling(true);
    EXPECT_FALSE(priv->QueryAudioProcessingState());
    // One configuration of the interface's own, made at its first use.
    ASSERT_EQ(log.Count("CreateAudioProcessingConfig g_bMultiInst:"), created + 1);
    const std::string config = ConfigOf(log.Matching("CreateAudioProcessingConfig g_bMultiInst:").back());
    ASSERT_FALSE(config.empty());
    ASSERT_EQ(log.Count(on), switched + 1);
    EXPECT_NE(log.Matching(on).back().find(config), std::string::npos) << log.Matching(on).back();
    VRTC_DestroyEngine(engine);
    bool handed_back = false;
    for (const std::string& line : log.Matching("DestroyAudioProcessingConfig audio_process_cfg:"))
      handed_back = handed_back || ConfigOf(line) == config;
    EXPECT_TRUE(handed_back) << config;
  }
  EXPECT_GE(log.Count("howling deprecated"), 2u);
}

TEST(PrivatePassthroughEngineTest, UtilitiesOfTheFactoryAnswer) {
  RtcEngine* engine = VRTC_CreateEngine(nullptr);
  ASSERT_NE(engine, nullptr);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
  ASSERT_NE(priv, nullptr);
  EXPECT_EQ(priv->QueryUtilityValue(3), 0);
  EXPECT_EQ(priv->QueryUtilityState(), 0);
  EXPECT_EQ(priv->SetUtilityValue(3), 0);

  struct Calls {
    int count = 0;
    pthread_t thread{};
    int32_t cores = 0;
    bool texts_set = true;
  } calls;
  ASSERT_EQ(priv->GetHardwareInfo(
                [](void* data, const HardwareInfoView* view) {
                  auto* c = static_cast<Calls*>(data);
                  ++c->count;
                  c->thread = pthread_self();
                  c->cores = view->cpu_first;
                  for (const char* t : view->device_texts) c->texts_set = c->texts_set && t != nullptr;
                  for (const char* t : view->further_texts) c->texts_set = c->texts_set && t && *t == '\0';
                },
                &calls),
            0);
  EXPECT_EQ(calls.count, 1);
  EXPECT_TRUE(pthread_equal(calls.thread, pthread_self()));
  EXPECT_TRUE(calls.texts_set);
  EXPECT_EQ(priv->GetHardwareInfo(nullptr, nullptr), -1);

  // The utilities' record, field by field: CPU figures, the CPU high
  // threshold, process and system memory (negative as 0), the total memory.
  const PerformanceInfo perf = priv->GetPerformanceInfos();
  auto factory = static_cast<RtcPrivateInterfaceImpl*>(priv)->engine()->GetZuvFactory();
  ASSERT_NE(factory, nullptr);
  const zuv::base::PerformanceInfos direct = factory->GetUtils()->GetPerformanceInfos();
  EXPECT_GE(perf.process_cpu_usage, 0);
  EXPECT_GE(perf.system_cpu_usage, 0);
  EXPECT_EQ(perf.third_measurement, direct.cpu_high_threshold);
  EXPECT_EQ(perf.first_memory > 0, direct.process_memory > 0);
  EXPECT_EQ(perf.second_memory > 0, direct.system_memory > 0);
  // The total memory, which nothing supplies on Linux.
  EXPECT_EQ(static_cast<uint64_t>(perf.performance_level), direct.total_memory);
  EXPECT_EQ(direct.total_memory, 0u);
  VRTC_DestroyEngine(engine);
}

// The engine's screen source control is one object whose source moves
// track 2: a window or the desktop with the id given, as the video track
// manager records it.
TEST(PrivatePassthroughEngineTest, ScreenSourceControlMovesTrackTwo) {
  RtcEngine* engine = VRTC_CreateEngine(nullptr);
  ASSERT_NE(engine, nullptr);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
  ASSERT_NE(priv, nullptr);
  RtcEngineImpl* impl = static_cast<RtcPrivateInterfaceImpl*>(priv)->engine();
  ASSERT_NE(impl, nullptr);
  auto video = impl->video_features();
  ASSERT_NE(video, nullptr);
  std::shared_ptr<RtcEngineVideoTrackManagerImpl> manager = video->VideoTrackManager();
  ASSERT_NE(manager, nullptr);
  ScreenSourceControl* control = priv->GetScreenSourceControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(priv->GetScreenSourceControl(), control);
  struct Row {
    int32_t kind;
    uint64_t id;
    const char* device_id;
    int32_t device_type;  // 2 desktop, 3 window
  };
  for (const Row& row : {Row{1, 12345, "12345", 3}, Row{0, 7, "7", 2}}) {
    SCOPED_TRACE(row.device_id);
    control->SetScreenSource(row.kind, row.id);
    EXPECT_EQ(manager->GetCaptureDeviceId(2), row.device_id);
    EXPECT_EQ(manager->GetCaptureDeviceType(2), row.device_type);
  }
  EXPECT_EQ(control->SetFirstFlag(false), 0);
  EXPECT_EQ(control->Reserved5(), -1);
  manager.reset();
  video.reset();
  VRTC_DestroyEngine(engine);
}

}  // namespace
}  // namespace vela::rtc::priv::passthrough_test
