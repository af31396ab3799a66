// Mixed streams of the private interface over a real EventDispatcher, with
// a recording stream and conference client in place of the conference SDK:
// announcements, subscribing the mixed audio and video (the layer chosen),
// unsubscribing and stopping, views, the stream observer's events, the
// speaker watch, removal, the leave reset and the table's bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/video/i420_buffer.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/frame_source_table.h"
#include "sdk/conference/client/conference_peer_connection_channel.h"
#include "sdk/conference/protector/subscription.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/private/recording_private_listener.h"
#include "src/private/rtc_private_interface_impl.h"
#include "testing/common/log_lines.h"

namespace vela::rtc::priv {
namespace {

using testing::RecordingPrivateListener;
using zuv::base::VideoResolution;

// A remote stream that records what the private interface asks of it and
// lets the test raise its observers' events.
class FakeRemoteStream : public zuv::base::RemoteStream {
 public:
  // The id is what the mixed stream table and the host's remote_stream lookup match on. The owner
  // comes back as the participant id and the user as the user id: {"bob-cam", "pid-bob", "bob"} is
  // reported as [pid-bob],[bob].
  FakeRemoteStream(std::string id, std::string owner, std::string user) : id_(std::move(id)), owner_(std::move(owner)), user_(std::move(user)) {}

  // ---- Script ----
  void set_track_ids(std::string audio, std::string msid) {
    audio_track_id_ = std::move(audio);
    msid_ = std::move(msid);
  }
  // The pair holds audio first and video second, the same order SetAudioSourceInfo and
  // SetVideoSourceInfo write it in.
  void set_source(int32_t audio, int32_t video) { source_ = {audio, video}; }
  void set_resolutions(std::vector<VideoResolution> r) { capabilities_.resolutions = std::move(r); }
  void set_ssrcs(std::vector<uint32_t> audio, std::vector<uint32_t> video) {
    std::lock_guard<std::mutex> lock(mutex_);
    audio_ssrcs_ = std::move(audio);
    video_ssrcs_ = std::move(video);
  }
  // Returns a copy taken under the lock, so the comparison in a test works on a fixed list while
  // other threads may still append.
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void clear_calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }
  // The stream does not own these sinks. A pointer read here is good for dereferencing only while
  // its sink is still registered; afterwards it can serve only for comparing addresses.
  std::vector<zuv::base::FrameCallbackSink*> sinks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_;
  }
  // Every observer still alive.
  std::vector<std::shared_ptr<zuv::base::StreamObserver>> observers() const {
    // Expired entries are skipped, not removed. After a stream is announced twice, observers_
    // holds two weak pointers but the result has one, which is how the tests see that a replaced
    // record let go of its observer.
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::shared_ptr<zuv::base::StreamObserver>> out;
    for (const auto& weak : observers_)
      if (auto o = weak.lock()) out.push_back(o);
    return out;
  }
  size_t observer_count() const { return observers().size(); }

  // ---- Stream ----
  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  std::string Id() const override { return id_; }
  zuv::base::StreamSourceInfo Source() const override { return source_; }
  // Only a weak reference is kept, so the stream cannot prolong an observer's life. Whoever
  // registered it must hold it, and the tests rely on that to see when a record is really gone.
  void AddObserver(std::weak_ptr<zuv::base::StreamObserver> observer) override {
    std::lock_guard<std::mutex> lock(mutex_);
    observers_.push_back(std::move(observer));
  }
  void AddVideoSink(zuv::base::FrameCallbackSink* sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sinks_.push_back(sink);
    // Kept in step with sinks_: the same index in both vectors belongs to the same sink. The
    // shared pointer lets a delivery that already began finish with a live receiver after the sink
    // was removed.
    receivers_.push_back(sink->receiver());
    calls_.push_back("AddVideoSink");
  }
  void RemoveVideoSink(zuv::base::FrameCallbackSink* sink) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto at = std::find(sinks_.begin(), sinks_.end(), sink);
    if (at != sinks_.end()) {
      // The receiver has to go first, because its index is computed from `at`, and erasing from
      // sinks_ invalidates that iterator.
      receivers_.erase(receivers_.begin() + (at - sinks_.begin()));
      sinks_.erase(at);
    }
    // Logged even when the sink was not registered, so the log shows what was asked and sinks()
    // shows what came of it.
    calls_.push_back("RemoveVideoSink");
  }
  // Hands `frame` to every sink, as a stream's track does: the receivers
  // are held for the delivery, outside the stream's lock.
  void Deliver(const webrtc::VideoFrame& frame) {
    std::vector<std::shared_ptr<zuv::base::FrameCallbackSink::Receiver>> receivers;
    {
      // The lock covers the copy only. A receiver may call back into the interface, which can
      // reach AddVideoSink on this same stream; with the non-recursive mutex still held that would
      // block the thread on itself.
      std::lock_guard<std::mutex> lock(mutex_);
      receivers = receivers_;
    }
    for (const auto& r : receivers) r->OnFrame(frame);
  }
  // Only counts the request. Both callbacks are dropped, so no snapshot result can follow and the
  // tests check just that the request got here. The counter is atomic because sinks ask from the
  // delivery thread.
  void TakeSnapshot(zuv::base::SnapshotOptions, zuv::base::SnapshotSuccessCallback,
                    zuv::base::SnapshotFailureCallback) override {
    ++snapshots_;
  }
  int snapshots() const { return snapshots_; }
  // A render mode that was not set is logged as -1, which tells "no mode given" apart from a real
  // mode 0.
  void AttachVideoRenderer(zuv::base::NativeWindow window, const zuv::base::WindowRenderSettings& s) override {
    Add("Attach(" + std::to_string(window) + ",mirror=" + std::to_string(s.mirror) + ",mode=" +
        std::to_string(s.render_mode.value_or(-1)) + ")");
  }
  void DetachVideoRenderer(zuv::base::NativeWindow window) override { Add("Detach(" + std::to_string(window) + ")"); }
  void DetachAllVideoRenderer() override { Add("DetachAll"); }
  void SetRenderMode(zuv::base::NativeWindow window, int32_t mode) override {
    Add("Mode(" + std::to_string(window) + "," + std::to_string(mode) + ")");
  }
  // The view pointer is logged as a decimal number, the same form as the NativeWindow overloads,
  // so view 0x51 reads 81 in all the renderer calls.
  void SetRenderRotation(zuv::base::RenderView view, int32_t rotation) override {
    Add("Rotation(" + std::to_string(reinterpret_cast<uintptr_t>(view)) + "," + std::to_string(rotation) + ")");
  }
  void SetBackgroundColor(zuv::base::RenderView view, const uint8_t* rgb) override {
    Add("Color(" + std::to_string(reinterpret_cast<uintptr_t>(view)) + "," + std::to_string(rgb[0]) + "," +
        std::to_string(rgb[1]) + "," + std::to_string(rgb[2]) + ")");
  }

  // ---- RemoteStream ----
  int64_t CreationVersion() const override { return 0; }
  std::string OwnerId() const override { return owner_; }
  std::string UserId() const override { return user_; }
  void SetUserId(const std::string& user_id) override { user_ = user_id; }
  std::string AudioTrackId() const override { return audio_track_id_; }
  std::string Msid() const override { return msid_; }
  void SetTrackStatus(int32_t, const std::string&) override {}
  // Goes through set_ssrcs so that both ways of writing the lists take the lock.
  void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>& video) override {
    set_ssrcs(audio, video);
  }
  bool HasAudioSsrc(uint32_t ssrc) const override { return Has(audio_ssrcs_, ssrc); }
  bool HasVideoSsrc(uint32_t ssrc) const override { return Has(video_ssrcs_, ssrc); }
  std::string AudioStatus() const override { return "active"; }
  std::string VideoStatus() const override { return "active"; }
  zuv::base::SubscribableMediaOptions Capabilities() const override { return capabilities_; }
  void SetCapabilities(const zuv::base::SubscribableMediaOptions& c) override { capabilities_ = c; }
  zuv::base::PublishedMediaSettings Settings() const override { return {}; }
  void SetSettings(const zuv::base::PublishedMediaSettings&) override {}
  void SetAudioSourceInfo(int32_t kind) override { source_.first = kind; }
  void SetVideoSourceInfo(int32_t kind) override { source_.second = kind; }
  std::vector<uint32_t> AudioSsrcs() const override { return audio_ssrcs_; }
  std::vector<uint32_t> VideoSsrcs() const override { return video_ssrcs_; }
  bool HasAudio() const override { return has_audio_; }
  bool HasVideo() const override { return has_video_; }
  void SetHasAudio(bool has) override { has_audio_ = has; }
  void SetHasVideo(bool has) override { has_video_ = has; }

 private:
  // For calls that change nothing but the log. AddVideoSink and RemoveVideoSink append to calls_
  // themselves because they already hold mutex_, and locking it again here would deadlock.
  void Add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // The list arrives by reference and is read only once the lock is held, so the callers need not
  // lock, and must not.
  bool Has(const std::vector<uint32_t>& list, uint32_t ssrc) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(list.begin(), list.end(), ssrc) != list.end();
  }

  const std::string id_;
  const std::string owner_;
  std::string user_;
  std::string audio_track_id_ = "audio-track";
  std::string msid_ = "video-msid";
  // Together with the non-empty track ids above, neither source being 5 makes an unscripted stream
  // announce both audio and video: "OnMcuStreamAdded(m,1,1)".
  zuv::base::StreamSourceInfo source_{4, 4};
  bool has_audio_ = true;
  bool has_video_ = true;
  zuv::base::SubscribableMediaOptions capabilities_;
  // Mutable so that the const getters can lock it. In the deadlock test the delivering and the
  // churning thread reach calls_, sinks_ and receivers_ at the same time.
  mutable std::mutex mutex_;
  std::vector<uint32_t> audio_ssrcs_;
  std::vector<uint32_t> video_ssrcs_;
  std::vector<std::string> calls_;
  std::vector<zuv::base::FrameCallbackSink*> sinks_;
  std::vector<std::shared_ptr<zuv::base::FrameCallbackSink::Receiver>> receivers_;
  std::atomic<int> snapshots_{0};
  std::vector<std::weak_ptr<zuv::base::StreamObserver>> observers_;
};

