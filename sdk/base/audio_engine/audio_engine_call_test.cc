// The audio engine, the processing configuration and the level sink on a
// call between two dependency factories whose platform devices run against a
// private PulseAudio server: the caller's microphone carries a half-scale
// tone (a sine the server itself plays into it, at a sound card's pace), the
// far end's speaker is recorded from its monitor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cmath>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/pc/loopback_call.h"
#include "modules/audio_device/include/audio_device.h"
#include "sdk/base/audio_engine/audio_engine_impl.h"
#include "sdk/base/factory/audio_level_sink.h"
#include "sdk/base/audio_engine/audio_call_test_util.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/common/log_lines.h"
#include "testing/common/process_counts.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace zuv::base {
namespace {

using namespace std::chrono_literals;
using vela::media::AudioDeviceChoice;
using vela::media::MvxConfig;
using vela::testing::PulseRig;

constexpr double kToneHz = 620;

double Db(double ratio) { return 20 * std::log10(ratio); }

class AudioEngineCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    rig_ = PulseRig::Start({.sinks = {"vela_ae_speaker_a", "vela_ae_speaker_b"},
                            .microphones = {"vela_ae_mic_b"},
                            .tone_microphones = {{"vela_ae_mic_a", static_cast<int>(kToneHz)}}},
                           &why);
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why;

    caller_config_ = std::make_shared<MvxConfig>();
    callee_config_ = std::make_shared<MvxConfig>();
    // The signal-volume law applies (the engine's default settings switch it
    // on; a bare configuration has it off).
    for (const auto& config : {caller_config_, callee_config_})
      config->ChangeArcRTCAudioConfig([](vela::media::ArcRTCAudioConfig& c) { c.enableGeneralAudioOpt = true; });
    caller_ = testing::MakePlatformAudioFactory(caller_config_);
    callee_ = testing::MakePlatformAudioFactory(callee_config_);
    ASSERT_TRUE(caller_ && callee_);
    ASSERT_TRUE(caller_->audio_processing_control() && callee_->audio_processing_control());
    ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*caller_, "vela_ae_mic_a", "vela_ae_speaker_a"));
    ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*callee_, "vela_ae_mic_b", "vela_ae_speaker_b"));
    // Music mode on the sending side: no noise suppression, gain control or
    // high-pass filter working on the tone.
    AudioProcessingConfigImpl(caller_config_, caller_).EnableMusicMode(true);
  }

  void StartCall() { testing::StartAudioCall(*caller_, *callee_, call_); }

  // The last half second of a second's recording of the far end's speaker,
  // after a change has settled.
  std::vector<int16_t> FarEndTail() {
    std::this_thread::sleep_for(400ms);
    std::vector<int16_t> tail = testing::HearSink(*rig_, "vela_ae_speaker_b");
    peak_ = 0;
    for (int16_t sample : tail) peak_ = std::max(peak_, std::abs(int{sample}));
    return tail;
  }

  // RMS of the far end's tail and the tone found in it.
  vela::testing::ToneReading FarEnd() {
    const std::vector<int16_t> tail = FarEndTail();
    if (tail.empty()) return {};
    return vela::testing::FindDominantTone(tail, 48000);
  }

  void TearDown() override {
    if (call_) call_->Stop();
    call_.reset();
    caller_.reset();
    callee_.reset();
    rig_.reset();
  }

  std::unique_ptr<PulseRig> rig_;
  std::shared_ptr<MvxConfig> caller_config_;
  std::shared_ptr<MvxConfig> callee_config_;
  std::shared_ptr<PeerConnectionDependencyFactory> caller_;
  std::shared_ptr<PeerConnectionDependencyFactory> callee_;
  std::unique_ptr<vela::media::LoopbackCall> call_;
  int peak_ = 0;  // largest magnitude of the latest FarEnd reading
};

