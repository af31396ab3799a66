// The signalling client end to end: client, transactions, transport pool,
// socket.io transports and the loopback conference fixture.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_thread.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/sio_message_json.h"
#include "sdk/signal/transport_pool_port.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::signal {
namespace {

using test::ConferenceFixture;

std::string B64(const std::string& text) {
  std::string out;
  rtc::Base64::EncodeFromArray(text.data(), text.size(), &out);
  return out;
}

// Counts notifications and wakes waiters.
class Recorder : public conference::ConferenceSocketSignalingChannelObserver {
 public:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(s);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& prefix, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& c : calls_)
        if (c.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void OnUserJoined(sio::message::ptr) override { Note("UserJoined"); }
  void OnUserLeft(sio::message::ptr) override { Note("UserLeft"); }
  void OnStreamAdded(sio::message::ptr) override { Note("StreamAdded"); }
  void OnStreamRemoved(sio::message::ptr) override { Note("StreamRemoved"); }
  void OnStreamUpdated(sio::message::ptr) override { Note("StreamUpdated"); }
  void OnSync(sio::message::ptr) override { Note("Sync"); }
  void OnServerDisconnected(const std::string& r) override { Note("Disconnected(" + r + ")"); }
  void OnCustomMessage(const std::string& f, const std::string& m, const std::string& t) override {
    Note("Custom(" + f + "," + m + "," + t + ")");
  }
  void OnSignalingMessage(sio::message::ptr) override { Note("Progress"); }
  void OnStreamError(sio::message::ptr) override { Note("StreamError"); }
  void OnPropertiesUpdated(const std::string&, sio::message::ptr) override { Note("PropertiesUpdated"); }
  void OnPropertiesRemoved(const std::string&, sio::message::ptr) override { Note("PropertiesRemoved"); }
  void OnServerFailover(sio::message::ptr) override { Note("Failover"); }
  void OnGroupChange(sio::message::ptr) override { Note("GroupChange"); }
  void OnGroupListChange(sio::message::ptr) override { Note("GroupListChange"); }
  void OnServerFailoverSummary(sio::message::ptr) override { Note("FailoverSummary"); }
  void OnSignalHeartbeatTimeout() override { Note("HeartbeatTimeout"); }
  void OnSignalHeartbeatAlive() override { Note("HeartbeatAlive"); }
  void OnServerDeletedChannel(const std::string& id) override { Note("Deleted(" + id + ")"); }
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& hosts) override {
    std::string joined;
    for (auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    Note("Migration(" + reason + ":" + joined + ")");
  }
  void OnNetworkState(sio::message::ptr) override { Note("NetworkState"); }
  void OnSignalStateEvent(const std::string& s) override { Note("State(" + s + ")"); }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

// One outcome of an asynchronous request, waitable from the test thread.
struct Result {
  std::mutex mutex;
  std::condition_variable cv;
  int successes = 0, failures = 0;
  int32_t code = 0;
  std::string text;
  sio::message::ptr payload;

  MessageCallback OkMessage() {
    return [this](sio::message::ptr m) {
      std::lock_guard<std::mutex> lock(mutex);
      ++successes;
      payload = m;
      cv.notify_all();
    };
  }
  SuccessCallback Ok() {
    return [this]() {
      std::lock_guard<std::mutex> lock(mutex);
      ++successes;
      cv.notify_all();
    };
  }
  FailureCallback Fail() {
    return [this](ExceptionPtr e) {
      std::lock_guard<std::mutex> lock(mutex);
      ++failures;
      code = ExceptionCode(*e);
      text = e->Message();
      cv.notify_all();
    };
  }
  bool Wait(int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return successes + failures > 0; });
  }
};

class SignalClientSioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    fixture_ = std::make_unique<ConferenceFixture>();
    ASSERT_GT(fixture_->port(), 0);
    config_ = vela::media::CreateNewMvxConfig();
    config_->WithLock([](vela::media::MvxConfig& m) {
      m.kSignalConfig.client_transaction_options.intervals = {500, 500, 500, 500};
      m.kSignalConfig.client_transaction_options.life_time = 2000;
      m.kSignalConfig.client_transaction_options.wait_finish_time = 100;
    });
    config_->UpdateGrayConfig("support_signaling_migration", true);
    thread_ = rtc::MessageThread::CreateWithSocketServer();
    thread_->Start();
    recorder_ = std::make_shared<Recorder>();
    thread_->Invoke<void>(RTC_FROM_HERE, [this] {
      client_ = SignalClient::Create(MakeTransportPoolFactory(config_), config_);
      client_->AddObserver(recorder_);
    });
  }
  void TearDown() override {
    if (thread_) {
      thread_->Invoke<void>(RTC_FROM_HERE, [this] { client_.reset(); });
      thread_->Stop();
    }
  }
  std::string Token(const std::string& host, const std::string& extra = "") {
    return B64(R"({"tokenId":"tok-1","host":")" + host + "\"" + extra + "}");
  }
  void JoinOk() {
    Result join;
    ASSERT_EQ(client_->Join(Token(fixture_->host()), join.OkMessage(), join.Fail()), 0);
    ASSERT_TRUE(join.Wait(10000));
    ASSERT_EQ(join.successes, 1) << join.code << " " << join.text;
  }

  std::unique_ptr<ConferenceFixture> fixture_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::unique_ptr<rtc::MessageThread> thread_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<SignalClient> client_;
};

TEST_F(SignalClientSioTest, JoinSendsLoginAndReportsResult) {
  Result join;
  ASSERT_EQ(client_->Join(Token(fixture_->host()), join.OkMessage(), join.Fail()), 0);
  ASSERT_TRUE(join.Wait(10000));
  ASSERT_EQ(join.successes, 1) << join.text;
  EXPECT_EQ(conference::SioText(join.payload, "id").rfind("participant-", 0), 0u);
  std::string line;
  ASSERT_TRUE(fixture_->WaitRequest("login", 1000, &line));
  EXPECT_NE(line.find("\"protocol\":\"1.1\""), std::string::npos);
  EXPECT_NE(line.find("\"tid\":\""), std::string::npos);
  EXPECT_EQ(fixture_->CountRequests("login"), 1);
}

TEST_F(SignalClientSioTest, RequestsAndRefusals) {
  JoinOk();
  Result echo;
  auto body = sio::object_message::create();
  body->get_map()["k"] = sio::string_message::create("v");
  ASSERT_EQ(client_->Send("custom-event", body, echo.OkMessage(), echo.Fail()), 0);
  ASSERT_TRUE(echo.Wait(5000));
  ASSERT_EQ(echo.successes, 1) << echo.text;
  EXPECT_EQ(conference::SioText(conference::SioMember(echo.payload, "echo"), "k"), "v");

  fixture_->Rule("join-group", "refuse", R"("detail":"no such group")", 1);
  Result group;
  client_->JoinGroup("g1", "", 1, 0, group.OkMessage(), group.Fail());
  ASSERT_TRUE(group.Wait(5000));
  EXPECT_EQ(group.code, 3003);
  EXPECT_EQ(group.text, "no such group");

  // A late answer still completes the request.
  fixture_->Rule("text", "delay", R"("ms":300)", 1);
  Result custom;
  client_->SendCustomMessage("hello", "", custom.Ok(), custom.Fail());
  ASSERT_TRUE(custom.Wait(5000));
  EXPECT_EQ(custom.successes, 1) << custom.text;

  // Never answered: the transaction's time-out ends it, once.
  fixture_->Rule("slow", "drop");
  Result slow;
  client_->Send("slow", nullptr, slow.OkMessage(), slow.Fail());
  ASSERT_TRUE(slow.Wait(5000));
  EXPECT_EQ(slow.code, 3004);
  EXPECT_EQ(slow.text, "timeout");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(slow.successes + slow.failures, 1);
}

