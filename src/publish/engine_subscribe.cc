/*
 * Turns subscribe requests for remote audio, camera video and screen shares into calls on the
 * conference SDK, and turns the answers into state changes and events. A public operation posts a
 * task that records the wish in the remote manager, and SubscribeInternal marks the user as
 * pending and queues a run. ProcessSubscribeTask then calls the camera or screen handler, which
 * compares the recorded wish with the subscription held for the stream and starts, updates or
 * stops it. A per-user, per-type running flag stays set while an SDK call is open. The completion
 * posts its record changes back, clears the flag and triggers another run if a request came in
 * meanwhile.
 */
#include "src/publish/engine_subscribe.h"

#include <stdio.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/subscription.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/engine/engine_collaborators.h"
#include "src/publish/engine_mixed_audio.h"
#include "src/publish/engine_publish_host.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscription_registry.h"
#include "src/publish/engine_video_layers.h"

namespace vela::rtc {

namespace {

// The single codec both handlers put into the subscribe options.
constexpr int32_t kCodecH264 = 3;
// The private interface's value for a subscribe result of a track.
constexpr int kTrackResultKind = 2;

using zuv::conference::ConferenceSubscription;
using zuv::conference::SubscribeOptions;
using zuv::conference::SubscriptionUpdateOptions;
using Subscription = std::shared_ptr<ConferenceSubscription>;

// Anything other than the camera type reads as "screen", so call it with one of the two kinds.
const char* KindName(int kind) {
  return kind == EngineSubscribe::kTypeCamera ? "video" : "screen";
}

// Resolutions and elapsed times are 64-bit here, while the interfaces that receive them take int.
// An unsigned 5000000000 becomes 2147483647 instead of wrapping to an unrelated number.
int ClampToInt(uint64_t value) {
  return static_cast<int>(std::min<uint64_t>(value, std::numeric_limits<int32_t>::max()));
}

// The signed overload clamps at both ends: -3000000000 becomes -2147483648.
int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                              std::numeric_limits<int32_t>::max()));
}

// An SDK failure may arrive without an exception object. It then reads as code -1 with an empty
// message, which keeps it distinct from the 0 that stands for success.
void ReadException(const std::unique_ptr<zuv::base::Exception>& exception, int* code, std::string* message) {
  *code = exception ? static_cast<int>(exception->Type()) : -1;
  *message = exception ? exception->Message() : std::string();
}

// The public operations log uid before they check it, so a null pointer has to be turned into text
// first.
const char* Text(const char* text) {
  return text ? text : "";
}

// The parameter text of an API event, formatted into a 2048-byte buffer.
struct ApiParams {
  char text[2048];
};

// The buffer is returned by value, so the text at the call site belongs to a temporary that lives
// until the end of that statement. Do not keep the pointer beyond it.
ApiParams SubParams(bool sub) {
  ApiParams params;
  snprintf(params.text, sizeof(params.text), "sub=%s", sub ? "true" : "false");
  return params;
}

ApiParams StreamTypeParams(int type) {
  ApiParams params;
  snprintf(params.text, sizeof(params.text), "streamType=%d", type);
  return params;
}

// The user's first stream (stream-id order) of that video type.
struct FoundStream {
  std::string stream_id;
  std::shared_ptr<zuv::conference::RemoteStream> stream;
  // Stays -1 when the user has no stream of the wanted type.
  int track_id = -1;
};

// Returns a copy, with an empty stream_id and a null stream when nothing matches. A match can
// still carry a null stream, so the handlers test the id and the stream separately.
FoundStream FindStream(const EngineRemoteUser& user, int video_type) {
  FoundStream found;
  for (const auto& [id, info] : user.streams) {
    if (info.video_type == video_type) {
      // The map key stands in when the record has no id of its own, so a match on a non-empty key
      // always yields an id to look up the subscription with.
      found.stream_id = info.stream_id.empty() ? id : info.stream_id;
      found.stream = info.stream;
      found.track_id = info.track_id;
      break;
    }
  }
  return found;
}

// The layer and level to ask for: the capabilities' resolutions sorted, the
// layer for the wanted type and the level capped by the stream's highest
// level. 0 x 0 and level 0 without resolutions.
struct LayerChoice {
  zuv::base::VideoResolution resolution;
  int level = 0;
};

LayerChoice ChooseLayer(const zuv::base::StreamCapabilities& capabilities, int type, const char* list_line,
                        const char* choice_line) {
  LayerChoice choice;
  // The indexing below needs at least one layer, so an empty list leaves here with the default
  // choice.
  if (capabilities.resolutions.empty())
    return choice;
  // The list sorts its own layers, and the index from IndexForQuality is applied to that sorted
  // list. Do not use it on capabilities.resolutions, which may be in another order.
  VideoLayerList layers(capabilities.resolutions);
  layers.Sort();
  for (const auto& layer : layers.layers())
    VELA_LOG(INFO) << list_line << layer.width << " x " << layer.height;
  choice.resolution = layers[layers.IndexForQuality(type)];
  choice.level = layers.ResolutionLevel(type, capabilities.highest_resolution_level);
  VELA_LOG(INFO) << choice_line << choice.resolution.width << " x " << choice.resolution.height
                 << ", resLevel: " << choice.level;
  return choice;
}

}  // namespace

// What a completion needs of the request it answers.
struct EngineSubscribe::Request {
  std::string uid;
  // Fixed when the call is issued. The completion uses this id for the registry and for the check
  // that the stream still belongs to the user, even if the user has a different stream by then.
  std::string stream_id;
  int type = 0;  // camera: the stream type asked for
};

// A negative merge delay is raised to 0, so -50 gives runs without a wait. The object must be
// owned by a shared_ptr: tasks and completions reach it through weak_from_this, which is empty
// otherwise.
EngineSubscribe::EngineSubscribe(std::shared_ptr<EnginePublishHost> host,
                                 std::shared_ptr<EngineSubscriptionRegistry> subscriptions,
                                 std::shared_ptr<EngineMixedAudio> mixed_audio, int merge_delay_ms)
    : host_(std::move(host)),
      subscriptions_(std::move(subscriptions)),
      mixed_audio_(std::move(mixed_audio)),
      merge_delay_ms_(std::max(0, merge_delay_ms)) {}

EngineSubscribe::~EngineSubscribe() = default;

