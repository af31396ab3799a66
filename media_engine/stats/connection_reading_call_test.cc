// A peer connection's reading taken without the standard report, against
// the report's own reading of the same connection on a real call (the
// caller sends video and audio, the callee receives): a report, the reading
// and a report again, so that every cumulative figure of the reading lies
// between the two reports' and every other figure equals theirs.
#include "media_engine/stats/connection_reading.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <tuple>

#include "api/stats/rtc_stats_report.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "media_engine/stats/video_send_stream_stats_source.h"
#include "rtc_base/ref_counted_object.h"

namespace vela::media {
namespace {

// Takes one delivery: what came and how.
class Catch : public ConnectionReadingCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    Deliver(ReadPeerConnectionStats(*report), true);
  }
  void OnReading(const PeerConnectionReading& reading) override { Deliver(reading, false); }

  // The delivery within 5 s; fails the test without one.
  std::pair<PeerConnectionReading, bool> Wait() {
    auto future = promise_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    return future.valid() ? future.get() : std::pair<PeerConnectionReading, bool>();
  }

 private:
  void Deliver(const PeerConnectionReading& reading, bool from_report) {
    promise_.set_value({reading, from_report});
  }
  std::promise<std::pair<PeerConnectionReading, bool>> promise_;
};

rtc::scoped_refptr<Catch> NewCatch() { return rtc::scoped_refptr<Catch>(new rtc::RefCountedObject<Catch>()); }

PeerConnectionReading Report(webrtc::PeerConnectionInterface& pc) {
  auto c = NewCatch();
  pc.GetStats(c.get());
  return c->Wait().first;
}

PeerConnectionReading Reading(webrtc::PeerConnectionInterface& pc) {
  auto c = NewCatch();
  RequestConnectionReading(&pc, c);
  auto [reading, from_report] = c->Wait();
  EXPECT_FALSE(from_report) << "the engine's own connection was read from its report";
  return reading;
}

using StreamKey = std::tuple<bool, bool, uint32_t>;  // audio, inbound, SSRC
std::map<StreamKey, RtpStreamCounters> Streams(const PeerConnectionReading& r) {
  std::map<StreamKey, RtpStreamCounters> out;
  for (const RtpStreamReading& s : r.streams) out[{s.audio, s.inbound, s.ssrc}] = s.counters;
  return out;
}

template <class T>
void ExpectBetween(T before, T value, T after, const char* what) {
  EXPECT_LE(before, value) << what;
  EXPECT_LE(value, after) << what;
}

// The reading against the reports `before` and `after` of one connection.
void ExpectLikeReports(const PeerConnectionReading& before, const PeerConnectionReading& reading,
                       const PeerConnectionReading& after) {
  const auto streams = Streams(reading), first = Streams(before), last = Streams(after);
  ASSERT_EQ(first.size(), last.size()) << "the streams changed between the reports";
  std::map<StreamKey, bool> keys, report_keys;
  for (const auto& [key, c] : streams) keys[key] = true;
  for (const auto& [key, c] : first) report_keys[key] = true;
  EXPECT_EQ(keys, report_keys);
  for (const auto& [key, c] : streams) {
    const auto& [audio, inbound, ssrc] = key;
    if (audio || inbound || !first.count(key) || !last.count(key)) continue;  // only sent video carries counters
    const RtpStreamCounters& b = first.at(key);
    const RtpStreamCounters& a = last.at(key);
    ExpectBetween(b.bytes, c.bytes, a.bytes, "bytes");
    ExpectBetween(b.packets, c.packets, a.packets, "packets");
    ExpectBetween(b.retransmitted_bytes, c.retransmitted_bytes, a.retransmitted_bytes, "retransmitted bytes");
    ExpectBetween(b.frames, c.frames, a.frames, "frames encoded");
    ExpectBetween(b.network_frames, c.network_frames, a.network_frames, "frames sent");
    ExpectBetween(b.source_frames, c.source_frames, a.source_frames, "source frames");
    ExpectBetween(b.key_frame_requests, c.key_frame_requests, a.key_frame_requests, "key frame requests");
    ExpectBetween(b.nack_count, c.nack_count, a.nack_count, "NACKs");
    EXPECT_GT(c.bytes, 0u);
    EXPECT_GT(c.frames, 0u);
    // The encoder may adapt its size meanwhile (a loaded machine).
    EXPECT_TRUE((c.width == b.width && c.height == b.height) || (c.width == a.width && c.height == a.height))
        << c.width << "x" << c.height;
    EXPECT_EQ(c.source_width, a.source_width);
    EXPECT_EQ(c.source_height, a.source_height);
    EXPECT_EQ(c.source_width, 320u);
    EXPECT_EQ(c.codec, a.codec);
    EXPECT_FALSE(c.codec.empty());
    EXPECT_EQ(c.implementation, a.implementation);
    // The far receiver's report, once there, stays.
    ExpectBetween(b.remote_fraction_lost >= 0, c.remote_fraction_lost >= 0, a.remote_fraction_lost >= 0,
                  "far report");
    ExpectBetween(b.remote_rtt_s >= 0, c.remote_rtt_s >= 0, a.remote_rtt_s >= 0, "far round trip");
  }
  EXPECT_GE(reading.current_rtt_s, 0);
  ExpectBetween(before.available_outgoing_bitrate > 0, reading.available_outgoing_bitrate > 0,
                after.available_outgoing_bitrate > 0, "estimate");
  ExpectBetween(before.transport_bytes_sent, reading.transport_bytes_sent, after.transport_bytes_sent, "pair sent");
  ExpectBetween(before.transport_bytes_received, reading.transport_bytes_received, after.transport_bytes_received,
                "pair received");
  ExpectBetween(before.ice_requests_sent, reading.ice_requests_sent, after.ice_requests_sent, "checks sent");
  ExpectBetween(before.ice_responses_received, reading.ice_responses_received, after.ice_responses_received,
                "check answers");
  EXPECT_GT(reading.transport_bytes_sent, 0u);
  EXPECT_EQ(reading.local_network_type, after.local_network_type);
  EXPECT_FALSE(reading.local_network_type.empty());
}

