// The SDK's stream interfaces: Stream (what every stream can do), LocalStream
// (a stream captured here) and RemoteStream (a stream of another
// participant), with the records they carry, the observer interface of
// their events (StreamObserver) and the interface video capturers feed
// (VideoCaptureFrameObserver). LocalStreamImpl and RemoteStreamImpl
// (stream_impl.h, local_stream_impl.h) implement them over one StreamBase
// core each; streams are always held by shared pointer.
//
// Threads: the field accessors may be called from any thread. Operations
// that touch media (track enabling, renderers, sinks, snapshots, observers)
// move their work to the SDK thread "zuv-sdk-main" themselves. The Trigger*
// operations run on the SDK thread only (a call elsewhere fails the check
// "sdk_thread::IsCurrent()"); observers are called on the application-observer
// queue "zuv-sdk-app-observer-queue", never on the SDK thread.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_frame_buffer.h"
#include "sdk/base/capture/video_capture_frame.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/video_frame.h"
#include "sdk/base/streams/conference_info.h"
#include "sdk/base/streams/video_render_target.h"

namespace zuv::base {

class FrameCallbackSink;

// Audio kind first, video kind second: 1 microphone / camera, 2 screen
// share ("screen-cast"), 3 file ("raw-file", "encoded-file"), 4 mixed
// ("mcu"), 5 unset.
using StreamSourceInfo = std::pair<int32_t, int32_t>;
inline constexpr int32_t kStreamSourceUnset = 5;

// A stream's attributes; the key "mirror" ("1" / "0") is read by the render
// settings.
using StreamAttributes = std::unordered_map<std::string, std::string>;

// Kinds of the first-packet events and of SetTrackStatus: 1 audio, 2 video.
inline constexpr int32_t kFirstPacketKindAudio = 1;
inline constexpr int32_t kFirstPacketKindVideo = 2;
inline constexpr int32_t kTrackAudio = 1;
inline constexpr int32_t kTrackVideo = 2;

// Codec numbers of unknown names.
inline constexpr int32_t kAudioCodecUnknown = 10;
inline constexpr int32_t kVideoCodecUnknown = 6;

struct AudioCodecSpec {
  int32_t codec = kAudioCodecUnknown;
  uint64_t channel_count = 0;
  uint64_t clock_rate = 0;
  bool operator==(const AudioCodecSpec&) const = default;
};

struct VideoCodecSpec {
  int32_t codec = kVideoCodecUnknown;
  std::string profile;
  bool operator==(const VideoCodecSpec&) const = default;
};

struct VideoResolution {
  uint64_t width = 0;
  uint64_t height = 0;
  bool operator==(const VideoResolution&) const = default;
};

// What the publisher sends ("format" and "parameters" of the stream record).
struct PublishedMediaSettings {
  AudioCodecSpec audio;
  VideoCodecSpec video;
  VideoResolution resolution;
  double frame_rate = 0;
  uint64_t bitrate = 0;
  uint64_t keyframe_interval = 0;
  bool operator==(const PublishedMediaSettings&) const = default;
};

// What a subscriber may ask for (the stream record's "optional").
struct SubscribableMediaOptions {
  std::vector<AudioCodecSpec> audio_codecs;
  std::vector<VideoCodecSpec> video_codecs;
  std::vector<VideoResolution> resolutions;
  std::vector<double> frame_rates;
  std::vector<double> bitrate_multipliers;
  std::vector<uint64_t> keyframe_intervals;
  // "highestResolutionLevel"; -1 when the record has none.
  int32_t highest_resolution_level = -1;
  bool operator==(const SubscribableMediaOptions&) const = default;
};

using StreamCapabilities = SubscribableMediaOptions;
using StreamPublishSettings = PublishedMediaSettings;

// One SSRC-group entry of a remote stream, stored and returned unchanged.
struct StreamSsrcGroup {
  uint32_t ssrc = 0;
  uint32_t group_ssrc = 0;
  uint32_t semantics = 0;
  bool operator==(const StreamSsrcGroup&) const = default;
};

// Snapshot request: format 1 I420, 2 YV12, 3 BGRA (others fail with 3008);
// `mirror` asks for a mirrored picture.
struct SnapshotOptions {
  int32_t format = 2;
  bool mirror = false;
};
using SnapshotSuccessCallback = std::function<void(std::shared_ptr<VideoFrame>)>;
using SnapshotFailureCallback = std::function<void(std::shared_ptr<Exception>)>;

// A native window (an X11 window id) and an engine view handle.
using NativeWindow = uintptr_t;
using RenderView = void*;

// What a window renderer draws with from its first frame on: the window
// form's attach takes the view's settings with it, so that no frame of a
// running source is drawn before them (in mode 1 on black bars).
struct WindowRenderSettings {
  bool mirror = false;
  // As SetRenderMode(window, mode) takes it; none: the renderer's mode 1.
  std::optional<int32_t> render_mode;
  // Red, green, blue around the picture; none: black.
  std::optional<std::array<uint8_t, 3>> background_color;
  bool operator==(const WindowRenderSettings&) const = default;
};

// What a stream tells its observers. Every operation has an empty body, so
// an observer overrides only what it needs. Called on the application-observer
// queue; streams hold observers by weak reference.
class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual void OnStreamEnded() {}
  virtual void OnStreamUpdated() {}
  // `kind` 1 audio, 2 video; `status` "active" or "inactive".
  virtual void OnStreamMuteOrUnmute(std::string stream_id, int32_t kind, std::string status) {}
  // Raised by the stream's video renderers: `view` is the renderer's view
  // identity (the target's address).
  virtual void OnFirstVideoFrameRendered(int64_t view, int32_t width, int32_t height) {}
  // Render statistics of the last period (the engine's stream observer).
  virtual void OnRenderStatsReport(int64_t duration_ms, int32_t frames, int32_t width, int32_t height) {}
  virtual void OnRenderBlockChanged(int64_t view, bool blocked) {}
  virtual void OnStreamSourceMirrorChanged(bool mirror) {}
  virtual void OnRenderedVideoSizeChanged(int32_t width, int32_t height, int32_t previous_width,
                                          int32_t previous_height) {}
  // A rendered planar frame (the engine's stream observer keeps statistics
  // of them); `frame_id` is the same for the same frame drawn again.
  virtual void OnFrameRendered(const uint8_t* y, const uint8_t* u, const uint8_t* v, int32_t stride_y,
                               int32_t stride_u, int32_t stride_v, int32_t width, int32_t height, bool frame_flag,
                               int32_t attribute, uintptr_t frame_id) {}
  // The encoder of the published stream now produces width x height.
  virtual void OnStreamEncVideoResolutionChange(std::string stream_id, int32_t width, int32_t height) {}
  // `kind` 1 audio, 2 video.
  virtual void OnFirstPacketSent(int32_t kind) {}
  virtual void OnFirstPacketReceived(int32_t kind) {}
  virtual void OnFirstRtpVideoFrameReceived() {}
  virtual void OnRenderRectChanged(int32_t left, int32_t top, int32_t right, int32_t bottom) {}
  // Mixed streams only.
  virtual void OnVideoLayoutChanged() {}
  virtual void OnActiveAudioInputChange(std::vector<std::string> stream_ids) {}
};
using RemoteMixedStreamObserver = StreamObserver;

