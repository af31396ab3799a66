#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/signal/client_transaction.h"
#include "sdk/signal/client_test_util.h"
#include "sdk/signal/transaction_manager.h"

namespace zuv::signal {
namespace {

using test::FakePool;
using test::ManualRuntime;

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::make_shared<ManualRuntime>();
    pool_ = std::make_shared<FakePool>(runtime_);
    config_ = vela::media::CreateNewMvxConfig();
    manager_ = TransactionManager::Create(counter_, config_, runtime_);
  }

  std::shared_ptr<ClientTransaction> Create(const ClientTransactionOptions& options) {
    return manager_->CreateClientTransaction(counter_, pool_, options, config_);
  }
  std::vector<int64_t> SendOffsets(int64_t start) const {
    std::vector<int64_t> out;
    for (auto& s : pool_->sent) out.push_back(s.at_ms - start);
    return out;
  }

  std::shared_ptr<int32_t> counter_ = std::make_shared<int32_t>(0);
  std::shared_ptr<ManualRuntime> runtime_;
  std::shared_ptr<FakePool> pool_;
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<TransactionManager> manager_;
};

TEST_F(TransactionTest, OptionsFromConfigurationAndFallback) {
  auto configured = TransactionManager::GetClientTransactionOptions(config_);
  EXPECT_EQ(configured.intervals, (std::vector<int32_t>{2000, 4000, 4000, 4000, 6000, 6000, 6000}));
  EXPECT_EQ(configured.life_time, 32000);
  EXPECT_EQ(configured.wait_finish_time, 5000);

  struct Case {
    const char* name;
    void (*edit)(vela::media::SignalConfig&);
  } cases[] = {
      {"switched off", [](vela::media::SignalConfig& s) { s.enable_transaction_config = false; }},
      {"T zero", [](vela::media::SignalConfig& s) { s.client_transaction_options.wait_finish_time = 0; }},
      {"F zero", [](vela::media::SignalConfig& s) { s.client_transaction_options.life_time = 0; }},
      {"no intervals", [](vela::media::SignalConfig& s) { s.client_transaction_options.intervals.clear(); }},
  };
  for (const auto& c : cases) {
    auto config = vela::media::CreateNewMvxConfig();
    config->WithLock([&](vela::media::MvxConfig& m) { c.edit(m.kSignalConfig); });
    auto o = TransactionManager::GetClientTransactionOptions(config);
    EXPECT_EQ(o.intervals, std::vector<int32_t>(16, 2000)) << c.name;
    EXPECT_EQ(o.life_time, 32000) << c.name;
    EXPECT_EQ(o.wait_finish_time, 5000) << c.name;
  }

  auto custom = TransactionManager::GetClientTransactionOptions(ClientTransactionOptions{{}, 3000, 0}, config_);
  EXPECT_TRUE(custom.intervals.empty());
  EXPECT_EQ(custom.life_time, 3000);
  EXPECT_EQ(custom.wait_finish_time, 5000);
  auto none = TransactionManager::GetClientTransactionOptions(ClientTransactionOptions{{1}, 0, 0}, config_);
  EXPECT_EQ(none.life_time, 32000);
}

TEST_F(TransactionTest, UnansweredRequestFollowsScheduleAndTimesOutOnce) {
  auto t = Create(TransactionManager::GetClientTransactionOptions(config_));
  std::vector<SignalMessage> acks;
  const int64_t start = runtime_->NowMs();
  t->Send(SignalMessage{"", "login", {}}, [&](const SignalMessage& ack) { acks.push_back(ack); });
  runtime_->RunFor(31999);
  EXPECT_EQ(SendOffsets(start), (std::vector<int64_t>{0, 2000, 6000, 10000, 14000, 20000, 26000}));
  EXPECT_TRUE(acks.empty());
  runtime_->RunFor(1);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].tid, t->TransactionId());
  EXPECT_EQ(acks[0].event, "login");
  ASSERT_EQ(acks[0].args.size(), 2u);
  EXPECT_EQ(acks[0].args[0]->get_string(), "error");
  EXPECT_EQ(acks[0].args[1]->get_string(), "timeout");
  EXPECT_EQ(pool_->cleared.size(), 1u);
  // A real acknowledgement after the time-out is dropped.
  pool_->Ack(0, {test::Str("ok")});
  runtime_->RunFor(4999);
  EXPECT_EQ(acks.size(), 1u);
  EXPECT_EQ(manager_->ClientTransactionCount(), 1u);
  runtime_->RunFor(1);
  EXPECT_EQ(manager_->ClientTransactionCount(), 0u);
  EXPECT_EQ(pool_->sent.size(), 7u);
}

