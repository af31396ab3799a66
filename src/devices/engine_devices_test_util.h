// Test support of the engine-level device tests and the device benchmarks:
// engines made through RtcEngine::Create whose audio device is the platform's
// (PulseAudio) on a private server the fixture starts and stops, a listener
// that records the device events, a tap on what the microphone delivers (the
// capture stage of the engine's dependency factory, music mode on so no noise
// suppression or gain control touches the tones) and pactl readers.
//
// Devices of the rig: null sinks "speaker_a" and "speaker_b", sine sources
// "sine_440" and "sine_880" (module-sine-source), and the microphone
// "mic_level", fed by the fixture with a half-scale 1 kHz tone for the level
// checks. Defaults: speaker_a and sine_440.
//
// The fixture belongs to the test's thread; the listener and the tap are
// called on the engine's threads and read from any thread.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// The media and SDK headers come before the public ones: their unqualified
// rtc:: names would otherwise find vela::rtc.
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/network_constants.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_engine/audio_processing_config_impl.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/engine/engine_impl.h"
#include "include/vela/rtc_engine.h"
#include "src/api/engine_core_interface.h"
#include "testing/common/engine_audio_call.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/common/wait_until.h"

namespace vela::devices_testing {

using namespace std::chrono_literals;
using vela::rtc::RtcEngine;
using vela::rtc::RtcEngineAudioDeviceManager;
using vela::rtc::RtcEngineImpl;
using vela::testing::PulseRig;

inline constexpr char kSpeakerA[] = "speaker_a";
inline constexpr char kSpeakerB[] = "speaker_b";
inline constexpr char kSine440[] = "sine_440";
inline constexpr char kSine880[] = "sine_880";
inline constexpr char kLevelMic[] = "mic_level";
inline constexpr double kLevelToneHz = 1000;
inline constexpr int kRigRate = 48000;

// The engine error codes of the two device failures.
inline constexpr int kRecordDeviceFailed = 17040388;
inline constexpr int kPlayDeviceFailed = 17040389;

inline constexpr char kSyncExtras[] = R"({"audioDeviceManagerConfig":{"enableAsyncExecute":false}})";

// Remembers the engine behind the latest RtcEngine::Create, so that a test
// reaches the engine's dependency factory (capture stage, music mode) while
// driving the devices through the public API only. Installed once per process
// in front of the engine's own factory.
class EngineCapture {
 public:
  static void Install() {
    std::lock_guard<std::mutex> lock(Mutex());
    if (vela::rtc::GetEngineCoreFactory() == &Make) return;
    Previous() = vela::rtc::SetEngineCoreFactory(&Make);
  }
  static std::shared_ptr<RtcEngineImpl> Last() {
    std::lock_guard<std::mutex> lock(Mutex());
    return std::dynamic_pointer_cast<RtcEngineImpl>(LastRef().lock());
  }

 private:
  static std::shared_ptr<vela::rtc::EngineCore> Make(const char* extras) {
    vela::rtc::EngineCoreFactory previous;
    {
      std::lock_guard<std::mutex> lock(Mutex());
      previous = Previous();
    }
    std::shared_ptr<vela::rtc::EngineCore> engine =
        previous ? previous(extras) : std::shared_ptr<vela::rtc::EngineCore>(RtcEngineImpl::Create(extras));
    std::lock_guard<std::mutex> lock(Mutex());
    LastRef() = engine;
    return engine;
  }
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static vela::rtc::EngineCoreFactory& Previous() {
    static vela::rtc::EngineCoreFactory previous = nullptr;
    return previous;
  }
  static std::weak_ptr<vela::rtc::EngineCore>& LastRef() {
    static std::weak_ptr<vela::rtc::EngineCore> last;
    return last;
  }
};

// The device events an engine's listener receives, with their arrival times.
class DeviceListener : public vela::rtc::RtcEngineEventListener {
 public:
  struct ApiCall {
    int error;
    std::string api;
    std::string result;
  };
  struct Level {
    int level;
    std::chrono::steady_clock::time_point at;
  };

