// The SDK's stream objects: StreamBase, the core every stream holds (id,
// source kinds, attributes, the attached WebRTC media stream, observers and
// their events, track enabling, sinks, renderers, render settings and
// snapshots); and RemoteStreamImpl, a stream of another participant as the
// conference client records it and as a subscription's peer connection
// delivers its media. LocalStreamImpl (a stream captured here) is in
// local_stream_impl.h.
//
// Threads:
// - Field accessors (ids, kinds, attributes, the mirror override, the remote
//   stream's record, the media stream pointer) may be called from any thread;
//   each object guards its fields with its own mutex.
// - The observer list, the media stream's tracks, sinks and renderers belong
//   to the SDK thread "zuv-sdk-main". AddObserver, RemoveObserver and the
//   track enabling operations run their change there synchronously
//   (SdkThread::Invoke: nothing happens when it does not run). Every Trigger*
//   and AttachMediaStream run there only (a call elsewhere fails the check
//   "sdk_thread::IsCurrent()"). Observers are called on the
//   application-observer queue "zuv-sdk-app-observer-queue", one task per
//   observer and event, in raising order; an observer gone by then is skipped.
// - Destruction releases what the core put on its tracks on the SDK thread:
//   in place there; waiting for it from an application thread; posted
//   (after stopping the renderer adapters at once) from an engine thread,
//   which must never wait for the SDK thread; and on the destroying thread,
//   through the track proxies, when the SDK thread does not run.
#pragma once

#include <stdint.h>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/scoped_refptr.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/mirror_video_sink.h"
#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/base/streams/stream.h"
#include "sdk/base/streams/video_render_target.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::base {

class ConfigHolder;
class PeerConnectionDependencyFactory;
class VideoRenderLinux;
class WebrtcVideoRendererImpl;

// The core of a stream. Always owned by a shared pointer (posted work holds
// weak references to it); never copied.
class StreamBase : public std::enable_shared_from_this<StreamBase> {
 public:
  // A remote stream's core, or the core of a local stream that builds its
  // own media stream.
  explicit StreamBase(std::shared_ptr<PeerConnectionDependencyFactory> pc_factory = nullptr,
                      std::shared_ptr<ConfigHolder> config_holder = nullptr);
  explicit StreamBase(std::string id,
                      std::shared_ptr<PeerConnectionDependencyFactory> pc_factory = nullptr,
                      std::shared_ptr<ConfigHolder> config_holder = nullptr);
  // SDK thread: attaches `media_stream` (not a screen share, not a local
  // capture) and takes `source`.
  StreamBase(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
             StreamSourceInfo source,
             std::shared_ptr<PeerConnectionDependencyFactory> pc_factory = nullptr,
             std::shared_ptr<ConfigHolder> config_holder = nullptr);
  virtual ~StreamBase();
  StreamBase(const StreamBase&) = delete;
  StreamBase& operator=(const StreamBase&) = delete;

  // ---- Fields -----------------------------------------------------------------
  std::string Id() const;
  StreamSourceInfo Source() const;
  // A counted reference; null when none is attached.
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const;
  // Any thread; the conference client calls it while it builds the stream.
  void SetId(const std::string& id);
  void SetAudioSourceInfo(int32_t kind);
  void SetVideoSourceInfo(int32_t kind);
  StreamAttributes Attributes() const;
  void SetAttributes(const StreamAttributes& attributes);
  bool ended() const;
  bool is_screen_share_remote() const;
  bool is_local_capture() const;
  bool async_render_api() const { return async_render_api_; }
  const std::shared_ptr<PeerConnectionDependencyFactory>& pc_factory() const { return pc_factory_; }
  const std::shared_ptr<vela::media::MvxConfig>& config() const { return config_; }

