// Tracks by id over a real dispatcher without an engine: the camera
// subscribe's one result per request, mute, unmute and volume of a remote
// track's subscription, snapshots in every private format, the local
// tracks' attributes around publish and unpublish, and the passthroughs'
// refusals when the engine objects are missing.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/protector/subscription.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/private/mixed_stream_table.h"
#include "src/private/recording_private_listener.h"
#include "src/private/rtc_private_interface_impl.h"
#include "src/private/video_sink_proxy.h"
#include "src/publish/engine_remote_manager.h"
#include "testing/common/log_lines.h"

namespace vela::rtc::priv::tracks_test {
namespace {

using testing::RecordingPrivateListener;
using zuv::conference::FailureCallback;
using zuv::conference::SuccessCallback;

// Posts a marker task and waits up to ten seconds for it to run. Tests call it before they read
// the listener, relying on tasks posted earlier having run by then. An ASSERT that fails in here
// leaves only this helper: the failure is recorded, but the calling test goes on.
void Flush(EventDispatcher& dispatcher) {
  std::promise<void> done;
  ASSERT_TRUE(dispatcher.PostTask(::rtc::Location("Flush", "test"), [&done] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A stream with attributes whose snapshot the test answers.
class FakeStream : public zuv::base::LocalStream {
 public:
  explicit FakeStream(std::string id) : id_(std::move(id)) {}
  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  std::string Id() const override { return id_; }
  zuv::base::StreamSourceInfo Source() const override { return {5, 1}; }
  int32_t DegradationPreference() const override { return -1; }
  void SetDegradationPreference(int32_t) override {}
  // Hands out a copy made under the lock, so a caller that edits it changes nothing in the stream
  // until it passes the result to SetAttributes.
  zuv::base::StreamAttributes Attributes() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return attributes_;
  }
  // Replaces the whole set rather than merging, and counts the call even when the new set equals
  // the old one. The counter is how a test tells "left alone" from "written again with the same
  // content". Writes made by the test itself count too, so a test that sets attributes first has
  // to compare against a baseline.
  void SetAttributes(const zuv::base::StreamAttributes& attributes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    attributes_ = attributes;
    ++attribute_writes_;
  }
  // Parks the two callbacks and returns; nothing is reported until the test calls AnswerFrame or
  // AnswerFailure. There is room for one pair only, so a second request made before an answer
  // overwrites the callbacks of the first.
  void TakeSnapshot(zuv::base::SnapshotOptions options, zuv::base::SnapshotSuccessCallback on_success,
                    zuv::base::SnapshotFailureCallback on_failure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(options);
    success_ = std::move(on_success);
    failure_ = std::move(on_failure);
  }
  std::vector<zuv::base::SnapshotOptions> asked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return asked_;
  }
  int attribute_writes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attribute_writes_;
  }
  // Runs the success callback on the calling test thread, after Take has released the lock. It
  // needs a TakeSnapshot whose callbacks have not been taken yet. What the callback passes on to
  // the listener still goes through the dispatcher, so a Flush has to follow before the listener
  // is read.
  void AnswerFrame(const ::rtc::scoped_refptr<webrtc::I420Buffer>& buffer) {
    Take().first(std::make_shared<zuv::base::BufferedVideoFrame>(buffer, 0, 1234));
  }
  // The number is cast straight to ExceptionType, so a test can pick a code and look for it in the
  // listener's line: 3008 here must come out as OnSnapshotFailure(400,3008,...).
  void AnswerFailure(int code, const std::string& message) {
    Take().second(std::make_shared<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(code), message));
  }

 private:
  // Moves both callbacks out together, so an answer of either sort uses up the request. The lock
  // ends with this function, before the caller invokes anything; a callback that called back into
  // the stream with the non-recursive mutex still held would deadlock.
  std::pair<zuv::base::SnapshotSuccessCallback, zuv::base::SnapshotFailureCallback> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {std::move(success_), std::move(failure_)};
  }

  const std::string id_;
  // Guards every field below it. It is mutable because Attributes() is const and still has to
  // lock.
  mutable std::mutex mutex_;
  zuv::base::StreamAttributes attributes_;
  int attribute_writes_ = 0;
  // Grows with each request and is never cleared, so back() is the latest request.
  std::vector<zuv::base::SnapshotOptions> asked_;
  zuv::base::SnapshotSuccessCallback success_;
  zuv::base::SnapshotFailureCallback failure_;
};

// Records mute, unmute and gain requests as lines.
class RecordingSubscription : public zuv::conference::ConferenceSubscription {
 public:
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Writes down the kind's number and drops both callbacks without running them. The 0 that
  // callers get from a mute can therefore not depend on the subscription reporting success.
  void Mute(zuv::conference::TrackKind kind, SuccessCallback, FailureCallback) override {
    Add("Mute(" + std::to_string(static_cast<int>(kind)) + ")");
  }
  // Forwards to the overload without options, so the recorded line is the same whichever of the
  // two the implementation calls, and one call never gives two lines.
  void Mute(zuv::conference::TrackKind kind, SuccessCallback s, FailureCallback f,
            const zuv::conference::SignalingRequestOptions&) override {
    Mute(kind, std::move(s), std::move(f));
  }
  void Unmute(zuv::conference::TrackKind kind, SuccessCallback, FailureCallback) override {
    Add("Unmute(" + std::to_string(static_cast<int>(kind)) + ")");
  }
  void Unmute(zuv::conference::TrackKind kind, SuccessCallback s, FailureCallback f,
              const zuv::conference::SignalingRequestOptions&) override {
    Unmute(kind, std::move(s), std::move(f));
  }
  void SetVideoSuperResolutionConfig(const zuv::conference::VideoSuperResolutionConfig&) override {}
  // std::to_string prints six decimals and the first four characters are kept, so 0.25 becomes
  // "0.250000" and then "Gain(0.25)". That gives two decimals for gains from 0 up to, but not
  // including, 10.
  int32_t SetStreamVolumeGain(float gain) override {
    Add("Gain(" + std::to_string(gain).substr(0, 4) + ")");
    return 17;  // the subscription's own result comes back
  }
  int32_t EnableStreamVadChangedNotifier(bool) override { return 0; }
  void Stop(SuccessCallback, FailureCallback) override {}
  bool IsEnded() const override { return false; }
  // The mixed stream test expects exactly this text from the session id getters.
  std::string SessionId() const override { return "sub-1"; }
  void ApplyOptions(const zuv::conference::SubscriptionUpdateOptions&, SuccessCallback, FailureCallback) override {}
  void AddObserver(std::weak_ptr<zuv::conference::ConferenceSubscriptionObserver>) override {}
  void RemoveObserver(std::weak_ptr<zuv::conference::ConferenceSubscriptionObserver>) override {}
  void SetSwitchNetworkSmartlyEnable(bool) override {}
  void SetNetowrkDualChannelEnable(bool) override {}

