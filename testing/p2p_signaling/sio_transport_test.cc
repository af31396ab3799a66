// The socket.io transport of one device over the loopback relay: records
// cross it whole, on the clients' I/O threads, in their order, and every
// way a send can end is reported once.
#include "testing/p2p_signaling/sio_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "testing/p2p_signaling/p2p_relay_process.h"
#include "testing/p2p_signaling/raw_relay_device.h"

namespace zuv::p2p::testing {
namespace {

constexpr int kWaitMs = 10000;

class Recorder : public P2pSignalingReceiver {
 public:
  void OnReceiveSignaling(const SignalingMessage& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(message);
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  bool WaitCount(size_t n, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return messages_.size() >= n; });
  }
  std::vector<SignalingMessage> messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  std::thread::id thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SignalingMessage> messages_;
  std::thread::id thread_;
};

// How one send ended: its callback, code and thread.
class Outcome {
 public:
  std::function<void()> success() {
    return [this] { Set(0, ""); };
  }
  std::function<void(int32_t, const std::string&)> failure() {
    return [this](int32_t code, const std::string& text) { Set(code, text); };
  }
  bool Wait(int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return calls_ > 0; });
  }
  int32_t code() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return code_;
  }
  int calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::thread::id thread() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return thread_;
  }

 private:
  void Set(int32_t code, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_;
    code_ = code;
    thread_ = std::this_thread::get_id();
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int32_t code_ = -1;
  std::thread::id thread_;
};

SignalingUser Device(const std::string& uid, const std::string& did) {
  SignalingUser u;
  u.uid = uid;
  u.domain = "example";
  u.did = did;
  return u;
}

// A request to bob using every field (a status too), with texts JSON and
// socket.io must carry unchanged.
SignalingMessage RichRecord(int32_t cseq) {
  SignalingMessage m;
  m.type = "req";
  m.method = "invite";
  m.status_code = 180;
  m.status_msg = "Ringing";
  m.call_id = "call \"1\"";
  m.cseq = cseq;
  m.from = {"alice", "example", "Alice é", "alice-1", "ua/1.0 (x; y)"};
  m.to = {"bob", "example", "", "", ""};
  m.route = R"({"ttl":8000})";
  m.call_type = "video";
  m.biz_type = "biz";
  m.reason_code = -6520000;
  std::string sdp;
  for (int i = 0; i < 100; ++i) sdp += "a=candidate:" + std::to_string(i) + " 1 udp 2122260223 10.0.0.1 5000\r\n";
  m.headers = {{"sdp", sdp}, {"attachment", ""}, {"extra", "line\nfeed\t\\ ^ \u00e9"}};
  return m;
}

class SioTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!P2pRelayProcess::Available(&why)) GTEST_SKIP() << why;
    relay_ = std::make_unique<P2pRelayProcess>();
    ASSERT_GT(relay_->port(), 0) << "the relay did not start";
  }
  // A registered transport with its recorder.
  std::shared_ptr<SioP2pSignalingTransport> Connect(const SignalingUser& device, std::shared_ptr<Recorder>* recorder) {
    auto transport = std::make_shared<SioP2pSignalingTransport>(relay_->uri(), device);
    *recorder = std::make_shared<Recorder>();
    transport->SetReceiver(*recorder);
    EXPECT_TRUE(transport->WaitRegistered(kWaitMs)) << device.did;
    return transport;
  }

  std::unique_ptr<P2pRelayProcess> relay_;
};

