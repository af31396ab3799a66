// The mixing manager over a scripted decoder and scripted sources.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "gtest/gtest.h"
#include "src/publish/engine_audio_mixing_manager_impl.h"
#include "src/publish/engine_audio_mixing_test_support.h"
#include "testing/common/log_lines.h"

namespace vela::rtc {
namespace {

using test::FastTiming;
using test::RecordingObserver;
using test::ScriptedBackend;
using zuv::base::AudioDecoder;
using zuv::base::AudioPcmFormat;
using Clock = std::chrono::steady_clock;

// Read results in order: kData gives the asked bytes (a ramp of samples),
// anything else is returned as is. After the script: `tail`. Rewind
// replays `cycle` when set.
constexpr int32_t kData = 1 << 30;

struct DecoderScript {
  std::mutex mutex;
  std::deque<int32_t> reads;
  std::deque<int32_t> cycle;
  int32_t tail = AudioDecoder::kReadEnd;
  int32_t open_result = 0;
  int32_t start_result = 0;
  int32_t resume_result = 0;
  AudioPcmFormat format{2, 16, 48000};
  int64_t duration = 2000;
  int32_t oversize = 0;  // added to what a data read returns
  // The channels the reads report; 0: the format's (what GetFormat reports).
  int16_t read_channels = 0;
  int next_sample = 0;   // data reads carry a running count
  // Records.
  int opens = 0, closes = 0, stops = 0, rewinds = 0, pauses = 0, reads_done = 0;
  int max_asked = 0;
  std::vector<int64_t> seeks;
  std::string opened_path;
  int64_t opened_start = -1;
};

class ScriptedDecoder : public AudioDecoder {
 public:
  explicit ScriptedDecoder(std::shared_ptr<DecoderScript> s) : s_(std::move(s)) {}
  int32_t Open(const std::string& path, int32_t code, const AudioPcmFormat& requested, int64_t start) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->opens;
    s_->opened_path = path;
    s_->opened_start = start;
    EXPECT_EQ(code, kCodePcmOutput);
    EXPECT_EQ(requested.channels, 2);
    EXPECT_EQ(requested.sampleRate, 48000);
    return s_->open_result;
  }
  int32_t Start() override { return s_->start_result; }
  int32_t GetFormat(AudioPcmFormat* format, int32_t*) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    *format = s_->format;
    return 0;
  }
  void Stop() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->stops;
  }
  void Pause() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->pauses;
  }
  int32_t Resume() override { return s_->resume_result; }
  int64_t GetDuration() override { return s_->duration; }
  int64_t GetCurrentPosition() override { return 1234; }
  int32_t Seek(int64_t ms) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->seeks.push_back(ms);
    return 0;
  }
  void Rewind() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->rewinds;
    s_->reads.insert(s_->reads.end(), s_->cycle.begin(), s_->cycle.end());
  }
  int32_t Read(uint8_t* buffer, int32_t bytes, AudioPcmFormat* format) override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->reads_done;
    s_->max_asked = std::max(s_->max_asked, bytes);
    int32_t r = s_->tail;
    if (!s_->reads.empty()) {
      r = s_->reads.front();
      s_->reads.pop_front();
    }
    format->channels = s_->read_channels != 0 ? s_->read_channels : s_->format.channels;
    format->sampleRate = s_->format.sampleRate;
    if (r <= 0) return r;
    // kData fills what was asked; a smaller count gives that many bytes.
    const int32_t n = r == kData ? bytes : r;
    int16_t* samples = reinterpret_cast<int16_t*>(buffer);
    for (int i = 0; i < n / 2; ++i) samples[i] = static_cast<int16_t>(s_->next_sample++ % 30000);
    return n + s_->oversize;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(s_->mutex);
    ++s_->closes;
  }

 private:
  std::shared_ptr<DecoderScript> s_;
};

class AudioMixingManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_.reset();
    observer_.Clear();
    script_ = std::make_shared<DecoderScript>();
    backend_ = std::make_shared<ScriptedBackend>();
    backend_->make_decoder = [s = script_] { return std::make_unique<ScriptedDecoder>(s); };
    manager_ = std::make_unique<RtcEngineAudioMixingManagerImpl>(backend_, &observer_, FastTiming());
  }
  void Script(const std::vector<int32_t>& reads, int32_t tail = AudioDecoder::kReadEnd) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    script_->reads.assign(reads.begin(), reads.end());
    script_->tail = tail;
  }
  static RtcEngineAudioMixingConfig Config(bool publish = true, bool playout = true, int cycles = 1) {
    RtcEngineAudioMixingConfig c;
    c.publish = publish;
    c.playout = playout;
    c.cycles = cycles;
    return c;
  }
  template <typename Pred>
  static bool WaitUntil(Pred pred, int timeout_ms = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Clock::now() < end) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
  }

  std::shared_ptr<DecoderScript> script_;
  std::shared_ptr<ScriptedBackend> backend_;
  RecordingObserver observer_;
  std::unique_ptr<RtcEngineAudioMixingManagerImpl> manager_;
};

// A start feeds both sides in 10 ms frames until the end (104); stop
// detaches and destroys both sources and closes the decoder (101).
TEST_F(AudioMixingManagerTest, PlaysToTheEndOnBothSidesThenStops) {
  Script({kData, kData, kData});
  ASSERT_EQ(manager_->CreateAudioMixing(7, "/music/a.mp3"), 0);
  RtcEngineAudioMixingConfig config = Config();
  config.startPosMs = 300;
  ASSERT_EQ(manager_->StartAudioMixing(7, config), 0);
  ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
  EXPECT_EQ(script_->opened_path, "/music/a.mp3");
  EXPECT_EQ(script_->opened_start, 300);
  for (auto* source : {backend_->publish(), backend_->playout()}) {
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->frames(), 30);
    EXPECT_EQ(source->last_samples(), 480);
    EXPECT_EQ(source->last_channels(), 2);
    EXPECT_EQ(source->last_rate(), 48000);
    EXPECT_EQ(source->last_bytes_per_sample(), 2);
    EXPECT_EQ(source->params(), (std::vector<int>{1, 5, 30}));
    EXPECT_EQ(source->volumes(), (std::vector<int>{100}));
    // The frames carry the decoded bytes in order.
    auto pcm = source->pcm();
    ASSERT_EQ(pcm.size(), 3u * 9600);
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], static_cast<int16_t>(i)) << i;
  }
  EXPECT_TRUE(backend_->publish_attached());
  EXPECT_TRUE(backend_->playout_attached());
  EXPECT_EQ(script_->max_asked, 19200);  // 100 ms of 48 kHz stereo

  EXPECT_EQ(manager_->StopAudioMixing(7), 0);
  EXPECT_FALSE(backend_->publish_attached());
  EXPECT_FALSE(backend_->playout_attached());
  EXPECT_EQ(backend_->destroyed(), 2);
  EXPECT_EQ(script_->stops, 1);
  EXPECT_EQ(script_->closes, 1);
  EXPECT_EQ(observer_.states(), (std::vector<int>{100, 104, 101}));
  // Each record is complete and unmasked.
  for (const auto& r : observer_.records()) {
    EXPECT_EQ(r.mixingId, 7);
    EXPECT_EQ(r.fileName, "/music/a.mp3");
    EXPECT_EQ(r.durationMs, 2000);
    EXPECT_EQ(r.errorCode, 0);
  }
  // A second stop reports nothing.
  EXPECT_EQ(manager_->StopAudioMixing(7), 0);
  EXPECT_EQ(observer_.Count(kAudioMixingStopped), 1);
}