 private:
  // Takes the lock itself, so the methods above must not hold mutex_ when they call it.
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// One delivered frame record: its fields and the bytes of its first plane.
struct Shot {
  int32_t request_id = 0;
  int32_t format = 0, width = 0, height = 0, planes = 0, stride0 = 0;
  std::vector<uint8_t> plane0;
};
// Copies the pixels out, so that a Shot stays valid after the callback that lent the frame has
// returned. Whole strides are copied, padding included: a stride of 64 with a height of 36 gives
// 2304 bytes. Only the first plane is kept; of the others just their number is recorded.
Shot ShotOf(int32_t request_id, const PrivateVideoFrame* frame) {
  Shot shot{request_id, frame->format, frame->width, frame->height, frame->plane_count, frame->plane_stride[0], {}};
  const uint8_t* first = frame->data + frame->plane_offset[0];
  shot.plane0.assign(first, first + static_cast<size_t>(frame->plane_stride[0]) * frame->height);
  return shot;
}

// What the sink proxy hands a sink preferring `code` for the same frame.
class ReferenceSink : public VideoSink {
 public:
  explicit ReferenceSink(int32_t code) : code_(code) {}
  // A direct delivery has no request, so the id is set to 0, and tests compare the other fields of
  // the shot but not this one.
  void OnFrame(const PrivateVideoFrame* frame) override { shot = ShotOf(0, frame); }
  int32_t GetVideoFormatPreference() override { return code_; }
  Shot shot;

 private:
  const int32_t code_;
};

::rtc::scoped_refptr<webrtc::I420Buffer> GreyFrame(int width, int height, uint8_t y) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  // Create leaves the memory uninitialised, so every plane is filled first. Black in I420 has
  // neutral chroma, and since only the luma is changed afterwards the picture stays grey.
  webrtc::I420Buffer::SetBlack(buffer.get());
  // Fills by stride, not width, so row padding has a defined value as well. The loop below then
  // overwrites the first row, which leaves y from the second row down. With a width of 64 the
  // gradient ends at 40 + 3 * 63 = 229 and still fits a byte; from a width of 73 on it would wrap.
  memset(buffer->MutableDataY(), y, static_cast<size_t>(buffer->StrideY()) * height);
  // A gradient in the first row, so that a byte order shows.
  for (int x = 0; x < width; ++x) buffer->MutableDataY()[x] = static_cast<uint8_t>(40 + 3 * x);
  return buffer;
}

// Adds the frame's content to what the base class records. Successful snapshots show up both in
// shots() and among the base's lines, while failures show up in the lines only.
class SnapshotListener : public RecordingPrivateListener {
 public:
  // The frame is copied first and the base called second, so once the base has recorded the call
  // its shot is already there. The inner block ends the lock before the base runs, so shots_mutex_
  // is never held together with a lock the base may take.
  void OnSnapshotResult(int32_t request_id, const PrivateVideoFrame* frame) override {
    {
      std::lock_guard<std::mutex> lock(shots_mutex_);
      shots_.push_back(ShotOf(request_id, frame));
    }
    RecordingPrivateListener::OnSnapshotResult(request_id, frame);
  }
  std::vector<Shot> shots() {
    std::lock_guard<std::mutex> lock(shots_mutex_);
    return shots_;
  }

 private:
  std::mutex shots_mutex_;
  std::vector<Shot> shots_;
};

// Wires the implementation to recording hooks in place of an engine. Subscribe work runs on
// remote_, events reach listener_ through dispatcher_, and requests to a subscription end up in
// subscription_. A test therefore calls impl_, waits with Settle or Flush, and then reads the
// recorders.
class PrivateTracksTest : public ::testing::Test {
 protected:
  PrivateTracksTest() {
    RtcPrivateInterfaceImpl::Host host;
    host.dispatcher = [this] { return dispatcher_; };
    // Knows a single stream id, "alice-cam". Any other id gives null, so a request that reaches
    // subscription_ either went through this stream or was given the subscription in some other
    // way.
    host.subscription = [this](const std::string& stream_id) -> std::shared_ptr<zuv::conference::ConferenceSubscription> {
      return stream_id == "alice-cam" ? subscription_ : nullptr;
    };
    // Writes one line per call as user/track/flag, the flag being 1 for subscribe and 0 for
    // unsubscribe: "alice/1/1" subscribes her track 1. It reports nothing to the listener, so
    // every listener line comes from the implementation itself.
    host.subscribe_remote_video = [this](const char* uid, int track, bool subscribe) {
      std::lock_guard<std::mutex> lock(mutex_);
      subscribes_.push_back(std::string(uid ? uid : "null") + "/" + std::to_string(track) + "/" +
                            std::to_string(subscribe));
      return 0;
    };
    // Runs the task on remote_'s own thread and hands it remote_, so the task can read and change
    // the remote users there. posts_ counts only the tasks that come through this hook; those the
    // fixture posts to remote_ directly are left out.
    host.post_subscribe_task = [this](std::function<void(EngineRemoteManager&)> task) {
      remote_.Post(::rtc::Location("test", "test"), [this, task = std::move(task)] { task(remote_); });
      std::lock_guard<std::mutex> lock(mutex_);
      ++posts_;
      return true;
    };
    // The null first argument stands for the absent engine. The hooks capture this, so the fixture
    // has to outlive the implementation's use of them.
    impl_ = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
    impl_->SetLocalUser("me", "p-me", "ME");
    impl_->AddUser("alice", "p-alice", "alice");
    // Track id 1 and kind 2, which is video. An id is unique only within a kind: tests that need
    // her audio add id 1 again with kind 1 on the same stream.
    impl_->registry().AddTrack("alice", alice_cam_, 1, 2);
    impl_->SetPrivateEventListener(&listener_);
  }
  // listener_ is declared last and so destroyed first, while impl_ is still alive; detaching it
  // here keeps impl_ from being left with a pointer to a dead listener. The dispatcher is stopped
  // in the body because the members its tasks may use are all still there at this point.
  ~PrivateTracksTest() override {
    impl_->SetPrivateEventListener(nullptr);
    dispatcher_->Stop();
  }
  // Waits for "sub-task-thread" and then the dispatcher.
  void Settle() {
    std::promise<void> done;
    // Order matters: a task on remote_ may post a listener event to the dispatcher, so flushing
    // the dispatcher first could miss it. The marker goes to remote_ directly and not through the
    // hook, which is why a test can still expect posts() to be 0 after settling.
    remote_.Post(::rtc::Location("settle", "test"), [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Flush(*dispatcher_);
  }
  std::vector<std::string> subscribes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribes_;
  }
  int posts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posts_;
  }
  // Changes the state on remote_'s thread, where the subscribe tasks read it. The lambda edits a
  // local copy of the user, so it is UpdateRemoteUser that makes the change stick. Waiting for the
  // promise keeps the parameters captured by reference alive until the task is done with them.
  void SetSubscribed(const std::string& uid, bool camera, bool screen) {
    std::promise<void> done;
    remote_.Post(::rtc::Location("state", "test"), [&] {
      EngineRemoteUser user = remote_.GetOrAddRemoteUser(uid);
      // The camera stores a level, the screen a plain flag; level 1 counts as subscribed and 0 as
      // not.
      user.camera.SetSubscribedLevel(camera ? 1 : 0);
      user.screen.subscribed = screen;
      remote_.UpdateRemoteUser(uid, user);
      done.set_value();
    });
    done.get_future().wait();
  }

