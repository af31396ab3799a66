#include "media_engine/audio_device/platform_audio_device.h"

#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/functional/function_ref.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "media_engine/audio_device/pulse_control.h"
#include "media_engine/rtc_base/log.h"
#include "modules/audio_device/include/audio_device_data_observer.h"
#include "rtc_base/ref_counter.h"
#include "rtc_base/time_utils.h"

namespace vela::media {
namespace platform_adm_detail {

// Set on every device thread for its lifetime.
thread_local bool t_on_device_thread = false;

// One thread running closures in order. Invoke blocks until its closure ran;
// from the thread itself it runs the closure at once.
class DeviceThread {
 public:
  explicit DeviceThread(const char* name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name] {
      pthread_setname_np(pthread_self(), name);
      t_on_device_thread = true;
      Loop(*state);
    });
    id_ = thread_.get_id();
  }

  // Ends the thread after what is queued, and joins it (unless detached).
  ~DeviceThread() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->quit = true;
    }
    state_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  DeviceThread(const DeviceThread&) = delete;
  DeviceThread& operator=(const DeviceThread&) = delete;

  bool IsCurrent() const { return std::this_thread::get_id() == id_; }

  void Invoke(absl::FunctionRef<void()> work) {
    if (IsCurrent()) {
      work();
      return;
    }
    // The work may end this object (the last reference of its owner dropped
    // on the thread): only the shared state is used from here on.
    const std::shared_ptr<State> state = state_;
    bool done = false;
    std::unique_lock<std::mutex> lock(state->mutex);
    state->tasks.push_back([raw = state.get(), &work, &done] {
      work();
      std::lock_guard<std::mutex> done_lock(raw->mutex);
      done = true;
      raw->done.notify_all();
    });
    state->wake.notify_one();
    state->done.wait(lock, [&done] { return done; });
  }

  // Queues |last|, then lets the thread end by itself once it ran: for a
  // teardown asked for where joining is impossible (on the thread itself,
  // or on a thread the current task may be waiting for).
  void FinishDetached(std::function<void()> last) {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->tasks.push_back(std::move(last));
      state_->quit = true;
    }
    state_->wake.notify_all();
    thread_.detach();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable done;
    std::deque<std::function<void()>> tasks;
    bool quit = false;
  };

  static void Loop(State& state) {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(state.mutex);
        state.wake.wait(lock, [&state] { return state.quit || !state.tasks.empty(); });
        if (state.tasks.empty()) return;
        task = std::move(state.tasks.front());
        state.tasks.pop_front();
      }
      task();
    }
  }

  // Shared with the thread, so that a detached thread keeps its queue.
  const std::shared_ptr<State> state_;
  std::thread thread_;
  std::thread::id id_;
};

// Stands between the inner module and the transport registered by the user;
// marks the threads that are inside a callback, hands the blocks to the data
// observer and mixes the built-in tone into playout. The inner module keeps
// calling this one object: the user's transport can change while audio runs.
class TransportProxy : public webrtc::AudioTransport {
 public:
  static bool InCallback() { return depth_ > 0; }

