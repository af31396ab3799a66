#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_measurement.h"
#include "sdk/signal/observer_relay_proxy.h"

namespace zuv::signal {
namespace {

class Collector : public vela::media::StatsEventObserver {
 public:
  void OnMvxEvent(const vela::media::StatsItem& item) override { items.push_back(item); }
  std::vector<vela::media::StatsItem> items;
};

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  r->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

TEST(ConferenceMeasurementTest, GradeBoundaries) {
  struct Case {
    int loss, rtt, grade;
  } cases[] = {{10, 149, 3}, {10, 150, 2}, {40, 249, 2}, {41, 100, 1}, {79, 599, 1}, {80, 0, 0}, {0, 600, 0}};
  for (const auto& c : cases)
    EXPECT_EQ(ConferenceMeasurement::NetworkGrade(c.loss, c.rtt), c.grade) << c.loss << "/" << c.rtt;
}

class ConferenceMeasurementSdkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { zuv::base::SdkThread::Init(); }
  static std::shared_ptr<ConferenceMeasurement> CreateOnSdk(std::shared_ptr<vela::media::MvxConfig> config) {
    std::shared_ptr<ConferenceMeasurement> m;
    zuv::base::SdkThread::Invoke(RTC_FROM_HERE, [&] { m = ConferenceMeasurement::Create(config); });
    return m;
  }
};

TEST_F(ConferenceMeasurementSdkTest, ParticipantsAndReports) {
  auto m = CreateOnSdk(vela::media::CreateNewMvxConfig());
  Collector c;
  m->SetObserver(&c);
  EXPECT_EQ(m->AddParticipant("a"), 1);
  EXPECT_EQ(m->AddParticipant("a"), 1);
  EXPECT_EQ(m->AddParticipant("b"), 2);
  EXPECT_EQ(m->RemoveParticipant("x"), 2);
  EXPECT_EQ(m->RemoveParticipant("b"), 1);
  EXPECT_EQ(m->participant_count(), 1) << "the base's count, read by its quality report";
  for (int64_t ts : {100, 100, 90, 101}) m->UpdateParticipantNetworkStat("a", ts, 5, 100);
  m->UpdateParticipantNetworkStat("unknown", 500, 5, 100);
  ASSERT_EQ(c.items.size(), 2u);
  EXPECT_EQ(c.items[0].module, "user_network_status");
  EXPECT_EQ(c.items[0].type, 1);
  EXPECT_EQ(c.items[0].code, 22027);
  EXPECT_EQ(c.items[0].name, "user_network_info");
  auto j = Parse(c.items[1].extra);
  EXPECT_EQ(j["participant_id"].asString(), "a");
  EXPECT_EQ(j["timestamp"].asInt64(), 101);
  EXPECT_EQ(j["network_stat"].asInt(), 3);
  EXPECT_EQ(j["loserate"].asInt(), 5);
  EXPECT_EQ(j["rtt"].asInt(), 100);
  EXPECT_EQ(c.items[1].extra.find('\n'), std::string::npos);
}

TEST_F(ConferenceMeasurementSdkTest, ItemsAreRoutedByCode) {
  struct Case {
    const char* name;
    bool weak_stream;
    int32_t code;
    const char* extra;
    std::vector<std::string> observed;  // "code extra" of what the observer gets, in order
  };
  const std::string kUpDown = R"(22021 {"down":0,"enable_vpn":false,"up":0})";
  const Case cases[] = {
      {"stream item named by its session, then evaluated", false, 14006,
       R"({"index":"7","avilable":false})",
       {R"(14006 {"avilable":false,"sessionid":"sess-1"})", R"(22004 {"enable_vpn":false})",
        R"(22021 {"down":0,"enable_vpn":false,"up":2})"}},
      {"numeric index", false, 14007, R"({"index":7,"rr":1,"rtt":10})",
       {R"(14007 {"rr":1,"rtt":10,"sessionid":"sess-1"})", R"(22003 {"enable_vpn":false})", kUpDown}},
      {"fail-over reported through the observer", false, 14016, R"({"index":"7"})",
       {R"(14016 {"sessionid":"sess-1"})", R"(14019 {"status":14016})"}},
      {"unknown stream", false, 14006, R"({"index":"8","avilable":false})", {}},
      {"no index", false, 14006, R"({"avilable":false})", {}},
      {"index of another type", false, 14006, R"({"index":[7],"avilable":false})", {}},
      {"not JSON", false, 14001, "not json", {}},
      {"mistyped member", false, 14006, R"({"index":"7","avilable":"no"})", {}},
      {"other items unchanged", false, 12345, "anything", {"12345 anything"}},
      {"own results unchanged", false, 22003, R"({"enable_vpn":true})",
       {R"(22003 {"enable_vpn":true})"}},
      {"stream loss without the weak-stream switch needs a known index", false, 18008,
       R"({"index":"9","loss_rate":50})", {}},
      {"stream loss with the weak-stream switch", true, 18008, R"({"index":"9","loss_rate":50})",
       {R"(18008 {"index":"9","loss_rate":50})", R"(22004 {"enable_vpn":false})",
        R"(22021 {"down":1,"enable_vpn":false,"up":1})"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = vela::media::CreateNewMvxConfig();
    config->WithLock([&](vela::media::MvxConfig& cfg) {
      cfg.network_quality_monitor_config_.enable_weak_stream_lossrate = c.weak_stream;
    });
    auto m = CreateOnSdk(config);
    Collector observer;
    m->SetObserver(&observer);
    m->AddChannel("ch0", false);
    m->AddChannel("ch1", true);
    m->SetChannelSession("ch1", "sess-1");
    m->AddStreamToChannel("ch1", "7");
    m->OnMvxEvent({"m", 2, c.code, "n", c.extra});
    std::vector<std::string> observed;
    for (const auto& item : observer.items) {
      observed.push_back(std::to_string(item.code) + " " + item.extra);
      EXPECT_EQ(item.module, item.code >= 22000 && c.code < 22000 ? "network_status" : "m");
    }
    EXPECT_EQ(observed, c.observed);
  }
}

TEST_F(ConferenceMeasurementSdkTest, NothingHappensWithoutAnObserver) {
  auto m = CreateOnSdk(nullptr);
  m->AddChannel("ch1", true);
  m->AddStreamToChannel("ch1", "7");
  m->OnMvxEvent({"m", 2, 14001, "n", R"({"index":"7"})"});
  EXPECT_TRUE(m->FindChannel("ch1")->connected);
  EXPECT_EQ(m->network_quality(), 3);
  m->SetChannelSession("unknown", "x");  // logs only
  EXPECT_EQ(m->FindChannel("unknown"), nullptr);
}

TEST_F(ConferenceMeasurementSdkTest, CreateOutsideTheSdkThreadIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ConferenceMeasurement::Create(nullptr), "base::sdk_thread::IsCurrent\\(\\)");
}

// A sub-object interface of the conference object family: set observer, four
// operations, three notifications.
class ItemObserver {
 public:
  virtual ~ItemObserver() = default;
  virtual void OnLevel(int level, int64_t at) = 0;
  virtual void OnState(int state, int64_t at) = 0;
  virtual void OnDone(int a, const std::string& b, bool c) = 0;
};
class Item {
 public:
  virtual ~Item() = default;
  virtual int SetObserver(ItemObserver* observer) = 0;
  virtual void Start(int a) = 0;
  virtual void Stop(int a) = 0;
  virtual void Configure(std::string text, bool x, bool y) = 0;
  virtual int Value() = 0;
};
class FakeItem : public Item {
 public:
  int SetObserver(ItemObserver* o) override {
    observer = o;
    return 0;
  }
  void Start(int a) override { started = a; }
  void Stop(int) override {}
  void Configure(std::string text, bool, bool) override { configured = text; }
  int Value() override { return 42; }
  ItemObserver* observer = nullptr;
  int started = 0;
  std::string configured;
};
class ItemProxy : public ObserverRelayProxy<Item, ItemObserver> {
 public:
  using ObserverRelayProxy::ObserverRelayProxy;
  void Start(int a) override { inner()->Start(a); }
  void Stop(int a) override { inner()->Stop(a); }
  void Configure(std::string text, bool x, bool y) override { inner()->Configure(std::move(text), x, y); }
  int Value() override { return inner()->Value(); }
  void OnLevel(int level, int64_t at) override { Relay(&ItemObserver::OnLevel, level, at); }
  void OnState(int state, int64_t at) override { Relay(&ItemObserver::OnState, state, at); }
  void OnDone(int a, const std::string& b, bool c) override { Relay(&ItemObserver::OnDone, a, b, c); }
};
class CountingObserver : public ItemObserver {
 public:
  void OnLevel(int, int64_t) override {
    ++levels;
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (proxy_to_clear) proxy_to_clear->SetObserver(nullptr);
  }
  void OnState(int, int64_t) override { ++states; }
  void OnDone(int, const std::string&, bool) override { ++done; }
  std::atomic<int> levels{0}, states{0}, done{0};
  bool slow = false;
  ItemProxy* proxy_to_clear = nullptr;
};

TEST(ObserverRelayProxyTest, ForwardsAndRelays) {
  auto item = std::make_shared<FakeItem>();
  {
    ItemProxy proxy(item);
    EXPECT_EQ(item->observer, static_cast<ItemObserver*>(&proxy));
    proxy.Start(3);
    proxy.Configure("cfg", true, false);
    EXPECT_EQ(item->started, 3);
    EXPECT_EQ(item->configured, "cfg");
    EXPECT_EQ(proxy.Value(), 42);
    item->observer->OnLevel(1, 2);  // no observer yet: dropped
    CountingObserver o;
    proxy.SetObserver(&o);
    item->observer->OnLevel(1, 2);
    item->observer->OnState(1, 2);
    item->observer->OnDone(1, "b", true);
    EXPECT_EQ(o.levels + o.states + o.done, 3);
    // Clearing from inside a notification (recursive lock).
    o.proxy_to_clear = &proxy;
    item->observer->OnLevel(1, 2);
    item->observer->OnLevel(1, 2);
    EXPECT_EQ(o.levels, 2);
  }
  EXPECT_EQ(item->observer, nullptr);
}

TEST(ObserverRelayProxyTest, ClearingWaitsForDelivery) {
  auto item = std::make_shared<FakeItem>();
  ItemProxy proxy(item);
  CountingObserver o;
  o.slow = true;
  proxy.SetObserver(&o);
  std::thread t([&] { item->observer->OnLevel(1, 2); });
  while (o.levels == 0) std::this_thread::yield();
  proxy.SetObserver(nullptr);  // blocks until the delivery has returned
  const int after = o.levels;
  t.join();
  EXPECT_EQ(after, 1);
  item->observer->OnLevel(1, 2);
  EXPECT_EQ(o.levels, 1);
}

}  // namespace
}  // namespace zuv::signal
