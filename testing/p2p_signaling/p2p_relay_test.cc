// The loopback signalling relay on its own, driven by bare socket.io clients
// that send JSON objects: registration, routing with exclusions, ttl for
// devices that come late, refusals, the record and the echo.
#include "testing/p2p_signaling/p2p_relay_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "sdk/base/sdp_utils/sio_json_helper.h"
#include "sio_client/sio_client.h"
#include "sio_client/sio_message.h"
#include "sio_client/sio_socket.h"
#include "testing/p2p_signaling/sio_message_json.h"

namespace zuv::p2p::testing {
namespace {

constexpr int kWaitMs = 10000;

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// The texts of an acknowledgement.
std::vector<std::string> Texts(const sio::message::list& list) {
  std::vector<std::string> texts;
  for (const auto& m : list) {
    texts.push_back(m && m->get_flag() == sio::message::flag_string ? m->get_string()
                                                                   : SioMessageToJson(m).toStyledString());
  }
  return texts;
}

// A bare client of the relay: what it receives on "p2p", as JSON.
class RawDevice {
 public:
  RawDevice(const std::string& uri, std::string uid, std::string domain, std::string did)
      : uid_(std::move(uid)), domain_(std::move(domain)), did_(std::move(did)), client_(false, 1) {
    client_.set_log_listener([](const std::string&) {});
    socket_ = client_.socket();
    socket_->on("p2p", [this](const std::string&, const sio::message::ptr& m, bool, sio::message::list&) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(SioMessageToJson(m));
      changed_.notify_all();
    });
    client_.connect(uri);
  }
  ~RawDevice() { client_.sync_stop(); }

  // The acknowledgement's texts; empty on time-out.
  std::vector<std::string> EmitAcked(const std::string& event, const sio::message::list& args) {
    auto reply = std::make_shared<std::promise<std::vector<std::string>>>();
    auto future = reply->get_future();
    socket_->emit(event, args, [reply](const sio::message::list& list) { reply->set_value(Texts(list)); });
    if (future.wait_for(std::chrono::milliseconds(kWaitMs)) != std::future_status::ready) return {};
    return future.get();
  }
  std::vector<std::string> Register(const std::string& did_override = "-") {
    Json::Value id;
    id["uid"] = uid_;
    id["domain"] = domain_;
    id["did"] = did_override == "-" ? did_ : did_override;
    return EmitAcked("p2p-register", {zuv::base::SioJsonHelper::Convert(id)});
  }
  std::vector<std::string> Send(const Json::Value& record) {
    return EmitAcked("p2p", {zuv::base::SioJsonHelper::Convert(record)});
  }
  std::vector<Json::Value> received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // Call ids received.
  std::multiset<std::string> call_ids() const {
    std::multiset<std::string> ids;
    for (const auto& m : received()) ids.insert(m["call_id"].asString());
    return ids;
  }
  bool WaitReceived(size_t n, int timeout_ms = kWaitMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= n; });
  }
  std::string name() const { return uid_ + "/" + domain_ + "/" + did_; }

 private:
  const std::string uid_, domain_, did_;
  sio::client client_;
  std::shared_ptr<sio::socket> socket_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> received_;
};

Json::Value Party(const std::string& uid, const std::string& did, const std::string& domain = "example") {
  Json::Value p;
  p["uid"] = uid;
  p["domain"] = domain;
  p["nick"] = "";
  p["did"] = did;
  p["ua"] = "";
  return p;
}

Json::Value Record(const Json::Value& from, const Json::Value& to, const std::string& call_id,
                   const std::string& route) {
  Json::Value m;
  m["type"] = "req";
  m["method"] = "invite";
  m["status_code"] = 0;
  m["status_msg"] = "";
  m["call_id"] = call_id;
  m["cseq"] = 1;
  m["from"] = from;
  m["to"] = to;
  m["route"] = route;
  m["call_type"] = "";
  m["biz_type"] = "";
  m["reason_code"] = 0;
  m["headers"] = Json::Value(Json::objectValue);
  return m;
}

