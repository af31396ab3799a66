// Channels, event intake, network type, fail-over, per-stream loss and the
// sampling chain of NetworkMeasurement.
#include "sdk/base/measurement/network_measurement.h"

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/measurement/network_measurement_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base::test {
namespace {

namespace code = measurement_code;

// Every field the intake writes, in one line.
std::string Describe(const MeasurementChannel& c) {
  // Tests compare the whole line, so a write to an unintended field shows up as well. For ice and
  // bwe the loss is printed before the round trip, and each map entry ends with a comma.
  std::ostringstream out;
  out << "conn=" << c.connected << " recv=" << c.receiving << " writ=" << c.writable
      << " type=" << static_cast<int>(c.network_type) << " key=" << c.network_key
      << " neteq=" << c.neteq_loss_rate << " ice=" << c.ice_loss_rate << "/" << c.ice_rtt_ms
      << " transport=" << c.transport_loss_rate << " bwe=" << c.bwe_loss_rate << "/"
      << c.bwe_rtt_ms << " loss{";
  for (const auto& [k, v] : c.loss_by_network_key) out << k << ":" << v << ",";
  out << "} rtt{";
  for (const auto& [k, v] : c.rtt_by_network_key) out << k << ":" << v << ",";
  out << "}";
  return out.str();
}

// A new channel starts connected, receiving and writable, with everything else at zero or empty.
// Cases whose event must change nothing expect this line.
const char kFresh[] =
    "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}";

TEST(NetworkMeasurementIntakeTest, EventsUpdateTheirChannel) {
  struct Case {
    const char* name;
    bool uplink;
    int32_t code;
    const char* extra;
    const char* expected;
  };
  // Loss is derived from the receive ratio and truncated: rr 0.955 gives (1 - 0.955) * 100 = 4.5,
  // stored as 4. A ratio of 7.5 is held at a loss of 0, and a negative rtt becomes 0. The
  // receiving flag is taken from events on downlinks only, so the same 14005 extra leaves an
  // uplink unchanged.
  const Case cases[] = {
      {"ice failed", false, 14001, "{}",
       "conn=0 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"turn port loss truncates", false, 18026, R"({"rr":0.955,"network_key":"k"})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{k:4,} rtt{}"},
      {"turn port negative rtt is 0", false, 18027, R"({"rtt":-5,"network_key":"k"})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{k:0,}"},
      {"turn port both pairs", false, 18026, R"({"rr":0.5,"rtt":80,"network_key":"k"})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{k:50,} "
       "rtt{k:80,}"},
      {"turn port without key", false, 18026, R"({"rr":0.5,"rtt":80})", kFresh},
      {"receive ratio above 1 is no loss", false, 18026, R"({"rr":7.5,"network_key":"k"})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{k:0,} rtt{}"},
      {"neteq loss", false, 18008, R"({"loss_rate":30})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=30 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"neteq loss as real", false, 18010, R"({"loss_rate":12.7})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=12 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"bwe loss and rtt", true, 18025, R"({"loss_rate":12,"rtt":300})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=12/300 loss{} rtt{}"},
      {"transport loss", false, 18023, R"({"loss_rate":7})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=7 bwe=0/0 loss{} rtt{}"},
      {"ice stats", false, 14007, R"({"rr":0.955,"rtt":-1})",
       "conn=1 recv=1 writ=1 type=0 key= neteq=0 ice=4/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"receiving on a downlink", false, 14005, R"({"avilable":false})",
       "conn=1 recv=0 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"receiving on an uplink changes nothing", true, 14005, R"({"avilable":false})", kFresh},
      {"writable", true, 14006, R"({"avilable":false})",
       "conn=1 recv=1 writ=0 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"selected on a downlink", false, 14004,
       R"({"writable":false,"receiving":false,"network":"Cellular","network_key":"wlan0"})",
       "conn=1 recv=0 writ=0 type=2 key=wlan0 neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"selected on an uplink keeps receiving", true, 14004,
       R"({"receiving":false,"network":"Ethernet"})",
       "conn=1 recv=1 writ=1 type=1 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      // Type checks before reads: the whole event is dropped.
      {"negative read unsigned", false, 18008, R"({"loss_rate":-3})", kFresh},
      {"text read as a number", false, 18008, R"({"loss_rate":"30"})", kFresh},
      {"text read as a bool", true, 14006, R"({"avilable":"false"})", kFresh},
      {"text read as real", false, 14007, R"({"rr":"x","rtt":5})", kFresh},
      {"number read as text", false, 14004, R"({"writable":false,"network":5})",
       "conn=0 recv=1 writ=1 type=0 key= neteq=0 ice=0/0 transport=0 bwe=0/0 loss{} rtt{}"},
      {"number beyond 32 bits", true, 18024, R"({"loss_rate":1,"rtt":5000000000})", kFresh},
      {"not JSON", false, 18008, "loss 30", kFresh},
      {"JSON but no object", false, 18008, "[30]", kFresh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementRig rig;
    rig.measurement->AddChannel("c", c.uplink);
    // 14004 connects the channel again.
    if (c.code == 14004) rig.Channel("c")->connected = false;
    // The mistyped 14004 case also shows that the connection step is skipped for a dropped event:
    // its expected line keeps conn=0, and writable stays 1 although that member is well formed.
    rig.Event(c.code, c.extra, "c");
    EXPECT_EQ(Describe(*rig.Channel("c")), c.expected);
  }
}

TEST(NetworkMeasurementIntakeTest, QualityChecksFollowQualityEventsOnly) {
  MeasurementRig rig;
  rig.measurement->AddChannel("c", false);
  rig.Event(14004, R"({"writable":false})", "c");
  EXPECT_EQ(rig.measurement->TakeCodes(), (std::vector<int32_t>{22005, 22021}));
  // Not a quality event: the state changes are not looked at.
  rig.Channel("c")->writable = true;
  // The field was just set back by hand, so a check would find a better level and raise items. An
  // empty list after these two codes means no check ran.
  rig.Event(14002, "{}", "c");
  rig.Event(20001, R"({"reported_bitrate":1000000,"lossrate":0})", "c");
  EXPECT_TRUE(rig.measurement->TakeCodes().empty());
  // A dropped event does not trigger them either.
  rig.Event(14006, R"({"avilable":1})", "c");
  EXPECT_TRUE(rig.measurement->TakeCodes().empty());
  // Without a channel only the checks run.
  rig.Event(14006, R"({"avilable":false})");
  // The false in the extra reaches no channel. Channel c is still writable from the manual change
  // above, so the check finds it good, and the improvement pending since then is reported here.
  EXPECT_EQ(rig.measurement->TakeCodes(), (std::vector<int32_t>{22003, 22021}));
}

TEST(NetworkMeasurementIntakeTest, DeepAndHugeExtrasEndAsParseFailures) {
  MeasurementRig rig;
  rig.measurement->AddChannel("c", false);
  std::string deep(10000, '[');
  deep += std::string(10000, ']');
  Json::Value out;
  EXPECT_FALSE(rig.measurement->ParseExtra(deep, &out));
  // The valid loss_rate stands before the deep part, yet the channel stays at 0: a failed parse
  // yields none of its members.
  std::string nested = R"({"loss_rate":40,"x":)" + deep + "}";
  rig.Event(18008, nested, "c");
  EXPECT_EQ(rig.Channel("c")->neteq_loss_rate, 0u);
  // Length alone is no reason to refuse an extra: the padding is 1 << 20 = 1048576 characters, and
  // the 41 next to it still arrives.
  std::string big = R"({"loss_rate":41,"pad":")" + std::string(1 << 20, 'x') + "\"}";
  rig.Event(18008, big, "c");
  EXPECT_EQ(rig.Channel("c")->neteq_loss_rate, 41u);
}

TEST(NetworkMeasurementChannelsTest, RegistrationAndLookup) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kWarning);
  MeasurementRig rig;
  NetworkMeasurement& m = *rig.measurement;
  m.AddChannel("b", true);
  m.AddChannel("b", false);
  EXPECT_TRUE(m.FindChannel("b")->is_uplink) << "an existing channel keeps its flag";
  m.AddChannel("a", false);
  // Stream 7 is put on both channels. Channel b was added first, but the lookup goes by
  // identifier, so a is found.
  m.AddStreamToChannel("a", "7");
  m.AddStreamToChannel("b", "7");
  m.AddStreamToChannel("b", "8");
  // An unknown channel gives a warning and the stream is stored nowhere, so looking up 9 later
  // returns null.
  m.AddStreamToChannel("nope", "9");
  EXPECT_EQ(m.FindChannelOfStream("7"), m.FindChannel("a")) << "identifier order";
  EXPECT_EQ(m.FindChannelOfStream("8"), m.FindChannel("b"));
  EXPECT_EQ(m.FindChannelOfStream("9"), nullptr);
  EXPECT_TRUE(m.FindChannel("b")->HasStream("8"));
  EXPECT_FALSE(m.FindChannel("a")->HasStream("8"));
  m.FindChannel("a")->SetName("session");
  EXPECT_EQ(m.FindChannel("a")->GetName(), "session");

  std::shared_ptr<MeasurementChannel> held = m.FindChannel("a");
  m.RemoveChannel("a");
  // The identifier contains a line break. The log has to show it as a backslash and an n, so that
  // one message stays one line.
  m.RemoveChannel("a\nforged");
  EXPECT_EQ(m.FindChannel("a"), nullptr);
  EXPECT_EQ(held->GetName(), "session") << "a holder keeps the removed channel";
  std::vector<std::string> lines = sink.LinesContaining("NetworkMeasurement channel not found:");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("not found:nope"), std::string::npos);
  EXPECT_NE(lines[1].find("not found:a\\nforged"), std::string::npos) << lines[1];
}

TEST(NetworkMeasurementChannelsTest, NetworkTypeGoesToTheObserverDirectly) {
  MeasurementRig rig;
  NetworkMeasurement& m = *rig.measurement;
  // The 22006 item goes to the observer and not into emitted. The lambda checks its fixed parts,
  // returns the extras and empties the list, so each call covers the steps since the previous one.
  auto types = [&] {
    std::vector<std::string> out;
    for (const StatsItem& item : rig.observer.items) {
      EXPECT_EQ(item.module, "network_status");
      EXPECT_EQ(item.type, 1);
      EXPECT_EQ(item.code, 22006);
      EXPECT_EQ(item.name, "select_network");
      out.push_back(item.extra);
    }
    rig.observer.items.clear();
    return out;
  };
  m.AddChannel("b", false);
  rig.Event(14004, R"({"network":"Wifi"})", "b");
  EXPECT_EQ(types(), std::vector<std::string>{R"({"network":"Wifi"})"});
  m.AddChannel("a", false);  // still Unknown, and first in order
  rig.Event(14004, R"({"network":"Wifi"})", "b");
  EXPECT_TRUE(types().empty()) << "no change on b: no check";
  rig.Event(14004, R"({"network":"Cellular"})", "b");
  EXPECT_EQ(types(), std::vector<std::string>{R"({"network":"Unknown"})"}) << "a decides";
  m.RemoveChannel("a");
  // Removal checks the type again. With a gone, b decides and its stored Cellular comes out; with
  // no channel left the type falls back to Unknown.
  EXPECT_EQ(types(), std::vector<std::string>{R"({"network":"Cellular"})"});
  m.RemoveChannel("b");
  EXPECT_EQ(types(), std::vector<std::string>{R"({"network":"Unknown"})"});
  m.AddChannel("c", false);
  m.RemoveChannel("c");
  EXPECT_TRUE(types().empty()) << "already Unknown";
  ASSERT_FALSE(rig.measurement->emitted.empty()) << "14004 is a quality event";
  for (const StatsItem& item : rig.measurement->emitted) EXPECT_NE(item.code, 22006);
  // Without an observer the type is tracked but reported to nobody.
  m.SetObserver(nullptr);
  m.AddChannel("d", false);
  rig.Event(14004, R"({"network":"Wifi"})", "d");
  EXPECT_EQ(m.network_type(), NetworkType::kWifi);
}

TEST(NetworkMeasurementChannelsTest, FailOverIsReportedOncePerTurn) {
  struct Step {
    const char* channel;
    int32_t code;
    bool reported;
  };
  // In the first run b's 14016 and a's 14018 are silent because the other channel is already or
  // still in fail-over; b's 14018 ends the turn, and a's next 14016 starts a new one. The second
  // run does the same with 14017. In the third run a's step from 14016 to 14017 is reported, but
  // b's 14017 and a's return to 14016 are not.
  const std::vector<std::vector<Step>> runs = {
      {{"a", 14016, true}, {"b", 14016, false}, {"a", 14018, false}, {"b", 14018, true},
       {"a", 14016, true}},
      {{"a", 14017, true}, {"b", 14017, false}, {"a", 14018, false}, {"b", 14018, true}},
      {{"a", 14016, true}, {"a", 14017, true}, {"b", 14017, false}, {"a", 14016, false}},
  };
  for (const auto& run : runs) {
    MeasurementRig rig;
    rig.measurement->AddChannel("a", true);
    rig.measurement->AddChannel("b", false);
    for (const Step& step : run) {
      SCOPED_TRACE(std::string(step.channel) + " " + std::to_string(step.code));
      // Called directly instead of through rig.Event, so that module, type and name are set here.
      // They must come back in the 14019 item, with the original code as its status.
      rig.measurement->OnNetworkEvent(StatsItem("ice_fail_over", 2, step.code, "ice_fail_over_x", "{}"),
                                      rig.Channel(step.channel));
      if (step.reported) {
        ASSERT_EQ(rig.measurement->emitted.size(), 1u);
        const StatsItem& item = rig.measurement->emitted[0];
        EXPECT_EQ(item.module, "ice_fail_over");
        EXPECT_EQ(item.type, 2);
        EXPECT_EQ(item.code, 14019);
        EXPECT_EQ(item.name, "ice_fail_over_x");
        EXPECT_EQ(item.extra, "{\"status\":" + std::to_string(step.code) + "}");
      } else {
        EXPECT_TRUE(rig.measurement->emitted.empty());
      }
      rig.measurement->emitted.clear();
    }
  }
  // After a success on every channel all states are back to 0.
  MeasurementRig rig;
  rig.measurement->AddChannel("a", true);
  rig.Event(14016, "{}", "a");
  rig.Event(14018, "{}", "a");
  EXPECT_EQ(rig.Channel("a")->fail_over_state, 0);
  rig.measurement->emitted.clear();
  rig.Event(14016, "{}");  // no channel: nothing to report
  EXPECT_TRUE(rig.measurement->emitted.empty());
}

TEST(NetworkMeasurementStreamsTest, PerStreamLossKeepsSixRecentStreams) {
  MeasurementRig rig;
  rig.Edit([](vela::media::MvxConfig& c) {
    c.network_quality_monitor_config_.weak_stream_lossrate_window = 500;
  });
  NetworkMeasurement& m = *rig.measurement;
  auto stream = [&](const std::string& index, uint32_t loss) {
    m.OnStreamEvent(StatsItem("audio_recv_stream", 1, 18008, "neteq loss for weak",
                              R"({"index":")" + index + R"(","loss_rate":)" +
                                  std::to_string(loss) + "}"));
  };
  // Seven streams within one millisecond: the seventh evicts one at once.
  for (int i = 1; i <= 7; ++i) stream(std::to_string(i), i * 10);
  // The loss values run from 10 to 70. Six entries fit, and all are equally old, so the seventh
  // pushes out "1" as the first by key and the maximum is 70.
  EXPECT_EQ(m.weak_stream_loss_rate(), 70u);
  rig.now_ms += 100;
  // The six entries held are equally old, so the one evicted to make room is "2" itself; it
  // returns with loss 5 while "7" keeps the maximum at 70.
  stream("2", 5);  // replaces its own entry after evicting the oldest
  EXPECT_EQ(m.weak_stream_loss_rate(), 70u);
  rig.now_ms += 450;  // "2" is 450 ms old, the rest 550
  m.OnStreamEvent(StatsItem("audio_recv_stream", 1, 18002, "other", "{}"));
  EXPECT_EQ(m.weak_stream_loss_rate(), 5u) << "only the stream updated within the window counts";
  // Entry "2" is now exactly 500 ms old and no longer counts, so the window excludes its end.
  rig.now_ms += 50;
  m.OnStreamEvent(StatsItem("audio_recv_stream", 1, 18002, "other", "{}"));
  EXPECT_EQ(m.weak_stream_loss_rate(), 0u) << "500 ms old: gone";

  // Numeric indexes count as text; mistyped members drop the event.
  stream("9", 33);
  m.OnStreamEvent(StatsItem("a", 1, 18010, "n", R"({"index":9,"loss_rate":44})"));
  EXPECT_EQ(m.weak_stream_loss_rate(), 44u);
  m.OnStreamEvent(StatsItem("a", 1, 18010, "n", R"({"index":9,"loss_rate":-1})"));
  m.OnStreamEvent(StatsItem("a", 1, 18010, "n", R"({"index":[9],"loss_rate":90})"));
  // The maximum stays 44 because -1 is no unsigned number and an array is no index, so neither
  // event is applied and the 90 never gets in.
  EXPECT_EQ(m.weak_stream_loss_rate(), 44u);
}

TEST(NetworkMeasurementStreamsTest, TrackerEvictsTheOldestFirstInKeyOrder) {
  WeakStreamTracker tracker(3, 1000);
  tracker.Update("b", 1, 10);
  tracker.Update("a", 2, 10);
  tracker.Update("c", 3, 20);
  tracker.Update("d", 4, 20);  // a and b are equally old: a goes
  EXPECT_FALSE(tracker.Has("a"));
  EXPECT_TRUE(tracker.Has("b"));
  // Room is made before looking whether the key exists: the full tracker loses b, c is
  // overwritten, and two entries remain.
  tracker.Update("c", 5, 30);  // evicts b even though c is present
  EXPECT_FALSE(tracker.Has("b"));
  EXPECT_EQ(tracker.size(), 2u);
  // At 1019 d, stored at 20, is 999 ms old and stays; at 1020 it goes. The maximum is c's 5 both
  // times, so Has is what shows the removal.
  EXPECT_EQ(tracker.MaxLoss(1019), 5u);
  EXPECT_EQ(tracker.MaxLoss(1020), 5u) << "d is 1000 ms old and goes";
  EXPECT_FALSE(tracker.Has("d"));
}

class NetworkMeasurementSamplingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SdkThread::Init(); }
  template <class F>
  void OnSdk(F&& f) {
    // FunctionView does not own f. This works because Invoke waits until the call is done, which
    // also lets callers capture locals by reference.
    SdkThread::Invoke(RTC_FROM_HERE, rtc::FunctionView<void()>(f));
  }
  // Samples taken so far (the media window grows by one per tick).
  size_t Samples(const MeasurementRig& rig) {
    const PoorSampleWindow* w = rig.measurement->window(NetworkMeasurement::Window::kMedia);
    return w ? w->size() : 0;
  }
};

