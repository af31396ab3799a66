#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/sdp_utils/sys_info.h"
#include "sdk/signal/client_test_util.h"
#include "sdk/signal/conference_dialog.h"
#include "sdk/signal/refresh_ticket_dialog.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {
namespace {

using conference::SioBool;
using conference::SioHas;
using conference::SioInt;
using conference::SioMember;
using conference::SioText;
using test::B64;
using test::Obj;
using test::Outcome;
using test::SentData;
using test::Str;

std::string Token(const std::string& json) {
  return B64(json);
}
const std::string kToken = Token(R"({"tokenId":"t1","host":"h1:443","alternateHosts":["b:1","a:1"]})");
const std::string kMultiToken = Token(R"({"tokenId":"t1","host":"h1:443","version":4020923})");

class ConferenceDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<test::ManualRuntime>();
    pool_ = std::make_shared<test::FakePool>(runtime_);
    config_ = vela::media::CreateNewMvxConfig();
    manager_ = TransactionManager::Create(counter_, config_, runtime_);
    dialog_ = ConferenceDialog::Create(pool_, manager_, counter_, LoginOptions{}, config_);
  }
  void Run(int64_t ms = 0) { runtime_->RunFor(ms); }
  void AckLast(const std::string& event, std::vector<sio::message::ptr> args) {
    size_t i = pool_->IndexOfLast(event);
    ASSERT_NE(i, static_cast<size_t>(-1)) << event;
    pool_->Ack(i, std::move(args));
    Run();
  }
  void JoinAndLogin(const std::string& token = kToken) {
    ASSERT_EQ(dialog_->Join(token, join_.OkMessage(), join_.Fail()), 0);
    pool_->AddTransport("1");
    AckLast("login", {Str("ok"), Obj({{"id", Str("p1")}, {"reconnectionTicket", Str(ticket_)}})});
    ASSERT_EQ(dialog_->GetState(), kJoined);
  }

  std::string ticket_ = B64(R"({"notAfter":"99999999999999","signature":"sig-secret"})");
  std::shared_ptr<int32_t> counter_ = std::make_shared<int32_t>(0);
  std::shared_ptr<test::ManualRuntime> runtime_;
  std::shared_ptr<test::FakePool> pool_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<TransactionManager> manager_;
  std::shared_ptr<ConferenceDialog> dialog_;
  Outcome join_;
};

TEST_F(ConferenceDialogTest, RefusedTokens) {
  struct Case {
    const char* name;
    std::string token;
  } cases[] = {
      {"not base64", "@@@"},
      {"bad padding", "YWJ"},
      {"not json", B64("abc")},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    auto dialog = ConferenceDialog::Create(pool_, manager_, counter_, LoginOptions{}, config_);
    Outcome o;
    EXPECT_EQ(dialog->Join(c.token, o.OkMessage(), o.Fail()), -1) << c.name;
    Run();
    EXPECT_EQ(o.code, 3005) << c.name;
    EXPECT_EQ(o.text, "Invalid token.") << c.name;
    EXPECT_EQ(dialog->GetState(), kJoining) << c.name;
    Outcome again;
    EXPECT_EQ(dialog->Join(kToken, again.OkMessage(), again.Fail()), -1);
    Run();
    EXPECT_EQ(again.code, 3010) << c.name;
  }
  EXPECT_EQ(pool_->connect_calls, 0);
}

TEST_F(ConferenceDialogTest, LoginMessageAndUrls) {
  ASSERT_EQ(dialog_->Join(Token(R"({"alternateHosts":["z:1","a:1"]})"), join_.OkMessage(), join_.Fail()), 0);
  EXPECT_EQ(pool_->connected_urls, (std::vector<std::string>{"http://", "http://a:1", "http://z:1"}));
  pool_->AddTransport("1");
  ASSERT_EQ(pool_->CountEvent("login"), 1u);
  const auto& login = pool_->sent[0];
  EXPECT_EQ(login.transport_id, "1");
  ASSERT_EQ(login.message.args.size(), 1u);
  EXPECT_TRUE(SioHas(login.message.args[0], "trace-id"));
  auto data = SentData(login.message);
  EXPECT_FALSE(SioText(data, "token").empty());
  EXPECT_EQ(SioText(data, "protocol"), "1.1");
  EXPECT_TRUE(SioBool(SioMember(data, "config"), "subLogicStream"));
  EXPECT_FALSE(SioHas(SioMember(data, "config"), "needPersonalityAudioStream"));
  for (const char* k : {"sdk", "os", "runtime"}) EXPECT_TRUE(SioHas(SioMember(data, "userAgent"), k)) << k;
  EXPECT_EQ(SioText(SioMember(SioMember(data, "userAgent"), "runtime"), "version"), zuv::base::kWebRtcRevision);
  EXPECT_FALSE(SioHas(data, "clientSendTime"));
  // The log rendering masks the token.
  EXPECT_NE(conference::SioMessageToString(data).find("\"token\":\"******\""), std::string::npos);
}