TEST_F(SignalClientSioTest, ServerEventsAcknowledgedOnce) {
  JoinOk();
  fixture_->Push("stream", R"({"status":"add","id":"s1","data":{"media":{}}})", "ev-1");
  fixture_->Push("stream", R"({"status":"add","id":"s1","data":{"media":{}}})", "ev-1");
  ASSERT_TRUE(recorder_->WaitFor("StreamAdded", 5000));
  ASSERT_TRUE(fixture_->lines.WaitFor(
      [](const ConferenceFixture::Doc& d) { return ConferenceFixture::Is(d, "event_ack"); }, 5000));
  fixture_->Push("text", R"({"from":"u1","message":"hi"})");
  ASSERT_TRUE(recorder_->WaitFor("Custom(u1,hi,me)", 5000));
  int added = 0;
  for (auto& c : recorder_->calls()) added += c == "StreamAdded";
  EXPECT_EQ(added, 1);
}

TEST_F(SignalClientSioTest, RejoinMvxReportsDeduplicatedHosts) {
  Result join;
  const std::string extra = R"(,"alternateHosts":["127.0.0.1:1","localhost:2","127.0.0.1:3"])";
  ASSERT_EQ(client_->Join(Token(fixture_->host(), extra), join.OkMessage(), join.Fail()), 0);
  ASSERT_TRUE(join.Wait(10000));
  ASSERT_EQ(join.successes, 1) << join.text;
  fixture_->Push("rejoin-mvx", "{}", "mvx-1");
  ASSERT_TRUE(recorder_->WaitFor("Migration(signal_rejoin_mvx:", 5000));
  EXPECT_EQ(recorder_->calls().back(), "Migration(signal_rejoin_mvx:127.0.0.1,localhost)");
}

TEST_F(SignalClientSioTest, MigrateToNewServersSendsRejoinLogin) {
  JoinOk();
  ConferenceFixture second;
  ASSERT_GT(second.port(), 0);
  Result migrate;
  ASSERT_EQ(client_->Migrate(Token(second.host()), migrate.OkMessage(), migrate.Fail()), 0);
  ASSERT_TRUE(migrate.Wait(10000));
  EXPECT_EQ(migrate.successes, 1) << migrate.code << " " << migrate.text;
  std::string line;
  ASSERT_TRUE(second.WaitRequest("rejoin-login", 1000, &line));
  EXPECT_EQ(line.find("\"config\""), std::string::npos);
  // Requests now travel to the new servers.
  Result after;
  client_->Send("after-migration", nullptr, after.OkMessage(), after.Fail());
  ASSERT_TRUE(after.Wait(5000));
  EXPECT_EQ(after.successes, 1);
  EXPECT_TRUE(second.WaitRequest("after-migration", 1000));
}

TEST_F(SignalClientSioTest, SecondTransportRelogsInWithTicket) {
  JoinOk();
  std::string login;
  ASSERT_TRUE(fixture_->WaitRequest("login", 1000, &login));
  // The server closes the connection: the pool brings up another transport,
  // which presents the reconnection ticket.
  fixture_->Command(R"({"cmd":"disconnect","close":true})");
  std::string relogin;
  ASSERT_TRUE(fixture_->WaitRequest("relogin", 15000, &relogin)) << fixture_->lines.All();
  EXPECT_NE(relogin.find("\"data\":\""), std::string::npos);
  EXPECT_EQ(fixture_->CountRequests("login"), 1);  // no second login
}

TEST_F(SignalClientSioTest, ConnectTimeoutGives1002AndRollsBack) {
  Result join;
  ASSERT_EQ(client_->Join(Token("127.0.0.1:1"), join.OkMessage(), join.Fail()), 0);
  ASSERT_TRUE(join.Wait(10000));
  EXPECT_EQ(join.code, 1002);
  EXPECT_EQ(join.text, "signal transport connect timeout.");
  bool released = false;
  thread_->Invoke<void>(RTC_FROM_HERE, [&] { released = !client_->conference_dialog() && !client_->transport_pool(); });
  EXPECT_TRUE(released);
  JoinOk();  // the client can join again
}

}  // namespace
}  // namespace zuv::signal