// A subscription whose Stop answers at once, as the test scripted.
class FakeSubscription : public zuv::conference::ConferenceSubscription {
 public:
  using SuccessCallback = zuv::conference::SuccessCallback;
  using FailureCallback = zuv::conference::FailureCallback;
  explicit FakeSubscription(std::string id) : id_(std::move(id)) {}

  int stops() const { return stops_; }
  // Must be called before Stop, which reads the code once when it runs. Code 0 means success, so a
  // scripted failure needs a code other than 0.
  void fail_stop(int code, std::string message) {
    stop_code_ = code;
    stop_message_ = std::move(message);
  }

  void Mute(zuv::conference::TrackKind, SuccessCallback, FailureCallback) override {}
  void Mute(zuv::conference::TrackKind, SuccessCallback, FailureCallback,
            const zuv::conference::SignalingRequestOptions&) override {}
  void Unmute(zuv::conference::TrackKind, SuccessCallback, FailureCallback) override {}
  void SetVideoSuperResolutionConfig(const zuv::conference::VideoSuperResolutionConfig&) override {}
  void Unmute(zuv::conference::TrackKind, SuccessCallback, FailureCallback,
              const zuv::conference::SignalingRequestOptions&) override {}
  int32_t SetStreamVolumeGain(float) override { return 0; }
  int32_t EnableStreamVadChangedNotifier(bool) override { return 0; }
  // The callback runs on the caller's thread before Stop returns, so the result event has been
  // raised by the time UnSubscribeMcuStream or StopMcuStream is back. The count goes up first, so
  // IsEnded() is already true inside the callback.
  void Stop(SuccessCallback on_success, FailureCallback on_failure) override {
    ++stops_;
    if (stop_code_ == 0)
      on_success();
    else
      on_failure(std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(stop_code_), stop_message_));
  }
  bool IsEnded() const override { return stops_ > 0; }
  std::string SessionId() const override { return id_; }
  // Records the update and answers neither callback, so the 0 that UpdateMcuStreamSubscription
  // returns means the update was handed over, not that it was confirmed.
  void ApplyOptions(const zuv::conference::SubscriptionUpdateOptions& update, SuccessCallback, FailureCallback) override {
    updates_.push_back(update);
  }
  const std::vector<zuv::conference::SubscriptionUpdateOptions>& updates() const { return updates_; }
  void AddObserver(std::weak_ptr<zuv::conference::ConferenceSubscriptionObserver>) override {}
  void RemoveObserver(std::weak_ptr<zuv::conference::ConferenceSubscriptionObserver>) override {}
  void SetSwitchNetworkSmartlyEnable(bool) override {}
  void SetNetowrkDualChannelEnable(bool) override {}

 private:
  const std::string id_;
  std::vector<zuv::conference::SubscriptionUpdateOptions> updates_;
  std::atomic<int> stops_{0};
  int stop_code_ = 0;
  std::string stop_message_;
};

// Keeps every subscribe request; the test answers them.
class FakeConferenceClient : public EngineConferenceClient {
 public:
  // Keeps both callbacks with the options, so a test can inspect what was asked and then answer
  // later, in any way, or after the mixed stream's record has gone.
  struct Request {
    std::shared_ptr<zuv::conference::RemoteStream> stream;
    zuv::conference::SubscribeOptions options;
    SubscribeSuccess on_success;
    ExceptionFailure on_failure;
  };
  int SetRemoteAudioSourceMutedByUid(const std::string&, bool) override { return 0; }
  int SetRemoteAudioSourceVolumeGainByUid(const std::string&, float) override { return 0; }
  int SendMediaExtensionMsg(const uint8_t*, uint32_t, int) override { return 0; }
  void SendParticipantProperties(const std::string&, Success, Failure) override {}
  // Leaves the request pending. This lets a test look at the record between asking and the answer,
  // a state an immediate reply would hide.
  void Subscribe(std::shared_ptr<zuv::conference::RemoteStream> stream, const zuv::conference::SubscribeOptions& options,
                 SubscribeSuccess on_success, ExceptionFailure on_failure) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({std::move(stream), options, std::move(on_success), std::move(on_failure)});
  }
  // The swap empties the list, so a request is returned once and a following Take() shows only
  // newer ones. The callbacks are then run from the caller's own vector, without this lock held.
  std::vector<Request> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Request> out;
    out.swap(requests_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Request> requests_;
};