TEST_F(ConferenceDialogTest, LoginAcknowledgementOutcomes) {
  struct Case {
    const char* name;
    std::vector<sio::message::ptr> ack;
    bool success;
    int32_t code;
    std::string text;
  } cases[] = {
      {"ok", {Str("ok"), Obj({{"id", Str("p9")}})}, true, 0, ""},
      {"success", {Str("success"), Obj({})}, true, 0, ""},
      {"error text", {Str("error"), Str("auth failed")}, false, 3003, "auth failed"},
      {"error object", {Str("error"), Obj({{"c", test::Int(1)}})}, false, 3003, "Received error message from server."},
      {"timeout", {Str("timeout"), Str("x")}, false, 3003, "x"},
      {"other status", {Str("maybe"), Obj({})}, false, 3003, "Received error message from server."},
      {"number status", {test::Int(1), Obj({})}, false, 3003, "Received error message from server."},
      {"too short", {Str("ok")}, false, 3003, "Received unknown message from server - CreateLoginAckEventHandler"},
      {"empty", {}, false, 3003, "Received unknown message from server - CreateLoginAckEventHandler"},
  };
  for (const auto& c : cases) {
    auto dialog = ConferenceDialog::Create(pool_, manager_, counter_, LoginOptions{}, config_);
    Outcome o;
    ASSERT_EQ(dialog->Join(kToken, o.OkMessage(), o.Fail()), 0);
    dialog->OnTransportAdded("1", "u");
    AckLast("login", c.ack);
    Run(40000);  // the login and connect time-outs must not report again
    EXPECT_EQ(o.total(), 1) << c.name;
    EXPECT_EQ(o.successes == 1, c.success) << c.name;
    EXPECT_EQ(dialog->GetState(), c.success ? kJoined : kEnded) << c.name;
    if (!c.success) {
      EXPECT_EQ(o.code, c.code) << c.name;
      EXPECT_EQ(o.text, c.text) << c.name;
    }
  }
}

TEST_F(ConferenceDialogTest, LinkClientLoginErrorCodes) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.link_client_config_.enable = true; });
  for (auto [detail, code] : {std::pair<const char*, int32_t>{"auth failed", 9001}, {"channel bind failed", 9002}}) {
    auto dialog = ConferenceDialog::Create(pool_, manager_, counter_, LoginOptions{}, config_);
    Outcome o;
    ASSERT_EQ(dialog->Join(kToken, o.OkMessage(), o.Fail()), 0);
    dialog->OnTransportAdded("1", "u");
    AckLast("login", {Str("error"), Str(detail)});
    EXPECT_EQ(o.code, code);
  }
  EXPECT_EQ(pool_->transport_option, kToken);
}

