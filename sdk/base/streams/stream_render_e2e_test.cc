// The render side of streams over real media: a plain call on 127.0.0.1
// between two dependency factories carries the counter pattern to a remote
// stream, whose renderers and sinks see the counter advance and stop as they
// are detached (one table over enableAsyncRenderApi), and follow a replaced
// media stream; snapshots of known frames are byte-equal to the engine's
// own conversion and end in exactly one outcome on the application queue.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "common_video/libyuv/include/webrtc_libyuv.h"
#include "libyuv/planar_functions.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/factory/config_holder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/streams/stream_impl.h"
#include "testing/streams/render/render_stand_ins.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::WaitFor;
using testing::FakeMediaStream;
using testing::FakeVideoTrack;

// The counter and size of every I420 picture, from a view's buffers or an
// application sink's records.
class CounterLog {
 public:
  // Copies and decodes before taking the lock, so a test thread polling the log does not wait for
  // the decoding. Records without data or in another format leave no trace, not even in frames().
  void Add(const VideoFrame& record) {
    if (!record.data || record.format != kVideoRenderBufferI420)
      return;
    rtc::scoped_refptr<webrtc::I420Buffer> copy = webrtc::I420Buffer::Copy(
        static_cast<int>(record.width), static_cast<int>(record.height), record.data + record.y_offset,
        static_cast<int>(record.y_stride), record.data + record.u_offset, static_cast<int>(record.u_stride),
        record.data + record.v_offset, static_cast<int>(record.v_stride));
    std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(*copy);
    std::lock_guard<std::mutex> lock(mutex_);
    // widths_ and wide_ grow together, one entry per picture. In the shape test 640x360 gives 1280
    // > 1080, wide, and 320x240 gives 640 > 720, not wide.
    widths_.push_back(static_cast<int>(record.width));
    // Wider than 3:2: the 16:9 track (4:3 otherwise). The shape survives
    // the encoder's scaling under load, a size does not.
    wide_.push_back(record.width * 2 > record.height * 3);
    // A picture whose counter cannot be decoded still counts as a frame, so positions in counters_
    // need not match those in widths_.
    if (counter)
      counters_.push_back(*counter);
  }
  size_t frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return widths_.size();
  }
  // Returns a copy, so that the caller can walk it while further frames are being added.
  std::vector<int> counters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return counters_;
  }
  std::vector<int> widths() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return widths_;
  }
  std::vector<bool> wide() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wide_;
  }
  // At least `n` more decoded counters, strictly advancing.
  bool WaitAdvance(size_t n) const {
    // Entries before start are old and stay out of the comparison; c[start] is the first new one.
    // With start = 4 and n = 10 the wait ends at 14 entries or more, and the loop compares c[5]
    // with c[4] up to the last pair.
    const size_t start = counters().size();
    if (!WaitFor([&] { return counters().size() >= start + n; }, 15000))
      return false;
    std::vector<int> c = counters();
    for (size_t i = start + 1; i < c.size(); ++i)
      if (c[i] == c[i - 1])
        return false;
    // If only one new entry has come, back() is c[start] itself and the result is false, so
    // callers should ask for at least 2.
    return c.back() != c[start];
  }

 private:
  // Guards the three vectors: frames are added on delivery threads while the test thread polls.
  // Mutable for the const readers.
  mutable std::mutex mutex_;
  std::vector<int> counters_;
  std::vector<int> widths_;
  std::vector<bool> wide_;
};

// Asks for I420 whatever the frame, the one format CounterLog::Add records. The buffer is freed
// when RenderBuffer returns, which is fine because Add has taken its own copy by then.
class CounterView : public VideoRenderTarget {
 public:
  void RenderBuffer(std::unique_ptr<VideoRenderBuffer> buffer) override { log.Add(*buffer); }
  int32_t BufferType(const webrtc::VideoFrame& frame) override { return kVideoRenderBufferI420; }
  CounterLog log;
};

