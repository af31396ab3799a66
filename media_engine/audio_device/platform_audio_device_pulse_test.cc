// The platform device's PulseAudio side against a private server: device
// names and ids, selections that survive device changes, the extensions read
// back through pactl, a killed server, and no server at all.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "testing/common/process_counts.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;
using webrtc::AudioDeviceModule;
using Clock = std::chrono::steady_clock;

struct Entry {
  int32_t result = -1;
  std::string name;
  std::string id;
};

std::vector<Entry> Enumerate(AudioDeviceModule* adm, bool playout) {
  std::vector<Entry> out;
  const int16_t count = playout ? adm->PlayoutDevices() : adm->RecordingDevices();
  for (int16_t i = 0; i < count; ++i) {
    char name[webrtc::kAdmMaxDeviceNameSize];
    char id[webrtc::kAdmMaxGuidSize];
    memset(name, 'Z', sizeof(name));
    memset(id, 'Z', sizeof(id));
    Entry entry;
    entry.result = playout ? adm->PlayoutDeviceName(static_cast<uint16_t>(i), name, id)
                           : adm->RecordingDeviceName(static_cast<uint16_t>(i), name, id);
    // Both buffers must be terminated within their size.
    if (memchr(name, 0, sizeof(name)) && memchr(id, 0, sizeof(id))) {
      entry.name = name;
      entry.id = id;
    }
    out.push_back(entry);
  }
  return out;
}

int IndexOfId(const std::vector<Entry>& entries, const std::string& id) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

std::string Show(const std::vector<Entry>& entries) {
  std::string text;
  for (const auto& e : entries) text += "[" + e.name + " | " + e.id + "] ";
  return text;
}

// A sine at whatever format the device asks for.
class SineTransport : public webrtc::AudioTransport {
 public:
  explicit SineTransport(double hz) : hz_(hz) {}
  int32_t RecordedDataIsAvailable(const void*, size_t, size_t, size_t, uint32_t, uint32_t, int32_t,
                                  uint32_t mic_level, bool, uint32_t& new_mic_level) override {
    new_mic_level = mic_level;
    return 0;
  }
  int32_t NeedMorePlayData(size_t n_samples, size_t, size_t channels, uint32_t rate,
                           void* samples, size_t& n_samples_out, int64_t*, int64_t*) override {
    auto* pcm = static_cast<int16_t*>(samples);
    const double step = 2 * std::numbers::pi * hz_ / rate;
    for (size_t i = 0; i < n_samples; ++i) {
      const auto v = static_cast<int16_t>(std::lround(0.5 * 32767 * std::sin(phase_)));
      for (size_t c = 0; c < channels; ++c) pcm[i * channels + c] = v;
      phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi);
    }
    n_samples_out = n_samples;
    return 0;
  }
  void PullRenderData(int, int, size_t, size_t, void*, int64_t*, int64_t*) override {}

 private:
  const double hz_;
  double phase_ = 0;
};

constexpr char kSpeakerA[] = "spkA";
constexpr char kSpeakerB[] = "spkB";
constexpr char kMicA[] = "micA";
constexpr char kMicB[] = "micB";
constexpr double kPlayedHz = 1000;

class PulseExtensionsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rig_ = testing::PulseRig::Start({.sinks = {kSpeakerA, kSpeakerB},
                                     .sine_sources = {{kMicA, 440}, {kMicB, 660}}},
                                    &why_)
               .release();
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    if (!rig_) GTEST_SKIP() << "PulseAudio cannot run here: " << why_;
    ASSERT_TRUE(rig_->SetDefaultSink(kSpeakerA));
    ASSERT_TRUE(rig_->SetDefaultSource(kMicA));
    // Volumes and mutes a test changed go back to full and unmuted.
    for (const char* sink : {kSpeakerA, kSpeakerB}) {
      ASSERT_TRUE(rig_->Pactl({"set-sink-volume", sink, "65536"}));
      ASSERT_TRUE(rig_->Pactl({"set-source-volume", std::string(sink) + ".monitor", "65536"}));
      ASSERT_TRUE(rig_->Pactl({"set-source-mute", std::string(sink) + ".monitor", "0"}));
    }
    for (const char* mic : {kMicA, kMicB})
      ASSERT_TRUE(rig_->Pactl({"set-source-volume", mic, "65536"}));
    adm_ = CreateInitializedPlatformAudioDevice();
    ASSERT_TRUE(adm_);
    AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
    ASSERT_EQ(adm_->ActiveAudioLayer(&layer), 0);
    ASSERT_EQ(layer, AudioDeviceModule::kLinuxPulseAudio);
  }
  void TearDown() override {
    adm_ = nullptr;
    for (const uint32_t module : loaded_) rig_->UnloadModule(module);
  }

  uint32_t LoadSink(const std::string& name) {
    const auto module = rig_->LoadNullSink(name);
    EXPECT_TRUE(module) << name;
    if (module) loaded_.push_back(*module);
    return module.value_or(0);
  }
  void Unload(uint32_t module) {
    EXPECT_TRUE(rig_->UnloadModule(module));
    std::erase(loaded_, module);
  }

  // Selects the playout (or recording) device with |id| by its index now.
  void Select(const std::string& id, bool playout = true) {
    const auto entries = Enumerate(adm_.get(), playout);
    const int index = IndexOfId(entries, id);
    ASSERT_GE(index, 0) << id << " not in " << Show(entries);
    ASSERT_EQ(playout ? adm_->SetPlayoutDevice(static_cast<uint16_t>(index))
                      : adm_->SetRecordingDevice(static_cast<uint16_t>(index)),
              0);
  }

  // The dominant tone of what |sink| plays, over the last half second of
  // |duration|. A sink loaded through pactl has no low-latency reader of the
  // rig: its monitor may start up to 2 s late.
  testing::ToneReading Heard(const std::string& sink,
                             std::chrono::milliseconds duration = 1500ms) {
    std::string error;
    const auto pcm = rig_->Record(sink + ".monitor", duration, 1, &error);
    EXPECT_TRUE(pcm) << error;
    if (!pcm || pcm->size() < 24000) return {};
    return testing::FindDominantTone(std::span(*pcm).last(24000), 48000);
  }

  // The first channel's raw volume that pactl reports ("Volume: mono: 32768 / ...").
  std::optional<uint32_t> PactlVolume(const char* kind, const std::string& name) {
    const auto out = rig_->Pactl({std::string("get-") + kind + "-volume", name});
    if (!out) return std::nullopt;
    std::smatch match;
    static const std::regex kFirst(R"(Volume:\s*[\w-]+:\s*(\d+)\s*/)");
    if (!std::regex_search(*out, match, kFirst)) return std::nullopt;
    return static_cast<uint32_t>(std::stoul(match[1]));
  }
  std::optional<bool> PactlSourceMute(const std::string& name) {
    const auto out = rig_->Pactl({"get-source-mute", name});
    if (!out) return std::nullopt;
    if (out->find("yes") != std::string::npos) return true;
    if (out->find("no") != std::string::npos) return false;
    return std::nullopt;
  }

  // Registers `transport` with adm_ until the guard goes: its destruction
  // takes the transport back, which waits for a callback still using it.
  // The module's stop returns while its audio thread may still be inside a
  // delivery, so a transport on a case's stack must be taken back before it
  // goes (declare the guard after it).
  struct Registration {
    ExtendedAudioDeviceModule* adm;
    int32_t result;
    ~Registration() { adm->RegisterAudioCallback(nullptr); }
  };
  Registration Register(webrtc::AudioTransport* transport) {
    return Registration{adm_.get(), adm_->RegisterAudioCallback(transport)};
  }

  static testing::PulseRig* rig_;
  static std::string why_;
  rtc::scoped_refptr<ExtendedAudioDeviceModule> adm_;
  std::vector<uint32_t> loaded_;
};

