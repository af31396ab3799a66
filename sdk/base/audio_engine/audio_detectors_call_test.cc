// The processing module's detectors in a call between two dependency
// factories on a private PulseAudio server: the caller's microphone gets
// silence, then recorded speech (espeak-ng, the media_aec4_signals
// fixture), then silence again; the events its module raises are read from
// the statistics registry the caller's factory was given, through the
// registry's event observer, where the conference client takes them.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "sdk/base/audio_engine/audio_call_test_util.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "testing/audio_files/speech_signals.h"
#include "testing/common/log_lines.h"
#include "testing/pulse_rig/pulse_rig.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vela::media::MvxConfig;
using vela::testing::PulseRig;

// Every item reported through the registry, with when it came.
class EventLog : public vela::media::StatsEventObserver {
 public:
  struct Entry {
    vela::media::StatsItem item;
    Clock::time_point at;
  };
  void OnMvxEvent(const vela::media::StatsItem& item) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({item, Clock::now()});
  }
  // The items of the module "audio_processing".
  std::vector<Entry> Processing() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> out;
    for (const Entry& e : entries_)
      if (e.item.module == "audio_processing") out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST(AudioDetectorsCallTest, SpeechThenSilenceGiveVoicePresenceThenMicLevelLow) {
  const vela::testing::Signal recorded = vela::testing::ReadWavSignal(VELA_AEC4_SIGNALS_DIR "/near_48000.wav");
  ASSERT_GT(recorded.size(), 48000u * 4);
  auto speech = std::make_shared<std::vector<int16_t>>();
  for (size_t i = 0; i < 48000u * 4; ++i)
    speech->push_back(static_cast<int16_t>(std::lround(std::clamp(recorded[i], -32768.0f, 32767.0f))));

  std::string why;
  auto rig = PulseRig::Start({.sinks = {"vela_vd_speaker_a", "vela_vd_speaker_b"},
                              .microphones = {"vela_vd_mic_a", "vela_vd_mic_b"}},
                             &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;

  // The caller runs with the built-in settings' oryx VAD and asks for both
  // music detectors (the report's takes precedence); the report waits
  // 100 frames after its warm-up instead of 500, so that the call is short.
  auto caller_config = std::make_shared<MvxConfig>();
  caller_config->UpdateGrayConfig("audio_oryx_vad", true);
  caller_config->UpdateGrayConfig("enable_music_report", true);
  caller_config->UpdateGrayConfig("enable_qrv_music_detection", true);
  caller_config->UpdateConfig(R"({"vpConfig":{"resv":100}})");
  auto callee_config = std::make_shared<MvxConfig>();
  vela::testing::LineRecorder lines;
  auto caller = testing::MakePlatformAudioFactory(caller_config);
  auto callee = testing::MakePlatformAudioFactory(callee_config);
  ASSERT_TRUE(caller && callee);
  ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*caller, "vela_vd_mic_a", "vela_vd_speaker_a"));
  ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*callee, "vela_vd_mic_b", "vela_vd_speaker_b"));
  EventLog events;
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  registry->SetEventObserver(&events);
  caller->SetStatisticsRegistry(registry);
  AudioProcessingConfigImpl processing(caller_config, caller);
  processing.EnableVadReport(true);
  processing.EnableMusicDetection(true);

  std::unique_ptr<vela::media::LoopbackCall> call;
  ASSERT_NO_FATAL_FAILURE(testing::StartAudioCall(*caller, *callee, call));
  // Silence through the report's warm-up (255 frames) and its hold.
  std::this_thread::sleep_for(3500ms);
  std::string error;
  auto talker = rig->PlayTone("vela_vd_mic_a", {.amplitude = 0.5, .samples = speech}, &error);
  ASSERT_TRUE(talker) << error;
  const Clock::time_point onset = Clock::now();
  std::this_thread::sleep_for(4000ms);
  talker->Stop();
  const Clock::time_point silence = Clock::now();
  std::this_thread::sleep_for(3000ms);
  const Clock::time_point end = Clock::now();
  call->Stop();

  const std::vector<EventLog::Entry> raised = events.Processing();
  std::vector<EventLog::Entry> presence, low;
  for (const EventLog::Entry& e : raised) {
    EXPECT_EQ(e.item.type, 1);
    EXPECT_EQ(e.item.extra, "");
    std::cout << "event " << e.item.code << " \"" << e.item.name << "\" at " << Seconds(e.at - onset)
              << " s from the speech's onset\n";
    if (e.item.code == 18013) {
      EXPECT_EQ(e.item.name, "detected voice presence");
      presence.push_back(e);
    } else if (e.item.code == 18021) {
      EXPECT_EQ(e.item.name, "mic level low");
      low.push_back(e);
    } else {
      ADD_FAILURE() << "unexpected event " << e.item.code << " \"" << e.item.name << "\"";
    }
  }
  // One presence report, while the speech plays; the microphone's low level
  // once it is silent again.
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_GT(presence[0].at, onset);
  EXPECT_LT(presence[0].at, silence);
  EXPECT_TRUE(std::any_of(low.begin(), low.end(),
                          [&](const EventLog::Entry& e) { return e.at > silence && e.at < end; }))
      << low.size() << " mic level low reports, none in the trailing silence";

  // The detectors the settings select were made: the oryx VAD, initialised
  // at the split rate, and the music detector over the outside library,
  // which without it raised nothing (no event above).
  EXPECT_GE(lines.Count("oryx vad Initialize succeed. sample_rate: 16000"), 1u);
  EXPECT_GE(lines.Count("start music detect initialize"), 1u);

  caller->SetStatisticsRegistry(nullptr);
  registry->SetEventObserver(nullptr);
}

}  // namespace
}  // namespace zuv::base
