// Test doubles of the publish features' neighbours: a host whose answers the
// test sets and whose calls it reads back, a conference client whose
// subscribe requests are answered as scripted, and the subscriptions it
// hands out. Answers come on a thread of their own ("fake-sdk-callbacks"),
// as the conference SDK's do. Application callbacks go through a real
// EventDispatcher: pair the host with RecordingEventListener and Journal of
// src/dispatcher/event_dispatcher_test_util.h.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/common/quiet_private_interface.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/stream.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/subscription.h"
#include "src/publish/engine_publish_host.h"
#include "src/publish/engine_remote_manager.h"
#include "testing/common/call_recorder.h"

namespace vela::rtc {

// A remote stream of the conference whose answers the test sets.
class PublishTestStream : public zuv::conference::RemoteStream {
 public:
  // Values one fake stream reports. They are fixed when the stream is built, except
  // `capabilities`, which SetCapabilities can replace later. The defaults give a stream with id
  // "s", audio source 1 and no SSRCs.
  struct Spec {
    std::string id = "s";
    std::string owner;
    int audio_source = 1;  // 5: no audio
    int video_source = 5;  // 1 camera, 2 screen share, 5 no video
    // HasVideo and VideoStatus follow this flag and do not look at `video_source`, whereas
    // HasAudio is worked out from `audio_source`. Set flag and source together when a test depends
    // on both.
    bool has_video = true;
    zuv::base::StreamCapabilities capabilities;
    zuv::base::StreamCapabilities initial;
    std::vector<uint32_t> audio_ssrcs;
    std::vector<uint32_t> video_ssrcs;
  };
  explicit PublishTestStream(Spec spec) : spec_(std::move(spec)) {}

  // A mixed stream: audio only.
  static std::shared_ptr<PublishTestStream> Mixed(std::string id, std::string owner) {
    // `video_source` keeps its default of 5, so Source() gives {4, 5}, HasAudio() is true and
    // HasVideo() is false.
    Spec spec;
    spec.id = std::move(id);
    spec.owner = std::move(owner);
    spec.audio_source = 4;
    spec.has_video = false;
    return std::make_shared<PublishTestStream>(std::move(spec));
  }
  // A camera (1) or screen-share (2) stream with its capabilities.
  static std::shared_ptr<PublishTestStream> Video(std::string id, int video_source,
                                                  zuv::base::StreamCapabilities capabilities = {},
                                                  zuv::base::StreamCapabilities initial = {}) {
    Spec spec;
    spec.id = std::move(id);
    // The owner is the fixed text "owner" for every stream made here, so two of them look like
    // streams of the same user. Build a Spec directly when the test needs different owners.
    spec.owner = "owner";
    spec.video_source = video_source;
    spec.capabilities = std::move(capabilities);
    spec.initial = std::move(initial);
    return std::make_shared<PublishTestStream>(std::move(spec));
  }
  // A stream known by its SSRCs.
  static std::shared_ptr<PublishTestStream> WithSsrcs(std::vector<uint32_t> audio, std::vector<uint32_t> video = {}) {
    // The id stays "s" and the owner stays empty, so several streams made this way can be told
    // apart only by their SSRCs. To list them in one FakePublishHost, pass AddStream a different
    // id for each.
    Spec spec;
    spec.audio_ssrcs = std::move(audio);
    spec.video_ssrcs = std::move(video);
    return std::make_shared<PublishTestStream>(std::move(spec));
  }
  int video_type() const { return spec_.video_source; }

