#include "media_engine/stats/bwe_stats_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "api/rtc_event_log/rtc_event_log.h"
#include "api/transport/goog_cc_factory.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/bbr/cca_change_source.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/connection_field_trials.h"
#include "api/transport/field_trial_based_config.h"
#include "system_wrappers/include/field_trial.h"
#include "video/config/simulcast.h"
#include "media_engine/stats/webrtc_statistics.h"

namespace vela::media {
namespace bwe_controller_test {
namespace {

using webrtc::DataRate;
using webrtc::NetworkControlUpdate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

// A controller that answers each call with the next scripted update.
class ScriptedController : public webrtc::NetworkControllerInterface {
 public:
  explicit ScriptedController(std::deque<NetworkControlUpdate>* script) : script_(script) {}
  NetworkControlUpdate Next() {
    if (script_->empty()) return {};
    NetworkControlUpdate u = script_->front();
    script_->pop_front();
    return u;
  }
  NetworkControlUpdate OnNetworkAvailability(webrtc::NetworkAvailability) override { return Next(); }
  NetworkControlUpdate OnNetworkRouteChange(webrtc::NetworkRouteChange) override { return Next(); }
  NetworkControlUpdate OnProcessInterval(webrtc::ProcessInterval) override { return Next(); }
  NetworkControlUpdate OnRemoteBitrateReport(webrtc::RemoteBitrateReport) override { return Next(); }
  NetworkControlUpdate OnRoundTripTimeUpdate(webrtc::RoundTripTimeUpdate) override { return Next(); }
  NetworkControlUpdate OnSentPacket(webrtc::SentPacket) override { return Next(); }
  NetworkControlUpdate OnReceivedPacket(webrtc::ReceivedPacket) override { return Next(); }
  NetworkControlUpdate OnStreamsConfig(webrtc::StreamsConfig) override { return Next(); }
  NetworkControlUpdate OnTargetRateConstraints(webrtc::TargetRateConstraints) override { return Next(); }
  NetworkControlUpdate OnTransportLossReport(webrtc::TransportLossReport) override { return Next(); }
  NetworkControlUpdate OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback) override { return Next(); }
  NetworkControlUpdate OnNetworkStateEstimate(webrtc::NetworkStateEstimate) override { return Next(); }

 private:
  std::deque<NetworkControlUpdate>* const script_;
};

class ScriptedFactory : public webrtc::NetworkControllerFactoryInterface {
 public:
  explicit ScriptedFactory(std::deque<NetworkControlUpdate>* script) : script_(script) {}
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig) override {
    return std::make_unique<ScriptedController>(script_);
  }
  TimeDelta GetProcessInterval() const override { return TimeDelta::Millis(25); }

