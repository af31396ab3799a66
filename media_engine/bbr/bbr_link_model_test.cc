// The BBR controller on an in-process link: a sender that always has data
// (or an encoder of the target's frames and the pacer's padding) sends
// packets of at most 1200 bytes at the controller's pacing rate through a
// drop-tail bottleneck; the far end reports every 50 ms. All on a fake
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/transport/goog_cc_factory.h"
#include "modules/congestion_controller/goog_cc/acknowledged_bitrate_estimator_interface.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/bbr/bbr_network_controller.h"
#include "media_engine/bbr/composite_network_controller.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/bwe_stats_controller.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "testing/common/log_lines.h"

namespace vela::media {
namespace bbr_link_model_test {
namespace {

using webrtc::DataRate;
using webrtc::DataSize;
using webrtc::TimeDelta;
using webrtc::Timestamp;

struct LinkConfig {
  DataRate rate = DataRate::KilobitsPerSec(2000);
  TimeDelta one_way = TimeDelta::Millis(25);
  TimeDelta queue_limit = TimeDelta::Millis(100);
  TimeDelta feedback_interval = TimeDelta::Millis(50);
  bool feedback = true;  // false: reports never reach the sender
  // Random loss ahead of the bottleneck: each packet's chance of never
  // reaching it (a fixed generator, the same draws each run).
  double random_loss = 0;
  // The constraints' maximum; none: they carry none.
  std::optional<DataRate> constraint_max = DataRate::KilobitsPerSec(10000);
};

// A pacer configuration as the controller handed it.
struct PacerRecord {
  Timestamp at;
  DataRate data_rate;
  DataRate pad_rate;
  bool available;  // the route as the model last reported it
};

// One row per feedback: what the controller and the link stood at.
struct Record {
  Timestamp at;
  BbrMode mode;
  double pacing_gain;
  DataRate best;
  TimeDelta min_rtt;
  int64_t round;
  DataSize in_flight;     // the link's own count: sent, not yet reported
  TimeDelta queue_delay;  // at the bottleneck
  DataRate target;
  bool in_alr;
  NetworkTransportInfo info;
  double smooth_loss;
  BbrRecoveryState recovery;
  DataSize window;        // handed out
  DataSize model_window;  // the model's, recovery aside
  DataSize recovery_window;
};

// The field trials: "WebRTC-BweBbrConfig" as given, task-queue controllers
// on.
class BbrTrial : public webrtc::FieldTrialsView {
 public:
  explicit BbrTrial(std::string value) : value_(std::move(value)) {}
  std::string Lookup(absl::string_view key) const override {
    if (key == "WebRTC-TaskQueueCongestionControl") return "Enabled";
    return key == kBbrTrialName ? value_ : std::string();
  }

 private:
  const std::string value_;
};

class LinkModel {
 public:
  using Maker = std::function<std::unique_ptr<webrtc::NetworkControllerInterface>(webrtc::NetworkControllerConfig)>;

  LinkModel(const LinkConfig& link, std::shared_ptr<MvxConfig> mvx, std::string trial = "")
      : LinkModel(link, trial, [mvx](webrtc::NetworkControllerConfig config) {
          return std::make_unique<BbrNetworkController>(config, mvx);
        }) {}
  // A controller `make` makes from the link's configuration (the trial
  // text as "WebRTC-BweBbrConfig", 30 kbit/s to 10 Mbit/s, from 300).
  LinkModel(const LinkConfig& link, std::string trial, const Maker& make)
      : link_(link), link_rate_(link.rate), random_loss_(link.random_loss), trial_(std::move(trial)) {
    webrtc::NetworkControllerConfig config;
    config.key_value_config = &trial_;
    config.constraints.at_time = now_;
    config.constraints.starting_rate = DataRate::KilobitsPerSec(300);
    config.constraints.min_data_rate = DataRate::KilobitsPerSec(30);
    if (link.constraint_max) config.constraints.max_data_rate = *link.constraint_max;
    controller_ = make(config);
    webrtc::NetworkAvailability available;
    available.at_time = now_;
    available.network_available = true;
    Apply(controller_->OnNetworkAvailability(available));
  }

  webrtc::NetworkControllerInterface& controller() { return *controller_; }
  // The streams' configuration, as the transport hands it on.
  void Configure(webrtc::StreamsConfig streams) {
    streams.at_time = now_;
    Apply(controller_->OnStreamsConfig(streams));
  }
  // The first target after `at`.
  std::optional<DataRate> TargetAfter(Timestamp at) const {
    for (const auto& [t, rate] : targets_) {
      if (t >= at) return rate;
    }
    return std::nullopt;
  }
  Timestamp now() const { return now_; }
  const std::vector<Record>& records() const { return records_; }
  const std::vector<PacerRecord>& pacer_records() const { return pacer_records_; }
  // The route goes down or comes back, as the transport reports it.
  void SetAvailable(bool available) {
    available_ = available;
    webrtc::NetworkAvailability msg;
    msg.at_time = now_;
    msg.network_available = available;
    Apply(controller_->OnNetworkAvailability(msg));
  }

  // Random loss ahead of the bottleneck from now on.
  void SetRandomLoss(double loss) { random_loss_ = loss; }
  // The share of the sent packets that random loss took.
  double random_loss_share() const {
    return next_seq_ > 1 ? static_cast<double>(randomly_lost_) / static_cast<double>(next_seq_ - 1) : 0;
  }
  // The sender has data for at most `rate` (none: always).
  void LimitSender(std::optional<DataRate> rate) { app_rate_ = rate; }
  // The sender is an encoder from now on: a frame every 33 ms of what the
  // controller's target allows (at most `ceiling`), queued at the pacer,
  // which sends it at the pacing rate and pads at the pad rate while its
  // queue is empty.
  void FollowTarget(DataRate ceiling) { encoder_ceiling_ = ceiling; }
  // The bottleneck's rate from now on.
  void SetLinkRate(DataRate rate) { link_rate_ = rate; }
  // The media (not padding) the far end received in each whole second
  // since the model began (bits per second).
  std::vector<DataRate> MediaReceivedPerSecond() const {
    std::vector<DataRate> out;
    for (const DataSize bytes : media_received_) out.push_back(bytes / TimeDelta::Seconds(1));
    if (!out.empty()) out.pop_back();  // the second under way
    return out;
  }
  // The media path's one-way delay from now on (the reports' stays):
  // packets already on their way keep theirs.
  void SetUplinkDelay(TimeDelta delay) { uplink_delay_ = delay; }
  // Runs until the latest record is in `mode`, at most `limit`.
  bool RunUntil(BbrMode mode, TimeDelta limit) {
    const Timestamp end = now_ + limit;
    while (now_ < end && (records_.empty() || records_.back().mode != mode)) RunFor(TimeDelta::Millis(1));
    return !records_.empty() && records_.back().mode == mode;
  }

  void RunFor(TimeDelta duration) {
    const Timestamp end = now_ + duration;
    const TimeDelta step = TimeDelta::Micros(250);
    while (now_ < end) {
      now_ += step;
      Deliver();
      Send();
      if (now_ >= next_feedback_) Feedback();
      if (now_ >= next_process_) {
        next_process_ = now_ + TimeDelta::Millis(25);
        webrtc::ProcessInterval tick;
        tick.at_time = now_;
        Apply(controller_->OnProcessInterval(tick));
      }
      ArriveFeedbacks();
    }
  }

 private:
  struct InFlight {
    int64_t seq;
    Timestamp send_time;
    DataSize size;
  };
  struct Arrival {
    int64_t seq;
    Timestamp receive_time;
    DataSize media = DataSize::Zero();
  };
  struct Pending {
    Timestamp arrives;
    webrtc::TransportPacketsFeedback feedback;
  };

  void Apply(const webrtc::NetworkControlUpdate& u) {
    if (u.pacer_config) {
      pacing_rate_ = u.pacer_config->data_rate();
      pad_rate_ = u.pacer_config->pad_rate();
      pacer_records_.push_back({now_, pacing_rate_, u.pacer_config->pad_rate(), available_});
    }
    if (u.target_rate) {
      target_ = u.target_rate->target_rate;
      targets_.emplace_back(now_, target_);
    }
  }