  std::string Id() const override { return spec_.id; }
  int64_t CreationVersion() const override { return 1; }
  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  // Owner and user are the same value here: both getters return `owner`, so code under test cannot
  // see a difference between them.
  std::string OwnerId() const override { return spec_.owner; }
  std::string UserId() const override { return spec_.owner; }
  // The empty setters of this class drop their argument, so the code under test cannot change what
  // the test has put into the Spec. SetCapabilities is the exception and really stores its value.
  void SetUserId(const std::string&) override {}
  zuv::base::StreamSourceInfo Source() const override { return {spec_.audio_source, spec_.video_source}; }
  void SetAudioSourceInfo(int32_t) override {}
  void SetVideoSourceInfo(int32_t) override {}
  void SetTrackStatus(int32_t, const std::string&) override {}
  std::string AudioStatus() const override { return "active"; }
  std::string VideoStatus() const override { return spec_.has_video ? "active" : ""; }
  void SetSsrcs(const std::vector<uint32_t>&, const std::vector<uint32_t>&) override {}
  std::vector<uint32_t> AudioSsrcs() const override { return spec_.audio_ssrcs; }
  std::vector<uint32_t> VideoSsrcs() const override { return spec_.video_ssrcs; }
  bool HasAudioSsrc(uint32_t ssrc) const override {
    return std::find(spec_.audio_ssrcs.begin(), spec_.audio_ssrcs.end(), ssrc) != spec_.audio_ssrcs.end();
  }
  bool HasVideoSsrc(uint32_t ssrc) const override {
    return std::find(spec_.video_ssrcs.begin(), spec_.video_ssrcs.end(), ssrc) != spec_.video_ssrcs.end();
  }
  // Returns a copy made under the lock, because SetCapabilities may run on another thread at the
  // same time. The other getters need no lock, since nothing changes their values after
  // construction.
  zuv::base::StreamCapabilities Capabilities() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return spec_.capabilities;
  }
  void SetCapabilities(const zuv::base::StreamCapabilities& capabilities) override {
    std::lock_guard<std::mutex> lock(mutex_);
    spec_.capabilities = capabilities;
  }
  zuv::base::StreamCapabilities InitialVideoCapabilities() const override { return spec_.initial; }
  zuv::base::PublishedMediaSettings Settings() const override { return {}; }
  void SetSettings(const zuv::base::PublishedMediaSettings&) override {}
  bool HasAudio() const override { return spec_.audio_source != 5; }
  bool HasVideo() const override { return spec_.has_video; }
  void SetHasAudio(bool) override {}
  void SetHasVideo(bool) override {}

 private:
  // Guards `spec_.capabilities` only. A new setter that changes another field of `spec_` has to
  // take this lock, and so does the getter that reads the field.
  mutable std::mutex mutex_;
  Spec spec_;
};

using PublishCallLog = ::vela::testing::CallRecorder;

// Builds one log line: the name, then each argument after a single space, in the order given.
// PublishLine("private:UpdateTrackResolution", "u1", 2, 640, 360) gives
// "private:UpdateTrackResolution u1 2 640 360". A bool prints as 1 or 0. Nothing is quoted, so an
// empty last argument leaves a trailing space that an expected line must contain as well.
template <class... Args>
std::string PublishLine(const std::string& name, const Args&... args) {
  std::ostringstream out;
  out << name;
  ((out << ' ' << args), ...);
  return out.str();
}

