// The received-video statistics on a real call through a relay, per codec:
// two dependency factories on 127.0.0.1, the caller sending 640x360 synthetic
// video, the callee reaching it only through testing/udp_relay. The relay's
// filter reads each datagram's RTP header (SRTP leaves it clear), counts the
// video SSRC's packets, bytes and frames (marker bits) and drops chosen ones.
// A period is closed with the video encoding paused, so the callee's sources
// and the relay see the same packets.
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/make_ref_counted.h"
#include "api/stats/rtc_stats_report.h"
#include "api/stats/rtcstats_objects.h"
#include "api/video/video_frame.h"
#include "api/video/video_sink_interface.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/video_render_stats_sink.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/time_utils.h"
#include "testing/common/loopback_util.h"
#include "testing/common/process_counts.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace video_recv_call_test {
namespace {

using vela::testing::UdpRelay;
using namespace std::chrono_literals;

// The SRTP authentication tag of the default suite (AES_CM_128_HMAC_SHA1_80).
constexpr uint32_t kSrtpTag = 10;

uint32_t SsrcOf(const uint8_t* p) {
  return (uint32_t{p[8]} << 24) | (uint32_t{p[9]} << 16) | (uint32_t{p[10]} << 8) | p[11];
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint32_t TimestampOf(const uint8_t* p) {
  return (uint32_t{p[4]} << 24) | (uint32_t{p[5]} << 16) | (uint32_t{p[6]} << 8) | p[7];
}

// The caller-to-callee packets of the video SSRC as the relay sees them.
// SRTP hides the payload, so ULPFEC is told by its header: the sender sends
// a frame's packets in order, its last with the marker bit, and ULPFEC
// packets after the last frame they protect, with that frame's timestamp
// and no marker. A packet without the marker whose timestamp is that of a
// frame already ended is ULPFEC.
class VideoFilter {
 public:
  void SetSsrc(uint32_t ssrc) { ssrc_.store(ssrc); }
  // Drops the next `n` packets of the SSRC.
  void DropNext(int n) { drop_next_.store(n); }
  // While on, drops the first packet of every `n`-th ULPFEC block: the
  // packet after a frame's last packet and the ULPFEC packets made at that
  // frame (so ULPFEC's next block starts with it, and covers it).
  void DropBlockStarts(int n) { drop_block_start_every_.store(n); }
  void SetHole(bool on) { hole_.store(on); }
  // Drops the packets of every other SSRC (the retransmissions) while on.
  void SetDropOthers(bool on) { drop_others_.store(on); }
  // Drops the ULPFEC packets while on.
  void SetDropFec(bool on) { drop_fec_.store(on); }
  // The sequence number of the last packet dropped.
  uint16_t last_dropped() const { return last_dropped_.load(); }
  // Drops every `n`-th packet of the SSRC (0: none).
  void DropEvery(int n) { drop_every_.store(n); }
  // Packets of the SSRC seen (passed or dropped), never reset.
  uint64_t seen_total() const { return seen_total_.load(); }
  // Waits until no packet of the SSRC has come for `quiet`; false if the
  // stream kept sending for `limit`.
  bool WaitQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (NowNs() - last_packet_ns_.load() >= std::chrono::nanoseconds(quiet).count()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  struct Counts {
    // Media packets (not ULPFEC) passed, their bytes, packets dropped.
    uint64_t passed = 0, passed_bytes = 0, dropped = 0, frames = 0;
    uint64_t fec_passed = 0, fec_bytes = 0;
    // Block starts dropped (DropBlockStarts) that the block's ULPFEC,
    // which came whole, can repair.
    uint64_t repairable = 0;
    // Sequence numbers skipped: packets that never reached the relay.
    uint64_t unseen = 0;
  };
  Counts Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(counts_, {});
  }
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (d != UdpRelay::kToServer || n < 12 || (p[0] >> 6) != 2) return UdpRelay::kPass;
    if (p[1] >= 200 && p[1] <= 207) return UdpRelay::kPass;  // RTCP
    if (hole_.load()) return UdpRelay::kDrop;  // every packet, retransmissions too
    if (SsrcOf(p) != ssrc_.load()) return drop_others_.load() ? UdpRelay::kDrop : UdpRelay::kPass;
    seen_total_.fetch_add(1);
    last_packet_ns_.store(NowNs());
    const bool marker = (p[1] & 0x80) != 0;
    const uint32_t timestamp = TimestampOf(p);
    std::lock_guard<std::mutex> lock(mutex_);
    // The SSRC's sequence numbers (media and ULPFEC share them) the relay
    // never saw: the counts cover the whole sequence only without any.
    const uint16_t seq = static_cast<uint16_t>((p[2] << 8) | p[3]);
    const uint16_t ahead = static_cast<uint16_t>(seq - highest_seq_);
    if (!seq_started_) {
      seq_started_ = true;
      highest_seq_ = seq;
    } else if (ahead != 0 && ahead < 0x8000) {
      counts_.unseen += ahead - 1u;
      highest_seq_ = seq;
    }
    const auto ended = marker ? ended_.end()
                              : std::find_if(ended_.begin(), ended_.end(),
                                             [&](const Ended& e) { return e.timestamp == timestamp; });
    if (ended != ended_.end()) {
      if (drop_fec_.load()) return UdpRelay::kDrop;
      ++counts_.fec_passed;
      counts_.fec_bytes += n;
      // The sender makes a block's ULPFEC as the block's last packet leaves
      // and queues it behind what is already waiting, so on a busy sender a
      // block's ULPFEC can follow the next block's first packets. A dropped
      // block start is repairable by ULPFEC made at a frame ended after it,
      // and only a packet that no media packet preceded since the frame's
      // end is known to start a block.
      if (block_drop_pending_ && ended->number > drop_after_end_) {
        ++counts_.repairable;
        block_drop_pending_ = false;
      }
      after_block_end_ = timestamp == last_ended_ && !media_since_end_;
      return UdpRelay::kPass;
    }
    const bool block_start = after_block_end_;
    after_block_end_ = false;
    media_since_end_ = true;
    if (marker) {
      last_ended_ = timestamp;
      ended_.push_back({timestamp, ++ends_});
      if (ended_.size() > 32) ended_.pop_front();
      media_since_end_ = false;
    }
    int pending = drop_next_.load();
    const int every = drop_every_.load();
    const int block_every = drop_block_start_every_.load();
    if ((pending > 0 && drop_next_.compare_exchange_strong(pending, pending - 1)) ||
        (every > 0 && ++seen_ % every == 0) ||
        (block_every > 0 && block_start && !block_drop_pending_ && ++blocks_ % block_every == 0)) {
      if (block_every > 0 && block_start) {
        block_drop_pending_ = true;
        drop_after_end_ = ends_;
      }
      ++counts_.dropped;
      last_dropped_.store(static_cast<uint16_t>((p[2] << 8) | p[3]));
      return UdpRelay::kDrop;
    }
    ++counts_.passed;
    counts_.passed_bytes += n;
    if (marker) ++counts_.frames;
    return UdpRelay::kPass;
  }

 private:
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<int> drop_next_{0};
  std::atomic<bool> hole_{false};
  std::atomic<int> drop_every_{0};
  std::atomic<bool> drop_others_{false};
  std::atomic<uint16_t> last_dropped_{0};
  std::atomic<bool> drop_fec_{false};
  std::atomic<int> drop_block_start_every_{0};
  std::atomic<uint64_t> seen_total_{0};
  std::atomic<int64_t> last_packet_ns_{0};
  std::mutex mutex_;
  uint64_t seen_ = 0, blocks_ = 0;
  // The frames ended (newest last), numbered in order.
  struct Ended {
    uint32_t timestamp;
    uint64_t number;
  };
  std::deque<Ended> ended_;
  bool seq_started_ = false;
  uint16_t highest_seq_ = 0;
  uint64_t ends_ = 0;
  uint32_t last_ended_ = 0;
  // A media packet came since the newest frame's end.
  bool media_since_end_ = false;
  // The last packet was ULPFEC made at the newest frame's end, before any
  // media packet after it.
  bool after_block_end_ = false;
  bool block_drop_pending_ = false;
  // Frames ended when the pending block start was dropped.
  uint64_t drop_after_end_ = 0;
  Counts counts_;
};

// What rendering got of the callee's video, seen beside the sources' own
// sink: each frame's interval since the one before it (the first frame's
// since the last frame of the previous window), on the clock the sources
// read. Rendering drops a decoded frame whose render time falls before the
// last one's (the playout delay shrank, the timestamps' estimate moved), so
// on a loaded machine fewer frames are rendered than decoded, and a decoder
// that waits for a core shows as longer gaps: this is the truth the rendered
// frames and freezes are held to.
class RenderedIntervals : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame&) override {
    const int64_t now = rtc::TimeMillis();
    std::lock_guard<std::mutex> lock(mutex_);
    if (last_ms_ >= 0) intervals_.push_back(now - last_ms_);
    last_ms_ = now;
  }
  // The intervals since the last call, one per frame rendered (but the very
  // first frame's).
  std::vector<int64_t> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(intervals_, {});
  }

 private:
  std::mutex mutex_;
  int64_t last_ms_ = -1;
  std::vector<int64_t> intervals_;
};

