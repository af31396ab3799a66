// StreamBase: renderer attachment (adapters around application views, window
// renderers, the last-frame cache), the dispatch rule shared by the render
// operations, and the record of which sink sits on which track.
#include <stdint.h>

#include <algorithm>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/base/streams/video_render_linux.h"
#include "sdk/base/streams/webrtc_video_renderer_impl.h"

namespace zuv::base {

// Shared warning text for the attach and reattach steps below, given to FirstVideoTrack as its
// several_warning argument. When with_id is true, that method appends " id:" and the stream's id.
constexpr char kSeveralVideoTracks[] =
    "There are more than one video tracks, the first one will be attached to renderer.";

// ---- Dispatch ---------------------------------------------------------------------

void StreamBase::DispatchRenderStep(const rtc::Location& location, RenderStep step) {
  // Only a weak reference travels with the task: if the stream is gone when it runs, the step is
  // dropped. While the step does run, the locked pointer keeps the stream alive.
  std::weak_ptr<StreamBase> weak = weak_from_this();
  auto run = [weak, step = std::move(step)] {
    if (const std::shared_ptr<StreamBase> core = weak.lock()) {
      // Steps queued earlier by PostRenderStep go first, so a window attach followed by a renderer
      // detach keeps its call order. UINT64_MAX places no limit on the serial, so the queue is
      // emptied, including steps that a running step adds.
      core->RunPostedRenderSteps(UINT64_MAX);
      step(*core);
    }
  };
  // There are three routes for the same closure. Synchronous mode goes through Invoke.
  // Asynchronous mode runs it in place when the caller is already on the SDK thread, and otherwise
  // posts it.
  if (!async_render_api_) {
    SdkThread::Invoke(location, run, true);
    return;
  }
  if (SdkThread::IsCurrent()) {
    run();
    return;
  }
  SdkThread::Post(location, std::move(run), true);
}

// Queues a step for the SDK thread without running it here, even when the caller is on that
// thread. The step itself stays in posted_steps_ and the posted task carries only a serial, so a
// step that DispatchRenderStep has already drained is not run a second time.
void StreamBase::PostRenderStep(const rtc::Location& location, RenderStep step) {
  uint64_t serial = 0;
  {
    // The serial is drawn and the step appended under one lock, so the queue stays in ascending
    // serial order when several threads post. RunPostedRenderSteps relies on this, since it looks
    // at the front entry only.
    std::lock_guard<std::mutex> lock(posted_steps_mutex_);
    serial = ++posted_step_serial_;
    posted_steps_.emplace_back(serial, std::move(step));
  }
  std::weak_ptr<StreamBase> weak = weak_from_this();
  // The task runs everything up to its own serial. For example, with steps 1 and 2 queued, a
  // dispatch that comes first runs both; the task for serial 1 then finds the queue empty, or a
  // front entry such as 3, and returns.
  SdkThread::Post(
      location,
      [weak, serial] {
        if (const std::shared_ptr<StreamBase> core = weak.lock())
          core->RunPostedRenderSteps(serial);
      },
      true);
}

// Runs queued steps in order while their serial is not above the given one. A step queued by a
// running step gets a higher serial, so under a finite limit it waits for its own task.
void StreamBase::RunPostedRenderSteps(uint64_t serial) {
  RTC_CHECK(sdk_thread::IsCurrent());
  while (true) {
    RenderStep step;
    {
      // The entry is moved out and popped under the lock before it runs, so a nested call cannot
      // pick up the same step again.
      std::lock_guard<std::mutex> lock(posted_steps_mutex_);
      if (posted_steps_.empty() || posted_steps_.front().first > serial)
        return;
      step = std::move(posted_steps_.front().second);
      posted_steps_.pop_front();
    }
    // Unlocked: a step may post further steps.
    step(*this);
  }
}

// ---- Tracks and the attachment record ---------------------------------------------------

webrtc::VideoTrackVector StreamBase::VideoTracks() const {
  // The reference is held for the whole call. A stream without a media stream gives an empty
  // vector, so callers can test for emptiness alone.
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = MediaStream();
  return media_stream ? media_stream->GetVideoTracks() : webrtc::VideoTrackVector();
}

// Returns the track that renderers and sinks go on, or null after logging the reason. The caller
// supplies the texts. With with_id set, the id follows no_track_error directly, so that text must
// end in "id:" itself, while " id:" is inserted after several_warning.
rtc::scoped_refptr<webrtc::VideoTrackInterface> StreamBase::FirstVideoTrack(const char* no_stream_error,
                                                                            const char* no_track_error,
                                                                            const char* several_warning,
                                                                            bool with_id) {
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_stream = MediaStream();
  if (!media_stream) {
    VELA_LOG_T(ERROR) << no_stream_error;
    return nullptr;
  }
  const webrtc::VideoTrackVector tracks = media_stream->GetVideoTracks();
  // A null first entry counts as having no track, even if later entries are usable.
  if (tracks.empty() || !tracks.front()) {
    if (with_id)
      VELA_LOG_T(ERROR) << no_track_error << Id();
    else
      VELA_LOG_T(ERROR) << no_track_error;
    return nullptr;
  }
  if (tracks.size() > 1) {
    if (with_id)
      VELA_LOG_T(WARNING) << several_warning << " id:" << Id();
    else
      VELA_LOG_T(WARNING) << several_warning;
  }
  return tracks.front();
}

// True only when the configuration switch, off by default, is on and the track has a source that
// is not remote. A track without a source gives false.
bool StreamBase::PreviewRuleHolds(webrtc::VideoTrackInterface& track) const {
  if (!vela::media::GetMvxConfig(config_)->GetSwitchValue("local_preview_upgrade_20230307", false))
    return false;
  webrtc::VideoTrackSourceInterface* source = track.GetSource();
  return source && !source->remote();
}

// Registers a sink on a track and records the pair, keeping at most one record per sink. If s is
// on track A and is put on B, the record (A, s) is dropped, A releases s, and (B, s) is added.
// Putting s on B again only updates the registration. A null track or sink changes nothing.
void StreamBase::PutSinkOn(webrtc::VideoTrackInterface* track,
                           rtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                           bool preview_rule) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!track || !sink)
    return;
  // A sink follows the stream's first track: off any other track first.
  std::vector<SinkAttachment> elsewhere;
  // The predicate moves matching entries into a separate list, so the record is already updated
  // when the tracks are told to release the sink.
  std::erase_if(sink_attachments_, [&](const SinkAttachment& a) {
    if (a.sink != sink || a.track.get() == track)
      return false;
    elsewhere.push_back(a);
    return true;
  });
  RemoveSinkAttachments(elsewhere);
  if (preview_rule && PreviewRuleHolds(*track)) {
    PreviewMarker marker;
    {
      // The marker is copied under the lock and called after it is released, so a marker that
      // calls SetPreviewMarker does not deadlock on mutex_.
      std::lock_guard<std::mutex> lock(mutex_);
      marker = preview_marker_;
    }
    // The mark travels beside the registration; the wants stay plain.
    if (marker)
      marker(*track, sink, true);
  }
  // On a track that already holds the sink, this replaces its wants instead of adding it twice,
  // which is what lets the reattach steps call it freely.
  track->AddOrUpdateSink(sink, rtc::VideoSinkWants());
  const bool known = std::any_of(sink_attachments_.begin(), sink_attachments_.end(),
                                 [&](const SinkAttachment& a) { return a.sink == sink; });
  // The record holds a reference on the track but only a raw pointer to the sink. Whoever owns the
  // sink must therefore call TakeSinkOff before releasing it.
  if (!known)
    sink_attachments_.push_back({rtc::scoped_refptr<webrtc::VideoTrackInterface>(track), sink});
}

