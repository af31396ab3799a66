#include "media_engine/bbr/bbr_network_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/field_trials_view.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {
namespace bbr_controller_test {
namespace {

using webrtc::DataRate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

DataRate Kbps(int64_t kbps) { return DataRate::KilobitsPerSec(kbps); }

// The field trials: "WebRTC-BweBbrConfig" as given, nothing else.
struct BbrTrialText : webrtc::FieldTrialsView {
  explicit BbrTrialText(std::string v) : value(std::move(v)) {}
  std::string value;
  std::string Lookup(absl::string_view key) const override { return key == kBbrTrialName ? value : std::string(); }
};

// The working rate is the constraints' maximum lowered to the streams'
// allocated maximum; without a constraint maximum it is 0 (the probe
// states then never hold the controller below it).
TEST(BbrControllerTest, WorkingRateFromTheStreamsAndTheConstraints) {
  struct Case {
    std::optional<int64_t> max_kbps;
    std::optional<int64_t> allocated_kbps;
    int64_t working_bps;
  };
  const Case cases[] = {
      {2000, 1500, 1500000},
      {2000, 2500, 2000000},
      {std::nullopt, 1500, 0},
      {2000, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_kbps.value_or(-1) << " " << c.allocated_kbps.value_or(-1));
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = Timestamp::Seconds(1);
    if (c.max_kbps) config.constraints.max_data_rate = Kbps(*c.max_kbps);
    BbrNetworkController controller(config, std::make_shared<MvxConfig>());
    webrtc::StreamsConfig streams;
    streams.at_time = Timestamp::Seconds(1);
    if (c.allocated_kbps) streams.max_total_allocated_bitrate = Kbps(*c.allocated_kbps);
    (void)controller.OnStreamsConfig(streams);
    webrtc::ProcessInterval tick;
    tick.at_time = Timestamp::Seconds(2);
    const webrtc::NetworkControlUpdate u = controller.OnProcessInterval(tick);
    ASSERT_TRUE(u.target_rate.has_value());
    EXPECT_EQ(controller.transport_info().working_rate, c.working_bps);
    // Before any feedback: the default bandwidth of 300 kbit/s at 0.95.
    EXPECT_EQ(u.target_rate->target_rate, Kbps(285));
    EXPECT_EQ(controller.transport_info().target_rate, 300000);
    EXPECT_TRUE(u.congestion_window->IsPlusInfinity());
  }
}

// A feedback with no packets changes nothing; the starting rate stands for
// the bandwidth until there is one.
TEST(BbrControllerTest, EmptyFeedbackAndTheStartingRate) {
  webrtc::NetworkControllerConfig config;
  config.constraints.at_time = Timestamp::Seconds(1);
  config.constraints.starting_rate = Kbps(800);
  BbrNetworkController controller(config, std::make_shared<MvxConfig>());
  webrtc::TransportPacketsFeedback empty;
  empty.feedback_time = Timestamp::Seconds(2);
  const webrtc::NetworkControlUpdate none = controller.OnTransportPacketsFeedback(empty);
  EXPECT_FALSE(none.target_rate.has_value());
  EXPECT_FALSE(none.pacer_config.has_value());
  EXPECT_EQ(controller.mode(), BbrMode::kStartup);
  webrtc::ProcessInterval tick;
  tick.at_time = Timestamp::Seconds(2);
  const webrtc::NetworkControlUpdate u = controller.OnProcessInterval(tick);
  EXPECT_EQ(u.target_rate->target_rate, Kbps(760));
  // STARTUP pads the whole pacer window.
  EXPECT_EQ(u.pacer_config->pad_window, u.pacer_config->data_window);
}

// A sender at a fixed rate over a path without a bottleneck: 1000-byte
// packets, the forward delay a function of the send time, the far end
// reporting every 50 ms, its reports 25 ms on their way back. The data in
// flight the transport reports is what has not been reported yet, plus an
// extra amount from a time on.
struct StateLinePath {
  DataRate rate = Kbps(1000);
  std::function<TimeDelta(TimeDelta since_start)> forward = [](TimeDelta) { return TimeDelta::Millis(25); };
  webrtc::DataSize extra_in_flight = webrtc::DataSize::Zero();
  TimeDelta extra_from = TimeDelta::PlusInfinity();
};

// One feedback as the controller ended it, and the state line it logged.
struct StateLineFeedback {
  Timestamp at;
  BbrMode mode;
  double pacing_gain;
  bool in_congestion;
  DataRate estimate;  // the update's network estimate
  TimeDelta last_rtt, min_rtt;
  webrtc::DataSize cwnd, in_flight;
  std::optional<std::string> line;
  rtc::LoggingSeverity severity = rtc::LS_NONE;
};

std::vector<StateLineFeedback> RunStateLinePath(BbrNetworkController& controller, const StateLinePath& path,
                                                Timestamp start, TimeDelta duration) {
  struct Sent {
    int64_t seq;
    Timestamp send, receive;
  };
  std::vector<StateLineFeedback> out;
  std::vector<std::pair<std::string, rtc::LoggingSeverity>> lines;
  vela::base::CallbackLogSink sink([&lines](const vela::base::LogRecord& r) {
    if (r.message.rfind("[bbr] mode=", 0) == 0) lines.emplace_back(r.message, r.severity);
  });
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  const webrtc::DataSize size = webrtc::DataSize::Bytes(1000);
  const TimeDelta interval = size / path.rate;
  std::vector<Sent> unreported;  // in send order
  std::vector<std::pair<Timestamp, webrtc::TransportPacketsFeedback>> on_their_way;
  webrtc::DataSize outstanding = webrtc::DataSize::Zero();
  int64_t seq = 1;
  Timestamp next_send = start;
  Timestamp next_report = start + TimeDelta::Millis(50);
  for (Timestamp now = start; now < start + duration; now += TimeDelta::Millis(1)) {
    const webrtc::DataSize extra = now - start >= path.extra_from ? path.extra_in_flight : webrtc::DataSize::Zero();
    for (; next_send <= now; next_send += interval) {
      outstanding += size;
      webrtc::SentPacket sent;
      sent.send_time = next_send;
      sent.size = size;
      sent.sequence_number = seq;
      sent.data_in_flight = outstanding + extra;
      (void)controller.OnSentPacket(sent);
      unreported.push_back({seq++, next_send, next_send + path.forward(next_send - start)});
    }
    if (now >= next_report) {
      next_report += TimeDelta::Millis(50);
      webrtc::TransportPacketsFeedback fb;
      size_t n = 0;
      for (; n < unreported.size() && unreported[n].receive <= now; ++n) {
        webrtc::PacketResult r;
        r.sent_packet.send_time = unreported[n].send;
        r.sent_packet.size = size;
        r.sent_packet.sequence_number = unreported[n].seq;
        r.receive_time = unreported[n].receive;
        fb.packet_feedbacks.push_back(r);
      }
      unreported.erase(unreported.begin(), unreported.begin() + static_cast<std::ptrdiff_t>(n));
      if (n > 0) on_their_way.emplace_back(now + TimeDelta::Millis(25), std::move(fb));
    }
    while (!on_their_way.empty() && on_their_way.front().first <= now) {
      webrtc::TransportPacketsFeedback fb = std::move(on_their_way.front().second);
      on_their_way.erase(on_their_way.begin());
      fb.feedback_time = now;
      fb.prior_in_flight = outstanding + extra;
      outstanding -= size * static_cast<int64_t>(fb.packet_feedbacks.size());
      fb.data_in_flight = outstanding + extra;
      lines.clear();
      const webrtc::NetworkControlUpdate u = controller.OnTransportPacketsFeedback(fb);
      StateLineFeedback f{now,
                          controller.mode(),
                          controller.pacing_gain(),
                          controller.in_congestion(),
                          u.target_rate ? u.target_rate->network_estimate.bandwidth : DataRate::Zero(),
                          controller.last_rtt(),
                          controller.min_rtt(),
                          controller.congestion_window(),
                          fb.data_in_flight};
      EXPECT_LE(lines.size(), 1u);
      if (!lines.empty()) {
        f.line = lines.front().first;
        f.severity = lines.front().second;
      }
      out.push_back(f);
    }
  }
  return out;
}

// The reasons a feedback's state line is logged whatever the time since
// the last one and the gain.
enum StateLineTerm { kMode, kCongestion, kLowBandwidth, kRtt, kCwnd, kDebug, kTermCount };
using StateLineTerms = std::array<bool, kTermCount>;

// Where a term's figure stands exactly at its limit (the term does not
// hold there).
StateLineTerms EdgesOf(const StateLineFeedback& f) {
  StateLineTerms e{};
  e[kLowBandwidth] = f.estimate == DataRate::BitsPerSec(300000);
  e[kRtt] = f.last_rtt - f.min_rtt == TimeDelta::Millis(100);
  e[kCwnd] = f.cwnd == f.in_flight;
  return e;
}

StateLineTerms TermsOf(const StateLineFeedback& f, bool debug_logs) {
  StateLineTerms t{};
  t[kMode] = f.mode != BbrMode::kProbeBw;
  t[kCongestion] = f.in_congestion;
  t[kLowBandwidth] = f.estimate < DataRate::BitsPerSec(300000);
  t[kRtt] = f.last_rtt - f.min_rtt > TimeDelta::Millis(100);
  t[kCwnd] = f.cwnd < f.in_flight;
  t[kDebug] = debug_logs;
  return t;
}

// The "[bbr] mode=" line ends every feedback at info level except in quiet
// PROBE_BW (none of the terms above), where it comes at most once a second
// and never at a gain of exactly 1. Each case runs a path that brings one
// term about; the line must follow the rule at every feedback, and that
// term alone must have brought lines that quiet PROBE_BW would have left
// out.
TEST(BbrControllerTest, StateLineUnlessQuietInProbeBw) {
  struct Case {
    const char* name;
    const char* trial;
    const char* section;  // "bbrConfig"
    StateLinePath path;
    std::optional<StateLineTerm> alone;  // none: quiet throughout
    bool edge = false;  // the path also puts that term's figure at its limit
  };
  const char* const quiet_trial = "num_startup_rtts:0,fully_drain_queue:false";
  // The window far above the data in flight: only an RTT or the detector
  // speaks.
  const char* const wide_window = "num_startup_rtts:0,fully_drain_queue:false,min_cwin:400000";
  // 100 ms more from 2 s on: the RTTs of a feedback spread over some
  // milliseconds, so some stand at 100 ms above the minimum, most above.
  StateLinePath rising_rtt;
  rising_rtt.forward = [](TimeDelta t) {
    return TimeDelta::Millis(25) + (t > TimeDelta::Seconds(2) ? TimeDelta::Millis(100) : TimeDelta::Zero());
  };
  // The window held at "min_cwin" (40000 bytes, above the bandwidth's) and
  // 39000 to 41000 bytes in flight from 2 s on.
  const char* const held_window = "num_startup_rtts:0,fully_drain_queue:false,min_cwin:40000";
  StateLinePath around_window;
  around_window.extra_in_flight = webrtc::DataSize::Bytes(34000);
  around_window.extra_from = TimeDelta::Seconds(2);
  StateLinePath over_window;
  over_window.extra_in_flight = webrtc::DataSize::Bytes(60000);
  over_window.extra_from = TimeDelta::Seconds(2);
  // A queue building at 1 ms in 10 for 600 ms with the transport's data in
  // flight above the detector's threshold: overusing before the RTT is
  // 100 ms above its minimum.
  StateLinePath queue_building = over_window;
  queue_building.forward = [](TimeDelta t) {
    const TimeDelta ramp = std::clamp(t - TimeDelta::Seconds(2), TimeDelta::Zero(), TimeDelta::Millis(600));
    return TimeDelta::Millis(25) + ramp / 10;
  };
  StateLinePath low;
  low.rate = Kbps(250);
  const Case cases[] = {
      {"startup", "", "{}", StateLinePath(), kMode},
      {"quiet", quiet_trial, "{}", StateLinePath(), std::nullopt},
      {"debug logs", quiet_trial, R"({"debugLogs":true})", StateLinePath(), kDebug},
      {"under 300 kbit/s", quiet_trial, "{}", low, kLowBandwidth, true},
      {"rtt 100 ms and more over the minimum", wide_window, "{}", rising_rtt, kRtt, true},
      {"window under the data in flight", held_window, "{}", around_window, kCwnd, true},
      {"congestion", wide_window, "{}", queue_building, kCongestion},
  };
  const char* const labels[] = {
      ", min_rtt=",       ", downlink_delay=",  ", last_rtt=",     ", loss_gain=",      ", inherent_loss=",
      ", smooth_loss=",   ", instant_loss=",    ", loss_1s=",      ", phase_count=",    ", is_round_start=",
      ", round_trip=",    ", last_acked=",      ", last_sent=",    ", data_lost=",      ", data_acked=",
      ", inflight=",      ", prior_inflight=",  ", congestion=",   ", fast_drain=",     ", 1bdp=",
      ", c_last_cwnd=",   ", cwnd=",            ", last_up_bw=",   ", stable_bw=",      ", best_bw=",
      ", real_pacer_rate=", ", padding_rate=",  ", pacing_rate=",  ", target_rate=",    ", bandwidth=",
      ", pacing_gain=",   ", probe_up_mode=",   ", probe_bw_state=", ", in_alr=",       ", bw_usage_state=",
      ", rounds_no_bw_gain=", ", max_probe_bw_bw=", ", recover_state=", ", recovery_window=",
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BbrTrialText trial(c.trial);
    auto mvx = std::make_shared<MvxConfig>();
    mvx->UpdateConfig(std::string(R"({"bbrConfig":)") + c.section + "}");
    const bool debug_logs = c.alone == kDebug;
    webrtc::NetworkControllerConfig config;
    config.key_value_config = &trial;
    const Timestamp start = Timestamp::Seconds(100);
    config.constraints.at_time = start;
    BbrNetworkController controller(config, mvx);
    const std::vector<StateLineFeedback> run = RunStateLinePath(controller, c.path, start, TimeDelta::Seconds(5));
    ASSERT_GE(run.size(), 80u);

    Timestamp last_line = Timestamp::MinusInfinity();
    int alone = 0, quiet_lines = 0, other_terms = 0, edges = 0;
    for (size_t i = 0; i < run.size(); ++i) {
      const StateLineFeedback& f = run[i];
      SCOPED_TRACE(::testing::Message() << "feedback " << i << " at " << (f.at - start).ms() << " ms: "
                                        << f.line.value_or("(none)"));
      const StateLineTerms t = TermsOf(f, debug_logs);
      const bool within = f.at - last_line < TimeDelta::Seconds(1) || f.pacing_gain == 1.0;
      const bool any = std::find(t.begin(), t.end(), true) != t.end();
      EXPECT_EQ(f.line.has_value(), any || !within);
      if (f.line) {
        last_line = f.at;
        EXPECT_EQ(f.severity, rtc::LS_INFO);
        EXPECT_EQ(f.line->rfind(std::string("[bbr] mode=") + BbrModeName(f.mode) + ",", 0), 0u);
        for (const char* label : labels) {
          const size_t first = f.line->find(label);
          EXPECT_NE(first, std::string::npos) << label;
          if (first != std::string::npos) {
            EXPECT_EQ(f.line->find(label, first + 1), std::string::npos) << label;
          }
        }
      }
      const int terms = static_cast<int>(std::count(t.begin(), t.end(), true));
      const bool term = c.alone && t[*c.alone];
      if (term && terms == 1 && within) ++alone;
      if (terms == 0 && f.line) ++quiet_lines;
      if (c.alone && EdgesOf(f)[*c.alone]) ++edges;
      if (terms > (term ? 1 : 0)) ++other_terms;
    }
    if (!c.alone) {
      EXPECT_EQ(other_terms, 0);
      // At most one a second over the five (the rule above), none at gain 1.
      EXPECT_GE(quiet_lines, 3);
      EXPECT_LE(quiet_lines, 5);
    } else {
      EXPECT_GE(alone, 3);
      if (c.edge) {
        EXPECT_GE(edges, 1);
      }
    }
  }
}

// The controller driven by hand: 1000-byte packets sent 1 ms apart, each
// received 20 ms after it was sent; a report covers the oldest packets not
// yet reported, some of them lost. The data in flight is what was sent and
// not yet reported.
class HandDriven {
 public:
  HandDriven(const std::string& trial, const std::string& section) : trial_(trial) {
    auto mvx = std::make_shared<MvxConfig>();
    mvx->UpdateConfig(R"({"bbrConfig":)" + section + "}");
    webrtc::NetworkControllerConfig config;
    config.key_value_config = &trial_;
    config.constraints.at_time = kStart;
    controller_ = std::make_unique<BbrNetworkController>(config, mvx);
  }
  BbrNetworkController& controller() { return *controller_; }