// One worker thread that runs answers in order.
class FakeSdkCallbackThread {
 public:
  FakeSdkCallbackThread() : thread_([this] { Run(); }) {}
  // Lets the worker finish the queue before it joins, so answers still waiting are run, not
  // dropped, and their delays are waited out. The join also means that the object must be
  // destroyed on a thread other than its own worker.
  ~FakeSdkCallbackThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }
  // Queues work and returns at once. The delay counts from this call, but it is an earliest time
  // only: items run in the order they were posted. After Post(A, 50) and Post(B, 0), B runs after
  // A, some 50 ms later. It may be called from inside a running answer, because the worker holds
  // no lock at that point.
  void Post(std::function<void()> work, int delay_ms = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back({std::chrono::steady_clock::now() + std::chrono::milliseconds(delay_ms), std::move(work)});
    cv_.notify_all();
  }
  // Waits until everything queued so far has run.
  void Drain() {
    // An empty queue is not enough, since the worker takes an item out before running it; `busy_`
    // covers that gap. Work posted by a running answer is waited for too, as it is in the queue
    // before `busy_` is cleared. Call this from another thread: within an answer `busy_` is true,
    // so the wait could not end.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  struct Item {
    std::chrono::steady_clock::time_point due;
    std::function<void()> work;
  };
  // The worker's loop. The lock is held throughout except during the waits and while an item runs.
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Stopping takes effect only once the queue is empty, which is what makes the destructor run
      // the remaining answers.
      if (stop_ && queue_.empty())
        return;
      // Only the front item is checked, which keeps the posting order even when a later item is
      // due sooner. The wait can end early, on any notify, so the loop goes round and compares the
      // time again instead of assuming that the item is due.
      if (queue_.front().due > std::chrono::steady_clock::now()) {
        cv_.wait_until(lock, queue_.front().due);
        continue;
      }
      Item item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      // Answers run unlocked because they call into the code under test, which may well issue the
      // next request and so come back to Post. With the lock held that would deadlock.
      lock.unlock();
      item.work();
      // Destroys the closure and what it captured while the lock is still free and `busy_` still
      // set. Destructors that end up in Post therefore cannot deadlock, and once Drain returns the
      // captured objects have been let go by the worker.
      item.work = nullptr;
      lock.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Item> queue_;
  // True from the moment an item leaves the queue until it has run and its closure is gone.
  bool busy_ = false;
  bool stop_ = false;
  // Must stay the last member: the thread starts in the constructor and uses the mutex, the
  // condition variable, the queue and the flags at once, so they have to be built before it.
  std::thread thread_;
};

// How a scripted request is answered.
struct FakeAnswer {
  // kSucceed and kFail post the matching callback to the callback thread after `delay_ms`. kHold
  // stores both callbacks for a later ReleaseHeld. kNever drops them, so the caller hears nothing.
  // A default-built FakeAnswer is an immediate success, which is what the fakes give when nothing
  // is scripted.
  enum class Kind { kSucceed, kFail, kHold, kNever };
  Kind kind = Kind::kSucceed;
  int code = 0;
  std::string message;
  int delay_ms = 0;
  static FakeAnswer Succeed(int delay_ms = 0) { return {Kind::kSucceed, 0, "", delay_ms}; }
  static FakeAnswer Fail(int code, std::string message, int delay_ms = 0) {
    return {Kind::kFail, code, std::move(message), delay_ms};
  }
  // Kept until the test calls Release on the client or subscription.
  static FakeAnswer Hold() { return {Kind::kHold, 0, "", 0}; }
  static FakeAnswer Never() { return {Kind::kNever, 0, "", 0}; }
};

// Casts the number to the exception type without a check, so a test can use codes that have no
// named enumerator.
inline std::unique_ptr<zuv::base::Exception> FakeException(int code, const std::string& message) {
  return std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(code), message);
}

// A subscription whose Stop and ApplyOptions are answered as scripted.
class FakeSubscription : public zuv::conference::ConferenceSubscription {
 public:
  using SuccessCallback = zuv::conference::SuccessCallback;
  using FailureCallback = zuv::conference::FailureCallback;

  // The callback thread is shared with the client that hands the subscription out. Answers of both
  // therefore run in one order, and the thread lives as long as either of them holds it.
  FakeSubscription(std::string id, std::string stream_id, std::shared_ptr<PublishCallLog> log,
                   std::shared_ptr<FakeSdkCallbackThread> sdk)
      : id_(std::move(id)), stream_id_(std::move(stream_id)), log_(std::move(log)), sdk_(std::move(sdk)) {}