std::shared_ptr<EngineRemoteManager> EngineSubscribe::Remote() const {
  return host_->RemoteManager();
}

// Replaces the whole user record, so read the copy right before changing it. For example, a copy
// taken while the running flag is set and written after SetTaskRunning(uid, kind, false) would set
// the flag again, and ProcessSubscribeTask would then turn later runs away.
void EngineSubscribe::WriteBack(const std::string& uid, const EngineRemoteUser& user) const {
  auto remote = Remote();
  if (!remote)
    return;
  // A write-back also writes the copy's task flags and counters; only the
  // registry's thread may do it, so no single-field change is lost.
  RTC_DCHECK(remote->IsCurrent());
  remote->UpdateRemoteUser(uid, user);
}

// The task gets the object through a weak pointer, so a queued task does not keep it alive.
// Without a remote manager there is no thread to post to and the task is dropped.
void EngineSubscribe::Post(const ::rtc::Location& from, std::function<void(EngineSubscribe&)> task, int delay_ms) {
  auto remote = Remote();
  if (!remote)
    return;
  remote->PostFor(from, weak_from_this(), std::move(task), delay_ms);
}

// Like Post, but with a scope that carries an in-call test and a description of the task. It is
// used for the runs that lead to SDK calls, while plain record changes go through Post.
void EngineSubscribe::PostForCall(const ::rtc::Location& from, const std::string& uid,
                                  std::function<void(EngineSubscribe&)> task, int delay_ms) {
  auto remote = Remote();
  if (!remote)
    return;
  // The run was queued for the call (a stream's end, a subscribe result):
  // a request made before a join is still reported by the run.
  std::weak_ptr<EngineSubscribe> weak = weak_from_this();
  EngineRemoteManager::CallScope scope;
  // Captures the weak pointer instead of this, because the scope may be asked after the object is
  // gone. It then answers that there is no call.
  scope.in_call = [weak] {
    auto self = weak.lock();
    return self && self->host_->IsInCall();
  };
  scope.what = "subscribe task";
  scope.detail = ", uid:" + uid;
  remote->PostFor(from, std::move(weak), std::move(task), delay_ms, std::move(scope));
}

// ---- Public operations -----------------------------------------------------------

int EngineSubscribe::SubscribeAllRemoteAudioStreams(bool sub) {
  VELA_LOG(INFO) << "SubscribeAllRemoteAudioStreams: " << sub;
  host_->ReportApiEvent("SubscribeAllRemoteAudioStreams", nullptr, SubParams(sub).text);
  // Only turning audio on is refused for a local user who is in a group; turning it off goes
  // through. The refusal comes before anything is posted, so the stored default and the channel
  // request stay as they were.
  if (sub) {
    auto group = host_->AudioGroup();
    if (group && group->IsUserInAnyGroup(host_->LocalUserId())) {
      VELA_LOG(INFO) << "SubscribeAllRemoteAudioStreams permission refused as local user is in group";
      return -1;
    }
  }
  return SubscribeAllRemoteAudioStreamsInternal(sub, kChannelAudioUser);
}

// Takes the source of the request so that callers other than the application's own operation can
// be told apart. The 0 returned means the task was handed over, not that audio is already flowing.
int EngineSubscribe::SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) {
  VELA_LOG(INFO) << "SubscribeAllRemoteAudioStreamsInternal, sub: " << sub << ", source: " << source;
  Post(RTC_FROM_HERE_WITH_FUNCTION("SubscribeAllRemoteAudioStreamsInternal"), [sub, source](EngineSubscribe& self) {
    auto remote = self.Remote();
    // Both records are written before the in-call check, so a choice made before joining is kept
    // although nothing is subscribed yet.
    remote->SetDefaultSubscribeAudio(sub);
    remote->SetChannelAudioRequest(sub, source);
    if (!self.host_->IsInCall()) {
      VELA_LOG(INFO) << "not join yet";
      return;
    }
    if (self.mixed_audio_)
      self.mixed_audio_->SubscribeMcuAudio(true);
  });
  // Subtitles follow the user's own choice alone; a request from another source leaves them as
  // they are. This runs on the caller's thread, outside the posted task.
  if (source == kChannelAudioUser)
    host_->SubscribeSubtitle(sub);
  return 0;
}

int EngineSubscribe::SubscribeAllRemoteVideoStreams(bool sub) {
  VELA_LOG(INFO) << "SubscribeAllRemoteVideoStreams: " << sub;
  host_->ReportApiEvent("SubscribeAllRemoteVideoStreams", nullptr, SubParams(sub).text);
  Post(RTC_FROM_HERE_WITH_FUNCTION("SubscribeAllRemoteVideoStreams"), [sub](EngineSubscribe& self) {
    auto remote = self.Remote();
    // The default and the request for all users are stored even outside a call. In a call, the
    // empty uid together with sub_all marks the users as pending for both types, and the run is
    // delayed so that quick changes merge.
    remote->SetDefaultSubscribeVideo(sub);
    remote->SetAllUsersVideoRequest(sub);
    if (!self.host_->IsInCall()) {
      VELA_LOG(INFO) << "not join yet";
      return;
    }
    self.SubscribeInternal(std::string(), true, true);
  });
  return 0;
}

// Returns -1 for a null or empty uid or a track outside the range from camera to both, and changes
// nothing then. A result of 0 means the request was accepted; the outcome arrives later through
// state events or error notifications.
int EngineSubscribe::SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub) {
  VELA_LOG(INFO) << "SubscribeRemoteVideoStream,uid:" << Text(uid) << ",track:" << static_cast<int>(track)
                 << ",sub:" << sub;
  // Reported before the arguments are checked, so rejected calls show up as API events too.
  host_->ReportApiEvent("SubscribeRemoteVideoStream", uid, SubParams(sub).text);
  if (!uid || !*uid) {
    VELA_LOG(INFO) << "uid is empty";
    return -1;
  }
  if (track < RtcEngineVideoTrackCamera || track > RtcEngineVideoTrackBoth) {
    VELA_LOG(INFO) << "track is invalid";
    return -1;
  }
  Post(RTC_FROM_HERE_WITH_FUNCTION("SubscribeRemoteVideoStream"),
       [user_id = std::string(uid), track, sub](EngineSubscribe& self) {
         auto remote = self.Remote();
         // Adds the user if unknown, so a wish can be recorded before the user or the stream has
         // appeared. FindStream then finds nothing, and the handler reports the stream as not
         // existing.
         EngineRemoteUser user = remote->GetOrAddRemoteUser(user_id);
         if (track == RtcEngineVideoTrackCamera || track == RtcEngineVideoTrackBoth)
           user.camera.want_sub = sub;
         // With the value for both, the two conditions hold and both flags change. With a single
         // track, the other flag keeps its earlier value.
         if (track == RtcEngineVideoTrackScreen || track == RtcEngineVideoTrackBoth)
           user.screen.want_sub = sub;
         // The wish must be stored before the run is queued, because the handler reads it from the
         // record and not from the request.
         self.WriteBack(user_id, user);
         self.SubscribeInternal(user_id, true, false);
       });
  return 0;
}