// Waits until everything posted to `dispatcher` before it ran.
void Flush(EventDispatcher& dispatcher) {
  // A failed ASSERT returns from this function only; the calling test carries on with the failure
  // recorded.
  std::promise<void> done;
  ASSERT_TRUE(dispatcher.PostTask(::rtc::Location("Flush", "test"), [&done] { done.set_value(); }));
  // The bounded wait turns a dispatcher that stopped running tasks into a test failure instead of
  // a hang.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A decoded frame of the mixed stream whose first packet named `csrcs`, as
// its stream receiver recorded it in the process's table (a new RTP
// timestamp each): the speaker sink looks frames up there.
webrtc::VideoFrame FrameWithCsrc(std::vector<uint32_t> csrcs) {
  // All frames share this SSRC, so the timestamp alone has to tell their entries in the
  // process-wide table apart.
  constexpr uint32_t kMixSsrc = 7;
  // Static, so timestamps keep growing across calls and across the tests of one process, and
  // atomic for calls from several threads. The first frame gets 65536 + 3000 = 68536, the next
  // 71536.
  static std::atomic<uint32_t> last_timestamp{0x10000};
  const uint32_t timestamp = last_timestamp += 3000;
  // Recorded before the frame is handed out, since the sink looks the sources up while the frame
  // is delivered. An empty list is recorded with count 0, which gives a frame without a speaker.
  zuv::base::FrameSourceTable::Instance().Record(kMixSsrc, timestamp, csrcs.data(), csrcs.size());
  // The 2 x 2 buffer is where the width 2 comes from that SizeSink is expected to collect.
  webrtc::VideoFrame frame =
      webrtc::VideoFrame::Builder().set_video_frame_buffer(webrtc::I420Buffer::Create(2, 2)).set_timestamp_us(1).build();
  // Has to be the timestamp recorded above; with another one the lookup would not find the sources
  // of this frame.
  frame.set_timestamp(timestamp);
  return frame;
}

// Runs the interface over host callbacks that read the fixture's members when they are called, so
// a test can exchange the client or add remote streams after construction. Listener calls arrive
// through the dispatcher; tests therefore read them with Events(), which flushes first, while
// return values, records and the streams' call logs can be checked at once.
class PrivateMixedStreamsTest : public ::testing::Test {
 protected:
  PrivateMixedStreamsTest() {
    RtcPrivateInterfaceImpl::Host host;
    host.dispatcher = [this] { return dispatcher_; };
    // Asked again at use, under the lock, because SubscribeEndsInOneResult replaces the client
    // with null halfway through.
    host.conference_client = [this]() -> std::shared_ptr<EngineConferenceClient> {
      std::lock_guard<std::mutex> lock(mutex_);
      return client_;
    };
    host.start_audio_playout = [this] { ++playout_starts_; };
    // Gives null for an id that was not added to remote_streams_. The active input test depends on
    // that for "nobody", which must be left out of the users but kept among the streams.
    host.remote_stream = [this](const std::string& id) -> std::shared_ptr<zuv::base::RemoteStream> {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& s : remote_streams_)
        if (s->Id() == id) return s;
      return nullptr;
    };
    impl_ = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
  }
  // The interface goes while its dispatcher still runs, and the dispatcher is stopped before
  // listener_ and the other members are destroyed, because those outlive this body.
  ~PrivateMixedStreamsTest() override {
    impl_.reset();
    dispatcher_->Stop();
  }

  // Nearly all tests start with this, since an announcement without a listener leaves no record to
  // work on. It is also called again after a test has cleared the listener.
  void Listen() { impl_->SetPrivateEventListener(&listener_); }
  // The listener's calls since the last Mark().
  std::vector<std::string> Events() {
    // Calls that are still queued would be missing from the copy below, so the dispatcher has to
    // catch up first.
    Flush(*dispatcher_);
    std::vector<std::string> all = listener_.texts();
    // With a mark of 2 and five recorded calls this returns the last three. The min keeps the
    // start iterator inside the list. The mark does not move, so a second Events() returns the
    // same calls again.
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())), all.end());
  }
  void Mark() {
    // Without the flush, calls queued before the mark would be recorded after it and show up as
    // new events.
    Flush(*dispatcher_);
    mark_ = listener_.size();
  }
  // Clears the listener inside every call named `first`: a call posted in
  // the same task still arrives, one of a later task does not.
  void ClearListenerAfter(const std::string& first) {
    // The text must start with the name and an opening bracket, so a longer name with the same
    // beginning does not match. The hook stays installed: a test has to remove it before it
    // listens again, or the next matching call clears the listener once more.
    listener_.set_hook([this, first](const std::string& text) {
      if (text.rfind(first + "(", 0) == 0) impl_->SetPrivateEventListener(nullptr);
    });
  }
  // Needs a listener set beforehand. The returned object is the one the interface now uses, so a
  // test can read its sinks and calls or change its resolutions before subscribing.
  std::shared_ptr<FakeRemoteStream> Announce(const std::string& id) {
    auto stream = std::make_shared<FakeRemoteStream>(id, "mcu", "");
    impl_->HandleMcuStreamAdded(stream);
    return stream;
  }
  // Subscribes the video of `id` at `quality` and answers with a new
  // subscription; returns it.
  std::shared_ptr<FakeSubscription> SubscribeVideo(const std::string& id, int quality = 2) {
    // The fields are, in order, the interpretation flag, the quality, the key-frame interval and
    // the timeout in milliseconds: the subscribe tests pass {true, quality, 90, 4321} and find 90
    // and 4321 in the request.
    McuStreamSubscribeConfig config{false, quality, 0, 120000};
    EXPECT_EQ(impl_->SubscribeMcuStreamVideo(id.c_str(), &config), 0);
    auto requests = client_->Take();
    EXPECT_EQ(requests.size(), 1u);
    // ASSERT cannot be used in a function that returns a value, so the empty case is caught by
    // hand before requests[0] is read. A caller then gets null.
    if (requests.empty()) return nullptr;
    auto subscription = std::make_shared<FakeSubscription>("sub-" + id);
    // Answered on the calling thread, so when this returns the record already holds the
    // subscription and, for a "-vad_logic" id, the speaker sink.
    requests[0].on_success(subscription);
    return subscription;
  }
  // Reads the record's fields under the table's lock.
  struct RecordView {
    bool found = false;
    bool subscribed = false;
    bool speaker_sink = false;
    int32_t width = 0;
    int32_t height = 0;
    size_t views = 0;
  };
  RecordView View(const std::string& id) {
    RecordView v;
    // The result tells whether the id has a record. Pointers are reduced to flags and a count
    // inside the visit, so nothing that belongs to the record is used once the table's lock is
    // released.
    v.found = impl_->mixed_streams().Visit(id, [&](McuStreamRecord& r) {
      v.subscribed = r.subscription != nullptr;
      v.speaker_sink = r.speaker_sink != nullptr;
      v.width = r.width;
      v.height = r.height;
      v.views = r.views.size();
    });
    return v;
  }

  std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  // Guards client_ and remote_streams_, the members the host callbacks read. A test must release
  // it before calling the interface, because those callbacks lock it again.
  std::mutex mutex_;
  std::shared_ptr<FakeConferenceClient> client_ = std::make_shared<FakeConferenceClient>();
  std::vector<std::shared_ptr<zuv::base::RemoteStream>> remote_streams_;
  std::atomic<int> playout_starts_{0};
  RecordingPrivateListener listener_;
  size_t mark_ = 0;
  std::shared_ptr<RtcPrivateInterfaceImpl> impl_;
};

TEST_F(PrivateMixedStreamsTest, WithoutAListenerAnAnnouncementRecordsNothing) {
  Announce("room-common");
  McuStreamSubscribeConfig config{false, 2, 0, 120000};
  // The id is unknown because the announcement was ignored. The refusal comes before the host is
  // asked for anything, hence no request and no playout start below.
  EXPECT_EQ(impl_->SubscribeMcuStreamAudio("room-common", &config), -1);
  EXPECT_EQ(impl_->mixed_streams().size(), 0u);
  EXPECT_TRUE(client_->Take().empty());
  EXPECT_EQ(playout_starts_, 0);
}

