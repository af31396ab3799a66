// The P2P measurement: every item reaches the observer, and an item whose
// "index" names a source id of a call is evaluated on that call's channel,
// whose verdicts come back to the observer as "network_status" items.
#include "sdk/p2p/p2p_network_measurement.h"

#include <memory>
#include <string>
#include <vector>

#include <json/value.h>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/location.h"
#include "sdk/base/measurement/network_measurement_test_util.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p {
namespace {

using vela::media::StatsItem;
using zuv::base::SdkThread;
using zuv::base::test::ManualPoster;
using zuv::base::test::ParseJsonText;
using zuv::base::test::RecordingObserver;

// The measurement may only be used on the SDK thread, so the helpers wrap each access in OnSdk. It
// keeps a plain pointer to observer_, and its repeating tasks go to poster_; being declared last,
// and reset in TearDown, it goes before both.
class P2pMeasurementTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SdkThread::Init(); }

  void SetUp() override { Reset(); }
  void TearDown() override {
    OnSdk([&] { measurement_.reset(); });
  }

  // A fresh measurement on a fresh configuration.
  void Reset() {
    // The old measurement is gone before the items are cleared, so nothing it reported can turn up
    // among those of the next case.
    OnSdk([&] { measurement_.reset(); });
    observer_.items.clear();
    config_ = vela::media::CreateNewMvxConfig();
    OnSdk([&] {
      zuv::base::MeasurementEnvironment env;
      // A fixed clock keeps the time out of the results.
      env.now_ms = [] { return int64_t{100000}; };
      env.post_repeating = [this](const rtc::Location& from, absl::AnyInvocable<bool()> task, int delay) {
        poster_.Post(from, std::move(task), delay);
      };
      measurement_ = P2pMeasurement::Create(config_, std::move(env));
      measurement_->SetObserver(&observer_);
    });
  }

  template <class F>
  void OnSdk(F&& f) {
    // The FunctionView only refers to f. That is enough because Invoke returns after f has run,
    // which the helpers also count on when they read a result right after OnSdk.
    SdkThread::Invoke(RTC_FROM_HERE, rtc::FunctionView<void()>(f));
  }

  // A call with the source ids given.
  void AddCall(const std::string& call_id, const std::vector<std::string>& streams) {
    // State 1 is non-zero, which makes an uplink channel. For a call that already has a channel,
    // only the stream ids are added.
    OnSdk([&] {
      measurement_->SetChannelState(call_id, 1);
      for (const std::string& stream : streams) measurement_->AddStreamToChannel(call_id, stream);
    });
  }
  void Report(int32_t code, const std::string& extra) {
    OnSdk([&] { measurement_->OnMvxEvent(StatsItem("ice", 1, code, "n", extra)); });
  }
  // "code/extra" of what reached the observer since the last call.
  std::vector<std::string> Take() {
    // The list is emptied on the way out, so two calls in a row never return the same item.
    std::vector<std::string> out;
    for (const StatsItem& item : observer_.items) out.push_back(std::to_string(item.code) + "/" + item.extra);
    observer_.items.clear();
    return out;
  }
  uint32_t IceRtt(const std::string& call_id) {
    uint32_t rtt = 0;
    // The lookup is dereferenced unchecked: AddCall must have run for this call id first.
    OnSdk([&] { rtt = measurement_->FindChannel(call_id)->ice_rtt_ms; });
    return rtt;
  }

  std::shared_ptr<vela::media::MvxConfig> config_;
  ManualPoster poster_;
  RecordingObserver observer_;
  std::shared_ptr<P2pMeasurement> measurement_;
};

