/*
 * Tests two kinds of audio device. The first tests put a fake module, JournalDevice, behind
 * CreateAudioDeviceOnOwnThread; it notes in a shared Journal which thread creates, calls and
 * destroys it, while its playout thread pulls from a CallbackTransport. They check that all work
 * lands on one device thread, that playout delay readings are reused, and that the last reference
 * may go on different threads. The PulseDeviceTest cases then run the platform module against a
 * PulseRig shared by the suite, find its devices by name, and check tones sent through them by
 * frequency, tone share and level.
 */
#include "media_engine/audio_device/platform_audio_device.h"

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/make_ref_counted.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_device/include/audio_device_default.h"
#include "rtc_base/logging.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;
using webrtc::AudioDeviceModule;

class QuietLogs : public ::testing::Environment {
 public:
  void SetUp() override { base::SetConsoleSeverity(base::LogSeverity::kWarning); }
};
// The initialiser of this constant registers the environment before main starts, which is early
// enough for RUN_ALL_TESTS to run its SetUp. GoogleTest takes ownership of the object, so nothing
// here deletes it.
const auto* const kQuietLogs = ::testing::AddGlobalTestEnvironment(new QuietLogs);

// ---- The wrapper over a module that notes where it is used ---------------------

// The threads a JournalDevice was created, called and destroyed on.
struct Journal {
  // Guards the other fields. A Journal is held by shared_ptr in both the test and the device, so
  // it can still be read after the device is gone.
  std::mutex mutex;
  std::condition_variable changed;
  std::thread::id created_on;
  std::set<std::thread::id> call_threads;
  // Empty until the device's destructor has run to its end, so having a value also means that the
  // playout thread has been joined.
  std::optional<std::thread::id> destroyed_on;
  // Set when StopPlayout ends a running playout. It stays false if nothing played, or if the
  // destructor had to stop the thread itself.
  bool stopped_before_destruction = false;
  int calls = 0;

  void Call() {
    std::lock_guard<std::mutex> lock(mutex);
    call_threads.insert(std::this_thread::get_id());
    ++calls;
  }
  // Returns false on timeout, so a teardown that hangs becomes a test failure and not a stuck run.
  // The predicate is checked before waiting, so a destruction that has already been announced is
  // not missed.
  bool WaitDestroyed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return destroyed_on.has_value(); });
  }
};

// Like the platform module: playout runs on a thread of its own that calls
// the transport every 2 ms and that StopPlayout joins.
class JournalDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<AudioDeviceModule> {
 public:
  explicit JournalDevice(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    journal_->created_on = std::this_thread::get_id();
  }
  // The thread has to be joined before the members go, since destroying a joinable std::thread
  // terminates the process. Whether it was running must be read first, because the join makes it
  // unjoinable. The destruction is announced last, so whoever wakes in WaitDestroyed can rely on
  // no further callback coming.
  ~JournalDevice() override {
    const bool was_playing = play_thread_.joinable();
    StopPlayThread();
    std::lock_guard<std::mutex> lock(journal_->mutex);
    if (was_playing) journal_->stopped_before_destruction = false;
    journal_->destroyed_on = std::this_thread::get_id();
    journal_->changed.notify_all();
  }