// Audio and video are announced from the track ids (the stream's flags when
// it names no track) and the source kinds: an empty id or an unset source
// (5) says "none".
TEST_F(PrivateMixedStreamsTest, AnnouncementTellsAudioAndVideoFromTrackIdsAndSources) {
  struct Case {
    std::string audio_id, msid;
    int32_t audio_source, video_source;
    bool has_audio, has_video;  // the multi-connection form's flags
    const char* expected;
  };
  // Naming one track is enough to ignore the flags: {"", "v", 4, 4, true, true} gives audio 0
  // although its flag is true. A source of 5 outranks both, so {"a", "v", 5, 4} gives audio 0
  // despite the id, and {"", "", 5, 4} gives 0 despite the flag.
  const Case cases[] = {
      {"a", "v", 4, 4, false, false, "OnMcuStreamAdded(s,1,1)"},
      {"", "v", 4, 4, true, true, "OnMcuStreamAdded(s,0,1)"},
      {"a", "", 4, 4, true, true, "OnMcuStreamAdded(s,1,0)"},
      {"a", "v", 5, 4, true, true, "OnMcuStreamAdded(s,0,1)"},
      {"a", "v", 4, 5, true, true, "OnMcuStreamAdded(s,1,0)"},
      // No track named: the stream's own flags.
      {"", "", 4, 4, true, true, "OnMcuStreamAdded(s,1,1)"},
      {"", "", 4, 4, false, true, "OnMcuStreamAdded(s,0,1)"},
      {"", "", 5, 4, true, true, "OnMcuStreamAdded(s,0,1)"},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // The listener collects the calls of the whole test, so each row has to look only at what
    // follows its own announcement.
    Mark();
    // Each row announces a new stream under the same id, which replaces the earlier record; that
    // is why the table ends with one entry and not eight.
    auto stream = std::make_shared<FakeRemoteStream>("s", "mcu", "");
    stream->set_track_ids(c.audio_id, c.msid);
    stream->set_source(c.audio_source, c.video_source);
    stream->SetHasAudio(c.has_audio);
    stream->SetHasVideo(c.has_video);
    impl_->HandleMcuStreamAdded(stream);
    EXPECT_EQ(Events(), (std::vector<std::string>{c.expected}));
  }
  EXPECT_EQ(impl_->mixed_streams().size(), 1u);
}

// The layer asked for: the offered list sorted by pixels without
// duplicates, the quality's layer and its resolution level (quality 1's
// range starts above 720p, so the largest layer's own level is asked for);
// nothing offered subscribes at 0 x 0, level 0.
TEST_F(PrivateMixedStreamsTest, VideoSubscriptionAsksForTheQualitysLayer) {
  struct Case {
    int quality;
    std::vector<VideoResolution> offered;
    uint64_t width, height;
    int32_t level;
  };
  // Out of order and with a duplicate on purpose. Sorted by pixels without repeats it is 320x180,
  // 640x360, 1280x720, so quality 4 gets the first, 3 the second, and both 2 and 1 the last.
  const std::vector<VideoResolution> three = {{1280, 720}, {320, 180}, {640, 360}, {640, 360}};
  const Case cases[] = {
      {1, three, 1280, 720, 3}, {2, three, 1280, 720, 3}, {3, three, 640, 360, 2},
      {4, three, 320, 180, 1},  {2, {}, 0, 0, 0},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    auto stream = std::make_shared<FakeRemoteStream>("video-mix", "mcu", "");
    stream->set_resolutions(c.offered);
    impl_->HandleMcuStreamAdded(stream);
    // The flag is set to true here, yet the request is expected to say false: for video the
    // interpretation flag is not passed on. The audio test passes the same flag and finds it in
    // the request.
    McuStreamSubscribeConfig config{true, c.quality, 90, 4321};
    ASSERT_EQ(impl_->SubscribeMcuStreamVideo("video-mix", &config), 0);
    auto requests = client_->Take();
    ASSERT_EQ(requests.size(), 1u);
    const zuv::conference::SubscribeOptions& o = requests[0].options;
    EXPECT_TRUE(o.audio.disabled);
    EXPECT_FALSE(o.video.disabled);
    ASSERT_EQ(o.video.codecs.size(), 1u);
    EXPECT_EQ(o.video.codecs[0].codec, 3);
    EXPECT_EQ(o.video.width, c.width);
    EXPECT_EQ(o.video.height, c.height);
    EXPECT_EQ(o.video.resolution_level, c.level);
    EXPECT_EQ(o.video.keyframe_interval, 90u);
    EXPECT_EQ(o.video.timeout_ms, 4321);
    EXPECT_FALSE(o.simultaneous_interpretation);
    // The chosen size is written to the record before any answer arrives. Nothing answers this
    // request, so the size can only come from the subscribe call itself.
    const RecordView v = View("video-mix");
    EXPECT_EQ(v.width, static_cast<int32_t>(c.width));
    EXPECT_EQ(v.height, static_cast<int32_t>(c.height));
    EXPECT_FALSE(v.subscribed);  // nothing stored while the request runs
  }
  // Starting playout belongs to the audio subscription; five video subscriptions leave the counter
  // untouched.
  EXPECT_EQ(playout_starts_, 0);
}

TEST_F(PrivateMixedStreamsTest, AudioSubscriptionStartsPlayoutAndAsksForAudioOnly) {
  Listen();
  Announce("room-common");
  // Quality 2 and interval 50 are given to show that an audio request leaves them out: level,
  // width and key-frame interval are all expected to be 0. The timeout and the interpretation flag
  // do go through.
  McuStreamSubscribeConfig config{true, 2, 50, 777};
  ASSERT_EQ(impl_->SubscribeMcuStreamAudio("room-common", &config), 0);
  // Playout is started within the call itself and does not wait for the subscription to succeed:
  // the request is still unanswered at this point.
  EXPECT_EQ(playout_starts_, 1);
  auto requests = client_->Take();
  ASSERT_EQ(requests.size(), 1u);
  const zuv::conference::SubscribeOptions& o = requests[0].options;
  EXPECT_FALSE(o.audio.disabled);
  EXPECT_TRUE(o.video.disabled);
  EXPECT_TRUE(o.video.codecs.empty());
  EXPECT_EQ(o.video.width, 0u);
  EXPECT_EQ(o.video.resolution_level, 0);
  EXPECT_EQ(o.video.keyframe_interval, 0u);
  EXPECT_EQ(o.video.timeout_ms, 777);
  EXPECT_TRUE(o.simultaneous_interpretation);
  EXPECT_FALSE(o.selective);
}

// One result per request, whichever way it ends; refusals before asking.
TEST_F(PrivateMixedStreamsTest, SubscribeEndsInOneResult) {
  Listen();
  Announce("m");
  McuStreamSubscribeConfig config{false, 2, 0, 120000};
  // These three are refused before the client is asked. They add no request to the three taken
  // below and no result to the events.
  EXPECT_EQ(impl_->SubscribeMcuStreamVideo("unknown", &config), -1);
  EXPECT_EQ(impl_->SubscribeMcuStreamVideo("m", nullptr), -1);
  EXPECT_EQ(impl_->SubscribeMcuStreamAudio(nullptr, &config), -1);

  ASSERT_EQ(impl_->SubscribeMcuStreamVideo("m", &config), 0);
  // A repeat while the first request is pending is neither merged nor refused; it becomes a
  // request with a result of its own.
  ASSERT_EQ(impl_->SubscribeMcuStreamVideo("m", &config), 0);
  ASSERT_EQ(impl_->SubscribeMcuStreamVideo("m", &config), 0);
  auto requests = client_->Take();
  ASSERT_EQ(requests.size(), 3u);
  requests[0].on_success(std::make_shared<FakeSubscription>("s1"));
  // The number goes through the exception type unchanged and is reported as it is: 2101 with the
  // text "no".
  requests[1].on_failure(std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(2101), "no"));
  // A failure without an exception must still produce a result. It is reported with code -1 and an
  // empty message.
  requests[2].on_failure(nullptr);
  EXPECT_EQ(Events(), (std::vector<std::string>{"OnMcuStreamAdded(m,1,1)", "OnMcuStreamSubscribeResult(m,0,OK)",
                                                "OnMcuStreamSubscribeResult(m,2101,no)",
                                                "OnMcuStreamSubscribeResult(m,-1,)"}));
  // The two failures that came after the success do not take the stored subscription away.
  EXPECT_TRUE(View("m").subscribed);

  // No conference client: refused at once, the chosen size already kept.
  {
    // The inner scope matters: the next subscribe calls the host's conference_client callback,
    // which locks the same mutex, so holding it any longer would deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    client_ = nullptr;
  }
  EXPECT_EQ(impl_->SubscribeMcuStreamVideo("m", &config), -1);
}

