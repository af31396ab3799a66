// The stream objects: events reach each live observer once, in raising
// order, on the application-observer queue; gone observers are skipped;
// media streams are attached, replaced and released with exactly one
// reference held; the remote stream's record and the local stream's values
// come back as they were set.
#include "sdk/base/streams/stream_impl.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/remote_mixed_stream_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/location.h"
#include "pc/audio_track.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/streams/render/render_stand_ins.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

// A media stream that counts the references taken on it and tells whether
// the last release ran on the SDK thread. Owned by the test.
class CountedStream : public webrtc::MediaStreamInterface {
 public:
  // The count starts at 0, so the first scoped_refptr made around the object brings it to 1. An
  // empty audio list stands for a media stream without audio, which the HasAudio cases rely on.
  explicit CountedStream(std::string id, webrtc::AudioTrackVector audio = {})
      : id_(std::move(id)), audio_(std::move(audio)) {}

  void AddRef() const override { ++refs_; }
  // Reaching 0 frees nothing: the object lives on the test's stack, so a test can still read the
  // count after the last release. The thread flag is written before the decrement, so whoever
  // reads a count of 0 also finds the flag already set by that release. Each release overwrites
  // it, so it speaks for the latest one only.
  rtc::RefCountReleaseStatus Release() const override {
    released_on_sdk_thread_ = SdkThread::IsCurrent();
    return --refs_ == 0 ? rtc::RefCountReleaseStatus::kDroppedLastRef
                        : rtc::RefCountReleaseStatus::kOtherRefsRemained;
  }
  std::string id() const override { return id_; }
  webrtc::AudioTrackVector GetAudioTracks() override { return audio_; }
  webrtc::VideoTrackVector GetVideoTracks() override { return {}; }
  // Lookups by id find nothing, even for a track that GetAudioTracks returns. Code under test has
  // to go through the track lists to see the tracks of this stream.
  rtc::scoped_refptr<webrtc::AudioTrackInterface> FindAudioTrack(const std::string&) override { return nullptr; }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> FindVideoTrack(const std::string&) override { return nullptr; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}

  int refs() const { return refs_; }
  bool released_on_sdk_thread() const { return released_on_sdk_thread_; }

 private:
  const std::string id_;
  const webrtc::AudioTrackVector audio_;
  // Mutable because the interface declares AddRef and Release const; atomic because the test
  // thread and the SDK thread both take and drop references.
  mutable std::atomic<int> refs_{0};
  mutable std::atomic<bool> released_on_sdk_thread_{false};
};


// A video track that only keeps its enabled state.
class SwitchVideoTrack : public webrtc::VideoTrackInterface {
 public:
  explicit SwitchVideoTrack(std::string id) : id_(std::move(id)) {}
  void AddOrUpdateSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*, const rtc::VideoSinkWants&) override {}
  void RemoveSink(rtc::VideoSinkInterface<webrtc::VideoFrame>*) override {}
  webrtc::VideoTrackSourceInterface* GetSource() const override { return nullptr; }
  std::string kind() const override { return kVideoKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  // Reports true even when the value stays the same, and tells no one, since RegisterObserver
  // keeps nothing. The enabled state is therefore the only trace a call leaves.
  bool set_enabled(bool enable) override {
    enabled_ = enable;
    return true;
  }
  TrackState state() const override { return kLive; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}

 private:
  const std::string id_;
  // Starts enabled, which the track test counts on: its first case disables video only and expects
  // audio to be on still. Atomic because the setter runs on the SDK thread while the test reads
  // from its own.
  std::atomic<bool> enabled_{true};
};

// An audio track that only keeps its enabled state.
class SwitchAudioTrack : public webrtc::AudioTrackInterface {
 public:
  explicit SwitchAudioTrack(std::string id) : id_(std::move(id)) {}
  void AddSink(webrtc::AudioTrackSinkInterface*) override {}
  void RemoveSink(webrtc::AudioTrackSinkInterface*) override {}
  webrtc::AudioSourceInterface* GetSource() const override { return nullptr; }
  std::string kind() const override { return kAudioKind; }
  std::string id() const override { return id_; }
  bool enabled() const override { return enabled_; }
  bool set_enabled(bool enable) override {
    enabled_ = enable;
    return true;
  }
  TrackState state() const override { return kLive; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}

 private:
  const std::string id_;
  std::atomic<bool> enabled_{true};
};

// A media stream with the given tracks.
class TrackStream : public webrtc::MediaStreamInterface {
 public:
  // Has no AddRef or Release of its own and so can't be instantiated directly;
  // rtc::make_ref_counted supplies them. Unlike CountedStream it is owned by its references and
  // goes with the last one.
  TrackStream(webrtc::AudioTrackVector audio, webrtc::VideoTrackVector video)
      : audio_(std::move(audio)), video_(std::move(video)) {}
  std::string id() const override { return "tracks"; }
  webrtc::AudioTrackVector GetAudioTracks() override { return audio_; }
  webrtc::VideoTrackVector GetVideoTracks() override { return video_; }
  rtc::scoped_refptr<webrtc::AudioTrackInterface> FindAudioTrack(const std::string&) override { return nullptr; }
  rtc::scoped_refptr<webrtc::VideoTrackInterface> FindVideoTrack(const std::string&) override { return nullptr; }
  void RegisterObserver(webrtc::ObserverInterface*) override {}
  void UnregisterObserver(webrtc::ObserverInterface*) override {}

 private:
  const webrtc::AudioTrackVector audio_;
  const webrtc::VideoTrackVector video_;
};