testing::PulseRig* PulseExtensionsTest::rig_ = nullptr;
std::string PulseExtensionsTest::why_;

TEST_F(PulseExtensionsTest, DevicesCarryTheirPulseAudioNamesAndIndexZeroIsTheDefaultEntry) {
  const auto playout = Enumerate(adm_.get(), true);
  const auto recording = Enumerate(adm_.get(), false);
  for (const auto* list : {&playout, &recording}) {
    ASSERT_FALSE(list->empty());
    for (const auto& entry : *list) EXPECT_EQ(entry.result, 0) << Show(*list);
    // Only the default entry has the id "default".
    EXPECT_EQ((*list)[0].id, "default");
    for (size_t i = 1; i < list->size(); ++i) EXPECT_NE((*list)[i].id, "default");
  }
  // The default entry shows the server's default device.
  EXPECT_EQ(playout[0].name, std::string("default: ") + kSpeakerA);
  EXPECT_EQ(recording[0].name, std::string("default: ") + kMicA);
  for (const char* sink : {kSpeakerA, kSpeakerB}) {
    const int index = IndexOfId(playout, sink);
    ASSERT_GE(index, 1) << Show(playout);
    EXPECT_EQ(playout[index].name, sink);  // the rig's descriptions are the names
  }
  for (const char* mic : {kMicA, kMicB}) EXPECT_GE(IndexOfId(recording, mic), 1) << Show(recording);
  // Monitors are not microphones.
  for (const auto& entry : recording) EXPECT_EQ(entry.id.find(".monitor"), std::string::npos);

  // The default entry follows the server.
  ASSERT_TRUE(rig_->SetDefaultSink(kSpeakerB));
  EXPECT_EQ(Enumerate(adm_.get(), true)[0].name, std::string("default: ") + kSpeakerB);

  // Out of range and null buffers fail; nothing is written then.
  char name[webrtc::kAdmMaxDeviceNameSize] = "untouched";
  char id[webrtc::kAdmMaxGuidSize] = "untouched";
  EXPECT_EQ(adm_->PlayoutDeviceName(static_cast<uint16_t>(playout.size()), name, id), -1);
  EXPECT_EQ(adm_->RecordingDeviceName(static_cast<uint16_t>(recording.size()), name, id), -1);
  EXPECT_STREQ(name, "untouched");
  EXPECT_STREQ(id, "untouched");
  EXPECT_EQ(adm_->PlayoutDeviceName(0, nullptr, id), -1);
  EXPECT_EQ(adm_->SetPlayoutDevice(static_cast<uint16_t>(playout.size())), -1);
  // An id buffer is optional.
  EXPECT_EQ(adm_->PlayoutDeviceName(1, name, nullptr), 0);
}

TEST_F(PulseExtensionsTest, ALoadedSinkAppearsInTheNextEnumerationWithItsDescriptionCutWhole) {
  const auto before = Enumerate(adm_.get(), true);
  // 200 bytes: "ab" and 66 three-byte characters; byte 127 is inside one.
  std::string description = "ab";
  for (int i = 0; i < 66; ++i) description += "\xE2\x82\xAC";
  const auto out = rig_->Pactl({"load-module", "module-null-sink", "sink_name=vela_long",
                                "sink_properties=device.description=" + description});
  ASSERT_TRUE(out);
  const uint32_t module = static_cast<uint32_t>(std::stoul(*out));
  loaded_.push_back(module);

  const auto after = Enumerate(adm_.get(), true);
  EXPECT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(IndexOfId(before, "vela_long"), -1);
  const int index = IndexOfId(after, "vela_long");
  ASSERT_GE(index, 1) << Show(after);
  EXPECT_EQ(after[index].name, description.substr(0, 2 + 41 * 3));

  Unload(module);
  const auto gone = Enumerate(adm_.get(), true);
  EXPECT_EQ(gone.size(), before.size());
  EXPECT_EQ(IndexOfId(gone, "vela_long"), -1);
}