TEST_F(TransactionTest, FallbackScheduleAndLogoutSchedule) {
  struct Case {
    ClientTransactionOptions options;
    std::vector<int64_t> sends;
    int64_t timeout;
  } cases[] = {
      {{std::vector<int32_t>(16, 2000), 32000, 5000},
       {0, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000, 20000, 22000, 24000, 26000, 28000, 30000},
       32000},
      {{{500, 500, 500}, 2000, 0}, {0, 500, 1000}, 2000},
      {{{}, 1000, 0}, {0}, 1000},
  };
  for (const auto& c : cases) {
    pool_->sent.clear();
    auto t = Create(c.options);
    int acks = 0;
    int64_t ack_at = -1;
    const int64_t start = runtime_->NowMs();
    t->Send(SignalMessage{"", "logout", {}}, [&](const SignalMessage&) {
      ++acks;
      ack_at = runtime_->NowMs() - start;
    });
    runtime_->RunFor(c.timeout + 10000);
    EXPECT_EQ(SendOffsets(start), c.sends);
    EXPECT_EQ(acks, 1);
    EXPECT_EQ(ack_at, c.timeout);
    EXPECT_EQ(manager_->ClientTransactionCount(), 0u);
  }
}

TEST_F(TransactionTest, AcknowledgedOnceThenFinished) {
  auto t = Create(TransactionManager::GetClientTransactionOptions(config_));
  int acks = 0;
  std::string status;
  t->Send(SignalMessage{"", "join-group", {}}, [&](const SignalMessage& ack) {
    ++acks;
    status = AckStatus(ack);
  });
  runtime_->RunFor(1000);
  pool_->Ack(0, {test::Str("ok"), test::Obj({})});
  pool_->Ack(0, {test::Str("error")});  // second transport answering
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(status, "ok");
  runtime_->RunFor(60000);
  EXPECT_EQ(acks, 1);
  EXPECT_EQ(pool_->sent.size(), 1u);  // no retransmission after the ack
  EXPECT_EQ(manager_->ClientTransactionCount(), 0u);
  // A closed transaction sends nothing more.
  t->Send(SignalMessage{"", "join-group", {}}, [&](const SignalMessage&) { ++acks; });
  runtime_->RunFor(60000);
  EXPECT_EQ(pool_->sent.size(), 1u);
  EXPECT_EQ(acks, 1);
}

TEST_F(TransactionTest, TimeoutHandlerRunsInsteadOfAck) {
  auto t = Create({{1000, 1000}, 3000, 100});
  int acks = 0, timeouts = 0;
  t->Send(SignalMessage{"", "login", {}}, [&](const SignalMessage&) { ++acks; }, [&] { ++timeouts; }, "7");
  runtime_->RunFor(3000);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(acks, 0);
  pool_->Ack(0, {test::Str("ok")});
  runtime_->RunFor(1000);
  EXPECT_EQ(acks, 0);
  EXPECT_EQ(timeouts, 1);
  EXPECT_EQ(pool_->sent[0].transport_id, "7");
  EXPECT_EQ(pool_->cleared, std::vector<std::string>{"7/" + t->TransactionId()});
}