TEST_F(AudioEngineCallTest, SignalVolumesRenderMuteAndBitrate) {
  ASSERT_NO_FATAL_FAILURE(StartCall());
  AudioEngineImpl sender(caller_config_, caller_);
  AudioEngineImpl receiver(callee_config_, callee_);

  const auto base = FarEnd();
  ASSERT_NEAR(base.frequency_hz, kToneHz, 3);
  ASSERT_GT(base.rms, 0.1);

  ASSERT_EQ(sender.SetRecordingSignalVolume(50), 0);
  const auto half = FarEnd();
  EXPECT_NEAR(Db(half.rms / base.rms), -21.5, 1.0) << base.rms << " -> " << half.rms;
  ASSERT_EQ(sender.SetRecordingSignalVolume(100), 0);

  ASSERT_EQ(receiver.SetPlayoutSignalVolume(0), 0);
  EXPECT_LT(FarEnd().rms, 0.001);
  ASSERT_EQ(receiver.SetPlayoutSignalVolume(200), 0);
  // 1.95 x the half-scale tone stays below full scale. A playout underflow
  // of a loaded machine puts a gap in one reading ("Playout underflow": a
  // tone share of 0.46 once on two cores), so the cleanest of three
  // readings counts.
  vela::testing::ToneReading loud;
  for (int reading = 0; reading < 3 && loud.tone_share <= 0.8; ++reading) {
    const auto next = FarEnd();
    if (next.tone_share > loud.tone_share) loud = next;
  }
  EXPECT_NEAR(Db(loud.rms / base.rms), 5.8, 1.0) << base.rms << " -> " << loud.rms;
  EXPECT_GT(loud.tone_share, 0.8);
  EXPECT_NEAR(loud.frequency_hz, kToneHz, 3);

  // Refused values change nothing.
  EXPECT_EQ(receiver.SetPlayoutSignalVolume(201), -1);
  EXPECT_EQ(receiver.SetPlayoutSignalVolume(-1), -1);
  EXPECT_EQ(sender.SetRecordingSignalVolume(201), -1);
  EXPECT_EQ(sender.SetRecordingSignalVolume(-1), -1);
  EXPECT_NEAR(Db(FarEnd().rms / base.rms), 5.8, 1.0);

  ASSERT_EQ(receiver.SetPlayoutSignalVolume(100), 0);
  AudioProcessingConfigImpl far_config(callee_config_, callee_);
  far_config.EnableRenderMute(true);
  EXPECT_LT(FarEnd().rms, 0.001);
  far_config.EnableRenderMute(false);
  EXPECT_NEAR(Db(FarEnd().rms / base.rms), 0, 1.0);

  // The maximum encode bitrate is stored with the codec setting on, and what
  // arrives stays under it.
  caller_config_->ChangeArcRTCAudioConfig([](vela::media::ArcRTCAudioConfig& c) { c.enableAudioCodecSetting = true; });
  sender.SetMaxEncodeBitrate(128000);
  sender.SetMaxEncodeBitrate(128001);
  const int32_t maximum = caller_config_->GetArcRTCAudioConfig().audio_max_encode_bitrate_bps;
  EXPECT_EQ(maximum, 128000);
  const auto first = call_->GetStats();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto second = call_->GetStats();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_TRUE(first.complete && second.complete);
  const double bps = static_cast<double>(second.audio_bytes_received - first.audio_bytes_received) * 8 / seconds;
  EXPECT_GT(bps, 0);
  EXPECT_LT(bps, maximum);
  std::cout << "far end: recording 50 " << Db(half.rms / base.rms) << " dB, playout 200 "
            << Db(loud.rms / base.rms) << " dB, received " << bps << " bps\n";
}

// The tone as the far end plays it: its amplitude in the 20 ms windows of
// the far end's tail that carry it (the tone holds 90 % of their power), the
// median of them. A far end on a loaded machine now and then conceals a late
// packet or underflows its playout, which takes a window's level down (or
// out) without telling what the tone it plays is.
struct FarEndTone {
  double amplitude = 0;
  size_t windows = 0, carrying = 0;
  double rms = 0;  // of the whole tail
};

