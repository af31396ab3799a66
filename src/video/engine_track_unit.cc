/*
 * Turns a stored publish wish into conference requests for one local track, and releases the
 * stream when the wish is withdrawn or the request fails. Control starts in Publish or
 * HandlePublishWhenJoined, passes through HandlePublishTask to DoPublishWork or DoUnpublishWork,
 * and returns from the client through OnPublishSuccess or OnPublishFailure. A publish answer
 * arrives later than its request, so the success handler reads the wish again before it keeps the
 * publication. The stream, its observer and the publication are shared under unit_mutex_, while
 * the wish, the mute flag and the reported state live in publish_state_. The stream preparation
 * and release here are for audio; a derived unit overrides them.
 */
#include "src/video/engine_track_unit.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/publication.h"
#include "src/api/engine_error_code.h"
#include "src/dispatcher/engine_internal_type_define.h"

namespace vela::rtc {

namespace {

// Sent with kErrPublishBeforeJoin when HandlePublishTask finds no call. Publish tests for the call
// itself first and returns quietly, so an early Publish does not raise this error.
constexpr char kPublishBeforeJoinText[] = "can not publish before join channel";
// Used when preparation fails although a stream exists. The audio preparation below fails only
// without a stream, so this text needs an overriding PreProcessionWhenDoPublish.
constexpr char kCapturerFailedText[] = "the capturer failed to open or start";
// Codec number of H.264 in the conference layer's encoding entries.
constexpr int32_t kPublishCodecH264 = 3;

// Accepts a null exception: with fallback 1000 the result is code 1000 and an empty message, which
// ReportPublishFailure then replaces with the text of the track's kind.
void ReadException(const std::unique_ptr<zuv::base::Exception>& exception, int fallback_code, int* code,
                   std::string* message) {
  *code = exception ? static_cast<int>(exception->Type()) : fallback_code;
  *message = exception ? exception->Message() : std::string();
}

}  // namespace

// Only stores its arguments. Nothing can be posted from here, because weak_from_this() stays empty
// until a shared_ptr owns the unit.
RtcEngineTrackUnit::RtcEngineTrackUnit(std::shared_ptr<EngineTrackHost> host,
                                       std::shared_ptr<ThreadWrapper> task_thread, int32_t track_id, int32_t kind,
                                       std::string custom_label)
    : host_(std::move(host)),
      task_thread_(std::move(task_thread)),
      track_id_(track_id),
      kind_(kind),
      custom_label_(std::move(custom_label)) {}

// Does not stop the publication or the audio recording; UnInitStreamAndCapturer does that and has
// to run while the unit is still alive.
RtcEngineTrackUnit::~RtcEngineTrackUnit() = default;

// Audio shares value 1 with the camera: kinds 0 and 1 give 1, kind 2 gives 2, and another kind
// such as 4 gives 5.
int32_t RtcEngineTrackUnit::SourceType() const {
  if (kind_ == kTrackKindAudio || kind_ == kTrackKindCamera) return 1;
  if (kind_ == kTrackKindScreen) return 2;
  return 5;
}

// Returns a shared handle, so the caller's stream stays alive even if an unpublish resets stream_
// right after the lock is released. Null before preparation and after release.
std::shared_ptr<zuv::base::LocalStream> RtcEngineTrackUnit::GetLocalStream() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return stream_;
}

// Null until OnPublishSuccess has stored a publication, and again after an unpublish or a
// teardown. SendMuteSignal and DoRepublishWork rely on that to tell whether there is something to
// signal.
std::shared_ptr<zuv::conference::ConferencePublication> RtcEngineTrackUnit::GetPublication() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return publication_;
}

// Set and cleared together with stream_ in the audio preparation and release.
std::shared_ptr<zuv::base::CustomizedStreamParameters> RtcEngineTrackUnit::GetStreamParameters() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  return stream_params_;
}