// With the link client on, only relay and alternate hosts are servers: a
// token naming neither fails the join at once as a connect failure, while
// one that names a relay host connects to it.
TEST_F(ConferenceDialogTest, LinkClientTokenWithoutServersFailsAtOnce) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.link_client_config_.enable = true; });
  auto dialog = ConferenceDialog::Create(pool_, manager_, counter_, LoginOptions{}, config_);
  Outcome o;
  ASSERT_EQ(dialog->Join(kMultiToken, o.OkMessage(), o.Fail()), 0);
  Run();
  EXPECT_EQ(o.failures, 1);
  EXPECT_EQ(o.code, 3009);
  EXPECT_EQ(o.text, "transport connect failed");
  EXPECT_EQ(pool_->connect_calls, 0);
  // The connect time-out later adds nothing; a stray transport is not logged in.
  dialog->OnTransportAdded("late", "u");
  Run(40000);
  EXPECT_EQ(o.total(), 1);
  EXPECT_EQ(pool_->CountEvent("login"), 0u);

  auto relayed = ConferenceDialog::Create(pool_, manager_, counter_, LoginOptions{}, config_);
  Outcome r;
  ASSERT_EQ(relayed->Join(Token(R"({"tokenId":"t1","host":"h1:443","relayServerHosts":["r:10768"]})"), r.OkMessage(),
                          r.Fail()),
            0);
  Run();
  EXPECT_EQ(r.total(), 0);
  EXPECT_EQ(pool_->connected_urls, std::vector<std::string>{"http://r:10768"});
}

TEST_F(ConferenceDialogTest, SuccessStoresTicketAndParticipant) {
  JoinAndLogin();
  EXPECT_EQ(join_.successes, 1);
  EXPECT_EQ(dialog_->participant_id(), "p1");
  EXPECT_EQ(dialog_->ticket(), ticket_);
  Run(40000);
  EXPECT_EQ(join_.total(), 1);
}

TEST_F(ConferenceDialogTest, SingleTransportDisconnectsExtraTransports) {
  ASSERT_EQ(dialog_->Join(kToken, join_.OkMessage(), join_.Fail()), 0);
  pool_->AddTransport("1");
  pool_->AddTransport("2");
  pool_->AddTransport("1");
  EXPECT_EQ(pool_->CountEvent("login"), 1u);
  EXPECT_EQ(pool_->disconnected, std::vector<std::string>{"2"});
}

TEST_F(ConferenceDialogTest, MultiTransportDelaysLaterLogins) {
  ASSERT_EQ(dialog_->Join(kMultiToken, join_.OkMessage(), join_.Fail()), 0);
  EXPECT_TRUE(dialog_->multi_transport());
  pool_->AddTransport("1");
  Run(500);
  pool_->AddTransport("2");
  auto logins_on = [&](const std::string& id) {
    size_t n = 0;
    for (auto& s : pool_->sent) n += s.message.event == "login" && s.transport_id == id;
    return n;
  };
  EXPECT_EQ(logins_on("2"), 0u);
  Run(1999);
  EXPECT_EQ(logins_on("2"), 0u);
  Run(1);
  EXPECT_EQ(logins_on("2"), 1u);
  EXPECT_EQ(pool_->sent.back().transport_id, "2");
  // Both answer: one outcome.
  pool_->Ack(0, {Str("ok"), Obj({})});
  pool_->Ack(pool_->sent.size() - 1, {Str("ok"), Obj({})});
  Run();
  EXPECT_EQ(join_.successes, 1);
  // A transport arriving after the join with another one available is closed.
  pool_->has_other_available = true;
  pool_->AddTransport("3");
  EXPECT_EQ(pool_->disconnected.back(), "3");
}

TEST_F(ConferenceDialogTest, ConnectTimeoutCompletesOnce) {
  ASSERT_EQ(dialog_->Join(kToken, join_.OkMessage(), join_.Fail()), 0);
  Run(31999);
  EXPECT_EQ(join_.total(), 0);
  Run(1);
  EXPECT_EQ(join_.failures, 1);
  EXPECT_EQ(join_.code, 1002);
  EXPECT_EQ(join_.text, "signal transport connect timeout.");
  // A transport that connects afterwards is not logged in and changes nothing.
  pool_->AddTransport("late");
  Run(40000);
  EXPECT_EQ(pool_->CountEvent("login"), 0u);
  EXPECT_EQ(pool_->disconnected, std::vector<std::string>{"late"});
  EXPECT_EQ(join_.total(), 1);
}

TEST_F(ConferenceDialogTest, LoginTimeout) {
  ASSERT_EQ(dialog_->Join(kToken, join_.OkMessage(), join_.Fail()), 0);
  pool_->AddTransport("1");
  Run(32000);
  EXPECT_EQ(join_.code, 1003);
  EXPECT_EQ(join_.text, "signal transport join timeout");
  EXPECT_EQ(join_.total(), 1);
}

