// The transport pool over transports driven by the test.
#include "sdk/signal/transport_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/event.h"
#include "rtc_base/time_utils.h"
#include "sdk/signal/fake_link_client.h"
#include "sdk/signal/fake_signal_transport.h"
#include "sdk/signal/proxy_listen_server.h"
#include "sdk/signal/signal_test_util.h"
#include "testing/common/loopback_util.h"

namespace zuv::signal {
namespace {

using test::FakeSignalTransport;
using test::FakeTransportFactory;
using test::MessageBox;
using test::OwnerThread;
using test::Str;
using vela::media::MvxConfig;

// Records the pool's listener calls; read from the test thread.
class RecordingPoolListener : public TransportPoolListener {
 public:
  void OnTransportAdded(const std::string& id, const std::string& uri) override { Add(added_, id + "@" + uri); }
  void OnTransportRemoved(const std::string& id, const std::string& reason) override {
    Add(removed_, id + ":" + reason);
  }
  void OnReceiveAckOrEvent(const std::string&, const std::string& tid, const std::string&) override {
    Add(seen_, tid);
  }
  void OnTransportRecovered(const std::string& id) override { Add(recovered_, id); }
  bool overrides_transport_recovered() const override { return true; }

  std::vector<std::string> added() { return Get(added_); }
  std::vector<std::string> removed() { return Get(removed_); }
  std::vector<std::string> recovered() { return Get(recovered_); }

 private:
  void Add(std::vector<std::string>& list, std::string value) {
    std::lock_guard<std::mutex> lock(mutex_);
    list.push_back(std::move(value));
  }
  std::vector<std::string> Get(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    return list;
  }
  std::mutex mutex_;
  std::vector<std::string> added_, removed_, seen_, recovered_;
};

class RecordingRegistry : public vela::media::WebrtcStatisticsInterface {
 public:
  void SetEventObserver(vela::media::StatsEventObserver*) override {}
  void ReportEvent(const vela::media::StatsItem& item) override { items.push_back(item); }
  void CollectStats(vela::media::StatsEventList*, const std::string&, const std::string&) override {}
  void TickSources(const std::string&, const std::string&) override {}
  void StartSources(const std::string&, const std::string&) override {}
  void NotifySources(const std::string&, const std::string&) override {}
  void UpdateSourceState(const std::string&, const std::string&) override {}
  void UpdateModuleSources(const std::string&, const std::string&, vela::media::StatsAttr*) override {}
  void QueryVolume(const std::string&, const std::string&, vela::media::StatsAttr*) override {}
  std::vector<vela::media::StatsItem> items;
};

class RecordingStatistics : public SignalingStatisticsRecorder {
 public:
  void RecordSignalingEvent(int32_t, const SignalingEventRecord& record) override { events.push_back(record); }
  void RecordSignalingConnection(const std::string& uri, int32_t elapse, const std::string& protocol) override {
    connections.push_back(uri + "|" + std::to_string(elapse > 0) + "|" + protocol);
  }
  void RecordSignalingProtocol(const std::string& uri, const std::string& protocol) override {
    protocols.push_back(uri + "|" + protocol);
  }
  std::vector<SignalingEventRecord> events;
  std::vector<std::string> connections, protocols;
};

// Runs every task posted to the thread so far (posted messages run in order).
class Flusher : public rtc::MessageHandler {
 public:
  void OnMessage(rtc::Message*) override { done_.Set(); }
  void Flush(rtc::MessageThread* thread) {
    thread->Post(RTC_FROM_HERE, this);
    ASSERT_TRUE(done_.Wait(webrtc::TimeDelta::Millis(5000)));
  }

 private:
  rtc::Event done_;
};

class TransportPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vela::media::CreateNewMvxConfig();
    options_ = TransportPool::OptionsFromConfig(config_);
    options_.pool.connecting_delay_ms = 40;
    options_.pool.ack_delay_ms = 100;
    options_.pool.ack_timeout_ms = 200;
    options_.pool.print_state_interval_ms = 1000000;
    factory_ = std::make_shared<FakeTransportFactory>();
    factory_->now_ms = [] { return rtc::TimeMillis(); };
    listener_ = std::make_shared<RecordingPoolListener>();
    statistics_ = std::make_shared<RecordingStatistics>();
  }
  void TearDown() override {
    owner_.Run([&] { pool_.reset(); });
  }

  void MakePool() {
    pool_ = owner_.Run([&] {
      auto pool = TransportPool::Create(options_, factory_, nullptr, statistics_, nullptr, config_);
      pool->AddListener(listener_);
      return pool;
    });
  }
  void Flush() { flusher_.Flush(owner_.get()); }
  std::shared_ptr<FakeSignalTransport> T(size_t i) { return factory_->made.at(i); }
  // Brings transport `i` up and lets the pool hear it.
  void Up(size_t i) {
    owner_.Run([&] { T(i)->Up(rtc::TimeMillis() + 1); });
    Flush();
  }
  // Makes transport `i` "available": something sent was acknowledged.
  void MakeAvailable(size_t i) {
    owner_.Run([&] { Acknowledge(i); });
  }
  // The same on the pool's thread.
  void Acknowledge(size_t i) {
    T(i)->info().last_send_ms = rtc::TimeMillis() - 2;
    T(i)->info().last_recv_ack_ms = rtc::TimeMillis() - 1;
  }