// True means the task was queued, not that it ran: it is dropped without notice if the unit is
// gone by then.
bool RtcEngineTrackUnit::PostUnitTask(const ::rtc::Location& from, std::function<void(RtcEngineTrackUnit&)> task) {
  if (!task_thread_) return false;
  std::weak_ptr<RtcEngineTrackUnit> weak = weak_from_this();
  task_thread_->PostClosure(from, [weak, task = std::move(task)] {
    // Holding `self` keeps the unit alive while the task runs. If it is the last reference, the
    // unit is destroyed on the task thread.
    if (auto self = weak.lock()) task(*self);
  });
  return true;
}

// Must run while stream_ is still set, otherwise the observer would be dropped without being
// removed from its stream. The next preparation then creates a new observer.
void RtcEngineTrackUnit::DropStreamObserver() {
  if (stream_ && stream_observer_) stream_->RemoveObserver(stream_observer_);
  stream_observer_.reset();
}

// ---- Publishing -------------------------------------------------------------------

int RtcEngineTrackUnit::Publish(bool enable) {
  // The wish is written inside the task, so Publish(true) followed by Publish(false) takes effect
  // in that order, together with the work each one starts.
  PostUnitTask(RTC_FROM_HERE, [enable](RtcEngineTrackUnit& unit) {
    VELA_LOG(INFO) << "publish, trackId:" << unit.track_id_ << ", enable:" << enable;
    unit.publish_state_.SetPublishEnabled(enable);
    // Outside a call the wish just stays recorded, and HandlePublishWhenJoined acts on it later. A
    // null host falls through to HandlePublishTask, which logs it and returns -1.
    if (unit.host_ && !unit.host_->IsInCall()) {
      VELA_LOG(INFO) << "not join yet, trackId:" << unit.track_id_;
      return;
    }
    unit.HandlePublishTask();
  });
  return 0;
}

void RtcEngineTrackUnit::HandlePublishWhenJoined(bool flag) {
  if (flag) return;
  PostUnitTask(RTC_FROM_HERE, [](RtcEngineTrackUnit& unit) {
    // Read when the task runs, not when it is posted, so a Publish(false) queued earlier cancels
    // the publish after the join.
    if (!unit.publish_state_.IsPublishEnabled()) return;
    VELA_LOG(INFO) << "join success, trackId:" << unit.track_id_ << " want pub";
    unit.HandlePublishTask();
  });
}

int RtcEngineTrackUnit::SetPublishOptions(const TrackPublishOptions& options) {
  // The options are read by the next DoPublishWork; a request already sent keeps the values it was
  // given.
  const bool posted = PostUnitTask(
      RTC_FROM_HERE, [options](RtcEngineTrackUnit& unit) { unit.publish_state_.SetPublishOptions(options); });
  return posted ? 0 : -1;
}

// Reads the record on the caller's thread, so a Publish whose task is still queued is not
// reflected yet.
bool RtcEngineTrackUnit::IsPublishEnabled() {
  const bool result = publish_state_.IsPublishEnabled();
  VELA_LOG(INFO) << "IsPublishEnabled, track:" << track_id_ << ", result:" << result;
  return result;
}

int RtcEngineTrackUnit::HandlePublishTask() {
  VELA_LOG(INFO) << "HandlePublishTask, trackId:" << track_id_;
  if (!host_) {
    VELA_LOG(ERROR) << "error, engine is empty";
    return -1;
  }
  // The call state is checked again because the call may have ended since the task was posted. The
  // wish alone then decides the direction, so the same task body serves publish and unpublish.
  if (host_->IsInCall()) return publish_state_.IsPublishEnabled() ? DoPublishWork() : DoUnpublishWork();
  VELA_LOG(ERROR) << "error, not join yet, trackId:" << track_id_;
  host_->NotifyOccurError(::rtc::Location("HandlePublishTask", __FILE__), kErrPublishBeforeJoin,
                          kPublishBeforeJoinText);
  return -1;
}