TEST(P2pMeasurementIndexTest, IndexTextOfEveryJsonKind) {
  struct Case {
    const char* json;
    bool has_text;
    const char* text;
  };
  // 4294967295 is the largest 32-bit unsigned value; it must come out in full and not wrap to -1.
  // The null row expects an empty text that is present, unlike the rows from 1.5 on, which expect
  // no text at all.
  const Case cases[] = {
      {R"({"index":"abc"})", true, "abc"},
      {R"({"index":""})", true, ""},
      {R"({"index":1234})", true, "1234"},
      {R"({"index":-7})", true, "-7"},
      {R"({"index":4294967295})", true, "4294967295"},
      {R"({"index":true})", true, "true"},
      {R"({"index":false})", true, "false"},
      {R"({"index":null})", true, ""},
      {R"({"index":1.5})", false, ""},
      {R"({"index":[1]})", false, ""},
      {R"({"index":{"a":1}})", false, ""},
      {R"({"other":1})", false, ""},
      {R"([1,2])", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::optional<std::string> text = P2pMeasurement::IndexText(ParseJsonText(c.json));
    ASSERT_EQ(text.has_value(), c.has_text);
    if (c.has_text) {
      EXPECT_EQ(*text, c.text);
    }
  }
}

TEST_F(P2pMeasurementTest, EveryItemReachesTheObserverAndOnlyIndexedOnesAreEvaluated) {
  // The second id is the text "1234", so the row with the number 1234 matches only if the number
  // is turned into decimal text.
  AddCall("call-a", {"ufrag-a", "1234"});
  // 14007 carries a round trip: the channel keeps it only when the item was
  // routed to it.
  struct Case {
    const char* extra;
    uint32_t rtt_after;
  };
  // The rows share one channel, so the order matters: those that must not be routed come first and
  // leave 0. Each row has its own round trip, so a wrong match shows which item got through; 310
  // would mean the unknown id was accepted.
  const Case cases[] = {
      {"", 0},
      {"not json", 0},
      {R"({"rtt":300,"rr":1.0})", 0},
      {R"({"index":"unknown","rtt":310,"rr":1.0})", 0},
      {R"({"index":[1],"rtt":320,"rr":1.0})", 0},
      {R"({"index":"ufrag-a","rtt":330,"rr":1.0})", 330},
      {R"({"index":1234,"rtt":340,"rr":1.0})", 340},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    Report(14007, c.extra);
    const std::vector<std::string> got = Take();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), "14007/" + std::string(c.extra)) << "the item itself comes first, unchanged";
    EXPECT_EQ(IceRtt("call-a"), c.rtt_after);
  }
}

TEST_F(P2pMeasurementTest, WithoutAnObserverNothingIsForwardedNorEvaluated) {
  AddCall("call-a", {"ufrag-a"});
  // The channel and its id exist already, so the 0 below comes from the missing observer and not
  // from a failed lookup.
  OnSdk([&] { measurement_->SetObserver(nullptr); });
  Report(14007, R"({"index":"ufrag-a","rtt":250,"rr":1.0})");
  EXPECT_EQ(IceRtt("call-a"), 0u);
  EXPECT_TRUE(Take().empty());
}

TEST_F(P2pMeasurementTest, AStreamIdOfTwoCallsGoesToTheSmallerCallId) {
  // call-b is added first on purpose: a lookup in order of creation would find it, one in order of
  // call id finds call-a.
  AddCall("call-b", {"shared-ufrag"});
  AddCall("call-a", {"shared-ufrag"});
  Report(14007, R"({"index":"shared-ufrag","rtt":420,"rr":1.0})");
  EXPECT_EQ(IceRtt("call-a"), 420u);
  EXPECT_EQ(IceRtt("call-b"), 0u);
}

TEST_F(P2pMeasurementTest, SetChannelStateKeepsAnExistingChannel) {
  AddCall("call-a", {"ufrag-a"});
  Report(14007, R"({"index":"ufrag-a","rtt":200,"rr":1.0})");
  // With no ids to add, this only runs SetChannelState again. The 200 would fall back to 0 if the
  // channel were made anew.
  AddCall("call-a", {});
  EXPECT_EQ(IceRtt("call-a"), 200u);
  OnSdk([&] {
    EXPECT_TRUE(measurement_->FindChannel("call-a")->is_uplink);
    EXPECT_TRUE(measurement_->FindChannel("call-a")->HasStream("ufrag-a"));
  });
}