  void Send() {
    if (encoder_ceiling_ && now_ >= next_frame_) {
      next_frame_ = now_ + TimeDelta::Millis(33);
      queued_ += std::min(target_, *encoder_ceiling_) * TimeDelta::Millis(33);
    }
    while (next_send_ <= now_) {
      DataSize size = DataSize::Bytes(1200);
      DataSize media = size;
      DataRate rate = std::max(pacing_rate_, DataRate::KilobitsPerSec(50));
      if (encoder_ceiling_) {
        if (queued_.IsZero() && pad_rate_.IsZero()) {
          next_send_ = now_;
          return;
        }
        if (queued_.IsZero()) {
          media = DataSize::Zero();
          rate = pad_rate_;
        } else {
          size = media = std::min(queued_, size);
          queued_ -= media;
        }
      }
      const int64_t seq = next_seq_++;
      outstanding_.insert_or_assign(seq, InFlight{seq, now_, size});
      in_flight_ += size;
      webrtc::SentPacket sent;
      sent.send_time = now_;
      sent.size = size;
      sent.sequence_number = seq;
      sent.data_in_flight = in_flight_;
      Apply(controller_->OnSentPacket(sent));
      // Into the bottleneck: dropped when its queue holds more than the limit.
      const Timestamp start = std::max(now_, link_free_);
      if (random_loss_ > 0 && loss_draw_(loss_random_) < random_loss_) {
        ++randomly_lost_;
      } else if (start - now_ > link_.queue_limit) {
        ++dropped_;
      } else {
        link_free_ = start + size / link_rate_;
        in_transit_.push_back({seq, link_free_ + uplink_delay_.value_or(link_.one_way), media});
      }
      if (app_rate_) rate = std::min(rate, *app_rate_);
      next_send_ += size / rate;
      if (next_send_ < now_ - TimeDelta::Millis(5)) next_send_ = now_;
    }
  }

  void Deliver() {
    while (!in_transit_.empty() && in_transit_.front().receive_time <= now_) {
      const size_t second = static_cast<size_t>((now_ - start_).seconds());
      if (media_received_.size() <= second) media_received_.resize(second + 1, DataSize::Zero());
      media_received_[second] += in_transit_.front().media;
      received_.push_back(in_transit_.front());
      in_transit_.pop_front();
    }
  }

  // The far end reports what it received since its last report; the
  // sequence numbers it skipped count as lost.
  void Feedback() {
    next_feedback_ = now_ + link_.feedback_interval;
    if (received_.empty()) return;
    webrtc::TransportPacketsFeedback fb;
    int64_t expected = reported_up_to_ + 1;
    for (const Arrival& a : received_) {
      for (; expected < a.seq; ++expected) AddResult(&fb, expected, Timestamp::PlusInfinity());
      AddResult(&fb, a.seq, a.receive_time);
      expected = a.seq + 1;
    }
    reported_up_to_ = expected - 1;
    received_.clear();
    pending_.push_back({now_ + link_.one_way, std::move(fb)});
  }

  void AddResult(webrtc::TransportPacketsFeedback* fb, int64_t seq, Timestamp receive_time) {
    auto it = outstanding_.find(seq);
    if (it == outstanding_.end()) return;
    webrtc::PacketResult r;
    r.sent_packet.send_time = it->second.send_time;
    r.sent_packet.size = it->second.size;
    r.sent_packet.sequence_number = seq;
    r.receive_time = receive_time;
    fb->packet_feedbacks.push_back(r);
  }

  void ArriveFeedbacks() {
    while (!pending_.empty() && pending_.front().arrives <= now_) {
      webrtc::TransportPacketsFeedback fb = std::move(pending_.front().feedback);
      pending_.pop_front();
      fb.feedback_time = now_;
      fb.prior_in_flight = in_flight_;
      for (const webrtc::PacketResult& r : fb.packet_feedbacks) {
        auto it = outstanding_.find(r.sent_packet.sequence_number);
        if (it == outstanding_.end()) continue;
        in_flight_ -= it->second.size;
        outstanding_.erase(it);
      }
      fb.data_in_flight = in_flight_;
      if (link_.feedback) Apply(controller_->OnTransportPacketsFeedback(fb));
      const BbrNetworkController* c = dynamic_cast<const BbrNetworkController*>(controller_.get());
      if (c == nullptr) {
        if (auto* composite = dynamic_cast<const CompositeNetworkController*>(controller_.get())) c = composite->bbr();
      }
      if (c == nullptr) continue;
      records_.push_back({now_, c->mode(), c->pacing_gain(), c->best_estimate(), c->min_rtt(), c->round_trip_count(),
                          in_flight_, std::max(link_free_ - now_, TimeDelta::Zero()), target_, c->in_alr(),
                          c->transport_info(), c->smooth_loss(), c->recovery_state(), c->congestion_window(),
                          c->model_window(), c->recovery_window()});
    }
  }