// The received video track of a call, in a media stream of the callee's
// factory, as a subscription hands it over.
rtc::scoped_refptr<webrtc::MediaStreamInterface> ReceivedStream(ChannelCall& call,
                                                                PeerConnectionDependencyFactory& factory,
                                                                const std::string& id) {
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video;
  for (const auto& receiver : call.callee->peer_connection()->GetReceivers()) {
    if (receiver->media_type() != cricket::MEDIA_TYPE_VIDEO)
      continue;
    const rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track = receiver->track();
    // The downcast relies on the media type check above it. With several video receivers the last
    // one wins.
    video = rtc::scoped_refptr<webrtc::VideoTrackInterface>(static_cast<webrtc::VideoTrackInterface*>(track.get()));
  }
  // A null result means no video receiver or a refused track; Remote passes it on, and the tests
  // assert on it.
  if (!video)
    return nullptr;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> stream = factory.CreateLocalMediaStream(id);
  if (!stream || !stream->AddTrack(video))
    return nullptr;
  return stream;
}

// Waits for everything posted to the SDK thread so far (an Invoke would
// run ahead of posted work).
void Flush() {
  // Shared with the posted task: if the wait below times out, the task may still run after this
  // function has returned and needs a live promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> ran = done->get_future();
  SdkThread::Post(RTC_FROM_HERE, [done] { done->set_value(); });
  // A failed ASSERT returns from this helper only; the calling test goes on, already marked as
  // failed.
  ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Makes a new config each time, so a test's switch does not carry over to another holder.
std::shared_ptr<ConfigHolder> Holder(bool async) {
  auto config = vela::media::CreateNewMvxConfig();
  config->video_render_api_config_.enableAsyncRenderApi = async;
  return std::make_shared<ConfigHolder>(config);
}

// Runs real calls between the two factories of the base fixture. The parameter is the value of
// enableAsyncRenderApi for the streams Remote() makes.
class RenderCallTest : public pc_test::FactoryPairTest<>, public ::testing::WithParamInterface<bool> {
 protected:
  std::unique_ptr<ChannelCall> Call(int width, int height) {
    CallOptions options;
    options.audio = false;
    options.width = width;
    options.height = height;
    auto call = std::make_unique<ChannelCall>(caller_factory_, callee_factory_, options);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A call
    // that failed to connect is therefore still returned, and the test fails later while waiting
    // for frames.
    EXPECT_TRUE(call->Start()) << call->error();
    EXPECT_TRUE(call->WaitConnected(15000)) << call->error();
    return call;
  }
  std::shared_ptr<RemoteStreamImpl> Remote(ChannelCall& call) {
    rtc::scoped_refptr<webrtc::MediaStreamInterface> media = ReceivedStream(call, *callee_factory_, "remote");
    if (!media)
      return nullptr;
    return RemoteStreamImpl::Create(media, 0, callee_factory_, Holder(GetParam()));
  }
};

TEST_P(RenderCallTest, RenderersAndSinksSeeTheCounterUntilDetached) {
  auto call = Call(320, 240);
  std::shared_ptr<RemoteStreamImpl> stream = Remote(*call);
  ASSERT_NE(stream, nullptr);
  // The stream is given raw pointers to these locals, and they are destroyed before it, being
  // declared later. They have to be detached before the test ends.
  CounterView first, second;
  FrameCallbackSink sink;
  CounterLog sink_log;
  sink.SetCallback([&](const VideoFrame& frame) { sink_log.Add(frame); });
  stream->AttachVideoRenderer(&first);
  stream->AttachVideoRenderer(&second, false);
  stream->AddVideoSink(&sink);
  EXPECT_TRUE(first.log.WaitAdvance(10));
  EXPECT_TRUE(second.log.WaitAdvance(10));
  EXPECT_TRUE(sink_log.WaitAdvance(10));

  // The flush lets the work posted by the detach finish before the count is taken; a frame
  // delivered in between would otherwise look like one after the detach.
  stream->DetachVideoRenderer(&first);
  Flush();
  const size_t first_frames = first.log.frames();
  // Ten more counters in the second view show that media still flows, so the unchanged count of
  // the first is due to the detach and not to a stalled call.
  EXPECT_TRUE(second.log.WaitAdvance(10));
  EXPECT_EQ(first.log.frames(), first_frames);

  stream->DetachAllVideoRenderer();
  stream->RemoveVideoSink(&sink);
  Flush();
  const size_t second_frames = second.log.frames();
  const size_t sink_frames = sink_log.frames();
  // No receiver is left to prove that frames still come, so a fixed wait gives stray ones time to
  // show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(second.log.frames(), second_frames);
  EXPECT_EQ(sink_log.frames(), sink_frames);
  // The stream lets go of the received track before the call that feeds it is stopped.
  stream.reset();
  call->Stop();
}

// A subscription made again replaces a remote stream's media stream; here a
// second call stands for it: a new media stream with a new track (16:9
// against 4:3, so that old frames would show whatever the encoders scale).
// Attaching it moves the renderer and the sink along.
TEST_P(RenderCallTest, ReAttachAfterTheMediaStreamWasReplacedTakesFramesFromTheNewTrackOnly) {
  auto old_call = Call(320, 240);
  std::shared_ptr<RemoteStreamImpl> stream = Remote(*old_call);
  ASSERT_NE(stream, nullptr);
  CounterView view;
  FrameCallbackSink sink;
  CounterLog sink_log;
  sink.SetCallback([&](const VideoFrame& frame) { sink_log.Add(frame); });
  stream->AttachVideoRenderer(&view, false);
  stream->AddVideoSink(&sink);
  // Both logs need frames of the old track first; without them the check for old frames after the
  // switch would have little to compare with.
  ASSERT_TRUE(view.log.WaitAdvance(5));
  ASSERT_TRUE(sink_log.WaitAdvance(5));

  // The old call is not stopped until the end, so its track keeps competing with the new one
  // during the checks.
  auto new_call = Call(640, 360);
  rtc::scoped_refptr<webrtc::MediaStreamInterface> replacement =
      ReceivedStream(*new_call, *callee_factory_, "restarted");
  ASSERT_NE(replacement, nullptr);
  // The replacement is attached on the SDK thread. The renderer and the sink are not attached
  // again by the test, so new frames in their logs show that the stream moved them.
  OnSdk([&] { stream->AttachMediaStream(replacement); });
  Flush();
  // From the first new frame on, nothing of the old track (which goes on
  // sending) reaches the view or the sink.
  for (CounterLog* log : {&view.log, &sink_log}) {
    ASSERT_TRUE(WaitFor(
        [&] {
          // Twenty wide pictures leave room for a late old frame to land among the new ones.
          std::vector<bool> w = log->wide();
          return std::count(w.begin(), w.end(), true) >= 20;
        },
        15000));
    // Read again, so it may hold more entries than the wait saw. Narrow entries before the first
    // wide one are expected, later ones are not: {0, 0, 1, 1} counts 0 and passes, {0, 1, 0, 1}
    // counts 1 and fails.
    std::vector<bool> wide = log->wide();
    auto first_new = std::find(wide.begin(), wide.end(), true);
    EXPECT_EQ(std::count(first_new, wide.end(), false), 0);
  }
  stream->DetachAllVideoRenderer();
  stream->RemoveVideoSink(&sink);
  stream.reset();
  new_call->Stop();
  old_call->Stop();
}

// Runs the suite's TEST_P cases once per value, named Async for true and Sync for false. This also
// covers SnapshotOfAReceivedStream further down, since gtest expands the parameters only after all
// tests are registered.
INSTANTIATE_TEST_SUITE_P(EnableAsyncRenderApi, RenderCallTest, ::testing::Bool(), [](const auto& info) {
  return info.param ? std::string("Async") : std::string("Sync");
});

// ---- Snapshots ------------------------------------------------------------------------

std::string ThreadName() {
  // Zero-filled, so the result is an empty string if the name cannot be read. Linux thread names
  // hold at most 15 characters, so the tests compare a short prefix.
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

// The outcomes of snapshot requests and where they arrived.
struct Outcomes {
  // Guards the vectors below, which the callbacks fill on the application queue while the test
  // thread polls count().
  std::mutex mutex;
  std::vector<std::shared_ptr<VideoFrame>> images;
  std::vector<std::pair<int32_t, std::string>> failures;
  // One entry per outcome, image or failure, in order of arrival; with a single outcome,
  // threads[0] belongs to it.
  std::vector<std::string> threads;

  // The callbacks hold a raw pointer to this object, so it has to outlive the requests they were
  // given to.
  SnapshotSuccessCallback OnSuccess() {
    return [this](std::shared_ptr<VideoFrame> image) {
      std::lock_guard<std::mutex> lock(mutex);
      images.push_back(image);
      threads.push_back(ThreadName());
    };
  }
  SnapshotFailureCallback OnFailure() {
    return [this](std::shared_ptr<Exception> e) {
      std::lock_guard<std::mutex> lock(mutex);
      failures.emplace_back(static_cast<int32_t>(e->Type()), e->Message());
      threads.push_back(ThreadName());
    };
  }
  // Images and failures are added up, so a request that ended both ways would show as 2.
  size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return images.size() + failures.size();
  }
};

// Y(x, y) = x + 3 * y, U = 90, V = 160: left and right differ on every row.
rtc::scoped_refptr<webrtc::I420Buffer> KnownPicture(int width, int height) {
  auto buffer = webrtc::I420Buffer::Create(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      buffer->MutableDataY()[y * buffer->StrideY() + x] = static_cast<uint8_t>(x + 3 * y);
  for (int y = 0; y < buffer->ChromaHeight(); ++y)
    for (int x = 0; x < buffer->ChromaWidth(); ++x) {
      // U rises by one per column and V falls by one per row. A horizontal mirror therefore
      // changes U but leaves V as it is, and swapped chroma planes give different bytes.
      buffer->MutableDataU()[y * buffer->StrideU() + x] = static_cast<uint8_t>(90 + x);
      buffer->MutableDataV()[y * buffer->StrideV() + x] = static_cast<uint8_t>(160 - y);
    }
  return buffer;
}

webrtc::VideoFrame FrameOf(rtc::scoped_refptr<webrtc::VideoFrameBuffer> buffer) {
  return webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(1).build();
}

class SnapshotTest : public pc_test::FactoryPairTest<> {
 protected:
  // The time-out is static and shared by all streams, so a test that shortens it must not pass
  // that on to the next.
  void TearDown() override { StreamBase::SetSnapshotTimeoutMs(StreamBase::kSnapshotTimeoutMs); }
  // Builds a core on a fake media stream with the given number of video tracks. The tracks are
  // also appended to tracks_, which keeps growing until a test clears it: back() is the newest
  // one, front() the oldest.
  std::shared_ptr<StreamBase> Core(int video_tracks, bool mirror_attribute = false) {
    auto core = std::make_shared<StreamBase>(caller_factory_, Holder(false));
    webrtc::VideoTrackVector video;
    for (int i = 0; i < video_tracks; ++i) {
      tracks_.push_back(FakeVideoTrack::Create("v" + std::to_string(i)));
      video.push_back(tracks_.back());
    }
    auto media = FakeMediaStream::Create("snap", video);
    OnSdk([&] { core->AttachMediaStream(media, false, false); });
    // Makes the stream itself mirrored, independent of the mirror flag in a snapshot request.
    if (mirror_attribute)
      core->SetAttributes({{"mirror", "1"}});
    return core;
  }
  // Looks at the tracks in tracks_, including those of earlier cases unless cleared: no sink may
  // still be registered, and no removal may have named an unknown one.
  bool NoSinkLeft() const {
    for (const auto& track : tracks_)
      if (track->sink_count() != 0 || track->unknown_removals() != 0)
        return false;
    return true;
  }
  std::vector<rtc::scoped_refptr<FakeVideoTrack>> tracks_;
};

TEST_F(SnapshotTest, KnownFrameInEachFormatIsByteEqualToTheEnginesConversion) {
  struct Case {
    int32_t format;
    bool request_mirror;
    bool stream_mirror;
  };
  // The first three cases cover the plain formats, the others the mirror asked for by the request,
  // set on the stream, and both at once.
  const Case cases[] = {{1, false, false}, {2, false, false}, {3, false, false},
                        {1, true, false},  {2, false, true},  {3, true, true}};
  const int width = 64, height = 36;
  rtc::scoped_refptr<webrtc::I420Buffer> picture = KnownPicture(width, height);
  for (const Case& c : cases) {
    SCOPED_TRACE("format " + std::to_string(c.format) + (c.request_mirror ? " mirror asked" : "") +
                 (c.stream_mirror ? " stream mirrored" : ""));
    std::shared_ptr<StreamBase> core = Core(1, c.stream_mirror);
    Outcomes outcomes;
    core->TakeSnapshot({c.format, c.request_mirror}, outcomes.OnSuccess(), outcomes.OnFailure());
    // The sink has to be on the track when TakeSnapshot returns; the one frame delivered next
    // would otherwise be missed and the request would run into its time-out.
    ASSERT_EQ(tracks_.back()->sink_count(), 1u);
    tracks_.back()->Deliver(FrameOf(picture));
    ASSERT_TRUE(WaitFor([&] { return outcomes.count() == 1; }));
    ASSERT_EQ(outcomes.images.size(), 1u);
    // rfind with position 0 matches only at the start, so this checks the prefix of the thread's
    // name.
    EXPECT_EQ(outcomes.threads[0].rfind("zuv-sdk-app", 0), 0u) << outcomes.threads[0];

    rtc::scoped_refptr<webrtc::I420Buffer> expected_source = picture;
    // The two mirrors cancel out: with both set, as in the last case, the unmirrored picture is
    // expected. With exactly one set, libyuv mirrors the source before the reference conversion.
    if (c.request_mirror != c.stream_mirror) {
      expected_source = webrtc::I420Buffer::Create(width, height);
      libyuv::I420Mirror(picture->DataY(), picture->StrideY(), picture->DataU(), picture->StrideU(), picture->DataV(),
                         picture->StrideV(), expected_source->MutableDataY(), expected_source->StrideY(),
                         expected_source->MutableDataU(), expected_source->StrideU(), expected_source->MutableDataV(),
                         expected_source->StrideV(), width, height);
    }
    const webrtc::VideoType type = ConvertToWebrtcVideoType(c.format);
    // Computed from the format: 64x36 takes 2304 + 2 * 576 = 3456 bytes as YV12 and 9216 as BGRA.
    // The image must hold at least this many, since the comparison reads that range.
    const size_t size = webrtc::CalcBufferSize(type, width, height);
    std::vector<uint8_t> expected(size);
    webrtc::ConvertFromI420(FrameOf(expected_source), type, 0, expected.data());
    const VideoFrame& image = *outcomes.images[0];
    EXPECT_EQ(image.width, width);
    EXPECT_EQ(image.height, height);
    EXPECT_EQ(std::vector<uint8_t>(image.data, image.data + size), expected);
    EXPECT_TRUE(NoSinkLeft());
  }
}

TEST_F(SnapshotTest, EveryRequestEndsInExactlyOneOutcome) {
  // Short enough that the time-out of each request falls within the 400 ms wait below, where a
  // second outcome would be noticed.
  StreamBase::SetSnapshotTimeoutMs(200);
  struct Case {
    const char* name;
    int video_tracks;  // -1: no media stream
    int32_t format;
    int frames;
    int32_t type;  // 0: an image
    const char* message;
  };
  // Failures are checked by type and exact message. The case with format -1 gets three frames that
  // cannot be converted and must still report one failure; the one after it gets more frames than
  // it needs and must still give one image.
  const Case cases[] = {
      {"no media stream", -1, 2, 0, 3007, "it's not found media stream"},
      {"no video track", 0, 2, 0, 3007, "it's not found video track"},
      {"no frame before the time-out", 1, 2, 0, 3008, "snapshot timed out"},
      {"format -1 over three frames", 1, -1, 3, 3008, "convert to webrtc video type failed"},
      {"an image, then more frames", 1, 1, 3, 0, ""},
      {"two video tracks: the first", 2, 3, 1, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes front() the first track of this case and limits NoSinkLeft to it. The cases without
    // tracks have frames = 0, so front() is not called on an empty vector.
    tracks_.clear();
    std::shared_ptr<StreamBase> core =
        c.video_tracks < 0 ? std::make_shared<StreamBase>(caller_factory_, Holder(false)) : Core(c.video_tracks);
    Outcomes outcomes;
    core->TakeSnapshot({c.format, false}, outcomes.OnSuccess(), outcomes.OnFailure());
    // Frames go to the first track only. With two tracks, a sink placed on the second would get
    // none, and the case would end in a time-out instead of an image.
    for (int i = 0; i < c.frames; ++i)
      tracks_.front()->Deliver(FrameOf(KnownPicture(16, 16)));
    // Waits for one or more, so that a surplus outcome fails the exact count after the pause and
    // not this wait.
    ASSERT_TRUE(WaitFor([&] { return outcomes.count() >= 1; }));
    // Past the time-out: still one.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_EQ(outcomes.count(), 1u);
    if (c.type == 0) {
      EXPECT_EQ(outcomes.images.size(), 1u);
    } else {
      ASSERT_EQ(outcomes.failures.size(), 1u);
      EXPECT_EQ(outcomes.failures[0].first, c.type);
      EXPECT_EQ(outcomes.failures[0].second, c.message);
    }
    EXPECT_EQ(outcomes.threads[0].rfind("zuv-sdk-app", 0), 0u) << outcomes.threads[0];
    EXPECT_TRUE(NoSinkLeft());
  }
}

TEST_F(SnapshotTest, TwoBackToBackBothCompleteWithTheirOwnImage) {
  std::shared_ptr<StreamBase> core = Core(1);
  Outcomes first, second;
  core->TakeSnapshot({1, false}, first.OnSuccess(), first.OnFailure());
  core->TakeSnapshot({3, false}, second.OnSuccess(), second.OnFailure());
  // Both requests have their own sink on the track before the frame arrives, so a single delivery
  // has to serve both.
  EXPECT_EQ(tracks_[0]->sink_count(), 2u);
  tracks_[0]->Deliver(FrameOf(KnownPicture(32, 16)));
  ASSERT_TRUE(WaitFor([&] { return first.count() == 1 && second.count() == 1; }));
  ASSERT_EQ(first.images.size(), 1u);
  ASSERT_EQ(second.images.size(), 1u);
  // The formats show that neither request got the other's image. Both images are still alive here,
  // so different data pointers mean separate buffers.
  EXPECT_EQ(first.images[0]->format, 1);
  EXPECT_EQ(second.images[0]->format, 3);
  EXPECT_NE(first.images[0]->data, second.images[0]->data);
  EXPECT_TRUE(NoSinkLeft());
}

// A snapshot of the received counter pattern.
TEST_P(RenderCallTest, SnapshotOfAReceivedStream) {
  auto call = Call(320, 240);
  std::shared_ptr<RemoteStreamImpl> stream = Remote(*call);
  ASSERT_NE(stream, nullptr);
  Outcomes outcomes;
  // No renderer or sink is attached; the request alone has to get a frame from the received track.
  stream->TakeSnapshot({1, false}, outcomes.OnSuccess(), outcomes.OnFailure());
  ASSERT_TRUE(WaitFor([&] { return outcomes.count() == 1; }, 15000));
  ASSERT_EQ(outcomes.images.size(), 1u);
  const VideoFrame& image = *outcomes.images[0];
  EXPECT_EQ(image.width, 320);
  EXPECT_EQ(image.height, 240);
  CounterLog log;
  log.Add(image);
  // Add skips other formats and keeps only counters it can decode, so one entry shows that the
  // image is I420 and its pattern survived the encoder, the network and the conversion.
  EXPECT_EQ(log.counters().size(), 1u);
  stream.reset();
  call->Stop();
}

}  // namespace
}  // namespace zuv::base
