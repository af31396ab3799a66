/*
 * Exercises the dependency factory from its codec choice table up to calls with real media between
 * two factories. Each test fills a configuration and an environment, passes both to
 * PeerConnectionDependencyFactory::Create, and then judges the result through getters, captured
 * log lines or played-out audio. The environment replaces outside pieces such as the audio device,
 * thread start, TLS setup and codec factories, so failures and hardware-free runs can be staged.
 * Much of the checking rests on order: switches are set before Create, log sinks are installed
 * before the factory whose teardown they record, and factories outlive the calls that borrow them.
 * Trial text, capture format and observer maker are set through process-wide functions, so tests
 * that replace the text or the maker put them back.
 */
#include "sdk/base/factory/pc_dependency_factory.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "api/audio/audio_frame.h"
#include "api/audio_codecs/audio_format.h"
#include "api/neteq/neteq.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_processing/echo_canceller3_ap3_factory.h"
#include "media_engine/pc/media_factory.h"
#include "system_wrappers/include/clock.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/shared_constants.h"
#include "system_wrappers/include/field_trial.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/common/log_lines.h"
#include "testing/common/quiet_console.h"

namespace zuv::base {
namespace {

using vela::media::AudioDeviceChoice;
using vela::media::MvxConfig;
using vela::testing::PulseRig;
using webrtc::AudioDeviceModule;
using namespace std::chrono_literals;

// The initializer does the work: it registers the environment during static initialization, before
// the tests run. GoogleTest takes ownership of the object, so nothing here deletes it and the
// pointer is kept merely to have a variable to initialize.
const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new vela::testing::QuietConsole(vela::base::LogSeverity::kWarning));

std::shared_ptr<MvxConfig> NewConfig() { return std::make_shared<MvxConfig>(); }

// Loopback ICE and the hardware-free audio device.
PcFactoryEnvironment Loopback() {
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = AudioDeviceChoice::kTest;
  return env;
}

// ---- The video codec factory choice ------------------------------------------

struct ChoiceCase {
  const char* name;
  // The four flags stand in the order of the first four ChooseVideoFactories arguments, and the
  // rows fill them by position. They are all bool, so a swapped pair still compiles and silently
  // tests another combination.
  bool simulcast_adapter, encoded_frame, use_fallback, dummy;
  VideoFactoryChoice expected;
};

class VideoFactoryChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(VideoFactoryChoiceTest, Table) {
  const ChoiceCase& c = GetParam();
  // The application_decoder argument is left to its default, so no row expects kCustomized. The
  // comparison covers the whole VideoFactoryChoice, so a wrong simulcast_path fails a row even
  // when both codec choices match.
  EXPECT_EQ(ChooseVideoFactories(c.simulcast_adapter, c.encoded_frame, c.use_fallback, c.dummy),
            c.expected);
}

using E = VideoEncoderChoice;
using D = VideoDecoderChoice;
// For adapter_dummy_fallback the first flag sets simulcast_path and the adapter encoder, then the
// dummy test comes before the fallback test, giving kDummy. With the dummy flag cleared the same
// row becomes adapter_fallback and gives kEngineDefault. The adapter_encoded_dummy row shows that
// the encoded-frame flag, which picks the encoder on the classic path, leaves the adapter choice
// alone.
INSTANTIATE_TEST_SUITE_P(
    Choices, VideoFactoryChoiceTest,
    ::testing::Values(
        ChoiceCase{"classic", false, false, false, false, {false, E::kEngineDefault, D::kEngineDefault}},
        // The fallback flag and the dummy section do not touch the classic path.
        ChoiceCase{"classic_fallback", false, false, true, true, {false, E::kEngineDefault, D::kEngineDefault}},
        ChoiceCase{"classic_encoded", false, true, false, false, {false, E::kEncodedFrame, D::kEngineDefault}},
        ChoiceCase{"classic_encoded_fallback", false, true, true, false, {false, E::kEncodedFrame, D::kEngineDefault}},
        ChoiceCase{"adapter_software", true, false, false, false, {true, E::kSimulcastAdapter, D::kSoftware}},
        ChoiceCase{"adapter_fallback", true, false, true, false, {true, E::kSimulcastAdapter, D::kEngineDefault}},
        // The dummy section wins over the fallback flag.
        ChoiceCase{"adapter_dummy_fallback", true, false, true, true, {true, E::kSimulcastAdapter, D::kDummy}},
        ChoiceCase{"adapter_encoded_dummy", true, true, false, true, {true, E::kSimulcastAdapter, D::kDummy}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Threads, audio device, field trial ----------------------------------------

struct ThreadSetCase {
  bool audio_device_thread;
};

class ThreadSetTest : public ::testing::TestWithParam<ThreadSetCase> {};

TEST_P(ThreadSetTest, NamedThreadsAudioThreadAndCleanupOrder) {
  auto config = NewConfig();
  // The switch has to be in the configuration before Create, because the set of threads is settled
  // while the factory is being built.
  config->UpdateGrayConfig("enable_audio_device_thread", GetParam().audio_device_thread);
  vela::base::CapturingLogSink log;
  {
    // Declared before the factory, so it is destroyed after it. The factory's destructor therefore
    // still logs into the sink, and the deletion lines examined after this block are captured.
    vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
    auto factory = PeerConnectionDependencyFactory::Create(0, false, config, Loopback());
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->pc_thread()->name(), "pc_thread");
    EXPECT_EQ(factory->worker_thread()->name(), "worker_thread");
    EXPECT_EQ(factory->signaling_thread()->name(), "signaling_thread");
    EXPECT_EQ(factory->network_thread()->name(), "network_thread");
    if (GetParam().audio_device_thread) {
      ASSERT_NE(factory->device_thread(), nullptr);
      EXPECT_EQ(factory->device_thread()->name(), "device_thread");
      EXPECT_EQ(factory->audio_thread(), factory->device_thread());
    } else {
      EXPECT_EQ(factory->device_thread(), nullptr);
      // With the switch off there is no separate thread for the device, and audio work shares the
      // worker thread. Code that asks for audio_thread() gets a usable thread in both cases.
      EXPECT_EQ(factory->audio_thread(), factory->worker_thread());
    }
    ASSERT_NE(factory->audio_device(), nullptr);
    EXPECT_TRUE(factory->GetPeerConnectionFactory());
    EXPECT_FALSE(factory->encoder_support_simulcast());
  }
  const auto network = log.LinesContaining("delete network thread");
  const auto device = log.LinesContaining("delete device thread");
  const auto worker = log.LinesContaining("delete worker thread");
  const auto signaling = log.LinesContaining("delete signaling thread");
  EXPECT_EQ(network.size(), 1u);
  EXPECT_EQ(worker.size(), 1u);
  EXPECT_EQ(signaling.size(), 1u);
  EXPECT_EQ(device.size(), GetParam().audio_device_thread ? 1u : 0u);
  EXPECT_TRUE(log.Contains("Quit a PeerConnectionThread."));
  // Deletion order: network, device, worker, signalling, then the pc thread.
  std::vector<std::string> order;
  // Records are walked in the order they were logged and each matching text is appended, so the
  // vector holds the real teardown sequence. A line logged twice would appear twice and fail the
  // comparison below.
  for (const auto& r : log.records()) {
    for (const char* what : {"delete network thread", "delete device thread",
                             "delete worker thread", "delete signaling thread",
                             "Quit a PeerConnectionThread."}) {
      if (r.text.find(what) != std::string::npos) order.push_back(what);
    }
  }
  std::vector<std::string> expected = {"delete network thread", "delete worker thread",
                                       "delete signaling thread", "Quit a PeerConnectionThread."};
  // Position 1 lies between the network and worker entries, so the expected order becomes network,
  // device, worker, signaling, then the pc thread. Without the switch the list keeps its four
  // entries.
  if (GetParam().audio_device_thread) expected.insert(expected.begin() + 1, "delete device thread");
  EXPECT_EQ(order, expected);
}

INSTANTIATE_TEST_SUITE_P(DeviceThreadSwitch, ThreadSetTest,
                         ::testing::Values(ThreadSetCase{false}, ThreadSetCase{true}),
                         [](const auto& info) {
                           return std::string(info.param.audio_device_thread ? "on" : "off");
                         });

TEST(PcDependencyFactoryTest, FieldTrialTextReachesTheEngine) {
  auto factory = PeerConnectionDependencyFactory::Create(0, false, NewConfig(), Loopback());
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->field_trial(),
            "WebRTC-H264HighProfile/Enabled/WebRTC-VP8ConferenceTemporalLayers/1/"
            "WebRTC-Audio-NetEqDecisionLogicConfig/enable_stable_playout_delay:true/ZUV-EchoCanceller3/Enabled/");
  // The text is a run of name/value/ pairs, so looking up a name returns what stands between the
  // next two slashes: "WebRTC-VP8ConferenceTemporalLayers/1/" gives "1". A missing final slash
  // would make the text malformed, which is why the whole string is compared above as well as the
  // single lookups.
  EXPECT_EQ(webrtc::field_trial::FindFullName("WebRTC-VP8ConferenceTemporalLayers"), "1");
  EXPECT_EQ(webrtc::field_trial::FindFullName("WebRTC-Audio-NetEqDecisionLogicConfig"),
            "enable_stable_playout_delay:true");
  EXPECT_EQ(webrtc::field_trial::FindFullName("WebRTC-H264HighProfile"), "Enabled");
  EXPECT_EQ(webrtc::field_trial::FindFullName("ZUV-EchoCanceller3"), "Enabled");
  // A second factory does not grow the text.
  auto second = PeerConnectionDependencyFactory::Create(0, false, NewConfig(), Loopback());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->field_trial(), factory->field_trial());
  // The registry stores a pointer to the text and makes no copy. Text owned by this first factory
  // would dangle from here on, so it has to live longer than any single factory.
  factory.reset();
  // The registry still reads the text after the first factory is gone.
  EXPECT_EQ(webrtc::field_trial::FindFullName("ZUV-EchoCanceller3"), "Enabled");
}

// The held delay of a jitter buffer made now (as the engine's receive
// streams get theirs) on a clean stream: a 20 ms L16 packet of a 1 kHz tone
// every 20 ms, arriving `phase_ms` after a pull and up to `jitter_ms` later
// (seeded), the playout pulling 10 ms every 10 ms from `first_pull_ms` on
// (the packets before it wait, as a receive stream's first packets wait for
// its playout to start), over 12 s: the jitter-buffer delay per emitted
// sample of the last 5 s (ms), and its target then.
struct HeldDelay {
  double delay_ms = 0;
  int target_ms = 0;
};
HeldDelay HeldDelayOnACleanStream(int phase_ms, int jitter_ms, int first_pull_ms) {
  // At 48000 Hz one packet is 48000 / 50 = 960 samples, or 20 ms. The measuring window runs from
  // 7000 to 12000 ms, leaving the first 7 s for the buffer to settle. Its start must be a multiple
  // of 10 and not earlier than first_pull_ms, because the opening snapshot is taken inside the
  // pull branch.
  constexpr int kRate = 48000;
  constexpr int kPacketSamples = kRate / 50;
  constexpr int kRunMs = 12000;
  constexpr int kWindowFromMs = 7000;
  // Time moves by hand, 1 ms per loop pass, so the measured delay does not depend on how fast or
  // how loaded the machine is.
  webrtc::SimulatedClock clock(0);
  webrtc::NetEq::Config config;
  config.sample_rate_hz = kRate;
  std::unique_ptr<webrtc::NetEq> neteq = vela::media::DeepConcealmentNetEqFactory().CreateNetEq(
      config, vela::media::CreateEngineAudioDecoderFactory(), &clock);
  neteq->RegisterPayloadType(96, webrtc::SdpAudioFormat("L16", kRate, 1));
  // L16 carries two bytes per sample, so a mono packet of 960 samples takes 1920 bytes. The buffer
  // is refilled in place for each packet.
  std::vector<uint8_t> payload(kPacketSamples * 2);
  webrtc::RTPHeader header;
  header.payloadType = 96;
  header.ssrc = 1;
  // The fixed seed gives two runs with the same arguments the same arrival times. The caller
  // relies on this when it compares the two decision modes: the difference between them cannot
  // come from a different jitter pattern.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> late(0, jitter_ms);
  int next_packet = 0;
  int next_arrival_ms = phase_ms + late(random);
  webrtc::NetEqLifetimeStatistics at_window;
  for (int ms = 0; ms < kRunMs; ++ms) {
    // Packets go in by sequence number whatever the jitter is, so the stream has no loss and no
    // reordering. With at most 3 ms of jitter, neighbouring arrivals are at least 17 ms apart; the
    // loop would also take two packets falling due in the same millisecond.
    while (ms >= next_arrival_ms) {
      // The RTP timestamp counts samples: packet 3 starts at 3 * 960 = 2880. The run has about 600
      // packets, so neither this value nor the 16-bit sequence number wraps.
      const uint32_t first = static_cast<uint32_t>(next_packet) * kPacketSamples;
      for (int i = 0; i < kPacketSamples; ++i) {
        // A 1 kHz tone has 48 samples per period at this rate, so a packet holds exactly 20
        // periods. Computing the phase from the absolute sample index keeps the wave continuous
        // across packets, and the amplitude of 9000 stays well inside the 16-bit range.
        const auto v = static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 1000 * (first + i) / kRate)));
        // L16 is sent high byte first: 9000 is 0x2328 and becomes 0x23, 0x28. The cast to unsigned
        // comes before the shift so that negative samples are split by their bit pattern.
        payload[2 * i] = static_cast<uint8_t>(static_cast<uint16_t>(v) >> 8);
        payload[2 * i + 1] = static_cast<uint8_t>(v & 0xff);
      }
      header.sequenceNumber = static_cast<uint16_t>(next_packet);
      header.timestamp = first;
      EXPECT_EQ(neteq->InsertPacket(header, payload), webrtc::NetEq::kOK);
      ++next_packet;
      // Each arrival is reckoned from the packet's nominal time and not from the previous arrival,
      // so lateness does not add up. With a phase of 5 ms, packet 3 and a drawn delay of 2 ms the
      // arrival is 5 + 60 + 2 = 67 ms.
      next_arrival_ms = phase_ms + 20 * next_packet + late(random);
    }
    // Insertion runs before the pull within one millisecond, so a packet arriving exactly on a
    // pull is already in the buffer for it. Pulls fall on multiples of 10, which is what gives
    // phase_ms its meaning.
    if (ms % 10 == 0 && ms >= first_pull_ms) {
      webrtc::AudioFrame frame;
      bool muted = false;
      EXPECT_EQ(neteq->GetAudio(&frame, &muted), webrtc::NetEq::kOK);
      if (ms == kWindowFromMs) at_window = neteq->GetLifetimeStatistics();
    }
    clock.AdvanceTimeMilliseconds(1);
  }
  const webrtc::NetEqLifetimeStatistics end = neteq->GetLifetimeStatistics();
  HeldDelay held;
  // The delay counter grows by the waiting time of each emitted sample, so dividing its growth by
  // the growth of the sample count gives the mean wait in milliseconds. For example, 240000
  // samples held 20 ms each add 4800000, and 4800000 / 240000 = 20. Subtracting the snapshot keeps
  // the start-up phase out of the mean.
  held.delay_ms = static_cast<double>(end.jitter_buffer_delay_ms - at_window.jitter_buffer_delay_ms) /
                  static_cast<double>(end.jitter_buffer_emitted_count - at_window.jitter_buffer_emitted_count);
  held.target_ms = neteq->TargetDelayMs();
  return held;
}