  const LinkConfig link_;
  DataRate link_rate_;
  double random_loss_;
  std::optional<TimeDelta> uplink_delay_;
  const BbrTrial trial_;
  Timestamp now_ = Timestamp::Seconds(100);
  std::unique_ptr<webrtc::NetworkControllerInterface> controller_;
  std::vector<std::pair<Timestamp, DataRate>> targets_;
  DataRate pacing_rate_ = DataRate::KilobitsPerSec(300);
  DataRate target_ = DataRate::Zero();
  std::optional<DataRate> app_rate_;
  std::optional<DataRate> encoder_ceiling_;
  DataRate pad_rate_ = DataRate::Zero();
  DataSize queued_ = DataSize::Zero();  // the encoder's, not yet sent
  Timestamp next_frame_ = Timestamp::Seconds(100);
  const Timestamp start_ = Timestamp::Seconds(100);
  std::vector<DataSize> media_received_;  // [i]: in second i
  Timestamp next_send_ = Timestamp::Seconds(100);
  Timestamp next_feedback_ = Timestamp::Seconds(100);
  Timestamp next_process_ = Timestamp::Seconds(100);
  Timestamp link_free_ = Timestamp::Seconds(100);
  int64_t next_seq_ = 1;
  int64_t reported_up_to_ = 0;
  int64_t dropped_ = 0;
  int64_t randomly_lost_ = 0;
  std::mt19937 loss_random_{7};
  std::uniform_real_distribution<double> loss_draw_{0, 1};
  DataSize in_flight_ = DataSize::Zero();
  std::map<int64_t, InFlight> outstanding_;
  std::deque<Arrival> in_transit_;
  std::vector<Arrival> received_;
  std::deque<Pending> pending_;
  std::vector<Record> records_;
  std::vector<PacerRecord> pacer_records_;
  bool available_ = true;
};

// The PROBE_BW gains from `from` on while the mode stays, each change once.
std::vector<double> ProbeBwGains(const std::vector<Record>& r, size_t from) {
  std::vector<double> gains;
  for (size_t i = from; i < r.size() && r[i].mode == BbrMode::kProbeBw; ++i) {
    if (gains.empty() || gains.back() != r[i].pacing_gain) gains.push_back(r[i].pacing_gain);
  }
  return gains;
}

size_t FirstProbeBw(const std::vector<Record>& r) {
  size_t i = 0;
  while (i < r.size() && r[i].mode != BbrMode::kProbeBw) ++i;
  return i;
}

// The gain cycle: up by the offset, down by it, then at 1. With
// fully_drain_queue (the default) the down phase lasts while the data in
// flight after a report exceeds a BDP; here it falls within one during the
// down phase (before each 50-ms report more than a BDP is out), so the
// cycle cruises as without the rule.
TEST(BbrLinkModelTest, GainCycle) {
  struct Case {
    const char* trial;
    const char* section;        // "bbrConfig"
    std::vector<double> cycle;  // the repeating pattern
  };
  const Case cases[] = {
      {"", "{}", {1.1, 0.9, 1.0}},
      {"fully_drain_queue:false", "{}", {1.1, 0.9, 1.0}},
      // The section's offsets, equal: the offset never adapts.
      {"fully_drain_queue:false", R"({"minPacingGainOffset":20,"maxPacingGainOffset":20})", {1.2, 0.8, 1.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trial + std::string(" ") + c.section);
    auto mvx = std::make_shared<MvxConfig>();
    mvx->UpdateConfig(std::string(R"({"bbrConfig":)") + c.section + "}");
    LinkModel model(LinkConfig(), mvx, c.trial);
    model.RunFor(TimeDelta::Seconds(8));
    const std::vector<Record>& r = model.records();
    std::vector<double> gains = ProbeBwGains(r, FirstProbeBw(r));
    // From the first up phase on, the pattern repeats.
    auto up = std::find(gains.begin(), gains.end(), c.cycle.front());
    ASSERT_NE(up, gains.end());
    gains.erase(gains.begin(), up);
    ASSERT_GE(gains.size(), 4 * c.cycle.size());
    for (size_t i = 0; i < gains.size(); ++i) {
      EXPECT_DOUBLE_EQ(gains[i], c.cycle[i % c.cycle.size()]) << i;
    }
  }
}

// A sender that falls to 300 kbit/s after the estimate reached the link's
// 2 Mbit/s is application-limited (strategy bit 8): the detector's budget
// says so within 1.5 s, and every phase of the gain cycle begun after that
// while it lasts probes or drains at the maximum offset (1.25, 0.75). The
// phase begun on the feedback that found it took its gain before the offset
// moved.
TEST(BbrLinkModelTest, ApplicationLimitedRegion) {
  LinkModel model(LinkConfig(), std::make_shared<MvxConfig>());
  model.RunFor(TimeDelta::Seconds(5));
  const size_t backlogged = model.records().size();
  for (size_t i = backlogged / 2; i < backlogged; ++i) EXPECT_FALSE(model.records()[i].in_alr) << i;
  model.LimitSender(DataRate::KilobitsPerSec(300));
  model.RunFor(TimeDelta::Seconds(3));
  const std::vector<Record>& r = model.records();
  size_t alr = backlogged;
  while (alr < r.size() && !r[alr].in_alr) ++alr;
  ASSERT_LT(alr, r.size());
  EXPECT_LE(r[alr].at - r[backlogged].at, TimeDelta::Millis(1500));  // 1.15 s here
  int max_offset_phases = 0;
  for (size_t i = alr + 1; i < r.size() && r[i].in_alr; ++i) {
    if (r[i].pacing_gain == r[i - 1].pacing_gain || r[i].pacing_gain == 1.0) continue;
    EXPECT_TRUE(r[i].pacing_gain == 1.25 || r[i].pacing_gain == 0.75) << i << ": " << r[i].pacing_gain;
    ++max_offset_phases;
  }
  EXPECT_GE(max_offset_phases, 1);

  // Without the strategy bit there is no detector.
  auto mvx = std::make_shared<MvxConfig>();
  mvx->UpdateConfig(R"({"bbrConfig":{"strategy":119}})");
  LinkModel without(LinkConfig(), mvx);
  without.RunFor(TimeDelta::Seconds(5));
  without.LimitSender(DataRate::KilobitsPerSec(300));
  without.RunFor(TimeDelta::Seconds(3));
  for (const Record& rec : without.records()) EXPECT_FALSE(rec.in_alr);
}

// Strategy bit 2: the delay-based estimator sees STARTUP's queue build
// (overusing) and the inherent loss is its estimate; without the bit the
// usage state stays 0 and the inherent loss is the smoothed loss.
TEST(BbrLinkModelTest, DelayBasedEstimatorUnderStrategyBitTwo) {
  for (int32_t strategy : {127, 0}) {
    SCOPED_TRACE(strategy);
    auto mvx = std::make_shared<MvxConfig>();
    mvx->UpdateConfig(R"({"bbrConfig":{"strategy":)" + std::to_string(strategy) + "}}");
    LinkModel model(LinkConfig(), mvx);
    model.RunFor(TimeDelta::Seconds(5));
    bool overused = false;
    bool inherent_differs = false;
    for (const Record& r : model.records()) {
      overused |= r.info.bw_usage_state == 2;
      inherent_differs |= r.info.inherent_loss != static_cast<double>(static_cast<float>(r.smooth_loss));
    }
    EXPECT_EQ(overused, strategy != 0);
    EXPECT_EQ(inherent_differs, strategy != 0);
  }
}

// The published model's phases on 2 Mbit/s with 50 ms of base RTT.
TEST(BbrLinkModelTest, ModesOnASteadyLink) {
  auto mvx = std::make_shared<MvxConfig>();
  LinkModel model(LinkConfig(), mvx);
  model.RunFor(TimeDelta::Seconds(25));
  const std::vector<Record>& r = model.records();
  ASSERT_FALSE(r.empty());
  const DataRate link = DataRate::KilobitsPerSec(2000);
  const DataSize bdp = DataSize::Bytes(12500);  // 2 Mbit/s over 50 ms

  // STARTUP: ends within three rounds of the bandwidth's plateau (the first
  // round at 80 % of the link).
  size_t plateau = 0;
  while (plateau < r.size() && r[plateau].best < link * 0.8) ++plateau;
  ASSERT_LT(plateau, r.size());
  size_t startup_end = 0;
  while (startup_end < r.size() && r[startup_end].mode == BbrMode::kStartup) ++startup_end;
  ASSERT_LT(startup_end, r.size());
  EXPECT_LE(r[startup_end].round - r[plateau].round, 3) << "plateau at round " << r[plateau].round;
  EXPECT_EQ(r[startup_end].mode, BbrMode::kDrain);

  // DRAIN: into PROBE_BW with the link's own in-flight at about one BDP and
  // its queue nearly empty.
  size_t drain_end = startup_end;
  while (drain_end < r.size() && r[drain_end].mode == BbrMode::kDrain) ++drain_end;
  ASSERT_LT(drain_end, r.size());
  EXPECT_EQ(r[drain_end].mode, BbrMode::kProbeBw);
  EXPECT_LE(r[drain_end].in_flight, bdp * 1.3);
  EXPECT_LT(r[drain_end].queue_delay, TimeDelta::Millis(30));
  EXPECT_LT(r[drain_end].at - r[startup_end].at, TimeDelta::Seconds(1));

  // PROBE_BW (its gain cycle: GainCycle).
  EXPECT_GE(ProbeBwGains(r, drain_end).size(), 10u);
  // Near the link's rate, the bottleneck not overrun for long.
  const Record& steady = r[drain_end + (r.size() - drain_end) / 3];
  EXPECT_GE(steady.best, link * 0.85);
  EXPECT_LE(steady.best, link * 1.2);

  // PROBE_RTT: entered once the minimum RTT is 10 s old, for at least 200 ms.
  size_t probe_rtt = drain_end;
  while (probe_rtt < r.size() && r[probe_rtt].mode != BbrMode::kProbeRtt) ++probe_rtt;
  ASSERT_LT(probe_rtt, r.size());
  Timestamp last_lower = r.front().at;
  for (size_t i = 1; i < probe_rtt; ++i) {
    if (r[i].min_rtt < r[i - 1].min_rtt || r[i - 1].min_rtt.IsZero()) last_lower = r[i].at;
  }
  EXPECT_GE(r[probe_rtt].at - last_lower, TimeDelta::Seconds(10));
  EXPECT_LE(r[probe_rtt].at - last_lower, TimeDelta::Seconds(12));
  size_t probe_rtt_end = probe_rtt;
  while (probe_rtt_end < r.size() && r[probe_rtt_end].mode == BbrMode::kProbeRtt) ++probe_rtt_end;
  ASSERT_LT(probe_rtt_end, r.size());
  EXPECT_GE(r[probe_rtt_end].at - r[probe_rtt].at, TimeDelta::Millis(200));
  EXPECT_LE(r[probe_rtt_end].at - r[probe_rtt].at, TimeDelta::Millis(600));
  EXPECT_EQ(r[probe_rtt_end].mode, BbrMode::kProbeBw);
}

// A path with no bottleneck (100 Mbit/s, 5 ms each way) whose constraints
// carry no finite maximum, as a call's do: the streams' allocated maximum bounds
// what the controller paces and pads, so its samples plateau there and
// STARTUP ends; without it STARTUP multiplied its pacing by 2.885 every
// round up to the link. While the route is down nothing pads.
TEST(BbrLinkModelTest, AllocatedMaximumBoundsPacingWithoutAConstraintMaximum) {
  LinkConfig link;
  link.rate = DataRate::KilobitsPerSec(100000);
  link.one_way = TimeDelta::Millis(5);
  const DataRate allocated = DataRate::KilobitsPerSec(2500);
  struct Case {
    const char* section;  // "bbrConfig"
    std::optional<DataRate> constraint_max;
  };
  const Case cases[] = {
      {"{}", std::nullopt},
      {"{}", DataRate::PlusInfinity()},
      {R"({"fixPacingFactor":true})", DataRate::PlusInfinity()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section + std::string(c.constraint_max ? " infinite maximum" : " no maximum"));
    link.constraint_max = c.constraint_max;
    auto mvx = std::make_shared<MvxConfig>();
    mvx->UpdateConfig(std::string(R"({"bbrConfig":)") + c.section + "}");
    LinkModel model(link, mvx);
    webrtc::StreamsConfig streams;
    streams.max_total_allocated_bitrate = allocated;
    streams.max_padding_rate = DataRate::KilobitsPerSec(500);
    model.Configure(streams);
    const size_t from = model.pacer_records().size();
    model.RunFor(TimeDelta::Seconds(4));
    const std::vector<Record>& r = model.records();
    ASSERT_FALSE(r.empty());
    // Out of STARTUP within the first 2 s, into PROBE_BW near the maximum.
    auto out = std::find_if(r.begin(), r.end(), [](const Record& x) { return x.mode != BbrMode::kStartup; });
    ASSERT_NE(out, r.end());
    EXPECT_LT(out->at - r.front().at, TimeDelta::Seconds(2));
    EXPECT_EQ(r.back().mode, BbrMode::kProbeBw);
    EXPECT_GE(r.back().best, allocated * 0.9);
    EXPECT_LE(r.back().best, allocated * 1.05);
    EXPECT_GE(r.back().target, allocated * 0.7);
    // No loss on this path: the cap is the allocated maximum itself (a
    // window's rounding up to whole bytes aside).
    const DataRate pad_cap = allocated * 1.01;
    const DataRate pacing_cap = std::string(c.section) == "{}" ? pad_cap : pad_cap * 2.5;
    for (size_t i = from; i < model.pacer_records().size(); ++i) {
      const PacerRecord& p = model.pacer_records()[i];
      ASSERT_LE(p.pad_rate, pad_cap) << "at " << (p.at - r.front().at).ms() << " ms";
      ASSERT_LE(p.data_rate, pacing_cap) << "at " << (p.at - r.front().at).ms() << " ms";
    }

    // The route goes down for 2 s: every configuration of then pads nothing.
    const size_t down = model.pacer_records().size();
    model.SetAvailable(false);
    model.RunFor(TimeDelta::Seconds(2));
    const size_t up = model.pacer_records().size();
    ASSERT_GT(up, down + 10);
    for (size_t i = down; i < up; ++i) {
      ASSERT_TRUE(model.pacer_records()[i].pad_rate.IsZero()) << i - down;
    }
    model.SetAvailable(true);
    model.RunFor(TimeDelta::Seconds(1));
    ASSERT_GT(model.pacer_records().size(), up);
    EXPECT_FALSE(model.pacer_records()[up].pad_rate.IsZero());
  }
}

// The media path's delay rises as PROBE_RTT begins. The pacer's window is
// infinite, so the data in flight follows the new delay and never comes
// below a probe window taken at the old minimum RTT: PROBE_RTT still ends
// (within 1 s of waiting, 200 ms and a round), takes the path's new RTT as
// its minimum and PROBE_BW cycles again near the link's rate.
TEST(BbrLinkModelTest, ProbeRttEndsWhenThePathDelayRises) {
  const DataRate link = DataRate::KilobitsPerSec(2000);
  for (const TimeDelta uplink : {TimeDelta::Millis(75), TimeDelta::Millis(175)}) {
    SCOPED_TRACE(uplink.ms());
    LinkModel model(LinkConfig(), std::make_shared<MvxConfig>());
    ASSERT_TRUE(model.RunUntil(BbrMode::kProbeRtt, TimeDelta::Seconds(15)));
    const size_t entry = model.records().size() - 1;
    model.SetUplinkDelay(uplink);
    model.RunFor(TimeDelta::Seconds(6));
    const std::vector<Record>& r = model.records();
    size_t exit = entry;
    while (exit < r.size() && r[exit].mode == BbrMode::kProbeRtt) ++exit;
    ASSERT_LT(exit, r.size()) << "PROBE_RTT lasted " << (r.back().at - r[entry].at).ms() << " ms";
    EXPECT_EQ(r[exit].mode, BbrMode::kProbeBw);
    EXPECT_LE(r[exit].at - r[entry].at, TimeDelta::Millis(1600));
    // The new path's RTT, with at most a little queue.
    const TimeDelta rtt = uplink + LinkConfig().one_way;
    EXPECT_GE(r[exit].min_rtt, rtt - TimeDelta::Millis(5));
    EXPECT_LE(r[exit].min_rtt, rtt + TimeDelta::Millis(30));
    std::vector<double> gains = ProbeBwGains(r, exit);
    EXPECT_NE(std::find(gains.begin(), gains.end(), 1.1), gains.end());
    EXPECT_GE(gains.size(), 6u);
    EXPECT_GE(r.back().best, link * 0.8);
    EXPECT_LE(r.back().best, link * 1.2);
  }
}

// Seconds from `at_s` until `per_second` held `rate` two whole seconds in a
// row (from the first of them); none within the series.
std::optional<int> SecondsToReach(const std::vector<DataRate>& per_second, int at_s, DataRate rate) {
  for (size_t i = static_cast<size_t>(at_s); i + 1 < per_second.size(); ++i) {
    if (per_second[i] >= rate && per_second[i + 1] >= rate) return static_cast<int>(i + 1) - at_s;
  }
  return std::nullopt;
}

// The 95th percentile of the bottleneck's queue over the records in [from, to).
TimeDelta QueueP95(const std::vector<Record>& r, Timestamp from, Timestamp to) {
  std::vector<TimeDelta> q;
  for (const Record& x : r) {
    if (x.at >= from && x.at < to) q.push_back(x.queue_delay);
  }
  if (q.empty()) return TimeDelta::PlusInfinity();
  std::sort(q.begin(), q.end());
  return q[q.size() * 95 / 100];
}

// An encoder that sends what the target allows (at most 2.5 Mbit/s, the
// streams' allocated maximum, the constraints without a finite one) on a
// path whose rate steps from 2 Mbit/s down to `low` at 20 s and back up at
// 40 s. Its own packets never exceed the target, so only the up phases'
// padded probes can show the rate the path regained: while the path takes
// each probe as fast as it was sent the next follows at the maximum offset,
// and the media is back at 80 % of the link soon after the step up (6 s
// from 0.5 Mbit/s, 3 s from 1 Mbit/s; with one probe a gain cycle, at the
// minimum offset unless four results rose, 15 and 9 s). Probes into the low
// rate queue instead: the media keeps most of it, the queue short there and
// after the climb.
TEST(BbrLinkModelTest, EncoderClimbsBackAfterAStepUp) {
  const DataRate link = DataRate::KilobitsPerSec(2000);
  constexpr int kDownS = 20, kUpS = 40, kEndS = 60;
  struct Case {
    DataRate low;
    int back_within_s;
  };
  for (const Case& c : {Case{DataRate::KilobitsPerSec(500), 8}, Case{DataRate::KilobitsPerSec(1000), 5}}) {
    const DataRate low = c.low;
    SCOPED_TRACE(ToString(low));
    LinkConfig config;
    config.constraint_max = DataRate::PlusInfinity();
    LinkModel model(config, std::make_shared<MvxConfig>());
    webrtc::StreamsConfig streams;
    streams.max_total_allocated_bitrate = DataRate::KilobitsPerSec(2500);
    model.Configure(streams);
    model.FollowTarget(DataRate::KilobitsPerSec(2500));
    const Timestamp start = model.now();
    model.RunFor(TimeDelta::Seconds(kDownS));
    model.SetLinkRate(low);
    model.RunFor(TimeDelta::Seconds(kUpS - kDownS));
    model.SetLinkRate(link);
    model.RunFor(TimeDelta::Seconds(kEndS - kUpS));
    const std::vector<DataRate> media = model.MediaReceivedPerSecond();
    ASSERT_GE(media.size(), static_cast<size_t>(kEndS - 1));
    std::string series;
    for (const DataRate rate : media) series += " " + std::to_string(rate.kbps());
    SCOPED_TRACE("media per second (kbit/s):" + series);

    const std::optional<int> back = SecondsToReach(media, kUpS, link * 0.8);
    ASSERT_TRUE(back.has_value());
    EXPECT_LE(*back, c.back_within_s);
    DataRate at_low = DataRate::Zero();
    for (int s = kDownS + 5; s < kUpS; ++s) at_low += media[s];
    EXPECT_GE((at_low / (kUpS - kDownS - 5)).kbps(), (low * 0.8).kbps());
    const std::vector<Record>& r = model.records();
    EXPECT_LE(QueueP95(r, start + TimeDelta::Seconds(kDownS + 5), start + TimeDelta::Seconds(kUpS)).ms(), 50);
    EXPECT_LE(QueueP95(r, start + TimeDelta::Seconds(kUpS + 10), start + TimeDelta::Seconds(kEndS)).ms(), 50);
  }
}

// Random loss ahead of the bottleneck takes no share of the link from an
// encoder that sends what the target allows: after the ramp the media it
// gets through is at least 0.95 of what it gets on the same link without
// loss (0.972 at 3 %, 0.957 at 8 %, 0.967 at 15 % measured). Below 5 % the
// loss compensation gain stays 1 (also while STARTUP's own losses fade) and
// the link's rate bounds the samples; above it the gain makes up for what
// was lost before the link: held at 1 the media got 0.892 and 0.776 of the
// lossless through.
TEST(BbrLinkModelTest, EncoderKeepsTheLinkFullAtRandomLoss) {
  constexpr int kRampS = 10, kEndS = 60;
  struct Run {
    DataRate media;  // the mean from kRampS on
    double max_loss_gain = 0;
    double lost = 0;  // the share random loss took
  };
  const auto run = [](double loss) {
    LinkConfig config;
    config.constraint_max = DataRate::PlusInfinity();
    config.random_loss = loss;
    LinkModel model(config, std::make_shared<MvxConfig>());
    webrtc::StreamsConfig streams;
    streams.max_total_allocated_bitrate = DataRate::KilobitsPerSec(2500);
    model.Configure(streams);
    model.FollowTarget(DataRate::KilobitsPerSec(2500));
    model.RunFor(TimeDelta::Seconds(kEndS));
    const std::vector<DataRate> media = model.MediaReceivedPerSecond();
    Run out{DataRate::Zero()};
    for (size_t s = kRampS; s < media.size(); ++s) out.media += media[s];
    out.media = out.media / static_cast<double>(media.size() - kRampS);
    for (const Record& r : model.records()) out.max_loss_gain = std::max(out.max_loss_gain, r.info.loss_gain);
    out.lost = model.random_loss_share();
    return out;
  };
  const Run clean = run(0);
  ASSERT_GE(clean.media, DataRate::KilobitsPerSec(1600));
  EXPECT_EQ(clean.max_loss_gain, 1.0);
  struct Case {
    double loss;
    bool compensated;
  };
  for (const Case& c : {Case{0.03, false}, Case{0.08, true}, Case{0.15, true}}) {
    SCOPED_TRACE(c.loss);
    const Run lossy = run(c.loss);
    EXPECT_NEAR(lossy.lost, c.loss, 0.005);
    std::printf("random loss %.2f: media %lld kbit/s after %d s, %.3f of the lossless %lld; loss gain up to %.3f\n",
                c.loss, static_cast<long long>(lossy.media.kbps()), kRampS, lossy.media / clean.media,
                static_cast<long long>(clean.media.kbps()), lossy.max_loss_gain);
    EXPECT_GE(lossy.media, clean.media * 0.95);
    EXPECT_EQ(lossy.max_loss_gain > 1.0, c.compensated);
  }
}

// At 3 % random loss the controller goes in and out of recovery. In
// recovery the recovery window is never below "min_cwin" nor below the data
// in flight the feedback left, and the window handed out is the smaller of
// it and the model's; once the loss stops, recovery ends within half a
// second. Prints how often and how far the recovery window stood below the
// model's (what a transport enforcing the window would have felt: the
// rate update's own window stays infinite).
TEST(BbrLinkModelTest, RecoveryAtRandomLossAndAfter) {
  LinkConfig config;
  config.random_loss = 0.03;
  LinkModel model(config, std::make_shared<MvxConfig>());
  model.RunFor(TimeDelta::Seconds(20));
  const size_t lossy_end = model.records().size();
  const Timestamp loss_stops = model.now();
  model.SetRandomLoss(0);
  model.RunFor(TimeDelta::Seconds(5));
  const std::vector<Record>& r = model.records();
  ASSERT_GT(lossy_end, 300u);
  const DataSize floor = BbrTrialConfig().min_congestion_window;
  int entries = 0, in_recovery = 0, binding = 0;
  double ratio_sum = 0;
  for (size_t i = 0; i < lossy_end; ++i) {
    SCOPED_TRACE(::testing::Message() << "feedback " << i << " at " << (r[i].at - r[0].at).ms() << " ms");
    if (r[i].recovery == BbrRecoveryState::kNotInRecovery) {
      EXPECT_EQ(r[i].window, r[i].model_window);
      continue;
    }
    ++in_recovery;
    if (i > 0 && r[i - 1].recovery == BbrRecoveryState::kNotInRecovery) ++entries;
    EXPECT_GE(r[i].recovery_window, floor);
    EXPECT_GE(r[i].recovery_window, r[i].in_flight);
    EXPECT_EQ(r[i].window, std::min(r[i].model_window, r[i].recovery_window));
    if (r[i].recovery_window < r[i].model_window) {
      ++binding;
      ratio_sum += r[i].recovery_window.bytes() / static_cast<double>(r[i].model_window.bytes());
    }
  }
  EXPECT_GE(entries, 10) << "in and out of recovery";
  std::optional<Timestamp> left;
  for (size_t i = lossy_end; i < r.size() && !left; ++i) {
    if (r[i].recovery == BbrRecoveryState::kNotInRecovery) left = r[i].at;
  }
  ASSERT_TRUE(left.has_value()) << "still in recovery 5 s after the loss stopped";
  EXPECT_LE(*left - loss_stops, TimeDelta::Millis(500));
  for (size_t i = lossy_end; i < r.size(); ++i) {
    if (r[i].at - loss_stops > TimeDelta::Seconds(1)) {
      EXPECT_EQ(r[i].recovery, BbrRecoveryState::kNotInRecovery) << (r[i].at - loss_stops).ms() << " ms after";
    }
  }
  std::printf("3 %% random loss: %d of %zu feedbacks in recovery, %d entries; the recovery window below the "
              "model's in %d, at %.2f of it on average; recovery left %lld ms after the loss stopped\n",
              in_recovery, lossy_end, entries, binding, binding ? ratio_sum / binding : 0.0,
              static_cast<long long>((*left - loss_stops).ms()));
}

// The composite controller on the same link.

// The task-queue trial alone.
class TaskQueueTrial : public webrtc::FieldTrialsView {
 public:
  explicit TaskQueueTrial(std::string value) : value_(std::move(value)) {}
  std::string Lookup(absl::string_view key) const override {
    return key == "WebRTC-TaskQueueCongestionControl" ? value_ : std::string();
  }

 private:
  const std::string value_;
};

// A controller's configuration at 1 s, from 300 kbit/s.
webrtc::NetworkControllerConfig ControllerConfig(const webrtc::FieldTrialsView& trials,
                                                 webrtc::RtcEventLog& event_log) {
  webrtc::NetworkControllerConfig config;
  config.key_value_config = &trials;
  config.constraints.at_time = Timestamp::Seconds(1);
  config.constraints.starting_rate = DataRate::KilobitsPerSec(300);
  config.event_log = &event_log;
  return config;
}

TEST(CompositeControllerTest, ChoiceOfTheController) {
  struct Case {
    const char* trial;
    bool bbr, enable_72;
    int32_t cca;
    const char* line;
  };
  const char* const legacy = "Using Legacy SSCC, mapped to the release's GoogCC";
  const char* const bbr = "Using bbr TaskQueue based SSCC";
  const char* const rel72 = "Using 72 TaskQueue based SSCC, mapped to the release's GoogCC";
  const char* const task_queue = "Using TaskQueue based SSCC, mapped to the release's GoogCC";
  const Case cases[] = {
      {"", false, false, 3, legacy},    {"", true, false, 3, legacy},         {"Disabled", true, false, 3, legacy},
      {"", true, true, 4, bbr},         {"", false, true, 3, rel72},          {"Enabled", false, false, 3, task_queue},
      {"Enabled", true, false, 4, bbr}, {"Enabled-x", false, true, 3, rel72},
  };
  const auto goog_cc = std::make_shared<webrtc::GoogCcNetworkControllerFactory>();
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.trial << " bbr=" << c.bbr << " 72=" << c.enable_72);
    vela::testing::LineRecorder lines;
    auto mvx = std::make_shared<MvxConfig>();
    mvx->UpdateConfig(std::string(R"({"bweConfig":{"enable72BasedControl":)") + (c.enable_72 ? "true" : "false") +
                      "}}");
    mvx->bbr_config_.enable_bbr_webrtc = c.bbr;
    const TaskQueueTrial trials(c.trial);
    webrtc::RtcEventLogNull event_log;
    CompositeNetworkController controller(ControllerConfig(trials, event_log), mvx, goog_cc);
    EXPECT_EQ(controller.GetCCA(), c.cca);
    EXPECT_EQ(controller.bbr() != nullptr, c.cca == 4);
    EXPECT_EQ(lines.Count(c.line), 1u);
  }
  // The flag is read at each creation.
  auto mvx = std::make_shared<MvxConfig>();
  CompositeNetworkControllerFactory factory(mvx);
  const TaskQueueTrial trials("Enabled");
  webrtc::RtcEventLogNull event_log;
  const webrtc::NetworkControllerConfig config = ControllerConfig(trials, event_log);
  mvx->bbr_config_.enable_bbr_webrtc = true;
  EXPECT_EQ(dynamic_cast<CcaChangeSource&>(*factory.Create(config)).GetCCA(), 4);
  mvx->bbr_config_.enable_bbr_webrtc = false;
  EXPECT_EQ(dynamic_cast<CcaChangeSource&>(*factory.Create(config)).GetCCA(), 3);
  EXPECT_EQ(factory.GetProcessInterval(), TimeDelta::Millis(25));
}

struct Change {
  int32_t source, destination, model;
  bool operator==(const Change&) const = default;
};

// BBR through a composite on the link model, the streams allocating up to
// 2.5 Mbit/s; `section` is the server's configuration text.
struct SwitchRun {
  explicit SwitchRun(const std::string& section, LinkConfig link) {
    mvx->UpdateConfig(section);
    mvx->bbr_config_.enable_bbr_webrtc = true;
    model = std::make_unique<LinkModel>(link, "", [this](webrtc::NetworkControllerConfig config) {
      config.event_log = &event_log;
      auto c = std::make_unique<CompositeNetworkController>(config, mvx,
                                                            std::make_shared<webrtc::GoogCcNetworkControllerFactory>());
      composite = c.get();
      c->SetCcaChangeCallback([this](int32_t s, int32_t d, int32_t m) {
        changes.push_back({s, d, m});
        changed_at = this->model ? this->model->now() : Timestamp::Zero();
      });
      return c;
    });
    webrtc::StreamsConfig streams;
    streams.max_total_allocated_bitrate = DataRate::KilobitsPerSec(2500);
    model->Configure(streams);
  }
  std::shared_ptr<MvxConfig> mvx = std::make_shared<MvxConfig>();
  webrtc::RtcEventLogNull event_log;
  CompositeNetworkController* composite = nullptr;
  std::vector<Change> changes;
  Timestamp changed_at = Timestamp::Zero();
  std::unique_ptr<LinkModel> model;
};

LinkConfig Narrow() {
  LinkConfig link;
  link.rate = DataRate::KilobitsPerSec(60);
  link.queue_limit = TimeDelta::Millis(500);
  return link;
}

// At 60 kbit/s with a working rate of 2.5 Mbit/s rule 3 fires and the
// connection goes over to GoogCC once, which starts inside the constraints.
TEST(CompositeControllerTest, SwitchesToGoogCcOnANarrowLink) {
  vela::testing::LineRecorder lines;
  SwitchRun run(R"({"bbrConfig":{"enable":true},"bweConfig":{"enable72BasedControl":true}})", Narrow());
  const Timestamp start = run.model->now();
  run.model->RunFor(TimeDelta::Seconds(15));
  ASSERT_EQ(run.changes, (std::vector<Change>{{4, 3, 3}}));
  EXPECT_LE(run.changed_at - start, TimeDelta::Seconds(10));
  EXPECT_EQ(run.composite->GetCCA(), 3);
  EXPECT_EQ(run.composite->bbr(), nullptr);
  EXPECT_EQ(lines.Count("[bbr] Start change cca to 72 GCC, model=3"), 1u);
  EXPECT_EQ(lines.Count("[bbr]->[gcc] finished."), 1u);
  // The line before the switch shows what it hands over.
  EXPECT_EQ(lines.Count("[bbr]->[gcc] context: {"), 1u);
  EXPECT_EQ(lines.Count("\"max_total_bitrate_bps\":2500000,"), 1u);
  EXPECT_EQ(lines.Count("\"network_available\":true,\"feedback_available\":true"), 1u);
  const std::optional<DataRate> first = run.model->TargetAfter(run.changed_at);
  ASSERT_TRUE(first.has_value());
  EXPECT_GE(*first, DataRate::KilobitsPerSec(30));
  EXPECT_LE(*first, DataRate::KilobitsPerSec(10000));
  // GoogCC starts from BBR's bandwidth, not from the call's 300 kbit/s
  // start: a quarter second on its target is within 1.5 times the link's.
  EXPECT_EQ(lines.Count("[bbr]->[gcc] starting rate "), 1u);
  const std::optional<DataRate> settled = run.model->TargetAfter(run.changed_at + TimeDelta::Millis(250));
  ASSERT_TRUE(settled.has_value());
  EXPECT_LE(settled->bps(), (1.5 * Narrow().rate).bps());
}

TEST(CompositeControllerTest, StaysOnBbrWithoutTheSwitchOrItsStrategy) {
  struct Case {
    const char* section;
    const char* line;  // logged at least once
    size_t starts;     // "Start change" lines: none, or some
  };
  const Case cases[] = {
      {R"({"bbrConfig":{"enable":true}})", "[bbr] Not Support 72 GCC.", 1},
      {R"({"bbrConfig":{"enable":true,"degradeStrategy":0},"bweConfig":{"enable72BasedControl":true}})",
       "Using bbr TaskQueue based SSCC", 0},
      {R"({"bbrConfig":{"enable":true,"enableDegrade":false},"bweConfig":{"enable72BasedControl":true}})",
       "Using bbr TaskQueue based SSCC", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    vela::testing::LineRecorder lines;
    SwitchRun run(c.section, Narrow());
    run.model->RunFor(TimeDelta::Seconds(15));
    EXPECT_TRUE(run.changes.empty());
    EXPECT_EQ(run.composite->GetCCA(), 4);
    EXPECT_GE(lines.Count(c.line), 1u);
    EXPECT_EQ(lines.Count("[bbr] Start change cca to 72 GCC") > 0, c.starts > 0);
    EXPECT_EQ(lines.Count("[bbr]->[gcc] finished."), 0u);
  }
}

// The statistics decorator around the composite, as the engine's factories
// make it, on the narrow link: "bwe" gets BBR's evaluations and its 0
// delay- and loss-based estimates, one "cca_change" 4 -> 3 (model 3) at the
// switch, and from then on GoogCC's evaluations and estimates, which it
// reports under its own address.
TEST(CompositeControllerTest, StatisticsFollowTheSwitch) {
  auto mvx = std::make_shared<MvxConfig>();
  mvx->UpdateConfig(R"({"bbrConfig":{"enable":true},"bweConfig":{"enable72BasedControl":true}})");
  mvx->bbr_config_.enable_bbr_webrtc = true;
  auto registry = std::make_shared<WebrtcStatistics>();
  std::unique_ptr<LinkModel> model;
  BweStatsControllerFactory factory(
      std::make_unique<CompositeNetworkControllerFactory>(mvx), mvx,
      [&](const webrtc::NetworkControllerConfig&) { return BweStatsControllerFactory::Binding{registry, "c"}; },
      [&] { return model ? model->now().ms() : int64_t{0}; });
  webrtc::RtcEventLogNull event_log;
  model = std::make_unique<LinkModel>(Narrow(), "", [&](webrtc::NetworkControllerConfig config) {
    config.event_log = &event_log;
    return factory.Create(config);
  });
  webrtc::StreamsConfig streams;
  streams.max_total_allocated_bitrate = DataRate::KilobitsPerSec(2500);
  model->Configure(streams);

  // Half-second periods: the one with the change, and the figures of each.
  struct Period {
    bool changed = false;
    int64_t feedbacks = 0, reported = 0, delay_based = 0, loss_based = 0;
  };
  std::vector<Period> periods;
  int changes = 0;
  for (int i = 0; i < 30; ++i) {
    model->RunFor(TimeDelta::Millis(500));
    StatsEventList out;
    registry->CollectStats(&out, "bwe", "c");
    Period p;
    while (!out.empty()) {
      const StatsEvent e = out.PopFront();
      if (e.event == "cca_change") {
        ++changes;
        p.changed = true;
        EXPECT_EQ(e.attributes["attr_src_cca_type"].asInt(), 4);
        EXPECT_EQ(e.attributes["attr_dest_cca_type"].asInt(), 3);
        EXPECT_EQ(e.attributes["attr_network_model"].asInt(), 3);
      }
      if (e.event != "stats") continue;
      p.feedbacks = e.attributes["attr_feedback_packets"].asInt64();
      p.reported = e.attributes["attr_reported_bitrate"].asInt64();
      p.delay_based = e.attributes["attr_delay_base_bitrate"].asInt64();
      p.loss_based = e.attributes["attr_loss_base_bitrate"].asInt64();
    }
    periods.push_back(p);
  }
  ASSERT_EQ(changes, 1);
  const size_t change = std::find_if(periods.begin(), periods.end(), [](const Period& p) { return p.changed; }) -
                        periods.begin();
  ASSERT_GE(change, 1u);
  ASSERT_LE(change + 4, periods.size());
  for (size_t i = 0; i < periods.size(); ++i) {
    SCOPED_TRACE(i);
    const Period& p = periods[i];
    if (i == change || p.feedbacks == 0) continue;
    EXPECT_GT(p.reported, 0);
    if (i < change) {
      EXPECT_EQ(p.delay_based, 0);
      EXPECT_EQ(p.loss_based, 0);
    } else {
      EXPECT_GT(p.delay_based, 0);
      EXPECT_GT(p.loss_based, 0);
    }
  }
  EXPECT_GT(periods[change + 1].feedbacks, 0);
  model.reset();
  EXPECT_EQ(registry->SourceCount("bwe"), 0u);
}

// Between the link and the statistics decorator around the composite: after
// each transport feedback it takes the "bwe" period of that feedback (the
// registry's collection) and compares it with what the controller running
// at that feedback gave: BBR's best bandwidth record of the feedback, the
// update's target, its instant loss x 255 and its last RTT rounded to
// milliseconds; for GoogCC the release's acknowledged-bitrate estimator fed
// the same feedbacks.
class FeedbackCheck : public webrtc::NetworkControllerInterface {
 public:
  struct Counts {
    int bbr = 0, goog_cc = 0, switched = 0;
    int lossy = 0;  // BBR feedbacks with an instant loss above 0
  };

  FeedbackCheck(std::unique_ptr<webrtc::NetworkControllerInterface> decorator, CompositeNetworkController* composite,
                std::shared_ptr<WebrtcStatistics> registry, const webrtc::FieldTrialsView* trials, Counts* counts)
      : decorator_(std::move(decorator)),
        composite_(composite),
        registry_(std::move(registry)),
        acknowledged_(webrtc::AcknowledgedBitrateEstimatorInterface::Create(trials)),
        counts_(counts) {}

  webrtc::NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback msg) override {
    if (msg.packet_feedbacks.empty()) return decorator_->OnTransportPacketsFeedback(msg);
    // While BBR runs the updates before its first feedback report nothing.
    if (!drained_) {
      const std::optional<StatsEvent> before_feedback = Collect();
      EXPECT_EQ(composite_->GetCCA(), 4);
      EXPECT_TRUE(before_feedback.has_value());
      if (before_feedback) {
        EXPECT_EQ(before_feedback->attributes["attr_reported_bitrate"].asInt64(), -1);
        EXPECT_EQ(before_feedback->attributes["attr_rtt"].asInt64(), -1);
      }
    }
    drained_ = true;
    acknowledged_->IncomingPacketFeedbackVector(msg.SortedByReceiveTime());
    const int32_t before = composite_->GetCCA();
    webrtc::NetworkControlUpdate update = decorator_->OnTransportPacketsFeedback(msg);
    const int32_t after = composite_->GetCCA();
    const std::optional<StatsEvent> period = Collect();
    if (!period) {
      ADD_FAILURE() << "no bwe period";
      return update;
    }
    Json::Value a = period->attributes;
    SCOPED_TRACE(msg.feedback_time.ms());
    // One feedback, one set of bitrate samples.
    EXPECT_EQ(a["attr_feedback_packets"].asInt(), 1);
    if (before == 4 && after == 4) {
      ++counts_->bbr;
      const BbrNetworkController* bbr = composite_->bbr();
      EXPECT_NE(bbr, nullptr);
      EXPECT_TRUE(update.target_rate.has_value());
      if (!bbr || !update.target_rate) return update;
      const int64_t best = std::min<int64_t>(bbr->feedback_best().bps(), INT32_MAX);
      EXPECT_EQ(a["attr_ack_bitrate"].asInt64(), best);
      EXPECT_EQ(a["attr_delay_base_bitrate"].asInt64(), 0);
      EXPECT_EQ(a["attr_loss_base_bitrate"].asInt64(), 0);
      // One evaluation: averages and maxima are its own figures.
      const int32_t loss = static_cast<int32_t>(std::clamp(bbr->instant_loss(), 0.0, 1.0) * 255);
      if (loss > 0) ++counts_->lossy;
      EXPECT_EQ(a["attr_reported_bitrate"].asInt64(), update.target_rate->target_rate.bps());
      EXPECT_EQ(a["attr_lossrate"].asInt(), loss);
      EXPECT_EQ(a["attr_max_lossrate"].asInt(), loss);
      const int64_t rtt = std::llround(bbr->last_rtt().us() / 1000.0);
      EXPECT_EQ(a["attr_rtt"].asInt64(), rtt > 0 ? rtt : -1);
      EXPECT_EQ(a["attr_max_rtt"].asInt64(), rtt > 0 ? rtt : -1);
      // The pacer's latest queue delay, once.
      EXPECT_EQ(a["attr_queue_delay"].asInt64(), last_queue_ms_);
    } else if (before == 3) {
      ++counts_->goog_cc;
      const absl::optional<DataRate> acked = acknowledged_->bitrate();
      EXPECT_EQ(a["attr_ack_bitrate"].asInt64(), acked ? acked->bps() : 0);
    } else {
      ++counts_->switched;
    }
    return update;
  }

  webrtc::NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability msg) override {
    return decorator_->OnNetworkAvailability(msg);
  }
  webrtc::NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange msg) override {
    return decorator_->OnNetworkRouteChange(msg);
  }
  webrtc::NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval msg) override {
    return decorator_->OnProcessInterval(msg);
  }
  webrtc::NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport msg) override {
    return decorator_->OnRemoteBitrateReport(msg);
  }
  webrtc::NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate msg) override {
    return decorator_->OnRoundTripTimeUpdate(msg);
  }
  // The transport hands the pacer's queue delay after each sent packet,
  // naming the decorator: here 1 to 50 ms in turn.
  webrtc::NetworkControlUpdate OnSentPacket(webrtc::SentPacket msg) override {
    webrtc::NetworkControlUpdate update = decorator_->OnSentPacket(msg);
    last_queue_ms_ = last_queue_ms_ % 50 + 1;
    if (vela_pacer_queue_delay) vela_pacer_queue_delay(static_cast<const void*>(decorator_.get()), last_queue_ms_);
    return update;
  }
  webrtc::NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket msg) override {
    return decorator_->OnReceivedPacket(msg);
  }
  webrtc::NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig msg) override {
    return decorator_->OnStreamsConfig(msg);
  }
  webrtc::NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints msg) override {
    return decorator_->OnTargetRateConstraints(msg);
  }
  webrtc::NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport msg) override {
    return decorator_->OnTransportLossReport(msg);
  }
  webrtc::NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate msg) override {
    return decorator_->OnNetworkStateEstimate(msg);
  }

 private:
  // The "stats" event of the period that ends now.
  std::optional<StatsEvent> Collect() {
    StatsEventList out;
    registry_->CollectStats(&out, "bwe", "c");
    std::optional<StatsEvent> stats;
    while (!out.empty()) {
      StatsEvent e = out.PopFront();
      if (e.event == "stats") stats = std::move(e);
    }
    return stats;
  }

  const std::unique_ptr<webrtc::NetworkControllerInterface> decorator_;
  CompositeNetworkController* const composite_;
  const std::shared_ptr<WebrtcStatistics> registry_;
  const std::unique_ptr<webrtc::AcknowledgedBitrateEstimatorInterface> acknowledged_;
  Counts* const counts_;
  bool drained_ = false;
  int64_t last_queue_ms_ = 0;
};

