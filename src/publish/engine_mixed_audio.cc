/*
 * Brings the media server's mixed audio in line with a wish stored on the channel-audio record,
 * one conference request at a time. A request is counted, then a posted run takes the count, reads
 * the record and either subscribes, stops the current subscription or finds nothing to do. The
 * conference answers through callbacks, which post a closing task that updates the record, clears
 * the running flag and posts a further run if requests came in meanwhile. Switching streams
 * therefore takes two runs: one to stop the old stream, one to subscribe the new. The pending
 * count, running flag and record live in the remote manager, the live subscriptions in the
 * registry.
 */
#include "src/publish/engine_mixed_audio.h"

#include <stdint.h>

#include <limits>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/subscription.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_publish_host.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscription_registry.h"

namespace vela::rtc {

namespace {

// These numbers are stored in the record and cast to RtcEngineSubscribeState for the application,
// so they must agree with that enum. A record may also hold 0, which counts as not subscribed when
// a subscribe begins.
constexpr int kStateNotSubscribed = 1;
constexpr int kStateSubscribing = 2;
constexpr int kStateSubscribed = 3;

// Publisher id of the streams the media server mixes, and the mark of the
// channel's common mix in their ids.
constexpr char kMixedStreamOwner[] = "mcu";
constexpr char kCommonMixMark[] = "-common";

// Values outside the int range stick at its ends instead of being cut to their low bits:
// 3000000000 becomes 2147483647.
int ClampToInt(int64_t value) {
  if (value > std::numeric_limits<int>::max())
    return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min())
    return std::numeric_limits<int>::min();
  return static_cast<int>(value);
}

}  // namespace

bool IsCommonMixedStream(const zuv::conference::RemoteStream& stream) {
  // Both tests are needed: a stream owned by "mcu" without the mark in its id is some other mix
  // and must not stand in for the common one.
  return stream.OwnerId() == kMixedStreamOwner && stream.Id().find(kCommonMixMark) != std::string::npos;
}

zuv::conference::SubscribeOptions AudioOnlySubscribeOptions() {
  zuv::conference::SubscribeOptions options;
  options.audio.disabled = false;
  options.audio.codecs.clear();
  options.video.disabled = true;
  return options;
}

// Host and subscriptions are used without a null check, so both must be set.
EngineMixedAudio::EngineMixedAudio(std::shared_ptr<EnginePublishHost> host,
                                   std::shared_ptr<EngineSubscriptionRegistry> subscriptions,
                                   std::shared_ptr<EngineAudioControls> audio,
                                   int merge_delay_ms)
    : host_(std::move(host)),
      subscriptions_(std::move(subscriptions)),
      audio_(std::move(audio)),
      merge_delay_ms_(merge_delay_ms) {}

EngineMixedAudio::~EngineMixedAudio() = default;

// Runs a member function later through the remote manager; without a manager the task is dropped
// silently.
void EngineMixedAudio::Post(const ::rtc::Location& from, void (EngineMixedAudio::*task)(), int delay_ms) {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  remote->PostFor(from, weak_from_this(), [task](EngineMixedAudio& self) { (self.*task)(); }, delay_ms);
}

void EngineMixedAudio::PostMcuAudioTask(const ::rtc::Location& from, int delay_ms) {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  // Queued for the call (a mixed stream's arrival or end, a subscribe
  // result): a request made before a join is still reported by the run.
  std::weak_ptr<EngineMixedAudio> weak = weak_from_this();
  EngineRemoteManager::CallScope scope;
  // This closure holds its own copy of the weak pointer, so moving the original into PostFor below
  // does not empty it. Once the object is gone it answers false.
  scope.in_call = [weak] {
    std::shared_ptr<EngineMixedAudio> self = weak.lock();
    return self && self->host_->IsInCall();
  };
  scope.what = "mcu audio task";
  remote->PostFor(
      from, std::move(weak), [](EngineMixedAudio& self) { self.HandleMcuAudioTask(); }, delay_ms, std::move(scope));
}