// What observers heard, in arrival order, as "<observer> <event>".
class EventLog {
 public:
  // Runs on the thread that delivers the callback, so the IsCurrent check tells where the observer
  // was called, not where the event was raised. The lock is needed because the test thread reads
  // the same members.
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (SdkThread::IsCurrent()) off_queue_ = true;
    lines_.push_back(std::move(line));
  }
  // Hands over the lines and leaves an empty list, so a second call returns only what arrived in
  // between. It doesn't wait for anything: drain the application queue first, or events still
  // waiting there will be missing.
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(lines_, {});
  }
  bool any_on_sdk_thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return off_queue_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  // Once true it stays true; Take leaves it alone. One callback on the SDK thread is enough to
  // fail the check at the end of a test.
  bool off_queue_ = false;
};

// Turns each callback into one line of text that carries the observer's name and the arguments, so
// comparing a single list checks who was called, with what, and in which order. The log is held by
// raw pointer and must outlive the observer.
class RecordingObserver : public StreamObserver {
 public:
  RecordingObserver(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnStreamEnded() override { Add("ended"); }
  void OnStreamUpdated() override { Add("updated"); }
  void OnStreamMuteOrUnmute(std::string stream_id, int32_t kind, std::string status) override {
    Add("mute " + stream_id + " " + std::to_string(kind) + " " + status);
  }
  void OnStreamEncVideoResolutionChange(std::string stream_id, int32_t width, int32_t height) override {
    Add("resolution " + stream_id + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnFirstPacketSent(int32_t kind) override { Add("sent " + std::to_string(kind)); }
  void OnFirstPacketReceived(int32_t kind) override { Add("received " + std::to_string(kind)); }
  void OnFirstRtpVideoFrameReceived() override { Add("video frame"); }
  void OnStreamSourceMirrorChanged(bool mirror) override { Add(std::string("mirror ") + (mirror ? "1" : "0")); }
  void OnVideoLayoutChanged() override { Add("layout"); }
  // Each id is put after a space, so {"s1", "s2"} gives "inputs s1 s2" and an empty list gives
  // just "inputs" with no trailing space. The expected lists in the tests depend on that exact
  // form.
  void OnActiveAudioInputChange(std::vector<std::string> ids) override {
    std::string line = "inputs";
    for (const std::string& id : ids) line += " " + id;
    Add(line);
  }

 private:
  void Add(const std::string& event) { log_->Add(name_ + " " + event); }
  EventLog* log_;
  const std::string name_;
};

// Each test gets a freshly started SDK thread and an empty log. Streams are locals of the test
// body, so they are gone before TearDown stops the thread.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::Init(); }
  void TearDown() override { SdkThread::Uninit(); }

  // Blocks until the function has run on the SDK thread. That is why callers may capture locals by
  // reference and read what the function wrote as soon as this returns.
  static void OnSdk(std::function<void()> f) { SdkThread::Invoke(RTC_FROM_HERE, [&] { f(); }); }
  // Returns once every task posted to the application queue so far has run.
  static void DrainAppQueue() {
    std::promise<void> done;
    SdkThread::Post2App("DrainAppQueue", [&done] { done.set_value(); });
    // Relies on the application queue running its tasks in posting order: when this one runs, the
    // earlier ones are done. The limit of five seconds turns a stuck queue into a failure instead
    // of a hang. ASSERT leaves only this helper, so the calling test carries on after such a
    // failure.
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }

  EventLog log_;
};

// ---- Observers and events ----------------------------------------------------------

TEST_F(StreamTest, EachEventReachesEveryLiveObserverOnceInRaisingOrder) {
  auto core = std::make_shared<StreamBase>("s1");
  auto a = std::make_shared<RecordingObserver>(&log_, "A");
  auto b = std::make_shared<RecordingObserver>(&log_, "B");
  auto gone = std::make_shared<RecordingObserver>(&log_, "gone");
  std::weak_ptr<StreamObserver> gone_weak = gone;
  gone.reset();
  core->AddObserver(a);
  core->AddObserver(gone_weak);  // kept, never called
  core->AddObserver(b);
  core->AddObserver(a);  // held once

  // One row pairs a trigger with the text the observers should log for it. To cover a new event,
  // add a row; the expected list is built from the table.
  struct Case {
    std::function<void(StreamBase&)> raise;
    std::string event;
  };
  const Case cases[] = {
      {[](StreamBase& s) { s.TriggerOnStreamFirstPacketReceived(1); }, "received 1"},
      {[](StreamBase& s) { s.TriggerOnStreamFirstPacketReceived(2); }, "received 2"},
      {[](StreamBase& s) { s.TriggerOnStreamFirstPacketSent(2); }, "sent 2"},
      {[](StreamBase& s) { s.TriggerOnStreamFirstVideoFrameReceived(); }, "video frame"},
      {[](StreamBase& s) { s.TriggerOnStreamEncVideoResolutionChange("s1", 640, 360); }, "resolution s1 640x360"},
      {[](StreamBase& s) { s.TriggerOnStreamMuteOrUnmute("s1", 2, "inactive"); }, "mute s1 2 inactive"},
      {[](StreamBase& s) { s.TriggerOnStreamUpdated(); }, "updated"},
      {[](StreamBase& s) { s.TriggerOnStreamEnded(); }, "ended"},
  };
  std::vector<std::string> expected;
  // Raised on the SDK thread because the triggers abort elsewhere. For each event both observers
  // are expected, in the order they were added, before the next event: "A received 1", "B received
  // 1", "A received 2" and so on, sixteen lines for the eight rows. The second AddObserver(a) must
  // not add lines, and the expired observer must not break the sequence.
  OnSdk([&] {
    for (const Case& c : cases) {
      c.raise(*core);
      expected.push_back("A " + c.event);
      expected.push_back("B " + c.event);
    }
  });
  DrainAppQueue();
  EXPECT_EQ(log_.Take(), expected);
  EXPECT_FALSE(log_.any_on_sdk_thread());
  EXPECT_TRUE(core->ended());
}

TEST_F(StreamTest, ObserverGoneBeforeDeliveryIsSkippedOthersAreCalled) {
  auto core = std::make_shared<StreamBase>("s1");
  auto a = std::make_shared<RecordingObserver>(&log_, "A");
  auto b = std::make_shared<RecordingObserver>(&log_, "B");
  core->AddObserver(a);
  core->AddObserver(b);

  // Hold the queue so that the events wait while A goes.
  std::promise<void> release;
  // Shared so that the blocking task can hold its own copy of the future. The application queue
  // stands still until release is set, and that has to happen before DrainAppQueue, whose own task
  // waits behind this one.
  std::shared_future<void> released = release.get_future().share();
  SdkThread::Post2App("Hold", [released] { released.wait(); });
  OnSdk([&] {
    core->TriggerOnStreamFirstPacketReceived(1);
    core->TriggerOnStreamFirstPacketSent(1);
  });
  // Drops the last strong reference while both events are already queued. The core and its waiting
  // tasks must hold A weakly: a strong reference in either would keep it alive, and "A received 1"
  // would show up in the log.
  a.reset();
  release.set_value();
  DrainAppQueue();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"B received 1", "B sent 1"}));
}

