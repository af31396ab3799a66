/*
 * Exercises the manager end to end on loopback: an ask on the network thread leads to a batch on
 * the request thread, a scripted answer, real check pings to two STUN servers, and relays handed
 * to a fake network manager. The fixture owns the network thread, the sockets and the config; a
 * test sets the script, creates the manager, then asks and polls. Results come back over other
 * threads, so shared records are locked or atomic and most waits are bounded polls. A manager
 * keeps raw pointers into the fixture and must be destroyed before what they point to.
 */
#include "media_engine/turn/turn_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "p2p/base/stun_server.h"
#include "rtc_base/async_udp_socket.h"
#include "testing/common/process_counts.h"

namespace vela::media {
namespace {

using testing::LogCapture;

// Polls `done` on the calling thread about every 2 ms, so whatever it reads must be locked or
// atomic when another thread writes it. The last call after the deadline counts a condition that
// came true during the final sleep. A timeout gives false and fails nothing by itself; the caller
// has to check the result.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// Two loopback networks (127.0.0.1, 127.0.0.2) and the IPv4 any-address one.
class FakeNetworks : public TurnNetworkAdditions {
 public:
  FakeNetworks() {
    for (const char* ip : {"127.0.0.1", "127.0.0.2"}) {
      rtc::IPAddress address;
      rtc::IPFromString(ip, &address);
      auto network = std::make_unique<rtc::Network>("lo", "lo", rtc::TruncateIP(address, 8), 8);
      network->AddIP(address);
      networks_.push_back(std::move(network));
    }
  }
  // The pointers stay owned by this object. The any-address network is listed from the first
  // GetAnyAddressNetwork(AF_INET) call on, and stays listed for later managers of the same test.
  std::vector<const rtc::Network*> TurnNetworks() const override {
    std::vector<const rtc::Network*> out;
    for (const auto& n : networks_) out.push_back(n.get());
    if (any_) out.push_back(any_.get());
    return out;
  }
  const rtc::Network* GetAnyAddressNetwork(int family) override {
    if (family != AF_INET) return nullptr;  // no IPv6 here
    // Made once and kept, so that later calls return the same pointer and one handed out earlier
    // stays valid.
    if (!any_) {
      any_ = std::make_unique<rtc::Network>("any", "any", rtc::IPAddress(INADDR_ANY), 0, rtc::ADAPTER_TYPE_ANY);
      any_->AddIP(rtc::IPAddress(INADDR_ANY));
    }
    return any_.get();
  }

 private:
  std::vector<std::unique_ptr<rtc::Network>> networks_;
  std::unique_ptr<rtc::Network> any_;
};

// The selection service: records every batch and answers each address with
// the current script.
class ScriptedService {
 public:
  using Script = std::function<TurnResponse(const std::string& ip, const TurnRequestBatch& batch)>;
  // Takes the lock that Fetch holds while it runs, so a change waits for a running batch to finish
  // and applies from the next one.
  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  // Runs on the manager's request thread and holds the lock through the whole batch, sleeping
  // scripts included. A test that sees a batch through batches() or requested() therefore knows
  // its answers are already built, though not yet that the manager has handled them.
  std::vector<TurnResponse> Fetch(const TurnRequestBatch& batch) {
    std::lock_guard<std::mutex> lock(mutex_);
    batches_.push_back(batch);
    std::vector<TurnResponse> out;
    for (const auto& ip : batch.ips) {
      TurnResponse r = script_(ip, batch);
      // A negative code stands for a transfer without a result: the address is left out of the
      // returned vector, so the manager has to notice the gap itself. Status(-1, "") for a batch
      // of one address returns an empty vector.
      if (r.code < 0) continue;  // the transfer never completed
      // Scripts leave the address unset; it is filled in here because the manager matches answers
      // to addresses by it.
      r.ip = ip;
      out.push_back(r);
    }
    return out;
  }
  std::vector<TurnRequestBatch> batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  // The addresses requested, in order, over all batches.
  std::vector<std::string> requested() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    // Flattened, so that checks don't depend on how the manager grouped the addresses: one batch
    // of two and two batches of one read the same.
    for (const auto& b : batches_) out.insert(out.end(), b.ips.begin(), b.ips.end());
    return out;
  }