TEST_F(ConferenceDialogTest, LeaveOutcomes) {
  Outcome idle;
  EXPECT_EQ(dialog_->Leave(idle.Ok(), idle.Fail()), 0);
  Run();
  EXPECT_EQ(idle.code, 3012);
  EXPECT_EQ(idle.text, "not have to leave.");

  JoinAndLogin();
  Outcome unanswered;
  dialog_->Leave(unanswered.Ok(), unanswered.Fail());
  EXPECT_EQ(dialog_->GetState(), kLeaving);
  Run(1999);
  EXPECT_EQ(pool_->CountEvent("logout"), 3u);  // 0, 500, 1000 ms
  EXPECT_EQ(unanswered.total(), 0);
  Run(1);
  EXPECT_EQ(dialog_->GetState(), kEnded);
  EXPECT_EQ(unanswered.failures, 1);  // an unanswered logout is a failure
  EXPECT_EQ(unanswered.text, "timeout");

  Outcome again;
  dialog_->Leave(again.Ok(), again.Fail());
  Run();
  EXPECT_EQ(again.code, 3012);
}

TEST_F(ConferenceDialogTest, AcknowledgedLeave) {
  JoinAndLogin();
  Outcome o;
  dialog_->Leave(o.Ok(), o.Fail());
  AckLast("logout", {Str("ok")});
  EXPECT_EQ(o.successes, 1);
  EXPECT_EQ(dialog_->GetState(), kEnded);
}

TEST_F(ConferenceDialogTest, ReloginOnLaterTransport) {
  JoinAndLogin();
  std::vector<std::pair<int32_t, std::string>> errors;
  dialog_->set_relogin_error_handler([&](int32_t code, const std::string& m) { errors.emplace_back(code, m); });
  // Only an accepted relogin is reported as one.
  std::vector<std::string> accepted;
  dialog_->set_relogin_success_handler([&](const std::string& id) { accepted.push_back(id); });
  pool_->AddTransport("2");
  const auto* relogin = pool_->Last("relogin");
  ASSERT_NE(relogin, nullptr);
  EXPECT_EQ(relogin->transport_id, "2");
  EXPECT_EQ(SentData(relogin->message)->get_string(), ticket_);
  const std::string fresh = B64(R"({"refreshWhenIdle":60000})");
  AckLast("relogin", {Str("ok"), Str(fresh)});
  EXPECT_EQ(dialog_->ticket(), fresh);
  EXPECT_EQ(pool_->ready, std::vector<std::string>{"2"});

  pool_->AddTransport("3");
  AckLast("relogin", {Str("error"), Str("bad ticket:42")});
  EXPECT_EQ(pool_->disconnected, std::vector<std::string>{"3"});
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], std::make_pair(42, std::string("bad ticket")));

  pool_->AddTransport("4");
  Run(32000);  // relogin time-out: error "timeout" gives code 0
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[1], std::make_pair(0, std::string("timeout")));
  EXPECT_EQ(accepted, std::vector<std::string>{"2"});
}

TEST_F(ConferenceDialogTest, ReloginErrorParsing) {
  struct Case {
    std::string detail;
    int32_t code;
    std::string message;
  } cases[] = {
      {"msg:1003", 1003, "msg"},  {"timeout", 0, "timeout"},   {"a:b:7", 7, "a:b"},
      {"x:", 0, "x"},             {"x: -5z", -5, "x"},         {"x:99999999999", 0, "x"},
      {"x:abc", 0, "x"},
  };
  for (const auto& c : cases) {
    int32_t code = -1;
    std::string message;
    ConferenceDialog::ParseReloginError(c.detail, &code, &message);
    EXPECT_EQ(code, c.code) << c.detail;
    EXPECT_EQ(message, c.message) << c.detail;
  }
}

TEST_F(ConferenceDialogTest, MigrateRefusals) {
  Outcome not_joined;
  EXPECT_EQ(dialog_->Migrate(kToken, not_joined.OkMessage(), not_joined.Fail()), -1);
  Run();
  EXPECT_EQ(not_joined.code, 3009);
  JoinAndLogin();
  for (auto [token, rv] : {std::pair<std::string, int>{"@", -2}, {"YWJ", -3}, {B64("nope"), -4}}) {
    Outcome o;
    EXPECT_EQ(dialog_->Migrate(token, o.OkMessage(), o.Fail()), rv);
    Run();
    EXPECT_EQ(o.code, 3005);
    EXPECT_EQ(dialog_->migrate_state(), kMigrateIdle);
  }
}