  void Send(int count, int64_t at_ms) {
    for (int i = 0; i < count; ++i) {
      webrtc::SentPacket p;
      p.send_time = kStart + TimeDelta::Millis(at_ms + i);
      p.size = kSize;
      p.sequence_number = next_seq_++;
      in_flight_ += kSize;
      p.data_in_flight = in_flight_;
      sent_.push_back(p);
      (void)controller_->OnSentPacket(p);
    }
  }
  // Reports the next `count` packets at `at_ms`; those numbered in `lost`
  // never arrived.
  void Report(int count, int64_t at_ms, const std::vector<int64_t>& lost) {
    webrtc::TransportPacketsFeedback fb;
    fb.feedback_time = kStart + TimeDelta::Millis(at_ms);
    fb.prior_in_flight = in_flight_;
    for (int i = 0; i < count; ++i) {
      const webrtc::SentPacket& p = sent_.at(reported_++);
      webrtc::PacketResult r;
      r.sent_packet = p;
      const bool dropped = std::find(lost.begin(), lost.end(), p.sequence_number) != lost.end();
      r.receive_time = dropped ? Timestamp::PlusInfinity() : p.send_time + TimeDelta::Millis(20);
      fb.packet_feedbacks.push_back(r);
      in_flight_ -= kSize;
    }
    fb.data_in_flight = in_flight_;
    const webrtc::NetworkControlUpdate u = controller_->OnTransportPacketsFeedback(fb);
    update_window_.reset();
    if (u.congestion_window) update_window_ = *u.congestion_window;
  }
  // The congestion window of the latest report's update.
  std::optional<webrtc::DataSize> update_window() const { return update_window_; }
  void RouteChange(int64_t at_ms) {
    webrtc::NetworkRouteChange msg;
    msg.at_time = kStart + TimeDelta::Millis(at_ms);
    msg.constraints.at_time = msg.at_time;
    (void)controller_->OnNetworkRouteChange(msg);
  }

