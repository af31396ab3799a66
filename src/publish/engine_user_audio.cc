/*
 * Keeps a table of per-stream records in step with the set of audio streams that should be heard,
 * by comparing the two and issuing the difference. EvaluateNow computes the wanted set, forgets
 * dead records, stops what is no longer wanted, asks for what is missing and finally settles
 * playout. SDK completions update the registry, report to the private interface and post a
 * follow-up task, which changes the record and evaluates again, so a change that arrives during a
 * request is picked up when the request finishes. The records have no lock and depend on that
 * single task thread, while the registry is shared with other threads.
 */
#include "src/publish/engine_user_audio.h"

#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/subscription.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_mixed_audio.h"
#include "src/publish/engine_publish_host.h"
#include "src/publish/engine_remote_manager.h"
#include "src/publish/engine_subscription_registry.h"

namespace vela::rtc {

namespace {

// The private interface's names of a user's audio: track 1, kind 1.
constexpr int kUserAudioTrack = 1;
constexpr int kUserAudioKind = 1;
// Source codes of a stream without that medium, and of the two video media.
constexpr int kUserAudioNoMedium = 5;
constexpr int kUserAudioCamera = 1;
constexpr int kUserAudioScreen = 2;
// Mixed-audio states that mean the mix plays (or is about to).
constexpr int kMixSubscribing = 2;
constexpr int kMixSubscribed = 3;

// Flattens an SDK failure into a code and a message. A null exception gives code -1 and an empty
// message, so the failure still reports a nonzero code.
void ReadUserAudioException(const std::unique_ptr<zuv::base::Exception>& exception, int* code, std::string* message) {
  *code = exception ? static_cast<int>(exception->Type()) : -1;
  *message = exception ? exception->Message() : std::string();
}

// The numbers follow the declaration order of State: kPending is 0, kSubscribed 1, kStopping 2,
// and kFailed falls to the default. Reordering or extending the enum means changing this switch
// too.
const char* UserAudioStateName(int state) {
  switch (state) {
    case 0:
      return "pending";
    case 1:
      return "subscribed";
    case 2:
      return "stopping";
    default:
      return "failed";
  }
}

}  // namespace

EngineUserAudio::EngineUserAudio(std::shared_ptr<EnginePublishHost> host,
                                 std::shared_ptr<EngineSubscriptionRegistry> subscriptions,
                                 std::shared_ptr<EngineAudioControls> audio)
    : host_(std::move(host)), subscriptions_(std::move(subscriptions)), audio_(std::move(audio)) {}

EngineUserAudio::~EngineUserAudio() = default;

// Without a remote manager the task is dropped. The weak reference exists only when a shared_ptr
// owns the object, hence the need for std::make_shared.
void EngineUserAudio::PostTask(std::function<void(EngineUserAudio&)> task) {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  remote->PostFor(RTC_FROM_HERE, weak_from_this(), std::move(task));
}

void EngineUserAudio::Evaluate() {
  // The exchange lets only the first caller of a burst post: three calls before the task runs find
  // false, true, true and post once.
  if (evaluation_posted_.exchange(true))
    return;
  PostTask([](EngineUserAudio& self) { self.EvaluateNow(); });
}

// Besides building the set, this updates mix_offered_ and prunes ended_mixes_, so it belongs on
// the task thread. It uses the remote manager without a null check; EvaluateNow has made that
// check before calling.
std::map<std::string, EngineUserAudio::Wanted> EngineUserAudio::WantedStreams() {
  std::map<std::string, Wanted> wanted;
  // Reset before the early returns: when channel audio is unwanted or belongs to a group, the flag
  // stays false and MaybeStopPlayout decides by the mixed audio's state alone.
  mix_offered_ = false;
  if (!host_->IsInCall())
    return wanted;
  std::shared_ptr<EngineConferenceClient> client = host_->ConferenceClient();
  if (!client || !client->IsMultiConnection())
    return wanted;
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  const EngineRemoteUser channel = remote->GetChannelAudioUser();
  if (!channel.audio.want_sub)
    return wanted;
  // A group's mix is wanted: the audio groups own the channel audio.
  if (!channel.audio.want_source.empty() && channel.audio.want_source != kChannelAudioUser)
    return wanted;
  std::erase_if(ended_mixes_, [](const auto& mix) { return mix.expired(); });
  // Ended mixes are matched by object and not by id, so a new mix announced under the same id
  // counts as live.
  const auto live = [this](const std::shared_ptr<zuv::conference::RemoteStream>& stream) {
    for (const auto& mix : ended_mixes_) {
      if (mix.lock() == stream)
        return false;
    }
    return true;
  };
  // A mix can be known in two ways, remembered by the host or present in the stream list. Either
  // one suffices, and an ended remembered mix does not hide a live listed one.
  const std::shared_ptr<zuv::conference::RemoteStream> common = host_->CommonMixedStream();
  mix_offered_ = common && live(common);
  for (const auto& stream : host_->RemoteStreams()) {
    if (!mix_offered_ && stream && IsCommonMixedStream(*stream) && live(stream))
      mix_offered_ = true;
  }
  if (mix_offered_)
    return wanted;
  for (const std::string& uid : remote->GetOnlineRemoteUsers()) {
    const EngineRemoteUser user = remote->GetRemoteUser(uid);
    for (const auto& [stream_id, info] : user.streams) {
      // With audio type 1 and video type 5 a stream is kept. Audio 1 with video 1 or 2 is skipped
      // because it carries a picture, and audio 5 because there is nothing to hear.
      if (!info.stream || info.audio_type == kUserAudioNoMedium || info.video_type == kUserAudioCamera ||
          info.video_type == kUserAudioScreen)
        continue;
      wanted[stream_id] = Wanted{uid, info.stream};
    }
  }
  return wanted;
}

void EngineUserAudio::EvaluateNow() {
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  // Cleared before any state is read, so a change made during this run can post another evaluation
  // instead of being lost.
  evaluation_posted_.store(false);
  if (!host_->IsInCall()) {
    // The leave emptied the subscription registry; a request still in
    // flight finds no record and stops what it made.
    if (!records_.empty())
      VELA_LOG(INFO) << "user audio records dropped at leave: " << records_.size();
    records_.clear();
    // Playout is not stopped on this path; clearing the flag makes the first subscription of the
    // next call start it again.
    playing_ = false;
    return;
  }
  const std::map<std::string, Wanted> wanted = WantedStreams();
  // Subscriptions the engine dropped (their streams ended) are gone.
  for (auto it = records_.begin(); it != records_.end();) {
    // Only kSubscribed may be judged by a missing registry entry. A pending record has no entry
    // yet, and a stopping one loses its entry before its StoppedTask runs.
    if (it->second.state == State::kSubscribed && !subscriptions_->Get(it->first)) {
      VELA_LOG(INFO) << "user audio subscription ended, uid:" << it->second.uid << ", stream_id:" << it->first;
      it = records_.erase(it);
    } else if (it->second.state == State::kFailed && !wanted.count(it->first)) {
      // A failed record also goes when a mix takes over, since the wanted set is then empty. The
      // stream is therefore asked for once more if the mix later ends.
      it = records_.erase(it);
    } else {
      ++it;
    }
  }
  // Pending records that are no longer wanted are left alone, as there is no subscription to stop
  // yet. SubscribedTask evaluates again once the answer is in, and the stop happens then.
  for (auto& [stream_id, record] : records_) {
    if (record.state != State::kSubscribed || wanted.count(stream_id))
      continue;
    std::shared_ptr<zuv::conference::ConferenceSubscription> subscription = subscriptions_->Get(stream_id);
    VELA_LOG(INFO) << "user audio unsub begin, uid:" << record.uid << ", stream_id:" << stream_id;
    // Set before the stop is issued, so an evaluation that runs while it is in flight does not
    // stop the same subscription twice.
    record.state = State::kStopping;
    Stop(stream_id, record.uid, std::move(subscription));
  }
  for (const auto& [stream_id, want] : wanted) {
    // A record in any state blocks a new request. A stream wanted again during its stop is asked
    // for after StoppedTask has erased the record.
    if (records_.count(stream_id))
      continue;
    // A subscription another part holds for the stream is not doubled.
    if (subscriptions_->Get(stream_id))
      continue;
    Subscribe(stream_id, want);
  }
  MaybeStopPlayout();
}

void EngineUserAudio::Subscribe(const std::string& stream_id, const Wanted& wanted) {
  std::shared_ptr<EngineConferenceClient> client = host_->ConferenceClient();
  if (!client)
    return;
  VELA_LOG(INFO) << "user audio sub begin, uid:" << wanted.uid << ", stream_id:" << stream_id;
  // Recorded before the request goes out, so that the completion finds a pending record and
  // evaluations in between do not ask twice.
  records_[stream_id] = Record{wanted.uid, State::kPending};
  std::weak_ptr<EngineUserAudio> weak = weak_from_this();
  const std::string uid = wanted.uid;
  client->Subscribe(
      wanted.stream, AudioOnlySubscribeOptions(),
      [weak, stream_id, uid](std::shared_ptr<zuv::conference::ConferenceSubscription> subscription) {
        // Once this object is gone no record leads to the new subscription, so it is stopped right
        // here.
        if (std::shared_ptr<EngineUserAudio> self = weak.lock())
          self->OnSubscribed(stream_id, uid, std::move(subscription));
        else if (subscription)
          subscription->Stop([] {}, [](std::unique_ptr<zuv::base::Exception>) {});
      },
      [weak, stream_id, uid](std::unique_ptr<zuv::base::Exception> exception) {
        int code = 0;
        std::string message;
        ReadUserAudioException(exception, &code, &message);
        if (std::shared_ptr<EngineUserAudio> self = weak.lock())
          self->OnSubscribeFailed(stream_id, uid, code, message);
      });
}

void EngineUserAudio::Stop(const std::string& stream_id, const std::string& uid,
                           std::shared_ptr<zuv::conference::ConferenceSubscription> subscription) {
  // The entry can vanish between the evaluation's check and its second lookup, because other
  // threads erase from the registry. That counts as a successful stop, so the result is still
  // reported and the record removed.
  if (!subscription) {
    OnStopped(stream_id, uid, 0, "OK");
    return;
  }
  std::weak_ptr<EngineUserAudio> weak = weak_from_this();
  subscription->Stop(
      [weak, stream_id, uid] {
        if (std::shared_ptr<EngineUserAudio> self = weak.lock())
          self->OnStopped(stream_id, uid, 0, "OK");
      },
      [weak, stream_id, uid](std::unique_ptr<zuv::base::Exception> exception) {
        int code = 0;
        std::string message;
        ReadUserAudioException(exception, &code, &message);
        VELA_LOG(ERROR) << "user audio unsub fail, uid:" << uid << ", code:" << code << ", msg:" << message;
        if (std::shared_ptr<EngineUserAudio> self = weak.lock())
          self->OnStopped(stream_id, uid, code, message);
      });
}

void EngineUserAudio::OnSubscribed(const std::string& stream_id, const std::string& uid,
                                   std::shared_ptr<zuv::conference::ConferenceSubscription> subscription) {
  if (!subscription) {
    OnSubscribeFailed(stream_id, uid, -1, std::string());
    return;
  }
  // Registered first and checked afterwards, as the mixed audio does: the
  // engine's end or leave handler may have run meanwhile.
  subscriptions_->Put(stream_id, subscription);
  if (!host_->GetRemoteStream(stream_id) || !host_->IsInCall()) {
    VELA_LOG(INFO) << "user audio sub succ after the stream ended, stop: " << stream_id;
    // Compared by object, so that a newer subscription registered under the same id is not removed
    // by mistake.
    if (subscriptions_->Get(stream_id) == subscription)
      subscriptions_->Erase(stream_id);
    subscription->Stop([] {}, [](std::unique_ptr<zuv::base::Exception>) {});
    // Goes straight to StoppedTask: the record is removed and the streams evaluated again, but no
    // track result is reported.
    PostTask([stream_id](EngineUserAudio& self) { self.StoppedTask(stream_id); });
    return;
  }
  if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface()) {
    // The session id is handed over before the result, so it is already set when the success is
    // handled.
    private_interface->SetTrackSessionId(uid, kUserAudioTrack, kUserAudioKind, subscription->SessionId());
    private_interface->HandleTrackSubscribeResult(uid, kUserAudioTrack, kUserAudioKind, 0, "OK");
  }
  PostTask([stream_id, subscription = std::move(subscription)](EngineUserAudio& self) mutable {
    self.SubscribedTask(stream_id, std::move(subscription));
  });
}

