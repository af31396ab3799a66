// The mixed audio and the audio controls end to end, through the public API:
// mixed streams of the loopback media server ("-common" at 523 Hz and a
// second one at 784 Hz) subscribed by the engine and heard on the null sink
// "spk" of a private PulseAudio server; a plain peer connection on 127.0.0.1
// receiving an audio track of the engine's own peer-connection factory; the
// statistics path's first-packet items.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/stats/stats_registry_interface.h"
#include "src/devices/engine_devices_test_util.h"
#include "testing/common/log_lines.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/pulse_rig_platform.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using vela::testing::PulseRig;

constexpr int kMixedSubscribeFailed = 16844113;
constexpr char kSpeaker[] = "spk";
constexpr char kMicrophone[] = "mic_sine";
constexpr int kMicrophoneHz = 1000;

// The session folder the engine's log directory query answers.
std::string SessionLogDir() {
  char buffer[4096] = {};
  if (RtcEngine::GetLogDirPath(buffer, sizeof(buffer)) != 1) return {};
  return buffer;
}

// Bytes of the regular files under `dir` whose name ends with `suffix`.
uintmax_t BytesUnder(const std::filesystem::path& dir, const std::string& suffix = "") {
  uintmax_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file(ec) && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      n += it->file_size(ec);
    }
  }
  return n;
}

// The ".wav" files under `root` outside `inside`, by path.
std::string WavFilesOutside(const std::filesystem::path& root, const std::filesystem::path& inside) {
  std::string found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != std::filesystem::end(it);
       it.increment(ec)) {
    if (it->path() == inside) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file(ec) && it->path().extension() == ".wav") found += it->path().string() + " ";
  }
  return found;
}

using Heard = vela::testing::ToneReading;

// The dominant tone of the last half second of a second of "spk".
Heard HearSpeaker(PulseRig& rig) { return vela::testing::HearSink(rig, kSpeaker, 1000, 500); }

double Decibels(double level, double reference) {
  return level > 0 && reference > 0 ? 20 * std::log10(level / reference) : -999;
}

// The tone `hz` on "spk" once its level is steady: readings until two in a
// row are on the tone and within 0.5 dB of each other (at most ten). The
// first reading after a subscription may fall partly before the playout
// runs: on loaded TSan runs it read 0.26 and 0.30 of a steady 0.354, or no
// tone for three seconds, and the volume's step read -2.3 dB.
Heard SteadyTone(PulseRig& rig, double hz) {
  Heard last = vela::testing::HearToneOnSink(rig, kSpeaker, hz);
  for (int i = 0; i < 9; ++i) {
    const Heard next = vela::testing::HearToneOnSink(rig, kSpeaker, hz);
    const bool on_tone = std::abs(last.frequency_hz - hz) <= 5 && std::abs(next.frequency_hz - hz) <= 5;
    if (on_tone && std::abs(Decibels(next.rms, last.rms)) <= 0.5) return next;
    last = next;
  }
  return last;
}

class PublishAudioE2eTest : public SubscribeStageTest {
 protected:
  void TearDown() override {
    SubscribeStageTest::TearDown();
    vela::testing::StopPlatformPulse(rig_);
  }

  // The private PulseAudio server: engines made afterwards play on "spk" and
  // record the 1 kHz sine source. False (and the test skipped) without one.
  bool StartPulse() {
    rig_ = vela::testing::StartPlatformPulse({.sinks = {kSpeaker}, .tone_microphones = {{kMicrophone, kMicrophoneHz}}},
                                             kSpeaker, kMicrophone, &skip_why_);
    return rig_ != nullptr;
  }

  // The `n`th mixed-audio state change `change` (e.g. "3->1") after event
  // index `after`; its index, -1 when it did not come.
  int WaitAudio(SubscribeListener& l, const std::string& change, int after = -1) {
    for (int n = 1;; ++n) {
      const int at = l.WaitFor("audio::" + change, 10000, n);
      if (at < 0 || at > after) return at;
    }
  }

  std::unique_ptr<PulseRig> rig_;
  std::string skip_why_;
};

