/*
 * Checks UTF-8-safe cutting of device names, the lookup that turns an audio module into its
 * extensions, and the behaviour of the module that runs on its own thread. No sound hardware is
 * needed: PlayingDevice pulls blocks from a transport on a thread of its own and feeds the same
 * samples back as captured audio. SilentTransport supplies zeros, so a non-zero sample seen by
 * RecordingObserver was added on the way. Tests start playout, poll counters through WaitFor,
 * change something, then compare counts read before and after. Transports and observers are not
 * owned by the device, so playout is stopped before they go out of scope.
 */
#include "media_engine/audio_device/extended_audio_device_module.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/make_ref_counted.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "media_engine/audio_device/pulse_control.h"
#include "modules/audio_device/include/audio_device_data_observer.h"
#include "modules/audio_device/include/audio_device_default.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;
using webrtc::AudioDeviceModule;

// ---- Names cut on a character boundary -----------------------------------------------

struct CutCase {
  const char* label;
  std::string text;
  // Size of the whole output buffer, terminator included: size 4 leaves three bytes for text.
  size_t size;
  std::string expected;
};

TEST(CopyCutOnUtf8Boundary, KeepsWholeCharactersOnly) {
  const std::string euro = "\xE2\x82\xAC";   // 3 bytes
  const std::string e_acute = "\xC3\xA9";    // 2 bytes
  const std::string clef = "\xF0\x9D\x84\x9E";  // 4 bytes
  // Take "a" + euro + "x" at size 4: three bytes of room would hold "a" and two of the euro's
  // three bytes, so the whole euro goes and "a" is left. At size 5 there is room for four bytes
  // and the euro stays.
  const CutCase cases[] = {
      {"fits", "speaker", 128, "speaker"},
      {"exactly fits", "abc", 4, "abc"},
      {"ascii cut", "abcdef", 4, "abc"},
      {"3-byte char cut after 1 byte", "ab" + euro, 4, "ab"},
      {"3-byte char cut after 2 bytes", "a" + euro + "x", 4, "a"},
      {"3-byte char fits, the next one not", "a" + euro + "x", 5, "a" + euro},
      {"2-byte char cut in the middle", "abc" + e_acute, 5, "abc"},
      {"4-byte char cut after 3 bytes", "a" + clef, 5, "a"},
      {"4-byte char fits", "a" + clef, 6, "a" + clef},
      {"4-byte char cut after 1 byte", "ab" + clef, 4, "ab"},
      {"room for the terminator only", euro, 1, ""},
      {"empty", "", 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The filler is not zero, so the terminator found below must have been written by the call; a
    // zeroed buffer would hide a missing one.
    std::vector<char> out(c.size, 'Z');
    CopyCutOnUtf8Boundary(c.text, out.data(), out.size());
    EXPECT_EQ(std::string(out.data()), c.expected);
  }
}

TEST(CopyCutOnUtf8Boundary, TwoHundredByteDescriptionEndsOnABoundaryInTheNameBuffer) {
  // "ab" then 66 three-byte characters: 200 bytes; byte 127 falls inside the
  // 42nd character, which the engine's module cut in half.
  std::string description = "ab";
  // 2 + 66 * 3 = 200 bytes, well over the name buffer, with the two ASCII bytes shifting each
  // character off a multiple of three.
  for (int i = 0; i < 66; ++i) description += "\xE2\x82\xAC";
  ASSERT_EQ(description.size(), 200u);
  char name[webrtc::kAdmMaxDeviceNameSize];
  memset(name, 'Z', sizeof(name));
  CopyCutOnUtf8Boundary(description, name, sizeof(name));
  // The buffer leaves 127 bytes for text. 41 characters end at 2 + 123 = 125 bytes; a 42nd would
  // need 128, so it is dropped whole and two bytes stay unused.
  EXPECT_EQ(strlen(name), 2u + 41 * 3);
  EXPECT_EQ(std::string(name), description.substr(0, 2 + 41 * 3));
  // Zero arguments leave everything alone.
  CopyCutOnUtf8Boundary(description, nullptr, 10);
  // With size 0 there is no room even for a terminator, so the earlier result must still be in the
  // buffer; an unconditional terminator at the front would make the length below 0.
  CopyCutOnUtf8Boundary(description, name, 0);
  EXPECT_EQ(strlen(name), 2u + 41 * 3);
}

// ---- The defaults of a module without the extensions ---------------------------------

class PlainDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<AudioDeviceModule> {};

// Overrides just two extensions, with answers that differ from the interface defaults (-1 for
// PlayTone, 1 for SetSystemMicrophoneVolume). A test can therefore tell whether a call reached
// this object or fell back to the defaults.
class TonelessExtendedDevice
    : public webrtc::webrtc_impl::AudioDeviceModuleDefault<ExtendedAudioDeviceModule> {
 public:
  int32_t PlayTone(uint32_t tone_type) override { return tone_type == 7 ? 70 : -70; }
  int32_t SetSystemMicrophoneVolume(uint32_t volume) override {
    return static_cast<int32_t>(volume);
  }
};

// Every extension of |ext| through one table: name → answer.
std::vector<std::pair<std::string, int64_t>> Answers(AudioDeviceExtensions& ext) {
  // Start values for the out-parameters, chosen to be recognisable: a default that wrote to them
  // would show up in the last two entries of the table.
  uint32_t volume = 4242;
  bool flag = true;
  char name[webrtc::kAdmMaxDeviceNameSize] = {};
  char guid[webrtc::kAdmMaxGuidSize] = {};
  int32_t transport = 0;
  // Elements of a braced list are evaluated left to right, so the closing volume and flag entries
  // are read after all the calls above them. Booleans become 0 or 1 in the int64_t column.
  return {
      {"ResetPlayout", ext.ResetPlayout()},
      {"ResetRecording", ext.ResetRecording()},
      {"GetPlayoutDeviceIndex", ext.GetPlayoutDeviceIndex(1)},
      {"GetRecordingDeviceIndex", ext.GetRecordingDeviceIndex(1)},
      {"RecordedDeviceName", ext.RecordedDeviceName(0, name, guid, &transport)},
      {"RecordingPermission", ext.RecordingPermission()},
      {"GetSystemSpeakerVolume", ext.GetSystemSpeakerVolume(&volume)},
      {"SetSystemSpeakerVolume", ext.SetSystemSpeakerVolume(5)},
      {"GetSystemMicrophoneVolume", ext.GetSystemMicrophoneVolume(&volume)},
      {"SetSystemMicrophoneVolume", ext.SetSystemMicrophoneVolume(5)},
      {"LoopbackDeviceVolumeIsAvailable", ext.LoopbackDeviceVolumeIsAvailable(&flag)},
      {"MaxLoopbackDeviceVolume", ext.MaxLoopbackDeviceVolume(&volume)},
      {"MinLoopbackDeviceVolume", ext.MinLoopbackDeviceVolume(&volume)},
      {"GetSystemLoopbackDeviceVolume", ext.GetSystemLoopbackDeviceVolume(&volume)},
      {"SetSystemLoopbackDeviceVolume", ext.SetSystemLoopbackDeviceVolume(5)},
      {"SetSpeakerPan", ext.SetSpeakerPan(3)},
      {"LoopbackDeviceMuteIsAvailable", ext.LoopbackDeviceMuteIsAvailable(&flag)},
      {"SetLoopbackDeviceMute", ext.SetLoopbackDeviceMute(true)},
      {"LoopbackDeviceMute", ext.LoopbackDeviceMute(&flag)},
      {"PlayTone", ext.PlayTone(0)},
      {"InitPlayoutErrorCode", ext.InitPlayoutErrorCode()},
      {"InitRecordingErrorCode", ext.InitRecordingErrorCode()},
      {"StartPlayoutErrorCode", ext.StartPlayoutErrorCode()},
      {"StartRecordingErrorCode", ext.StartRecordingErrorCode()},
      {"SetMessageHandler", ext.SetMessageHandler(nullptr)},
      {"SetAudioDeviceDataObserver", ext.SetAudioDeviceDataObserver(nullptr)},
      {"BypassBuiltInAudioProcessing", ext.BypassBuiltInAudioProcessing(true)},
      {"HardwareAecIsAvailable", ext.HardwareAecIsAvailable()},
      {"EnableHardwareAec", ext.EnableHardwareAec(true)},
      // Out-parameters untouched by every default.
      {"volume untouched", volume},
      {"flag untouched", flag},
  };
}

// Vectors compare position by position, so this list must keep the order used in Answers; a new
// extension needs an entry at the same place in both. Most entries are -1, but permission is
// granted, the error codes are 0 and SetSystemMicrophoneVolume answers 1.
const std::vector<std::pair<std::string, int64_t>> kDefaults = {
    {"ResetPlayout", -1},
    {"ResetRecording", -1},
    {"GetPlayoutDeviceIndex", -1},
    {"GetRecordingDeviceIndex", -1},
    {"RecordedDeviceName", -1},
    {"RecordingPermission", 1},
    {"GetSystemSpeakerVolume", -1},
    {"SetSystemSpeakerVolume", -1},
    {"GetSystemMicrophoneVolume", -1},
    {"SetSystemMicrophoneVolume", 1},
    {"LoopbackDeviceVolumeIsAvailable", -1},
    {"MaxLoopbackDeviceVolume", -1},
    {"MinLoopbackDeviceVolume", -1},
    {"GetSystemLoopbackDeviceVolume", -1},
    {"SetSystemLoopbackDeviceVolume", -1},
    {"SetSpeakerPan", -1},
    {"LoopbackDeviceMuteIsAvailable", -1},
    {"SetLoopbackDeviceMute", -1},
    {"LoopbackDeviceMute", -1},
    {"PlayTone", -1},
    {"InitPlayoutErrorCode", 0},
    {"InitRecordingErrorCode", 0},
    {"StartPlayoutErrorCode", 0},
    {"StartRecordingErrorCode", 0},
    {"SetMessageHandler", -1},
    {"SetAudioDeviceDataObserver", -1},
    {"BypassBuiltInAudioProcessing", -1},
    {"HardwareAecIsAvailable", 0},
    {"EnableHardwareAec", -1},
    {"volume untouched", 4242},
    {"flag untouched", 1},
};

TEST(ExtensionsOf, ModulesWithoutExtensionsAndNullAnswerTheInterfaceDefaults) {
  auto plain = rtc::make_ref_counted<PlainDevice>();
  EXPECT_EQ(Answers(ExtensionsOf(plain.get())), kDefaults);
  // Null also yields a usable reference, so callers can chain a call onto ExtensionsOf without
  // testing the pointer first.
  EXPECT_EQ(Answers(ExtensionsOf(nullptr)), kDefaults);
}

TEST(ExtensionsOf, FindsAnExtendedModuleOnlyWhileItLives) {
  auto extended = rtc::make_ref_counted<TonelessExtendedDevice>();
  // A raw pointer holds no reference, so it does not keep the module alive and is later used as a
  // mere address.
  const AudioDeviceModule* as_module = extended.get();
  AudioDeviceExtensions& ext = ExtensionsOf(as_module);
  // Identity matters here, not just equal answers: the reference must be the module's own
  // extensions base. The cast is needed because a base subobject may sit at a different address
  // from the one in as_module.
  EXPECT_EQ(&ext, static_cast<AudioDeviceExtensions*>(extended.get()));
  EXPECT_EQ(ext.PlayTone(7), 70);
  EXPECT_EQ(ext.SetSystemMicrophoneVolume(33), 33);
  // What it does not override keeps the default.
  uint32_t volume = 9;
  EXPECT_EQ(ext.GetSystemSpeakerVolume(&volume), -1);
  EXPECT_EQ(volume, 9u);

  // This drops the last reference and destroys the module, so ext is dangling from here on and
  // only the address in as_module is used again.
  extended = nullptr;
  // The address is forgotten with the module: a new object there is not it.
  EXPECT_EQ(ExtensionsOf(as_module).PlayTone(7), -1);
}

// One thread keeps looking up a long-lived module while the other creates and destroys 2000 more.
// If a lookup could be disturbed by those changes, it would fall back to the defaults and
// PlayTone(7) would answer -1 instead of 70.
TEST(ExtensionsOf, LookupsRaceCreationAndDestruction) {
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  auto keeper = rtc::make_ref_counted<TonelessExtendedDevice>();
  std::thread reader([&] {
    while (!stop.load()) {
      if (ExtensionsOf(keeper.get()).PlayTone(7) != 70) ++wrong;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The reference ends with each pass, so every iteration exercises one creation and one
    // destruction against the running reader.
    auto temporary = rtc::make_ref_counted<TonelessExtendedDevice>();
    if (ExtensionsOf(temporary.get()).PlayTone(7) != 70) ++wrong;
  }
  // The flag has to be set before the join, since the reader loops until it sees it. The join in
  // turn comes before keeper goes away, which the reader uses by reference.
  stop = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- The own-thread module's extensions over a module without hardware -----------------

// Plays 10 ms blocks of 48 kHz mono through the registered transport on a
// thread of its own, as the platform module does.
class PlayingDevice : public webrtc::webrtc_impl::AudioDeviceModuleDefault<AudioDeviceModule> {
 public:
  // Joins the thread before the members it uses are destroyed; destroying a std::thread that is
  // still joinable would end the process.
  ~PlayingDevice() override { StopPlayout(); }
  // Stores the pointer without taking ownership. The playout thread reads it without a lock, so it
  // has to be set before StartPlayout and stay valid until StopPlayout has returned.
  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    transport_ = transport;
    return 0;
  }
  int32_t Init() override {
    initialized_ = true;
    return 0;
  }
  int32_t Terminate() override {
    initialized_ = false;
    return 0;
  }
  bool Initialized() const override { return initialized_; }
  int32_t StartPlayout() override {
    // Refuses to start without a transport, which the loop calls unconditionally, and when already
    // running, because assigning to a joinable std::thread ends the process.
    if (!transport_ || thread_.joinable()) return -1;
    // StopPlayout leaves the flag true, so it is cleared before the thread exists; otherwise a
    // restarted loop would exit at once.
    stop_ = false;
    thread_ = std::thread([this] {
      int16_t block[480];
      while (!stop_.load()) {
        size_t out = 0;
        int64_t elapsed = 0;
        int64_t ntp = 0;
        transport_->NeedMorePlayData(480, 2, 1, 48000, block, out, &elapsed, &ntp);
        uint32_t level = 0;
        // Hands the block just played back as captured audio, so StartPlayout alone drives both
        // directions and no separate recording has to be started.
        transport_->RecordedDataIsAvailable(block, 480, 2, 1, 48000, 0, 0, 0, false, level);
        // Each 10 ms block is followed by a pause of about 1 ms, so audio can run faster than real
        // time. Tests therefore measure tone length in samples, not by the clock.
        std::this_thread::sleep_for(1ms);
      }
    });
    return 0;
  }
  int32_t StopPlayout() override {
    // Sets the flag first, then waits for the current pass to end, so no transport call is running
    // after the return. Without a thread this is harmless and still answers 0.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return 0;
  }
  // Derived from the thread itself: true from a successful StartPlayout until the join in
  // StopPlayout, with no separate flag to keep in step.
  bool Playing() const override { return thread_.joinable(); }

 private:
  bool initialized_ = false;
  webrtc::AudioTransport* transport_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class SilentTransport : public webrtc::AudioTransport {
 public:
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t, bool, uint32_t& new_mic_level) override {
    new_mic_level = 0;
    return 0;
  }
  int32_t NeedMorePlayData(size_t n_samples, size_t bytes_per_sample, size_t, uint32_t,
                           void* samples, size_t& n_samples_out, int64_t*, int64_t*) override {
    // For the mono blocks used here this is 480 * 2 = 960 bytes, the whole buffer, which the
    // playing device leaves uninitialised.
    memset(samples, 0, n_samples * bytes_per_sample);
    n_samples_out = n_samples;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}
};

// Keeps what was rendered; counts captured blocks.
class RecordingObserver : public webrtc::AudioDeviceDataObserver {
 public:
  void OnCaptureData(const void*, size_t n_samples, size_t bytes_per_sample, size_t channels,
                     uint32_t rate) override {
    // Counts only blocks in the exact format PlayingDevice sends. A block that arrived with
    // another size or rate would leave the count unchanged and let the waiting test time out.
    if (n_samples == 480 && bytes_per_sample == 2 && channels == 1 && rate == 48000) ++captured_;
  }
  void OnRenderData(const void* samples, size_t n_samples, size_t, size_t, uint32_t) override {
    const auto* pcm = static_cast<const int16_t*>(samples);
    std::lock_guard<std::mutex> lock(mutex_);
    // Appends a copy under the lock, because the callback runs on the device's playout thread
    // while the test thread reads the length and contents.
    rendered_.insert(rendered_.end(), pcm, pcm + n_samples);
  }
  // Returns a copy, so the caller can examine it without the lock while more audio arrives.
  std::vector<int16_t> rendered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return rendered_;
  }
  int captured() const { return captured_.load(); }

 private:
  std::mutex mutex_;
  std::vector<int16_t> rendered_;
  std::atomic<int> captured_{0};
};

rtc::scoped_refptr<ExtendedAudioDeviceModule> MakePlayingDevice() {
  return CreateAudioDeviceOnOwnThread(
      [](webrtc::TaskQueueFactory*) { return rtc::make_ref_counted<PlayingDevice>(); });
}

// Polls every 2 ms and gives up after the timeout. The condition is tested before the deadline, so
// it runs at least once and a result that arrives late still counts as success.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(OwnThreadExtensions, AnswerMinusOneUntilInitialisedThenTheirDefaults) {
  auto adm = MakePlayingDevice();
  ASSERT_TRUE(adm);
  ASSERT_EQ(&ExtensionsOf(adm.get()), static_cast<AudioDeviceExtensions*>(adm.get()));
  uint32_t volume = 7;
  bool flag = false;
  // Not initialised: -1 everywhere, permission still given.
  EXPECT_EQ(adm->PlayTone(kBuiltInToneType), -1);
  EXPECT_EQ(adm->InitPlayoutErrorCode(), -1);
  EXPECT_EQ(adm->StartRecordingErrorCode(), -1);
  EXPECT_EQ(adm->ResetPlayout(), -1);
  EXPECT_EQ(adm->ResetRecording(), -1);
  EXPECT_EQ(adm->SetSystemMicrophoneVolume(5), -1);
  EXPECT_EQ(adm->GetSystemSpeakerVolume(&volume), -1);
  EXPECT_TRUE(adm->RecordingPermission());

  ASSERT_EQ(adm->Init(), 0);
  // Not a PulseAudio device of ours: the interface defaults.
  EXPECT_EQ(adm->GetSystemSpeakerVolume(&volume), -1);
  EXPECT_EQ(volume, 7u);
  // Answered -1 before Init and 1 now, which separates the interface default from the refusal of
  // an uninitialised module.
  EXPECT_EQ(adm->SetSystemMicrophoneVolume(5), 1);
  EXPECT_EQ(adm->LoopbackDeviceMuteIsAvailable(&flag), -1);
  EXPECT_EQ(adm->SetSpeakerPan(10), -1);
  EXPECT_EQ(adm->InitPlayoutErrorCode(), 0);
  EXPECT_EQ(adm->InitRecordingErrorCode(), 0);
  EXPECT_EQ(adm->StartPlayoutErrorCode(), 0);
  EXPECT_EQ(adm->StartRecordingErrorCode(), 0);
  EXPECT_EQ(adm->GetPlayoutDeviceIndex(0), -1);
  EXPECT_EQ(adm->GetRecordingDeviceIndex(3), -1);
  EXPECT_EQ(adm->SetMessageHandler(nullptr), -1);
  EXPECT_FALSE(adm->HardwareAecIsAvailable());
  EXPECT_EQ(adm->EnableHardwareAec(true), -1);
  EXPECT_EQ(adm->BypassBuiltInAudioProcessing(true), -1);
  EXPECT_EQ(adm->PlayTone(1), -1);
  // The built-in tone is accepted even though the wrapped device has no tones of its own and
  // nothing is playing, while tone type 1 just above is refused.
  EXPECT_EQ(adm->PlayTone(kBuiltInToneType), 0);
  // Nothing plays: reset has nothing to restart.
  EXPECT_EQ(adm->ResetPlayout(), 0);
  EXPECT_EQ(adm->ResetRecording(), 0);
  EXPECT_EQ(adm->Terminate(), 0);
  // Terminate puts the module back in the refusing state: the same call succeeded while it was
  // initialised.
  EXPECT_EQ(adm->PlayTone(kBuiltInToneType), -1);
}

TEST(OwnThreadExtensions, DataObserverSeesBothDirectionsAndNothingOnceRemoved) {
  auto adm = MakePlayingDevice();
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  SilentTransport transport;
  RecordingObserver observer;
  ASSERT_EQ(adm->SetAudioDeviceDataObserver(&observer), 0);
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  // 9600 samples are 20 blocks of 480, the same amount asked of the captured direction.
  ASSERT_TRUE(WaitFor([&] { return observer.captured() >= 20 && observer.rendered().size() >= 9600; },
                      5s));
  ASSERT_EQ(adm->SetAudioDeviceDataObserver(nullptr), 0);
  // Once the call returned no callback reaches the old observer.
  const int captured = observer.captured();
  const size_t rendered = observer.rendered().size();
  // At a pause of about 1 ms per block, 50 ms is time for many more blocks, so unchanged counts
  // mean the observer was really detached and not just lucky.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(observer.captured(), captured);
  EXPECT_EQ(observer.rendered().size(), rendered);
  EXPECT_EQ(adm->StopPlayout(), 0);
}

TEST(OwnThreadExtensions, BuiltInToneIsMixedIntoPlayoutForItsDurationOnly) {
  auto adm = MakePlayingDevice();
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  SilentTransport transport;
  RecordingObserver observer;
  ASSERT_EQ(adm->SetAudioDeviceDataObserver(&observer), 0);
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  // Lets ten blocks of pure silence (4800 samples) pass first, so that the start of the tone can
  // be found afterwards.
  ASSERT_TRUE(WaitFor([&] { return observer.rendered().size() >= 4800; }, 5s));
  const size_t before = observer.rendered().size();
  ASSERT_EQ(adm->PlayTone(kBuiltInToneType), 0);
  // 48 samples per millisecond: a tone of 1000 ms would take 48000 samples.
  const size_t tone_samples = 48000 * kBuiltInToneMs / 1000;
  // The extra 9600 samples cover blocks played between reading before and the tone's start, and
  // leave a silent tail for the last check.
  ASSERT_TRUE(WaitFor([&] { return observer.rendered().size() >= before + tone_samples + 9600; },
                      10s));
  EXPECT_EQ(adm->StopPlayout(), 0);
  const auto pcm = observer.rendered();
  // Silence before; the tone starts at a block's start and lasts its time.
  auto first = std::find_if(pcm.begin(), pcm.end(), [](int16_t v) { return v != 0; });
  ASSERT_NE(first, pcm.end());
  // The sine starts at 0: its first sample is silent.
  const size_t first_sound = static_cast<size_t>(first - pcm.begin());
  // Rounds down to the start of the block. If the first non-zero sample were at 5281, 5281 / 480
  // gives 11 and the start is 5280, one sample earlier, which is what a sine starting at zero
  // produces.
  const size_t start = first_sound / 480 * 480;
  EXPECT_GE(start, before);
  EXPECT_LE(first_sound - start, 1u);
  const auto tone = std::span(pcm).subspan(start, tone_samples);
  const auto reading = testing::FindDominantTone(tone, 48000);
  EXPECT_NEAR(reading.frequency_hz, kBuiltInToneHz, 3);
  EXPECT_GT(reading.tone_share, 0.9);
  // A sine of amplitude 0.25 has an RMS of 0.25 / √2, about 0.177, so values from roughly 0.157 to
  // 0.197 pass.
  EXPECT_NEAR(reading.rms, 0.25 / std::sqrt(2.0), 0.02);
  const auto after = std::span(pcm).subspan(start + tone_samples);
  // The transport supplies zeros only, so a non-zero sample here would mean the tone ran past its
  // duration.
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int16_t v) { return v == 0; }));
}