  // Runs inside SetPlayoutDevice, on the thread serving the call.
  std::function<void()> on_set_playout_device;

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    journal_->Call();
    *layer = kLinuxPulseAudio;
    return 0;
  }
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    journal_->Call();
    // The playout thread reads transport_ without a lock, so the pointer may change only while
    // that thread does not exist.
    if (play_thread_.joinable()) return -1;
    transport_ = transport;
    return 0;
  }
  int32_t Init() override {
    journal_->Call();
    initialized_ = true;
    return 0;
  }
  bool Initialized() const override {
    journal_->Call();
    return initialized_;
  }
  int32_t Terminate() override {
    journal_->Call();
    initialized_ = false;
    return 0;
  }
  int16_t PlayoutDevices() override {
    journal_->Call();
    return 2;
  }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    journal_->Call();
    snprintf(name, webrtc::kAdmMaxDeviceNameSize, "fake speaker %u", unsigned{index});
    snprintf(guid, webrtc::kAdmMaxGuidSize, "fake-%u", unsigned{index});
    return 0;
  }
  int32_t SetPlayoutDevice(uint16_t index) override {
    journal_->Call();
    // The hook may drop the last outside reference to the module while this call is still being
    // served, which is how LastReleaseTest uses it.
    if (on_set_playout_device) on_set_playout_device();
    return 0;
  }
  int32_t StartPlayout() override {
    journal_->Call();
    // Playout needs a registered transport and must not be running yet; assigning to a joinable
    // std::thread would terminate the process.
    if (!transport_ || play_thread_.joinable()) return -1;
    // A previous StopPlayThread leaves the flag true, so it is cleared before the new thread
    // starts; otherwise the loop would end before its first callback.
    stop_play_ = false;
    play_thread_ = std::thread([this] {
      int16_t block[480];
      while (!stop_play_.load()) {
        size_t out = 0;
        int64_t elapsed = 0;
        int64_t ntp = 0;
        // Asks for 480 samples of 2 bytes in one channel, 960 bytes, which is exactly the size of
        // block. At 48000 Hz that is 10 ms of audio, yet the loop sleeps only 2 ms, so tests
        // collect callbacks faster than real time.
        transport_->NeedMorePlayData(480, 2, 1, 48000, block, out, &elapsed, &ntp);
        std::this_thread::sleep_for(2ms);
      }
    });
    return 0;
  }
  int32_t StopPlayout() override {
    journal_->Call();
    // Stopping an idle device answers 0 too but leaves the journal flag alone, so the flag proves
    // that a running playout was stopped by this call.
    if (play_thread_.joinable()) {
      StopPlayThread();
      // Taken only after the join, so the journal is not locked while a last callback runs out.
      std::lock_guard<std::mutex> lock(journal_->mutex);
      journal_->stopped_before_destruction = true;
    }
    return 0;
  }
  bool Playing() const override {
    journal_->Call();
    // The thread object doubles as the playing state: it is joinable from StartPlayout until the
    // join in StopPlayThread.
    return play_thread_.joinable();
  }
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    journal_->Call();
    ++delay_reads;
    *delay_ms = delay_ms_now.load();
    return 0;
  }

  // What PlayoutDelay answers, and how often it was asked.
  std::atomic<uint16_t> delay_ms_now{0};
  // Counts the readings that reach this device, as opposed to those answered in front of it. It is
  // mutable because PlayoutDelay is const, and atomic because the test thread reads it while the
  // device thread counts.
  mutable std::atomic<int> delay_reads{0};

 private:
  // Can be called again without effect once the thread is joined. It must run on another thread
  // than the playout thread, because a thread cannot join itself; a reference dropped inside a
  // callback therefore needs its teardown moved elsewhere.
  void StopPlayThread() {
    stop_play_ = true;
    if (play_thread_.joinable()) play_thread_.join();
  }

  const std::shared_ptr<Journal> journal_;
  bool initialized_ = false;
  webrtc::AudioTransport* transport_ = nullptr;
  std::atomic<bool> stop_play_{false};
  std::thread play_thread_;
};

