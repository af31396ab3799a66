// Test-only stand-ins for the capture layers local streams are built on: an
// engine capturer with a capture type and an option record, adapted
// capturers and wrappers that record what the stream asked of them, a
// capturer factory that lists scripted cameras (and can be told to give
// nothing), and an audio capture stage fed by the test.
//
// Threads: the records are guarded; frames are delivered on the caller's
// thread (or the scripted capturer's).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sdk/base/factory/audio_level_sink.h"
#include "sdk/base/factory/local_capturers.h"
#include "testing/streams/capture/scripted_capturer.h"

namespace zuv::base::testing {

class StandInEngineCapturer : public EngineVideoCapturer {
 public:
  StandInEngineCapturer(int32_t type, absl::optional<ScreenCaptureOptions> options)
      : type_(type), options_(options) {}
  int32_t CaptureType() const override { return type_; }
  absl::optional<ScreenCaptureOptions> GetCaptureOptions() const override;
  void SetCaptureOptions(const ScreenCaptureOptions& options) override;
  int writes() const;
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*, const rtc::VideoSinkWants&) override {}
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*) override {}

 private:
  const int32_t type_;
  mutable std::mutex mutex_;
  absl::optional<ScreenCaptureOptions> options_;  // guarded by mutex_
  int writes_ = 0;                                // guarded by mutex_
};

// How an adapted capturer was made.
enum class AdaptedKind { kOver, kFromType, kFromQueue };

class StandInAdaptedCapturer : public AdaptedCapturer {
 public:
  StandInAdaptedCapturer(AdaptedKind kind, int32_t type, std::shared_ptr<CaptureFrameQueue> queue = nullptr);

  void InitProxy(int32_t width, int32_t height, int32_t fps, int32_t max_pixel_count) override;
  void set_enable_video_adapter(bool enable) override { adapter_on_ = enable; }
  void SetResolutionAdaptMode(int32_t mode) override { mode_ = mode == 1 || mode == 2 ? mode : 0; }
  int32_t resolution_adapt_mode() const override { return mode_; }
  void OnCapturedFrame(const webrtc::VideoFrame& frame) override;
  void OnNativeFrame(const webrtc::VideoFrame& frame, int32_t unscaled_width, int32_t unscaled_height) override;

  struct Proxy {
    int32_t width = 0, height = 0, fps = 0, max_pixel_count = 0;
  };
  AdaptedKind kind() const { return kind_; }
  int32_t type() const { return type_; }
  Proxy proxy() const;
  bool adapter_on() const { return adapter_on_; }
  int frames() const { return frames_; }
  int native_frames() const { return native_frames_; }
  webrtc::VideoFrame last_frame() const;
  const std::shared_ptr<CaptureFrameQueue>& queue() const { return queue_; }

 private:
  const AdaptedKind kind_;
  const int32_t type_;
  const std::shared_ptr<CaptureFrameQueue> queue_;
  mutable std::mutex mutex_;
  Proxy proxy_;                                  // guarded by mutex_
  absl::optional<webrtc::VideoFrame> last_;      // guarded by mutex_
  std::atomic<bool> adapter_on_{false};
  std::atomic<int32_t> mode_{0};
  std::atomic<int> frames_{0};
  std::atomic<int> native_frames_{0};
};

// Forwards formats, sinks and requests to its adapted capturer.
class StandInWrapper : public VideoCapturerBase {
 public:
  explicit StandInWrapper(std::shared_ptr<AdaptedCapturer> adapted) : adapted_(std::move(adapted)) {}
  std::vector<cricket::VideoFormat> GetSupportedFormats() const override { return adapted_->GetSupportedFormats(); }
  bool Start(const cricket::VideoFormat& format) override {
    VideoCapturerBase::Start(format);
    return adapted_->Start(format);
  }
  void Stop() override {
    VideoCapturerBase::Stop();
    adapted_->Stop();
  }
  void OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps) override {
    adapted_->OnOutputFormatRequest(width, height, fps);
  }
  void MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview) override {
    adapted_->MarkPreviewSink(sink, preview);
  }
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, const rtc::VideoSinkWants& wants) override {
    adapted_->AddOrUpdateSink(sink, wants);
  }
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override { adapted_->RemoveSink(sink); }

 private:
  const std::shared_ptr<AdaptedCapturer> adapted_;
};