  void OnApiCalledExecuted(int error, const char* api, const char* result) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      api_calls_.push_back({error, api ? api : "(null)", result ? result : "(null)"});
    }
    changed_.notify_all();
  }
  void OnOccurError(int error, const char* msg) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.emplace_back(error, msg ? msg : "");
  }
  void OnRecordingDeviceAudioLevel(int level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    recording_levels_.push_back({level, std::chrono::steady_clock::now()});
  }
  void OnPlayoutDeviceAudioLevel(int level) override {
    std::lock_guard<std::mutex> lock(mutex_);
    playout_levels_.push_back({level, std::chrono::steady_clock::now()});
  }
  void OnAudioDeviceStateChanged(const char* id, vela::rtc::RtcEngineDeviceType,
                                 vela::rtc::RtcEngineDeviceState) override {
    std::lock_guard<std::mutex> lock(mutex_);
    device_changes_.push_back(id ? id : "");
  }

  std::vector<ApiCall> api_calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return api_calls_;
  }
  std::vector<std::pair<int, std::string>> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  std::vector<Level> recording_levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return recording_levels_;
  }
  std::vector<Level> playout_levels() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playout_levels_;
  }
  std::vector<std::string> device_changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return device_changes_;
  }
  size_t CallsNamed(const std::string& api) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(api);
  }
  // Waits for the |n|th result of |api| (1-based) and returns it; woken by
  // the result itself, so that the benchmarks time the arrival.
  std::optional<ApiCall> WaitCall(const std::string& api, size_t n = 1,
                                  std::chrono::milliseconds timeout = 10s) const {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return CountLocked(api) >= n; })) return std::nullopt;
    size_t seen = 0;
    for (const auto& c : api_calls_)
      if (c.api == api && ++seen == n) return c;
    return std::nullopt;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    api_calls_.clear();
    errors_.clear();
    recording_levels_.clear();
    playout_levels_.clear();
    device_changes_.clear();
  }

 private:
  size_t CountLocked(const std::string& api) const {
    return static_cast<size_t>(std::count_if(api_calls_.begin(), api_calls_.end(),
                                             [&](const ApiCall& c) { return c.api == api; }));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ApiCall> api_calls_;
  std::vector<std::pair<int, std::string>> errors_;
  std::vector<Level> recording_levels_;
  std::vector<Level> playout_levels_;
  std::vector<std::string> device_changes_;
};

// The engine's factory sending a plain audio track (a source with default
// options) to a far end: the engine's audio state then has a sending stream,
// which the device control's recording restarts rely on, and the far end's
// level tells what it receives.
struct SendingCall {
  static std::unique_ptr<vela::testing::EngineAudioCall> Start(zuv::base::PeerConnectionDependencyFactory& engine_side,
                                                               std::string* why) {
    auto factory = engine_side.GetPeerConnectionFactory();
    if (!factory) {
      *why = "no factory";
      return nullptr;
    }
    auto source = factory->CreateAudioSource(cricket::AudioOptions());
    return vela::testing::EngineAudioCall::Start(engine_side, factory->CreateAudioTrack("vela_devices_mic", source.get()),
                                                 nullptr, why);
  }
};

// The latest capture blocks the stage hands out (mono: the first channel),
// about the last |keep_ms| of them.
class CaptureTap : public webrtc::AudioTrackSinkInterface {
 public:
  explicit CaptureTap(int keep_ms = 600) : keep_ms_(keep_ms) {}
  void OnData(const void* audio_data, int bits_per_sample, int sample_rate, size_t channels,
              size_t frames) override {
    if (bits_per_sample != 16 || channels == 0) return;
    const auto* samples = static_cast<const int16_t*>(audio_data);
    std::lock_guard<std::mutex> lock(mutex_);
    if (sample_rate != rate_) samples_.clear();
    rate_ = sample_rate;
    for (size_t i = 0; i < frames; ++i) samples_.push_back(samples[i * channels]);
    const size_t keep = static_cast<size_t>(rate_) * keep_ms_ / 1000;
    while (samples_.size() > keep) samples_.pop_front();
    ++blocks_;
  }
  // Forgets what came so far and waits for |settle|, then until at least
  // |least| of new audio arrived (the server may deliver a source's blocks
  // in bursts); {} when none came within 5 s.
  vela::testing::ToneReading Fresh(std::chrono::milliseconds settle = 500ms,
                                   std::chrono::milliseconds least = 300ms) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      samples_.clear();
    }
    std::this_thread::sleep_for(settle);
    vela::testing::WaitUntil(
        [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return rate_ > 0 && samples_.size() >= static_cast<size_t>(rate_) * least.count() / 1000;
        },
        5000);
    return Now();
  }
  vela::testing::ToneReading Now() {
    std::vector<int16_t> copy;
    int rate = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      copy.assign(samples_.begin(), samples_.end());
      rate = rate_;
    }
    if (copy.size() < 800 || rate <= 0) return {};
    return vela::testing::FindDominantTone(copy, rate, 100, std::min(4000, rate / 2 - 1));
  }
  int64_t blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return blocks_;
  }

 private:
  const int keep_ms_;
  mutable std::mutex mutex_;
  std::deque<int16_t> samples_;
  int rate_ = 0;
  int64_t blocks_ = 0;
};