// The interface of every stream. Id, Source and MediaStream are what every
// stream must answer; the other operations have empty defaults so that a
// stream that carries no media (a test stand-in) overrides only what it has.
class Stream {
 public:
  virtual ~Stream() = default;
  // Counted reference to the attached media stream; null when none.
  virtual rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const = 0;
  virtual std::string Id() const = 0;
  // Track enabling: every audio or video track of the media stream, through
  // the SDK thread (the caller waits). No observer hears of it.
  virtual void DisableAudio() {}
  virtual void DisableVideo() {}
  virtual void EnableAudio() {}
  virtual void EnableVideo() {}
  // The renderer is not owned: the caller keeps it alive until it is
  // detached.
  virtual void AttachVideoRenderer(VideoFrameRenderer* renderer) {}
  virtual void AttachVideoRenderer(VideoFrameRenderer* renderer, bool mirror) {}
  virtual StreamAttributes Attributes() const { return {}; }
  virtual StreamSourceInfo Source() const = 0;
  // View forms of the render settings.
  virtual void SetTransform(RenderView view, float a, float b, float c, float d, float e) {}
  virtual void SetRenderMirror(RenderView view, bool mirror) {}
  virtual void SetRenderMode(RenderView view, int32_t mode) {}
  virtual void ClearRenderContent(RenderView view) {}
  virtual void SetRenderRotation(RenderView view, int32_t rotation) {}
  // RGBA pixels, 4 bytes a pixel.
  virtual void SetWatermark(RenderView view, const uint8_t* rgba, uint64_t width, uint64_t height) {}
  // Three bytes red, green, blue.
  virtual void SetBackgroundColor(RenderView view, const uint8_t* rgb) {}
  // Window forms.
  virtual void AttachVideoRenderer(NativeWindow window, bool mirror) {}
  // The window goes on the track with `settings` already in its renderer.
  // A stream that knows only the plain form attaches with the mirror.
  virtual void AttachVideoRenderer(NativeWindow window, const WindowRenderSettings& settings) {
    AttachVideoRenderer(window, settings.mirror);
  }
  virtual void DetachVideoRenderer(NativeWindow window) {}
  virtual void SetRenderMirror(NativeWindow window, bool mirror) {}
  virtual void SetRenderMode(NativeWindow window, int32_t mode) {}
  virtual void DetachVideoRenderer(VideoFrameRenderer* renderer) {}
  virtual void DetachAllVideoRenderer() {}
  virtual void ClearRenderCache() {}
  // Stores "mirror" = "1"/"0" in the attributes; `override_mirror` applies
  // to local capture streams only.
  virtual void SetStreamMirror(bool mirror, bool override_mirror) {}
  virtual void AddObserver(std::weak_ptr<StreamObserver> observer) {}
  virtual void RemoveObserver(std::weak_ptr<StreamObserver> observer) {}
  // Exactly one callback, on the application-observer queue.
  virtual void TakeSnapshot(SnapshotOptions options,
                            SnapshotSuccessCallback on_success,
                            SnapshotFailureCallback on_failure) {}
  virtual void AddVideoSink(FrameCallbackSink* sink) {}
  virtual void RemoveVideoSink(FrameCallbackSink* sink) {}
  virtual void SetAttributes(const StreamAttributes& attributes) {}

