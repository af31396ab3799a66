// The connection engines made ahead: a taken engine works, the spares are
// made up again, each kind apart, and dropping them (with the retired
// engines) returns every thread they had.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "rtc_base/thread.h"
#include "testing/common/process_counts.h"
#include "testing/media_server/connection_engine.h"
#include "testing/media_server/onepc_test_client.h"

namespace vela::media_server {
namespace {

constexpr int kMadeWithinMs = 10000;

bool Eventually(const std::function<bool()>& done) { return test::Eventually(done, kMadeWithinMs); }

// The engine's factory makes a peer connection (on the loopback network).
bool MakesPeerConnection(ConnectionEngine& engine) {
  webrtc::PeerConnectionInterface::RTCConfiguration config;
  config.sdp_semantics = webrtc::SdpSemantics::kPlanB_DEPRECATED;
  struct NoObserver : webrtc::PeerConnectionObserver {
    void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
    void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface>) override {}
    void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
    void OnIceCandidate(const webrtc::IceCandidateInterface*) override {}
  } observer;
  auto pc = engine.factory()->CreatePeerConnectionOrError(config, webrtc::PeerConnectionDependencies(&observer));
  if (!pc.ok()) return false;
  pc.value()->Close();
  return true;
}

class ConnectionEngineSparesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    network_ = rtc::Thread::CreateWithSocketServer();
    network_->SetName("test_network", nullptr);
    ASSERT_TRUE(network_->Start());
  }
  void TearDown() override {
    ConnectionEngine::DropSpares(network_.get());
    network_->Stop();
  }

  std::unique_ptr<rtc::Thread> network_;
};

TEST_F(ConnectionEngineSparesTest, TakenEnginesWorkAndTheSparesAreMadeUpAgain) {
  std::string error;
  // Nothing made ahead yet: made now, and the spares are started.
  EXPECT_EQ(ConnectionEngine::ReadySpares(network_.get()), 0u);
  std::unique_ptr<ConnectionEngine> first = ConnectionEngine::Take(network_.get(), &error);
  ASSERT_TRUE(first) << error;
  EXPECT_TRUE(MakesPeerConnection(*first));
  ASSERT_TRUE(Eventually([&] { return ConnectionEngine::ReadySpares(network_.get()) == ConnectionEngine::kSpares; }));
  // A client's two connections at once take the two spares, which are made
  // up again; each engine is one of its own.
  std::unique_ptr<ConnectionEngine> up = ConnectionEngine::Take(network_.get(), &error);
  std::unique_ptr<ConnectionEngine> down = ConnectionEngine::Take(network_.get(), &error);
  ASSERT_TRUE(up && down) << error;
  EXPECT_NE(up->factory(), down->factory());
  EXPECT_NE(up->factory(), first->factory());
  EXPECT_NE(up->signaling(), down->signaling());
  EXPECT_TRUE(MakesPeerConnection(*up));
  EXPECT_TRUE(MakesPeerConnection(*down));
  EXPECT_TRUE(Eventually([&] { return ConnectionEngine::ReadySpares(network_.get()) == ConnectionEngine::kSpares; }));
  // The other kind has spares of its own, made once it is asked for.
  EXPECT_EQ(ConnectionEngine::ReadySpares(network_.get(), /*forward=*/true), 0u);
  std::unique_ptr<ConnectionEngine> forwarding = ConnectionEngine::Take(network_.get(), &error, /*forward=*/true);
  ASSERT_TRUE(forwarding) << error;
  EXPECT_TRUE(MakesPeerConnection(*forwarding));
  EXPECT_TRUE(Eventually(
      [&] { return ConnectionEngine::ReadySpares(network_.get(), true) == ConnectionEngine::kSpares; }));
  for (auto* e : {&first, &up, &down, &forwarding}) ConnectionEngine::Retire(std::move(*e));
}

TEST_F(ConnectionEngineSparesTest, DroppingTheSparesReturnsEveryThreadTheyAndTheRetiredEnginesHad) {
  const size_t baseline = vela::testing::CountThreads();
  std::string error;
  std::vector<std::unique_ptr<ConnectionEngine>> taken;
  for (int i = 0; i < 3; ++i) {
    taken.push_back(ConnectionEngine::Take(network_.get(), &error));
    ASSERT_TRUE(taken.back()) << error;
  }
  ASSERT_TRUE(Eventually([&] { return ConnectionEngine::ReadySpares(network_.get()) == ConnectionEngine::kSpares; }));
  EXPECT_GT(vela::testing::CountThreads(), baseline);
  // Retired on the spares' thread: still there until the drop.
  for (auto& engine : taken) ConnectionEngine::Retire(std::move(engine));
  ConnectionEngine::DropSpares(network_.get());
  EXPECT_EQ(ConnectionEngine::ReadySpares(network_.get()), 0u);
  EXPECT_TRUE(Eventually([&] { return vela::testing::CountThreads() == baseline; }))
      << vela::testing::CountThreads() << " threads, " << baseline << " before";
  // Without spares an engine is made and destroyed where it is asked for.
  std::unique_ptr<ConnectionEngine> late = ConnectionEngine::Create(network_.get(), "late", &error);
  ASSERT_TRUE(late) << error;
  ConnectionEngine::Retire(std::move(late));
  EXPECT_TRUE(Eventually([&] { return vela::testing::CountThreads() == baseline; }));
  EXPECT_EQ(ConnectionEngine::ReadySpares(network_.get()), 0u);
}

}  // namespace
}  // namespace vela::media_server