// Reads that are not whole 10 ms frames: the remainder waits for the next
// read, nothing is lost or reordered.
TEST_F(AudioMixingManagerTest, PartialFramesCarryOverBetweenReads) {
  std::vector<int32_t> reads(40, 1000);  // 250 stereo samples each
  Script(reads);
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
  for (auto* source : {backend_->publish(), backend_->playout()}) {
    EXPECT_EQ(source->frames(), 40000 / 1920);
    auto pcm = source->pcm();
    ASSERT_EQ(pcm.size(), 40000u / 1920 * 960);
    for (size_t i = 0; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], static_cast<int16_t>(i)) << i;
  }
}

TEST_F(AudioMixingManagerTest, OnlyTheEnabledSidesGetSources) {
  struct Case {
    bool publish, playout;
  };
  for (const Case c : {Case{true, false}, Case{false, true}}) {
    SetUp();
    Script({kData});
    ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config(c.publish, c.playout)), 0);
    ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
    EXPECT_EQ(backend_->created(), 1);
    EXPECT_EQ(backend_->publish() != nullptr, c.publish);
    EXPECT_EQ(backend_->playout() != nullptr, c.playout);
    manager_.reset();
  }
}

// cycles 2 plays the source twice with one rewind and one 104.
TEST_F(AudioMixingManagerTest, CyclesPlayTheSourceAgain) {
  Script({kData, kData});
  script_->cycle = {kData, kData};
  vela::testing::LineRecorder lines;
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false, 2)), 0);
  ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
  ASSERT_TRUE(WaitUntil([&] { return lines.Count("break from getting data thread") == 1; }));
  EXPECT_EQ(script_->rewinds, 1);
  EXPECT_EQ(backend_->publish()->frames(), 40);
  EXPECT_EQ(lines.Count("file rewind, start again"), 1u);
  EXPECT_EQ(observer_.Count(kAudioMixingEnded), 1);
  EXPECT_EQ(observer_.states(), (std::vector<int>{100, 104}));
}

TEST_F(AudioMixingManagerTest, PauseAndResumeReportOnceEach) {
  Script({}, kData);
  backend_->on_source = [](test::ScriptedSource* s, int) { s->SetCapacity(1000000); };
  script_->resume_result = 7;
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  // Resume of a mixing not paused reports nothing but answers the decoder.
  EXPECT_EQ(manager_->ResumeAudioMixing(1), 7);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false)), 0);
  ASSERT_TRUE(WaitUntil([&] { return backend_->publish()->frames() > 20; }));
  EXPECT_EQ(manager_->PauseAudioMixing(1), 0);
  EXPECT_EQ(manager_->PauseAudioMixing(1), 0);
  EXPECT_EQ(script_->pauses, 2);
  // At most the read under way when the pause came is still made and
  // delivered, however late the thread gets to it; nothing is read after.
  auto read_so_far = [&](int* reads, int* frames) {
    std::lock_guard<std::mutex> lock(script_->mutex);
    *reads = script_->reads_done;
    *frames = script_->next_sample / 960;  // 10 ms of 48 kHz stereo
  };
  int reads, read_frames;
  read_so_far(&reads, &read_frames);
  std::this_thread::sleep_for(std::chrono::milliseconds(70));
  int reads_after;
  read_so_far(&reads_after, &read_frames);
  EXPECT_LE(reads_after, reads + 1);
  ASSERT_TRUE(WaitUntil([&] { return backend_->publish()->frames() == read_frames; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  read_so_far(&reads, &read_frames);
  EXPECT_EQ(reads, reads_after);
  const int frames = backend_->publish()->frames();
  EXPECT_EQ(frames, read_frames);
  EXPECT_EQ(manager_->ResumeAudioMixing(1), 7);
  EXPECT_EQ(manager_->ResumeAudioMixing(1), 7);
  ASSERT_TRUE(WaitUntil([&] { return backend_->publish()->frames() > frames; }));
  EXPECT_EQ(observer_.states(), (std::vector<int>{100, 102, 103}));
  manager_->StopAudioMixing(1);
  // Paused before a stop: a new start delivers nothing until resumed.
  manager_->PauseAudioMixing(1);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false)), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(backend_->publish()->frames(), 0);
  EXPECT_EQ(manager_->ResumeAudioMixing(1), 7);
  ASSERT_TRUE(WaitUntil([&] { return backend_->publish()->frames() > 0; }));
}

