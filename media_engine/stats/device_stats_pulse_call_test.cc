// The audio device buffer's figures on a real call over the platform device:
// two dependency factories on 127.0.0.1, both on a private PulseAudio server
// the test starts, the caller recording a half-scale tone from one of its
// microphones (a sine the server itself plays into it, at a sound card's
// pace: a tone fed through pacat from this process starves on a busy
// machine, and the server's resampling rings 6 % past the tone's peak at
// each gap), the callee playing what it receives into one of its sinks.
// Once a second the registries are collected as the conference statistics
// do: 100 recorded and 100 played callbacks a second (± 2), each of one
// 10 ms block.
//
// The samples counted are the device's samples per channel at the device's
// own rate, as the device module hands them over: 10 ms of it, 480 at
// 48 kHz, 441 at 44.1 kHz (not the engine's processing rate). The engine's
// PulseAudio module opens its streams at the server's default rate, which the
// rig leaves at PulseAudio's 44.1 kHz whatever its sinks' rate (the server
// resamples): the expected block is read from the server ("pactl info"), and
// the test runs with sinks at 48 and 44.1 kHz.
//
// The device control starts, stops, holds (for a custom render) and switches
// the callee's device on the module itself, past the engine's forwarding
// module: after each, "audio_device_buffer" is registered exactly while the
// device plays.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "testing/pulse_rig/pulse_rig.h"

namespace vela::media {
namespace device_stats_pulse_call_test {
namespace {

using namespace std::chrono_literals;
using vela::testing::PulseRig;
using zuv::base::testing::StreamCall;

constexpr int kPeriods = 10;

int DeviceIndex(webrtc::AudioDeviceModule* adm, bool playout, const std::string& name) {
  const int16_t count = playout ? adm->PlayoutDevices() : adm->RecordingDevices();
  for (int16_t i = 0; i < count; ++i) {
    char device[webrtc::kAdmMaxDeviceNameSize] = {};
    char guid[webrtc::kAdmMaxGuidSize] = {};
    const int32_t rc = playout ? adm->PlayoutDeviceName(i, device, guid) : adm->RecordingDeviceName(i, device, guid);
    if (rc == 0 && name == device) return i;
  }
  return -1;
}

// The rate of the server's default sample specification, 0 if unknown.
int ServerRate(PulseRig& rig) {
  const std::optional<std::string> info = rig.Pactl({"info"});
  if (!info) return 0;
  const std::string key = "Default Sample Specification:";
  const size_t at = info->find(key);
  if (at == std::string::npos) return 0;
  const size_t end = info->find('\n', at);
  const std::string line = info->substr(at, end == std::string::npos ? std::string::npos : end - at);
  const size_t hz = line.rfind("Hz");
  if (hz == std::string::npos) return 0;
  const size_t start = line.rfind(' ', hz);
  return std::atoi(line.substr(start + 1, hz - start - 1).c_str());
}

struct Row {
  int sink_rate_hz;
};

class DeviceStatsPulseCallTest : public ::testing::TestWithParam<Row> {};

TEST_P(DeviceStatsPulseCallTest, CallbacksAndSamplesAreTheDevicesBlocks) {
  const Row row = GetParam();
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"vela_stats_speaker"},
                              .tone_microphones = {{"vela_stats_mic", 620}},
                              .rate_hz = row.sink_rate_hz},
                             &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  const int device_rate = ServerRate(*rig);
  ASSERT_GT(device_rate, 0);
  const auto block_samples = static_cast<uint32_t>(device_rate / 100);

  StatsCallRig call_rig(AudioDeviceChoice::kPlatform);
  auto& caller = call_rig.caller;
  auto& callee = call_rig.callee;
  ASSERT_TRUE(caller && callee);
  const int mic = DeviceIndex(caller->audio_device(), false, "vela_stats_mic");
  const int speaker = DeviceIndex(callee->audio_device(), true, "vela_stats_speaker");
  ASSERT_GE(mic, 1);
  ASSERT_GE(speaker, 1);
  ASSERT_EQ(caller->audio_device()->SetRecordingDevice(static_cast<uint16_t>(mic)), 0);
  ASSERT_EQ(callee->audio_device()->SetPlayoutDevice(static_cast<uint16_t>(speaker)), 0);
  auto registry = std::make_shared<WebrtcStatistics>();
  auto callee_registry = std::make_shared<WebrtcStatistics>();
  caller->SetStatisticsRegistry(registry);
  callee->SetStatisticsRegistry(callee_registry);
  EXPECT_EQ(registry->SourceCount("audio_device_buffer"), 0u) << "the microphone is not open yet";