void EngineUserAudio::SubscribedTask(const std::string& stream_id,
                                     std::shared_ptr<zuv::conference::ConferenceSubscription> kept) {
  auto record = records_.find(stream_id);
  if (record == records_.end() || record->second.state != State::kPending) {
    // Forgotten meanwhile (a leave): what was made is stopped.
    if (subscriptions_->Get(stream_id) == kept)
      subscriptions_->Erase(stream_id);
    kept->Stop([] {}, [](std::unique_ptr<zuv::base::Exception>) {});
    return;
  }
  VELA_LOG(INFO) << "user audio sub succ, uid:" << record->second.uid << ", stream_id:" << stream_id;
  record->second.state = State::kSubscribed;
  // Without audio controls playing_ stays false, which also makes MaybeStopPlayout return at once.
  if (!playing_ && audio_) {
    audio_->StartAudioPlayout();
    playing_ = true;
  }
  EvaluateNow();
}

void EngineUserAudio::OnSubscribeFailed(const std::string& stream_id, const std::string& uid, int code,
                                        const std::string& message) {
  VELA_LOG(ERROR) << "user audio sub fail, uid:" << uid << ", code:" << code << ", msg:" << message;
  if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface())
    private_interface->HandleTrackSubscribeResult(uid, kUserAudioTrack, kUserAudioKind, code, message);
  PostTask([stream_id](EngineUserAudio& self) { self.FailedTask(stream_id); });
}