// Keeps the address of the composite it makes.
class KeptCompositeFactory : public webrtc::NetworkControllerFactoryInterface {
 public:
  KeptCompositeFactory(std::shared_ptr<MvxConfig> mvx, CompositeNetworkController** made)
      : inner_(std::move(mvx)), made_(made) {}
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override {
    std::unique_ptr<webrtc::NetworkControllerInterface> c = inner_.Create(config);
    *made_ = dynamic_cast<CompositeNetworkController*>(c.get());
    return c;
  }
  webrtc::TimeDelta GetProcessInterval() const override { return inner_.GetProcessInterval(); }

 private:
  CompositeNetworkControllerFactory inner_;
  CompositeNetworkController** const made_;
};

// Every feedback's "bwe" figures are the running controller's own: BBR's
// best record, target, instant loss, RTT and the pacer's latest queue delay
// once per feedback (nothing before its first), and after a switch
// GoogCC's through the acknowledged-bitrate estimator.
TEST(CompositeControllerTest, EachFeedbackGivesTheRunningControllersFigures) {
  LinkConfig lossy;
  lossy.random_loss = 0.05;
  LinkConfig narrow = Narrow();
  narrow.random_loss = 0.02;
  struct Case {
    const char* section;
    LinkConfig link;
    int bbr_feedbacks;  // at least, BBR's, with loss in some
    bool switches;
  };
  const Case cases[] = {
      {R"({"bbrConfig":{"enable":true,"enableDegrade":false}})", lossy, 200, false},
      // The switch comes within the first half second.
      {R"({"bbrConfig":{"enable":true},"bweConfig":{"enable72BasedControl":true}})", narrow, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.section);
    auto mvx = std::make_shared<MvxConfig>();
    mvx->UpdateConfig(c.section);
    mvx->bbr_config_.enable_bbr_webrtc = true;
    auto registry = std::make_shared<WebrtcStatistics>();
    CompositeNetworkController* composite = nullptr;
    std::unique_ptr<LinkModel> model;
    BweStatsControllerFactory factory(
        std::make_unique<KeptCompositeFactory>(mvx, &composite), mvx,
        [&](const webrtc::NetworkControllerConfig&) { return BweStatsControllerFactory::Binding{registry, "c"}; },
        [&] { return model ? model->now().ms() : int64_t{0}; });
    webrtc::RtcEventLogNull event_log;
    FeedbackCheck::Counts counts;
    model = std::make_unique<LinkModel>(c.link, "", [&](webrtc::NetworkControllerConfig config) {
      config.event_log = &event_log;
      std::unique_ptr<webrtc::NetworkControllerInterface> decorated = factory.Create(config);
      return std::make_unique<FeedbackCheck>(std::move(decorated), composite, registry, config.key_value_config,
                                             &counts);
    });
    webrtc::StreamsConfig streams;
    streams.max_total_allocated_bitrate = DataRate::KilobitsPerSec(2500);
    model->Configure(streams);
    model->RunFor(TimeDelta::Seconds(15));
    EXPECT_GE(counts.bbr, c.bbr_feedbacks);
    EXPECT_GT(counts.lossy, 0);
    EXPECT_EQ(counts.switched, c.switches ? 1 : 0);
    if (c.switches) {
      EXPECT_GT(counts.goog_cc, 50);
    } else {
      EXPECT_EQ(counts.goog_cc, 0);
    }
    model.reset();
  }
}

// Without transport feedback BBR cannot run: 2 s after the first sent
// packet the connection goes over to GoogCC, once, whatever the switch.
TEST(CompositeControllerTest, NoTransportFeedbackSwitchesAfterTwoSeconds) {
  vela::testing::LineRecorder lines;
  LinkConfig link;
  link.feedback = false;
  SwitchRun run(R"({"bbrConfig":{"enable":true,"enableDegrade":false}})", link);
  const Timestamp start = run.model->now();
  run.model->RunFor(TimeDelta::Seconds(5));
  ASSERT_EQ(run.changes, (std::vector<Change>{{4, 3, 0}}));
  EXPECT_GE(run.changed_at - start, TimeDelta::Seconds(2));
  EXPECT_LE(run.changed_at - start, TimeDelta::Millis(2100));
  EXPECT_EQ(lines.Count("[bbr] no transport feedback 2 s after the first sent packet, change cca to GCC."), 1u);
  EXPECT_EQ(run.composite->GetCCA(), 3);
  // BBR measured nothing: GoogCC keeps the constraints' starting rate.
  EXPECT_EQ(lines.Count("[bbr]->[gcc] starting rate "), 0u);
}

}  // namespace
}  // namespace bbr_link_model_test
}  // namespace vela::media
