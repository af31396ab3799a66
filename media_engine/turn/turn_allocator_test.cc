// The engine's port allocator over a TURN network manager, against real TURN
// servers (coturn A on 127.0.0.1, B on 127.0.0.4, one port; nothing on
// 127.0.0.3): the relay ports of each local address come from the servers
// the TURN manager selected for it, whether the list arrives before or after
// the allocator's relay phase; a server that closes its connection is
// reported and replaced; with TURN management off the allocator keeps its
// own list.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/turn/turn_manager.h"
#include "media_engine/turn/turn_network_manager.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/client/basic_port_allocator.h"
#include "testing/turn/turn_server.h"

namespace vela::media {
namespace {

using Clock = std::chrono::steady_clock;
using TurnRig = ::vela::testing::TurnServer;
using TurnRigOptions = ::vela::testing::TurnServerOptions;
using ::vela::media::testing::LogCapture;

bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (Clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A relay candidate: local address (the TURN server's view of us) -> the
// relayed address on the server, and the transport to the server.
struct Relay {
  std::string local_ip;
  std::string server_ip;
  std::string protocol;
  bool operator<(const Relay& o) const {
    return std::tie(local_ip, server_ip, protocol) < std::tie(o.local_ip, o.server_ip, o.protocol);
  }
  bool operator==(const Relay& o) const { return !(*this < o) && !(o < *this); }
};
std::ostream& operator<<(std::ostream& os, const Relay& r) {
  return os << r.local_ip << "->" << r.server_ip << "/" << r.protocol;
}

class TurnAllocatorTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    std::string why;
    a_ = TurnRig::Start({}, &why);
    ASSERT_TRUE(a_) << "coturn A did not start: " << why;
    TurnRigOptions b;
    b.listening_ip = "127.0.0.4";
    b.port = a_->port();
    b_ = TurnRig::Start(b, &why);
    ASSERT_TRUE(b_) << "coturn B did not start: " << why;
    thread_ = rtc::Thread::CreateWithSocketServer();
    ASSERT_TRUE(thread_->Start());
    thread_->BlockingCall([&] {
      nm_ = std::make_unique<LoopbackTurnNetworkManager>(std::vector<std::string>{"127.0.0.1", "127.0.0.2"});
      factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(thread_->socketserver());
    });
  }
  void TearDown() override {
    if (!thread_) return;
    thread_->BlockingCall([&] {
      session_.reset();
      allocator_.reset();
    });
    manager_.reset();
    thread_->BlockingCall([&] {
      nm_.reset();
      factory_.reset();
    });
    thread_->Stop();
  }

  void Configure(bool turn_enabled) {
    config_ = std::make_shared<MvxConfig>();
    config_->UpdateConfig(std::string(R"({"turnRequestConfig":{"enable":)") + (turn_enabled ? "true" : "false") +
                          R"(,"combineDefault":false},
        "userIceConfig":{"enableReselectTurn":true,"uis":{"filter":3,"port":)" +
                          std::to_string(a_->port()) + R"(}},
        "turnSelectConfig":{"privateKey":"the-private-key","url":"https://127.0.0.1:1/select"}})");
  }

  // The selection service answers every address with `server`'s groups:
  // the dead 127.0.0.3 first, then the server (its credentials).
  static TurnResponse AnswerWith(const TurnRig& server) {
    TurnResponse r;
    r.code = 200;
    r.data = R"({"statusCode":200,"iceConfig":{"uisList":[{"iceServerList":["127.0.0.3",")" + server.ip() +
             R"("],"username":")" + server.username() + R"(","password":")" + server.password() + R"("}]}})";
    return r;
  }
  void Answer(const TurnRig* server, int delay_ms = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    answer_with_ = server;
    answer_delay_ms_ = delay_ms;
  }

  void StartManager() {
    TurnManager::Options options;
    options.fetcher = [this](const TurnRequestBatch& batch) {
      const TurnRig* server;
      int delay_ms;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& ip : batch.ips) requested_.push_back(ip);
        server = answer_with_;
        delay_ms = answer_delay_ms_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      std::vector<TurnResponse> out;
      for (const auto& ip : batch.ips) {
        TurnResponse r = AnswerWith(*server);
        r.ip = ip;
        out.push_back(r);
      }
      return out;
    };
    options.check_timing.resend_delay_ms = 5;
    manager_ = std::make_unique<TurnManager>(config_, nm_.get(), factory_.get(), thread_.get(), options);
  }

  // A session over both addresses; `static_server` is the allocator's own
  // list. Its relay candidates are kept.
  void StartSession(int step_delay_ms, const TurnRig* static_server) {
    thread_->BlockingCall([&] {
      allocator_ = std::make_unique<cricket::BasicPortAllocator>(nm_.get(), factory_.get());
      allocator_->Initialize();
      std::vector<cricket::RelayServerConfig> turn;
      if (static_server) {
        cricket::RelayServerConfig relay(rtc::SocketAddress(static_server->ip(), static_server->port()),
                                         static_server->username(), static_server->password(),
                                         cricket::PROTO_UDP);
        turn.push_back(relay);
      }
      allocator_->SetConfiguration({}, turn, 0, webrtc::NO_PRUNE);
      allocator_->SetNetworkIgnoreMask(0);
      allocator_->set_step_delay(step_delay_ms);
      allocator_->set_flags(cricket::PORTALLOCATOR_DISABLE_TCP | cricket::PORTALLOCATOR_ENABLE_SHARED_SOCKET);
      session_ = allocator_->CreateSession("data", 1, "ufragufragufragu", "passwordpasswordpassword");
      session_->SignalCandidatesReady.connect(this, &TurnAllocatorTest::OnCandidates);
      session_->StartGettingPorts();
    });
  }

  void OnCandidates(cricket::PortAllocatorSession*, const std::vector<cricket::Candidate>& candidates) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& c : candidates) {
      if (c.type() != cricket::RELAY_PORT_TYPE) continue;
      relays_.insert({c.related_address().ipaddr().ToString(), c.address().ipaddr().ToString(), c.relay_protocol()});
    }
  }
  std::set<Relay> relays() {
    std::lock_guard<std::mutex> lock(mutex_);
    return relays_;
  }
  void ForgetRelays() {
    std::lock_guard<std::mutex> lock(mutex_);
    relays_.clear();
  }
  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
  }
  static std::set<Relay> BothAddressesOver(const std::string& server_ip) {
    return {{"127.0.0.1", server_ip, "tcp"},
            {"127.0.0.1", server_ip, "udp"},
            {"127.0.0.2", server_ip, "tcp"},
            {"127.0.0.2", server_ip, "udp"}};
  }

  std::unique_ptr<TurnRig> a_;
  std::unique_ptr<TurnRig> b_;
  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<LoopbackTurnNetworkManager> nm_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> factory_;
  std::shared_ptr<MvxConfig> config_;
  std::unique_ptr<TurnManager> manager_;
  std::unique_ptr<cricket::BasicPortAllocator> allocator_;
  std::unique_ptr<cricket::PortAllocatorSession> session_;
  std::mutex mutex_;
  const TurnRig* answer_with_ = nullptr;  // guarded by mutex_
  int answer_delay_ms_ = 0;                           // guarded by mutex_
  std::vector<std::string> requested_;                // guarded by mutex_
  std::set<Relay> relays_;                            // guarded by mutex_
};