// A network source reports 105 once after more than 20 empty reads in a row
// and 106 on the next data; a local file never stalls.
TEST_F(AudioMixingManagerTest, StallAndUnstallOnlyForNetworkSources) {
  struct Case {
    const char* path;
    bool network;
  };
  for (const Case c : {Case{"https://h/a.mp3", true}, Case{"/local/http-named.mp3", false}}) {
    SCOPED_TRACE(c.path);
    SetUp();
    std::vector<int32_t> reads(25, 0);
    reads.insert(reads.begin(), kData);
    reads.push_back(kData);
    Script(reads);
    ASSERT_EQ(manager_->CreateAudioMixing(1, c.path), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false)), 0);
    ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
    if (c.network) {
      EXPECT_EQ(observer_.states(), (std::vector<int>{100, 105, 106, 104}));
    } else {
      EXPECT_EQ(observer_.states(), (std::vector<int>{100, 104}));
    }
    manager_.reset();
  }
  // Exactly 21 empty reads stall; 20 do not.
  for (int empties : {20, 21}) {
    SetUp();
    std::vector<int32_t> reads(static_cast<size_t>(empties), 0);
    reads.push_back(kData);
    Script(reads);
    ASSERT_EQ(manager_->CreateAudioMixing(1, "http://h/a.mp3"), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false)), 0);
    ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
    EXPECT_EQ(observer_.Count(kAudioMixingStalled), empties > 20 ? 1 : 0) << empties;
    manager_.reset();
  }
}

TEST_F(AudioMixingManagerTest, ReadFailureReports107AndEndsTheThread) {
  struct Case {
    int32_t result;
    int32_t oversize;
    int format_channels;
  };
  for (const Case c : {Case{-7, 0, 2}, Case{AudioDecoder::kReadFailed, 0, 2}, Case{kData, 4, 2}, Case{kData, 0, 6}}) {
    SetUp();
    Script({kData, c.result});
    vela::testing::LineRecorder lines;
    ASSERT_EQ(manager_->CreateAudioMixing(3, "/a.wav"), 0);
    script_->oversize = c.oversize;
    // The open reports two channels, the reads c.format_channels. Changed
    // after the start, the data thread had read the whole script with two
    // on a loaded TSan run and the mixing ended instead of failing.
    script_->read_channels = static_cast<int16_t>(c.format_channels);
    ASSERT_EQ(manager_->StartAudioMixing(3, Config(true, true)), 0);
    ASSERT_TRUE(observer_.WaitFor(kAudioMixingFailed));
    ASSERT_TRUE(WaitUntil([&] { return lines.Count("break from getting data thread") == 1; }));
    auto records = observer_.records();
    // Started always comes first, before anything the data thread reports.
    EXPECT_EQ(observer_.states(), (std::vector<int>{kAudioMixingStarted, kAudioMixingFailed}));
    EXPECT_EQ(records.back().errorCode, kAudioMixingReadFailed);
    EXPECT_EQ(lines.Count("file read failed"), 1u);
    // Still running until stopped.
    EXPECT_EQ(manager_->StopAudioMixing(3), 0);
    EXPECT_EQ(observer_.states().back(), kAudioMixingStopped);
    manager_.reset();
  }
}