  OwnerThread owner_;
  Flusher flusher_;
  std::shared_ptr<MvxConfig> config_;
  TransportPoolOptions options_;
  std::shared_ptr<FakeTransportFactory> factory_;
  std::shared_ptr<RecordingPoolListener> listener_;
  std::shared_ptr<RecordingStatistics> statistics_;
  std::shared_ptr<TransportPool> pool_;
};

TEST_F(TransportPoolTest, ConnectCreatesOneTransportPerUriAndAnnouncesIt) {
  MakePool();
  MessageBox events;
  pool_->RegistReceivedEvent("participant", events.Callback());
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443", "https://a.example.com:443"},
                 NetInterfaceInfo());
  ASSERT_EQ(factory_->made.size(), 3u);  // the repeated uri is connected again
  owner_.Run([&] {
    EXPECT_EQ(pool_->uris(), (std::vector<std::string>{"https://a.example.com:443", "https://b.example.com:443"}));
    EXPECT_EQ(pool_->connect_sequence(), 1u);
    EXPECT_EQ(T(0)->info().connect_sequence, 1);
    EXPECT_EQ(T(0)->events.count("participant"), 1u);
    EXPECT_EQ(T(0)->listeners_.size(), 1u);
    EXPECT_EQ(T(0)->info().net_interface.name, "default");
  });
  Up(1);
  EXPECT_EQ(listener_->added(), std::vector<std::string>{"f2@https://b.example.com:443"});
  EXPECT_TRUE(owner_.Run([&] { return pool_->transport_connected(); }));
  // Events registered later reach only transports created later.
  pool_->RegistReceivedEvent("late", events.Callback());
  EXPECT_EQ(owner_.Run([&] { return T(0)->events.count("late"); }), 0u);

  // An empty list creates nothing and keeps the sequence.
  pool_->Connect({}, NetInterfaceInfo());
  EXPECT_EQ(factory_->made.size(), 3u);
  EXPECT_EQ(owner_.Run([&] { return pool_->connect_sequence(); }), 1u);
  EXPECT_FALSE(owner_.Run([&] { return pool_->transport_connected(); }));
}

TEST_F(TransportPoolTest, FailedConnectsMoveRoundRobinOverInterfacesUntilAttemptsRunOut) {
  options_.pool.connecting_delay_ms = 0;
  MakePool();
  NetInterfaceInfo wifi{7, "wlan0", 2, {}};
  NetInterfaceInfo cell{8, "rmnet", kAdapterTypeCellular, {}};
  pool_->AddNetInterfaceInfo(wifi);
  pool_->AddNetInterfaceInfo(cell);
  pool_->AddNetInterfaceInfo(wifi);  // same handle: ignored
  EXPECT_EQ(owner_.Run([&] { return pool_->net_interface_count(); }), 3u);
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  pool_->Connect({"https://a.example.com:443"}, wifi);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(factory_->made.size(), i + 1);
    owner_.Run([&] { T(i)->Fail(); });
    Flush();
  }
  EXPECT_EQ(factory_->made.size(), 3u);
  owner_.Run([&] {
    EXPECT_EQ(T(0)->info().net_interface.name, "wlan0");    // the interface given to Connect
    EXPECT_EQ(T(1)->info().net_interface.name, "default");  // then the round robin
    EXPECT_EQ(T(2)->info().net_interface.name, "wlan0");
    EXPECT_TRUE(pool_->transports().empty());
  });
  EXPECT_TRUE(sink.Contains("attempt connect count is 0, cannot connect uri:https://a.example.com:443"));

  // An empty uri (none known yet for the round robin) creates nothing.
  pool_->Connect({""}, wifi);
  EXPECT_EQ(factory_->made.size(), 3u);
  EXPECT_TRUE(sink.Contains("uri is empty, called from:Connect"));
  EXPECT_EQ(owner_.Run([&] { return pool_->NextUri(); }), "https://a.example.com:443");

  // An interface that is gone stops the connect.
  pool_->RemoveNetInterfaceInfo(7);
  pool_->Connect({"https://b.example.com:443"}, wifi);
  EXPECT_EQ(factory_->made.size(), 3u);
  EXPECT_TRUE(sink.Contains("connect failed, network handle is not exist, handle:7, name:wlan0"));
}

TEST_F(TransportPoolTest, ConnectingLimitDefersAndRetriesUntilATransportIsAvailable) {
  options_.pool.max_connecting_transport_count = 1;
  MakePool();
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443"}, NetInterfaceInfo());
  EXPECT_EQ(factory_->made.size(), 1u);  // b waits for the limit
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Flush();
  EXPECT_EQ(factory_->made.size(), 1u);  // still at the limit: still waiting
  // Up and acknowledged in one task of the pool's thread: a transport up
  // but not yet acknowledged is not available, and b, retried every 40 ms,
  // would rightly connect in between.
  owner_.Run([&] {
    Acknowledge(0);
    T(0)->Up(rtc::TimeMillis() + 1);
  });
  Flush();
  EXPECT_TRUE(test::WaitUntil([&] { return sink.Contains("No need to connect uri: https://b.example.com:443"); }, 2000));
  EXPECT_EQ(factory_->made.size(), 1u);
}

TEST_F(TransportPoolTest, ATransportOfAnOlderSequenceThatConnectsLateIsDisconnected) {
  MakePool();
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  pool_->Connect({"https://b.example.com:443"}, NetInterfaceInfo());
  EXPECT_EQ(owner_.Run([&] { return pool_->connect_sequence(); }), 2u);
  Up(0);
  Flush();
  EXPECT_TRUE(listener_->added().empty());
  EXPECT_EQ(owner_.Run([&] { return T(0)->disconnect_calls; }), 1);
  EXPECT_TRUE(owner_.Run([&] { return pool_->IsOldTransport("f1"); }));
  EXPECT_FALSE(owner_.Run([&] { return pool_->IsOldTransport("f2"); }));
  EXPECT_TRUE(owner_.Run([&] { return pool_->IsOldTransport("nope"); }));
}