int EngineSubscribe::SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType type) {
  VELA_LOG(INFO) << "SetRemoteVideoStreamType,uid:" << Text(uid) << ",type:" << static_cast<int>(type);
  host_->ReportApiEvent("SetRemoteVideoStreamType", uid, StreamTypeParams(type).text);
  if (!uid || !*uid) {
    VELA_LOG(INFO) << "uid is empty";
    return -1;
  }
  // The check treats the enum as a range with FHD as its lowest and LD as its highest number. The
  // value 0 is used elsewhere in this code for no subscribed type.
  if (type < RtcEngineVideoStreamTypeFHD || type > RtcEngineVideoStreamTypeLD) {
    VELA_LOG(INFO) << "stream type is invalid";
    return -1;
  }
  Post(RTC_FROM_HERE_WITH_FUNCTION("SetRemoteVideoStreamType"),
       [user_id = std::string(uid), type](EngineSubscribe& self) {
         auto remote = self.Remote();
         EngineRemoteUser user = remote->GetOrAddRemoteUser(user_id);
         user.camera.prefer_type = type;
         self.WriteBack(user_id, user);
         // Without a wish for the camera the type is just remembered. The next subscribe request
         // picks it up from prefer_type.
         if (user.camera.want_sub)
           self.SubscribeInternal(user_id, true, false);
       });
  return 0;
}

int EngineSubscribe::SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType type) {
  VELA_LOG(INFO) << "SetRemoteDefaultVideoStreamType: " << static_cast<int>(type);
  host_->ReportApiEvent("SetRemoteDefaultVideoStreamType", nullptr, StreamTypeParams(type).text);
  if (type < RtcEngineVideoStreamTypeFHD || type > RtcEngineVideoStreamTypeLD) {
    VELA_LOG(INFO) << "stream type is invalid";
    return -1;
  }
  // The default is stored in or out of a call. In a call, a run over all users follows, and the
  // camera handler decides for each user whether an update is needed.
  Post(RTC_FROM_HERE_WITH_FUNCTION("SetRemoteDefaultVideoStreamType"), [type](EngineSubscribe& self) {
    self.Remote()->SetDefaultVideoStreamType(type);
    if (self.host_->IsInCall())
      self.SubscribeInternal(std::string(), true, true);
  });
  return 0;
}

// ---- Scheduling ----------------------------------------------------------------------

int EngineSubscribe::SubscribeInternal(const std::string& uid, bool delayed, bool sub_all) {
  // Marks the work as pending first and queues the run afterwards, so the run finds the mark. A
  // non-empty uid wins over sub_all. An empty uid without sub_all names nobody and is reported as
  // an error.
  auto remote = Remote();
  if (!remote)
    return -1;
  if (!uid.empty()) {
    remote->AddPendingTask(uid, kTypeCamera);
    remote->AddPendingTask(uid, kTypeScreen);
  } else if (sub_all) {
    remote->AddPendingTaskForAll(kTypeCamera);
    remote->AddPendingTaskForAll(kTypeScreen);
  } else {
    VELA_LOG(ERROR) << "uid is empty, sub all" << sub_all;
    host_->NotifyOccurError(RTC_FROM_HERE_WITH_FUNCTION("SubscribeInternal"), kErrorNotJoined,
                            "uid is empty, and not sub all");
    return -1;
  }
  // One run covers camera and screen. With a delay, the handlers see what is recorded when the run
  // starts: if want_sub goes true, false, true within merge_delay_ms_, the first run already sees
  // the last value and issues at most one subscribe.
  PostForCall(
      RTC_FROM_HERE_WITH_FUNCTION("SubscribeInternal"), uid,
      [uid, sub_all](EngineSubscribe& self) {
        self.ProcessSubscribeTask(uid, kTypeCamera, sub_all);
        self.ProcessSubscribeTask(uid, kTypeScreen, sub_all);
      },
      delayed ? merge_delay_ms_ : 0);
  return 0;
}

// Chooses which users to handle now. Returns -1 for an unknown type, a missing remote manager or a
// run over all users that finds none pending. Otherwise it returns 0, whatever the handler itself
// returned.
int EngineSubscribe::ProcessSubscribeTask(const std::string& uid, int type, bool sub_all) {
  VELA_LOG(INFO) << "ProcessSubscribeTask uid:" << uid << ", type:" << type << ", subAll:" << sub_all
                 << ", reset:" << 0;
  if (type != kTypeCamera && type != kTypeScreen)
    return -1;
  auto remote = Remote();
  if (!remote)
    return -1;
  // Leaves before the pending mark is looked at, so the request is not lost: the open call's
  // completion clears the running flag and TriggerSubscribeTask queues the run again.
  if (remote->IsTaskRunning(uid, type)) {
    VELA_LOG(INFO) << "ProcessSubscribeTask is ongoing";
    return 0;
  }
  // Captures this without a weak pointer, which is fine because the lambda is called only within
  // this method.
  auto handle = [this, type](const std::string& user_id) {
    if (type == kTypeCamera)
      HandleVideoSubscribeTask(user_id);
    else
      HandleScreenSubscribeTask(user_id);
  };
  if (uid.empty() && sub_all) {
    const std::vector<std::string> users = remote->GetUsersWithPendingTask(type, true);
    if (users.empty()) {
      VELA_LOG(WARNING) << "ProcessSubscribeTask(subAll): no need sub users";
      return -1;
    }
    for (const std::string& user_id : users)
      handle(user_id);
    return 0;
  }
  if (remote->HasPendingTask(uid, type, true))
    handle(uid);
  return 0;
}