TEST_F(StreamTest, RemovedObserverHearsNothingMoreAndUnknownRemovalsChangeNothing) {
  auto core = std::make_shared<StreamBase>("s1");
  auto a = std::make_shared<RecordingObserver>(&log_, "A");
  auto b = std::make_shared<RecordingObserver>(&log_, "B");
  auto never_added = std::make_shared<RecordingObserver>(&log_, "C");
  core->AddObserver(a);
  core->AddObserver(b);
  // Removing a stranger comes first, while A and B are both listed, so a removal that took out the
  // wrong entry would show: B must still hear the update afterwards.
  core->RemoveObserver(never_added);
  core->RemoveObserver(a);
  OnSdk([&] { core->TriggerOnStreamUpdated(); });
  DrainAppQueue();
  EXPECT_EQ(log_.Take(), std::vector<std::string>{"B updated"});
}

TEST_F(StreamTest, EventsWithoutObserversPostNothingAndEndedStillSets) {
  auto core = std::make_shared<StreamBase>("s1");
  OnSdk([&] {
    // The ended state is set by the trigger itself, not by a delivery, so it holds even though
    // there is nobody to deliver to.
    core->TriggerOnStreamEnded();
    core->TriggerOnStreamFirstPacketReceived(1);
  });
  DrainAppQueue();
  EXPECT_TRUE(log_.Take().empty());
  EXPECT_TRUE(core->ended());
}

TEST_F(StreamTest, StreamObjectsForwardEventsToTheirCore) {
  // Declared before the streams because it isn't freed by its count: it has to outlive each stream
  // that holds a reference to it.
  CountedStream media("ms-local");
  auto local = LocalStreamImpl::Create({}, rtc::scoped_refptr<webrtc::MediaStreamInterface>(&media), {1, 1}, nullptr,
                                       nullptr);
  auto remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 3, nullptr, nullptr);
  ASSERT_TRUE(local && remote);
  auto a = std::make_shared<RecordingObserver>(&log_, "A");
  // One observer on two streams. Events of both cores go through the same application queue, so
  // the single log shows them in the order they were raised across the two streams.
  local->AddObserver(a);
  remote->AddObserver(a);
  OnSdk([&] {
    // Through the faces the channels and RTP observers hold.
    std::shared_ptr<Stream> as_local = local;
    std::shared_ptr<Stream> as_remote = remote;
    as_local->TriggerOnStreamFirstPacketSent(2);
    as_remote->TriggerOnStreamFirstVideoFrameReceived();
    as_local->TriggerOnStreamEncVideoResolutionChange(local->Id(), 1280, 720);
    remote->TriggerOnStreamMuteOrUnmute("r1", 1, "active");
    remote->TriggerOnStreamEnded();
  });
  DrainAppQueue();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"A sent 2", "A video frame", "A resolution ms-local 1280x720",
                                                    "A mute r1 1 active", "A ended"}));
  EXPECT_TRUE(remote->core()->ended());
  // Dropped inside a blocking call on the SDK thread, so the local stream has let go of the media
  // stream before that object leaves the test's stack.
  OnSdk([&] {
    local.reset();
    remote.reset();
  });
}

TEST_F(StreamTest, TriggerOffTheSdkThreadIsFatal) {
  // The threadsafe style starts the test binary anew for the child process instead of only
  // forking. A plain fork would copy just the calling thread, and this process also runs the SDK
  // thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto core = std::make_shared<StreamBase>("s1");
  // The pattern is matched against what the dying process writes to stderr. The parentheses are
  // escaped twice, once for the C++ string and once for the regular expression.
  EXPECT_DEATH(core->TriggerOnStreamFirstPacketReceived(1), "sdk_thread::IsCurrent\\(\\)");
}