TEST_F(TransportPoolTest, Ipv6UrisFollowTheInterfaceKinds) {
  MakePool();
  const std::string v6 = "https://[2001:db8::1]:443";
  pool_->Connect({v6}, NetInterfaceInfo());
  EXPECT_EQ(factory_->made.size(), 0u);  // "signalIPv6" off: not allowed at start
  EXPECT_FALSE(owner_.Run([&] { return pool_->ipv6_allowed(); }));
  pool_->AddNetInterfaceInfo({3, "rmnet", kAdapterTypeCellular, {}});
  EXPECT_FALSE(owner_.Run([&] { return pool_->ipv6_allowed(); }));  // adding never allows
  pool_->AddNetInterfaceInfo({4, "wlan0", 2, {}});
  pool_->RemoveNetInterfaceInfo(4);  // only cellular and "any" remain
  EXPECT_TRUE(owner_.Run([&] { return pool_->ipv6_allowed(); }));
  pool_->Connect({v6}, NetInterfaceInfo());
  EXPECT_EQ(factory_->made.size(), 1u);
  pool_->AddNetInterfaceInfo({5, "eth0", 1, {}});
  EXPECT_FALSE(owner_.Run([&] { return pool_->ipv6_allowed(); }));
}

TEST_F(TransportPoolTest, ConnectionStatisticsOnTransportUp) {
  MakePool();
  auto registry = std::make_shared<RecordingRegistry>();
  pool_->SetStatisticsRegistry(registry);
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  Up(0);
  ASSERT_EQ(registry->items.size(), 1u);
  const auto& item = registry->items[0];
  EXPECT_EQ(item.module, "signal_connection");
  EXPECT_EQ(item.type, 1);
  EXPECT_EQ(item.code, 21108);
  EXPECT_EQ(item.name, "signal_connection_state");
  EXPECT_NE(item.extra.find(R"("uri":"https://a.example.com:443")"), std::string::npos) << item.extra;
  EXPECT_NE(item.extra.find(R"("connected":true)"), std::string::npos) << item.extra;
  EXPECT_NE(item.extra.find(R"("protocol":"socketio")"), std::string::npos) << item.extra;
  EXPECT_EQ(item.extra.find('\n'), std::string::npos);
  EXPECT_EQ(statistics_->connections, std::vector<std::string>{"https://a.example.com:443|1|socketio"});
}

TEST_F(TransportPoolTest, SendGoesToAnAvailableTransportAndTheAckComesBackOnThePoolThread) {
  MakePool();
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  Up(0);
  MessageBox acks;
  // Bound to the new transport (as a login is), although nothing was acknowledged yet.
  pool_->Send(SignalMessage{"t1", "login", {Str("x")}}, acks.Callback(owner_.get()), "f1");
  Flush();
  ASSERT_EQ(owner_.Run([&] { return T(0)->sent.size(); }), 1u);
  owner_.Run([&] { T(0)->Ack("t1", {Str("ok")}, rtc::TimeMillis() + 1); });
  ASSERT_TRUE(acks.WaitFor(1, 2000));
  EXPECT_FALSE(acks.wrong_thread());
  EXPECT_EQ(acks.at(0).tid, "t1");
  EXPECT_FALSE(acks.at(0).local);  // the server's answer
  ASSERT_EQ(statistics_->events.size(), 1u);
  EXPECT_EQ(statistics_->events[0].event, "login");
  EXPECT_EQ(statistics_->events[0].ack, R"(["ok"])");
  // Now available for unbound messages.
  pool_->Send(SignalMessage{"t2", "text", {}}, acks.Callback(), "");
  Flush();
  EXPECT_EQ(owner_.Run([&] { return T(0)->sent.size(); }), 2u);
}

TEST_F(TransportPoolTest, BoundToAnUnknownTransportAnswersTransportNotFound) {
  MakePool();
  MessageBox acks;
  pool_->Send(SignalMessage{"t1", "login", {}}, acks.Callback(), "missing");
  ASSERT_TRUE(acks.WaitFor(1, 2000));
  EXPECT_EQ(RenderArgs("login", acks.at(0).args, true), R"(["error", "transport not found"])");
  EXPECT_EQ(acks.at(0).tid, "t1");
  EXPECT_EQ(acks.at(0).event, "login");
  EXPECT_TRUE(acks.at(0).local);  // never sent: not a server's refusal
}

TEST_F(TransportPoolTest, UnboundMessageWithoutTransportIsLostButOpensOne) {
  MakePool();
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  owner_.Run([&] { T(0)->Fail(); });  // no transport left; retries wait
  Flush();
  const size_t before = factory_->made.size();
  MessageBox acks;
  pool_->Send(SignalMessage{"t1", "text", {}}, acks.Callback(), "");
  Flush();
  EXPECT_EQ(factory_->made.size(), before + 1);  // a transport is being opened
  EXPECT_EQ(owner_.Run([&] { return pool_->send_list_size(); }), 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(acks.size(), 0u);
}

TEST_F(TransportPoolTest, SendListKeepsOrderRefusesDuplicatesAndDrainsWhenATransportIsUp) {
  options_.signal.disable_transport_pool_send_list = false;
  MakePool();
  MessageBox acks;
  pool_->Send(SignalMessage{"c1", "text", {}}, acks.Callback(), "");
  pool_->Send(SignalMessage{"c2", "text", {}}, acks.Callback(), "");
  pool_->Send(SignalMessage{"c1", "text", {}}, acks.Callback(), "");  // duplicate: dropped
  pool_->Send(SignalMessage{"", "note", {}}, acks.Callback(), "");
  pool_->Send(SignalMessage{"", "note", {}}, acks.Callback(), "");
  Flush();
  EXPECT_EQ(owner_.Run([&] { return pool_->send_list_size(); }), 4u);
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  Up(factory_->made.size() - 1);
  auto t = factory_->last();
  EXPECT_EQ(owner_.Run([&] { return t->sent.size(); }), 0u);  // up, but not available yet
  // The first acknowledgement on it makes it available: everything cached leaves, oldest first.
  pool_->Send(SignalMessage{"login", "login", {}}, acks.Callback(), t->GetTransportId());
  Flush();
  owner_.Run([&] { t->Ack("login", {Str("ok")}, rtc::TimeMillis() + 1); });
  Flush();
  Flush();
  owner_.Run([&] {
    ASSERT_EQ(t->sent.size(), 5u);
    EXPECT_EQ(t->sent[1].tid, "c1");
    EXPECT_EQ(t->sent[2].tid, "c2");
    EXPECT_EQ(t->sent[3].event, "note");  // both messages without tid survive
    EXPECT_EQ(t->sent[4].event, "note");
    EXPECT_EQ(pool_->send_list_size(), 0u);
  });
}

struct ChoiceCase {
  const char* name;
  int32_t type;
  int64_t send_ago, ack_ago, notification_ago, connected_ago;  // -1: never
  bool chosen;
};

TEST_F(TransportPoolTest, TransportChoiceTable) {
  const ChoiceCase cases[] = {
      {"all acknowledged", kTransportSocketIO, 500, 400, -1, 1000, true},
      {"acknowledged in the millisecond of the send", kTransportSocketIO, 500, 500, -1, 1000, true},
      {"fresh ack, later send", kTransportSocketIO, 10, 50, -1, 1000, true},
      {"stale ack, later send", kTransportSocketIO, 10, 150, -1, 1000, false},
      {"recent notification", kTransportSocketIO, -1, -1, 100, 1000, true},
      {"socket.io without traffic", kTransportSocketIO, -1, -1, -1, 10, false},
      {"quic connected recently", kTransportQuic, -1, -1, -1, 10, true},
      {"websocket connected long ago", kTransportWebSocket, -1, -1, -1, 20000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner_.Run([&] {
      auto factory = std::make_shared<FakeTransportFactory>(c.type);
      auto pool = TransportPool::Create(options_, factory, nullptr, nullptr, nullptr, config_);
      pool->Connect({"https://c.example.com:443"}, NetInterfaceInfo());
      auto& info = factory->last()->info();
      const int64_t now = rtc::TimeMillis();
      auto at = [now](int64_t ago) { return ago < 0 ? 0 : now - ago; };
      info.status = kConnected;
      info.last_send_ms = at(c.send_ago);
      info.last_recv_ack_ms = at(c.ack_ago);
      info.last_recv_notification_ms = at(c.notification_ago);
      info.connected_ms = at(c.connected_ago);
      EXPECT_EQ(pool->GetAvailableTransport("") != nullptr, c.chosen);
      EXPECT_EQ(pool->HasAvailableTransport(), c.chosen);
      EXPECT_FALSE(pool->HasOtherAvailableTransport(factory->last()->GetTransportId()));
    });
  }
}

TEST_F(TransportPoolTest, LateAcknowledgementOpensOneMoreTransport) {
  MakePool();
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443"}, NetInterfaceInfo());
  Up(0);
  owner_.Run([&] { T(1)->Fail(); });
  Flush();
  MakeAvailable(0);
  const size_t before = factory_->made.size();
  MessageBox acks;
  pool_->Send(SignalMessage{"slow", "text", {}}, acks.Callback(), "");
  Flush();
  ASSERT_EQ(owner_.Run([&] { return T(0)->sent.size(); }), 1u);
  // No acknowledgement within ack_delay_ms: the watch opens another transport.
  EXPECT_TRUE(test::WaitUntil([&] { return owner_.Run([&] { return factory_->made.size(); }) > before; }, 2000));

  // An acknowledged message opens nothing.
  const size_t after = factory_->made.size();
  pool_->Send(SignalMessage{"fast", "text", {}}, acks.Callback(), "f1");
  Flush();
  owner_.Run([&] { T(0)->Ack("fast", {Str("ok")}, rtc::TimeMillis() + 1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Flush();
  EXPECT_LE(owner_.Run([&] { return factory_->made.size(); }), after + 1);  // at most the pending "slow" watch
}

TEST_F(TransportPoolTest, DisconnectRemovesTheTransportAndTellsTheListeners) {
  MakePool();
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  Up(0);
  owner_.Run([&] { T(0)->Down(); });
  Flush();
  EXPECT_EQ(listener_->removed(), std::vector<std::string>{"f1:disconnected"});
  EXPECT_TRUE(owner_.Run([&] { return pool_->transports().empty(); }));
  // "reconnecting" changes nothing; an unknown id is only logged.
  pool_->OnDisconnected("f1", "reconnecting", "");
  pool_->OnDisconnected("zz", "disconnect", "");
  Flush();
  EXPECT_EQ(listener_->removed().size(), 1u);
}

TEST_F(TransportPoolTest, MigrationCommitAndRollback) {
  MakePool();
  pool_->Connect({"https://old.example.com:443"}, NetInterfaceInfo());
  Up(0);
  // Room left under the doubled limits: the old transport stays.
  pool_->Migrate({"https://new.example.com:443"}, NetInterfaceInfo());
  ASSERT_EQ(factory_->made.size(), 2u);
  owner_.Run([&] {
    EXPECT_EQ(pool_->connect_sequence(), 2u);
    EXPECT_EQ(T(1)->info().connect_sequence, 2);
    EXPECT_EQ(pool_->uris(), std::vector<std::string>{"https://old.example.com:443"});
    EXPECT_EQ(pool_->migrate_uris(), std::vector<std::string>{"https://new.example.com:443"});
    pool_->NotifyMigrateComplete(true, "f2");
    EXPECT_EQ(T(0)->disconnect_calls, 1);  // older sequence
    EXPECT_EQ(T(1)->disconnect_calls, 0);
    EXPECT_EQ(pool_->uris(), std::vector<std::string>{"https://new.example.com:443"});
    EXPECT_TRUE(pool_->migrate_uris().empty());
  });

  // Rollback: the migration's transports go and the sequence returns, but a
  // rolled-back number is never handed out again.
  pool_->Migrate({"https://third.example.com:443"}, NetInterfaceInfo());
  ASSERT_EQ(factory_->made.size(), 3u);
  owner_.Run([&] {
    EXPECT_EQ(pool_->connect_sequence(), 3u);
    pool_->NotifyMigrateComplete(false, "");
    EXPECT_EQ(T(2)->disconnect_calls, 1);
    EXPECT_EQ(T(1)->disconnect_calls, 0);
    EXPECT_EQ(pool_->connect_sequence(), 2u);
    EXPECT_EQ(pool_->uris(), std::vector<std::string>{"https://new.example.com:443"});
  });
  pool_->Connect({"https://new.example.com:443"}, NetInterfaceInfo());
  EXPECT_EQ(owner_.Run([&] { return pool_->connect_sequence(); }), 4u);
}

TEST_F(TransportPoolTest, MigrationWithoutRoomCancelsEveryTransport) {
  options_.pool.max_connecting_transport_count = 2;  // doubled while migrating: 4
  MakePool();
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443"}, NetInterfaceInfo());
  owner_.Run([&] {
    T(0)->info().status = kConnected;
    T(1)->info().status = kConnected;
  });
  pool_->Connect({"https://c.example.com:443", "https://d.example.com:443"}, NetInterfaceInfo());
  ASSERT_EQ(factory_->made.size(), 4u);
  owner_.Run([&] {
    for (size_t i = 0; i < 4; ++i) T(i)->info().status = kConnecting;
  });
  pool_->Migrate({"https://new.example.com:443"}, NetInterfaceInfo());
  owner_.Run([&] {
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_TRUE(T(i)->disabled);
      EXPECT_EQ(T(i)->stop_calls, 1);
    }
    ASSERT_EQ(pool_->transports().size(), 1u);  // only the migration's transport
    EXPECT_EQ(pool_->transports()[0], T(4));
  });
  EXPECT_EQ(listener_->removed(), (std::vector<std::string>{"f1:cancelled", "f2:cancelled", "f3:cancelled",
                                                          "f4:cancelled"}));
}

TEST_F(TransportPoolTest, CleanUpKeepsOneIdleTransportWithoutTheLinkClient) {
  options_.pool.idle_transport_lifetime_ms = 50;
  MakePool();
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443", "https://c.example.com:443"},
                 NetInterfaceInfo());
  Up(0);
  Up(1);
  owner_.Run([&] {
    const int64_t now = rtc::TimeMillis();
    for (size_t i = 0; i < 2; ++i) {
      T(i)->info().last_send_ms = now - 100;  // idle, acknowledged
      T(i)->info().last_recv_ack_ms = now - 99;
    }
    // Every connected transport is idle: the last one survives.
    EXPECT_EQ(pool_->CleanConnectedTransports(), 1u);
    EXPECT_EQ(T(0)->disconnect_calls, 1);
    EXPECT_EQ(T(1)->disconnect_calls, 0);
    // A connected transport that never sent anything is never cleaned, and
    // then not every connected transport is idle: no survivor rule.
    T(0)->info().status = kConnected;
    T(2)->info().status = kConnected;
    T(2)->info().last_send_ms = 0;
    EXPECT_EQ(pool_->CleanConnectedTransports(), 2u);
    EXPECT_EQ(T(1)->disconnect_calls, 1);
    EXPECT_EQ(T(2)->disconnect_calls, 0);
    // Acknowledgement overdue.
    T(1)->info().status = kConnected;
    T(1)->info().last_send_ms = now - 300;
    T(1)->info().last_recv_ack_ms = now - 400;
    T(0)->info().status = kDisconnected;
    pool_->CleanConnectedTransports();
    EXPECT_EQ(T(1)->disconnect_calls, 2);
  });
}

// The acknowledgement time-out of the clean-up pass closes a transport only
// for a send still unanswered after `ack_timeout_ms`; an acknowledgement
// stamped in the same millisecond as the send answers it (a near server),
// as it does for the transport choice.
TEST_F(TransportPoolTest, CleanUpClosesOnlyTransportsWithAnOverdueAcknowledgement) {
  options_.signal.prune_connection = false;
  MakePool();
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  Up(0);
  const struct {
    const char* name;
    int64_t send_ago, ack_ago;  // -1: never acknowledged
    bool closed;
  } cases[] = {
      {"answered in the same millisecond", 300, 300, false},
      {"answered later", 300, 250, false},
      {"sent after the last acknowledgement", 300, 400, true},
      {"never acknowledged", 300, -1, true},
      {"unanswered within the time-out", 100, 150, false},
  };
  owner_.Run([&] {
    for (const auto& c : cases) {
      const int64_t now = rtc::TimeMillis();
      T(0)->info().status = kConnected;
      T(0)->info().last_send_ms = now - c.send_ago;
      T(0)->info().last_recv_ack_ms = c.ack_ago < 0 ? 0 : now - c.ack_ago;
      const int before = T(0)->disconnect_calls;
      EXPECT_EQ(pool_->CleanConnectedTransports(), c.closed ? 1u : 0u) << c.name;
      EXPECT_EQ(T(0)->disconnect_calls - before, c.closed ? 1 : 0) << c.name;
    }
  });
}

TEST_F(TransportPoolTest, MaySpawnTransportLimits) {
  options_.pool.max_available_transport_count = 4;
  options_.pool.max_connecting_transport_count = 4;
  options_.signal.create_transport_if_no_available = false;
  MakePool();
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443", "https://c.example.com:443",
                  "https://d.example.com:443"},
                 NetInterfaceInfo());
  owner_.Run([&] {
    T(0)->info().status = kConnected;
    T(1)->info().status = kConnecting;
    T(2)->info().status = kConnecting;
    T(3)->info().status = kReconnecting;
    EXPECT_TRUE(pool_->MaySpawnTransport(false));  // 3 being connected < 4
    T(0)->info().status = kConnecting;
    EXPECT_FALSE(pool_->MaySpawnTransport(false));  // 4 being connected
    EXPECT_TRUE(pool_->MaySpawnTransport(true));    // doubled while migrating
  });
}

TEST_F(TransportPoolTest, DestructionRunsOnThePoolThreadAndUninstallsTheBinder) {
  MakePool();
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  auto binder_installed = owner_.Run([&] {
    return owner_.get()->socketserver()->network_binder() == pool_->network_binder();
  });
  EXPECT_TRUE(binder_installed);
  auto t = T(0);
  // The last reference goes on this (test) thread.
  pool_.reset();
  EXPECT_EQ(owner_.Run([&] { return t->stop_calls; }), 1);
  EXPECT_TRUE(owner_.Run([&] { return t->disabled; }));
  EXPECT_EQ(owner_.Run([&] { return owner_.get()->socketserver()->network_binder(); }), nullptr);
}

// "enable_bind_network" gives the pool a relay listening on a loopback port
// for as long as the pool lives; without it the pool listens nowhere.
TEST_F(TransportPoolTest, ProxyListenServerLivesWithThePoolUnderBindNetwork) {
  const auto takes_connection = [](const rtc::SocketAddress& at) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage address;
    const socklen_t length = vela::testing::LoopbackAddress(false, static_cast<uint16_t>(at.port()), &address);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    close(fd);
    return ok;
  };
  for (const bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "enable_bind_network on" : "enable_bind_network off");
    options_.signal.enable_bind_network = bind;
    MakePool();
    const auto [has_server, listen] = owner_.Run([&] {
      ProxyListenServer* server = pool_->proxy_listen_server();
      return std::make_pair(server != nullptr, server ? server->ListenAddress() : rtc::SocketAddress());
    });
    EXPECT_EQ(has_server, bind);
    if (bind) {
      ASSERT_FALSE(listen.IsNil());
      EXPECT_EQ(listen.ipaddr().ToString(), "127.0.0.1");
      EXPECT_TRUE(takes_connection(listen));
    }
    pool_.reset();  // the last reference, from this thread
    if (bind) {
      EXPECT_FALSE(takes_connection(listen)) << "still listening after the pool went";
    }
  }
}

TEST_F(TransportPoolTest, StatePassLogsAndStopsWithThePool) {
  options_.pool.print_state_interval_ms = 20;
  MakePool();
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kInfo);
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  Up(0);
  ASSERT_TRUE(sink.WaitFor("stats(connected) transport id=f1: ", 2000));
  EXPECT_TRUE(sink.Contains("connected=-1") || sink.Contains(", connected="));
  owner_.Run([&] { pool_.reset(); });
  sink.Reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_FALSE(sink.Contains("stats("));
}

