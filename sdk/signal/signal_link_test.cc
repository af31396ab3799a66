// Conference signalling over the link client and a loopback link server:
// the signalling client joins over a link transport, the link transport's
// requests and server requests at the protocol's edges, its failure texts,
// and the port-based choice of link transports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link_client/link_client_impl.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/message_thread.h"
#include "proto/signal_response.pb.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/conference/conference_signaling_channel_maker.h"
#include "sdk/conference/sio_message_json.h"
#include "sdk/signal/link_client_transport.h"
#include "sdk/signal/protobuf_message_helper.h"
#include "sdk/signal/signal_client.h"
#include "sdk/signal/signal_test_util.h"
#include "sdk/signal/transport_factory.h"
#include "sdk/signal/transport_pool_port.h"
#include "testing/https_server/test_server.h"
#include "testing/link_server/link_test_server.h"

namespace zuv::signal {
namespace {

using test::MessageBox;
using test::OwnerThread;
using vela::testing::LinkTestServer;

vela::testing::TestPki& Pki() {
  static auto* p = [] {
    auto* made = new vela::testing::TestPki();
    made->MakeLeaf("server", {"vela.test"}, {"127.0.0.1"});
    return made;
  }();
  return *p;
}

std::string B64(const std::string& text) {
  std::string out;
  rtc::Base64::EncodeFromArray(text.data(), text.size(), &out);
  return out;
}

// The login answer of the link server: a signal_msg response with the
// participant id.
std::string LoginAnswer(const std::string& id) {
  signal_msg::Response response;
  response.set_status(signal_msg::Ok);
  response.mutable_join_response()->set_id(id);
  response.mutable_join_response()->set_role("presenter");
  return response.SerializeAsString();
}

class Observer : public conference::ConferenceSocketSignalingChannelObserver {
 public:
  void Note(const std::string& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(s);
    cv_.notify_all();
  }
  bool WaitFor(const std::string& call, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (auto& c : calls_)
        if (c == call) return true;
      return false;
    });
  }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  void OnUserJoined(sio::message::ptr) override {}
  void OnUserLeft(sio::message::ptr) override {}
  void OnStreamAdded(sio::message::ptr) override {}
  void OnStreamRemoved(sio::message::ptr) override {}
  void OnStreamUpdated(sio::message::ptr) override {}
  void OnSync(sio::message::ptr) override {}
  void OnServerDisconnected(const std::string& r) override { Note("Disconnected(" + r + ")"); }
  void OnCustomMessage(const std::string&, const std::string&, const std::string&) override {}
  void OnSignalingMessage(sio::message::ptr) override {}
  void OnStreamError(sio::message::ptr) override {}
  void OnPropertiesUpdated(const std::string&, sio::message::ptr) override {}
  void OnPropertiesRemoved(const std::string&, sio::message::ptr) override {}
  void OnServerFailover(sio::message::ptr) override {}
  void OnGroupChange(sio::message::ptr) override {}
  void OnGroupListChange(sio::message::ptr) override {}
  void OnServerFailoverSummary(sio::message::ptr) override {}
  void OnSignalHeartbeatTimeout() override {}
  void OnSignalHeartbeatAlive() override {}
  void OnServerDeletedChannel(const std::string&) override {}
  void OnServerMigration(const std::string& reason, const std::vector<std::string>& hosts) override {
    std::string joined;
    for (auto& h : hosts) joined += (joined.empty() ? "" : ",") + h;
    Note("Migration(" + reason + ":" + joined + ")");
  }
  void OnNetworkState(sio::message::ptr) override {}
  void OnSignalStateEvent(const std::string&) override {}

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class SignalLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Pki().ok());
    LinkTestServer::Options so;
    so.cert_file = Pki().dir() + "/server.pem";
    so.key_file = Pki().dir() + "/server.key";
    server_ = LinkTestServer::Start(so);
    ASSERT_TRUE(server_);
    LinkTestServer::Script script;
    script.responder = [](const std::string& method, const std::string& payload) -> std::string {
      if (method == "login") return LoginAnswer("participant-7");
      if (method == "relogin") return payload.empty() ? "ok" : "unexpected payload";
      return std::string("\x8a\x02\x00", 3);  // a plain ["ok"]
    };
    server_->SetScript(script);

    config_ = vela::media::CreateNewMvxConfig();
    config_->WithLock([](vela::media::MvxConfig& m) {
      m.link_client_config_.enable = true;
      m.link_client_config_.enable_websocket = true;
      m.kSignalConfig.client_transaction_options.intervals = {500, 500, 500, 500};
      m.kSignalConfig.client_transaction_options.life_time = 2000;
      m.kSignalConfig.client_transaction_options.wait_finish_time = 100;
    });
    mvx::LinkClientEnvironment env;
    env.ca_file = Pki().ca_file();
    env.timing.hello_timeout_ms = 3000;
    env.timing.connect_timeout_ms = 3000;
    link_ = mvx::LinkClientImpl::Create({}, env);
    ASSERT_TRUE(link_);
  }

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

  std::unique_ptr<LinkTestServer> server_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<mvx::LinkClientImpl> link_;
  OwnerThread owner_;
};

