// ConferenceClientImpl2: the publish and subscribe entry points. With the
// one-PC switch on they turn requests into queued operations (any thread);
// with it off they are the multi-connection client's.
#include <algorithm>
#include <cmath>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/protector/publication.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// Every audio and then every video track id of the stream's media stream.
std::vector<std::pair<std::string, bool>> TrackIdsOf(const zuv::base::LocalStream& stream) {
  // The flag beside each id is true for audio and false for video. PublishStream uses it to choose
  // which half of the options a track keeps.
  std::vector<std::pair<std::string, bool>> ids;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media = stream.MediaStream();
  // A stream without a media stream gives an empty list. HasTrack then answers false, and
  // PublishStream and UnPublishStream fail the request.
  if (!media) return ids;
  for (const auto& track : media->GetAudioTracks()) {
    if (track) ids.emplace_back(track->id(), true);
  }
  for (const auto& track : media->GetVideoTracks()) {
    if (track) ids.emplace_back(track->id(), false);
  }
  return ids;
}

// Rebuilds the id list on every call, so the answer reflects the tracks the stream holds at that
// moment.
bool HasTrack(const zuv::base::LocalStream& stream, const std::string& track_id) {
  for (const auto& [id, audio] : TrackIdsOf(stream)) {
    if (id == track_id) return true;
  }
  return false;
}

// Empties the caller's callback before running it, so a second FailNow on the same variable does
// nothing. An empty callback is skipped, which lets requests without a failure handler be refused
// in the same way.
void FailNow(FailureCallback& on_failure, int32_t type, const std::string& message) {
  if (on_failure) std::exchange(on_failure, nullptr)(MakeException(type, message));
}

// The answers of a stream published track by track, gathered on the SDK
// thread: the stream reports once, success only when every track
// succeeded; on a failure the tracks that succeeded are unpublished.
struct TrackPublishGather {
  // Tracks that have not answered yet. It is unsigned, so it has to hold the full track count
  // before the first answer arrives; counting down from zero would wrap to a huge value and the
  // stream would never report.
  size_t waiting = 0;
  // Each session id is the first non-empty one that a track's publication brings. Later ones do
  // not replace it.
  std::string audio_session_id;
  std::string video_session_id;
  // Tracks whose publish succeeded, kept so that they can be taken back if another track fails.
  std::vector<std::string> published_tracks;
  // The first failure to arrive, not the first in track order. Null means that no track has
  // failed, and the final answer is chosen on exactly that test.
  ExceptionPtr first_failure;
  PublishSuccessCallback on_success;
  FailureCallback on_failure;
};

}  // namespace

// ---- Publish ------------------------------------------------------------------------------

void ConferenceClientImpl2::Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                                    PublishSuccessCallback on_success,
                                    FailureCallback on_failure) {
  Publish(std::move(stream), PublishOptions(), std::move(on_success), std::move(on_failure));
}

void ConferenceClientImpl2::Publish(std::shared_ptr<zuv::base::LocalStream> stream,
                                    const PublishOptions& options,
                                    PublishSuccessCallback on_success,
                                    FailureCallback on_failure) {
  // The public entry points branch on the mode first. When it is off, the untouched callbacks go
  // to the base class, so none of the wrapping or queueing below applies.
  if (!IsOnePc()) {
    ConferenceClientImpl::Publish(std::move(stream), options, std::move(on_success), std::move(on_failure));
    return;
  }
  // The last argument marks the operations as belonging to a whole-stream request, and that mark
  // stays on even when the stream is split into one operation per track.
  PublishStream(stream, options, std::move(on_success), std::move(on_failure), true);
}