// The caller's outbound video figures the sender's engine reports.
struct Encoded {
  uint64_t qp_sum = 0;
  uint32_t frames = 0;
};

// A report of `pc`, or null (a failure) when none came within 5 s.
rtc::scoped_refptr<const webrtc::RTCStatsReport> ReadReport(webrtc::PeerConnectionInterface& pc) {
  auto waiter = rtc::make_ref_counted<vela::media::StatsWaiter>();
  pc.GetStats(waiter.get());
  rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  if (!report) ADD_FAILURE() << "no statistics report";
  return report;
}

Encoded ReadEncoded(webrtc::PeerConnectionInterface& pc) {
  Encoded e;
  const auto report = ReadReport(pc);
  if (!report) return e;
  for (const webrtc::RTCOutboundRTPStreamStats* s : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    if (!s->kind.is_defined() || *s->kind != "video") continue;
    if (s->qp_sum.is_defined()) e.qp_sum = *s->qp_sum;
    if (s->frames_encoded.is_defined()) e.frames = *s->frames_encoded;
  }
  return e;
}

// The packets (media and ULPFEC) the callee's engine has received on its
// video stream.
uint64_t ReadReceived(webrtc::PeerConnectionInterface& pc) {
  uint64_t packets = 0;
  const auto report = ReadReport(pc);
  if (!report) return packets;
  for (const webrtc::RTCInboundRTPStreamStats* s : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!s->kind.is_defined() || *s->kind != "video") continue;
    packets += s->packets_received.ValueOrDefault(0) + s->fec_packets_received.ValueOrDefault(0);
  }
  return packets;
}

class VideoRecvStreamCallTest : public ::testing::TestWithParam<const char*> {};