// With the link client on, a migrate token naming no relay or alternate
// host leaves nothing to connect to: the migration fails at once as a
// connect failure, and the conference stays on its servers.
TEST_F(ConferenceDialogTest, LinkClientMigrateTokenWithoutServersFailsAtOnce) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.link_client_config_.enable = true; });
  auto dialog = ConferenceDialog::Create(pool_, manager_, counter_, LoginOptions{}, config_);
  Outcome join;
  // Joined through an alternate host: no relay host to fall back on.
  ASSERT_EQ(dialog->Join(Token(R"({"tokenId":"t1","alternateHosts":["a:10768"]})"), join.OkMessage(), join.Fail()),
            0);
  ASSERT_FALSE(pool_->connected_urls.empty());
  pool_->AddTransport("1");
  AckLast("login", {Str("ok"), Obj({{"id", Str("p1")}, {"reconnectionTicket", Str(ticket_)}})});
  ASSERT_EQ(dialog->GetState(), kJoined);
  Outcome o;
  ASSERT_EQ(dialog->Migrate(Token(R"({"tokenId":"t2","host":"h2:443"})"), o.OkMessage(), o.Fail()), 0);
  Run();
  EXPECT_EQ(o.failures, 1);
  EXPECT_EQ(o.code, 3009);
  EXPECT_EQ(o.text, "transport connect failed");
  EXPECT_TRUE(pool_->migrated_urls.empty());
  EXPECT_TRUE(pool_->migrate_complete.empty());
  EXPECT_EQ(dialog->migrate_state(), kMigrateIdle);
  EXPECT_EQ(dialog->GetState(), kJoined);
  // The connect time-out later adds nothing.
  Run(40000);
  EXPECT_EQ(o.total(), 1);
}

TEST_F(ConferenceDialogTest, MigrationOutcomes) {
  JoinAndLogin();
  const std::string token2 = Token(R"({"tokenId":"t2","host":"h2:443"})");

  // No transport of the new servers: connect time-out.
  Outcome timeout;
  ASSERT_EQ(dialog_->Migrate(token2, timeout.OkMessage(), timeout.Fail()), 0);
  EXPECT_EQ(pool_->migrated_urls, std::vector<std::string>{"http://h2:443"});
  EXPECT_EQ(dialog_->migrate_state(), kMigrating);
  Run(32000);
  EXPECT_EQ(timeout.code, 1002);
  EXPECT_EQ(dialog_->migrate_state(), kMigrateIdle);
  EXPECT_EQ(pool_->migrate_complete.back(), std::make_pair(false, std::string()));

  // Refused rejoin-login: the migration ends, a later one works.
  Outcome refused;
  ASSERT_EQ(dialog_->Migrate(token2, refused.OkMessage(), refused.Fail()), 0);
  pool_->AddTransport("m1");
  const auto* rejoin = pool_->Last("rejoin-login");
  ASSERT_NE(rejoin, nullptr);
  EXPECT_FALSE(SioHas(SentData(rejoin->message), "config"));
  AckLast("rejoin-login", {Str("error"), Str("gone")});
  EXPECT_EQ(refused.code, 3003);
  EXPECT_EQ(refused.text, "gone");
  EXPECT_EQ(dialog_->migrate_state(), kMigrateIdle);
  EXPECT_EQ(pool_->migrate_complete.back(), std::make_pair(false, std::string("m1")));

  Outcome ok;
  ASSERT_EQ(dialog_->Migrate(token2, ok.OkMessage(), ok.Fail()), 0);
  pool_->AddTransport("m2");
  const std::string fresh = B64(R"({"x":1})");
  AckLast("rejoin-login", {Str("ok"), Obj({{"reconnectionTicket", Str(fresh)}})});
  EXPECT_EQ(ok.successes, 1);
  EXPECT_EQ(dialog_->ticket(), fresh);
  EXPECT_EQ(dialog_->migrate_state(), kMigrateIdle);
  EXPECT_EQ(pool_->migrate_complete.back(), std::make_pair(true, std::string("m2")));
  Run(40000);
  EXPECT_EQ(ok.total(), 1);
  EXPECT_EQ(timeout.total() + refused.total(), 2);
}

