/*
 * Exercises the signalling router through real transports, with an SDK clock that moves only by
 * hand. The fixture keeps one peer per uid/domain/did, each a transport plus a recorder of what
 * arrived there. A test attaches devices, sets knobs, sends, advances the clock where a delay or
 * ttl matters, and then compares the recorders with the router's records. Deliveries come on the
 * router's own thread, so a test waits for the router to go idle, or to end, before it reads the
 * final result. Tests that run several scenarios replace the router and clear the peers, which
 * resets knobs, indexes and history together.
 */
#include "testing/p2p_signaling/in_process_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::p2p::testing {
namespace {

using zuv::base::SdkThread;

// SDK time that moves only when the test says so.
class ManualClock : public SdkThread::Clock {
 public:
  int64_t NowMs() const override { return now_.load(); }
  // Thread delays pass through unscaled: this clock only holds NowMs still between calls of
  // Advance.
  int ThreadDelayMs(int delay_ms) const override { return delay_ms; }
  // Changes the number and notifies nobody, so a test that expects a delivery afterwards still has
  // to wait for the router's thread to make it.
  void Advance(int64_t ms) { now_ += ms; }

 private:
  // Atomic because the test thread advances it while the router's thread reads it.
  std::atomic<int64_t> now_{1000000};
};

// Keeps what reaches one device, with the thread it came on.
class Recorder : public P2pSignalingReceiver {
 public:
  // Runs on the router's thread while the test may be reading from its own, hence the lock. The
  // thread id is kept so that a test can compare it with the thread the send callbacks ran on.
  void OnReceiveSignaling(const SignalingMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    threads_.insert(std::this_thread::get_id());
    changed_.notify_all();
  }
  // Returns a copy, so the caller can walk it without the lock while further deliveries append.
  std::vector<SignalingMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::set<std::thread::id> threads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }
  // Call ids received, in order.
  std::vector<std::string> call_ids() const {
    std::vector<std::string> ids;
    for (const auto& m : messages()) ids.push_back(m.call_id);
    return ids;
  }
  // Counts over one snapshot. A duplicated message counts once per copy, and a message that never
  // came gives 0.
  size_t Count(const std::string& call_id) const {
    std::vector<std::string> ids = call_ids();
    return static_cast<size_t>(std::count(ids.begin(), ids.end(), call_id));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SignalingMessage> messages_;
  std::set<std::thread::id> threads_;
};

// With an empty did the result addresses all of a user's devices; only one with a did can be
// attached. The nick and ua fields keep their defaults.
SignalingUser Device(const std::string& uid, const std::string& did, const std::string& domain = "example") {
  SignalingUser u;
  u.uid = uid;
  u.domain = domain;
  u.did = did;
  return u;
}

// Equal arguments give equal messages. Tests therefore tell messages apart by call_id, and the one
// that wants retransmissions sends the same id again. The type, from and to can be changed
// afterwards to make a response.
SignalingMessage Request(const SignalingUser& from, const SignalingUser& to, const std::string& call_id,
                         const std::string& route = R"({"ttl":8000})", int32_t cseq = 1) {
  SignalingMessage m;
  m.type = "req";
  m.method = "invite";
  m.call_id = call_id;
  m.cseq = cseq;
  m.from = from;
  m.to = to;
  m.route = route;
  return m;
}

// One attached device and what it received.
struct Peer {
  std::shared_ptr<InProcessTransport> transport;
  // The transport takes its receiver as a weak_ptr, so this pointer is what keeps the recorder
  // alive. It belongs to the peer and not to the transport: a device that attaches again goes on
  // with the same recorder, and its counts span both attachments.
  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

class InProcessTransportTest : public ::testing::Test {
 protected:
  void SetUp() override { SdkThread::SetClockForTesting(&clock_); }
  // The order matters. Transports hold a shared_ptr to the router, so they must go before
  // resetting router_ can end it, and both go while the test clock is still installed. The clock
  // is taken out last, before clock_ is destroyed with the fixture.
  void TearDown() override {
    peers_.clear();
    router_.reset();
    SdkThread::SetClockForTesting(nullptr);
  }
  // The returned reference stays valid while other devices attach, since a std::map does not move
  // its nodes; peers_.clear() ends it, so tests take new references after that. Attaching the same
  // device again replaces the transport in the same entry. Messages that were waiting for the
  // device can arrive as soon as the receiver is set.
  Peer& Attach(const SignalingUser& device) {
    Peer& peer = peers_[device.uid + "/" + device.domain + "/" + device.did];
    peer.transport = router_->Attach(device);
    peer.transport->SetReceiver(peer.recorder);
    return peer;
  }
  Peer& At(const std::string& uid, const std::string& did, const std::string& domain = "example") {
    return peers_[uid + "/" + domain + "/" + did];
  }
  // No callbacks: a refusal or failure goes unnoticed here, and tests that use this look at the
  // recorders and records instead.
  void Send(Peer& from, const SignalingMessage& m) { from.transport->Send(m, nullptr, nullptr); }