// Takes the sink off the tracks on record for it. With no record the list stays empty and no track
// is called, so this can be used for a sink that was already taken off or never placed.
void StreamBase::TakeSinkOff(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<SinkAttachment> placed;
  std::erase_if(sink_attachments_, [&](const SinkAttachment& a) {
    if (a.sink != sink)
      return false;
    placed.push_back(a);
    return true;
  });
  RemoveSinkAttachments(placed);
}

// Hands the whole record to the caller and leaves it empty. The tracks still hold the sinks
// afterwards; passing the result to RemoveSinkAttachments is what releases them.
std::vector<StreamBase::SinkAttachment> StreamBase::TakeSinkAttachments() {
  return std::exchange(sink_attachments_, {});
}

// Works only on the list it is given and does not touch sink_attachments_, so callers take the
// entries out of the record first.
void StreamBase::RemoveSinkAttachments(const std::vector<SinkAttachment>& placed) {
  for (const SinkAttachment& a : placed) {
    if (a.track && a.sink)
      a.track->RemoveSink(a.sink);
  }
}

// Takes effect for later PutSinkOn calls; sinks already placed are not marked again. An empty
// marker turns marking off.
void StreamBase::SetPreviewMarker(PreviewMarker marker) {
  std::lock_guard<std::mutex> lock(mutex_);
  preview_marker_ = std::move(marker);
}

