// The mixing manager with the real decoder: generated files of every format
// and network sources on the loopback HTTPS server, into scripted sources.
#include <chrono>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "sdk/base/audio_decoder/audio_decoder.h"
#include "src/publish/engine_audio_mixing_manager_impl.h"
#include "src/publish/engine_audio_mixing_test_support.h"
#include "testing/audio_files/audio_files.h"
#include "testing/audio_files/audio_source_server.h"
#include "testing/audio_files/tone_set_suite.h"
#include "testing/common/log_lines.h"
#include "testing/https_server/test_server.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::rtc {
namespace {

using test::RecordingObserver;
using test::ScriptedBackend;
using vela::testing::HttpsTestServer;
using vela::testing::ScriptedResponse;
using Clock = std::chrono::steady_clock;

// Fixture that joins the real FFmpeg decoder to a scripted backend, so a test reads generated
// files through the actual decoding path and then inspects the samples each side received. SetUp
// builds a default manager, and tests that loop over inputs or need other decoder options call
// Make again.
class AudioMixingWithDecoder : public vela::testing::ToneSetSuite {
 protected:
  void SetUp() override { Make(); }
  void Make(zuv::base::AudioDecoderOptions options = {}) {
    // The old manager goes first because it holds a pointer to observer_: whatever it reports
    // while being torn down is then wiped by Clear and cannot count towards the next case.
    manager_.reset();
    observer_.Clear();
    backend_ = std::make_shared<ScriptedBackend>();
    // The options are captured by value, since the factory is called after Make has returned.
    backend_->make_decoder = [options] { return zuv::base::CreateFfmpegAudioDecoder(options); };
    auto timing = test::FastTiming();
    timing.idle_wait_ms = 10;  // the real pace of empty reads: stalls take about 20 of them
    manager_ = std::make_unique<RtcEngineAudioMixingManagerImpl>(backend_, &observer_, timing);
  }
  static RtcEngineAudioMixingConfig Config(int cycles = 1) {
    RtcEngineAudioMixingConfig c;
    c.publish = true;
    c.playout = true;
    c.cycles = cycles;
    return c;
  }
  // Seconds of audio the publish side got, and its 440 Hz amplitude.
  static void Check440(test::ScriptedSource* source, double seconds) {
    ASSERT_NE(source, nullptr);
    auto pcm = source->pcm();
    // The samples are interleaved stereo, so half of them are frames: 4 s at 48000 Hz is 384000
    // samples, 192000 frames.
    EXPECT_NEAR(pcm.size() / 2 / 48000.0, seconds, 0.1);
    auto left = vela::testing::ExtractChannel(pcm, 2, 0);
    // More than one second per channel is needed, or the window below would begin before the first
    // sample.
    ASSERT_GT(left.size(), 48000u);
    // One second around the centre keeps clear of the start and end. In a 4 s capture made of two
    // 2 s passes it covers 1.5 s to 2.5 s, so it also spans the rewind.
    std::span<const int16_t> middle(left.data() + left.size() / 2 - 24000, 48000);
    EXPECT_NEAR(vela::testing::FindDominantTone(middle, 48000).frequency_hz, 440, 2);
    EXPECT_NEAR(vela::testing::ToneAmplitudeNear(middle, 48000, 440), 0.5, 0.05);
  }

  std::shared_ptr<ScriptedBackend> backend_;
  RecordingObserver observer_;
  std::unique_ptr<RtcEngineAudioMixingManagerImpl> manager_;
};

TEST_F(AudioMixingWithDecoder, EveryFormatPlaysTheToneAndCyclesTwice) {
  for (const char* name : vela::testing::kToneSetFiles) {
    SCOPED_TRACE(name);
    Make();
    ASSERT_EQ(manager_->CreateAudioMixing(1, File(name).c_str()), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config(2)), 0);
    // The duration is that of one pass: 2000 ms although the config asks for two cycles and 4 s
    // are played.
    EXPECT_NEAR(manager_->GetAudioMixingDuration(1), 2000, 80);
    ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded, 1, 10000));
    Check440(backend_->publish(), 4.0);
    EXPECT_EQ(backend_->playout()->pcm().size(), backend_->publish()->pcm().size());
    // Read before the stop below, because stopping a mixing that has ended still reports another
    // state.
    EXPECT_EQ(observer_.states(), (std::vector<int>{100, 104}));
    EXPECT_NEAR(observer_.records()[0].durationMs, 2000, 80);
    manager_->StopAudioMixing(1);
  }
}