// Queues a stream either as one operation or as one per track, depending on TrackPublishApi(). In
// both cases the caller gets a single answer.
void ConferenceClientImpl2::PublishStream(const std::shared_ptr<zuv::base::LocalStream>& stream,
                                          const PublishOptions& options,
                                          PublishSuccessCallback on_success,
                                          FailureCallback on_failure,
                                          bool whole_stream) {
  // The id is read ahead of the null check because the trace and both callback names need it. A
  // null stream logs an empty id.
  const std::string id = stream ? stream->Id() : std::string();
  VELA_CONF_TRACE("ConferenceClientImpl2::Publish, stream id:" + id, this);
  // Both callbacks are wrapped before any validation, so an early refusal passes through the same
  // logging wrapper as a late answer.
  PublishSuccessCallback success =
      WrapLoggedResultCallback("ConferenceClientImpl2::Publish->OnSuccess, stream id:" + id, std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl2::Publish->OnFailure, stream id:" + id, std::move(on_failure));
  if (!stream) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    FailNow(failure, kErrorRequest, "Local stream cannot be nullptr.");
    return;
  }
  // Without the per-track API, one operation with no track id stands for the whole stream. The
  // callbacks move straight into it, and no gathering is needed.
  if (!TrackPublishApi()) {
    PublishOp op;
    op.stream = stream;
    op.options = options;
    op.on_publish_success = std::move(success);
    op.on_failure = std::move(failure);
    op.whole_stream = whole_stream;
    EnqueuePublishOp(std::move(op));
    return;
  }
  // One snapshot of the tracks supplies both the number of expected answers and the operations
  // themselves, so the two agree even if the stream's tracks change afterwards.
  const std::vector<std::pair<std::string, bool>> tracks = TrackIdsOf(*stream);
  // With no tracks there would be no operation to call finish, and the caller would never hear
  // back, so the request is refused here.
  if (tracks.empty()) {
    FailNow(failure, kErrorRequest, "Publishing local stream with neither audio nor video.");
    return;
  }
  // Every track travels on its own key; the stream answers once (on the SDK
  // thread, then through the named wrappers).
  auto gather = std::make_shared<TrackPublishGather>();
  gather->waiting = tracks.size();
  gather->on_success = std::move(success);
  gather->on_failure = std::move(failure);
  // The callbacks hold the client weakly, so a publish that is still pending does not keep it
  // alive. The gather object and the stream are held strongly until the callbacks are released.
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  MvxConfigPtr config = mvx_config_;
  // Runs once per track answer and acts only on the last. With one audio and one video track, an
  // audio success takes waiting from 2 to 1 and returns. A video failure then takes it to 0, so
  // the audio track is unpublished and the caller gets the video error.
  auto finish = [weak, gather, stream, config]() {
    if (--gather->waiting > 0) return;
    if (!gather->first_failure) {
      // Joins the tracks into one publication under the stream's own id. A session id stays empty
      // if no track's publication supplied it.
      std::shared_ptr<ConferencePublication> publication = ConferencePublicationImpl::Create(
          std::weak_ptr<ConferenceObjectClient>(weak), gather->audio_session_id, gather->video_session_id,
          stream->Id(), std::make_shared<std::shared_ptr<vela::media::MvxConfig>>(config));
      if (gather->on_success) gather->on_success(std::move(publication));
      return;
    }
    // The rollback requests carry no callbacks, and the failure below is reported without waiting
    // for their result. If the client is already gone the rollback is skipped, but the caller is
    // still told of the failure.
    if (std::shared_ptr<ConferenceClientImpl2> self = weak.lock(); self && !gather->published_tracks.empty()) {
      std::vector<TrackUnpublishRequest> undo;
      for (const std::string& track_id : gather->published_tracks) undo.push_back({stream, track_id, nullptr, nullptr});
      self->UnPublishTracks(undo);
    }
    if (gather->on_failure) gather->on_failure(std::move(gather->first_failure));
  };
  std::vector<PublishOp> ops;
  for (const auto& [track_id, audio] : tracks) {
    PublishOp op;
    op.stream = stream;
    op.options = options;
    // With several tracks, an audio operation drops the video options and a video operation drops
    // the audio ones. A lone track keeps both sets as given. Each operation has its own copy of
    // the options, so clearing one leaves the others intact.
    if (tracks.size() > 1) audio ? op.options.video.clear() : op.options.audio.clear();
    op.track_id = track_id;
    op.whole_stream = whole_stream;
    // A null publication still counts as a success; it just adds no session ids. The track must be
    // recorded before finish runs, because the last call to finish reads the list to decide what
    // to roll back.
    op.on_publish_success = [gather, finish, track_id](std::shared_ptr<ConferencePublication> publication) {
      if (publication) {
        if (gather->audio_session_id.empty()) gather->audio_session_id = publication->AudioSessionId();
        if (gather->video_session_id.empty()) gather->video_session_id = publication->VideoSessionId();
      }
      gather->published_tracks.push_back(track_id);
      finish();
    };
    op.on_failure = [gather, finish](ExceptionPtr exception) {
      if (!gather->first_failure) {
        // A failure that arrives without an exception gets a substitute. If null were stored,
        // finish would see no failure and report the stream as published.
        gather->first_failure = exception ? std::move(exception) : MakeException(kErrorChannelFailed, "publish failed");
      }
      finish();
    };
    ops.push_back(std::move(op));
  }
  // The operations are queued together, after every callback and the answer count are in place.
  EnqueueBatchPublishOps(ops);
}