  // Stays in force for every later Stop until it is set again; it is not used up by one call.
  // Requests already answered or held are not affected. The same goes for set_update_answer.
  void set_stop_answer(FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_answer_ = std::move(answer);
  }
  void set_update_answer(FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    update_answer_ = std::move(answer);
  }
  std::vector<zuv::conference::SubscriptionUpdateOptions> updates() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  const std::string& stream_id() const { return stream_id_; }
  // Answers every held request (success or the given failure).
  void ReleaseHeld(bool success, int code = 0, const std::string& message = "") {
    // The held list is swapped out under the lock and answered after it is released. Stop and
    // ApplyOptions requests share that list and are answered in the order they were held. The
    // callbacks are only posted here, so use Drain on the callback thread before checking their
    // effects.
    std::vector<std::pair<SuccessCallback, FailureCallback>> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      held.swap(held_);
    }
    for (auto& entry : held)
      Answer(success ? FakeAnswer::Succeed() : FakeAnswer::Fail(code, message), std::move(entry.first),
             std::move(entry.second));
  }

  void Stop(SuccessCallback on_success, FailureCallback on_failure) override {
    // Logged on the caller's thread before any answer is posted, so the request's line comes ahead
    // of whatever its callback logs.
    log_->Add(PublishLine("subscription:Stop", id_, stream_id_));
    FakeAnswer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      answer = stop_answer_;
      // With a scripted success IsEnded turns true during the call itself, before `on_success` has
      // run and whatever the delay is. A scripted failure leaves it unchanged.
      if (answer.kind == FakeAnswer::Kind::kSucceed)
        ended_ = true;
    }
    // Called after the lock's scope has closed, because Answer takes the same non-recursive mutex
    // when the request is to be held.
    Answer(answer, std::move(on_success), std::move(on_failure));
  }
  void ApplyOptions(const zuv::conference::SubscriptionUpdateOptions& options, SuccessCallback on_success,
                    FailureCallback on_failure) override {
    log_->Add(PublishLine("subscription:ApplyOptions", id_, options.width, options.height));
    FakeAnswer answer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Keeps the complete options for updates(), since the log line shows only width and height.
      // They are recorded even when the scripted answer is a failure.
      updates_.push_back(options);
      answer = update_answer_;
    }
    Answer(answer, std::move(on_success), std::move(on_failure));
  }
  bool IsEnded() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
  }
  std::string SessionId() const override { return id_; }

  // Mute and Unmute log nothing and drop both callbacks, so code that waits for their result gets
  // no reply from this fake.
  void Mute(zuv::conference::TrackKind, SuccessCallback, FailureCallback) override {}
  void Mute(zuv::conference::TrackKind, SuccessCallback, FailureCallback,
            const zuv::conference::SignalingRequestOptions&) override {}
  void Unmute(zuv::conference::TrackKind, SuccessCallback, FailureCallback) override {}
  void Unmute(zuv::conference::TrackKind, SuccessCallback, FailureCallback,
              const zuv::conference::SignalingRequestOptions&) override {}
  void SetVideoSuperResolutionConfig(const zuv::conference::VideoSuperResolutionConfig&) override {}
  int32_t SetStreamVolumeGain(float) override { return 0; }
  int32_t EnableStreamVadChangedNotifier(bool) override { return 0; }
  void AddObserver(std::weak_ptr<zuv::conference::ConferenceSubscriptionObserver>) override {}
  void RemoveObserver(std::weak_ptr<zuv::conference::ConferenceSubscriptionObserver>) override {}
  void SetSwitchNetworkSmartlyEnable(bool) override {}
  void SetNetowrkDualChannelEnable(bool) override {}

 private:
  // Turns a scripted answer into callback work. No callback is called directly from here, so the
  // caller always gets control back from Stop or ApplyOptions without its handler running on its
  // own stack. Empty callbacks are allowed and skipped. Must be called without `mutex_` held.
  void Answer(const FakeAnswer& answer, SuccessCallback on_success, FailureCallback on_failure) {
    switch (answer.kind) {
      case FakeAnswer::Kind::kSucceed:
        sdk_->Post([on_success] { if (on_success) on_success(); }, answer.delay_ms);
        break;
      case FakeAnswer::Kind::kFail:
        sdk_->Post(
            [on_failure, answer] {
              if (on_failure)
                on_failure(FakeException(answer.code, answer.message));
            },
            answer.delay_ms);
        break;
      case FakeAnswer::Kind::kHold: {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.emplace_back(std::move(on_success), std::move(on_failure));
        break;
      }
      case FakeAnswer::Kind::kNever:
        break;
    }
  }

  const std::string id_;
  const std::string stream_id_;
  const std::shared_ptr<PublishCallLog> log_;
  const std::shared_ptr<FakeSdkCallbackThread> sdk_;
  mutable std::mutex mutex_;
  FakeAnswer stop_answer_;
  FakeAnswer update_answer_;
  bool ended_ = false;
  std::vector<zuv::conference::SubscriptionUpdateOptions> updates_;
  std::vector<std::pair<SuccessCallback, FailureCallback>> held_;
};