void EngineUserAudio::FailedTask(const std::string& stream_id) {
  // Not asked again while the stream stays: a refusal would repeat without
  // end. The record goes with the stream (or the leave).
  auto record = records_.find(stream_id);
  // After a leave there may be no record left; the failure is then not remembered.
  if (record != records_.end())
    record->second.state = State::kFailed;
  EvaluateNow();
}

// The registry entry is erased before StoppedTask is posted. Otherwise the evaluation in that task
// would still find the entry and refuse to subscribe a stream that is wanted again.
void EngineUserAudio::OnStopped(const std::string& stream_id, const std::string& uid, int code,
                                const std::string& message) {
  // A failed stop counts as done, as the other subscriptions' do.
  subscriptions_->Erase(stream_id);
  if (std::shared_ptr<EnginePrivateInterface> private_interface = host_->PrivateInterface()) {
    private_interface->SetTrackSessionId(uid, kUserAudioTrack, kUserAudioKind, std::string());
    private_interface->HandleTrackUnSubscribeResult(uid, kUserAudioTrack, kUserAudioKind, code, message);
  }
  PostTask([stream_id](EngineUserAudio& self) { self.StoppedTask(stream_id); });
}

void EngineUserAudio::StoppedTask(const std::string& stream_id) {
  auto record = records_.find(stream_id);
  if (record != records_.end()) {
    VELA_LOG(INFO) << "user audio unsub succ, uid:" << record->second.uid << ", stream_id:" << stream_id;
    records_.erase(record);
  }
  EvaluateNow();
}