 private:
  std::deque<NetworkControlUpdate>* const script_;
};

NetworkControlUpdate Target(int64_t bps, float loss_ratio, TimeDelta rtt) {
  NetworkControlUpdate u;
  webrtc::TargetTransferRate t;
  t.target_rate = DataRate::BitsPerSec(bps);
  t.network_estimate.loss_rate_ratio = loss_ratio;
  t.network_estimate.round_trip_time = rtt;
  u.target_rate = t;
  return u;
}

StatsEvent CollectStats(WebrtcStatistics& registry, const std::string& id, std::vector<std::string>* names = nullptr) {
  StatsEventList out;
  registry.CollectStats(&out, "bwe", id);
  StatsEvent stats(0, "", "", 0);
  while (!out.empty()) {
    StatsEvent e = out.PopFront();
    if (names) names->push_back(e.event);
    if (e.event == "stats") stats = e;
  }
  return stats;
}

const Json::Value& Attr(const StatsEvent& e, const char* key) { return e.attributes["attr_" + std::string(key)]; }

// What passes through the controller reaches the source: targets with their
// loss (1/256) and round trip, the pacer queue as a delay at the target, and
// network availability; the update itself goes on unchanged.
TEST(BweStatsControllerTest, UpdatesFeedTheSourceAndPassUnchanged) {
  auto registry = std::make_shared<WebrtcStatistics>();
  std::deque<NetworkControlUpdate> script;
  int64_t now = 100;
  BweStatsControllerFactory factory(
      std::make_unique<ScriptedFactory>(&script), CreateNewMvxConfig(),
      [&](const webrtc::NetworkControllerConfig&) { return BweStatsControllerFactory::Binding{registry, "conn-1"}; },
      [&] { return now; });
  EXPECT_EQ(factory.GetProcessInterval(), TimeDelta::Millis(25));
  auto controller = factory.Create(webrtc::NetworkControllerConfig{});
  EXPECT_EQ(registry->SourceCount("bwe"), 1u);

  struct Row {
    int64_t bps;
    float loss_ratio;
    TimeDelta rtt;
  };
  const Row rows[] = {
      {300000, 0.0f, TimeDelta::Millis(80)},
      {500000, 0.30f, TimeDelta::Millis(120)},      // 0.30 * 256 = 76
      {400000, 1.5f, TimeDelta::PlusInfinity()},    // loss clamped to 255, no RTT
      {200000, std::numeric_limits<float>::quiet_NaN(), TimeDelta::Millis(-5)},
  };
  for (const Row& r : rows) {
    script.push_back(Target(r.bps, r.loss_ratio, r.rtt));
    const NetworkControlUpdate u = controller->OnProcessInterval(webrtc::ProcessInterval{});
    ASSERT_TRUE(u.target_rate);
    EXPECT_EQ(u.target_rate->target_rate.bps(), r.bps) << "passed on unchanged";
  }
  // 25000 bytes queued at the last target (200 kbit/s): one second.
  webrtc::ProcessInterval interval;
  interval.pacer_queue = webrtc::DataSize::Bytes(25000);
  (void)controller->OnProcessInterval(interval);
  webrtc::NetworkAvailability down;
  down.network_available = false;
  (void)controller->OnNetworkAvailability(down);
  // An update without a target changes nothing.
  (void)controller->OnSentPacket(webrtc::SentPacket{});
  now += 1000;

  std::vector<std::string> names;
  const StatsEvent stats = CollectStats(*registry, "conn-1", &names);
  EXPECT_EQ(names, (std::vector<std::string>{"stats_down", "stats"}));
  EXPECT_EQ(Attr(stats, "reported_bitrate").asInt(), (300000 + 500000 + 400000 + 200000) / 4);
  EXPECT_EQ(Attr(stats, "lossrate").asInt(), (0 + 76 + 255 + 0) / 4);
  EXPECT_EQ(Attr(stats, "max_lossrate").asInt(), 255);
  EXPECT_EQ(Attr(stats, "rtt").asInt(), 100);
  EXPECT_EQ(Attr(stats, "max_rtt").asInt(), 120);
  EXPECT_EQ(Attr(stats, "queue_delay").asInt(), 1000);
  EXPECT_EQ(Attr(stats, "duration_ms").asInt(), 1000);

  controller.reset();
  EXPECT_EQ(registry->SourceCount("bwe"), 0u) << "the controller's end deregisters its source";
}

TEST(BweStatsControllerTest, WithoutRegistryTheControllerOnlyForwards) {
  std::deque<NetworkControlUpdate> script;
  BweStatsControllerFactory factory(std::make_unique<ScriptedFactory>(&script), CreateNewMvxConfig(),
                                    [](const webrtc::NetworkControllerConfig&) {
                                      return BweStatsControllerFactory::Binding{};
                                    });
  auto controller = factory.Create(webrtc::NetworkControllerConfig{});
  script.push_back(Target(123000, 0.1f, TimeDelta::Millis(50)));
  const NetworkControlUpdate u = controller->OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback{});
  ASSERT_TRUE(u.target_rate);
  EXPECT_EQ(u.target_rate->target_rate.bps(), 123000);
}

