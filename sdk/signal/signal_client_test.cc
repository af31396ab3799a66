#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/signal/client_test_util.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/fake_link_client.h"
#include "sdk/signal/signal_ack.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/signal_client_util.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transaction_manager.h"
#include "sdk/signal/transport_pool.h"
#include "sdk/signal/transport_pool_port.h"

namespace zuv::signal {
namespace {

using conference::SioText;
using test::B64;
using test::Int;
using test::Obj;
using test::Outcome;
using test::SentData;
using test::Str;

// Records every notification as "Name(detail)".
class RecordingObserver : public conference::ConferenceSocketSignalingChannelObserver {
 public:
  void OnUserJoined(sio::message::ptr) override { calls.push_back("UserJoined"); }
  void OnUserLeft(sio::message::ptr) override { calls.push_back("UserLeft"); }
  void OnStreamAdded(sio::message::ptr) override { calls.push_back("StreamAdded"); }
  void OnStreamRemoved(sio::message::ptr) override { calls.push_back("StreamRemoved"); }
  void OnStreamUpdated(sio::message::ptr) override { calls.push_back("StreamUpdated"); }
  void OnSync(sio::message::ptr) override { calls.push_back("Sync"); }
  void OnServerDisconnected(const std::string& reason) override { calls.push_back("Disconnected(" + reason + ")"); }
  void OnCustomMessage(const std::string& from, const std::string& message, const std::string& to) override {
    calls.push_back("Custom(" + from + "," + message + "," + to + ")");
  }
  void OnSignalingMessage(sio::message::ptr) override { calls.push_back("Progress"); }
  void OnStreamError(sio::message::ptr) override { calls.push_back("StreamError"); }
  void OnPropertiesUpdated(const std::string& target, sio::message::ptr) override {
    calls.push_back("PropertiesUpdated(" + target + ")");
  }
  void OnPropertiesRemoved(const std::string& target, sio::message::ptr) override {
    calls.push_back("PropertiesRemoved(" + target + ")");
  }
  void OnServerFailover(sio::message::ptr) override { calls.push_back("Failover"); }
  void OnGroupChange(sio::message::ptr) override { calls.push_back("GroupChange"); }
  void OnGroupListChange(sio::message::ptr) override { calls.push_back("GroupListChange"); }
  void OnServerFailoverSummary(sio::message::ptr) override { calls.push_back("FailoverSummary"); }
  void OnSignalHeartbeatTimeout() override { calls.push_back("HeartbeatTimeout"); }
  void OnSignalHeartbeatAlive() override { calls.push_back("HeartbeatAlive"); }
  void OnServerDeletedChannel(const std::string& id) override { calls.push_back("Deleted(" + id + ")"); }
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& hosts) override {
    std::string joined;
    for (auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    calls.push_back("Migration(" + reason + ":" + joined + ")");
  }
  void OnNetworkState(sio::message::ptr) override { calls.push_back("NetworkState"); }
  void OnSignalStateEvent(const std::string& s) override { calls.push_back("State(" + s + ")"); }

  std::vector<std::string> calls;
};

const std::string kClientToken = B64(R"({"tokenId":"t1","host":"h1.example:443","alternateHosts":["h2.example:443"]})");

class SignalClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<test::ManualRuntime>();
    config_ = vela::media::CreateNewMvxConfig();
    Make();
  }
  void Make() {
    client_ = SignalClient::Create(
        [this](const PoolRequest& request) {
          request_ = request;
          pool_ = std::make_shared<test::FakePool>(runtime_);
          return pool_;
        },
        config_, runtime_);
    observer_ = std::make_shared<RecordingObserver>();
    client_->AddObserver(observer_);
  }
  void Run(int64_t ms = 0) { runtime_->RunFor(ms); }
  void JoinOk(const std::string& token = kClientToken) {
    ASSERT_EQ(client_->Join(token, join_.OkMessage(), join_.Fail()), 0);
    pool_->AddTransport("1");
    pool_->Ack(pool_->IndexOfLast("login"),
               {Str("ok"), Obj({{"id", Str("p1")}, {"reconnectionTicket", Str(B64("{}"))}})});
    Run();
    ASSERT_EQ(join_.successes, 1);
  }
  void Push(const std::string& event, sio::message::ptr payload, const std::string& tid = "") {
    std::vector<sio::message::ptr> args;
    if (payload) args.push_back(payload);
    pool_->Push(event, args, tid);
    Run();
  }
  void EnableMigration() {
    config_->UpdateGrayConfig("support_signaling_migration", true);
  }