FarEndTone ToneWhereItPlays(std::span<const int16_t> tail) {
  constexpr size_t kWindow = 960;
  FarEndTone out;
  out.rms = vela::testing::RmsLevel(tail);
  std::vector<double> amplitudes;
  for (size_t at = 0; at + kWindow <= tail.size(); at += kWindow) {
    const auto window = tail.subspan(at, kWindow);
    ++out.windows;
    const vela::testing::ToneReading reading = vela::testing::FindDominantTone(window, 48000);
    if (reading.tone_share < 0.9 || std::abs(reading.frequency_hz - kToneHz) > 10) continue;
    amplitudes.push_back(vela::testing::ToneAmplitudeNear(window, 48000, kToneHz));
  }
  out.carrying = amplitudes.size();
  if (amplitudes.empty()) return out;
  std::nth_element(amplitudes.begin(), amplitudes.begin() + amplitudes.size() / 2, amplitudes.end());
  out.amplitude = amplitudes[amplitudes.size() / 2];
  return out;
}

TEST_F(AudioEngineCallTest, LevelSinksReadTheToneAndLeaveTheFarEndAlone) {
  SdkThread::Init();
  auto holder = std::make_shared<ConfigHolder>(caller_config_);
  auto parameters = std::make_shared<CustomizedStreamParameters>();
  parameters->audio_enabled = true;
  auto stream = LocalStreamImpl::Create(parameters, static_cast<EngineVideoCapturer*>(nullptr), caller_, holder);
  ASSERT_TRUE(stream);
  ASSERT_EQ(caller_->capture_stage()->consumer_count(), 1u) << "the stream's sink is on the factory's stage";

  ASSERT_NO_FATAL_FAILURE(StartCall());
  const FarEndTone with_stream_sink = ToneWhereItPlays(FarEndTail());
  // Peak of the half-scale tone: 50, or 49 where the tone's generator
  // rounds its peak down.
  EXPECT_NEAR(stream->GetAudioLevel(), 50, 1);

  AudioLevelSink second;
  caller_->capture_stage()->AddLevelSink(&second);
  const FarEndTone with_two = ToneWhereItPlays(FarEndTail());
  EXPECT_NEAR(second.TakeLevel(), 50, 1);
  caller_->capture_stage()->RemoveLevelSink(&second);

  SdkThread::Invoke(RTC_FROM_HERE, [&] { stream->Close(); });
  EXPECT_EQ(caller_->capture_stage()->consumer_count(), 0u);
  stream->GetAudioLevel();  // the last block before Close
  const std::vector<int16_t> without_tail = FarEndTail();
  const FarEndTone without = ToneWhereItPlays(without_tail);
  EXPECT_EQ(stream->GetAudioLevel(), 0) << "no block reaches the stream after Close";
  std::cout << "far end tone (windows carrying it; tail rms): stream sink " << with_stream_sink.amplitude << " ("
            << with_stream_sink.carrying << "/" << with_stream_sink.windows << "; " << with_stream_sink.rms
            << "), two sinks " << with_two.amplitude << " (" << with_two.carrying << "/" << with_two.windows << "; "
            << with_two.rms << "), none " << without.amplitude << " (" << without.carrying << "/" << without.windows
            << "; " << without.rms << ")\n";
  for (const FarEndTone* tone : {&with_stream_sink, &with_two, &without}) {
    EXPECT_GE(tone->carrying * 2, tone->windows) << "the far end plays the tone most of the time";
  }
  ASSERT_GT(without.amplitude, 0);
  EXPECT_NEAR(Db(with_stream_sink.amplitude / without.amplitude), 0, 0.5);
  EXPECT_NEAR(Db(with_two.amplitude / without.amplitude), 0, 0.5);
  EXPECT_NEAR(vela::testing::FindDominantTone(without_tail, 48000).frequency_hz, kToneHz, 3);
  stream.reset();
  call_->Stop();
  call_.reset();
  SdkThread::Uninit();
}

