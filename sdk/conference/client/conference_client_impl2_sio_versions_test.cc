// Stream versions over the real socket.io path: the conference fixture does
// not tell an owner of its own publications, so the client's stream version
// falls behind the room's; the next stream another participant publishes
// arrives past that gap, and the consistency protector's refresh, not the
// event, must bring it, and keep what the client held. One table over both
// clients (one-connection on and off) and both conference protocols (a room
// of protocol 2 answers a version query with the entries named only, so the
// refresh must name the new stream besides the ids the client holds: its
// own publication, or a stream it keeps for a resync; otherwise the answer
// lists every entry the client is told of).
#include <string>
#include <vector>

#include "sdk/conference/client/conference_client_impl2_sio_test_util.h"

namespace zuv::conference::test {
namespace {

// The stream version in the fixture's room state (-1 when it has none).
int64_t RoomStreamVersion(const std::string& room_json) {
  const std::string key = "\"streams_ver\":";
  const size_t at = room_json.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(room_json.substr(at + key.size()));
}

TEST_F(OnePcSioTest, StreamPublishedPastAVersionGapIsLearned) {
  struct Case {
    const char* name;
    bool one_pc;
    bool protocol_v2;
    // A stale removal of bob's first stream: the client keeps it for a
    // resync, so the ids its refreshes name are not empty.
    bool stale_removal;
  };
  const Case cases[] = {
      {"one connection, protocol 1", true, false, false},
      {"one connection, protocol 2", true, true, false},
      {"one connection, protocol 2, a stream kept for resync", true, true, true},
      {"multi-connection, protocol 1", false, false, false},
      {"multi-connection, protocol 2, no ids held", false, true, false},
      {"multi-connection, protocol 2, a stream kept for resync", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SioJoinOptions options;
    options.one_pc = c.one_pc;
    if (c.protocol_v2) options.room_flags = R"("properties":{"confProtocolVersion":"2"})";
    JoinClient(options);
    if (HasFatalFailure()) return;
    bool v2 = false;
    OnSdk([&] { v2 = client_->conference_info()->conf_protocol_v2.load(); });
    ASSERT_EQ(v2, c.protocol_v2);
    if (c.one_pc) {
      // The client's own publication is what it holds: the ids its
      // refreshes name are not empty.
      MakeChannels();
      auto uplink = Link(true);
      ASSERT_TRUE(uplink);
      OnSdk([&] { uplink->published_ids = {"own-cam"}; });
    }

    // A stream of bob's arrives in order.
    ASSERT_EQ(fixture_->AddStream(room_, bob_, "bob-cam"), "bob-cam");
    ASSERT_TRUE(WaitFor([&] { return log_.Count("app.OnStreamAdded bob-cam") == 1; }));
    if (c.stale_removal) {
      Push("stream", R"({"id":"bob-cam","status":"remove","total_ver":1,"ts":99999999999999})");
      Settle();
      bool kept = false;
      OnSdk([&] { kept = client_->resync_removed_stream_ids().count("bob-cam") == 1; });
      ASSERT_TRUE(kept);
    }
    // The client's own publication moves the room's version without telling it.
    ASSERT_EQ(fixture_->AddStream(room_, pid_, "own-cam"), "own-cam");
    // Bob's next stream arrives past the gap.
    ASSERT_EQ(fixture_->AddStream(room_, bob_, "bob-late"), "bob-late");
    const int64_t room_version = RoomStreamVersion(fixture_->Room(room_));
    ASSERT_EQ(room_version, 3);

    EXPECT_TRUE(WaitFor([&] { return log_.Count("app.OnStreamAdded bob-late") == 1; }, 5000)) << Joined(Lines(), "\n");
    EXPECT_TRUE(HasStream("bob-late"));
    // The refresh keeps what the client held and the room still has.
    EXPECT_TRUE(HasStream("bob-cam"));
    EXPECT_EQ(StreamFields("bob-late")["owner"], bob_);
    int64_t client_version = -1;
    EXPECT_TRUE(WaitFor([&] {
      OnSdk([&] { client_version = client_->conference_info()->stream_version.load(); });
      return client_version == room_version;
    }));
    EXPECT_EQ(client_version, room_version);
    EndClient();
    log_.Clear();
  }
}

}  // namespace
}  // namespace zuv::conference::test