  // Both wait for callbacks that use the old one to return, so that it may
  // be destroyed once the call returned. Never from inside a callback.
  void set_target(webrtc::AudioTransport* target) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    target_ = target;
  }
  void set_observer(webrtc::AudioDeviceDataObserver* observer) {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    observer_ = observer;
  }

  // The playout thread starts the tone at its next block.
  void StartTone() { tone_requested_.store(true); }

  int32_t RecordedDataIsAvailable(const void* samples, size_t n_samples, size_t bytes_per_sample,
                                  size_t channels, uint32_t rate, uint32_t delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                  uint32_t& new_mic_level) override {
    Scope scope;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (observer_) observer_->OnCaptureData(samples, n_samples, bytes_per_sample, channels, rate);
    if (!target_) {
      new_mic_level = mic_level;
      return 0;
    }
    return target_->RecordedDataIsAvailable(samples, n_samples, bytes_per_sample, channels, rate,
                                            delay_ms, clock_drift, mic_level, key_pressed,
                                            new_mic_level);
  }

  int32_t RecordedDataIsAvailable(const void* samples, size_t n_samples, size_t bytes_per_sample,
                                  size_t channels, uint32_t rate, uint32_t delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                  uint32_t& new_mic_level, int64_t capture_time_ns) override {
    Scope scope;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (observer_) observer_->OnCaptureData(samples, n_samples, bytes_per_sample, channels, rate);
    if (!target_) {
      new_mic_level = mic_level;
      return 0;
    }
    return target_->RecordedDataIsAvailable(samples, n_samples, bytes_per_sample, channels, rate,
                                            delay_ms, clock_drift, mic_level, key_pressed,
                                            new_mic_level, capture_time_ns);
  }

  int32_t NeedMorePlayData(size_t n_samples, size_t bytes_per_sample, size_t channels,
                           uint32_t rate, void* samples, size_t& n_samples_out,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override {
    Scope scope;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    int32_t result = 0;
    if (target_) {
      result = target_->NeedMorePlayData(n_samples, bytes_per_sample, channels, rate, samples,
                                         n_samples_out, elapsed_time_ms, ntp_time_ms);
    } else {
      memset(samples, 0, n_samples * bytes_per_sample);
      n_samples_out = n_samples;
    }
    // |bytes_per_sample| counts a frame of 16-bit samples.
    if (channels > 0 && bytes_per_sample == 2 * channels) {
      MixTone(static_cast<int16_t*>(samples), n_samples, channels, rate);
    }
    if (observer_) observer_->OnRenderData(samples, n_samples, bytes_per_sample, channels, rate);
    return result;
  }

  void PullRenderData(int bits_per_sample, int rate, size_t channels, size_t frames,
                      void* data, int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override {
    Scope scope;
    std::shared_lock<std::shared_mutex> lock(mutex_);
    if (target_) {
      target_->PullRenderData(bits_per_sample, rate, channels, frames, data, elapsed_time_ms,
                              ntp_time_ms);
    }
  }

 private:
  struct Scope {
    Scope() { ++depth_; }
    ~Scope() { --depth_; }
  };

  // Playout thread (one at a time: the inner module joins one before it
  // starts the next).
  void MixTone(int16_t* pcm, size_t frames, size_t channels, uint32_t rate) {
    if (rate == 0) return;
    if (tone_requested_.exchange(false)) {
      tone_left_ = static_cast<size_t>(rate) * kBuiltInToneMs / 1000;
      tone_phase_ = 0;
    }
    const size_t n = std::min(frames, tone_left_);
    const double step = 2 * std::numbers::pi * kBuiltInToneHz / rate;
    for (size_t i = 0; i < n; ++i) {
      const double tone = 0.25 * 32767 * std::sin(tone_phase_);
      for (size_t c = 0; c < channels; ++c) {
        const double mixed = pcm[i * channels + c] + tone;
        pcm[i * channels + c] = static_cast<int16_t>(std::clamp(mixed, -32768.0, 32767.0));
      }
      tone_phase_ = std::fmod(tone_phase_ + step, 2 * std::numbers::pi);
    }
    tone_left_ -= n;
  }

  static thread_local int depth_;
  // Shared by the callbacks while they run; exclusive to change.
  std::shared_mutex mutex_;
  webrtc::AudioTransport* target_ = nullptr;
  webrtc::AudioDeviceDataObserver* observer_ = nullptr;
  std::atomic<bool> tone_requested_{false};
  size_t tone_left_ = 0;
  double tone_phase_ = 0;
};

thread_local int TransportProxy::depth_ = 0;

// A blocked caller never waits longer than this on our own PulseAudio
// connection (the engine's module has its own limits).
constexpr std::chrono::milliseconds kPulseConnectTimeout{2000};

class OwnThreadAudioDevice final : public ExtendedAudioDeviceModule {
  using AudioLayer = webrtc::AudioDeviceModule::AudioLayer;
  using WindowsDeviceType = webrtc::AudioDeviceModule::WindowsDeviceType;

 public:
  // |own_pulse_connection|: on the PulseAudio layer, list devices and reach
  // volumes through a connection of ours (the platform device); otherwise
  // every call goes to the inner module as it is.
  static rtc::scoped_refptr<ExtendedAudioDeviceModule> Create(const AudioDeviceMaker& make,
                                                              bool own_pulse_connection) {
    rtc::scoped_refptr<OwnThreadAudioDevice> device(new OwnThreadAudioDevice());
    device->thread_->Invoke([&] {
      device->task_queue_factory_ = webrtc::CreateDefaultTaskQueueFactory();
      if (make) device->inner_ = make(device->task_queue_factory_.get());
      device->platform_ = own_pulse_connection;
      if (own_pulse_connection) device->make_ = make;
      AudioLayer layer = kPlatformDefaultAudio;
      if (device->inner_ && own_pulse_connection && device->inner_->ActiveAudioLayer(&layer) == 0) {
        device->pulse_layer_ = layer == kLinuxPulseAudio;
        device->alsa_layer_ = layer == kLinuxAlsaAudio;
      }
    });
    if (!device->inner_) return nullptr;
    return device;
  }

  void AddRef() const override { ref_count_.IncRef(); }
  rtc::RefCountReleaseStatus Release() const override {
    const auto status = ref_count_.DecRef();
    if (status == rtc::RefCountReleaseStatus::kDroppedLastRef) delete this;
    return status;
  }

  int32_t ActiveAudioLayer(AudioLayer* layer) const override {
    return Call([&] { return inner_->ActiveAudioLayer(layer); });
  }

  int32_t RegisterAudioCallback(webrtc::AudioTransport* transport) override {
    return Call([&] {
      // The inner module takes a callback only while no audio runs, and
      // keeps it: once it has the proxy, only the proxy's target changes,
      // also while audio runs (the engine installs its transport then).
      if (!callback_registered_) {
        const int32_t result =
            inner_->RegisterAudioCallback(transport ? transport_.get() : nullptr);
        if (result != 0) return result;
        callback_registered_ = transport != nullptr;
      }
      transport_->set_target(transport);
      return 0;
    });
  }

  int32_t Init() override {
    return Call([&] {
      if (renew_inner_ && !RenewInner()) return -1;
      const int32_t result = inner_->Init();
      if (result == 0 && pulse_layer_ && !pulse_) {
        pulse_ = PulseControl::Connect(kPulseConnectTimeout);
        if (!pulse_) VELA_LOG(WARNING) << "no PulseAudio connection of our own yet";
      }
      return result;
    });
  }
  int32_t Terminate() override {
    return CallForgettingPlayoutDelay([&] {
      // The engine's module leaves its audio buffer marked running when
      // terminated while audio runs, and aborts on it at destruction.
      const bool was_initialized = inner_->Initialized();
      StopInner();
      const int32_t result = inner_->Terminate();
      // The platform module's audio threads do not run again after a
      // Terminate: a later Init gets a fresh module.
      if (platform_ && was_initialized && result == 0) renew_inner_ = true;
      // The inner module forgets its selections with its connection.
      pulse_.reset();
      server_lost_ = false;
      wish_ = PlayoutWish::kStopped;
      playout_ = {};
      recording_ = {};
      return result;
    });
  }
  bool Initialized() const override { return Call([&] { return inner_->Initialized(); }); }

  // ---- Devices: PulseAudio names as ids, whole characters in names ---------------

  int16_t PlayoutDevices() override {
    return Call([&]() -> int16_t {
      if (!OwnPulse()) return inner_->PlayoutDevices();
      const auto sinks = ListDevices(kPlayout);
      return sinks ? Count(*sinks) : int16_t{-1};
    });
  }
  int16_t RecordingDevices() override {
    return Call([&]() -> int16_t {
      if (!OwnPulse()) return inner_->RecordingDevices();
      const auto sources = ListDevices(kRecording);
      return sources ? Count(*sources) : int16_t{-1};
    });
  }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return Call([&] {
      if (!OwnPulse()) return inner_->PlayoutDeviceName(index, name, guid);
      return DeviceName(kPlayout, index, name, guid);
    });
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return Call([&] {
      if (!OwnPulse()) return inner_->RecordingDeviceName(index, name, guid);
      return DeviceName(kRecording, index, name, guid);
    });
  }

  int32_t SetPlayoutDevice(uint16_t index) override {
    return CallForgettingPlayoutDelay([&] {
      if (!OwnPulse()) return inner_->SetPlayoutDevice(index);
      return SelectDevice(kPlayout, index);
    });
  }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override {
    return CallForgettingPlayoutDelay([&] { return inner_->SetPlayoutDevice(device); });
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    return Call([&] {
      if (!OwnPulse()) return inner_->SetRecordingDevice(index);
      return SelectDevice(kRecording, index);
    });
  }
  int32_t SetRecordingDevice(WindowsDeviceType device) override {
    return Call([&] { return inner_->SetRecordingDevice(device); });
  }

  int32_t PlayoutIsAvailable(bool* available) override {
    return Call([&] {
      return NoAlsaDevice(kPlayout) ? Unavailable(available) : inner_->PlayoutIsAvailable(available);
    });
  }
  int32_t InitPlayout() override {
    return CallForgettingPlayoutDelay([&] {
      if (!held_) return DoInitPlayout();
      if (wish_ == PlayoutWish::kStopped) wish_ = PlayoutWish::kInitialized;
      return 0;
    });
  }
  bool PlayoutIsInitialized() const override {
    return Call([&] { return inner_->PlayoutIsInitialized(); });
  }
  int32_t RecordingIsAvailable(bool* available) override {
    return Call([&] {
      return NoAlsaDevice(kRecording) ? Unavailable(available) : inner_->RecordingIsAvailable(available);
    });
  }
  int32_t InitRecording() override { return Call([&] { return DoInitRecording(); }); }
  bool RecordingIsInitialized() const override {
    return Call([&] { return inner_->RecordingIsInitialized(); });
  }

  int32_t StartPlayout() override {
    return CallForgettingPlayoutDelay([&] {
      if (!held_) return DoStartPlayout();
      wish_ = PlayoutWish::kPlaying;
      return 0;
    });
  }

  int32_t StopPlayout() override {
    return CallForgettingPlayoutDelay([&] {
      if (!held_) return inner_->StopPlayout();
      // Stopped already by the hold.
      wish_ = PlayoutWish::kStopped;
      return 0;
    });
  }
  bool Playing() const override { return Call([&] { return inner_->Playing(); }); }
  int32_t StartRecording() override { return Call([&] { return DoStartRecording(); }); }
  int32_t StopRecording() override { return Call([&] { return inner_->StopRecording(); }); }
  bool Recording() const override { return Call([&] { return inner_->Recording(); }); }

  int32_t InitSpeaker() override {
    return Call([&] {
      if (OwnPulse() && !Repoint(kPlayout)) return -1;
      if (NoAlsaDevice(kPlayout)) return -1;
      return inner_->InitSpeaker();
    });
  }
  bool SpeakerIsInitialized() const override {
    return Call([&] { return inner_->SpeakerIsInitialized(); });
  }
  int32_t InitMicrophone() override {
    return Call([&] {
      if (OwnPulse() && !Repoint(kRecording)) return -1;
      if (NoAlsaDevice(kRecording)) return -1;
      return inner_->InitMicrophone();
    });
  }
  bool MicrophoneIsInitialized() const override {
    return Call([&] { return inner_->MicrophoneIsInitialized(); });
  }

  int32_t SpeakerVolumeIsAvailable(bool* available) override {
    return Call([&] { return MixerReady() ? inner_->SpeakerVolumeIsAvailable(available) : -1; });
  }
  int32_t SetSpeakerVolume(uint32_t volume) override {
    return Call([&] { return MixerReady() ? inner_->SetSpeakerVolume(volume) : -1; });
  }
  int32_t SpeakerVolume(uint32_t* volume) const override {
    return Call([&] { return MixerReady() ? inner_->SpeakerVolume(volume) : -1; });
  }
  int32_t MaxSpeakerVolume(uint32_t* volume) const override {
    return Call([&] { return MixerReady() ? inner_->MaxSpeakerVolume(volume) : -1; });
  }
  int32_t MinSpeakerVolume(uint32_t* volume) const override {
    return Call([&] { return MixerReady() ? inner_->MinSpeakerVolume(volume) : -1; });
  }

  int32_t MicrophoneVolumeIsAvailable(bool* available) override {
    return Call([&] { return MixerReady() ? inner_->MicrophoneVolumeIsAvailable(available) : -1; });
  }
  int32_t SetMicrophoneVolume(uint32_t volume) override {
    return Call([&] { return MixerReady() ? inner_->SetMicrophoneVolume(volume) : -1; });
  }
  int32_t MicrophoneVolume(uint32_t* volume) const override {
    return Call([&] { return MixerReady() ? inner_->MicrophoneVolume(volume) : -1; });
  }
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override {
    return Call([&] { return MixerReady() ? inner_->MaxMicrophoneVolume(volume) : -1; });
  }
  int32_t MinMicrophoneVolume(uint32_t* volume) const override {
    return Call([&] { return MixerReady() ? inner_->MinMicrophoneVolume(volume) : -1; });
  }

  int32_t SpeakerMuteIsAvailable(bool* available) override {
    return Call([&] { return MixerReady() ? inner_->SpeakerMuteIsAvailable(available) : -1; });
  }
  int32_t SetSpeakerMute(bool enable) override {
    return Call([&] { return MixerReady() ? inner_->SetSpeakerMute(enable) : -1; });
  }
  int32_t SpeakerMute(bool* enabled) const override {
    return Call([&] { return MixerReady() ? inner_->SpeakerMute(enabled) : -1; });
  }
  int32_t MicrophoneMuteIsAvailable(bool* available) override {
    return Call([&] { return MixerReady() ? inner_->MicrophoneMuteIsAvailable(available) : -1; });
  }
  int32_t SetMicrophoneMute(bool enable) override {
    return Call([&] { return MixerReady() ? inner_->SetMicrophoneMute(enable) : -1; });
  }
  int32_t MicrophoneMute(bool* enabled) const override {
    return Call([&] { return MixerReady() ? inner_->MicrophoneMute(enabled) : -1; });
  }

  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return Call([&] {
      return NoAlsaDevice(kPlayout) ? Unavailable(available) : inner_->StereoPlayoutIsAvailable(available);
    });
  }
  int32_t SetStereoPlayout(bool enable) override {
    return Call([&] { return inner_->SetStereoPlayout(enable); });
  }
  int32_t StereoPlayout(bool* enabled) const override {
    return Call([&] { return inner_->StereoPlayout(enabled); });
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return Call([&] {
      return NoAlsaDevice(kRecording) ? Unavailable(available)
                                      : inner_->StereoRecordingIsAvailable(available);
    });
  }
  int32_t SetStereoRecording(bool enable) override {
    return Call([&] { return inner_->SetStereoRecording(enable); });
  }
  int32_t StereoRecording(bool* enabled) const override {
    return Call([&] { return inner_->StereoRecording(enabled); });
  }

  // The engine asks with every audio packet it receives (its worker thread),
  // each ask a round trip to the device thread for a figure that moves with
  // the device's buffer: a reading answers the asks of the next
  // kPlayoutDelayReuseMs, and a playout start, stop or device change reads
  // it anew.
  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    const int64_t now = rtc::TimeMillis();
    const int64_t kept = playout_delay_.load(std::memory_order_acquire);
    if (kept >= 0 && now - (kept >> 16) < kPlayoutDelayReuseMs) {
      *delay_ms = static_cast<uint16_t>(kept & 0xffff);
      return 0;
    }
    const int32_t result = Call([&] { return inner_->PlayoutDelay(delay_ms); });
    playout_delay_.store(result == 0 ? (now << 16) | *delay_ms : -1, std::memory_order_release);
    return result;
  }

  bool BuiltInAECIsAvailable() const override {
    return Call([&] { return inner_->BuiltInAECIsAvailable(); });
  }
  bool BuiltInAGCIsAvailable() const override {
    return Call([&] { return inner_->BuiltInAGCIsAvailable(); });
  }
  bool BuiltInNSIsAvailable() const override {
    return Call([&] { return inner_->BuiltInNSIsAvailable(); });
  }
  int32_t EnableBuiltInAEC(bool enable) override {
    return Call([&] { return inner_->EnableBuiltInAEC(enable); });
  }
  int32_t EnableBuiltInAGC(bool enable) override {
    return Call([&] { return inner_->EnableBuiltInAGC(enable); });
  }
  int32_t EnableBuiltInNS(bool enable) override {
    return Call([&] { return inner_->EnableBuiltInNS(enable); });
  }
  int32_t GetPlayoutUnderrunCount() const override {
    return Call([&] { return inner_->GetPlayoutUnderrunCount(); });
  }

  // ---- Extensions --------------------------------------------------------------

  int32_t ResetPlayout() override {
    return CallForgettingPlayoutDelay([&] {
      if (!inner_->Initialized()) return -1;
      if (inner_->Playing()) {
        inner_->StopPlayout();
        // Re-pointed at what the selection names now (a new default sink
        // is taken by the new stream).
        if (DoInitPlayout() == 0) DoStartPlayout();
      }
      return 0;
    });
  }
  int32_t ResetRecording() override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!inner_->Recording()) return 0;
      inner_->StopRecording();
      const int32_t result = DoInitRecording();
      if (result == 0) DoStartRecording();
      return result;
    });
  }
  int32_t SetPlayoutHold(bool hold) override {
    return Call([&] {
      if (hold == held_) return 0;
      held_ = hold;
      if (hold) {
        wish_ = inner_->Playing()                ? PlayoutWish::kPlaying
                : inner_->PlayoutIsInitialized() ? PlayoutWish::kInitialized
                                                 : PlayoutWish::kStopped;
        VELA_LOG(INFO) << "playout held, was " << WishName(wish_);
        // Also after a failed start (see StopInner).
        if (inner_->Initialized() || inner_->Playing()) inner_->StopPlayout();
        return 0;
      }
      const PlayoutWish wish = std::exchange(wish_, PlayoutWish::kStopped);
      VELA_LOG(INFO) << "playout released, asked for " << WishName(wish);
      if (wish == PlayoutWish::kStopped || !inner_->Initialized()) return 0;
      int32_t result = DoInitPlayout();
      if (result == 0 && wish == PlayoutWish::kPlaying) result = DoStartPlayout();
      if (result != 0)
        VELA_LOG(ERROR) << "playout does not start again after the hold: " << result;
      return result;
    });
  }
  bool PlayoutHeld() override {
    return Call([&] { return held_; });
  }

  int32_t GetPlayoutDeviceIndex(int32_t /*value*/) override {
    return Call([&] { return NotSupported(); });
  }
  int32_t GetRecordingDeviceIndex(int32_t /*value*/) override {
    return Call([&] { return NotSupported(); });
  }

  bool RecordingPermission() override { return true; }

  int32_t GetSystemSpeakerVolume(uint32_t* volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::GetSystemSpeakerVolume(volume);
      const auto sink = CurrentDevice(kPlayout);
      if (!volume || !sink) return -1;
      *volume = sink->volume;
      return 0;
    });
  }
  int32_t SetSystemSpeakerVolume(uint32_t volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::SetSystemSpeakerVolume(volume);
      if (volume > kNormalSystemVolume) return -1;
      const auto sink = CurrentDevice(kPlayout);
      return sink && pulse_->SetSinkVolume(sink->name, sink->channels, volume) ? 0 : -1;
    });
  }
  int32_t GetSystemMicrophoneVolume(uint32_t* volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::GetSystemMicrophoneVolume(volume);
      const auto source = CurrentDevice(kRecording);
      if (!volume || !source) return -1;
      *volume = source->volume;
      return 0;
    });
  }
  int32_t SetSystemMicrophoneVolume(uint32_t volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::SetSystemMicrophoneVolume(volume);
      if (volume > kNormalSystemVolume) return -1;
      const auto source = CurrentDevice(kRecording);
      return source && pulse_->SetSourceVolume(source->name, source->channels, volume) ? 0 : -1;
    });
  }

  int32_t LoopbackDeviceVolumeIsAvailable(bool* available) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::LoopbackDeviceVolumeIsAvailable(available);
      return LoopbackAvailable(available);
    });
  }
  int32_t MaxLoopbackDeviceVolume(uint32_t* volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::MaxLoopbackDeviceVolume(volume);
      if (!volume) return -1;
      *volume = kNormalSystemVolume;
      return 0;
    });
  }
  int32_t MinLoopbackDeviceVolume(uint32_t* volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::MinLoopbackDeviceVolume(volume);
      if (!volume) return -1;
      *volume = 0;
      return 0;
    });
  }
  int32_t GetSystemLoopbackDeviceVolume(uint32_t* volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::GetSystemLoopbackDeviceVolume(volume);
      const auto monitor = LoopbackDevice();
      if (!volume || !monitor) return -1;
      *volume = monitor->volume;
      return 0;
    });
  }
  int32_t SetSystemLoopbackDeviceVolume(uint32_t volume) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::SetSystemLoopbackDeviceVolume(volume);
      if (volume > kNormalSystemVolume) return -1;
      const auto monitor = LoopbackDevice();
      return monitor && pulse_->SetSourceVolume(monitor->name, monitor->channels, volume) ? 0 : -1;
    });
  }
  int32_t LoopbackDeviceMuteIsAvailable(bool* available) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::LoopbackDeviceMuteIsAvailable(available);
      return LoopbackAvailable(available);
    });
  }
  int32_t SetLoopbackDeviceMute(bool mute) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::SetLoopbackDeviceMute(mute);
      const auto monitor = LoopbackDevice();
      return monitor && pulse_->SetSourceMute(monitor->name, mute) ? 0 : -1;
    });
  }
  int32_t LoopbackDeviceMute(bool* muted) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (!pulse_layer_) return AudioDeviceExtensions::LoopbackDeviceMute(muted);
      const auto monitor = LoopbackDevice();
      if (!muted || !monitor) return -1;
      *muted = monitor->mute;
      return 0;
    });
  }

  int32_t PlayTone(uint32_t tone_type) override {
    return Call([&] {
      if (!inner_->Initialized()) return -1;
      if (tone_type != kBuiltInToneType) {
        VELA_LOG(ERROR) << "PlayTone: no tone of type " << tone_type;
        return -1;
      }
      transport_->StartTone();
      return 0;
    });
  }
  int32_t InitPlayoutErrorCode() override { return Call([&] { return ErrorCode(); }); }
  int32_t InitRecordingErrorCode() override { return Call([&] { return ErrorCode(); }); }
  int32_t StartPlayoutErrorCode() override { return Call([&] { return ErrorCode(); }); }
  int32_t StartRecordingErrorCode() override { return Call([&] { return ErrorCode(); }); }

  int32_t SetMessageHandler(rtc::MessageHandler* /*handler*/) override {
    VELA_LOG(ERROR) << "Not supported on this platform";
    return -1;
  }
  int32_t SetAudioDeviceDataObserver(webrtc::AudioDeviceDataObserver* observer) override {
    return Call([&] {
      transport_->set_observer(observer);
      return 0;
    });
  }

 private:
  enum Direction { kPlayout, kRecording };

  // The playout state asked for while playout is held.
  enum class PlayoutWish { kStopped, kInitialized, kPlaying };
  static const char* WishName(PlayoutWish wish) {
    switch (wish) {
      case PlayoutWish::kStopped: return "stopped";
      case PlayoutWish::kInitialized: return "initialised";
      case PlayoutWish::kPlaying: return "playing";
    }
    return "?";
  }

  // What was selected by index, kept by PulseAudio name: the index the inner
  // module resolves again later may by then name another device.
  struct Selection {
    bool made = false;
    std::string name;  // empty: the server's default (index 0)
    uint16_t inner_index = 0;
  };

  OwnThreadAudioDevice()
      : thread_(std::make_unique<DeviceThread>("vela-audio-dev")),
        transport_(std::make_unique<TransportProxy>()) {}

  ~OwnThreadAudioDevice() override {
    struct Owned {
      rtc::scoped_refptr<webrtc::AudioDeviceModule> inner;
      std::unique_ptr<webrtc::TaskQueueFactory> factory;
      std::unique_ptr<TransportProxy> transport;
      std::unique_ptr<PulseControl> pulse;
    };
    auto owned = std::make_shared<Owned>(Owned{std::move(inner_), std::move(task_queue_factory_),
                                               std::move(transport_), std::move(pulse_)});
    auto teardown = [owned] {
      if (auto& inner = owned->inner) {
        // Also after a failed start, which leaves the engine's audio buffer
        // marked running while Playing() is false.
        const bool initialized = inner->Initialized();
        if (initialized || inner->Playing()) inner->StopPlayout();
        if (initialized || inner->Recording()) inner->StopRecording();
        inner->RegisterAudioCallback(nullptr);
        if (inner->Initialized()) inner->Terminate();
      }
      owned->pulse.reset();
      // The module before the task-queue factory it was made from.
      owned->inner = nullptr;
      owned->factory.reset();
      owned->transport.reset();
    };
    if (thread_->IsCurrent() || TransportProxy::InCallback()) {
      // Joining here would wait for this very call (or for an audio thread
      // the teardown itself waits for): the device thread finishes alone.
      thread_->FinishDetached(std::move(teardown));
      thread_.reset();
      return;
    }
    thread_->Invoke(teardown);
    thread_.reset();
  }

  template <typename F>
  auto Call(F&& work) const -> std::invoke_result_t<F&> {
    using Result = std::invoke_result_t<F&>;
    if (TransportProxy::InCallback() && !thread_->IsCurrent()) {
      RTC_LOG(LS_ERROR) << "audio device call from inside an audio callback refused";
      if constexpr (std::is_same_v<Result, bool>) {
        return false;
      } else {
        return static_cast<Result>(-1);
      }
    }
    std::optional<Result> result;
    thread_->Invoke([&] { result.emplace(work()); });
    return *result;
  }

  // A call after which the playout delay is read from the device anew. The
  // reading is forgotten on the device thread, before the work: the work may
  // drop the last reference (the inner module, or a callback it runs), and
  // from then on nothing of this object may be touched.
  template <typename F>
  int32_t CallForgettingPlayoutDelay(F&& work) {
    return Call([&] {
      ForgetPlayoutDelay();
      return work();
    });
  }

  // ---- Device thread only from here ----------------------------------------------

  // True when the PulseAudio layer's calls go through our connection: the
  // inner module is initialised (before that it refuses them itself).
  bool OwnPulse() const { return pulse_layer_ && inner_->Initialized(); }

  // The engine's ALSA module opens a mixer for each speaker or microphone
  // initialisation and each stereo or availability probe, and loses it (it
  // is never closed) when it cannot attach: on a machine without sound
  // cards every engine leaked a few of them. With no device listed in that
  // direction nothing there can open, so these calls get the module's own
  // failure answers here, without reaching it.
  bool NoAlsaDevice(Direction direction) const {
    if (!alsa_layer_ || !inner_->Initialized()) return false;
    return (direction == kPlayout ? inner_->PlayoutDevices() : inner_->RecordingDevices()) <= 0;
  }
  static int32_t Unavailable(bool* available) {
    *available = false;
    return 0;
  }

  // The release's mixer asserts on a dead connection (libpulse aborts the
  // process): its calls go through only while a server answers, and a
  // server that answers again restarts the module first.
  bool MixerReady() const {
    if (!OwnPulse()) return true;
    if (const_cast<OwnThreadAudioDevice*>(this)->EnsurePulse()) return true;
    VELA_LOG(ERROR) << "no PulseAudio server";
    return false;
  }

  // A live connection of ours. A lost one is replaced when a server answers
  // again; the inner module lost its connection with it and is restarted.
  bool EnsurePulse() {
    if (pulse_ && pulse_->alive()) return true;
    if (pulse_) {
      VELA_LOG(WARNING) << "PulseAudio server lost";
      pulse_.reset();
      server_lost_ = true;
    }
    pulse_ = PulseControl::Connect(kPulseConnectTimeout);
    if (!pulse_) return false;
    if (server_lost_) RestartInner();
    return true;
  }

  void RestartInner() {
    server_lost_ = false;
    VELA_LOG(INFO) << "PulseAudio server back: the audio device starts again";
    // Streams of the old connection are dead; stopping them cannot block.
    StopInner();
    inner_->Terminate();
    if (!RenewInner() || inner_->Init() != 0) {
      VELA_LOG(ERROR) << "audio device does not start again";
      return;
    }
    // A fresh module knows no selection: given again where the device still
    // exists (the caller selects anew otherwise).
    for (const Direction direction : {kPlayout, kRecording}) {
      Selection& selection = SelectionOf(direction);
      if (!selection.made) continue;
      const auto index = CurrentIndex(direction, selection.name);
      if (index && InnerSelect(direction, *index) == 0) {
        selection.inner_index = *index;
      } else {
        selection = {};
      }
    }
  }

  void StopInner() {
    const bool initialized = inner_->Initialized();
    if (initialized || inner_->Playing()) inner_->StopPlayout();
    if (initialized || inner_->Recording()) inner_->StopRecording();
  }

  // Replaces a terminated inner module by a new one from the maker, with the
  // registered callback. The old one goes here, on the device thread.
  bool RenewInner() {
    if (!make_) return false;
    auto fresh = make_(task_queue_factory_.get());
    if (!fresh) {
      VELA_LOG(ERROR) << "no new audio device module";
      return false;
    }
    inner_->RegisterAudioCallback(nullptr);
    inner_ = std::move(fresh);
    renew_inner_ = false;
    if (callback_registered_ && inner_->RegisterAudioCallback(transport_.get()) != 0) {
      VELA_LOG(ERROR) << "new audio device module refuses the audio callback";
    }
    return true;
  }

  Selection& SelectionOf(Direction direction) {
    return direction == kPlayout ? playout_ : recording_;
  }

  int32_t InnerSelect(Direction direction, uint16_t index) {
    return direction == kPlayout ? inner_->SetPlayoutDevice(index)
                                 : inner_->SetRecordingDevice(index);
  }

  // The devices in the order the inner module counts them: every sink, the
  // sources that are not monitors.
  std::optional<std::vector<PulseControl::Device>> ListDevices(Direction direction) {
    if (!EnsurePulse()) return std::nullopt;
    if (direction == kPlayout) return pulse_->ListSinks();
    auto sources = pulse_->ListSources();
    if (sources) {
      std::erase_if(*sources, [](const PulseControl::Device& d) { return d.is_monitor; });
    }
    return sources;
  }

  static int16_t Count(const std::vector<PulseControl::Device>& devices) {
    // The default entry first.
    return static_cast<int16_t>(
        std::min<size_t>(devices.size() + 1, std::numeric_limits<int16_t>::max()));
  }

  int32_t DeviceName(Direction direction, uint16_t index, char* name, char* guid) {
    if (!name) return -1;
    const auto devices = ListDevices(direction);
    if (!devices || index >= Count(*devices)) return -1;
    memset(name, 0, webrtc::kAdmMaxDeviceNameSize);
    if (guid) memset(guid, 0, webrtc::kAdmMaxGuidSize);
    if (index > 0) {
      const PulseControl::Device& device = (*devices)[index - 1];
      CopyCutOnUtf8Boundary(device.description, name, webrtc::kAdmMaxDeviceNameSize);
      if (guid) CopyCutOnUtf8Boundary(device.name, guid, webrtc::kAdmMaxGuidSize);
      return 0;
    }
    // The entry that follows the server's default: no real device's id.
    std::string shown = "default: ";
    if (const auto server = pulse_->GetServerInfo()) {
      const std::string& current =
          direction == kPlayout ? server->default_sink : server->default_source;
      auto it = std::find_if(devices->begin(), devices->end(),
                             [&](const PulseControl::Device& d) { return d.name == current; });
      shown += it != devices->end() ? it->description : current;
    }
    CopyCutOnUtf8Boundary(shown, name, webrtc::kAdmMaxDeviceNameSize);
    if (guid) CopyCutOnUtf8Boundary("default", guid, webrtc::kAdmMaxGuidSize);
    return 0;
  }

  int32_t SelectDevice(Direction direction, uint16_t index) {
    const auto devices = ListDevices(direction);
    if (!devices) return -1;
    if (index >= Count(*devices)) {
      VELA_LOG(ERROR) << (direction == kPlayout ? "playout" : "recording") << " device index "
                      << index << " out of range";
      return -1;
    }
    const int32_t result = InnerSelect(direction, index);
    if (result == 0) {
      SelectionOf(direction) = {true, index == 0 ? std::string() : (*devices)[index - 1].name,
                                index};
    }
    return result;
  }

  // Index of |name| in the current list (0 for the default entry).
  std::optional<uint16_t> CurrentIndex(Direction direction, const std::string& name) {
    if (name.empty()) return uint16_t{0};
    const auto devices = ListDevices(direction);
    if (!devices) return std::nullopt;
    for (size_t i = 0; i < devices->size() && i + 1 < static_cast<size_t>(Count(*devices)); ++i) {
      if ((*devices)[i].name == name) return static_cast<uint16_t>(i + 1);
    }
    return std::nullopt;
  }

  // Points the inner module at the selected device's current index before it
  // resolves that index (at InitSpeaker/InitPlayout and when its audio thread
  // starts a stream). False when the device is gone or there is no server:
  // the inner module given a stale index would connect to a device that does
  // not exist and its audio thread would wait for that stream forever.
  bool Repoint(Direction direction) {
    if (!EnsurePulse()) {
      VELA_LOG(ERROR) << "no PulseAudio server";
      return false;
    }
    Selection& selection = SelectionOf(direction);
    if (selection.name.empty()) {
      // The inner module follows the server's default. A server without one
      // (no sink, or no source at all) leaves its stream, and its start,
      // waiting forever.
      const auto server = pulse_->GetServerInfo();
      const std::string current = !server                ? std::string()
                                  : direction == kPlayout ? server->default_sink
                                                          : server->default_source;
      if (current.empty()) {
        VELA_LOG(ERROR) << "no " << (direction == kPlayout ? "playout" : "recording")
                        << " device on the server";
        return false;
      }
    }
    if (!selection.made) return true;  // the inner module refuses by itself
    const auto index = CurrentIndex(direction, selection.name);
    if (!index) {
      VELA_LOG(ERROR) << (direction == kPlayout ? "playout" : "recording") << " device "
                      << selection.name << " is gone";
      return false;
    }
    if (*index == selection.inner_index) return true;
    const bool playout = direction == kPlayout;
    if (playout ? inner_->Playing() : inner_->Recording()) return true;
    // An initialised side keeps its index: un-initialise it to move it.
    if (playout ? inner_->PlayoutIsInitialized() : inner_->RecordingIsInitialized()) {
      playout ? inner_->StopPlayout() : inner_->StopRecording();
    }
    if (InnerSelect(direction, *index) != 0) return false;
    selection.inner_index = *index;
    return true;
  }

  int32_t DoInitPlayout() {
    if (OwnPulse() && !Repoint(kPlayout)) return -1;
    if (NoAlsaDevice(kPlayout)) return -1;
    return inner_->InitPlayout();
  }
  int32_t DoInitRecording() {
    if (OwnPulse() && !Repoint(kRecording)) return -1;
    if (NoAlsaDevice(kRecording)) return -1;
    return inner_->InitRecording();
  }
  int32_t DoStartPlayout() {
    if (OwnPulse() && !inner_->Playing()) {
      const bool was_initialized = inner_->PlayoutIsInitialized();
      if (!Repoint(kPlayout)) return -1;
      if (was_initialized && !inner_->PlayoutIsInitialized() && inner_->InitPlayout() != 0)
        return -1;
    }
    const int32_t result = inner_->StartPlayout();
    // A failed start leaves the engine's audio buffer marked running: it
    // would refuse callbacks and abort at destruction.
    if (result != 0) inner_->StopPlayout();
    return result;
  }
  int32_t DoStartRecording() {
    if (OwnPulse() && !inner_->Recording()) {
      const bool was_initialized = inner_->RecordingIsInitialized();
      if (!Repoint(kRecording)) return -1;
      if (was_initialized && !inner_->RecordingIsInitialized() && inner_->InitRecording() != 0)
        return -1;
    }
    const int32_t result = inner_->StartRecording();
    if (result != 0) inner_->StopRecording();
    return result;
  }

  // The sink playout goes to (or the source recording comes from): the
  // selected one, or the server's current default.
  std::optional<PulseControl::Device> CurrentDevice(Direction direction) {
    if (!EnsurePulse()) return std::nullopt;
    std::string name = SelectionOf(direction).name;
    if (name.empty()) {
      const auto server = pulse_->GetServerInfo();
      if (!server) return std::nullopt;
      name = direction == kPlayout ? server->default_sink : server->default_source;
    }
    return direction == kPlayout ? pulse_->GetSink(name) : pulse_->GetSource(name);
  }

  // The monitor source of the current playout sink.
  std::optional<PulseControl::Device> LoopbackDevice() {
    const auto sink = CurrentDevice(kPlayout);
    if (!sink || sink->monitor_source.empty()) return std::nullopt;
    return pulse_->GetSource(sink->monitor_source);
  }

  int32_t LoopbackAvailable(bool* available) {
    if (!available || !EnsurePulse()) return -1;
    *available = LoopbackDevice().has_value();
    return 0;
  }

  int32_t NotSupported() {
    if (!inner_->Initialized()) return -1;
    VELA_LOG(ERROR) << "Not supported on this platform";
    return -1;
  }

  int32_t ErrorCode() { return inner_->Initialized() ? 0 : -1; }

  void ForgetPlayoutDelay() { playout_delay_.store(-1, std::memory_order_release); }

  static constexpr int64_t kPlayoutDelayReuseMs = 100;
  // The last reading: its time in milliseconds << 16 | the delay; -1 none.
  mutable std::atomic<int64_t> playout_delay_{-1};
  mutable webrtc::webrtc_impl::RefCounter ref_count_{0};
  std::unique_ptr<DeviceThread> thread_;
  // Device thread only, past construction.
  std::unique_ptr<webrtc::TaskQueueFactory> task_queue_factory_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
  std::unique_ptr<TransportProxy> transport_;
  // Made by CreatePlatformAudioDevice: |make_| gives fresh inner modules.
  bool platform_ = false;
  AudioDeviceMaker make_;
  bool renew_inner_ = false;
  bool callback_registered_ = false;
  bool pulse_layer_ = false;
  bool alsa_layer_ = false;
  std::unique_ptr<PulseControl> pulse_;
  // Our connection died: the inner module's did too.
  bool server_lost_ = false;
  Selection playout_;
  Selection recording_;
  // SetPlayoutHold: playout stays stopped; |wish_| is what was asked since.
  bool held_ = false;
  PlayoutWish wish_ = PlayoutWish::kStopped;
};

}  // namespace platform_adm_detail