  // Declared before impl_, so it is destroyed after it and stays valid for hooks that impl_ may
  // still hold.
  EngineRemoteManager remote_;
  std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  std::shared_ptr<RecordingSubscription> subscription_ = std::make_shared<RecordingSubscription>();
  std::shared_ptr<FakeStream> alice_cam_ = std::make_shared<FakeStream>("alice-cam");
  // Guards subscribes_ and posts_, which the hooks write, possibly on remote_'s thread, while the
  // test thread reads them.
  std::mutex mutex_;
  std::vector<std::string> subscribes_;
  int posts_ = 0;
  std::shared_ptr<RtcPrivateInterfaceImpl> impl_;
  SnapshotListener listener_;
};

// The camera already subscribed ends in one 6001 and no subscribe; while
// only the screen is subscribed the camera's subscribe runs with the
// preferences stored, and its own result is the only one; refused requests
// post nothing.
TEST_F(PrivateTracksTest, SubscribeVideoTrackGivesOneResultPerRequest) {
  // The second field, 3, is the stream type and must come back both as prefer_type and as
  // private_options.stream_type; 500 and 9000 must come back as first_value and second_value.
  const VideoTrackSubscribeOptions options{1, 3, 500, 9000};
  SetSubscribed("alice", true, false);
  // The 0 means only that the request was accepted. The subscribed state is looked at later in the
  // posted task, so even a request that ends in 6001 returns 0 here and gives its outcome through
  // the listener.
  ASSERT_EQ(impl_->SubscribeVideoTrack("alice", 1, &options), 0);
  Settle();
  EXPECT_TRUE(subscribes().empty());
  EXPECT_EQ(listener_.texts(),
            (std::vector<std::string>{"OnVideoTrackSubscribeResult(alice,1,6001,This Stream is already subscribed.)"}));

  // The reverse state of the first part. If the check looked at the user as a whole, the
  // subscribed screen would wrongly stop the camera's subscribe.
  SetSubscribed("alice", false, true);
  ASSERT_EQ(impl_->SubscribeVideoTrack("alice", 1, &options), 0);
  Settle();
  EXPECT_EQ(subscribes(), (std::vector<std::string>{"alice/1/1"}));
  // Still the one line from the first request: a subscribe that goes ahead adds no event of its
  // own at this point.
  EXPECT_EQ(listener_.size(), 1u);
  std::promise<EngineRemoteUser> stored;
  // Reads the user on remote_'s thread as well, and the future carries a copy back to the test.
  remote_.Post(::rtc::Location("read", "test"), [&] { stored.set_value(remote_.GetRemoteUser("alice")); });
  const EngineRemoteUser user = stored.get_future().get();
  EXPECT_EQ(user.camera.prefer_type, 3);
  // The values are kept together with a pending mark, which is still set after the subscribe hook
  // has been called.
  EXPECT_TRUE(user.camera.private_options_pending);
  EXPECT_EQ(user.camera.private_options.stream_type, 3);
  EXPECT_EQ(user.camera.private_options.first_value, 500);
  EXPECT_EQ(user.camera.private_options.second_value, 9000);

  // The screen's own state decides for track 2.
  ASSERT_EQ(impl_->SubscribeVideoTrack("alice", 2, &options), 0);
  Settle();
  EXPECT_EQ(listener_.texts().back(), "OnVideoTrackSubscribeResult(alice,2,6001,This Stream is already subscribed.)");

  // A baseline, so the refused requests below can be checked without fixing how many tasks the
  // accepted ones above took.
  const int posted = posts();
  // Each pair has a single defect: the first two combine a valid type 2 with an empty or null
  // user, the last two a valid user with the types 0 and 5, which are refused.
  for (const auto& [uid, type] : std::vector<std::pair<const char*, int32_t>>{
           {"", 2}, {nullptr, 2}, {"alice", 0}, {"alice", 5}}) {
    SCOPED_TRACE(std::string(uid ? uid : "null") + " type " + std::to_string(type));
    const VideoTrackSubscribeOptions bad{0, type, 0, 0};
    EXPECT_EQ(impl_->SubscribeVideoTrack(uid, 1, &bad), -1);
  }
  EXPECT_EQ(impl_->SubscribeVideoTrack("alice", 1, nullptr), -1);
  EXPECT_EQ(impl_->SubscribeVideoTrack("alice", 3, &options), -1);
  EXPECT_EQ(posts(), posted);

  // The recorded line is read without a Settle, so unsubscribing has to reach the hook before the
  // call returns, unlike subscribing, which goes through a posted task.
  ASSERT_EQ(impl_->UnSubscribeVideoTrack("alice", 2), 0);
  EXPECT_EQ(subscribes().back(), "alice/2/0");
}