// Track-level entry point. Its operations are not marked as whole-stream, and each request answers
// through its own callbacks.
void ConferenceClientImpl2::Publish(const std::vector<TrackPublishRequest>& requests) {
  if (!IsOnePc()) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2::Publish: onepc is disabled";
    ConferenceClientImpl::Publish(requests);
    return;
  }
  PublishTracks(requests, false);
}

// Handles each request on its own: a refused one fails through its own callback and the loop goes
// on. Of three requests with one bad track id, two are still queued.
void ConferenceClientImpl2::PublishTracks(const std::vector<TrackPublishRequest>& requests, bool whole_stream) {
  std::vector<PublishOp> ops;
  for (const TrackPublishRequest& request : requests) {
    const std::string id = request.stream ? request.stream->Id() : std::string();
    const std::string suffix = id + ", track id:" + request.track_id;
    // The request list is const, so the callbacks are copied here and the wrapper takes the copy.
    // The caller's requests stay usable.
    PublishSuccessCallback success = WrapLoggedResultCallback(
        "ConferenceClientImpl2::Publish->OnSuccess, stream id:" + suffix, PublishSuccessCallback(request.on_success));
    FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl2::Publish->OnFailure, stream id:" + suffix,
                                                 FailureCallback(request.on_failure));
    // An operation without a track id is how PublishStream queues an entire stream, so an empty id
    // must not get as far as the queue from here.
    if (request.track_id.empty()) {
      FailNow(failure, 3003, "Publish track id is empty.");
      continue;
    }
    // The null test has to come first, as HasTrack takes the stream by reference. A track must
    // belong to the stream at the time of the call.
    if (!request.stream || !HasTrack(*request.stream, request.track_id)) {
      FailNow(failure, kErrorRequest, "Unknown stream or track.");
      continue;
    }
    PublishOp op;
    op.stream = request.stream;
    op.options = request.options;
    op.track_id = request.track_id;
    op.on_publish_success = std::move(success);
    op.on_failure = std::move(failure);
    op.whole_stream = whole_stream;
    ops.push_back(std::move(op));
  }
  EnqueueBatchPublishOps(ops);
}

// ---- Unpublish ----------------------------------------------------------------------------

void ConferenceClientImpl2::ResetMediaExtensionIfNeeded() {
  // Does nothing unless the configuration switch is on and a before_unpublish hook is installed.
  // Callers run it ahead of queueing the unpublish and removing tracks, so the hook sees the state
  // before either.
  if (!Config()->Snapshot(&vela::media::MvxConfig::kSdkConfig).arcrtc_general) return;
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  if (streams && streams->before_unpublish) streams->before_unpublish(zuv_context_);
}

// Takes whole streams or single tracks off the uplink connection. Callers fill one list and leave
// the other empty, and an empty list is skipped.
void ConferenceClientImpl2::RemoveUplinkTracks(
    std::vector<std::shared_ptr<zuv::base::LocalStream>> streams,
    std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>> tracks) {
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  // The lambda captures the local lists by reference, so it depends on Invoke returning only after
  // the lambda has run. Posting it without waiting would leave those references dangling.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UnPublish"), [&] {
    std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
    // The client may be gone, or no uplink may exist yet. Either way there is nothing to remove
    // and the call ends quietly.
    if (!self || !self->uplink_pcc_) return;
    if (!streams.empty()) self->uplink_pcc_->RemoveLocalTracks(streams);
    if (!tracks.empty()) self->uplink_pcc_->RemoveLocalTracks(tracks);
  });
}

