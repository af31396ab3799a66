// The conference client's data-sync client: the proxy of its link client,
// made once and shared, absent without a link client and after teardown.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "link_client/link_client.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_test_util.h"
#include "sdk/conference/protector/data_sync_adapter.h"

namespace zuv::conference {
namespace {

using test::ConferenceClientTestBase;
using test::Outcome;

// A link client that records what the proxy asks of it and lets the test
// raise its events.
class FakeLinkClient : public mvx::LinkClient {
 public:
  void SetConfig(const mvx::LinkClientOptions&) override {}
  void InitDS(const std::string&) override {}
  std::shared_ptr<mvx::SignalChannel> CreateSignalChannel(const mvx::SignalChannelOptions&) override {
    return nullptr;
  }
  void SetListener(mvx::LinkClientListener* listener) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    listener_ = listener;
    ++listeners_set;
  }
  std::shared_ptr<mvx::DsChannel> CreateDsChannel(int32_t type, const std::string& id,
                                                  const std::string& user_data) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    channels_asked.push_back(std::to_string(type) + " " + id + " " + user_data);
    return nullptr;
  }
  int32_t DestroyDsChannel(int32_t, const std::string&) override { return 17; }
  void Destroy() override {}

  void RaiseReady() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (listener_) listener_->OnReady();
  }
  bool HasListener() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return listener_ != nullptr;
  }
  std::vector<std::string> channels_asked;
  std::atomic<int> listeners_set{0};

 private:
  std::recursive_mutex mutex_;
  mvx::LinkClientListener* listener_ = nullptr;
};

class ReadyCount : public DsClientListener {
 public:
  void OnReady() override { ++ready; }
  std::atomic<int> ready{0};
};

class ConferenceClientLinkProxyTest : public ConferenceClientTestBase {
 protected:
  ConferenceClientServices LinkServices() {
    WithConfig([](vela::media::MvxConfig& c) { c.link_client_config_.enable = true; });
    ConferenceClientServices services = FakeServices();
    services.make_link_client = [this](bool, bool, int32_t, int32_t) {
      link_ = std::make_shared<FakeLinkClient>();
      return link_;
    };
    return services;
  }
  std::shared_ptr<FakeLinkClient> link_;
};

TEST_F(ConferenceClientLinkProxyTest, WithoutALinkClientThereIsNoProxy) {
  WithConfig([](vela::media::MvxConfig& c) { c.link_client_config_.enable = false; });
  ConferenceClientServices services = FakeServices();
  services.make_link_client = [](bool, bool, int32_t, int32_t) { return std::make_shared<FakeLinkClient>(); };
  client_ = MakeClient(std::move(services));
  ASSERT_TRUE(client_);
  EXPECT_FALSE(client_->GetLinkClientProxy());
  OnSdk([&] { EXPECT_FALSE(client_->GetLinkClientProxy()); });
}

// The socket.io-only channel (no transactions) does not take the link
// client: it carries no data sync, so there is no proxy either.
TEST_F(ConferenceClientLinkProxyTest, ASignallingChannelWithoutTheLinkClientGivesNoProxy) {
  ConferenceClientServices services = LinkServices();
  config_->UpdateGrayConfig("signal_support_transaction", false);
  client_ = MakeClient(std::move(services));
  ASSERT_TRUE(client_ && link_);
  EXPECT_FALSE(client_->GetLinkClientProxy());
  EXPECT_FALSE(link_->HasListener());
}

TEST_F(ConferenceClientLinkProxyTest, OneProxyOverTheClientsLinkClient) {
  client_ = MakeClient(LinkServices());
  ASSERT_TRUE(client_ && link_);
  EXPECT_TRUE(link_->HasListener());  // listening from the start
  std::shared_ptr<LinkClientProxy> proxy = client_->GetLinkClientProxy();
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(link_->HasListener());
  std::shared_ptr<LinkClientProxy> on_sdk;
  OnSdk([&] { on_sdk = client_->GetLinkClientProxy(); });
  std::shared_ptr<LinkClientProxy> elsewhere;
  std::thread([&] { elsewhere = client_->GetLinkClientProxy(); }).join();
  EXPECT_EQ(on_sdk, proxy);
  EXPECT_EQ(elsewhere, proxy);
  EXPECT_EQ(link_->listeners_set.load(), 1);

  // It is the client's link client that the proxy drives and hears.
  std::shared_ptr<DsClient> ds = proxy;
  ReadyCount listener;
  ds->SetListener(&listener);
  link_->RaiseReady();
  EXPECT_EQ(listener.ready.load(), 1);
  EXPECT_FALSE(ds->CreateSession(101, "room", "ud"));
  EXPECT_EQ(link_->channels_asked, std::vector<std::string>{"101 room ud"});
  EXPECT_EQ(ds->DestroySession(101, "room"), 17);
  ds->SetListener(nullptr);
}

// The signalling may start the data-sync client, and it be ready, before
// the engine asks for the proxy (its join's answer comes later): that
// readiness reaches the engine's listener once it is attached, whether the
// link client came with the conference client or with its join.
TEST_F(ConferenceClientLinkProxyTest, ReadinessBeforeTheProxyIsAskedForReachesItsListener) {
  struct Case {
    const char* name;
    bool at_join;
  };
  const Case cases[] = {{"link client made with the conference client", false},
                        {"link client made at the join", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.reset();
    Outcome outcome;  // outlives the client's calls
    ConferenceClientServices services = LinkServices();
    if (c.at_join) WithConfig([](vela::media::MvxConfig& m) { m.link_client_config_.enable = false; });
    client_ = MakeClient(std::move(services));
    ASSERT_TRUE(client_);
    if (c.at_join) {
      ASSERT_FALSE(link_);
      // The join's settings turn the link client on.
      client_->Join("dG9rZW4=", R"({"linkClientConfig":{"enable":true}})", outcome.JoinSuccess(),
                    outcome.Failure());
      Flush();
    }
    ASSERT_TRUE(link_);
    link_->RaiseReady();
    std::shared_ptr<LinkClientProxy> proxy = client_->GetLinkClientProxy();
    ASSERT_TRUE(proxy);
    ReadyCount listener;
    proxy->SetListener(&listener);
    EXPECT_EQ(listener.ready.load(), 1);
    link_->RaiseReady();
    EXPECT_EQ(listener.ready.load(), 2);
    proxy->SetListener(nullptr);
    client_->DestroyClient();
    client_.reset();
    Flush();
  }
}

TEST_F(ConferenceClientLinkProxyTest, TeardownDropsTheProxyWhileItsHoldersKeepTheLinkClient) {
  client_ = MakeClient(LinkServices());
  ASSERT_TRUE(client_ && link_);
  std::shared_ptr<LinkClientProxy> proxy = client_->GetLinkClientProxy();
  ASSERT_TRUE(proxy);
  std::weak_ptr<FakeLinkClient> weak_link = link_;
  link_.reset();
  client_->DestroyClient();
  EXPECT_FALSE(client_->GetLinkClientProxy());
  ASSERT_FALSE(weak_link.expired());
  ReadyCount listener;
  proxy->SetListener(&listener);
  weak_link.lock()->RaiseReady();
  EXPECT_EQ(listener.ready.load(), 1);
  proxy.reset();
  EXPECT_TRUE(weak_link.expired());
}

}  // namespace
}  // namespace zuv::conference