// Plays silence; |on_play| runs inside every playout callback.
class CallbackTransport : public webrtc::AudioTransport {
 public:
  // The playout thread reads this without a lock, so tests set it before StartPlayout and leave it
  // unchanged while playout runs.
  std::function<void()> on_play;

  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t& new_mic_level) override {
    new_mic_level = 0;
    return 0;
  }
  int32_t NeedMorePlayData(size_t n_samples, size_t bytes_per_sample, size_t, uint32_t,
                           void* samples, size_t& n_samples_out, int64_t*, int64_t*) override {
    // Clears n_samples times bytes_per_sample bytes; for JournalDevice's request that is 480 * 2 =
    // 960, the whole block.
    memset(samples, 0, n_samples * bytes_per_sample);
    n_samples_out = n_samples;
    if (on_play) on_play();
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// Builds the JournalDevice inside the maker, so its constructor records the thread on which the
// maker is run. The optional inner receives a plain pointer to the fake, for steering it from the
// test; it holds no reference and is valid only while the module lives.
rtc::scoped_refptr<AudioDeviceModule> MakeJournalled(const std::shared_ptr<Journal>& journal,
                                                     JournalDevice** inner = nullptr) {
  return CreateAudioDeviceOnOwnThread([journal, inner](webrtc::TaskQueueFactory* factory) {
    EXPECT_NE(factory, nullptr);
    auto device = rtc::make_ref_counted<JournalDevice>(journal);
    if (inner) *inner = device.get();
    return device;
  });
}

// Six threads call the module at once, and the fake's answers must come back intact to each
// caller. The journal then shows where the calls really ran.
TEST(OwnThreadAudioDevice, EveryCallFromAnyThreadRunsOnTheDeviceThread) {
  auto journal = std::make_shared<Journal>();
  auto adm = MakeJournalled(journal);
  ASSERT_TRUE(adm);

  constexpr int kThreads = 6;
  constexpr int kRounds = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread copies the reference. Once all are joined those copies are gone, so adm holds
    // the last one and its release below really destroys the module.
    threads.emplace_back([adm, &wrong] {
      for (int i = 0; i < kRounds; ++i) {
        if (adm->PlayoutDevices() != 2) ++wrong;
        char name[webrtc::kAdmMaxDeviceNameSize] = {};
        char guid[webrtc::kAdmMaxGuidSize] = {};
        if (adm->PlayoutDeviceName(1, name, guid) != 0 || std::string(name) != "fake speaker 1" ||
            std::string(guid) != "fake-1") {
          ++wrong;
        }
        AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
        if (adm->ActiveAudioLayer(&layer) != 0 || layer != AudioDeviceModule::kLinuxPulseAudio)
          ++wrong;
        if (adm->Init() != 0 || !adm->Initialized()) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);

  CallbackTransport transport;
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  EXPECT_TRUE(adm->Playing());

  // The last reference goes on a thread of its own: the teardown (playout
  // stopped first) has happened on the device thread when it returns.
  std::thread releaser([last = std::move(adm)]() mutable { last = nullptr; });
  // After this join the destruction must already be recorded, so the checks that follow do not
  // wait for it.
  releaser.join();
  std::lock_guard<std::mutex> lock(journal->mutex);
  ASSERT_TRUE(journal->destroyed_on.has_value());
  EXPECT_EQ(*journal->destroyed_on, journal->created_on);
  // Rules out a module that was simply created and destroyed on the test's own thread, which the
  // comparison of the two recorded ids alone would let through.
  EXPECT_NE(journal->created_on, std::this_thread::get_id());
  // The set must hold this one id and no other, which covers the calls made during the teardown as
  // well as those of the six threads.
  EXPECT_EQ(journal->call_threads, std::set<std::thread::id>{journal->created_on});
  // Each round makes five calls: device count, device name, layer, Init and Initialized. That
  // gives at least 6 * 100 * 5 = 3000.
  EXPECT_GE(journal->calls, kThreads * kRounds * 5);
  EXPECT_TRUE(journal->stopped_before_destruction);
}

// The engine asks for the playout delay with every audio packet it
// receives: one reading of the device answers the asks of the next 100 ms,
// and a playout stop or start, a device change or the time passing reads the
// device again.
TEST(OwnThreadAudioDevice, PlayoutDelayIsReadFromTheDeviceAtMostEveryHundredMilliseconds) {
  auto journal = std::make_shared<Journal>();
  JournalDevice* inner = nullptr;
  auto adm = MakeJournalled(journal, &inner);
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  inner->delay_ms_now = 40;
  uint16_t delay = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(adm->PlayoutDelay(&delay), 0);
    EXPECT_EQ(delay, 40);
  }
  const auto asked_ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The bound follows the time the loop really took, so a slow machine does not fail the test: one
  // first reading plus one per full 100 ms. A loop of 250 ms may read the device 1 + 2 = 3 times.
  EXPECT_LE(inner->delay_reads.load(), 1 + asked_ms.count() / 100) << asked_ms.count() << " ms";

  // The results of the steps are not checked. No transport is registered here, so JournalDevice
  // answers -1 to the start, and the delay must still be read afresh after it.
  const struct {
    const char* what;
    std::function<void()> step;
  } steps[] = {
      {"stop", [&] { adm->StopPlayout(); }},
      {"start", [&] { adm->StartPlayout(); }},
      {"device", [&] { adm->SetPlayoutDevice(1); }},
      {"time", [] { std::this_thread::sleep_for(110ms); }},
  };
  uint16_t now = 40;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // The device's answer changes before each step, 41, 42, 43 and then 44, so an old reading
    // shows up as a wrong value as well as a missing count.
    inner->delay_ms_now = ++now;
    s.step();
    const int reads = inner->delay_reads.load();
    ASSERT_EQ(adm->PlayoutDelay(&delay), 0);
    EXPECT_EQ(delay, now);
    EXPECT_EQ(inner->delay_reads.load(), reads + 1);
  }
  adm->StopPlayout();
}

enum class ReleasePlace { kForeignThread, kDeviceThread, kAudioCallback };

// Runs one teardown test for each thread on which the last reference can go.
class LastReleaseTest : public ::testing::TestWithParam<ReleasePlace> {};

TEST_P(LastReleaseTest, TeardownRunsOnTheDeviceThreadWithoutBlockingOrAborting) {
  auto journal = std::make_shared<Journal>();
  JournalDevice* inner = nullptr;
  auto adm = MakeJournalled(journal, &inner);
  ASSERT_TRUE(adm && inner);
  CallbackTransport transport;
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  // Takes over the only reference in the two cases where a callback or hook, not the test body,
  // lets it go. It is declared after transport, so it is destroyed before it.
  rtc::scoped_refptr<AudioDeviceModule> holder;

  switch (GetParam()) {
    // The braces matter in this case and in the audio callback case: they release the journal lock
    // before WaitDestroyed below locks the same mutex, which is not recursive.
    case ReleasePlace::kForeignThread: {
      std::thread([last = std::move(adm)]() mutable { last = nullptr; }).join();
      // Synchronous: gone before the releasing call returned.
      std::lock_guard<std::mutex> lock(journal->mutex);
      EXPECT_TRUE(journal->destroyed_on.has_value());
      break;
    }
    case ReleasePlace::kDeviceThread: {
      // The module itself drops the last reference while serving a call.
      inner->on_set_playout_device = [&holder] { holder = nullptr; };
      // The call goes through a plain pointer because a reference kept here would stop the hook's
      // release from being the last.
      AudioDeviceModule* raw = adm.get();
      holder = std::move(adm);
      EXPECT_EQ(raw->SetPlayoutDevice(uint16_t{0}), 0);
      break;
    }
    case ReleasePlace::kAudioCallback: {
      // The last reference goes inside a playout callback, whose thread the
      // teardown must join.
      std::atomic<bool> armed{false};
      std::atomic<bool> dropped{false};
      // The playout thread must not touch holder while the test is still filling it, so armed is
      // set only after the move. The exchange on dropped lets a single callback do the release,
      // though more callbacks may follow until the thread is stopped.
      transport.on_play = [&] {
        if (armed.load() && !dropped.exchange(true)) holder = nullptr;
      };
      ASSERT_EQ(adm->StartPlayout(), 0);
      holder = std::move(adm);
      armed = true;
      // Waiting here also keeps armed and dropped alive long enough: the device joins its playout
      // thread before it reports destruction, so no callback can use them after this block ends.
      ASSERT_TRUE(journal->WaitDestroyed(5s)) << "teardown blocked";
      std::lock_guard<std::mutex> lock(journal->mutex);
      EXPECT_TRUE(journal->stopped_before_destruction);
      break;
    }
  }
  // In the device thread case the module may still be finishing when SetPlayoutDevice returns, so
  // the destruction is waited for and not expected at once.
  ASSERT_TRUE(journal->WaitDestroyed(5s)) << "teardown never ran";
  std::lock_guard<std::mutex> lock(journal->mutex);
  EXPECT_EQ(*journal->destroyed_on, journal->created_on);
  EXPECT_EQ(journal->call_threads, std::set<std::thread::id>{journal->created_on});
}

INSTANTIATE_TEST_SUITE_P(Places, LastReleaseTest,
                         ::testing::Values(ReleasePlace::kForeignThread,
                                           ReleasePlace::kDeviceThread,
                                           ReleasePlace::kAudioCallback),
                         [](const auto& info) {
                           // The returned text becomes part of the test's name, where GoogleTest
                           // accepts only letters, digits and underscores.
                           switch (info.param) {
                             case ReleasePlace::kForeignThread: return "foreign_thread";
                             case ReleasePlace::kDeviceThread: return "device_thread";
                             case ReleasePlace::kAudioCallback: return "audio_callback";
                           }
                           return "unknown";
                         });

TEST(OwnThreadAudioDevice, CallsFromInsideAnAudioCallbackAreRefusedSoStopCannotDeadlock) {
  auto journal = std::make_shared<Journal>();
  auto adm = MakeJournalled(journal);
  ASSERT_TRUE(adm);
  CallbackTransport transport;
  std::atomic<int> callbacks{0};
  std::atomic<int> answered{0};
  AudioDeviceModule* raw = adm.get();
  transport.on_play = [&] {
    // Would block on the device thread, which StopPlayout below keeps
    // waiting for this callback to return.
    if (raw->PlayoutDevices() != -1 || raw->Playing()) ++answered;
    ++callbacks;
  };
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Callbacks come about every 2 ms, so 20 take some 40 ms; the deadline of five seconds only
  // bounds a playout that never gets going.
  while (callbacks.load() < 20 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  // The device thread joins the playout thread inside this call while callbacks are still asking
  // the module, which is the situation that could deadlock.
  EXPECT_EQ(adm->StopPlayout(), 0);
  EXPECT_GE(callbacks.load(), 20);
  EXPECT_EQ(answered.load(), 0);
  // Outside a callback the same calls are served.
  EXPECT_EQ(adm->PlayoutDevices(), 2);
}

TEST(OwnThreadAudioDevice, NoModuleFromTheMakerGivesNoDevice) {
  std::thread::id maker_thread;
  auto adm = CreateAudioDeviceOnOwnThread([&](webrtc::TaskQueueFactory*) {
    maker_thread = std::this_thread::get_id();
    return rtc::scoped_refptr<AudioDeviceModule>();
  });
  EXPECT_FALSE(adm);
  // A default-constructed id stands for no thread, so this proves that the maker was run at all;
  // the next check proves that it ran away from the caller.
  EXPECT_NE(maker_thread, std::thread::id());
  EXPECT_NE(maker_thread, std::this_thread::get_id());
  EXPECT_FALSE(CreateAudioDeviceOnOwnThread(nullptr));
}

// ---- The platform module against a private PulseAudio server --------------------

// The rig plays into the microphone; the module plays into the speaker,
// whose monitor the rig records.
constexpr char kMic[] = "vela_adm_mic";
constexpr char kSpeaker[] = "vela_adm_speaker";

struct DeviceName {
  std::string name;
  std::string guid;
};

// The position in the result equals the module's device index, which callers pass on to
// SetPlayoutDevice or SetRecordingDevice. A device whose name cannot be read therefore keeps its
// place as an empty entry. A count of zero or below gives an empty list.
std::vector<DeviceName> ListDevices(AudioDeviceModule* adm, bool playout) {
  std::vector<DeviceName> out;
  const int16_t count = playout ? adm->PlayoutDevices() : adm->RecordingDevices();
  for (int16_t i = 0; i < count; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize] = {};
    char guid[webrtc::kAdmMaxGuidSize] = {};
    const int32_t rc = playout ? adm->PlayoutDeviceName(i, name, guid)
                               : adm->RecordingDeviceName(i, name, guid);
    out.push_back(rc == 0 ? DeviceName{name, guid} : DeviceName{});
  }
  return out;
}

// Matches the whole name or the whole guid and returns the first hit, or -1 if there is none.
int FindDevice(const std::vector<DeviceName>& devices, const std::string& wanted) {
  for (size_t i = 0; i < devices.size(); ++i) {
    if (devices[i].name == wanted || devices[i].guid == wanted) return static_cast<int>(i);
  }
  return -1;
}

std::string Describe(const std::vector<DeviceName>& devices) {
  std::string text;
  for (const auto& d : devices) text += "[" + d.name + " | " + d.guid + "] ";
  return text;
}

// Keeps channel 0 of what is recorded.
class PcmCollector : public CallbackTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t n_samples, size_t,
                                  size_t channels, uint32_t rate, uint32_t, int32_t,
                                  uint32_t mic_level, bool, uint32_t& new_mic_level) override {
    new_mic_level = mic_level;
    const auto* pcm = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    rate_ = rate;
    // The samples are interleaved, so channel 0 of frame i is at i * channels: in stereo, frame 3
    // starts at index 6.
    for (size_t i = 0; i < n_samples; ++i) samples_.push_back(pcm[i * channels]);
    return 0;
  }
  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_.size();
  }
  // Returns a copy, so the caller can analyse it without holding the lock that the recording
  // callback needs.
  std::vector<int16_t> samples() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return samples_;
  }
  uint32_t rate() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rate_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<int16_t> samples_;
  // Zero until the first block arrives, which the recording test uses to tell that nothing has
  // come yet.
  uint32_t rate_ = 0;
};