  std::shared_ptr<test::ManualRuntime> runtime_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<SignalClient> client_;
  std::shared_ptr<test::FakePool> pool_;
  std::shared_ptr<RecordingObserver> observer_;
  PoolRequest request_;
  Outcome join_;
};

TEST_F(SignalClientTest, RequestsOutsideAConference) {
  struct Case {
    const char* name;
    std::function<int(Outcome&)> call;
    int32_t code;
  } cases[] = {
      {"JoinGroup", [&](Outcome& o) { return client_->JoinGroup("g", "", 0, 0, o.OkMessage(), o.Fail()); }, 3012},
      {"ObserveAllGroups", [&](Outcome& o) { return client_->ObserveAllGroups(o.OkMessage(), o.Fail()); }, 3012},
      {"Leave", [&](Outcome& o) { return client_->Leave(o.Ok(), o.Fail()); }, 3012},
      {"StreamControl",
       [&](Outcome& o) { return client_->SendStreamControlMessage("s", "audio", "pause", o.Ok(), o.Fail()); }, 5003},
      {"Send", [&](Outcome& o) { return client_->Send("x", nullptr, o.OkMessage(), o.Fail()); }, 5003},
      {"Custom", [&](Outcome& o) { return client_->SendCustomMessage("m", "", o.Ok(), o.Fail()); }, 5003},
      {"Allocate",
       [&](Outcome& o) {
         return client_->AllocateStreamSession("publish", nullptr, [&o](const std::string&) { ++o.successes; },
                                               o.Fail());
       },
       5003},
      {"Sdp", [&](Outcome& o) { return client_->SendSdp("soac", Obj({{"id", Str("s")}}), o.Ok(), o.Fail()); }, 5003},
      {"Query", [&](Outcome& o) { return client_->QueryParticipantsNetworkState({}, o.OkMessage(), o.Fail()); }, 5003},
  };
  for (auto& c : cases) {
    Outcome o;
    EXPECT_EQ(c.call(o), -1) << c.name;
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.text, "not in conference") << c.name;
  }
  Outcome m;
  EXPECT_EQ(client_->Migrate(kClientToken, m.OkMessage(), m.Fail()), -1);
  EXPECT_EQ(m.code, 3001);
}

TEST_F(SignalClientTest, JoinRefusalsAndPoolShape) {
  for (const std::string& bad : {std::string("%%"), std::string("YWJ"), B64("x"), std::string()}) {
    Outcome o;
    EXPECT_EQ(client_->Join(bad, o.OkMessage(), o.Fail()), -1);
    EXPECT_EQ(o.code, 3005);
    EXPECT_EQ(o.text, "Invalid token.");
  }
  EXPECT_FALSE(pool_);
  ASSERT_EQ(client_->Join(kClientToken, join_.OkMessage(), join_.Fail()), 0);
  EXPECT_FALSE(request_.multi_transport);
  EXPECT_EQ(request_.max_available_transport_count, 1);
  EXPECT_EQ(request_.max_connecting_transport_count, 2);
  EXPECT_EQ(client_->token_id(), "t1");
  EXPECT_EQ(pool_->registered,
            (std::vector<std::string>{"stream", "text", "participant", "progress", "drop", "connection_failed", "sync",
                                      "conference", "serverFailover", "failoverSummary", "networkstate"}));
  Outcome again;
  EXPECT_EQ(client_->Join(kClientToken, again.OkMessage(), again.Fail()), -1);
  EXPECT_EQ(again.code, 3010);
  EXPECT_EQ(again.text, "already joined");
}