// The engine's trials make its jitter buffers decide on the playout delay
// measured from the packets' arrivals (the release's stable playout
// delay): a clean stream is held within 10 ms of its target however its
// playout started. Under the release's default decision (on the filtered
// buffer level, accelerating only from target + 15 ms) a stream whose
// first packets waited for its playout stays at the top of that band.
TEST(PcDependencyFactoryTest, TheEnginesJitterBuffersHoldACleanStreamNearItsTarget) {
  // Creating the factory puts the engine's trial text into the process-wide registry. The factory
  // itself carries no audio here; the jitter buffers under test are made directly by the helper.
  auto factory = PeerConnectionDependencyFactory::Create(0, false, NewConfig(), Loopback());
  ASSERT_TRUE(factory);
  struct Row {
    int phase_ms, jitter_ms, first_pull_ms;
  };
  // The first row pulls from time 0, so no backlog forms. A first pull at 100 ms with phase 5
  // finds the packets from about 5, 25, 45, 65 and 85 ms waiting, which is 100 ms of audio; a
  // first pull at 300 ms finds 15 packets, or 300 ms.
  const Row rows[] = {{5, 1, 0}, {1, 3, 100}, {5, 1, 100}, {9, 1, 300}, {5, 3, 300}};
  // The registry keeps the factory's text while the process runs.
  const char* engine_text = webrtc::field_trial::GetFieldTrialString();
  for (const Row& row : rows) {
    const HeldDelay engine = HeldDelayOnACleanStream(row.phase_ms, row.jitter_ms, row.first_pull_ms);
    // The empty text takes the trials away for the second buffer, which then decides by default.
    // The engine's text goes back right after the measurement, before the expectations, so the
    // next row starts from the same state.
    webrtc::field_trial::InitFieldTrialsFromString("");
    const HeldDelay release = HeldDelayOnACleanStream(row.phase_ms, row.jitter_ms, row.first_pull_ms);
    webrtc::field_trial::InitFieldTrialsFromString(engine_text);
    std::printf("phase %d ms, jitter up to %d ms, first pull at %d ms: held %.1f ms (target %d), under the "
                "release's default decision %.1f ms (target %d)\n",
                row.phase_ms, row.jitter_ms, row.first_pull_ms, engine.delay_ms, engine.target_ms, release.delay_ms,
                release.target_ms);
    // Both modes must agree on a 20 ms target, so that a difference in held delay comes from how
    // the buffer is drained. The engine's mode may then hold at most 30 ms, while a late start
    // under the default holds at least 34 ms.
    EXPECT_EQ(engine.target_ms, 20);
    EXPECT_EQ(release.target_ms, 20);
    EXPECT_LE(engine.delay_ms, engine.target_ms + 10.0) << row.first_pull_ms;
    // What the fixture shows: the default holds a late playout's backlog.
    if (row.first_pull_ms > 0) {
      EXPECT_GE(release.delay_ms, release.target_ms + 14.0) << row.first_pull_ms;
    }
  }
}

