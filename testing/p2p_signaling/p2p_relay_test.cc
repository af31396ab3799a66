// The loopback signalling relay on its own, driven by bare socket.io clients
// that send JSON objects: registration, routing with exclusions, ttl for
// devices that come late, refusals, the record and the echo.
#include "testing/p2p_signaling/p2p_relay_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "json/value.h"
#include "sio_client/sio_message.h"
#include "testing/p2p_signaling/raw_relay_device.h"

namespace zuv::p2p::testing {
namespace {

// Gives each test a relay of its own, so record indexes start at 1 and no device is left over from
// another test.
class P2pRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    // A machine without node or the test PKI skips the test; a relay that is available but does
    // not start fails it.
    if (!P2pRelayProcess::Available(&why)) GTEST_SKIP() << why;
    relay_ = std::make_unique<P2pRelayProcess>();
    ASSERT_GT(relay_->port(), 0) << "the relay did not start";
  }
  // The reference stays good when later calls grow devices_, because the vector holds pointers and
  // not the devices themselves. Nothing is removed before the test ends, so a replaced connection
  // can still be inspected.
  RawDevice& Connect(const std::string& uid, const std::string& did, const std::string& domain = "example") {
    devices_.push_back(std::make_unique<RawDevice>(relay_->uri(), uid, domain, did));
    EXPECT_EQ(devices_.back()->Register(), std::vector<std::string>{"ok"}) << uid << "/" << did;
    return *devices_.back();
  }

  std::unique_ptr<P2pRelayProcess> relay_;
  // Declared after relay_ and so destroyed first: the clients stop while the relay is still
  // running.
  std::vector<std::unique_ptr<RawDevice>> devices_;
};

// Sends one record per case from alice-1, with the case's name as call_id, and afterwards compares
// two views of each: what the six devices received and what the relay recorded in delivered_to.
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
    // Left null for a request; an object here turns the case's record into a response.
    Json::Value answered;           // a response to this request sender's ("from")
  };
  // The last two cases tell a response from a request: "to" names alice or carol, yet the record
  // must arrive at the bob device given in "from".
  const Case cases[] = {
      {"an empty did reaches every device of the user", JsonParty("bob", ""), R"({"ttl":8000})",
       {"bob/example/bob-a", "bob/example/bob-b", "bob/example/bob-c"}},
      {"a did reaches that device only", JsonParty("bob", "bob-b"), R"({"ttl":8000})", {"bob/example/bob-b"}},
      {"excluded devices are left out", JsonParty("bob", ""), R"({"exclude_device_ids":["bob-a","bob-c"],"ttl":8000})",
       {"bob/example/bob-b"}},
      {"an excluded did is not reached even when named", JsonParty("bob", "bob-b"),
       R"({"exclude_device_ids":["bob-b"],"ttl":8000})", {}},
      {"non-text exclusions are skipped", JsonParty("bob", ""), R"({"exclude_device_ids":[1,"bob-a",null],"ttl":8000})",
       {"bob/example/bob-b", "bob/example/bob-c"}},
      {"a route that is not JSON excludes nothing", JsonParty("bob", ""), "not json",
       {"bob/example/bob-a", "bob/example/bob-b", "bob/example/bob-c"}},
      {"the domain must match", JsonParty("bob", "", "elsewhere"), R"({"ttl":8000})", {"bob/elsewhere/bob-x"}},
      {"an unknown user is reached nowhere", JsonParty("carol", ""), R"({"ttl":8000})", {}},
      {"the sender's own device is left out of its user's devices", JsonParty("alice", ""), R"({"ttl":8000})",
       {"alice/example/alice-2"}},
      {"a response goes back to its request's sender", JsonParty("alice", "alice-1"), R"({"ttl":8000})",
       {"bob/example/bob-b"}, JsonParty("bob", "bob-b")},
      {"a response's to is not where it goes", JsonParty("carol", ""), R"({"ttl":8000})", {"bob/example/bob-c"},
       JsonParty("bob", "bob-c")},
  };
  size_t expected_deliveries = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value record = JsonRecord(JsonParty("alice", "alice-1"), c.to, c.name, c.route);
    if (c.answered.isObject()) {
      record["type"] = "rsp";
      record["status_code"] = 180;
      // In a response "from" is still the party that made the request, so it is the address the
      // answer goes to, although alice sends it.
      record["from"] = c.answered;
    }
    const std::vector<std::string> ack = alice.Send(record);
    ASSERT_EQ(ack.size(), 2u);
    EXPECT_EQ(ack[0], "ok");
    // Cases that reach nobody add nothing; the table comes to 14 deliveries.
    expected_deliveries += c.reached.size();
  }
  // Every delivery is out once the last record's acknowledgement came;
  // the receivers may still be reading.
  auto delivered = [&] {
    size_t n = 0;
    for (const auto& d : devices_) n += d->received().size();
    return n;
  };
  // Waits up to 5 s (500 times 10 ms) and does not fail by itself; a missing delivery shows up in
  // the comparison of its case below, under the case's name.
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
      // A set would hide a device that got the same record twice, so the count is checked before
      // the name goes in.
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
    // The same size plus every expected did present makes the two sets equal. The record holds
    // bare dids, so "bob/example/bob-b" is cut after its last slash to "bob-b".
    EXPECT_EQ(recorded.size(), c.reached.size());
    for (const std::string& r : c.reached) EXPECT_EQ(recorded.count(r.substr(r.rfind('/') + 1)), 1u) << r;
  }
  // The record reaches a device as it was sent, member for member.
  std::vector<Json::Value> at_b;
  for (const auto& d : devices_) {
    if (d->name() == "bob/example/bob-b") at_b = d->received();
  }
  ASSERT_FALSE(at_b.empty());
  // The first case already reaches bob-b, so its record is the first one there. The comparison
  // covers the whole object, empty members included.
  EXPECT_EQ(at_b.front(), JsonRecord(JsonParty("alice", "alice-1"), JsonParty("bob", ""), cases[0].name, cases[0].route));
}

