// Receiver-driven RED on a real call: two dependency factories on 127.0.0.1,
// the caller offering RED before Opus and sending through testing/udp_relay.
// With "red" on its send stream takes our RED encoder. Lossless, the
// release's receiver splits our packets at every pattern and conceals no
// more than on a call without RED. With "red" on at both ends, the callee's
// receive channel tracks the losses and under long bursts asks for more
// copies over RTCP; the request reaches the caller's encoder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/red_engine_hooks.h"
#include "media_engine/pc/pc_observers.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/common/log_lines.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media::red_call_cases {
namespace {

using vela::testing::UdpRelay;
using zuv::base::testing::StreamCall;

std::shared_ptr<MvxConfig> RedConfig() {
  auto config = std::make_shared<MvxConfig>();
  config->UpdateConfig(R"({"audioTransportConfig":{"red":true}})");
  EXPECT_TRUE(config->GetAudioTransportConfig().red);
  return config;
}

// The request of the last "Audio Red Downlink" line.
std::optional<RedRequest> LastLoggedRequest(const vela::testing::LineRecorder& lines) {
  const auto logged = lines.Matching("Audio Red Downlink v11 fec number:");
  if (logged.empty()) return std::nullopt;
  std::smatch m;
  static const std::regex kLine("fec number:(\\d+), fec offset:(\\d+), bitrateKbps:(\\d+)");
  if (!std::regex_search(logged.back(), m, kLine)) return std::nullopt;
  return RedRequest{std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// The callee's received audio: concealed and total samples.
struct Received {
  uint64_t concealed = 0;
  uint64_t total = 0;
};

Received ReadReceived(webrtc::PeerConnectionInterface& pc) {
  auto waiter = rtc::make_ref_counted<StatsWaiter>();
  pc.GetStats(waiter.get());
  const rtc::scoped_refptr<const webrtc::RTCStatsReport> report = waiter->Wait(5000);
  Received r;
  EXPECT_TRUE(report) << "no statistics report within 5 s";
  if (!report) return r;
  for (const auto* s : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
    if (!s->kind.is_defined() || *s->kind != "audio") continue;
    r.concealed = s->concealed_samples.ValueOrDefault(0);
    r.total = s->total_samples_received.ValueOrDefault(0);
  }
  return r;
}

// The caller's audio packets as the relay passes them: their RTP payload
// bytes (SRTP leaves the header clear; its 10-byte tag is not payload), and
// how many came in the RED payload type.
class AudioPackets {
 public:
  void SetSsrc(uint32_t ssrc) { ssrc_ = ssrc; }
  void SetRedPayloadType(int pt) { red_payload_type_ = pt; }
  void Reset() {
    packets_ = 0;
    red_packets_ = 0;
    bytes_ = 0;
  }
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    if (d != UdpRelay::kToServer || n < 12 || (p[0] >> 6) != 2 || (p[1] >= 200 && p[1] <= 207)) {
      return UdpRelay::kPass;
    }
    if ((uint32_t{p[8]} << 24 | uint32_t{p[9]} << 16 | uint32_t{p[10]} << 8 | p[11]) != ssrc_.load()) {
      return UdpRelay::kPass;
    }
    size_t header = 12 + 4 * (p[0] & 0x0F);
    if ((p[0] & 0x10) && n >= header + 4) header += 4 + 4 * (size_t{p[header + 2]} << 8 | p[header + 3]);
    if (n <= header + 10) return UdpRelay::kPass;
    ++packets_;
    bytes_ += n - header - 10;
    if ((p[1] & 0x7F) == red_payload_type_.load()) ++red_packets_;
    return UdpRelay::kPass;
  }
  uint64_t packets() const { return packets_; }
  uint64_t red_packets() const { return red_packets_; }
  double mean_payload() const { return packets_ ? static_cast<double>(bytes_) / packets_ : 0; }

 private:
  std::atomic<uint32_t> ssrc_{0};
  std::atomic<int> red_payload_type_{-1};
  std::atomic<uint64_t> packets_{0}, red_packets_{0}, bytes_{0};
};

// The payload type of "red" in the caller's local description.
int RedPayloadType(webrtc::PeerConnectionInterface& pc) {
  std::string sdp;
  pc.local_description()->ToString(&sdp);
  std::smatch m;
  static const std::regex kRed("a=rtpmap:(\\d+) red/48000/2");
  return std::regex_search(sdp, m, kRed) ? std::stoi(m[1]) : -1;
}

TEST(RedCallTest, TheReleasesReceiverSplitsOurRedWithoutConcealing) {
  struct Case {
    const char* name;
    bool offer_red;
    bool ours;  // "red" on at the caller
    std::optional<RedRequest> request;  // handed to the caller's encoder
    int copies;  // that each packet carries (the 14-bit offset stops (5, 5) at 3)
  };
  // The first row measures the plain call's concealment and Opus packet.
  const Case cases[] = {
      {"no RED", false, false, std::nullopt, 0},
      {"the release's RED", true, false, std::nullopt, 1},
      {"ours, the default pattern", true, true, std::nullopt, 1},
      {"ours, three copies two apart", true, true, RedRequest{3, 2, 32}, 3},
      {"ours, five copies five apart", true, true, RedRequest{5, 5, 32}, 3},
  };
  double plain_ratio = -1;
  double plain_payload = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vela::testing::LineRecorder lines;
    auto caller_config = std::make_shared<MvxConfig>();
    if (c.ours) caller_config = RedConfig();
    StatsCallRig rig(AudioDeviceChoice::kTest, caller_config);  // the callee's "red" off: no requests
    const uint16_t callee_port = vela::testing::FreeUdpPort();
    auto relay = UdpRelay::Start(false, callee_port);
    ASSERT_TRUE(relay);
    auto packets = std::make_shared<AudioPackets>();
    relay->SetFilter([packets](UdpRelay::Direction d, uint64_t i, const uint8_t* p, size_t n) {
      return (*packets)(d, i, p, n);
    });
    rig.AddStream("red");
    StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
    options.audio_red = c.offer_red;
    ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
    uint32_t ssrc = 0;
    ASSERT_NO_FATAL_FAILURE(FindAudioSender(*rig.call->caller_connection(), &sender, &ssrc));
    packets->SetSsrc(ssrc);
    packets->SetRedPayloadType(RedPayloadType(*rig.call->caller_connection()));
    EXPECT_EQ(lines.Count("audio red encoder for ssrc " + std::to_string(ssrc)) > 0, c.ours);
    if (c.request) {
      ASSERT_TRUE(ProcessRedRequestRouter().OnFeedback(WriteRedRequestPacket(ssrc, *c.request)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Received start = ReadReceived(*rig.call->callee_connection());
    packets->Reset();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const Received end = ReadReceived(*rig.call->callee_connection());
    ASSERT_GT(packets->packets(), 120u) << "3 s of 20-ms packets";
    EXPECT_EQ(packets->red_packets(), c.offer_red ? packets->packets() : 0u);
    const uint64_t total = end.total - start.total;
    ASSERT_GT(total, 48000u * 25 / 10) << "3 s of 48 kHz played";
    const double ratio = static_cast<double>(end.concealed - start.concealed) / total;
    if (!c.offer_red) {
      plain_ratio = ratio;
      plain_payload = packets->mean_payload();
    }
    EXPECT_LE(ratio, plain_ratio + 0.002) << "concealed " << end.concealed - start.concealed << " of " << total;
    // Each packet carries its copies' blocks (4 header bytes each) beside
    // its own, of about the plain call's size (Opus at the same 32 kbit/s).
    const double expected = (c.copies + 1) * plain_payload + 4 * c.copies + (c.offer_red ? 1 : 0);
    EXPECT_NEAR(packets->mean_payload(), expected, 0.25 * expected);
    std::printf("%s: %.1f payload bytes a packet (expected %.1f), concealed %.5f\n", c.name,
                packets->mean_payload(), expected, ratio);
  }
}

TEST(RedCallTest, LongBurstsBringARequestForMoreCopiesToTheSender) {
  vela::testing::LineRecorder lines;
  StatsCallRig rig(AudioDeviceChoice::kTest, RedConfig(), 440, 0.5, nullptr, RedConfig());
  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port, /*seed=*/110);
  ASSERT_TRUE(relay);
  relay->Set(UdpRelay::kBoth, {.delay_ms = 50});
  rig.AddStream("red");
  StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.audio_red = true;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  uint32_t ssrc = 0;
  ASSERT_NO_FATAL_FAILURE(FindAudioSender(*rig.call->caller_connection(), &sender, &ssrc));
  EXPECT_GE(lines.Count("audio red encoder for ssrc " + std::to_string(ssrc)), 1u);
  EXPECT_GE(lines.Count("audio red loss tracker used."), 1u);

  // Lossless: the receiver keeps the default pattern at maxAnaBitrate.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  ASSERT_EQ(LastLoggedRequest(lines), (RedRequest{1, 3, 64}));
  EXPECT_EQ(ProcessRedRequestRouter().Requested(ssrc), (RedRequest{1, 3, 64}));

  // Bursts of 50 datagrams on average (video shares them) at 40 %: longer
  // than any pattern reaches, so no pattern covers 0.9 of the window and
  // the receiver asks for the most copies.
  relay->Set(UdpRelay::kToServer, {.loss = 0.4, .delay_ms = 50, .mean_burst = 50});
  std::optional<RedRequest> logged;
  for (int i = 0; i < 150; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    logged = LastLoggedRequest(lines);
    if (logged && logged->number >= 4) break;
  }
  ASSERT_TRUE(logged);
  EXPECT_TRUE(*logged == (RedRequest{5, 3, 24}) || *logged == (RedRequest{4, 4, 24})) << logged->number;
  // The request crosses the relay's lossy direction's opposite way: it
  // reaches the sender within a second.
  std::optional<RedRequest> at_sender;
  for (int i = 0; i < 20 && at_sender != logged; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    at_sender = ProcessRedRequestRouter().Requested(ssrc);
  }
  EXPECT_EQ(at_sender, logged);
  // The call's other modules (video) see the feedback too, and take it for
  // RED feedback, not for an unknown packet.
  EXPECT_EQ(lines.Count("Unknown PSFB-APP packet."), 0u);
}

// Under send-side bandwidth estimation the callee asks for nothing: the
// caller's FEC controller, on the speech encoder its profile factory made,
// sets the RED depth from the loss its estimate reports (in-band level 1:
// two copies at 8 % in bursts of 3), and back to one copy once the loss
// stops.
TEST(RedCallTest, UnderSendSideBweTheFecControllerSetsTheDepth) {
  auto config = [] {
    auto c = std::make_shared<MvxConfig>();
    c->UpdateConfig(R"({"audioTransportConfig":{"red":true,"sendSideBwe":true,"extendInbandFec":false}})");
    return c;
  };
  vela::testing::LineRecorder lines;
  StatsCallRig rig(AudioDeviceChoice::kTest, config(), 440, 0.5, nullptr, config());
  const uint16_t callee_port = vela::testing::FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port, /*seed=*/113);
  ASSERT_TRUE(relay);
  relay->Set(UdpRelay::kBoth, {.delay_ms = 50});
  rig.AddStream("red");
  StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.audio_red = true;
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  relay->Set(UdpRelay::kToServer, {.loss = 0.08, .delay_ms = 50, .mean_burst = 3});
  bool raised = false;
  for (int i = 0; i < 150 && !raised; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    raised = lines.Count("audio fec red depth: 2") + lines.Count("audio fec red depth: 3") > 0;
  }
  EXPECT_TRUE(raised) << "no depth above 1 within 15 s of loss";
  EXPECT_EQ(lines.Count("Audio Red Downlink v11 fec number:"), 0u) << "the receiver asks nothing";
  const size_t ones = lines.Count("audio fec red depth: 1");
  relay->Set(UdpRelay::kToServer, {.delay_ms = 50});
  bool back = false;
  for (int i = 0; i < 600 && !back; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    back = lines.Count("audio fec red depth: 1") > ones;
  }
  EXPECT_TRUE(back) << "still more than one copy 60 s after the loss";
}

}  // namespace
}  // namespace vela::media::red_call_cases
