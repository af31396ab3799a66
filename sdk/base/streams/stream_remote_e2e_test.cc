// Remote streams end to end, through the conference client against the
// loopback conference fixture and its media server: A publishes the counter
// camera and a tone, B subscribes. The subscribed stream gets its media
// stream from the channel and feeds an application sink; track enabling on
// either side blacks out or silences what B gets, and back; the stream's
// events reach two observers in order; a stream destroyed on an application
// thread or on an engine thread while the SDK thread waits for it leaves
// nothing on the live track; repeated
// subscriptions keep threads and descriptors at their baseline; after the
// server lost the subscription's connection and B subscribed again, the
// renderers and sinks follow the new media stream once re-attached.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/base/streams/video_render_target.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/peer_connection/conference_client_media_test_util.h"
#include "sdk/conference/protector/publication.h"
#include "sdk/conference/protector/subscription.h"
#include "testing/signal_fixture/conference_fixture.h"
#include "testing/streams/render/render_stand_ins.h"

namespace zuv::conference::media_test {
namespace {

using zuv::signal::test::ConferenceFixture;

constexpr char kChannel[] = "streams-room";
constexpr int kEstablishMs = 20000;

// Application sink: decodes the counter of every frame it gets.
class CounterSink {
 public:
  CounterSink() {
    sink_.SetCallback([this](const zuv::base::VideoFrame& frame) {
      std::optional<int> counter;
      if (frame.data && frame.format == zuv::base::VideoFrame::kFormatI420 && frame.width > 0 && frame.height > 0) {
        auto buffer = webrtc::I420Buffer::Copy(
            static_cast<int>(frame.width), static_cast<int>(frame.height), frame.data + frame.y_offset,
            static_cast<int>(frame.y_stride), frame.data + frame.u_offset, static_cast<int>(frame.u_stride),
            frame.data + frame.v_offset, static_cast<int>(frame.v_stride));
        counter = vela::media::SyntheticVideoSource::DecodeCounter(*buffer);
      }
      watch_.Record(counter, static_cast<int>(frame.width), static_cast<int>(frame.height));
    });
  }
  zuv::base::FrameCallbackSink* sink() { return &sink_; }
  vela::media_server::CounterWatch::Figures figures() const { return watch_.figures(); }

 private:
  vela::media_server::CounterWatch watch_;
  zuv::base::FrameCallbackSink sink_;
};

// A renderer that counts its frames and any frame it gets once it was
// declared freed.
class CountingRenderer : public zuv::base::VideoRenderTarget {
 public:
  void RenderBuffer(std::unique_ptr<zuv::base::VideoRenderBuffer> buffer) override {
    ++frames_;
    if (freed_) ++after_free_;
  }
  int32_t BufferType(const webrtc::VideoFrame&) override { return zuv::base::kVideoRenderBufferI420; }
  int frames() const { return frames_; }
  int after_free() const { return after_free_; }
  void MarkFreed() { freed_ = true; }