// Counts the blocks it is handed in each direction.
class CountingTransport : public SilentTransport {
 public:
  int32_t RecordedDataIsAvailable(const void* samples, size_t n, size_t bytes, size_t channels,
                                  uint32_t rate, uint32_t delay, int32_t drift, uint32_t level,
                                  bool key, uint32_t& new_level) override {
    ++captured;
    return SilentTransport::RecordedDataIsAvailable(samples, n, bytes, channels, rate, delay,
                                                    drift, level, key, new_level);
  }
  int32_t NeedMorePlayData(size_t n, size_t bytes, size_t channels, uint32_t rate, void* samples,
                           size_t& n_out, int64_t* elapsed, int64_t* ntp) override {
    ++played;
    return SilentTransport::NeedMorePlayData(n, bytes, channels, rate, samples, n_out, elapsed,
                                             ntp);
  }
  // Public and atomic, because the device's thread increments them while the test thread polls.
  std::atomic<int> captured{0};
  std::atomic<int> played{0};
};

TEST(OwnThreadExtensions, TheTransportChangesWhileAudioRunsAndTheOldOneIsLeftAtOnce) {
  auto adm = MakePlayingDevice();
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  CountingTransport first;
  ASSERT_EQ(adm->RegisterAudioCallback(&first), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  ASSERT_TRUE(WaitFor([&] { return first.played.load() >= 10; }, 5s));

  // The engine's audio buffer refuses a new callback while audio runs; the
  // proxy it holds takes the new transport instead.
  CountingTransport second;
  ASSERT_EQ(adm->RegisterAudioCallback(&second), 0);
  // Read after the registration has returned. Any later increase would mean that a block still
  // went to the replaced transport.
  const int first_played = first.played.load();
  const int first_captured = first.captured.load();
  ASSERT_TRUE(WaitFor([&] { return second.played.load() >= 10 && second.captured.load() >= 10; },
                      5s));
  EXPECT_EQ(first.played.load(), first_played);
  EXPECT_EQ(first.captured.load(), first_captured);

  // None: silence is played, nothing reaches the old one.
  ASSERT_EQ(adm->RegisterAudioCallback(nullptr), 0);
  const int second_played = second.played.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(second.played.load(), second_played);
  // Taking the transport away does not stop the device; only the flow of blocks to the old
  // transport ends.
  EXPECT_TRUE(adm->Playing());
  EXPECT_EQ(adm->StopPlayout(), 0);
}

// ---- Playout hold -----------------------------------------------------------------------

// What the engine's audio state does for each new receiving stream while its
// playout is enabled.
void AddReceivingStream(AudioDeviceModule& adm) {
  // Starts playout only if it is not already running and initialisation succeeds. While playout is
  // held, Playing() is false, so each new stream comes through here and tries to start it again.
  if (!adm.Playing() && adm.InitPlayout() == 0) adm.StartPlayout();
}

// No block is pulled for |window|.
bool PullsNothingFor(const CountingTransport& transport, std::chrono::milliseconds window) {
  const int before = transport.played.load();
  std::this_thread::sleep_for(window);
  return transport.played.load() == before;
}

TEST(OwnThreadPlayoutHold, TheAudioStateCannotRestartHeldPlayoutAndTheReleaseResumesIt) {
  auto adm = MakePlayingDevice();
  ASSERT_TRUE(adm);
  ASSERT_EQ(adm->Init(), 0);
  CountingTransport transport;
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  AddReceivingStream(*adm);
  ASSERT_TRUE(WaitFor([&] { return transport.played.load() >= 10; }, 5s));

  // Holding stops the running playout at once.
  ASSERT_EQ(adm->SetPlayoutHold(true), 0);
  EXPECT_TRUE(adm->PlayoutHeld());
  EXPECT_FALSE(adm->Playing());
  EXPECT_TRUE(PullsNothingFor(transport, 30ms));
  // Two more streams: each start answers 0 and nothing plays.
  for (int stream = 0; stream < 2; ++stream) {
    EXPECT_FALSE(adm->Playing());
    EXPECT_EQ(adm->InitPlayout(), 0);
    EXPECT_EQ(adm->StartPlayout(), 0);
  }
  EXPECT_EQ(adm->ResetPlayout(), 0);
  // A second hold is accepted but not counted: the single release below is enough to resume
  // playout.
  EXPECT_EQ(adm->SetPlayoutHold(true), 0);
  EXPECT_FALSE(adm->Playing());
  EXPECT_TRUE(PullsNothingFor(transport, 50ms));

  // Released: the audio state asked for playout, so it plays again.
  const int held = transport.played.load();
  ASSERT_EQ(adm->SetPlayoutHold(false), 0);
  EXPECT_FALSE(adm->PlayoutHeld());
  EXPECT_TRUE(adm->Playing());
  EXPECT_TRUE(WaitFor([&] { return transport.played.load() >= held + 10; }, 5s));
  // Releasing when nothing is held succeeds and leaves the running playout alone.
  EXPECT_EQ(adm->SetPlayoutHold(false), 0);
  EXPECT_TRUE(adm->Playing());
  EXPECT_EQ(adm->StopPlayout(), 0);
}

// The release applies the last thing asked while held.
TEST(OwnThreadPlayoutHold, TheReleaseAppliesWhatWasAskedMeanwhile) {
  enum Ask { kInit, kStart, kStop, kTerminateAndInit };
  struct Case {
    const char* name;
    bool playing_before;
    std::vector<Ask> asked;
    bool playing_after;
  };
  // The final state follows the last start or stop request. In "stopped then a new stream" playout
  // ran, kStop cancelled it and kStart asked again, so it plays after the release. InitPlayout
  // alone asks for nothing, and Terminate forgets the earlier playout even though Init follows.
  const Case cases[] = {
      {"nothing asked, was stopped", false, {}, false},
      {"nothing asked, was playing", true, {}, true},
      {"started while held", false, {kInit, kStart}, true},
      {"last stream removed while held", true, {kStop}, false},
      {"stopped then a new stream", true, {kStop, kInit, kStart}, true},
      {"initialised only", false, {kInit}, false},
      {"terminated while held", true, {kTerminateAndInit}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new module for each case, so neither a hold nor a remembered request carries over into the
    // next one.
    auto adm = MakePlayingDevice();
    ASSERT_TRUE(adm);
    ASSERT_EQ(adm->Init(), 0);
    CountingTransport transport;
    ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
    if (c.playing_before) {
      ASSERT_EQ(adm->StartPlayout(), 0);
    }
    ASSERT_EQ(adm->SetPlayoutHold(true), 0);
    for (const Ask ask : c.asked) {
      switch (ask) {
        case kInit: EXPECT_EQ(adm->InitPlayout(), 0); break;
        case kStart: EXPECT_EQ(adm->StartPlayout(), 0); break;
        case kStop: EXPECT_EQ(adm->StopPlayout(), 0); break;
        case kTerminateAndInit:
          EXPECT_EQ(adm->Terminate(), 0);
          EXPECT_EQ(adm->Init(), 0);
          break;
      }
      // Checked after each request, since a start that broke through the hold could be hidden by a
      // later stop.
      EXPECT_FALSE(adm->Playing());
    }
    EXPECT_TRUE(PullsNothingFor(transport, 20ms));
    ASSERT_EQ(adm->SetPlayoutHold(false), 0);
    EXPECT_EQ(adm->Playing(), c.playing_after);
    if (c.playing_after) {
      const int released = transport.played.load();
      EXPECT_TRUE(WaitFor([&] { return transport.played.load() >= released + 5; }, 5s));
    }
    // Not held any more: the module's own answers again.
    EXPECT_EQ(adm->StopPlayout(), 0);
    // The stop above comes first because PlayingDevice answers -1 to a start while its thread is
    // running.
    EXPECT_EQ(adm->StartPlayout(), 0);
    EXPECT_TRUE(adm->Playing());
    EXPECT_EQ(adm->StopPlayout(), 0);
  }
}

// Modules without the hold (the engine's own, and null) refuse it.
TEST(OwnThreadPlayoutHold, ModulesWithoutItRefuse) {
  // Used directly here, not through CreateAudioDeviceOnOwnThread, so the lookup finds no
  // extensions and the defaults answer.
  auto plain = rtc::make_ref_counted<PlayingDevice>();
  EXPECT_EQ(ExtensionsOf(plain.get()).SetPlayoutHold(true), -1);
  EXPECT_FALSE(ExtensionsOf(plain.get()).PlayoutHeld());
  EXPECT_EQ(ExtensionsOf(nullptr).SetPlayoutHold(true), -1);
}

TEST(OnAudioDeviceThread, TrueOnTheDeviceThreadAndInsideAudioCallbacksOnly) {
  EXPECT_FALSE(OnAudioDeviceThread());
  // -1 stands for a maker that has not run, which keeps that case apart from a maker that ran on
  // the wrong thread (0).
  std::atomic<int> in_maker{-1};
  auto adm = CreateAudioDeviceOnOwnThread([&](webrtc::TaskQueueFactory*) {
    in_maker = OnAudioDeviceThread() ? 1 : 0;
    return rtc::make_ref_counted<PlayingDevice>();
  });
  ASSERT_TRUE(adm);
  EXPECT_EQ(in_maker.load(), 1);

  // Sorts each callback, captured or rendered, by whether it arrived on a thread that counts as an
  // audio device thread.
  struct FlagObserver : webrtc::AudioDeviceDataObserver {
    void OnCaptureData(const void*, size_t, size_t, size_t, uint32_t) override {
      (OnAudioDeviceThread() ? yes : no)++;
    }
    void OnRenderData(const void*, size_t, size_t, size_t, uint32_t) override {
      (OnAudioDeviceThread() ? yes : no)++;
    }
    std::atomic<int> yes{0};
    std::atomic<int> no{0};
  } observer;
  SilentTransport transport;
  ASSERT_EQ(adm->Init(), 0);
  ASSERT_EQ(adm->SetAudioDeviceDataObserver(&observer), 0);
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  ASSERT_TRUE(WaitFor([&] { return observer.yes.load() >= 10; }, 5s));
  EXPECT_EQ(adm->StopPlayout(), 0);
  EXPECT_EQ(adm->SetAudioDeviceDataObserver(nullptr), 0);
  // Read after playout has stopped and the observer is removed, so the count is final: not one
  // callback came in on an unmarked thread.
  EXPECT_EQ(observer.no.load(), 0);
  // The mark belongs to the thread, not the process: the test's own thread stays unmarked although
  // it created and drove a device.
  EXPECT_FALSE(OnAudioDeviceThread());
}

}  // namespace
}  // namespace vela::media