TEST_F(PrivateMixedStreamsTest, UnsubscribeTakesTheSubscriptionAtOnceAndStopReportsItsEnd) {
  Listen();
  auto stream = Announce("m");
  auto subscription = SubscribeVideo("m");
  ASSERT_TRUE(View("m").subscribed);
  // Checked without a flush: the record has lost its subscription and Stop has been called by the
  // time the call returns. Only the result event travels through the dispatcher.
  EXPECT_EQ(impl_->UnSubscribeMcuStream("m"), 0);
  EXPECT_FALSE(View("m").subscribed);
  EXPECT_EQ(subscription->stops(), 1);
  // The first call took the subscription out of the record, so there is nothing left to stop. Stop
  // is therefore not called twice on the same subscription.
  EXPECT_EQ(impl_->UnSubscribeMcuStream("m"), -1);
  EXPECT_EQ(subscription->stops(), 1);

  // Never subscribed: refused, renderers left attached.
  stream->clear_calls();
  EXPECT_EQ(impl_->StopMcuStream("m"), -1);
  EXPECT_TRUE(stream->calls().empty());

  // Subscribed: every renderer detached, then the subscription stopped; a
  // failed stop reports the failure.
  subscription = SubscribeVideo("m");
  // Scripted before StopMcuStream, because Stop answers straight away. The call itself still
  // returns 0; the failure is seen only in the event.
  subscription->fail_stop(3003, "Session ended.");
  EXPECT_EQ(impl_->StopMcuStream("m"), 0);
  EXPECT_EQ(stream->calls(), (std::vector<std::string>{"DetachAll"}));
  EXPECT_EQ(subscription->stops(), 1);
  EXPECT_EQ(impl_->StopMcuStream("unknown"), -1);
  const std::vector<std::string> events = Events();
  // Counted instead of compared as a whole, since the list also holds the announcement and two
  // subscribe results. One "OK" shows that the refused calls reported no result.
  EXPECT_EQ(std::count(events.begin(), events.end(), "OnMcuStreamUnSubscribeResult(m,0,OK)"), 1);
  EXPECT_EQ(std::count(events.begin(), events.end(), "OnMcuStreamUnSubscribeResult(m,3003,Session ended.)"), 1);
}

// Render modes reach the renderer converted, the colour as its three bytes,
// the mirror from mode 1; the same view attached again is detached first;
// detaching a null view detaches every renderer.
TEST_F(PrivateMixedStreamsTest, ViewsCarryTheirSettingsToTheStream) {
  struct Case {
    int32_t render_mode;
    int32_t renderer_mode;
  };
  // The numbers are not passed on as they stand: 0 becomes 5, 1 becomes 2, 2 becomes 0 and 3
  // becomes 1. A value beyond these, here 7, ends up as 2, like mode 1.
  const Case cases[] = {{0, 5}, {1, 2}, {2, 0}, {3, 1}, {7, 2}};
  Listen();
  auto stream = Announce("m");
  void* const view = reinterpret_cast<void*>(uintptr_t{0x51});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.render_mode);
    stream->clear_calls();
    McuStreamViewConfig config{};
    config.view = view;
    // Split from the high byte down: 0x10, 0x20, 0x30, which the stream logs as 16, 32, 48.
    config.background_color = 0x102030;
    config.render_mode = c.render_mode;
    config.mirror_mode = c.render_mode == 1 ? 1 : 0;
    config.rotation = 90;
    ASSERT_EQ(impl_->SetMcuStreamViewConfig("m", &config), 0);
    std::vector<std::string> expected;
    if (c.render_mode != 0) expected.push_back("Detach(81)");  // attached by the previous row
    const std::string mode = std::to_string(c.renderer_mode);
    // The attach comes first, and mode, rotation and colour then follow for the same view. The
    // mode is sent twice, once within the attach settings and once by itself.
    expected.push_back("Attach(81,mirror=" + std::to_string(config.mirror_mode) + ",mode=" + mode + ")");
    expected.push_back("Mode(81," + mode + ")");
    expected.push_back("Rotation(81,90)");
    expected.push_back("Color(81,16,32,48)");
    EXPECT_EQ(stream->calls(), expected);
    // The earlier attachment is replaced, so attaching one view five times does not make the
    // record's list grow.
    EXPECT_EQ(View("m").views, 1u);
  }
  stream->clear_calls();
  McuStreamViewConfig detach{};
  detach.view = view;
  detach.detach = true;
  EXPECT_EQ(impl_->SetMcuStreamViewConfig("m", &detach), 0);
  EXPECT_EQ(View("m").views, 0u);
  // A null view is accepted only together with detach, where it stands for all renderers. Without
  // detach it is refused, as null_attach shows below.
  detach.view = nullptr;
  EXPECT_EQ(impl_->SetMcuStreamViewConfig("m", &detach), 0);
  EXPECT_EQ(stream->calls(), (std::vector<std::string>{"Detach(81)", "DetachAll"}));

  McuStreamViewConfig null_attach{};
  EXPECT_EQ(impl_->SetMcuStreamViewConfig("m", &null_attach), -1);
  EXPECT_EQ(impl_->SetMcuStreamViewConfig("m", nullptr), -1);
  // `detach` was accepted for "m" a moment ago, so the unknown id alone is the reason for this
  // refusal.
  EXPECT_EQ(impl_->SetMcuStreamViewConfig("unknown", &detach), -1);
  // Still the two calls from the detaching above: none of the refused calls reached the stream.
  EXPECT_EQ(stream->calls().size(), 2u);
}

// What the stream's observer hears becomes listener events tagged with the
// mixed stream's id; mute counts as muted unless exactly "active".
TEST_F(PrivateMixedStreamsTest, ObserverEventsReachTheListener) {
  Listen();
  auto stream = Announce("m");
  ASSERT_EQ(stream->observer_count(), 1u);
  // Held strongly by the test, so the observer stays usable for the direct calls below.
  auto observer = stream->observers()[0];
  Mark();
  // The id passed here is ignored. The events carry "m", the id of the mixed stream the observer
  // was made for.
  observer->OnStreamMuteOrUnmute("other-id", 1, "inactive");
  observer->OnStreamMuteOrUnmute("other-id", 1, "active");
  // The comparison is case-sensitive, so "ACTIVE" counts as muted and the event says 1. Kind 1 is
  // reported as audio and kind 2 as video.
  observer->OnStreamMuteOrUnmute("other-id", 2, "ACTIVE");
  observer->OnStreamMuteOrUnmute("other-id", 3, "inactive");
  observer->OnFirstPacketReceived(1);
  observer->OnFirstPacketReceived(2);
  observer->OnFirstPacketReceived(3);
  observer->OnFirstRtpVideoFrameReceived();
  observer->OnFirstVideoFrameRendered(0x51, 640, 360);
  observer->OnRenderBlockChanged(0x51, true);
  observer->OnVideoLayoutChanged();
  observer->OnStreamUpdated();
  // Twelve calls give eight events. Kind 3, both as a mute and as a first packet, the layout
  // change and the stream update are dropped without a word to the listener.
  EXPECT_EQ(Events(), (std::vector<std::string>{
                          "OnMcuStreamAudioMuted(m,1)", "OnMcuStreamAudioMuted(m,0)", "OnMcuStreamVideoMuted(m,1)",
                          "OnMcuFirstAudioPacketReceived(m,0)", "OnMcuFirstVideoPacketReceived(m,0)",
                          "OnMcuFirstRtpVideoFrameReceived(m,0)", "OnMcuFirstVideoFrameRendered(m,640,360,0x51,0)",
                          "OnMcuRenderBlockChanged(m,0x51,1)"}));
}