 private:
  std::atomic<int> frames_{0};
  std::atomic<int> after_free_{0};
  std::atomic<bool> freed_{false};
};

// Records every event as "<name> <event>" in one shared list.
class NamedObserver : public zuv::base::StreamObserver {
 public:
  NamedObserver(std::string name, std::shared_ptr<std::vector<std::string>> log, std::shared_ptr<std::mutex> mutex)
      : name_(std::move(name)), log_(std::move(log)), mutex_(std::move(mutex)) {}
  void OnStreamEnded() override { Add("ended"); }
  void OnStreamMuteOrUnmute(std::string id, int32_t kind, std::string status) override {
    Add("mute " + id + " " + std::to_string(kind) + " " + status);
  }
  void OnStreamEncVideoResolutionChange(std::string id, int32_t width, int32_t height) override {
    Add("resolution " + id + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  void OnFirstPacketSent(int32_t kind) override { Add("sent " + std::to_string(kind)); }
  void OnFirstPacketReceived(int32_t kind) override { Add("received " + std::to_string(kind)); }
  void OnFirstRtpVideoFrameReceived() override { Add("first frame"); }
  void OnVideoLayoutChanged() override { Add("layout"); }
  void OnActiveAudioInputChange(std::vector<std::string> ids) override {
    std::string line = "inputs";
    for (const auto& id : ids) line += " " + id;
    // Each observer owns its list: emptying it here leaves the others'.
    ids.clear();
    Add(line);
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(*mutex_);
    log_->push_back(name_ + " " + event);
  }
  const std::string name_;
  const std::shared_ptr<std::vector<std::string>> log_;
  const std::shared_ptr<std::mutex> mutex_;
};

class EventLog {
 public:
  std::shared_ptr<NamedObserver> Make(const std::string& name) {
    return std::make_shared<NamedObserver>(name, lines_, mutex_);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(*mutex_);
    return *lines_;
  }
  bool WaitFor(const std::string& line, int timeout_ms = 10000) const {
    return Eventually([&] { return Count(line) > 0; }, timeout_ms);
  }
  int Count(const std::string& line) const {
    const auto lines = Lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
  }
  // Lines that contain `part`, in order.
  std::vector<std::string> With(const std::string& part) const {
    std::vector<std::string> found;
    for (const auto& l : Lines())
      if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
  }

 private:
  std::shared_ptr<std::vector<std::string>> lines_ = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mutex_ = std::make_shared<std::mutex>();
};

int CountEntries(const char* dir) {
  int n = 0;
  if (DIR* d = opendir(dir)) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class RemoteStreamE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    fixture_ = StartMediaFixture(&why);
    if (!fixture_) GTEST_SKIP() << why;
    sdk_started_ = true;
    ASSERT_GT(fixture_->port(), 0) << "the fixture or its media server did not start";
    a_ = MakeParticipant("alice", 660);
    b_ = MakeParticipant("bob", 440);
    ASSERT_TRUE(a_ && b_);
  }

  void TearDown() override {
    remote_.reset();
    publication_.reset();
    subscription_.reset();
    local_.reset();
    for (auto* p : {&b_, &a_}) {
      if (*p) (*p)->Destroy();
      p->reset();
    }
    fixture_.reset();
    if (sdk_started_) SdkThread::Uninit();
  }

  std::unique_ptr<Participant> MakeParticipant(const std::string& user, int tone_hz) {
    auto p = std::make_unique<Participant>(Participant::Options{tone_hz, true, false});
    EXPECT_TRUE(p->ok()) << user;
    if (!p->ok()) return nullptr;
    // The channels watch for the first packets and frames.
    p->config()->WithLock(
        [](vela::media::MvxConfig& m) { m.arc_rtc_video_config_.enableFirstPacketObserver = true; });
    std::string failure;
    EXPECT_TRUE(p->Join(fixture_->Token(kChannel, user), &failure)) << user << ": " << failure;
    return p;
  }

  // A publishes (its local stream's observers added first); B learns of the
  // stream.
  void Publish(const std::vector<std::shared_ptr<zuv::base::StreamObserver>>& local_observers = {}) {
    local_ = a_->MakeCameraStream();
    ASSERT_TRUE(local_);
    for (const auto& o : local_observers) local_->AddObserver(o);
    auto publish = Outcome<std::shared_ptr<ConferencePublication>>::Make();
    a_->client().Publish(local_, publish->OnSuccess(), publish->OnFailure());
    ASSERT_TRUE(publish->Wait(kEstablishMs)) << "no publish outcome";
    ASSERT_EQ(publish->successes(), 1) << publish->Describe();
    publication_ = *publish->value();
    session_ = publication_->SessionId();
    remote_ = b_->observer()->WaitStream(session_, 10000);
    ASSERT_TRUE(remote_) << "B never heard of " << session_;
  }

  void Subscribe() {
    auto subscribe = Outcome<std::shared_ptr<ConferenceSubscription>>::Make();
    b_->client().Subscribe(remote_, subscribe->OnSuccess(), subscribe->OnFailure());
    ASSERT_TRUE(subscribe->Wait(kEstablishMs)) << "no subscribe outcome";
    ASSERT_EQ(subscribe->successes(), 1) << subscribe->Describe();
    subscription_ = *subscribe->value();
    ASSERT_TRUE(subscription_);
  }

  void Unsubscribe() {
    auto out = Outcome<void>::Make();
    subscription_->Stop(out->OnSuccess(), out->OnFailure());
    EXPECT_TRUE(out->Wait(10000)) << "no unsubscribe outcome";
    subscription_.reset();
  }

  bool Control(TrackKind kind, bool pause) {
    auto out = Outcome<void>::Make();
    if (pause) publication_->Mute(kind, out->OnSuccess(), out->OnFailure());
    else publication_->Unmute(kind, out->OnSuccess(), out->OnFailure());
    return out->Wait(10000) && out->successes() == 1;
  }

  // A stream of B's own around the received media stream (the second
  // creation form), made on the SDK thread.
  std::shared_ptr<zuv::base::RemoteStreamImpl> AroundReceived() {
    auto media = remote_ ? remote_->MediaStream() : nullptr;
    if (!media) return nullptr;
    return zuv::base::RemoteStreamImpl::Create(media, 0, b_->factory(),
                                               std::make_shared<zuv::base::ConfigHolder>(b_->config()));
  }

  bool sdk_started_ = false;
  std::unique_ptr<ConferenceFixture> fixture_;
  std::unique_ptr<Participant> a_;
  std::unique_ptr<Participant> b_;
  std::shared_ptr<zuv::base::LocalStreamImpl> local_;
  std::shared_ptr<ConferencePublication> publication_;
  std::shared_ptr<ConferenceSubscription> subscription_;
  std::shared_ptr<RemoteStream> remote_;
  std::string session_;
};

// The subscribed stream carries media to an application sink; enabling
// tracks on either side blacks out or silences B, and back; no observer
// hears of it.
TEST_F(RemoteStreamE2eTest, SubscribedStreamFeedsSinksAndTrackEnablingReachesTheFarEnd) {
  ASSERT_NO_FATAL_FAILURE(Publish());
  EventLog events;
  auto watcher = events.Make("B");
  remote_->AddObserver(watcher);
  EXPECT_EQ(remote_->MediaStream(), nullptr) << "no media before the subscription";
  ASSERT_NO_FATAL_FAILURE(Subscribe());
  ASSERT_TRUE(remote_->MediaStream()) << "the channel attached no media stream";
  ASSERT_TRUE(b_->Watch(remote_));

  CounterSink sink;
  remote_->AddVideoSink(sink.sink());
  const int from = sink.figures().readable;
  ASSERT_TRUE(Eventually([&] { return sink.figures().readable >= from + 15; }, 10000))
      << "the application sink decodes no counters";
  EXPECT_EQ(sink.figures().out_of_order, 0);

  // The second form around the received media stream: has-audio and
  // has-video follow its tracks.
  auto around = AroundReceived();
  ASSERT_TRUE(around);
  EXPECT_TRUE(around->HasAudio());
  EXPECT_TRUE(around->HasVideo());
  EXPECT_EQ(around->Id(), remote_->MediaStream()->id());
  SdkThread::Invoke(RTC_FROM_HERE, [&] { around.reset(); });

  const std::vector<std::string> before = events.Lines();
  struct Row {
    const char* name;
    bool publisher;
    bool video;
  };
  const Row rows[] = {
      {"publisher video", true, true},
      {"publisher audio", true, false},
      {"subscriber video", false, true},
      {"subscriber audio", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    zuv::base::Stream& stream = row.publisher ? static_cast<zuv::base::Stream&>(*local_) : *remote_;
    if (row.video) {
      stream.DisableVideo();
      // Frames still arrive, but black: no counter is readable.
      Sleep(1500);
      const auto off = b_->video().figures();
      Sleep(1500);
      const auto later = b_->video().figures();
      EXPECT_GT(later.frames, off.frames + 5) << "frames stopped instead of turning black";
      EXPECT_EQ(later.readable, off.readable) << "content still arrives";
      stream.EnableVideo();
      EXPECT_TRUE(b_->CountersRise(10)) << "no content after EnableVideo";
    } else {
      EXPECT_TRUE(Eventually([&] { return b_->factory()->PlayoutLevel() > 0.05; }, 5000));
      stream.DisableAudio();
      EXPECT_TRUE(Eventually([&] { return b_->factory()->PlayoutLevel() < 0.01; }, 5000))
          << "B still plays " << b_->factory()->PlayoutLevel();
      stream.EnableAudio();
      EXPECT_TRUE(Eventually([&] { return b_->factory()->PlayoutLevel() > 0.05; }, 5000))
          << "B plays nothing after EnableAudio";
    }
  }
  Sleep(200);
  EXPECT_EQ(events.Lines(), before) << "track enabling told an observer";
  remote_->RemoveVideoSink(sink.sink());
}

// Two observers on each side: first packets and frames from the channels,
// the fixture's mute, the encoder's new resolution and the stream's end, in
// raising order; an observer gone meanwhile is skipped.
TEST_F(RemoteStreamE2eTest, EventsReachTwoObserversInOrder) {
  EventLog events;
  auto la = events.Make("LA"), lb = events.Make("LB");
  ASSERT_NO_FATAL_FAILURE(Publish({la, lb}));
  auto a = events.Make("A"), b = events.Make("B"), gone = events.Make("gone");
  remote_->AddObserver(a);
  remote_->AddObserver(gone);
  remote_->AddObserver(b);
  gone.reset();
  ASSERT_NO_FATAL_FAILURE(Subscribe());

  for (const char* e : {"received 1", "received 2", "first frame"}) {
    EXPECT_TRUE(events.WaitFor(std::string("B ") + e)) << e;
    EXPECT_EQ(events.Count(std::string("A ") + e), 1) << e;
  }
  for (const char* e : {"sent 1", "sent 2"}) {
    EXPECT_TRUE(events.WaitFor(std::string("LB ") + e)) << e;
    EXPECT_EQ(events.Count(std::string("LA ") + e), 1) << e;
  }

  // The publisher's pause reaches B's observers as the fixture's mute.
  ASSERT_TRUE(Control(TrackKind::kVideo, true));
  const std::string mute = "mute " + session_ + " 2 inactive";
  ASSERT_TRUE(events.WaitFor("B " + mute));
  ASSERT_TRUE(Control(TrackKind::kVideo, false));
  ASSERT_TRUE(events.WaitFor("B mute " + session_ + " 2 active"));
  EXPECT_EQ(events.With("mute"), (std::vector<std::string>{"A " + mute, "B " + mute,
                                                            "A mute " + session_ + " 2 active",
                                                            "B mute " + session_ + " 2 active"}));

  // The encoder's resolution, as the server reports it for the publication.
  SdkThread::Invoke(RTC_FROM_HERE, [&] { a_->client().OnVideoEncodeResolutionChange(session_, 640, 360); });
  const std::string resolution = "resolution " + local_->Id() + " 640x360";
  EXPECT_TRUE(events.WaitFor("LB " + resolution));
  EXPECT_EQ(events.With("resolution"), (std::vector<std::string>{"LA " + resolution, "LB " + resolution}));

  // Removal: the renderers are detached before the stream ends.
  CountingRenderer renderer;
  remote_->AttachVideoRenderer(&renderer);
  ASSERT_TRUE(Eventually([&] { return renderer.frames() > 5; }, 5000)) << "the renderer gets no frames";
  std::atomic<int> frames_at_end{-1};
  struct EndProbe : zuv::base::StreamObserver {
    CountingRenderer* renderer;
    std::atomic<int>* at_end;
    void OnStreamEnded() override { *at_end = renderer->frames(); }
  };
  auto probe = std::make_shared<EndProbe>();
  probe->renderer = &renderer;
  probe->at_end = &frames_at_end;
  remote_->AddObserver(probe);
  ASSERT_TRUE(fixture_->RemoveStream(session_));
  ASSERT_TRUE(events.WaitFor("B ended"));
  ASSERT_TRUE(Eventually([&] { return frames_at_end >= 0; }, 5000));
  // The publisher still sends, but nothing reaches the detached renderer.
  Sleep(1000);
  EXPECT_EQ(renderer.frames(), frames_at_end.load());
  EXPECT_EQ(events.With("ended"), (std::vector<std::string>{"A ended", "B ended"}));
  EXPECT_EQ(events.With("gone").size(), 0u);
}


// A mixed stream announced by the server: its layout and active-input
// updates reach each of its observers, each with its own list.
TEST_F(RemoteStreamE2eTest, MixedStreamEventsReachEachObserver) {
  const std::string pid = fixture_->WaitJoined("alice");
  ASSERT_FALSE(pid.empty());
  const std::string id = fixture_->AddStream(
      kChannel, pid, "mix-1",
      R"({"id":"mix-1","type":"mixed","info":{"label":"common"},"media":{"audio":{"format":{"codec":"opus"}}}})");
  ASSERT_EQ(id, "mix-1");
  auto* client = dynamic_cast<ConferenceClientImpl*>(&b_->client());
  ASSERT_TRUE(client);
  std::shared_ptr<RemoteMixedStream> mixed;
  ASSERT_TRUE(Eventually(
      [&] {
        SdkThread::Invoke(RTC_FROM_HERE, [&] {
          mixed = std::dynamic_pointer_cast<RemoteMixedStream>(client->conference_info()->FindRemoteStream("mix-1"));
        });
        return mixed != nullptr;
      },
      10000))
      << "B never heard of the mixed stream";
  ASSERT_TRUE(mixed) << "the default mixed stream is the SDK's";
  EXPECT_EQ(mixed->View(), "common");
  EventLog events;
  auto a = events.Make("A"), b = events.Make("B");
  mixed->AddObserver(a);
  mixed->AddObserver(b);
  ASSERT_TRUE(fixture_->UpdateStream("mix-1", "video.layout", "{}"));
  ASSERT_TRUE(fixture_->UpdateStream("mix-1", "activeInput", R"("s-7")"));
  ASSERT_TRUE(events.WaitFor("B inputs s-7"));
  EXPECT_EQ(events.Lines(), (std::vector<std::string>{"A layout", "B layout", "A inputs s-7", "B inputs s-7"}));
}

// Streams destroyed on an application thread, and on an engine thread while
// the SDK thread waits in a proxy call to that thread: no deadlock, and a
// renderer freed right after gets no call. (Destruction after the SDK thread
// stopped is covered in sdk_streams_test: the clients here need that thread
// until they go.)
TEST_F(RemoteStreamE2eTest, DestructionOnAnyThreadLeavesNothingOnTheLiveTrack) {
  ASSERT_NO_FATAL_FAILURE(Publish());
  ASSERT_NO_FATAL_FAILURE(Subscribe());
  ASSERT_TRUE(b_->Watch(remote_));
  ASSERT_TRUE(b_->CountersRise(10));

  enum class Where { kApplicationThread, kEngineThreadDuringProxyCall };
  for (Where where : {Where::kApplicationThread, Where::kEngineThreadDuringProxyCall}) {
    SCOPED_TRACE(static_cast<int>(where));
    auto stream = AroundReceived();
    ASSERT_TRUE(stream);
    auto renderer = std::make_unique<CountingRenderer>();
    auto sink = std::make_unique<CounterSink>();
    stream->AttachVideoRenderer(renderer.get());
    stream->AddVideoSink(sink->sink());
    ASSERT_TRUE(Eventually([&] { return renderer->frames() > 3 && sink->figures().frames > 3; }, 5000));

    if (where == Where::kApplicationThread) {
      std::thread([&] { stream.reset(); }).join();
    } else {
      rtc::MessageThread* engine = b_->factory()->signaling_thread();
      SdkThread::Invoke(RTC_FROM_HERE, [&] {
        engine->Invoke<void>(RTC_FROM_HERE, [&] { stream.reset(); });
      });
      // The removal posted to the SDK thread has run once this returns.
      SdkThread::Invoke(RTC_FROM_HERE, [] {});
    }
    // From here on any call to the renderer or the sink would reach a freed
    // object; the live track keeps delivering to B's own watch meanwhile.
    renderer->MarkFreed();
    const int sink_frames = sink->figures().frames;
    EXPECT_TRUE(b_->CountersRise(10)) << "the live track stopped";
    EXPECT_EQ(renderer->after_free(), 0) << "a renderer was left on the track";
    EXPECT_EQ(sink->figures().frames, sink_frames) << "a sink was left on the track";
    renderer.reset();
    sink.reset();
    EXPECT_TRUE(b_->CountersRise(5));
    EXPECT_GT(sink_frames, 0);
  }
}

// Twenty subscribe / destroy cycles: threads and descriptors stay at the
// level of the first cycle.
TEST_F(RemoteStreamE2eTest, RepeatedSubscriptionsKeepThreadsAndDescriptors) {
  ASSERT_NO_FATAL_FAILURE(Publish());
  int threads = 0, fds = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    ASSERT_NO_FATAL_FAILURE(Subscribe());
    auto stream = AroundReceived();
    ASSERT_TRUE(stream);
    CountingRenderer renderer;
    stream->AttachVideoRenderer(&renderer);
    ASSERT_TRUE(Eventually([&] { return renderer.frames() > 0; }, 10000)) << cycle;
    std::thread([&] { stream.reset(); }).join();
    Unsubscribe();
    if (cycle == 1) {
      Sleep(300);
      threads = CountEntries("/proc/self/task");
      fds = CountEntries("/proc/self/fd");
    }
  }
  Sleep(300);
  EXPECT_LE(CountEntries("/proc/self/task"), threads + 2);
  EXPECT_LE(CountEntries("/proc/self/fd"), fds + 4);
}

// The media server loses B's subscription connection (its session stays, B
// is told nothing) and B subscribes the same remote stream again: the new
// channel attaches a new media stream to it. Nothing in the client moves
// the renderers and sinks; the application re-attaches them, and from then
// on the new track feeds them and the old one holds none of them. One row
// per enableAsyncRenderApi.
class RemoteReAttachE2eTest : public RemoteStreamE2eTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RemoteReAttachE2eTest, ReAttachAfterTheSubscribedMediaStreamWasReplacedFollowsTheNewTrack) {
  const bool async = GetParam();
  // Read when B's stream object is made, i.e. when B hears of the stream.
  b_->config()->WithLock(
      [async](vela::media::MvxConfig& m) { m.video_render_api_config_.enableAsyncRenderApi = async; });
  ASSERT_NO_FATAL_FAILURE(Publish());
  auto impl = std::dynamic_pointer_cast<zuv::base::RemoteStreamImpl>(remote_);
  ASSERT_TRUE(impl);
  const std::shared_ptr<zuv::base::StreamBase> core = impl->core();
  ASSERT_EQ(core->async_render_api(), async);
  ASSERT_NO_FATAL_FAILURE(Subscribe());