 private:
  std::mutex mutex_;
  Script script_;
  std::vector<TurnRequestBatch> batches_;
};

TurnResponse Answer(const std::vector<std::string>& hosts) {
  std::string list;
  for (const auto& h : hosts) list += (list.empty() ? "\"" : ",\"") + h + "\"";
  TurnResponse r;
  r.code = 200;
  r.data = R"({"statusCode":200,"iceConfig":{"uisList":[{"iceServerList":[)" + list +
           R"(],"username":"turn-user","password":"turn-secret"}]}})";
  return r;
}

// Derives from has_slots so that its OnChanged can be connected to the network manager's signal.
// The manager is not made in SetUp, because tests first choose the script and sometimes another
// config.
class TurnManagerTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  void SetUp() override {
    thread_ = rtc::Thread::CreateWithSocketServer();
    ASSERT_TRUE(thread_->Start());
    // The factory and the sockets are bound to this thread's socket server, so they are made on
    // the thread that will serve them.
    thread_->BlockingCall([&] {
      factory_ = std::make_unique<rtc::BasicPacketSocketFactory>(thread_->socketserver());
      // Server A on 127.0.0.1 and B on 127.0.0.4, on one port; nothing
      // listens on 127.0.0.3 at that port.
      auto* a = rtc::AsyncUDPSocket::Create(thread_->socketserver(), rtc::SocketAddress("127.0.0.1", 0));
      // Port 0 let the system choose a free port for A. B then has to bind that same number on its
      // own address, because the config holds a single port for the servers of an answer.
      port_ = a->GetLocalAddress().port();
      auto* b = rtc::AsyncUDPSocket::Create(thread_->socketserver(), rtc::SocketAddress("127.0.0.4", port_));
      ASSERT_NE(b, nullptr);
      // A STUN server is enough to stand in for a TURN server here: the check needs an answer to
      // its ping, and no relay is ever allocated. Each server takes ownership of its socket.
      server_a_ = std::make_unique<cricket::StunServer>(a);
      server_b_ = std::make_unique<cricket::StunServer>(b);
    });
    nm_.SignalTurnServersChanged.connect(this, &TurnManagerTest::OnChanged);
    Configure(true);
  }
  // The order matters. The manager goes first, while the network thread still runs and the factory
  // it points to still exists; the servers and the factory are then destroyed on the thread that
  // uses their sockets; the thread stops last.
  void TearDown() override {
    manager_.reset();
    thread_->BlockingCall([&] {
      server_a_.reset();
      server_b_.reset();
      factory_.reset();
    });
    thread_->Stop();
  }