TEST_F(AudioMixingWithDecoder, SeekMovesThePosition) {
  // Limits what the source takes, so that reading cannot run through the 2 s tone before the
  // positions are checked.
  backend_->on_source = [](test::ScriptedSource* s, int) { s->SetCapacity(30); };
  ASSERT_EQ(manager_->CreateAudioMixing(1, File("tone.mp3").c_str()), 0);
  RtcEngineAudioMixingConfig config = Config();
  config.startPosMs = 500;
  ASSERT_EQ(manager_->StartAudioMixing(1, config), 0);
  EXPECT_GE(manager_->GetAudioMixingCurrentPosition(1), 500);
  // The upper bound leaves 400 ms for audio read between the start and this call. The seek below
  // gets 100 ms in the same way.
  EXPECT_LT(manager_->GetAudioMixingCurrentPosition(1), 900);
  EXPECT_EQ(manager_->SetAudioMixingPosition(1, 1800), 0);
  const int64_t after = manager_->GetAudioMixingCurrentPosition(1);
  EXPECT_GE(after, 1800);
  EXPECT_LT(after, 1900);
}

// Files the mixing refuses: -1 and 107/-100 at start.
TEST_F(AudioMixingWithDecoder, BadFilesFailToStart) {
  const std::string wide = File("wide.wav");
  // The value 36 + data size is the RIFF size field of a plain WAV header: 36 header bytes follow
  // that field, then the data.
  ASSERT_TRUE(vela::testing::WriteRawWav(wide, 192000, 8, 36 + 307200, 307200, 307200));
  const std::string lying = File("lying.wav");
  // Here the declared data size is 4000000 while the last argument is 4000; in the file above the
  // two are equal.
  ASSERT_TRUE(vela::testing::WriteRawWav(lying, 48000, 2, 36 + 4000000, 4000000, 4000));
  for (const std::string& path :
       {File("missing.wav"), dir_->path(), wide, lying, "concat:" + File("tone.mp3") + "|" + File("tone.mp3")}) {
    SCOPED_TRACE(path);
    Make();
    vela::testing::LineRecorder lines;
    // Creating succeeds even for a path that cannot be played, because the file is not opened
    // until the start.
    ASSERT_EQ(manager_->CreateAudioMixing(1, path.c_str()), 0);
    EXPECT_EQ(manager_->StartAudioMixing(1, Config()), -1);
    ASSERT_EQ(observer_.records().size(), 1u);
    EXPECT_EQ(observer_.records()[0].state, kAudioMixingFailed);
    EXPECT_EQ(observer_.records()[0].errorCode, kAudioMixingOpenFailed);
    EXPECT_GE(lines.Count("AudioDecoder::Open"), 1u);
    // Sources are made after the decoder has opened the file and its format has passed, so a
    // refused file leaves none behind.
    EXPECT_EQ(backend_->created(), 0);
  }
}

// Adds a loopback server whose answers are scripted per path. The mp3 of the tone set serves as
// body, and its byte size places stalls and cuts.
class AudioMixingNetwork : public AudioMixingWithDecoder {
 protected:
  void SetUp() override {
    AudioMixingWithDecoder::SetUp();
    ASSERT_TRUE(net_.Start());
    server_ = net_.server();
    size_ = static_cast<int64_t>(std::filesystem::file_size(File("tone.mp3")));
  }
  void TearDown() override {
    // The manager goes before the server, so no decoder is still reading from a connection when
    // the server stops.
    manager_.reset();
    net_.Stop();
  }
  std::string Url(const std::string& scheme, const std::string& path, int listener = 0) const {
    return net_.Url(scheme, path, listener);
  }
  ScriptedResponse Mp3() const {
    ScriptedResponse r;
    r.body_file = File("tone.mp3");
    return r;
  }
  // Mixing 1 of the tone from a body that stalls for `stall_ms` three fifths
  // in; the short decoder buffer lets the stall show soon.
  void StartStalledMixing(int stall_ms) {
    ScriptedResponse stall = Mp3();
    // With bytes spread evenly, three fifths of the 2 s tone is about 1.2 s of audio before the
    // stall.
    stall.stall_at = size_ * 3 / 5;
    stall.stall_ms = stall_ms;
    ASSERT_TRUE(server_->Script(0, "/stall.mp3", {stall}));
    zuv::base::AudioDecoderOptions options;
    options.buffer_ms = 200;
    // Replaces the manager from SetUp, whose decoder factory carries the default options.
    Make(options);
    ASSERT_EQ(manager_->CreateAudioMixing(1, Url("https", "/stall.mp3").c_str()), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  }

  vela::testing::AudioSourceServer net_;
  HttpsTestServer* server_ = nullptr;
  int64_t size_ = 0;
};

TEST_F(AudioMixingNetwork, HttpAndHttpsPlay) {
  ASSERT_TRUE(server_->Script(0, "/tone.mp3", {Mp3()}));
  for (const char* scheme : {"http", "https"}) {
    SCOPED_TRACE(scheme);
    Make();
    ASSERT_EQ(manager_->CreateAudioMixing(1, Url(scheme, "/tone.mp3").c_str()), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
    ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded, 1, 10000));
    Check440(backend_->publish(), 2.0);
    EXPECT_EQ(observer_.Count(kAudioMixingFailed), 0);
  }
}