  // SDK thread. Replaces (and detaches) an earlier media stream; a null one
  // changes nothing.
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                         bool is_screen_share_remote,
                         bool is_local_capture);

  // ---- Observers and events ----------------------------------------------------
  // Any thread; the change runs on the SDK thread (nothing when it does not
  // run). An observer is held at most once; expired entries never match.
  void AddObserver(std::weak_ptr<StreamObserver> observer);
  void RemoveObserver(std::weak_ptr<StreamObserver> observer);
  // SDK thread. Each posts one task per registered observer; entries whose
  // observer is gone are dropped from the list.
  void TriggerOnStreamEnded();
  void TriggerOnStreamUpdated();
  void TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status);
  void TriggerOnStreamEncVideoResolutionChange(const std::string& stream_id, int32_t width, int32_t height);
  void TriggerOnStreamFirstPacketSent(int32_t kind);
  void TriggerOnStreamFirstPacketReceived(int32_t kind);
  void TriggerOnStreamFirstVideoFrameReceived();
  void TriggerOnStreamSourceMirrorChanged(bool mirror);
  // SDK thread: `event` runs once per observer on the application queue with
  // that observer's weak reference (it locks the reference itself). An empty
  // function is ignored.
  using StreamEvent = std::function<void(const std::weak_ptr<StreamObserver>&)>;
  void TriggerStreamEvent(StreamEvent event);
  // SDK thread: the observer list, in order (renderers register the live
  // ones; entries whose observer is gone are pruned at the next event).
  std::vector<std::weak_ptr<StreamObserver>> Observers() const;

  // ---- Track enabling ------------------------------------------------------------
  // Any thread, through the SDK thread (the caller waits).
  void DisableAudio();
  void DisableVideo();
  void EnableAudio();
  void EnableVideo();
  // SDK thread: every audio / video track of the media stream.
  void SetAudioTracksEnabled(bool enabled);
  void SetVideoTracksEnabled(bool enabled);

  // ---- rendering: begin
  // Sinks, renderers, render settings and snapshots; any thread unless
  // noted. With "enableAsyncRenderApi" (async_render_api()) the sink,
  // renderer, view-form and stream-mirror operations run at once on the SDK
  // thread and are posted there from other threads; without it the caller
  // waits for them. Window-form operations and ClearRenderCache are always
  // posted. Every step holds the core weakly and does nothing once it is
  // gone. Sinks and renderers go on the first video track; the core records
  // which sink sits on which track and only ever removes a sink from a track
  // it put it on (the engine's tracks end the process otherwise).
  void AddVideoSink(FrameCallbackSink* sink);
  void RemoveVideoSink(FrameCallbackSink* sink);
  // A renderer or sink attached while there is no video track (a remote
  // stream's track may come after "subscribed") is kept and goes on the
  // first video track that arrives: with a media stream attached later, or
  // joining the attached one.
  // After a new media stream was attached: renderers, windows, the cache and
  // the listed sinks move to its first video track (nothing stays behind).
  void ReAttachAllVideoSinks();
  void AttachVideoRenderer(VideoFrameRenderer* renderer, bool mirror);
  void AttachVideoRenderer(NativeWindow window, bool mirror);
  // The window's renderer takes `settings` (mode mapped as the window form
  // of SetRenderMode maps it) before it goes on the track.
  void AttachVideoRenderer(NativeWindow window, const WindowRenderSettings& settings);
  void DetachVideoRenderer(VideoFrameRenderer* renderer);
  void DetachVideoRenderer(NativeWindow window);
  void DetachAllVideoRenderer();
  void ReAttachAllVideoRenderer();
  // View forms: stored (mode, rotation, colour) or only logged; mirror,
  // mode and colour also reach the window renderers attached for the same
  // handle, and ClearRenderContent blanks their picture once (black, the
  // next frame draws again).
  void SetTransform(RenderView view, float a, float b, float c, float d, float e);
  void SetRenderMirror(RenderView view, bool mirror);
  void SetRenderMode(RenderView view, int32_t mode);
  void ClearRenderContent(RenderView view);
  void SetRenderRotation(RenderView view, int32_t rotation);
  void SetWatermark(RenderView view, const uint8_t* rgba, uint64_t width, uint64_t height);
  void SetBackgroundColor(RenderView view, const uint8_t* rgb);
  // Window forms: the first window renderer attached for `window`. Modes
  // 0 and 1 pass, any other becomes 2.
  void SetRenderMirror(NativeWindow window, bool mirror);
  void SetRenderMode(NativeWindow window, int32_t mode);
  void ClearRenderCache();
  // Writes "mirror" and the override at once; the step announces a changed
  // effective mirror to the observers once and passes it to every listed
  // sink each time.
  void SetStreamMirror(bool mirror, bool override_mirror);
  // The stream's video is muted at its source (a remote stream the server
  // paused): no frame comes, so the window renderers show black instead of
  // their last picture until it is unmuted. Stored on the SDK thread (a
  // window attached later starts muted) and passed to every window
  // renderer; follows the dispatch rule.
  void SetVideoMuted(bool muted);
  // One outcome on the application-observer queue: the image, or 3007 (no
  // media stream, no video track) or 3008 (conversion failed, or no frame
  // within snapshot_timeout_ms()). The caller waits for the attach step.
  void TakeSnapshot(SnapshotOptions options, SnapshotSuccessCallback on_success, SnapshotFailureCallback on_failure);
  // The second argument of the last SetStreamMirror. Any thread.
  bool mirror_override() const;
  // True when "mirror" is "1" and not both a local capture and the override.
  bool EffectiveSourceMirror() const;
  // SDK thread: what the steps left in place (for tests and diagnostics).
  size_t renderer_count() const { return renderers_.size(); }
  size_t window_renderer_count() const { return window_renderers_.size(); }
  size_t video_sink_count() const { return video_sinks_.size(); }
  // Renderers and sinks kept for a video track that is not there yet.
  size_t waiting_count() const {
    return waiting_renderers_.size() + waiting_windows_.size() + waiting_sinks_.size();
  }
  int32_t render_mode() const { return render_mode_; }
  int32_t render_rotation() const { return render_rotation_; }
  std::array<uint8_t, 3> background_color() const { return background_color_; }
  bool video_muted() const { return video_muted_; }

  // Local streams: marks `sink` as a preview sink on the track's source when
  // that source is one the stream made (false: it is not). The preview rule
  // ("local_preview_upgrade_20230307", local tracks) uses it.
  using PreviewMarker = std::function<
      bool(webrtc::VideoTrackInterface& track, rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview)>;
  void SetPreviewMarker(PreviewMarker marker);

  // Snapshot failure types: no media stream or no video track; conversion
  // failed or no frame in time (SnapshotSink::kSnapshotError).
  static constexpr int32_t kSnapshotNotFound = 3007;
  static constexpr int32_t kSnapshotFailed = 3008;
  // How long a snapshot waits for a frame (5000 ms); tests shorten it.
  static constexpr int kSnapshotTimeoutMs = 5000;
  static void SetSnapshotTimeoutMs(int timeout_ms);
  static int snapshot_timeout_ms();

  // A sink the core put on a track.
  struct SinkAttachment {
    rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    rtc::VideoSinkInterface<webrtc::VideoFrame>* sink = nullptr;
  };
  // SDK thread or destruction: moves the record out (the sinks stay listed).
  std::vector<SinkAttachment> TakeSinkAttachments();
  // RemoveSink of exactly the recorded pairs; any thread (the tracks are
  // proxies).
  static void RemoveSinkAttachments(const std::vector<SinkAttachment>& placed);

 private:
  using RenderStep = std::function<void(StreamBase&)>;
  // The async_render_api rule; PostRenderStep always posts. A dispatched
  // step may run ahead of work posted before it (an Invoke may be served
  // ahead of the thread's posted queue, and runs in place on the SDK thread),
  // so it first runs the posted render steps still pending: the steps keep
  // call order.
  void DispatchRenderStep(const rtc::Location& location, RenderStep step);
  void PostRenderStep(const rtc::Location& location, RenderStep step);
  // SDK thread: runs the pending posted render steps up to `serial`, in
  // posting order.
  void RunPostedRenderSteps(uint64_t serial);
  // SDK thread. The first video track, or null after the error line that
  // fits (no media stream / no video track); warns about several tracks.
  rtc::scoped_refptr<webrtc::VideoTrackInterface> FirstVideoTrack(const char* no_stream_error,
                                                                  const char* no_track_error,
                                                                  const char* several_warning,
                                                                  bool with_id);
  webrtc::VideoTrackVector VideoTracks() const;
  // SDK thread: AddOrUpdateSink on `track` (taking the sink off any other
  // track first), with the preview mark when `preview_rule` applies.
  void PutSinkOn(webrtc::VideoTrackInterface* track, rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview_rule);
  void TakeSinkOff(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink);
  bool PreviewRuleHolds(webrtc::VideoTrackInterface& track) const;
  std::shared_ptr<WebrtcVideoRendererImpl> MakeRendererAdapter(VideoFrameRenderer* renderer, bool mirror);
  void AttachRendererStep(std::shared_ptr<WebrtcVideoRendererImpl> adapter, VideoFrameRenderer* renderer, bool mirror);
  void DetachRendererStep(VideoFrameRenderer* renderer);
  void DetachAllStep();
  void ReAttachRenderersStep();
  void AttachWindowStep(NativeWindow window, const WindowRenderSettings& settings);
  // SDK thread: everything a new window renderer draws with, before its
  // first frame.
  void ApplyWindowSettings(VideoRenderLinux& renderer, const WindowRenderSettings& settings) const;
  void DetachWindowStep(NativeWindow window);
  void AddVideoSinkStep(const std::shared_ptr<MirrorVideoSink>& sink);
  void RemoveVideoSinkStep(const std::shared_ptr<MirrorVideoSink>& sink);
  // SDK thread: the waiting renderers and sinks go on the first video track
  // once there is one (a remote stream's track may join its media stream
  // after the application attached them); nothing when there is none yet.
  void PlaceWaitingStep();
  // An observer of the attached media stream that runs PlaceWaitingStep on
  // the SDK thread whenever its tracks change; null while the core is not
  // yet owned by a shared pointer (in a constructor).
  std::shared_ptr<webrtc::ObserverInterface> MakeTrackWatch();
  void StreamMirrorStep(bool mirror);
  void SnapshotStep(SnapshotOptions options, SnapshotSuccessCallback on_success, SnapshotFailureCallback on_failure);

  // Render fields (SDK thread unless noted).
  std::vector<std::shared_ptr<WebrtcVideoRendererImpl>> renderers_;
  std::vector<std::shared_ptr<VideoRenderLinux>> window_renderers_;
  std::vector<std::shared_ptr<MirrorVideoSink>> video_sinks_;
  std::vector<SinkAttachment> sink_attachments_;
  // Attached while the media stream had no video track (or there was no
  // media stream yet): on no track, not counted in the lists above.
  struct WaitingRenderer {
    std::shared_ptr<WebrtcVideoRendererImpl> adapter;  // null without async_render_api
    VideoFrameRenderer* renderer = nullptr;
    bool mirror = false;
  };
  std::vector<WaitingRenderer> waiting_renderers_;
  struct WaitingWindow {
    NativeWindow window;
    WindowRenderSettings settings;
  };
  std::vector<WaitingWindow> waiting_windows_;
  std::vector<std::shared_ptr<MirrorVideoSink>> waiting_sinks_;
  // Registered on media_stream_ (unregistered when it is replaced, and by the
  // destructor's release).
  std::shared_ptr<webrtc::ObserverInterface> track_watch_;
  std::vector<std::weak_ptr<WebrtcVideoRendererImpl>> async_renderers_;  // guarded by renderer_mutex_
  std::shared_ptr<WebrtcVideoRendererImpl> cached_frame_renderer_;
  int32_t render_mode_ = 0;
  int32_t render_rotation_ = 0;
  std::array<uint8_t, 3> background_color_ = {0, 0, 0};
  bool video_muted_ = false;
  VideoRenderTarget null_renderer_;
  std::recursive_mutex renderer_mutex_;
  bool mirror_override_ = false;  // guarded by mutex_
  bool source_mirror_ = false;
  PreviewMarker preview_marker_;  // guarded by mutex_
  std::mutex posted_steps_mutex_;
  uint64_t posted_step_serial_ = 0;                              // guarded by posted_steps_mutex_
  std::deque<std::pair<uint64_t, RenderStep>> posted_steps_;  // guarded by posted_steps_mutex_
  // ---- rendering: end

 public:
  // Everything the core put on its media stream's video tracks, moved out
  // for release by the destructor.
  struct TrackAttachments {
    std::vector<std::shared_ptr<WebrtcVideoRendererImpl>> renderers;
    std::vector<std::shared_ptr<VideoRenderLinux>> window_renderers;
    std::shared_ptr<WebrtcVideoRendererImpl> cached_frame_renderer;
    std::vector<std::shared_ptr<MirrorVideoSink>> sinks;
    // Exactly which sink sits on which track.
    std::vector<SinkAttachment> placed;
  };
  // Destruction only (no other reference exists): moves the lists out and
  // stops every renderer adapter at once, so that no renderer is called
  // after this returns.
  TrackAttachments TakeTrackAttachments();
  // Removes `attachments` from the tracks they were put on. On the SDK
  // thread, or on the destroying thread when the SDK thread does not run
  // (the tracks are proxies and hop to their own thread).
  static void RemoveTrackAttachments(const TrackAttachments& attachments);


 private:
  // SDK thread: one task per registered observer on the application queue;
  // drops the entries whose observer is gone.
  void Deliver(const char* location, std::function<void(StreamObserver&)> call);
  // Runs `step` with the live core on the SDK thread (the caller waits).
  void InvokeOnCore(const char* location, std::function<void(StreamBase&)> step);

  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream_;  // guarded by mutex_
  StreamAttributes attributes_;                                    // guarded by mutex_
  StreamSourceInfo source_{kStreamSourceUnset, kStreamSourceUnset};  // guarded by mutex_
  bool ended_ = false;                                             // guarded by mutex_
  std::string id_;                                                 // guarded by mutex_
  // SDK thread only.
  std::vector<std::weak_ptr<StreamObserver>> observers_;
  bool is_screen_share_remote_ = false;  // guarded by mutex_
  bool is_local_capture_ = false;        // guarded by mutex_
  const std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  const std::shared_ptr<ConfigHolder> config_holder_;
  const std::shared_ptr<vela::media::MvxConfig> config_;
  // "enableAsyncRenderApi" of "videoRenderAPIConfig", read at construction.
  bool async_render_api_ = false;
};