// Two calls between two dependency factories, A's audio to B and B's to A.
// A's microphone carries the tone; B's speaker plays into B's microphone
// through the server's loopback (60 ms) or a room (the rig's echo path), so
// all B sends back is the echo, which A's speaker plays. Each row is a "ver"
// of B's echo control, the tone A sends and an echo path.
struct EchoCallCase {
  const char* name;
  int ver;
  const char* created;      // logged
  const char* not_created;  // never logged
  int tone_hz;
  // Peak of the white noise under A's tone (0: the steady tone alone).
  double noise;
  // The echoed tone at least 20 dB lower with echo control on (else only
  // the canceller's delay is checked). The release's AEC3 does not adapt
  // its linear filter while a bin of its spectrum (128 points at 16 kHz,
  // 125 Hz apart) stands over three times above both neighbours for more
  // than 10 blocks, and later takes the filter that never converged for an
  // echo-free path (its transparent mode: the capture passes unchanged). A
  // tone near a bin's centre (620 Hz: bin 4.96) is such a far end: with
  // white noise 16 dB under it AEC3 leaves its echo as it was (0.5-0.8 dB
  // louder here; offline, on the far end it saw here through a pure delay,
  // 0.0 dB removed, at 600 Hz too), alone 0-15 dB down. Half a bin off
  // (562 Hz, the same noise under it) it removes 36-42 dB offline and over
  // 60 dB here.
  bool removes_echo;
  // The rig's echo path with this room (delay 0: the server's loopback).
  vela::testing::EchoPathSpec room = {.delay = std::chrono::milliseconds(0)};
  bool b_noise_suppression = true;
  // How much lower the echoed tone must be with echo control on.
  double reduction_db = 20;
  // The tone's share is measured (as with noise under it) rather than the
  // whole level.
  bool tone_share = false;
  // How long the call goes on after the judged windows (VELA_ECHO_HOLD_SECONDS
  // overrides it), its live heap read every 5 s: what it holds 10 s on is
  // what it still holds at the end, and the echo stays down.
  std::chrono::seconds held{0};
};

std::chrono::seconds HoldOf(const EchoCallCase& c) {
  if (c.held.count() == 0) return c.held;
  const char* text = std::getenv("VELA_ECHO_HOLD_SECONDS");
  return text && std::atoi(text) > 0 ? std::chrono::seconds(std::atoi(text)) : c.held;
}

void PrintTo(const EchoCallCase& c, std::ostream* out) { *out << c.name; }

class AudioEchoCallTest : public ::testing::TestWithParam<EchoCallCase> {};