// Called at the end of a completion, and where a handler had nothing to do, to pick up a request
// that arrived in the meantime. Without a pending mark it stops here, which ends the chain of
// runs.
void EngineSubscribe::TriggerSubscribeTask(const std::string& uid, int type) {
  auto remote = Remote();
  if (!remote)
    return;
  const bool pending = remote->HasPendingTask(uid, type, false);
  VELA_LOG(INFO) << "TriggerSubscribeTask uid:" << uid << ", type:" << type << ", has_pending_task:" << pending;
  if (!pending)
    return;
  // Posts the run instead of calling it, so the completion finishes its own work first. No delay
  // is passed, since the request has already waited for the open call.
  PostForCall(RTC_FROM_HERE_WITH_FUNCTION("TriggerSubscribeTask"), uid,
              [uid, type](EngineSubscribe& self) { self.ProcessSubscribeTask(uid, type, false); });
}

// Looks up the map key in a fresh copy of the user's record, so the answer holds for this moment
// only. That is why OnSubscribed and OnSubscribedTask both ask.
bool EngineSubscribe::IsRemoteUserStream(const std::string& uid, const std::string& stream_id) const {
  if (uid.empty() || stream_id.empty())
    return false;
  auto remote = Remote();
  if (!remote)
    return false;
  const EngineRemoteUser user = remote->GetRemoteUser(uid);
  return user.streams.count(stream_id) > 0;
}

void EngineSubscribe::ReportFailure(const ::rtc::Location& from, int error, const std::string& uid,
                                    const std::string& stream_id, int code, const std::string& message) const {
  (void)code;
  // Only while the stream is still the user's: a failure for a stream that
  // ended meanwhile means nothing to the application.
  if (!IsRemoteUserStream(uid, stream_id))
    return;
  // The application gets two notifications for one failure: the general error, and the detailed
  // one that also names the user.
  host_->NotifyOccurError(from, error, message);
  host_->NotifyOccurErrorDetail(from, error, uid, message);
}

// ---- Camera and screen tasks ----------------------------------------------------------

int EngineSubscribe::HandleVideoSubscribeTask(const std::string& uid) {
  // The call may have ended between queueing and running. Nothing has been started at this point,
  // so no running flag needs clearing.
  if (!host_->IsInCall()) {
    VELA_LOG(ERROR) << "error, not join yet";
    host_->NotifyOccurError(RTC_FROM_HERE_WITH_FUNCTION("HandleVideoSubscribeTask"), kErrorNotJoined,
                            "Can't subscribe before join channel");
    return -1;
  }
  auto remote = Remote();
  // A snapshot used for decisions. The branches below that change the record fetch a new copy
  // first, so that changes made in between are not overwritten.
  const EngineRemoteUser user = remote->GetRemoteUser(uid);
  const FoundStream found = FindStream(user, kTypeCamera);
  // The registry is keyed by stream id, so without an id there can be no subscription to find.
  const Subscription subscription = found.stream_id.empty() ? nullptr : subscriptions_->Get(found.stream_id);
  // The wish counts only with a live stream object. This flag and the subscription then select the
  // branch: neither means nothing to do, a subscription alone is stopped, a wish alone starts a
  // subscribe, and both together lead to an update if one is needed.
  const bool want = found.stream && user.camera.want_sub;
  const int type = user.camera.prefer_type;
  VELA_LOG(INFO) << "HandleVideoSubscribeTask uid:" << uid << ", want_sub:" << user.camera.want_sub
                 << ", prefer_type:" << type << ", stream_id:" << (found.stream_id.empty() ? "null" : found.stream_id)
                 << ", stream:" << (found.stream ? found.stream->Id() : "null")
                 << ", subscription:" << (subscription ? subscription->SessionId() : "null");
  auto private_interface = host_->PrivateInterface();
  const Request request{uid, found.stream_id, type};
  std::weak_ptr<EngineSubscribe> weak = weak_from_this();

  if (!want && !subscription) {
    if (user.camera.IsAnySubscribed())
      VELA_LOG(ERROR) << "error, try video unsub, but stream is not exist, uid:" << uid;
    else
      VELA_LOG(INFO) << "try video unsub, and no subscribed originally, do nothing, uid:" << uid;
    // No SDK call is made in this branch, so the private interface gets its answer here. The
    // recorded wish picks it: without want_sub the track was not subscribed, with want_sub the
    // stream to subscribe does not exist.
    if (private_interface) {
      if (!user.camera.want_sub)
        private_interface->HandleTrackUnSubscribeResult(uid, kTypeCamera, kTrackResultKind, kTrackResultNotSubscribed,
                                                        "Remote Stream is not subscribed.");
      else
        private_interface->HandleTrackSubscribeResult(uid, kTypeCamera, kTrackResultKind, kTrackResultNotExist,
                                                      "Remote Stream is not exist.");
    }
    // Must come before the levels are cleared, because it reads the old type from the record.
    // After the clearing, old and new would both be 0 and the event would be skipped.
    HandleSubscribeVideoStreamTypeState(uid, false, type);
    // The level reported away must not stay recorded without a subscription.
    EngineRemoteUser current = remote->GetRemoteUser(uid);
    if (current.camera.GetSubscribedLevel() != 0) {
      current.camera.ClearSubscribedLevels();
      WriteBack(uid, current);
    }
    // With want false, a state of 2 or 3 falls back to 1, while 0 and 1 stay as they are and cause
    // no event.
    HandleSubscribeVideoState(uid, false, 1);
    TriggerSubscribeTask(uid, kTypeCamera);
    return 0;
  }

  if (!want) {
    VELA_LOG(INFO) << "video unsub begin, uid:" << uid;
    // Holds back further camera runs for this user until OnUnsubscribedTask clears the flag. A
    // subscribe request made meanwhile stays pending and is handled after the stop has finished.
    remote->SetTaskRunning(uid, kTypeCamera, true);
    // The completions own a copy of the request and a weak pointer. They can therefore outlive
    // both this method and the object, and do nothing once the object is gone.
    subscription->Stop(
        [weak, request] {
          if (auto self = weak.lock())
            self->OnUnsubscribed(kTypeCamera, request, true, 0, "OK");
        },
        [weak, request](std::unique_ptr<zuv::base::Exception> exception) {
          int code = 0;
          std::string message;
          ReadException(exception, &code, &message);
          if (auto self = weak.lock())
            self->OnUnsubscribed(kTypeCamera, request, false, code, message);
        });
    return 0;
  }

  if (!subscription) {
    VELA_LOG(INFO) << "video sub begin, uid:" << uid;
    const zuv::base::StreamCapabilities capabilities = found.stream->Capabilities();
    remote->SetCameraNeedUpdate(uid, false);
    const LayerChoice choice = ChooseLayer(capabilities, type, "video resolution : ", "video sub resolution : ");
    SubscribeOptions options;
    // Audio is left out of this subscription, which asks for the stream's video alone.
    options.audio.disabled = true;
    options.video.disabled = false;
    options.video.codecs = {zuv::base::VideoCodecSpec{kCodecH264, std::string()}};
    options.video.width = choice.resolution.width;
    options.video.height = choice.resolution.height;
    options.video.resolution_level = choice.level;
    if (user.camera.private_options_pending) {
      const EngineRemotePrivateOptions& extra = user.camera.private_options;
      // A negative value is raised to 0 before the cast, because an unsigned conversion would turn
      // -1 into 18446744073709551615.
      options.video.keyframe_interval = static_cast<uint64_t>(std::max<int64_t>(0, extra.first_value));
      options.video.timeout_ms = extra.second_value;
    }
    auto client = host_->ConferenceClient();
    if (!client) {
      // Nothing was issued, so nothing will clear a running flag: leave it
      // unset and let the next request run.
      VELA_LOG(ERROR) << "video sub, no conference client, uid:" << uid;
      return -1;
    }
    // Set once it is certain that a call will be made, since from here on the success or failure
    // completion is what clears it.
    remote->SetTaskRunning(uid, kTypeCamera, true);
    client->Subscribe(
        found.stream, options,
        [weak, request](Subscription subscribed) {
          if (auto self = weak.lock())
            self->OnSubscribed(kTypeCamera, request, std::move(subscribed));
        },
        [weak, request](std::unique_ptr<zuv::base::Exception> exception) {
          int code = 0;
          std::string message;
          ReadException(exception, &code, &message);
          if (auto self = weak.lock())
            self->OnSubscribeFailed(kTypeCamera, request, code, message);
        });
    // State 3 is accepted only from state 2, so this move has to happen before OnSubscribedTask
    // runs. That task is posted, which lets this handler finish first.
    HandleSubscribeVideoState(uid, true, 2);
    if (private_interface)
      private_interface->UpdateTrackResolution(uid, found.track_id, ClampToInt(choice.resolution.width),
                                               ClampToInt(choice.resolution.height));
    return 0;
  }

  // The stream is subscribed and no other layer is needed. No call is made and no flag is set, so
  // repeated requests for the same type end here.
  if (!user.camera.NeedUpdate(type)) {
    VELA_LOG(INFO) << "video no need update";
    return 0;
  }
  VELA_LOG(INFO) << "video need update, uid:" << uid << ", prefer_type:" << type;
  const zuv::base::StreamCapabilities capabilities = found.stream->Capabilities();
  remote->SetCameraNeedUpdate(uid, false);
  const LayerChoice choice =
      ChooseLayer(capabilities, type, "video update resolution : ", "video sub update resolution : ");
  // An update changes size and level of the running subscription. The subscribe state stays as it
  // is while the call is open; OnUpdated records the new level.
  SubscriptionUpdateOptions options;
  options.width = choice.resolution.width;
  options.height = choice.resolution.height;
  options.resolution_level = choice.level;
  remote->SetTaskRunning(uid, kTypeCamera, true);
  subscription->ApplyOptions(
      options,
      [weak, request] {
        if (auto self = weak.lock())
          self->OnUpdated(request);
      },
      [weak, request](std::unique_ptr<zuv::base::Exception> exception) {
        int code = 0;
        std::string message;
        ReadException(exception, &code, &message);
        if (auto self = weak.lock())
          self->OnUpdateFailed(request, code, message);
      });
  if (private_interface)
    private_interface->UpdateTrackResolution(uid, found.track_id, ClampToInt(choice.resolution.width),
                                             ClampToInt(choice.resolution.height));
  return 0;
}

