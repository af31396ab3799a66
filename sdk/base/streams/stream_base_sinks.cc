// StreamBase: application video sinks (the receivers of FrameCallbackSink)
// on the stream's first video track.
#include <algorithm>
#include <functional>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_impl.h"

namespace zuv::base {

namespace {

// Called on the media stream's own thread (the signalling thread behind a
// proxy), which must not wait for the SDK thread: the reaction is posted.
class TrackWatch : public webrtc::ObserverInterface {
 public:
  // The callback is stored once and posted anew for each change, so it must tolerate being run
  // many times, including when nothing relevant has changed.
  explicit TrackWatch(std::function<void()> on_changed) : on_changed_(std::move(on_changed)) {}
  void OnChanged() override {
    // The task gets its own copy of the callback and does not refer to the watch, which may be
    // destroyed before the task runs.
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnChanged"), on_changed_);
  }

 private:
  const std::function<void()> on_changed_;
};

}  // namespace

// Readies the sink on the calling thread, then dispatches its placement. The step captures the
// shared receiver instead of the sink pointer, so the FrameCallbackSink need not outlive this
// call.
void StreamBase::AddVideoSink(FrameCallbackSink* sink) {
  std::shared_ptr<MirrorVideoSink> target = sink ? sink->receiver() : nullptr;
  VELA_LOG_T(INFO) << "StreamBase::AddVideoSink, sink:" << vela::base::AddressText(sink)
                   << ", tsink:" << vela::base::AddressText(target.get());
  // Covers both a null sink and a sink without a receiver.
  if (!target) {
    VELA_LOG_T(ERROR) << "StreamBase::AddVideoSink, no sink to add";
    return;
  }
  // Before, and whatever the outcome of, the SDK-thread work.
  sink->SetMirror(EffectiveSourceMirror());
  sink->Start();
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("AddVideoSink"),
                     [target](StreamBase& core) { core.AddVideoSinkStep(target); });
}

// Puts the receiver on the first track, or keeps it waiting when there is none. Adding the same
// receiver repeatedly is harmless in either case: the waiting list, the sink list and the
// attachment record each hold it once.
void StreamBase::AddVideoSinkStep(const std::shared_ptr<MirrorVideoSink>& sink) {
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
      FirstVideoTrack("Cannot add video sink to an audio only stream.", "Attach failed because of no video tracks.",
                      "There are more than one video tracks, the first one will be attached to renderer.", false);
  if (!track) {
    const bool waiting = std::any_of(waiting_sinks_.begin(), waiting_sinks_.end(),
                                     [&](const std::shared_ptr<MirrorVideoSink>& s) { return s.get() == sink.get(); });
    if (!waiting) {
      waiting_sinks_.push_back(sink);
      VELA_LOG_T(INFO) << "StreamBase: video sink kept until a video track arrives. id:" << Id();
    }
    return;
  }
  // The sink may have been waiting from an earlier call. Without this, PlaceWaitingStep would
  // process it again later.
  std::erase_if(waiting_sinks_, [&](const std::shared_ptr<MirrorVideoSink>& s) { return s.get() == sink.get(); });
  // Also for a listed sink: it refreshes the registration.
  PutSinkOn(track.get(), sink.get(), false);
  // Checked by pointer, so a second add leaves one entry and ReAttachAllVideoSinks handles the
  // sink once.
  const bool listed = std::any_of(video_sinks_.begin(), video_sinks_.end(),
                                  [&](const std::shared_ptr<MirrorVideoSink>& s) { return s.get() == sink.get(); });
  if (!listed)
    video_sinks_.push_back(sink);
}

void StreamBase::RemoveVideoSink(FrameCallbackSink* sink) {
  std::shared_ptr<MirrorVideoSink> target = sink ? sink->receiver() : nullptr;
  VELA_LOG_T(INFO) << "StreamBase::RemoveVideoSink, sink:" << vela::base::AddressText(sink)
                   << ", tsink:" << vela::base::AddressText(target.get());
  if (!target) {
    VELA_LOG_T(ERROR) << "StreamBase::RemoveVideoSink, no sink to remove";
    return;
  }
  // Stopped on the calling thread before the dispatch, so this does not depend on when the step
  // runs or whether it finds a track.
  sink->Stop();
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("RemoveVideoSink"),
                     [target](StreamBase& core) { core.RemoveVideoSinkStep(target); });
}

