// LocalStreamImpl: a stream captured here and published: the media stream
// built from (or around) the application's sources, with its source kinds,
// source parameters and publish settings, forwarding the common stream
// operations to its StreamBase core. It steers the capture behind its video
// track (screen-share modes and content hints, output format, resolution
// adaptation) and takes captured frames from capturers through
// VideoCaptureFrameObserver.
//
// Creation: eight forms, one per capture source (Create). A form that cannot
// complete (missing media stream, source, parameters or capturer, refused
// sizes, a capturer without formats, a factory call that gives nothing)
// logs an error line and yields an empty pointer; nothing half-built is
// handed out. The camera form reports kErrorNoMedia (1104) or
// kErrorCameraNotOpened (1102) through the caller's error code.
//
// Threads: Create, capture control, Close and the destructor's release run on
// the SDK thread "zuv-sdk-main" (the caller waits; nothing runs when it does
// not run); the field accessors may be called from any thread;
// VideoCaptureFrameObserver's operations run on the capturer's thread and
// take only the capture lock.
#pragma once

#include <stdint.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "common_video/include/video_frame_buffer_pool.h"
#include "sdk/base/factory/audio_level_sink.h"
#include "sdk/base/factory/local_capturers.h"
#include "sdk/base/factory/pc_media_objects.h"
#include "sdk/base/factory/stream_media_constraints.h"
#include "sdk/base/streams/stream.h"
#include "sdk/base/streams/stream_impl.h"