  // Replaces config_ with a fresh object. A manager already running keeps the old one through its
  // shared pointer, so this has to come before Start to have an effect.
  void Configure(bool any_address) {
    config_ = std::make_shared<MvxConfig>();
    // The "port" entry directs the pings at the servers made in SetUp. The selection URL is not
    // contacted, as the fetcher replaces the transfer; a test merely compares it with the batch.
    config_->UpdateConfig(std::string(R"({"turnRequestConfig":{"enable":true,"combineDefault":false,
        "supportAnyAddress":)") + (any_address ? "true" : "false") + R"(},
        "userIceConfig":{"enableReselectTurn":true,"uis":{"filter":3,"port":)" + std::to_string(port_) + R"(}},
        "turnSelectConfig":{"privateKey":"the-private-key","url":"https://127.0.0.1:1/select"}})");
  }

  // Reset manager_ before calling this again: the new manager is constructed before the assignment
  // destroys the old one, so for a moment both would be attached to nm_.
  void Start(int64_t clock_offset_ms = 0) {
    TurnManager::Options options;
    options.fetcher = [this](const TurnRequestBatch& b) { return service_.Fetch(b); };
    // Short resends let a check of a dead server run out within the tests' waits.
    options.check_timing.resend_delay_ms = 2;
    options.clock_ms = [clock_offset_ms] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count() +
             clock_offset_ms;
    };
    manager_ = std::make_unique<TurnManager>(config_, &nm_, factory_.get(), thread_.get(), options);
  }

  // The port allocator's query, on the network thread.
  bool Ask(const std::string& ip, std::vector<cricket::RelayServerConfig>* servers = nullptr) {
    std::vector<cricket::RelayServerConfig> ignored;
    // Returns false while the address has no relays, and that same query is what makes the manager
    // request them. It blocks, so the effects made on the network thread during the query can be
    // read right after it.
    return thread_->BlockingCall([&] { return nm_.GetTurnServers(ip, servers ? servers : &ignored); });
  }
  // Gives the relays as "address:port/udp" or "/tcp", in the order handed over, and an empty list
  // when there are none. It uses the same query as Ask, so for an address without relays it counts
  // as an ask too.
  std::vector<std::string> Relays(const std::string& ip) {
    std::vector<cricket::RelayServerConfig> servers;
    std::vector<std::string> out;
    if (!thread_->BlockingCall([&] { return nm_.GetTurnServers(ip, &servers); })) return out;
    for (const auto& s : servers) {
      out.push_back(s.ports[0].address.ToString() + (s.ports[0].proto == cricket::PROTO_UDP ? "/udp" : "/tcp"));
    }
    return out;
  }
  std::string A(const std::string& proto) { return "127.0.0.1:" + std::to_string(port_) + "/" + proto; }
  std::string B(const std::string& proto) { return "127.0.0.4:" + std::to_string(port_) + "/" + proto; }

  // Runs on the thread that raises the signal, hence the lock. Entries pile up for the whole test,
  // so tests wait for a total: 2 after two addresses, 4 once both have been handed over again.
  void OnChanged(const std::string& ip) {
    std::lock_guard<std::mutex> lock(changed_mutex_);
    changed_.push_back(ip);
  }
  std::vector<std::string> changed() {
    std::lock_guard<std::mutex> lock(changed_mutex_);
    return changed_;
  }

  std::unique_ptr<rtc::Thread> thread_;
  std::unique_ptr<rtc::BasicPacketSocketFactory> factory_;
  std::unique_ptr<cricket::StunServer> server_a_;
  std::unique_ptr<cricket::StunServer> server_b_;
  uint16_t port_ = 0;
  FakeNetworks nm_;
  std::shared_ptr<MvxConfig> config_;
  ScriptedService service_;
  std::unique_ptr<TurnManager> manager_;
  std::mutex changed_mutex_;
  std::vector<std::string> changed_;
};

