// StreamBase: application video sinks (the receivers of FrameCallbackSink)
// on the stream's first video track.
#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/frame_callback_sink.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/base/stream_impl.h"

namespace zuv::base {

// The task captures the receiver's shared pointer and not the raw sink, so the receiver stays
// alive until the step has run even if the caller destroys the sink object meanwhile.
void StreamBase::AddVideoSink(FrameCallbackSink* sink) {
  std::shared_ptr<MirrorVideoSink> target = sink ? sink->receiver() : nullptr;
  VELA_LOG_T(INFO) << "StreamBase::AddVideoSink, sink:" << vela::base::AddressText(sink)
                   << ", tsink:" << vela::base::AddressText(target.get());
  // Catches a null sink as well as one whose receiver is null; past this point sink can be
  // dereferenced.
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

// Puts the sink on the first video track and only then lists it. With no track the step ends early
// and video_sinks_ stays as it was, so ReAttachAllVideoSinks does not pick up a new sink from such
// a call.
void StreamBase::AddVideoSinkStep(const std::shared_ptr<MirrorVideoSink>& sink) {
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> track =
      FirstVideoTrack("Cannot add video sink to an audio only stream.", "Attach failed because of no video tracks.",
                      "There are more than one video tracks, the first one will be attached to renderer.", false);
  if (!track)
    return;
  // Also for a listed sink: it refreshes the registration.
  PutSinkOn(track.get(), sink.get(), false);
  // Sinks are compared by address. Adding the same receiver twice leaves one entry, so a reattach
  // goes over it once.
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
  // Stopped on the calling thread before the step is dispatched, the counterpart of Start in
  // AddVideoSink.
  sink->Stop();
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("RemoveVideoSink"),
                     [target](StreamBase& core) { core.RemoveVideoSinkStep(target); });
}

void StreamBase::RemoveVideoSinkStep(const std::shared_ptr<MirrorVideoSink>& sink) {
  // Unlisted first, so that it goes even when no track can be reached.
  std::erase_if(video_sinks_, [&](const std::shared_ptr<MirrorVideoSink>& s) { return s.get() == sink.get(); });
  // Both early returns below leave the sink already unlisted, so a later reattach will not bring
  // it back.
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

void StreamBase::ReAttachAllVideoSinks() {
  VELA_LOG_T(INFO) << "StreamBase::ReAttachAllVideoSinks. id:" << Id();
  DispatchRenderStep(RTC_FROM_HERE_WITH_FUNCTION("ReAttachAllVideoSinks"), [](StreamBase& core) {
    core.ReAttachRenderersStep();
    if (!core.video_sinks_.empty()) {
      const rtc::scoped_refptr<webrtc::VideoTrackInterface> track = core.FirstVideoTrack(
          "Cannot reattach an audio only stream to a video sink.", "ReAttach failed because of no video tracks. id:",
          "There are more than one video tracks, the first one will be attached to renderer.", true);
      // Leaves the whole lambda, so the closing log line is skipped too. The list is kept, and a
      // later call can try the same sinks again.
      if (!track)
        return;
      for (const std::shared_ptr<MirrorVideoSink>& sink : core.video_sinks_)
        core.PutSinkOn(track.get(), sink.get(), false);
    }
    VELA_LOG(INFO) << vela::base::AddressText(&core) << ": ReAttached the stream to all video sinks. id:" << core.Id();
  });
}

}  // namespace zuv::base