// A body that stalls mid-way: 105 after about 20 empty reads, 106 when it
// resumes, then the end.
TEST_F(AudioMixingNetwork, StalledServerReportsStalledThenUnstalled) {
  // The helper's own ASSERTs leave just the helper, so this wrapper is what ends the test. The
  // 1500 ms stall outlasts the 200 ms decoder buffer plus some 20 empty reads of 10 ms, about 400
  // ms together.
  ASSERT_NO_FATAL_FAILURE(StartStalledMixing(1500));
  ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded, 1, 10000));
  EXPECT_EQ(observer_.states(), (std::vector<int>{100, 105, 106, 104}));
  Check440(backend_->publish(), 2.0);
}

TEST_F(AudioMixingNetwork, StopReturnsPromptlyWhileTheServerStalls) {
  // The 20 s stall is longer than the 10 s wait below, so the server is still holding the body
  // back when the stop is called.
  ASSERT_NO_FATAL_FAILURE(StartStalledMixing(20000));
  ASSERT_TRUE(observer_.WaitFor(kAudioMixingStalled, 1, 10000));
  const auto begin = Clock::now();
  EXPECT_EQ(manager_->StopAudioMixing(1), 0);
  // The bound shows that stopping does not sit out the rest of the stall.
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(100));
  EXPECT_EQ(observer_.states().back(), kAudioMixingStopped);
}

TEST_F(AudioMixingNetwork, FailuresReportTheirCodes) {
  ScriptedResponse not_found;
  not_found.status = 404;
  ASSERT_TRUE(server_->Script(-1, "/missing.mp3", {not_found}));
  ASSERT_TRUE(server_->Script(-1, "/tone.mp3", {Mp3()}));
  ScriptedResponse playlist;
  // A list fetched over the network whose entry is a local file. The tone itself exists and is
  // playable, so the expected failure concerns the reference, not the audio.
  playlist.body = "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nfile://" + File("tone.mp3") + "\n#EXT-X-ENDLIST\n";
  playlist.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}};
  ASSERT_TRUE(server_->Script(0, "/list.m3u8", {playlist}));
  for (const std::string& url :
       {Url("https", "/missing.mp3"), "https://localhost:" + std::to_string(server_->port(1)) + "/tone.mp3",
        Url("http", "/list.m3u8")}) {
    SCOPED_TRACE(url);
    Make();
    ASSERT_EQ(manager_->CreateAudioMixing(1, url.c_str()), 0);
    EXPECT_EQ(manager_->StartAudioMixing(1, Config()), -1);
    // Exactly one report: a failed start sends neither started nor stopped.
    ASSERT_EQ(observer_.records().size(), 1u);
    EXPECT_EQ(observer_.records()[0].state, kAudioMixingFailed);
    EXPECT_EQ(observer_.records()[0].errorCode, kAudioMixingOpenFailed);
  }

  // A body cut short ends (104) or fails to read (107/-101).
  ScriptedResponse cut = Mp3();
  // Half the bytes hold roughly 1 s of the tone, which is why the length check at the end allows
  // less than 1.5 s.
  cut.truncate_at = size_ / 2;
  ASSERT_TRUE(server_->Script(0, "/cut.mp3", {cut}));
  Make();
  ASSERT_EQ(manager_->CreateAudioMixing(1, Url("https", "/cut.mp3").c_str()), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  // Either of two states may finish this mixing, so both counts are polled up to a deadline
  // instead of waiting for one state.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (observer_.Count(kAudioMixingEnded) + observer_.Count(kAudioMixingFailed) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(observer_.Count(kAudioMixingEnded) + observer_.Count(kAudioMixingFailed), 1);
  auto last = observer_.records().back();
  EXPECT_TRUE(last.state == kAudioMixingEnded ||
              (last.state == kAudioMixingFailed && last.errorCode == kAudioMixingReadFailed))
      << last.state << "/" << last.errorCode;
  EXPECT_LT(backend_->publish()->pcm().size() / 2 / 48000.0, 1.5);
}

}  // namespace
}  // namespace vela::rtc