TEST_P(VideoRecvStreamCallTest, CountsLossResolutionAndFreezesAsTheRelaySawThem) {
  // The stuck time is reported with the switch; the sources read the
  // process configuration.
  GetMvxConfig()->UpdateConfig(R"({"sdkConfig":{"arcrtc_general":true}})");
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);

  auto filter = std::make_shared<VideoFilter>();
  uint16_t callee_port = 0;
  auto relay = StartFilteredRelay(filter, &callee_port);
  ASSERT_TRUE(relay);

  rig.AddVideoStream("video-recv-stats", 640, 360, 30);
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = GetParam();
  options.start_bitrate_bps = 1500000;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video;
  for (const auto& sender : pc->GetSenders()) {
    if (sender->media_type() == cricket::MEDIA_TYPE_VIDEO) video = sender;
  }
  ASSERT_TRUE(video);
  {
    webrtc::RtpParameters parameters = video->GetParameters();
    ASSERT_FALSE(parameters.encodings.empty());
    ASSERT_TRUE(parameters.encodings[0].ssrc);
    parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
    ASSERT_TRUE(video->SetParameters(parameters).ok());
  }
  const uint32_t ssrc = *video->GetParameters().encodings[0].ssrc;
  const std::string id = std::to_string(ssrc);
  filter->SetSsrc(ssrc);

  auto registry = std::make_shared<WebrtcStatistics>();
  StatsItemRecorder items;
  registry->SetEventObserver(&items);
  // Routed where the callee factory's event log, decoders and hooks look.
  VideoRecvStatsRouter* const router = &rig.callee->receive_stats_routes()->video;
  auto sources = std::make_unique<VideoReceiverSources>(registry.get(), router);
  sources->Ensure(ssrc);
  VideoRenderStatsSink render(ssrc, router);
  RenderedIntervals rendered;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> remote = rig.call->callee_video();
  ASSERT_TRUE(remote);
  // The first frame (after the connection) is the intervals' start.
  remote->AddOrUpdateSink(&rendered, rtc::VideoSinkWants());
  remote->AddOrUpdateSink(&render, rtc::VideoSinkWants());

  // Unhooked however the test ends, so a failed assertion fails the case
  // instead of leaving a sink the call still feeds.
  struct SinkGuard {
    rtc::scoped_refptr<webrtc::VideoTrackInterface>& track;
    std::vector<rtc::VideoSinkInterface<webrtc::VideoFrame>*> sinks;
    ~SinkGuard() {
      for (auto* sink : sinks)
        if (track) track->RemoveSink(sink);
    }
  } sink_guard{remote, {&render, &rendered}};

  // The collectors' ticks, once a second; stopped and joined however the
  // test ends (a joinable thread's destructor would end the process).
  struct Ticker {
    std::atomic<bool> on{true};
    std::thread thread;
    void Stop() {
      on = false;
      if (thread.joinable()) thread.join();
    }
    ~Ticker() { Stop(); }
  } ticker;
  ticker.thread = std::thread([&] {
    while (ticker.on.load()) {
      registry->TickSources(VideoRecvStreamStatsSource::kModule, id);
      std::this_thread::sleep_for(1s);
    }
  });

  struct Period {
    Json::Value stats;
    std::vector<StatsEvent> events;
    Json::Value quality;
    VideoFilter::Counts relay;
    // What the test's own sink on the track saw rendered.
    std::vector<int64_t> rendered;
    int resolution_changes = 0;
  };
  // `pause`: the video pauses first, so both sides are at rest.
  auto close_period = [&](bool pause = true) {
    if (pause) {
      SetActive(*video, false);
      std::this_thread::sleep_for(600ms);
    }
    Period p;
    for (StatsEvent& e : CollectEvents(*registry, VideoRecvStreamStatsSource::kModule, id)) {
      if (e.event == "stats") {
        p.stats = e.attributes;
      } else {
        if (e.event == "resolution_change") ++p.resolution_changes;
        p.events.push_back(e);
      }
    }
    for (StatsEvent& e : CollectEvents(*registry, VideoQualityStatsSource::kModule, id)) {
      if (e.event == "stats") p.quality = e.attributes;
    }
    p.relay = filter->Take();
    p.rendered = rendered.Take();
    return p;
  };
  auto run = [&](std::chrono::milliseconds ms) {
    SetActive(*video, true);
    std::this_thread::sleep_for(ms);
  };
  run(1s);
  close_period();  // the sources' start, at rest

  // A clean period: every frame the relay carried was complete and decoded,
  // at the QP the sender's encoder reported.
  const Encoded encoded_before = ReadEncoded(*pc);
  run(3s);
  const Period clean = close_period();
  const Encoded encoded_after = ReadEncoded(*pc);
  ASSERT_GT(clean.relay.frames, 60u) << "3 s at 30 fps";
  EXPECT_NEAR(clean.stats["attr_network_frames"].asDouble(), static_cast<double>(clean.relay.frames), 1.0);
  EXPECT_NEAR(clean.stats["attr_dec_frames"].asDouble(), static_cast<double>(clean.relay.frames), 1.0);
  // Rendered: every frame the track handed to rendering, no more than were
  // decoded (on a quiet machine each one the relay carried).
  EXPECT_EQ(clean.stats["attr_render_frames"].asUInt64(), clean.rendered.size())
      << clean.relay.frames << " frames carried, " << clean.stats["attr_dec_frames"].asUInt64() << " decoded";
  EXPECT_LE(clean.stats["attr_render_frames"].asUInt64(), clean.stats["attr_dec_frames"].asUInt64());
  EXPECT_EQ(clean.stats["attr_packets"].asUInt64(), clean.relay.passed);
  // The sender's RTP bytes: what the relay carried less each packet's tag.
  EXPECT_EQ(clean.stats["attr_bytes"].asUInt64(), clean.relay.passed_bytes - kSrtpTag * clean.relay.passed);
  EXPECT_EQ(clean.stats["attr_fec_bytes"].asUInt64(), clean.relay.fec_bytes - kSrtpTag * clean.relay.fec_passed);
  EXPECT_EQ(clean.stats["attr_drop_frames"].asUInt(), 0u);
  EXPECT_EQ(clean.stats["attr_fraction_lost"].asInt(), 0);
  EXPECT_GT(clean.stats["attr_decode_qp"].asDouble(), 0.0);
  ASSERT_GT(encoded_after.frames, encoded_before.frames);
  EXPECT_NEAR(clean.stats["attr_decode_qp"].asDouble(),
              static_cast<double>(encoded_after.qp_sum - encoded_before.qp_sum) /
                  (encoded_after.frames - encoded_before.frames),
              1.0);
  EXPECT_EQ(clean.stats["attr_codec"].asString(), GetParam());
  EXPECT_NEAR(clean.stats["attr_assembled_frames"].asDouble(), static_cast<double>(clean.relay.frames), 1.0);
  EXPECT_EQ(clean.stats["attr_frame_nack_max"].asInt(), 0) << "nothing was lost";
  EXPECT_EQ(clean.stats["attr_frame_nack_avg"].asInt(), 0) << "a sample per frame (-1 without), none NACKed";
  // A frame's packets leave the pacer within its frame interval (33 ms at
  // 30 fps) on average, or the pacer's queue would grow without end.
  EXPECT_GE(clean.stats["attr_frame_span_avg"].asInt(), 0) << "a sample per frame (-1 without)";
  EXPECT_LE(clean.stats["attr_frame_span_avg"].asInt(), 33);
  EXPECT_LE(clean.stats["attr_frame_span_avg"].asInt(), clean.stats["attr_frame_span_max"].asInt());
  // The frame buffer's delays came with its timing updates.
  EXPECT_GE(clean.stats["attr_current_delay"].asInt(), 0);
  EXPECT_GE(clean.stats["attr_jbm_delay"].asInt(), 0);
  EXPECT_GE(clean.stats["attr_render_delay"].asInt(), 0);

  // Two chosen packets dropped: the loss exactly; retransmissions come apart.
  run(1s);
  filter->DropNext(2);
  run(2s);
  const Period drops = close_period();
  ASSERT_EQ(drops.relay.dropped, 2u);
  const uint64_t expected = drops.relay.passed + drops.relay.fec_passed + 2;
  EXPECT_EQ(drops.stats["attr_fraction_lost"].asInt(), static_cast<int>(2 * 255 / expected));
  EXPECT_EQ(drops.stats["attr_packets"].asUInt64(), drops.relay.passed);
  EXPECT_EQ(drops.stats["attr_bytes"].asUInt64(), drops.relay.passed_bytes - kSrtpTag * drops.relay.passed);
  EXPECT_GT(drops.stats["attr_nack_bytes"].asUInt(), 0u) << "the two came again on the retransmission stream";
  EXPECT_EQ(drops.stats["attr_drop_frames"].asUInt(), 0u) << "their frames completed";

  // One packet in twenty lost: frames wait for their retransmissions, and the
  // NACK list is sampled every second. The rule holds for 3 s and until the
  // relay has seen 80 of the stream's packets under it (four losses): a
  // sender held up, on a starved machine, sends fewer in a fixed time, and
  // the window then had too few losses to show anything.
  constexpr uint64_t kLossyPackets = 80;
  const Encoded encoded_before_loss = ReadEncoded(*pc);
  const uint64_t seen_before_loss = filter->seen_total();
  const auto loss_start = std::chrono::steady_clock::now();
  filter->DropEvery(20);
  run(3s);
  while (filter->seen_total() - seen_before_loss < kLossyPackets &&
         std::chrono::steady_clock::now() - loss_start < 12s) {
    std::this_thread::sleep_for(20ms);
  }
  // The receiver counts a drop lost only when a later packet comes: the
  // stream runs clean a while before the pause, so that a drop just before
  // it falls in this window on both sides.
  filter->DropEvery(0);
  const uint64_t seen_under_loss = filter->seen_total() - seen_before_loss;
  const auto loss_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - loss_start).count();
  std::this_thread::sleep_for(300ms);
  const Period lossy = close_period();
  const Encoded encoded_after_loss = ReadEncoded(*pc);
  EXPECT_GE(lossy.stats["attr_frame_nack_max"].asInt(), 1);
  ASSERT_GT(lossy.relay.dropped, 2u) << seen_under_loss << " packets of the stream under the rule in " << loss_ms
                                     << " ms; the caller encoded "
                                     << encoded_after_loss.frames - encoded_before_loss.frames
                                     << " frames in the window, the relay passed " << lossy.relay.passed;
  // Only a frame with a lost packet is NACKed, at most as often as the most
  // NACKed one: the average per assembled frame is bounded by the losses.
  const int64_t assembled = lossy.stats["attr_assembled_frames"].asInt64();
  ASSERT_GT(assembled, 0);
  const int64_t nack_bound = static_cast<int64_t>(lossy.relay.dropped + lossy.relay.unseen) *
                             lossy.stats["attr_frame_nack_max"].asInt64() / assembled;
  EXPECT_GE(lossy.stats["attr_frame_nack_avg"].asInt(), 0) << "a sample per frame (-1 without)";
  EXPECT_LE(lossy.stats["attr_frame_nack_avg"].asInt64(), nack_bound)
      << lossy.relay.dropped << " dropped in " << assembled << " frames";
  // Frames wait for their retransmissions, still within a frame interval on
  // average (most of these frames are one packet: their span is 0).
  EXPECT_GE(lossy.stats["attr_frame_span_avg"].asInt(), 0) << "a sample per frame (-1 without)";
  EXPECT_LE(lossy.stats["attr_frame_span_avg"].asInt(), 33);
  EXPECT_LE(lossy.stats["attr_frame_span_avg"].asInt(), lossy.stats["attr_frame_span_max"].asInt());
  EXPECT_EQ(lossy.stats["attr_packets"].asUInt64(), lossy.relay.passed);
  EXPECT_EQ(lossy.stats["attr_fraction_lost"].asInt(),
            static_cast<int>(lossy.relay.dropped * 255 /
                             (lossy.relay.passed + lossy.relay.fec_passed + lossy.relay.dropped)))
      << lossy.relay.dropped << " of " << lossy.relay.passed + lossy.relay.fec_passed + lossy.relay.dropped
      << " (ULPFEC in the sequence)";
  Json::Value nack_lists;
  ASSERT_TRUE(Json::Reader().parse(lossy.stats["attr_nack_list_count"].asString(), nack_lists));
  EXPECT_GE(nack_lists.size(), 2u) << "one value per tick";

  // 640x360 -> 320x180: one resolution change, one downswitch.
  const int downswitches = drops.quality["attr_number_resolution_downswitches"].asInt();
  {
    webrtc::RtpParameters parameters = video->GetParameters();
    parameters.encodings[0].scale_resolution_down_by = 2.0;
    ASSERT_TRUE(video->SetParameters(parameters).ok());
  }
  run(2s);
  const Period smaller = close_period();
  EXPECT_EQ(smaller.resolution_changes, 1);
  EXPECT_EQ(smaller.quality["attr_number_resolution_downswitches"].asInt(), downswitches + 1);
  EXPECT_NE(smaller.stats["attr_resolution"].asString().find("\"320*180\""), std::string::npos)
      << smaller.stats["attr_resolution"].asString();

  // A one-second black hole: one freeze of about that long, and as stuck
  // time. The resumption after the previous pause is itself a long gap; it
  // falls in a period of its own.
  run(2s);
  close_period(false);
  std::this_thread::sleep_for(1s);
  filter->SetHole(true);
  std::this_thread::sleep_for(1s);
  filter->SetHole(false);
  run(2s);
  const Period hole = close_period();
  // The freeze total (a sum, despite the name) holds the hole's freeze: at
  // least the longest gap rendering saw, less the slack between a frame's
  // decoding, which the sources time, and its rendering. At most every gap
  // rendering saw that could be a freeze (the threshold is at least 150 ms
  // over the average interval, so none under 100 ms, slack allowed) and the
  // slack: on a quiet machine the hole's one second alone; on a loaded one
  // the recovery after it takes longer and a starved decoder freezes too,
  // and both show in what was rendered.
  constexpr int64_t kRenderSlackMs = 100;
  const int64_t longest_rendered =
      hole.rendered.empty() ? 0 : *std::max_element(hole.rendered.begin(), hole.rendered.end());
  int64_t rendered_gaps = 0;
  for (int64_t gap : hole.rendered)
    if (gap >= 100) rendered_gaps += gap;
  EXPECT_GE(longest_rendered, 1000 - kRenderSlackMs) << "the hole stopped the video for a second";
  const int64_t frozen = hole.quality["attr_mean_freeze_duration_ms"].asInt64();
  EXPECT_GE(frozen, longest_rendered - kRenderSlackMs) << hole.quality.toStyledString();
  EXPECT_LE(frozen, rendered_gaps + kRenderSlackMs)
      << "rendered gaps of 100 ms or more: " << rendered_gaps << " ms in all, the longest " << longest_rendered
      << " ms; " << hole.quality.toStyledString();
  EXPECT_GE(hole.stats["attr_stuck_time"].asInt(), 900);
  Json::Value intervals;
  ASSERT_TRUE(Json::Reader().parse(hole.stats["attr_max_interval_per_second"].asString(), intervals));
  int longest = 0;
  for (const Json::Value& v : intervals) longest = std::max(longest, v.asInt());
  EXPECT_GE(longest, 900);

  // A packet lost for good (its retransmissions and ULPFEC too): the NACK
  // requester gives it up, the stream waits for a decodable frame and asks
  // for a key frame, which comes; the frames that never completed (the one
  // that lost its packet, or those left waiting for it) are dropped.
  run(1s);
  filter->SetDropOthers(true);
  filter->SetDropFec(true);
  filter->DropNext(1);
  std::this_thread::sleep_for(4s);
  filter->SetDropFec(false);
  filter->SetDropOthers(false);
  run(1500ms);
  const Period gone = close_period();
  EXPECT_GE(gone.stats["attr_key_frame_request"].asUInt(), 1u);
  EXPECT_GT(gone.stats["attr_key_frame_recv_cost_max_ms"].asInt(), 0);
  EXPECT_GE(gone.stats["attr_network_key_frames"].asUInt(), 1u);
  EXPECT_GE(gone.stats["attr_drop_frames"].asUInt(), 1u);
  // No more than the frames the relay carried that never decoded.
  EXPECT_LE(gone.stats["attr_drop_frames"].asUInt(), gone.relay.frames - gone.stats["attr_dec_frames"].asUInt());
  Json::Value given_up;
  ASSERT_TRUE(Json::Reader().parse(gone.stats["attr_nack_max_retry_packet"].asString(), given_up));
  bool found = false;
  for (const Json::Value& v : given_up) found = found || v.asUInt() == filter->last_dropped();
  EXPECT_TRUE(found) << filter->last_dropped() << " not in " << gone.stats["attr_nack_max_retry_packet"].asString();

  ticker.Stop();
  // The sources go while the call runs (the video paused): no part of the
  // receive path keeps them.
  remote->RemoveSink(&render);
  std::weak_ptr<VideoRecvStreamStatsSource> stream_source = router->Find(ssrc).stream;
  ASSERT_FALSE(stream_source.expired());
  sources.reset();
  EXPECT_TRUE(stream_source.expired());
  EXPECT_EQ(router->RouteCount(), 0u);
  run(500ms);  // frames, packets and hooks reach no source
  registry->SetEventObserver(nullptr);
  GetMvxConfig()->UpdateConfig(R"({"sdkConfig":{"arcrtc_general":false}})");
  video = nullptr;
  remote = nullptr;
  pc = nullptr;
  rig.call.reset();
  relay.reset();
}