TEST_F(SioTransportTest, RecordsCrossWholeOnTheClientsIoThreads) {
  std::shared_ptr<Recorder> at_alice, at_a, at_b;
  auto alice = Connect(Device("alice", "alice-1"), &at_alice);
  auto bob_a = Connect(Device("bob", "bob-a"), &at_a);
  auto bob_b = Connect(Device("bob", "bob-b"), &at_b);
  Outcome sent;
  const SignalingMessage record = RichRecord(7);
  alice->Send(record, sent.success(), sent.failure());
  ASSERT_TRUE(sent.Wait());
  EXPECT_EQ(sent.code(), 0);
  ASSERT_TRUE(at_a->WaitCount(1));
  ASSERT_TRUE(at_b->WaitCount(1));
  EXPECT_EQ(at_a->messages().front(), record);
  EXPECT_EQ(at_b->messages().front(), record);
  EXPECT_TRUE(at_alice->messages().empty());

  // The I/O thread of a transport is where its echo answer runs.
  auto io_thread = [](SioP2pSignalingTransport& t) {
    std::promise<std::thread::id> id;
    auto future = id.get_future();
    t.Echo("x", [&id](const std::string& echoed) {
      EXPECT_EQ(echoed, "x");
      id.set_value(std::this_thread::get_id());
    });
    return future.wait_for(std::chrono::milliseconds(kWaitMs)) == std::future_status::ready ? future.get()
                                                                                           : std::thread::id();
  };
  EXPECT_EQ(sent.thread(), io_thread(*alice));
  EXPECT_EQ(at_a->thread(), io_thread(*bob_a));
  EXPECT_EQ(at_b->thread(), io_thread(*bob_b));
  EXPECT_NE(at_a->thread(), std::this_thread::get_id());
  EXPECT_EQ(sent.calls(), 1);

  const std::vector<P2pRelayProcess::Entry> entries = relay_->Record();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sender.did, "alice-1");
  EXPECT_EQ(entries[0].message["headers"]["sdp"].asString(), record.headers.at("sdp"));
}

// Sends made before the relay acknowledged the registration wait for it
// and keep their order.
TEST_F(SioTransportTest, EarlySendsWaitForTheRegistrationInOrder) {
  std::shared_ptr<Recorder> at_bob;
  auto bob = Connect(Device("bob", "bob-a"), &at_bob);
  auto alice = std::make_shared<SioP2pSignalingTransport>(relay_->uri(), Device("alice", "alice-1"));
  constexpr int kCount = 30;
  std::vector<Outcome> outcomes(kCount);
  for (int i = 0; i < kCount; ++i) alice->Send(RichRecord(i), outcomes[i].success(), outcomes[i].failure());
  ASSERT_TRUE(at_bob->WaitCount(kCount));
  const std::vector<SignalingMessage> got = at_bob->messages();
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[i].cseq, i);
    ASSERT_TRUE(outcomes[i].Wait());
    EXPECT_EQ(outcomes[i].code(), 0) << i;
  }
  for (const auto& e : relay_->Record()) EXPECT_TRUE(e.error.empty()) << e.error;
}

// The relay's refusal, a closed transport and a lost relay each end a send
// with their own code, once.
TEST_F(SioTransportTest, FailuresAreReportedOnce) {
  std::shared_ptr<Recorder> at_bob, at_alice;
  auto bob = Connect(Device("bob", "bob-a"), &at_bob);
  auto alice = Connect(Device("alice", "alice-1"), &at_alice);

  ASSERT_TRUE(relay_->RefuseNext(1));
  Outcome refused;
  alice->Send(RichRecord(1), refused.success(), refused.failure());
  ASSERT_TRUE(refused.Wait());
  EXPECT_EQ(refused.code(), SioP2pSignalingTransport::kRelayRefused);

  // The relay goes: a send made now is lost with its connection.
  const int port = relay_->port();
  relay_.reset();
  Outcome lost;
  alice->Send(RichRecord(2), lost.success(), lost.failure());
  ASSERT_TRUE(lost.Wait());
  EXPECT_EQ(lost.code(), SioP2pSignalingTransport::kConnectionLost);

  // Back on the same port: both devices register again and records flow.
  P2pRelayProcess::Options options;
  options.port = port;
  relay_ = std::make_unique<P2pRelayProcess>(options);
  ASSERT_EQ(relay_->port(), port);
  ASSERT_TRUE(relay_->WaitRegistered("bob", "bob-a", 20000));
  ASSERT_TRUE(relay_->WaitRegistered("alice", "alice-1", 20000));
  Outcome again;
  alice->Send(RichRecord(3), again.success(), again.failure());
  ASSERT_TRUE(again.Wait());
  EXPECT_EQ(again.code(), 0);
  ASSERT_TRUE(at_bob->WaitCount(1));
  EXPECT_EQ(at_bob->messages().back().cseq, 3);

  alice->Close();
  Outcome closed;
  const std::thread::id caller = std::this_thread::get_id();
  alice->Send(RichRecord(4), closed.success(), closed.failure());
  ASSERT_TRUE(closed.Wait(0)) << "a send after Close fails at once";
  EXPECT_EQ(closed.code(), SioP2pSignalingTransport::kClosed);
  EXPECT_EQ(closed.thread(), caller);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (Outcome* o : {&refused, &lost, &again, &closed}) EXPECT_EQ(o->calls(), 1);
}

