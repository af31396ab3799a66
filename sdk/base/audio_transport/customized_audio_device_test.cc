// CustomizedAudioDeviceImpl: deliveries and playout requests reach the
// transport only when started and well formed, in the transport's byte
// convention; the 5 s delivery report on a shortened interval.
#include "sdk/base/audio_transport/customized_audio_device.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "testing/scripted_device_ctl/scripted_device_ctl.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using vela::media::MvxConfig;
using vela::media::testing::LogCapture;

class EngineStandIn : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t spc, size_t bytes, size_t channels,
                                  uint32_t, uint32_t delay, int32_t, uint32_t, bool,
                                  uint32_t&) override {
    ++recorded;
    last_bytes = bytes;
    last_samples = spc * channels;
    last_delay = delay;
    return 0;
  }
  int32_t NeedMorePlayData(size_t spc, size_t, size_t channels, uint32_t, void* samples,
                           size_t& out, int64_t* elapsed, int64_t* ntp) override {
    std::fill_n(static_cast<int16_t*>(samples), spc * channels, int16_t{321});
    out = spc * channels;
    *elapsed = 0;
    *ntp = 0;
    ++played;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
  std::atomic<int> recorded{0}, played{0};
  size_t last_bytes = 0, last_samples = 0;
  uint32_t last_delay = 0;
};

class CustomizedAudioDeviceTest : public ::testing::Test {
 protected:
  CustomizedAudioDeviceTest()
      : transport_(&engine_,
                   rtc::make_ref_counted<PlayoutSourceMixer>(webrtc::AudioMixerImpl::Create()),
                   nullptr),
        device_(nullptr, std::make_shared<MvxConfig>(), 50) {
    device_.RegisterAudioCallback(&transport_);
  }
  EngineStandIn engine_;
  AudioTransportImpl2 transport_;
  CustomizedAudioDeviceImpl device_;
};

