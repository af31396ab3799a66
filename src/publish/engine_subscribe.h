// EngineSubscribe: what the application receives from the other participants.
// The five public subscribe operations record the application's wish in the
// remote user registry and post a task to the registry's "sub-task-thread";
// they never talk to the conference client and never wait. The tasks compare
// the wish with what is subscribed and subscribe, update or unsubscribe the
// user's camera and screen share through the conference client; the channel's
// mixed audio is handed to EngineMixedAudio.
//
// At most one conference request per user and kind is in flight: its
// `task_running` flag is set while it is outstanding, requests arriving
// meanwhile raise `pending_tasks`, and every completion triggers one more
// run that consumes them all.
//
// Threads:
// - The public operations (SubscribeAll*, SubscribeRemoteVideoStream,
//   Set*VideoStreamType) and SubscribeAllRemoteAudioStreamsInternal: any
//   thread; they only check, report the API event and post.
// - SubscribeInternal and TriggerSubscribeTask: any thread (single-field
//   registry operations and a post).
// - Everything else: "sub-task-thread" only (whole-record write-backs are
//   checked in debug builds).
// - Conference completions arrive on SDK threads; there they touch only the
//   subscription registry and the private interface, report failures, and
//   post the rest to "sub-task-thread".
// Closures hold the object weakly and do nothing once it is gone.
//
// Results: 0 done (or nothing to do), -1 refused (bad argument, not joined,
// no conference client, nobody to process).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "include/vela/rtc_engine_defines.h"
#include "media_engine/rtc_base/location.h"

namespace zuv::conference {
class ConferenceSubscription;
}  // namespace zuv::conference

namespace vela::rtc {

class EngineMixedAudio;
class EnginePublishHost;
class EngineRemoteManager;
class EngineSubscriptionRegistry;
struct EngineRemoteUser;

class EngineSubscribe : public std::enable_shared_from_this<EngineSubscribe> {
 public:
  // Delay of a delayed processing run: lets a burst of stream events or API
  // calls raise the counters before the one run that consumes them.
  static constexpr int kMergeDelayMs = 20;

  // Subscribe types of the registry's bookkeeping.
  static constexpr int kTypeCamera = 1;
  static constexpr int kTypeScreen = 2;

  // Errors reported through the host.
  static constexpr int kErrorNotJoined = 16974852;         // 0x1030404
  static constexpr int kErrorCameraSubscribe = 16844114;   // 0x1010552
  static constexpr int kErrorScreenSubscribe = 16844116;   // 0x1010554

  // Track results for the private interface.
  static constexpr int kTrackResultNotExist = 5004;       // "Remote Stream is not exist."
  static constexpr int kTrackResultNotSubscribed = 6002;  // "Remote Stream is not subscribed."

  // Make with std::make_shared. `mixed_audio` may be null (the channel audio
  // is then left alone). `merge_delay_ms` is the delay of delayed runs.
  EngineSubscribe(std::shared_ptr<EnginePublishHost> host,
                  std::shared_ptr<EngineSubscriptionRegistry> subscriptions,
                  std::shared_ptr<EngineMixedAudio> mixed_audio,
                  int merge_delay_ms = kMergeDelayMs);
  ~EngineSubscribe();

  EngineSubscribe(const EngineSubscribe&) = delete;
  EngineSubscribe& operator=(const EngineSubscribe&) = delete;

  // ---- Public operations (any thread) --------------------------------------
  // Refused (-1) for `sub` while the local user is in an audio group.
  int SubscribeAllRemoteAudioStreams(bool sub);
  int SubscribeAllRemoteVideoStreams(bool sub);
  // -1 for a null or empty uid and a track outside 1..3.
  int SubscribeRemoteVideoStream(const char* uid, RtcEngineVideoTrack track, bool sub);
  // -1 for a null or empty uid and a type outside 1..4.
  int SetRemoteVideoStreamType(const char* uid, RtcEngineVideoStreamType type);
  // -1 for a type outside 1..4.
  int SetRemoteDefaultVideoStreamType(RtcEngineVideoStreamType type);