// Three seconds of a 500 kbit/s stream through the release's GoogCC
// controller, decorated: 1250-byte packets every 20 ms, 30 ms one way,
// feedback each 100 ms. Returns the targets of the updates and the
// collection at the end.
struct ReleaseRun {
  std::vector<int64_t> targets;
  int reports = 0;
  StatsEvent stats{0, "", "", 0};
};
ReleaseRun RunReleaseController() {
  ReleaseRun run;
  auto registry = std::make_shared<WebrtcStatistics>();
  int64_t now_ms = 0;
  BweStatsControllerFactory factory(
      std::make_unique<webrtc::GoogCcNetworkControllerFactory>(), CreateNewMvxConfig(),
      [&](const webrtc::NetworkControllerConfig&) { return BweStatsControllerFactory::Binding{registry, "7"}; },
      [&] { return now_ms; });
  webrtc::RtcEventLogNull event_log;
  webrtc::NetworkControllerConfig config;
  config.event_log = &event_log;
  config.constraints.at_time = Timestamp::Millis(1);
  config.constraints.starting_rate = DataRate::KilobitsPerSec(300);
  config.constraints.min_data_rate = DataRate::KilobitsPerSec(30);
  config.constraints.max_data_rate = DataRate::KilobitsPerSec(2000);
  auto controller = factory.Create(config);

  auto keep = [&](const NetworkControlUpdate& u) {
    if (u.target_rate) run.targets.push_back(u.target_rate->target_rate.bps());
  };
  webrtc::NetworkAvailability up;
  up.at_time = Timestamp::Millis(1);
  up.network_available = true;
  keep(controller->OnNetworkAvailability(up));
  int64_t sequence = 0;
  std::vector<webrtc::PacketResult> pending;
  for (int64_t t = 10; t <= 3000; t += 10) {
    webrtc::ProcessInterval interval;
    interval.at_time = Timestamp::Millis(t);
    keep(controller->OnProcessInterval(interval));
    if (t % 20 == 0) {
      webrtc::SentPacket sent;
      sent.send_time = Timestamp::Millis(t);
      sent.size = webrtc::DataSize::Bytes(1250);
      sent.sequence_number = ++sequence;
      sent.data_in_flight = webrtc::DataSize::Bytes(1250);
      keep(controller->OnSentPacket(sent));
      webrtc::PacketResult result;
      result.sent_packet = sent;
      result.receive_time = Timestamp::Millis(t + 30);
      pending.push_back(result);
    }
    if (t % 100 == 0) {
      webrtc::TransportPacketsFeedback feedback;
      feedback.feedback_time = Timestamp::Millis(t + 60);
      feedback.packet_feedbacks = pending;
      pending.clear();
      keep(controller->OnTransportPacketsFeedback(feedback));
      ++run.reports;
      // An empty report, which the release's controller drops, counts for nothing.
      keep(controller->OnTransportPacketsFeedback(webrtc::TransportPacketsFeedback{}));
    }
  }
  now_ms = 3000;
  run.stats = CollectStats(*registry, "7");
  return run;
}