void ConferenceClientImpl2::UnPublish(std::shared_ptr<zuv::base::LocalStream> stream,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure) {
  if (!IsOnePc()) {
    ConferenceClientImpl::UnPublish(std::move(stream), std::move(on_success), std::move(on_failure));
    return;
  }
  ResetMediaExtensionIfNeeded();
  UnPublishStream(stream, std::move(on_success), std::move(on_failure));
}

// Shared by the stream and session-id forms of UnPublish, which do the mode check and the
// extension reset before calling it.
void ConferenceClientImpl2::UnPublishStream(const std::shared_ptr<zuv::base::LocalStream>& stream,
                                            SuccessCallback on_success,
                                            FailureCallback on_failure) {
  const std::string id = stream ? stream->Id() : std::string();
  SuccessCallback success =
      WrapLoggedCallback("ConferenceClientImpl2::UnPublish->OnSuccess, stream id:" + id, std::move(on_success));
  FailureCallback failure =
      WrapLoggedCallback("ConferenceClientImpl2::UnPublish->OnFailure, stream id:" + id, std::move(on_failure));
  if (!stream) {
    FailNow(failure, kErrorRequest, "Local stream cannot be nullptr.");
    return;
  }
  if (!TrackPublishApi()) {
    PublishOp op;
    op.stream = stream;
    op.on_unpublish_success = std::move(success);
    op.on_failure = std::move(failure);
    op.whole_stream = true;
    // The operation is queued before the tracks leave the uplink. It holds its own reference to
    // the stream, so the removal that follows cannot end the stream's life under it.
    EnqueuePublishOp(std::move(op));
    RemoveUplinkTracks({stream}, {});
    return;
  }
  const std::vector<std::pair<std::string, bool>> tracks = TrackIdsOf(*stream);
  // An empty track list would create no requests and so no answer, hence the explicit failure.
  if (tracks.empty()) {
    FailNow(failure, kErrorRequest, "Unpublishing local stream with neither audio nor video.");
    return;
  }
  // One answer for the stream: the first failure, or success once every
  // track is unpublished.
  struct Gather {
    // Starts at the number of tracks and drops by one per answer. This relies on each request
    // being answered exactly once, by either its success or its failure callback.
    size_t waiting = 0;
    ExceptionPtr first_failure;
    SuccessCallback on_success;
    FailureCallback on_failure;
  };
  auto gather = std::make_shared<Gather>();
  gather->waiting = tracks.size();
  gather->on_success = std::move(success);
  gather->on_failure = std::move(failure);
  // Only the answer that brings the count to zero reports to the caller. Unlike publishing, there
  // is no rollback: tracks that were unpublished stay so even when another one failed.
  auto finish = [gather]() {
    if (--gather->waiting > 0) return;
    if (gather->first_failure) {
      if (gather->on_failure) gather->on_failure(std::move(gather->first_failure));
    } else if (gather->on_success) {
      gather->on_success();
    }
  };
  std::vector<TrackUnpublishRequest> requests;
  for (const auto& [track_id, audio] : tracks) {
    requests.push_back({stream, track_id, [finish]() { finish(); },
                        [gather, finish](ExceptionPtr exception) {
                          // Later failures are dropped but still counted down; otherwise the
                          // stream would wait forever for its last track.
                          if (!gather->first_failure) gather->first_failure = std::move(exception);
                          finish();
                        }});
  }
  UnPublishTracks(requests);
}

void ConferenceClientImpl2::UnPublish(const std::vector<TrackUnpublishRequest>& requests) {
  if (!IsOnePc()) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2::UnPublish: onepc is disabled";
    ConferenceClientImpl::UnPublish(requests);
    return;
  }
  UnPublishTracks(requests);
}

