// The frame taps: every frame goes back to the engine's callback for its
// SSRC (else the transformer's), readers see it first, and the readers copy
// encoded frames while their observer lives and report first frames once.
#include "sdk/base/pc_channel/peer_connection_channel_taps.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "api/make_ref_counted.h"
#include "modules/rtp_rtcp/source/rtp_video_header.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/delay/rtp_sender_observer.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"

namespace zuv::base {
namespace {

using pc_test::WaitFor;

// Only the SSRC, the key flag and the payload vary per frame. Payload type 96, timestamp 90000 and
// the 640x360 size are fixed, and the adapter test compares copied frames against exactly these
// values.
class FakeVideoFrame : public webrtc::TransformableVideoFrameInterface {
 public:
  FakeVideoFrame(uint32_t ssrc, bool key, std::vector<uint8_t> data)
      : ssrc_(ssrc), key_(key), data_(std::move(data)), metadata_(Header()) {}
  rtc::ArrayView<const uint8_t> GetData() const override { return data_; }
  void SetData(rtc::ArrayView<const uint8_t> data) override { data_.assign(data.begin(), data.end()); }
  uint8_t GetPayloadType() const override { return 96; }
  uint32_t GetSsrc() const override { return ssrc_; }
  uint32_t GetTimestamp() const override { return 90000; }
  bool IsKeyFrame() const override { return key_; }
  std::vector<uint8_t> GetAdditionalData() const override { return {}; }
  const webrtc::VideoFrameMetadata& GetMetadata() const override { return metadata_; }