// The caller's video SSRC of a connected call.
uint32_t VideoSsrcOf(zuv::base::testing::StreamCall& call) {
  for (const auto& sender : call.caller_connection()->GetSenders()) {
    if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    const webrtc::RtpParameters parameters = sender->GetParameters();
    if (!parameters.encodings.empty() && parameters.encodings[0].ssrc) return *parameters.encodings[0].ssrc;
  }
  return 0;
}

// VP8 with RED and ULPFEC through a relay 40 ms each way, so the sender's
// hybrid NACK/FEC protects delta frames too once the callee reports loss.
// The relay drops the first packet of every other ULPFEC block and every
// retransmission: the packets recovered are exactly the block starts dropped
// whose ULPFEC came, and the FEC bytes are the relay's ULPFEC bytes less the
// SRTP tag of each.
TEST(VideoRecvStreamFecCallTest, RecoveredPacketsAreTheDropsUlpfecCouldRepair) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  auto filter = std::make_shared<VideoFilter>();
  uint16_t callee_port = 0;
  auto relay = StartFilteredRelay(filter, &callee_port);
  ASSERT_TRUE(relay);
  rig.AddVideoStream("video-fec-stats", 640, 360, 30);
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "VP8";
  options.start_bitrate_bps = 1500000;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  relay->Set(UdpRelay::kBoth, {.delay_ms = 40});
  const uint32_t ssrc = VideoSsrcOf(*rig.call);
  ASSERT_NE(ssrc, 0u);
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video;
  for (const auto& sender : rig.call->caller_connection()->GetSenders()) {
    if (sender->media_type() == cricket::MEDIA_TYPE_VIDEO) video = sender;
  }
  ASSERT_TRUE(video);
  filter->SetSsrc(ssrc);
  const std::string id = std::to_string(ssrc);
  WebrtcStatistics registry;
  VideoRecvStatsRouter* const router = &rig.callee->receive_stats_routes()->video;
  auto sources = std::make_unique<VideoReceiverSources>(&registry, router);
  sources->Ensure(ssrc);
  auto collect = [&] {
    Json::Value stats;
    for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, id)) {
      if (e.event == "stats") stats = e.attributes;
    }
    return stats;
  };

  // Loss the retransmissions repair, until the sender protects with ULPFEC.
  filter->DropEvery(50);
  uint64_t fec_seen = 0;
  for (int i = 0; i < 100 && fec_seen == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    fec_seen += filter->Take().fec_passed;
  }
  ASSERT_GT(fec_seen, 0u) << "the sender sends ULPFEC";
  std::this_thread::sleep_for(1s);
  filter->DropEvery(0);
  // The receiver counts a drop lost only when a later packet comes: the
  // stream runs clean for a while before each window closes, so that no drop
  // of one window is counted, repaired or given up in the next.
  constexpr auto kCleanTail = 300ms;
  std::this_thread::sleep_for(kCleanTail);

  // A window is closed at rest on both ends: the video paused, the relay
  // has seen no packet of the stream for long past its delay, and the
  // callee's received count has stopped moving. A fixed rest is not enough:
  // on a loaded machine the sender's pacer and the callee's threads run
  // behind, and a packet (or the ULPFEC that repairs a drop) still on its
  // way lands in the relay's window and the sources' next one.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> callee_pc = rig.call->callee_connection();
  ASSERT_TRUE(callee_pc);
  auto settle = [&] {
    SetActive(*video, false);
    ASSERT_TRUE(filter->WaitQuiet(300ms, 10s)) << "the stream kept sending with its video paused";
    uint64_t last = ReadReceived(*callee_pc);
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      const uint64_t now = ReadReceived(*callee_pc);
      if (now == last) return;
      last = now;
    }
    FAIL() << "the callee kept receiving";
  };

  // A period at rest, then block starts dropped with no retransmission.
  ASSERT_NO_FATAL_FAILURE(settle());
  uint64_t seen = filter->seen_total();
  collect();
  filter->Take();
  ASSERT_EQ(filter->seen_total(), seen) << "a packet crossed the window's start";
  filter->SetDropOthers(true);
  filter->DropBlockStarts(2);
  SetActive(*video, true);
  std::this_thread::sleep_for(4s);
  filter->DropBlockStarts(0);
  std::this_thread::sleep_for(kCleanTail);
  ASSERT_NO_FATAL_FAILURE(settle());
  seen = filter->seen_total();
  const Json::Value s = collect();
  const VideoFilter::Counts relayed = filter->Take();
  filter->SetDropOthers(false);
  ASSERT_EQ(filter->seen_total(), seen) << "a packet crossed the window's end";
  ASSERT_GT(relayed.fec_passed, 0u);
  ASSERT_EQ(relayed.unseen, 0u) << "packets of the stream never reached the relay";
  ASSERT_GT(relayed.repairable, 3u) << relayed.dropped << " dropped";
  EXPECT_EQ(s["attr_fec_recovered_packets"].asUInt64(), relayed.repairable)
      << relayed.dropped << " dropped, " << relayed.fec_passed << " ULPFEC packets";
  EXPECT_EQ(s["attr_fec_bytes"].asUInt64(), relayed.fec_bytes - kSrtpTag * relayed.fec_passed);
  EXPECT_EQ(s["attr_packets"].asUInt64(), relayed.passed);
  EXPECT_EQ(s["attr_bytes"].asUInt64(), relayed.passed_bytes - kSrtpTag * relayed.passed);
  EXPECT_EQ(s["attr_fraction_lost"].asInt(),
            static_cast<int>(relayed.dropped * 255 / (relayed.passed + relayed.fec_passed + relayed.dropped)));
  EXPECT_EQ(s["attr_drop_frames"].asUInt(), 0u) << "every frame completed through ULPFEC";

  sources.reset();
  video = nullptr;
  rig.call.reset();
  relay.reset();
}