// A conference client whose Subscribe is answered as scripted (per stream
// id, else the default answer). Successful subscriptions are kept so the
// test can script their Stop and ApplyOptions.
class FakeSubscribeClient : public EngineConferenceClient {
 public:
  // Without a second argument each client starts a callback thread of its own. Pass the same
  // thread to several fakes when a test relies on the order of answers between them.
  explicit FakeSubscribeClient(std::shared_ptr<PublishCallLog> log,
                               std::shared_ptr<FakeSdkCallbackThread> sdk = std::make_shared<FakeSdkCallbackThread>())
      : log_(std::move(log)), sdk_(std::move(sdk)) {}

  void set_default_answer(FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_answer_ = std::move(answer);
  }
  // Takes precedence over the default answer for this stream id, also when the default is changed
  // afterwards. It applies to every later request for the stream, not just the next one.
  void set_answer(const std::string& stream_id, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[stream_id] = std::move(answer);
  }
  // Subscribe requests in order: (stream id, options).
  std::vector<std::pair<std::string, zuv::conference::SubscribeOptions>> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  // The last subscription handed out for that stream; null when none.
  std::shared_ptr<FakeSubscription> subscription(const std::string& stream_id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = subscriptions_.find(stream_id);
    return it == subscriptions_.end() ? nullptr : it->second;
  }
  // Answers the held subscribe requests of that stream.
  void ReleaseHeld(const std::string& stream_id, bool success, int code = 0, const std::string& message = "") {
    // Matching requests are moved out under the lock, the others keep their order. They are
    // answered after unlocking, because a success locks `mutex_` again to register the new
    // subscription.
    std::vector<Held> held;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->stream_id == stream_id) {
          held.push_back(std::move(*it));
          it = held_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& entry : held)
      Answer(entry.stream_id, success ? FakeAnswer::Succeed() : FakeAnswer::Fail(code, message),
             std::move(entry.on_success), std::move(entry.on_failure));
  }
  // Gives tests access to Drain, which waits until the posted answers have run.
  FakeSdkCallbackThread& sdk() { return *sdk_; }

  void Subscribe(std::shared_ptr<zuv::conference::RemoteStream> stream, const zuv::conference::SubscribeOptions& options,
                 SubscribeSuccess on_success, ExceptionFailure on_failure) override;

  // Does nothing and drops both callbacks; neither success nor failure is reported.
  void SendParticipantProperties(const std::string&, Success, Failure) override {}
  int SetRemoteAudioSourceMutedByUid(const std::string&, bool) override { return 0; }
  int SetRemoteAudioSourceVolumeGainByUid(const std::string&, float) override { return 0; }
  int SendMediaExtensionMsg(const uint8_t*, uint32_t, int) override { return 0; }

 private:
  struct Held {
    std::string stream_id;
    SubscribeSuccess on_success;
    ExceptionFailure on_failure;
  };
  // The client's counterpart of the subscription's Answer, with one more step: a success first
  // creates the subscription that it hands over. Must be called without `mutex_` held, as both the
  // success and the hold case take it.
  void Answer(const std::string& stream_id, const FakeAnswer& answer, SubscribeSuccess on_success,
              ExceptionFailure on_failure) {
    switch (answer.kind) {
      case FakeAnswer::Kind::kSucceed: {
        std::shared_ptr<FakeSubscription> subscription;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Ids count up over all streams of this client and failures use none up. If "a"
          // succeeds, "b" fails and "c" succeeds, "a" gets "sub-1" and "c" gets "sub-2".
          subscription = std::make_shared<FakeSubscription>("sub-" + std::to_string(++next_id_), stream_id, log_, sdk_);
          subscriptions_[stream_id] = subscription;
        }
        // The closure shares ownership of the subscription, so it is still there when the callback
        // runs, even if a newer one has replaced it in the map meanwhile.
        sdk_->Post([on_success, subscription] { if (on_success) on_success(subscription); }, answer.delay_ms);
        break;
      }
      case FakeAnswer::Kind::kFail: {
        // The failure handler takes the exception by value: shared copy of
        // the handler keeps the closure copyable.
        auto failure = std::make_shared<ExceptionFailure>(std::move(on_failure));
        sdk_->Post(
            [failure, answer] {
              if (*failure)
                (*failure)(FakeException(answer.code, answer.message));
            },
            answer.delay_ms);
        break;
      }
      case FakeAnswer::Kind::kHold: {
        std::lock_guard<std::mutex> lock(mutex_);
        held_.push_back({stream_id, std::move(on_success), std::move(on_failure)});
        break;
      }
      case FakeAnswer::Kind::kNever:
        break;
    }
  }

  const std::shared_ptr<PublishCallLog> log_;
  const std::shared_ptr<FakeSdkCallbackThread> sdk_;
  mutable std::mutex mutex_;
  FakeAnswer default_answer_;
  // Answers by stream id; ids not listed here fall back to `default_answer_`.
  std::map<std::string, FakeAnswer> answers_;
  std::vector<std::pair<std::string, zuv::conference::SubscribeOptions>> requests_;
  std::map<std::string, std::shared_ptr<FakeSubscription>> subscriptions_;
  std::vector<Held> held_;
  int next_id_ = 0;
};