// Plays a sine at whatever format the device asks for.
class ToneTransport : public CallbackTransport {
 public:
  explicit ToneTransport(double hz) : hz_(hz) {}
  int32_t NeedMorePlayData(size_t n_samples, size_t, size_t channels, uint32_t rate,
                           void* samples, size_t& n_samples_out, int64_t*, int64_t*) override {
    auto* pcm = static_cast<int16_t*>(samples);
    // The phase advance per frame. For 1000 Hz at a rate of 48000 it is about 0.131 radians, so
    // one period takes 48 frames.
    const double step = 2 * std::numbers::pi * hz_ / rate;
    for (size_t i = 0; i < n_samples; ++i) {
      const auto v = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(phase_)));
      for (size_t c = 0; c < channels; ++c) pcm[i * channels + c] = v;
      // The phase carries over from block to block, so the sine has no jump at block borders;
      // wrapping it at one turn keeps it small however long playout lasts.
      phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi);
    }
    n_samples_out = n_samples;
    ++blocks_;
    return 0;
  }
  int blocks() const { return blocks_.load(); }

 private:
  const double hz_;
  double phase_ = 0;  // playout thread only
  std::atomic<int> blocks_{0};
};

class PulseDeviceTest : public ::testing::Test {
 protected:
  // Starts one server for the whole suite. If that fails, rig_ stays null and why_ is there for
  // the skip message; otherwise rig_ owns the rig until TearDownTestSuite deletes it.
  static void SetUpTestSuite() {
    rig_ = testing::PulseRig::Start({.sinks = {kSpeaker}, .microphones = {kMic}}, &why_)
               .release();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use rig_ without
    // checking it.
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why_;
  }