// Follows the camera handler with two differences: a share has no stream type or level, so its
// record is the single flag screen.subscribed, and an existing subscription is never updated.
int EngineSubscribe::HandleScreenSubscribeTask(const std::string& uid) {
  if (!host_->IsInCall()) {
    VELA_LOG(ERROR) << "not join yet";
    host_->NotifyOccurError(RTC_FROM_HERE_WITH_FUNCTION("HandleScreenSubscribeTask"), kErrorNotJoined,
                            "Can't subscribe before join channel");
    return -1;
  }
  auto remote = Remote();
  const EngineRemoteUser user = remote->GetRemoteUser(uid);
  const FoundStream found = FindStream(user, kTypeScreen);
  const Subscription subscription = found.stream_id.empty() ? nullptr : subscriptions_->Get(found.stream_id);
  const bool want = found.stream && user.screen.want_sub;
  VELA_LOG(INFO) << "HandleScreenSubscribeTask uid:" << uid << ", want_sub:" << user.screen.want_sub
                 << ", stream_id:" << (found.stream_id.empty() ? "null" : found.stream_id)
                 << ", stream:" << (found.stream ? found.stream->Id() : "null")
                 << ", subscription:" << (subscription ? subscription->SessionId() : "null");
  auto private_interface = host_->PrivateInterface();
  // A share has no stream type, so the request carries 0.
  const Request request{uid, found.stream_id, 0};
  std::weak_ptr<EngineSubscribe> weak = weak_from_this();

  if (!want && !subscription) {
    if (user.screen.subscribed)
      VELA_LOG(ERROR) << "error, try screen unsub, but stream is not exist, uid:" << uid;
    else
      VELA_LOG(INFO) << "try screen unsub, and no subscribed originally, do nothing, uid" << uid;
    if (private_interface) {
      if (!user.screen.want_sub)
        private_interface->HandleTrackUnSubscribeResult(uid, kTypeScreen, kTrackResultKind, kTrackResultNotSubscribed,
                                                        "Remote Stream is not subscribed.");
      else
        private_interface->HandleTrackSubscribeResult(uid, kTypeScreen, kTrackResultKind, kTrackResultNotExist,
                                                      "Remote Stream is not exist.");
    }
    // Without a subscription the share is not subscribed, whatever was left.
    if (user.screen.subscribed) {
      // Fetched again so that just the one flag differs from what is stored now.
      EngineRemoteUser current = remote->GetRemoteUser(uid);
      current.screen.subscribed = false;
      WriteBack(uid, current);
    }
    // Runs after the write-back above and reads its own copy, so the cleared flag is part of the
    // record it stores with the new state.
    HandleSubscribeScreenState(uid, false, 1);
    TriggerSubscribeTask(uid, kTypeScreen);
    return 0;
  }

  if (!want) {
    VELA_LOG(INFO) << "screen unsub begin, uid:" << uid;
    remote->SetTaskRunning(uid, kTypeScreen, true);
    subscription->Stop(
        [weak, request] {
          if (auto self = weak.lock())
            self->OnUnsubscribed(kTypeScreen, request, true, 0, "OK");
        },
        [weak, request](std::unique_ptr<zuv::base::Exception> exception) {
          int code = 0;
          std::string message;
          ReadException(exception, &code, &message);
          if (auto self = weak.lock())
            self->OnUnsubscribed(kTypeScreen, request, false, code, message);
        });
    return 0;
  }

  // A share that is already subscribed has no layer to switch to, so a repeated request ends here
  // without an SDK call.
  if (subscription) {
    VELA_LOG(INFO) << "screen update, uid:" << uid;
    return 0;
  }

  VELA_LOG(INFO) << "screen sub begin, uid:" << uid;
  const zuv::base::StreamCapabilities initial = found.stream->InitialVideoCapabilities();
  // Takes the first of the initial resolutions as listed, without the sorting and quality choice
  // used for the camera. An empty list gives a default resolution.
  const zuv::base::VideoResolution resolution =
      initial.resolutions.empty() ? zuv::base::VideoResolution{} : initial.resolutions.front();
  SubscribeOptions options;
  options.audio.disabled = true;
  options.video.disabled = false;
  options.video.codecs = {zuv::base::VideoCodecSpec{kCodecH264, std::string()}};
  options.video.width = resolution.width;
  options.video.height = resolution.height;
  auto client = host_->ConferenceClient();
  if (!client) {
    VELA_LOG(ERROR) << "screen sub, no conference client, uid:" << uid;
    return -1;
  }
  // Set after the client check, so leaving early without a client does not block later screen runs
  // for this user.
  remote->SetTaskRunning(uid, kTypeScreen, true);
  client->Subscribe(
      found.stream, options,
      [weak, request](Subscription subscribed) {
        if (auto self = weak.lock())
          self->OnSubscribed(kTypeScreen, request, std::move(subscribed));
      },
      [weak, request](std::unique_ptr<zuv::base::Exception> exception) {
        int code = 0;
        std::string message;
        ReadException(exception, &code, &message);
        if (auto self = weak.lock())
          self->OnSubscribeFailed(kTypeScreen, request, code, message);
      });
  HandleSubscribeScreenState(uid, true, 2);
  if (private_interface)
    private_interface->UpdateTrackResolution(uid, found.track_id, ClampToInt(resolution.width),
                                             ClampToInt(resolution.height));
  return 0;
}