// Two calls in one process, each between two engines of its own. Each
// receiving engine routes both calls' video SSRCs to sources of its own:
// its event log, decoders and the patched members' hooks feed only the
// route of the stream it receives, never the other engine's (a route that
// one router shared for the process would hand to whichever engine routed
// the SSRC last), and nothing reaches the process's router.
TEST(VideoRecvStreamCallTest, TwoEnginesOfOneProcessFeedOnlyTheirOwnRoutes) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  rig.AddStream("first");
  ASSERT_NO_FATAL_FAILURE(rig.Connect(zuv::base::testing::StreamCall::Options(), 20000));
  // The second call's engines, gone before the rig's SDK thread.
  zuv::base::PcFactoryEnvironment env;
  env.loopback_only = true;
  env.audio_device = AudioDeviceChoice::kTest;
  auto caller = zuv::base::PeerConnectionDependencyFactory::Create(0, false, std::make_shared<MvxConfig>(), env);
  auto callee = zuv::base::PeerConnectionDependencyFactory::Create(0, false, std::make_shared<MvxConfig>(), env);
  ASSERT_TRUE(caller && callee);
  auto video = SyntheticVideoSource::Create(320, 180, 15);
  video->Start();
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media = caller->CreateLocalMediaStream("second");
  media->AddTrack(caller->CreateLocalVideoTrack("v", video.get()));
  auto call = std::make_unique<zuv::base::testing::StreamCall>(*caller, *callee,
                                                                zuv::base::testing::StreamCall::Options());
  ASSERT_TRUE(call->Start(*media));
  ASSERT_TRUE(call->WaitConnected(20000)) << call->error();
  const uint32_t ssrcs[] = {VideoSsrcOf(*rig.call), VideoSsrcOf(*call)};
  ASSERT_NE(ssrcs[0], 0u);
  ASSERT_NE(ssrcs[1], 0u);
  ASSERT_NE(ssrcs[0], ssrcs[1]) << "a coincidence of the engines' random SSRCs; run again";

  struct Engine {
    zuv::base::PeerConnectionDependencyFactory* factory;
    zuv::base::testing::StreamCall* call;
    uint32_t own;
    WebrtcStatistics registry;
    std::unique_ptr<VideoReceiverSources> sources;
  };
  Engine engines[] = {{rig.callee.get(), rig.call.get(), ssrcs[0], {}, nullptr},
                      {callee.get(), call.get(), ssrcs[1], {}, nullptr}};
  WebrtcStatistics process_registry;
  VideoReceiverSources process_sources(&process_registry);
  for (Engine& e : engines) {
    e.sources = std::make_unique<VideoReceiverSources>(&e.registry, &e.factory->receive_stats_routes()->video);
    for (uint32_t ssrc : ssrcs) e.sources->Ensure(ssrc);
  }
  for (uint32_t ssrc : ssrcs) process_sources.Ensure(ssrc);
  std::vector<int> start;
  for (Engine& e : engines) start.push_back(e.call->received().frames());
  std::this_thread::sleep_for(2s);

  auto stats = [](WebrtcStatistics& registry, uint32_t ssrc) {
    registry.TickSources(VideoRecvStreamStatsSource::kModule, std::to_string(ssrc));
    Json::Value out;
    for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(ssrc))) {
      if (e.event == "stats") out = e.attributes;
    }
    return out;
  };
  for (size_t i = 0; i < 2; ++i) {
    Engine& e = engines[i];
    SCOPED_TRACE(i);
    ASSERT_GT(e.call->received().frames(), start[i] + 10) << "2 s at 15 fps";
    const Json::Value own = stats(e.registry, e.own);
    EXPECT_GT(own["attr_packets"].asUInt(), 0u) << "the event log";
    EXPECT_GT(own["attr_dec_frames"].asUInt(), 0u) << "the decoders";
    EXPECT_GT(own["attr_assembled_frames"].asUInt(), 0u) << "the stream receiver's hook, on the worker thread";
    EXPECT_GE(own["attr_current_delay"].asInt(), 0) << "the receive statistics' hook, on the worker thread";
    const Json::Value other = stats(e.registry, ssrcs[1 - i]);
    EXPECT_EQ(other["attr_packets"].asUInt(), 0u);
    EXPECT_EQ(other["attr_dec_frames"].asUInt(), 0u);
    EXPECT_EQ(other["attr_assembled_frames"].asUInt(), 0u);
    EXPECT_LT(other["attr_current_delay"].asInt(), 0) << "no delays reported";
    const Json::Value process = stats(process_registry, ssrcs[i]);
    EXPECT_EQ(process["attr_packets"].asUInt(), 0u);
    EXPECT_EQ(process["attr_dec_frames"].asUInt(), 0u);
    EXPECT_EQ(process["attr_assembled_frames"].asUInt(), 0u);
  }

  for (Engine& e : engines) {
    e.sources.reset();
    EXPECT_EQ(e.factory->receive_stats_routes()->video.RouteCount(), 0u);
  }
  call.reset();
  video->Stop();
  media = nullptr;
  caller.reset();
  callee.reset();
}