// Around the release's GoogCC controller: steady feedback gives one feedback
// count per report, an acknowledged bitrate near the sent rate, the
// controller's own targets, and its delay- and loss-based estimates (which
// bound the target it reported).
TEST(BweStatsControllerTest, AroundTheReleaseControllerFeedbackGivesItsRatesAndEstimates) {
  const ReleaseRun run = RunReleaseController();
  const StatsEvent& stats = run.stats;
  EXPECT_EQ(Attr(stats, "feedback_packets").asInt(), run.reports);
  ASSERT_FALSE(run.targets.empty());
  // Every evaluation is a sample (the controller reports only changes): the
  // average lies within the targets it reported.
  const int64_t reported = Attr(stats, "reported_bitrate").asInt64();
  EXPECT_GE(reported, *std::min_element(run.targets.begin(), run.targets.end()));
  EXPECT_LE(reported, *std::max_element(run.targets.begin(), run.targets.end()));
  const int ack = Attr(stats, "ack_bitrate").asInt();
  // The average over reports includes the estimator's warm-up (0 until it has one).
  EXPECT_GT(ack, 250000);
  EXPECT_LT(ack, 600000);
  // Without loss or delay growth both estimates stay at or above the start
  // (300 kbit/s) and within the configured maximum.
  const int delay_based = Attr(stats, "delay_base_bitrate").asInt();
  const int loss_based = Attr(stats, "loss_base_bitrate").asInt();
  EXPECT_GE(delay_based, 300000);
  EXPECT_LE(delay_based, 2000000);
  EXPECT_GE(loss_based, 300000);
  EXPECT_LE(loss_based, 2000000);
}

// With the hooks unset the release's controller behaves as released: the
// same inputs give the same targets, no estimates reach the source, and the
// source samples the updates that carry a target instead of evaluations.
TEST(BweStatsControllerTest, WithoutTheHookTheReleaseControllerDecidesTheSame) {
  ASSERT_NE(vela_goog_cc_feedback_estimates, nullptr) << "filled while the library loads";
  ASSERT_NE(vela_goog_cc_network_evaluated, nullptr);
  const ReleaseRun hooked = RunReleaseController();
  auto* const estimates = vela_goog_cc_feedback_estimates;
  auto* const evaluated = vela_goog_cc_network_evaluated;
  vela_goog_cc_feedback_estimates = nullptr;
  vela_goog_cc_network_evaluated = nullptr;
  const ReleaseRun plain = RunReleaseController();
  vela_goog_cc_feedback_estimates = estimates;
  vela_goog_cc_network_evaluated = evaluated;
  int64_t sum = 0;
  for (int64_t t : plain.targets) sum += t;
  EXPECT_EQ(Attr(plain.stats, "reported_bitrate").asInt64(), sum / static_cast<int64_t>(plain.targets.size()));

  EXPECT_EQ(plain.targets, hooked.targets);
  EXPECT_EQ(Attr(plain.stats, "feedback_packets").asInt(), Attr(hooked.stats, "feedback_packets").asInt());
  EXPECT_EQ(Attr(plain.stats, "ack_bitrate").asInt(), Attr(hooked.stats, "ack_bitrate").asInt());
  EXPECT_EQ(Attr(plain.stats, "delay_base_bitrate").asInt(), 0);
  EXPECT_EQ(Attr(plain.stats, "loss_base_bitrate").asInt(), 0);
  EXPECT_GT(Attr(hooked.stats, "delay_base_bitrate").asInt(), 0);
}

// A controller the hook does not know (no statistics, or none of ours) is
// left alone: its report reaches no source.
TEST(BweStatsControllerTest, TheHookIgnoresControllersItDoesNotKnow) {
  ASSERT_NE(vela_goog_cc_feedback_estimates, nullptr);
  int unrelated = 0;
  vela_goog_cc_feedback_estimates(&unrelated, 100000, 200000);  // no crash, no source
  auto registry = std::make_shared<WebrtcStatistics>();
  std::deque<NetworkControlUpdate> script;
  int64_t now = 0;
  BweStatsControllerFactory factory(
      std::make_unique<ScriptedFactory>(&script), CreateNewMvxConfig(),
      [&](const webrtc::NetworkControllerConfig&) { return BweStatsControllerFactory::Binding{registry, "s"}; },
      [&] { return now; });
  auto controller = factory.Create(webrtc::NetworkControllerConfig{});
  webrtc::TransportPacketsFeedback feedback;
  feedback.packet_feedbacks.resize(1);
  feedback.packet_feedbacks[0].receive_time = Timestamp::Millis(5);
  (void)controller->OnTransportPacketsFeedback(feedback);
  vela_goog_cc_feedback_estimates(&unrelated, 100000, 200000);
  const StatsEvent stats = CollectStats(*registry, "s");
  EXPECT_EQ(Attr(stats, "feedback_packets").asInt(), 1);
  EXPECT_EQ(Attr(stats, "delay_base_bitrate").asInt(), 0) << "a scripted controller reports no estimates";
  EXPECT_EQ(Attr(stats, "loss_base_bitrate").asInt(), 0);
}