// ---- Completions -------------------------------------------------------------------------

void EngineSubscribe::OnSubscribed(int kind, const Request& request, Subscription subscription) {
  // SDK thread: the registry entry, the track's session and the private
  // result now; the records on "sub-task-thread".
  if (subscription && IsRemoteUserStream(request.uid, request.stream_id)) {
    // Registered right away rather than in the posted task, so a handler that runs in between
    // finds the subscription. The check above keeps an answer for a stream that has already gone
    // out of the registry.
    subscriptions_->Put(request.stream_id, subscription);
    if (auto private_interface = host_->PrivateInterface()) {
      private_interface->SetVideoSessionIdByStreamId(request.uid, request.stream_id, subscription->SessionId());
      private_interface->HandleTrackSubscribeResult(request.uid, kind, kTrackResultKind, 0, "OK");
    }
  }
  // Posted for a null or late subscription as well, because the task is also what clears the
  // running flag. The lambda is mutable so that it can move the captured subscription on.
  Post(RTC_FROM_HERE_WITH_FUNCTION("OnSubscribed"),
       [kind, request, subscription = std::move(subscription)](EngineSubscribe& self) mutable {
         self.OnSubscribedTask(kind, request, std::move(subscription));
       });
}

void EngineSubscribe::OnSubscribedTask(int kind, const Request& request, Subscription subscription) {
  auto remote = Remote();
  // Checked again here: the stream may have ended between the answer and
  // this task. A subscription of a stream that is no longer the user's is
  // stopped and forgotten.
  if (!subscription || !IsRemoteUserStream(request.uid, request.stream_id)) {
    VELA_LOG(WARNING) << KindName(kind) << " sub success, but the stream has ended, uid:" << request.uid
                      << ", stream_id:" << request.stream_id;
    if (subscription) {
      // Erases the entry only if it still holds this very subscription. Another one may have been
      // stored under the same stream id, and that one must stay registered.
      if (subscriptions_->Get(request.stream_id) == subscription) {
        subscriptions_->Erase(request.stream_id);
        if (auto private_interface = host_->PrivateInterface())
          private_interface->SetVideoSessionIdByStreamId(request.uid, request.stream_id, std::string());
      }
      // The stop is issued with empty completions, so no OnUnsubscribed follows. The flag, the
      // state and the next run are therefore dealt with here.
      subscription->Stop([] {}, [](std::unique_ptr<zuv::base::Exception>) {});
    }
    remote->SetTaskRunning(request.uid, kind, false);
    HandleSubscribeState(kind, request.uid, false, 1);
    TriggerSubscribeTask(request.uid, kind);
    return;
  }
  VELA_LOG(INFO) << KindName(kind) << " sub success, uid:" << request.uid;
  if (kind == kTypeScreen) {
    // The copy still has the running flag set, so it is written back before SetTaskRunning clears
    // the flag. The other way round, the write would set it again.
    EngineRemoteUser user = remote->GetRemoteUser(request.uid);
    user.screen.subscribed = true;
    WriteBack(request.uid, user);
    remote->SetTaskRunning(request.uid, kTypeScreen, false);
    HandleSubscribeScreenState(request.uid, true, 3);
  } else {
    remote->SetTaskRunning(request.uid, kTypeCamera, false);
    HandleSubscribeVideoState(request.uid, true, 3);
    // Compares with the level recorded so far, so it must run before SetSubscribedLevel. With a
    // recorded level of 0 and a request for type 2 it reports 0 to 2; after the recording it would
    // see 2 and 2 and report nothing.
    HandleSubscribeVideoStreamTypeState(request.uid, true, request.type);
    // Read after the state change above, because UpdateSubscribeState has stored a new state. An
    // older copy would put the previous state back.
    EngineRemoteUser user = remote->GetRemoteUser(request.uid);
    // Records the type that was asked for, not prefer_type, which the application may have changed
    // while the call was open.
    user.camera.SetSubscribedLevel(request.type);
    WriteBack(request.uid, user);
  }
  TriggerSubscribeTask(request.uid, kind);
}