// The pool the shipped factory makes takes the configured pool section (the
// idle lifetime among it) for a token whose version has multiple
// transports; for an older one the section's initial values with one
// available transport and the request's connecting count.
TEST(TransportPoolFactoryTest, TheConfiguredPoolSectionGoesWithMultipleTransports) {
  auto config = vela::media::CreateNewMvxConfig();
  config->WithLock([](vela::media::MvxConfig& m) {
    m.signal_transport_pool_config_.idle_transport_lifetime_ms = 3000;
    m.signal_transport_pool_config_.ack_timeout_ms = 7000;
    m.signal_transport_pool_config_.max_available_transport_count = 3;
  });
  auto owner = rtc::MessageThread::CreateWithSocketServer();
  owner->Start();
  const struct {
    bool multi_transport;
    int32_t lifetime, ack_timeout;
    uint16_t available, connecting;
  } cases[] = {{true, 3000, 7000, 3, 16}, {false, 15000, 4000, 1, 2}};
  for (const auto& c : cases) {
    PoolRequest request;
    request.multi_transport = c.multi_transport;
    request.max_available_transport_count = c.multi_transport ? 3 : 1;
    request.max_connecting_transport_count = c.multi_transport ? 16 : 2;
    const auto pool_options = owner->Invoke<vela::media::SignalTransportPoolConfig>(RTC_FROM_HERE, [&] {
      auto port = MakeTransportPoolFactory(config)(request);
      auto* pool = dynamic_cast<TransportPool*>(static_cast<TransportPoolPort*>(port.get())->pool().get());
      return pool ? pool->options().pool : vela::media::SignalTransportPoolConfig{};
    });
    EXPECT_EQ(pool_options.idle_transport_lifetime_ms, c.lifetime) << c.multi_transport;
    EXPECT_EQ(pool_options.ack_timeout_ms, c.ack_timeout) << c.multi_transport;
    EXPECT_EQ(pool_options.max_available_transport_count, c.available) << c.multi_transport;
    EXPECT_EQ(pool_options.max_connecting_transport_count, c.connecting) << c.multi_transport;
  }
  owner->Stop();
}

TEST_F(SignalClientTest, ConnectTimeoutRollsBack) {
  ASSERT_EQ(client_->Join(kClientToken, join_.OkMessage(), join_.Fail()), 0);
  Run(32000);
  EXPECT_EQ(join_.code, 1002);
  EXPECT_FALSE(client_->conference_dialog());
  EXPECT_FALSE(client_->transport_pool());
  EXPECT_TRUE(pool_->events_disabled);
  Outcome again;
  EXPECT_EQ(client_->Join(kClientToken, again.OkMessage(), again.Fail()), 0);
}

TEST_F(SignalClientTest, EndedConferenceRefusesRequestsButNotGroups) {
  JoinOk();
  Outcome leave;
  client_->Leave(leave.Ok(), leave.Fail());
  Outcome o;
  EXPECT_EQ(client_->Send("x", nullptr, o.OkMessage(), o.Fail()), -1);
  EXPECT_EQ(o.code, 3013);
  EXPECT_EQ(o.text, "conference is end");
  Outcome again;
  EXPECT_EQ(client_->Leave(again.Ok(), again.Fail()), -1);
  EXPECT_EQ(again.code, 3013);
  Outcome g;
  EXPECT_EQ(client_->JoinGroup("g", "", 1, 0, g.OkMessage(), g.Fail()), 0);
  EXPECT_EQ(pool_->CountEvent("join-group"), 1u);
}

TEST_F(SignalClientTest, StreamSessionRequests) {
  JoinOk();
  Outcome no_dialog;
  EXPECT_EQ(client_->SendStreamControlMessage("s1", "audio", "pause", no_dialog.Ok(), no_dialog.Fail()), -1);
  EXPECT_EQ(no_dialog.code, 3003);
  EXPECT_EQ(no_dialog.text, "Received unknown message from server - SendStreamControlMessages1");
  Outcome setting;
  client_->SendStreamSettingMessage("s1", "k", "v", setting.Ok(), setting.Fail());
  EXPECT_EQ(setting.text, "Received unknown message from server - SendStreamSettingMessage: s1");

  Outcome candidate;
  EXPECT_EQ(client_->SendCandidate("soac", Obj({{"id", Str("s1")}}), candidate.Ok(), candidate.Fail()), -1);
  EXPECT_EQ(candidate.code, 1001);
  Outcome no_id;
  EXPECT_EQ(client_->SendSdp("soac", Obj({}), no_id.Ok(), no_id.Fail()), -1);
  EXPECT_EQ(no_id.code, 5004);
  Outcome sdp;
  EXPECT_EQ(client_->SendSdp("soac", Obj({{"id", Str("s1")}}), sdp.Ok(), sdp.Fail()), 0);
  EXPECT_TRUE(client_->HasStreamDialog("s1"));
  EXPECT_EQ(client_->SendCandidate("soac", Obj({{"id", Str("s1")}}), candidate.Ok(), candidate.Fail()), 0);
  EXPECT_EQ(pool_->CountEvent("soac"), 2u);

  Outcome dealloc;
  EXPECT_EQ(client_->DeallocateStreamSession("unpublish", "s1", dealloc.Ok(), dealloc.Fail()), 0);
  EXPECT_EQ(SioText(SentData(pool_->Last("unpublish")->message), "id"), "s1");
  EXPECT_TRUE(client_->HasStreamDialog("s1"));
  pool_->Ack(pool_->IndexOfLast("unpublish"), {Str("ok")});
  Run();
  EXPECT_EQ(dealloc.successes, 1);
  EXPECT_FALSE(client_->HasStreamDialog("s1"));
}