// Returns 0 once the request is handed to the client; the real outcome arrives in OnPublishSuccess
// or OnPublishFailure. Failures found before that are reported here and return -1.
int RtcEngineTrackUnit::DoPublishWork() {
  VELA_LOG(INFO) << "DoPublishWork, trackId:" << track_id_;
  // Reported before the preparation, so listeners see the publishing state even if the stream then
  // cannot be made. On a track already published this call changes nothing.
  NotifyPublishState(kTrackPublishing, "DoPublishWork");
  const int prepared = PreProcessionWhenDoPublish();
  // Read after the preparation, which is what creates the stream. The local copy keeps it alive
  // for the rest of the method.
  std::shared_ptr<zuv::base::LocalStream> stream = GetLocalStream();
  if (prepared != 0 || !stream) {
    NotifyPublishState(kTrackNotPublished, "DoPublishWork");
    ReportPublishFailure("DoPublishWork", stream ? kCapturerFailedText : "");
    return -1;
  }

  zuv::conference::PublishOptions options;
  options.timeout_ms = kDefaultTrackPublishTimeoutMs;
  if (kind_ != kTrackKindAudio) {
    zuv::conference::VideoEncodingSpec video;
    video.codec.codec = kPublishCodecH264;
    // A negative bitrate must become 0 before the cast, since -1 would turn into the largest
    // unsigned 64-bit value.
    video.max_bitrate = static_cast<uint64_t>(GetBitrate() > 0 ? GetBitrate() : 0);
    video.hardware_accelerated = false;
    options.video.push_back(video);
  }
  TrackPublishOptions stored;
  // Stored options replace the default timeout. A stored bitrate of 0 keeps the unit's own value:
  // with GetBitrate() at 800000, stored 0 leaves 800000 and stored 1200000 replaces it. Audio has
  // no video entry, so front() must not be reached for it.
  if (publish_state_.GetPublishOptions(&stored)) {
    // The conference layer's options carry no forwarded flag.
    options.timeout_ms = stored.publishTimeoutMs;
    if (stored.videoMaxBitrate != 0 && !options.video.empty())
      options.video.front().max_bitrate = static_cast<uint64_t>(stored.videoMaxBitrate);
  }

  std::shared_ptr<EnginePrivateInterface> private_interface = host_ ? host_->PrivateInterface() : nullptr;
  if (private_interface) private_interface->HandlePublishStreamAttributes(track_id_, KindCode(), stream);

  std::shared_ptr<EngineConferenceClient> client = host_ ? host_->ConferenceClient() : nullptr;
  if (!client) {
    VELA_LOG(ERROR) << "DoPublishWork, no conference client, trackId:" << track_id_;
    // Undoes the preparation above, so the stream and the recording do not stay active for a
    // publish that was never requested.
    ProcessionWhenDoUnpublish();
    NotifyPublishState(kTrackNotPublished, "DoPublishWork");
    ReportPublishFailure("DoPublishWork", "");
    return -1;
  }
  // Outcomes are handled on the task thread, so they are ordered with the
  // publish and unpublish tasks of this unit.
  std::weak_ptr<RtcEngineTrackUnit> weak = weak_from_this();
  // Both callbacks hold the unit weakly, so a pending request does not prolong its life.
  client->Publish(
      stream, options,
      [weak](std::shared_ptr<zuv::conference::ConferencePublication> publication) {
        auto self = weak.lock();
        if (!self) {
          // With no unit left to own it, the new publication is stopped here; otherwise the track
          // would stay published with nobody able to end it.
          if (publication) publication->Stop();
          return;
        }
        const bool posted = self->PostUnitTask(RTC_FROM_HERE, [publication](RtcEngineTrackUnit& unit) {
          unit.OnPublishSuccess(publication);
        });
        // Without a task thread OnPublishSuccess will not run, so the publication is ended here as
        // well.
        if (!posted && publication) publication->Stop();
      },
      [weak](std::unique_ptr<zuv::base::Exception> exception) {
        int code = 0;
        std::string message;
        // The exception is read here because a unique_ptr cannot be captured in the copyable
        // std::function that PostUnitTask takes; the code and the message can.
        ReadException(exception, kPublishUnknownFailure, &code, &message);
        if (auto self = weak.lock())
          self->PostUnitTask(RTC_FROM_HERE,
                             [code, message](RtcEngineTrackUnit& unit) { unit.OnPublishFailure(code, message); });
      });
  return 0;
}