bool OnAudioDeviceThread() {
  return platform_adm_detail::t_on_device_thread ||
         platform_adm_detail::TransportProxy::InCallback();
}

rtc::scoped_refptr<ExtendedAudioDeviceModule> CreateAudioDeviceOnOwnThread(AudioDeviceMaker make) {
  return platform_adm_detail::OwnThreadAudioDevice::Create(make, /*own_pulse_connection=*/false);
}

rtc::scoped_refptr<ExtendedAudioDeviceModule> CreatePlatformAudioDevice(
    webrtc::AudioDeviceModule::AudioLayer layer) {
  auto device = platform_adm_detail::OwnThreadAudioDevice::Create(
      [layer](webrtc::TaskQueueFactory* factory) {
        return webrtc::AudioDeviceModule::Create(layer, factory);
      },
      /*own_pulse_connection=*/true);
  if (!device) {
    VELA_LOG(ERROR) << "no audio device module for layer " << AudioLayerName(layer);
    return nullptr;
  }
  webrtc::AudioDeviceModule::AudioLayer active = webrtc::AudioDeviceModule::kPlatformDefaultAudio;
  device->ActiveAudioLayer(&active);
  VELA_LOG(INFO) << "audio device module: " << AudioLayerName(active) << " (asked for "
                 << AudioLayerName(layer) << ")";
  return device;
}