TEST_F(NetworkMeasurementSamplingTest, StartStopAndTicks) {
  struct Case {
    const char* name;
    std::vector<std::string> script;  // "start", "stop", "tick", "drop-self", "forget-weak"
    size_t samples;
    size_t pending;
    int posted;
  };
  // Stopping does not cancel the pending task; its next tick ends without a sample or a follow-up.
  // In the stop and start case the old and the new task are both pending: the first tick
  // afterwards samples once and ends the old chain, so there are 1 + 2 = 3 samples and one task
  // remains. An old chain that survived would give 5. The posted count covers the posts made by
  // starts, not the follow-ups.
  const Case cases[] = {
      {"ticks while started", {"start", "tick", "tick", "tick"}, 3, 1, 1},
      {"a second start posts nothing", {"start", "start", "tick"}, 1, 1, 1},
      {"stop: the next tick ends unsampled", {"start", "stop", "tick"}, 0, 0, 1},
      {"stop after ticks", {"start", "tick", "stop", "tick", "tick"}, 1, 0, 1},
      {"stop and start within a period: one tick each",
       {"start", "tick", "stop", "start", "tick", "tick"}, 3, 1, 2},
      {"stop twice, start twice", {"start", "stop", "stop", "start", "start", "tick"}, 1, 1, 2},
      {"no weak self-reference", {"forget-weak", "start", "tick"}, 0, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeasurementRig rig;
    for (const std::string& op : c.script) {
      if (op == "start") OnSdk([&] { rig.measurement->StartSampleNetwork(); });
      if (op == "stop") OnSdk([&] { rig.measurement->StopSampleNetwork(); });
      if (op == "tick") rig.poster.Tick();
      // Without a weak self-reference the task cannot reach the measurement, so it ends with no
      // sample and no follow-up.
      if (op == "forget-weak") rig.measurement->SetWeakThis({});
    }
    EXPECT_EQ(Samples(rig), c.samples);
    EXPECT_EQ(rig.poster.pending(), c.pending);
    EXPECT_EQ(rig.poster.posted(), c.posted);
    for (const ManualPoster::Task& t : rig.poster.tasks()) {
      EXPECT_EQ(t.delay_ms, 1000);
      EXPECT_EQ(t.from, "StartSampleNetwork");
    }
  }
}

TEST_F(NetworkMeasurementSamplingTest, ChainEndsOnceTheMeasurementIsGone) {
  MeasurementRig rig;
  OnSdk([&] { rig.measurement->StartSampleNetwork(); });
  // The pending task does not keep the measurement alive: the tick still runs it, but it finds the
  // object gone and posts no successor.
  rig.measurement.reset();
  EXPECT_EQ(rig.poster.Tick(), 1u);
  EXPECT_EQ(rig.poster.pending(), 0u);
}

TEST_F(NetworkMeasurementSamplingTest, DefaultChainRunsOnTheSdkThread) {
  // No manual poster is set here, so the default one is used; 5 ms instead of the usual second
  // keeps the test short.
  MeasurementEnvironment env;
  env.sample_period_ms = 5;
  auto m = std::make_shared<RecordingMeasurement>(vela::media::CreateNewMvxConfig(), env);
  m->SetWeakThis(m);
  OnSdk([&] { m->StartSampleNetwork(); });
  // Reads the window on the SDK thread, where the ticks write it.
  size_t samples = 0;
  // Polls for at least 400 * 5 ms = 2 s before giving up and leaves as soon as three samples
  // exist, so a slow machine has time.
  for (int i = 0; i < 400 && samples < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    OnSdk([&] {
      const PoorSampleWindow* w = m->window(NetworkMeasurement::Window::kMedia);
      samples = w ? w->size() : 0;
    });
  }
  EXPECT_GE(samples, 3u);
  // Stopping and releasing on the SDK thread cannot overlap with a tick there.
  OnSdk([&] {
    m->StopSampleNetwork();
    m.reset();
  });
}

TEST_F(NetworkMeasurementSamplingTest, StartOutsideTheSdkThreadIsFatal) {
  // The threadsafe style runs the death test in a freshly started process, which matters because
  // the SDK thread is already running and a plain fork would not copy it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  MeasurementRig rig;
  EXPECT_DEATH(rig.measurement->StartSampleNetwork(), "base::sdk_thread::IsCurrent\\(\\)");
  EXPECT_DEATH(rig.measurement->StopSampleNetwork(), "base::sdk_thread::IsCurrent\\(\\)");
}

}  // namespace
}  // namespace zuv::base::test