TEST_F(PrivateMixedStreamsTest, ActiveInputsNameTheKnownStreamsUsers) {
  Listen();
  auto bob = std::make_shared<FakeRemoteStream>("bob-cam", "pid-bob", "bob");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    remote_streams_.push_back(bob);
  }
  auto stream = Announce("m");
  auto observer = stream->observers()[0];
  Mark();
  // The two events treat an unknown id differently. "nobody" has no stream, so the users event
  // lists bob alone with count 1, while the streams event passes on both ids with count 2.
  observer->OnActiveAudioInputChange({"nobody", "bob-cam"});
  // An empty list is still reported, with null arrays and count 0, which is how the listener
  // learns that nobody is speaking any more.
  observer->OnActiveAudioInputChange({});
  EXPECT_EQ(Events(), (std::vector<std::string>{"OnActiveAudioInputUsers(m,[pid-bob],[bob],1)",
                                                "OnActiveAudioInputStreams(m,[nobody;bob-cam],2)",
                                                "OnActiveAudioInputUsers(m,null,null,0)",
                                                "OnActiveAudioInputStreams(m,null,0)"}));
  // Both calls of one change come in one task.
  Mark();
  // The listener is cleared inside the first call. If the streams event were posted as a task of
  // its own, it would find no listener and be missing below.
  ClearListenerAfter("OnActiveAudioInputUsers");
  observer->OnActiveAudioInputChange({"bob-cam"});
  EXPECT_EQ(Events(), (std::vector<std::string>{"OnActiveAudioInputUsers(m,[pid-bob],[bob],1)",
                                                "OnActiveAudioInputStreams(m,[bob-cam],1)"}));
  // The hook has to go before listening again; otherwise the next users event would clear the
  // listener once more.
  listener_.set_hook(nullptr);
  Listen();

  // Cut at 256 ids.
  Mark();
  // 300 ids go in and the count reported for the streams is 256. The change still produces its two
  // events; the rest of the list is cut off, not sent in a second batch.
  observer->OnActiveAudioInputChange(std::vector<std::string>(300, "x"));
  const std::vector<std::string> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find(",256)"), std::string::npos) << events[1];
}

// An ended stream is erased whatever the listener state; the removal is
// posted only while a listener is set.
TEST_F(PrivateMixedStreamsTest, StreamEndErasesTheRecord) {
  Listen();
  auto first = Announce("first");
  auto second = Announce("second");
  // Taken before the end is raised: erasing the record drops its reference, and these copies keep
  // the observers alive while their own call removes them.
  auto first_observer = first->observers()[0];
  auto second_observer = second->observers()[0];
  first_observer->OnStreamEnded();
  // Checked before any flush, so the record is erased within OnStreamEnded itself and not in a
  // posted task.
  EXPECT_FALSE(View("first").found);
  // Lets the events of "first" arrive before the listener is cleared; a call that is still queued
  // by then would find no listener.
  Flush(*dispatcher_);
  impl_->SetPrivateEventListener(nullptr);
  second_observer->OnStreamEnded();
  EXPECT_FALSE(View("second").found);
  // Set again before the events are read. If the removal of "second" had been queued anyway, it
  // would now be delivered and appear in the list.
  impl_->SetPrivateEventListener(&listener_);
  EXPECT_EQ(Events(), (std::vector<std::string>{"OnMcuStreamAdded(first,1,1)", "OnMcuStreamAdded(second,1,1)",
                                                "OnMcuStreamRemoved(first)"}));
  // The record held the only strong reference of its observer.
  first_observer.reset();
  second_observer.reset();
  EXPECT_EQ(first->observer_count(), 0u);
  EXPECT_EQ(second->observer_count(), 0u);
}

// The speaker watch of a "-vad_logic" stream: each new known source SSRC
// gives the participant and the SSRC in one task; 0, a repeat and an
// unknown SSRC give nothing.
TEST_F(PrivateMixedStreamsTest, SpeakerWatchReportsEachNewSpeaker) {
  Listen();
  // Alice's SSRC is an audio one and bob's a video one, so the watch is shown to find a
  // participant through either list.
  auto alice = std::make_shared<FakeRemoteStream>("alice-mic", "pid-alice", "alice");
  alice->set_ssrcs({1111}, {});
  auto bob = std::make_shared<FakeRemoteStream>("bob-cam", "pid-bob", "bob");
  bob->set_ssrcs({}, {2222});
  impl_->AddUser("alice", "pid-alice", "Alice");
  impl_->AddUser("bob", "pid-bob", "Bob");
  impl_->AddTrack("alice", alice, 1, 1);
  impl_->AddTrack("bob", bob, 1, 2);

  auto plain = Announce("room-common");
  // This id lacks the "-vad_logic" ending, so a successful subscription puts no sink on the
  // stream.
  SubscribeVideo("room-common");
  EXPECT_FALSE(View("room-common").speaker_sink);
  EXPECT_TRUE(plain->sinks().empty());

  auto vad = Announce("room-vad_logic");
  SubscribeVideo("room-vad_logic");
  ASSERT_TRUE(View("room-vad_logic").speaker_sink);
  ASSERT_EQ(vad->sinks().size(), 1u);
  Mark();
  // A raw pointer kept alive by the stream's own list of receivers. It may be used only until the
  // second subscribe below, which takes this sink off.
  zuv::base::FrameCallbackSink::Receiver* receiver = vad->sinks()[0]->receiver().get();
  // Step by step: 0 is ignored, 1111 reports alice, its repeat nothing, 3333 belongs to no track,
  // 2222 reports bob, its repeat nothing. Six frames give two pairs of events.
  for (uint32_t csrc : {0u, 1111u, 1111u, 3333u, 2222u, 2222u}) receiver->OnFrame(FrameWithCsrc({csrc}));
  receiver->OnFrame(FrameWithCsrc({}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"OnVadSpeakerParticipant(pid-alice)", "OnVadSpeakerSsrc(1111)",
                                                "OnVadSpeakerParticipant(pid-bob)", "OnVadSpeakerSsrc(2222)"}));
  // Each pair comes in one task.
  ClearListenerAfter("OnVadSpeakerParticipant");
  Mark();
  // Alice was reported before, but bob spoke in between. The watch compares with the last speaker
  // only, not with all it has seen, so 1111 counts as new again.
  receiver->OnFrame(FrameWithCsrc({1111}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"OnVadSpeakerParticipant(pid-alice)", "OnVadSpeakerSsrc(1111)"}));
  listener_.set_hook(nullptr);
  Listen();

  // A second subscribe gives a fresh sink (its last SSRC 0): the old one
  // left the stream.
  zuv::base::FrameCallbackSink* old_sink = vad->sinks()[0];
  SubscribeVideo("room-vad_logic");
  // One sink, not two: subscribing again without unsubscribing must not leave two watches
  // reporting the same speakers.
  ASSERT_EQ(vad->sinks().size(), 1u);
  EXPECT_NE(vad->sinks()[0], old_sink);
  Mark();
  vad->sinks()[0]->receiver()->OnFrame(FrameWithCsrc({2222}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"OnVadSpeakerParticipant(pid-bob)", "OnVadSpeakerSsrc(2222)"}));

  // Unsubscribing removes the speaker sink from the stream.
  EXPECT_EQ(impl_->UnSubscribeMcuStream("room-vad_logic"), 0);
  EXPECT_TRUE(vad->sinks().empty());
  EXPECT_FALSE(View("room-vad_logic").speaker_sink);
}