// ---- Media stream attachment ---------------------------------------------------------

TEST_F(StreamTest, AttachReplacesDetachesAndHoldsOneReference) {
  // Created before the streams so that the counts below start from zero and take in each attach
  // and detach line of this test.
  LogCapture logs;
  CountedStream first("ms1"), second("ms2");
  rtc::scoped_refptr<webrtc::MediaStreamInterface> first_ref(&first), second_ref(&second);
  auto remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 1, 0, nullptr, nullptr);
  ASSERT_TRUE(remote);
  EXPECT_EQ(remote->MediaStream(), nullptr);

  OnSdk([&] {
    remote->AttachMediaStream(first_ref);
    remote->AttachMediaStream(first_ref);  // the caller keeps its own reference
  });
  // Attaching the stream that is already attached still counts as a replacement: the first call
  // logs an attach, the second a detach and another attach, which makes two and one. The reference
  // count must come out of that unchanged.
  EXPECT_EQ(logs.Count("attach media stream:"), 2u);
  EXPECT_EQ(logs.Count("detach media stream:"), 1u);
  EXPECT_EQ(first.refs(), 2);  // ours and the core's
  EXPECT_EQ(remote->MediaStream().get(), &first);
  EXPECT_TRUE(remote->core()->is_screen_share_remote());  // source kind 1
  EXPECT_FALSE(remote->core()->is_local_capture());

  OnSdk([&] {
    remote->AttachMediaStream(second_ref);
    remote->AttachMediaStream(nullptr);  // ignored
  });
  // Only the test's own reference is left on the first stream. The null attach neither detached
  // the second stream nor logged a detach, so the detach count rises by just one, from 1 to 2.
  EXPECT_EQ(first.refs(), 1);
  EXPECT_EQ(second.refs(), 2);
  EXPECT_EQ(remote->MediaStream().get(), &second);
  EXPECT_EQ(logs.Count("detach media stream:"), 2u);

  // Dropped on this thread: the core, and with it the media stream, goes on
  // the SDK thread.
  second_ref = nullptr;
  remote.reset();
  OnSdk([] {});
  EXPECT_EQ(second.refs(), 0);
  // The flag belongs to the latest release. The test gave up its own reference before dropping the
  // remote stream, so what is checked here is the release made by the core.
  EXPECT_TRUE(second.released_on_sdk_thread());
}

TEST_F(StreamTest, AttachOffTheSdkThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  CountedStream media("ms1");
  auto remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(remote);
  EXPECT_DEATH(remote->AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>(&media)),
               "sdk_thread::IsCurrent\\(\\)");
}

TEST_F(StreamTest, RemoteStreamAroundAMediaStreamTakesItsIdAndTracks) {
  // Whether the stream has audio is taken from the track list of the media stream, not from a
  // default. A remote stream made from an id instead claims both audio and video until told
  // otherwise.
  struct Case {
    webrtc::AudioTrackVector audio;
    bool has_audio;
  };
  const Case cases[] = {
      {{webrtc::AudioTrack::Create("a1", nullptr)}, true},
      {{}, false},
  };
  for (const Case& c : cases) {
    CountedStream media("ms-remote", c.audio);
    auto remote = RemoteStreamImpl::Create(rtc::scoped_refptr<webrtc::MediaStreamInterface>(&media), 0, nullptr,
                                           nullptr);
    ASSERT_TRUE(remote);
    EXPECT_EQ(remote->Id(), "ms-remote");
    EXPECT_EQ(remote->HasAudio(), c.has_audio);
    EXPECT_FALSE(remote->HasVideo());
    EXPECT_EQ(remote->MediaStream().get(), &media);
    // The temporary reference passed to Create is gone by now, so the one left is the core's.
    // Dropping the stream must bring the count to 0 before the blocking call returns.
    EXPECT_EQ(media.refs(), 1);
    OnSdk([&] { remote.reset(); });
    EXPECT_EQ(media.refs(), 0);
  }
  // Without a media stream there is no id or track list to take over, so Create gives back an
  // empty pointer even though the SDK thread is running.
  EXPECT_FALSE(RemoteStreamImpl::Create(nullptr, 0, nullptr, nullptr));
}

// ---- Records ---------------------------------------------------------------------------

TEST_F(StreamTest, NewCoreHasUnsetSourcesNoIdNoAttributes) {
  StreamBase core;
  // 5 is what both source kinds read before anything sets them. A remote stream made from an id
  // starts with the same pair, since its source kind is a separate value.
  EXPECT_EQ(core.Source(), StreamSourceInfo(5, 5));
  EXPECT_EQ(core.Id(), "");
  EXPECT_TRUE(core.Attributes().empty());
  EXPECT_EQ(core.MediaStream(), nullptr);
  EXPECT_FALSE(core.ended());
}