  // ---- Events raised by the conference clients and the media layers ----------
  // SDK thread only. Each tells every observer of the stream, one task per
  // observer on the application-observer queue.
  virtual void TriggerOnStreamEnded() {}
  virtual void TriggerOnStreamUpdated() {}
  virtual void TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status) {}
  virtual void TriggerOnStreamEncVideoResolutionChange(const std::string& stream_id, int32_t width, int32_t height) {}
  virtual void TriggerOnStreamFirstPacketReceived(int32_t kind) {}
  virtual void TriggerOnStreamFirstPacketSent(int32_t kind) {}
  virtual void TriggerOnStreamFirstVideoFrameReceived() {}
};

struct CustomizedStreamParameters;
struct DesktopStreamParameters;

// What video capturers feed (frames of the capture path, whose holder may
// carry an engine buffer). Called on the capturer's thread.
class VideoCaptureFrameObserver {
 public:
  virtual ~VideoCaptureFrameObserver() = default;
  virtual void OnFrame(const VideoCaptureFrame& frame) = 0;
  virtual bool UseNativeFrameBufferPipeline() = 0;
  // The frame rate of the source's parameters, -1 when none.
  virtual int32_t GetCaptureFrameRate() = 0;
  virtual void OnNativeFrame(const webrtc::VideoFrame& frame, int32_t unscaled_width, int32_t unscaled_height) = 0;
  virtual int32_t Reserved() { return 0; }
};

