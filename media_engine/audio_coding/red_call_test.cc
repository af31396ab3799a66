// Receiver-driven RED on a real call: two dependency factories on 127.0.0.1,
// the caller offering RED before Opus and sending through testing/udp_relay.
// With "red" on its send stream takes our RED encoder. Lossless, the
// release's receiver splits our packets at every pattern and conceals no
// more than on a call without RED. With "red" on at both ends, the callee's
// receive channel tracks the losses and under long bursts asks for more
// copies over RTCP; the request reaches the caller's encoder. Under 120 s of
// burst loss, calls side by side over one loss script: ours conceals at most
// half of the release's RED with as many copies at the same send rate, and
// under "sendSideBwe" at most half of a call without RED.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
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
#include "sdk/base/runtime/sdk_thread.h"
#include "system_wrappers/include/field_trial.h"
#include "testing/common/log_lines.h"
#include "testing/common/loopback_util.h"
#include "testing/udp_relay/rtp_loss_script.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media::red_call_cases {
namespace {

using vela::testing::RtpLossScript;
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

// The callee's received audio: concealed and total samples, and the jitter
// buffer's delay summed over its emitted samples.
struct Received {
  uint64_t concealed = 0;
  uint64_t total = 0;
  double delay_s = 0;
  uint64_t emitted = 0;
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
    r.delay_s = s->jitter_buffer_delay.ValueOrDefault(0);
    r.emitted = s->jitter_buffer_emitted_count.ValueOrDefault(0);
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

// The burst-loss comparisons: 120 s of Gilbert-Elliott loss of the caller's
// audio packets (8 %, bursts of 3 on average), 50 ms each way, the calls
// side by side, each through a relay of its own whose script loses the same
// packets of its audio stream (counted from the script's start), so that
// video and RTCP sharing the datagrams leave the audio's bursts as scripted.
// The caller's video packets are lost by a chain of the same model seeded
// apart, in their order: the path loses them too, and the receiver reports
// of video, which the caller's estimate takes its loss from beside the
// audio's, tell that loss.
// Figures from 10 s into each call's script to its end, as the callee's
// inbound-rtp statistics count them; send rates as the relay receives the
// caller's audio datagrams.
constexpr int kBurstOneWayMs = 50;
constexpr int kBurstSeconds = 120;
constexpr int kBurstSkipSeconds = 10;
constexpr int kBurstTickMs = 250;

// One call of a comparison: its factories, the caller's stream, its relay
// and script.
struct ScriptedCall {
  ScriptedCall(const char* name, const std::string& label, std::shared_ptr<MvxConfig> caller_config,
               std::shared_ptr<MvxConfig> callee_config, bool offer_red, const std::vector<bool>& lost,
               const std::vector<bool>& others_lost)
      : name(name),
        offer_red(offer_red),
        rig(AudioDeviceChoice::kTest, std::move(caller_config), 440, 0.5, nullptr, std::move(callee_config)),
        script(std::make_shared<RtpLossScript>(lost)) {
    script->SetOthers(others_lost);
    callee_port = vela::testing::FreeUdpPort();
    relay = UdpRelay::Start(false, callee_port);
    if (relay) {
      relay->Set(UdpRelay::kBoth, {.delay_ms = kBurstOneWayMs});
      relay->SetFilter([s = script](UdpRelay::Direction d, uint64_t i, const uint8_t* p, size_t n) {
        return (*s)(d, i, p, n);
      });
    }
    rig.AddStream(label, 160, 90, 10);
  }
  ~ScriptedCall() {
    rig.call.reset();
    relay.reset();
  }

  void Connect() {
    ASSERT_TRUE(relay);
    StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
    options.audio_red = offer_red;
    ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
    ASSERT_NO_FATAL_FAILURE(FindAudioSender(*rig.call->caller_connection(), &sender, &ssrc));
    script->SetSsrc(ssrc);
  }
  void StartScript() {
    script->Start();
    started = std::chrono::steady_clock::now();
  }
  std::chrono::steady_clock::time_point At(int seconds) const { return started + std::chrono::seconds(seconds); }
  // At the window's start and end.
  void Mark(bool end) {
    const Received r = ReadReceived(*rig.call->callee_connection());
    const RtpLossScript::Counts c = script->counts();
    (end ? received_end : received_start) = r;
    (end ? sent_end : sent_start) = c;
  }