TEST_F(TransportPoolTest, DirectAcksQueriesAndPassThroughOperations) {
  MakePool();
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443"}, NetInterfaceInfo());
  Up(0);
  Up(1);
  MakeAvailable(0);
  // SendWithDirectAck: the handler runs inside the acknowledgement's own
  // call when that happens on the pool thread.
  bool inline_ack = false;
  pool_->SendWithDirectAck(SignalMessage{"d1", "text", {}}, [&](const SignalMessage&) { inline_ack = true; }, "f1");
  Flush();
  owner_.Run([&] {
    T(0)->Ack("d1", {Str("ok")}, rtc::TimeMillis());
    EXPECT_TRUE(inline_ack);
  });
  owner_.Run([&] {
    EXPECT_EQ(pool_->SendWithoutAck(SignalMessage{"", "note", {}}, ""), 0);
    EXPECT_EQ(T(0)->sent_without_ack.size(), 1u);
    EXPECT_EQ(pool_->SendWithoutAck(SignalMessage{"", "note", {}}, "nope"), -1);
    pool_->ClearCachedMessageForTransaction("", "tx");
    pool_->ClearCachedMessageForTransaction("f2", "ty");
    EXPECT_EQ(T(0)->cleared, std::vector<std::string>{"tx"});
    EXPECT_EQ(T(1)->cleared, (std::vector<std::string>{"tx", "ty"}));
    EXPECT_TRUE(pool_->HasOtherAvailableTransport("f2"));
    EXPECT_FALSE(pool_->HasOtherAvailableTransport("f1"));
  });
  EXPECT_GT(pool_->LastSendTime(), 0);
  const int64_t received = pool_->LastReceivedTime();
  EXPECT_GT(received, 0);
  pool_->DisableEventCallback();
  EXPECT_TRUE(owner_.Run([&] { return T(0)->disabled && T(1)->disabled; }));
  owner_.Run([&] {
    // The token option goes only to link transports created later.
    pool_->SetTransportOption("TOKEN");
    EXPECT_TRUE(T(0)->transport_option.empty());
    pool_->NotifyTransportReady("f1");
    EXPECT_EQ(T(0)->ready_calls, 1);
  });
}