void RtcEngineTrackUnit::OnPublishSuccess(std::shared_ptr<zuv::conference::ConferencePublication> publication) {
  // The wish may have been withdrawn while the request was under way. DoUnpublishWork has then
  // already released the stream and reported the state, so no state change is reported here.
  if (!publish_state_.IsPublishEnabled()) {
    VELA_LOG(INFO) << "has already call unpublish, ignore this success, trackId:" << track_id_;
    // Not kept: stop it so the server does not keep it published.
    if (publication) publication->Stop();
    return;
  }
  // Audio and video have separate session ids in a publication. A null publication gives an empty
  // id.
  const std::string session_id =
      !publication ? std::string()
                   : (kind_ == kTrackKindAudio ? publication->AudioSessionId() : publication->VideoSessionId());
  const std::string channel_id = host_ ? host_->ChannelId() : std::string();
  VELA_LOG(INFO) << "Publish success, trackId:" << track_id_ << ", session id:" << session_id
                 << ", room id:" << channel_id;
  std::shared_ptr<EnginePrivateInterface> private_interface = host_ ? host_->PrivateInterface() : nullptr;
  if (private_interface) {
    private_interface->SetTrackSessionId("", track_id_, KindCode(), session_id);
    private_interface->HandleTrackPublishResult(track_id_, KindCode(), 0, "OK");
  }
  // Skipped when the stream has been released in the meantime, so the audio groups are not given
  // the session of a stream that is gone.
  if (kind_ == kTrackKindAudio && host_ && GetLocalStream()) host_->SetAudioGroupLocalStreamId(session_id);
  {
    // Stored before the mute check below, because SendMuteSignal takes the publication from this
    // member.
    std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
    publication_ = publication;
  }
  // Must precede the posted republish task, which acts only when it finds the state
  // kTrackPublished.
  NotifyPublishState(kTrackPublished, "OnPublishSuccess");
  publish_state_.SetPublished(true);
  // A republish asked for while publishing runs now.
  PostUnitTask(RTC_FROM_HERE, [](RtcEngineTrackUnit& unit) { unit.HandleRepublishTask("OnPublishSuccess"); });
  // A Mute made before the publication existed could only store its flag, so its signal goes out
  // now.
  if (publish_state_.IsMute()) {
    VELA_LOG(INFO) << "published, need mute, trackId:" << track_id_;
    SendMuteSignal(true);
  }
}

// Already-published and cancelled get special handling; other codes release the stream and raise
// an engine error. The private interface receives the result in every case.
void RtcEngineTrackUnit::OnPublishFailure(int code, const std::string& message) {
  std::shared_ptr<EnginePrivateInterface> private_interface = host_ ? host_->PrivateInterface() : nullptr;
  if (code == kPublishAlreadyPublished) {
    VELA_LOG(WARNING) << "Publish result, trackId:" << track_id_ << ", code:" << code << ", msg:" << message;
    // Code 5001 with a publication in hand means the track is still live, so the state returns to
    // published and the stream is kept. Without one there is nothing to control, and the unit is
    // reset as after a failure.
    if (GetPublication()) {
      NotifyPublishState(kTrackPublished, "OnPublishFailure");
    } else {
      publish_state_.SetPublished(false);
      ProcessionWhenDoUnpublish();
      NotifyPublishState(kTrackNotPublished, "OnPublishFailure");
    }
  } else {
    VELA_LOG(ERROR) << "Publish callback failed, trackId:" << track_id_ << ", code:" << code << ", msg:" << message;
    publish_state_.SetPublished(false);
    ProcessionWhenDoUnpublish();
    {
      std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
      publication_.reset();
    }
    NotifyPublishState(kTrackNotPublished, "OnPublishFailure");
    // A cancelled request (5008) still releases the stream and reports the state change, but
    // raises no engine error.
    if (code != kPublishCancelled) ReportPublishFailure("OnPublishFailure", message);
  }
  if (private_interface) private_interface->HandleTrackPublishResult(track_id_, KindCode(), code, message);
}