// Mute and unmute reach the subscription of the stream carrying the track
// with its kind; the gain goes to the audio's subscription within 0..1;
// the local user, an unknown track and a refused gain reach nothing.
TEST_F(PrivateTracksTest, MuteAndVolumeReachTheTracksSubscription) {
  impl_->registry().AddTrack("alice", alice_cam_, 1, 1);  // her audio in the same stream
  struct Row {
    const char* name;
    std::function<int32_t()> call;
    int32_t result;
    const char* line;  // null: nothing reaches the subscription
  };
  // NaN compares false with both bounds, so a range check written as "below 0 or above 1" would
  // let it pass. It has its own row for that reason, next to infinity.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The expected 17 is what the recording subscription returns for a gain, so those rows also show
  // that its result is handed back unchanged. The last row is refused because this test puts no
  // mixed stream record into the table; both ends of the range, 0 and 1, are accepted.
  const std::vector<Row> rows = {
      {"mute audio", [&] { return impl_->MuteRemoteAudioTrack("alice", 1, true); }, 0, "Mute(1)"},
      {"unmute audio", [&] { return impl_->MuteRemoteAudioTrack("alice", 1, false); }, 0, "Unmute(1)"},
      {"mute video", [&] { return impl_->MuteRemoteVideoTrack("alice", 1, true); }, 0, "Mute(2)"},
      {"unmute video", [&] { return impl_->MuteRemoteVideoTrack("alice", 1, false); }, 0, "Unmute(2)"},
      {"gain 0", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, 0.0f); }, 17, "Gain(0.00)"},
      {"gain 1", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, 1.0f); }, 17, "Gain(1.00)"},
      {"gain NaN", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, nan); }, -1, nullptr},
      {"gain infinite", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, inf); }, -1, nullptr},
      {"gain above 1", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, 1.5f); }, -1, nullptr},
      {"gain below 0", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, -0.1f); }, -1, nullptr},
      {"local user", [&] { return impl_->MuteRemoteAudioTrack("me", 1, true); }, -1, nullptr},
      {"empty user", [&] { return impl_->MuteRemoteVideoTrack("", 1, true); }, -1, nullptr},
      {"unknown track", [&] { return impl_->MuteRemoteVideoTrack("alice", 7, true); }, -1, nullptr},
      {"unknown user", [&] { return impl_->SetRemoteAudioTrackVolume("bob", 1, 0.5f); }, -1, nullptr},
      {"mixed stream", [&] { return impl_->MuteRemoteAudioTrack("mix-1", -1, true); }, -1, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The lines pile up over the whole table, so each row is judged by growth: exactly one new
    // line, or none.
    const size_t before = subscription_->lines().size();
    EXPECT_EQ(row.call(), row.result);
    const std::vector<std::string> lines = subscription_->lines();
    if (row.line) {
      ASSERT_EQ(lines.size(), before + 1);
      EXPECT_EQ(lines.back(), row.line);
    } else {
      EXPECT_EQ(lines.size(), before);
    }
  }
}

// The stream is always asked for I420 (the flag passed through); each
// private code 1-7 ends in one result of that code, laid out and converted
// as the sink proxy converts the same frame; any other code ends in one
// failure, and the stream's own failure is passed on.
TEST_F(PrivateTracksTest, SnapshotsEndInOneResultOfTheRequestedLayout) {
  // Rows below the first have luma 200, and the first row holds the gradient starting at 40.
  const auto frame = GreyFrame(64, 36, 200);
  int32_t request = 100;
  // The parity of the code sets the mirror flag, so even codes ask for it and odd ones do not, and
  // both values are seen to pass through. The request id is raised before use and runs from 101 to
  // 107.
  for (int32_t code = 1; code <= 7; ++code) {
    SCOPED_TRACE(code);
    ASSERT_EQ(impl_->SnapshotVideoTrack("alice", 1, SnapshotFormat{code, code % 2 == 0}, ++request), 0);
    // Fatal on purpose, since back() on an empty vector in the next lines would be undefined.
    ASSERT_FALSE(alice_cam_->asked().empty());
    // The stream sees format 1 whatever code the caller asked for; the conversion to the private
    // code happens afterwards, on the frame the stream answers with.
    EXPECT_EQ(alice_cam_->asked().back().format, 1);
    EXPECT_EQ(alice_cam_->asked().back().mirror, code % 2 == 0);
    alice_cam_->AnswerFrame(frame);
    Flush(*dispatcher_);
    const std::vector<Shot> shots = listener_.shots();
    // Shots add up over the loop, so after code n there must be exactly n. A lost or a doubled
    // result would show up at once.
    ASSERT_EQ(shots.size(), static_cast<size_t>(code));
    const Shot& shot = shots.back();
    // The reference comes from the same buffer and timestamp, delivered directly on the test
    // thread without the dispatcher. Comparing against it ties snapshots to the sink path, so a
    // change in the layout on one side alone fails here.
    ReferenceSink reference(code);
    VideoSinkProxy::DeliverFrame(&reference, zuv::base::BufferedVideoFrame(frame, 0, 1234));
    EXPECT_EQ(shot.request_id, request);
    EXPECT_EQ(shot.format, code);
    EXPECT_EQ(shot.width, 64);
    EXPECT_EQ(shot.height, 36);
    EXPECT_EQ(shot.planes, reference.shot.planes);
    EXPECT_EQ(shot.stride0, reference.shot.stride0);
    EXPECT_EQ(shot.plane0, reference.shot.plane0);
    if (code <= 3) {  // the luma plane itself
      // Two rows of 64 bytes must be there before the indexes below are used. Byte 1 is the second
      // pixel of the gradient, 40 + 3 * 1 = 43; the byte at stride0 opens the second row, which
      // the gradient does not touch, and so is 200.
      ASSERT_GE(shot.plane0.size(), 64u * 2);
      EXPECT_EQ(shot.plane0[1], 43);
      EXPECT_EQ(shot.plane0[shot.stride0], 200);
    }
  }
  EXPECT_EQ(listener_.size(), 7u);
  // A code outside 1 to 7 is not refused by the call, which still returns 0. The failure comes
  // only after the stream has answered with a frame, under the ids 300 and 309.
  for (int32_t code : {0, 9}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(impl_->SnapshotVideoTrack("alice", 1, SnapshotFormat{code, false}, 300 + code), 0);
    alice_cam_->AnswerFrame(frame);
    Flush(*dispatcher_);
    EXPECT_EQ(listener_.texts().back(),
              "OnSnapshotFailure(" + std::to_string(300 + code) + ",-1,invalid pixel format)");
  }
  ASSERT_EQ(impl_->SnapshotVideoTrack("alice", 1, SnapshotFormat{1, false}, 400), 0);
  alice_cam_->AnswerFailure(3008, "snapshot refused");
  Flush(*dispatcher_);
  EXPECT_EQ(listener_.texts().back(), "OnSnapshotFailure(400,3008,snapshot refused)");
  // Seven frames, two invalid codes and one failure of the stream make ten events.
  EXPECT_EQ(listener_.size(), 10u);

  // Unknown tracks and users are refused at once; without a listener a
  // snapshot is taken and reported to nobody.
  EXPECT_EQ(impl_->SnapshotVideoTrack("alice", 2, SnapshotFormat{1, false}, 1), -1);
  EXPECT_EQ(impl_->SnapshotVideoTrack("bob", 1, SnapshotFormat{1, false}, 1), -1);
  EXPECT_EQ(impl_->SnapshotVideoTrack("me", 1, SnapshotFormat{1, false}, 1), -1);  // no track manager
  // The last request must get through its answer with no listener set: the callback still runs,
  // and the event count stays at ten.
  impl_->SetPrivateEventListener(nullptr);
  ASSERT_EQ(impl_->SnapshotVideoTrack("alice", 1, SnapshotFormat{1, false}, 500), 0);
  alice_cam_->AnswerFrame(frame);
  Flush(*dispatcher_);
  EXPECT_EQ(listener_.size(), 10u);
}