// Common path for track requests, for a stream split into tracks, and for the rollback of a partly
// failed publish. Unlike PublishTracks, it does not look the track up in the stream, so a track
// already taken out of the media stream can still be unpublished.
void ConferenceClientImpl2::UnPublishTracks(const std::vector<TrackUnpublishRequest>& requests) {
  std::vector<PublishOp> ops;
  std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>> removals;
  for (const TrackUnpublishRequest& request : requests) {
    const std::string id = request.stream ? request.stream->Id() : std::string();
    SuccessCallback success = WrapLoggedCallback("ConferenceClientImpl2::UnPublish->OnSuccess, stream id:" + id,
                                                 SuccessCallback(request.on_success));
    FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl2::UnPublish->OnFailure, stream id:" + id,
                                                 FailureCallback(request.on_failure));
    if (request.track_id.empty()) {
      FailNow(failure, 3003, "UnPublish track id is empty.");
      continue;
    }
    if (!request.stream) {
      FailNow(failure, kErrorRequest, "Local stream cannot be nullptr.");
      continue;
    }
    // Only accepted requests get here, so the removal list and the operations match one for one.
    removals.emplace_back(request.stream, request.track_id);
    PublishOp op;
    op.stream = request.stream;
    op.track_id = request.track_id;
    op.on_unpublish_success = std::move(success);
    op.on_failure = std::move(failure);
    ops.push_back(std::move(op));
  }
  EnqueueBatchPublishOps(ops);
  // Removal comes after queueing, as in UnPublishStream, and covers the whole batch in a single
  // visit to the SDK thread.
  RemoveUplinkTracks({}, std::move(removals));
}

void ConferenceClientImpl2::UnPublish(const std::string& session_id,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure) {
  if (!IsOnePc()) {
    ConferenceClientImpl::UnPublish(session_id, std::move(on_success), std::move(on_failure));
    return;
  }
  ResetMediaExtensionIfNeeded();
  // Filled in by the lambda below and read straight after it, so the lookup has to be a blocking
  // call. It stays null if the client is gone, there is no uplink, or the session is not found.
  std::shared_ptr<zuv::base::LocalStream> stream;
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UnPublish"), [&] {
    std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
    if (self && self->uplink_pcc_) stream = self->uplink_pcc_->GetPublishedStream(session_id);
  });
  // The per-track API needs the stream's track ids, so the session must first be resolved to a
  // stream. The other path can work from the session id alone.
  if (TrackPublishApi()) {
    if (!stream) {
      // Nothing on the uplink carries the session: nothing to unpublish.
      WrapLoggedCallback("ConferenceClientImpl2::UnPublish->OnSuccess", std::move(on_success))();
      return;
    }
    UnPublishStream(stream, std::move(on_success), std::move(on_failure));
    return;
  }
  // Here the tracks are removed before the operation is queued. If no stream was found, the
  // operation is still queued, and the caller's answer comes from there.
  if (stream) RemoveUplinkTracks({stream}, {});
  PublishOp op;
  // The operation carries the session id in place of a stream object.
  op.stream_id = session_id;
  op.on_unpublish_success =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::UnPublish->OnSuccess"),
                            std::move(on_success));
  op.on_failure = WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::UnPublish->OnFailure"),
                                        std::move(on_failure));
  op.whole_stream = true;
  EnqueuePublishOp(std::move(op));
}

// ---- Per-session operations ------------------------------------------------------------------

ConferencePcChannel2Ptr ConferenceClientImpl2::FindChannelBySessionId(const std::string& session_id) {
  // The check also holds in release builds and aborts on the wrong thread, so callers must already
  // be on the SDK thread.
  RTC_CHECK(sdk_thread::IsCurrent());
  // The downlink is searched first, so an id listed on both sides resolves to the downlink
  // channel. The returned channel also tells the caller which direction the session has.
  if (downlink_pcc_) {
    const std::vector<std::string> ids = downlink_pcc_->GetSubscribedStreamIds();
    if (std::find(ids.begin(), ids.end(), session_id) != ids.end()) return downlink_pcc_;
  }
  if (uplink_pcc_) {
    const std::vector<std::string> ids = uplink_pcc_->GetPublishedStreamIds();
    if (std::find(ids.begin(), ids.end(), session_id) != ids.end()) return uplink_pcc_;
  }
  VELA_LOG(ERROR) << "Cannot find PeerConnectionChannel for specific session, stream id:" << session_id;
  return nullptr;
}