// Engine threads may still read the registry while the process exits (a
// factory kept to the end): the text must outlive the static destructors.
// Under AddressSanitizer a freed text is a use-after-free, which ends the
// child with a failure code.
TEST(PcDependencyFactoryTest, FieldTrialTextOutlivesTheStaticDestructors) {
  // The threadsafe style runs the child as a fresh execution of the test binary instead of
  // continuing from a plain fork. That matters because the statement below builds a factory with
  // several threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child's exit code tells the outcomes apart: 3 when no factory came back, 4 when a lookup
  // read something other than "Enabled", and 0 for a normal end. The first two use _Exit, which
  // ends the process without running static destructors.
  EXPECT_EXIT(
      {
        auto factory = PeerConnectionDependencyFactory::Create(0, false, NewConfig(), Loopback());
        if (!factory) std::_Exit(3);
        std::atomic<bool> reading{false};
        std::thread([&reading] {
          for (;;) {
            if (webrtc::field_trial::FindFullName("ZUV-EchoCanceller3") != "Enabled") std::_Exit(4);
            // Set after a good lookup, so the main thread goes on to exit only once the reader is
            // known to be running. std::exit does not unwind the enclosing scope, so the flag
            // captured by reference stays alive while the detached thread keeps looping through
            // the static destructors.
            reading = true;
          }
        }).detach();
        while (!reading) std::this_thread::yield();
        // Kept to the end, as an application may (reachable: no leak).
        static PeerConnectionDependencyFactory* const kept = factory.release();
        (void)kept;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// What the test can tell about a device: kPulseAudio means its active layer is the Linux
// PulseAudio one, and kTest stands for every other layer. The silent device given for unknown
// modes therefore counts as kTest too.
enum class DeviceKind { kTest, kPulseAudio };

struct ModeCase {
  const char* name;
  int32_t mode;
  AudioDeviceChoice choice;
  DeviceKind expected;
};

class AudioDeviceModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(AudioDeviceModeTest, ModeAndEnvironmentSelectTheDevice) {
  const ModeCase& c = GetParam();
  // The platform device meets a private server, never the machine's.
  std::unique_ptr<PulseRig> rig;
  // Just the rows that expect the platform device start a server, so the others run on machines
  // without PulseAudio. A server that cannot start skips the row, since that says nothing about
  // the factory. The rig is declared before the factory and so is still running when the device is
  // torn down.
  if (c.expected == DeviceKind::kPulseAudio) {
    std::string why;
    rig = PulseRig::Start({.sinks = {"vela_sdk_mode_speaker"}}, &why);
    if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  }
  PcFactoryEnvironment env = Loopback();
  env.audio_device = c.choice;
  auto factory = PeerConnectionDependencyFactory::Create(c.mode, false, NewConfig(), env);
  ASSERT_TRUE(factory);
  AudioDeviceModule* adm = factory->audio_device();
  ASSERT_NE(adm, nullptr);
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
  EXPECT_EQ(adm->ActiveAudioLayer(&layer), 0);
  // Comparing two booleans checks both directions at once: the platform device must appear where
  // it is expected and must not appear in the other rows. The mode1 row named "dummy" relies on
  // the second half, as its environment asks for the platform device.
  EXPECT_EQ(layer == AudioDeviceModule::kLinuxPulseAudio, c.expected == DeviceKind::kPulseAudio);
  if (c.expected == DeviceKind::kPulseAudio) {
    // Initialised against the rig: the default and the sink.
    EXPECT_TRUE(adm->Initialized());
    EXPECT_EQ(adm->PlayoutDevices(), 2);
  }
  // Nothing was started; twice is harmless.
  factory->Uninit();
  factory->Uninit();
  EXPECT_FALSE(adm->Recording());
  EXPECT_FALSE(adm->Playing());
  // Uninit ends the device's work but not the factory's life: the peer connection factory can
  // still be obtained afterwards, and the playout level reads 0 because nothing was ever played.
  EXPECT_TRUE(factory->GetPeerConnectionFactory());
  EXPECT_EQ(factory->PlayoutLevel(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, AudioDeviceModeTest,
    ::testing::Values(
        ModeCase{"platform_default", 0, AudioDeviceChoice::kPlatform, DeviceKind::kPulseAudio},
        ModeCase{"no_device_control", 2, AudioDeviceChoice::kPlatform, DeviceKind::kPulseAudio},
        ModeCase{"platform_default_test_device", 0, AudioDeviceChoice::kTest, DeviceKind::kTest},
        ModeCase{"no_device_control_test_device", 2, AudioDeviceChoice::kTest, DeviceKind::kTest},
        // The dummy layer never gets the platform device.
        ModeCase{"dummy", 1, AudioDeviceChoice::kPlatform, DeviceKind::kTest},
        ModeCase{"dummy_test_device", 1, AudioDeviceChoice::kTest, DeviceKind::kTest},
        // Unknown modes: a silent device, never the engine's own.
        ModeCase{"mode5", 5, AudioDeviceChoice::kPlatform, DeviceKind::kTest},
        ModeCase{"negative", -1, AudioDeviceChoice::kTest, DeviceKind::kTest}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Build paths from the configuration ----------------------------------------

TEST(PcDependencyFactoryTest, SimulcastAdapterPathWithDummyDecoderOverFallback) {
  auto config = NewConfig();
  // Together with the flags below this sends ChooseVideoFactories down the adapter path with both
  // the dummy section and the fallback flag set. The dummy test comes first there, so the decoder
  // is kDummy although use_fallback_factory() still reports true.
  config->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
  config->WithLock([](MvxConfig& c) {
    c.h264_config_.use_fallback_codec = true;
    c.dummy_codec_config_.enable = true;
  });
  std::atomic<int> dummy_made{0};
  PcFactoryEnvironment env = Loopback();
  env.dummy_decoder_factory = [&](const std::shared_ptr<MvxConfig>& handed) {
    // The maker must receive the very configuration object given to Create, not a copy: comparing
    // shared pointers compares addresses. Any working decoder factory will do as the return value,
    // since the test looks at the call count and the choice.
    EXPECT_EQ(handed, config);
    ++dummy_made;
    return webrtc::CreateBuiltinVideoDecoderFactory();
  };
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  auto factory = PeerConnectionDependencyFactory::Create(0, false, config, env);
  ASSERT_TRUE(factory);
  EXPECT_TRUE(factory->encoder_support_simulcast());
  EXPECT_TRUE(factory->use_fallback_factory());
  EXPECT_EQ(factory->video_factory_choice(),
            (VideoFactoryChoice{true, VideoEncoderChoice::kSimulcastAdapter, VideoDecoderChoice::kDummy}));
  EXPECT_EQ(dummy_made.load(), 1);
  EXPECT_TRUE(log.Contains("use dummy decode"));
  EXPECT_TRUE(log.Contains("CreatePeerConnectionOnCurrentThreadV2"));
  EXPECT_TRUE(log.Contains("for simulcast encoder"));
}

TEST(PcDependencyFactoryTest, EncodedFramePathTakesTheEncodedFrameEncoder) {
  auto config = NewConfig();
  config->WithLock([](MvxConfig& c) { c.h264_config_.use_fallback_codec = true; });
  std::atomic<int> made{0};
  PcFactoryEnvironment env = Loopback();
  env.encoded_frame_encoder_factory = [&] {
    ++made;
    return webrtc::CreateBuiltinVideoEncoderFactory();
  };
  // The second argument asks for encoded frames. With the adapter switch off the classic path is
  // taken, where that flag alone picks the encoder and the fallback flag set above has no effect.
  // MakeEncoderFactory prefers the environment's maker to the process-wide default, hence exactly
  // one call.
  auto factory = PeerConnectionDependencyFactory::Create(0, true, config, env);
  ASSERT_TRUE(factory);
  EXPECT_EQ(made.load(), 1);
  EXPECT_FALSE(factory->encoder_support_simulcast());
  EXPECT_EQ(factory->video_factory_choice().encoder, VideoEncoderChoice::kEncodedFrame);
}

struct ApmCase {
  const char* name;
  // Three independent sources of the same flag, one from a configuration section and two from gray
  // switches. The rows raise one at a time, so each is shown to be sufficient by itself; the
  // "none" row shows the flag stays down without them.
  bool bf_enable, tamarack, brindle;
  bool expected;
};

class ExternalApmTest : public ::testing::TestWithParam<ApmCase> {};

TEST_P(ExternalApmTest, Flag) {
  const ApmCase& c = GetParam();
  auto config = NewConfig();
  config->WithLock([&](MvxConfig& m) { m.ex_audio_processing_config_.bf_enable = c.bf_enable; });
  config->UpdateGrayConfig("enable_tamarack_processing", c.tamarack);
  config->UpdateGrayConfig("enable_brindle3d0_processing", c.brindle);
  auto factory = PeerConnectionDependencyFactory::Create(1, false, config, Loopback());
  ASSERT_TRUE(factory);
  EXPECT_EQ(factory->external_apm_enable(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Sources, ExternalApmTest,
                         ::testing::Values(ApmCase{"none", false, false, false, false},
                                           ApmCase{"bf", true, false, false, true},
                                           ApmCase{"tamarack", false, true, false, true},
                                           ApmCase{"brindle", false, false, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Failures: no abort, no hang --------------------------------------------------

struct FailureCase {
  const char* name;
  const char* failing_thread;  // null: TLS fails
  bool device_thread;
  const char* expected_log;
};

class FactoryFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FactoryFailureTest, CreateReturnsNullAndLeavesNothingRunning) {
  const FailureCase& c = GetParam();
  auto config = NewConfig();
  config->UpdateGrayConfig("enable_audio_device_thread", c.device_thread);
  PcFactoryEnvironment env = Loopback();
  std::vector<std::string> started;
  // Stands in for the thread start. Returning false without calling Start() reproduces a thread
  // that could not be created, and the names recorded on the other branch show how far Create got
  // before it gave up.
  env.start_thread = [&](rtc::Thread* thread) {
    if (c.failing_thread && thread->name() == c.failing_thread) return false;
    started.push_back(thread->name());
    return thread->Start();
  };
  if (!c.failing_thread) env.initialize_ssl = [] { return false; };
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  const auto begin = std::chrono::steady_clock::now();
  auto factory = PeerConnectionDependencyFactory::Create(0, false, config, env);
  EXPECT_FALSE(factory);
  // Giving up has to be quick as well as correct: threads that did start must be stopped and
  // joined without waiting for the one that never ran.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_TRUE(log.Contains(c.expected_log));
  EXPECT_TRUE(log.Contains("PeerConnectionDependencyFactory::Create failed"));
  if (c.failing_thread) {
    for (const auto& name : started) EXPECT_NE(name, c.failing_thread);
  } else {
    // TLS is set up before the network thread: it never started.
    for (const auto& name : started) EXPECT_NE(name, "network_thread");
  }
}

// The "device" row is the one that turns the device thread on, because without that switch there
// is no device_thread whose start could fail. The "tls" row leaves the thread name null, which
// makes the test replace the TLS setup instead.
INSTANTIATE_TEST_SUITE_P(
    Environment, FactoryFailureTest,
    ::testing::Values(FailureCase{"worker", "worker_thread", false, "Failed to start threads"},
                      FailureCase{"signaling", "signaling_thread", false, "Failed to start threads"},
                      FailureCase{"device", "device_thread", true, "Failed to start threads"},
                      FailureCase{"pc", "pc_thread", false, "Failed to start threads"},
                      FailureCase{"network", "network_thread", false, "Failed to start threads"},
                      FailureCase{"tls", nullptr, false, "Failed to initialize SSL."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Media objects ------------------------------------------------------------------

class TestCapturer : public VideoCapturer {
 public:
  // The flag belongs to the test and must outlive the capturer, whose destructor writes to it.
  // That write is how the tests see the moment at which the last owner lets go.
  explicit TestCapturer(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
  ~TestCapturer() override { *destroyed_ = true; }
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                       const rtc::VideoSinkWants&) override {
    // Keeps the latest sink and delivers no frames. A non-null value is enough to prove that a
    // sink request travelled all the way to the capturer.
    sink_ = sink;
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*) override { sink_ = nullptr; }
  rtc::VideoSinkInterface<webrtc::VideoFrame>* sink_ = nullptr;

 private:
  std::atomic<bool>* destroyed_;
};

class MediaObjectsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = NewConfig();
    factory_ = PeerConnectionDependencyFactory::Create(0, false, config_, Loopback());
    ASSERT_TRUE(factory_);
  }
  // The same object the factory was created with, kept so that a test can change settings after
  // creation. LocalAudioTrackTest depends on this: it sets its option when the factory already
  // exists.
  std::shared_ptr<MvxConfig> config_;
  std::unique_ptr<PeerConnectionDependencyFactory> factory_;
};

TEST_F(MediaObjectsTest, VideoSourceTakesTheCapturer) {
  std::atomic<bool> destroyed{false};
  auto* raw = new TestCapturer(&destroyed);
  // The raw pointer stays behind to look inside the capturer once ownership has moved into the
  // source. It may be used until the source is released and not after.
  std::unique_ptr<VideoCapturer> capturer(raw);
  webrtc::MediaConstraints constraints({{"googNoiseReduction", "true"}}, {});
  // The handle is passed by reference and comes back empty, so the source is now the capturer's
  // owner. The constraint "googNoiseReduction" with value "true" shows up as needs_denoising()
  // holding true.
  auto source = factory_->CreateVideoSource(capturer, &constraints);
  EXPECT_FALSE(capturer);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->needs_denoising(), absl::optional<bool>(true));
  auto track = factory_->CreateLocalVideoTrack("video-label", source.get());
  ASSERT_TRUE(track);
  EXPECT_EQ(track->id(), "video-label");
  // The track's sink reaches the capturer through the source.
  struct Sink : rtc::VideoSinkInterface<webrtc::VideoFrame> {
    void OnFrame(const webrtc::VideoFrame&) override {}
  } sink;
  track->AddOrUpdateSink(&sink, rtc::VideoSinkWants());
  EXPECT_NE(raw->sink_, nullptr);
  track->RemoveSink(&sink);
  EXPECT_FALSE(destroyed.load());
  // The track holds its own reference to the source, so both must be released before the capturer
  // goes. The check just above confirms that removing a sink does not end the capturer early.
  track = nullptr;
  source = nullptr;
  EXPECT_TRUE(destroyed.load());
}

TEST_F(MediaObjectsTest, VideoSourceEmptiesTheHandleWhenNoSourceComesBack) {
  // A pc thread that no longer runs gives no source, without blocking.
  std::atomic<bool> destroyed{false};
  std::unique_ptr<VideoCapturer> capturer = std::make_unique<TestCapturer>(&destroyed);
  // From here on, work posted to this thread is not run, so each creation must come back empty
  // instead of waiting for an answer. The capturer must still be consumed and destroyed, otherwise
  // the caller could not tell who owns it after a failed call.
  factory_->pc_thread()->Quit();
  auto source = factory_->CreateVideoSource(capturer, nullptr);
  EXPECT_FALSE(source);
  EXPECT_FALSE(capturer);
  EXPECT_TRUE(destroyed.load());
  // Nor do the other creations, and the factory still goes down.
  EXPECT_FALSE(factory_->CreateLocalMediaStream("stream"));
  EXPECT_FALSE(factory_->CreateLocalAudioTrack("audio", true));
  factory_.reset();
}

TEST_F(MediaObjectsTest, NullCapturerGivesNoSource) {
  std::unique_ptr<VideoCapturer> capturer;
  EXPECT_FALSE(factory_->CreateVideoSource(capturer, nullptr));
}

TEST_F(MediaObjectsTest, LocalMediaStreamAndPeerConnection) {
  auto stream = factory_->CreateLocalMediaStream("stream-label");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->id(), "stream-label");

  // Overrides the callbacks the interface leaves pure and ignores them. The connection keeps a
  // plain pointer to the observer, which is declared first so that it outlives the connection at
  // the end of the test.
  struct Observer : webrtc::PeerConnectionObserver {
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  } observer;
  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  auto pc = factory_->CreatePeerConnection(rtc_config, &observer);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->signaling_state(), webrtc::PeerConnectionInterface::kStable);
  pc->Close();
}

struct AudioOptionsCase {
  const char* name;
  int32_t sample_rate, channels;
  bool set;
};

class LocalAudioOptionsTest : public ::testing::TestWithParam<AudioOptionsCase> {};

TEST_P(LocalAudioOptionsTest, SendFieldsFollowTheCaptureFormat) {
  const auto& c = GetParam();
  // The two fields are set together or not at all. In the "rate0" row the channel count of 1 is
  // valid by itself, yet neither field is set; "channels0" shows the same with a valid rate of
  // 48000. Unset fields also leave no trace in the text form.
  const SdkAudioOptions options = LocalAudioOptions({c.sample_rate, c.channels});
  if (c.set) {
    EXPECT_EQ(options.audio_send_samplerate, absl::optional<int32_t>(c.sample_rate));
    EXPECT_EQ(options.audio_send_channel, absl::optional<int32_t>(c.channels));
    EXPECT_NE(options.ToString().find("audio_send_samplerate: " + std::to_string(c.sample_rate)),
              std::string::npos);
    EXPECT_NE(options.ToString().find("audio_send_channel: " + std::to_string(c.channels)),
              std::string::npos);
  } else {
    EXPECT_FALSE(options.audio_send_samplerate);
    EXPECT_FALSE(options.audio_send_channel);
    EXPECT_EQ(options.ToString().find("audio_send_"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LocalAudioOptionsTest,
                         ::testing::Values(AudioOptionsCase{"initial", 48000, 1, true},
                                           AudioOptionsCase{"stereo", 44100, 2, true},
                                           AudioOptionsCase{"rate0", 0, 1, false},
                                           AudioOptionsCase{"negative_rate", -8000, 1, false},
                                           AudioOptionsCase{"channels0", 48000, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct AudioTrackCase {
  const char* name;
  bool general_audio_opt, create_source;
  bool has_source;
  const char* logged;  // null: neither line
};

// The fixture already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class LocalAudioTrackTest : public MediaObjectsTest,
                            public ::testing::WithParamInterface<AudioTrackCase> {};

TEST_P(LocalAudioTrackTest, SourceChoice) {
  const auto& c = GetParam();
  // Changed after the factory was built, so the rows pass only if the option is read when the
  // track is created. A track is returned in every row; what varies is whether it has a source,
  // which needs both this option and create_source.
  config_->WithLock(
      [&](MvxConfig& m) { m.arc_rtc_audio_config_.enableGeneralAudioOpt = c.general_audio_opt; });
  SetAudioCaptureFormat({48000, 1});
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  auto track = factory_->CreateLocalAudioTrack("audio-label", c.create_source);
  ASSERT_TRUE(track);
  EXPECT_EQ(track->id(), "audio-label");
  EXPECT_EQ(track->GetSource() != nullptr, c.has_source);
  EXPECT_TRUE(log.Contains("create_audio_track_source: " + std::to_string(int{c.create_source})));
  EXPECT_TRUE(log.Contains("aec_enabled: 1, agc_enabled: 1, ns_enabled: 1"));
  // The refusal text "CreateAudioSource null" also contains "CreateAudioSource", so a plain search
  // would count a refusal as a creation. Lines with "null" are left out here and looked for
  // separately. A null c.logged expects neither line, and the && keeps it from being turned into a
  // string.
  bool created = false;
  for (const auto& line : log.LinesContaining("CreateAudioSource"))
    created = created || line.find("CreateAudioSource null") == std::string::npos;
  const bool refused = log.Contains("CreateAudioSource null");
  EXPECT_EQ(refused, c.logged && std::string(c.logged) == "CreateAudioSource null");
  EXPECT_EQ(created, c.logged && std::string(c.logged) == "CreateAudioSource");
  if (c.has_source) {
    // The downcast holds for a source made by this factory and is reached just when the row
    // expects one. The two fields must then repeat the format set above, 48000 Hz and 1 channel.
    auto* source = static_cast<SdkAudioSource*>(track->GetSource());
    EXPECT_EQ(source->sdk_options().audio_send_samplerate, absl::optional<int32_t>(48000));
    EXPECT_EQ(source->sdk_options().audio_send_channel, absl::optional<int32_t>(1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Switches, LocalAudioTrackTest,
    ::testing::Values(AudioTrackCase{"opt_off_asked", false, true, false, nullptr},
                      AudioTrackCase{"opt_off_not_asked", false, false, false, nullptr},
                      AudioTrackCase{"opt_on_not_asked", true, false, false, "CreateAudioSource null"},
                      AudioTrackCase{"opt_on_asked", true, true, true, "CreateAudioSource"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MediaObjectsTest, AudioDataObserverIsMadeOnceAcrossThreads) {
  std::atomic<int> made{0};
  webrtc::PeerConnectionFactoryInterface* seen_factory = nullptr;
  rtc::Thread* seen_worker = nullptr;
  // The maker is process-wide and captures this test's locals by reference, so it is cleared after
  // the joins and before those locals go out of scope. The plain seen_ variables are read after
  // the joins too, which makes the maker's writes visible here.
  SetAudioDataObserverMaker([&](webrtc::PeerConnectionFactoryInterface* f, rtc::Thread* worker) {
    ++made;
    seen_factory = f;
    seen_worker = worker;
    std::this_thread::sleep_for(20ms);  // widen the window for a second maker call
    return std::make_shared<AudioDataObserverImpl>(nullptr, nullptr);
  });
  // Eight threads ask at the same time, each writing its own slot, so the vector needs no lock.
  // The test passes when one maker call served them all with the same observer.
  std::vector<std::shared_ptr<AudioDataObserver>> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&, i] { got[i] = factory_->GetAudioDataObserver(); });
  for (auto& t : threads) t.join();
  SetAudioDataObserverMaker(nullptr);
  EXPECT_EQ(made.load(), 1);
  ASSERT_TRUE(got[0]);
  for (const auto& o : got) EXPECT_EQ(o, got[0]);
  EXPECT_EQ(seen_factory, factory_->PeerConnectionFactory().get());
  EXPECT_EQ(seen_worker, factory_->worker_thread());
}

// ---- The media additions line --------------------------------------------------

struct AdditionsCase {
  const char* name;
  const char* config;     // sections over an empty configuration (as answered and preloaded)
  bool simulcast_adapter;  // "enable_simulcast_encoder_adapter"
  bool bbr_webrtc;         // what a one-connection client with "bbrConfig" "enable" sets
  bool release_goog_cc, release_fec_controller;
  const char* expected;
  // Gray switches turned on by name before Create. Most rows need none, hence the empty default,
  // which lets them stop after the expected text.
  std::vector<const char*> switches = {};
};

class MediaAdditionsTest : public ::testing::TestWithParam<AdditionsCase> {};

// The factory logs the line once, at its first connection, from the
// configuration it holds then; the components it names decide alike.
TEST_P(MediaAdditionsTest, LoggedOnceAtTheFirstConnection) {
  const AdditionsCase& c = GetParam();
  auto config = NewConfig();
  config->UpdateConfig(c.config);
  // The audio processing sections come with the preload.
  config->UpdatePreloadConfig(c.config);
  config->UpdateGrayConfig("enable_simulcast_encoder_adapter", c.simulcast_adapter);
  for (const char* name : c.switches) config->UpdateGrayConfig(name, true);
  config->WithLock([&](MvxConfig& m) { m.bbr_config_.enable_bbr_webrtc = c.bbr_webrtc; });
  PcFactoryEnvironment env = Loopback();
  env.release_goog_cc = c.release_goog_cc;
  env.release_fec_controller = c.release_fec_controller;
  auto factory = PeerConnectionDependencyFactory::Create(0, false, config, env);
  ASSERT_TRUE(factory);
  vela::testing::LineRecorder log;
  struct Observer : webrtc::PeerConnectionObserver {
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  } observer;
  webrtc::PeerConnectionInterface::RTCConfiguration rtc_config;
  rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
  EXPECT_EQ(log.Count("media additions:"), 0u) << "logged before any connection";
  // Two connections from one factory must still leave a single line, so the message belongs to the
  // factory's first connection and is not repeated for each one. The expected text is matched as a
  // part of the line, which lets a row name just the pieces it is about.
  auto first = factory->CreatePeerConnection(rtc_config, &observer);
  auto second = factory->CreatePeerConnection(rtc_config, &observer);
  ASSERT_TRUE(first && second);
  const std::vector<std::string> lines = log.Messages({"media additions:"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(c.expected), std::string::npos) << lines[0];
  // The echo canceller the module's factory makes is the one named.
  vela::media::EchoCanceller3Ap3Factory aec(webrtc::EchoCanceller3Config(), config);
  // Dropping the earlier lines means the counts below belong to this one Create call. The expected
  // canceller is read out of the row's own text: "echo canceller AEC4" there demands one "Create
  // AEC4" line and no "Create AEC3" line, and its absence demands the reverse.
  log.Clear();
  ASSERT_TRUE(aec.Create(48000, 1, 1));
  const bool aec4 = std::string(c.expected).find("echo canceller AEC4") != std::string::npos;
  EXPECT_EQ(log.Count("Create AEC4"), aec4 ? 1u : 0u);
  EXPECT_EQ(log.Count("Create AEC3"), aec4 ? 0u : 1u);
  first->Close();
  second->Close();
}

// The adjacent raw literals join into one JSON object, so the commas at the ends of the pieces are
// part of it. Here "ver" 4 leads to AEC4 in the expected line, while the 5 used in the next two
// constants leads to AEC3.
constexpr char kAllOurs[] =
    R"({"videoFecConfigV2":{"enableFec":true},"bweConfig":{"enable72BasedControl":true},)"
    R"("qrvAecConfigV2":{"ver":4},"dplcConfigV3":{"enable":true},"audioTransportConfig":{"red":true},)"
    R"("nsProxyConfig":{"proxy":true,"tcnn":true}})";
constexpr char kAllOff[] =
    R"({"videoFecConfigV2":{"enableFec":false},"bweConfig":{"enable72BasedControl":false},)"
    R"("qrvAecConfigV2":{"ver":5},"dplcConfigV3":{"enable":false},"audioTransportConfig":{"red":false},)"
    R"("nsProxyConfig":{"proxy":false,"tcnn":false}})";
// Leaves out the sections for bandwidth control, deep concealment and RED instead of switching
// them off. The built_in row expects GoogCC and both features off, so a missing section gives the
// same result as a disabled one.
constexpr char kBuiltIn[] =
    R"({"videoFecConfigV2":{"enableFec":true},"qrvAecConfigV2":{"ver":5},)"
    R"("nsProxyConfig":{"proxy":true,"tcnn":true}})";

// In these rows BBR appears when the configuration section and bbr_webrtc are both on, as in
// all_ours; with the section off, bbr_webrtc alone still gives GoogCC. The reference flags of the
// last row override the same section. The encoder wording follows the simulcast adapter switch:
// "ours" with it, "release" without.
INSTANTIATE_TEST_SUITE_P(
    Configurations, MediaAdditionsTest,
    ::testing::Values(
        AdditionsCase{"all_ours", kAllOurs, true, true, false, false,
                      "media additions: encoder ours, FEC controller ours, congestion control BBR, audio processing "
                      "ours, echo canceller AEC4, deep concealment on, RED on, neural suppression qrv:tcnn, oryx, "
                      "voice detector oryx, music detector qrv model",
                      {"audio_oryx_vad", "enable_music_report", "enable_qrv_music_detection"}},
        AdditionsCase{"all_off", kAllOff, false, false, false, false,
                      "media additions: encoder release, FEC controller off, congestion control GoogCC, audio "
                      "processing ours, echo canceller AEC3, deep concealment off, RED off, neural suppression off, "
                      "voice detector off, music detector off"},
        // BBR asked for, but the controllers are not the task-queue ones.
        AdditionsCase{"bbr_without_task_queue_controllers", kAllOff, true, true, false, false,
                      "encoder ours, FEC controller off, congestion control GoogCC,"},
        // The built-in settings' sections; no BBR without its section.
        AdditionsCase{"built_in", kBuiltIn, true, false, false, false,
                      "encoder ours, FEC controller ours, congestion control GoogCC, audio processing ours, echo "
                      "canceller AEC3, deep concealment off, RED off, neural suppression qrv:tcnn, oryx, voice "
                      "detector oryx, music detector off",
                      {"audio_oryx_vad"}},
        // The process's music provider without the report's detector.
        AdditionsCase{"provider_music_detector", kAllOff, false, false, false, false,
                      "neural suppression off, voice detector off, music detector provider",
                      {"enable_qrv_music_detection"}},
        // The comparison references replace ours whatever the configuration says.
        AdditionsCase{"release_references", kAllOurs, true, true, true, true,
                      "FEC controller release, congestion control release GoogCC, audio processing ours, echo "
                      "canceller AEC4"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A real call over two factories ------------------------------------------------

TEST(PcDependencyFactoryCallTest, TwoFactoriesConnectOverLoopbackAndExchangeMedia) {
  PcFactoryEnvironment caller_env = Loopback();
  PcFactoryEnvironment callee_env = Loopback();
  // Leaves the caller as the one side that captures a tone, so the audio check runs in a single
  // direction: sound in the callee's playout has come through the call.
  callee_env.tone_capture = false;
  auto caller = PeerConnectionDependencyFactory::Create(0, false, NewConfig(), caller_env);
  auto callee = PeerConnectionDependencyFactory::Create(0, false, NewConfig(), callee_env);
  ASSERT_TRUE(caller);
  ASSERT_TRUE(callee);

  vela::media::LoopbackCallConfig call_config;
  call_config.width = 320;
  call_config.height = 180;
  // The call gets bare pointers and owns neither factory. The inner block ends the call before the
  // two resets at the bottom, so the factories are still there while the connections close.
  call_config.caller_factory = caller->GetPeerConnectionFactory().get();
  call_config.callee_factory = callee->GetPeerConnectionFactory().get();
  {
    vela::media::LoopbackCall call(call_config);
    ASSERT_TRUE(call.Start()) << call.error();
    ASSERT_TRUE(call.WaitConnected(10000)) << call.error();
    ASSERT_TRUE(call.WaitDataMessage(5000)) << call.error();
    EXPECT_EQ(call.data_message(), call_config.data_message);
    for (const auto& candidate : call.local_candidates())
      EXPECT_EQ(candidate.rfind("127.0.0.1:", 0), 0u) << candidate;

    // Waits until video and audio have both arrived, or 8 s have passed. Running out of time is
    // not a failure in itself; the expectations that follow decide, and so report which of the two
    // was missing.
    const auto deadline = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < deadline &&
           (call.received_video().frames() < 20 || callee->PlayoutLevel() < 0.05)) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(call.received_video().frames(), 20);
    EXPECT_EQ(call.received_video().width(), 320);
    // The caller's tone is played out by the callee's audio device.
    EXPECT_GT(callee->PlayoutLevel(), 0.05);
    const auto stats = call.GetStats();
    ASSERT_TRUE(stats.complete);
    EXPECT_GT(stats.audio_bytes_received, 0u);
    EXPECT_EQ(stats.audio_codec_received, "audio/opus");
    EXPECT_GT(stats.video_frames_decoded, 0u);

    // Uninit stops the devices the call started; the call stays up.
    ASSERT_TRUE(caller->audio_device()->Recording());
    caller->Uninit();
    callee->Uninit();
    EXPECT_FALSE(caller->audio_device()->Recording());
    EXPECT_FALSE(callee->audio_device()->Playing());
    call.Stop();
  }
  caller.reset();
  callee.reset();
}

// Index of the device listed under |name|, or -1.
int DeviceIndex(AudioDeviceModule* adm, bool playout, const std::string& name) {
  // A negative count, which the device module uses for an error, makes the loop end at once and
  // yields -1. An entry whose name cannot be read is passed over and the search goes on.
  const int16_t count = playout ? adm->PlayoutDevices() : adm->RecordingDevices();
  for (int16_t i = 0; i < count; ++i) {
    char device[webrtc::kAdmMaxDeviceNameSize] = {};
    char guid[webrtc::kAdmMaxGuidSize] = {};
    const int32_t rc = playout ? adm->PlayoutDeviceName(i, device, guid)
                               : adm->RecordingDeviceName(i, device, guid);
    if (rc == 0 && name == device) return i;
  }
  return -1;
}

// Modes 0 and 2 on the platform device, each side with devices of its own on
// a private PulseAudio server: the caller's microphone reaches the callee's
// speaker, and Uninit stops both devices.
TEST(PcDependencyFactoryCallTest, PlatformDevicesCarryTheToneAndUninitStopsThem) {
  std::string why;
  auto rig = PulseRig::Start({.sinks = {"vela_sdk_speaker_a", "vela_sdk_speaker_b"},
                              .microphones = {"vela_sdk_mic_a", "vela_sdk_mic_b"}},
                             &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  std::string error;
  auto tone = rig->PlayTone("vela_sdk_mic_a", {.hz = 620, .amplitude = 0.5}, &error);
  ASSERT_TRUE(tone) << error;

  // Built by hand because Loopback() selects the test device, whereas this test needs the platform
  // one. Both factories get equal environments and differ just in the mode number.
  PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = AudioDeviceChoice::kPlatform;
  auto caller = PeerConnectionDependencyFactory::Create(kAudioDevicePlatformDefault, false,
                                                        NewConfig(), env);
  auto callee = PeerConnectionDependencyFactory::Create(kAudioDeviceNoDeviceControl, false,
                                                        NewConfig(), env);
  ASSERT_TRUE(caller && callee);
  struct Choice {
    AudioDeviceModule* adm;
    bool playout;
    const char* name;
  };
  // Each side gets its own microphone and speaker. If they shared a speaker, the recording below
  // could not show which side's playout it had picked up.
  for (const Choice& choice : {Choice{caller->audio_device(), false, "vela_sdk_mic_a"},
                               Choice{caller->audio_device(), true, "vela_sdk_speaker_a"},
                               Choice{callee->audio_device(), false, "vela_sdk_mic_b"},
                               Choice{callee->audio_device(), true, "vela_sdk_speaker_b"}}) {
    const int index = DeviceIndex(choice.adm, choice.playout, choice.name);
    // Index 0 is the default entry, so a device found by name must be at 1 or above. The check
    // also stops a -1 from reaching the cast below, where it would become 65535. Devices are
    // picked before the call starts, since a device already in use cannot be switched.
    ASSERT_GE(index, 1) << choice.name;
    const auto i = static_cast<uint16_t>(index);
    const int32_t rc =
        choice.playout ? choice.adm->SetPlayoutDevice(i) : choice.adm->SetRecordingDevice(i);
    ASSERT_EQ(rc, 0) << choice.name;
  }

  vela::media::LoopbackCallConfig call_config;
  call_config.width = 320;
  call_config.height = 180;
  call_config.caller_factory = caller->GetPeerConnectionFactory().get();
  call_config.callee_factory = callee->GetPeerConnectionFactory().get();
  vela::media::LoopbackCall call(call_config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(10000)) << call.error();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(caller->audio_device()->Recording() && callee->audio_device()->Playing())) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(caller->audio_device()->Recording());
  ASSERT_TRUE(callee->audio_device()->Playing());

  // A sink's monitor gives back what is played into it, so this hears the callee's speaker. The
  // recording is 1.5 s long and the last 24000 samples, 0.5 s at 48000 Hz, are analysed; the first
  // second is left for playout to settle.
  const auto far = rig->Record("vela_sdk_speaker_b.monitor", 1500ms, 1, &error);
  ASSERT_TRUE(far) << error;
  const auto reading = vela::testing::FindDominantTone(std::span(*far).last(24000), 48000);
  // The tone was fed into the caller's microphone at 620 Hz, so finding it here proves the whole
  // path: capture, encoding, transport, decoding and playout. The level check below guards against
  // judging the frequency of near silence.
  EXPECT_NEAR(reading.frequency_hz, 620, 3);
  // Playout glitches on a loaded machine spread some power; noise would
  // leave well under 1% in one frequency.
  EXPECT_GT(reading.tone_share, 0.3);
  EXPECT_GT(reading.rms, 0.05);

  caller->Uninit();
  callee->Uninit();
  EXPECT_FALSE(caller->audio_device()->Recording());
  EXPECT_FALSE(callee->audio_device()->Playing());
  // Recorded while the call is still up, so silence here comes from the stopped devices and not
  // from a closed connection. The limit of 0.001 is fifty times below the 0.05 the tone had to
  // exceed before.
  const auto after = rig->Record("vela_sdk_speaker_b.monitor", 300ms, 1, &error);
  ASSERT_TRUE(after) << error;
  EXPECT_LT(vela::testing::RmsLevel(*after), 0.001);
  call.Stop();
}

}  // namespace
}  // namespace zuv::base