// What a transport heard stays heard after it closed, also when nobody asked
// for the last received time in between; a relogin answer counts only once
// the relogin is known to be accepted (NotifyTransportReady).
TEST_F(TransportPoolTest, ReceiveTimeOutlivesTheTransportThatHeardIt) {
  MakePool();
  pool_->Connect({"https://a.example.com:443", "https://b.example.com:443"}, NetInterfaceInfo());
  Up(0);
  Up(1);
  pool_->SendWithDirectAck(SignalMessage{"r1", "relogin", {}}, nullptr, "f1");
  Flush();
  owner_.Run([&] {
    ASSERT_TRUE(T(0)->Ack("r1", {Str("error"), Str("invalid reconnection ticket")}, rtc::TimeMillis()));
    T(0)->Down("gone");
  });
  Flush();
  EXPECT_EQ(pool_->LastReceivedTime(), 0);

  const int64_t before = rtc::TimeMillis();
  pool_->SendWithDirectAck(SignalMessage{"t1", "text", {}}, nullptr, "f2");
  Flush();
  owner_.Run([&] {
    ASSERT_TRUE(T(1)->Ack("t1", {Str("ok")}, rtc::TimeMillis()));
    T(1)->Down("gone");
  });
  Flush();
  EXPECT_GE(pool_->LastReceivedTime(), before);

  const int64_t ready_at = rtc::TimeMillis() + 5;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  owner_.Run([&] { pool_->NotifyTransportReady("f2"); });
  EXPECT_GE(pool_->LastReceivedTime(), ready_at);
}