void ConferenceClientImpl2::RePublish(const std::string& session_id,
                                      TrackKind track_kind,
                                      SuccessCallback on_success,
                                      FailureCallback on_failure,
                                      const SignalingRequestOptions& options) {
  if (!IsOnePc()) {
    ConferenceClientImpl::RePublish(session_id, track_kind, std::move(on_success), std::move(on_failure), options);
    return;
  }
  // In one-PC mode this acts on the channel directly instead of queueing, which is why the thread
  // matters here and not in Publish.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::RePublish, stream id:" + session_id, this);
  SuccessCallback success =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClient2::RePublish->OnSuccess"),
                            std::move(on_success));
  FailureCallback failure =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClient2::RePublish->OnFailure"),
                            std::move(on_failure));
  // When offline, the check has already answered through the failure callback, so returning
  // without another report keeps it to one answer.
  if (!CheckSignalingChannelOnline(failure)) return;
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  // Only video on the uplink can be republished. A subscribed session resolves to the downlink and
  // is refused, as is an audio request for a published session.
  if (channel && channel == uplink_pcc_ && track_kind == TrackKind::kVideo) {
    channel->RePublish(session_id, static_cast<int32_t>(track_kind), success, failure, options);
    return;
  }
  FailNow(failure, kErrorRequest, "Invalid session id or track kind.");
}

void ConferenceClientImpl2::SetAudioStreamRole(const std::string& session_id,
                                               int32_t role,
                                               SuccessCallback on_success,
                                               FailureCallback on_failure) {
  if (!IsOnePc()) {
    ConferenceClientImpl::SetAudioStreamRole(session_id, role, std::move(on_success), std::move(on_failure));
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::SetAudioStreamRole, stream id:" + session_id, this);
  SuccessCallback success =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::SetAudioStreamRole->OnSuccess"),
                            std::move(on_success));
  FailureCallback failure =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::SetAudioStreamRole->OnFailure"),
                            std::move(on_failure));
  if (!CheckSignalingChannelOnline(failure)) return;
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  // Sessions of either direction are accepted, unlike in RePublish, but the role must be 0 or 1. A
  // role of 2 gets the request error even for a known session.
  if (channel && (role == 0 || role == 1)) {
    channel->SetAudioStreamRole(session_id, role, success, failure);
    return;
  }
  FailNow(failure, kErrorRequest, "Invalid session id or audio stream role.");
}

// ---- Subscribe -------------------------------------------------------------------------------

namespace {

// The one-PC default: every field zero or empty but the resolution flag and
// the time-out.
SubscribeOptions DefaultSubscribeOptions() {
  SubscribeOptions options;
  options.video.omit_resolution = true;
  options.video.timeout_ms = kDefaultSubscribeTimeoutMs;
  return options;
}

}  // namespace

void ConferenceClientImpl2::Subscribe(std::shared_ptr<RemoteStream> stream,
                                      SubscribeSuccessCallback on_success,
                                      FailureCallback on_failure) {
  // The mode is checked only in the next overload, so the base class receives these defaults too
  // when one-PC is off.
  Subscribe(std::move(stream), DefaultSubscribeOptions(), std::move(on_success), std::move(on_failure));
}

void ConferenceClientImpl2::Subscribe(std::shared_ptr<RemoteStream> stream,
                                      const SubscribeOptions& options,
                                      SubscribeSuccessCallback on_success,
                                      FailureCallback on_failure) {
  if (!IsOnePc()) {
    ConferenceClientImpl::Subscribe(std::move(stream), options, std::move(on_success), std::move(on_failure));
    return;
  }
  // A single subscription becomes a batch of one, so the null check and the callback wrapping live
  // in one place.
  std::vector<StreamSubscribeRequest> one;
  one.push_back({std::move(stream), options, std::move(on_success), std::move(on_failure)});
  Subscribe(one);
}