  static testing::PulseRig* rig_;
  static std::string why_;
};

testing::PulseRig* PulseDeviceTest::rig_ = nullptr;
std::string PulseDeviceTest::why_;

TEST_F(PulseDeviceTest, PulseAudioLayerListsTheRigsSinksAndMicrophone) {
  auto adm = CreateInitializedPlatformAudioDevice();
  ASSERT_TRUE(adm);
  EXPECT_TRUE(adm->Initialized());
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, AudioDeviceModule::kLinuxPulseAudio) << AudioLayerName(layer);

  const auto playout = ListDevices(adm.get(), true);
  const auto recording = ListDevices(adm.get(), false);
  // Null sinks by description; index 0 is the server's default.
  const std::string feed = testing::PulseRig::FeedOf(kMic);
  // A hit at index 0 would be the default entry, and -1 a missing device, so at least 1 is
  // required for the sink's own entry.
  EXPECT_GE(FindDevice(playout, kSpeaker), 1) << Describe(playout);
  EXPECT_GE(FindDevice(playout, feed), 1) << Describe(playout);
  EXPECT_NE(FindDevice(playout, kSpeaker), FindDevice(playout, feed));
  // Searching backwards from position 0 can match only at the very start, so this tests for the
  // prefix.
  EXPECT_EQ(playout[0].name.rfind("default: ", 0), 0u) << Describe(playout);
  // The microphone, made from the feed's monitor, is an ordinary source.
  EXPECT_GE(FindDevice(recording, kMic), 1) << Describe(recording);
  EXPECT_EQ(adm->Terminate(), 0);
}