  call_rig.AddStream("device-stats-pulse");
  ASSERT_NO_FATAL_FAILURE(call_rig.Connect(StreamCall::Options{}, 15000));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(caller->audio_device()->Recording() && callee->audio_device()->Playing())) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(caller->audio_device()->Recording());
  ASSERT_TRUE(callee->audio_device()->Playing());
  EXPECT_EQ(registry->SourceCount("audio_device_buffer"), 1u);
  EXPECT_EQ(callee_registry->SourceCount("audio_device_buffer"), 1u);

  std::this_thread::sleep_for(1s);  // past the streams' start
  CollectDeviceBlocks(*registry, "rec");
  CollectDeviceBlocks(*callee_registry, "play");
  struct Period {
    DeviceBlocks recorded, played;
  };
  std::vector<Period> periods;
  for (int i = 0; i < kPeriods; ++i) {
    std::this_thread::sleep_for(1s);
    periods.push_back({CollectDeviceBlocks(*registry, "rec"), CollectDeviceBlocks(*callee_registry, "play")});
  }
  // The rate is read over all the periods: each period's count is the
  // device's, and a server that falls behind delivers its late blocks in
  // the next period (103 in one period on a crowded machine), which the sum
  // keeps.
  struct Total {
    uint64_t callbacks = 0;
    int64_t duration_ms = 0;
  } recorded, played;
  for (size_t i = 0; i < periods.size(); ++i) {
    SCOPED_TRACE("period " + std::to_string(i));
    for (auto [b, total] : {std::pair{&periods[i].recorded, &recorded}, std::pair{&periods[i].played, &played}}) {
      ASSERT_TRUE(b->reported);
      ASSERT_GT(b->duration_ms, 0);
      EXPECT_EQ(b->samples, b->callbacks * block_samples);
      total->callbacks += b->callbacks;
      total->duration_ms += b->duration_ms;
    }
    EXPECT_NEAR(periods[i].recorded.level, 16384, 16384 * 0.05);
    EXPECT_GT(periods[i].played.level, 0) << "the callee plays the tone it receives";
  }
  EXPECT_NEAR(recorded.callbacks * 1000.0 / recorded.duration_ms, 100, 2) << "microphone callbacks a second";
  EXPECT_NEAR(played.callbacks * 1000.0 / played.duration_ms, 100, 2) << "speaker callbacks a second";

  call_rig.call.reset();
  EXPECT_EQ(registry->SourceCount("audio_device_buffer"), 0u) << "the call's end closes the microphone";
  EXPECT_EQ(callee_registry->SourceCount("audio_device_buffer"), 0u) << "and the speaker";
  caller->SetStatisticsRegistry(nullptr);
  callee->SetStatisticsRegistry(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Rates, DeviceStatsPulseCallTest, ::testing::Values(Row{48000}, Row{44100}),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return "sinks" + std::to_string(info.param.sink_rate_hz) + "Hz";
                         });

