// EngineAudioIo: the application's own audio in and out of the engine, and
// its raw audio observers.
//
// - External audio: PCM of any length up to a second is pushed; it is cut
//   into 10 ms blocks for an SDK external source that feeds the capture mix
//   (SetExternalAudioSource / PushExternalAudioFrame) or the playout mix
//   (SetExternalAudioRender / PushExternalAudioRenderFrame). What is left
//   under 10 ms stays for the next push (dropped when the next push has
//   another rate or channel count). The devices keep running.
// - Custom audio: the application replaces the microphone or the speaker and
//   pushes to, or pulls from, the device control's customized audio device.
// - Raw observers: RegisterAudioFrameObserver adds to the engine's sink
//   (RtcEngineAudioRawDataImpl), EnableAudioFrameObserver registers the sink
//   with the audio data observer registry for each position bit. Without a
//   playout device, registering an observer starts the playout pump
//   "custom_adm_play_thread", which pulls 10 ms of playout every 10 ms so
//   that playback and remote frames keep flowing.
//
// Application audio is checked before any SDK object sees it (the media
// engine aborts on bad sizes): 8000, 16000, 32000, 44100 or 48000 Hz, 1 or 2
// channels, 2 bytes per sample of one channel, 0 to one second of samples and
// a buffer when there are samples. Anything else is kRefused with a log line
// and changes nothing.
//
// Threads: every operation on any thread. Each external side has its own
// lock, held while a push delivers, so a source is never destroyed under a
// push. Observer (un)registration from inside an observer callback returns
// at once; the pump work it implies then runs on "audio_io_control".
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_defines.h"
#include "include/vela/rtc_engine_listeners.h"

namespace rtc {
class PlatformThread;
class TaskQueue;
}  // namespace rtc

namespace webrtc {
class TaskQueueFactory;
}  // namespace webrtc

namespace zuv::base {
class AudioDataObserver;
class CustomizedAudioDeviceImpl;
class DeviceCtl;
class ExternalAudioSource;
}  // namespace zuv::base

namespace vela::rtc {

class EngineAudioControls;
class EnginePublishHost;
class RtcEngineAudioRawDataImpl;

// What EngineAudioIo uses of the SDK. The default (MakeEngineAudioIoSdk) goes
// through the host's SDK factory and the audio controls; tests give fakes.
// Every operation on any thread; absent objects answer null.
class EngineAudioIoSdk {
 public:
  virtual ~EngineAudioIoSdk() = default;
  // False without an SDK factory.
  virtual bool HasFactory() = 0;
  virtual zuv::base::DeviceCtl* DeviceCtl() = 0;
  virtual zuv::base::ExternalAudioSource* CreateExternalAudioSource(int sample_rate) = 0;
  virtual void DestroyExternalAudioSource(zuv::base::ExternalAudioSource* source) = 0;
  virtual zuv::base::AudioDataObserver* AudioDataObserver() = 0;
  // The customized audio device; fetched from the device control when not
  // known yet.
  virtual zuv::base::CustomizedAudioDeviceImpl* CustomAudioDevice() = 0;
};

std::unique_ptr<EngineAudioIoSdk> MakeEngineAudioIoSdk(std::shared_ptr<EnginePublishHost> host,
                                                       std::shared_ptr<EngineAudioControls> audio);

class EngineAudioIo {
 public:
  // Results.
  static constexpr int kOk = 0;
  static constexpr int kRefused = -1;
  // The engine error "external audio input buffer is full".
  static constexpr int kExternalBufferFull = 17236225;

  // Observer position bits and the registry codes they select.
  static constexpr unsigned int kPositionCaptured = 0x01;         // code 0
  static constexpr unsigned int kPositionProcessCaptured = 0x02;  // code 1
  static constexpr unsigned int kPositionPublish = 0x04;          // code 2
  static constexpr unsigned int kPositionPlayback = 0x08;         // code 3
  static constexpr unsigned int kPositionRemoteUser = 0x10;       // code 4
  static constexpr unsigned int kAllPositions = 0x1F;

  // Sample rates of the observer configuration's index 0..4.
  static constexpr int kObserverRates[] = {8000, 16000, 32000, 44100, 48000};
  // The guid of the device list's entry that follows the system default.
  static constexpr char kDefaultDeviceGuid[] = "default";

  struct Options {
    // Period of the playout pump.
    std::chrono::milliseconds pump_period{10};
  };

  EngineAudioIo(std::shared_ptr<EnginePublishHost> host,
                std::shared_ptr<EngineAudioControls> audio,
                std::unique_ptr<EngineAudioIoSdk> sdk,
                Options options);
  EngineAudioIo(std::shared_ptr<EnginePublishHost> host,
                std::shared_ptr<EngineAudioControls> audio,
                std::unique_ptr<EngineAudioIoSdk> sdk);
  ~EngineAudioIo();
  EngineAudioIo(const EngineAudioIo&) = delete;
  EngineAudioIo& operator=(const EngineAudioIo&) = delete;