// Called off the manager's thread, it only posts itself and returns, so 0 does not mean that the
// request has been counted yet. The second pass, on the right thread, counts it and applies the
// delay.
int EngineMixedAudio::SubscribeMcuAudio(bool delayed) {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return 0;
  if (!remote->IsCurrent()) {
    // Counted on the thread whose tasks write the channel-audio record back
    // whole, so that no write-back undoes the count.
    remote->PostFor(RTC_FROM_HERE, weak_from_this(),
                    [delayed](EngineMixedAudio& self) { self.SubscribeMcuAudio(delayed); });
    return 0;
  }
  // Every request raises the count and posts a run of its own. With the default delay, three
  // requests within 5 ms give a count of three: the first run takes them all, and the later two
  // then have nothing to serve.
  remote->AddPendingTask(std::string(), kSubscribeTypeMixedAudio);
  PostMcuAudioTask(RTC_FROM_HERE, delayed ? merge_delay_ms_ : 0);
  // Past the thread check above, so the hook runs on the manager's thread, inside this call, and
  // after the request is counted.
  if (request_hook_)
    request_hook_();
  return 0;
}

int EngineMixedAudio::TriggerMcuAudioTask() {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return 0;
  // The last argument, false, only looks at the count. Taking it here would leave the run posted
  // below with nothing to serve.
  const bool pending = remote->HasPendingTask(std::string(), kSubscribeTypeMixedAudio, false);
  VELA_LOG(INFO) << "has_mcu_audio_pending_task:" << pending;
  if (pending)
    PostMcuAudioTask(RTC_FROM_HERE);
  return 0;
}

std::string EngineMixedAudio::ResolveSource(const std::string& wanted) {
  if (wanted != kChannelAudioUser)
    return wanted;
  // The host's known common mix comes first; the search through all remote streams is the
  // fallback, and its list may hold null entries.
  if (std::shared_ptr<zuv::conference::RemoteStream> common = host_->CommonMixedStream())
    return common->Id();
  for (const auto& stream : host_->RemoteStreams()) {
    if (stream && IsCommonMixedStream(*stream))
      return stream->Id();
  }
  // Either no common mix is known yet or a specific stream was asked for. In the first case the
  // placeholder itself goes back and normally matches no remote stream, so the run ends without
  // subscribing.
  return wanted;
}