// Stored attributes merge into the stream at publish (replacing a value of
// the same name) while a listener is set, leave it at unpublish with the
// store emptied, so a republish carries none; bad input stores nothing.
TEST_F(PrivateTracksTest, AttributesFollowPublishAndUnpublish) {
  auto stream = std::make_shared<FakeStream>("local-100");
  // Two starting values with different fates: "stale" shares its name with a stored attribute and
  // gets replaced, "kept" matches none and must come through both publish and unpublish.
  stream->SetAttributes({{"client_track_id", "stale"}, {"kept", "yes"}});
  impl_->AddLocalVideoTrackAttribute(100, "client_track_id", "99");
  impl_->AddLocalVideoTrackAttribute(100, "client_track_id", "100");  // the last value wins
  impl_->AddLocalVideoTrackAttribute(100, "label", "cam-b");
  // The next four calls store nothing: a track id of 0, a negative id, a null name and a null
  // value. Had one of them been kept, the exact comparison after the publish would show it.
  impl_->AddLocalVideoTrackAttribute(0, "ignored", "x");
  impl_->AddLocalVideoTrackAttribute(-3, "ignored", "x");
  impl_->AddLocalVideoTrackAttribute(100, nullptr, "x");
  impl_->AddLocalVideoTrackAttribute(100, "nullvalue", nullptr);
  // Goes into the audio store under the same track number 100. The video publish below must not
  // pick it up, so the stores are separate for each kind.
  impl_->AddLocalAudioTrackAttribute(100, "audio-only", "a");

  impl_->HandlePublishStreamAttributes(100, 2, stream);
  EXPECT_EQ(stream->Attributes(), (zuv::base::StreamAttributes{
                                      {"client_track_id", "100"}, {"label", "cam-b"}, {"kept", "yes"}}));
  // Takes out by name and does not restore earlier values: client_track_id is gone afterwards and
  // does not go back to "stale".
  impl_->HandleUnPublishStreamAttributes(100, 2, stream);
  EXPECT_EQ(stream->Attributes(), (zuv::base::StreamAttributes{{"kept", "yes"}}));
  // Comparing the attributes alone could not tell an untouched stream from one rewritten with
  // equal content, so the second publish is checked by the number of writes.
  const int writes = stream->attribute_writes();
  impl_->HandlePublishStreamAttributes(100, 2, stream);
  EXPECT_EQ(stream->attribute_writes(), writes);  // nothing stored any more

  // The audio store merges for kind 1 only; removing its last name empties it.
  impl_->HandlePublishStreamAttributes(100, 1, stream);
  EXPECT_EQ(stream->Attributes().count("audio-only"), 1u);
  // Removing a name changes the store only. The stream was given the attribute at publish and
  // keeps it, because unpublish takes out just the names still in the store.
  impl_->RemoveLocalAudioTrackAttribute(100, "audio-only");
  impl_->HandleUnPublishStreamAttributes(100, 1, stream);
  EXPECT_EQ(stream->Attributes().count("audio-only"), 1u);  // nothing stored: nothing taken out

  // Without a listener nothing is merged and the store keeps its names.
  impl_->AddLocalVideoTrackAttribute(100, "later", "1");
  impl_->SetPrivateEventListener(nullptr);
  impl_->HandlePublishStreamAttributes(100, 2, stream);
  EXPECT_EQ(stream->Attributes().count("later"), 0u);
  impl_->SetPrivateEventListener(&listener_);
  // The same publish now merges, which shows that the earlier one without a listener had not used
  // up the stored name.
  impl_->HandlePublishStreamAttributes(100, 2, stream);
  EXPECT_EQ(stream->Attributes().count("later"), 1u);

  // The leave empties the stores.
  impl_->HandleUnPublishStreamAttributes(100, 2, stream);
  impl_->AddLocalVideoTrackAttribute(100, "before-leave", "1");
  impl_->ResetJoinState();
  // The listener is set again by now, so the missing attribute can only come from the reset and
  // not from the rule that a listener is needed.
  impl_->HandlePublishStreamAttributes(100, 2, stream);
  EXPECT_EQ(stream->Attributes().count("before-leave"), 0u);
}

// The readers visit the remote stream's attributes in its map's order
// until the visitor answers false; the local user's audio and unknown
// tracks visit nothing.
TEST_F(PrivateTracksTest, AttributeReadersVisitTheTracksStream) {
  alice_cam_->SetAttributes({{"a", "1"}, {"b", "2"}, {"c", "3"}});
  impl_->registry().AddTrack("alice", alice_cam_, 1, 1);
  struct Visits {
    std::vector<std::string> seen;
    // The default lies well above the three attributes in play, so a visitor with it never stops
    // early.
    size_t stop_after = 100;
  };
  // Captures nothing, so it converts to the plain function pointer that the readers take; its
  // state travels through the data pointer. True asks for the next attribute. With stop_after at 1
  // the first visit makes the size 1, 1 < 1 is false, and the walk ends after one.
  auto visitor = [](void* data, const char* name, const char* value) {
    auto* visits = static_cast<Visits*>(data);
    visits->seen.push_back(std::string(name) + "=" + value);
    return visits->seen.size() < visits->stop_after;
  };
  Visits all;
  impl_->GetVideoTrackAttributes("alice", 1, visitor, &all);
  EXPECT_EQ(all.seen.size(), 3u);
  Visits audio;
  impl_->GetRemoteAudioTrackAttributes("alice", 1, visitor, &audio);
  EXPECT_EQ(audio.seen, all.seen);
  Visits once;
  once.stop_after = 1;
  impl_->GetVideoTrackAttributes("alice", 1, visitor, &once);
  EXPECT_EQ(once.seen.size(), 1u);
  // Shared by all the refused reads, so a single visit from any of them fails the final check.
  Visits none;
  impl_->GetRemoteAudioTrackAttributes("", 1, visitor, &none);
  impl_->GetRemoteAudioTrackAttributes("me", 1, visitor, &none);
  impl_->GetVideoTrackAttributes("alice", 9, visitor, &none);
  impl_->GetVideoTrackAttributes("mix-1", -1, visitor, &none);
  impl_->GetVideoTrackAttributes("me", 100, visitor, &none);  // no track manager
  impl_->GetVideoTrackAttributes("alice", 1, nullptr, &none);
  EXPECT_TRUE(none.seen.empty());
}

