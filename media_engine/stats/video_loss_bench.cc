// Video under loss, the engine's own FEC and congestion control against the
// release's: per row, the same call twice, one after the other, on the same
// synthetic video (480x270 VP8 at 30 fps, fresh noise on every frame so the
// encoder spends what it is given, no adaptation of the picture) through a
// relay started with the same seed and the same script: toward the callee a
// 2 Mbit/s cap with a 100-ms drop-tail queue, loss ahead of it, 25 ms each
// way. Retransmissions are not negotiated, so only FEC repairs a loss (an
// unrepaired one costs the frames up to the next key frame).
//
//   ours:    our RsFEC stream (Cauchy code) driven by our protection
//            controller, the composite congestion controller running BBR
//            (with its switch to GoogCC).
//   release: the release's XOR FlexFEC-03, the release's GoogCC alone.
//
// Rows: random loss 1, 5 and 10 %; Gilbert-Elliott loss of 5 % in bursts of
// 3 datagrams on average (the encoder held at 1.5 Mbit/s, under the cap);
// no loss and the cap stepping 2 -> 0.6 -> 2 Mbit/s (the encoder allowed
// 2.5 Mbit/s, so that the controller sets the rate). A random row makes its
// pair of calls over three relay seeds and judges them pooled. Each call is judged
// after 15 s: our controller takes the largest loss of the last 10 s, so a
// start-up that overruns the relay's queue in the first second holds our
// FEC up for the next 10 (printed per second, not judged).
//
// Equal overhead. FEC bytes over media bytes, both read at the relay from
// the datagrams the caller sent, by SSRC: the FEC stream's (the FEC-FR
// group's second SSRC) over the media stream's. SRTP hides a RED header, so
// ULPFEC inside RED cannot be told from media there; the reference is the
// release's FlexFEC-03, whose packets carry their own SSRC as ours do. Our
// run goes first and our controller decides its overhead; the release's run
// holds its FEC rate (CompositeFecController::HoldReleaseFecRate, the
// release's controller's other values kept) at the value the bench steers
// each second toward that overhead. The row fails unless the two are within
// 5 % of each other (relative). XOR FlexFEC tops out near one FEC packet per
// media packet (rate 255, about 1.04 in bytes), while our tables without
// NACK ask up to 2-3 per media packet at 5-10 % loss; so our run holds its
// method's overhead cap at kOursCapPercent of each group's media packets
// (CompositeFecController::HoldOursOverheadCap: the method lowers its level
// by its own rules, as under the bandwidth's cap, and the groups the sender
// closes keep within it, each group's remainder under one packet carried to
// the next), an overhead the release's FEC can reach in
// bytes. Both FEC packets carry the same headers (28 bytes with their
// extensions) and neither stream pads, but an RsFEC packet is as long as
// its group's longest member and our groups span up to three frames of
// different sizes, so at 10 % loss it averages 1.17-1.19 media packets in
// bytes against FlexFEC-03's 1.04-1.05 over one frame's even packets: one
// RsFEC packet a media packet spent 1.06-1.13, past FlexFEC-03's top of
// 1.03-1.05, and the cap is 90 % of the packets. Where ours stays under the cap, nothing changes.
// Printed per side: FEC packets a media packet and the mean datagrams.
//
// Frames, over each row's measured window, by the counter the pattern
// carries: a frame captured in the window is decodable on time when the
// callee's track renders it within 400 ms of its capture (one clock, one
// process; the one-way delay interactive use tolerates); the residual frame
// loss is the share that is not. Freezes by the W3C rule: a rendered frame's
// interval (and the open one at the window's end) longer than max(3 x mean,
// mean + 150 ms), the mean over the 30 intervals before it.
//
// Limits: under random loss our residual frame loss at most half the
// release's, under bursts at most the release's; our freezes at most the
// release's in every row. In the capacity step, per phase (its last 10 s):
// what the caller sent at most the cap and what left the cap at least 85 %
// of it, and the 95th percentile of the video packets' wait in the relay's
// queue at most the release's + 50 ms. Printed beside them: capture-to-render
// delays, the caller's pacer delay and the callee's jitter-buffer delay; per
// phase of the step the caller's frames captured and encoded, the mean
// encode time, the encoder's payload rate and the caller's bandwidth
// estimate (its statistics read each second on either side).
//
// The phases after a step last 25 s, so that each is judged from 15 s after
// its step on, as a call is from 15 s after connecting: the step down's
// queue drops are a loss sample our controller keeps for 10 s by its rules
// (the release's controller keeps its own as long), its FEC then takes
// about half of the rate, the estimate less the FEC it last sent goes to
// the encoder for a second more, and the encoder takes 2-3 s to climb to
// its target. A 15-s phase judged on its last 10 s saw that hand-over
// (0.55-0.80 of the cap in the two seconds after the FEC stops) and never
// the settled rate. Printed, not judged: each step's phase over 5-15 s
// after it.
//
// One case a row (Rows/VideoLossBench.*/<row>);
// VELA_VIDEO_LOSS_BBR_DEBUG=1 has our BBR log its state on every feedback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/fec/fec_controller_composite.h"
#include "media_engine/fec/fec_registry.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/stats/fec_overhead_steer.h"
#include "media_engine/stats/our_fec_call_test_support.h"
#include "media_engine/stats/stats_call_test_support.h"
#include "testing/common/loopback_util.h"
#include "testing/common/paired_ratio.h"
#include "testing/udp_relay/udp_relay.h"