class StandInCapturerFactory : public LocalCapturerFactory {
 public:
  // Cameras by id, each declaring `formats` (ScriptedCapturer).
  explicit StandInCapturerFactory(std::vector<std::string> camera_ids = {},
                                  std::vector<cricket::VideoFormat> formats = ScriptedCapturer::TwoCameraFormats());

  // Every maker gives nothing while set.
  void set_give_nothing(bool give_nothing) { give_nothing_ = give_nothing; }
  // Ids OpenCamera was called with.
  std::vector<std::string> opened() const;
  ScriptedCapturer* last_camera() const { return last_camera_; }
  // The desktop capturer made last (alive while its stream is).
  ScriptedCapturer* last_desktop() const { return last_desktop_; }
  // The adapted capturer made last (alive while its stream is).
  StandInAdaptedCapturer* last_adapted() const;
  int wrappers() const { return wrappers_; }

  std::vector<std::string> CameraIds() override { return camera_ids_; }
  std::unique_ptr<VideoCapturerBase> OpenCamera(const std::string& id, const MvxConfigPtr& config) override;
  std::unique_ptr<VideoCapturerBase> CreateFramesCapturer(std::unique_ptr<FrameGenerator> generator,
                                                          const MvxConfigPtr& config) override;
  std::unique_ptr<VideoCapturerBase> CreateEncodedFramesCapturer(int32_t width, int32_t height, int32_t fps,
                                                                 int32_t bitrate_kbps, ExternalVideoEncoder* encoder,
                                                                 const MvxConfigPtr& config) override;
  std::unique_ptr<VideoCapturerBase> CreateDesktopCapturer(bool whole_screen,
                                                           std::unique_ptr<WindowCaptureObserver>& observer,
                                                           const MvxConfigPtr& config) override;
  std::unique_ptr<AdaptedCapturer> CreateAdaptedOver(rtc::VideoSourceInterface<webrtc::VideoFrame>* source,
                                                     int32_t type, const MvxConfigPtr& config) override;
  std::shared_ptr<AdaptedCapturer> CreateAdapted(int32_t type, const MvxConfigPtr& config) override;
  std::unique_ptr<AdaptedCapturer> CreateAdaptedFromQueue(int32_t type, std::shared_ptr<CaptureFrameQueue> queue,
                                                          const MvxConfigPtr& config) override;
  std::unique_ptr<VideoCapturerBase> CreateWrapper(int32_t type, std::shared_ptr<AdaptedCapturer> adapted,
                                                   const MvxConfigPtr& config) override;

 private:
  void Remember(StandInAdaptedCapturer* adapted);

  const std::vector<std::string> camera_ids_;
  const std::vector<cricket::VideoFormat> formats_;
  std::atomic<bool> give_nothing_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;                         // guarded by mutex_
  StandInAdaptedCapturer* last_adapted_raw_ = nullptr;      // guarded by mutex_
  std::atomic<ScriptedCapturer*> last_camera_{nullptr};
  std::atomic<ScriptedCapturer*> last_desktop_{nullptr};
  std::atomic<int> wrappers_{0};
};

// Hands the blocks the test pushes to every registered level sink.
class StandInAudioStage : public AudioCaptureStage {
 public:
  void AddLevelSink(AudioLevelSink* sink) override;
  void RemoveLevelSink(AudioLevelSink* sink) override;
  void Push(const std::vector<int16_t>& samples, size_t channels);
  size_t sinks() const;

 private:
  mutable std::mutex mutex_;
  std::vector<AudioLevelSink*> sinks_;  // guarded by mutex_
};

}  // namespace zuv::base::testing