// Track -1 names the mixed stream whose id is passed as the user id: its
// record's subscription takes mutes and gains and gives the session ids,
// its size is the resolution, its stream's attributes are visited and its
// stream is snapshotted; an unknown mixed stream is refused.
TEST_F(PrivateTracksTest, MixedStreamIdsNameTheMixedStreamsRecord) {
  // Comes before the remote stream is created and is paired with the Uninit at the end. The table
  // is emptied and the dispatcher flushed in between; keep that nesting when adding steps.
  zuv::base::SdkThread::Init();
  {
    McuStreamRecord record;
    record.stream = zuv::base::RemoteStreamImpl::Create("mix-1", "mcu", {}, {}, 3, 0, nullptr, nullptr);
    record.stream->SetAttributes({{"layout", "grid"}});
    // The fixture's subscription hook knows only "alice-cam", so the lines expected below can have
    // reached this object only through the record.
    record.subscription = subscription_;
    record.width = 1280;
    record.height = 720;
    // Takes the record that Put displaces, if there is one under that id. The surrounding block
    // drops both locals, leaving the table's record as the one in use.
    McuStreamRecord replaced;
    ASSERT_TRUE(impl_->mixed_streams().Put("mix-1", std::move(record), &replaced));
  }
  // The getters are given no size, so providing enough room is the caller's duty. Here "sub-1" and
  // its terminator take 6 of the 32 bytes.
  char session[32];
  ASSERT_EQ(impl_->GetAudioTrackSessionId("mix-1", -1, session), 0);
  EXPECT_STREQ(session, "sub-1");
  ASSERT_EQ(impl_->GetVideoTrackSessionId("mix-1", -1, session), 0);
  EXPECT_STREQ(session, "sub-1");
  EXPECT_EQ(impl_->GetVideoTrackSessionId("mix-2", -1, session), -1);
  uint64_t resolution = 0;
  ASSERT_EQ(impl_->GetVideoTrackResolution("mix-1", -1, &resolution), 0);
  EXPECT_EQ(resolution, PackResolution(1280, 720));
  EXPECT_EQ(impl_->GetVideoTrackResolution("mix-2", -1, &resolution), -1);
  EXPECT_EQ(impl_->MuteRemoteAudioTrack("mix-1", -1, true), 0);
  EXPECT_EQ(impl_->MuteRemoteVideoTrack("mix-1", -1, false), 0);
  EXPECT_EQ(impl_->SetRemoteAudioTrackVolume("mix-1", -1, 0.25f), 17);
  EXPECT_EQ(impl_->MuteRemoteAudioTrack("mix-2", -1, true), -1);
  // The order and the exact content both count: the refused call for "mix-2" has left no line
  // between or after the others.
  EXPECT_EQ(subscription_->lines(), (std::vector<std::string>{"Mute(1)", "Unmute(2)", "Gain(0.25)"}));
  std::vector<std::string> seen;
  auto visitor = [](void* data, const char* name, const char* value) {
    static_cast<std::vector<std::string>*>(data)->push_back(std::string(name) + "=" + value);
    return true;
  };
  // Both readers append to the same vector and the stream has one attribute, so the same pair is
  // expected twice: video and audio reads of a mixed stream go to one stream.
  impl_->GetVideoTrackAttributes("mix-1", -1, visitor, &seen);
  impl_->GetRemoteAudioTrackAttributes("mix-1", -1, visitor, &seen);
  EXPECT_EQ(seen, (std::vector<std::string>{"layout=grid", "layout=grid"}));
  // Only the immediate answers are checked here, acceptance for the known id and refusal for the
  // unknown one.
  EXPECT_EQ(impl_->SnapshotVideoTrack("mix-1", -1, SnapshotFormat{1, false}, 1), 0);
  EXPECT_EQ(impl_->SnapshotVideoTrack("mix-2", -1, SnapshotFormat{1, false}, 1), -1);
  impl_->mixed_streams().TakeAll();
  Flush(*dispatcher_);
  zuv::base::SdkThread::Uninit();
}