TEST_F(TurnManagerTest, FirstAnsweringServerIsHandedOverForItsAddressOnly) {
  // The service answers once the three asks below are made, so that the
  // second finds the first under way however fast the fetch is.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // The flag is shared by value because the script stays in service_ after the test body ends. The
  // loop gives up after 500 waits of 2 ms, about a second, so a test that stops early does not
  // hang the request thread.
  service_.SetScript([release](const std::string&, const TurnRequestBatch&) {
    for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Answer({"127.0.0.3", "127.0.0.1"});
  });
  Start();
  // Done before the asks, since new option fields clear every address and would drop selections
  // under way.
  manager_->UpdateOptionFields({{"mode", "conference"}, {"clusterName", "c-1"}});
  std::mutex updates_mutex;
  // A set, because the two addresses finish in no fixed order.
  std::set<std::pair<std::string, std::string>> updates;
  thread_->BlockingCall([&] {
    nm_.SetTurnUpdateObserver([&](const std::string& ip, const std::string& turn) {
      std::lock_guard<std::mutex> lock(updates_mutex);
      updates.emplace(ip, turn);
    });
  });
  LogCapture log;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(Ask("127.0.0.1"));
  EXPECT_FALSE(Ask("127.0.0.1"));  // under way: not asked again
  EXPECT_FALSE(Ask("127.0.0.2"));
  *release = true;
  ASSERT_TRUE(WaitFor([&] { return changed().size() == 2; }, 1000));
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1));
  // Only A's configurations, in list order; the dead server was never chosen.
  EXPECT_EQ(Relays("127.0.0.1"), (std::vector<std::string>{A("udp"), A("tcp")}));
  EXPECT_EQ(Relays("127.0.0.2"), (std::vector<std::string>{A("udp"), A("tcp")}));
  {
    // One "turn_update" per address, with A's first address.
    std::lock_guard<std::mutex> lock(updates_mutex);
    const std::string a = "127.0.0.1:" + std::to_string(port_);
    EXPECT_EQ(updates, (std::set<std::pair<std::string, std::string>>{{"127.0.0.1", a}, {"127.0.0.2", a}}));
  }
  // The observer refers to locals of this test, so it is removed on the network thread before they
  // go out of scope.
  thread_->BlockingCall([&] { nm_.SetTurnUpdateObserver(nullptr); });
  // No network has this address, yet it is still requested: the request goes out before a network
  // is looked up.
  EXPECT_FALSE(Ask("127.0.0.9"));
  ASSERT_TRUE(WaitFor([&] { return service_.requested().size() == 3; }, 1000));

  auto requested = service_.requested();
  std::sort(requested.begin(), requested.end());
  EXPECT_EQ(requested, (std::vector<std::string>{"127.0.0.1", "127.0.0.2", "127.0.0.9"}));
  // The asks may have been sent in one batch or several, so each batch is checked against its own
  // timestamp. The body's option fields come in key order, "clusterName" before "mode", whatever
  // order they were given in.
  for (const auto& batch : service_.batches()) {
    EXPECT_EQ(batch.url, "https://127.0.0.1:1/select");
    EXPECT_EQ(batch.body, R"({"clusterName":"c-1","mode":"conference","timestamp":)" + std::to_string(batch.ts) + "}");
    EXPECT_EQ(batch.authorization, SignTurnTimestamp("the-private-key", batch.ts));
    EXPECT_EQ(batch.timeout_ms, 2000);
    EXPECT_TRUE(batch.proxy_url.empty());
  }
  const auto info = manager_->TurnInfoFor("127.0.0.1");
  ASSERT_TRUE(info.has_value());
  // The host alone, without the port, which is also the form a shutdown notice uses.
  EXPECT_EQ(info->selected_turn, "127.0.0.1");
  // Both ports were destroyed after reporting.
  EXPECT_TRUE(WaitFor([&] { return manager_->CheckPortCount() == 0; }, 500));
  EXPECT_EQ(log.Count("Request new turns, ip: 127.0.0.1"), 1u);
  // Secrets stay out of the log; the answer is logged masked.
  EXPECT_FALSE(log.Contains("turn-secret"));
  EXPECT_FALSE(log.Contains("the-private-key"));
  EXPECT_FALSE(log.Contains(service_.batches()[0].authorization));
  EXPECT_TRUE(log.Contains(R"("password":"******")"));
}