// A re-announced id starts over: no subscription, 640 x 480, the old
// speaker sink off the stream.
TEST_F(PrivateMixedStreamsTest, ReannouncementReplacesTheRecord) {
  Listen();
  auto vad = Announce("x-vad_logic");
  // Set after the announcement but before the subscribe, which is when the offered layers are
  // read. With a single layer, quality 2 gets 320x180.
  vad->set_resolutions({{320, 180}});
  SubscribeVideo("x-vad_logic");
  ASSERT_EQ(vad->sinks().size(), 1u);
  ASSERT_EQ(View("x-vad_logic").width, 320);
  // The very same stream object is announced again, so a speaker sink left behind from the old
  // record would still be visible on it.
  impl_->HandleMcuStreamAdded(vad);
  const RecordView v = View("x-vad_logic");
  EXPECT_FALSE(v.subscribed);
  EXPECT_FALSE(v.speaker_sink);
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.height, 480);
  EXPECT_TRUE(vad->sinks().empty());
  // Two observers were added by now. Only the new record's is alive, so events of this stream
  // reach the listener once and not twice.
  EXPECT_EQ(vad->observer_count(), 1u);
}

// A record gone before the subscribe succeeded keeps nothing: the new
// speaker sink leaves the stream again; "OK" is still reported.
TEST_F(PrivateMixedStreamsTest, SuccessAfterTheRecordWentKeepsNothing) {
  Listen();
  auto vad = Announce("y-vad_logic");
  McuStreamSubscribeConfig config{false, 2, 0, 120000};
  ASSERT_EQ(impl_->SubscribeMcuStreamVideo("y-vad_logic", &config), 0);
  auto requests = client_->Take();
  ASSERT_EQ(requests.size(), 1u);
  // The vector returned by observers() lasts until the end of this statement and keeps the
  // observer alive while its call erases the record that owned it.
  vad->observers()[0]->OnStreamEnded();
  requests[0].on_success(std::make_shared<FakeSubscription>("late"));
  EXPECT_TRUE(vad->sinks().empty());
  // The sink is added before the record is looked up again, and taken back once the record turns
  // out to be missing. The log shows both steps, where the empty sink list alone could also mean
  // it was never added.
  EXPECT_EQ(vad->calls(), (std::vector<std::string>{"AddVideoSink", "RemoveVideoSink"}));
  const std::vector<std::string> events = Events();
  EXPECT_EQ(events.back(), "OnMcuStreamSubscribeResult(y-vad_logic,0,OK)");
}

// The leave reset empties the table (speaker sinks off their streams);
// the table holds at most 64 records.
TEST_F(PrivateMixedStreamsTest, LeaveResetEmptiesTheTableWhichIsBounded) {
  Listen();
  std::vector<std::shared_ptr<FakeRemoteStream>> streams;
  // Announces s100 to s169. The first 64, s100 to s163, fill the table, and the last six are
  // turned away; older records are not pushed out to make room.
  for (int i = 0; i < 70; ++i) streams.push_back(Announce("s" + std::to_string(100 + i) + "-vad_logic"));
  EXPECT_EQ(impl_->mixed_streams().size(), MixedStreamTable::kMaxRecords);
  EXPECT_FALSE(View("s169-vad_logic").found);
  // Works because the oldest record survived the overflow. It puts a speaker sink on the stream
  // for the reset to remove.
  SubscribeVideo("s100-vad_logic");
  ASSERT_EQ(streams[0]->sinks().size(), 1u);
  impl_->ResetJoinState();
  EXPECT_EQ(impl_->mixed_streams().size(), 0u);
  EXPECT_TRUE(streams[0]->sinks().empty());
  McuStreamSubscribeConfig config{false, 2, 0, 120000};
  EXPECT_EQ(impl_->SubscribeMcuStreamAudio("s100-vad_logic", &config), -1);
}

// Once the object is gone the observer's events touch nothing.
TEST_F(PrivateMixedStreamsTest, EventsAfterTheObjectWentDoNothing) {
  Listen();
  auto stream = Announce("m");
  // Keep the observer beyond its record.
  std::shared_ptr<zuv::base::StreamObserver> observer = stream->observers()[0];
  // The announcement's event is delivered while the object still exists, so it cannot be mistaken
  // for one raised after the reset.
  Flush(*dispatcher_);
  Mark();
  // Drops the fixture's reference to the interface while the observer is still held. The calls
  // below then exercise four kinds of event, among them the stream end, which would otherwise
  // erase a record.
  impl_.reset();
  observer->OnRenderBlockChanged(1, true);
  observer->OnFirstPacketReceived(1);
  observer->OnStreamEnded();
  observer->OnActiveAudioInputChange({"a"});
  EXPECT_TRUE(Events().empty());
}

// The update asks for the quality's layer of the offered list (nothing
// offered: only the key-frame interval); it needs a subscription.
TEST_F(PrivateMixedStreamsTest, SubscriptionUpdateAsksForTheQualitysLayer) {
  struct Case {
    int quality, key_frame_interval;
    std::vector<VideoResolution> offered;
    uint64_t width, height, interval;
    int32_t level;
  };
  const std::vector<VideoResolution> three = {{1280, 720}, {320, 180}, {640, 360}};
  // The second number is the key-frame interval: -5 is sent as 0, not converted to a huge unsigned
  // value. In the last row nothing is offered, so size and level stay 0 and just the interval of
  // 60 is asked for.
  const Case cases[] = {
      {3, 30, three, 640, 360, 30, 2}, {2, 0, three, 1280, 720, 0, 3}, {4, -5, three, 320, 180, 0, 1},
      {2, 60, {}, 0, 0, 60, 0},
  };
  Listen();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.quality);
    auto stream = Announce("m");
    stream->set_resolutions(c.offered);
    McuSubscribeQuality quality{c.quality, c.key_frame_interval};
    // Holds for every row, not only the first: announcing "m" again replaced the record and with
    // it the subscription of the row before.
    EXPECT_EQ(impl_->UpdateMcuStreamSubscription("m", &quality), -1);  // not subscribed
    // Subscribes at quality 2, so in the rows for 3 and 4 the expected layer can only come from
    // the update.
    auto subscription = SubscribeVideo("m");
    ASSERT_EQ(impl_->UpdateMcuStreamSubscription("m", &quality), 0);
    ASSERT_EQ(subscription->updates().size(), 1u);
    const zuv::conference::SubscriptionUpdateOptions& u = subscription->updates()[0];
    EXPECT_EQ(u.width, c.width);
    EXPECT_EQ(u.height, c.height);
    EXPECT_EQ(u.resolution_level, c.level);
    EXPECT_EQ(u.keyframe_interval, c.interval);
    // Frame rate and bitrate multiplier are not part of the update and keep the value 0.
    EXPECT_EQ(u.frame_rate, 0);
    EXPECT_EQ(u.bitrate_multiplier, 0);
  }
  McuSubscribeQuality quality{2, 0};
  EXPECT_EQ(impl_->UpdateMcuStreamSubscription("unknown", &quality), -1);
  EXPECT_EQ(impl_->UpdateMcuStreamSubscription("m", nullptr), -1);
}

// A sink collecting the sizes it was handed.
class SizeSink : public VideoSink {
 public:
  // Called on the delivering thread. The tests that use this sink deliver from their own thread,
  // so the vector needs no lock.
  void OnFrame(const PrivateVideoFrame* frame) override { widths.push_back(frame->width); }
  int32_t GetVideoFormatPreference() override { return kPrivatePixelI420; }
  std::vector<int32_t> widths;
};