// Bad input, one table: each row answers -1 (or nothing), writes one
// warning naming the operation, and changes nothing: no subscribe task, no
// subscription request, no listener call, no stored attribute.
TEST_F(PrivateTracksTest, BadInputIsRefusedWithOneLogLine) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const VideoTrackSubscribeOptions type0{0, 0, 0, 0};
  const VideoTrackSubscribeOptions type2{0, 2, 0, 0};
  const uint8_t pixel[4] = {1, 2, 3, 4};
  char buffer[128];
  struct Row {
    const char* operation;
    std::function<int32_t()> call;  // -1, or 0 for operations without a result
  };
  // Wraps an operation without a result so that it yields -1 like the refusals, and one loop can
  // check every row. For these rows the -1 proves nothing; the log line does.
  auto none = [](std::function<void()> f) {
    return [f = std::move(f)] {
      f();
      return int32_t{-1};
    };
  };
  // Some rows break more than one rule at once, such as the broadcast message with three null
  // arguments, and must still write a single line. The participant info row has one valid output
  // and one null, so a single missing output is enough for a refusal.
  const std::vector<Row> rows = {
      {"PublishVideoTrack", [&] { return impl_->PublishVideoTrack(100, nullptr); }},
      {"SetVideoTrackCamera", [&] { return impl_->SetVideoTrackCamera(100, nullptr); }},
      {"SetVideoTrackScreen", [&] { return impl_->SetVideoTrackScreen(2, nullptr); }},
      {"SubscribeVideoTrack", [&] { return impl_->SubscribeVideoTrack("alice", 1, nullptr); }},
      {"SubscribeVideoTrack", [&] { return impl_->SubscribeVideoTrack("", 1, &type2); }},
      {"SubscribeVideoTrack", [&] { return impl_->SubscribeVideoTrack(nullptr, 1, &type2); }},
      {"SubscribeVideoTrack", [&] { return impl_->SubscribeVideoTrack("alice", 1, &type0); }},
      {"SubscribeVideoTrack", [&] { return impl_->SubscribeVideoTrack("alice", 0, &type2); }},
      {"SetRemoteAudioTrackVolume", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, nan); }},
      {"SetRemoteAudioTrackVolume", [&] { return impl_->SetRemoteAudioTrackVolume("alice", 1, 2.0f); }},
      {"GetVideoTrackResolution", [&] { return impl_->GetVideoTrackResolution("alice", 1, nullptr); }},
      {"AddLocalVideoTrackSink", [&] { return impl_->AddLocalVideoTrackSink(1, nullptr); }},
      {"AddRemoteVideoTrackSink", [&] { return impl_->AddRemoteVideoTrackSink("alice", 1, nullptr); }},
      {"GetUserParticipantId", [&] { return impl_->GetUserParticipantId("alice", nullptr); }},
      {"GetUserParticipantInfo", [&] { return impl_->GetUserParticipantInfo("alice", buffer, nullptr); }},
      {"GetRemoteAudioTrackStreamId", [&] { return impl_->GetRemoteAudioTrackStreamId("alice", 1, nullptr); }},
      {"GetVideoTrackStreamId", [&] { return impl_->GetVideoTrackStreamId("alice", 1, nullptr); }},
      {"GetAudioTrackSessionId", [&] { return impl_->GetAudioTrackSessionId("alice", 1, nullptr); }},
      {"GetVideoTrackSessionId", [&] { return impl_->GetVideoTrackSessionId("alice", 1, nullptr); }},
      {"GetParticipantsAndStreams", [&] { return impl_->GetParticipantsAndStreams(nullptr, 1, 1); }},
      {"NotifyParticipantsLeft", [&] { return impl_->NotifyParticipantsLeft(nullptr, 0); }},
      {"AcceptRemoteControl", [&] { return impl_->AcceptRemoteControl(1, "alice", nullptr); }},
      {"HandleInviteRemoteControlResponse",
       [&] { return impl_->HandleInviteRemoteControlResponse(nullptr, 0, "a"); }},
      {"HandleRequestRemoteControlResponse",
       [&] { return impl_->HandleRequestRemoteControlResponse("alice", 0, nullptr); }},
      {"HandleRemoteControlCandidate", [&] { return impl_->HandleRemoteControlCandidate("alice", nullptr); }},
      {"UpdateRemoteControllerView", [&] { return impl_->UpdateRemoteControllerView(nullptr, nullptr); }},
      {"HandleChannelBroadcastMessage",
       [&] { return impl_->HandleChannelBroadcastMessage("alice", nullptr, nullptr, nullptr); }},
      {"PublishLocalAudioStreamWithOptions", [&] { return impl_->PublishLocalAudioStreamWithOptions(0, nullptr); }},
      {"EnableBeautyFace", [&] { return impl_->EnableBeautyFace(1, true, nullptr); }},
      {"EnableVideoEnhance", [&] { return impl_->EnableVideoEnhance(1, true, nullptr); }},
      {"EnableVideoAutoFraming", [&] { return impl_->EnableVideoAutoFraming(1, true, nullptr); }},
      {"EnableVirtualBackground", [&] { return impl_->EnableVirtualBackground(1, true, nullptr); }},
      {"GetHardwareInfo", [&] { return impl_->GetHardwareInfo(nullptr, nullptr); }},
      {"SetWatermark", none([&] { impl_->SetWatermark("alice", 1, nullptr, nullptr, 4, 4); })},
      {"SetWatermark", none([&] { impl_->SetWatermark("alice", 1, nullptr, pixel, 0, 4); })},
      {"SetWatermark", none([&] { impl_->SetWatermark("alice", 1, nullptr, pixel, 4, 16385); })},
      {"UpdateGraySwitchConfig", none([&] { impl_->UpdateGraySwitchConfig(nullptr, true); })},
      {"EnumerateVideoDevices", none([&] { impl_->EnumerateVideoDevices(nullptr, nullptr); })},
      {"UpdateAudioProcessingConfig", none([&] { impl_->UpdateAudioProcessingConfig(nullptr); })},
      {"SetAudioProcessingParameter", none([&] { impl_->SetAudioProcessingParameter(nullptr, true); })},
      {"SetAudioProcessingParameterPresent",
       none([&] { impl_->SetAudioProcessingParameterPresent(nullptr, nullptr); })},
      {"GetVideoTrackAttributes", none([&] { impl_->GetVideoTrackAttributes("alice", 1, nullptr, nullptr); })},
      {"GetRemoteAudioTrackAttributes",
       none([&] { impl_->GetRemoteAudioTrackAttributes("alice", 1, nullptr, nullptr); })},
  };
  vela::testing::LineRecorder log;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.operation);
    // The colon and space close the name, so that counting "SetAudioProcessingParameter: " does
    // not also count lines of SetAudioProcessingParameterPresent.
    const std::string needle = std::string(row.operation) + ": ";
    // Counted afresh for each row because operations repeat: SubscribeVideoTrack alone has five
    // rows, each of which must add one line.
    const size_t before = log.Count(needle);
    EXPECT_EQ(row.call(), -1);
    EXPECT_EQ(log.Count(needle), before + 1);
  }
  // Proving that nothing happened needs the wait: a task or event set off by mistake might
  // otherwise still be on its way when the recorders are read.
  Settle();
  EXPECT_EQ(posts(), 0);
  EXPECT_TRUE(subscribes().empty());
  EXPECT_TRUE(subscription_->lines().empty());
  EXPECT_EQ(listener_.size(), 0u);
  // An absolute 0 works here because, unlike the attribute tests, this one never sets the stream's
  // attributes itself.
  EXPECT_EQ(alice_cam_->attribute_writes(), 0);
}