  // The mixed-audio wish: `source` "@@channel_audio@@" for the channel's
  // own mix, else a mixed stream id (an audio group's). Posts; returns 0.
  int SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source);

  // ---- Scheduling ------------------------------------------------------------
  // Counts a request for the user's camera and screen (every user with such
  // a stream for an empty uid with `sub_all`) and posts a processing run,
  // `merge_delay_ms` later when `delayed`. -1 (and error 16974852) for an
  // empty uid without `sub_all`.
  int SubscribeInternal(const std::string& uid, bool delayed, bool sub_all);
  // "sub-task-thread". Runs the camera (type 1) or screen (type 2) task for
  // the user, or for every user with pending requests when `sub_all` and the
  // uid is empty (-1 when there is nobody).
  int ProcessSubscribeTask(const std::string& uid, int type, bool sub_all);
  // Posts a processing run when requests are pending.
  void TriggerSubscribeTask(const std::string& uid, int type);

  // ---- Tasks ("sub-task-thread") ----------------------------------------------
  int HandleVideoSubscribeTask(const std::string& uid);
  int HandleScreenSubscribeTask(const std::string& uid);
  // Applies at most one transition of the subscribe state machine
  // (0 initial, 1 not subscribed, 2 subscribing, 3 subscribed) and reports it.
  void HandleSubscribeVideoState(const std::string& uid, bool want, int wanted_state);
  void HandleSubscribeScreenState(const std::string& uid, bool want, int wanted_state);
  // Reports a change of the subscribed camera stream type; stores nothing.
  void HandleSubscribeVideoStreamTypeState(const std::string& uid, bool subscribed, int type);

  // Any thread: the stream id is still among the user's streams.
  bool IsRemoteUserStream(const std::string& uid, const std::string& stream_id) const;

 private:
  struct Request;

  std::shared_ptr<EngineRemoteManager> Remote() const;
  void WriteBack(const std::string& uid, const EngineRemoteUser& user) const;
  void ReportFailure(const ::rtc::Location& from, int error, const std::string& uid, const std::string& stream_id,
                     int code, const std::string& message) const;
  void UpdateSubscribeState(int kind, const std::string& uid, EngineRemoteUser& user, int old_state,
                            int new_state);
  void HandleSubscribeState(int kind, const std::string& uid, bool want, int wanted_state);

  // Completion handlers (SDK thread part, then the posted part).
  void OnSubscribed(int kind, const Request& request,
                    std::shared_ptr<zuv::conference::ConferenceSubscription> subscription);
  void OnSubscribedTask(int kind, const Request& request,
                        std::shared_ptr<zuv::conference::ConferenceSubscription> subscription);
  void OnSubscribeFailed(int kind, const Request& request, int code, const std::string& message);
  void OnUpdated(const Request& request);
  void OnUpdateFailed(const Request& request, int code, const std::string& message);
  void OnUnsubscribed(int kind, const Request& request, bool ok, int code, const std::string& message);
  void OnUnsubscribedTask(int kind, const Request& request, bool ok);
  // Posts to "sub-task-thread"; the task runs only while this object lives.
  void Post(const ::rtc::Location& from, std::function<void(EngineSubscribe&)> task, int delay_ms = 0);
  // The same for a processing run: queued while in the call and run after
  // the application left, it is dropped rather than reported as a subscribe
  // before a join.
  void PostForCall(const ::rtc::Location& from, const std::string& uid, std::function<void(EngineSubscribe&)> task,
                   int delay_ms = 0);

  const std::shared_ptr<EnginePublishHost> host_;
  const std::shared_ptr<EngineSubscriptionRegistry> subscriptions_;
  const std::shared_ptr<EngineMixedAudio> mixed_audio_;
  const int merge_delay_ms_;
};

}  // namespace vela::rtc