// A stream captured here and published.
class LocalStream : public Stream {
 public:
  // Read on the SDK thread; empty when the stream has none or the SDK thread
  // does not run.
  virtual std::shared_ptr<CustomizedStreamParameters> LocalCustomizedParameters() const { return nullptr; }
  virtual std::shared_ptr<DesktopStreamParameters> LocalDesktopParameters() const { return nullptr; }
  // 0..100, the latest captured block's level, reset by the read.
  virtual int32_t GetAudioLevel() { return 0; }
  // SDK thread: detaches every renderer and removes every track.
  virtual void Close() {}
  virtual void ScreencastSwitchToFlowedMode(int32_t width, int32_t height, int32_t fps) {}
  virtual void ScreencastSwitchToWeakFlowedMode(int32_t width, int32_t height, int32_t fps) {}
  virtual void ScreencastRestoreToNormalMode(int32_t width, int32_t height, int32_t fps) {}
  virtual void EnableAudioAutoMix(bool enable) {}
  virtual bool IsAudioAutoMix() const { return false; }
  virtual void UpdateVideoOutputFormat(int32_t width, int32_t height, int32_t fps) {}
  virtual void SetVideoResolutionAdaptMode(int32_t mode) {}
  // Kept on the stream and applied by the channel that publishes it; -1
  // (none) at start.
  virtual int32_t DegradationPreference() const = 0;
  virtual void SetDegradationPreference(int32_t preference) = 0;
};

// A stream of another participant: the conference client's record of it
// and, once subscribed, the media stream its peer connection receives.
// Plain field accessors: getters return copies, setters replace the field.
class RemoteStream : public Stream, public zuv::conference::VersionedRemoteStream {
 public:
  std::string Id() const override = 0;
  // The publishing participant ("mcu" or "mcu_live" for mixed streams).
  virtual std::string OwnerId() const = 0;
  virtual std::string UserId() const = 0;
  // 0 camera, 1 screen share, 2 file, 3 other (3 for mixed streams).
  virtual int32_t SourceKind() const { return 3; }
  virtual void SetUserId(const std::string& user_id) = 0;
  virtual void SetAudioTrackId(const std::string& id) {}
  virtual std::string AudioTrackId() const { return {}; }
  virtual void SetVideoTrackId(const std::string& id) {}
  virtual std::string VideoTrackId() const { return {}; }
  virtual void SetMsid(const std::string& msid) {}
  virtual std::string Msid() const { return {}; }
  // Kind 1 audio, 2 video; any other kind changes nothing.
  virtual void SetTrackStatus(int32_t kind, const std::string& status) = 0;
  virtual void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) = 0;
  virtual void SetSsrcGroups(const std::vector<StreamSsrcGroup>& audio, const std::vector<StreamSsrcGroup>& video) {}
  virtual std::vector<StreamSsrcGroup> AudioSsrcGroups() const { return {}; }
  virtual std::vector<StreamSsrcGroup> VideoSsrcGroups() const { return {}; }
  virtual bool HasAudioSsrc(uint32_t ssrc) const { return false; }
  virtual bool HasVideoSsrc(uint32_t ssrc) const { return false; }
  virtual std::string AudioStatus() const = 0;
  virtual std::string VideoStatus() const = 0;
  virtual SubscribableMediaOptions Capabilities() const = 0;
  virtual void SetCapabilities(const SubscribableMediaOptions& capabilities) = 0;
  virtual PublishedMediaSettings Settings() const = 0;
  virtual void SetSettings(const PublishedMediaSettings& settings) = 0;
  // The video part of the capabilities the stream was announced with.
  virtual SubscribableMediaOptions InitialVideoCapabilities() const { return {}; }
  virtual void Reserved() {}

  // ---- Fields beyond the record's table -----------------------------------------
  virtual void SetAudioSourceInfo(int32_t kind) = 0;
  virtual void SetVideoSourceInfo(int32_t kind) = 0;
  virtual std::vector<uint32_t> AudioSsrcs() const = 0;
  virtual std::vector<uint32_t> VideoSsrcs() const = 0;
  // Labels of the received tracks (id + "-" + track id; empty without one).
  virtual void SetAudioTrackLabel(const std::string& label) {}
  virtual std::string AudioTrackLabel() const { return {}; }
  virtual void SetVideoTrackLabel(const std::string& label) {}
  virtual std::string VideoTrackLabel() const { return {}; }
  virtual bool HasAudio() const = 0;
  virtual bool HasVideo() const = 0;
  virtual void SetHasAudio(bool has_audio) = 0;
  virtual void SetHasVideo(bool has_video) = 0;
};

}  // namespace zuv::base