// The transport controller hands the pacer's queue delay after each sent
// packet, naming the controller it holds (the decorator): those samples are
// the period's queue delay, and from the first one on a process interval's
// pacer queue (given only under the congestion-window trial) adds nothing.
// A controller the hook does not know is ignored.
TEST(BweStatsControllerTest, ThePacerQueueDelayHookFeedsTheControllersSource) {
  ASSERT_NE(vela_pacer_queue_delay, nullptr) << "filled while the library loads";
  auto registry = std::make_shared<WebrtcStatistics>();
  std::deque<NetworkControlUpdate> script;
  int64_t now = 0;
  int made = 0;
  BweStatsControllerFactory factory(
      std::make_unique<ScriptedFactory>(&script), CreateNewMvxConfig(),
      [&](const webrtc::NetworkControllerConfig&) {
        return BweStatsControllerFactory::Binding{registry, made++ == 0 ? "q" : "r"};
      },
      [&] { return now; });
  auto controller = factory.Create(webrtc::NetworkControllerConfig{});
  auto other = factory.Create(webrtc::NetworkControllerConfig{});
  ASSERT_EQ(registry->SourceCount("bwe"), 2u);
  script.push_back(Target(200000, 0.0f, TimeDelta::Millis(40)));
  (void)controller->OnProcessInterval(webrtc::ProcessInterval{});

  // Before the hook, the interval's queue counts: 25000 bytes at 200 kbit/s.
  webrtc::ProcessInterval interval;
  interval.pacer_queue = webrtc::DataSize::Bytes(25000);
  (void)controller->OnProcessInterval(interval);
  now += 1000;
  EXPECT_EQ(Attr(CollectStats(*registry, "q"), "queue_delay").asInt(), 1000);

  int unrelated = 0;
  vela_pacer_queue_delay(&unrelated, 5000);
  for (int64_t ms : {4, 10, 7}) vela_pacer_queue_delay(static_cast<const void*>(controller.get()), ms);
  (void)controller->OnProcessInterval(interval);  // no longer sampled
  now += 1000;
  EXPECT_EQ(Attr(CollectStats(*registry, "q"), "queue_delay").asInt(), 7);

  // Only the named controller's source took them.
  script.push_back(Target(300000, 0.0f, TimeDelta::Millis(40)));
  (void)other->OnProcessInterval(webrtc::ProcessInterval{});
  vela_pacer_queue_delay(static_cast<const void*>(other.get()), 30);
  now += 1000;
  EXPECT_EQ(Attr(CollectStats(*registry, "r"), "queue_delay").asInt(), 30);
  EXPECT_EQ(Attr(CollectStats(*registry, "q"), "queue_delay").asInt(), -1) << "an empty period";

  const void* gone = controller.get();
  controller.reset();
  vela_pacer_queue_delay(gone, 50);  // its slot went with it: no crash, nothing reported
}

// A scripted inner that names an algorithm as the composite does.
class ScriptedCcaController : public ScriptedController, public CcaChangeSource {
 public:
  ScriptedCcaController(std::deque<NetworkControlUpdate>* script, int32_t cca)
      : ScriptedController(script), cca_(cca) {}
  int32_t GetCCA() const override { return cca_; }
  const void* HookReporter() const override { return static_cast<const webrtc::NetworkControllerInterface*>(this); }
  void SetCcaChangeCallback(Callback) override {}
  void SetFeedbackBandwidthCallback(BandwidthCallback) override {}