// A "p2p" event that is no record is counted and reaches no receiver.
TEST_F(SioTransportTest, UndecodableRecordsAreCountedAndDropped) {
  std::shared_ptr<Recorder> at_bob;
  auto bob = Connect(Device("bob", "bob-a"), &at_bob);
  RawDevice raw(relay_->uri(), "carol", "example", "carol-1");
  ASSERT_EQ(raw.Register(), std::vector<std::string>{"ok"});
  Json::Value bad = JsonRecord(JsonParty("carol", "carol-1"), JsonParty("bob", ""), "c", R"({"ttl":8000})");
  bad["cseq"] = "one";
  ASSERT_EQ(raw.Send(bad).at(0), "ok");
  Json::Value good = bad;
  good["cseq"] = 2;
  ASSERT_EQ(raw.Send(good).at(0), "ok");
  ASSERT_TRUE(at_bob->WaitCount(1));
  EXPECT_EQ(at_bob->messages().size(), 1u);
  EXPECT_EQ(at_bob->messages().front().cseq, 2);
  EXPECT_EQ(bob->undecodable(), 1u);
}

// A receiver that owns its transport, as the transaction manager does, and
// notes where its call ran and where it was destroyed; its call waits until
// the test let it go.
class OwningReceiver : public P2pSignalingReceiver {
 public:
  explicit OwningReceiver(std::shared_future<void> let_go) : let_go_(std::move(let_go)) {}
  ~OwningReceiver() override { destroyed_on_.set_value(std::this_thread::get_id()); }
  void OnReceiveSignaling(const SignalingMessage&) override {
    if (called_) return;
    called_ = true;
    called_on_.set_value(std::this_thread::get_id());
    let_go_.wait();
  }
  std::shared_ptr<SioP2pSignalingTransport> transport;
  std::future<std::thread::id> called_on() { return called_on_.get_future(); }
  std::future<std::thread::id> destroyed_on() { return destroyed_on_.get_future(); }

 private:
  const std::shared_future<void> let_go_;
  bool called_ = false;  // the I/O thread's
  std::promise<std::thread::id> called_on_, destroyed_on_;
};

// A receiver owning the transport may lose its other owners while the
// transport calls it: the transport is then destroyed off its I/O thread
// (its stop joins that thread; on it, the join would be of itself).
TEST_F(SioTransportTest, AReceiverOwningTheTransportMayBeLetGoDuringItsCall) {
  zuv::base::SdkThread::Init();
  std::shared_ptr<Recorder> at_alice;
  auto alice = Connect(Device("alice", "alice-1"), &at_alice);
  std::promise<void> let_go;
  auto owner = std::make_shared<OwningReceiver>(let_go.get_future().share());
  owner->transport = std::make_shared<SioP2pSignalingTransport>(relay_->uri(), Device("bob", "bob-a"));
  owner->transport->SetReceiver(owner);
  ASSERT_TRUE(owner->transport->WaitRegistered(kWaitMs));
  std::future<std::thread::id> called_on = owner->called_on();
  std::future<std::thread::id> destroyed_on = owner->destroyed_on();
  Outcome sent;
  alice->Send(RichRecord(1), sent.success(), sent.failure());
  ASSERT_EQ(called_on.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  const std::thread::id io_thread = called_on.get();
  // The transport's reference to its receiver is the last one now.
  std::weak_ptr<OwningReceiver> weak = owner;
  owner.reset();
  let_go.set_value();
  ASSERT_EQ(destroyed_on.wait_for(std::chrono::milliseconds(kWaitMs)), std::future_status::ready);
  EXPECT_NE(destroyed_on.get(), io_thread);
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(sent.Wait());
  EXPECT_EQ(sent.code(), 0);
  zuv::base::SdkThread::Uninit();
}

}  // namespace
}  // namespace zuv::p2p::testing