TEST(DeviceStatsPulseControlTest, TheControlsOwnStopsHoldsAndSwitchesMoveTheSource) {
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"vela_ctl_spkA", "vela_ctl_spkB"}, .microphones = {"vela_ctl_mic"}}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  std::string error;
  auto tone = rig->PlayTone("vela_ctl_mic", {.hz = 620, .amplitude = 0.5}, &error);
  ASSERT_TRUE(tone) << error;

  StatsCallRig call_rig(AudioDeviceChoice::kPlatform);
  ASSERT_TRUE(call_rig.caller && call_rig.callee);
  webrtc::AudioDeviceModule* device = call_rig.callee->audio_device();
  const int mic = DeviceIndex(call_rig.caller->audio_device(), false, "vela_ctl_mic");
  ASSERT_GE(mic, 1);
  ASSERT_EQ(call_rig.caller->audio_device()->SetRecordingDevice(static_cast<uint16_t>(mic)), 0);
  auto registry = std::make_shared<WebrtcStatistics>();
  call_rig.callee->SetStatisticsRegistry(registry);
  // The callee's device control, over its factory (which the rig owns).
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory(call_rig.callee.get(),
                                                                      [](zuv::base::PeerConnectionDependencyFactory*) {});
  auto config = std::make_shared<MvxConfig>();
  config->UpdateGrayConfig("audio_device_optimize", true);
  config->UpdateGrayConfig("enable_optimize_audio_device", true);
  std::shared_ptr<zuv::base::DeviceCtlImpl> ctl =
      zuv::base::DeviceCtlImpl::CreateWithParts(config, zuv::base::DeviceCtlImpl::PartsOf(factory));
  ASSERT_EQ(ctl->Init(), 0);
  ASSERT_EQ(ctl->SetPlayoutDevice(std::string("vela_ctl_spkA")), 0);

  call_rig.AddStream("device-ctl-stats");
  ASSERT_NO_FATAL_FAILURE(call_rig.Connect(StreamCall::Options{}, 15000));
  for (int i = 0; i < 250 && !device->Playing(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(device->Playing());
  ASSERT_FALSE(device->Recording()) << "the callee sends nothing: only its playout counts";
  ASSERT_EQ(ctl->StartAudioPlayout(), 0);  // the application's, so that a switch restarts it
  ASSERT_EQ(registry->SourceCount("audio_device_buffer"), 1u);

  // The sink that goes, loaded last: its index is the last listed, and once
  // its module is unloaded that index names no sink.
  const std::optional<uint32_t> gone_module = rig->LoadNullSink("vela_ctl_gone");
  ASSERT_TRUE(gone_module);
  const int gone = DeviceIndex(device, true, "vela_ctl_gone");
  ASSERT_EQ(gone, device->PlayoutDevices() - 1);

  struct Step {
    const char* name;
    std::function<int32_t()> run;
    bool plays;
  };
  const std::vector<Step> steps = {
      {"hold", [&] { return ctl->SetPlayoutHold(true); }, false},
      {"start while held", [&] { return ctl->StartPlayout(); }, false},
      {"release", [&] { return ctl->SetPlayoutHold(false); }, true},
      {"stop", [&] { return ctl->StopPlayout(); }, false},
      // A stop leaves the device uninitialised.
      {"start", [&] { return ctl->InitPlayout() == 0 ? ctl->StartPlayout() : -1; }, true},
      {"switch", [&] { return ctl->SetPlayoutDevice(std::string("vela_ctl_spkB")); }, true},
      {"switch to a gone sink",
       [&] {
         EXPECT_TRUE(rig->UnloadModule(*gone_module));
         // Fails: its index names no sink now.
         return ctl->SetPlayoutDeviceInternal(static_cast<uint16_t>(gone)) == 0 ? -1 : 0;
       },
       false},
      {"switch back", [&] { return ctl->SetPlayoutDevice(std::string("vela_ctl_spkA")); }, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    EXPECT_EQ(step.run(), 0);
    EXPECT_EQ(device->Playing(), step.plays);
    EXPECT_EQ(registry->SourceCount("audio_device_buffer"), step.plays ? 1u : 0u);
  }
  // Playing again: the source counts the device's blocks.
  std::this_thread::sleep_for(1s);
  CollectDeviceBlocks(*registry, "play");
  std::this_thread::sleep_for(1s);
  const DeviceBlocks played = CollectDeviceBlocks(*registry, "play");
  ASSERT_TRUE(played.reported);
  EXPECT_GT(played.callbacks, 80u);

  ctl->StopAudioPlayout();
  ctl->Uninit();
  ctl.reset();
  call_rig.call.reset();
  call_rig.callee->SetStatisticsRegistry(nullptr);
}

}  // namespace
}  // namespace device_stats_pulse_call_test
}  // namespace vela::media