rtc::scoped_refptr<ExtendedAudioDeviceModule> CreateInitializedPlatformAudioDevice() {
  using L = webrtc::AudioDeviceModule;
  for (const L::AudioLayer layer : {L::kPlatformDefaultAudio, L::kLinuxAlsaAudio}) {
    auto device = CreatePlatformAudioDevice(layer);
    if (!device) continue;
    L::AudioLayer active = layer;
    device->ActiveAudioLayer(&active);
    if (device->Init() == 0) return device;
    VELA_LOG(WARNING) << AudioLayerName(active) << " audio device did not initialise";
    // The default already was ALSA: there is nothing else to try.
    if (active == L::kLinuxAlsaAudio) break;
  }
  VELA_LOG(ERROR) << "no platform audio device initialises";
  return nullptr;
}

const char* AudioLayerName(webrtc::AudioDeviceModule::AudioLayer layer) {
  using L = webrtc::AudioDeviceModule;
  switch (layer) {
    case L::kPlatformDefaultAudio: return "platform default";
    case L::kWindowsCoreAudio: return "Windows Core Audio";
    case L::kWindowsCoreAudio2: return "Windows Core Audio 2";
    case L::kLinuxAlsaAudio: return "ALSA";
    case L::kLinuxPulseAudio: return "PulseAudio";
    case L::kAndroidJavaAudio: return "Android Java";
    case L::kAndroidOpenSLESAudio: return "Android OpenSL ES";
    case L::kAndroidJavaInputAndOpenSLESOutputAudio: return "Android Java and OpenSL ES";
    case L::kAndroidAAudioAudio: return "Android AAudio";
    case L::kAndroidJavaInputAndAAudioOutputAudio: return "Android Java and AAudio";
    case L::kDummyAudio: return "dummy";
  }
  return "unknown";
}

}  // namespace vela::media