// Local cleanup does not wait for the server's answer: the state becomes not published as soon as
// the request is sent. The callbacks only pass the result on.
int RtcEngineTrackUnit::DoUnpublishWork() {
  VELA_LOG(INFO) << "DoUnpublishWork, trackId:" << track_id_;
  std::shared_ptr<EnginePrivateInterface> private_interface = host_ ? host_->PrivateInterface() : nullptr;
  // This copy keeps the stream usable for the request and the attribute call even though
  // ProcessionWhenDoUnpublish drops the member before the method ends.
  std::shared_ptr<zuv::base::LocalStream> stream = GetLocalStream();
  if (!stream) {
    VELA_LOG(WARNING) << "stream is null, is not published, trackId:" << track_id_;
    if (private_interface)
      private_interface->HandleTrackUnPublishResult(track_id_, KindCode(), kUnpublishNotPublished,
                                                    "Local Stream is not published.");
    return -1;
  }
  std::shared_ptr<EngineConferenceClient> client = host_ ? host_->ConferenceClient() : nullptr;
  if (client) {
    const int32_t track_id = track_id_;
    const int32_t kind_code = KindCode();
    const bool audio = kind_ == kTrackKindAudio;
    // The callbacks carry copied values and a weak host instead of the unit, so the result is
    // still delivered after the unit is gone, and a pending request does not keep the host alive.
    std::weak_ptr<EngineTrackHost> weak_host = host_;
    client->UnPublish(
        stream,
        [track_id, kind_code, audio, weak_host] {
          VELA_LOG(INFO) << "Unpublish callback success, trackId:" << track_id;
          auto host = weak_host.lock();
          if (!host) return;
          if (auto pi = host->PrivateInterface()) pi->HandleTrackUnPublishResult(track_id, kind_code, 0, "OK");
          if (audio) host->ClearAudioGroupLocalStreamId();
        },
        [track_id, kind_code, weak_host](std::unique_ptr<zuv::base::Exception> exception) {
          int code = 0;
          std::string message;
          ReadException(exception, kPublishUnknownFailure, &code, &message);
          VELA_LOG(ERROR) << "Unpublish callback failed, trackId:" << track_id << ", code:" << code
                          << ", msg:" << message;
          auto host = weak_host.lock();
          if (!host) return;
          if (auto pi = host->PrivateInterface()) pi->HandleTrackUnPublishResult(track_id, kind_code, code, message);
        });
  }
  if (private_interface) {
    private_interface->HandleUnPublishStreamAttributes(track_id_, KindCode(), stream);
    private_interface->SetTrackSessionId("", track_id_, KindCode(), "");
  }
  publish_state_.SetPublished(false);
  // Comes after the client and the private interface have been given the stream, because this step
  // disables its audio and lets go of it.
  ProcessionWhenDoUnpublish();
  {
    std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
    publication_.reset();
  }
  NotifyPublishState(kTrackNotPublished, "DoUnpublishWork");
  return 0;
}

// Handles a pending republish request according to the reported state. Outside a call the request
// stays pending.
void RtcEngineTrackUnit::HandleRepublishTask(const std::string& location) {
  if (!host_ || !host_->IsInCall() || !publish_state_.IsRepublishNeeded()) return;
  VELA_LOG(INFO) << "HandleRepublishTask, trackId:" << track_id_ << ", from:" << location;
  switch (publish_state_.GetPublishState()) {
    case kTrackPublished:
      // Cleared before the work starts, so one request leads to one republish.
      publish_state_.SetRepublishNeeded(false);
      DoRepublishWork();
      break;
    case kTrackPublishing:
      break;  // the publish success posts this task again
    default:
      // Nothing is published, so the request is dropped instead of being carried over to a later
      // publish.
      publish_state_.SetRepublishNeeded(false);
      break;
  }
}