TEST_F(SignalClientTest, OwnRequestMessages) {
  JoinOk();
  Outcome custom;
  client_->SendCustomMessage("hi", "", custom.Ok(), custom.Fail());
  auto data = SentData(pool_->Last("text")->message);
  EXPECT_EQ(SioText(data, "to"), "all");
  EXPECT_EQ(SioText(data, "message"), "hi");
  Outcome query;
  client_->GetParticipantsAndStreams({}, query.OkMessage(), query.Fail());
  EXPECT_EQ(conference::SioMember(SentData(pool_->Last("get-participants-and-streams")->message), "ids")
                ->get_vector()
                .size(),
            0u);
  Outcome props;
  client_->SendParticipantPropertiesMessage("set-participant-properties", "{}", props.Ok(), props.Fail());
  EXPECT_EQ(SioText(SentData(pool_->Last("set-participant-properties")->message), "pid"), "t1");
  Outcome alloc;
  std::string session;
  client_->AllocateStreamSession("publish", Obj({{"media", Obj({})}}), [&](const std::string& s) { session = s; },
                                 alloc.Fail());
  pool_->Ack(pool_->IndexOfLast("publish"), {Str("ok"), Obj({{"id", Str("s9")}})});
  Run();
  EXPECT_EQ(session, "s9");
  Outcome send;
  EXPECT_EQ(client_->Send("custom-event", nullptr, send.OkMessage(), send.Fail()), 0);
  EXPECT_EQ(pool_->Last("custom-event")->message.args.at(0)->get_map().size(), 1u);
}

TEST_F(SignalClientTest, SendInlineAndPostedDelivery) {
  JoinOk();
  Outcome posted, inline_ack;
  client_->Send_i("a", nullptr, posted.OkMessage(), posted.Fail(), true);
  client_->Send_i("b", nullptr, inline_ack.OkMessage(), inline_ack.Fail(), false);
  pool_->Ack(pool_->IndexOfLast("a"), {Str("ok")});
  pool_->Ack(pool_->IndexOfLast("b"), {Str("ok")});
  EXPECT_EQ(posted.total(), 0);  // still queued
  EXPECT_EQ(inline_ack.successes, 1);
  Run();
  EXPECT_EQ(posted.successes, 1);
  ASSERT_TRUE(posted.payload);
  EXPECT_EQ(posted.payload->get_flag(), sio::message::flag_null);
}

TEST_F(SignalClientTest, ClientAckInterpretation) {
  struct Case {
    const char* name;
    AckKind kind;
    std::string event;
    std::vector<sio::message::ptr> args;
    bool fix;
    bool success;
    int32_t code;
    std::string text;
  } cases[] = {
      {"custom error text", AckKind::kCreateAck, "text", {Str("error"), Str("bad")}, false, false, 3004, "bad"},
      {"query error text", AckKind::kParticipantsAndStreams, "q", {Str("error"), Str("bad")}, false, false, 3014,
       "bad"},
      {"custom error object, switch on", AckKind::kCreateAck, "text", {Str("error"), Obj({{"code", Int(1)}})}, true,
       false, 3004, "{\"code\":1}"},
      {"custom error object, switch off", AckKind::kCreateAck, "text", {Str("error"), Obj({{"code", Int(1)}})},
       false, false, 3003, "Ack for initializing message is not expected."},
      {"allocation error object", AckKind::kAllocation, "publish", {Str("error"), Obj({{"code", Int(1)}})}, false,
       false, 3004, "{\"code\":1}"},
      {"network state error object", AckKind::kNetworkState, "q", {Str("error"), Obj({})}, true, false, 3003,
       "Ack for initializing message is not expected."},
      {"send ok alone", AckKind::kSendI, "x", {Str("ok")}, false, true, 0, ""},
      {"send number", AckKind::kSendI, "x", {Int(1)}, false, false, 3003,
       "Received unknown message from server - Send_i: T"},
      {"send empty", AckKind::kSendI, "x", {}, false, false, 3003, "Received unknown message from server - Send_i: T"},
      {"network state number", AckKind::kNetworkState, "x", {Int(1)}, false, false, 3003,
       "Received unknown message from server."},
      {"query ok number", AckKind::kParticipantsAndStreams, "q", {Str("ok"), Int(5)}, false, false, 3003,
       "Received unknown message from server - GetParticipantsAndStreams: T"},
      {"allocation ok", AckKind::kAllocation, "publish", {Str("ok"), Obj({{"id", Str("s1")}})}, false, true, 0, ""},
      {"allocation other name", AckKind::kAllocation, "other", {Str("ok"), Obj({{"id", Str("s1")}})}, false, false,
       3003, "Received unknown message from server - AllocateStreamSession: T"},
      {"unexpected status", AckKind::kCreateAck, "text", {Str("pending")}, false, false, 3003,
       "Ack for initializing message is not expected."},
      {"success status", AckKind::kCreateAck, "text", {Str("success")}, false, true, 0, ""},
  };
  for (const auto& c : cases) {
    AckResult r = InterpretClientAck(c.kind, SignalMessage{"T", c.event, c.args}, "T", c.fix);
    EXPECT_EQ(r.success, c.success) << c.name;
    if (!c.success) {
      EXPECT_EQ(r.code, c.code) << c.name;
      EXPECT_EQ(r.text, c.text) << c.name;
    }
  }
}

