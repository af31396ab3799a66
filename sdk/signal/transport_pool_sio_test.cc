// The pool with socket.io transports against three real socket.io servers;
// one is killed and the pool fails over to the others.
#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "rtc_base/time_utils.h"
#include "sdk/signal/signal_test_util.h"
#include "sdk/signal/socketio_transport.h"
#include "sdk/signal/transport_pool.h"
#include "sio_client/sio_test_server.h"

namespace zuv::signal {
namespace {

using test::MessageBox;
using test::OwnerThread;
using test::WaitUntil;

class PoolListener : public TransportPoolListener {
 public:
  void OnTransportAdded(const std::string& id, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    added_.push_back(id);
  }
  void OnTransportRemoved(const std::string& id, const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removed_.push_back(id);
  }
  void OnReceiveAckOrEvent(const std::string&, const std::string&, const std::string&) override {}
  std::vector<std::string> added() {
    std::lock_guard<std::mutex> lock(mutex_);
    return added_;
  }
  std::vector<std::string> removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> added_, removed_;
};

TEST(TransportPoolSioTest, KillingOneServerFailsOverToTheOthers) {
  std::string why;
  if (!sio::test::SioServer::Available(&why)) GTEST_SKIP() << why;
  std::vector<std::unique_ptr<sio::test::SioServer>> servers;
  for (int i = 0; i < 3; ++i) {
    servers.push_back(std::make_unique<sio::test::SioServer>(sio::test::SioServer::Options()));
    ASSERT_GT(servers.back()->port(), 0);
    servers.back()->Command(R"({"cmd":"ack_rule","name":"text","args":["ok",{"from":)" + std::to_string(i) +
                            R"(},"$tid"]})");
    servers.back()->Command(R"({"cmd":"ack_rule","name":"login","args":["ok",{},"$tid"]})");
  }
  OwnerThread owner;
  auto config = vela::media::CreateNewMvxConfig();
  auto options = TransportPool::OptionsFromConfig(config);
  options.pool.connecting_delay_ms = 200;
  options.pool.ack_delay_ms = 500;
  auto listener = std::make_shared<PoolListener>();
  auto pool = owner.Run([&] {
    auto p = TransportPool::Create(options, std::make_shared<SocketIOTransportFactory>(), nullptr, nullptr, nullptr,
                                   config);
    p->AddListener(listener);
    return p;
  });
  std::vector<std::string> uris;
  for (auto& s : servers) uris.push_back(s->url());
  pool->Connect(uris, NetInterfaceInfo());
  ASSERT_TRUE(WaitUntil([&] { return listener->added().size() == 3; }, 15000));

  // A "login" on each transport makes it available (its acknowledgement is fresh).
  MessageBox logins;
  for (const auto& id : listener->added()) pool->Send(SignalMessage{"login-" + id, "login", {}}, logins.Callback(), id);
  ASSERT_TRUE(logins.WaitFor(3, 5000));
  EXPECT_TRUE(owner.Run([&] { return pool->HasAvailableTransport(); }));

  // Which transport talks to server 0?
  std::string first_id;
  owner.Run([&] {
    for (const auto& t : pool->transports())
      if (t->GetUri() == uris[0]) first_id = t->GetTransportId();
  });
  ASSERT_FALSE(first_id.empty());

  servers[0].reset();  // killed
  ASSERT_TRUE(WaitUntil([&] { return listener->removed().size() == 1; }, 10000));
  EXPECT_EQ(listener->removed()[0], first_id);

  // Unbound requests are answered by the servers that are left. A transport
  // whose last send is unanswered stays available only within ack_delay_ms
  // of its last acknowledgement: a fresh one on each transport left, so that
  // a slow first login (726 ms from a loaded server) has not aged them.
  MessageBox relogins;
  owner.Run([&] {
    for (const auto& t : pool->transports())
      pool->Send(SignalMessage{"relogin-" + t->GetTransportId(), "login", {}}, relogins.Callback(),
                 t->GetTransportId());
  });
  ASSERT_TRUE(relogins.WaitFor(2, 5000));
  MessageBox acks;
  for (int i = 0; i < 5; ++i) pool->Send(SignalMessage{"m" + std::to_string(i), "text", {}}, acks.Callback(), "");
  ASSERT_TRUE(acks.WaitFor(5, 5000));
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(acks.at(i).args.size(), 2u);
    EXPECT_NE(acks.at(i).args[1]->get_map().at("from")->get_int(), 0);
  }
  // A request bound to the lost transport fails at once.
  pool->Send(SignalMessage{"bound", "text", {}}, acks.Callback(), first_id);
  ASSERT_TRUE(acks.WaitFor(6, 5000));
  EXPECT_EQ(RenderArgs("text", acks.at(5).args, true), R"(["error", "transport not found"])");
  owner.Run([&] { pool.reset(); });
}

}  // namespace
}  // namespace zuv::signal