TEST_F(ConferenceDialogTest, GroupRequestsAndAcknowledgements) {
  Outcome o;
  dialog_->JoinGroup("g1", "u", true, false, o.OkMessage(), o.Fail());
  auto data = SentData(pool_->sent.back().message);
  EXPECT_EQ(pool_->sent.back().message.event, "join-group");
  EXPECT_EQ(SioText(data, "group_id"), "g1");
  EXPECT_EQ(SioText(data, "user_data"), "u");
  EXPECT_TRUE(SioBool(data, "auto_join_group_audio"));
  EXPECT_FALSE(SioBool(data, "auto_leave_channel_audio"));

  dialog_->LeaveGroup("g1", 7, true, o.OkMessage(), o.Fail());
  EXPECT_EQ(SioInt(SentData(pool_->sent.back().message), "reason_code"), 7);
  dialog_->SetGroupProperties("g1", {}, o.OkMessage(), o.Fail());
  EXPECT_EQ(SioMember(SentData(pool_->sent.back().message), "properties")->get_vector().size(), 0u);
  dialog_->SetGroupProperties("g1", {{"k", "v"}}, o.OkMessage(), o.Fail());
  auto item = SioMember(SentData(pool_->sent.back().message), "properties")->get_vector().at(0);
  EXPECT_EQ(SioText(item, "key"), "k");
  EXPECT_EQ(SioText(item, "value"), "v");
  dialog_->RemoveGroupProperties("g1", {"a", "b"}, o.OkMessage(), o.Fail());
  EXPECT_EQ(SioMember(SentData(pool_->sent.back().message), "keys")->get_vector().size(), 2u);
  dialog_->ObserveAllGroups(o.OkMessage(), o.Fail());
  EXPECT_EQ(pool_->sent.back().message.args[0]->get_map().size(), 1u);  // only "trace-id"

  struct Case {
    const char* name;
    std::vector<sio::message::ptr> ack;
    bool success;
    std::string text;
  } cases[] = {
      {"ok object", {Str("ok"), Obj({{"x", test::Int(1)}})}, true, ""},
      {"ok alone", {Str("ok")}, true, ""},
      {"error text", {Str("error"), Str("no group")}, false, "no group"},
      {"timeout alone", {Str("timeout")}, false, "Received error message from server."},
      {"number", {test::Int(3)}, false, "Received error message from server."},
      {"empty", {}, false, "Received error message from server."},
  };
  for (const auto& c : cases) {
    Outcome r;
    dialog_->DismissGroup("g", 1, r.OkMessage(), r.Fail());
    AckLast("dismiss-group", c.ack);
    EXPECT_EQ(r.total(), 1) << c.name;
    EXPECT_EQ(r.successes == 1, c.success) << c.name;
    if (c.success) {
      ASSERT_TRUE(r.payload) << c.name;
      EXPECT_EQ(r.payload->get_flag(), c.ack.size() > 1 ? sio::message::flag_object : sio::message::flag_null);
    } else {
      EXPECT_EQ(r.code, 3003) << c.name;
      EXPECT_EQ(r.text, c.text) << c.name;
    }
  }
  Outcome expired;
  dialog_->UnObserveAllGroups(expired.OkMessage(), expired.Fail());
  Run(32000);
  EXPECT_EQ(expired.text, "timeout");
}

// ---- Ticket refresh ----------------------------------------------------------

class RefreshTicketTest : public ConferenceDialogTest {
 protected:
  std::shared_ptr<RefreshTicketDialog> MakeDialog() { return RefreshTicketDialog::Create(pool_, manager_, counter_); }
  std::string TicketExpiringIn(int64_t ms, const std::string& extra = "") {
    return B64(R"({"notAfter":)" + std::to_string(runtime_->WallClockMs() + ms) + extra +
               R"(,"signature":"sig-secret"})");
  }
  void KeepBusy() { pool_->last_recv_ms = pool_->last_send_ms = runtime_->NowMs(); }
};

