/*
 * Runs the port against scripted STUN servers on loopback and checks which reports it raises, how
 * often and when. The fixture keeps sockets, servers and port on one network thread, while the
 * tests run on their own thread and reach them through blocking calls. Run creates a port,
 * collects its signals for a fixed time, deletes it and returns what was seen. The retransmission
 * delay is cut to 2 ms, so a full time-out fits into a short wait, and host names fail without a
 * real lookup.
 */
#include "media_engine/turn/turn_check_port.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "api/transport/stun.h"
#include "api/task_queue/pending_task_safety_flag.h"
#include "api/units/time_delta.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/base/stun_server.h"
#include "rtc_base/async_udp_socket.h"

namespace vela::media {
namespace {

using testing::LogCapture;

// A STUN server on loopback that answers Binding requests after a delay,
// with an error, or never; it records whether a request carried credentials.
class ScriptedStunServer : public cricket::StunServer {
 public:
  enum Mode { kAnswer, kError, kSilent };
  ScriptedStunServer(rtc::Thread* thread, rtc::AsyncUDPSocket* socket, Mode mode, int delay_ms)
      : cricket::StunServer(socket), thread_(thread), mode_(mode), delay_ms_(delay_ms), socket_(socket) {}

  rtc::SocketAddress address() const { return socket_->GetLocalAddress(); }
  int requests() const { return requests_; }
  bool saw_credentials() const { return saw_credentials_; }

 protected:
  void OnBindingRequest(cricket::StunMessage* msg, const rtc::SocketAddress& addr) override {
    // Counted before the mode is looked at, so a silent server still records how often it was
    // asked. The counters are atomic because this runs on the network thread while the tests read
    // them from theirs.
    ++requests_;
    if (msg->GetByteString(cricket::STUN_ATTR_USERNAME) || msg->GetByteString(cricket::STUN_ATTR_MESSAGE_INTEGRITY)) {
      saw_credentials_ = true;
    }
    if (mode_ == kSilent) return;
    if (mode_ == kError) {
      // Refusals go out at once; delay_ms_ applies to answers only.
      SendErrorResponse(*msg, addr, 400, "refused");
      return;
    }
    // The request's transaction id is copied into the response, which is how the port matches it.
    // Shared ownership keeps the response alive for the delayed task.
    auto response = std::make_shared<cricket::StunMessage>(cricket::STUN_BINDING_RESPONSE, msg->transaction_id());
    GetStunBindResponse(msg, addr, response.get());
    if (delay_ms_ == 0) {
      SendResponse(*response, addr);
      return;
    }
    // A server gone before its delay has passed answers nothing.
    thread_->PostDelayedTask(webrtc::SafeTask(safety_.flag(), [this, response, addr] { SendResponse(*response, addr); }),
                             webrtc::TimeDelta::Millis(delay_ms_));
  }

 private:
  rtc::Thread* const thread_;
  const Mode mode_;
  const int delay_ms_;
  rtc::AsyncUDPSocket* const socket_;
  std::atomic<int> requests_{0};
  std::atomic<bool> saw_credentials_{false};
  webrtc::ScopedTaskSafety safety_;
};

// Names never resolve, answered on the calling thread a task later as a
// resolver that found nothing: the cases send no query to the machine's
// name server (only loopback), whose answer time would decide whether the
// all-failed report comes within a row's wait.
class NoNameResolver : public webrtc::AsyncDnsResolverInterface, public webrtc::AsyncDnsResolverResult {
 public:
  void Start(const rtc::SocketAddress& addr, std::function<void()> callback) override {
    Start(addr, AF_INET, std::move(callback));
  }
  void Start(const rtc::SocketAddress&, int, std::function<void()> callback) override {
    // Posted rather than called, so the callback never runs inside Start; the safety flag drops it
    // if the port deletes the resolver first.
    rtc::Thread::Current()->PostTask(webrtc::SafeTask(safety_.flag(), std::move(callback)));
  }
  const webrtc::AsyncDnsResolverResult& result() const override { return *this; }
  bool GetResolvedAddress(int, rtc::SocketAddress*) const override { return false; }
  int GetError() const override { return EAI_NONAME; }

 private:
  webrtc::ScopedTaskSafety safety_;
};

// Sockets stay real; only the name lookup is replaced.
class NoNameSocketFactory : public rtc::BasicPacketSocketFactory {
 public:
  using rtc::BasicPacketSocketFactory::BasicPacketSocketFactory;
  std::unique_ptr<webrtc::AsyncDnsResolverInterface> CreateAsyncDnsResolver() override {
    return std::make_unique<NoNameResolver>();
  }
};

class TurnCheckPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->SetName("check_port_network", nullptr);
    ASSERT_TRUE(thread_->Start());
    thread_->BlockingCall([&] {
      factory_ = std::make_unique<NoNameSocketFactory>(thread_->socketserver());
      network_ = std::make_unique<rtc::Network>("lo", "lo", rtc::IPAddress(INADDR_LOOPBACK), 8);
      network_->AddIP(rtc::IPAddress(INADDR_LOOPBACK));
    });
  }
  void TearDown() override {
    // Sockets are closed on the thread that serves them, the port before the factory it points to,
    // and the thread is stopped last.
    thread_->BlockingCall([&] {
      port_.reset();
      servers_.clear();
      factory_.reset();
    });
    thread_->Stop();
  }