TEST_F(PulseExtensionsTest, SystemVolumesMutesAndTheLoopbackDeviceReadBackThroughPactl) {
  Select(kSpeakerA);
  Select(kMicB, /*playout=*/false);
  constexpr uint32_t kFull = kNormalSystemVolume;

  // Sink of the selection.
  EXPECT_EQ(adm_->SetSystemSpeakerVolume(32768), 0);
  EXPECT_EQ(PactlVolume("sink", kSpeakerA), 32768u);
  ASSERT_TRUE(rig_->Pactl({"set-sink-volume", kSpeakerA, "20000"}));
  uint32_t volume = 0;
  EXPECT_EQ(adm_->GetSystemSpeakerVolume(&volume), 0);
  EXPECT_EQ(volume, 20000u);
  EXPECT_EQ(adm_->SetSystemSpeakerVolume(kFull + 1), -1);
  EXPECT_EQ(PactlVolume("sink", kSpeakerA), 20000u);
  EXPECT_EQ(adm_->GetSystemSpeakerVolume(nullptr), -1);

  // Source of the selection (micB, not the default micA).
  EXPECT_EQ(adm_->SetSystemMicrophoneVolume(40000), 0);
  EXPECT_EQ(PactlVolume("source", kMicB), 40000u);
  EXPECT_NE(PactlVolume("source", kMicA), 40000u);
  ASSERT_TRUE(rig_->Pactl({"set-source-volume", kMicB, "30000"}));
  EXPECT_EQ(adm_->GetSystemMicrophoneVolume(&volume), 0);
  EXPECT_EQ(volume, 30000u);

  // The loopback device: the playout sink's monitor.
  const std::string monitor = std::string(kSpeakerA) + ".monitor";
  bool available = false;
  EXPECT_EQ(adm_->LoopbackDeviceVolumeIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  available = false;
  EXPECT_EQ(adm_->LoopbackDeviceMuteIsAvailable(&available), 0);
  EXPECT_TRUE(available);
  uint32_t max = 0;
  uint32_t min = 1;
  EXPECT_EQ(adm_->MaxLoopbackDeviceVolume(&max), 0);
  EXPECT_EQ(adm_->MinLoopbackDeviceVolume(&min), 0);
  EXPECT_EQ(max, kFull);
  EXPECT_EQ(min, 0u);
  EXPECT_EQ(adm_->SetSystemLoopbackDeviceVolume(30000), 0);
  EXPECT_EQ(PactlVolume("source", monitor), 30000u);
  ASSERT_TRUE(rig_->Pactl({"set-source-volume", monitor, "25000"}));
  EXPECT_EQ(adm_->GetSystemLoopbackDeviceVolume(&volume), 0);
  EXPECT_EQ(volume, 25000u);
  EXPECT_EQ(adm_->SetLoopbackDeviceMute(true), 0);
  EXPECT_EQ(PactlSourceMute(monitor), true);
  ASSERT_TRUE(rig_->Pactl({"set-source-mute", monitor, "0"}));
  bool muted = true;
  EXPECT_EQ(adm_->LoopbackDeviceMute(&muted), 0);
  EXPECT_FALSE(muted);

  // The default entry: the server's default sink, whichever it is now.
  ASSERT_EQ(adm_->SetPlayoutDevice(uint16_t{0}), 0);
  ASSERT_TRUE(rig_->SetDefaultSink(kSpeakerB));
  ASSERT_TRUE(rig_->Pactl({"set-sink-volume", kSpeakerB, "12345"}));
  EXPECT_EQ(adm_->GetSystemSpeakerVolume(&volume), 0);
  EXPECT_EQ(volume, 12345u);
  EXPECT_EQ(adm_->SetLoopbackDeviceMute(true), 0);
  EXPECT_EQ(PactlSourceMute(std::string(kSpeakerB) + ".monitor"), true);
  EXPECT_EQ(PactlSourceMute(monitor), false);

  // What keeps its default on this platform, and the fixed answers.
  EXPECT_EQ(adm_->SetSpeakerPan(50), -1);
  EXPECT_FALSE(adm_->HardwareAecIsAvailable());
  EXPECT_EQ(adm_->EnableHardwareAec(true), -1);
  EXPECT_EQ(adm_->BypassBuiltInAudioProcessing(true), -1);
  EXPECT_TRUE(adm_->RecordingPermission());
  EXPECT_EQ(adm_->SetMessageHandler(nullptr), -1);
  EXPECT_EQ(adm_->GetPlayoutDeviceIndex(1), -1);
  EXPECT_EQ(adm_->GetRecordingDeviceIndex(1), -1);
  char name[webrtc::kAdmMaxDeviceNameSize];
  char id[webrtc::kAdmMaxGuidSize];
  int32_t transport = 0;
  EXPECT_EQ(adm_->RecordedDeviceName(1, name, id, &transport), -1);
  for (const int32_t code : {adm_->InitPlayoutErrorCode(), adm_->InitRecordingErrorCode(),
                             adm_->StartPlayoutErrorCode(), adm_->StartRecordingErrorCode()}) {
    EXPECT_EQ(code, 0);
  }
  EXPECT_EQ(adm_->PlayTone(kBuiltInToneType), 0);
  EXPECT_EQ(adm_->PlayTone(kBuiltInToneType + 1), -1);
}

TEST_F(PulseExtensionsTest, ASelectionKeepsItsDeviceWhenTheIndicesMove) {
  const uint32_t first = LoadSink("vela_tmp1");
  LoadSink("vela_tmp2");
  Select("vela_tmp2");
  // vela_tmp2 moves one place down: the index selected now names nothing.
  Unload(first);
  SineTransport tone(kPlayedHz);
  const Registration registered = Register(&tone);
  ASSERT_EQ(registered.result, 0);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  const auto reading = Heard("vela_tmp2", 3500ms);
  EXPECT_EQ(adm_->StopPlayout(), 0);
  EXPECT_NEAR(reading.frequency_hz, kPlayedHz, 3);
  EXPECT_GT(reading.tone_share, 0.5);
}

TEST_F(PulseExtensionsTest, UnloadingThePlayingSinkGivesDefinedAnswersAndANewSelectionPlays) {
  const uint32_t module = LoadSink("vela_doomed");
  Select("vela_doomed");
  SineTransport tone(kPlayedHz);
  const Registration registered = Register(&tone);
  ASSERT_EQ(registered.result, 0);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  std::this_thread::sleep_for(200ms);
  Unload(module);

  const auto start = Clock::now();
  uint32_t volume = 0;
  EXPECT_EQ(adm_->GetSystemSpeakerVolume(&volume), -1);
  adm_->Playing();
  adm_->StopPlayout();
  EXPECT_FALSE(adm_->Playing());
  // Gone: refused, where the engine's module would wait for a stream to a
  // device that does not exist.
  EXPECT_EQ(adm_->InitPlayout(), -1);
  EXPECT_EQ(adm_->StartPlayout(), -1);
  EXPECT_EQ(IndexOfId(Enumerate(adm_.get(), true), "vela_doomed"), -1);
  EXPECT_LT(Clock::now() - start, 5s);

  Select(kSpeakerA);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  const auto reading = Heard(kSpeakerA);
  EXPECT_EQ(adm_->StopPlayout(), 0);
  EXPECT_NEAR(reading.frequency_hz, kPlayedHz, 3);
  EXPECT_GT(reading.tone_share, 0.5);
}

TEST_F(PulseExtensionsTest, TheDefaultEntryFollowsSetDefaultSink) {
  ASSERT_EQ(adm_->SetPlayoutDevice(uint16_t{0}), 0);
  SineTransport tone(kPlayedHz);
  const Registration registered = Register(&tone);
  ASSERT_EQ(registered.result, 0);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  auto reading = Heard(kSpeakerA);
  EXPECT_NEAR(reading.frequency_hz, kPlayedHz, 3);

  ASSERT_TRUE(rig_->SetDefaultSink(kSpeakerB));
  EXPECT_EQ(adm_->ResetPlayout(), 0);
  EXPECT_TRUE(adm_->Playing());
  reading = Heard(kSpeakerB);
  EXPECT_NEAR(reading.frequency_hz, kPlayedHz, 3);
  EXPECT_GT(reading.tone_share, 0.5);
  EXPECT_EQ(adm_->StopPlayout(), 0);
}

TEST_F(PulseExtensionsTest, RecordingFromTheSelectedMicrophoneAndResetRecording) {
  Select(kMicB, /*playout=*/false);
  struct Collector : SineTransport {
    Collector() : SineTransport(0) {}
    int32_t RecordedDataIsAvailable(const void* samples, size_t n, size_t, size_t channels,
                                    uint32_t rate, uint32_t, int32_t, uint32_t level, bool,
                                    uint32_t& new_level) override {
      new_level = level;
      const auto* pcm = static_cast<const int16_t*>(samples);
      std::lock_guard<std::mutex> lock(mutex);
      this->rate = rate;
      for (size_t i = 0; i < n; ++i) pcm_.push_back(pcm[i * channels]);
      return 0;
    }
    std::vector<int16_t> Take() {
      std::lock_guard<std::mutex> lock(mutex);
      return std::exchange(pcm_, {});
    }
    std::mutex mutex;
    uint32_t rate = 0;
    std::vector<int16_t> pcm_;
  } collector;
  const Registration registered = Register(&collector);
  ASSERT_EQ(registered.result, 0);
  ASSERT_EQ(adm_->InitRecording(), 0);
  ASSERT_EQ(adm_->StartRecording(), 0);
  // The dominant tone of the next second recorded (waits up to 6 s for it).
  auto dominant = [&] {
    collector.Take();
    std::vector<int16_t> pcm;
    const auto deadline = Clock::now() + 6s;
    while (Clock::now() < deadline) {
      std::this_thread::sleep_for(100ms);
      auto more = collector.Take();
      pcm.insert(pcm.end(), more.begin(), more.end());
      std::lock_guard<std::mutex> lock(collector.mutex);
      if (collector.rate > 0 && pcm.size() >= collector.rate) {
        return testing::FindDominantTone(std::span(pcm).last(collector.rate / 2),
                                         static_cast<int>(collector.rate))
            .frequency_hz;
      }
    }
    return 0.0;
  };
  // micB's 660 Hz, not the default micA's 440 Hz; again after the reset.
  EXPECT_NEAR(dominant(), 660, 3);
  EXPECT_EQ(adm_->ResetRecording(), 0);
  EXPECT_TRUE(adm_->Recording());
  EXPECT_NEAR(dominant(), 660, 3);
  EXPECT_EQ(adm_->StopRecording(), 0);
}

TEST_F(PulseExtensionsTest, CallsFromManyThreadsWhilePlaying) {
  Select(kSpeakerA);
  SineTransport tone(kPlayedHz);
  const Registration registered = Register(&tone);
  ASSERT_EQ(registered.result, 0);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t, &wrong] {
      for (int i = 0; i < 25; ++i) {
        uint32_t volume = 0;
        bool muted = false;
        if (adm_->GetSystemSpeakerVolume(&volume) != 0) ++wrong;
        if (adm_->LoopbackDeviceMute(&muted) != 0) ++wrong;
        if (IndexOfId(Enumerate(adm_.get(), t % 2 == 0), t % 2 == 0 ? kSpeakerA : kMicA) < 1)
          ++wrong;
        if (adm_->PlayTone(kBuiltInToneType) != 0) ++wrong;
        if (!adm_->Playing()) ++wrong;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(adm_->StopPlayout(), 0);
}

TEST_F(PulseExtensionsTest, PlaysAgainAfterTerminateAndInit) {
  SineTransport tone(kPlayedHz);
  const Registration registered = Register(&tone);
  ASSERT_EQ(registered.result, 0);
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_EQ(adm_->Init(), 0);
    Select(kSpeakerB);
    ASSERT_EQ(adm_->InitPlayout(), 0);
    const auto start = Clock::now();
    // The engine's module alone would time out here after 10 s on the
    // second cycle: its audio threads end at Terminate for good.
    ASSERT_EQ(adm_->StartPlayout(), 0);
    EXPECT_LT(Clock::now() - start, 2s);
    const auto reading = Heard(kSpeakerB);
    EXPECT_NEAR(reading.frequency_hz, kPlayedHz, 3);
    // Terminate while playing: stopped first, released without aborting.
    EXPECT_EQ(adm_->Terminate(), 0);
    EXPECT_FALSE(adm_->Playing());
    EXPECT_FALSE(adm_->Initialized());
    EXPECT_EQ(adm_->PlayTone(kBuiltInToneType), -1);
  }
}

// ---- Unloading the device in use -------------------------------------------------------

// Fails the whole binary when a device call does not return in time: a
// blocked call cannot be unwound. Prints the threads' stacks (gdb, where
// installed), kills the rig's server and removes its directory, then exits.
class CallDeadline {
 public:
  CallDeadline(testing::PulseRig* rig, std::chrono::milliseconds limit)
      : rig_pid_(rig->pid()), rig_dir_(rig->directory()), limit_(limit),
        watchdog_([this] { Watch(); }) {}
  ~CallDeadline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    watchdog_.join();
  }

  // Told with the call that blocks.
  void set_context(const std::string& context) {
    std::lock_guard<std::mutex> lock(mutex_);
    context_ = context;
  }

  template <typename F>
  auto operator()(const std::string& what, F&& call) {
    Begin(what);
    auto result = call();
    End();
    return result;
  }

 private:
  void Begin(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex_);
    what_ = what;
    deadline_ = Clock::now() + limit_;
    active_ = true;
    wake_.notify_all();
  }
  void End() {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = false;
  }

  void Watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (quit_) return;
      if (!active_) {
        wake_.wait(lock);
        continue;
      }
      const auto deadline = deadline_;
      if (wake_.wait_until(lock, deadline) == std::cv_status::timeout && active_ &&
          deadline_ == deadline) {
        Fail();
      }
    }
  }

  [[noreturn]] void Fail() {
    fprintf(stderr, "BLOCKED: %s (%s) did not return within %lld ms\n", what_.c_str(),
            context_.c_str(), static_cast<long long>(limit_.count()));
    fflush(stderr);
    DumpThreads();
    if (rig_pid_ > 0) kill(rig_pid_, SIGKILL);
    std::error_code ec;
    std::filesystem::remove_all(rig_dir_, ec);
    _Exit(2);
  }

  static void DumpThreads() {
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY);
    const std::string pid = std::to_string(getpid());
    const pid_t gdb = fork();
    if (gdb == 0) {
      dup2(STDERR_FILENO, STDOUT_FILENO);
      execlp("gdb", "gdb", "-p", pid.c_str(), "-batch", "-ex", "thread apply all bt", nullptr);
      _exit(127);
    }
    if (gdb < 0) return;
    const auto until = Clock::now() + 60s;
    int status = 0;
    while (waitpid(gdb, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(gdb, SIGKILL);
        waitpid(gdb, &status, 0);
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  const pid_t rig_pid_;
  const std::string rig_dir_;
  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string what_;
  std::string context_;
  Clock::time_point deadline_;
  bool active_ = false;
  bool quit_ = false;
  std::thread watchdog_;
};

// When the device in use (a sink, or a microphone) is unloaded.
enum class UnloadDuring {
  kStart,        // the audio thread connects its stream to the device
  kEnumeration,  // running, another thread lists and names the devices
  kRunning,      // running, nothing else asked
  kStop,         // the stream is stopped with what it buffered
};

struct UnloadCase {
  const char* name;
  bool playout;  // else recording
  UnloadDuring during;
  // Trial i asks for the unload first + i * step after the call starts
  // (through the server's command line: it lands within some 100 us).
  int trials;
  std::chrono::microseconds first;
  std::chrono::microseconds step;
};

// A start takes about 1-2 ms here; the device going between the check of the
// selection and the server's creation of the stream is the narrow case.
constexpr UnloadCase kUnloadCases[] = {
    {"playout, during StartPlayout", true, UnloadDuring::kStart, 50, 0us, 50us},
    {"playout, during enumeration", true, UnloadDuring::kEnumeration, 6, 0us, 300us},
    {"playout, while playing", true, UnloadDuring::kRunning, 3, 0us, 50000us},
    {"playout, during StopPlayout", true, UnloadDuring::kStop, 20, 0us, 50us},
    {"recording, during StartRecording", false, UnloadDuring::kStart, 50, 0us, 50us},
    {"recording, while recording", false, UnloadDuring::kRunning, 3, 0us, 50000us},
};

// No device call blocks when the device in use is unloaded, whenever that
// happens, and each answers: the gone selection is refused, the default entry
// plays (or records).
TEST_F(PulseExtensionsTest, UnloadingTheDeviceInUseBlocksNoDeviceCall) {
  std::string why;
  const auto cli = rig_->OpenCli(&why);
  ASSERT_TRUE(cli) << why;
  CallDeadline within(rig_, 3s);
  SineTransport tone(kPlayedHz);
  const Registration registered = Register(&tone);
  ASSERT_EQ(registered.result, 0);
  int serial = 0;
  for (const UnloadCase& c : kUnloadCases) {
    const bool out = c.playout;
    auto init = [&] { return out ? adm_->InitPlayout() : adm_->InitRecording(); };
    auto start = [&] { return out ? adm_->StartPlayout() : adm_->StartRecording(); };
    auto stop = [&] { return out ? adm_->StopPlayout() : adm_->StopRecording(); };
    auto running = [&] { return out ? adm_->Playing() : adm_->Recording(); };
    uint32_t volume = 0;
    bool muted = false;
    auto device_volume = [&] {
      return out ? adm_->SpeakerVolume(&volume) : adm_->MicrophoneVolume(&volume);
    };
    for (int trial = 0; trial < c.trials; ++trial) {
      const auto delay = c.first + trial * c.step;
      const std::string context =
          std::string(c.name) + ", unload after " + std::to_string(delay.count()) + " us";
      SCOPED_TRACE(context);
      within.set_context(context);
      const std::string device = "vela_gone" + std::to_string(serial++);
      const auto loaded =
          out ? rig_->Pactl({"load-module", "module-null-sink", "sink_name=" + device,
                             "sink_properties=device.description=" + device})
              : rig_->Pactl({"load-module", "module-null-source", "source_name=" + device,
                             "description=" + device});
      ASSERT_TRUE(loaded);
      const std::string module = std::to_string(std::stoul(*loaded));
      Select(device, out);
      ASSERT_EQ(within("Init", init), 0);
      if (c.during != UnloadDuring::kStart) {
        ASSERT_EQ(within("Start", start), 0);
        std::this_thread::sleep_for(100ms);
      }

      std::atomic<bool> go{false};
      std::atomic<bool> unloaded{false};
      std::thread unloader([&] {
        while (!go) std::this_thread::yield();
        std::this_thread::sleep_for(delay);
        EXPECT_EQ(cli->Run("unload-module " + module), "");
        unloaded = true;
      });
      go = true;
      switch (c.during) {
        case UnloadDuring::kStart:
          // Either started before the device went, or refused.
          within("Start while the device goes", start);
          break;
        case UnloadDuring::kEnumeration:
          while (!unloaded) {
            within("enumeration while the device goes",
                   [&] { return Enumerate(adm_.get(), out).size(); });
          }
          break;
        case UnloadDuring::kRunning:
          break;
        case UnloadDuring::kStop:
          within("Stop while the device goes", stop);
          break;
      }
      unloader.join();

      // The calls after: none blocks; the gone device is refused.
      const auto entries = within("enumeration", [&] { return Enumerate(adm_.get(), out); });
      EXPECT_EQ(IndexOfId(entries, device), -1) << Show(entries);
      within("device volume", device_volume);
      if (out) {
        within("SetSpeakerVolume", [&] { return adm_->SetSpeakerVolume(30000); });
        within("SpeakerMute", [&] { return adm_->SpeakerMute(&muted); });
        EXPECT_EQ(within("GetSystemSpeakerVolume",
                         [&] { return adm_->GetSystemSpeakerVolume(&volume); }),
                  -1);
      } else {
        within("SetMicrophoneVolume", [&] { return adm_->SetMicrophoneVolume(30000); });
        within("MicrophoneMute", [&] { return adm_->MicrophoneMute(&muted); });
        EXPECT_EQ(within("GetSystemMicrophoneVolume",
                         [&] { return adm_->GetSystemMicrophoneVolume(&volume); }),
                  -1);
      }
      within("Stop", stop);
      EXPECT_FALSE(within("running", running));
      EXPECT_EQ(within("Init on the gone device", init), -1);
      EXPECT_EQ(within("Start on the gone device", start), -1);

      // The default entry runs again.
      EXPECT_EQ(within("select the default", [&] {
                  return out ? adm_->SetPlayoutDevice(uint16_t{0})
                             : adm_->SetRecordingDevice(uint16_t{0});
                }),
                0);
      EXPECT_EQ(within("Init on the default", init), 0);
      EXPECT_EQ(within("Start on the default", start), 0);
      EXPECT_TRUE(within("running", running));
      EXPECT_EQ(within("device volume on the default", device_volume), 0);
      EXPECT_EQ(within("Stop on the default", stop), 0);
      if (HasFatalFailure()) return;
    }
  }
}

// Last in the suite: the server is killed and comes back without the sinks
// loaded through pactl.
TEST_F(PulseExtensionsTest, KilledServerGivesDefinedAnswersAndRestartWithReselectionResumes) {
  Select(kSpeakerA);
  SineTransport tone(kPlayedHz);
  const Registration registered = Register(&tone);
  ASSERT_EQ(registered.result, 0);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  std::this_thread::sleep_for(200ms);
  rig_->Kill();

  const auto start = Clock::now();
  char name[webrtc::kAdmMaxDeviceNameSize] = "untouched";
  char id[webrtc::kAdmMaxGuidSize] = "untouched";
  uint32_t volume = 77;
  EXPECT_EQ(adm_->PlayoutDevices(), -1);
  EXPECT_EQ(adm_->RecordingDevices(), -1);
  EXPECT_EQ(adm_->PlayoutDeviceName(0, name, id), -1);
  EXPECT_STREQ(name, "untouched");
  EXPECT_EQ(adm_->SetPlayoutDevice(uint16_t{1}), -1);
  EXPECT_EQ(adm_->GetSystemSpeakerVolume(&volume), -1);
  EXPECT_EQ(volume, 77u);
  EXPECT_EQ(adm_->SetLoopbackDeviceMute(true), -1);
  // The release's mixer would assert inside libpulse on the dead connection.
  bool flag = true;
  EXPECT_EQ(adm_->MicrophoneVolume(&volume), -1);
  EXPECT_EQ(adm_->SpeakerVolume(&volume), -1);
  EXPECT_EQ(adm_->MaxMicrophoneVolume(&volume), -1);
  EXPECT_EQ(adm_->SetSpeakerVolume(10), -1);
  EXPECT_EQ(adm_->SetMicrophoneMute(true), -1);
  EXPECT_EQ(adm_->SpeakerMute(&flag), -1);
  EXPECT_EQ(volume, 77u);
  adm_->StopPlayout();
  EXPECT_EQ(adm_->InitPlayout(), -1);
  EXPECT_EQ(adm_->StartPlayout(), -1);
  EXPECT_FALSE(adm_->Playing());
  EXPECT_TRUE(adm_->Initialized());
  EXPECT_LT(Clock::now() - start, 5s);

  std::string why;
  ASSERT_TRUE(rig_->Restart(&why)) << why;
  // The first call that reaches the new server restarts the engine's module.
  Select(kSpeakerA);
  ASSERT_EQ(adm_->InitPlayout(), 0);
  ASSERT_EQ(adm_->StartPlayout(), 0);
  const auto reading = Heard(kSpeakerA);
  EXPECT_EQ(adm_->StopPlayout(), 0);
  EXPECT_NEAR(reading.frequency_hz, kPlayedHz, 3);
  EXPECT_GT(reading.tone_share, 0.5);
  EXPECT_EQ(adm_->SetSystemSpeakerVolume(22222), 0);
  EXPECT_EQ(PactlVolume("sink", kSpeakerA), 22222u);
  EXPECT_EQ(adm_->SpeakerVolume(&volume), 0);
}

// ---- A server without devices ------------------------------------------------------------

// The engine's module copied the server's default sink and source names
// without looking: a server that has none crashed it at Init. It now
// initialises there, lists only the entry that follows the (missing)
// default, and answers every call without waiting for a device.
TEST(PulseServerWithoutDevices, InitialisesAndReportsNoDevice) {
  std::string why;
  auto rig = testing::PulseRig::Start({}, &why);
  if (!rig) GTEST_SKIP() << "PulseAudio cannot run here: " << why;
  ASSERT_EQ(rig->Pactl({"list", "short", "sinks"}).value_or("x"), "");
  ASSERT_EQ(rig->Pactl({"list", "short", "sources"}).value_or("x"), "");

  auto adm = CreateInitializedPlatformAudioDevice();
  ASSERT_TRUE(adm);
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, AudioDeviceModule::kLinuxPulseAudio) << AudioLayerName(layer);
  EXPECT_TRUE(adm->Initialized());

  for (const bool playout : {true, false}) {
    SCOPED_TRACE(playout ? "playout" : "recording");
    const auto entries = Enumerate(adm.get(), playout);
    // The default entry alone, naming no device.
    ASSERT_EQ(entries.size(), 1u) << Show(entries);
    EXPECT_EQ(entries[0].result, 0);
    EXPECT_EQ(entries[0].id, "default");
    EXPECT_EQ(entries[0].name, "default: ");
    char name[webrtc::kAdmMaxDeviceNameSize] = "untouched";
    char id[webrtc::kAdmMaxGuidSize] = "untouched";
    EXPECT_EQ(playout ? adm->PlayoutDeviceName(1, name, id)
                      : adm->RecordingDeviceName(1, name, id),
              -1);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(playout ? adm->SetPlayoutDevice(1) : adm->SetRecordingDevice(1), -1);
  }
  uint32_t volume = 5;
  bool available = true;
  EXPECT_EQ(adm->GetSystemSpeakerVolume(&volume), -1);
  EXPECT_EQ(adm->GetSystemMicrophoneVolume(&volume), -1);
  EXPECT_EQ(volume, 5u);
  EXPECT_EQ(adm->LoopbackDeviceVolumeIsAvailable(&available), 0);
  EXPECT_FALSE(available);

  // Without a device to follow, starts fail at once: the engine's module
  // would wait for its stream forever.
  SineTransport transport(kPlayedHz);
  ASSERT_EQ(adm->RegisterAudioCallback(&transport), 0);
  const auto started = Clock::now();
  EXPECT_EQ(adm->InitPlayout(), -1);
  // Also with the default entry selected, as the engine does.
  EXPECT_EQ(adm->SetPlayoutDevice(0), 0);
  EXPECT_EQ(adm->SetRecordingDevice(0), 0);
  EXPECT_EQ(adm->InitPlayout(), -1);
  EXPECT_EQ(adm->StartPlayout(), -1);
  EXPECT_EQ(adm->InitRecording(), -1);
  EXPECT_EQ(adm->StartRecording(), -1);
  EXPECT_EQ(adm->StopPlayout(), 0);
  EXPECT_EQ(adm->StopRecording(), 0);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_FALSE(adm->Playing());
  EXPECT_FALSE(adm->Recording());

  // A sink that appears later is listed, followed as the default and played.
  const auto sink = rig->LoadNullSink(kSpeakerA);
  ASSERT_TRUE(sink);
  const auto entries = Enumerate(adm.get(), true);
  ASSERT_EQ(IndexOfId(entries, kSpeakerA), 1) << Show(entries);
  ASSERT_EQ(adm->SetPlayoutDevice(0), 0);
  ASSERT_EQ(adm->InitPlayout(), 0);
  ASSERT_EQ(adm->StartPlayout(), 0);
  std::string error;
  const auto pcm = rig->Record(std::string(kSpeakerA) + ".monitor", 2500ms, 1, &error);
  ASSERT_TRUE(pcm) << error;
  EXPECT_EQ(adm->StopPlayout(), 0);
  ASSERT_GE(pcm->size(), 24000u);
  const auto heard = testing::FindDominantTone(std::span(*pcm).last(24000), 48000);
  EXPECT_NEAR(heard.frequency_hz, kPlayedHz, 3);
  EXPECT_EQ(adm->Terminate(), 0);
  adm = nullptr;
  EXPECT_TRUE(rig->alive());
}