// The Stream face of a stream object, forwarded to the object's core.
template <class Face>
class StreamCoreForwarder : public virtual Face {
 public:
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return stream_->MediaStream(); }
  std::string Id() const override { return stream_->Id(); }
  void DisableAudio() override { stream_->DisableAudio(); }
  void DisableVideo() override { stream_->DisableVideo(); }
  void EnableAudio() override { stream_->EnableAudio(); }
  void EnableVideo() override { stream_->EnableVideo(); }
  void AttachVideoRenderer(VideoFrameRenderer* renderer) override { stream_->AttachVideoRenderer(renderer, false); }
  void AttachVideoRenderer(VideoFrameRenderer* renderer, bool mirror) override {
    stream_->AttachVideoRenderer(renderer, mirror);
  }
  StreamAttributes Attributes() const override { return stream_->Attributes(); }
  StreamSourceInfo Source() const override { return stream_->Source(); }
  void SetTransform(RenderView view, float a, float b, float c, float d, float e) override {
    stream_->SetTransform(view, a, b, c, d, e);
  }
  void SetRenderMirror(RenderView view, bool mirror) override { stream_->SetRenderMirror(view, mirror); }
  void SetRenderMode(RenderView view, int32_t mode) override { stream_->SetRenderMode(view, mode); }
  void ClearRenderContent(RenderView view) override { stream_->ClearRenderContent(view); }
  void SetRenderRotation(RenderView view, int32_t rotation) override { stream_->SetRenderRotation(view, rotation); }
  void SetWatermark(RenderView view, const uint8_t* rgba, uint64_t width, uint64_t height) override {
    stream_->SetWatermark(view, rgba, width, height);
  }
  void SetBackgroundColor(RenderView view, const uint8_t* rgb) override { stream_->SetBackgroundColor(view, rgb); }
  void AttachVideoRenderer(NativeWindow window, bool mirror) override { stream_->AttachVideoRenderer(window, mirror); }
  void AttachVideoRenderer(NativeWindow window, const WindowRenderSettings& settings) override {
    stream_->AttachVideoRenderer(window, settings);
  }
  void DetachVideoRenderer(NativeWindow window) override { stream_->DetachVideoRenderer(window); }
  void SetRenderMirror(NativeWindow window, bool mirror) override { stream_->SetRenderMirror(window, mirror); }
  void SetRenderMode(NativeWindow window, int32_t mode) override { stream_->SetRenderMode(window, mode); }
  void DetachVideoRenderer(VideoFrameRenderer* renderer) override { stream_->DetachVideoRenderer(renderer); }
  void DetachAllVideoRenderer() override { stream_->DetachAllVideoRenderer(); }
  void ClearRenderCache() override { stream_->ClearRenderCache(); }
  void SetStreamMirror(bool mirror, bool override_mirror) override { stream_->SetStreamMirror(mirror, override_mirror); }
  void AddObserver(std::weak_ptr<StreamObserver> observer) override { stream_->AddObserver(std::move(observer)); }
  void RemoveObserver(std::weak_ptr<StreamObserver> observer) override {
    stream_->RemoveObserver(std::move(observer));
  }
  void TakeSnapshot(SnapshotOptions options,
                    SnapshotSuccessCallback on_success,
                    SnapshotFailureCallback on_failure) override {
    // The callbacks are copies of the caller's.
    SnapshotSuccessCallback success = on_success;
    SnapshotFailureCallback failure = on_failure;
    stream_->TakeSnapshot(options, std::move(success), std::move(failure));
  }
  void AddVideoSink(FrameCallbackSink* sink) override { stream_->AddVideoSink(sink); }
  void RemoveVideoSink(FrameCallbackSink* sink) override { stream_->RemoveVideoSink(sink); }
  void SetAttributes(const StreamAttributes& attributes) override { stream_->SetAttributes(attributes); }

  void TriggerOnStreamEnded() override { stream_->TriggerOnStreamEnded(); }
  void TriggerOnStreamUpdated() override { stream_->TriggerOnStreamUpdated(); }
  void TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status) override {
    stream_->TriggerOnStreamMuteOrUnmute(stream_id, kind, status);
  }
  void TriggerOnStreamEncVideoResolutionChange(const std::string& stream_id, int32_t width, int32_t height) override {
    stream_->TriggerOnStreamEncVideoResolutionChange(stream_id, width, height);
  }
  void TriggerOnStreamFirstPacketReceived(int32_t kind) override { stream_->TriggerOnStreamFirstPacketReceived(kind); }
  void TriggerOnStreamFirstPacketSent(int32_t kind) override { stream_->TriggerOnStreamFirstPacketSent(kind); }
  void TriggerOnStreamFirstVideoFrameReceived() override { stream_->TriggerOnStreamFirstVideoFrameReceived(); }

  const std::shared_ptr<StreamBase>& core() const { return stream_; }

 protected:
  StreamCoreForwarder() = default;
  explicit StreamCoreForwarder(std::shared_ptr<StreamBase> core) : stream_(std::move(core)) {}

  std::shared_ptr<StreamBase> stream_;
};

