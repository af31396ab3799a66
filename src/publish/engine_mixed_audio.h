// EngineMixedAudio: subscription of the channel's mixed audio. Remote audio
// reaches the application as one stream mixed by the media server; the
// application's subscribe-all-audio switch and the audio groups record on the
// registry's channel-audio record whether mixed audio is wanted and which
// mixed stream ("@@channel_audio@@" for the channel's common mix, else a mixed
// stream id), then call SubscribeMcuAudio. The task resolves the wish to a
// stream, compares it with what is subscribed and subscribes, switches or
// unsubscribes; completions keep the subscription registry, tell the private
// interface, start or stop playout and report the audio subscribe state of
// the channel-audio record (its user id is empty).
//
// Requests: each SubscribeMcuAudio raises the channel-audio `pending_tasks`;
// HandleMcuAudioTask takes the count once past its running check (a task
// finding none left does nothing: an earlier run served its request), so a
// request arriving while a conference request is in flight is served by one
// more task after the completion, a completion without such a request posts
// nothing, and a missing stream cannot make the task loop. `task_running` is
// set only when a conference request is really issued.
//
// A subscribed mixed stream that ended (the engine erased its subscription)
// is noticed by the next task: the record is cleared, 3 -> 1 reported and the
// stream the wish now resolves to is subscribed.
//
// Threads:
// - SubscribeMcuAudio and TriggerMcuAudioTask: any thread (off
//   "sub-task-thread" the request is counted there, so that no whole-record
//   write-back of a running task can lose it).
// - HandleMcuAudioTask and HandleSubscribeMcuAudioState: "sub-task-thread"
//   only (whole-record write-backs, checked in debug builds).
// - Conference completions arrive on SDK threads; there they touch only the
//   subscription registry, report failures and tell the private interface,
//   and post the rest to "sub-task-thread".
// Closures hold the object weakly and do nothing once it is gone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media_engine/rtc_base/location.h"

namespace zuv::base {
class RemoteStream;
}  // namespace zuv::base

namespace zuv::conference {
using RemoteStream = zuv::base::RemoteStream;
class ConferenceSubscription;
struct SubscribeOptions;
}  // namespace zuv::conference

namespace vela::rtc {

class EngineAudioControls;
class EnginePublishHost;
class EngineSubscriptionRegistry;
struct EngineRemoteUser;

// True for the channel's common mix: a stream of the media server ("mcu")
// whose id carries "-common".
bool IsCommonMixedStream(const zuv::conference::RemoteStream& stream);
// Audio only, any codec: the options of a mixed or a user's own audio
// subscription.
zuv::conference::SubscribeOptions AudioOnlySubscribeOptions();

class EngineMixedAudio : public std::enable_shared_from_this<EngineMixedAudio> {
 public:
  // Delay of a delayed request: lets a burst of requests raise the count
  // before the one task that takes it.
  static constexpr int kMergeDelayMs = 20;

  // Errors reported through the host.
  static constexpr int kErrorNotJoined = 16974852;         // 0x1030404
  static constexpr int kErrorMixedAudioSubscribe = 16844113;  // 0x1010551

  // Results of HandleMcuAudioTask.
  static constexpr int kTaskDone = 0;
  // Not joined, a request in flight, the wish already fulfilled, or no
  // conference client.
  static constexpr int kTaskRefused = -1;

  // Make with std::make_shared. `audio` (playout start and stop) may be null.
  EngineMixedAudio(std::shared_ptr<EnginePublishHost> host,
                   std::shared_ptr<EngineSubscriptionRegistry> subscriptions,
                   std::shared_ptr<EngineAudioControls> audio,
                   int merge_delay_ms = kMergeDelayMs);
  ~EngineMixedAudio();

  EngineMixedAudio(const EngineMixedAudio&) = delete;
  EngineMixedAudio& operator=(const EngineMixedAudio&) = delete;

  // Counts one request and posts HandleMcuAudioTask (after the merge delay
  // when `delayed`). 0.
  int SubscribeMcuAudio(bool delayed);
  // Posts HandleMcuAudioTask when a request is pending and none is in
  // flight. 0.
  int TriggerMcuAudioTask();
  // One evaluation of the wish against the subscription (results above).
  int HandleMcuAudioTask();
  // Called on "sub-task-thread" with every request counted (a change of
  // the wish or of the common mix): the per-user audio follows them. Set
  // before the first request.
  void SetRequestHook(std::function<void()> hook) { request_hook_ = std::move(hook); }
  // At most one state transition towards `wanted_state` (2 subscribing,
  // 3 subscribed, 1 not subscribed), reported to the application.
  void HandleSubscribeMcuAudioState(bool want, int wanted_state);

 private:
  // The stream id `wanted` stands for: the common mixed stream for
  // "@@channel_audio@@" (when one is known), else `wanted` itself.
  std::string ResolveSource(const std::string& wanted);
  void Subscribe(const std::string& stream_id, std::shared_ptr<zuv::conference::RemoteStream> stream);
  void Unsubscribe(const std::string& stream_id, std::shared_ptr<zuv::conference::ConferenceSubscription> subscription,
                   bool resubscribe);
  // Completions (SDK threads).
  void OnSubscribeSuccess(const std::string& stream_id,
                          std::shared_ptr<zuv::conference::ConferenceSubscription> subscription);
  void OnSubscribeFailure(const std::string& stream_id, int code, const std::string& message);
  void OnUnsubscribeDone(const std::string& stream_id, bool resubscribe, bool success, int code,
                         const std::string& message);
  // Posted parts ("sub-task-thread").
  void SubscribedTask(const std::string& stream_id);
  // A failed subscribe, or a success for a stream that ended meanwhile.
  void SubscribeEndedTask();
  void UnsubscribedTask(bool resubscribe, bool log_success);
  // Forgets the subscribed mixed stream in the channel-audio record.
  void ClearSubscribedSource();
  void Post(const ::rtc::Location& from, void (EngineMixedAudio::*task)(), int delay_ms = 0);
  // Posts HandleMcuAudioTask; a run queued while in the call is dropped
  // (logged) when the application left before it runs, not reported as a
  // subscribe before a join.
  void PostMcuAudioTask(const ::rtc::Location& from, int delay_ms = 0);
  void UpdateSubscribeMcuAudioState(EngineRemoteUser& record, int old_state, int new_state);
  void StartPlayout();
  void StopPlayout();

  const std::shared_ptr<EnginePublishHost> host_;
  const std::shared_ptr<EngineSubscriptionRegistry> subscriptions_;
  const std::shared_ptr<EngineAudioControls> audio_;
  const int merge_delay_ms_;
  std::function<void()> request_hook_;
};

}  // namespace vela::rtc
