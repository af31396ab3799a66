/*
 * Runs the same expectations on the store under all four combinations of the two index flags, so
 * the list scan and the map lookup must give identical results. The fixture sets the flags before
 * each parameterized test, and small helpers build items and flatten the store into strings for
 * comparison. A separate plain test covers the state of a newly constructed store.
 */
#include "sdk/conference/client/conference_room_info.h"

#include "gtest/gtest.h"
#include "sdk/conference/client/conference_client_test_util.h"

namespace zuv::conference {
namespace {

using test::FakeRemoteStream;

std::shared_ptr<ParticipantImpl> P(const std::string& id, const std::string& nickname = "") {
  return ParticipantImpl::Create(id, "presenter", "user-" + id, nickname, 0);
}

std::shared_ptr<FakeRemoteStream> S(const std::string& id) {
  RemoteStreamParams params;
  params.id = id;
  return std::make_shared<FakeRemoteStream>(params);
}

// Joins id and nickname, so the result shows which of two objects with the same id was kept:
// "a:first" or "a:second". An empty nickname leaves a bare colon, as in "b:".
std::vector<std::string> Ids(ConferenceRoomInfo& info) {
  std::vector<std::string> ids;
  for (const auto& p : info.Participants()) ids.push_back(p->Id() + ":" + p->Nickname());
  return ids;
}

std::vector<std::string> StreamIds(ConferenceRoomInfo& info) {
  std::vector<std::string> ids;
  for (const auto& s : info.Streams()) ids.push_back(s->Id());
  return ids;
}

struct Flags {
  const char* name;
  bool lookup_by_index;
  bool insert_by_index;
};

// Each test gets a new store, whose flags both start false; SetUp has to set them before the first
// insertion for the parameter to cover the whole test.
class ConferenceRoomInfoTest : public ::testing::TestWithParam<Flags> {
 protected:
  void SetUp() override {
    info_.keyed_refresh.store(GetParam().lookup_by_index);
    info_.precheck_total_version.store(GetParam().insert_by_index);
  }
  ConferenceRoomInfo info_;
};

TEST_P(ConferenceRoomInfoTest, ParticipantsKeepFirstArrivalOnePerId) {
  auto a = P("a", "first");
  EXPECT_EQ(info_.AddOrGetParticipant(a), a);
  auto b = P("b");
  EXPECT_EQ(info_.AddOrGetParticipant(b), b);
  // A second object with a stored id: the stored one answers, nothing is added.
  EXPECT_EQ(info_.AddOrGetParticipant(P("a", "second")), a);
  EXPECT_EQ(info_.AddOrGetParticipant(nullptr), nullptr);
  // Still two entries, with the nickname of the first "a": neither the duplicate nor the null
  // pointer reached the list.
  EXPECT_EQ(Ids(info_), (std::vector<std::string>{"a:first", "b:"}));
  EXPECT_EQ(info_.FindParticipant("a")->Nickname(), "first");
  EXPECT_EQ(info_.FindParticipant("missing"), nullptr);
}

TEST_P(ConferenceRoomInfoTest, RemovalKeepsTheOrderAndAllowsAReturn) {
  for (const char* id : {"a", "b", "c"}) info_.AddOrGetParticipant(P(id));
  info_.RemoveParticipant("b");
  // Removing an unknown id must be harmless and leave the other entries in place.
  info_.RemoveParticipant("not-stored");
  EXPECT_EQ(Ids(info_), (std::vector<std::string>{"a:", "c:"}));
  EXPECT_EQ(info_.FindParticipant("b"), nullptr);
  // A participant that left and joins again goes to the end.
  auto again = P("b", "back");
  EXPECT_EQ(info_.AddOrGetParticipant(again), again);
  EXPECT_EQ(Ids(info_), (std::vector<std::string>{"a:", "c:", "b:back"}));
  EXPECT_EQ(info_.FindParticipant("b"), again);
  // The id map mirrors the list whatever the flags.
  EXPECT_EQ(info_.participants_by_id.size(), 3u);
}

// Checks streams by object identity: a second object with a stored id is refused, and the find
// returns the first one.
TEST_P(ConferenceRoomInfoTest, StreamsKeepOneObjectPerId) {
  auto s1 = S("s1");
  EXPECT_TRUE(info_.AddRemoteStream(s1));
  EXPECT_TRUE(info_.AddRemoteStream(S("s2")));
  EXPECT_FALSE(info_.AddRemoteStream(S("s1")));
  EXPECT_FALSE(info_.AddRemoteStream(nullptr));
  EXPECT_EQ(StreamIds(info_), (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(info_.FindRemoteStream("s1"), s1);
  info_.RemoveStream("s1");
  EXPECT_EQ(info_.FindRemoteStream("s1"), nullptr);
  // Succeeds only if the removal also cleared the map entry; a leftover one would make an
  // insertion by index return the old stream, and the add would report false.
  EXPECT_TRUE(info_.AddRemoteStream(S("s1")));
  EXPECT_EQ(StreamIds(info_), (std::vector<std::string>{"s2", "s1"}));
}

// The last argument names each run after its flag combination, so a failure shows which lookup
// path broke. googletest requires these names to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(IndexFlags,
                         ConferenceRoomInfoTest,
                         ::testing::Values(Flags{"NoIndex", false, false},
                                           Flags{"LookupByIndex", true, false},
                                           Flags{"InsertByIndex", false, true},
                                           Flags{"BothIndexes", true, true}),
                         [](const ::testing::TestParamInfo<Flags>& info) { return info.param.name; });

TEST(ConferenceRoomInfoDefaultsTest, NewStoreIsEmpty) {
  // Two different versions, 4 and 7, so that swapped constructor arguments would be noticed.
  ConferenceRoomInfo info("room", 4, 7);
  EXPECT_EQ(info.id, "room");
  EXPECT_EQ(info.participants_ver(), 4);
  EXPECT_EQ(info.streams_ver(), 7);
  EXPECT_EQ(info.time_left, -1);
  EXPECT_EQ(info.group_list_ver, 0);
  EXPECT_FALSE(info.lookup_by_index());
  EXPECT_FALSE(info.insert_by_index());
  EXPECT_FALSE(info.protocol_v2());
  EXPECT_EQ(info.self_participant, nullptr);
  EXPECT_EQ(info.ParticipantCount(), 0u);
}

}  // namespace
}  // namespace zuv::conference