TEST_F(TurnManagerTest, RefusedTimestampResyncsTheClock) {
  // The service's clock runs 90 s ahead of ours.
  constexpr int64_t kAhead = 90000;
  auto server_now = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           kAhead;
  };
  struct Row {
    const char* name;
    bool always_refuse;
    bool with_timestamp;
    size_t batches;
  };
  // The counts follow from the retries. Refused once: the first request fails and the second, with
  // the corrected clock, is answered, so 2. Always refused: the first request and two corrected
  // ones, so 3, then the manager gives up. Without a server timestamp there is nothing to correct
  // by, so 1.
  const Row rows[] = {
      {"refused once", false, true, 2},
      {"always refused", true, true, 3},
      {"refused without timestamp", false, false, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedService service;
    std::atomic<int> calls{0};
    service.SetScript([&](const std::string&, const TurnRequestBatch&) {
      // The first call sees 0 and is refused in every row; from the second on the row decides.
      if (calls++ > 0 && !row.always_refuse) return Answer({"127.0.0.1"});
      TurnResponse r;
      r.code = 200;
      // The transfer itself succeeds with 200; the refusal is in the body's statusCode and code,
      // which is where the manager has to look.
      r.data = R"({"statusCode":403,"code":"ICE_SELECT_REQUEST_TIMEOUT")" +
               (row.with_timestamp ? ",\"timestamp\":" + std::to_string(server_now()) : std::string()) + "}";
      return r;
    });
    TurnManager::Options options;
    std::mutex fetch_mutex;
    std::vector<int64_t> server_at_fetch;
    // Notes the service's clock at the start of each fetch. Fetches run one after another on the
    // request thread, so entry i belongs to batch i.
    options.fetcher = [&](const TurnRequestBatch& b) {
      {
        std::lock_guard<std::mutex> lock(fetch_mutex);
        server_at_fetch.push_back(server_now());
      }
      return service.Fetch(b);
    };
    options.check_timing.resend_delay_ms = 2;
    LogCapture log;
    auto manager = std::make_unique<TurnManager>(config_, &nm_, factory_.get(), thread_.get(), options);
    manager->RequestTurns("127.0.0.1");
    // The result is not checked here: the exact count below covers both too few batches and, after
    // the extra sleep, too many.
    WaitFor([&] { return service.batches().size() >= row.batches; }, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more comes
    const auto batches = service.batches();
    ASSERT_EQ(batches.size(), row.batches);
    // Starts at 1 because the first batch still carries the uncorrected clock, 90000 ms behind.
    // With our clock at T, the next one must be stamped close to T + 90000, within 50 ms, and
    // signed over that corrected value.
    for (size_t i = 1; i < batches.size(); ++i) {
      std::lock_guard<std::mutex> lock(fetch_mutex);
      EXPECT_NEAR(static_cast<double>(batches[i].ts), static_cast<double>(server_at_fetch[i]), 50.0);
      EXPECT_EQ(batches[i].authorization, SignTurnTimestamp("the-private-key", batches[i].ts));
    }
    if (row.always_refuse) {
      EXPECT_TRUE(log.Contains("Too many timestamp refusals, ip: 127.0.0.1"));
    }
    if (!row.with_timestamp) {
      EXPECT_TRUE(log.Contains("Cannot get server timestamp"));
    }
    // The fetcher uses this row's locals, so the manager has to end before them. An early return
    // keeps that order too, as the manager is declared last.
    manager.reset();
  }
}

TEST_F(TurnManagerTest, ShutdownOfTheSelectedServerRequestsAgainAndHandsOverTheNext) {
  service_.SetScript([](const std::string&, const TurnRequestBatch&) { return Answer({"127.0.0.1"}); });
  Start();
  Ask("127.0.0.1");
  Ask("127.0.0.2");
  ASSERT_TRUE(WaitFor([&] { return changed().size() == 2; }, 1000));
  // Set while both addresses hold server A, so a later request can be told from the first by its
  // answer naming B.
  service_.SetScript([](const std::string&, const TurnRequestBatch&) { return Answer({"127.0.0.4"}); });
  LogCapture log;
  // Two addresses have been requested by now, so the slice taken below starts at index 2 and holds
  // just what the shutdown caused.
  const size_t before = service_.requested().size();
  // Another server shutting down changes nothing.
  thread_->BlockingCall([&] { nm_.NotifyTurnServerShutdown("127.0.0.7"); });
  EXPECT_TRUE(log.Contains("network:127.0.0.1 selected_turn:127.0.0.1"));
  EXPECT_EQ(Relays("127.0.0.1"), (std::vector<std::string>{A("udp"), A("tcp")}));
  // Both addresses had selected this server, so both lose their relays and are requested again
  // without a new ask.
  thread_->BlockingCall([&] { nm_.NotifyTurnServerShutdown("127.0.0.1"); });
  ASSERT_TRUE(WaitFor([&] { return changed().size() == 4; }, 1000));
  const auto requested = service_.requested();
  EXPECT_EQ(std::vector<std::string>(requested.begin() + before, requested.end()),
            (std::vector<std::string>{"127.0.0.1", "127.0.0.2"}));
  EXPECT_TRUE(log.Contains("Request new turns and clear old turns, ip: 127.0.0.1, for turnserver shutdown:127.0.0.1"));
  EXPECT_EQ(Relays("127.0.0.1"), (std::vector<std::string>{B("udp"), B("tcp")}));
  EXPECT_EQ(Relays("127.0.0.2"), (std::vector<std::string>{B("udp"), B("tcp")}));
}

// A selection is under way from the ask until its answer's check hands a
// server over or ends without one, however the answer fails; the listeners
// hear each ask, each end and each clearing.
TEST_F(TurnManagerTest, SelectionsEndWithOrWithoutAServerAndTellTheListeners) {
  // Makes a raw answer from a transfer code and a body. Fetch turns a negative code into no
  // response at all.
  auto Status = [](int code, const std::string& data) {
    TurnResponse r;
    r.code = code;
    r.data = data;
    return r;
  };
  struct Row {
    const char* name;
    TurnResponse answer;
    bool selected;
  };
  const Row rows[] = {
      {"a reachable server", Answer({"127.0.0.3", "127.0.0.1"}), true},
      {"only a dead server", Answer({"127.0.0.3"}), false},
      {"an empty list", Status(200, R"({"statusCode":200,"iceConfig":{"uisList":[]}})"), false},
      {"statusCode 500", Status(200, R"({"statusCode":500})"), false},
      {"refused, not for the clock", Status(200, R"({"statusCode":403,"code":"OTHER"})"), false},
      {"HTTP 500", Status(500, "oops"), false},
      {"no JSON", Status(200, "<html>"), false},
      {"no transfer", Status(-1, ""), false},
  };
  Start();
  std::atomic<int> heard{0};
  // Runs on the network thread while the test thread reads `heard`, which is why the counter is
  // atomic.
  const int id = manager_->AddSelectionListener([&] {
    EXPECT_TRUE(thread_->IsCurrent());
    ++heard;
  });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Forgets the previous row's outcome. Without it a row after a selected server would find
    // relays at once, and one after a failure would not be requested anew.
    manager_->ClearTurnServers();
    auto release = std::make_shared<std::atomic<bool>>(false);
    service_.SetScript([release, answer = row.answer](const std::string&, const TurnRequestBatch&) {
      for (int i = 0; i < 500 && !*release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return answer;
    });
    // Read after the clearing, which tells the listeners itself and would otherwise spoil the
    // count.
    const int before = heard;
    const uint64_t asks = manager_->GetSelections().asks;
    EXPECT_FALSE(Ask("127.0.0.1"));
    EXPECT_EQ(manager_->GetSelections().asks, asks + 1);
    // The script is held back by `release`, so the selection cannot end before these checks.
    EXPECT_EQ(manager_->GetSelections().pending, 1u);
    EXPECT_EQ(manager_->GetSelections().selected, 0u);
    EXPECT_EQ(heard, before + 1);  // the ask
    // Asked again while under way: counted and told, not requested again.
    EXPECT_FALSE(Ask("127.0.0.1"));
    EXPECT_EQ(manager_->GetSelections().asks, asks + 2);
    EXPECT_EQ(manager_->GetSelections().pending, 1u);
    EXPECT_EQ(heard, before + 2);
    *release = true;
    // The wait is long because the row with only a dead server ends when its pings have run out.
    ASSERT_TRUE(WaitFor([&] { return manager_->GetSelections().pending == 0; }, 5000));
    EXPECT_EQ(manager_->GetSelections().selected, row.selected ? 1u : 0u);
    // The listeners are told on the manager's thread after the counts read
    // the end, so the test may see the counts first.
    WaitFor([&] { return heard >= before + 3; }, 5000);
    EXPECT_EQ(heard, before + 3);  // the end
    // Handed over exactly when it says so.
    EXPECT_EQ(Relays("127.0.0.1").empty(), !row.selected);
  }
  // A clearing forgets the selected one, telling the listeners.
  const int before = heard;
  // Blocks until the network thread has cleared, so the results can be checked without waiting.
  manager_->UpdateOptionFields({{"mode", "p2p"}});
  EXPECT_EQ(manager_->GetSelections().selected, 0u);
  EXPECT_EQ(heard, before + 1);
  manager_->RemoveSelectionListener(id);
  service_.SetScript([](const std::string&, const TurnRequestBatch&) { return Answer({"127.0.0.1"}); });
  Ask("127.0.0.1");
  ASSERT_TRUE(WaitFor([&] { return manager_->GetSelections().selected == 1; }, 5000));
  EXPECT_EQ(heard, before + 1);
  // Eight rows and the last ask make 9 requests. The second ask in a row and the query after a
  // failed selection add none.
  EXPECT_EQ(service_.requested().size(), std::size(rows) + 1);
}

TEST_F(TurnManagerTest, NewOptionFieldsClearAndTheNextAskRequestsWithThem) {
  service_.SetScript([](const std::string&, const TurnRequestBatch&) { return Answer({"127.0.0.1"}); });
  Start();
  Ask("127.0.0.1");
  ASSERT_TRUE(WaitFor([&] { return changed().size() == 1; }, 1000));
  ASSERT_EQ(Relays("127.0.0.1").size(), 2u);
  manager_->UpdateOptionFields({{"mode", "p2p"}});
  // No wait is needed, as the update returned after the clearing.
  EXPECT_FALSE(manager_->TurnInfoFor("127.0.0.1").has_value());
  EXPECT_EQ(manager_->CheckPortCount(), 0u);
  EXPECT_FALSE(Ask("127.0.0.1"));
  ASSERT_TRUE(WaitFor([&] { return changed().size() == 2; }, 1000));
  const auto batches = service_.batches();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].body, R"({"mode":"p2p","timestamp":)" + std::to_string(batches[1].ts) + "}");
}