TEST_F(StreamTest, RemoteStreamRecordRoundTrips) {
  // Each list gets a value, so a field lost on the way into or out of the record makes the
  // whole-struct comparison below fail.
  SubscribableMediaOptions options;
  options.audio_codecs = {{1, 2, 48000}};
  options.resolutions = {{1280, 720}, {640, 360}};
  options.frame_rates = {15, 30};
  options.bitrate_multipliers = {0.5, 1.25};
  options.keyframe_intervals = {100};
  PublishedMediaSettings settings;
  settings.resolution = {1280, 720};
  settings.frame_rate = 24.9;
  auto remote = RemoteStreamImpl::Create("r1", "owner-1", options, settings, 1, 7, nullptr, nullptr);
  ASSERT_TRUE(remote);

  EXPECT_EQ(remote->Id(), "r1");
  EXPECT_EQ(remote->OwnerId(), "owner-1");
  EXPECT_EQ(remote->SourceKind(), 1);
  EXPECT_EQ(remote->CreationVersion(), 7);
  EXPECT_EQ(remote->Capabilities(), options);
  EXPECT_EQ(remote->Settings(), settings);
  EXPECT_TRUE(remote->HasAudio());  // until the client says otherwise
  EXPECT_TRUE(remote->HasVideo());
  EXPECT_EQ(remote->Source(), StreamSourceInfo(5, 5));

  // The initial capabilities keep the video part as announced.
  SubscribableMediaOptions announced_video = options;
  announced_video.audio_codecs.clear();
  remote->SetCapabilities({});
  EXPECT_EQ(remote->Capabilities(), SubscribableMediaOptions{});
  // Replacing the capabilities with an empty set must not reach the initial ones. They still hold
  // both resolutions, the frame rates, the multipliers and the keyframe interval, and lack only
  // the audio codecs, which are left out from the start.
  EXPECT_EQ(remote->InitialVideoCapabilities(), announced_video);

  remote->SetUserId("bob");
  remote->SetAttributes({{"mirror", "1"}});
  remote->SetAudioSourceInfo(1);
  remote->SetVideoSourceInfo(2);
  remote->SetHasAudio(false);
  remote->SetTrackStatus(kTrackAudio, "inactive");
  remote->SetTrackStatus(kTrackVideo, "active");
  // A kind that is neither audio nor video must change nothing. It comes after the two valid calls
  // so that a stray write would replace "inactive" or "active" and be seen below.
  remote->SetTrackStatus(3, "ignored");
  EXPECT_FALSE(remote->HasAudioSsrc(11));
  remote->SetSsrcs({11, 12}, {21});
  EXPECT_EQ(remote->UserId(), "bob");
  EXPECT_EQ(remote->Attributes(), (StreamAttributes{{"mirror", "1"}}));
  EXPECT_EQ(remote->Source(), StreamSourceInfo(1, 2));
  EXPECT_FALSE(remote->HasAudio());
  EXPECT_EQ(remote->AudioStatus(), "inactive");
  EXPECT_EQ(remote->VideoStatus(), "active");
  EXPECT_EQ(remote->AudioSsrcs(), (std::vector<uint32_t>{11, 12}));
  EXPECT_EQ(remote->VideoSsrcs(), std::vector<uint32_t>{21});
  EXPECT_TRUE(remote->HasAudioSsrc(12));
  // 21 is known, but as a video SSRC. The audio lookup must search the audio list alone.
  EXPECT_FALSE(remote->HasAudioSsrc(21));
  EXPECT_TRUE(remote->HasVideoSsrc(21));
  // The channels' face and the client's record read the same core.
  EXPECT_EQ(StreamCoreOf(std::shared_ptr<RemoteStream>(remote)), remote->core());
  // Reached through the plain Stream face, the core shows the attributes that were set through the
  // remote stream, so there is one record and not a copy per face.
  EXPECT_EQ(StreamCoreOf(std::shared_ptr<Stream>(remote))->Attributes(), remote->Attributes());
}

TEST_F(StreamTest, LocalStreamKeepsItsMediaStreamIdSourcesAndValues) {
  CountedStream media("ms-local");
  CustomizedStreamParameters parameters;
  parameters.video_enabled = true;
  parameters.width = 320;
  parameters.height = 240;
  parameters.fps = 15;
  // The pair is audio source first, video source second. They differ here so that swapped values
  // would be noticed.
  auto local = LocalStreamImpl::Create(parameters, rtc::scoped_refptr<webrtc::MediaStreamInterface>(&media), {1, 2},
                                       nullptr, nullptr);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Id(), "ms-local");
  EXPECT_EQ(local->Source(), StreamSourceInfo(1, 2));
  EXPECT_EQ(local->MediaStream().get(), &media);
  EXPECT_FALSE(local->core()->is_local_capture());

  const auto kept = local->LocalCustomizedParameters();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->width, 320);
  EXPECT_EQ(kept->height, 240);
  EXPECT_EQ(kept->fps, 15);
  parameters.width = 1;  // a copy was kept
  // The caller's struct now says 1. Still reading 320 proves that later changes by the caller
  // don't reach the stream.
  EXPECT_EQ(local->LocalCustomizedParameters()->width, 320);
  // Created from customized parameters, so the desktop set stays empty. Callers have to test the
  // result before they use it.
  EXPECT_FALSE(local->LocalDesktopParameters());

  EXPECT_FALSE(local->IsAudioAutoMix());
  local->EnableAudioAutoMix(true);
  EXPECT_TRUE(local->IsAudioAutoMix());
  local->SetDegradationPreference(2);
  EXPECT_EQ(local->DegradationPreference(), 2);
  local->SetAttributes({{"annotation", "1"}, {"k", "v"}});
  EXPECT_EQ(local->Attributes(), (StreamAttributes{{"annotation", "1"}, {"k", "v"}}));
  EXPECT_EQ(StreamCoreOf(std::shared_ptr<Stream>(local)), local->core());

  OnSdk([&] { local.reset(); });
  EXPECT_EQ(media.refs(), 0);
  EXPECT_FALSE(LocalStreamImpl::Create(parameters, nullptr, {1, 1}, nullptr, nullptr));
}