  // Declared before the router and the peers, so it is destroyed after them.
  ManualClock clock_;
  std::shared_ptr<SignalingRouter> router_ = SignalingRouter::Create();
  std::map<std::string, Peer> peers_;
};

// All rows are sent in one run without a wait in between. The row's name serves as call_id, which
// lets one recorder per device tell the rows apart.
TEST_F(InProcessTransportTest, RoutesByUidDomainAndDidWithExclusions) {
  Peer& alice = Attach(Device("alice", "alice-1"));
  Attach(Device("alice", "alice-2"));
  for (const char* did : {"bob-a", "bob-b", "bob-c"}) Attach(Device("bob", did));
  Attach(Device("bob", "bob-x", "elsewhere"));
  struct Case {
    const char* name;
    SignalingUser to;
    std::string route;
    std::set<std::string> reached;  // uid/domain/did
    SignalingUser answered;         // a response to this request sender's ("from")
  };
  // Rows that leave out the last member get an empty SignalingUser there and are sent as requests.
  // As an example, excluding bob-a and bob-c leaves bob-b, because bob-x is already out by its
  // domain.
  const Case cases[] = {
      {"an empty did reaches every device of the user", Device("bob", ""), R"({"ttl":8000})",
       {"bob/example/bob-a", "bob/example/bob-b", "bob/example/bob-c"}},
      {"a did reaches that device only", Device("bob", "bob-b"), R"({"ttl":8000})", {"bob/example/bob-b"}},
      {"excluded devices are left out", Device("bob", ""), R"({"exclude_device_ids":["bob-a","bob-c"],"ttl":8000})",
       {"bob/example/bob-b"}},
      {"an excluded did is not reached even when named", Device("bob", "bob-b"),
       R"({"exclude_device_ids":["bob-b"],"ttl":8000})", {}},
      {"non-text exclusions are skipped", Device("bob", ""), R"({"exclude_device_ids":[1,"bob-a",null],"ttl":8000})",
       {"bob/example/bob-b", "bob/example/bob-c"}},
      {"a route that is not JSON excludes nothing", Device("bob", ""), "not json",
       {"bob/example/bob-a", "bob/example/bob-b", "bob/example/bob-c"}},
      {"the domain must match", Device("bob", "", "elsewhere"), R"({"ttl":8000})", {"bob/elsewhere/bob-x"}},
      {"an unknown user is reached nowhere", Device("carol", ""), R"({"ttl":8000})", {}},
      {"a unknown did is reached nowhere", Device("bob", "bob-z"), R"({"ttl":8000})", {}},
      {"the sender's own device is left out of its user's devices", Device("alice", ""), R"({"ttl":8000})",
       {"alice/example/alice-2"}},
      {"a response goes back to its request's sender", Device("alice", "alice-1"), R"({"ttl":8000})",
       {"bob/example/bob-b"}, Device("bob", "bob-b")},
      {"a response's to is not where it goes", Device("carol", ""), R"({"ttl":8000})", {"bob/example/bob-c"},
       Device("bob", "bob-c")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SignalingMessage m = Request(alice.transport->device(), c.to, c.name, c.route);
    // A row with an answered party becomes a response. It still leaves through alice-1, but its
    // from names the request's sender, which is where it must arrive: in the last row to is carol
    // and from is bob-c, and only bob-c may get it.
    if (!c.answered.uid.empty()) {
      m.type = "rsp";
      m.status_code = 180;
      m.from = c.answered;
    }
    Send(alice, m);
  }
  ASSERT_TRUE(router_->WaitIdle());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> reached;
    // Walks every peer, alice's own devices included, so an echo to the sender or a stray delivery
    // fails the row as well. The map keys have the same uid/domain/did form as the expected set.
    for (auto& [name, peer] : peers_) {
      const size_t n = peer.recorder->Count(c.name);
      EXPECT_LE(n, 1u) << name;
      if (n > 0) reached.insert(name);
    }
    EXPECT_EQ(reached, c.reached);
  }
}

// The send callbacks and the deliveries run on the router's thread, never
// inside Send; what a refused or detached sender is told.
TEST_F(InProcessTransportTest, SendOutcomesAndTheirThreads) {
  struct Case {
    const char* name;
    bool black_hole;
    bool refuse;
    bool detach_sender;
    int32_t failure;  // 0: success expected
    size_t delivered;
    bool recorded;
  };
  const Case cases[] = {
      {"delivered", false, false, false, 0, 1, true},
      {"black hole: success, nothing delivered", true, false, false, 0, 0, true},
      {"refused", false, true, false, InProcessTransport::kRefused, 0, true},
      {"detached sender", false, false, true, InProcessTransport::kNotAttached, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new router per row starts with knobs off and an empty history, so the record count below
    // belongs to this row alone.
    router_ = SignalingRouter::Create();
    peers_.clear();
    Peer& alice = Attach(Device("alice", "alice-1"));
    Peer& bob = Attach(Device("bob", "bob-a"));
    router_->SetBlackHole(c.black_hole);
    router_->SetRefuseAll(c.refuse);
    // Only the router forgets the device. The peer still holds the transport object, so Send can
    // be called on it and must report kNotAttached; the message never enters the records.
    if (c.detach_sender) router_->Detach("alice", "alice-1");
    std::mutex mutex;
    std::condition_variable done;
    bool called = false;
    int32_t code = -1;
    std::thread::id callback_thread;
    const std::thread::id test_thread = std::this_thread::get_id();
    // Runs on the router's thread, so the result is written under the mutex the test waits with.
    auto finish = [&](int32_t result) {
      std::lock_guard<std::mutex> lock(mutex);
      called = true;
      code = result;
      callback_thread = std::this_thread::get_id();
      done.notify_all();
    };
    alice.transport->Send(
        Request(alice.transport->device(), Device("bob", ""), "call"), [&] { finish(0); },
        [&](int32_t error, const std::string& text) {
          EXPECT_FALSE(text.empty());
          finish(error);
        });
    {
      std::unique_lock<std::mutex> lock(mutex);
      // The predicate covers a callback that ran before the wait began. The five seconds are real
      // time, as the manual clock stands still here.
      ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(5), [&] { return called; }));
    }
    EXPECT_EQ(code, c.failure);
    EXPECT_NE(callback_thread, test_thread);
    // The sender's callback does not show that deliveries are over, so the router must be idle
    // before they are counted.
    ASSERT_TRUE(router_->WaitIdle());
    EXPECT_EQ(bob.recorder->messages().size(), c.delivered);
    // Empty for the rows that deliver nothing; in the delivered row the receiver and the success
    // callback must share one thread.
    for (std::thread::id t : bob.recorder->threads()) {
      EXPECT_EQ(t, callback_thread) << "a delivery came on another thread than the router's";
    }
    EXPECT_EQ(alice.transport->sent().size(), 1u) << "sent() lists what the transport was asked to send";
    EXPECT_EQ(router_->records().size(), c.recorded ? 1u : 0u);
  }
}

TEST_F(InProcessTransportTest, DropsTheNthMessage) {
  Peer& alice = Attach(Device("alice", "alice-1"));
  Peer& bob = Attach(Device("bob", "bob-a"));
  router_->DropNth(3);
  for (int i = 1; i <= 5; ++i) Send(alice, Request(alice.transport->device(), Device("bob", ""), "c" + std::to_string(i)));
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(bob.recorder->call_ids(), (std::vector<std::string>{"c1", "c2", "c4", "c5"}));
  // A dropped message still takes an index and a record: five records, four deliveries, and the
  // third record has drop set and an empty delivered_to.
  const auto records = router_->records();
  ASSERT_EQ(records.size(), 5u);
  for (const auto& r : records) {
    EXPECT_EQ(r.decision.drop, r.index == 3) << r.index;
    EXPECT_EQ(r.delivered_to.empty(), r.index == 3) << r.index;
  }
}

// Which of a run's messages a seeded loss takes: per direction near the
// rate, the same set again for the same seed whatever order the messages
// come in, another set for another seed, and copies of one message (a
// retransmission) each decided on their own.
TEST_F(InProcessTransportTest, SeededLossIsReproducibleAndTakesBothWays) {
  // At a rate of 0.3 about 120 of 400 messages are lost per direction. The bounds below are 80 and
  // 160, more than four standard deviations (about 9 each) away, and the fixed seed gives the same
  // count on each run.
  constexpr int kPerDirection = 400;
  // Sends 400 distinct messages each way through a fresh router and returns the call ids it
  // dropped. Ids start with a or b for the sending side, so the set can be split by direction.
  auto run = [&](uint32_t seed, bool bob_first) {
    router_ = SignalingRouter::Create();
    peers_.clear();
    Peer& alice = Attach(Device("alice", "alice-1"));
    Peer& bob = Attach(Device("bob", "bob-a"));
    router_->SetDropRate(0.3, seed);
    for (int side = 0; side < 2; ++side) {
      // With bob_first false, side 0 is alice and side 1 is bob; with it true, the two swap.
      const bool from_bob = (side == 0) == bob_first;
      Peer& from = from_bob ? bob : alice;
      const SignalingUser to = from_bob ? Device("alice", "") : Device("bob", "");
      for (int i = 0; i < kPerDirection; ++i) {
        Send(from, Request(from.transport->device(), to, (from_bob ? "b" : "a") + std::to_string(i)));
      }
    }
    EXPECT_TRUE(router_->WaitIdle());
    std::set<std::string> lost;
    for (const auto& r : router_->records()) {
      if (r.decision.drop) lost.insert(r.message.call_id);
      // Both ends are attached and loss is the only knob, so a message is undelivered exactly when
      // it was dropped.
      EXPECT_EQ(r.decision.drop, r.delivered_to.empty());
    }
    return lost;
  };
  const std::set<std::string> lost = run(7, false);
  for (const char* side : {"a", "b"}) {
    const auto n = std::count_if(lost.begin(), lost.end(), [&](const std::string& id) { return id.rfind(side, 0) == 0; });
    EXPECT_GT(n, kPerDirection * 2 / 10) << side;
    EXPECT_LT(n, kPerDirection * 4 / 10) << side;
  }
  // Here a0 has index 401 where it had index 1 in the first run. The set can only match if the
  // decision does not rest on the index or the order of arrival.
  EXPECT_EQ(run(7, true), lost) << "the same seed, messages in another order";
  EXPECT_NE(run(8, false), lost);

  router_ = SignalingRouter::Create();
  peers_.clear();
  Peer& alice = Attach(Device("alice", "alice-1"));
  Peer& bob = Attach(Device("bob", "bob-a"));
  router_->SetDropRate(0.3, 7);
  // Twenty equal messages. If the decision hashed the content alone, all of them or none would
  // arrive; the count of earlier sightings makes each repeat a new draw, so the result must lie
  // strictly between 0 and 20.
  for (int i = 0; i < 20; ++i) Send(alice, Request(alice.transport->device(), Device("bob", ""), "same"));
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_GT(bob.recorder->Count("same"), 0u);
  EXPECT_LT(bob.recorder->Count("same"), 20u);
}

TEST_F(InProcessTransportTest, DuplicatesReachEveryAddressedDeviceTwice) {
  Peer& alice = Attach(Device("alice", "alice-1"));
  Peer& bob_a = Attach(Device("bob", "bob-a"));
  Peer& bob_b = Attach(Device("bob", "bob-b"));
  struct Case {
    double rate;
    size_t copies;
  };
  // The second pass sets the rate back to 0 on the same router, which checks that the knob can be
  // turned off again.
  for (const Case& c : {Case{1.0, 2}, Case{0.0, 1}}) {
    SCOPED_TRACE(c.rate);
    router_->SetDuplicateRate(c.rate, 3);
    const std::string id = "dup" + std::to_string(c.copies);
    Send(alice, Request(alice.transport->device(), Device("bob", ""), id));
    ASSERT_TRUE(router_->WaitIdle());
    EXPECT_EQ(bob_a.recorder->Count(id), c.copies);
    EXPECT_EQ(bob_b.recorder->Count(id), c.copies);
    // The last record is the message just sent. It lists one entry per copy and device: 2 devices
    // with 2 copies give 4, with 1 copy 2.
    EXPECT_EQ(router_->records().back().delivered_to.size(), 2 * c.copies);
  }
}

// Delays are on the SDK clock: nothing arrives before its time, and a
// range of delays delivers in the order of the delays drawn.
TEST_F(InProcessTransportTest, DelaysOnTheSdkClockAndReorders) {
  Peer& alice = Attach(Device("alice", "alice-1"));
  Peer& bob = Attach(Device("bob", "bob-a"));
  // Equal bounds make the delay a fixed 100 ms.
  router_->SetDelayMs(100, 100, 1);
  Send(alice, Request(alice.transport->device(), Device("bob", ""), "late"));
  // The real pauses give the router's thread a chance to deliver too early, first with the clock
  // unmoved and then at 99 of the 100 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  clock_.Advance(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(bob.recorder->messages().empty());
  // A delivery that waits for its time keeps the router busy, so this short wait has to run out.
  EXPECT_FALSE(router_->WaitIdle(10));
  clock_.Advance(1);
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(bob.recorder->call_ids(), std::vector<std::string>{"late"});

  router_->SetDelayMs(0, 1000, 5);
  std::vector<std::string> sent;
  for (int i = 0; i < 50; ++i) {
    sent.push_back("r" + std::to_string(i));
    Send(alice, Request(alice.transport->device(), Device("bob", ""), sent.back()));
  }
  // Covers the longest delay that can be drawn, so all fifty messages are due after this one step.
  clock_.Advance(1000);
  ASSERT_TRUE(router_->WaitIdle());
  // All fifty were sent at the same clock reading, so their due times order like their delays. The
  // index breaks ties in sending order: delays 40, 10, 40 give the second, the first, then the
  // third.
  std::vector<std::tuple<int64_t, uint64_t, std::string>> planned;
  for (const auto& r : router_->records()) {
    if (r.message.call_id == "late") continue;
    EXPECT_GE(r.decision.delay_ms, 0);
    EXPECT_LE(r.decision.delay_ms, 1000);
    planned.emplace_back(r.decision.delay_ms, r.index, r.message.call_id);
  }
  std::sort(planned.begin(), planned.end());
  // The recorder still holds the message from the first half, so it leads the expected list; its
  // record is skipped above because its delay came from the other setting.
  std::vector<std::string> expected = {"late"};
  for (const auto& p : planned) expected.push_back(std::get<2>(p));
  EXPECT_EQ(bob.recorder->call_ids(), expected);
  EXPECT_NE(std::vector<std::string>(expected.begin() + 1, expected.end()), sent) << "nothing was reordered";
}

// A device that attaches late gets what is still within its ttl (the
// bound included), once, and a delay longer than the ttl loses a message.
TEST_F(InProcessTransportTest, TtlBoundsDeliveryToLateDevices) {
  struct Case {
    const char* name;
    std::string route;
    int64_t attach_after_ms;
    bool reached;
  };
  const Case cases[] = {
      {"within the ttl", R"({"ttl":8000})", 5000, true},
      {"at the ttl", R"({"ttl":8000})", 8000, true},
      {"past the ttl", R"({"ttl":8000})", 8001, false},
      {"a short ttl", R"({"ttl":100})", 101, false},
      {"no ttl member: 8000", R"({"exclude_device_ids":["bob-a"]})", 7999, true},
      {"no ttl member: 8000, past it", "{}", 8001, false},
      {"an excluded late device", R"({"exclude_device_ids":["bob-c"],"ttl":8000})", 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    router_ = SignalingRouter::Create();
    peers_.clear();
    Peer& alice = Attach(Device("alice", "alice-1"));
    Send(alice, Request(alice.transport->device(), Device("bob", ""), "call", c.route));
    // Nobody is attached for bob yet. A message that waits only for an absent device does not
    // count as due, so this returns true while the message stays deliverable.
    ASSERT_TRUE(router_->WaitIdle());
    clock_.Advance(c.attach_after_ms);
    // Attaching is what triggers the late delivery. With a ttl of 8000, a device that comes 8000
    // ms after the send still gets the message, and one that comes at 8001 does not.
    Peer& late = Attach(Device("bob", "bob-c"));
    ASSERT_TRUE(router_->WaitIdle());
    EXPECT_EQ(late.recorder->Count("call"), c.reached ? 1u : 0u);
  }

  router_ = SignalingRouter::Create();
  peers_.clear();
  Peer& alice = Attach(Device("alice", "alice-1"));
  Peer& bob = Attach(Device("bob", "bob-a"));
  // bob-b is not attached yet, so this one waits, while the next reaches bob-a at once and waits
  // for bob-b too.
  Send(alice, Request(alice.transport->device(), Device("bob", "bob-b"), "to-b"));
  Send(alice, Request(alice.transport->device(), Device("bob", ""), "to-all"));
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(bob.recorder->call_ids(), std::vector<std::string>{"to-all"});
  clock_.Advance(1000);
  router_->Detach("bob", "bob-a");
  // The same peer and recorder as before, so a second delivery after the new attachment would show
  // as a second to-all.
  Peer& bob_again = Attach(Device("bob", "bob-a"));
  Peer& bob_b = Attach(Device("bob", "bob-b"));
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(bob_again.recorder->call_ids(), std::vector<std::string>{"to-all"})
      << "a device that got a message gets it once";
  EXPECT_EQ(bob_b.recorder->call_ids(), (std::vector<std::string>{"to-b", "to-all"}))
      << "the messages waiting for a did, in their order";

  // Both bob devices are attached, so only the ttl can stop this message: it is due after 9000 ms,
  // and the route allows 8000.
  router_->SetDelayMs(9000, 9000, 1);
  Send(alice, Request(alice.transport->device(), Device("bob", ""), "delayed past its ttl"));
  clock_.Advance(9000);
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(bob_b.recorder->Count("delayed past its ttl"), 0u);
  EXPECT_TRUE(router_->records().back().delivered_to.empty());
}

TEST_F(InProcessTransportTest, PolicyDecidesInPlaceOfTheKnobs) {
  Peer& alice = Attach(Device("alice", "alice-1"));
  Peer& bob = Attach(Device("bob", "bob-a"));
  router_->SetBlackHole(true);  // the policy wins over it
  std::vector<uint64_t> indexes;
  router_->SetPolicy([&](const SignalingMessage& m, uint64_t index) {
    indexes.push_back(index);  // on the sender's thread: this one
    RouteDecision d;
    // Of the three messages the second vanishes and the third is tripled, which gives p1, p3, p3,
    // p3.
    d.drop = m.cseq == 2;
    d.copies = m.cseq == 3 ? 3 : 1;
    return d;
  });
  for (int cseq = 1; cseq <= 3; ++cseq) {
    Send(alice, Request(alice.transport->device(), Device("bob", ""), "p" + std::to_string(cseq), R"({"ttl":8000})", cseq));
  }
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(indexes, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(bob.recorder->call_ids(), (std::vector<std::string>{"p1", "p3", "p3", "p3"}));
  router_->SetPolicy(nullptr);
  Send(alice, Request(alice.transport->device(), Device("bob", ""), "p4"));
  ASSERT_TRUE(router_->WaitIdle());
  EXPECT_EQ(bob.recorder->Count("p4"), 0u) << "without the policy the black hole takes it";
}

// A receiver that holds the last transports lets them go inside its
// delivery, on the router's thread: the router ends there without joining
// its own thread.
class HoldingReceiver : public Recorder {
 public:
  void OnReceiveSignaling(const SignalingMessage& message) override {
    Recorder::OnReceiveSignaling(message);
    // Comes after the message is recorded, since it may release the last owners of the router
    // while the router's thread is still inside this call.
    held.clear();
  }
  std::vector<std::shared_ptr<InProcessTransport>> held;
};

TEST_F(InProcessTransportTest, TheLastTransportMayGoInsideADelivery) {
  auto receiver = std::make_shared<HoldingReceiver>();
  // Attached directly and not through the fixture, whose peers_ would keep the transports, and
  // through them the router, alive.
  auto alice = router_->Attach(Device("alice", "alice-1"));
  auto bob = router_->Attach(Device("bob", "bob-a"));
  bob->SetReceiver(receiver);
  // Delivered only once the clock moves, after the test let go of everything.
  router_->SetDelayMs(100, 100, 1);
  // Watches the router without owning it. From the reset on, only the two transports keep it
  // alive.
  std::weak_ptr<SignalingRouter> router = router_;
  router_.reset();
  // Set before the send, because the router's thread clears this vector during the delivery.
  receiver->held = {alice, bob};
  alice->Send(Request(alice->device(), Device("bob", ""), "last"), nullptr, nullptr);
  alice.reset();
  // Now the receiver's vector holds the only references to the transports, and the delivery that
  // empties it ends the router.
  bob.reset();
  clock_.Advance(100);
  // The test owns no router to wait on, so it polls for up to 5 seconds of real time (500 times 10
  // ms).
  for (int i = 0; i < 500 && !router.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(router.expired());
  EXPECT_EQ(receiver->call_ids(), std::vector<std::string>{"last"});
}

}  // namespace
}  // namespace zuv::p2p::testing