// With the hooks of the patched members left empty the receive path runs
// as released: the call connects and its video keeps decoding, over the
// retransmissions of a lossy relay too.
TEST(VideoRecvStreamHooksTest, EmptyHooksLeaveTheReceivePathAsReleased) {
  VideoRecvStatsRouter::Instance();  // fills the hooks
  const auto assembled = vela_video_frame_assembled;
  const auto requester = vela_video_nack_requester;
  const auto list_size = vela_video_nack_list_size;
  const auto gave_up = vela_video_nack_gave_up;
  const auto delays = vela_video_frame_buffer_delays;
  const auto dropped = vela_video_frames_dropped;
  const auto inactive = vela_video_stream_inactive;
  const auto recovered = vela_video_fec_recovered;
  vela_video_frame_assembled = nullptr;
  vela_video_nack_requester = nullptr;
  vela_video_nack_list_size = nullptr;
  vela_video_nack_gave_up = nullptr;
  vela_video_frame_buffer_delays = nullptr;
  vela_video_frames_dropped = nullptr;
  vela_video_stream_inactive = nullptr;
  vela_video_fec_recovered = nullptr;
  {
    StatsCallRig rig;
    ASSERT_TRUE(rig.caller && rig.callee);
    const uint16_t callee_port = vela::testing::FreeUdpPort();
    auto relay = UdpRelay::Start(false, callee_port);
    ASSERT_TRUE(relay);
    rig.AddStream("hooks-unset");
    ASSERT_NO_FATAL_FAILURE(rig.Connect(RelayedCallOptions(callee_port, *relay), 20000));
    relay->Set(UdpRelay::kToServer, {.loss = 0.05});
    const int before = rig.call->received().frames();
    std::this_thread::sleep_for(2s);
    EXPECT_GT(rig.call->received().frames(), before + 15) << "2 s at 15 fps";
    rig.call.reset();
    relay.reset();
  }
  vela_video_frame_assembled = assembled;
  vela_video_nack_requester = requester;
  vela_video_nack_list_size = list_size;
  vela_video_nack_gave_up = gave_up;
  vela_video_frame_buffer_delays = delays;
  vela_video_frames_dropped = dropped;
  vela_video_stream_inactive = inactive;
  vela_video_fec_recovered = recovered;
}