// Playout is given up only when no record is subscribed or stopping. With alice stopping and bob
// failed it stays on; after alice's StoppedTask only bob's failed record remains, and the method
// goes on to release it.
void EngineUserAudio::MaybeStopPlayout() {
  if (!playing_)
    return;
  for (const auto& [stream_id, record] : records_) {
    if (record.state == State::kSubscribed || record.state == State::kStopping)
      return;
  }
  // Cleared even when the mix keeps playout running: from here on the mixed audio is responsible
  // for it, and a later subscription of a user's own audio calls StartAudioPlayout again.
  playing_ = false;
  // The common mix takes over the playout (its subscription may not have
  // begun yet).
  if (mix_offered_)
    return;
  std::shared_ptr<EngineRemoteManager> remote = host_->RemoteManager();
  const int mixed = remote ? remote->GetChannelAudioUser().audio.state : 0;
  if (mixed == kMixSubscribing || mixed == kMixSubscribed)
    return;
  if (audio_)
    audio_->StopAudioPlayout();
}

// The stream objects are looked up now, on the caller's thread, since the host may have dropped
// them by the time the task runs. The end of an ordinary stream posts nothing here and takes
// effect at the next evaluation.
void EngineUserAudio::StreamEnded(const std::string& stream_id) {
  std::vector<std::shared_ptr<zuv::conference::RemoteStream>> ended;
  if (auto stream = host_->GetRemoteStream(stream_id); stream && IsCommonMixedStream(*stream))
    ended.push_back(stream);
  if (auto common = host_->CommonMixedStream(); common && common->Id() == stream_id)
    ended.push_back(common);
  if (ended.empty())
    return;
  // The closure keeps the streams alive until the task has stored them weakly. The same object may
  // be found both ways and stored twice, which makes no difference to the search for a match.
  PostTask([ended = std::move(ended)](EngineUserAudio& self) {
    for (const auto& stream : ended)
      self.ended_mixes_.push_back(stream);
    self.EvaluateNow();
  });
}

std::vector<std::string> EngineUserAudio::Describe() const {
  std::vector<std::string> out;
  for (const auto& [stream_id, record] : records_)
    out.push_back(stream_id + ":" + record.uid + ":" + UserAudioStateName(static_cast<int>(record.state)));
  return out;
}

}  // namespace vela::rtc