TEST_F(SignalClientTest, ServerEvents) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.audiogroup_config_.enable = true; });
  JoinOk();
  struct Case {
    const char* name;
    std::string event;
    sio::message::ptr payload;
    std::vector<std::string> calls;
  } cases[] = {
      {"stream add", "stream", Obj({{"status", Str("add")}, {"id", Str("a")}, {"data", Obj({})}}), {"StreamAdded"}},
      {"stream add without object", "stream", Obj({{"status", Str("add")}, {"id", Str("a")}, {"data", Int(1)}}), {}},
      {"stream update", "stream", Obj({{"status", Str("update")}, {"id", Str("a")}}), {"StreamUpdated"}},
      {"stream numeric id", "stream", Obj({{"status", Str("remove")}, {"id", Int(1)}}), {}},
      {"text to me", "text", Obj({{"from", Str("u")}, {"message", Str("m")}}), {"Custom(u,m,me)"}},
      {"text to x", "text", Obj({{"from", Str("u")}, {"message", Str("m")}, {"to", Str("x")}}), {"Custom(u,m,x)"}},
      {"text without from", "text", Obj({{"message", Str("m")}}), {}},
      {"join", "participant", Obj({{"action", Str("join")}, {"data", Obj({{"id", Str("u")}})}}), {"UserJoined"}},
      {"leave object", "participant", Obj({{"action", Str("leave")}, {"data", Obj({})}}), {}},
      {"leave", "participant", Obj({{"action", Str("leave")}, {"data", Str("u")}}), {"UserLeft"}},
      {"participant props", "participant", Obj({{"action", Str("setProperties")}}),
       {"PropertiesUpdated(participant)"}},
      {"conference remove", "conference", Obj({{"action", Str("removeProperties")}}),
       {"PropertiesRemoved(conference)"}},
      {"failover", "serverFailover",
       Obj({{"actions", [] {
               auto a = sio::array_message::create();
               a->get_vector() = {Obj({{"actionName", Str("reoffer")}}), Int(1), Obj({{"actionName", Str("quit")}})};
               return a;
             }()}}),
       {"Failover", "Failover"}},
      {"failover summary not object", "failoverSummary", Str("x"), {}},
      {"group", "group", Obj({}), {"GroupChange"}},
      {"group list", "group-list", Obj({}), {"GroupListChange"}},
      {"network", "networkstate", Obj({}), {"NetworkState"}},
      {"sync", "sync", Obj({}), {"Sync"}},
      {"progress", "progress", Obj({}), {"Progress"}},
      {"connection failed", "connection_failed", Obj({}), {"StreamError"}},
      {"empty arguments", "stream", nullptr, {}},
      {"empty participant", "participant", nullptr, {}},
  };
  for (const auto& c : cases) {
    observer_->calls.clear();
    Push(c.event, c.payload);
    EXPECT_EQ(observer_->calls, c.calls) << c.name;
  }
  // Repeated delivery with the same tid reaches the observers once.
  observer_->calls.clear();
  auto p = Obj({{"status", Str("update")}, {"id", Str("a")}});
  Push("stream", p, "tid-1");
  Push("stream", p, "tid-1");
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"StreamUpdated"});
  // Conference destroyed.
  observer_->calls.clear();
  Push("conference", Obj({{"action", Str("destroy")}, {"id", Str("c1")}}));
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"Deleted(c1)"});
  EXPECT_EQ(client_->conference_dialog()->GetState(), kEnded);
  // Ended: events with the end check are dropped, drop still goes through.
  observer_->calls.clear();
  Push("stream", Obj({{"status", Str("update")}, {"id", Str("a")}}));
  Push("drop", Obj({{"code", Int(2012)}}));
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"Disconnected(on_drop)"});
}