TEST_P(AudioEchoCallTest, EchoControlRemovesTheEchoSentBack) {
  const EchoCallCase& c = GetParam();
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"vela_ec_speaker_a", "vela_ec_speaker_b"},
                              .microphones = {"vela_ec_mic_b"},
                              .tone_microphones = {{"vela_ec_mic_a", c.tone_hz}}},
                             &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  std::unique_ptr<vela::testing::EchoPath> room;
  if (c.room.delay.count() > 0) {
    room = rig->StartEchoPath("vela_ec_speaker_b.monitor", "vela_ec_mic_b", c.room, &why);
    ASSERT_TRUE(room) << why;
  } else {
    ASSERT_TRUE(rig->Pactl({"load-module", "module-loopback", "source=vela_ec_speaker_b.monitor",
                            "sink=vela_ec_mic_b_feed", "latency_msec=60"}));
  }
  std::unique_ptr<vela::testing::TonePlayer> noise;
  if (c.noise > 0) {
    noise = rig->PlayTone("vela_ec_mic_a", {.amplitude = 0, .noise = c.noise}, &why);
    ASSERT_TRUE(noise) << why;
  }
  auto lines = std::make_unique<vela::testing::LineRecorder>();
  const std::string ver = R"({"qrvAecConfigV2":{"ver":)" + std::to_string(c.ver) + "}}";
  auto a_config = std::make_shared<MvxConfig>(), b_config = std::make_shared<MvxConfig>();
  a_config->UpdateConfig(ver);
  b_config->UpdateConfig(ver);
  auto a = testing::MakePlatformAudioFactory(a_config);
  auto b = testing::MakePlatformAudioFactory(b_config);
  ASSERT_TRUE(a && b);
  ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*a, "vela_ec_mic_a", "vela_ec_speaker_a"));
  ASSERT_NO_FATAL_FAILURE(testing::RouteSide(*b, "vela_ec_mic_b", "vela_ec_speaker_b"));
  std::unique_ptr<vela::media::LoopbackCall> to_b, to_a;
  ASSERT_NO_FATAL_FAILURE(testing::StartAudioCall(*a, *b, to_b));
  ASSERT_NO_FATAL_FAILURE(testing::StartAudioCall(*b, *a, to_a));
  if (!c.b_noise_suppression) {
    AudioProcessingControlConfig ns;  // off
    b->audio_processing_control()->UpdateAudioProcessingControlConfig(kControlNs, ns);
    webrtc::AudioProcessing::Config config;
    ASSERT_TRUE(b->audio_processing_control()->GetAudioConfig(&config));
    ASSERT_FALSE(config.noise_suppression.enabled);
  }
  // A's tone in what A's speaker plays: all of it for the steady tone, the
  // tone's frequency alone when the echo carries the noise too (or the row
  // asks for it).
  const auto echo_level = [&] {
    std::this_thread::sleep_for(1500ms);
    const std::vector<int16_t> heard = testing::HearToneOnSink(*rig, "vela_ec_speaker_a", c.tone_hz);
    return c.noise > 0 || c.tone_share ? vela::testing::ToneAmplitudeNear(heard, 48000, c.tone_hz) / std::sqrt(2.0)
                                       : vela::testing::RmsLevel(heard);
  };
  const double off = echo_level();
  AudioProcessingControlConfig aec;
  aec.aec = true;
  b->audio_processing_control()->UpdateAudioProcessingControlConfig(kControlAec, aec);
  // The switch reaches A's speaker after the loop's latency (B's capture,
  // the call, A's playout and the server's buffers), which grows on a loaded
  // machine: the first window of the four after it that reads the echo
  // down by the row's figure, and the one after that, must both.
  // B's canceller's delay after each window: its alignment less the render
  // blocks it holds at that moment, which grow while its capture falls
  // behind the playout on a loaded machine (beside the whole suite one
  // reading of 0 ms where the canceller had aligned 216 ms).
  std::vector<int> delays;
  const auto read_delay = [&] {
    delays.push_back(b->audio_processing_control()->apm()->GetStatistics().delay_ms.value_or(-1));
  };
  double on = echo_level();
  read_delay();
  int windows = 1;
  while (Db(on / off) > -c.reduction_db && windows < 4) {
    on = echo_level();
    read_delay();
    ++windows;
  }
  const double later = echo_level();
  read_delay();
  const webrtc::AudioProcessingStats stats = b->audio_processing_control()->apm()->GetStatistics();
  std::string delay_readings;
  for (int d : delays) delay_readings += " " + std::to_string(d);
  std::cout << "ver " << c.ver << ", " << c.tone_hz << " Hz, echoed tone at A: " << off << " off, " << on
            << " on in window " << windows << " of 1.5 s (" << Db(on / off) << " dB), " << later << " 1.5 s later (" << Db(later / off)
            << " dB); B's canceller: delay" << delay_readings << " ms after each window, ERL "
            << stats.echo_return_loss.value_or(0) << " dB, ERLE " << stats.echo_return_loss_enhancement.value_or(0)
            << " dB\n";
  EXPECT_GT(off, 0.1) << "the echo reaches A";
  if (room) {
    EXPECT_TRUE(room->running()) << "the room carried the echo throughout";
  }
  if (c.removes_echo) {
    EXPECT_LE(Db(on / off), -c.reduction_db);
    EXPECT_LE(Db(later / off), -c.reduction_db);
  }
  if (c.ver != 4) {
    // The far end reaches the canceller and it finds the echo: the loopback's
    // 60 ms and the server's buffers (the noise under the tone makes the
    // delay unambiguous).
    EXPECT_TRUE(std::any_of(delays.begin(), delays.end(), [](int d) { return d >= 40 && d <= 300; }))
        << "B's canceller's delay after each window:" << delay_readings << " ms";
  }
  EXPECT_GE(lines->Count(c.created), 1u);
  EXPECT_EQ(lines->Count(c.not_created), 0u);
  lines.reset();  // it keeps every line logged: a growth of its own
  if (const std::chrono::seconds held = HoldOf(c); held.count() > 0) {
    // Allocations a call makes and frees come and go within seconds (jitter
    // buffers, the rig's blocks): the base is the lowest of the first three
    // readings from 10 s on, the end the lowest of the last three.
    std::vector<size_t> heap;
    const auto until = std::chrono::steady_clock::now() + held;
    while (std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5s);
      heap.push_back(vela::testing::LiveHeapBytes());
    }
    const double end = echo_level();
    ASSERT_GE(heap.size(), 8u);
    const size_t base = *std::min_element(heap.begin() + 2, heap.begin() + 5);
    const size_t last = *std::min_element(heap.end() - 3, heap.end());
    std::cout << "held " << held.count() << " s: live heap " << base / 1024 << " KiB at 10-20 s, " << last / 1024
              << " KiB at the end (" << (static_cast<double>(last) - base) / 1024 << " KiB); echoed tone " << end
              << " (" << Db(end / off) << " dB)\n";
    EXPECT_LE(static_cast<double>(last) - base, 512.0 * 1024) << "the call's live heap grows";
    if (c.removes_echo) {
      EXPECT_LE(Db(end / off), -c.reduction_db) << "the echo comes back by the end";
    }
    std::cout << "live heap every 5 s (KiB):";
    for (size_t bytes : heap) std::cout << " " << bytes / 1024;
    std::cout << "\n";
  }
  to_a->Stop();
  to_b->Stop();
}