TEST_F(TransactionTest, CallerTidIsUsedAndRegistrationStillRemoved) {
  auto t = Create({{}, 1000, 0});
  const std::string created = t->TransactionId();
  std::string ack_tid;
  t->Send(SignalMessage{"server-tid", "relogin", {}}, [&](const SignalMessage& a) { ack_tid = a.tid; });
  EXPECT_EQ(pool_->sent[0].message.tid, "server-tid");
  EXPECT_EQ(t->TransactionId(), "server-tid");
  EXPECT_NE(created, "server-tid");
  runtime_->RunFor(1000);
  EXPECT_EQ(ack_tid, "server-tid");
  runtime_->RunUntilIdle();
  EXPECT_EQ(manager_->ClientTransactionCount(), 0u);
}

TEST_F(TransactionTest, ReliableModeSendsOnceAndResendsOnDemand) {
  config_->WithLock([](vela::media::MvxConfig& m) {
    m.link_client_config_.enable = true;
    m.link_client_config_.enable_reliable = true;
    m.link_client_config_.no_transaction_over_reliable = true;
  });
  auto t = Create(TransactionManager::GetClientTransactionOptions(config_));
  auto timed = TransactionManager::Create(counter_, nullptr, runtime_);
  int acks = 0;
  t->Send(SignalMessage{"", "publish", {}}, [&](const SignalMessage&) { ++acks; });
  runtime_->RunFor(100000);
  EXPECT_EQ(pool_->sent.size(), 1u);
  EXPECT_EQ(acks, 0);
  manager_->ResendAllClientTransactions();
  EXPECT_EQ(pool_->sent.size(), 2u);
  pool_->Ack(1, {test::Str("ok")});
  EXPECT_EQ(acks, 1);
  manager_->ResendAllClientTransactions();  // closed: nothing more
  EXPECT_EQ(pool_->sent.size(), 2u);
}

TEST_F(TransactionTest, ResendIgnoredInTimedMode) {
  auto t = Create({{1000, 1000}, 5000, 0});
  t->Send(SignalMessage{"", "publish", {}}, [](const SignalMessage&) {});
  manager_->ResendAllClientTransactions();
  EXPECT_EQ(pool_->sent.size(), 1u);
  manager_->DestroyClientTransaction("not-registered");
  EXPECT_EQ(manager_->ClientTransactionCount(), 1u);
}

TEST_F(TransactionTest, ServerTransactionWindow) {
  auto ref = std::make_shared<int>(1);
  manager_->CreateServerTransaction("a", ref, TransactionManager::ServerTransactionLifetime());
  EXPECT_TRUE(manager_->IsServerTransactionExist("a"));
  EXPECT_FALSE(manager_->IsServerTransactionExist("b"));
  runtime_->RunFor(20000);
  // Registered again: the window restarts instead of ending with the first one.
  manager_->CreateServerTransaction("a", ref, TransactionManager::ServerTransactionLifetime());
  runtime_->RunFor(18000);
  EXPECT_TRUE(manager_->IsServerTransactionExist("a"));
  runtime_->RunFor(19999);
  EXPECT_TRUE(manager_->IsServerTransactionExist("a"));
  runtime_->RunFor(1);
  EXPECT_FALSE(manager_->IsServerTransactionExist("a"));

  manager_->CreateServerTransaction("c", ref, 38000);
  manager_.reset();  // queued removals do nothing after the manager is gone
  runtime_->RunFor(40000);
  EXPECT_EQ(runtime_->size(), 0u);
}

TEST_F(TransactionTest, IdentifierLayout) {
  auto t1 = Create({{}, 1000, 0});
  auto t2 = Create({{}, 1000, 0});
  const std::string a = t1->TransactionId(), b = t2->TransactionId();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[13], '-');
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
  EXPECT_EQ(a.substr(9), b.substr(9));
  EXPECT_EQ(std::stoll(b.substr(0, 8)), std::stoll(a.substr(0, 8)) + 1);
}

}  // namespace
}  // namespace zuv::signal