// Reports the failure at once from the completion and leaves the record changes to a posted task.
// The application hears of it only while the stream is still the user's, whereas the private
// interface gets the result in any case.
void EngineSubscribe::OnSubscribeFailed(int kind, const Request& request, int code, const std::string& message) {
  if (kind == kTypeCamera) {
    VELA_LOG(ERROR) << "video sub fail, uid:" << request.uid << ", code:" << code << ", msg:" << message;
    ReportFailure(RTC_FROM_HERE_WITH_FUNCTION("OnVideoSubscribeFailure"), kErrorCameraSubscribe, request.uid,
                  request.stream_id, code, message);
  } else {
    VELA_LOG(ERROR) << "screen sub fail : " << code << ", " << message << ", uid:" << request.uid;
    ReportFailure(RTC_FROM_HERE_WITH_FUNCTION("OnScreenSubscribeFailure"), kErrorScreenSubscribe, request.uid,
                  request.stream_id, code, message);
  }
  if (auto private_interface = host_->PrivateInterface())
    private_interface->HandleTrackSubscribeResult(request.uid, kind, kTrackResultKind, code, message);
  Post(RTC_FROM_HERE_WITH_FUNCTION("OnSubscribeFailed"), [kind, request](EngineSubscribe& self) {
    // Wanted only while the stream is still the user's: after a removal the
    // state machine must not come back from 0.
    self.HandleSubscribeState(kind, request.uid, self.IsRemoteUserStream(request.uid, request.stream_id), 1);
    // A failed subscribe is not repeated by itself. Another attempt follows only if a request was
    // marked pending while this one was open.
    self.Remote()->SetTaskRunning(request.uid, kind, false);
    self.TriggerSubscribeTask(request.uid, kind);
  });
}

// The whole answer is handled in the posted task. The registry is left alone because the
// subscription object is the same as before.
void EngineSubscribe::OnUpdated(const Request& request) {
  Post(RTC_FROM_HERE_WITH_FUNCTION("OnUpdated"), [request](EngineSubscribe& self) {
    auto remote = self.Remote();
    VELA_LOG(INFO) << "video update success, uid:" << request.uid;
    remote->SetTaskRunning(request.uid, kTypeCamera, false);
    // State 3 is accepted only from 2, so a stream already in state 3 stays there without a state
    // event. The type change is reported separately in the next step.
    self.HandleSubscribeVideoState(request.uid, true, 3);
    self.HandleSubscribeVideoStreamTypeState(request.uid, true, request.type);
    EngineRemoteUser user = remote->GetRemoteUser(request.uid);
    user.camera.SetSubscribedLevel(request.type);
    self.WriteBack(request.uid, user);
    self.TriggerSubscribeTask(request.uid, kTypeCamera);
  });
}

// Reported with the camera subscribe error code, as a failed subscribe is. The private interface
// gets no result for an update.
void EngineSubscribe::OnUpdateFailed(const Request& request, int code, const std::string& message) {
  VELA_LOG(ERROR) << "video update fail: " << code << ", " << message << ", uid:" << request.uid;
  ReportFailure(RTC_FROM_HERE_WITH_FUNCTION("OnVideoUpdateFailure"), kErrorCameraSubscribe, request.uid,
                request.stream_id, code, message);
  Post(RTC_FROM_HERE_WITH_FUNCTION("OnUpdateFailed"), [request](EngineSubscribe& self) {
    // The old layer stays subscribed: state and level are left as they are.
    self.Remote()->SetTaskRunning(request.uid, kTypeCamera, false);
    self.TriggerSubscribeTask(request.uid, kTypeCamera);
  });
}

void EngineSubscribe::OnUnsubscribed(int kind, const Request& request, bool ok, int code, const std::string& message) {
  // A failed unsubscribe counts as done: the subscription is forgotten and
  // the state goes to not subscribed, without an error for the application.
  if (!ok) {
    if (kind == kTypeCamera)
      VELA_LOG(ERROR) << "video unsub fail, uid:" << request.uid << ", code:" << code << ", msg:" << message;
    else
      VELA_LOG(ERROR) << "screen unsub fail: " << code << ", " << message << ", uid:" << request.uid;
  }
  // Forgotten before the task is posted, so the next run finds no subscription. If the user asked
  // again during the stop, that run sees a wish without a subscription and subscribes anew.
  subscriptions_->Erase(request.stream_id);
  if (auto private_interface = host_->PrivateInterface()) {
    private_interface->SetVideoSessionIdByStreamId(request.uid, request.stream_id, std::string());
    private_interface->HandleTrackUnSubscribeResult(request.uid, kind, kTrackResultKind, ok ? 0 : code,
                                                    ok ? "OK" : message);
  }
  Post(RTC_FROM_HERE_WITH_FUNCTION("OnUnsubscribed"),
       [kind, request, ok](EngineSubscribe& self) { self.OnUnsubscribedTask(kind, request, ok); });
}

void EngineSubscribe::OnUnsubscribedTask(int kind, const Request& request, bool ok) {
  auto remote = Remote();
  if (ok)
    VELA_LOG(INFO) << KindName(kind) << " unsub success, uid:" << request.uid;
  if (kind == kTypeCamera) {
    // Needs the old level from the record, so it comes before ClearSubscribedLevels.
    HandleSubscribeVideoStreamTypeState(request.uid, false, request.type);
    EngineRemoteUser user = remote->GetRemoteUser(request.uid);
    user.camera.ClearSubscribedLevels();
    WriteBack(request.uid, user);
    // Cleared after the write-back, because the copy was taken with the flag still set.
    remote->SetTaskRunning(request.uid, kTypeCamera, false);
    // Moves state 3 to 1. A user whose state is already 0 or 1 stays there and gets no event.
    HandleSubscribeVideoState(request.uid, false, 1);
  } else {
    EngineRemoteUser user = remote->GetRemoteUser(request.uid);
    user.screen.subscribed = false;
    WriteBack(request.uid, user);
    remote->SetTaskRunning(request.uid, kTypeScreen, false);
    HandleSubscribeScreenState(request.uid, false, 1);
  }
  TriggerSubscribeTask(request.uid, kind);
}

