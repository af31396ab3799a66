// PreferTurnRelay with a real TURN server (coturn on 127.0.0.1): with the
// preference on, the call runs over the relayed pair although a direct one
// connects first; with it off, over the direct (host) pair.
#include <gtest/gtest.h>

#include <string>

#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "testing/turn/turn_server.h"

namespace zuv::base {
namespace {

using pc_test::CallOptions;
using pc_test::ChannelCall;
using pc_test::OnSdk;
using pc_test::TestChannel;
using pc_test::WaitFor;

class ChannelTurnTest : public pc_test::FactoryPairTest<> {
 protected:
  void SetUp() override {
    FactoryPairTest::SetUp();
    if (HasFatalFailure()) return;
    std::string why;
    turn_ = vela::testing::TurnServer::Start({}, &why);
    ASSERT_TRUE(turn_) << "coturn did not start: " << why;
  }

  // Both sides know the TURN server; `prefer` goes to both before the offer.
  std::unique_ptr<ChannelCall> Connect(bool prefer) {
    webrtc::PeerConnectionInterface::IceServer server;
    server.urls = {turn_->url("udp")};
    server.username = turn_->username();
    server.password = turn_->password();
    CallOptions options;
    options.data_channel = true;
    options.caller_configuration.servers = {server};
    options.callee_configuration.servers = {server};
    options.before_offer = [prefer](TestChannel& caller) { caller.PreferTurnRelay(prefer); };
    auto call = std::make_unique<ChannelCall>(caller_factory_, callee_factory_, std::move(options));
    EXPECT_TRUE(call->Start()) << call->error();
    OnSdk([&] { call->callee->PreferTurnRelay(prefer); });
    EXPECT_TRUE(call->WaitConnected(20000)) << call->error();
    return call;
  }

  std::unique_ptr<vela::testing::TurnServer> turn_;
};

// The selected pair goes through the TURN server when either end of it is a
// relay candidate.
bool Relayed(const std::string& types) {
  return types.find("relay") != std::string::npos;
}

TEST_F(ChannelTurnTest, PreferenceOnSelectsTheRelayedPair) {
  auto call = Connect(true);
  // Relay candidates come after host ones: the switch follows once a
  // relayed pair is writable, on both sides.
  for (TestChannel* side : {call->caller.get(), call->callee.get()}) {
    EXPECT_TRUE(WaitFor([&] { return Relayed(ChannelCall::SelectedPairTypes(*side)); }, 10000))
        << ChannelCall::SelectedPairTypes(*side);
  }
  // And it stays there while the media flows.
  const uint64_t before = ChannelCall::BytesSent(*call->caller, "audio");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(Relayed(ChannelCall::SelectedPairTypes(*call->caller))) << ChannelCall::SelectedPairTypes(*call->caller);
  EXPECT_GT(ChannelCall::BytesSent(*call->caller, "audio"), before + 1000);

  // Off again: the engine's own ranking takes a direct pair back on both
  // sides, although no pair changes state on this quiet link (the controller
  // re-ranks by itself; nothing else would ask it).
  OnSdk([&] {
    call->caller->PreferTurnRelay(false);
    call->callee->PreferTurnRelay(false);
  });
  for (TestChannel* side : {call->caller.get(), call->callee.get()}) {
    EXPECT_TRUE(WaitFor([&] {
      const std::string types = ChannelCall::SelectedPairTypes(*side);
      return !types.empty() && !Relayed(types);
    }, 10000)) << ChannelCall::SelectedPairTypes(*side);
  }
  EXPECT_TRUE(ChannelCall::HasRelayPair(*call->caller));
}

TEST_F(ChannelTurnTest, PreferenceOffKeepsTheHostPair) {
  auto call = Connect(false);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::string types = ChannelCall::SelectedPairTypes(*call->caller);
  EXPECT_EQ(types.substr(0, 5), "host/") << types;
  EXPECT_FALSE(Relayed(types)) << types;
}

TEST_F(ChannelTurnTest, CredentialsNeverReachTheLogInClear) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kVerbose);
  auto call = Connect(true);
  for (const auto& record : log.records()) {
    EXPECT_EQ(record.text.find(turn_->password()), std::string::npos) << turn_->Mask(record.text);
  }
}

}  // namespace
}  // namespace zuv::base