// The "-common" stream of the join answer is subscribed (audio 0 -> 2 -> 3
// for the empty uid) and heard on "spk"; playout volume 50 is about -21.5 dB
// there (the signal-volume law); unsubscribing all audio gives 3 -> 1 and
// silence; the audio groups' switch to the second mixed stream gives 3 -> 1,
// 1 -> 2, 2 -> 3 in this order and its tone.
TEST_F(PublishAudioE2eTest, MixedStreamsAreHeardOnTheSpeakerAndSwitched) {
  if (!StartPulse()) GTEST_SKIP() << skip_why_;
  ASSERT_TRUE(stage_->AddMixed(std::string(kChannel) + "-common", kCommonHz));
  ASSERT_TRUE(stage_->AddMixed("group-mix", kGroupHz));
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  ASSERT_EQ(stage_->Join(*e, "alice"), 0) << l.All();
  const int subscribing = WaitAudio(l, "0->2");
  const int subscribed = WaitAudio(l, "2->3");
  ASSERT_GE(subscribing, 0) << l.All();
  ASSERT_GT(subscribed, subscribing) << l.All();
  const Heard full = SteadyTone(*rig_, kCommonHz);
  EXPECT_NEAR(full.frequency_hz, kCommonHz, 5);

  // Playout signal volume 50: about -21.5 dB on the sink.
  ASSERT_EQ(e->engine->SetPlayoutSignalVolume(50), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Heard half = SteadyTone(*rig_, kCommonHz);
  EXPECT_NEAR(Decibels(half.rms, full.rms), -21.5, 1.5) << half.rms << " vs " << full.rms;
  ASSERT_EQ(e->engine->SetPlayoutSignalVolume(100), 0);

  ASSERT_EQ(e->engine->SubscribeAllRemoteAudioStreams(false), 0);
  const int unsubscribed = WaitAudio(l, "3->1", subscribed);
  ASSERT_GT(unsubscribed, subscribed) << l.All();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_LT(HearSpeaker(*rig_).rms, 0.005);

  ASSERT_EQ(e->engine->SubscribeAllRemoteAudioStreams(true), 0);
  const int again = WaitAudio(l, "2->3", unsubscribed);
  ASSERT_GT(again, unsubscribed) << l.All();
  EXPECT_NEAR(vela::testing::HearToneOnSink(*rig_, kSpeaker, kCommonHz).frequency_hz, kCommonHz, 5);

  // The audio groups' wish: the second mixed stream.
  auto publish = e->publish.lock();
  ASSERT_NE(publish, nullptr);
  ASSERT_EQ(publish->SubscribeAllRemoteAudioStreamsInternal(true, "group-mix"), 0);
  const int left = WaitAudio(l, "3->1", again);
  const int switching = WaitAudio(l, "1->2", left);
  const int switched = WaitAudio(l, "2->3", switching);
  ASSERT_GT(left, again) << l.All();
  ASSERT_GT(switching, left) << l.All();
  ASSERT_GT(switched, switching) << l.All();
  EXPECT_NEAR(vela::testing::HearToneOnSink(*rig_, kSpeaker, kGroupHz).frequency_hz, kGroupHz, 5);
  EXPECT_NE(publish->GetSubscription("group-mix"), nullptr);
  EXPECT_EQ(publish->GetSubscription(std::string(kChannel) + "-common"), nullptr);
  for (const auto& text : l.Texts("audio:")) EXPECT_EQ(text.rfind("audio::", 0), 0u) << text;
  EXPECT_EQ(l.Count("error:"), 0) << l.All();
}

// Mixed streams that come and go after the join: with none at all the
// mixed-audio task runs at most twice in a second; a "-common" stream added
// later is subscribed; it ends with the media server (3 -> 1), a refused
// replacement reports 16844113 and 2 -> 1, the next replacement is
// subscribed.
TEST_F(PublishAudioE2eTest, MixedStreamsAddedAfterTheJoinAndAfterAMediaServerRestart) {
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  SubscribeListener& l = *e->listener;
  ASSERT_EQ(stage_->Join(*e, "alice"), 0) << l.All();
  {
    vela::testing::LineRecorder log;
    ASSERT_EQ(e->engine->SubscribeAllRemoteAudioStreams(true), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const size_t runs = log.Count("remote mcu stream not found: ");
    EXPECT_GE(runs, 1u);
    EXPECT_LE(runs, 2u);
  }
  EXPECT_EQ(l.Count("audio:"), 0) << l.All();

  ASSERT_TRUE(stage_->AddMixed(std::string(kChannel) + "-common", kCommonHz));
  const int subscribed = WaitAudio(l, "2->3");
  ASSERT_GE(subscribed, 0) << l.All();
  auto publish = e->publish.lock();
  ASSERT_NE(publish, nullptr);
  EXPECT_NE(publish->GetSubscription(std::string(kChannel) + "-common"), nullptr);

  // The media server goes away with its streams: 3 -> 1, and an ended
  // stream is no target of a new subscribe (no error for it).
  ASSERT_TRUE(stage_->conference().KillMediaServer());
  const int ended = WaitAudio(l, "3->1", subscribed);
  ASSERT_GT(ended, subscribed) << l.All();
  EXPECT_TRUE(Eventually([&] { return publish->GetSubscription(std::string(kChannel) + "-common") == nullptr; }, 5000));
  ASSERT_TRUE(stage_->conference().RestartMediaServer());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(l.Count("error:"), 0) << l.All();

  // A replacement the server refuses: the error and 2 -> 1.
  stage_->conference().Rule("subscribe", "refuse", R"("detail":"mixer busy")", 1);
  ASSERT_TRUE(stage_->AddMixed(std::string(kChannel) + "-common-2", kCommonHz));
  int error = -1;
  for (int n = 1; error < 0; ++n) {
    const int at = l.WaitFor("error:" + std::to_string(kMixedSubscribeFailed), 10000, n);
    if (at < 0) break;
    if (l.At(at).text.find("mixer busy") != std::string::npos) error = at;
  }
  ASSERT_GE(error, 0) << l.All();
  const int refused = WaitAudio(l, "2->1", error);
  ASSERT_GT(refused, error) << l.All();

  // The next replacement is subscribed.
  ASSERT_TRUE(stage_->AddMixed(std::string(kChannel) + "-common-3", kCommonHz));
  const int resubscribed = WaitAudio(l, "2->3", refused);
  ASSERT_GT(resubscribed, refused) << l.All();
  EXPECT_NE(publish->GetSubscription(std::string(kChannel) + "-common-3"), nullptr);
}

// The recording signal volume at a plain peer connection: 50 is about
// -21.5 dB of 100 there; an audio dump (the processed and the sent capture)
// goes to its own folder under the log root (not into a session folder,
// which is uploaded) and stops when switched off. The
// microphone is the hardware-free device's tone: a platform microphone's
// analog gain may move while the sending stream's own options are applied.
TEST_F(PublishAudioE2eTest, RecordingVolumeAtAPlainPeerAndTheAudioDumpFolder) {
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  auto impl = e->impl.lock();
  ASSERT_NE(impl, nullptr);
  auto zuv = impl->GetZuvFactory();
  auto pcd = zuv ? zuv->GetPeerConnectionDependencyFactory() : nullptr;
  ASSERT_NE(pcd, nullptr);
  std::string why;
  auto call = vela::devices_testing::SendingCall::Start(*pcd, &why);
  ASSERT_NE(call, nullptr) << why;
  ASSERT_TRUE(Eventually([&] { return call->FarEndLevel() > 0.05; }, 8000)) << call->FarEndLevel();
  // The music scene and no noise suppression, set once the sending stream
  // applied its own options: nothing but the volume touches the tone.
  ASSERT_EQ(e->engine->SetAudioProfile(1, 1), 0);
  vela::rtc::RtcEngineAudioDenoiseOptions denoise;
  denoise.mode = vela::rtc::RtcEngineAudioDenoiseOff;
  ASSERT_EQ(e->engine->SetAudioDenoise(denoise), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));

  // The level at the far end, averaged over a second.
  auto level = [&] {
    double sum = 0;
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      sum += call->FarEndLevel();
    }
    return sum / 10;
  };
  const double full = level();
  ASSERT_EQ(e->engine->SetRecordingSignalVolume(50), 0);
  EXPECT_EQ(e->engine->GetRecordingSignalVolume(), 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double half = level();
  EXPECT_NEAR(Decibels(half, full), -21.5, 1.5) << half << " vs " << full;
  for (int refused : {-1, 201}) {
    EXPECT_EQ(e->engine->SetRecordingSignalVolume(refused), -1) << refused;
    EXPECT_EQ(e->engine->GetRecordingSignalVolume(), 50);
  }

  // The dump: a folder of its own under the log root, beside the session
  // folders; no dump file anywhere else.
  const std::string session = SessionLogDir();
  ASSERT_FALSE(session.empty());
  const std::filesystem::path root = std::filesystem::path(StageWorkDir()) / "logs";
  const std::filesystem::path dump_dir = root / "audio_dump";
  ASSERT_EQ(e->engine->EnableAudioDump(true), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  ASSERT_TRUE(std::filesystem::is_directory(dump_dir)) << dump_dir << ", log folder " << session;
  EXPECT_GT(BytesUnder(dump_dir), 48000u) << "about a second of audio";
  // The sent audio is dumped too ("asdump" is on by default), the playout
  // mix not ("ardump" is off).
  std::error_code ec;
  EXPECT_GT(std::filesystem::file_size(dump_dir / "vela_capture_sent.wav", ec), 48000u) << ec.message();
  EXPECT_FALSE(std::filesystem::exists(dump_dir / "vela_playout_mix.wav"));
  // By path, not by comparing two sums: the dump is still growing between
  // two walks of the folders.
  EXPECT_EQ(WavFilesOutside(root, dump_dir), "") << "dump files outside " << dump_dir;
  if (std::filesystem::path(session) != root) {
    EXPECT_EQ(BytesUnder(session, ".wav"), 0u) << session;
  }
  ASSERT_EQ(e->engine->EnableAudioDump(false), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uintmax_t stopped = BytesUnder(dump_dir);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(BytesUnder(dump_dir), stopped);
}

// SetParameters through the public API: refusals and acceptances, the route
// mode reaching the media configuration, a deep nesting refused at once, and
// an audio dump whose folder cannot be made: -1, and the video dump after it
// in the same text is not applied.
TEST_F(PublishAudioE2eTest, SetParametersTable) {
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const struct {
    const char* name;
    const char* text;  // null: a null pointer
    int result;
  } cases[] = {
      {"empty", "", -1},
      {"null", nullptr, -1},
      {"unparsable", "{\"default_audio_route_config\":", -1},
      {"trailing garbage", "{} {}", -1},
      {"an array", "[1,2,3]", 0},
      {"wrong member types", R"({"default_audio_route_config":{"audio_route_mode":"2"},"audio_dump_config":3})", 0},
      {"deep nesting", deep.c_str(), -1},
      {"route mode", R"({"default_audio_route_config":{"audio_route_mode":3}})", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(e->engine->SetParameters(c.text), c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  }
  auto impl = e->impl.lock();
  ASSERT_NE(impl, nullptr);
  auto zuv = impl->GetZuvFactory();
  ASSERT_NE(zuv, nullptr);
  EXPECT_EQ(zuv->mvx_config()->GetArcRTCAudioConfig().audio_session_route_mode, 3);

  // The dump folder's place is taken by a file.
  const std::filesystem::path dump_dir = std::filesystem::path(StageWorkDir()) / "logs" / "audio_dump";
  std::filesystem::remove_all(dump_dir);
  { std::ofstream(dump_dir.string()) << "in the way"; }
  vela::testing::LineRecorder log;
  EXPECT_EQ(e->engine->SetParameters(R"({"audio_dump_config":{"enable":true},"video_dump_config":{"enable":true}})"),
            -1);
  EXPECT_EQ(log.Count("SetParameters, video dump enable"), 0u);
  EXPECT_EQ(e->engine->EnableAudioDump(true), -1);
  // Switching off needs no folder.
  EXPECT_EQ(e->engine->EnableAudioDump(false), 0);
  std::filesystem::remove(dump_dir);
  EXPECT_EQ(e->engine->SetParameters(R"({"video_dump_config":{"enable":false}})"), 0);
  EXPECT_EQ(log.Count("SetParameters, video dump enable: 0"), 1u);
}

// The engine's statistics path: a first-packet item (18002) naming a user
// gives OnFirstAudioPacketReceived(uid, 0); payloads without a usable uid
// give nothing.
TEST_F(PublishAudioE2eTest, FirstAudioPacketItemsReachTheListener) {
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  auto impl = e->impl.lock();
  ASSERT_NE(impl, nullptr);
  const struct {
    const char* extra;
    int code;
    const char* heard;  // null: nothing
  } cases[] = {
      {R"({"uid":"u1"})", 18002, "first-audio:u1:0"},
      {R"({"uid":""})", 18002, nullptr},
      {R"({"user":"u1"})", 18002, nullptr},
      {R"({"uid":7})", 18002, nullptr},
      {"not json", 18002, nullptr},
      {R"(["u1"])", 18002, nullptr},
      {R"({"uid":"u2"})", 18001, nullptr},
      {R"({"uid":"u3"})", 18002, "first-audio:u3:0"},
  };
  for (const auto& c : cases) {
    impl->OnMvxEvent(vela::media::StatsItem("audio", 1, c.code, "recv_first_packet", c.extra));
  }
  ASSERT_GE(e->listener->WaitFor("first-audio:u3:0", 3000), 0) << e->listener->All();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(e->listener->Texts("first-audio:"), (std::vector<std::string>{"first-audio:u1:0", "first-audio:u3:0"}));
}

}  // namespace
}  // namespace vela::publish_e2e