TEST_F(StreamTest, CoreOfAForeignStreamIsEmpty) {
  // Implements Stream directly and carries no StreamBase. StreamCoreOf must answer null for it, as
  // it does for an empty pointer, so its callers need to check the result.
  class Foreign : public Stream {
   public:
    std::string Id() const override { return "f"; }
    StreamSourceInfo Source() const override { return {1, 1}; }
    rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  };
  EXPECT_EQ(StreamCoreOf(std::shared_ptr<Stream>(std::make_shared<Foreign>())), nullptr);
  EXPECT_EQ(StreamCoreOf(std::shared_ptr<Stream>()), nullptr);
}


// ---- Stream events of other kinds ---------------------------------------------------------

TEST_F(StreamTest, StreamEventReachesEachObserverWithItsOwnCopyAndPrunesGoneOnes) {
  auto core = std::make_shared<StreamBase>("s1");
  auto a = std::make_shared<RecordingObserver>(&log_, "A");
  auto b = std::make_shared<RecordingObserver>(&log_, "B");
  auto gone = std::make_shared<RecordingObserver>(&log_, "gone");
  core->AddObserver(a);
  core->AddObserver(gone);
  core->AddObserver(b);
  gone.reset();
  size_t listed_before = 0, listed_after = 0;
  // Each task gets its own copy of the function and of what it holds: the
  // first observer's task consumes its list, the second still has it.
  auto ids = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"x", "y"});
  OnSdk([&] {
    // Still 3 although one observer is already dead: expiry alone doesn't shorten the list. It is
    // raising events that removes the dead entry, which is why the count taken at the end of this
    // block is 2.
    listed_before = core->Observers().size();
    core->TriggerStreamEvent(nullptr);  // ignored
    core->TriggerStreamEvent([list = std::vector<std::string>{"x", "y"}](
                                 const std::weak_ptr<StreamObserver>& weak) mutable {
      // The function is handed a weak pointer and has to lock it itself, skipping an observer that
      // went away. The exchange empties the captured list, so if the observers shared one function
      // object, B would log "B inputs" without x and y.
      if (auto o = weak.lock()) o->OnActiveAudioInputChange(std::exchange(list, {}));
    });
    core->TriggerOnStreamSourceMirrorChanged(true);
    listed_after = core->Observers().size();
  });
  DrainAppQueue();
  EXPECT_EQ(listed_before, 3u);
  EXPECT_EQ(listed_after, 2u);  // the gone observer was pruned
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"A inputs x y", "B inputs x y", "A mirror 1", "B mirror 1"}));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(core->TriggerStreamEvent([](const std::weak_ptr<StreamObserver>&) {}),
               "sdk_thread::IsCurrent\\(\\)");
}

TEST_F(StreamTest, MixedStreamEventsAndRecordAsARemoteStream) {
  SubscribableMediaOptions options;
  options.resolutions = {{640, 480}};
  options.highest_resolution_level = 2;
  // No source kind is passed: a mixed stream reports 3 by itself. The number 4 is the creation
  // version, read back below through the other face.
  auto mixed = RemoteMixedStreamImpl::Create("m1", "mcu", "common", options, {}, 4, nullptr, nullptr);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->View(), "common");
  EXPECT_EQ(mixed->SourceKind(), 3);
  // Through the conference client's face and the remote stream face alike.
  std::shared_ptr<zuv::conference::RemoteMixedStream> face = mixed;
  std::shared_ptr<RemoteStream> remote = mixed;
  face->SetUserId("mcu-user");
  EXPECT_EQ(remote->UserId(), "mcu-user");
  EXPECT_EQ(remote->Capabilities(), options);
  EXPECT_EQ(face->CreationVersion(), 4);
  EXPECT_EQ(StreamCoreOf(remote), mixed->core());
  auto empty_view = RemoteMixedStreamImpl::Create("m2", "mcu", "", {}, {}, 0, nullptr, nullptr);
  ASSERT_TRUE(empty_view);
  EXPECT_EQ(empty_view->View(), "");

  auto a = std::make_shared<RecordingObserver>(&log_, "A");
  auto b = std::make_shared<RecordingObserver>(&log_, "B");
  remote->AddObserver(a);
  remote->AddObserver(b);
  OnSdk([&] {
    std::vector<std::string> inputs = {"s1", "s2"};
    // The list is cleared right after the call, before the application queue needs to have run.
    // The events must therefore carry their own copy, or the observers would log "inputs" with no
    // ids.
    face->OnActiveAudioInputChange(inputs);
    inputs.clear();  // the caller's list may change at once
    face->OnVideoLayoutChanged();
    face->OnActiveAudioInputChange({});
    // Removed after the raise but alive at delivery: still hears it.
    remote->RemoveObserver(b);
  });
  DrainAppQueue();
  EXPECT_EQ(log_.Take(), (std::vector<std::string>{"A inputs s1 s2", "B inputs s1 s2", "A layout", "B layout",
                                                    "A inputs", "B inputs"}));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(face->OnVideoLayoutChanged(), "sdk_thread::IsCurrent\\(\\)");
  // The first three pointers share one stream, so it goes only with the last of them. Dropping
  // them together on the SDK thread settles where that happens.
  OnSdk([&] {
    face.reset();
    remote.reset();
    mixed.reset();
    empty_view.reset();
  });
}

// ---- Track enabling -------------------------------------------------------------------------