TEST_F(TurnManagerTest, AnswersQueuedBeforeAClearingAreDropped) {
  // The answer is handed to the network thread while it is blocked; the
  // clearing that follows drops it.
  service_.SetScript([](const std::string&, const TurnRequestBatch&) { return Answer({"127.0.0.1"}); });
  Start();
  LogCapture log;
  std::mutex gate;
  // Locked before the task is posted, so the network thread is sure to stop there and the answer
  // queues up behind it.
  gate.lock();
  thread_->PostTask([&] {
    std::lock_guard<std::mutex> wait(gate);
  });
  manager_->RequestTurns("127.0.0.1");
  ASSERT_TRUE(WaitFor([&] { return service_.batches().size() == 1; }, 1000));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the answer is queued
  // Clearing waits for the network thread, which waits for the gate that this thread opens. Called
  // directly it would deadlock, so it gets a thread of its own.
  std::thread clear([&] { manager_->ClearTurnServers(); });
  // Gives the clearing time to switch off the queued tasks before the gate opens. The answer is
  // ahead of the clearing in the queue, so queue order alone would let it run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  gate.unlock();
  clear.join();
  // Time for an answer that was not dropped to show itself through a port or a change signal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(manager_->TurnInfoFor("127.0.0.1").has_value());
  EXPECT_EQ(manager_->CheckPortCount(), 0u);
  EXPECT_TRUE(changed().empty());
  // Dropped before it was parsed.
  EXPECT_TRUE(log.Contains("OnTurnResponse, ip: 127.0.0.1, code: 200"));
  EXPECT_FALSE(log.Contains("CreateCheckPort success"));
}