namespace zuv::base {

class ConfigHolder;
class PeerConnectionDependencyFactory;

// The source parameters of a customized (application-fed) source.
struct CustomizedStreamParameters {
  bool video_enabled = false;
  bool audio_enabled = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t max_pixel_count = 0;
  int32_t fps = 0;
  uint32_t bitrate_kbps = 0;
  int32_t video_source_kind = kStreamSourceUnset;
  bool reserved = false;
};

// Source kinds a local stream reports (StreamSourceInfo): 1 microphone or
// camera, 2 screen share.
inline constexpr int32_t kLocalSourceCamera = 1;
inline constexpr int32_t kLocalSourceScreen = 2;

// The parameters of a camera stream (not kept by the stream).
struct CameraStreamParameters {
  std::string camera_id;
  int32_t width = 0;
  int32_t height = 0;
  int32_t fps = 0;
  bool video_enabled = false;
  bool audio_enabled = false;
};

// The source parameters of a screen or window source.
struct DesktopStreamParameters {
  bool video_enabled = false;
  bool audio_enabled = false;
  int32_t fps = 0;
  int32_t capture_type = 1;  // 1 the whole screen, else a window
  int32_t width = 0;
  int32_t height = 0;
};

class LocalStreamImpl : public StreamCoreForwarder<LocalStream>,
                        public VideoCaptureFrameObserver,
                        public std::enable_shared_from_this<LocalStreamImpl> {
 public:
  // Error codes of the camera form.
  static constexpr int32_t kErrorNoMedia = 1104;
  static constexpr int32_t kErrorCameraNotOpened = 1102;
  // Content hints the stream keeps per video track (the channel's sender
  // settings read them): 3 normal screen share, 4 weak flowed, 5 flowed.
  static constexpr int32_t kContentHintNormalScreen = 3;
  static constexpr int32_t kContentHintWeakFlowed = 4;
  static constexpr int32_t kContentHintFlowed = 5;
  // Capacities of the frame queue of the capturer form.
  static constexpr uint64_t kFrameQueueCapacity = 64;
  static constexpr uint64_t kFrameQueueCapacityMf = 5;
  // Buffers the stream keeps for copies of captured frames.
  static constexpr size_t kCopyPoolSize = 8;

  // ---- Creation (SDK thread, inline there; empty when it does not run) -------
  // 1: around an existing media stream with the given source kinds; the
  // stream id is the media stream's; the parameters are copied.
  static std::shared_ptr<LocalStreamImpl> Create(const CustomizedStreamParameters& parameters,
                                                 rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                                 StreamSourceInfo source,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  // 2: a camera opened from the parameters (only an id the capture layer
  // enumerates); `error_code` 0, 1104 or 1102.
  static std::shared_ptr<LocalStreamImpl> Create(const CameraStreamParameters& parameters,
                                                 int32_t& error_code,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  // 3: around the application's video source; `error_code` is set to 0.
  static std::shared_ptr<LocalStreamImpl> Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                 webrtc::VideoTrackSourceInterface* video_source,
                                                 int32_t& error_code,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  // 4: fed by a frame generator (taken over only when video is asked for).
  static std::shared_ptr<LocalStreamImpl> Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                 std::unique_ptr<FrameGenerator> frame_generator,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  // 5: fed by the application's encoder with encoded frames.
  static std::shared_ptr<LocalStreamImpl> Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                 ExternalVideoEncoder* encoder,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  // 6: a screen (capture_type 1) or a window, chosen through the observer.
  static std::shared_ptr<LocalStreamImpl> Create(std::shared_ptr<DesktopStreamParameters> parameters,
                                                 std::unique_ptr<WindowCaptureObserver> observer,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  // 7: around an engine capturer (not owned; may be null without video).
  static std::shared_ptr<LocalStreamImpl> Create(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                 EngineVideoCapturer* capturer,
                                                 std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                 std::shared_ptr<ConfigHolder> config_holder);
  // 8: adapting a video source that reports a capture type (not owned).
  static std::shared_ptr<LocalStreamImpl> CreateOverVideoSource(std::shared_ptr<CustomizedStreamParameters> parameters,
                                                                EngineVideoCapturer* video_source,
                                                                std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                                std::shared_ptr<ConfigHolder> config_holder);
  ~LocalStreamImpl() override;
  LocalStreamImpl(const LocalStreamImpl&) = delete;
  LocalStreamImpl& operator=(const LocalStreamImpl&) = delete;

  // ---- LocalStream ----------------------------------------------------------------
  std::shared_ptr<CustomizedStreamParameters> LocalCustomizedParameters() const override;
  std::shared_ptr<DesktopStreamParameters> LocalDesktopParameters() const override;
  int32_t GetAudioLevel() override;
  void Close() override;
  // Screen streams only: content hint 5, 4 or 3 on every video track (the
  // engine gets kFluid for 4 and 5, kDetailed for 3), the capturer's flowed
  // byte (not in the weak mode), then the output format.
  void ScreencastSwitchToFlowedMode(int32_t width, int32_t height, int32_t fps) override;
  void ScreencastSwitchToWeakFlowedMode(int32_t width, int32_t height, int32_t fps) override;
  void ScreencastRestoreToNormalMode(int32_t width, int32_t height, int32_t fps) override;
  void EnableAudioAutoMix(bool enable) override;
  bool IsAudioAutoMix() const override;
  // The sources this stream made deliver at most width x height at fps (0:
  // the frame rate is kept). Sizes not above 0 or a negative fps are
  // refused with an error line.
  void UpdateVideoOutputFormat(int32_t width, int32_t height, int32_t fps) override;
  void SetVideoResolutionAdaptMode(int32_t mode) override;
  int32_t DegradationPreference() const override;
  void SetDegradationPreference(int32_t preference) override;

  // ---- VideoCaptureFrameObserver -----------------------------------------------------
  // Validates the bytes, the size and the holder first (a malformed frame is
  // dropped with an error line), then appends to the frame queue (dropping
  // when full, never waiting) and hands a frame to the adapted capturer.
  void OnFrame(const VideoCaptureFrame& frame) override;
  bool UseNativeFrameBufferPipeline() override;
  int32_t GetCaptureFrameRate() override;
  void OnNativeFrame(const webrtc::VideoFrame& frame, int32_t unscaled_width, int32_t unscaled_height) override;

  // ---- Capture state read by the channels and the tests ---------------------------
  // The content hint kept for the track (0 when none).
  int32_t ContentHint(const std::string& track_id) const;
  std::shared_ptr<CaptureFrameQueue> frame_queue() const;
  std::shared_ptr<AdaptedCapturer> adapted_capturer() const;
  // SDK thread.
  EngineVideoCapturer* screen_capturer() const { return screen_capturer_; }
  const StreamMediaConstraints* constraints() const { return constraints_.get(); }
  // SDK thread: marks a sink of this stream's own video sources as a preview
  // sink (it gets frames at their captured size; see VideoCapturerBase).
  void MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview);

 private:
  // The forms without a media stream of their own: a new stream on the SDK
  // thread (inline there) that `fill` builds; empty without a factory, when
  // `fill` refuses, or when the SDK thread does not run.
  static std::shared_ptr<LocalStreamImpl> BuildNew(std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                   std::shared_ptr<ConfigHolder> config_holder,
                                                   const std::function<bool(LocalStreamImpl&)>& fill);
  // Common start: a core (the given one or a new plain one), empty
  // constraints, the SDK-thread check and the constructor's log line.
  LocalStreamImpl(std::shared_ptr<StreamBase> core,
                  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                  std::shared_ptr<ConfigHolder> config_holder);

  // Construction steps (SDK thread); false or a code refuses the stream.
  std::string CreateLabel(int32_t kind);
  bool StartMediaStream();
  bool AddAudioTrack();
  rtc::scoped_refptr<webrtc::VideoTrackInterface> AddVideoTrack(
      rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> source);
  bool NegotiateFormat(VideoCapturerBase& capturer, int32_t width, int32_t height, int32_t fps);
  rtc::scoped_refptr<webrtc::VideoTrackInterface> AddCapturerTrack(std::unique_ptr<VideoCapturerBase> capturer,
                                                                   bool negotiate,
                                                                   int32_t width,
                                                                   int32_t height,
                                                                   int32_t fps);
  void FinishMediaStream();
  void RegisterLevelSink();
  void UnregisterLevelSink();
  bool CheckVideoSize(int32_t width, int32_t height, int32_t fps);
  bool CheckCapturerParameters(const std::shared_ptr<CustomizedStreamParameters>& parameters, const void* capturer);
  bool InitAdapted(AdaptedCapturer& adapted, const CustomizedStreamParameters& parameters);
  int32_t BuildCamera(const CameraStreamParameters& parameters);
  bool BuildFromGenerator(std::shared_ptr<CustomizedStreamParameters> parameters,
                          std::unique_ptr<FrameGenerator>& generator);
  bool BuildFromEngineCapturer(std::shared_ptr<CustomizedStreamParameters> parameters, EngineVideoCapturer* capturer);
  bool BuildOverVideoSource(std::shared_ptr<CustomizedStreamParameters> parameters, EngineVideoCapturer* video_source);

  // Capture control steps (SDK thread).
  void ScreencastFlowed(bool flowed, bool weak);
  void UpdateStreamCapability(int32_t width, int32_t height, int32_t fps);
  void RequestOutputFormat(webrtc::MediaStreamInterface& media_stream, int32_t width, int32_t height, int32_t fps);
  void SetContentHint(webrtc::VideoTrackInterface& track, int32_t hint);
  static void RemoveAllTracks(webrtc::MediaStreamInterface& media_stream);
  // Capture thread: the buffer a captured frame is delivered with; null
  // (after an error line) for a malformed frame.
  rtc::scoped_refptr<webrtc::VideoFrameBuffer> CapturedBuffer(const VideoCaptureFrame& frame);

  // Read and written on the SDK thread (the capture thread reads the frame
  // rates). The media-stream form keeps a copy of the customized parameters
  // and no desktop parameters.
  std::shared_ptr<CustomizedStreamParameters> customized_parameters_;
  std::shared_ptr<DesktopStreamParameters> desktop_parameters_;
  const std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  const std::shared_ptr<ConfigHolder> config_holder_;
  MvxConfigPtr config_;
  mutable std::mutex mutex_;
  int32_t degradation_preference_ = -1;  // guarded by mutex_
  std::atomic<bool> audio_auto_mix_{false};

  // SDK thread.
  std::unique_ptr<StreamMediaConstraints> constraints_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> building_;  // during construction only
  std::vector<std::string> labels_;                             // released at destruction
  std::vector<CapturerVideoSource> own_sources_;                // the video sources it made
  EngineVideoCapturer* screen_capturer_ = nullptr;              // not owned
  std::shared_ptr<AudioLevelSink> audio_level_sink_;
  std::shared_ptr<AudioCaptureStage> level_stage_;  // where the sink is registered

  // The capture side's view, read on the capture thread.
  mutable std::mutex capture_mutex_;
  std::shared_ptr<CaptureFrameQueue> frame_queue_;       // guarded by capture_mutex_
  std::shared_ptr<AdaptedCapturer> adapted_capturer_;    // guarded by capture_mutex_
  std::map<std::string, int32_t> content_hints_;         // guarded by capture_mutex_
  std::mutex pool_mutex_;
  // Reused copies of captured frames: the copy then costs no page faults.
  webrtc::VideoFrameBufferPool buffer_pool_{false, kCopyPoolSize};  // guarded by pool_mutex_
};

}  // namespace zuv::base