int EngineMixedAudio::HandleMcuAudioTask() {
  if (!host_->IsInCall()) {
    VELA_LOG(ERROR) << "error, not join yet";
    host_->NotifyOccurError(RTC_FROM_HERE_WITH_FUNCTION("HandleMcuAudioTask"), kErrorNotJoined,
                            "Can't subscribe before join channel");
    return kTaskRefused;
  }
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return kTaskRefused;
  RTC_DCHECK(remote->IsCurrent());
  // Tested before the count is taken. A request that arrives during a conference request thus
  // stays pending, and the completion finds it through TriggerMcuAudioTask.
  if (remote->IsTaskRunning(std::string(), kSubscribeTypeMixedAudio)) {
    VELA_LOG(INFO) << "mcu audio sub is ongoing";
    return kTaskRefused;
  }
  // This run serves every request counted so far; a task whose requests an
  // earlier run already took has nothing to do.
  if (!remote->HasPendingTask(std::string(), kSubscribeTypeMixedAudio, true)) {
    VELA_LOG(INFO) << "mcu audio requests already served";
    return kTaskDone;
  }

  // This copy is not refreshed. The helpers below read and write the stored record themselves,
  // which is why subscribed and previous are separate locals that the ended-stream branch resets
  // by hand.
  const EngineRemoteUser record = remote->GetChannelAudioUser();
  const bool want = record.audio.want_sub;
  bool subscribed = record.audio.subscribed;
  std::string previous = record.audio.subscribed_source;

  std::string ended;
  if (subscribed && !subscriptions_->Get(previous)) {
    // The subscribed mixed stream ended and the engine dropped its
    // subscription: nothing is subscribed any more.
    VELA_LOG(INFO) << "mcu audio subscribed stream ended: " << previous;
    // Kept before previous is cleared, so that the target check further down can still recognise
    // the stream that just ended.
    ended = previous;
    ClearSubscribedSource();
    HandleSubscribeMcuAudioState(false, kStateNotSubscribed);
    StopPlayout();
    subscribed = false;
    previous.clear();
  }

  // An empty source means the common mix. The name is resolved anew on each run, so when the
  // common mix gets a new id, the comparison below sees a different stream and switches.
  const std::string wanted =
      ResolveSource(record.audio.want_source.empty() ? std::string(kChannelAudioUser) : record.audio.want_source);

  std::string target;
  // Stays false while switching, although audio is wanted, because such a run only stops the old
  // stream. Example: subscribed to A with B wanted gives target A and resubscribe true; the run
  // after the unsubscribe finds nothing subscribed and targets B.
  bool effective_want = false;
  bool resubscribe = false;
  if (want && subscribed) {
    if (previous == wanted) {
      VELA_LOG(INFO) << "mcu audio subscribe: same stream already subscribed.";
      // The count is already taken here, so refusing does not bring the same request back.
      return kTaskRefused;
    }
    target = previous;
    resubscribe = true;
  } else if (want) {
    target = wanted;
    effective_want = true;
  } else if (!subscribed) {
    VELA_LOG(INFO) << "mcu audio unsubscribe: already subscribed.";
    return kTaskRefused;
  } else {
    target = previous;
  }

  std::shared_ptr<zuv::conference::RemoteStream> stream;
  if (!target.empty()) {
    stream = host_->GetRemoteStream(target);
    // The conference still lists a stream that just ended for a moment: it
    // is no target (subscribing it fails).
    if (stream && target == ended)
      stream = nullptr;
    if (!stream)
      VELA_LOG(ERROR) << "remote mcu stream not found: " << target;
  }

  // An entry in the registry is left alone only if its stream is wanted and still listed. If it is
  // unwanted, being switched away from or no longer listed, it is stopped.
  if (std::shared_ptr<zuv::conference::ConferenceSubscription> subscription = subscriptions_->Get(target)) {
    if (stream && effective_want) {
      VELA_LOG(INFO) << "mcu audio already subed";
      return kTaskDone;
    }
    VELA_LOG(INFO) << "mcu audio unsub begin";
    // UnsubscribedTask clears the flag, whether the stop succeeds or fails.
    remote->SetTaskRunning(std::string(), kSubscribeTypeMixedAudio, true);
    Unsubscribe(target, std::move(subscription), resubscribe);
    // Playout stops at once, without waiting for the conference to answer. After a switch,
    // SubscribedTask starts it again.
    StopPlayout();
    return kTaskDone;
  }

  if (stream && effective_want) {
    VELA_LOG(INFO) << "mcu audio sub begin";
    std::shared_ptr<EngineConferenceClient> client = host_->ConferenceClient();
    if (!client) {
      // Nothing issued, so nothing will clear a running flag: the next
      // request runs normally.
      VELA_LOG(ERROR) << "mcu audio sub, no conference client";
      return kTaskRefused;
    }
    // From here each further run is refused until SubscribedTask or SubscribeEndedTask clears the
    // flag, so every path out of the two callbacks has to lead to one of them.
    remote->SetTaskRunning(std::string(), kSubscribeTypeMixedAudio, true);
    std::weak_ptr<EngineMixedAudio> weak = weak_from_this();
    client->Subscribe(
        stream, AudioOnlySubscribeOptions(),
        [weak, target](std::shared_ptr<zuv::conference::ConferenceSubscription> subscription) {
          if (std::shared_ptr<EngineMixedAudio> self = weak.lock())
            self->OnSubscribeSuccess(target, std::move(subscription));
        },
        [weak, target](std::unique_ptr<zuv::base::Exception> exception) {
          std::shared_ptr<EngineMixedAudio> self = weak.lock();
          if (!self)
            return;
          // The code -1 stands for a failure that came without an exception.
          const int code = exception ? static_cast<int>(exception->Type()) : -1;
          const std::string message = exception ? exception->Message() : std::string();
          self->OnSubscribeFailure(target, code, message);
        });
    // Setting this after the call is early enough: the completions post their part to this same
    // thread, so SubscribedTask runs later and finds state 2, without which it could not move to
    // 3.
    HandleSubscribeMcuAudioState(true, kStateSubscribing);
    return kTaskDone;
  }

  // Reached mainly when the wanted stream is not listed. The request is spent, so a later request
  // has to try again once the stream is there. The state call reports something only if the record
  // still says 3.
  VELA_LOG(INFO) << "mcu audio unsub, stream had removed";
  HandleSubscribeMcuAudioState(false, kStateNotSubscribed);
  TriggerMcuAudioTask();
  StopPlayout();
  return kTaskDone;
}

void EngineMixedAudio::Unsubscribe(const std::string& stream_id,
                                   std::shared_ptr<zuv::conference::ConferenceSubscription> subscription,
                                   bool resubscribe) {
  std::weak_ptr<EngineMixedAudio> weak = weak_from_this();
  // Both callbacks end in OnUnsubscribeDone, and the subscription stays registered until then.
  subscription->Stop(
      [weak, stream_id, resubscribe] {
        if (std::shared_ptr<EngineMixedAudio> self = weak.lock())
          self->OnUnsubscribeDone(stream_id, resubscribe, true, 0, "OK");
      },
      [weak, stream_id, resubscribe](std::unique_ptr<zuv::base::Exception> exception) {
        std::shared_ptr<EngineMixedAudio> self = weak.lock();
        if (!self)
          return;
        const int code = exception ? static_cast<int>(exception->Type()) : -1;
        const std::string message = exception ? exception->Message() : std::string();
        self->OnUnsubscribeDone(stream_id, resubscribe, false, code, message);
      });
}