TEST_F(PulseDeviceTest, RecordsAToneFromAMicrophone) {
  std::string error;
  auto tone = rig_->PlayTone(kMic, {.hz = 700, .amplitude = 0.5}, &error);
  ASSERT_TRUE(tone) << error;

  auto adm = CreatePlatformAudioDevice();
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  const auto recording = ListDevices(adm.get(), false);
  const int index = FindDevice(recording, kMic);
  ASSERT_GE(index, 0) << Describe(recording);
  PcmCollector collector;
  ASSERT_EQ(adm->RegisterAudioCallback(&collector), 0);
  ASSERT_EQ(adm->SetRecordingDevice(static_cast<uint16_t>(index)), 0);
  ASSERT_EQ(adm->InitRecording(), 0);
  ASSERT_EQ(adm->StartRecording(), 0);
  EXPECT_TRUE(adm->Recording());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Collects one and a half seconds, 72000 samples at 48000 Hz. The check for a zero rate is
  // needed because before the first block both sides of the size comparison are 0, and the loop
  // would end at once.
  while (std::chrono::steady_clock::now() < deadline &&
         (collector.rate() == 0 || collector.size() < collector.rate() * 3 / 2)) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(adm->StopRecording(), 0);
  // The collector is declared after adm and so is destroyed first; it is unregistered here so the
  // module keeps no pointer to it.
  EXPECT_EQ(adm->RegisterAudioCallback(nullptr), 0);
  const auto samples = collector.samples();
  ASSERT_GT(collector.rate(), 0u);
  // Also protects the next step: taking the last half second of the span requires at least that
  // many samples.
  ASSERT_GE(samples.size(), collector.rate()) << "recorded " << samples.size();
  const auto half_second = std::span(samples).last(collector.rate() / 2);
  const auto reading = testing::FindDominantTone(half_second, static_cast<int>(collector.rate()));
  EXPECT_NEAR(reading.frequency_hz, 700, 3);
  EXPECT_GT(reading.tone_share, 0.5);
  EXPECT_GT(reading.rms, 0.1);
}