TEST(ConnectionReadingCallTest, ReadsWhatTheReportShowsOfBothEndsOfACall) {
  StatsCallRig rig;
  rig.AddStream("reading");
  ASSERT_NO_FATAL_FAILURE(rig.Connect({}, 15000));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the far ends' reports and a round trip measured
  for (const auto& pc : {rig.call->caller_connection(), rig.call->callee_connection()}) {
    SCOPED_TRACE(pc == rig.call->caller_connection() ? "caller" : "callee");
    const PeerConnectionReading before = Report(*pc);
    const PeerConnectionReading reading = Reading(*pc);
    // The collector hands out the same report for 50 ms: the one after must
    // be made after the reading, not be the one before again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const PeerConnectionReading after = Report(*pc);
    ASSERT_NO_FATAL_FAILURE(ExpectLikeReports(before, reading, after));
    // The caller sends both kinds, the callee receives both.
    size_t sent = 0, received = 0;
    for (const RtpStreamReading& s : reading.streams) (s.inbound ? received : sent)++;
    EXPECT_EQ(pc == rig.call->caller_connection() ? sent : received, 2u);
  }

  // A closed connection is read from its report, as before.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  pc->Close();
  auto c = NewCatch();
  RequestConnectionReading(pc.get(), c);
  EXPECT_TRUE(c->Wait().second);
}

// A screen pattern, as the screen capturers' sources report themselves.
class ScreenPattern : public SyntheticVideoSource {
 public:
  using SyntheticVideoSource::SyntheticVideoSource;
  bool is_screencast() const override { return true; }
};

// A screen share's sender track gives the reading its mode: a screen, and
// flowed while its content hint is fluid, which the engine encodes as
// camera video. The connection's feed hands the mode to the stream's send
// statistics, whose "flowed_screen" follows the hint.
TEST(ConnectionReadingCallTest, AScreenShareReadsAsFlowedWhileItsHintIsFluid) {
  StatsCallRig rig;
  rig.video = rtc::make_ref_counted<ScreenPattern>(320, 180, 15);
  rig.video->Start();
  rig.media = rig.caller->CreateLocalMediaStream("screen");
  rtc::scoped_refptr<webrtc::VideoTrackInterface> track = rig.caller->CreateLocalVideoTrack("s", rig.video.get());
  track->set_content_hint(webrtc::VideoTrackInterface::ContentHint::kFluid);
  rig.media->AddTrack(track);
  ASSERT_NO_FATAL_FAILURE(rig.Connect({}, 15000));
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc = rig.call->caller_connection();
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindVideoSender(*pc, &sender, &ssrc));
  auto registry = std::make_shared<WebrtcStatistics>();
  auto feed = MakeConnectionFeed(registry, pc, "screen", rig.caller->receive_stats_routes());
  ASSERT_TRUE(feed);

  for (auto hint : {webrtc::VideoTrackInterface::ContentHint::kFluid, webrtc::VideoTrackInterface::ContentHint::kDetailed}) {
    const bool fluid = hint == webrtc::VideoTrackInterface::ContentHint::kFluid;
    SCOPED_TRACE(fluid ? "fluid" : "detailed");
    track->set_content_hint(hint);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the encoder reconfigured
    const PeerConnectionReading reading = Reading(*pc);
    const RtpStreamReading* video = nullptr;
    for (const RtpStreamReading& s : reading.streams) {
      if (!s.audio && !s.inbound && s.ssrc == ssrc) video = &s;
    }
    ASSERT_TRUE(video);
    EXPECT_TRUE(video->track_known);
    EXPECT_TRUE(video->screen);
    EXPECT_EQ(video->flowed, fluid);
    feed->RequestReport();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Json::Value stats;
    for (StatsEvent& e : CollectEvents(*registry, VideoSendStreamStatsSource::kModule, std::to_string(ssrc))) {
      if (e.event == "stats") stats = e.attributes;
    }
    ASSERT_TRUE(stats.isMember("attr_flowed_screen")) << "a screen stream";
    EXPECT_EQ(stats["attr_flowed_screen"].asString(), fluid ? "true" : "false");
  }
}

}  // namespace
}  // namespace vela::media