// A device that registers later gets what is addressed to it within the
// ttl, once; a second connection of one device replaces the first.
TEST_F(P2pRelayTest, TtlBoundsDeliveryToLateDevices) {
  // No bob device exists while the first four records are sent; each is still acknowledged with
  // "ok", since the acknowledgement does not depend on a delivery.
  RawDevice& alice = Connect("alice", "alice-1");
  const Json::Value from = JsonParty("alice", "alice-1");
  ASSERT_EQ(alice.Send(JsonRecord(from, JsonParty("bob", ""), "short", R"({"ttl":200})")).at(0), "ok");
  ASSERT_EQ(alice.Send(JsonRecord(from, JsonParty("bob", ""), "long", R"({"ttl":60000})")).at(0), "ok");
  ASSERT_EQ(alice.Send(JsonRecord(from, JsonParty("bob", "bob-c"), "to-c", R"({"ttl":60000})")).at(0), "ok");
  ASSERT_EQ(alice.Send(JsonRecord(from, JsonParty("bob", ""), "not-c", R"({"exclude_device_ids":["bob-c"],"ttl":60000})"))
                .at(0),
            "ok");
  // Past the short ttl whatever the load: the late device registers later.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  RawDevice& late = Connect("bob", "bob-c");
  // Of the four waiting records "short" has run out (200 ms against a 400 ms sleep) and "not-c"
  // excludes this device, which leaves two.
  ASSERT_TRUE(late.WaitReceived(2));
  // WaitReceived returns as soon as two are there; the extra time lets a wrong third one arrive
  // and fail the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(late.call_ids(), (std::multiset<std::string>{"long", "to-c"}));

  // The same uid, domain and did as `late`, whose client stays connected on its own side.
  RawDevice& again = Connect("bob", "bob-c");
  // Waits until the relay has dropped the old connection, so that "after" cannot be sent while it
  // is still the registered one.
  ASSERT_TRUE(relay_->WaitLine(
      [](const Json::Value& l) { return l["ev"].asString() == "unregistered" && l["replaced"].asBool(); }, kRelayWaitMs));
  ASSERT_EQ(alice.Send(JsonRecord(from, JsonParty("bob", "bob-c"), "after", R"({"ttl":60000})")).at(0), "ok");
  ASSERT_TRUE(again.WaitReceived(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(again.call_ids(), std::multiset<std::string>{"after"}) << "what bob-c already got is not repeated";
  EXPECT_EQ(late.call_ids(), (std::multiset<std::string>{"long", "to-c"})) << "the replaced connection hears nothing";
  const std::vector<P2pRelayProcess::Entry> record = relay_->Record();
  ASSERT_EQ(record.size(), 5u);
  // In the order sent, the record is "short", "long", "to-c", "not-c", "after". Nobody got "short"
  // within its ttl, so its list stays empty.
  EXPECT_TRUE(record[0].delivered_to.empty());
  EXPECT_EQ(record[1].delivered_to, std::vector<std::string>{"bob-c"}) << "a late delivery is recorded too";
  // `since` is inclusive: with five entries, 5 gives just the last.
  EXPECT_EQ(relay_->Record(5).size(), 1u) << "since";
}

// The order of the steps matters: each Send, accepted or not, adds one entry to the record, and
// the indexes checked at the end follow that order. The Register calls add none.
TEST_F(P2pRelayTest, RefusesUnregisteredSendersBadRecordsAndBadIdentities) {
  // Built directly, as Connect would register it at once.
  RawDevice stranger(relay_->uri(), "carol", "example", "carol-1");
  const Json::Value to_bob = JsonRecord(JsonParty("carol", "carol-1"), JsonParty("bob", ""), "c", R"({"ttl":8000})");
  EXPECT_EQ(stranger.Send(to_bob), (std::vector<std::string>{"error", "not registered"}));
  EXPECT_EQ(stranger.Register(""), (std::vector<std::string>{"error", "uid, domain and did must be non-empty texts"}));
  ASSERT_EQ(stranger.Register(), std::vector<std::string>{"ok"});
  Json::Value no_to = to_bob;
  no_to.removeMember("to");
  EXPECT_EQ(stranger.Send(no_to), (std::vector<std::string>{"error", "no \"to\" object"}));
  // An array instead of an object is answered like an object without "to".
  EXPECT_EQ(stranger.Send(ParseJsonText("[1,2]")), (std::vector<std::string>{"error", "no \"to\" object"}));
  Json::Value response_without_from = to_bob;
  response_without_from["type"] = "rsp";
  response_without_from.removeMember("from");
  EXPECT_EQ(stranger.Send(response_without_from), (std::vector<std::string>{"error", "no \"from\" object"}));
  ASSERT_TRUE(relay_->RefuseNext(1));
  EXPECT_EQ(stranger.Send(to_bob), (std::vector<std::string>{"error", "refused"}));
  // No bob device is registered, yet the record is accepted: an address that reaches nobody is not
  // an error.
  EXPECT_EQ(stranger.Send(to_bob).at(0), "ok") << "only the next one is refused";
  const std::vector<P2pRelayProcess::Entry> record = relay_->Record();
  ASSERT_EQ(record.size(), 6u);
  EXPECT_EQ(record[4].error, "refused");
  EXPECT_TRUE(record[5].error.empty());
  EXPECT_EQ(record[0].error, "not registered");
  // The sender is taken from the registration and not from the record's "from", which names carol
  // already in this first, unregistered attempt.
  EXPECT_TRUE(record[0].sender.uid.empty());
  EXPECT_EQ(record[1].error, "no \"to\" object");
  EXPECT_EQ(record[1].sender.did, "carol-1");
  // The earlier attempt with an empty did left no device behind.
  EXPECT_EQ(relay_->Devices().size(), 1u);
}

// Uses EmitAcked directly, since Send would emit "p2p". Both arguments come back in order as the
// acknowledgement's texts.
TEST_F(P2pRelayTest, EchoAnswersWithItsArguments) {
  RawDevice& alice = Connect("alice", "alice-1");
  EXPECT_EQ(alice.EmitAcked("echo", {sio::string_message::create("ping 1"), sio::string_message::create("2")}),
            (std::vector<std::string>{"ping 1", "2"}));
  EXPECT_TRUE(relay_->Record().empty()) << "echo is not signalling";
}

}  // namespace
}  // namespace zuv::p2p::testing
