// EngineUserAudio: each remote user's own audio on the multi-connection
// path. There every subscription is a connection of its own and the
// client's gain is per subscription, so one user's audio can be heard, muted
// and given a gain apart from the others' only through a subscription of
// her own audio stream. While the channel audio is wanted from the channel's
// common mix and the conference offers none (no mixing server), every
// remote user's audio-only stream is subscribed, audio only; once a common
// mix is announced, or the channel audio is no longer wanted (or wanted from
// a group's mix), these subscriptions end and the mixed audio takes over.
// The one-connection path is left alone (its remote audio is the
// conference mix), and so are streams that carry video: their camera and
// screen subscriptions stay video only, as the subscribe tasks make them.
//
// Each subscription enters the engine's subscription registry under its
// stream id (the private interface finds a track's subscription there) and
// its result reaches the private interface as a remote audio track result
// (track 1, kind 1). Playout starts with the first subscription and stops
// with the last one unless a common mix takes over or the mixed audio is
// subscribing or subscribed.
//
// Threads: Evaluate from any thread; the evaluation and the records run on
// "sub-task-thread" only. Conference completions arrive on SDK threads,
// where they touch only the subscription registry and the private
// interface, and post the rest. Closures hold the object weakly.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace zuv::base {
class RemoteStream;
}  // namespace zuv::base

namespace zuv::conference {
using RemoteStream = zuv::base::RemoteStream;
class ConferenceSubscription;
}  // namespace zuv::conference

namespace vela::rtc {

class EngineAudioControls;
class EnginePublishHost;
class EngineSubscriptionRegistry;

class EngineUserAudio : public std::enable_shared_from_this<EngineUserAudio> {
 public:
  // Make with std::make_shared. `audio` (playout start and stop) may be null.
  EngineUserAudio(std::shared_ptr<EnginePublishHost> host, std::shared_ptr<EngineSubscriptionRegistry> subscriptions,
                  std::shared_ptr<EngineAudioControls> audio);
  ~EngineUserAudio();

  EngineUserAudio(const EngineUserAudio&) = delete;
  EngineUserAudio& operator=(const EngineUserAudio&) = delete;

  // Posts one evaluation to "sub-task-thread"; a burst of calls before it
  // runs makes one.
  void Evaluate();
  // Compares the wanted streams with the records and subscribes or stops
  // ("sub-task-thread").
  void EvaluateNow();
  // The engine's end of a stream (any thread): an ended common mix counts
  // as gone even while the conference still lists it for a moment, so her
  // own audio comes back at once.
  void StreamEnded(const std::string& stream_id);
  // "<stream id>:<uid>:<state>" per record, state "pending", "subscribed",
  // "stopping" or "failed" ("sub-task-thread"; tests).
  std::vector<std::string> Describe() const;

 private:
  enum class State { kPending, kSubscribed, kStopping, kFailed };
  struct Record {
    std::string uid;
    State state = State::kPending;
  };
  struct Wanted {
    std::string uid;
    std::shared_ptr<zuv::conference::RemoteStream> stream;
  };
  std::map<std::string, Wanted> WantedStreams();
  void Subscribe(const std::string& stream_id, const Wanted& wanted);
  void Stop(const std::string& stream_id, const std::string& uid,
            std::shared_ptr<zuv::conference::ConferenceSubscription> subscription);
  // Completions (SDK threads).
  void OnSubscribed(const std::string& stream_id, const std::string& uid,
                    std::shared_ptr<zuv::conference::ConferenceSubscription> subscription);
  void OnSubscribeFailed(const std::string& stream_id, const std::string& uid, int code, const std::string& message);
  void OnStopped(const std::string& stream_id, const std::string& uid, int code, const std::string& message);
  // Posted parts ("sub-task-thread").
  void SubscribedTask(const std::string& stream_id, std::shared_ptr<zuv::conference::ConferenceSubscription> kept);
  void FailedTask(const std::string& stream_id);
  void StoppedTask(const std::string& stream_id);
  void PostTask(std::function<void(EngineUserAudio&)> task);
  void MaybeStopPlayout();

  const std::shared_ptr<EnginePublishHost> host_;
  const std::shared_ptr<EngineSubscriptionRegistry> subscriptions_;
  const std::shared_ptr<EngineAudioControls> audio_;
  std::atomic<bool> evaluation_posted_{false};
  std::map<std::string, Record> records_;  // by stream id; "sub-task-thread"
  bool playing_ = false;                   // "sub-task-thread"
  // The last evaluation found a common mix ("sub-task-thread").
  bool mix_offered_ = false;
  // Common mixes that ended, by object ("sub-task-thread"; expired ones
  // are dropped).
  std::vector<std::weak_ptr<zuv::conference::RemoteStream>> ended_mixes_;
};

}  // namespace vela::rtc