void ConferenceClientImpl2::Subscribe(const std::vector<StreamSubscribeRequest>& requests) {
  if (!IsOnePc()) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2::Subscribe: onepc is disabled";
    ConferenceClientImpl::Subscribe(requests);
    return;
  }
  std::vector<SubscribeOp> ops;
  for (const StreamSubscribeRequest& request : requests) {
    const std::string id = request.stream ? request.stream->Id() : std::string();
    SubscribeSuccessCallback success = WrapLoggedResultCallback(
        "ConferenceClientImpl2::Subscribe->OnSuccess, stream id:" + id, SubscribeSuccessCallback(request.on_success));
    FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl2::Subscribe->OnFailure, stream id:" + id,
                                                 FailureCallback(request.on_failure));
    // A null stream fails only its own request; the remaining ones are still queued.
    if (!request.stream) {
      FailNow(failure, kErrorRequest, "Remote stream cannot be nullptr.");
      continue;
    }
    SubscribeOp op;
    op.stream = request.stream;
    op.options = request.options;
    op.on_subscribe_success = std::move(success);
    op.on_failure = std::move(failure);
    ops.push_back(std::move(op));
  }
  EnqueueBatchSubscribeOps(ops);
}

// Both switches must be on. DetachRenderers then leaves the renderers alone.
bool ConferenceClientImpl2::AsyncUnsubscribe() {
  const vela::media::VideoRenderAPIConfig render = Config()->GetVideoRenderApiConfig();
  return render.enableAsyncRenderApi && render.enableAsyncUnsub;
}

// Callers name what to detach either by stream objects or by session id. Unless asynchronous
// unsubscribing is on, the work is done on the SDK thread before the call returns.
void ConferenceClientImpl2::DetachRenderers(const std::vector<std::shared_ptr<RemoteStream>>& streams,
                                            const std::string& session_id) {
  if (AsyncUnsubscribe()) return;
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("UnSubscribe"), [&] {
    std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
    if (!self) return;
    for (const std::shared_ptr<RemoteStream>& stream : streams) {
      if (stream) stream->DetachAllVideoRenderer();
    }
    // An empty session id means the caller passed streams instead. Otherwise the stream is looked
    // up among the client's remote streams, and an unknown id detaches nothing.
    if (session_id.empty()) return;
    auto found = self->remote_streams_.find(session_id);
    if (found != self->remote_streams_.end() && found->second) found->second->DetachAllVideoRenderer();
  });
}

void ConferenceClientImpl2::UnSubscribe(const std::vector<StreamUnsubscribeRequest>& requests) {
  if (!IsOnePc()) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2::UnSubscribe: onepc is disabled";
    ConferenceClientImpl::UnSubscribe(requests);
    return;
  }
  std::vector<SubscribeOp> ops;
  std::vector<std::shared_ptr<RemoteStream>> streams;
  for (const StreamUnsubscribeRequest& request : requests) {
    const std::string id = request.stream ? request.stream->Id() : std::string();
    SuccessCallback success = WrapLoggedCallback("ConferenceClientImpl2::UnSubscribe->OnSuccess, stream id:" + id,
                                                 SuccessCallback(request.on_success));
    FailureCallback failure = WrapLoggedCallback("ConferenceClientImpl2::UnSubscribe->OnFailure, stream id:" + id,
                                                 FailureCallback(request.on_failure));
    if (!request.stream) {
      FailNow(failure, kErrorRequest, "Remote stream cannot be nullptr.");
      continue;
    }
    // Only streams of accepted requests are collected, so the detach step covers the same set as
    // the queued operations.
    streams.push_back(request.stream);
    SubscribeOp op;
    op.stream = request.stream;
    op.on_unsubscribe_success = std::move(success);
    op.on_failure = std::move(failure);
    ops.push_back(std::move(op));
  }
  EnqueueBatchSubscribeOps(ops);
  DetachRenderers(streams, std::string());
}