TEST_F(TransportPoolTest, LongSilenceMakesNoTransportAvailable) {
  options_.signal.max_heartbeat_timeout_time_ms = 50;
  MakePool();
  pool_->Connect({"https://a.example.com:443"}, NetInterfaceInfo());
  Up(0);
  owner_.Run([&] { T(0)->info().last_recv_notification_ms = rtc::TimeMillis(); });
  EXPECT_GT(pool_->LastReceivedTime(), 0);
  EXPECT_TRUE(owner_.Run([&] { return pool_->HasAvailableTransport(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(80));
  EXPECT_FALSE(owner_.Run([&] { return pool_->HasAvailableTransport(); }));
}

// Link transports (over a scripted link client).
class LinkPoolTest : public TransportPoolTest {
 protected:
  void SetUp() override {
    TransportPoolTest::SetUp();
    config_->WithLock([](MvxConfig& c) {
      c.link_client_config_.enable = true;
      c.link_client_config_.enable_quic = true;
    });
    link_ = std::make_shared<test::FakeLinkClient>();
    link_->auto_connect = true;
  }
  void MakeLinkPool() {
    MakePool();
    owner_.Run([&] { pool_->SetLinkClient(link_); });
    pool_->Connect({"https://a.example.com:10768"}, NetInterfaceInfo());
    ASSERT_TRUE(test::WaitUntil([&] { return listener_->added().size() == 1; }, 5000));
    EXPECT_EQ(listener_->added()[0], "quic-1@https://a.example.com:10768");
  }
  // One request on the link transport, answered at once.
  void SendAnswered(const std::string& tid) {
    link_->last_channel()->auto_responder = [](const test::FakeSignalChannel::Request&) {
      return std::string("\x8a\x02\x00", 3);
    };
    MessageBox acks;
    pool_->Send(SignalMessage{tid, "logout", {}}, acks.Callback(owner_.get()), "");
    ASSERT_TRUE(acks.WaitFor(1, 2000));
    Flush();
  }
  // The status of transport `id`, kDisconnected once the pool dropped it
  // (a replacement may take its place at once).
  int32_t LinkStatus(const std::string& id) {
    return owner_.Run([&] {
      for (const auto& t : pool_->transports())
        if (t->GetTransportId() == id) return t->GetTransportInfo().status;
      return int32_t{kDisconnected};
    });
  }
  std::shared_ptr<test::FakeLinkClient> link_;
};

// The only link transport may be idle for longer than its lifetime while
// its connection carries the bound data sync: the data sync is in use
// whatever the signalling does, and closing the transport would end it.
// Once the data sync is gone from the connection, the idle rule applies.
TEST_F(LinkPoolTest, AnIdleTransportCarryingTheDataSyncIsNotPruned) {
  options_.signal.prune_connection = true;
  options_.pool.idle_transport_lifetime_ms = 150;
  MakeLinkPool();
  ASSERT_NO_FATAL_FAILURE(SendAnswered("p1"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const struct {
    bool carries_data_sync;
    size_t closed;
  } cases[] = {{true, 0}, {true, 0}, {false, 1}};
  for (const auto& c : cases) {
    link_->last_channel()->carries_data_sync = c.carries_data_sync;
    EXPECT_EQ(owner_.Run([&] { return pool_->CleanConnectedTransports(); }), c.closed) << c.carries_data_sync;
    // A closed one is disconnecting, or already down.
    EXPECT_EQ(LinkStatus("quic-1") == kConnected, c.closed == 0) << c.carries_data_sync;
  }
}

// An answer to the link's own keepalive shows the server is there: it keeps
// the pool's silence rule from declaring the transports unavailable and is
// what the liveness checks read (LastAliveTime), while the received time of
// signalling traffic stays as it was.
TEST_F(LinkPoolTest, KeepaliveAnswersKeepAQuietLinkAlive) {
  options_.signal.max_heartbeat_timeout_time_ms = 400;
  MakeLinkPool();
  // Before anything was received a keepalive does not start the measure.
  link_->last_channel()->SimulateKeepaliveAnswer();
  Flush();
  EXPECT_EQ(pool_->LastAliveTime(), 0);
  ASSERT_NO_FATAL_FAILURE(SendAnswered("k1"));
  const int64_t received = pool_->LastReceivedTime();
  ASSERT_GT(received, 0);
  EXPECT_EQ(pool_->LastAliveTime(), received);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  link_->last_channel()->SimulateKeepaliveAnswer();
  ASSERT_TRUE(test::WaitUntil([&] { return pool_->LastAliveTime() >= received + 300; }, 2000));
  const int64_t alive = pool_->LastAliveTime();
  EXPECT_EQ(pool_->LastReceivedTime(), received);
  // Past the limit counted from the last signalling, within it counted from
  // the keepalive.
  while (rtc::TimeMillis() <= received + 400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(owner_.Run([&] { return pool_->HasAvailableTransport(); }));
  while (rtc::TimeMillis() <= alive + 400) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(owner_.Run([&] { return pool_->HasAvailableTransport(); }));
}

// Link client with a reliable channel and no transactions: the pool itself
// answers requests that would otherwise wait forever.
class ReliablePoolTest : public LinkPoolTest {
 protected:
  void SetUp() override {
    LinkPoolTest::SetUp();
    config_->WithLock([](MvxConfig& c) {
      c.link_client_config_.enable_reliable = true;
      c.link_client_config_.no_transaction_over_reliable = true;
    });
  }
};

TEST_F(ReliablePoolTest, RequestsOnABrokenReliableChannelAreAnswered) {
  MakeLinkPool();
  EXPECT_TRUE(owner_.Run([&] { return pool_->reliable_mode(); }));
  MessageBox acks;
  pool_->Send(SignalMessage{"r1", "logout", {}}, acks.Callback(owner_.get()), "");
  ASSERT_TRUE(test::WaitUntil([&] { return link_->last_channel()->requests().size() == 1; }, 2000));
  link_->last_channel()->SimulateDisconnect(mvx::kLinkReliableBroken);
  ASSERT_TRUE(acks.WaitFor(1, 2000));
  EXPECT_FALSE(acks.wrong_thread());
  EXPECT_EQ(RenderArgs("logout", acks.at(0).args, true), R"(["error", "reliable broken"])");
  EXPECT_TRUE(acks.at(0).local);
  Flush();
  EXPECT_TRUE(owner_.Run([&] { return pool_->reliable_broken(); }));
  EXPECT_EQ(owner_.Run([&] { return pool_->GetDisconnectReason("quic-1"); }), "reliable broken");
  EXPECT_EQ(listener_->removed(), std::vector<std::string>{"quic-1:disconnected"});

  // A message bound to the lost transport gets the recorded reason.
  pool_->Send(SignalMessage{"r2", "logout", {}}, acks.Callback(), "quic-1");
  ASSERT_TRUE(acks.WaitFor(2, 2000));
  EXPECT_EQ(RenderArgs("logout", acks.at(1).args, true), R"(["error", "reliable broken"])");
  EXPECT_TRUE(acks.at(1).local);

  // A relogin on the replacement recovers.
  ASSERT_TRUE(test::WaitUntil([&] { return listener_->added().size() == 2; }, 5000));
  owner_.Run([&] { pool_->NotifyTransportReady("quic-2"); });
  Flush();
  Flush();
  EXPECT_EQ(listener_->recovered(), std::vector<std::string>{"quic-2"});
  EXPECT_FALSE(owner_.Run([&] { return pool_->reliable_broken(); }));
}

TEST_F(ReliablePoolTest, UnansweredRequestsExpire) {
  options_.signal.client_transaction_options.life_time = 100;
  MakeLinkPool();
  MessageBox acks;
  pool_->Send(SignalMessage{"r1", "logout", {}}, acks.Callback(), "");
  ASSERT_TRUE(acks.WaitFor(1, 3000));
  EXPECT_EQ(RenderArgs("logout", acks.at(0).args, true), R"(["error", "timeout"])");
  // Sent and never answered, as a transaction's expiry: not a delivery failure.
  EXPECT_FALSE(acks.at(0).local);
  // The late response is not delivered a second time.
  link_->last_channel()->Respond(std::string("\x8a\x02\x00", 3));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Flush();
  EXPECT_EQ(acks.size(), 1u);
}

}  // namespace
}  // namespace zuv::signal