TEST_F(SignalLinkTest, JoinOverTheLinkTransportAndReauthErrorOneIsAMigration) {
  auto observer = std::make_shared<Observer>();
  auto client = owner_.Run([&] {
    auto c = SignalClient::Create(MakeTransportPoolFactory(config_), config_);
    c->AddObserver(observer);
    c->SetLinkClient(link_);
    return c;
  });
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  std::string id, failure;
  const std::string token =
      B64(R"({"tokenId":"tok-1","relayServerHosts":["127.0.0.1:)" + std::to_string(server_->port()) + "\"]}");
  ASSERT_EQ(owner_.Run([&] {
              return client->Join(
                  token,
                  [&](sio::message::ptr m) {
                    std::lock_guard<std::mutex> lock(mutex);
                    id = conference::SioText(m, "id");
                    ++done;
                    cv.notify_all();
                  },
                  [&](ExceptionPtr e) {
                    std::lock_guard<std::mutex> lock(mutex);
                    failure = e->Message();
                    ++done;
                    cv.notify_all();
                  });
            }),
            0);
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return done > 0; }));
    ASSERT_EQ(failure, "");
    EXPECT_EQ(id, "participant-7");
  }
  // The login went as an rpc request named by the event, with signal_msg
  // bytes that carry the conference token.
  const auto requests = server_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "login");
  EXPECT_FALSE(requests[0].payload.empty());

  server_->RequestAll(1, "reauth-error", "1", false);
  EXPECT_TRUE(observer->WaitFor("Migration(reauth_error:127.0.0.1)", 5000)) << observer->calls().size();
  owner_.Run([&] { client.reset(); });
}

TEST_F(SignalLinkTest, ReloginSendsAnEmptyPayloadAndReceivesOk) {
  auto listener = std::make_shared<test::RecordingTransportListener>();
  auto transport = owner_.Run([&] {
    auto t = LinkClientTransport::Create(kTransportWebSocket, config_, link_, 1);
    t->AddListener(listener);
    t->SetTransportOption("ticket-9");
    return t;
  });
  std::atomic<int> connected{0};
  ASSERT_EQ(owner_.Run([&] {
              return transport->Connect(Url(), NetInterfaceInfo(), [&] { ++connected; },
                                        [](ExceptionPtr e) { ADD_FAILURE() << e->Message(); });
            }),
            0);
  ASSERT_TRUE(owner_.WaitOn([&] { return connected.load() == 1; }, 5000));
  ASSERT_EQ(server_->hellos().size(), 1u);
  EXPECT_EQ(server_->hellos()[0].token, "ticket-9");

  MessageBox acks;
  ASSERT_EQ(owner_.Run([&] { return transport->Send(SignalMessage{"t1", "relogin", {}}, acks.Callback(owner_.get())); }),
            0);
  ASSERT_TRUE(acks.WaitFor(1, 5000));
  EXPECT_FALSE(acks.wrong_thread());
  ASSERT_EQ(server_->requests().size(), 1u);
  EXPECT_EQ(server_->requests()[0].method, "relogin");
  EXPECT_EQ(server_->requests()[0].payload, "");
  EXPECT_EQ(RenderArgs("relogin", acks.at(0).args, true), R"(["ok"])");
  owner_.Run([&] { transport.reset(); });
}

TEST_F(SignalLinkTest, RefusedHelloAndFailedInitGiveTheirTexts) {
  struct Case {
    const char* name;
    int32_t kind;
    uint32_t hello_code;
    int32_t connect_result;
    const char* text;
  } cases[] = {
      {"refused hello", kTransportWebSocket, 401, 0, "linkclient connect failed"},
      // No QUIC transport is available to this link client.
      {"failed init", kTransportQuic, 0, -1, "rpc service init failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinkTestServer::Script script;
    script.hello_code = c.hello_code;
    server_->SetScript(script);
    auto transport = owner_.Run([&] { return LinkClientTransport::Create(c.kind, config_, link_, 1); });
    std::mutex mutex;
    int code = 0;
    std::string text;
    EXPECT_EQ(owner_.Run([&] {
                return transport->Connect(Url(), NetInterfaceInfo(), [] { ADD_FAILURE() << "connected"; },
                                          [&](ExceptionPtr e) {
                                            std::lock_guard<std::mutex> lock(mutex);
                                            code = static_cast<int>(e->Type());
                                            text = e->Message();
                                          });
              }),
              c.connect_result);
    ASSERT_TRUE(owner_.WaitOn([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return !text.empty();
    }, 5000));
    EXPECT_EQ(code, 3009);
    EXPECT_EQ(text, c.text);
    owner_.Run([&] { transport.reset(); });
  }
}

TEST_F(SignalLinkTest, PortChoosesTheLinkTransportKinds) {
  config_->WithLock([](vela::media::MvxConfig& m) { m.link_client_config_.enable_quic = true; });
  struct Case {
    uint16_t port;
    std::vector<int32_t> kinds;
  } cases[] = {{10768, {kTransportQuic}}, {443, {kTransportWebSocket}}, {80, {kTransportWebSocket}},
               {8443, {kTransportQuic, kTransportWebSocket}}};
  owner_.Run([&] {
    TransportFactoryUnion factories(config_, link_);
    factories.SetSelectByPort(true);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.port);
      auto transports = factories.CreateTransports(nullptr, config_, c.port);
      std::vector<int32_t> kinds;
      for (auto& t : transports) kinds.push_back(t->GetTransportType());
      EXPECT_EQ(kinds, c.kinds);
    }
  });
}

TEST(SignalLinkDefaultsTest, TheShippedConferenceServicesMakeTheRealLinkClient) {
  conference::InstallConferenceSignalingChannelMaker();
  auto services = conference::GetConferenceClientServices();
  ASSERT_TRUE(services.make_link_client);
  auto link = services.make_link_client(true, false, 65000, 1);
  ASSERT_TRUE(link);
  EXPECT_TRUE(std::dynamic_pointer_cast<mvx::LinkClientImpl>(link));
  link->Destroy();
}

}  // namespace
}  // namespace zuv::signal