namespace vela::media {
namespace video_loss_bench {
namespace {

using fec::CompositeFecController;
using fec::FecCode;
using fec::FecRegistry;
using fec::FecStreamEntry;
using vela::testing::UdpRelay;
using Clock = std::chrono::steady_clock;

constexpr int64_t kCapBps = 2000000;
constexpr int kQueueMs = 100;
constexpr int kOneWayMs = 25;
constexpr int kWidth = 480, kHeight = 270, kFps = 30;
constexpr int kOnTimeMs = 400;
constexpr int kWarmSeconds = 15;    // after connecting, before a loss row's window
constexpr int kWindowSeconds = 20;  // a loss row's window
// Our RsFEC packets at most this share of the media packets, so
// that the release's XOR FlexFEC can match the overhead in bytes.
constexpr int kOursCapPercent = 90;

struct Step {
  int at_s;  // seconds after the warm-up
  int64_t rate_bps;
};
struct Row {
  const char* name;
  double loss;
  double mean_burst;  // above 0: Gilbert-Elliott
  std::vector<Step> steps;  // the capacity step's row
  // The encoder's ceiling: under loss below the cap, so that the cap leaves
  // room for FEC; in the step above it, so that the controller, not the
  // encoder, sets the rate.
  int ceiling_bps;
  // Relay seeds 1..seeds, a pair of calls each, judged pooled.
  int seeds = 1;
  bool random() const { return loss > 0 && mean_burst <= 0; }
};
// The capacity step: phases of 15, 25 and 25 s, each judged on its last 10.
constexpr int kPhaseEnds[] = {15, 40, 65};
constexpr int64_t kPhaseCaps[] = {2000000, 600000, 2000000};
constexpr int kPhaseJudgedSeconds = 10;

// A random row's residual frame loss counts a few events a window on each
// side (a lost group costs the frames up to the next key frame, 2.6-3.3 s of
// a 20-s window), and one seed's draws hold one fixed set of clusters; so a
// random row judges three seeds' windows pooled, the same seeds on both
// sides. Seed 1 alone loses four datagrams in five some 20-23 s into a call:
// where that cluster fell inside one small RsFEC group (2 of 4 media and 2
// of 3 FEC packets) our call lost 0.138-0.155 of the window, in 2 of 5 runs.
constexpr int kRandomSeeds = 3;
const Row kRows[] = {
    {"random_1", 0.01, 0, {}, 1500000, kRandomSeeds},
    {"random_5", 0.05, 0, {}, 1500000, kRandomSeeds},
    {"random_10", 0.10, 0, {}, 1500000, kRandomSeeds},
    {"bursts_5", 0.05, 3, {}, 1500000},
    {"capacity_step", 0, 0, {{15, 600000}, {40, 2000000}}, 2500000},
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The counters of the frames a sink sees, with when it saw them.
class TimedCounterSink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  struct Seen {
    int counter;  // -1: the pattern did not read back
    int64_t at_ns;
  };
  void OnFrame(const webrtc::VideoFrame& frame) override {
    const int64_t now = NowNs();
    const std::optional<int> counter = SyntheticVideoSource::DecodeCounter(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back({counter.value_or(-1), now});
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The caller's datagrams as they reach the relay (before its loss and cap):
// bytes of the media, FEC and other streams; and each video datagram's wait
// in the relay beyond the fixed delay, as it leaves.
class VideoRelayMeter {
 public:
  struct Bytes {
    uint64_t media = 0, fec = 0;
    uint64_t media_packets = 0, fec_packets = 0;
    uint64_t media_passed = 0, fec_passed = 0;  // packets the relay sent on
  };
  struct Wait {
    int64_t left_ns;
    double ms;
  };
  void SetStreams(uint32_t media, uint32_t fec) {
    media_ssrc_.store(media);
    fec_ssrc_.store(fec);
  }
  Bytes bytes() const {
    return {media_bytes_.load(),   fec_bytes_.load(),    media_packets_.load(),
            fec_packets_.load(),   media_passed_.load(), fec_passed_.load()};
  }
  std::vector<Wait> waits() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waits_;
  }
  UdpRelay::Verdict operator()(UdpRelay::Direction d, uint64_t, const uint8_t* p, size_t n) {
    const std::optional<uint32_t> ssrc = UplinkRtpSsrc(d, p, n);
    if (!ssrc) return UdpRelay::kPass;
    if (*ssrc == media_ssrc_.load()) {
      media_bytes_ += n;
      ++media_packets_;
    }
    if (*ssrc == fec_ssrc_.load()) {
      fec_bytes_ += n;
      ++fec_packets_;
    }
    return UdpRelay::kPass;
  }
  void OnForwarded(const UdpRelay::Forwarded& f) {
    const std::optional<uint32_t> ssrc = UplinkRtpSsrc(f.direction, f.data, f.size);
    if (!ssrc || (*ssrc != media_ssrc_.load() && *ssrc != fec_ssrc_.load())) return;
    ++(*ssrc == media_ssrc_.load() ? media_passed_ : fec_passed_);
    const double ms = static_cast<double>(f.sent_ns - f.arrived_ns) / 1e6 - kOneWayMs;
    std::lock_guard<std::mutex> lock(mutex_);
    waits_.push_back({static_cast<int64_t>(f.sent_ns), ms});
  }

 private:
  std::atomic<uint32_t> media_ssrc_{0}, fec_ssrc_{0};
  std::atomic<uint64_t> media_bytes_{0}, fec_bytes_{0}, media_packets_{0}, fec_packets_{0};
  std::atomic<uint64_t> media_passed_{0}, fec_passed_{0};
  mutable std::mutex mutex_;
  std::vector<Wait> waits_;
};

double Overhead(const VideoRelayMeter::Bytes& from, const VideoRelayMeter::Bytes& to) {
  const uint64_t media = to.media - from.media;
  return media > 0 ? static_cast<double>(to.fec - from.fec) / static_cast<double>(media) : 0;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Phase {
  double sent_share = 0;       // what the caller sent over the cap
  double utilisation = 0;      // what left the cap over the cap
  double early_utilisation = 0;  // the same over 5-15 s after the phase began
  // The caller over the judged seconds: frames captured and encoded, the
  // encoder's mean encode time, its payload rate and the mean of the
  // caller's bandwidth estimate read each second.
  int frames_captured = 0, frames_encoded = 0;
  double encode_ms = 0, payload_kbps = 0, estimate_kbps = 0;
};

// The caller's video encoder's counters and bandwidth estimate at one moment.
struct EncoderReading {
  uint32_t frames = 0;
  uint64_t bytes = 0;  // payload
  double encode_s = 0, estimate_bps = 0, target_bps = 0;
  std::string limited;  // the quality limitation reason
};
EncoderReading ReadEncoder(webrtc::PeerConnectionInterface& caller, uint32_t ssrc) {
  EncoderReading r;
  const OutboundRtpReading out = ReadOutboundRtp(caller, ssrc);
  if (!out.stats) return r;
  r.frames = out.stats->frames_encoded.ValueOrDefault(0);
  r.bytes = out.stats->bytes_sent.ValueOrDefault(0);
  r.encode_s = out.stats->total_encode_time.ValueOrDefault(0);
  r.target_bps = out.stats->target_bitrate.ValueOrDefault(0);
  r.limited = out.stats->quality_limitation_reason.ValueOrDefault("");
  for (const auto* pair : out.report->GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
    if (pair->nominated.ValueOrDefault(false)) r.estimate_bps = pair->available_outgoing_bitrate.ValueOrDefault(0);
  }
  return r;
}

// The share of the frames captured that were not rendered on time.
double ResidualLoss(int captured, int on_time) {
  return captured > 0 ? 1 - static_cast<double>(on_time) / captured : 1;
}

// One side's figures of a row.
struct SideRun {
  const char* side = "";
  double overhead = 0;  // FEC over media bytes, the window
  int64_t fec_bytes = 0, media_bytes = 0;
  int64_t fec_packets = 0, media_packets = 0;  // the caller's, the window
  int64_t media_lost = 0, fec_lost = 0;  // packets, the window
  int frames_captured = 0, frames_on_time = 0, frames_rendered = 0, unreadable = 0;
  // The window's frames by the caller's encoder and the callee's decoder
  // (its drops too): where a frame that was not on time went missing.
  int frames_encoded = -1, frames_decoded = -1, frames_dropped = -1;
  std::string missed;  // the first frames not on time: counter, then its delay in ms or "never"
  int freezes = 0;
  double freeze_ms = 0;
  double delay_p50_ms = 0, delay_p95_ms = 0;  // capture to render, the frames rendered
  double send_delay_ms = -1;  // the caller's mean wait of a video packet before it went out (its pacer)
  double jitter_buffer_ms = -1;  // the callee's mean jitter-buffer delay of a frame
  double p95_wait_ms = 0;
  std::vector<Phase> phases;
  int held_rate = -1;  // the release's held FEC rate at the end
  int64_t rebuilt = -1, refused = -1;  // our receiver's, the window
  std::string seconds;  // per second from connecting: media/FEC kbit/s sent, drops at the cap
  std::string step_seconds;  // the step's row, per second of its window: the caller's encoder and the cap
  uint64_t lost = 0, queue_drops = 0, relay_received = 0;

  double residual_loss() const { return ResidualLoss(frames_captured, frames_on_time); }
  // The figures that judge and explain a run, in one line: the engine's log
  // lines come between, and a test's log keeps only the end of a long output.
  std::string Summary() const {
    char line[320];
    std::snprintf(line, sizeof line,
                  "%s: frames %d captured, %d on time, %d encoded, %d decoded, %d dropped at the callee; media %lld "
                  "lost, FEC %lld lost, rebuilt %lld; freezes %d (%.0f ms); p95 queue wait %.1f ms",
                  side, frames_captured, frames_on_time, frames_encoded, frames_decoded, frames_dropped,
                  static_cast<long long>(media_lost), static_cast<long long>(fec_lost),
                  static_cast<long long>(rebuilt), freezes, freeze_ms, p95_wait_ms);
    std::string text = line;
    for (size_t i = 0; i < phases.size(); ++i) {
      std::snprintf(line, sizeof line, "; phase %zu %.3f of the cap", i + 1, phases[i].utilisation);
      text += line;
    }
    return text + "; not on time:" + (missed.empty() ? std::string(" none") : missed);
  }
  void Print(const char* row) const {
    std::printf("%s %s: overhead %.4f (FEC %lld of media %lld bytes", row, side, overhead,
                static_cast<long long>(fec_bytes), static_cast<long long>(media_bytes));
    if (held_rate >= 0) std::printf(", held FEC rate %d", held_rate);
    if (media_packets > 0 && fec_packets > 0) {
      std::printf("; %.3f FEC packets a media packet, mean datagram media %.0f, FEC %.0f bytes",
                  static_cast<double>(fec_packets) / static_cast<double>(media_packets),
                  static_cast<double>(media_bytes) / static_cast<double>(media_packets),
                  static_cast<double>(fec_bytes) / static_cast<double>(fec_packets));
    }
    std::printf("); frames %d captured, %d on time, residual loss %.4f, %d rendered (%d unreadable); delay p50 %.0f "
                "p95 %.0f ms, mean send delay %.1f ms, mean jitter buffer %.0f ms; freezes %d (%.0f ms); relay: %llu "
                "received, %llu lost (media %lld, FEC %lld packets), %llu dropped at the cap; p95 queue wait %.1f ms",
                frames_captured, frames_on_time, residual_loss(), frames_rendered, unreadable, delay_p50_ms,
                delay_p95_ms, send_delay_ms, jitter_buffer_ms, freezes, freeze_ms,
                static_cast<unsigned long long>(relay_received), static_cast<unsigned long long>(lost),
                static_cast<long long>(media_lost), static_cast<long long>(fec_lost),
                static_cast<unsigned long long>(queue_drops), p95_wait_ms);
    if (rebuilt >= 0) {
      std::printf("; rebuilt %lld, refused %lld", static_cast<long long>(rebuilt), static_cast<long long>(refused));
    }
    for (size_t i = 0; i < phases.size(); ++i) {
      std::printf("; phase %zu (%.1f Mbit/s): sent %.3f, utilisation %.3f of the cap", i + 1,
                  kPhaseCaps[i] / 1e6, phases[i].sent_share, phases[i].utilisation);
      std::printf(" (encoder: %d of %d frames captured, %.1f ms a frame, payload %.0f kbit/s; estimate %.0f kbit/s)",
                  phases[i].frames_encoded, phases[i].frames_captured, phases[i].encode_ms, phases[i].payload_kbps,
                  phases[i].estimate_kbps);
      if (i > 0) std::printf(" (5-15 s after its step: %.3f)", phases[i].early_utilisation);
    }
    std::printf("\n%s %s per second (media+FEC kbit/s (packets), cap drops):%s\n", row, side, seconds.c_str());
    if (!step_seconds.empty()) {
      std::printf("%s %s per second of the window (estimate/encoder target/payload kbit/s (ours: with its RsFEC, "
                  "sent under the media SSRC), frames encoded of captured, quality limitation; kbit/s out of the cap, "
                  "drops at it):%s\n",
                  row, side, step_seconds.c_str());
    }
    std::fflush(stdout);
  }
};

// Frames captured in [from, to] and rendered within kOnTimeMs; the render
// intervals ending in [from, to] (and the open one at `to`) by the W3C
// freeze rule.
void JudgeFrames(const std::vector<TimedCounterSink::Seen>& captured,
                 const std::vector<TimedCounterSink::Seen>& rendered, int64_t from_ns, int64_t to_ns, SideRun* run) {
  // The first render of each counter (the counter wraps after 36 minutes).
  std::vector<int64_t> first_render(SyntheticVideoSource::kCounterModulo, -1);
  for (const auto& r : rendered) {
    if (r.at_ns < from_ns) continue;
    if (r.counter >= 0 && first_render[r.counter] < 0) first_render[r.counter] = r.at_ns;
  }
  std::vector<double> delays;
  for (const auto& c : captured) {
    if (c.at_ns < from_ns || c.at_ns > to_ns || c.counter < 0) continue;
    ++run->frames_captured;
    const int64_t at = first_render[c.counter];
    if (at >= c.at_ns) delays.push_back(static_cast<double>(at - c.at_ns) / 1e6);
    if (at >= c.at_ns && at - c.at_ns <= int64_t{kOnTimeMs} * 1000000) {
      ++run->frames_on_time;
    } else if (run->frames_captured - run->frames_on_time <= 12) {
      run->missed += " " + std::to_string(c.counter) + ":" +
                     (at >= c.at_ns ? std::to_string((at - c.at_ns) / 1000000) : std::string("never"));
    }
  }
  run->delay_p50_ms = Percentile(delays, 0.5);
  run->delay_p95_ms = Percentile(delays, 0.95);
  std::vector<double> intervals;
  int64_t last = -1;
  auto judge = [&](double ms) {
    if (intervals.size() >= 30) {
      double mean = 0;
      for (size_t i = intervals.size() - 30; i < intervals.size(); ++i) mean += intervals[i];
      mean /= 30;
      if (ms > std::max(3 * mean, mean + 150)) {
        ++run->freezes;
        run->freeze_ms += ms;
      }
    }
  };
  // The mean runs over the renders before the window too; an interval
  // counts when it ends in the window.
  for (const auto& r : rendered) {
    if (r.at_ns > to_ns) break;
    if (r.at_ns >= from_ns) {
      ++run->frames_rendered;
      if (r.counter < 0) ++run->unreadable;
    }
    if (last >= 0) {
      const double ms = static_cast<double>(r.at_ns - last) / 1e6;
      if (r.at_ns >= from_ns) judge(ms);
      intervals.push_back(ms);
    }
    last = r.at_ns;
  }
  if (last >= 0) judge(static_cast<double>(to_ns - last) / 1e6);
}

UdpRelay::Impairment Script(const Row& row, int64_t rate_bps) {
  return {.loss = row.loss, .delay_ms = kOneWayMs, .mean_burst = row.mean_burst, .rate_bps = rate_bps,
          .queue_ms = kQueueMs};
}

// One side's call of `row` through a relay seeded with `seed`. For the
// release's side, `target_overhead` is ours of the same row and seed.
void RunSide(const Row& row, uint32_t seed, bool ours, double target_overhead, SideRun* run) {
  run->side = ours ? "ours" : "release";
  auto config = CreateNewMvxConfig();
  config->WithLock([](MvxConfig& c) { c.video_fec_config_v2_.fec_type = 1; });
  if (ours) {
    const char* debug = std::getenv("VELA_VIDEO_LOSS_BBR_DEBUG");
    config->UpdateConfig(debug && std::string(debug) == "1"
                             ? R"({"bbrConfig":{"enable":true,"debugLogs":true},"bweConfig":{"enable72BasedControl":true}})"
                             : R"({"bbrConfig":{"enable":true},"bweConfig":{"enable72BasedControl":true}})");
    config->bbr_config_.enable_bbr_webrtc = true;
  }
  // Outlive the call, whatever ends it.
  TimedCounterSink captured, rendered;
  OurFecSignalling signalling;
  StatsCallRig rig(AudioDeviceChoice::kTest, config, 440, 0.5, [ours](zuv::base::PcFactoryEnvironment& env) {
    env.flexfec = true;
    env.release_goog_cc = !ours;
    env.release_fec_controller = false;  // ours, or the release's behind the held rate
  });
  ASSERT_TRUE(rig.caller && rig.callee);
  auto meter = std::make_shared<VideoRelayMeter>();
  uint16_t callee_port = 0;
  // A fresh relay of the same seed for each side.
  auto relay = StartFilteredRelay(meter, &callee_port, seed);
  ASSERT_TRUE(relay);
  relay->SetForwardObserver([meter](const UdpRelay::Forwarded& f) { meter->OnForwarded(f); });
  relay->Set(UdpRelay::kToServer, Script(row, kCapBps));
  relay->Set(UdpRelay::kToClient, {.delay_ms = kOneWayMs});
  rig.AddVideoStream(run->side, kWidth, kHeight, kFps, SyntheticVideoSource::Texture::kNoise);
  webrtc::VideoTrackSourceInterface* const source = rig.video.get();
  source->AddOrUpdateSink(&captured, rtc::VideoSinkWants());

  const rtc::Thread* callee_worker = rig.callee->worker_thread();
  CompositeFecController::HoldReleaseFecRate(ours ? -1 : static_cast<int>(std::lround(target_overhead * 255)));
  CompositeFecController::HoldOursOverheadCap(ours ? kOursCapPercent : -1);
  zuv::base::testing::StreamCall::Options options = RelayedCallOptions(callee_port, *relay);
  options.video_codec = "VP8";
  options.start_bitrate_bps = 1000000;
  options.before_remote = [&](bool at_caller, webrtc::PeerConnectionInterface& pc, std::string& sdp) {
    std::lock_guard<std::mutex> lock(signalling.mutex);
    sdp = std::regex_replace(sdp, std::regex("a=rtcp-fb:\\d+ nack\r\n"), "");
    if (ours) {
      FecStreamEntry base;
      base.config = config;
      signalling.Pass(at_caller, pc, sdp, FecCode::kRsfec, base, callee_worker);
    } else if (!at_caller) {
      signalling.offered = ReadFecLines(sdp);
    }
  };
  ASSERT_NO_FATAL_FAILURE(rig.Connect(options, 20000));
  FecLines lines;
  {
    std::lock_guard<std::mutex> lock(signalling.mutex);
    lines = signalling.offered;
    if (ours) {
      ASSERT_EQ(signalling.send_made, 1) << "our RsFEC stream registered at the caller";
      ASSERT_EQ(signalling.receive_made, 1);
    }
  }
  ASSERT_NE(lines.fec, 0u) << "the caller offers an FEC stream";
  meter->SetStreams(lines.media, lines.fec);
  auto track = rig.call->callee_video();
  ASSERT_TRUE(track);
  track->AddOrUpdateSink(&rendered, rtc::VideoSinkWants());
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> caller = rig.call->caller_connection();
  for (const auto& sender : caller->GetSenders()) {
    if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    webrtc::RtpParameters parameters = sender->GetParameters();
    ASSERT_FALSE(parameters.encodings.empty());
    parameters.encodings[0].max_bitrate_bps = row.ceiling_bps;
    parameters.degradation_preference = webrtc::DegradationPreference::DISABLED;
    ASSERT_TRUE(sender->SetParameters(parameters).ok());
  }

  // The release's held rate, stepped each quarter second by an eighth of
  // the last quarter's overhead short of the one wanted (255 for a whole
  // media byte): in the warm-up ours, in the window the one that brings the
  // window's to ours over the time left (a shortfall made up gently early
  // and firmly late). Its FEC follows its rate only roughly (at any rate
  // above 0 each group gets a packet, about 0.16 of the media at 2 Mbit/s),
  // so the steps settle on the mix of rates that gives ours; the rate runs
  // on below 0 (held at 0), so that time over the overhead is paid back,
  // and quarters keep the mix fine. Stepping each second by its whole error
  // swung the release's overhead from 0.5 to 1.3 a second apart; stepping
  // by the window's error so far wound up past ours.
  constexpr int kSteersPerSecond = 4;
  const bool step = !row.steps.empty();
  const int window_s = step ? kPhaseEnds[2] : kWindowSeconds;
  VideoRelayMeter::Bytes second_start = meter->bytes(), window_start = second_start;
  auto steer_bytes = [](const VideoRelayMeter::Bytes& b) { return FecOverheadSteer::Bytes{b.media, b.fec}; };
  std::unique_ptr<FecOverheadSteer> steer;
  if (!ours) {
    FecOverheadSteer::Config steering;
    steering.target = target_overhead;
    steering.per_unit = 255;
    steering.gain = 1.0 / (2 * kSteersPerSecond);
    steering.floor = -64;
    steering.top = 255;
    steering.apply = [](int rate) { CompositeFecController::HoldReleaseFecRate(rate); };
    steer = std::make_unique<FecOverheadSteer>(steering, steer_bytes(second_start));
  }
  uint64_t drops_before = relay->stats(UdpRelay::kToServer).queue_dropped;
  // Second `s` from the start: the release's steering within it, then the
  // second's figures.
  auto second = [&](Clock::time_point start, int s) {
    for (int q = 1; q <= kSteersPerSecond; ++q) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds((s - 1) * 1000 + q * 1000 / kSteersPerSecond));
      if (steer) steer->Step(steer_bytes(meter->bytes()));
    }
    const VideoRelayMeter::Bytes now = meter->bytes();
    const uint64_t drops = relay->stats(UdpRelay::kToServer).queue_dropped;
    char figures[96];
    std::snprintf(figures, sizeof figures, " %llu(%llu)+%llu(%llu)/%llu",
                  static_cast<unsigned long long>((now.media - second_start.media) * 8 / 1000),
                  static_cast<unsigned long long>(now.media_packets - second_start.media_packets),
                  static_cast<unsigned long long>((now.fec - second_start.fec) * 8 / 1000),
                  static_cast<unsigned long long>(now.fec_packets - second_start.fec_packets),
                  static_cast<unsigned long long>(drops - drops_before));
    run->seconds += figures;
    drops_before = drops;
    second_start = now;
  };
  const auto start = Clock::now();
  for (int s = 1; s <= kWarmSeconds; ++s) second(start, s);
  const int64_t from_ns = NowNs();
  window_start = meter->bytes();
  const FecRegistry::ReceiveCounters counters_before = FecRegistry::Get().Receivers(callee_worker, lines.media);
  auto send_delay = [&] {
    std::pair<double, uint64_t> r{0, 0};
    const OutboundRtpReading out = ReadOutboundRtp(*caller, lines.media);
    if (out.stats) r = {out.stats->total_packet_send_delay.ValueOrDefault(0), out.packets};
    return r;
  };
  const std::pair<double, uint64_t> send_delay_before = send_delay();
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> callee = rig.call->callee_connection();
  struct Inbound {
    double jitter_buffer_s = 0;
    uint64_t emitted = 0, decoded = 0, dropped = 0;
  };
  auto inbound = [&] {
    Inbound r;
    if (const auto report = ReadStatsReport(*callee)) {
      for (const auto* in : report->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
        if (in->kind.ValueOrDefault("") != "video") continue;
        r = {in->jitter_buffer_delay.ValueOrDefault(0), in->jitter_buffer_emitted_count.ValueOrDefault(0),
             in->frames_decoded.ValueOrDefault(0), in->frames_dropped.ValueOrDefault(0)};
      }
    }
    return r;
  };
  const Inbound inbound_before = inbound();
  const uint32_t encoded_before = ReadEncoder(*caller, lines.media).frames;
  if (steer) steer->StartWindow(steer_bytes(window_start), window_s * kSteersPerSecond);
  std::vector<UdpRelay::Stats> at_second;  // [i]: after second i of the window
  at_second.push_back(relay->stats(UdpRelay::kToServer));
  std::vector<int64_t> second_ns{NowNs()};
  // The step's row: the caller's encoder and estimate each second ([i]:
  // after second i of the window).
  std::vector<EncoderReading> encoder_at;
  if (step) encoder_at.push_back(ReadEncoder(*caller, lines.media));
  const UdpRelay::Stats relay_before = at_second.back();
  for (int s = 1; s <= window_s; ++s) {
    second(start, kWarmSeconds + s);
    at_second.push_back(relay->stats(UdpRelay::kToServer));
    second_ns.push_back(NowNs());
    if (step) encoder_at.push_back(ReadEncoder(*caller, lines.media));
    for (const Step& st : row.steps) {
      if (st.at_s == s) relay->Set(UdpRelay::kToServer, Script(row, st.rate_bps));
    }
  }
  const int64_t to_ns = NowNs();
  const VideoRelayMeter::Bytes window_end = meter->bytes();
  const FecRegistry::ReceiveCounters counters_after = FecRegistry::Get().Receivers(callee_worker, lines.media);
  const std::pair<double, uint64_t> send_delay_after = send_delay();
  const Inbound inbound_after = inbound();
  run->frames_encoded = static_cast<int>(ReadEncoder(*caller, lines.media).frames - encoded_before);
  run->frames_decoded = static_cast<int>(inbound_after.decoded - inbound_before.decoded);
  run->frames_dropped = static_cast<int>(inbound_after.dropped - inbound_before.dropped);
  if (inbound_after.emitted > inbound_before.emitted) {
    run->jitter_buffer_ms = 1000 * (inbound_after.jitter_buffer_s - inbound_before.jitter_buffer_s) /
                            static_cast<double>(inbound_after.emitted - inbound_before.emitted);
  }
  if (send_delay_after.second > send_delay_before.second) {
    run->send_delay_ms = 1000 * (send_delay_after.first - send_delay_before.first) /
                         static_cast<double>(send_delay_after.second - send_delay_before.second);
  }
  if (ours) {
    run->rebuilt = counters_after.recovered - counters_before.recovered;
    run->refused = counters_after.failed_verifications - counters_before.failed_verifications;
  }
  const UdpRelay::Stats relay_after = at_second.back();
  // Frames captured at the window's end get their time to arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(kOnTimeMs + 100));
  track->RemoveSink(&rendered);
  source->RemoveSink(&captured);
  CompositeFecController::HoldReleaseFecRate(-1);
  CompositeFecController::HoldOursOverheadCap(-1);

  run->overhead = Overhead(window_start, window_end);
  run->fec_bytes = static_cast<int64_t>(window_end.fec - window_start.fec);
  run->media_bytes = static_cast<int64_t>(window_end.media - window_start.media);
  run->fec_packets = static_cast<int64_t>(window_end.fec_packets - window_start.fec_packets);
  run->media_packets = static_cast<int64_t>(window_end.media_packets - window_start.media_packets);
  // Those still in the relay at either end balance out within a packet or two.
  run->media_lost = static_cast<int64_t>(window_end.media_packets - window_start.media_packets) -
                    static_cast<int64_t>(window_end.media_passed - window_start.media_passed);
  run->fec_lost = static_cast<int64_t>(window_end.fec_packets - window_start.fec_packets) -
                  static_cast<int64_t>(window_end.fec_passed - window_start.fec_passed);
  run->held_rate = steer ? steer->held() : -1;
  run->relay_received = relay_after.received - relay_before.received;
  run->queue_drops = relay_after.queue_dropped - relay_before.queue_dropped;
  run->lost = (relay_after.dropped - relay_before.dropped) - run->queue_drops;
  JudgeFrames(captured.seen(), rendered.seen(), from_ns, to_ns, run);
  std::vector<double> waits;
  for (const VideoRelayMeter::Wait& w : meter->waits()) {
    if (w.left_ns >= from_ns && w.left_ns <= to_ns) waits.push_back(w.ms);
  }
  run->p95_wait_ms = Percentile(waits, 0.95);
  if (step) {
    for (int i = 0; i < 3; ++i) {
      const UdpRelay::Stats& a = at_second[kPhaseEnds[i] - kPhaseJudgedSeconds];
      const UdpRelay::Stats& b = at_second[kPhaseEnds[i]];
      const double cap_bytes = kPhaseCaps[i] / 8.0 * kPhaseJudgedSeconds;
      const int began = i == 0 ? 0 : kPhaseEnds[i - 1];
      const UdpRelay::Stats& early_a = at_second[began + 5];
      const UdpRelay::Stats& early_b = at_second[began + 15];
      Phase phase{static_cast<double>(b.received_bytes - a.received_bytes) / cap_bytes,
                  static_cast<double>(b.forwarded_bytes - a.forwarded_bytes) / cap_bytes,
                  static_cast<double>(early_b.forwarded_bytes - early_a.forwarded_bytes) / cap_bytes};
      const int from_s = kPhaseEnds[i] - kPhaseJudgedSeconds, to_s = kPhaseEnds[i];
      const EncoderReading& ea = encoder_at[from_s];
      const EncoderReading& eb = encoder_at[to_s];
      for (const auto& c : captured.seen()) {
        phase.frames_captured += c.at_ns >= second_ns[from_s] && c.at_ns < second_ns[to_s];
      }
      if (eb.frames > ea.frames) {
        phase.frames_encoded = static_cast<int>(eb.frames - ea.frames);
        phase.encode_ms = 1000 * (eb.encode_s - ea.encode_s) / phase.frames_encoded;
      }
      phase.payload_kbps = static_cast<double>(eb.bytes - ea.bytes) * 8 / 1000 / kPhaseJudgedSeconds;
      for (int t = from_s + 1; t <= to_s; ++t) {
        phase.estimate_kbps += encoder_at[t].estimate_bps / 1000 / kPhaseJudgedSeconds;
      }
      run->phases.push_back(phase);
    }
    size_t c = 0;
    const std::vector<TimedCounterSink::Seen> seen = captured.seen();
    for (int t = 1; t <= window_s; ++t) {
      int in_second = 0;
      for (; c < seen.size() && seen[c].at_ns < second_ns[t]; ++c) in_second += seen[c].at_ns >= second_ns[t - 1];
      const EncoderReading& ea = encoder_at[t - 1];
      const EncoderReading& eb = encoder_at[t];
      char figures[160];
      std::snprintf(figures, sizeof figures, " %d:%.0f/%.0f/%.0f,%u/%d,%s;%.0f,%llu", t, eb.estimate_bps / 1000,
                    eb.target_bps / 1000, static_cast<double>(eb.bytes - ea.bytes) * 8 / 1000, eb.frames - ea.frames,
                    in_second, eb.limited.c_str(),
                    static_cast<double>(at_second[t].forwarded_bytes - at_second[t - 1].forwarded_bytes) * 8 / 1000,
                    static_cast<unsigned long long>(at_second[t].queue_dropped - at_second[t - 1].queue_dropped));
      run->step_seconds += figures;
    }
  }
  const std::string label = row.seeds > 1 ? std::string(row.name) + " seed " + std::to_string(seed) : row.name;
  run->Print(label.c_str());

  rig.call.reset();
  if (ours) {
    FecRegistry::Get().ClearSend(signalling.caller_transport);
    FecRegistry::Get().ClearReceive(callee_worker);
  }
}

// A row's seeds' frames and freezes, added.
struct Pooled {
  int frames_captured = 0, frames_on_time = 0, freezes = 0;
  void Add(const SideRun& run) {
    frames_captured += run.frames_captured;
    frames_on_time += run.frames_on_time;
    freezes += run.freezes;
  }
  double residual_loss() const { return ResidualLoss(frames_captured, frames_on_time); }
};

class VideoLossBench : public ::testing::TestWithParam<Row> {};

TEST_P(VideoLossBench, OurFecAndCongestionControlAgainstTheRelease) {
  const Row& row = GetParam();
  const double cpu_before = vela::testing::ProcessCpuSeconds();
  const auto wall_before = Clock::now();
  Pooled ours_pooled, release_pooled;
  SideRun ours, release;  // the last seed's
  std::vector<std::string> summaries;
  for (uint32_t seed = 1; seed <= static_cast<uint32_t>(row.seeds); ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    ours = SideRun{};
    release = SideRun{};
    ASSERT_NO_FATAL_FAILURE(RunSide(row, seed, true, 0, &ours));
    ASSERT_NO_FATAL_FAILURE(RunSide(row, seed, false, ours.overhead, &release));
    const double ratio = ours.overhead > 0 ? release.overhead / ours.overhead : (release.overhead > 0 ? 2 : 1);
    std::printf("%s seed %u: overhead release/ours %.3f; residual frame loss ours %.4f, release %.4f; freezes ours "
                "%d, release %d\n",
                row.name, seed, ratio, ours.residual_loss(), release.residual_loss(), ours.freezes, release.freezes);
    std::fflush(stdout);
    EXPECT_NEAR(ratio, 1.0, 0.05) << "FEC overhead: ours " << ours.overhead << ", release " << release.overhead;
    for (const SideRun* run : {&ours, &release}) {
      EXPECT_GT(run->frames_captured, kFps * kWindowSeconds / 2) << run->side;
      EXPECT_GT(run->media_bytes, 0) << run->side;
    }
    ours_pooled.Add(ours);
    release_pooled.Add(release);
    for (const SideRun* run : {&ours, &release}) {
      summaries.push_back(std::string(row.name) + " seed " + std::to_string(seed) + " " + run->Summary());
    }
  }
  for (const std::string& line : summaries) std::printf("%s\n", line.c_str());
  if (row.seeds > 1) {
    std::printf("%s, %d seeds: residual frame loss ours %.4f (%d of %d frames on time), release %.4f (%d of %d); "
                "freezes ours %d, release %d\n",
                row.name, row.seeds, ours_pooled.residual_loss(), ours_pooled.frames_on_time,
                ours_pooled.frames_captured, release_pooled.residual_loss(), release_pooled.frames_on_time,
                release_pooled.frames_captured, ours_pooled.freezes, release_pooled.freezes);
  }
  if (row.random()) {
    EXPECT_LE(ours_pooled.residual_loss(), release_pooled.residual_loss() / 2) << "residual frame loss under random loss";
  } else if (row.loss > 0) {
    EXPECT_LE(ours_pooled.residual_loss(), release_pooled.residual_loss()) << "residual frame loss under bursts";
  }
  EXPECT_LE(ours_pooled.freezes, release_pooled.freezes) << "freezes";
  if (!row.steps.empty()) {
    ASSERT_EQ(ours.phases.size(), 3u);
    for (size_t i = 0; i < ours.phases.size(); ++i) {
      SCOPED_TRACE("phase " + std::to_string(i + 1));
      EXPECT_LE(ours.phases[i].sent_share, 1.0) << "sent beyond the cap";
      EXPECT_GE(ours.phases[i].utilisation, 0.85);
    }
    EXPECT_LE(ours.p95_wait_ms, release.p95_wait_ms + 50) << "p95 queue wait";
  }
  const double wall = std::chrono::duration<double>(Clock::now() - wall_before).count();
  std::printf("bench: %.1f s, %.2f of a core\n", wall, (vela::testing::ProcessCpuSeconds() - cpu_before) / wall);
}

INSTANTIATE_TEST_SUITE_P(Rows, VideoLossBench, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace video_loss_bench
}  // namespace vela::media