// The private interface's result calls as lines ("private:<Call> args").
class RecordingPrivateInterface : public ::vela::testing::QuietPrivateInterface {
 public:
  explicit RecordingPrivateInterface(std::shared_ptr<PublishCallLog> log) : log_(std::move(log)) {}
  void HandleTrackSubscribeResult(const std::string& uid, int track, int kind, int code,
                                  const std::string& message) override {
    log_->Add(PublishLine("private:HandleTrackSubscribeResult", uid, track, kind, code, message));
  }
  void HandleTrackUnSubscribeResult(const std::string& uid, int track, int kind, int code,
                                    const std::string& message) override {
    log_->Add(PublishLine("private:HandleTrackUnSubscribeResult", uid, track, kind, code, message));
  }
  void HandleMcuStreamSubscribeResult(const std::string& stream_id, int code, const std::string& message) override {
    log_->Add(PublishLine("private:HandleMcuStreamSubscribeResult", stream_id, code, message));
  }
  void HandleMcuStreamUnSubscribeResult(const std::string& stream_id, int code, const std::string& message) override {
    log_->Add(PublishLine("private:HandleMcuStreamUnSubscribeResult", stream_id, code, message));
  }
  void UpdateTrackResolution(const std::string& uid, int track_id, int width, int height) override {
    log_->Add(PublishLine("private:UpdateTrackResolution", uid, track_id, width, height));
  }
  // An empty subscription id is written as "(none)", so a cleared session shows up in the log
  // instead of a bare trailing space.
  void SetVideoSessionIdByStreamId(const std::string& uid, const std::string& stream_id,
                                   const std::string& subscription_id) override {
    log_->Add(PublishLine("private:SetVideoSessionIdByStreamId", uid, stream_id,
                          subscription_id.empty() ? "(none)" : subscription_id));
  }


 private:
  const std::shared_ptr<PublishCallLog> log_;
};

// A host whose answers are public fields (guarded by `mutex`) and whose
// calls are lines in `log` ("host:<Operation> args...").
class FakePublishHost : public EnginePublishHost {
 public:
  explicit FakePublishHost(std::shared_ptr<PublishCallLog> log) : log(std::move(log)) {}