TEST_F(StreamTest, TrackEnablingSwitchesEveryTrackOfOneKindAndTellsNobody) {
  auto audio = rtc::make_ref_counted<SwitchAudioTrack>("a1");
  auto video1 = rtc::make_ref_counted<SwitchVideoTrack>("v1");
  auto video2 = rtc::make_ref_counted<SwitchVideoTrack>("v2");
  // Two video tracks and one audio track: switching one kind must reach both video tracks and
  // leave the other kind alone.
  auto media = rtc::make_ref_counted<TrackStream>(webrtc::AudioTrackVector{audio},
                                                  webrtc::VideoTrackVector{video1, video2});
  auto remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(remote);
  OnSdk([&] { remote->AttachMediaStream(media); });
  auto a = std::make_shared<RecordingObserver>(&log_, "A");
  remote->AddObserver(a);
  // The two flags are the states expected after the call. They build on the rows before, starting
  // from both on: disabling video gives on/off, disabling audio off/off, enabling video off/on,
  // enabling audio on/on. Reordering rows changes what each should expect.
  struct Case {
    std::function<void(Stream&)> call;
    bool audio, video;
  };
  // Called on this thread: each runs through the SDK thread before it returns.
  const Case cases[] = {
      {[](Stream& s) { s.DisableVideo(); }, true, false},
      {[](Stream& s) { s.DisableVideo(); }, true, false},  // twice: no counting
      {[](Stream& s) { s.DisableAudio(); }, false, false},
      {[](Stream& s) { s.EnableVideo(); }, false, true},
      {[](Stream& s) { s.EnableAudio(); }, true, true},
  };
  for (const Case& c : cases) {
    c.call(*remote);
    EXPECT_EQ(audio->enabled(), c.audio);
    EXPECT_EQ(video1->enabled(), c.video);
    EXPECT_EQ(video2->enabled(), c.video);
  }
  // An event would be delivered through the application queue, so an empty log means something
  // only after that queue has run.
  DrainAppQueue();
  EXPECT_TRUE(log_.Take().empty());

  // No media stream: the setter's line and nothing else.
  LogCapture logs;
  auto bare = RemoteStreamImpl::Create("r2", "owner", {}, {}, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(bare);
  bare->EnableAudio();
  EXPECT_EQ(logs.Count("StreamBase::SetAudioTracksEnabled, enabled:1"), 1u);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EnableAudio and its siblings may be called from this thread because they go through the SDK
  // thread. The setter on the core makes no such hop and insists on being there already.
  EXPECT_DEATH(remote->core()->SetVideoTracksEnabled(false), "sdk_thread::IsCurrent\\(\\)");
  OnSdk([&] {
    remote.reset();
    bare.reset();
  });
}

TEST_F(StreamTest, RemoteStreamTrackIdsLabelsAndSsrcGroupsRoundTrip) {
  auto remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(remote);
  std::shared_ptr<RemoteStream> face = remote;
  // Made from default options, where the highest resolution level is -1 and not 0. Code that reads
  // the level must allow for the negative value.
  EXPECT_EQ(face->Capabilities().highest_resolution_level, -1);
  face->SetAudioTrackId("at");
  face->SetVideoTrackId("vt");
  face->SetMsid("ms");
  face->SetAudioTrackLabel("r1-at");
  face->SetVideoTrackLabel("r1-vt");
  // The video list has two groups and the audio list one, so mixed-up lists or a lost second group
  // would fail the comparison.
  const std::vector<StreamSsrcGroup> audio_groups = {{1, 2, 3}}, video_groups = {{4, 5, 6}, {7, 8, 9}};
  face->SetSsrcGroups(audio_groups, video_groups);
  EXPECT_EQ(face->AudioTrackId(), "at");
  EXPECT_EQ(face->VideoTrackId(), "vt");
  EXPECT_EQ(face->Msid(), "ms");
  EXPECT_EQ(face->AudioTrackLabel(), "r1-at");
  EXPECT_EQ(face->VideoTrackLabel(), "r1-vt");
  EXPECT_EQ(face->AudioSsrcGroups(), audio_groups);
  EXPECT_EQ(face->VideoSsrcGroups(), video_groups);
  OnSdk([&] {
    face.reset();
    remote.reset();
  });
}


// ---- Lifetime ---------------------------------------------------------------------------------

// A core with a renderer and a sink on its track is dropped on an
// application thread, on an engine thread while the SDK thread waits in a
// call to that thread, and after the SDK thread stopped: nothing stays on
// the track, no frame reaches the renderer afterwards, and nothing waits
// for ever.
TEST(StreamLifetimeTest, DestructionOnAnyThreadLeavesNothingOnTheTrack) {
  // The cases differ in what the destructor can count on: a free SDK thread, an SDK thread blocked
  // on the very thread that destroys, and no SDK thread at all. Each runs with the async render
  // API off and on, six rounds in all.
  enum class Where { kApplicationThread, kEngineThreadDuringSdkCall, kAfterSdkThreadStopped };
  for (bool async : {false, true})
  for (Where where : {Where::kApplicationThread, Where::kEngineThreadDuringSdkCall, Where::kAfterSdkThreadStopped}) {
    SCOPED_TRACE(std::string("enableAsyncRenderApi ") + (async ? "on" : "off") + ", case " +
                 std::to_string(static_cast<int>(where)));
    SdkThread::Init();
    auto config = vela::media::CreateNewMvxConfig();
    // Set before the stream is created with this configuration, so that both attachments below
    // already go the chosen way.
    config->WithLock([async](vela::media::MvxConfig& c) { c.video_render_api_config_.enableAsyncRenderApi = async; });
    auto track = testing::FakeVideoTrack::Create("v1");
    auto media = testing::FakeMediaStream::Create("ms", {track});
    auto remote = RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 0, nullptr, std::make_shared<ConfigHolder>(config));
    ASSERT_TRUE(remote);
    SdkThread::Invoke(RTC_FROM_HERE, [&] { remote->AttachMediaStream(media); });
    testing::RecordingRenderTarget renderer;
    FrameCallbackSink sink;
    std::atomic<int> sink_frames{0};
    sink.SetCallback([&](const VideoFrame&) { ++sink_frames; });
    remote->AttachVideoRenderer(&renderer);
    remote->AddVideoSink(&sink);
    // With the async render API both attachments are posted work of the SDK
    // thread: wait for them rather than for one pass of its queue.
    for (int i = 0; i < 400 && track->sink_count() < 2u; ++i) {
      SdkThread::Invoke(RTC_FROM_HERE, [] {});
      // At most 400 rounds of 5 ms, so about two seconds of waiting before the assertion below
      // reports that the sinks never arrived.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GE(track->sink_count(), 2u);
    // Shows that renderer and sink really receive frames. Without this, silence after the
    // destruction would prove nothing. The counts are read right after the call, so delivery has
    // to be finished when Deliver returns.
    track->Deliver(testing::FlatFrame(8, 8, 10));
    ASSERT_EQ(renderer.count(), 1);
    ASSERT_EQ(sink_frames, 1);

    std::unique_ptr<rtc::MessageThread> engine = rtc::MessageThread::Create();
    engine->Start();
    if (where == Where::kApplicationThread) {
      // Joining makes sure the reset has returned before the checks. Nothing is drained in this
      // case, so the sinks must be off the track by the time the destruction is over.
      std::thread([&] { remote.reset(); }).join();
    } else if (where == Where::kEngineThreadDuringSdkCall) {
      // The SDK thread waits for the engine thread, which drops the stream.
      SdkThread::Invoke(RTC_FROM_HERE, [&] { engine->Invoke<void>(RTC_FROM_HERE, [&] { remote.reset(); }); });
      // No renderer is called from here on, even before the posted removal.
      track->Deliver(testing::FlatFrame(8, 8, 20));
      // Still the 1 from the first frame. The sink's count isn't checked at this point, because
      // its removal may still be waiting in the SDK thread's queue.
      EXPECT_EQ(renderer.count(), 1);
      // The removal was posted: an Invoke would overtake it (the thread takes
      // synchronous calls before posted tasks), a task posted after it runs
      // after it.
      std::promise<void> drained;
      SdkThread::Post(RTC_FROM_HERE, [&drained] { drained.set_value(); });
      drained.get_future().wait();
    } else {
      // With the thread gone, a task posted to it would not run and a blocking call could not be
      // served. The cleanup has to be complete when reset returns on this thread.
      SdkThread::Uninit();
      remote.reset();
    }
    EXPECT_EQ(track->sink_count(), 0u);
    EXPECT_EQ(track->unknown_removals(), 0);
    // Compared with a snapshot and not with 1: in the engine thread case the second frame may or
    // may not have reached the sink before its removal.
    const int sink_frames_before = sink_frames;
    const int rendered_before = renderer.count();
    track->Deliver(testing::FlatFrame(8, 8, 30));
    EXPECT_EQ(renderer.count(), rendered_before);
    EXPECT_EQ(sink_frames, sink_frames_before);
    engine->Stop();
    // In the last case the SDK thread was stopped earlier, so this is a second Uninit in a row and
    // the round depends on it being harmless.
    SdkThread::Uninit();
  }
}

// ---- Without the SDK thread ----------------------------------------------------------------

TEST(StreamNoSdkThreadTest, NothingIsMadeNorRegistered) {
  // SdkThread::Init has deliberately not been called yet. The three factories below must return
  // empty pointers instead of a stream that has no thread to live on.
  CountedStream media("ms1");
  EXPECT_FALSE(RemoteStreamImpl::Create("r1", "owner", {}, {}, 0, 0, nullptr, nullptr));
  EXPECT_FALSE(RemoteStreamImpl::Create(rtc::scoped_refptr<webrtc::MediaStreamInterface>(&media), 0, nullptr,
                                        nullptr));
  EXPECT_FALSE(LocalStreamImpl::Create({}, rtc::scoped_refptr<webrtc::MediaStreamInterface>(&media), {1, 1},
                                       nullptr, nullptr));
  // The refused calls must give back the references they were handed, or the count would stay
  // above 0.
  EXPECT_EQ(media.refs(), 0);

  // Registration needs the SDK thread: an observer added without it hears
  // nothing once the thread runs.
  EventLog log;
  auto core = std::make_shared<StreamBase>("s1");
  auto a = std::make_shared<RecordingObserver>(&log, "A");
  // The core itself can be made without the thread, but this registration is dropped, not kept for
  // later. The observer is alive when the update is raised, so the empty log at the end can't be
  // put down to an expired pointer.
  core->AddObserver(a);
  SdkThread::Init();
  SdkThread::Invoke(RTC_FROM_HERE, [&] { core->TriggerOnStreamUpdated(); });
  std::promise<void> done;
  SdkThread::Post2App("Drain", [&done] { done.set_value(); });
  done.get_future().wait();
  SdkThread::Uninit();
  EXPECT_TRUE(log.Take().empty());
}

}  // namespace
}  // namespace zuv::base