// ---- State machines and reports -------------------------------------------------------------

void EngineSubscribe::HandleSubscribeVideoState(const std::string& uid, bool want, int wanted_state) {
  HandleSubscribeState(kTypeCamera, uid, want, wanted_state);
}

void EngineSubscribe::HandleSubscribeScreenState(const std::string& uid, bool want, int wanted_state) {
  HandleSubscribeState(kTypeScreen, uid, want, wanted_state);
}

// Decides whether a move is allowed and leaves storing and reporting to UpdateSubscribeState. A
// normal course is 0 to 2 when the subscribe is issued, 2 to 3 on success and 3 to 1 after an
// unsubscribe.
void EngineSubscribe::HandleSubscribeState(int kind, const std::string& uid, bool want, int wanted_state) {
  auto remote = Remote();
  if (!remote)
    return;
  EngineRemoteUser user = remote->GetRemoteUser(uid);
  EngineRemoteSubscribeState& state = kind == kTypeCamera ? user.camera : user.screen;
  const int old_state = state.state;
  VELA_LOG(INFO) << (kind == kTypeCamera ? "HandleSubscribeVideoState want_sub:" : "HandleSubscribeScreenState want_sub:")
                 << want << ", old_state:" << old_state << ", want_state:" << wanted_state << ", uid:" << uid;
  // -1 stands for no move. It cannot clash with a real state, as those set below are 1, 2 and 3.
  int new_state = -1;
  switch (wanted_state) {
    // Subscribing starts from 0 or 1. From 2 or 3 the request is ignored, which avoids a second
    // event.
    case 2:
      if (want && (old_state == 0 || old_state == 1))
        new_state = 2;
      break;
    // Success counts only after a subscribe was started. If the state has left 2 in the meantime,
    // a late success does not bring it to 3.
    case 3:
      if (want && old_state == 2)
        new_state = 3;
      break;
    // An open subscribe (2) ends in 1 with or without a wish. From 3 an unwanted stream goes to 1.
    // From 0 without a wish there is no move: want false and old state 0 fail all three tests.
    // With a wish, any old state leads to 1.
    case 1:
      if ((!want && old_state == 3) || old_state == 2 || want)
        new_state = 1;
      break;
    default:
      break;
  }
  if (new_state < 0)
    return;
  UpdateSubscribeState(kind, uid, user, old_state, new_state);
}

// The user reference is the caller's copy; the new state goes into it and then into the remote
// manager. Views and stream state follow, and the application event comes last, so its receiver
// finds the rest already in place.
void EngineSubscribe::UpdateSubscribeState(int kind, const std::string& uid, EngineRemoteUser& user, int old_state,
                                           int new_state) {
  EngineRemoteSubscribeState& state = kind == kTypeCamera ? user.camera : user.screen;
  const int64_t elapse = state.UpdateStateAndElapse(new_state);
  const std::string channel = host_->ChannelId();
  VELA_LOG(INFO) << (kind == kTypeCamera ? "OnVideoSubscribeStateChanged uid:" : "OnScreenShareSubscribeStateChanged uid:")
                 << uid << ", old:" << old_state << ", new:" << new_state << ", elapse:" << elapse
                 << ", channel:" << channel;
  // Stored before the views are bound, so the binding sees the new state.
  WriteBack(uid, user);
  // Views are bound on entering state 3 and the stream is reported off on leaving it. Moves that
  // do not touch 3, such as 0 to 2 or 2 to 1, leave the views and the stream state alone.
  if (new_state == 3) {
    host_->BindRemoteViews(user, kind);
    host_->SetStreamState(1, kind, user);
  } else if (old_state == 3) {
    host_->SetStreamState(0, kind, user);
  }
  // Without a dispatcher only the event is dropped; the state is already stored.
  auto dispatcher = host_->Dispatcher();
  if (!dispatcher)
    return;
  const auto old_value = static_cast<RtcEngineSubscribeState>(old_state);
  const auto new_value = static_cast<RtcEngineSubscribeState>(new_state);
  if (kind == kTypeCamera)
    dispatcher->OnVideoSubscribeStateChanged(RTC_FROM_HERE_WITH_FUNCTION("UpdateSubscribeVideoState"), uid, old_value,
                                             new_value, ClampToInt(elapse), channel);
  else
    dispatcher->OnScreenShareSubscribeStateChanged(RTC_FROM_HERE_WITH_FUNCTION("UpdateSubscribeScreenState"), uid,
                                                   old_value, new_value, ClampToInt(elapse), channel);
}

// Reports a change of the subscribed camera type but does not record it. Callers store or clear
// the level afterwards, and calling this a second time before they do would report the same change
// again.
void EngineSubscribe::HandleSubscribeVideoStreamTypeState(const std::string& uid, bool subscribed, int type) {
  auto remote = Remote();
  if (!remote)
    return;
  const EngineRemoteUser user = remote->GetRemoteUser(uid);
  const int old_type = user.camera.GetSubscribedLevel();
  // The value 0 means no type. With a recorded level of 2, an unsubscribe reports 2 to 0, a switch
  // to type 3 reports 2 to 3, and a repeat of type 2 reports nothing.
  const int new_type = subscribed ? type : 0;
  if (old_type == new_type)
    return;
  const std::string channel = host_->ChannelId();
  VELA_LOG(INFO) << "OnSubscribeStreamTypeChanged uid:" << uid << ", old:" << old_type << ", new:" << new_type
                 << ", channel:" << channel;
  if (auto dispatcher = host_->Dispatcher())
    dispatcher->OnSubscribeStreamTypeChanged(RTC_FROM_HERE_WITH_FUNCTION("HandleSubscribeVideoStreamTypeState"), uid,
                                             static_cast<RtcEngineVideoStreamType>(old_type),
                                             static_cast<RtcEngineVideoStreamType>(new_type), 0, channel);
}

}  // namespace vela::rtc