int RtcEngineTrackUnit::DoRepublishWork() {
  VELA_LOG(INFO) << "DoRepublishWork, trackId:" << track_id_;
  if (!GetLocalStream()) {
    VELA_LOG(WARNING) << "stream is null, is not published, trackId:" << track_id_;
    return -1;
  }
  std::shared_ptr<zuv::conference::ConferencePublication> publication = GetPublication();
  // The client's presence is only a condition here; the request itself goes through the
  // publication. Without either of them nothing is sent and the result is still 0.
  if (host_ && host_->ConferenceClient() && publication) {
    const int32_t track_id = track_id_;
    publication->Republish(
        zuv::conference::TrackKind::kVideo,
        [track_id] { VELA_LOG(INFO) << "Republish callback success, trackId:" << track_id; },
        [track_id](std::unique_ptr<zuv::base::Exception> exception) {
          int code = 0;
          std::string message;
          ReadException(exception, kPublishUnknownFailure, &code, &message);
          VELA_LOG(ERROR) << "Republish callback failed, trackId:" << track_id << ", code:" << code
                          << ", msg:" << message;
        },
        zuv::conference::SignalingRequestOptions{});
  }
  return 0;
}

// Filters repeated states. Publishing an already published track again asks for publishing, which
// is ignored, and then for published, which equals the old state, so listeners hear nothing. If
// that attempt fails, they get one change from published to not published.
void RtcEngineTrackUnit::NotifyPublishState(int32_t state, const std::string& location) {
  const int32_t old_state = publish_state_.GetPublishState();
  if (old_state == state) {
    VELA_LOG(INFO) << "no need notify, old is same as new, trackId:" << track_id_ << ", state:" << state;
    return;
  }
  if (state == kTrackPublishing && old_state == kTrackPublished) {
    VELA_LOG(INFO) << "no need notify, trackId:" << track_id_;
    return;
  }
  int64_t elapsed = 0;
  // Also fills `elapsed`, so the log line and the callback have to come after it.
  publish_state_.SetPublishState(state, &elapsed);
  VELA_LOG(INFO) << "trackId:" << track_id_ << ", new_state:" << state << ", old_state:" << old_state
                 << ", elapse:" << elapsed;
  if (host_)
    host_->OnTrackPublishStateChanged(track_id_, kind_, location, old_state, state, elapsed, host_->ChannelId());
}

// The kind alone selects the code; a non-empty message replaces just the text. A screen track with
// the message "timeout" reports kErrScreenStreamInvalid with "timeout".
void RtcEngineTrackUnit::ReportPublishFailure(const std::string& location, const std::string& message) {
  int code = kErrVideoStreamInvalid;
  const char* text = "video stream is invalid";
  if (kind_ == kTrackKindAudio) {
    code = kErrAudioStreamInvalid;
    text = "audio stream is invalid";
  } else if (kind_ == kTrackKindScreen) {
    code = kErrScreenStreamInvalid;
    text = "screen stream is invalid";
  }
  const std::string reported = message.empty() ? std::string(text) : message;
  VELA_LOG(ERROR) << "publish failed msg: " << reported << ", trackId:" << track_id_;
  if (host_) host_->NotifyOccurError(::rtc::Location(location.c_str(), __FILE__), code, reported);
}

// ---- Mute ------------------------------------------------------------------------------

int RtcEngineTrackUnit::Mute(bool mute) {
  VELA_LOG(INFO) << "Mute, trackId:" << track_id_ << ", mute:" << mute;
  // The flag is stored before the signal is tried. OnPublishSuccess works the other way round,
  // storing the publication and then reading the flag, so when the two overlap at least one of
  // them sends the signal.
  publish_state_.SetMute(mute);
  SendMuteSignal(mute);
  return 0;
}