// ---- Renderer objects -------------------------------------------------------------------

std::shared_ptr<WebrtcVideoRendererImpl> StreamBase::MakeRendererAdapter(VideoFrameRenderer* renderer, bool mirror) {
  // The adapter is keyed by the application's renderer pointer, and the detach methods find it by
  // comparing that key.
  auto adapter = std::make_shared<WebrtcVideoRendererImpl>(renderer, mirror, is_screen_share_remote(), config_, false);
  adapter->SetKey(renderer);
  adapter->SetViewIdentity(static_cast<int64_t>(reinterpret_cast<intptr_t>(renderer)));
  return adapter;
}

// Creates the adapter on the calling thread in asynchronous mode, so that a detach can stop it
// before the attach step has run. In synchronous mode the adapter stays null and
// AttachRendererStep creates it.
void StreamBase::AttachVideoRenderer(VideoFrameRenderer* renderer, bool mirror) {
  VELA_LOG_T(INFO) << "StreamBase::AttachVideoRenderer, renderer:" << vela::base::AddressText(renderer) << ", mirror "
                   << (mirror ? 1 : 0);
  if (!renderer) {
    VELA_LOG_T(ERROR) << "StreamBase::AttachVideoRenderer, null renderer ignored";
    return;
  }
  std::shared_ptr<WebrtcVideoRendererImpl> adapter;
  if (async_render_api_) {
    adapter = MakeRendererAdapter(renderer, mirror);
    {
      // This list holds weak pointers and is guarded by its own mutex, because attach and detach
      // callers reach it outside the SDK thread. Ownership lies with the closure below, and later
      // with renderers_.
      std::lock_guard<std::recursive_mutex> lock(renderer_mutex_);
      async_renderers_.push_back(adapter);
    }
    adapter->SetSourceMirror(EffectiveSourceMirror());
  }
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("AttachVideoRenderer"), [adapter, renderer, mirror](StreamBase& core) {
    core.AttachRendererStep(adapter, renderer, mirror);
  });
}