  // ---- External audio ----------------------------------------------------------
  int SetExternalAudioSource(bool enable, int sample_rate, int channels);
  // kOk, kRefused, or kExternalBufferFull (the frame is dropped, nothing
  // changes; the application may push it again).
  int PushExternalAudioFrame(RtcEngineAudioFrame* frame);
  int SetExternalAudioRender(bool enable, int sample_rate, int channels);
  int PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame);

  // ---- Custom audio --------------------------------------------------------------
  // kRefused while in a call (the flag stays).
  int EnableCustomAudioCapture(bool enable);
  int EnableCustomAudioRender(bool enable);
  // Whole 10 ms blocks only (samples a multiple of rate / 100). kRefused
  // when custom mode is off or there is no device; otherwise the device's
  // result. A failed pull of a valid frame zero-fills its buffer.
  int PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame);
  int PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame);

  // ---- Raw observers --------------------------------------------------------------
  // Null clears every observer (and stops the pump). Always kOk.
  int RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer);
  // Every set bit of 0x01..0x10 (un)registers its code. kRefused for no bit,
  // a bit above 0x10 or without the registry.
  int EnableAudioFrameObserver(bool enabled, unsigned int position);
  // Also sets the positions' format: rate index 0..4, 1 or 2 channels, mode
  // 1 read-write; applied even when disabling. The registry's result.
  int EnableAudioFrameObserver(bool enabled, unsigned int position, const RtcEngineAudioFrameObserverConfig& config);

  // Engine shutdown: the pump stops, the sink leaves the registry and the
  // external sources are destroyed while the SDK factory still exists.
  void Release();

  // Tests.
  RtcEngineAudioRawDataImpl& raw_data() { return *raw_; }
  bool pump_running();
  // Samples buffered (under 10 ms) on each external side.
  size_t external_buffered();
  size_t render_buffered();

  // The frame check of the four push and pull calls; logs why it refuses.
  static bool CheckFrame(const char* operation, const RtcEngineAudioFrame* frame);
  static bool IsSupportedRate(int sample_rate);

 private:
  // One external side: the source and its samples not yet delivered
  // (buffer[read, end)).
  struct ExternalSide {
    const char* name;  // "PushExternalAudioFrame" / "PushExternalAudioRenderFrame"
    std::mutex mutex;
    zuv::base::ExternalAudioSource* source = nullptr;  // guarded by mutex
    std::vector<int16_t> buffer;                       // guarded by mutex
    size_t end = 0;                                    // guarded by mutex
    int rate = 0;                                      // of the buffered samples
    int channels = 0;
  };

  int Push(ExternalSide& side, RtcEngineAudioFrame* frame);
  // side.mutex held.
  void DropSource(ExternalSide& side, bool render);

  void StartPump();
  // Stops the pump; stops the custom render when the pump started it.
  void StopPump();
  void PumpLoop();
  // Runs `task` on "audio_io_control" (made on first use).
  void PostControl(std::function<void()> task);
  // Playout devices of the device control, not counting the entry that
  // only follows the server's default (guid kDefaultDeviceGuid).
  static int RealPlayoutDevices(zuv::base::DeviceCtl* device);
  // The codes of the set bits; empty for no bit or a bit above 0x10.
  static std::vector<int32_t> PositionCodes(unsigned int position);

  const std::shared_ptr<EnginePublishHost> host_;
  const std::shared_ptr<EngineAudioControls> audio_;
  const std::unique_ptr<EngineAudioIoSdk> sdk_;
  const Options options_;
  const std::unique_ptr<RtcEngineAudioRawDataImpl> raw_;

  ExternalSide external_;
  ExternalSide render_;

  // The playout pump.
  std::mutex pump_mutex_;  // held for start and stop
  std::unique_ptr<::rtc::PlatformThread> pump_;  // guarded by pump_mutex_
  bool pump_started_render_ = false;             // guarded by pump_mutex_
  std::mutex pump_wait_mutex_;
  std::condition_variable pump_wake_;
  bool pump_stop_ = false;  // guarded by pump_wait_mutex_

  // Registry codes the sink is registered for (bit per code).
  std::atomic<unsigned int> registered_codes_{0};

  std::mutex control_mutex_;
  std::unique_ptr<webrtc::TaskQueueFactory> control_factory_;  // guarded by control_mutex_
  std::unique_ptr<::rtc::TaskQueue> control_queue_;            // guarded by control_mutex_
  bool closing_ = false;                                       // guarded by control_mutex_
};

}  // namespace vela::rtc