  ScriptedStunServer* AddServer(ScriptedStunServer::Mode mode, int delay_ms = 0) {
    ScriptedStunServer* server = nullptr;
    thread_->BlockingCall([&] {
      // Port 0 takes a free port, so each server has its own address and counts separately in the
      // port's sets. The returned pointer is good until servers_ is cleared.
      auto* socket = rtc::AsyncUDPSocket::Create(thread_->socketserver(), rtc::SocketAddress("127.0.0.1", 0));
      servers_.push_back(std::make_unique<ScriptedStunServer>(thread_.get(), socket, mode, delay_ms));
      server = servers_.back().get();
    });
    return server;
  }

  struct Events {
    std::vector<rtc::SocketAddress> successes;
    int all_failed = 0;
    size_t failures_at_all_failed = 0;  // "Ping turn failed" lines when it was raised
    int64_t all_failed_after_ms = -1;     // since the start of pinging
  };

  // Starts a port on `servers` and collects its reports for `settle_ms`.
  Events Run(const cricket::ServerAddresses& servers, int settle_ms, LogCapture* log) {
    auto events = std::make_shared<Events>();
    auto mutex = std::make_shared<std::mutex>();
    struct Sink : sigslot::has_slots<> {
      std::shared_ptr<Events> events;
      std::shared_ptr<std::mutex> mutex;
      LogCapture* log;
      std::chrono::steady_clock::time_point start;
      void OnSuccess(TurnCheckPort*, const rtc::SocketAddress& server) {
        std::lock_guard<std::mutex> lock(*mutex);
        events->successes.push_back(server);
      }
      void OnFailed(TurnCheckPort*) {
        std::lock_guard<std::mutex> lock(*mutex);
        ++events->all_failed;
        // OnBindingFailed logs before it signals, so this count includes the failure that
        // completed the set.
        events->failures_at_all_failed = log->Count("Ping turn failed, server addr: ");
        events->all_failed_after_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
      }
    } sink;
    sink.events = events;
    sink.mutex = mutex;
    sink.log = log;
    thread_->BlockingCall([&] {
      TurnCheckPort::Timing timing;
      // The waits 2, 4, 8, 16 and 32 add up to 62, and four at the cap of 64 add 256, which makes
      // 318. With the keep-alive of 30 ms passed below, a refusing server is asked several times
      // in that span.
      timing.resend_delay_ms = 2;  // a request times out after 318 ms
      port_ = TurnCheckPort::Create(thread_.get(), factory_.get(), network_.get(), servers, 30, nullptr, timing);
      ASSERT_NE(port_, nullptr);
      // Connected before StartPing, which reports an empty server set from inside the call.
      port_->SignalFirstPingSuccessed.connect(&sink, &Sink::OnSuccess);
      port_->SignalAllPingsFailed.connect(&sink, &Sink::OnFailed);
      sink.start = std::chrono::steady_clock::now();
      port_->StartPing();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    // Deletes the port on its own thread and before sink leaves scope; after this call no signal
    // can write to events.
    thread_->BlockingCall([&] { port_.reset(); });
    std::lock_guard<std::mutex> lock(*mutex);
    return *events;
  }

  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> factory_;
  std::unique_ptr<rtc::Network> network_;
  std::vector<std::unique_ptr<ScriptedStunServer>> servers_;
  std::unique_ptr<TurnCheckPort> port_;
};

TEST_F(TurnCheckPortTest, ReportsFirstAnswerAndAllFailedOnce) {
  using M = ScriptedStunServer::Mode;
  struct Server {
    M mode;
    int delay_ms;
  };
  struct Row {
    const char* name;
    std::vector<Server> servers;
    bool unresolvable_host;  // adds "no-such-host.invalid:3478"
    int settle_ms;
    int first_success;  // index of the server reported, -1 for none
    int all_failed;
    size_t failures_at_all_failed;
    int min_all_failed_ms;  // a silent server's time-out is 318 ms
  };
  // A 0 in failures_at_all_failed skips that check, since with repeats the number of failure lines
  // depends on timing. The bound of 300 leaves a margin below 318, and rows that wait for a
  // time-out settle for 700 ms, well past it.
  const Row rows[] = {
      {"second answers first", {{M::kAnswer, 150}, {M::kAnswer, 0}, {M::kAnswer, 80}}, false, 400, 1, 0, 0, 0},
      {"all silent", {{M::kSilent, 0}, {M::kSilent, 0}, {M::kSilent, 0}}, false, 700, -1, 1, 3, 300},
      // The refusing server fails again on each repeat; it still counts once,
      // so all-failed waits for the silent server's time-out.
      {"one fails twice", {{M::kError, 0}, {M::kSilent, 0}}, false, 700, -1, 1, 0, 300},
      {"one fails then another answers", {{M::kError, 0}, {M::kAnswer, 60}}, false, 400, 1, 0, 0, 0},
      {"host name does not resolve", {}, true, 400, -1, 1, 1, 0},
      {"host name and a silent server", {{M::kSilent, 0}}, true, 700, -1, 1, 2, 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<ScriptedStunServer*> servers;
    cricket::ServerAddresses addresses;
    for (const auto& s : row.servers) {
      servers.push_back(AddServer(s.mode, s.delay_ms));
      addresses.insert(servers.back()->address());
    }
    // An address built from a name has no IP yet, so the port takes the resolver path for it.
    if (row.unresolvable_host) addresses.insert(rtc::SocketAddress("no-such-host.invalid", 3478));
    LogCapture log;
    const Events events = Run(addresses, row.settle_ms, &log);
    if (row.first_success < 0) {
      EXPECT_TRUE(events.successes.empty());
    } else {
      ASSERT_EQ(events.successes.size(), 1u);
      EXPECT_EQ(events.successes[0], servers[row.first_success]->address());
      EXPECT_TRUE(log.Contains("Ping turn successed, rtt: "));
      EXPECT_TRUE(log.Contains("reflected addr: 127.0.0.1:"));
    }
    EXPECT_EQ(events.all_failed, row.all_failed);
    if (row.all_failed > 0) {
      EXPECT_GE(events.all_failed_after_ms, row.min_all_failed_ms);
    }
    if (row.failures_at_all_failed > 0) {
      EXPECT_EQ(events.failures_at_all_failed, row.failures_at_all_failed);
    }
    if (std::string(row.name) == "one fails twice") {
      // Refused at least twice before the other server timed out.
      EXPECT_GE(servers[0]->requests(), 2);
      EXPECT_GE(log.Count("Ping turn failed, server addr: " + servers[0]->address().ToString()), 2u);
    }
    for (auto* s : servers) {
      // Holds for the slower servers as well: the port pings the whole set, whichever answers
      // first.
      EXPECT_GE(s->requests(), 1);
      EXPECT_FALSE(s->saw_credentials());
    }
    // The pointers in servers dangle after this, so it comes after the last check of the row.
    thread_->BlockingCall([&] { servers_.clear(); });
  }
}

TEST_F(TurnCheckPortTest, NoServerFailsAtOnce) {
  LogCapture log;
  // No settle time is needed: the report is made within StartPing, before Run sleeps.
  const Events events = Run({}, 0, &log);
  EXPECT_EQ(events.all_failed, 1);
  EXPECT_TRUE(events.successes.empty());
  EXPECT_TRUE(log.Contains("TurnCheckPort, no server to ping"));
}

TEST_F(TurnCheckPortTest, SilentServerIsRetransmittedOnTheEngineSchedule) {
  // Nine sends in all: the first and eight retransmissions, then the time-out.
  auto* silent = AddServer(ScriptedStunServer::kSilent);
  LogCapture log;
  const Events events = Run({silent->address()}, 500, &log);
  // Exactly nine, because a timed-out server gets no keep-alive ping; the 500 ms run past the
  // time-out at 318 ms.
  EXPECT_EQ(silent->requests(), 9);
  EXPECT_EQ(events.all_failed, 1);
  EXPECT_TRUE(log.Contains("TurnCheckPort, ctor"));
  // Run deletes the port before it returns, so this line is already logged.
  EXPECT_TRUE(log.Contains("TurnCheckPort, dtor"));
}

TEST_F(TurnCheckPortTest, DestroyedWhilePingingSendsNothingMore) {
  auto* silent = AddServer(ScriptedStunServer::kSilent);
  auto* late = AddServer(ScriptedStunServer::kAnswer, 100);
  LogCapture log;
  // By 20 ms the silent server has been sent to at about 0, 2, 6 and 14 ms, and the late answer is
  // still some 80 ms away.
  const Events events = Run({silent->address(), late->address()}, 20, &log);
  const int sent = silent->requests();
  // A schedule left running would send again at about 30, 62, 126 and 190 ms, so a retransmission
  // that outlived the port would raise the count during this wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(silent->requests(), sent);
  EXPECT_TRUE(events.successes.empty());
  EXPECT_EQ(events.all_failed, 0);
}

}  // namespace
}  // namespace vela::media