TEST_F(TurnManagerTest, AnyAddressAnswers) {
  struct Row {
    std::string ip;
    bool support_any;
    bool port_made;
  };
  // The any-address network made for the first row stays listed in nm_, so the second row shows
  // that the setting decides and not a lack of the network. The third fails although the setting
  // is on, because the fake has no IPv6 network.
  const Row rows[] = {
      {"0.0.0.0", true, true},
      {"0.0.0.0", false, false},
      {"::", true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ip + (row.support_any ? " any on" : " any off"));
    Configure(row.support_any);
    service_.SetScript([](const std::string&, const TurnRequestBatch&) { return Answer({"127.0.0.1"}); });
    LogCapture log;
    Start();
    manager_->RequestTurns(row.ip);
    if (row.port_made) {
      EXPECT_TRUE(WaitFor([&] { return log.Contains("CreateCheckPort success, ip: " + row.ip); }, 1000));
      // Looks at the last entry, as changed_ is not emptied between rows.
      EXPECT_TRUE(WaitFor([&] { return !changed().empty() && changed().back() == row.ip; }, 1000));
    } else {
      EXPECT_TRUE(WaitFor([&] { return log.Contains("Can't find network, ip: " + row.ip); }, 1000));
      EXPECT_FALSE(log.Contains("CreateCheckPort success"));
    }
    manager_.reset();
  }
}