// Aec4: each playout underflow at B moves the echo path by its gap at once;
// AEC4 holds its suppression from the jump's first frames until its filter
// matches again (without the hold the echo came through at up to its full
// level for 30-630 ms after each underflow, and 2 of 30 runs beside two load
// processes a core failed; with it 30 of 30 passed, the window 1.5 s later
// reading -40.8 to -72.7 dB). Aec3ToneOnABin passed 30 of 30 (delay 68-84
// ms).
INSTANTIATE_TEST_SUITE_P(
    Versions, AudioEchoCallTest,
    ::testing::Values(EchoCallCase{"Aec4", 4, "Create AEC4", "Create AEC3", 620, 0, true},
                      // The built-in settings' value.
                      EchoCallCase{"Aec3", 5, "Create AEC3", "Create AEC4", 562, 0.1, true},
                      EchoCallCase{"Aec3ToneOnABin", 5, "Create AEC3", "Create AEC4", 620, 0.1, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A room: 150 ms to the direct sound, T60 200 ms, B's noise suppression off.
// AEC4's MDF filter follows the path when a playout underflow moves it by
// a fraction of a millisecond; without that it let the steady tone's echo
// through for about a second now and then (2 of 8 runs read -22.9 dB in the
// window after the first; 16 of 16 pass since, the closest at -25.9).
// Beside two load processes a core it then failed 2 of 60 runs with the
// delay estimator's first decision a tone's period from the echo: noise's
// pick among the lags a steady tone matches alike. With that decision
// waiting for a lag whose average match leads, 60 of 60 passed, twice (the
// worst window of a run -81.7 dB median, -41.9 at worst); the estimator
// decided in 24 of them (14 at the echo's 173-185 ms), and in the rest the
// channel's own alignment held the echo throughout.
INSTANTIATE_TEST_SUITE_P(Rooms, AudioEchoCallTest,
                         ::testing::Values(EchoCallCase{"Aec4Room", 4, "Create AEC4", "Create AEC3", 440, 0, true,
                                                        {.delay = 150ms, .t60 = 200ms}, false, 25, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The room's call held a minute after its judged windows (a sanitizer run's
// soak; VELA_ECHO_HOLD_SECONDS=600 for ten minutes): no check fires, the
// live heap stays where it was.
INSTANTIATE_TEST_SUITE_P(Held, AudioEchoCallTest,
                         ::testing::Values(EchoCallCase{"Aec4RoomForAMinute", 4, "Create AEC4", "Create AEC3", 440, 0,
                                                        true, {.delay = 150ms, .t60 = 200ms}, false, 25, true, 60s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zuv::base