// A stream of another participant: the conference client's record of it
// (identity, media formats, source kinds, track states, SSRCs) and, once
// subscribed, the media stream its peer connection receives. The record's
// fields are guarded by the object's own lock: the one-connection client
// changes SSRCs after the stream is shared while the engine reads them.
class RemoteStreamImpl : public StreamCoreForwarder<RemoteStream> {
 public:
  // A stream the conference announced: no media stream until a
  // subscription attaches one. `source_kind`: 0 camera, 1 screen share,
  // 2 file, 3 other. Made on the SDK thread (inline there); empty when it
  // does not run.
  static std::shared_ptr<RemoteStreamImpl> Create(const std::string& id,
                                                  std::string owner_id,
                                                  const SubscribableMediaOptions& capabilities,
                                                  const PublishedMediaSettings& settings,
                                                  int32_t source_kind,
                                                  int64_t version,
                                                  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                  std::shared_ptr<ConfigHolder> config_holder);
  // A stream around an arriving media stream (not null): its id is the
  // media stream's, has-audio and has-video follow its tracks. Empty when
  // the SDK thread does not run or `media_stream` is null.
  static std::shared_ptr<RemoteStreamImpl> Create(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                                                  int32_t source_kind,
                                                  std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                                                  std::shared_ptr<ConfigHolder> config_holder);
  ~RemoteStreamImpl() override;
  RemoteStreamImpl(const RemoteStreamImpl&) = delete;
  RemoteStreamImpl& operator=(const RemoteStreamImpl&) = delete;