void EngineMixedAudio::OnSubscribeSuccess(const std::string& stream_id,
                                          std::shared_ptr<zuv::conference::ConferenceSubscription> subscription) {
  // A success without a subscription is handled as a failure with code -1, so nothing null gets
  // into the registry.
  if (!subscription) {
    OnSubscribeFailure(stream_id, -1, std::string());
    return;
  }
  // A success for a stream that ended meanwhile (or after the engine left
  // the channel) must not leave a subscription behind: the engine's end
  // handler may already have run. Registering first and checking afterwards
  // closes the window between.
  subscriptions_->Put(stream_id, subscription);
  if (!host_->GetRemoteStream(stream_id) || !host_->IsInCall()) {
    VELA_LOG(INFO) << "mcu audio sub succ after the stream ended, stop: " << stream_id;
    subscriptions_->Erase(stream_id);
    // The callbacks are empty because the registry entry is already gone and nothing waits for the
    // outcome of this stop.
    subscription->Stop([] {}, [](std::unique_ptr<zuv::base::Exception>) {});
    // Leads to the same ending as a failure: state 2 goes back to 1 and the running flag is
    // cleared.
    Post(RTC_FROM_HERE, &EngineMixedAudio::SubscribeEndedTask);
    return;
  }
  if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface())
    private_interface->HandleMcuStreamSubscribeResult(stream_id, 0, "OK");
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  remote->PostFor(RTC_FROM_HERE, weak_from_this(),
                  [stream_id](EngineMixedAudio& self) { self.SubscribedTask(stream_id); });
}

void EngineMixedAudio::SubscribedTask(const std::string& stream_id) {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  VELA_LOG(INFO) << "mcu audio sub succ";
  StartPlayout();
  // This read and write-back must be finished before HandleSubscribeMcuAudioState, which does its
  // own. Called in between, its state 3 would be overwritten by the 2 held in this copy.
  EngineRemoteUser record = remote->GetChannelAudioUser();
  record.audio.subscribed = true;
  record.audio.subscribed_source = stream_id;
  remote->UpdateChannelAudioUser(record);
  // Has to be cleared by the time the run posted by TriggerMcuAudioTask starts, since a run that
  // finds it set is refused.
  remote->SetTaskRunning(std::string(), kSubscribeTypeMixedAudio, false);
  HandleSubscribeMcuAudioState(true, kStateSubscribed);
  TriggerMcuAudioTask();
}

void EngineMixedAudio::OnSubscribeFailure(const std::string& stream_id, int code, const std::string& message) {
  VELA_LOG(ERROR) << "mcu audio sub fail, " << code << ", " << message;
  host_->NotifyOccurError(RTC_FROM_HERE, kErrorMixedAudioSubscribe, message);
  host_->NotifyOccurErrorDetail(RTC_FROM_HERE, kErrorMixedAudioSubscribe, std::string(), message);
  if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface())
    private_interface->HandleMcuStreamSubscribeResult(stream_id, code, message);
  Post(RTC_FROM_HERE, &EngineMixedAudio::SubscribeEndedTask);
}

void EngineMixedAudio::SubscribeEndedTask() {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  // Passing true selects the step from 2 to 1; with false only 3 to 1 is allowed and the record
  // would stay at subscribing.
  HandleSubscribeMcuAudioState(true, kStateNotSubscribed);
  remote->SetTaskRunning(std::string(), kSubscribeTypeMixedAudio, false);
  // A failed subscribe is not retried by itself: its requests were taken when the run began, so
  // this posts a run only for newer ones.
  TriggerMcuAudioTask();
}