// ---- No server at all ----------------------------------------------------------------

// PULSE_SERVER names a socket nobody serves while the test runs.
class NoPulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = getenv("PULSE_SERVER")) saved_ = old;
    setenv("PULSE_SERVER", "unix:/nonexistent/vela-no-server/native", 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("PULSE_SERVER", saved_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(NoPulseServer, AlsaStandsInAndEveryAnswerIsDefined) {
  auto adm = CreateInitializedPlatformAudioDevice();
  if (!adm) GTEST_SKIP() << "ALSA does not initialise here either";
  AudioDeviceModule::AudioLayer layer = AudioDeviceModule::kDummyAudio;
  ASSERT_EQ(adm->ActiveAudioLayer(&layer), 0);
  EXPECT_EQ(layer, AudioDeviceModule::kLinuxAlsaAudio) << AudioLayerName(layer);
  const int16_t playout = adm->PlayoutDevices();
  const int16_t recording = adm->RecordingDevices();
  EXPECT_GE(playout, 0);
  EXPECT_GE(recording, 0);
  // A machine without sound cards lists none.
  if (access("/dev/snd", F_OK) != 0) {
    EXPECT_EQ(playout, 0);
    EXPECT_EQ(recording, 0);
  }
  char name[webrtc::kAdmMaxDeviceNameSize] = {};
  char id[webrtc::kAdmMaxGuidSize] = {};
  EXPECT_EQ(adm->PlayoutDeviceName(static_cast<uint16_t>(playout), name, id), -1);
  EXPECT_EQ(adm->RecordingDeviceName(static_cast<uint16_t>(recording), name, id), -1);
  // The extensions answer their defaults.
  uint32_t volume = 5;
  bool flag = true;
  EXPECT_EQ(adm->GetSystemSpeakerVolume(&volume), -1);
  EXPECT_EQ(adm->SetSystemSpeakerVolume(100), -1);
  EXPECT_EQ(adm->GetSystemMicrophoneVolume(&volume), -1);
  EXPECT_EQ(adm->SetSystemMicrophoneVolume(100), 1);
  EXPECT_EQ(adm->LoopbackDeviceVolumeIsAvailable(&flag), -1);
  EXPECT_EQ(adm->SetLoopbackDeviceMute(true), -1);
  EXPECT_EQ(volume, 5u);
  EXPECT_TRUE(flag);
  EXPECT_TRUE(adm->RecordingPermission());
  EXPECT_EQ(adm->InitPlayoutErrorCode(), 0);
  EXPECT_EQ(adm->PlayTone(kBuiltInToneType), 0);
  EXPECT_EQ(adm->SetMessageHandler(nullptr), -1);
  EXPECT_EQ(adm->ResetPlayout(), 0);
  EXPECT_EQ(adm->Terminate(), 0);
}

// Each engine's voice setup initialises the speaker and microphone and asks
// for stereo on both sides. Without a sound card every such call must fail
// as it does, and leave no memory behind: the release's ALSA mixer handle is
// lost (about 100 bytes) each time it cannot attach.
TEST_F(NoPulseServer, AlsaWithoutDevicesRefusesAndKeepsNoMemory) {
  auto adm = CreateInitializedPlatformAudioDevice();
  if (!adm) GTEST_SKIP() << "ALSA does not initialise here either";
  if (adm->PlayoutDevices() != 0 || adm->RecordingDevices() != 0)
    GTEST_SKIP() << "ALSA lists devices here";
  const auto probe_all = [&adm] {
    bool available = true;
    EXPECT_EQ(adm->InitSpeaker(), -1);
    EXPECT_EQ(adm->InitMicrophone(), -1);
    EXPECT_EQ(adm->StereoPlayoutIsAvailable(&available), 0);
    EXPECT_FALSE(available);
    available = true;
    EXPECT_EQ(adm->StereoRecordingIsAvailable(&available), 0);
    EXPECT_FALSE(available);
    available = true;
    EXPECT_EQ(adm->PlayoutIsAvailable(&available), 0);
    EXPECT_FALSE(available);
    available = true;
    EXPECT_EQ(adm->RecordingIsAvailable(&available), 0);
    EXPECT_FALSE(available);
    EXPECT_EQ(adm->InitPlayout(), -1);
    EXPECT_EQ(adm->InitRecording(), -1);
    EXPECT_FALSE(adm->SpeakerIsInitialized());
    EXPECT_FALSE(adm->MicrophoneIsInitialized());
  };
  probe_all();  // first-use allocations of the library
  constexpr int kRounds = 100;
  const size_t before = vela::testing::LiveHeapBytes();
  for (int i = 0; i < kRounds; ++i) probe_all();
  const long long growth = static_cast<long long>(vela::testing::LiveHeapBytes()) - static_cast<long long>(before);
  ::testing::Test::RecordProperty("heap_growth_bytes", std::to_string(growth));
  // The lost mixer handles came to about 26 KB over these rounds.
  EXPECT_LT(growth, 8 * 1024);
  EXPECT_EQ(adm->Terminate(), 0);
}

}  // namespace
}  // namespace vela::media