TEST_F(TurnManagerTest, ProxySettingsReachTheTransfersOnlyWhenAllowed) {
  struct Row {
    const char* name;
    bool support_proxy;
    ::rtc::ProxyType type;
    ::rtc::SocketAddress address;
    std::string username, password;
    std::string url, expect_user, expect_password;
  };
  const Row rows[] = {
      {"not allowed", false, ::rtc::PROXY_SOCKS5, {"proxy.test", 1080}, "u", "pw-secret", "", "", ""},
      {"socks5", true, ::rtc::PROXY_SOCKS5, {"proxy.test", 1080}, "a%b@c", "p:q%r@s", "socks5://proxy.test:1080",
       "a%b@c", "p:q%r@s"},
      {"socks5, ':' in the user name", true, ::rtc::PROXY_SOCKS5, {"127.0.0.1", 1080}, "a:b", "pw",
       "socks5://127.0.0.1:1080", "a:b", "pw"},
      {"https", true, ::rtc::PROXY_HTTPS, {"127.0.0.1", 3128}, "a%b@c", "p:q%r@s", "https://127.0.0.1:3128", "a%b@c",
       "p:q%r@s"},
      {"IPv6 proxy", true, ::rtc::PROXY_HTTPS, {"::1", 3128}, "", "", "https://[::1]:3128", "", ""},
      {"no password: no credentials", true, ::rtc::PROXY_SOCKS5, {"127.0.0.1", 1080}, "u", "", "socks5://127.0.0.1:1080",
       "", ""},
      {"empty address", true, ::rtc::PROXY_SOCKS5, {}, "u", "pw-secret", "", "", ""},
      {"other type", true, ::rtc::PROXY_UNKNOWN, {"127.0.0.1", 8080}, "u", "pw-secret", "", "", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Configure(true);
    config_->UpdateConfig(std::string(R"({"turnRequestConfig":{"supportProxy":)") +
                          (row.support_proxy ? "true" : "false") + "}}");
    // Set under the config's lock and before the manager exists, so the first batch already sees
    // them.
    config_->WithLock([&](MvxConfig& c) {
      c.proxy_config_.type = row.type;
      c.proxy_config_.address = row.address;
      c.proxy_config_.username = row.username;
      c.proxy_config_.password = row.password;
    });
    ScriptedService service;
    service.SetScript([](const std::string&, const TurnRequestBatch&) { return TurnResponse(); });
    TurnManager::Options options;
    options.fetcher = [&](const TurnRequestBatch& b) { return service.Fetch(b); };
    LogCapture log;
    auto manager = std::make_unique<TurnManager>(config_, &nm_, factory_.get(), thread_.get(), options);
    manager->RequestTurns("127.0.0.1");
    ASSERT_TRUE(WaitFor([&] { return service.batches().size() == 1; }, 1000));
    const auto batch = service.batches()[0];
    EXPECT_EQ(batch.proxy_url, row.url);
    EXPECT_EQ(batch.proxy_username, row.expect_user);
    EXPECT_EQ(batch.proxy_password, row.expect_password);
    manager.reset();
    if (!row.password.empty()) {
      EXPECT_FALSE(log.Contains(row.password));
    }
  }
}

TEST_F(TurnManagerTest, RepeatedCyclesLeaveNoThreadOrDescriptorBehind) {
  service_.SetScript([](const std::string&, const TurnRequestBatch&) { return Answer({"127.0.0.3", "127.0.0.1"}); });
  // One cycle first: the process's lazily made resources are then in place.
  for (int round = 0; round < 2; ++round) {
    // Counted at the start of each round. The first round is a single warm-up cycle that is not
    // compared; the second compares the counts before and after 50 cycles, so even one thread or
    // descriptor left per cycle would show as 50.
    const size_t threads = vela::testing::CountThreads();
    const size_t fds = vela::testing::CountDescriptors();
    for (int i = 0; i < (round == 0 ? 1 : 50); ++i) {
      Start();
      const size_t before = changed().size();
      Ask("127.0.0.1");
      ASSERT_TRUE(WaitFor([&] { return changed().size() == before + 1; }, 1000)) << i;
      // Destroyed with the dead server's check still pinging on one cycle
      // in two: the port goes with the manager.
      if (i % 2 == 0) manager_->RequestTurns("127.0.0.2");
      // Destruction has to finish its work before it returns: the counts are taken right after the
      // loop, without a wait.
      manager_.reset();
    }
    if (round == 1) {
      EXPECT_EQ(vela::testing::CountThreads(), threads);
      EXPECT_EQ(vela::testing::CountDescriptors(), fds);
    }
  }
}

}  // namespace
}  // namespace vela::media