// Runs once from AttachVideoRenderer and, if no track was there, again from PlaceWaitingStep with
// the same arguments.
void StreamBase::AttachRendererStep(std::shared_ptr<WebrtcVideoRendererImpl> adapter,
                                    VideoFrameRenderer* renderer,
                                    bool mirror) {
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
      FirstVideoTrack("Cannot attach an audio only stream to a renderer.", "Attach failed because of no video tracks.",
                      kSeveralVideoTracks, false);
  if (!track) {
    // A null adapter means synchronous mode and is kept as it is, to be built once a track
    // arrives. An adapter that was stopped in the meantime is not kept.
    if (!adapter || !adapter->stopped()) {
      waiting_renderers_.push_back({adapter, renderer, mirror});
      VELA_LOG_T(INFO) << "StreamBase: renderer kept until a video track arrives. id:" << Id();
    }
    return;
  }
  const bool synchronous = !adapter;
  if (synchronous) {
    adapter = MakeRendererAdapter(renderer, mirror);
  } else if (adapter->stopped()) {
    // Detached before this step ran: nothing goes on the track.
    VELA_LOG_T(INFO) << "Video render detached before it was attached";
    return;
  }
  if (synchronous)
    adapter->SetSourceMirror(EffectiveSourceMirror());
  for (const std::weak_ptr<StreamObserver>& observer : Observers())
    adapter->AddObserver(observer);

  const bool screen_share_remote = is_screen_share_remote();
  // The last picture is kept for a remote screen share, and for local capture when the
  // configuration asks for it.
  const bool cache =
      screen_share_remote ||
      (is_local_capture() && vela::media::GetMvxConfig(config_)->GetVideoPipelineConfig().cache_last_frame_v4);
  if (cache && cached_frame_renderer_) {
    // The last picture first, before the adapter gets the track's frames.
    if (const std::shared_ptr<webrtc::VideoFrame> last = cached_frame_renderer_->GetCachedFrame();
        last && last->video_frame_buffer()) {
      // Delivering the cached frame before PutSinkOn means it cannot overwrite a newer frame from
      // the track.
      adapter->OnFrame(*last);
    }
  }
  PutSinkOn(track.get(), adapter.get(), true);
  // From here renderers_ owns the adapter, while the track and the attachment record hold only its
  // raw pointer.
  renderers_.push_back(adapter);
  VELA_LOG_T(INFO) << "Attached the stream to a renderer.";
  // The delayed check gets a weak pointer, so it does not prolong the life of an adapter detached
  // before the period ends.
  SdkThread::PostDelayedTask(RTC_FROM_HERE_WITH_FUNCTION("operator()"),
                             std::make_unique<RenderBlockCheckTask>(std::weak_ptr<VideoRendererStream>(adapter)),
                             RenderBlockCheckTask::kPeriodMs);
  if (cache) {
    // The cache is built on the first attachment that wants it and reused later, keeping the
    // mirror value of that first call. The first renderer therefore gets no cached picture. After
    // a detach, the next one is first given the frame the cache kept, and then both go on the
    // track.
    if (!cached_frame_renderer_) {
      cached_frame_renderer_ =
          std::make_shared<WebrtcVideoRendererImpl>(&null_renderer_, mirror, screen_share_remote, config_, true);
    }
    PutSinkOn(track.get(), cached_frame_renderer_.get(), true);
  }
}

void StreamBase::DetachVideoRenderer(VideoFrameRenderer* renderer) {
  VELA_LOG_T(INFO) << "StreamBase::DetachVideoRenderer, renderer:" << vela::base::AddressText(renderer);
  if (!renderer) {
    VELA_LOG_T(ERROR) << "StreamBase::DetachVideoRenderer, null renderer ignored";
    return;
  }
  // Stopping happens on the calling thread, ahead of the dispatched step. An attach step still on
  // its way sees stopped() and puts nothing on the track.
  if (async_render_api_) {
    std::lock_guard<std::recursive_mutex> lock(renderer_mutex_);
    for (auto it = async_renderers_.begin(); it != async_renderers_.end(); ++it) {
      const std::shared_ptr<WebrtcVideoRendererImpl> adapter = it->lock();
      if (!adapter || adapter->key() != renderer)
        continue;
      adapter->StopRender();
      // The erase invalidates the iterator, so the loop must end here. One call stops one adapter,
      // the earliest live one with this key.
      async_renderers_.erase(it);
      break;
    }
  }
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("DetachVideoRenderer"),
                     [renderer](StreamBase& core) { core.DetachRendererStep(renderer); });
}