TEST_F(CustomizedAudioDeviceTest, DeliveriesNeedAStartAndWellFormedBlocks) {
  std::vector<int16_t> data(7680, 5);
  {
    LogCapture log(rtc::LS_WARNING);
    EXPECT_EQ(device_.DeliverRecordedData(data.data(), 480, 2, 1, 48000, 0), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  ASSERT_EQ(device_.StartCustomCapture(), 0);
  struct Case {
    const char* name;
    bool data;
    unsigned spc, bytes, channels;
    int rate;
    int result;
    size_t bytes_to_engine;
  };
  const Case cases[] = {
      {"mono", true, 160, 2, 1, 16000, 0, 2},
      {"stereo, per channel sample", true, 480, 2, 2, 48000, 0, 4},
      {"stereo, per frame", true, 480, 4, 2, 48000, 0, 4},
      {"44.1 kHz", true, 441, 2, 2, 44100, 0, 4},
      {"20 ms", true, 960, 2, 2, 48000, -1, 0},
      {"3 channels", true, 480, 2, 3, 48000, -1, 0},
      {"bytes 3", true, 480, 3, 2, 48000, -1, 0},
      {"bytes 8", true, 480, 8, 2, 48000, -1, 0},
      {"null", false, 480, 2, 1, 48000, -1, 0},
      {"rate 0", true, 0, 2, 1, 0, -1, 0},
  };
  int delivered = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(rtc::LS_WARNING);
    const int before = engine_.recorded.load();
    EXPECT_EQ(device_.DeliverRecordedData(c.data ? data.data() : nullptr, c.spc, c.bytes,
                                          c.channels, c.rate, 33),
              c.result);
    if (c.result == 0) {
      ++delivered;
      EXPECT_EQ(engine_.recorded.load(), before + 1);
      EXPECT_EQ(engine_.last_bytes, c.bytes_to_engine);
      EXPECT_EQ(engine_.last_delay, 33u);
      EXPECT_EQ(log.Lines().size(), 0u);
    } else {
      EXPECT_EQ(engine_.recorded.load(), before);
      EXPECT_EQ(log.Lines().size(), 1u);
    }
  }
  EXPECT_EQ(device_.delivered_count(), delivered);
  ASSERT_EQ(device_.StopCustomCapture(), 0);
  EXPECT_EQ(device_.DeliverRecordedData(data.data(), 480, 2, 1, 48000, 0), -1);
}

TEST_F(CustomizedAudioDeviceTest, PlayoutRequestsNeedAStartAndALongEnoughBuffer) {
  std::vector<int16_t> out(960, -7);
  EXPECT_EQ(device_.RequestPlayoutData(out.data(), 480, 2, 2, 48000), -1);
  ASSERT_EQ(device_.StartCustomRender(), 0);
  ASSERT_EQ(device_.RequestPlayoutData(out.data(), 480, 2, 2, 48000), 0);
  EXPECT_EQ(out, std::vector<int16_t>(960, 321));
  // A request for less than a 10 ms block would have the engine write past
  // the caller's buffer: refused, nothing written.
  std::vector<int16_t> shorter(100, -7);
  {
    LogCapture log(rtc::LS_WARNING);
    EXPECT_EQ(device_.RequestPlayoutData(shorter.data(), 50, 2, 2, 48000), -1);
    EXPECT_EQ(log.Lines().size(), 1u);
  }
  EXPECT_EQ(shorter, std::vector<int16_t>(100, -7));
  EXPECT_EQ(device_.RequestPlayoutData(nullptr, 480, 2, 2, 48000), -1);
  EXPECT_EQ(engine_.played.load(), 1);
  ASSERT_EQ(device_.StopCustomRender(), 0);
  EXPECT_EQ(device_.RequestPlayoutData(out.data(), 480, 2, 2, 48000), -1);
}

TEST_F(CustomizedAudioDeviceTest, WithoutCallbackDeliveriesAreRefused) {
  CustomizedAudioDeviceImpl device(nullptr, std::make_shared<MvxConfig>());
  ASSERT_EQ(device.StartCustomCapture(), 0);
  std::vector<int16_t> data(480, 1);
  LogCapture log;
  EXPECT_EQ(device.DeliverRecordedData(data.data(), 480, 2, 1, 48000, 0), -1);
  EXPECT_TRUE(log.Contains("audio callback is null"));
}

TEST_F(CustomizedAudioDeviceTest, ReportsDeliveriesPerInterval) {
  LogCapture log;
  ASSERT_EQ(device_.StartCustomCapture(), 0);
  std::vector<int16_t> data(160, 1);
  for (int i = 0; i < 7; ++i) ASSERT_EQ(device_.DeliverRecordedData(data.data(), 160, 2, 1, 16000, 0), 0);
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (!log.Contains("callbacks: 7") && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(log.Contains("callbacks: 7"));
  EXPECT_TRUE(log.Contains("[ExternalREC :"));
  ASSERT_EQ(device_.StopCustomCapture(), 0);
}

// Custom capture holds recording while it runs, so a call's sending stream
// cannot start the microphone beside it; a device control that cannot hold
// has a running recording stopped once instead. Stopping releases a hold.
TEST(CustomizedAudioDeviceHoldTest, CaptureHoldsRecordingOrStopsItOnce) {
  struct Case {
    const char* name;
    int hold_result;
    bool recording;
    std::vector<std::string> at_start;
    std::vector<std::string> at_stop;
  };
  const Case cases[] = {
      {"held", 0, false, {"SetRecordingHold(1)"}, {"SetRecordingHold(0)"}},
      {"held while recording", 0, true, {"SetRecordingHold(1)"}, {"SetRecordingHold(0)"}},
      {"no hold, not recording", -1, false, {"SetRecordingHold(1)", "Recording()"}, {}},
      {"no hold, recording", -1, true, {"SetRecordingHold(1)", "Recording()", "StopRecording()"}, {}},
  };
  const std::vector<std::string> watched = {"SetRecordingHold", "Recording", "StopRecording", "StartRecording"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::ScriptedDeviceCtl ctl;
    ctl.SetResult("SetRecordingHold", c.hold_result);
    ctl.SetRecordingState(c.recording);
    CustomizedAudioDeviceImpl device(&ctl, std::make_shared<MvxConfig>(), 50);
    ASSERT_EQ(device.StartCustomCapture(), CustomizedAudioDeviceImpl::kOk);
    EXPECT_EQ(ctl.CallsOf(watched), c.at_start);
    EXPECT_FALSE(ctl.Recording());
    // A second start keeps the hold it has.
    ctl.ClearCalls();
    ASSERT_EQ(device.StartCustomCapture(), CustomizedAudioDeviceImpl::kOk);
    EXPECT_EQ(ctl.CallsOf({"SetRecordingHold"}).size(), c.hold_result == 0 ? 0u : 1u);
    ctl.ClearCalls();
    ASSERT_EQ(device.StopCustomCapture(), CustomizedAudioDeviceImpl::kOk);
    EXPECT_EQ(ctl.CallsOf(watched), c.at_stop);
    // Released once: a second stop has nothing to release.
    ctl.ClearCalls();
    ASSERT_EQ(device.StopCustomCapture(), CustomizedAudioDeviceImpl::kOk);
    EXPECT_TRUE(ctl.CallsOf({"SetRecordingHold"}).empty());
  }
}

}  // namespace
}  // namespace zuv::base