TEST_F(PulseDeviceTest, PlaysAToneIntoASink) {
  auto adm = CreatePlatformAudioDevice();
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  const auto playout = ListDevices(adm.get(), true);
  const int index = FindDevice(playout, kSpeaker);
  ASSERT_GE(index, 0) << Describe(playout);
  ToneTransport tone(1000);
  ASSERT_EQ(adm->RegisterAudioCallback(&tone), 0);
  ASSERT_EQ(adm->SetPlayoutDevice(static_cast<uint16_t>(index)), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);

  std::string error;
  const auto pcm = rig_->Record(std::string(kSpeaker) + ".monitor", 1500ms, 1, &error);
  EXPECT_GT(tone.blocks(), 0);
  // Playout is stopped before the recording is asserted. A failed assertion returns at once and
  // destroys tone before adm, so the device must no longer be pulling from it by then.
  EXPECT_EQ(adm->StopPlayout(), 0);
  ASSERT_TRUE(pcm) << error;
  // Analyses the final 24000 samples, half a second at 48000 Hz, which leaves the start of the
  // recording out.
  const auto reading = testing::FindDominantTone(std::span(*pcm).last(24000), 48000);
  EXPECT_NEAR(reading.frequency_hz, 1000, 3);
  EXPECT_GT(reading.tone_share, 0.5);
  EXPECT_GT(reading.rms, 0.1);
}

TEST_F(PulseDeviceTest, CallsFromManyThreadsAndReleaseOnAnotherDoNotAbort) {
  // Unwrapped, the module's thread checks abort on a call such as Init, or on
  // the release, from any thread but the one that created it.
  auto adm = CreatePlatformAudioDevice();
  ASSERT_TRUE(adm);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([adm, &wrong] {
      for (int i = 0; i < 10; ++i) {
        if (adm->Init() != 0 || !adm->Initialized()) ++wrong;
        const int speaker = FindDevice(ListDevices(adm.get(), true), kSpeaker);
        if (speaker < 1) ++wrong;
        if (FindDevice(ListDevices(adm.get(), false), kMic) < 1) ++wrong;
        // No thread starts playout or recording, so either one reported as running is an error.
        if (adm->Playing() || adm->Recording()) ++wrong;
        bool available = false;
        if (adm->SetPlayoutDevice(static_cast<uint16_t>(speaker)) != 0 ||
            adm->PlayoutIsAvailable(&available) != 0 || !available) {
          ++wrong;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // The worker threads and their copies are gone, so this drops the last reference, on a thread
  // that did not create the module. The test passes if the process survives it.
  std::thread([last = std::move(adm)]() mutable { last = nullptr; }).join();
}

}  // namespace
}  // namespace vela::media