  // Guards the fields below except `log`, whose pointer does not change. Hold it when changing a
  // field while the code under test is running, but do not call the host's methods meanwhile: most
  // of them lock it too, and it is not recursive.
  std::mutex mutex;
  const std::shared_ptr<PublishCallLog> log;
  bool in_call = true;
  std::string channel_id = "room-1";
  std::string local_user_id = "me";
  // This and the other component pointers start out null, and their getters return null until the
  // test sets them.
  std::shared_ptr<EventDispatcher> dispatcher;
  std::shared_ptr<EngineRemoteManager> remote_manager;
  std::shared_ptr<EngineConferenceClient> conference_client;
  std::shared_ptr<EnginePrivateInterface> private_interface;
  std::shared_ptr<EngineAudioGroupComponent> audio_group;
  std::shared_ptr<EngineVideoFeatures> video_features;
  std::shared_ptr<EngineAudioDeviceManager> audio_device_manager;
  std::shared_ptr<zuv::base::ZuvFactory> zuv_factory;
  std::map<std::string, std::shared_ptr<zuv::conference::RemoteStream>> streams;  // by id
  // Holds each id of `streams` exactly once. AddStream and RemoveStream keep the two in step; a
  // test that writes to one directly has to update the other.
  std::vector<std::string> stream_order;  // RemoteStreams() order
  // Weak, so the test must keep the stream alive itself, for instance by also adding it with
  // AddStream. Otherwise CommonMixedStream() returns null.
  std::weak_ptr<zuv::conference::RemoteStream> common_mixed_stream;
  bool log_dir_ok = true;
  std::string log_dir = "/tmp/vela-publish-test-logs/session";

  // Adds a stream to the conference's list (kept in adding order).
  void AddStream(const std::shared_ptr<zuv::conference::RemoteStream>& stream, const std::string& id) {
    // Adding a known id swaps the stream but keeps its place: adding "a", "b" and then "a" again
    // leaves the order "a", "b". The id is taken as given and not compared with the stream's own
    // Id().
    std::lock_guard<std::mutex> lock(mutex);
    if (!streams.count(id))
      stream_order.push_back(id);
    streams[id] = stream;
  }
  void RemoveStream(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex);
    streams.erase(id);
    for (auto it = stream_order.begin(); it != stream_order.end(); ++it) {
      if (*it == id) {
        stream_order.erase(it);
        // Stopping at the first match is enough, as an id is listed once, and necessary, as the
        // erase has made the iterator invalid. Removing an unknown id changes nothing.
        break;
      }
    }
  }

  bool IsInCall() override {
    std::lock_guard<std::mutex> lock(mutex);
    return in_call;
  }
  std::string ChannelId() override {
    std::lock_guard<std::mutex> lock(mutex);
    return channel_id;
  }
  std::string LocalUserId() override {
    std::lock_guard<std::mutex> lock(mutex);
    return local_user_id;
  }
  std::shared_ptr<EventDispatcher> Dispatcher() override {
    std::lock_guard<std::mutex> lock(mutex);
    return dispatcher;
  }
  std::shared_ptr<EngineRemoteManager> RemoteManager() override {
    std::lock_guard<std::mutex> lock(mutex);
    return remote_manager;
  }
  std::shared_ptr<EngineConferenceClient> ConferenceClient() override {
    std::lock_guard<std::mutex> lock(mutex);
    return conference_client;
  }
  std::shared_ptr<EnginePrivateInterface> PrivateInterface() override {
    std::lock_guard<std::mutex> lock(mutex);
    return private_interface;
  }
  std::shared_ptr<EngineAudioGroupComponent> AudioGroup() override {
    std::lock_guard<std::mutex> lock(mutex);
    return audio_group;
  }
  std::shared_ptr<EngineVideoFeatures> VideoFeatures() override {
    std::lock_guard<std::mutex> lock(mutex);
    return video_features;
  }
  std::shared_ptr<EngineAudioDeviceManager> AudioDeviceManager() override {
    std::lock_guard<std::mutex> lock(mutex);
    return audio_device_manager;
  }
  std::shared_ptr<zuv::base::ZuvFactory> ZuvFactory() override {
    std::lock_guard<std::mutex> lock(mutex);
    return zuv_factory;
  }
  void ReportApiEvent(const std::string& name, const char* remote_user_id, const char* params) override {
    // Null arguments are logged as "(null)", because writing a null char pointer to a stream is
    // undefined behaviour.
    log->Add(PublishLine("host:ReportApiEvent", name, remote_user_id ? remote_user_id : "(null)",
                         params ? params : "(null)"));
  }
  void SetStreamState(int state, int kind, const EngineRemoteUser& user) override;
  void NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message) override {
    // The function name carried by the Location is part of the line, so the expected text in a
    // test depends on where the error was raised.
    log->Add(PublishLine("host:NotifyOccurError", from.function_name(), code, message));
  }
  void NotifyOccurErrorDetail(const ::rtc::Location& from, int code, const std::string& user_id,
                              const std::string& message) override {
    log->Add(PublishLine("host:NotifyOccurErrorDetail", from.function_name(), code, user_id, message));
  }
  void SubscribeSubtitle(bool sub) override { log->Add(PublishLine("host:SubscribeSubtitle", sub)); }
  std::shared_ptr<zuv::conference::RemoteStream> GetRemoteStream(const std::string& stream_id) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = streams.find(stream_id);
    return it == streams.end() ? nullptr : it->second;
  }
  std::shared_ptr<zuv::conference::RemoteStream> CommonMixedStream() override {
    std::lock_guard<std::mutex> lock(mutex);
    return common_mixed_stream.lock();
  }
  // Returns a copy of the list, so the caller can go through it without the lock while streams are
  // added or removed.
  std::vector<std::shared_ptr<zuv::conference::RemoteStream>> RemoteStreams() override {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<zuv::conference::RemoteStream>> out;
    for (const auto& id : stream_order)
      out.push_back(streams[id]);
    return out;
  }
  void BindRemoteViews(const EngineRemoteUser& user, int kind) override;
  bool GetLogDirPath(std::string* path) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The call is logged whether it succeeds or not. With `log_dir_ok` false the caller's string
    // is left untouched.
    log->Add("host:GetLogDirPath");
    if (!log_dir_ok)
      return false;
    *path = log_dir;
    return true;
  }
  void EnableVideoDump(bool enable) override { log->Add(PublishLine("host:EnableVideoDump", enable)); }
};

}  // namespace vela::rtc