// A deletion notice names its conference: another conference's does not
// end this one.
TEST_F(SignalClientTest, DeletionOfAnotherConferenceIsIgnored) {
  ASSERT_EQ(client_->Join(kClientToken, join_.OkMessage(), join_.Fail()), 0);
  pool_->AddTransport("1");
  pool_->Ack(pool_->IndexOfLast("login"), {Str("ok"), Obj({{"id", Str("p1")},
                                                           {"reconnectionTicket", Str(B64("{}"))},
                                                           {"room", Obj({{"id", Str("c1")}})}})});
  Run();
  ASSERT_EQ(join_.successes, 1);
  Push("conference", Obj({{"action", Str("destroy")}, {"id", Str("c2")}}));
  EXPECT_TRUE(observer_->calls.empty());
  EXPECT_NE(client_->conference_dialog()->GetState(), kEnded);
  Push("conference", Obj({{"action", Str("destroy")}, {"id", Str("c1")}}));
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"Deleted(c1)"});
  EXPECT_EQ(client_->conference_dialog()->GetState(), kEnded);
}

TEST_F(SignalClientTest, LinkClientEventsBatchAndReauth) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.link_client_config_.enable = true; });
  JoinOk(B64(R"({"tokenId":"t1","relayServerHosts":["r1.example:10768"]})"));
  EXPECT_EQ(pool_->registered.back(), "reauth-error");
  auto list = sio::array_message::create();
  list->get_vector() = {Obj({{"event", Str("stream")},
                             {"notification", Obj({{"status", Str("update")}, {"id", Str("a")}})}}),
                        Obj({{"event", Str("group")}, {"notification", Obj({})}}), Obj({})};
  Push("batch-notify", Obj({{"notifications", list}}));
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"StreamUpdated"});

  struct Case {
    sio::message::ptr error;
    std::string call;
  } cases[] = {{Str("1"), "Migration(reauth_error:r1.example)"},
               {Str("0"), "Disconnected(on_drop)"},
               {Str("2"), "Disconnected(on_drop)"},
               {Str("7"), "Disconnected(on_drop)"},
               {Int(1), ""}};
  for (const auto& c : cases) {
    observer_->calls.clear();
    Push("reauth-error", Obj({{"error", c.error}}));
    EXPECT_EQ(observer_->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  observer_->calls.clear();
  Push("drop", Obj({{"code", Int(2012)}}));
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"Disconnected(user_replace)"});
}

TEST_F(SignalClientTest, MigrationEventDeduplicatedAndHosts) {
  EnableMigration();
  JoinOk(B64(R"({"tokenId":"t1","host":"wss://h1.example:443/a","alternateHosts":["h1.example:8443","[::1]:80"]})"));
  EXPECT_EQ(pool_->registered.back(), "rejoin-mvx");
  Push("rejoin-mvx", Obj({}), "m1");
  Push("rejoin-mvx", Obj({}), "m1");
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"Migration(signal_rejoin_mvx:::1,h1.example)"});
}

TEST_F(SignalClientTest, MigrationHostsAndTraceIds) {
  EXPECT_EQ(MigrationHosts({"http://a.b:1/x", "https://a.b", "socks5://[fe80::1]:1080", "ftp://c.d", "d.e:80"}),
            (std::vector<std::string>{"a.b", "fe80::1"}));
  EXPECT_TRUE(MigrationHosts({}).empty());

  auto with_id = Obj({{"trace-id", Str("old")}});
  std::vector<sio::message::ptr> out;
  const std::string first = AddTraceId({Str("s"), Obj({{"k", Int(1)}}), nullptr, with_id}, &out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(SioText(out[0], "trace-id"), first);
  EXPECT_EQ(SioText(out[0], "data"), "s");
  EXPECT_TRUE(conference::SioHas(out[1], "data"));
  EXPECT_EQ(out[2], with_id);
  EXPECT_NE(SioText(with_id, "trace-id"), "old");
  EXPECT_NE(SioText(out[1], "trace-id"), first);
  AddTraceId({}, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->get_map().size(), 1u);

  std::vector<std::string> a{"http://r:1", "http://x.y:5", "http://p:443", "http://q.r:443", "http://s.t:10768",
                             "http://u:10768"};
  ReorderAddresses(&a, 1);
  EXPECT_EQ(a, (std::vector<std::string>{"http://r:1", "http://s.t:10768", "http://u:10768", "http://q.r:443",
                                         "http://p:443", "http://x.y:5"}));
}

TEST_F(SignalClientTest, HeartbeatTimeoutAndRecovery) {
  JoinOk();
  pool_->last_recv_ms = runtime_->NowMs();
  Run(34999);
  EXPECT_TRUE(observer_->calls.empty());
  Run(5001);  // first check at or after 35 s of silence
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"HeartbeatTimeout"});
  Run(60000);
  EXPECT_EQ(observer_->calls.size(), 1u);
  pool_->last_recv_ms = runtime_->NowMs();  // the event counts as traffic
  client_->OnTransportReceiveAckOrEvent("1", "sync", "");
  Run();
  EXPECT_EQ(observer_->calls.back(), "HeartbeatAlive");
  Run(40000);
  EXPECT_EQ(observer_->calls.back(), "HeartbeatTimeout");
  EXPECT_EQ(observer_->calls.size(), 3u);
}