 private:
  const int32_t cca_;
};

class ScriptedCcaFactory : public ScriptedFactory {
 public:
  ScriptedCcaFactory(std::deque<NetworkControlUpdate>* script, std::optional<int32_t> cca)
      : ScriptedFactory(script), script_(script), cca_(cca) {}
  std::unique_ptr<webrtc::NetworkControllerInterface> Create(webrtc::NetworkControllerConfig config) override {
    if (!cca_) return ScriptedFactory::Create(config);
    return std::make_unique<ScriptedCcaController>(script_, *cca_);
  }

 private:
  std::deque<NetworkControlUpdate>* const script_;
  const std::optional<int32_t> cca_;
};

// Around the composite the network's availability is reported when it
// changes (up first), and while it runs BBR, which reports its evaluation
// with each feedback through the hooks, neither the updates' targets nor
// each queue delay of the pacer are samples: each feedback takes the
// latest queue delay once. Around GoogCC's composite and any other inner
// both are sampled as they come.
TEST(BweStatsControllerTest, AroundBbrOnlyChangesAndFeedbacksReport) {
  struct Case {
    const char* name;
    std::optional<int32_t> cca;  // none: not a CcaChangeSource
    std::vector<std::string> events;
    int64_t reported_bps, queue_ms;
  };
  const Case cases[] = {
      {"BBR", 4, {"stats_up", "stats_down", "stats_up"}, -1, 16},
      {"GoogCC", 3, {"stats_up", "stats_down", "stats_up"}, 400000, 15},
      {"other", std::nullopt,
       {"stats_down", "stats_up", "stats_up", "stats_down", "stats_down", "stats_up"}, 400000, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = std::make_shared<WebrtcStatistics>();
    std::deque<NetworkControlUpdate> script;
    int64_t now = 0;
    BweStatsControllerFactory factory(
        std::make_unique<ScriptedCcaFactory>(&script, c.cca), CreateNewMvxConfig(),
        [&](const webrtc::NetworkControllerConfig&) { return BweStatsControllerFactory::Binding{registry, "a"}; },
        [&] { return now; });
    auto controller = factory.Create(webrtc::NetworkControllerConfig{});
    for (bool up : {false, true, true, false, false, true}) {
      webrtc::NetworkAvailability msg;
      msg.network_available = up;
      (void)controller->OnNetworkAvailability(msg);
    }
    for (int64_t bps : {300000, 500000}) {
      script.push_back(Target(bps, 0.0f, TimeDelta::Millis(40)));
      (void)controller->OnProcessInterval(webrtc::ProcessInterval{});
    }
    const void* key = static_cast<const void*>(controller.get());
    for (int64_t ms : {4, 10, 16}) vela_pacer_queue_delay(key, ms);
    webrtc::TransportPacketsFeedback feedback;
    feedback.packet_feedbacks.resize(1);
    feedback.packet_feedbacks[0].receive_time = Timestamp::Millis(5);
    (void)controller->OnTransportPacketsFeedback(feedback);
    vela_pacer_queue_delay(key, 30);  // after the last feedback
    now += 1000;
    std::vector<std::string> names;
    const StatsEvent stats = CollectStats(*registry, "a", &names);
    names.erase(std::remove(names.begin(), names.end(), "stats"), names.end());
    EXPECT_EQ(names, c.events);
    EXPECT_EQ(Attr(stats, "reported_bitrate").asInt64(), c.reported_bps);
    EXPECT_EQ(Attr(stats, "queue_delay").asInt64(), c.queue_ms);
  }
}

// The connection binder finds each controller's registry and id in its
// connection's field-trial view at the controller's creation.
TEST(BweStatsControllerTest, TheConnectionBinderReadsTheConnectionsView) {
  auto registry = std::make_shared<WebrtcStatistics>();
  webrtc::FieldTrialBasedConfig other_view;
  struct Row {
    const char* name;
    bool connection_view;
    bool bind;
    bool registry_gone;
    size_t sources;
  };
  const Row rows[] = {
      {"bound", true, true, false, 1},
      {"not bound yet", true, false, false, 0},
      {"registry gone", true, true, true, 0},
      {"another view", false, false, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto row_registry = r.registry_gone ? std::make_shared<WebrtcStatistics>() : registry;
    auto binding = std::make_shared<ConnectionStatsBinding>();
    if (r.bind) binding->Bind(row_registry, "session-9");
    ConnectionFieldTrials view(binding);
    if (r.registry_gone) row_registry.reset();
    std::deque<NetworkControlUpdate> script;
    BweStatsControllerFactory factory(std::make_unique<ScriptedFactory>(&script), CreateNewMvxConfig(),
                                      BweStatsControllerFactory::ConnectionBinder());
    webrtc::NetworkControllerConfig config;
    config.key_value_config = r.connection_view ? static_cast<const webrtc::FieldTrialsView*>(&view) : &other_view;
    auto controller = factory.Create(config);
    EXPECT_EQ(registry->SourceCount("bwe"), r.sources);
    if (r.sources) {
      script.push_back(Target(250000, 0, TimeDelta::Millis(30)));
      (void)controller->OnProcessInterval(webrtc::ProcessInterval{});
      EXPECT_EQ(Attr(CollectStats(*registry, "session-9"), "reported_bitrate").asInt(), 250000);
    }
  }
  EXPECT_EQ(registry->SourceCount("bwe"), 0u) << "each controller's end deregistered its source";

  // A connection bound after its controller was made: the controller takes
  // the binding at its next process interval, and keeps it.
  {
    auto late = std::make_shared<ConnectionStatsBinding>();
    ConnectionFieldTrials view(late);
    std::deque<NetworkControlUpdate> script;
    BweStatsControllerFactory factory(std::make_unique<ScriptedFactory>(&script), CreateNewMvxConfig(),
                                      BweStatsControllerFactory::ConnectionBinder());
    webrtc::NetworkControllerConfig config;
    config.key_value_config = &view;
    auto controller = factory.Create(config);
    (void)controller->OnProcessInterval(webrtc::ProcessInterval{});
    EXPECT_EQ(registry->SourceCount("bwe"), 0u);
    late->Bind(registry, "late-1");
    script.push_back(Target(180000, 0, TimeDelta::Millis(20)));
    (void)controller->OnProcessInterval(webrtc::ProcessInterval{});
    EXPECT_EQ(registry->SourceCount("bwe"), 1u);
    EXPECT_EQ(Attr(CollectStats(*registry, "late-1"), "reported_bitrate").asInt(), 180000)
        << "the interval that bound it is sampled";
    late->Bind(registry, "late-2");
    (void)controller->OnProcessInterval(webrtc::ProcessInterval{});
    EXPECT_EQ(registry->SourceCount("bwe"), 1u) << "later ids are ignored";
  }
  EXPECT_EQ(registry->SourceCount("bwe"), 0u);

  // A binding rebound or cleared later does not move a live controller.
  auto binding = std::make_shared<ConnectionStatsBinding>();
  binding->Bind(registry, "a");
  EXPECT_EQ(binding->Get().id, "a");
  binding->Bind(registry, "");
  EXPECT_FALSE(binding->Get().registry) << "an empty id unbinds";
}

// The connection's view answers the process's field trials, as the factory's
// own view does.
TEST(BweStatsControllerTest, TheConnectionViewAnswersTheProcessTrials) {
  static const char kTrials[] = "WebRTC-Vela-ViewProbe/Enabled-42/";
  // The process keeps the pointer: both strings outlive their use.
  const char* const before = webrtc::field_trial::GetFieldTrialString();
  webrtc::field_trial::InitFieldTrialsFromString(kTrials);
  ConnectionFieldTrials view(nullptr);
  EXPECT_EQ(view.Lookup("WebRTC-Vela-ViewProbe"), "Enabled-42");
  EXPECT_TRUE(view.IsEnabled("WebRTC-Vela-ViewProbe"));
  EXPECT_EQ(view.Lookup("WebRTC-Vela-Absent"), "");
  // The factory's controller factory replaces the release's default.
  EXPECT_TRUE(view.IsEnabled("WebRTC-Bwe-InjectedCongestionController"));
  EXPECT_TRUE(EngineFieldTrials().IsEnabled("WebRTC-Bwe-InjectedCongestionController"));
  EXPECT_TRUE(view.statistics()) << "a null binding becomes an unbound one";
  EXPECT_EQ(ConnectionFieldTrials::Of(&view), &view);
  EXPECT_EQ(ConnectionFieldTrials::Of(nullptr), nullptr);

  // An engine's own trials answer first, for it alone; other names still
  // come from the process.
  const std::string own = std::string("WebRTC-Vela-ViewProbe/Disabled/") + EngineFieldTrials::kFlexfec;
  const EngineFieldTrials engine(own);
  const ConnectionFieldTrials connection(nullptr, own);
  for (const webrtc::FieldTrialsView* v : {static_cast<const webrtc::FieldTrialsView*>(&engine),
                                           static_cast<const webrtc::FieldTrialsView*>(&connection)}) {
    EXPECT_EQ(v->Lookup("WebRTC-Vela-ViewProbe"), "Disabled");
    EXPECT_TRUE(v->IsEnabled("WebRTC-FlexFEC-03"));
    EXPECT_TRUE(v->IsEnabled("WebRTC-FlexFEC-03-Advertised"));
    EXPECT_EQ(v->Lookup("WebRTC-FlexFEC"), "") << "names match whole";
    EXPECT_TRUE(v->IsEnabled("WebRTC-Bwe-InjectedCongestionController"));
  }
  EXPECT_EQ(view.Lookup("WebRTC-FlexFEC-03"), "") << "another view holds no engine's own trials";
  webrtc::field_trial::InitFieldTrialsFromString(before);
}

// The release's simulcast table, as its video send streams read it through
// the engine's view: one temporal layer per stream unless the process or the
// engine's own trials say otherwise.
TEST(BweStatsControllerTest, SimulcastStreamsGetTheEngineDefaultTemporalLayersUnlessTrialsSet) {
  struct Case {
    const char* process;
    const char* own;
    int layers;
  };
  const Case cases[] = {
      {"", "", 1},
      {"WebRTC-VP8ConferenceTemporalLayers/3/", "", 3},
      {"WebRTC-VP8ConferenceTemporalLayers/3/", "WebRTC-VP8ConferenceTemporalLayers/2/", 2},
      {"WebRTC-Vela-ViewProbe/Enabled/", "", 1},
  };
  const char* const before = webrtc::field_trial::GetFieldTrialString();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("process \"") + c.process + "\" own \"" + c.own + "\"");
    webrtc::field_trial::InitFieldTrialsFromString(c.process);
    const EngineFieldTrials engine(c.own);
    const ConnectionFieldTrials connection(nullptr, c.own);
    for (const webrtc::FieldTrialsView* view : {static_cast<const webrtc::FieldTrialsView*>(&engine),
                                                static_cast<const webrtc::FieldTrialsView*>(&connection)}) {
      const std::vector<webrtc::VideoStream> streams =
          cricket::GetSimulcastConfig(1, 3, 1280, 720, 1.0, 51, false, true, *view);
      ASSERT_EQ(streams.size(), 3u);
      for (const webrtc::VideoStream& stream : streams) {
        EXPECT_EQ(stream.num_temporal_layers.value_or(0), static_cast<size_t>(c.layers));
      }
    }
  }
  webrtc::field_trial::InitFieldTrialsFromString(before);
}

}  // namespace
}  // namespace bwe_controller_test
}  // namespace vela::media