void EngineMixedAudio::OnUnsubscribeDone(const std::string& stream_id, bool resubscribe, bool success, int code,
                                         const std::string& message) {
  // A failed unsubscribe counts as done: the subscription is dropped all the
  // same and the application sees only the state change.
  if (!success)
    VELA_LOG(ERROR) << "mcu audio unsub fail : " << code << ", " << message;
  // Erased before the closing task is posted, so the next run no longer finds the old
  // subscription. Until that task runs, the running flag keeps other runs from taking the missing
  // entry for an ended stream.
  subscriptions_->Erase(stream_id);
  if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface())
    private_interface->HandleMcuStreamUnSubscribeResult(stream_id, code, message);
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  remote->PostFor(RTC_FROM_HERE, weak_from_this(), [resubscribe, success](EngineMixedAudio& self) {
    self.UnsubscribedTask(resubscribe, success);
  });
}

void EngineMixedAudio::UnsubscribedTask(bool resubscribe, bool log_success) {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  if (log_success)
    VELA_LOG(INFO) << "mcu audio unsub succ";
  // Cleared before the new request below, so that its run sees nothing subscribed and goes
  // straight to subscribing the wanted stream.
  ClearSubscribedSource();
  remote->SetTaskRunning(std::string(), kSubscribeTypeMixedAudio, false);
  HandleSubscribeMcuAudioState(false, kStateNotSubscribed);
  // Counts a fresh request for the second half of a switch, since the first run used up the
  // original one. The trigger that follows may post one run more, which then finds the count taken
  // or the flag set.
  if (resubscribe)
    SubscribeMcuAudio(false);
  TriggerMcuAudioTask();
}

// Leaves the reported state untouched; callers follow up with HandleSubscribeMcuAudioState for
// that.
void EngineMixedAudio::ClearSubscribedSource() {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  EngineRemoteUser record = remote->GetChannelAudioUser();
  record.audio.subscribed = false;
  record.audio.subscribed_source.clear();
  remote->UpdateChannelAudioUser(record);
}

// Allows four steps and ignores the rest: 0 or 1 to 2, 2 to 3 and 2 to 1 with want true, and 3 to
// 1 with want false. Asking for 1 when the record already holds 1 changes nothing, so callers may
// ask without checking and the application gets no repeated event.
void EngineMixedAudio::HandleSubscribeMcuAudioState(bool want, int wanted_state) {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  EngineRemoteUser record = remote->GetChannelAudioUser();
  const int old_state = record.audio.state;
  VELA_LOG(INFO) << "HandleSubscribeMcuAudioState want_sub:" << want << ", old_state:" << old_state
                 << ", want_state:" << wanted_state;
  int new_state = old_state;
  if (wanted_state == kStateSubscribing) {
    if (want && (old_state == 0 || old_state == kStateNotSubscribed))
      new_state = kStateSubscribing;
  } else if (wanted_state == kStateSubscribed) {
    if (want && old_state == kStateSubscribing)
      new_state = kStateSubscribed;
  } else if (wanted_state == kStateNotSubscribed) {
    if ((!want && old_state == kStateSubscribed) || (want && old_state == kStateSubscribing))
      new_state = kStateNotSubscribed;
  }
  if (new_state != old_state)
    UpdateSubscribeMcuAudioState(record, old_state, new_state);
  // Written after the update because UpdateSubscribeMcuAudioState changes this local copy by
  // reference; without the write the new state would be lost.
  remote->UpdateChannelAudioUser(record);
}

void EngineMixedAudio::UpdateSubscribeMcuAudioState(EngineRemoteUser& record, int old_state, int new_state) {
  // Must run once per transition, on the caller's record, as it stores the new state as well as
  // giving the elapsed value for the event.
  const int elapse = ClampToInt(record.audio.UpdateStateAndElapse(new_state));
  const std::string channel = host_->ChannelId();
  VELA_LOG(INFO) << "mcu OnAudioSubscribeStateChanged uid:" << record.uid << ", old:" << old_state
                 << ", new:" << new_state << ", elapse:" << elapse << ", channel:" << channel;
  if (std::shared_ptr<EventDispatcher> dispatcher = host_->Dispatcher())
    dispatcher->OnAudioSubscribeStateChanged(RTC_FROM_HERE_WITH_FUNCTION("UpdateSubscribeMcuAudioState"), record.uid,
                                             static_cast<RtcEngineSubscribeState>(old_state),
                                             static_cast<RtcEngineSubscribeState>(new_state), elapse, channel);
}

// Without audio controls, subscribing and state reports go on as usual and only playout is left
// alone.
void EngineMixedAudio::StartPlayout() {
  if (audio_)
    audio_->StartAudioPlayout();
}

void EngineMixedAudio::StopPlayout() {
  if (audio_)
    audio_->StopAudioPlayout();
}

}  // namespace vela::rtc