// A quiet conference over the link: no signalling for minutes, but the
// link's keepalive is answered every 10 s. Neither the heartbeat, nor the
// reconnect nor the out-of-network check fires; once the answers stop, each
// fires at its own limit counted from the last answer.
TEST_F(SignalClientTest, KeepaliveAnswersKeepAQuietConferenceAlive) {
  EnableMigration();
  JoinOk();
  pool_->last_recv_ms = runtime_->NowMs();
  for (int i = 0; i < 30; ++i) {
    Run(10000);
    pool_->last_keepalive_ms = runtime_->NowMs();
  }
  EXPECT_TRUE(observer_->calls.empty()) << observer_->calls.front();
  Run(34999);
  EXPECT_TRUE(observer_->calls.empty());
  Run(5001);
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"HeartbeatTimeout"});
  Run(25000);
  EXPECT_EQ(observer_->calls.size(), 2u);
  EXPECT_EQ(observer_->calls.back(), "Migration(signal_reconnect_timeout:h2.example)");
}

// A relogin answer is no sign of life by itself: a refused one means the
// server does not know the participant, so only an accepted relogin brings
// the heartbeat back.
TEST_F(SignalClientTest, OnlyAnAcceptedReloginBringsTheHeartbeatBack) {
  JoinOk();
  pool_->last_recv_ms = runtime_->NowMs();
  Run(40000);
  ASSERT_EQ(observer_->calls, std::vector<std::string>{"HeartbeatTimeout"});
  const struct {
    const char* transport;
    const char* status;
    bool alive;
  } answers[] = {{"2", "error", false}, {"3", "timeout", false}, {"4", "ok", true}};
  for (const auto& a : answers) {
    pool_->AddTransport(a.transport);
    const size_t relogin = pool_->IndexOfLast("relogin");
    ASSERT_NE(relogin, static_cast<size_t>(-1));
    pool_->last_recv_ms = runtime_->NowMs();
    pool_->Ack(relogin, {Str(a.status), Str("invalid reconnection ticket")});
    client_->OnTransportReceiveAckOrEvent(a.transport, "relogin", pool_->sent[relogin].message.tid);
    Run();
    EXPECT_EQ(observer_->calls.back(), a.alive ? "HeartbeatAlive" : "HeartbeatTimeout") << a.status;
  }
  EXPECT_EQ(observer_->calls, (std::vector<std::string>{"HeartbeatTimeout", "HeartbeatAlive"}));
  // Other traffic after that is ordinary.
  client_->OnTransportReceiveAckOrEvent("4", "sync", "");
  Run();
  EXPECT_EQ(observer_->calls.size(), 2u);
}

TEST_F(SignalClientTest, OutOfNetworkDisconnectsWithoutMigration) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.kSignalConfig.enable_detect_heartbeat_timeout = false; });
  JoinOk();
  Outcome again;  // a second start (migration) keeps one loop
  pool_->last_recv_ms = runtime_->NowMs();
  Run(119999);
  EXPECT_TRUE(observer_->calls.empty());
  Run(5000);
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"Disconnected(signal_disconnected)"});
  EXPECT_EQ(client_->conference_dialog()->GetState(), kJoined);
  Run(200000);
  EXPECT_EQ(observer_->calls.size(), 1u);
}

TEST_F(SignalClientTest, OutOfNetworkCheckStopsWhenDisabled) {
  config_->WithLock([](vela::media::MvxConfig& m) {
    m.kSignalConfig.max_out_of_network_time_ms = 0;
    m.kSignalConfig.enable_detect_heartbeat_timeout = false;
  });
  JoinOk();
  Run(1000000);
  EXPECT_TRUE(observer_->calls.empty());
  EXPECT_EQ(client_->life_detect_loops(), 0u);
}