// Open, start or format failures: -1, 107/-100, nothing left running.
TEST_F(AudioMixingManagerTest, StartFailuresReportOpenFailed) {
  struct Case {
    const char* what;
    int32_t open_result;
    int32_t start_result;
    AudioPcmFormat format;
    bool no_decoder;
  };
  const Case cases[] = {
      {"open", -1, 0, {2, 16, 48000}, false},
      {"start", 0, -5, {2, 16, 48000}, false},
      {"rate 0", 0, 0, {2, 16, 0}, false},
      {"channels 0", 0, 0, {0, 16, 48000}, false},
      {"192 kHz 8 channels", 0, 0, {8, 16, 192000}, false},
      {"no decoder", 0, 0, {2, 16, 48000}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    script_->open_result = c.open_result;
    script_->start_result = c.start_result;
    script_->format = c.format;
    if (c.no_decoder) backend_->make_decoder = nullptr;
    vela::testing::LineRecorder lines;
    ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
    EXPECT_EQ(manager_->StartAudioMixing(1, Config()), -1);
    ASSERT_EQ(observer_.records().size(), 1u);
    EXPECT_EQ(observer_.records()[0].state, kAudioMixingFailed);
    EXPECT_EQ(observer_.records()[0].errorCode, kAudioMixingOpenFailed);
    EXPECT_EQ(lines.Count("start audio mixing error"), 1u);
    EXPECT_EQ(backend_->created(), 0);
    // Not started: stop reports nothing.
    EXPECT_EQ(manager_->StopAudioMixing(1), 0);
    EXPECT_EQ(observer_.records().size(), 1u);
    if (c.no_decoder) {
      EXPECT_EQ(manager_->PauseAudioMixing(1), 0);
      EXPECT_EQ(manager_->ResumeAudioMixing(1), -1);
      EXPECT_EQ(manager_->GetAudioMixingDuration(1), -1);
      EXPECT_EQ(manager_->GetAudioMixingCurrentPosition(1), -1);
      EXPECT_EQ(manager_->SetAudioMixingPosition(1, 5), -1);
    }
    // The mixing can be started again once the decoder works.
    if (!c.no_decoder) {
      script_->open_result = 0;
      script_->start_result = 0;
      script_->format = {2, 16, 48000};
      EXPECT_EQ(manager_->StartAudioMixing(1, Config()), 0);
      EXPECT_EQ(script_->opens, 2);
    }
    manager_.reset();
  }
}

TEST_F(AudioMixingManagerTest, VolumesScaleEachSide) {
  Script({}, 0);
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  RtcEngineAudioMixingConfig config = Config();
  config.publishVolume = 80;
  config.playoutVolume = 100;
  ASSERT_EQ(manager_->StartAudioMixing(1, config), 0);
  EXPECT_EQ(backend_->publish()->volumes(), (std::vector<int>{80}));
  EXPECT_EQ(manager_->SetAudioMixingVolume(1, 50), 0);
  EXPECT_EQ(backend_->publish()->volumes().back(), 40);
  EXPECT_EQ(backend_->playout()->volumes().back(), 50);
  EXPECT_EQ(manager_->SetAudioMixingPlayoutVolume(1, 30), 0);
  EXPECT_EQ(backend_->playout()->volumes().back(), 15);
  EXPECT_EQ(manager_->SetAudioMixingPublishVolume(1, 100), 0);
  EXPECT_EQ(backend_->publish()->volumes().back(), 50);
  EXPECT_EQ(manager_->GetAudioMixingVolume(1), 50);
  EXPECT_EQ(manager_->GetAudioMixingPublishVolume(1), 100);
  EXPECT_EQ(manager_->GetAudioMixingPlayoutVolume(1), 30);

  // Out of range at start: stored, not applied.
  config.publishVolume = 150;
  ASSERT_EQ(manager_->StartAudioMixing(1, config), 0);
  EXPECT_EQ(manager_->GetAudioMixingPublishVolume(1), 150);
  EXPECT_TRUE(backend_->publish()->volumes().empty());
  EXPECT_FALSE(backend_->playout()->volumes().empty());
}

TEST_F(AudioMixingManagerTest, SecondStartReportsStoppedThenStarted) {
  Script({}, 0);
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  RtcEngineAudioMixingConfig again = Config();
  again.startPosMs = 900;
  ASSERT_EQ(manager_->StartAudioMixing(1, again), 0);
  EXPECT_EQ(observer_.states(), (std::vector<int>{100, 101, 100}));
  EXPECT_EQ(script_->opens, 2);
  EXPECT_EQ(script_->opened_start, 900);
  EXPECT_EQ(backend_->created(), 4);
  EXPECT_EQ(backend_->destroyed(), 2);
}

TEST_F(AudioMixingManagerTest, DestroyAndManagerEndStopOnce) {
  Script({}, 0);
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  ASSERT_EQ(manager_->CreateAudioMixing(2, "/b.wav"), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  ASSERT_EQ(manager_->StartAudioMixing(2, Config()), 0);
  EXPECT_EQ(manager_->DestroyAudioMixing(1), 0);
  EXPECT_EQ(observer_.Count(kAudioMixingStopped), 1);
  EXPECT_EQ(manager_->DestroyAudioMixing(1), 0);
  EXPECT_EQ(manager_->StartAudioMixing(1, Config()), -1);
  // The id can be used again.
  EXPECT_EQ(manager_->CreateAudioMixing(1, "/c.wav"), 0);
  manager_.reset();
  EXPECT_EQ(observer_.Count(kAudioMixingStopped), 2);
  EXPECT_EQ(backend_->destroyed(), 4);
}

// Refused calls: -1 (destroy 0) with a log line, nothing changed.
TEST_F(AudioMixingManagerTest, BadInputIsRefused) {
  Script({}, 0);
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  vela::testing::LineRecorder lines;
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {"duplicate id", [&] { return manager_->CreateAudioMixing(1, "/b.wav"); }, -1, "id has been used"},
      {"empty path", [&] { return manager_->CreateAudioMixing(2, ""); }, -1, "empty file name"},
      {"null path", [&] { return manager_->CreateAudioMixing(2, String(nullptr)); }, -1, "empty file name"},
      {"cycles 0", [&] { return manager_->StartAudioMixing(1, Config(true, true, 0)); }, -1, "cycles below 1"},
      {"cycles -1", [&] { return manager_->StartAudioMixing(1, Config(true, true, -1)); }, -1, "cycles below 1"},
      {"volume -1", [&] { return manager_->SetAudioMixingVolume(1, -1); }, -1, "out of range"},
      {"volume 101", [&] { return manager_->SetAudioMixingVolume(1, 101); }, -1, "out of range"},
      {"publish volume 101", [&] { return manager_->SetAudioMixingPublishVolume(1, 101); }, -1, "out of range"},
      {"playout volume -1", [&] { return manager_->SetAudioMixingPlayoutVolume(1, -1); }, -1, "out of range"},
      {"unknown start", [&] { return manager_->StartAudioMixing(9, Config()); }, -1, "id is not exist"},
      {"unknown stop", [&] { return manager_->StopAudioMixing(9); }, -1, "id is not exist"},
      {"unknown destroy", [&] { return manager_->DestroyAudioMixing(9); }, 0, "id is not exist"},
      {"unknown pause", [&] { return manager_->PauseAudioMixing(9); }, -1, "id is not exisit"},
      {"unknown resume", [&] { return manager_->ResumeAudioMixing(9); }, -1, "id is not exisit"},
      {"unknown seek", [&] { return manager_->SetAudioMixingPosition(9, 1); }, -1, "id is not exisit"},
      {"unknown volume", [&] { return manager_->GetAudioMixingVolume(9); }, -1, "id is not exisit"},
      {"unknown duration", [&] { return int(manager_->GetAudioMixingDuration(9)); }, -1, "id is not exisit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = lines.Count(c.log);
    EXPECT_EQ(c.call(), c.result);
    EXPECT_EQ(lines.Count(c.log), before + 1);
  }
  EXPECT_EQ(observer_.states(), (std::vector<int>{100}));
  EXPECT_EQ(manager_->GetAudioMixingVolume(1), 100);
  EXPECT_EQ(script_->opens, 1);
  EXPECT_EQ(backend_->publish()->volumes(), (std::vector<int>{100}));
}

// A side that nothing pulls drops what it cannot queue; the other keeps
// flowing and the mixing still ends.
TEST_F(AudioMixingManagerTest, AFullSideDoesNotHoldBackTheOther) {
  for (bool playout_stuck : {true, false}) {
    SCOPED_TRACE(playout_stuck ? "playout stuck" : "publish stuck");
    SetUp();
    Script({kData, kData, kData, kData, kData});
    // Source 0 is the publish side (created first).
    backend_->on_source = [&](test::ScriptedSource* s, int index) { s->SetFull((index == 1) == playout_stuck); };
    ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
    ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
    auto* flowing = playout_stuck ? backend_->publish() : backend_->playout();
    auto* stuck = playout_stuck ? backend_->playout() : backend_->publish();
    EXPECT_EQ(flowing->frames(), 50);
    EXPECT_EQ(stuck->frames(), 0);
    manager_.reset();
  }
}

// A full source paces the thread: the chunk waits and goes in once there is
// room.
TEST_F(AudioMixingManagerTest, FullSourcePacesWithoutLosingAudio) {
  Script({kData, kData, kData});
  backend_->on_source = [](test::ScriptedSource* s, int) { s->SetCapacity(30); };
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false)), 0);
  ASSERT_TRUE(WaitUntil([&] { return backend_->publish()->frames() == 20; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(backend_->publish()->frames(), 20);
  EXPECT_EQ(observer_.Count(kAudioMixingEnded), 0);
  backend_->publish()->Drain(20);
  ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
  EXPECT_EQ(backend_->publish()->frames(), 30);
}

// Stop returns at once while the decoder has no data or a side is full.
TEST_F(AudioMixingManagerTest, StopIsPromptWhileStalledOrFull) {
  AudioMixingTiming real;  // the default delays
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "full side" : "stalled source");
    SetUp();
    manager_ = std::make_unique<RtcEngineAudioMixingManagerImpl>(backend_, &observer_, real);
    Script({}, full ? kData : 0);
    backend_->on_source = [&](test::ScriptedSource* s, int) { s->SetFull(full); };
    ASSERT_EQ(manager_->CreateAudioMixing(1, "https://h/live.mp3"), 0);
    ASSERT_EQ(manager_->StartAudioMixing(1, Config(true, false)), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    const auto begin = Clock::now();
    EXPECT_EQ(manager_->StopAudioMixing(1), 0);
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(100));
    manager_.reset();
  }
}