  // SDK thread: attaches the subscription's media stream, replacing an
  // earlier one.
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream);

  // ---- The conference's record ---------------------------------------------------
  std::string Id() const override { return StreamCoreForwarder::Id(); }
  int64_t CreationVersion() const override;
  std::string OwnerId() const override;
  std::string UserId() const override;
  int32_t SourceKind() const override;
  void SetUserId(const std::string& user_id) override;
  void SetAudioTrackId(const std::string& id) override;
  std::string AudioTrackId() const override;
  void SetVideoTrackId(const std::string& id) override;
  std::string VideoTrackId() const override;
  void SetMsid(const std::string& msid) override;
  std::string Msid() const override;
  void SetTrackStatus(int32_t kind, const std::string& status) override;
  // The video status ("inactive": muted) reaches the core too, so that
  // the views turn black, and back at "active".
  void TriggerOnStreamMuteOrUnmute(const std::string& stream_id, int32_t kind, const std::string& status) override {
    if (kind == kTrackVideo && stream_id == Id())
      stream_->SetVideoMuted(status == "inactive");
    StreamCoreForwarder::TriggerOnStreamMuteOrUnmute(stream_id, kind, status);
  }
  // A window attached while the record says muted starts black.
  void AttachVideoRenderer(NativeWindow window, bool mirror) override {
    AttachVideoRenderer(window, WindowRenderSettings{.mirror = mirror});
  }
  void AttachVideoRenderer(NativeWindow window, const WindowRenderSettings& settings) override {
    stream_->SetVideoMuted(VideoStatus() == "inactive");
    StreamCoreForwarder::AttachVideoRenderer(window, settings);
  }
  using StreamCoreForwarder::AttachVideoRenderer;
  void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) override;
  void SetSsrcGroups(const std::vector<StreamSsrcGroup>& audio, const std::vector<StreamSsrcGroup>& video) override;
  std::vector<StreamSsrcGroup> AudioSsrcGroups() const override;
  std::vector<StreamSsrcGroup> VideoSsrcGroups() const override;
  bool HasAudioSsrc(uint32_t ssrc) const override;
  bool HasVideoSsrc(uint32_t ssrc) const override;
  std::string AudioStatus() const override;
  std::string VideoStatus() const override;
  SubscribableMediaOptions Capabilities() const override;
  void SetCapabilities(const SubscribableMediaOptions& capabilities) override;
  PublishedMediaSettings Settings() const override;
  void SetSettings(const PublishedMediaSettings& settings) override;
  SubscribableMediaOptions InitialVideoCapabilities() const override;

  void SetAudioSourceInfo(int32_t kind) override;
  void SetVideoSourceInfo(int32_t kind) override;
  std::vector<uint32_t> AudioSsrcs() const override;
  std::vector<uint32_t> VideoSsrcs() const override;
  void SetAudioTrackLabel(const std::string& label) override;
  std::string AudioTrackLabel() const override;
  void SetVideoTrackLabel(const std::string& label) override;
  std::string VideoTrackLabel() const override;
  bool HasAudio() const override;
  bool HasVideo() const override;
  void SetHasAudio(bool has_audio) override;
  void SetHasVideo(bool has_video) override;

 protected:
  // The stream-information form of Create, for classes that add the views
  // other modules take of a remote stream. Any thread.
  RemoteStreamImpl(const std::string& id,
                   std::string owner_id,
                   const SubscribableMediaOptions& capabilities,
                   const PublishedMediaSettings& settings,
                   int32_t source_kind,
                   int64_t version,
                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                   std::shared_ptr<ConfigHolder> config_holder);

 private:
  // The media-stream form: SDK thread, `media_stream` not null.
  RemoteStreamImpl(rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream,
                   int32_t source_kind,
                   std::shared_ptr<PeerConnectionDependencyFactory> pc_factory,
                   std::shared_ptr<ConfigHolder> config_holder);

  const std::shared_ptr<PeerConnectionDependencyFactory> pc_factory_;
  const std::shared_ptr<ConfigHolder> config_holder_;
  const std::string owner_id_;
  const int32_t source_kind_;
  const int64_t version_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::string user_id_;
  std::string audio_track_id_;
  std::string video_track_id_;
  std::string msid_;
  std::string audio_status_;
  std::string video_status_;
  std::string audio_track_label_;
  std::string video_track_label_;
  bool has_audio_ = true;
  bool has_video_ = true;
  SubscribableMediaOptions capabilities_;
  PublishedMediaSettings settings_;
  SubscribableMediaOptions initial_video_capabilities_;
  std::vector<uint32_t> audio_ssrcs_;
  std::vector<uint32_t> video_ssrcs_;
  std::vector<StreamSsrcGroup> audio_ssrc_groups_;
  std::vector<StreamSsrcGroup> video_ssrc_groups_;
};

// The core of a stream made here (LocalStreamImpl, RemoteStreamImpl and the
// classes built on them); empty for any other stream.
std::shared_ptr<StreamBase> StreamCoreOf(const std::shared_ptr<Stream>& stream);

}  // namespace zuv::base