void StreamBase::DetachRendererStep(VideoFrameRenderer* renderer) {
  // Waiting entries go first because the returns below are taken exactly when there is no track,
  // which is when a renderer can be waiting.
  std::erase_if(waiting_renderers_, [&](const WaitingRenderer& w) { return w.renderer == renderer; });
  if (!MediaStream() || renderers_.empty()) {
    VELA_LOG_T(WARNING) << "param invalid";
    return;
  }
  if (VideoTracks().empty()) {
    VELA_LOG_T(WARNING) << "tracks empty";
    return;
  }
  const auto found =
      std::find_if(renderers_.begin(), renderers_.end(),
                   [&](const std::shared_ptr<WebrtcVideoRendererImpl>& a) { return a->key() == renderer; });
  if (found != renderers_.end()) {
    // A copy, not a reference into the vector: it keeps the adapter alive while the track lets go
    // of it, and std::erase must not compare against an element it is moving.
    const std::shared_ptr<WebrtcVideoRendererImpl> adapter = *found;
    TakeSinkOff(adapter.get());
    std::erase(renderers_, adapter);
    VELA_LOG_T(INFO) << "Video render detached";
  } else {
    VELA_LOG_T(WARNING) << "Video render NOT found when detaching";
  }
  // The cache keeps the picture of this moment until the next attachment.
  if (cached_frame_renderer_)
    TakeSinkOff(cached_frame_renderer_.get());
}

// Covers renderers and windows, both attached and waiting. Application sinks in video_sinks_ and
// waiting_sinks_ are left alone.
void StreamBase::DetachAllVideoRenderer() {
  VELA_LOG_T(INFO) << "StreamBase::DetachAllVideoRenderer";
  if (async_render_api_) {
    // As in the single detach, adapters are stopped at once so that attach steps not yet run give
    // up.
    std::lock_guard<std::recursive_mutex> lock(renderer_mutex_);
    for (const std::weak_ptr<WebrtcVideoRendererImpl>& weak : async_renderers_) {
      if (const std::shared_ptr<WebrtcVideoRendererImpl> adapter = weak.lock())
        adapter->StopRender();
    }
    async_renderers_.clear();
  }
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("DetachAllVideoRenderer"),
                     [](StreamBase& core) { core.DetachAllStep(); });
}

void StreamBase::DetachAllStep() {
  // Cleared before the checks below, so a track that arrives later does not bring these renderers
  // back.
  waiting_renderers_.clear();
  waiting_windows_.clear();
  if (!MediaStream()) {
    VELA_LOG_T(ERROR) << "StreamBase::DetachAllVideoRenderer, media_stream is nullptr";
    return;
  }
  if (VideoTracks().empty()) {
    VELA_LOG_T(ERROR) << "StreamBase::DetachAllVideoRenderer, video_track is empty";
    return;
  }
  // Each window leaves its track before the list is cleared. Clearing first could destroy a
  // renderer whose raw pointer the track still holds.
  for (const std::shared_ptr<VideoRenderLinux>& window : window_renderers_)
    TakeSinkOff(window.get());
  window_renderers_.clear();
  for (const std::shared_ptr<WebrtcVideoRendererImpl>& adapter : renderers_) {
    VELA_LOG_T(INFO) << "remove one render:" << vela::base::AddressText(adapter->key());
    TakeSinkOff(adapter.get());
  }
  renderers_.clear();
  // Only the registration ends here. The cache object stays, so its picture is available to the
  // next attachment.
  if (cached_frame_renderer_)
    TakeSinkOff(cached_frame_renderer_.get());
  VELA_LOG_T(ERROR) << "StreamBase::DetachAllVideoRenderer, done!";
}

void StreamBase::ReAttachAllVideoRenderer() {
  VELA_LOG_T(INFO) << "StreamBase::ReAttachAllVideoRenderer. id:" << Id();
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("ReAttachAllVideoRenderer"),
                     [](StreamBase& core) { core.ReAttachRenderersStep(); });
}

// Moves existing renderers to the stream's current first track without creating new ones;
// PutSinkOn takes each off its former track. ReAttachAllVideoSinks runs this step too.
void StreamBase::ReAttachRenderersStep() {
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
      FirstVideoTrack("Cannot reattach an audio only stream to a renderer.",
                      "ReAttach failed because of no video tracks. id:", kSeveralVideoTracks, true);
  if (!track)
    return;
  // Windows follow the track too, so that nothing stays on the old one.
  for (const std::shared_ptr<VideoRenderLinux>& window : window_renderers_)
    PutSinkOn(track.get(), window.get(), true);
  if (renderers_.empty()) {
    VELA_LOG_T(ERROR) << "ReAttach failed because of no exist external renderer. id:" << Id();
    return;
  }
  for (const std::shared_ptr<WebrtcVideoRendererImpl>& adapter : renderers_)
    PutSinkOn(track.get(), adapter.get(), true);
  if (cached_frame_renderer_)
    PutSinkOn(track.get(), cached_frame_renderer_.get(), true);
  VELA_LOG_T(INFO) << "ReAttached the stream to all renderer. id:" << Id();
}