// Twenty calls on the same two factories, each with its stream's sources
// made and dropped mid-call: no route, thread or descriptor is left behind.
TEST(VideoRecvStreamCyclesTest, TwentyCallCyclesEndAtBaseline) {
  StatsCallRig rig;
  ASSERT_TRUE(rig.caller && rig.callee);
  rig.AddStream("cycles");
  WebrtcStatistics registry;
  size_t threads = 0, descriptors = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_NO_FATAL_FAILURE(rig.Connect(zuv::base::testing::StreamCall::Options(), 20000));
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
    uint32_t ssrc = 0;
    for (const auto& sender : pc->GetSenders()) {
      if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
      const webrtc::RtpParameters parameters = sender->GetParameters();
      if (!parameters.encodings.empty() && parameters.encodings[0].ssrc) ssrc = *parameters.encodings[0].ssrc;
    }
    ASSERT_NE(ssrc, 0u);
    VideoRecvStatsRouter* const router = &rig.callee->receive_stats_routes()->video;
    auto sources = std::make_unique<VideoReceiverSources>(&registry, router);
    sources->Ensure(ssrc);
    const int frames = rig.call->received().frames();
    for (int i = 0; i < 100 && rig.call->received().frames() < frames + 5; ++i) std::this_thread::sleep_for(20ms);
    std::vector<StatsEvent> events = CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(ssrc));
    ASSERT_FALSE(events.empty());
    sources.reset();  // mid-call
    pc = nullptr;
    rig.call.reset();
    EXPECT_EQ(router->RouteCount(), 0u);
    EXPECT_EQ(VideoRecvStatsRouter::Instance().RouteCount(), 0u);
    if (cycle == 1) {
      // After one cycle the factories' threads and pools are all made.
      threads = vela::testing::CountThreads();
      descriptors = vela::testing::CountDescriptors();
    }
  }
  EXPECT_LE(vela::testing::CountThreads(), threads);
  EXPECT_LE(vela::testing::CountDescriptors(), descriptors);
  for (const char* module : WebrtcStatistics::ModuleNames()) EXPECT_EQ(registry.SourceCount(module), 0u) << module;
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoRecvStreamCallTest, ::testing::Values("VP8", "VP9", "H264"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace
}  // namespace video_recv_call_test
}  // namespace vela::media