// The selected server's relays, for each address, both transports; never the
// allocator's own server (B) nor the dead one. The list is set before the
// relay phase (read there) or after it (the live session is told).
TEST_F(TurnAllocatorTest, RelayPortsComeFromTheServerSelectedForEachAddress) {
  struct Row {
    const char* name;
    int step_delay_ms;
    int answer_delay_ms;
  };
  for (const Row& row : {Row{"list before the relay phase", 800, 0}, Row{"list after the relay phase", 5, 400}}) {
    SCOPED_TRACE(row.name);
    Configure(true);
    Answer(a_.get(), row.answer_delay_ms);
    StartManager();
    ForgetRelays();
    StartSession(row.step_delay_ms, b_.get());
    EXPECT_TRUE(WaitFor([&] { return relays() == BothAddressesOver("127.0.0.1"); }, 5000))
        << ::testing::PrintToString(relays());
    // Nothing else arrives later.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(relays(), BothAddressesOver("127.0.0.1"));
    auto asked = requested();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
    thread_->BlockingCall([&] {
      session_.reset();
      allocator_.reset();
    });
    manager_.reset();
    std::lock_guard<std::mutex> lock(mutex_);
    requested_.clear();
  }
}

// TURN management off (or no manager): the allocator's own list, as the
// release gathers, and nobody is asked.
TEST_F(TurnAllocatorTest, WithoutManagementTheAllocatorsOwnListIsUsed) {
  for (bool with_manager : {true, false}) {
    SCOPED_TRACE(with_manager ? "management off in the configuration" : "no TURN manager");
    // Without a manager the configuration alone manages nothing.
    Configure(!with_manager);
    Answer(a_.get());
    if (with_manager) StartManager();
    ForgetRelays();
    StartSession(5, b_.get());
    const std::set<Relay> own = {{"127.0.0.1", "127.0.0.4", "udp"}, {"127.0.0.2", "127.0.0.4", "udp"}};
    EXPECT_TRUE(WaitFor([&] { return relays() == own; }, 5000)) << ::testing::PrintToString(relays());
    EXPECT_TRUE(requested().empty());
    thread_->BlockingCall([&] {
      session_.reset();
      allocator_.reset();
    });
    manager_.reset();
  }
}

// Server A goes away under ready relay ports: its TCP connections close, both
// addresses are requested again, the service now answers B, and the live
// session gathers B's relays without an ICE restart.
TEST_F(TurnAllocatorTest, AServerThatGoesAwayIsReplacedInTheLiveSession) {
  Configure(true);
  Answer(a_.get());
  StartManager();
  StartSession(5, nullptr);
  ASSERT_TRUE(WaitFor([&] { return relays() == BothAddressesOver("127.0.0.1"); }, 5000))
      << ::testing::PrintToString(relays());
  LogCapture log;
  Answer(b_.get());
  ForgetRelays();
  a_->Stop();
  EXPECT_TRUE(WaitFor([&] { return relays() == BothAddressesOver("127.0.0.4"); }, 5000))
      << ::testing::PrintToString(relays());
  EXPECT_TRUE(log.Contains("turn server shutdown:127.0.0.1"));
  EXPECT_EQ(log.Count("Request new turns and clear old turns, ip: 127.0.0.1, for turnserver shutdown:127.0.0.1"), 1u);
  EXPECT_EQ(log.Count("Request new turns and clear old turns, ip: 127.0.0.2, for turnserver shutdown:127.0.0.1"), 1u);
  auto asked = requested();
  ASSERT_EQ(asked.size(), 4u);
  // Again in table order.
  EXPECT_EQ(std::vector<std::string>(asked.begin() + 2, asked.end()),
            (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  const auto info = manager_->TurnInfoFor("127.0.0.2");
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->selected_turn, "127.0.0.4");
}

}  // namespace
}  // namespace vela::media