  double ratio() const {
    const uint64_t total = received_end.total - received_start.total;
    return total ? double(received_end.concealed - received_start.concealed) / double(total) : 1;
  }
  double delay_ms() const {
    const uint64_t emitted = received_end.emitted - received_start.emitted;
    return emitted ? 1000 * (received_end.delay_s - received_start.delay_s) / double(emitted) : 0;
  }
  double send_kbps() const {
    return double(sent_end.bytes - sent_start.bytes) * 8 / 1000 / (kBurstSeconds - kBurstSkipSeconds);
  }
  void Print() const {
    std::printf("%s: concealed %.4f (%llu of %llu samples), jitter buffer %.1f ms, sent %.1f kbit/s, "
                "%llu of %llu packets lost, of the other RTP %llu of %llu\n",
                name, ratio(), (unsigned long long)(received_end.concealed - received_start.concealed),
                (unsigned long long)(received_end.total - received_start.total), delay_ms(), send_kbps(),
                (unsigned long long)(sent_end.dropped - sent_start.dropped),
                (unsigned long long)(sent_end.packets - sent_start.packets),
                (unsigned long long)(sent_end.others_dropped - sent_start.others_dropped),
                (unsigned long long)(sent_end.others - sent_start.others));
  }

  const char* name;
  const bool offer_red;
  StatsCallRig rig;
  std::shared_ptr<RtpLossScript> script;
  std::unique_ptr<UdpRelay> relay;
  uint16_t callee_port = 0;
  rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
  uint32_t ssrc = 0;
  std::chrono::steady_clock::time_point started;
  Received received_start, received_end;
  RtpLossScript::Counts sent_start, sent_end;
};

// Per burst length of `lost` in [from, to): the bursts, and the lost packets
// that no copy can restore (no packet k x D later, k up to N, arrived; N and
// D as `pattern` gives them for the lost packet's index), printed.
void PrintBursts(const char* name, const std::vector<bool>& lost, size_t from, size_t to,
                 const std::function<std::pair<int, int>(size_t)>& pattern) {
  std::map<int, std::pair<int, int>> by_length;  // bursts, unrestorable packets
  to = std::min(to, lost.size());
  for (size_t i = from; i < to;) {
    if (!lost[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < to && lost[j]) ++j;
    int unrestorable = 0;
    for (size_t k = i; k < j; ++k) {
      const auto [copies, distance] = pattern(k);
      bool restored = false;
      for (int c = 1; c <= copies && !restored; ++c) {
        const size_t carrier = k + size_t(c) * distance;
        restored = carrier < lost.size() && !lost[carrier];
      }
      unrestorable += !restored;
    }
    auto& e = by_length[int(j - i)];
    ++e.first;
    e.second += unrestorable;
    i = j;
  }
  std::printf("%s: bursts by length (count, packets no copy restores):", name);
  for (const auto& [length, e] : by_length) std::printf(" %d:(%d, %d)", length, e.first, e.second);
  std::printf("\n");
}

// The process's field trials with the release's RED at `copies` copies, for
// the encoders made while it lives; the engine's again after.
class ReleaseRedCopies {
 public:
  explicit ReleaseRedCopies(int copies)
      : previous_(webrtc::field_trial::GetFieldTrialString()),
        trials_(std::string(previous_) + "WebRTC-Audio-Red-For-Opus/Enabled-" + std::to_string(copies) + "/") {
    webrtc::field_trial::InitFieldTrialsFromString(trials_.c_str());
  }
  ~ReleaseRedCopies() { webrtc::field_trial::InitFieldTrialsFromString(previous_); }

 private:
  const char* const previous_;
  const std::string trials_;
};

// The SDK thread the side-by-side rigs share, started by the test.
struct SdkRunning {
  SdkRunning() { zuv::base::SdkThread::Init(); }
  ~SdkRunning() { zuv::base::SdkThread::Uninit(); }
};

// Ours against the release's RED under burst loss, five calls side by side
// over one script. Ours: "red" on at both ends, the callee asking for the
// pattern its losses want. The release's at 2, 3, 4 and 5 copies at
// distance 1 (the process's trial while each call is made), each one's Opus
// target following ours' request so that it sends as much as ours: the
// copies of ours' primary share less of ours' packets (N + 1 of them) than
// of the release's. Judged against the release's of as many copies as ours
// sent most: ours conceals at most half of what it does.
TEST(RedCallTest, UnderBurstLossOursConcealsAtMostHalfOfTheReleasesRed) {
  const std::vector<bool> lost = RtpLossScript::GilbertElliott((kBurstSeconds + 30) * 50, 0.08, 3, 44121);
  const std::vector<bool> video_lost = RtpLossScript::GilbertElliott((kBurstSeconds + 30) * 200, 0.08, 3, 44122);
  SdkRunning sdk;
  ScriptedCall ours("ours", "ours", RedConfig(), RedConfig(), true, lost, video_lost);
  constexpr int kFewest = 2, kMost = 5;
  const char* const names[] = {"release's, 2 copies", "release's, 3 copies", "release's, 4 copies",
                               "release's, 5 copies"};
  std::vector<std::unique_ptr<ScriptedCall>> releases;
  for (int n = kFewest; n <= kMost; ++n) {
    releases.push_back(std::make_unique<ScriptedCall>(names[n - kFewest], "release" + std::to_string(n),
                                                      std::make_shared<MvxConfig>(),
                                                      std::make_shared<MvxConfig>(), true, lost, video_lost));
  }
  ASSERT_NO_FATAL_FAILURE(ours.Connect());
  for (int n = kFewest; n <= kMost; ++n) {
    const ReleaseRedCopies trial(n);
    ASSERT_NO_FATAL_FAILURE(releases[n - kFewest]->Connect());
  }
  // Each release's primary at its share of what ours sends.
  std::vector<int> applied_bps(releases.size(), -1);
  auto follow = [&] {
    const std::optional<RedRequest> r = ProcessRedRequestRouter().Requested(ours.ssrc);
    if (!r || r->bitrate_kbps <= 0) return;
    for (int n = kFewest; n <= kMost; ++n) {
      const int bps = r->bitrate_kbps * 1000 * (r->number + 1) / (n + 1);
      if (bps == applied_bps[n - kFewest]) continue;
      ChangeFirstEncoding(*releases[n - kFewest]->sender,
                          [bps](webrtc::RtpEncodingParameters& e) { e.max_bitrate_bps = bps; });
      applied_bps[n - kFewest] = bps;
    }
  };
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ours.StartScript();
  for (auto& r : releases) r->StartScript();

  // Ours' request at the caller each tick of the window, with the script's
  // place then.
  std::map<std::pair<int, int>, int> in_force;
  std::vector<std::pair<uint64_t, RedRequest>> timeline;
  std::optional<RedRequest> first;
  double first_s = -1;
  bool marked = false;
  while (std::chrono::steady_clock::now() < ours.At(kBurstSeconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBurstTickMs));
    follow();
    const std::optional<RedRequest> r = ProcessRedRequestRouter().Requested(ours.ssrc);
    const auto now = std::chrono::steady_clock::now();
    if (r && !first && r->number > 1) {
      first = r;
      first_s = std::chrono::duration<double>(now - ours.started).count();
    }
    if (r) timeline.emplace_back(ours.script->counts().packets, *r);
    if (!marked && now >= ours.At(kBurstSkipSeconds)) {
      ours.Mark(false);
      for (auto& c : releases) c->Mark(false);
      marked = true;
    }
    if (marked && r) ++in_force[{r->number, r->offset}];
  }
  ours.Mark(true);
  for (auto& c : releases) c->Mark(true);
  ASSERT_TRUE(marked);

  std::map<int, int> by_copies;
  int ticks = 0;
  for (const auto& [pattern, count] : in_force) {
    std::printf("ours' request (%d, %d) in force %.2f s\n", pattern.first, pattern.second,
                count * kBurstTickMs / 1000.0);
    ticks += count;
    by_copies[pattern.first] += count;
  }
  int copies = 0;
  for (const auto& [n, count] : by_copies) {
    if (copies == 0 || count > by_copies[copies]) copies = n;
  }
  if (first) {
    std::printf("first request for more copies (%d, %d, %d kbit/s) %.2f s into the loss\n", first->number,
                first->offset, first->bitrate_kbps, first_s);
  }
  ours.Print();
  for (const auto& c : releases) c->Print();
  PrintBursts("ours", lost, ours.sent_start.packets, ours.sent_end.packets, [&](size_t index) {
    // The request in force when the packet was sent.
    RedRequest at = timeline.empty() ? RedRequest{1, 3, 0} : timeline.front().second;
    for (const auto& [packets, r] : timeline) {
      if (packets > index) break;
      at = r;
    }
    return std::make_pair(at.number, at.offset);
  });
  for (int n = kFewest; n <= kMost; ++n) {
    PrintBursts(names[n - kFewest], lost, releases[n - kFewest]->sent_start.packets,
                releases[n - kFewest]->sent_end.packets, [n](size_t) { return std::make_pair(n, 1); });
  }

  // The receiver asked for copies enough for the bursts, and the sender followed.
  int with_two_or_more = 0;
  for (const auto& [n, count] : by_copies) with_two_or_more += n >= 2 ? count : 0;
  EXPECT_GE(with_two_or_more, ticks * 9 / 10) << "requests with two copies or more";
  ASSERT_GE(copies, kFewest);
  ASSERT_LE(copies, kMost);
  for (ScriptedCall* c : {&ours, releases[0].get(), releases[1].get(), releases[2].get(), releases[3].get()}) {
    SCOPED_TRACE(c->name);
    const uint64_t sent = c->sent_end.packets - c->sent_start.packets;
    EXPECT_GE(sent, uint64_t{(kBurstSeconds - kBurstSkipSeconds) * 50 * 95 / 100});
    EXPECT_NEAR(double(c->sent_end.dropped - c->sent_start.dropped), 0.08 * sent, 0.03 * sent);
    EXPECT_GT(c->received_end.total - c->received_start.total, uint64_t{48000} * 100);
    EXPECT_NEAR(c->send_kbps(), ours.send_kbps(), 0.1 * ours.send_kbps()) << "send rates within 10 %";
  }
  const ScriptedCall& judged = *releases[copies - kFewest];
  std::printf("ours against the %s: %.3f\n", judged.name, ours.ratio() / std::max(judged.ratio(), 1e-9));
  EXPECT_GT(judged.ratio(), 0) << "the loss reached the release's call";
  EXPECT_LE(ours.ratio(), 0.5 * judged.ratio()) << judged.name;
}

// Under send-side bandwidth estimation the caller's FEC controller sets the
// RED depth from the loss its estimate reports, side by side with the same
// configuration without RED offered, over one script. Ours conceals at most
// half of what the call without RED does; once the loss stops, the depth is
// back to one copy within 60 s.
TEST(RedCallTest, UnderSendSideBweBurstLossOursConcealsAtMostHalfOfNoRed) {
  const std::vector<bool> lost = RtpLossScript::GilbertElliott((kBurstSeconds + 30) * 50, 0.08, 3, 44131);
  const std::vector<bool> video_lost = RtpLossScript::GilbertElliott((kBurstSeconds + 30) * 200, 0.08, 3, 44132);
  auto config = [] {
    auto c = std::make_shared<MvxConfig>();
    c->UpdateConfig(R"({"audioTransportConfig":{"red":true,"sendSideBwe":true,"extendInbandFec":false}})");
    return c;
  };
  SdkRunning sdk;
  ScriptedCall ours("ours", "ours", config(), config(), true, lost, video_lost);
  ScriptedCall plain("without RED", "plain", config(), config(), false, lost, video_lost);
  ASSERT_NO_FATAL_FAILURE(ours.Connect());
  ASSERT_NO_FATAL_FAILURE(plain.Connect());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ours.StartScript();
  plain.StartScript();
  std::map<int, int> depths;  // ticks of the window at each depth
  bool marked = false;
  while (std::chrono::steady_clock::now() < ours.At(kBurstSeconds)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBurstTickMs));
    const std::optional<RedRequest> r = ProcessRedRequestRouter().Requested(ours.ssrc);
    if (!marked && std::chrono::steady_clock::now() >= ours.At(kBurstSkipSeconds)) {
      ours.Mark(false);
      plain.Mark(false);
      marked = true;
    }
    if (marked) ++depths[r ? r->number : 0];
  }
  ours.Mark(true);
  plain.Mark(true);
  ASSERT_TRUE(marked);
  // The loss stops: the depth falls back.
  ours.script->Stop();
  const auto stopped = std::chrono::steady_clock::now();
  double back_s = -1;
  while (back_s < 0 && std::chrono::steady_clock::now() < stopped + std::chrono::seconds(70)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kBurstTickMs));
    const std::optional<RedRequest> r = ProcessRedRequestRouter().Requested(ours.ssrc);
    if (r && r->number == 1) back_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
  }
  int ticks = 0, deeper = 0;
  for (const auto& [depth, count] : depths) {
    std::printf("depth %d for %.2f s\n", depth, count * kBurstTickMs / 1000.0);
    ticks += count;
    deeper += depth >= 2 ? count : 0;
  }
  ours.Print();
  plain.Print();
  std::printf("ours against the call without RED: %.3f; depth 2 or more %.2f s of %.2f; back to 1 %.2f s after "
              "the loss\n",
              ours.ratio() / std::max(plain.ratio(), 1e-9), deeper * kBurstTickMs / 1000.0,
              ticks * kBurstTickMs / 1000.0, back_s);
  for (ScriptedCall* c : {&ours, &plain}) {
    SCOPED_TRACE(c->name);
    const uint64_t sent = c->sent_end.packets - c->sent_start.packets;
    EXPECT_GE(sent, uint64_t{(kBurstSeconds - kBurstSkipSeconds) * 50 * 95 / 100});
    EXPECT_NEAR(double(c->sent_end.dropped - c->sent_start.dropped), 0.08 * sent, 0.03 * sent);
  }
  EXPECT_GT(deeper, 0) << "the controller never raised the depth under the loss";
  EXPECT_GT(plain.ratio(), 0) << "the loss reached the call without RED";
  EXPECT_LE(ours.ratio(), 0.5 * plain.ratio());
  EXPECT_GE(back_s, 0) << "still more than one copy 60 s after the loss";
  EXPECT_LE(back_s, 60);
}

}  // namespace
}  // namespace vela::media::red_call_cases