int RtcEngineTrackUnit::SendMuteSignal(bool mute) {
  const std::string word = mute ? "Mute" : "Unmute";
  VELA_LOG(INFO) << word << " signal send, trackId:" << track_id_;
  std::shared_ptr<zuv::conference::ConferencePublication> publication = GetPublication();
  // The usual case for a mute before publishing. Mute ignores this code and returns 0, since the
  // stored flag is applied after the publish succeeds.
  if (!publication) {
    VELA_LOG(WARNING) << word << " signal send failed, trackId:" << track_id_ << ", publication is null";
    return kErrPublishNotExist;
  }
  const int32_t track_id = track_id_;
  auto on_success = [word, track_id] { VELA_LOG(INFO) << word << " signal send success, trackId:" << track_id; };
  auto on_failure = [word, track_id](std::unique_ptr<zuv::base::Exception> exception) {
    int code = 0;
    std::string message;
    ReadException(exception, 0, &code, &message);
    VELA_LOG(ERROR) << word << " signal send failed, trackId:" << track_id << ", code:" << code
                    << ", msg:" << message;
  };
  // The cast relies on TrackKind using the same numbers as KindCode: 1 for audio, 2 for video.
  const auto kind = static_cast<zuv::conference::TrackKind>(KindCode());
  if (mute)
    publication->Mute(kind, on_success, on_failure);
  else
    publication->Unmute(kind, on_success, on_failure);
  return 0;
}

// ---- Audio hooks -------------------------------------------------------------------------

int RtcEngineTrackUnit::GetBitrate() { return 0; }

// Builds the audio stream once and starts recording. An existing stream returns 0 at once, so a
// repeated publish does not start the recording a second time.
int RtcEngineTrackUnit::PreProcessionWhenDoPublish() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  if (stream_) return 0;
  auto params = std::make_shared<zuv::base::CustomizedStreamParameters>();
  params->video_enabled = false;
  params->audio_enabled = true;
  params->width = 0;
  params->height = 0;
  params->max_pixel_count = zuv::base::kMaxCapturePixelCount;
  params->fps = 0;
  params->video_source_kind = 2;
  params->reserved = true;
  // A null host ends in the failure branch below, which is why the later lines use host_ without
  // testing it.
  std::shared_ptr<zuv::base::LocalStream> stream = host_ ? host_->CreateLocalStream(params, nullptr) : nullptr;
  if (!stream) {
    VELA_LOG(ERROR) << "create local audio stream failed, trackId:" << track_id_;
    return -1;
  }
  stream_ = stream;
  stream_params_ = params;
  if (!stream_observer_) stream_observer_ = host_->CreateLocalStreamObserver(track_id_, SourceType(), stream_->Id());
  if (stream_observer_) stream_->AddObserver(stream_observer_);
  // Automatic mixing is turned off when the local user is in an audio group at this moment; the
  // choice is made once per stream.
  stream_->EnableAudioAutoMix(!host_->IsLocalUserInAnyAudioGroup());
  stream_->EnableAudio();
  host_->StartAudioRecording();
  return 0;
}

void RtcEngineTrackUnit::ProcessionWhenDoUnpublish() {
  std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
  // Makes a repeated release harmless: without a stream, StopAudioRecording is not called again,
  // which keeps it paired with the start in the preparation.
  if (!stream_) return;
  // Needs stream_, so it comes before the reset below.
  DropStreamObserver();
  stream_->DisableAudio();
  if (host_) host_->StopAudioRecording();
  stream_.reset();
  stream_params_.reset();
}

// Runs on the caller's thread, not as a posted task. In this class `from_destroy` is only logged.
void RtcEngineTrackUnit::UnInitStreamAndCapturer(bool from_destroy) {
  VELA_LOG(INFO) << "UnInitStreamAndCapturer, trackId:" << track_id_ << ", from_destroy:" << from_destroy;
  std::shared_ptr<zuv::conference::ConferencePublication> publication;
  {
    std::lock_guard<std::recursive_mutex> lock(unit_mutex_);
    // The publication is moved out under the lock and stopped after it is released, so Stop() does
    // not run with this scope's lock held and a second call finds nothing to stop.
    publication = std::move(publication_);
    publication_.reset();
  }
  if (publication) publication->Stop();
  publish_state_.Reset();
  ProcessionWhenDoUnpublish();
}

}  // namespace vela::rtc