  zuv::base::testing::RecordingRenderTarget renderer;
  CounterSink sink;
  remote_->AttachVideoRenderer(&renderer);
  remote_->AddVideoSink(sink.sink());
  ASSERT_TRUE(Eventually([&] { return renderer.count() > 5 && sink.figures().readable > 5; }, 10000))
      << "renderer " << renderer.count() << ", sink " << sink.figures().readable;
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> old_stream = remote_->MediaStream();
  ASSERT_TRUE(old_stream);
  ASSERT_FALSE(old_stream->GetVideoTracks().empty());
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> old_track = old_stream->GetVideoTracks()[0];

  // The server side of the subscription goes; the renderer starves.
  ASSERT_TRUE(fixture_->MediaCall(R"({"op":"drop-connection","session":")" + subscription_->SessionId() + R"("})"));
  int last = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        const int now = renderer.count();
        const bool still = now == last;
        last = now;
        if (!still) Sleep(500);
        return still;
      },
      10000))
      << "frames still arrive over the dropped connection";

  Unsubscribe();
  ASSERT_NO_FATAL_FAILURE(Subscribe());
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> new_stream = remote_->MediaStream();
  ASSERT_TRUE(new_stream);
  ASSERT_NE(new_stream.get(), old_stream.get()) << "the channel attached no new media stream";
  ASSERT_FALSE(new_stream->GetVideoTracks().empty());
  const rtc::scoped_refptr<webrtc::VideoTrackInterface> new_track = new_stream->GetVideoTracks()[0];
  ASSERT_NE(new_track.get(), old_track.get());

  // The new media stream took the application's renderer and sink along:
  // nothing here re-attaches them.
  const int renderer_from = renderer.count();
  const int sink_from = sink.figures().readable;
  EXPECT_TRUE(Eventually(
      [&] { return renderer.count() >= renderer_from + 15 && sink.figures().readable >= sink_from + 15; }, 10000))
      << "renderer " << renderer.count() - renderer_from << ", sink " << sink.figures().readable - sink_from
      << " new frames";
  EXPECT_EQ(sink.figures().out_of_order, 0);

  // Where the core put them: one renderer adapter and one sink, both on the
  // new track. The record is taken to be read and put back by a re-attach.
  size_t on_old = 0, on_new = 0, listed_sinks = 0, listed_renderers = 0;
  SdkThread::Invoke(RTC_FROM_HERE, [&] {
    const auto placed = core->TakeSinkAttachments();
    for (const auto& a : placed) {
      if (a.track == old_track) ++on_old;
      if (a.track == new_track) ++on_new;
    }
    listed_sinks = core->video_sink_count();
    listed_renderers = core->renderer_count();
  });
  core->ReAttachAllVideoSinks();
  SdkThread::Invoke(RTC_FROM_HERE, [] {});
  EXPECT_EQ(on_old, 0u) << "a sink was left on the old track";
  EXPECT_EQ(on_new, 2u);
  EXPECT_EQ(listed_sinks, 1u);
  EXPECT_EQ(listed_renderers, 1u);
  const int sink_after = sink.figures().readable;
  EXPECT_TRUE(Eventually([&] { return sink.figures().readable >= sink_after + 5; }, 5000));

  remote_->RemoveVideoSink(sink.sink());
  core->DetachAllVideoRenderer();
  SdkThread::Invoke(RTC_FROM_HERE, [] {});
}

INSTANTIATE_TEST_SUITE_P(EnableAsyncRenderApi, RemoteReAttachE2eTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("Async") : std::string("Sync");
});

}  // namespace
}  // namespace zuv::conference::media_test
