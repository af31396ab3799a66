#include "media_engine/audio_device/platform_audio_device.h"

#include <pthread.h>
#include <string.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

#include "absl/functional/function_ref.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/ref_counter.h"

namespace vela::media {
namespace platform_adm_detail {

// One thread running closures in order. Invoke blocks until its closure ran;
// from the thread itself it runs the closure at once.
class DeviceThread {
 public:
  explicit DeviceThread(const char* name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name] {
      pthread_setname_np(pthread_self(), name);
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
// marks the threads that are inside a callback.
class TransportProxy : public webrtc::AudioTransport {
 public:
  static bool InCallback() { return depth_ > 0; }
  void set_target(webrtc::AudioTransport* target) { target_.store(target); }

  int32_t RecordedDataIsAvailable(const void* samples, size_t n_samples, size_t bytes_per_sample,
                                  size_t channels, uint32_t rate, uint32_t delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                  uint32_t& new_mic_level) override {
    Scope scope;
    webrtc::AudioTransport* target = target_.load();
    if (!target) {
      new_mic_level = mic_level;
      return 0;
    }
    return target->RecordedDataIsAvailable(samples, n_samples, bytes_per_sample, channels, rate,
                                           delay_ms, clock_drift, mic_level, key_pressed,
                                           new_mic_level);
  }

  int32_t RecordedDataIsAvailable(const void* samples, size_t n_samples, size_t bytes_per_sample,
                                  size_t channels, uint32_t rate, uint32_t delay_ms,
                                  int32_t clock_drift, uint32_t mic_level, bool key_pressed,
                                  uint32_t& new_mic_level, int64_t capture_time_ns) override {
    Scope scope;
    webrtc::AudioTransport* target = target_.load();
    if (!target) {
      new_mic_level = mic_level;
      return 0;
    }
    return target->RecordedDataIsAvailable(samples, n_samples, bytes_per_sample, channels, rate,
                                           delay_ms, clock_drift, mic_level, key_pressed,
                                           new_mic_level, capture_time_ns);
  }

  int32_t NeedMorePlayData(size_t n_samples, size_t bytes_per_sample, size_t channels,
                           uint32_t rate, void* samples, size_t& n_samples_out,
                           int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override {
    Scope scope;
    webrtc::AudioTransport* target = target_.load();
    if (!target) {
      memset(samples, 0, n_samples * bytes_per_sample);
      n_samples_out = n_samples;
      return 0;
    }
    return target->NeedMorePlayData(n_samples, bytes_per_sample, channels, rate, samples,
                                    n_samples_out, elapsed_time_ms, ntp_time_ms);
  }

  void PullRenderData(int bits_per_sample, int rate, size_t channels, size_t frames,
                      void* data, int64_t* elapsed_time_ms, int64_t* ntp_time_ms) override {
    Scope scope;
    if (webrtc::AudioTransport* target = target_.load()) {
      target->PullRenderData(bits_per_sample, rate, channels, frames, data, elapsed_time_ms,
                             ntp_time_ms);
    }
  }

 private:
  struct Scope {
    Scope() { ++depth_; }
    ~Scope() { --depth_; }
  };
  static thread_local int depth_;
  std::atomic<webrtc::AudioTransport*> target_{nullptr};
};

thread_local int TransportProxy::depth_ = 0;

class OwnThreadAudioDevice final : public webrtc::AudioDeviceModule {
  using AudioLayer = webrtc::AudioDeviceModule::AudioLayer;
  using WindowsDeviceType = webrtc::AudioDeviceModule::WindowsDeviceType;

 public:
  static rtc::scoped_refptr<webrtc::AudioDeviceModule> Create(const AudioDeviceMaker& make) {
    rtc::scoped_refptr<OwnThreadAudioDevice> device(new OwnThreadAudioDevice());
    device->thread_->Invoke([&] {
      device->task_queue_factory_ = webrtc::CreateDefaultTaskQueueFactory();
      if (make) device->inner_ = make(device->task_queue_factory_.get());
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
      // The inner module refuses while audio flows; the target changes only
      // when it accepted.
      const int32_t result = inner_->RegisterAudioCallback(transport ? transport_.get() : nullptr);
      if (result == 0) transport_->set_target(transport);
      return result;
    });
  }

  int32_t Init() override { return Call([&] { return inner_->Init(); }); }
  int32_t Terminate() override { return Call([&] { return inner_->Terminate(); }); }
  bool Initialized() const override { return Call([&] { return inner_->Initialized(); }); }

  int16_t PlayoutDevices() override { return Call([&] { return inner_->PlayoutDevices(); }); }
  int16_t RecordingDevices() override { return Call([&] { return inner_->RecordingDevices(); }); }
  int32_t PlayoutDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                            char guid[webrtc::kAdmMaxGuidSize]) override {
    return Call([&] { return inner_->PlayoutDeviceName(index, name, guid); });
  }
  int32_t RecordingDeviceName(uint16_t index, char name[webrtc::kAdmMaxDeviceNameSize],
                              char guid[webrtc::kAdmMaxGuidSize]) override {
    return Call([&] { return inner_->RecordingDeviceName(index, name, guid); });
  }

  int32_t SetPlayoutDevice(uint16_t index) override {
    return Call([&] { return inner_->SetPlayoutDevice(index); });
  }
  int32_t SetPlayoutDevice(WindowsDeviceType device) override {
    return Call([&] { return inner_->SetPlayoutDevice(device); });
  }
  int32_t SetRecordingDevice(uint16_t index) override {
    return Call([&] { return inner_->SetRecordingDevice(index); });
  }
  int32_t SetRecordingDevice(WindowsDeviceType device) override {
    return Call([&] { return inner_->SetRecordingDevice(device); });
  }

  int32_t PlayoutIsAvailable(bool* available) override {
    return Call([&] { return inner_->PlayoutIsAvailable(available); });
  }
  int32_t InitPlayout() override { return Call([&] { return inner_->InitPlayout(); }); }
  bool PlayoutIsInitialized() const override {
    return Call([&] { return inner_->PlayoutIsInitialized(); });
  }
  int32_t RecordingIsAvailable(bool* available) override {
    return Call([&] { return inner_->RecordingIsAvailable(available); });
  }
  int32_t InitRecording() override { return Call([&] { return inner_->InitRecording(); }); }
  bool RecordingIsInitialized() const override {
    return Call([&] { return inner_->RecordingIsInitialized(); });
  }

  int32_t StartPlayout() override { return Call([&] { return inner_->StartPlayout(); }); }
  int32_t StopPlayout() override { return Call([&] { return inner_->StopPlayout(); }); }
  bool Playing() const override { return Call([&] { return inner_->Playing(); }); }
  int32_t StartRecording() override { return Call([&] { return inner_->StartRecording(); }); }
  int32_t StopRecording() override { return Call([&] { return inner_->StopRecording(); }); }
  bool Recording() const override { return Call([&] { return inner_->Recording(); }); }

  int32_t InitSpeaker() override { return Call([&] { return inner_->InitSpeaker(); }); }
  bool SpeakerIsInitialized() const override {
    return Call([&] { return inner_->SpeakerIsInitialized(); });
  }
  int32_t InitMicrophone() override { return Call([&] { return inner_->InitMicrophone(); }); }
  bool MicrophoneIsInitialized() const override {
    return Call([&] { return inner_->MicrophoneIsInitialized(); });
  }

  int32_t SpeakerVolumeIsAvailable(bool* available) override {
    return Call([&] { return inner_->SpeakerVolumeIsAvailable(available); });
  }
  int32_t SetSpeakerVolume(uint32_t volume) override {
    return Call([&] { return inner_->SetSpeakerVolume(volume); });
  }
  int32_t SpeakerVolume(uint32_t* volume) const override {
    return Call([&] { return inner_->SpeakerVolume(volume); });
  }
  int32_t MaxSpeakerVolume(uint32_t* volume) const override {
    return Call([&] { return inner_->MaxSpeakerVolume(volume); });
  }
  int32_t MinSpeakerVolume(uint32_t* volume) const override {
    return Call([&] { return inner_->MinSpeakerVolume(volume); });
  }

  int32_t MicrophoneVolumeIsAvailable(bool* available) override {
    return Call([&] { return inner_->MicrophoneVolumeIsAvailable(available); });
  }
  int32_t SetMicrophoneVolume(uint32_t volume) override {
    return Call([&] { return inner_->SetMicrophoneVolume(volume); });
  }
  int32_t MicrophoneVolume(uint32_t* volume) const override {
    return Call([&] { return inner_->MicrophoneVolume(volume); });
  }
  int32_t MaxMicrophoneVolume(uint32_t* volume) const override {
    return Call([&] { return inner_->MaxMicrophoneVolume(volume); });
  }
  int32_t MinMicrophoneVolume(uint32_t* volume) const override {
    return Call([&] { return inner_->MinMicrophoneVolume(volume); });
  }

  int32_t SpeakerMuteIsAvailable(bool* available) override {
    return Call([&] { return inner_->SpeakerMuteIsAvailable(available); });
  }
  int32_t SetSpeakerMute(bool enable) override {
    return Call([&] { return inner_->SetSpeakerMute(enable); });
  }
  int32_t SpeakerMute(bool* enabled) const override {
    return Call([&] { return inner_->SpeakerMute(enabled); });
  }
  int32_t MicrophoneMuteIsAvailable(bool* available) override {
    return Call([&] { return inner_->MicrophoneMuteIsAvailable(available); });
  }
  int32_t SetMicrophoneMute(bool enable) override {
    return Call([&] { return inner_->SetMicrophoneMute(enable); });
  }
  int32_t MicrophoneMute(bool* enabled) const override {
    return Call([&] { return inner_->MicrophoneMute(enabled); });
  }

  int32_t StereoPlayoutIsAvailable(bool* available) const override {
    return Call([&] { return inner_->StereoPlayoutIsAvailable(available); });
  }
  int32_t SetStereoPlayout(bool enable) override {
    return Call([&] { return inner_->SetStereoPlayout(enable); });
  }
  int32_t StereoPlayout(bool* enabled) const override {
    return Call([&] { return inner_->StereoPlayout(enabled); });
  }
  int32_t StereoRecordingIsAvailable(bool* available) const override {
    return Call([&] { return inner_->StereoRecordingIsAvailable(available); });
  }
  int32_t SetStereoRecording(bool enable) override {
    return Call([&] { return inner_->SetStereoRecording(enable); });
  }
  int32_t StereoRecording(bool* enabled) const override {
    return Call([&] { return inner_->StereoRecording(enabled); });
  }

  int32_t PlayoutDelay(uint16_t* delay_ms) const override {
    return Call([&] { return inner_->PlayoutDelay(delay_ms); });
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

 private:
  OwnThreadAudioDevice()
      : thread_(std::make_unique<DeviceThread>("vela-audio-dev")),
        transport_(std::make_unique<TransportProxy>()) {}

  ~OwnThreadAudioDevice() override {
    struct Owned {
      rtc::scoped_refptr<webrtc::AudioDeviceModule> inner;
      std::unique_ptr<webrtc::TaskQueueFactory> factory;
      std::unique_ptr<TransportProxy> transport;
    };
    auto owned = std::make_shared<Owned>(
        Owned{std::move(inner_), std::move(task_queue_factory_), std::move(transport_)});
    auto teardown = [owned] {
      if (auto& inner = owned->inner) {
        if (inner->Playing()) inner->StopPlayout();
        if (inner->Recording()) inner->StopRecording();
        inner->RegisterAudioCallback(nullptr);
        if (inner->Initialized()) inner->Terminate();
      }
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

  mutable webrtc::webrtc_impl::RefCounter ref_count_{0};
  std::unique_ptr<DeviceThread> thread_;
  // Device thread only, past construction.
  std::unique_ptr<webrtc::TaskQueueFactory> task_queue_factory_;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> inner_;
  std::unique_ptr<TransportProxy> transport_;
};

}  // namespace platform_adm_detail

rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateAudioDeviceOnOwnThread(AudioDeviceMaker make) {
  return platform_adm_detail::OwnThreadAudioDevice::Create(make);
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> CreatePlatformAudioDevice(
    webrtc::AudioDeviceModule::AudioLayer layer) {
  auto device = CreateAudioDeviceOnOwnThread([layer](webrtc::TaskQueueFactory* factory) {
    return webrtc::AudioDeviceModule::Create(layer, factory);
  });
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

rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateInitializedPlatformAudioDevice() {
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