// A mono 16-bit WAV file of |samples| at |rate|.
inline bool WriteWav(const std::string& path, const std::vector<int16_t>& samples, int rate) {
  std::ofstream file(path, std::ios::binary);
  file << vela::testing::WavBytes(samples, rate);
  return static_cast<bool>(file);
}

// The first "NN%" of a pactl volume text, or -1.
inline int PercentOf(const std::optional<std::string>& text) {
  if (!text) return -1;
  std::smatch m;
  if (!std::regex_search(*text, m, std::regex(R"((\d+)%)"))) return -1;
  return std::stoi(m[1]);
}

// The PulseAudio rig, and engines over it made through the public API.
class EngineDeviceRig {
 public:
  // Null (with |why|) when PulseAudio cannot run here.
  static std::unique_ptr<EngineDeviceRig> Start(std::string* why) {
    auto rig = std::unique_ptr<EngineDeviceRig>(new EngineDeviceRig);
    rig->pulse_ = PulseRig::Start({.sinks = {kSpeakerA, kSpeakerB},
                                   .microphones = {kLevelMic},
                                   .sine_sources = {{kSine440, 440}, {kSine880, 880}}},
                                  why);
    if (!rig->pulse_) return nullptr;
    if (!rig->pulse_->SetDefaultSink(kSpeakerA) || !rig->pulse_->SetDefaultSource(kSine440)) {
      *why = "defaults not set";
      return nullptr;
    }
    if (!rig->StartLevelTone(why)) return nullptr;
    vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kPlatform);
    EngineCapture::Install();
    return rig;
  }

  ~EngineDeviceRig() {
    DestroyAll();
    level_tone_.reset();
    pulse_.reset();
    vela::media::SetDefaultAudioDeviceChoice(vela::media::AudioDeviceChoice::kTest);
  }

  struct Engine {
    RtcEngine* engine = nullptr;
    RtcEngineAudioDeviceManager* devices = nullptr;
    std::weak_ptr<RtcEngineImpl> impl;
    std::unique_ptr<DeviceListener> listener = std::make_unique<DeviceListener>();
    std::shared_ptr<zuv::base::CapturePostProcessingStage> stage;
    std::unique_ptr<CaptureTap> tap;
  };

  // An engine with a listener; its device manager is |devices|. With
  // |tap|, music mode is on and the capture tap listens.
  Engine* NewEngine(const char* extras = nullptr, bool tap = true) {
    auto e = std::make_unique<Engine>();
    e->engine = RtcEngine::Create(extras);
    if (!e->engine) return nullptr;
    e->engine->SetEngineEventListener(e->listener.get());
    e->devices = e->engine->GetAudioDeviceManager();
    auto impl = EngineCapture::Last();
    e->impl = impl;
    if (tap && impl) {
      auto zuv = impl->GetZuvFactory();
      auto pcd = zuv ? zuv->GetPeerConnectionDependencyFactory() : nullptr;
      if (pcd) {
        zuv::base::AudioProcessingConfigImpl(zuv->mvx_config(), pcd).EnableMusicMode(true);
        e->stage = pcd->capture_stage();
        e->tap = std::make_unique<CaptureTap>();
        if (e->stage) e->stage->AddConsumer(e->tap.get());
      }
    }
    engines_.push_back(std::move(e));
    return engines_.back().get();
  }

  void Destroy(Engine* e) {
    if (!e) return;
    if (e->stage && e->tap) e->stage->RemoveConsumer(e->tap.get());
    RtcEngine::Destroy(e->engine);
    std::erase_if(engines_, [e](const auto& p) { return p.get() == e; });
  }
  void DestroyAll() {
    while (!engines_.empty()) Destroy(engines_.back().get());
  }

  PulseRig& pulse() { return *pulse_; }

  // The engine's dependency factory (null once the engine is gone).
  static std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> DependencyFactoryOf(const Engine& e) {
    auto impl = e.impl.lock();
    auto zuv = impl ? impl->GetZuvFactory() : nullptr;
    return zuv ? zuv->GetPeerConnectionDependencyFactory() : nullptr;
  }

  // Writes a WAV file of |hz| for |ms| into the rig's directory (removed
  // with the rig).
  std::string MakeWav(const std::string& name, double hz, int ms, int rate = 48000,
                      double amplitude = 0.5) {
    const std::string path = pulse_->directory() + "/" + name;
    WriteWav(path, vela::testing::MakeTone(hz, amplitude, rate, static_cast<size_t>(rate) * ms / 1000), rate);
    return path;
  }

  // Amplitude of |hz| on a sink's monitor now (the last half of a second).
  double ToneOnSink(const std::string& sink, double hz) {
    const auto pcm = pulse_->Record(sink + ".monitor", 1000ms);
    if (!pcm || pcm->size() < 24000) return -1;
    std::vector<int16_t> tail(pcm->end() - 24000, pcm->end());
    return vela::testing::ToneAmplitudeNear(tail, kRigRate, hz);
  }

  int SourceVolumePercent(const std::string& source) {
    return PercentOf(pulse_->Pactl({"get-source-volume", source}));
  }
  std::optional<bool> SourceMuted(const std::string& source) {
    const auto out = pulse_->Pactl({"get-source-mute", source});
    if (!out) return std::nullopt;
    return out->find("yes") != std::string::npos;
  }
  // Names of the server's sinks or sources by index.
  std::map<std::string, std::string> Names(const char* what) {
    std::map<std::string, std::string> names;
    const auto out = pulse_->Pactl({"list", "short", what});
    if (!out) return names;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) names[index] = name;
    }
    return names;
  }
  // The engines' streams: sink inputs on the speakers and source outputs of
  // sources that are no monitor (the rig's own tone players and keep-awake
  // readers aside), by the device they are on.
  std::vector<std::string> StreamsOn(bool playout) {
    std::vector<std::string> devices;
    const auto names = Names(playout ? "sinks" : "sources");
    const auto out = pulse_->Pactl({"list", "short", playout ? "sink-inputs" : "source-outputs"});
    if (!out) return devices;
    std::istringstream in(*out);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string index, device;
      if (!(fields >> index >> device)) continue;
      const auto it = names.find(device);
      const std::string name = it == names.end() ? device : it->second;
      const bool ours = playout ? name.size() < 5 || name.compare(name.size() - 5, 5, "_feed") != 0
                                : name.find(".monitor") == std::string::npos;
      if (ours) devices.push_back(name);
    }
    return devices;
  }
  int SinkInputs() { return static_cast<int>(StreamsOn(true).size()); }
  int SourceOutputs() { return static_cast<int>(StreamsOn(false).size()); }

  // "Volume" percentage and "Mute" of the engines' playout stream (the
  // first sink input on a speaker); -1 / nullopt when there is none.
  struct SinkInputState {
    int percent = -1;
    std::optional<bool> muted;
  };
  SinkInputState OurSinkInput() {
    SinkInputState state;
    const auto names = Names("sinks");
    const auto out = pulse_->Pactl({"list", "sink-inputs"});
    if (!out) return state;
    size_t at = 0;
    while ((at = out->find("Sink Input #", at)) != std::string::npos) {
      const size_t next = out->find("Sink Input #", at + 1);
      const std::string block = out->substr(at, next == std::string::npos ? std::string::npos : next - at);
      at = next == std::string::npos ? out->size() : next;
      std::smatch sink;
      if (!std::regex_search(block, sink, std::regex(R"(\n\s*Sink:\s*(\d+))"))) continue;
      const auto it = names.find(sink[1]);
      if (it == names.end() || (it->second != kSpeakerA && it->second != kSpeakerB)) continue;
      std::smatch m;
      if (std::regex_search(block, m, std::regex(R"(\n\s*Mute:\s*(\w+))"))) state.muted = m[1] == "yes";
      if (std::regex_search(block, m, std::regex(R"(\n\s*Volume:[^\n]*?(\d+)%)"))) state.percent = std::stoi(m[1]);
      return state;
    }
    return state;
  }

  // Starts a killed server again as the fixture had it: defaults and the
  // level tone.
  bool RestartServer(std::string* why) {
    if (!pulse_->Restart(why)) return false;
    if (!pulse_->SetDefaultSink(kSpeakerA) || !pulse_->SetDefaultSource(kSine440)) {
      *why = "defaults not set";
      return false;
    }
    return StartLevelTone(why);
  }

  // Plays the level tone into the level microphone.
  bool StartLevelTone(std::string* why) {
    level_tone_ = pulse_->PlayTone(kLevelMic, {.hz = kLevelToneHz, .amplitude = 0.5}, why);
    return level_tone_ != nullptr;
  }

 private:
  EngineDeviceRig() = default;

  std::unique_ptr<PulseRig> pulse_;
  std::unique_ptr<vela::testing::TonePlayer> level_tone_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

// Every entry of a device list, as (name, id); the list is released.
inline std::vector<std::pair<std::string, std::string>> Entries(vela::rtc::RtcEngineDeviceInfoList* list) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!list) return out;
  for (int i = 0; i < list->GetCount(); ++i) {
    const auto info = list->GetDeviceInfo(i);
    out.emplace_back(info.deviceName.c_str(), info.deviceId.c_str());
  }
  list->Release();
  return out;
}

}  // namespace vela::devices_testing