// Without a video track manager, factory, conference objects or
// configuration every passthrough answers its refusal value and changes
// nothing; the screen source control is one object whose source needs the
// manager.
TEST(PrivatePassthroughTest, RefusalsWithoutEngineObjects) {
  // Null engine and a Host with every hook empty, so each call has to cope with missing hooks as
  // well as missing objects. No user is added either, which makes "bob" unknown throughout.
  auto impl = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, RtcPrivateInterfaceImpl::Host{});
  RtcPrivateInterface& p = *impl;
  const VideoTrackPublishOptions publish{1000, 0, false, false};
  const VideoTrackScreenSource screen{1, 12345};
  const VirtualBackgroundOptions background{nullptr, nullptr};
  const double framing = 0.5;
  struct Row {
    const char* name;
    std::function<int64_t()> call;
    // The refusal value differs by operation, so it is part of the row: mostly -1, but 0 for some
    // queries and 11 for the three utility calls.
    int64_t refused;
  };
  // Rows with valid options and rows with null ones expect the same value, so a caller cannot tell
  // a missing engine from bad input by the result. Sinks are uneven: adding a null one gives -1,
  // while removing one that was never added counts as done and gives 0.
  const std::vector<Row> rows = {
      {"PublishVideoTrack", [&] { return p.PublishVideoTrack(100, &publish); }, -1},
      {"PublishVideoTrack null options", [&] { return p.PublishVideoTrack(100, nullptr); }, -1},
      {"UnPublishVideoTrack", [&] { return p.UnPublishVideoTrack(100); }, -1},
      {"SetVideoTrackCamera", [&] { return p.SetVideoTrackCamera(100, "cam"); }, -1},
      {"SetVideoTrackCamera null id", [&] { return p.SetVideoTrackCamera(100, nullptr); }, -1},
      {"SetVideoTrackScreen", [&] { return p.SetVideoTrackScreen(2, &screen); }, -1},
      {"SetVideoTrackScreen null source", [&] { return p.SetVideoTrackScreen(2, nullptr); }, -1},
      {"PublishLocalAudioStreamWithOptions", [&] { return p.PublishLocalAudioStreamWithOptions(0, &publish); }, -1},
      {"UnpublishLocalAudioStream", [&] { return p.UnpublishLocalAudioStream(); }, -1},
      {"SetVideoRuntimeMaxBitrate", [&] { return p.SetVideoRuntimeMaxBitrate(1, 500); }, -1},
      {"ReservedTrackOperation", [&] { return p.ReservedTrackOperation(); }, -1},
      {"SetVideoTrackEnabled", [&] { return p.SetVideoTrackEnabled(1, true); }, -1},
      {"PauseVideoTrackCapture", [&] { return p.PauseVideoTrackCapture(1, 0); }, -1},
      {"ResumeVideoTrackCapture", [&] { return p.ResumeVideoTrackCapture(1); }, -1},
      {"StartPreview", [&] { return p.StartPreview(1); }, -1},
      {"StopPreview", [&] { return p.StopPreview(1); }, -1},
      {"StartCapture", [&] { return p.StartCapture(1); }, -1},
      {"StopCapture", [&] { return p.StopCapture(1); }, -1},
      {"IsCapturing", [&] { return p.IsCapturing(1) ? 1 : 0; }, 0},
      {"EnableBeautyFace", [&] { return p.EnableBeautyFace(1, true, &framing); }, -1},
      {"EnableBeautyFace null options", [&] { return p.EnableBeautyFace(1, true, nullptr); }, -1},
      {"EnableVideoEnhance", [&] { return p.EnableVideoEnhance(1, true, &framing); }, -1},
      {"SetVideoDenoise", [&] { return p.SetVideoDenoise(1, true); }, -1},
      {"EnableVideoAutoFraming", [&] { return p.EnableVideoAutoFraming(1, true, &framing); }, -1},
      {"EnableVirtualBackground", [&] { return p.EnableVirtualBackground(1, true, &background); }, -1},
      {"EnableVirtualBackground null options", [&] { return p.EnableVirtualBackground(1, true, nullptr); }, -1},
      {"GetVideoProcessPerformance", [&] { return p.GetVideoProcessPerformance(1, 0); }, 0},
      {"QueryAudioProcessingState", [&] { return p.QueryAudioProcessingState() ? 1 : 0; }, 0},
      {"QueryUtilityValue", [&] { return p.QueryUtilityValue(1); }, 11},
      {"QueryUtilityState", [&] { return p.QueryUtilityState(); }, 11},
      {"SetUtilityValue", [&] { return p.SetUtilityValue(1); }, 11},
      {"GetHardwareInfo", [&] { return p.GetHardwareInfo([](void*, const HardwareInfoView*) {}, nullptr); }, -1},
      {"AddLocalVideoTrackSink", [&] { return p.AddLocalVideoTrackSink(1, nullptr); }, -1},
      {"RemoveLocalVideoTrackSink", [&] { return p.RemoveLocalVideoTrackSink(1, nullptr); }, 0},
      {"AddRemoteVideoTrackSink", [&] { return p.AddRemoteVideoTrackSink("bob", 1, nullptr); }, -1},
      {"RemoveRemoteVideoTrackSink", [&] { return p.RemoveRemoteVideoTrackSink("bob", 1, nullptr); }, 0},
      {"UnSubscribeVideoTrack", [&] { return p.UnSubscribeVideoTrack("bob", 1); }, -1},
      {"GetVideoTrackResolution null output", [&] { return p.GetVideoTrackResolution("bob", 1, nullptr); }, -1},
      {"ReservedStreamOperation", [&] { return p.ReservedStreamOperation(); }, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(), row.refused);
  }
  const PerformanceInfo perf = p.GetPerformanceInfos();
  EXPECT_EQ(perf.process_cpu_usage, 0);
  EXPECT_EQ(perf.first_memory, 0u);
  EXPECT_EQ(perf.performance_level, 0);
  // The visitor would raise this once per device and always asks for more, so 0 means that it was
  // never called.
  int enumerated = 0;
  p.EnumerateVideoDevices(
      [](void* data, const char*, const char*, int32_t) {
        ++*static_cast<int*>(data);
        return true;
      },
      &enumerated);
  EXPECT_EQ(enumerated, 0);
  // Processing switches without a configuration, watermarks refused.
  p.SetAudioProcessingParameterPresent("k", nullptr);
  // These calls return nothing, so the check is that each one comes back without a configuration,
  // a user or pixels to work on.
  p.EnableNoiseSuppression(true);
  p.UpdateAudioProcessingConfig(nullptr);
  const uint8_t pixel[4] = {1, 2, 3, 4};
  p.SetWatermark("", 1, nullptr, nullptr, 1, 1);
  p.SetWatermark("", 1, nullptr, pixel, 0, 1);
  p.SetWatermark("", 1, nullptr, pixel, 1, 16385);
  p.ClearRenderContent("", 1, nullptr);

  // The test neither frees this pointer nor receives a new object on the second call, so repeated
  // calls share one control and whatever flags were set on it.
  ScreenSourceControl* control = p.GetScreenSourceControl();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(p.GetScreenSourceControl(), control);
  // Both flags are accepted with no manager present; of the control's operations tried here,
  // setting the source is the one that depends on it.
  EXPECT_EQ(control->SetFirstFlag(false), 0);
  EXPECT_EQ(control->SetSecondFlag(false), 0);
  EXPECT_EQ(control->Reserved3(), -1);
  EXPECT_EQ(control->Reserved15(), -1);
  EXPECT_EQ(control->SetScreenSource(1, 12345), -1);  // no track manager
}

}  // namespace
}  // namespace vela::rtc::priv::tracks_test
