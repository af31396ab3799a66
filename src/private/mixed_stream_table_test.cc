// The speaker sink behind the release's own stream receiver: the mixer names
// the speaker in its packets' CSRCs and changes it mid-stream. The receiver
// assembles the frames on its worker thread (the test's); a decoding thread
// turns each complete frame into a decoded one that carries the encoded
// frame's packet list, as the release's decoder does, hands it on and then
// lets its own copies go; a rendering thread hands each to two speaker sinks
// (two engines of one process rendering the same mix). Each rendered frame
// names the speaker of its own first packet. Under ThreadSanitizer the sinks
// read nothing the decoding thread frees.
#include "src/private/mixed_stream_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "api/transport/field_trial_based_config.h"
#include "api/video/encoded_frame.h"
#include "api/video/i420_buffer.h"
#include "api/video/video_frame.h"
#include "modules/rtp_rtcp/include/receive_statistics.h"
#include "modules/rtp_rtcp/source/rtp_packet_received.h"
#include "rtc_base/thread.h"
#include "sdk/base/runtime/frame_callback_sink.h"
#include "system_wrappers/include/clock.h"
#include "video/rtp_video_stream_receiver2.h"

namespace vela::rtc::priv {
namespace {

constexpr uint32_t kMixSsrc = 0x313A0001;
constexpr int kPayloadType = 100;
constexpr uint32_t kAlice = 0x000A11CE;
constexpr uint32_t kBob = 0x00000B0B;
constexpr uint32_t kCarol = 0x000CA201;

class NullTransport : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
};

// Items handed to one thread in order; Pop gives nothing once closed and
// empty.
template <class T>
class Handoff {
 public:
  void Push(T item) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back(std::move(item));
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
};

// The complete frames of the receiver, to the decoding thread.
class CompleteFrames : public webrtc::RtpVideoStreamReceiver2::OnCompleteFrameCallback {
 public:
  explicit CompleteFrames(Handoff<std::unique_ptr<webrtc::EncodedFrame>>* out) : out_(out) {}
  void OnCompleteFrame(std::unique_ptr<webrtc::EncodedFrame> frame) override { out_->Push(std::move(frame)); }

 private:
  Handoff<std::unique_ptr<webrtc::EncodedFrame>>* const out_;
};

TEST(McuVideoSinkTest, NamesTheSpeakerOfEachFrameAsTheMixerChangesIt) {
  rtc::AutoThread worker;
  // Each frame: two packets and their CSRCs (the first packet's count), and
  // the speaker the sinks name once it is rendered.
  struct Frame {
    std::vector<uint32_t> first;
    std::vector<uint32_t> second;
    uint32_t speaker;
  };
  std::vector<Frame> script;
  auto add = [&](int n, std::vector<uint32_t> first, std::vector<uint32_t> second, uint32_t speaker) {
    for (int i = 0; i < n; ++i) script.push_back({first, second, speaker});
  };
  add(8, {kAlice}, {kCarol}, kAlice);
  add(8, {kBob, kAlice}, {}, kBob);
  add(4, {}, {kCarol}, kBob);  // no source in the first packet: no change
  add(4, {0}, {}, kBob);       // 0 changes nothing
  add(4, {kAlice}, {kAlice}, kAlice);
  add(1, {kCarol, kBob}, {kBob}, kCarol);

  Handoff<std::unique_ptr<webrtc::EncodedFrame>> to_decode;
  Handoff<webrtc::VideoFrame> to_render;
  NullTransport transport;
  CompleteFrames complete(&to_decode);
  webrtc::FieldTrialBasedConfig trials;
  webrtc::VideoReceiveStreamInterface::Config config(&transport);
  config.rtp.remote_ssrc = kMixSsrc;
  config.rtp.local_ssrc = kMixSsrc + 1;
  std::unique_ptr<webrtc::ReceiveStatistics> statistics =
      webrtc::ReceiveStatistics::Create(webrtc::Clock::GetRealTimeClock());
  auto receiver = std::make_unique<webrtc::RtpVideoStreamReceiver2>(
      webrtc::TaskQueueBase::Current(), webrtc::Clock::GetRealTimeClock(), &transport, nullptr, nullptr, &config,
      statistics.get(), nullptr, nullptr, nullptr, &complete, nullptr, nullptr, trials, nullptr);
  receiver->AddReceiveCodec(kPayloadType, webrtc::kVideoCodecGeneric, {}, /*raw_payload=*/false);
  receiver->StartReceive();

  std::mutex mutex;
  std::vector<uint32_t> changes[2];
  std::vector<uint32_t> named[2];
  std::unique_ptr<McuVideoSink> sinks[2];
  for (int i = 0; i < 2; ++i) {
    sinks[i] = std::make_unique<McuVideoSink>(std::weak_ptr<zuv::base::RemoteStream>(), [&, i](uint32_t ssrc) {
      std::lock_guard<std::mutex> lock(mutex);
      changes[i].push_back(ssrc);
    });
  }

  std::thread decoding([&] {
    while (std::optional<std::unique_ptr<webrtc::EncodedFrame>> encoded = to_decode.Pop()) {
      webrtc::VideoFrame decoded = webrtc::VideoFrame::Builder()
                                       .set_video_frame_buffer(webrtc::I420Buffer::Create(2, 2))
                                       .set_timestamp_rtp((*encoded)->Timestamp())
                                       .set_packet_infos((*encoded)->PacketInfos())
                                       .build();
      to_render.Push(decoded);
      // The renderer has likely taken its copy by now: this thread's are
      // the last of the packet list, freed here.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    to_render.Close();
  });
  std::thread rendering([&] {
    while (std::optional<webrtc::VideoFrame> frame = to_render.Pop()) {
      for (int i = 0; i < 2; ++i) {
        sinks[i]->frame_sink()->receiver()->OnFrame(*frame);
        named[i].push_back(sinks[i]->last_ssrc());
      }
    }
  });

  uint16_t seq = 1;
  const uint32_t base = 0x80000000;
  for (size_t f = 0; f < script.size(); ++f) {
    for (int p = 0; p < 2; ++p) {
      webrtc::RtpPacketReceived rtp;
      rtp.SetSsrc(kMixSsrc);
      rtp.SetPayloadType(kPayloadType);
      rtp.SetSequenceNumber(seq++);
      rtp.SetTimestamp(base + 3000 * static_cast<uint32_t>(f));
      rtp.SetMarker(p == 1);
      rtp.SetCsrcs(p == 0 ? script[f].first : script[f].second);
      uint8_t* payload = rtp.AllocatePayload(5);
      // The generic format's header: a key frame, and its first packet.
      payload[0] = p == 0 ? 0x03 : 0x01;
      for (int b = 1; b < 5; ++b) payload[b] = static_cast<uint8_t>(f + b);
      receiver->OnRtpPacket(rtp);
    }
  }
  to_decode.Close();
  decoding.join();
  rendering.join();
  receiver.reset();

  std::vector<uint32_t> expected;
  for (const Frame& f : script) expected.push_back(f.speaker);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(named[i], expected) << "the speaker after each rendered frame";
    EXPECT_EQ(changes[i], (std::vector<uint32_t>{kAlice, kBob, kAlice, kCarol}));
  }
}

}  // namespace
}  // namespace vela::rtc::priv