// ---- Windows -----------------------------------------------------------------------------

void StreamBase::AttachVideoRenderer(NativeWindow window, bool mirror) {
  // Settings other than the mirror flag keep their defaults.
  AttachVideoRenderer(window, WindowRenderSettings{.mirror = mirror});
}

void StreamBase::AttachVideoRenderer(NativeWindow window, const WindowRenderSettings& settings) {
  VELA_LOG_T(INFO) << "StreamBase::AttachVideoRenderer, window:" << window << ", mirror:" << (settings.mirror ? 1 : 0);
  // Window operations are queued whatever async_render_api_ says. The settings are captured by
  // value, since the caller's object may be gone when the step runs.
  PostRenderStep(RTC_FROM_HERE_WITH_FUNCTION("AttachVideoRenderer"),
                 [window, settings](StreamBase& core) { core.AttachWindowStep(window, settings); });
}

// Creates and initialises a renderer for the window, then places it. The track is looked up first,
// so no renderer is created for a window that has to wait.
void StreamBase::AttachWindowStep(NativeWindow window, const WindowRenderSettings& settings) {
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
      FirstVideoTrack("Cannot attach an audio only stream to a renderer.", "Attach failed because of no video tracks.",
                      kSeveralVideoTracks, false);
  if (!track) {
    // A remote stream's track may come after "subscribed": the window waits.
    waiting_windows_.push_back({window, settings});
    VELA_LOG_T(INFO) << "StreamBase: window kept until a video track arrives. id:" << Id();
    return;
  }
  std::shared_ptr<VideoRenderLinux> renderer = VideoRenderLinux::Create();
  // On failure nothing has been registered or listed yet, so there is nothing to undo, and the
  // window is not kept for another try.
  if (!renderer || !renderer->Init(window)) {
    VELA_LOG_T(ERROR) << "Failed to init linux renderer.";
    return;
  }
  // A running source's next frame may come the moment the renderer is a
  // sink: it is drawn with the view's settings already.
  ApplyWindowSettings(*renderer, settings);
  PutSinkOn(track.get(), renderer.get(), true);
  // This list owns the renderer and is where DetachWindowStep looks it up by window handle.
  window_renderers_.push_back(renderer);
  for (const std::weak_ptr<StreamObserver>& observer : Observers())
    renderer->AddObserver(observer);
  VELA_LOG_T(INFO) << "Attached the stream to a renderer.";
}

void StreamBase::DetachVideoRenderer(NativeWindow window) {
  VELA_LOG_T(INFO) << "StreamBase::DetachVideoRenderer window:" << window;
  PostRenderStep(RTC_FROM_HERE_WITH_FUNCTION("DetachVideoRenderer"),
                 [window](StreamBase& core) { core.DetachWindowStep(window); });
}

void StreamBase::DetachWindowStep(NativeWindow window) {
  // Done before the early return, so a window detached while still waiting is not attached when a
  // track arrives.
  std::erase_if(waiting_windows_, [&](const WaitingWindow& w) { return w.window == window; });
  if (!MediaStream() || window_renderers_.empty() || VideoTracks().empty())
    return;
  const auto found = std::find_if(window_renderers_.begin(), window_renderers_.end(),
                                  [&](const std::shared_ptr<VideoRenderLinux>& r) { return r->window() == window; });
  if (found != window_renderers_.end()) {
    // The copy keeps the renderer alive until it is off the track and out of the list.
    const std::shared_ptr<VideoRenderLinux> renderer = *found;
    TakeSinkOff(renderer.get());
    std::erase(window_renderers_, renderer);
  }
  if (cached_frame_renderer_)
    TakeSinkOff(cached_frame_renderer_.get());
}

}  // namespace zuv::base
