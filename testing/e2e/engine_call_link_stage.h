// The two-engine call stage (engine_onepc_stage.h) signalling over the link:
// a loopback link server on QUIC (and on WSS beside it when asked), bridged
// to the call's conference fixture, its data-sync service serving
// messaging; the scheduling answers name it and keep the engine's link
// settings (link, data sync, reliable), the send limit raised to 120
// messages a second. The peers are MessagingCallPeer: the call peer with the
// messaging stage's commands (engine_messaging_stage.h).
//
//   class MyTest : public CallOverLinkTest {};
//   TEST_F(MyTest, ...) { StartPeer(alice_, kDefaultPathExtras); ... link().server() ... }
//   main: PeerOrTestsMain; the stage's peers are of the kind "messaging-call".
//
// Threads: the test's thread drives the stage and the peers.
#pragma once

#include <stdlib.h>

#include <memory>
#include <sstream>
#include <string>

// The call stage first: its media headers name ::rtc from inside vela's
// namespaces, before vela::rtc is declared.
#include "testing/e2e/engine_onepc_stage.h"
#include "testing/e2e/engine_link_stage.h"
#include "testing/e2e/engine_messaging_stage.h"

namespace vela::onepc_e2e {

// The call peer with messaging: "rtm-join <sid>", the messaging stage's
// sending commands ("rtm-send ...", "rtm-stream ...") and its "bench-rx"
// and "latency"; the messaging listener's lines ("rtm-state:", "rtm-join:",
// "rtm-ujoin:", "rtm-msg:", ...) are events as in that stage.
class MessagingCallPeer : public Peer {
 public:
  MessagingCallPeer() {
    if (!ok()) return;
    rtm_ = engine()->GetRtmClient();
    recorder_.SetClient(rtm_);
    if (rtm_) rtm_->SetListener(&recorder_);
  }
  ~MessagingCallPeer() {
    if (rtm_) rtm_->SetListener(nullptr);
    core_.MarkDestroyed();
  }

  std::string Handle(std::istringstream& in, const std::string& command) {
    namespace msg = vela::messaging_e2e;
    if (!rtm_) return Peer::Handle(in, command);
    if (command == "rtm-join") {
      const std::string session = msg::ReadWord(in);
      return std::to_string(rtm_->JoinSession(vela::rtc::String(session.c_str())));
    }
    std::string answer;
    auto send = [this](const std::string& session, const std::string& uid, const std::string& payload) {
      vela::rtc::RtmData data;
      data.data = reinterpret_cast<const uint8_t*>(payload.data());
      data.size = payload.size();
      return rtm_->SendData(vela::rtc::String(session.c_str()), vela::rtc::String(uid.c_str()), data);
    };
    if (msg::RunSendCommand(command, in, core_, send, &answer)) return answer;
    if (command == "bench-rx" || command == "latency") return core_.Handle(in, command);
    return Peer::Handle(in, command);
  }

 private:
  vela::messaging_e2e::PeerCore core_;
  vela::messaging_e2e::AutoJoin auto_join_;
  vela::messaging_e2e::RtmRecorder recorder_{&core_, &auto_join_};
  vela::rtc::RtmClient* rtm_ = nullptr;
};

inline const bool kMessagingCallPeerKind =
    vela::e2e::AddPeerKind("messaging-call", [] { return ServePeer<MessagingCallPeer>(); });

class CallOverLinkTest : public OnePcCallTest {
 protected:
  // `websocket_too`: the link server listens for WSS as well, on its
  // websocket_port() (where the engine's link falls back when QUIC fails).
  explicit CallOverLinkTest(bool websocket_too = false) : websocket_too_(websocket_too) {}

  void SetUp() override {
    // The QUIC engine's TLS shim of this build, for the link server here and
    // the engines of the peer processes (which inherit it).
    setenv("VELA_QUIC_TLS_LIBRARY", VELA_QUIC_TLS_SHIM_FILE, 0);
    OnePcCallTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    vela::e2e::ConferenceLinkServer::Options options;
    options.quic = true;
    options.websocket_too = websocket_too_;
    link_ = std::make_unique<vela::e2e::ConferenceLinkServer>(fixture().host(), options);
    ASSERT_TRUE(link_->ok()) << "the link server did not start on QUIC";
    ASSERT_TRUE(services_->scheduling().SetRelayServerHosts({link_->host()}));
  }
  // The answers keep the engine's link settings; the send limit is raised
  // above the built-in 60 a second, which a stream of exactly that rate
  // meets now and then as the sends' timing jitters.
  void AdjustServices(zuv::signal::test::LoopbackServices::Options& options) override {
    options.scheduling.static_config = R"({"rtmConfig":{"qps":120}})";
  }
  void TearDown() override {
    OnePcCallTest::TearDown();
    link_.reset();
  }

  const char* PeerKind() const override { return "messaging-call"; }

  vela::e2e::ConferenceLinkServer& link() { return *link_; }

 private:
  const bool websocket_too_;
  std::unique_ptr<vela::e2e::ConferenceLinkServer> link_;
};

}  // namespace vela::onepc_e2e