class P2pRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!P2pRelayProcess::Available(&why)) GTEST_SKIP() << why;
    relay_ = std::make_unique<P2pRelayProcess>();
    ASSERT_GT(relay_->port(), 0) << "the relay did not start";
  }
  RawDevice& Connect(const std::string& uid, const std::string& did, const std::string& domain = "example") {
    devices_.push_back(std::make_unique<RawDevice>(relay_->uri(), uid, domain, did));
    EXPECT_EQ(devices_.back()->Register(), std::vector<std::string>{"ok"}) << uid << "/" << did;
    return *devices_.back();
  }

  std::unique_ptr<P2pRelayProcess> relay_;
  std::vector<std::unique_ptr<RawDevice>> devices_;
};

TEST_F(P2pRelayTest, RoutesByUidDomainAndDidWithExclusionsAndRecordsIt) {
  RawDevice& alice = Connect("alice", "alice-1");
  Connect("alice", "alice-2");
  for (const char* did : {"bob-a", "bob-b", "bob-c"}) Connect("bob", did);
  Connect("bob", "bob-x", "elsewhere");
  struct Case {
    const char* name;
    Json::Value to;
    std::string route;
    std::set<std::string> reached;  // uid/domain/did
  };
  const Case cases[] = {
      {"an empty did reaches every device of the user", Party("bob", ""), R"({"ttl":8000})",
       {"bob/example/bob-a", "bob/example/bob-b", "bob/example/bob-c"}},
      {"a did reaches that device only", Party("bob", "bob-b"), R"({"ttl":8000})", {"bob/example/bob-b"}},
      {"excluded devices are left out", Party("bob", ""), R"({"exclude_device_ids":["bob-a","bob-c"],"ttl":8000})",
       {"bob/example/bob-b"}},
      {"an excluded did is not reached even when named", Party("bob", "bob-b"),
       R"({"exclude_device_ids":["bob-b"],"ttl":8000})", {}},
      {"non-text exclusions are skipped", Party("bob", ""), R"({"exclude_device_ids":[1,"bob-a",null],"ttl":8000})",
       {"bob/example/bob-b", "bob/example/bob-c"}},
      {"a route that is not JSON excludes nothing", Party("bob", ""), "not json",
       {"bob/example/bob-a", "bob/example/bob-b", "bob/example/bob-c"}},
      {"the domain must match", Party("bob", "", "elsewhere"), R"({"ttl":8000})", {"bob/elsewhere/bob-x"}},
      {"an unknown user is reached nowhere", Party("carol", ""), R"({"ttl":8000})", {}},
      {"the sender's own device is left out of its user's devices", Party("alice", ""), R"({"ttl":8000})",
       {"alice/example/alice-2"}},
  };
  size_t expected_deliveries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> ack = alice.Send(Record(Party("alice", "alice-1"), c.to, c.name, c.route));
    ASSERT_EQ(ack.size(), 2u);
    EXPECT_EQ(ack[0], "ok");
    expected_deliveries += c.reached.size();
  }
  // Every delivery is out once the last record's acknowledgement came;
  // the receivers may still be reading.
  auto delivered = [&] {
    size_t n = 0;
    for (const auto& d : devices_) n += d->received().size();
    return n;
  };
  for (int i = 0; i < 500 && delivered() < expected_deliveries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::vector<P2pRelayProcess::Entry> record = relay_->Record();
  ASSERT_EQ(record.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::set<std::string> reached;
    for (const auto& d : devices_) {
      const size_t n = d->call_ids().count(c.name);
      EXPECT_LE(n, 1u) << d->name();
      if (n > 0) reached.insert(d->name());
    }
    EXPECT_EQ(reached, c.reached);
    const P2pRelayProcess::Entry& e = record[i];
    EXPECT_EQ(e.index, i + 1);
    EXPECT_EQ(e.sender.uid, "alice");
    EXPECT_EQ(e.sender.did, "alice-1");
    EXPECT_EQ(e.message["call_id"].asString(), c.name);
    EXPECT_TRUE(e.error.empty());
    std::set<std::string> recorded;
    for (const std::string& did : e.delivered_to) recorded.insert(did);
    EXPECT_EQ(recorded.size(), c.reached.size());
    for (const std::string& r : c.reached) EXPECT_EQ(recorded.count(r.substr(r.rfind('/') + 1)), 1u) << r;
  }
  // The record reaches a device as it was sent, member for member.
  std::vector<Json::Value> at_b;
  for (const auto& d : devices_) {
    if (d->name() == "bob/example/bob-b") at_b = d->received();
  }
  ASSERT_FALSE(at_b.empty());
  EXPECT_EQ(at_b.front(), Record(Party("alice", "alice-1"), Party("bob", ""), cases[0].name, cases[0].route));
}