void StreamBase::RemoveVideoSinkStep(const std::shared_ptr<MirrorVideoSink>& sink) {
  // Unlisted first, so that it goes even when no track can be reached.
  std::erase_if(video_sinks_, [&](const std::shared_ptr<MirrorVideoSink>& s) { return s.get() == sink.get(); });
  // A sink removed while still waiting must not be placed when a track arrives.
  std::erase_if(waiting_sinks_, [&](const std::shared_ptr<MirrorVideoSink>& s) { return s.get() == sink.get(); });
  if (!MediaStream()) {
    VELA_LOG_T(ERROR) << "Cannot remove video sink from an audio only stream.";
    return;
  }
  if (VideoTracks().empty()) {
    VELA_LOG_T(ERROR) << "Failed to remove video sink because of no video tracks.";
    return;
  }
  // Off every track it is on (and only those: removing a sink a track does
  // not hold ends the process).
  TakeSinkOff(sink.get());
}

// Moves renderers, windows and sinks to the current first track within one step, so no other
// render step runs between the two halves.
void StreamBase::ReAttachAllVideoSinks() {
  VELA_LOG_T(INFO) << "StreamBase::ReAttachAllVideoSinks. id:" << Id();
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("ReAttachAllVideoSinks"), [](StreamBase& core) {
    core.ReAttachRenderersStep();
    // With no listed sinks the track lookup is skipped, which avoids logging a lookup error on
    // their behalf.
    if (!core.video_sinks_.empty()) {
      const rtc::scoped_refptr<webrtc::VideoTrackInterface> track = core.FirstVideoTrack(
          "Cannot reattach an audio only stream to a video sink.", "ReAttach failed because of no video tracks. id:",
          "There are more than one video tracks, the first one will be attached to renderer.", true);
      if (!track)
        return;
      // The false argument leaves application sinks out of the preview marking, as in
      // AddVideoSinkStep.
      for (const std::shared_ptr<MirrorVideoSink>& sink : core.video_sinks_)
        core.PutSinkOn(track.get(), sink.get(), false);
    }
    VELA_LOG(INFO) << vela::base::AddressText(&core) << ": ReAttached the stream to all video sinks. id:" << core.Id();
  });
}

// Places everything that was attached before a video track existed. It runs for each change the
// watch reports, so it must be cheap and harmless when nothing is waiting or no track has come.
void StreamBase::PlaceWaitingStep() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (waiting_renderers_.empty() && waiting_windows_.empty() && waiting_sinks_.empty())
    return;
  // Tested before the lists are emptied, so a change without a usable track leaves the waiting
  // entries and their order untouched.
  const webrtc::VideoTrackVector tracks = VideoTracks();
  if (tracks.empty() || !tracks.front())
    return;
  VELA_LOG_T(INFO) << "StreamBase: a video track arrived for " << waiting_renderers_.size() + waiting_windows_.size()
                   << " renderer(s) and " << waiting_sinks_.size() << " sink(s). id:" << Id();
  // Through the ordinary steps: each goes on the track once and is listed.
  for (const WaitingRenderer& w : std::exchange(waiting_renderers_, {}))
    AttachRendererStep(w.adapter, w.renderer, w.mirror);
  for (const WaitingWindow& w : std::exchange(waiting_windows_, {}))
    AttachWindowStep(w.window, w.settings);
  for (const std::shared_ptr<MirrorVideoSink>& sink : std::exchange(waiting_sinks_, {}))
    AddVideoSinkStep(sink);
}

// Makes the observer that triggers PlaceWaitingStep. It holds the stream weakly, so the observer
// does not keep the stream alive, and a change after the stream's end does nothing.
std::shared_ptr<webrtc::ObserverInterface> StreamBase::MakeTrackWatch() {
  std::weak_ptr<StreamBase> weak = weak_from_this();
  // The weak pointer is empty when no shared_ptr owns the stream, for instance during
  // construction. Callers must expect null then.
  if (weak.expired())
    return nullptr;
  // TrackWatch posts this closure to the SDK thread, which satisfies the thread check in
  // PlaceWaitingStep.
  return std::make_shared<TrackWatch>([weak] {
    if (const std::shared_ptr<StreamBase> core = weak.lock())
      core->PlaceWaitingStep();
  });
}

}  // namespace zuv::base