void ConferenceClientImpl2::UnSubscribe(const std::string& session_id,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure) {
  if (!IsOnePc()) {
    ConferenceClientImpl::UnSubscribe(session_id, std::move(on_success), std::move(on_failure));
    return;
  }
  // No lookup is made here, so an unknown session id is still queued, and its answer comes from
  // the queue.
  SubscribeOp op;
  op.stream_id = session_id;
  op.on_unsubscribe_success =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::UnSubscribe->OnSuccess"),
                            std::move(on_success));
  op.on_failure = WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::UnSubscribe->OnFailure"),
                                        std::move(on_failure));
  EnqueueSubscribeOp(std::move(op));
  DetachRenderers({}, session_id);
}

void ConferenceClientImpl2::UpdateSubscription(const std::string& session_id,
                                               const std::string& stream_id,
                                               const SubscriptionUpdateOptions& options,
                                               SuccessCallback on_success,
                                               FailureCallback on_failure) {
  if (!IsOnePc()) {
    ConferenceClientImpl::UpdateSubscription(session_id, stream_id, options, std::move(on_success),
                                             std::move(on_failure));
    return;
  }
  // The update is sent at once rather than queued, so the channel and signaling members are used
  // directly and the caller must be on the SDK thread.
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::UpdateSubscription, stream id:" + session_id, this);
  SuccessCallback success =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::UpdateSubscription->OnSuccess"),
                            std::move(on_success));
  FailureCallback failure =
      WrapSdkThreadCallback(RTC_FROM_HERE_WITH_FUNCTION("ConferenceClientImpl2::UpdateSubscription->OnFailure"),
                            std::move(on_failure));
  if (!downlink_pcc_) {
    FailNow(failure, kErrorRequest, "Should subscribe first.");
    return;
  }
  // Offline: the connectivity check answers, once.
  if (!CheckSignalingChannelOnline(failure)) return;
  // The session may map to several video session ids. All that is required is that there is at
  // least one, since the message below uses the first.
  const std::vector<std::string> ids = downlink_pcc_->GetSubscribedVideoSessionIds(session_id);
  if (ids.empty()) {
    FailNow(failure, kErrorRequest, "Subscription Ids empty.");
    return;
  }
  sio::message::ptr parameters = sio::object_message::create();
  // A reference into the message object, so entries added through it are part of what is sent.
  auto& p = parameters->get_map();
  // Zero means no frame rate was asked for and the key is left out. The finite and size tests come
  // before the cast because converting NaN or an out-of-range value to an integer is undefined in
  // C++. The cast drops the fraction: 29.97 is sent as 29 and 0.5 as 0.
  if (options.frame_rate != 0 && std::isfinite(options.frame_rate) && std::abs(options.frame_rate) < 1e9) {
    // NaN compares unequal to zero, so it falls through to the warning branch along with
    // infinities and values of 1e9 or more. The rest of the update still goes out.
    p["framerate"] = sio::int_message::create(static_cast<int64_t>(options.frame_rate));
  } else if (options.frame_rate != 0) {
    VELA_LOG(WARNING) << "UpdateSubscription, frame rate left out: " << options.frame_rate;
  }
  // The level is sent only when the trial switch is on and a nonzero level was requested.
  if (Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).enable_sub_video_profile &&
      options.resolution_level != 0) {
    VELA_LOG(INFO) << "UpdateSubscription, enable sub resolution level: " << options.resolution_level;
    p["resolutionLevel"] = sio::int_message::create(EncodeResolutionLevel(options.resolution_level));
  }
  sio::message::ptr message = SubscriptionUpdateMessage(ids.front(), stream_id, options, parameters);
  signaling_channel_->SendSubscriptionUpdateMessage(message, success, failure);
  SubscriptionVideoUpdate update;
  update.width = options.width;
  update.height = options.height;
  update.frame_rate = options.frame_rate;
  update.bitrate_multiplier = options.bitrate_multiplier;
  update.key_frame_interval = options.keyframe_interval;
  // The downlink's own record is updated right after the message is sent, without waiting for the
  // answer. The session id served to find the subscription, while the stream id names the entry
  // changed here.
  downlink_pcc_->UpdateSubscriptionVideoOptions(stream_id, update);
}

}  // namespace zuv::conference