TEST_F(RefreshTicketTest, ExpiryRefreshBeforeNotAfter) {
  vela::base::CapturingLogSink sink;
  vela::base::ScopedLogSink scoped(&sink, vela::base::LogSeverity::kVerbose);
  auto d = MakeDialog();
  ASSERT_EQ(d->ResetAndSetTicket(TicketExpiringIn(90000)), 0);
  EXPECT_EQ(d->scheduled_expiry_delay_ms(), 90000 - RefreshTicketDialog::kRefreshMarginMs);
  for (int i = 0; i < 59; ++i) {
    KeepBusy();
    Run(1000);
  }
  EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 0u);
  KeepBusy();
  Run(1000);
  EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 1u);
  EXPECT_FALSE(sink.Contains("sig-secret"));
  EXPECT_TRUE(sink.Contains("\"signature\":\"******\""));

  // The answer brings a new ticket: one expiry chain, the new one.
  const std::string fresh = TicketExpiringIn(120000);
  AckLast("refreshReconnectionTicket", {Str("ok"), Str(fresh)});
  EXPECT_EQ(d->GetTicket(), fresh);
  for (int i = 0; i < 89; ++i) {
    KeepBusy();
    Run(1000);
  }
  EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 1u);
  KeepBusy();
  Run(1000);
  EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 2u);
}

TEST_F(RefreshTicketTest, ExpiryCases) {
  struct Case {
    const char* name;
    std::string ticket;
    int rv;
    int64_t delay;
  } cases[] = {
      {"past", B64(R"({"notAfter":1000})"), 0, RefreshTicketDialog::kExpiredRetryMs},
      {"within margin", B64(R"({"notAfter":)" + std::to_string(runtime_->WallClockMs() + 5000) + "}"), 0, 0},
      {"text not a number", B64(R"({"notAfter":"abc"})"), 0, -1},
      {"too large", B64(R"({"notAfter":"99999999999999999999999"})"), 0, -1},
      {"far future", B64(R"({"notAfter":"99999999999999"})"), 0, 2147483647},
      {"no notAfter", B64(R"({"refreshWhenIdle":"x"})"), 0, -1},
      {"not base64", "@@@", -1, -1},
      {"not json", B64("{"), -1, -1},
  };
  for (const auto& c : cases) {
    auto d = MakeDialog();
    EXPECT_EQ(d->SetTicket(c.ticket), c.rv) << c.name;
    EXPECT_EQ(d->scheduled_expiry_delay_ms(), c.delay) << c.name;
    EXPECT_EQ(d->GetTicket(), c.ticket) << c.name;
  }
}

TEST_F(RefreshTicketTest, IdleRefresh) {
  struct Case {
    std::string ticket;
    int64_t threshold;
  } cases[] = {{B64("{}"), 30000}, {B64(R"({"refreshWhenIdle":60000})"), 60000}};
  for (const auto& c : cases) {
    pool_->sent.clear();
    KeepBusy();
    auto d = MakeDialog();
    d->ResetAndSetTicket(c.ticket);
    Run(c.threshold);
    EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 0u) << c.threshold;
    Run(1000);
    EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 1u) << c.threshold;
    // The refresh counts as traffic: the next one a threshold later.
    Run(c.threshold - 1000);
    EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 1u);
    Run(2000);
    EXPECT_EQ(pool_->CountEvent("refreshReconnectionTicket"), 2u);
  }
}

TEST_F(RefreshTicketTest, MalformedAndRefusedAnswersKeepTicket) {
  auto d = MakeDialog();
  const std::string t = B64("{}");
  d->ResetAndSetTicket(t);
  d->Refresh();
  AckLast("refreshReconnectionTicket", {Str("ok")});
  EXPECT_EQ(d->GetTicket(), t);
  d->Refresh();
  AckLast("refreshReconnectionTicket", {Str("error"), Str("nope")});
  EXPECT_EQ(d->GetTicket(), t);
  // Destroyed dialog: queued checks do nothing.
  d.reset();
  Run(100000);
}

}  // namespace
}  // namespace zuv::signal