 private:
  static constexpr Timestamp kStart = Timestamp::Seconds(100);
  static constexpr webrtc::DataSize kSize = webrtc::DataSize::Bytes(1000);
  const BbrTrialText trial_;
  std::unique_ptr<BbrNetworkController> controller_;
  std::vector<webrtc::SentPacket> sent_;
  size_t reported_ = 0;
  int64_t next_seq_ = 1;
  webrtc::DataSize in_flight_ = webrtc::DataSize::Zero();
  std::optional<webrtc::DataSize> update_window_;
};

// Recovery over one script of sends and reports (packets 1 to 34):
//   a: 1-10 sent and acknowledged (the model's round ends at 10);
//   a2: 11-20 sent, 11-13 acknowledged (a round start: the next ends at 20);
//   b: 21-24 sent, 14-17 reported with 16 lost: recovery, the end point 24;
//   c: 18-22 acknowledged: the model's round starts, recovery's round
//      (up to 24) goes on;
//   d: 25-28 sent, 23-26 reported with 25 lost: past 24, the end point 28;
//   r: a route change;
//   e: 29-34 sent, 27-34 acknowledged (past the end point, no loss).
// After each the recovery state, the recovery window where it is kept, the
// window handed out (the smaller of the model's and the recovery window in
// recovery) and the state line's label; the update's congestion window
// stays infinite (the pacer is never window-limited).
TEST(BbrControllerTest, RecoveryStatesAndWindow) {
  using R = BbrRecoveryState;
  constexpr R kNone = R::kNotInRecovery, kCons = R::kConservation, kMedium = R::kMediumGrowth, kGrowth = R::kGrowth;
  struct Expect {
    R state;
    int64_t window;  // the recovery window; -1: not checked (outside recovery)
  };
  enum Step { kA, kA2, kB, kC, kD, kR, kE, kSteps };
  struct Case {
    const char* name;
    const char* trial;
    const char* section;
    std::array<Expect, kSteps> expect;
    bool cuts;  // the window handed out falls below the model's somewhere
  };
  const char* const logs = R"({"debugLogs":true})";
  constexpr Expect n{kNone, -1};
  const Case cases[] = {
      // b: in flight 18-24 (7000) plus the 3000 acknowledged; c: at least in
      // flight plus acknowledged (2000 + 5000); d: 10000 - 1000 lost + 3000
      // acknowledged in GROWTH. In STARTUP the model's window (2.885
      // bandwidth-delay products) is above the recovery window.
      {"startup", "", logs, {n, n, {kCons, 10000}, {kCons, 10000}, {kGrowth, 12000}, n, n}, true},
      // In PROBE_BW at this rate the model's window is "min_cwin" (5840),
      // below the recovery window.
      {"probe_bw", "num_startup_rtts:0", logs, {n, n, {kCons, 10000}, {kCons, 10000}, {kGrowth, 12000}, n, n}, false},
      {"probe_bw, a reset keeps recovery without targetRateAsBw", "num_startup_rtts:0",
       R"({"debugLogs":true,"targetRateAsBw":false})",
       {n, n, {kCons, 10000}, {kCons, 10000}, {kGrowth, 12000}, {kGrowth, 12000}, n}, false},
      {"initial_conservation outside STARTUP", "num_startup_rtts:0,initial_conservation:GROWTH", logs,
       {n, n, {kCons, 10000}, {kCons, 10000}, {kGrowth, 12000}, n, n}, false},
      // c: 10000 + 5000; d: 15000 - 1000 + 3000.
      {"startup, initial GROWTH", "initial_conservation:GROWTH", logs,
       {n, n, {kGrowth, 10000}, {kGrowth, 15000}, {kGrowth, 17000}, n, n}, true},
      // c: 10000 + 5000 / 2; d: a round later, 12500 - 1000 + 3000.
      {"startup, initial MEDIUM_GROWTH", "initial_conservation:MEDIUM_GROWTH", logs,
       {n, n, {kMedium, 10000}, {kMedium, 12500}, {kGrowth, 14500}, n, n}, true},
      {"startup, initial NOT_IN_RECOVERY", "initial_conservation:NOT_IN_RECOVERY", logs, {n, n, n, n, n, n, n},
       false},
      {"rate-based recovery", "num_startup_rtts:0,rate_based_recovery:true", logs,
       {n, n, {kCons, 0}, {kCons, 0}, {kGrowth, 0}, n, n}, false},
      {"rate-based startup", "rate_based_startup:true", logs, {n, n, {kCons, 0}, {kCons, 0}, {kGrowth, 0}, n, n},
       false},
      // Never below "min_cwin": b and c at 20000, d 20000 - 1000 + 3000.
      {"the minimum window", "num_startup_rtts:0,min_cwin:20000", logs,
       {n, n, {kCons, 20000}, {kCons, 20000}, {kGrowth, 22000}, n, n}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    vela::base::CallbackLogSink sink([&lines](const vela::base::LogRecord& r) {
      if (r.message.rfind("[bbr] mode=", 0) == 0) lines.push_back(r.message);
    });
    vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
    HandDriven run(c.trial, c.section);
    BbrNetworkController& bbr = run.controller();
    bool cut = false;
    auto check = [&](Step step, bool reported) {
      SCOPED_TRACE(::testing::Message() << "step " << step);
      const Expect& e = c.expect[step];
      EXPECT_EQ(bbr.recovery_state(), e.state) << BbrRecoveryStateName(bbr.recovery_state());
      if (e.window >= 0) {
        EXPECT_EQ(bbr.recovery_window().bytes(), e.window);
      }
      const bool applies = bbr.recovery_state() != kNone && !bbr.recovery_window().IsZero();
      EXPECT_EQ(bbr.congestion_window(),
                applies ? std::min(bbr.model_window(), bbr.recovery_window()) : bbr.model_window());
      cut = cut || bbr.congestion_window() < bbr.model_window();
      if (!reported) return;
      ASSERT_TRUE(run.update_window().has_value());
      EXPECT_TRUE(run.update_window()->IsPlusInfinity());
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find(std::string(", recover_state=") + BbrRecoveryStateName(e.state) + ","),
                std::string::npos)
          << lines[0];
      lines.clear();
    };
    run.Send(10, 0);
    run.Report(10, 60, {});
    check(kA, true);
    run.Send(10, 60);
    run.Report(3, 100, {});
    check(kA2, true);
    run.Send(4, 100);
    run.Report(4, 110, {16});
    check(kB, true);
    run.Report(5, 130, {});
    check(kC, true);
    run.Send(4, 130);
    run.Report(4, 150, {25});
    check(kD, true);
    run.RouteChange(160);
    check(kR, false);
    lines.clear();
    run.Send(6, 160);
    run.Report(8, 200, {});
    check(kE, true);
    EXPECT_EQ(cut, c.cuts);
  }
}

// With "slower_startup" STARTUP paces at 1.5 times the bandwidth once a
// loss was seen, else at no less than its gain of 2.885 times it.
TEST(BbrControllerTest, SlowerStartupAfterTheFirstLoss) {
  struct Case {
    const char* trial;
    double min_ratio, max_ratio;  // pacing rate over bandwidth after the loss
  };
  const Case cases[] = {{"slower_startup:true", 1.499, 1.501}, {"", 2.884, 1e9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trial);
    HandDriven run(c.trial, "{}");
    BbrNetworkController& bbr = run.controller();
    run.Send(10, 0);
    run.Report(10, 60, {});
    run.Send(10, 60);
    run.Report(5, 120, {});
    ASSERT_EQ(bbr.mode(), BbrMode::kStartup);
    ASSERT_GT(bbr.bandwidth(), DataRate::Zero());
    EXPECT_GE(static_cast<double>(bbr.pacing_rate().bps()) / bbr.bandwidth().bps(), 2.884) << "before any loss";
    run.Report(5, 130, {18});
    ASSERT_EQ(bbr.mode(), BbrMode::kStartup);
    ASSERT_EQ(bbr.recovery_state(), BbrRecoveryState::kConservation);
    const double ratio = static_cast<double>(bbr.pacing_rate().bps()) / bbr.bandwidth().bps();
    EXPECT_GE(ratio, c.min_ratio);
    EXPECT_LE(ratio, c.max_ratio);
  }
}

// The gain cycle's way out of its down phase under batched reports: 1000-
// byte packets sent 1 ms apart (8 Mbit/s) whatever the pacing rate, each
// received 40 ms after it was sent, the far end reporting every
// `report_ms` all it received since its last report, the report at once at
// the sender. The min RTT is 40 ms and the gain-1 window 50 ms of the
// bandwidth (the window's RTT floor), about 50000 bytes; after a report
// 40000 bytes are out, before it 40000 + one report's packets. `extra` is
// counted in flight on top throughout (data the reports do not reach yet).
struct DownPhasePath {
  int64_t report_ms;
  webrtc::DataSize extra = webrtc::DataSize::Zero();
};

struct DownPhaseFeedback {
  Timestamp at;
  double pacing_gain;
  webrtc::DataSize prior_in_flight, in_flight, window;  // window: target_window(1) after it
  TimeDelta min_rtt;
};

std::vector<DownPhaseFeedback> RunDownPhasePath(const char* trial_text, const DownPhasePath& path,
                                                TimeDelta duration) {
  const BbrTrialText trial(trial_text);
  webrtc::NetworkControllerConfig config;
  config.key_value_config = &trial;
  const Timestamp start = Timestamp::Seconds(100);
  config.constraints.at_time = start;
  config.constraints.starting_rate = Kbps(8000);
  config.constraints.max_data_rate = Kbps(20000);
  BbrNetworkController controller(config, std::make_shared<MvxConfig>());
  const webrtc::DataSize size = webrtc::DataSize::Bytes(1000);
  std::vector<webrtc::SentPacket> unreported;
  webrtc::DataSize outstanding = webrtc::DataSize::Zero();
  std::vector<DownPhaseFeedback> out;
  int64_t seq = 1;
  for (int64_t ms = 0; ms < duration.ms(); ++ms) {
    const Timestamp now = start + TimeDelta::Millis(ms);
    if (ms > 0 && ms % path.report_ms == 0) {
      webrtc::TransportPacketsFeedback fb;
      fb.feedback_time = now;
      fb.prior_in_flight = outstanding + path.extra;
      size_t n = 0;
      for (; n < unreported.size() && unreported[n].send_time + TimeDelta::Millis(40) <= now; ++n) {
        webrtc::PacketResult r;
        r.sent_packet = unreported[n];
        r.receive_time = unreported[n].send_time + TimeDelta::Millis(40);
        fb.packet_feedbacks.push_back(r);
        outstanding -= size;
      }
      unreported.erase(unreported.begin(), unreported.begin() + static_cast<std::ptrdiff_t>(n));
      fb.data_in_flight = outstanding + path.extra;
      if (n > 0) {
        (void)controller.OnTransportPacketsFeedback(fb);
        out.push_back({now, controller.pacing_gain(), fb.prior_in_flight, fb.data_in_flight,
                       controller.target_window(1), controller.min_rtt()});
      }
    }
    webrtc::SentPacket p;
    p.send_time = now;
    p.size = size;
    p.sequence_number = seq++;
    outstanding += size;
    p.data_in_flight = outstanding + path.extra;
    (void)controller.OnSentPacket(p);
    unreported.push_back(p);
  }
  return out;
}

// "fully_drain_queue" keeps the down gain past its phase until the queue is
// drained, judged from the data in flight after the feedback: a batched
// report's prior figure counts the packets it acknowledges, so judged from
// that the down gain would hold to the next up phase however empty the
// path. The other rule, the down phase lasting one min RTT while the prior
// figure exceeds the window, stays on the prior figure: with reports more
// often than a min RTT the phase outlasts one, and ends early only when
// even the prior figure is within the window. Each case runs 3 s and judges
// every down phase after the first 0.5 s: what it ends in, how long it
// lasted against the min RTT, and where the two figures of in flight stood
// against the window at its end.
TEST(BbrControllerTest, DownPhaseEndUnderBatchedReports) {
  enum class Next { kCruise, kUp };
  struct Case {
    const char* name;
    const char* trial;
    DownPhasePath path;
    bool prior_over, after_over;  // at the phase's end, against the window
    Next next;
    bool outlasts_min_rtt;
  };
  const webrtc::DataSize over = webrtc::DataSize::Bytes(20000);  // 60000 out after a report
  const Case cases[] = {
      {"batched, drained after the report", "num_startup_rtts:0", {20}, true, false, Next::kCruise, true},
      {"batched, a queue left after the report", "num_startup_rtts:0", {20, over}, true, true, Next::kUp, true},
      {"batched, a queue left, the rule off", "num_startup_rtts:0,fully_drain_queue:false", {20, over}, true, true,
       Next::kCruise, true},
      {"reports every 5 ms, within the window before them", "num_startup_rtts:0", {5}, false, false, Next::kCruise,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<DownPhaseFeedback> run = RunDownPhasePath(c.trial, c.path, TimeDelta::Seconds(3));
    ASSERT_FALSE(run.empty());
    int judged = 0;
    for (size_t i = 1; i < run.size(); ++i) {
      const bool starts = run[i].pacing_gain < 1 && run[i - 1].pacing_gain >= 1;
      if (!starts || run[i].at - run.front().at < TimeDelta::Millis(500)) continue;
      size_t end = i + 1;
      while (end < run.size() && run[end].pacing_gain == run[i].pacing_gain) ++end;
      if (end == run.size()) break;
      const DownPhaseFeedback& e = run[end];
      SCOPED_TRACE(::testing::Message() << "down phase from " << (run[i].at - run.front().at).ms() << " ms to "
                                        << (e.at - run.front().at).ms() << " ms, gain " << run[i].pacing_gain
                                        << " -> " << e.pacing_gain << "; in flight " << e.prior_in_flight.bytes()
                                        << " -> " << e.in_flight.bytes() << ", window " << e.window.bytes()
                                        << ", min rtt " << e.min_rtt.ms() << " ms");
      ++judged;
      EXPECT_EQ(e.min_rtt, TimeDelta::Millis(40));
      EXPECT_EQ(e.prior_in_flight > e.window, c.prior_over);
      EXPECT_EQ(e.in_flight > e.window, c.after_over);
      if (c.next == Next::kCruise) {
        EXPECT_EQ(e.pacing_gain, 1.0);
      } else {
        EXPECT_GT(e.pacing_gain, 1.0);
      }
      EXPECT_EQ(e.at - run[i].at > e.min_rtt, c.outlasts_min_rtt);
    }
    EXPECT_GE(judged, 2);
  }
}

}  // namespace
}  // namespace bbr_controller_test
}  // namespace vela::media