// A device that registers later gets what is addressed to it within the
// ttl, once; a second connection of one device replaces the first.
TEST_F(P2pRelayTest, TtlBoundsDeliveryToLateDevices) {
  RawDevice& alice = Connect("alice", "alice-1");
  const Json::Value from = Party("alice", "alice-1");
  ASSERT_EQ(alice.Send(Record(from, Party("bob", ""), "short", R"({"ttl":200})")).at(0), "ok");
  ASSERT_EQ(alice.Send(Record(from, Party("bob", ""), "long", R"({"ttl":60000})")).at(0), "ok");
  ASSERT_EQ(alice.Send(Record(from, Party("bob", "bob-c"), "to-c", R"({"ttl":60000})")).at(0), "ok");
  ASSERT_EQ(alice.Send(Record(from, Party("bob", ""), "not-c", R"({"exclude_device_ids":["bob-c"],"ttl":60000})"))
                .at(0),
            "ok");
  // Past the short ttl whatever the load: the late device registers later.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  RawDevice& late = Connect("bob", "bob-c");
  ASSERT_TRUE(late.WaitReceived(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(late.call_ids(), (std::multiset<std::string>{"long", "to-c"}));

  RawDevice& again = Connect("bob", "bob-c");
  ASSERT_TRUE(relay_->WaitLine(
      [](const Json::Value& l) { return l["ev"].asString() == "unregistered" && l["replaced"].asBool(); }, kWaitMs));
  ASSERT_EQ(alice.Send(Record(from, Party("bob", "bob-c"), "after", R"({"ttl":60000})")).at(0), "ok");
  ASSERT_TRUE(again.WaitReceived(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(again.call_ids(), std::multiset<std::string>{"after"}) << "what bob-c already got is not repeated";
  EXPECT_EQ(late.call_ids(), (std::multiset<std::string>{"long", "to-c"})) << "the replaced connection hears nothing";
  const std::vector<P2pRelayProcess::Entry> record = relay_->Record();
  ASSERT_EQ(record.size(), 5u);
  EXPECT_TRUE(record[0].delivered_to.empty());
  EXPECT_EQ(record[1].delivered_to, std::vector<std::string>{"bob-c"}) << "a late delivery is recorded too";
  EXPECT_EQ(relay_->Record(5).size(), 1u) << "since";
}

TEST_F(P2pRelayTest, RefusesUnregisteredSendersBadRecordsAndBadIdentities) {
  RawDevice stranger(relay_->uri(), "carol", "example", "carol-1");
  const Json::Value to_bob = Record(Party("carol", "carol-1"), Party("bob", ""), "c", R"({"ttl":8000})");
  EXPECT_EQ(stranger.Send(to_bob), (std::vector<std::string>{"error", "not registered"}));
  EXPECT_EQ(stranger.Register(""), (std::vector<std::string>{"error", "uid, domain and did must be non-empty texts"}));
  ASSERT_EQ(stranger.Register(), std::vector<std::string>{"ok"});
  Json::Value no_to = to_bob;
  no_to.removeMember("to");
  EXPECT_EQ(stranger.Send(no_to), (std::vector<std::string>{"error", "no \"to\" object"}));
  EXPECT_EQ(stranger.Send(ParseJson("[1,2]")), (std::vector<std::string>{"error", "no \"to\" object"}));
  const std::vector<P2pRelayProcess::Entry> record = relay_->Record();
  ASSERT_EQ(record.size(), 3u);
  EXPECT_EQ(record[0].error, "not registered");
  EXPECT_TRUE(record[0].sender.uid.empty());
  EXPECT_EQ(record[1].error, "no \"to\" object");
  EXPECT_EQ(record[1].sender.did, "carol-1");
  EXPECT_EQ(relay_->Devices().size(), 1u);
}

TEST_F(P2pRelayTest, EchoAnswersWithItsArguments) {
  RawDevice& alice = Connect("alice", "alice-1");
  EXPECT_EQ(alice.EmitAcked("echo", {sio::string_message::create("ping 1"), sio::string_message::create("2")}),
            (std::vector<std::string>{"ping 1", "2"}));
  EXPECT_TRUE(relay_->Record().empty()) << "echo is not signalling";
}

}  // namespace
}  // namespace zuv::p2p::testing