// The quality the calls' channels lead to, as the observer hears it: the
// items given in order, then the verdicts raised after the last one.
TEST_F(P2pMeasurementTest, QualityVerdictsOfTheCallsReachTheObserver) {
  const std::string good = R"(22003/{"enable_vpn":false})";
  const std::string poor = R"(22004/{"enable_vpn":false})";
  const std::string bad = R"(22005/{"enable_vpn":false})";
  // Verdicts are compared as text, so the members must stand in the order the JSON is written in:
  // down, enable_vpn, up.
  auto up_down = [](int up, int down) {
    return "22021/{\"down\":" + std::to_string(down) + ",\"enable_vpn\":false,\"up\":" + std::to_string(up) + "}";
  };
  struct Item {
    int32_t code;
    const char* extra;
  };
  struct Case {
    const char* name;
    std::vector<std::string> calls;  // call-a with "ua", call-b with "ub"
    std::vector<Item> items;
    std::vector<std::string> verdicts;  // after the last item
  };
  // Only what follows the last item is expected. In "not writable" the round trip first raises the
  // good verdict with up 0, which is taken and dropped, then 14006 raises the bad one with up 2.
  // An empty list means that the last item changed no verdict, as with a loss rate of 20 after a
  // healthy round trip.
  const std::vector<Case> cases = {
      {"healthy round trip", {"ua"}, {{14007, R"({"index":"ua","rtt":80,"rr":1.0})"}}, {good, up_down(0, 3)}},
      {"not writable",
       {"ua"},
       {{14007, R"({"index":"ua","rtt":80,"rr":1.0})"}, {14006, R"({"index":"ua","avilable":false})"}},
       {bad, up_down(2, 3)}},
      {"connection lost",
       {"ua"},
       {{14007, R"({"index":"ua","rtt":80,"rr":1.0})"}, {14001, R"({"index":"ua"})"}},
       {poor, up_down(1, 3)}},
      {"connection selected again",
       {"ua"},
       {{14001, R"({"index":"ua"})"}, {14004, R"({"index":"ua","writable":true,"receiving":true})"}},
       {good, up_down(0, 3)}},
      {"high jitter-buffer loss",
       {"ua"},
       {{14007, R"({"index":"ua","rtt":80,"rr":1.0})"}, {18008, R"({"index":"ua","loss_rate":70})"}},
       {poor, up_down(1, 3)}},
      {"jitter-buffer loss under the threshold",
       {"ua"},
       {{14007, R"({"index":"ua","rtt":80,"rr":1.0})"}, {18008, R"({"index":"ua","loss_rate":20})"}},
       {}},
      {"one of two calls bad",
       {"ua", "ub"},
       {{14007, R"({"index":"ub","rtt":80,"rr":1.0})"}, {14006, R"({"index":"ua","avilable":false})"}},
       {poor, up_down(1, 3)}},
      {"both calls bad",
       {"ua", "ub"},
       {{14006, R"({"index":"ua","avilable":false})"}, {14006, R"({"index":"ub","avilable":false})"}},
       {bad, up_down(2, 3)}},
      {"an item of no call evaluates nothing", {"ua"}, {{14006, R"({"index":"nobody","avilable":false})"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a fresh measurement the quality reached in one case would decide which changes the
    // next one reports.
    Reset();
    for (const std::string& stream : c.calls) AddCall(stream == "ua" ? "call-a" : "call-b", {stream});
    std::vector<std::string> last;
    for (const Item& item : c.items) {
      Report(item.code, item.extra);
      last = Take();
      ASSERT_FALSE(last.empty());
      EXPECT_EQ(last.front(), std::to_string(item.code) + "/" + item.extra);
    }
    // The item itself is the first entry, as just checked; what stays are the verdicts.
    last.erase(last.begin());
    EXPECT_EQ(last, c.verdicts);
  }
}

}  // namespace
}  // namespace zuv::p2p