 private:
  // Static because it runs in the constructor's initializer list, where the const `metadata_` has
  // to be built in one go.
  static webrtc::RTPVideoHeader Header() {
    webrtc::RTPVideoHeader header;
    header.width = 640;
    header.height = 360;
    return header;
  }
  const uint32_t ssrc_;
  const bool key_;
  std::vector<uint8_t> data_;
  const webrtc::VideoFrameMetadata metadata_;
};

// Owns each frame it is handed, so the frame dies when the call returns; only the SSRC is kept, in
// order of arrival.
class RecordingCallback : public webrtc::TransformedFrameCallback {
 public:
  void OnTransformedFrame(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    ssrcs.push_back(frame->GetSsrc());
  }
  std::vector<uint32_t> ssrcs;
};

class RecordingReader : public FrameReader {
 public:
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override { ssrcs.push_back(frame.GetSsrc()); }
  std::vector<uint32_t> ssrcs;
};

// Returns the concrete type so that a test can either move the frame into Transform or dereference
// it for a direct OnFrame call.
std::unique_ptr<FakeVideoFrame> Frame(uint32_t ssrc, bool key = false, std::vector<uint8_t> data = {1, 2, 3}) {
  return std::make_unique<FakeVideoFrame>(ssrc, key, std::move(data));
}

// Traces seven calls. Of the six real frames, 5 and 9 arrive at a time when no callback is
// registered, and the other four are split between the two callbacks.
TEST(FrameTapTest, FramesGoToTheirSsrcsCallbackAfterTheReaders) {
  auto tap = rtc::make_ref_counted<FrameTapTransformer>(cricket::MEDIA_TYPE_VIDEO);
  auto all = rtc::make_ref_counted<RecordingCallback>();
  auto only_7 = rtc::make_ref_counted<RecordingCallback>();
  auto reader = std::make_shared<RecordingReader>();
  // No callback yet: the frame goes nowhere (the engine registers first).
  tap->Transform(Frame(5));
  tap->RegisterTransformedFrameCallback(all);
  tap->RegisterTransformedFrameSinkCallback(only_7, 7);
  tap->SetReader(FrameReaderSlot::kDelay, reader);
  tap->Transform(Frame(5));
  tap->Transform(Frame(7));
  // With its own sink gone, SSRC 7 falls back to the transformer's callback, which is why `all`
  // also holds a 7.
  tap->UnregisterTransformedFrameSinkCallback(7);
  tap->Transform(Frame(7));
  tap->SetReader(FrameReaderSlot::kDelay, nullptr);
  tap->Transform(Frame(9));
  tap->UnregisterTransformedFrameCallback();
  tap->Transform(Frame(9));
  // A null frame has to be tolerated and leaves the counter alone.
  tap->Transform(nullptr);
  EXPECT_EQ(all->ssrcs, (std::vector<uint32_t>{5, 7, 9}));
  EXPECT_EQ(only_7->ssrcs, (std::vector<uint32_t>{7}));
  EXPECT_EQ(reader->ssrcs, (std::vector<uint32_t>{5, 7, 7}));
  // Counts 5, 5, 7, 7, 9, 9: the two frames without a callback are included, the null one is not.
  EXPECT_EQ(tap->frames(), 6);
}

class KeptFrames : public EncodedFrameObserver {
 public:
  // Stores a copy, since the source frames in the test are temporaries that end with each OnFrame
  // statement.
  void OnEncodedFrame(const EncodedFrame& frame) override { frames.push_back(frame); }
  std::vector<EncodedFrame> frames;
};

TEST(FrameTapTest, EncodedFramesOfTheAdaptersSsrcAreCopiedWhileTheObserverLives) {
  auto observer = std::make_shared<KeptFrames>();
  EncodedFrameObserverAdapter adapter(1234, observer);
  adapter.OnFrame(*Frame(1234, true, {9, 8, 7, 6}));
  // A foreign SSRC is skipped even for a key frame, so three calls leave two copies.
  adapter.OnFrame(*Frame(4321, true));
  // An empty payload is still a frame and is delivered with empty data.
  adapter.OnFrame(*Frame(1234, false, {}));
  ASSERT_EQ(observer->frames.size(), 2u);
  const EncodedFrame& key = observer->frames[0];
  EXPECT_EQ(key.data, (std::vector<uint8_t>{9, 8, 7, 6}));
  EXPECT_EQ(key.ssrc, 1234u);
  EXPECT_EQ(key.rtp_timestamp, 90000u);
  EXPECT_EQ(key.payload_type, 96);
  EXPECT_TRUE(key.key_frame);
  EXPECT_EQ(key.width, 640);
  EXPECT_EQ(key.height, 360);
  EXPECT_FALSE(observer->frames[1].key_frame);
  EXPECT_TRUE(observer->frames[1].data.empty());

  std::weak_ptr<KeptFrames> weak = observer;
  observer.reset();
  // Shows that the adapter holds no owning reference; otherwise the observer would still be alive
  // here.
  EXPECT_TRUE(weak.expired());
  adapter.OnFrame(*Frame(1234, true));  // nothing to call, nothing copied
}

// A stream that counts its events (posted to the SDK thread).
class CountingStream : public LocalStream {
 public:
  std::string Id() const override { return "s"; }
  std::pair<int32_t, int32_t> Source() const override { return {1, 1}; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  int32_t DegradationPreference() const override { return 0; }
  void SetDegradationPreference(int32_t) override {}
  // Kind 1 counts in slot 0 and every other kind in slot 1; the test expects audio in slot 0 and
  // video in slot 1.
  void TriggerOnStreamFirstPacketSent(int32_t kind) override { sent[kind == 1 ? 0 : 1]++; }
  void TriggerOnStreamFirstVideoFrameReceived() override { video_frames++; }
  // Atomic because the events count on the SDK thread while the test thread reads.
  std::atomic<int> sent[2] = {0, 0};
  std::atomic<int> video_frames{0};
};

TEST(FrameTapTest, FirstFrameReadersReportOnceAndNotAfterTheirObserver) {
  pc_test::SdkThreadRunning sdk;
  auto stream = std::make_shared<CountingStream>();
  auto listener = std::make_shared<RtpObserverListener>();
  auto sender_observer = RtpSenderObserver::Create(listener, stream);
  auto receiver_observer = RtpReceiverObserver::Create(listener, stream);
  // Both readers share one sender observer, yet each reports its own first frame: the once-only
  // flag belongs to the reader.
  FirstPacketSentReader audio_sent(cricket::MEDIA_TYPE_AUDIO, sender_observer);
  FirstPacketSentReader video_sent(cricket::MEDIA_TYPE_VIDEO, sender_observer);
  FirstVideoFrameReader first_frame(receiver_observer);
  for (int i = 0; i < 3; ++i) {
    audio_sent.OnFrame(*Frame(1));
    video_sent.OnFrame(*Frame(2));
    first_frame.OnFrame(*Frame(3));
  }
  // An empty task run behind the posted events: once it returns, they have been counted.
  pc_test::OnSdk([] {});
  EXPECT_EQ(stream->sent[0].load(), 1);
  EXPECT_EQ(stream->sent[1].load(), 1);
  EXPECT_EQ(stream->video_frames.load(), 1);

  // A fresh reader is needed here. `first_frame` has already reported, so its silence would prove
  // nothing about the missing observer.
  FirstVideoFrameReader orphan(receiver_observer);
  receiver_observer.reset();
  orphan.OnFrame(*Frame(3));
  pc_test::OnSdk([] {});
  EXPECT_EQ(stream->video_frames.load(), 1);
}

}  // namespace
}  // namespace zuv::base