namespace vela::rtc {

// Of the user only the uid is logged, and it comes last here, while BindRemoteViews puts it before
// the kind. Expected lines have to follow each order.
inline void FakePublishHost::SetStreamState(int state, int kind, const EngineRemoteUser& user) {
  log->Add(PublishLine("host:SetStreamState", state, kind, user.uid));
}
inline void FakePublishHost::BindRemoteViews(const EngineRemoteUser& user, int kind) {
  log->Add(PublishLine("host:BindRemoteViews", user.uid, kind));
}

}  // namespace vela::rtc

namespace vela::rtc {

// Logs and records the request, picks its answer under the lock and then acts on it unlocked, as
// Answer locks again. Every request appears in requests(), whether it succeeds, fails, is held or
// is never answered.
inline void FakeSubscribeClient::Subscribe(std::shared_ptr<zuv::conference::RemoteStream> stream,
                                           const zuv::conference::SubscribeOptions& options,
                                           SubscribeSuccess on_success, ExceptionFailure on_failure) {
  // A null stream is accepted and treated as one with an empty id: it is logged, recorded and
  // answered like any other.
  const std::string stream_id = stream ? stream->Id() : std::string();
  log_->Add(PublishLine("client:Subscribe", stream_id, options.video.disabled ? "video-off" : "video-on",
                        options.video.width, options.video.height));
  FakeAnswer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(stream_id, options);
    auto it = answers_.find(stream_id);
    answer = it == answers_.end() ? default_answer_ : it->second;
  }
  Answer(stream_id, answer, std::move(on_success), std::move(on_failure));
}

}  // namespace vela::rtc