// Integrator sinks of a mixed stream: one proxy per sink on the stream,
// frames reaching it, removal taking it off; snapshots go to the stream.
TEST_F(PrivateMixedStreamsTest, IntegratorSinksAndSnapshotsOfAMixedStream) {
  Listen();
  auto stream = Announce("m");
  SizeSink sink;
  EXPECT_EQ(impl_->AddMcuStreamSink("unknown", &sink), -1);
  EXPECT_EQ(impl_->AddMcuStreamSink("m", nullptr), -1);
  ASSERT_EQ(impl_->AddMcuStreamSink("m", &sink), 0);
  // Adding the same sink again succeeds but changes nothing. With a second proxy the single frame
  // delivered below would be collected twice.
  ASSERT_EQ(impl_->AddMcuStreamSink("m", &sink), 0);
  EXPECT_EQ(stream->sinks().size(), 1u);
  stream->Deliver(FrameWithCsrc({}));
  EXPECT_EQ(sink.widths, (std::vector<int32_t>{2}));
  EXPECT_EQ(impl_->RemoveMcuStreamSink("m", &sink), 0);
  EXPECT_TRUE(stream->sinks().empty());
  stream->Deliver(FrameWithCsrc({}));
  // The size from before the removal is still the only one, so the second delivery did not reach
  // the sink.
  EXPECT_EQ(sink.widths.size(), 1u);
  // Removing a sink that is no longer there still counts as success, so a caller may repeat the
  // removal. An unknown stream or a null sink is refused when adding.
  EXPECT_EQ(impl_->RemoveMcuStreamSink("m", &sink), 0);

  EXPECT_EQ(impl_->SnapshotMcuStream("unknown", SnapshotFormat{kPrivatePixelI420, false}, 1), -1);
  EXPECT_EQ(impl_->SnapshotMcuStream("m", SnapshotFormat{kPrivatePixelI420, false}, 1), 0);
  EXPECT_EQ(stream->snapshots(), 1);

  // The leave reset takes the sinks off with the record.
  ASSERT_EQ(impl_->AddMcuStreamSink("m", &sink), 0);
  impl_->ResetJoinState();
  EXPECT_TRUE(stream->sinks().empty());
}

// A sink that adds itself again and asks for a snapshot from inside every
// frame, while another thread resets the table, removes and re-announces
// the stream: each pass ends (what leaves the table is destroyed after its
// lock, so the destroyer never holds it while waiting for a delivery).
TEST_F(PrivateMixedStreamsTest, SinkCallingBackFromItsFramesNeverDeadlocks) {
  Listen();
  // Created here and not by Announce(), because the churning thread has to announce this same
  // object again and again while frames are being delivered through it.
  auto stream = std::make_shared<FakeRemoteStream>("m", "mcu", "");
  class CallingSink : public VideoSink {
   public:
    CallingSink(RtcPrivateInterfaceImpl* impl) : impl_(impl) {}
    void OnFrame(const PrivateVideoFrame*) override {
      // The result is ignored on purpose: depending on what the other thread just did, the stream
      // may or may not have a record at this moment.
      impl_->AddMcuStreamSink("m", this);
      impl_->SnapshotMcuStream("m", SnapshotFormat{kPrivatePixelI420, false}, 7);
      ++frames;
    }
    int32_t GetVideoFormatPreference() override { return kPrivatePixelI420; }
    // Counted on the delivering thread and read by the test's thread, hence atomic.
    std::atomic<int> frames{0};

   private:
    RtcPrivateInterfaceImpl* const impl_;
  } sink(impl_.get());
  impl_->HandleMcuStreamAdded(stream);
  ASSERT_EQ(impl_->AddMcuStreamSink("m", &sink), 0);

  std::atomic<bool> stop{false};
  auto delivering = std::async(std::launch::async, [&] {
    // One frame is built and delivered over and over, so the loop adds a single entry to the
    // process-wide source table.
    const webrtc::VideoFrame frame = FrameWithCsrc({});
    while (!stop) stream->Deliver(frame);
  });
  auto churning = std::async(std::launch::async, [&] {
    // Odd passes reset the whole table and even passes remove just this stream, so both ways of
    // destroying a record run against a delivery in progress. Each pass then puts stream and sink
    // back for the next one.
    for (int i = 0; i < 300; ++i) {
      if (i % 2)
        impl_->ResetJoinState();
      else
        impl_->HandleMcuStreamRemoved("m");
      impl_->HandleMcuStreamAdded(stream);
      impl_->AddMcuStreamSink("m", &sink);
      std::this_thread::yield();
    }
  });
  const bool ended = churning.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  // Set before the assertions, because a failed one returns at once, and the future of std::async
  // waits for its thread when it is destroyed. The delivering loop must have been told to end by
  // then.
  stop = true;
  ASSERT_TRUE(ended) << "deadlocked";
  ASSERT_EQ(delivering.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "deadlocked";
  // Without these two checks the test would also pass if no frame had ever reached the sink and
  // called back.
  EXPECT_GT(sink.frames, 0);
  EXPECT_GT(stream->snapshots(), 0);
  // The sink lives on this function's stack while impl_ outlives it, so the record holding its
  // proxy has to go before the function returns.
  impl_->ResetJoinState();
  EXPECT_TRUE(stream->sinks().empty());
}

// Bad input of the mixed-stream operations: null records refused with -1
// and a line naming the operation; null or unknown ids find nothing; the
// stream is asked nothing.
TEST_F(PrivateMixedStreamsTest, BadInputIsRefused) {
  Listen();
  auto stream = Announce("m");
  stream->clear_calls();
  struct Case {
    const char* name;
    std::function<int32_t(RtcPrivateInterfaceImpl&)> run;
    // True for a missing config, quality or sink, which is logged as a null argument. A null or
    // empty id is only refused, with no line expected.
    bool logged;
  };
  McuStreamSubscribeConfig config{false, 2, 0, 120000};
  McuStreamViewConfig view{};
  // A usable view, so that the row with the null id can fail for no reason but the id.
  view.view = reinterpret_cast<void*>(uintptr_t{9});
  McuSubscribeQuality quality{2, 0};
  // In the rows with a log line the name is compared too: it must be the operation exactly as the
  // line spells it. In the others it only labels a failure.
  const Case cases[] = {
      {"SubscribeMcuStreamAudio", [](auto& i) { return i.SubscribeMcuStreamAudio("m", nullptr); }, true},
      {"SubscribeMcuStreamVideo", [](auto& i) { return i.SubscribeMcuStreamVideo("m", nullptr); }, true},
      {"SetMcuStreamViewConfig", [](auto& i) { return i.SetMcuStreamViewConfig("m", nullptr); }, true},
      {"UpdateMcuStreamSubscription", [](auto& i) { return i.UpdateMcuStreamSubscription("m", nullptr); }, true},
      {"AddMcuStreamSink", [](auto& i) { return i.AddMcuStreamSink("m", nullptr); }, true},
      {"null id", [&](auto& i) { return i.SubscribeMcuStreamVideo(nullptr, &config); }, false},
      {"empty id", [&](auto& i) { return i.SubscribeMcuStreamAudio("", &config); }, false},
      {"null id view", [&](auto& i) { return i.SetMcuStreamViewConfig(nullptr, &view); }, false},
      {"null id update", [&](auto& i) { return i.UpdateMcuStreamSubscription(nullptr, &quality); }, false},
      {"null id stop", [](auto& i) { return i.StopMcuStream(nullptr); }, false},
      {"null id unsubscribe", [](auto& i) { return i.UnSubscribeMcuStream(nullptr); }, false},
      {"null id snapshot", [](auto& i) { return i.SnapshotMcuStream(nullptr, SnapshotFormat{1, false}, 1); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so the count below covers this one call.
    vela::testing::LineRecorder lines;
    EXPECT_EQ(c.run(*impl_), -1);
    if (c.logged) {
      EXPECT_EQ(lines.Count(std::string(c.name) + ": null argument"), 1u);
    }
  }
  EXPECT_TRUE(stream->calls().empty());
  EXPECT_TRUE(client_->Take().empty());
  EXPECT_EQ(stream->snapshots(), 0);
  // Two rows call the audio subscription, one with a null config and one with an empty id. Both
  // are refused before playout is started.
  EXPECT_EQ(playout_starts_, 0);
}

}  // namespace
}  // namespace vela::rtc::priv