TEST_F(AudioMixingManagerTest, PositionCallsReachTheDecoder) {
  Script({}, 0);
  ASSERT_EQ(manager_->CreateAudioMixing(1, "/a.wav"), 0);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  EXPECT_EQ(manager_->GetAudioMixingDuration(1), 2000);
  EXPECT_EQ(manager_->GetAudioMixingCurrentPosition(1), 1234);
  EXPECT_EQ(manager_->SetAudioMixingPosition(1, 777), 0);
  EXPECT_EQ(script_->seeks, (std::vector<int64_t>{777}));
}

// Log lines never show a URL's credentials or query values; the status
// record keeps the text as given.
TEST_F(AudioMixingManagerTest, LogLinesMaskUrlSecrets) {
  Script({kData});
  vela::testing::LineRecorder lines;
  const std::string url = "https://bob:pw-SECRET@media.example/a.mp3?token=tok-SECRET&x=1";
  ASSERT_EQ(manager_->CreateAudioMixing(1, url.c_str()), 0);
  EXPECT_EQ(manager_->CreateAudioMixing(1, url.c_str()), -1);
  ASSERT_EQ(manager_->StartAudioMixing(1, Config()), 0);
  ASSERT_TRUE(observer_.WaitFor(kAudioMixingEnded));
  manager_->StopAudioMixing(1);
  EXPECT_GE(lines.Count("******"), 3u);
  for (const auto& line : lines.Matching("SECRET")) ADD_FAILURE() << line;
  EXPECT_EQ(observer_.records()[0].fileName, url);
}

}  // namespace
}  // namespace vela::rtc