TEST_F(SignalClientTest, ReconnectTimeoutAndReloginErrors) {
  EnableMigration();
  config_->WithLock([](vela::media::MvxConfig& m) { m.kSignalConfig.enable_detect_heartbeat_timeout = false; });
  JoinOk();
  pool_->last_recv_ms = runtime_->NowMs();
  Run(64999);
  EXPECT_EQ(observer_->calls, std::vector<std::string>{"Migration(signal_reconnect_timeout:h2.example)"});

  // Relogin errors come through the dialog's relogin acknowledgement.
  struct Case {
    std::string detail;
    std::string call;
  } cases[] = {{"expired:30112", "Migration(signal_relogin_error:h2.example)"},
               {"refused:30113", "Disconnected(signal_relogin_error)"},
               {"other:30114", ""}};
  int transport = 10;
  for (const auto& c : cases) {
    observer_->calls.clear();
    pool_->AddTransport(std::to_string(++transport));
    pool_->Ack(pool_->IndexOfLast("relogin"), {Str("error"), Str(c.detail)});
    Run();
    EXPECT_EQ(observer_->calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call})
        << c.detail;
  }
}

TEST_F(SignalClientTest, MigrateThroughClient) {
  JoinOk();
  Outcome bad;
  EXPECT_EQ(client_->Migrate("%", bad.OkMessage(), bad.Fail()), -1);
  EXPECT_EQ(bad.code, 3005);
  Outcome ok;
  ASSERT_EQ(client_->Migrate(B64(R"({"tokenId":"t2","host":"n1.example:443"})"), ok.OkMessage(), ok.Fail()), 0);
  EXPECT_EQ(client_->token_id(), "t2");
  EXPECT_EQ(pool_->migrated_urls, std::vector<std::string>{"http://n1.example:443"});
  pool_->AddTransport("m");
  pool_->Ack(pool_->IndexOfLast("rejoin-login"), {Str("ok"), Obj({})});
  Run();
  EXPECT_EQ(ok.successes, 1);
}

// Data sync is bound to the token's participant: a migration's new token
// re-binds it, as the join did.
TEST_F(SignalClientTest, MigrationInitsDataSyncWithTheNewTokenId) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.link_client_config_.enable = true; });
  auto link = std::make_shared<test::FakeLinkClient>();
  client_->SetLinkClient(link);
  JoinOk(B64(R"({"tokenId":"t1","relayServerHosts":["r1.example:10768"]})"));
  EXPECT_EQ(link->init_ds_calls(), std::vector<std::string>{"t1"});
  Outcome ok;
  ASSERT_EQ(client_->Migrate(B64(R"({"tokenId":"t2","relayServerHosts":["r2.example:10768"]})"), ok.OkMessage(),
                             ok.Fail()),
            0);
  EXPECT_EQ(client_->token_id(), "t2");
  EXPECT_EQ(link->init_ds_calls(), (std::vector<std::string>{"t1", "t2"}));
}

TEST_F(SignalClientTest, RecoveredTransportResendsReliableTransactions) {
  config_->WithLock([](vela::media::MvxConfig& m) {
    m.link_client_config_.enable = true;
    m.link_client_config_.enable_reliable = true;
    m.link_client_config_.no_transaction_over_reliable = true;
  });
  JoinOk(B64(R"({"tokenId":"t1","relayServerHosts":["r.example:10768"]})"));
  Outcome o;
  client_->Send("x", nullptr, o.OkMessage(), o.Fail());
  EXPECT_EQ(pool_->CountEvent("x"), 1u);
  client_->OnTransportRecovered("1");
  Run();
  EXPECT_EQ(pool_->CountEvent("x"), 2u);
}

TEST_F(SignalClientTest, ObserversAndDestruction) {
  client_->AddObserver(observer_);
  auto other = std::make_shared<RecordingObserver>();
  client_->AddObserver(other);
  client_->HandleSignalState("s");
  EXPECT_EQ(observer_->calls.size(), 1u);
  client_->RemoveObserver(other);
  client_->HandleSignalState("t");
  EXPECT_EQ(other->calls.size(), 1u);

  JoinOk();
  observer_->calls.clear();
  pool_->Push("sync", {Obj({})});  // queued on the client's thread
  client_.reset();
  Run(200000);
  EXPECT_TRUE(observer_->calls.empty());
}

}  // namespace
}  // namespace zuv::signal
