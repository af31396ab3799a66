// Groups: the version rules of group and group-list changes, the updates,
// the group records, the seven requests with their answers, and the
// synchronisation answers.
#include "gtest/gtest.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/client/conference_client_sync_test_util.h"

namespace zuv::conference {
namespace {

using test::EventObserver;
using test::Outcome;
using test::SyncClientTestBase;
using test::Tree;
using vela::base::CapturingLogSink;
using vela::base::ScopedLogSink;

// The starting state of the joined tests: list version 4 with groups B and C named by id only.
// Both are therefore held at version 0 without members or properties, and the next list change in
// order is 5. The local user is "u-me".
constexpr char kGroupAnswer[] = R"({"id":"me","user":"u-me","role":"presenter",
  "room":{"id":"room-1","group_list_ver":4,"group_list":["B","C"]}})";

// `members` and `props` are JSON text pasted between the brackets: elements separated by commas,
// or "" for an empty array. The audio stream's id derives from the group's, so group "g" carries
// stream "audio-g".
std::string GroupRecord(const std::string& id, int ver, const std::string& members, const std::string& props) {
  return R"({"id":")" + id + R"(","ver":)" + std::to_string(ver) + R"(,"participants":[)" + members +
         R"(],"properties":[)" + props +
         R"(],"audio_info":{"label":"mix","audio":{"id":"audio-)" + id +
         R"(","type":"forward","media":{"audio":{"format":{"codec":"opus"}}},"info":{"owner":"p9"}}}})";
}

// The pid is the uid with "p-" in front, as in Change() below, so members from a record and from a
// change log agree.
std::string Member(const std::string& uid) {
  return R"({"uid":")" + uid + R"(","pid":"p-)" + uid + R"(","user_data":""})";
}

// Result lines in the order the callbacks ran. Tests poll Events() through WaitFor while callbacks
// may still be adding, so both take the lock, and Events() returns a copy that is compared without
// it.
struct Results {
  std::mutex mutex;
  std::vector<std::string> events;
  void Add(std::string e) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
};

class ConferenceClientGroupsTest : public SyncClientTestBase {
 protected:
  // The group switch is set here because each test makes its client afterwards. The sink listens
  // from kVerbose up, so the tests can look for the client's warnings.
  void SetUp() override {
    SyncClientTestBase::SetUp();
    WithConfig([](vela::media::MvxConfig& c) { c.audiogroup_config_.enable = true; });
    sink_ = std::make_unique<CapturingLogSink>();
    scoped_ = std::make_unique<ScopedLogSink>(sink_.get(), vela::base::LogSeverity::kVerbose);
  }
  void TearDown() override {
    // scoped_ was given a bare pointer to the sink, so it goes before the sink does. Lines logged
    // during the base's teardown are no longer captured.
    scoped_.reset();
    SyncClientTestBase::TearDown();
  }
  // In a type 2 change, action 0 adds the group `id` to the list and action 1 deletes it. Another
  // type leaves the groups alone, which the version test uses.
  std::shared_ptr<GroupListChangeLog> ListChange(int64_t ver, int32_t action, const std::string& id, int32_t type = 2) {
    auto c = std::make_shared<GroupListChangeLog>();
    c->ver = ver;
    c->type = type;
    c->update_opt = std::make_shared<GroupListUpdateOpt>();
    c->update_opt->update_action = action;
    c->update_opt->id = id;
    return c;
  }
  // Action 2 adds members, 3 removes them, 4 sets properties and 5 removes them by key; for 5 the
  // values do not matter and the tests leave them empty.
  std::shared_ptr<GroupChangeLog> Change(const std::string& id, int64_t ver, int32_t action,
                                         std::vector<std::string> uids = {},
                                         std::unordered_map<std::string, std::string> props = {}) {
    auto c = std::make_shared<GroupChangeLog>();
    c->id = id;
    c->ver = ver;
    c->type = 2;
    c->update_opt = std::make_shared<GroupUpdateOpt>();
    c->update_opt->update_action = action;
    for (const std::string& uid : uids) {
      c->update_opt->participants.push_back(std::make_shared<GroupParticipant>(GroupParticipant{uid, "p-" + uid, ""}));
    }
    c->update_opt->properties = std::move(props);
    return c;
  }
  // Client state is read on the SDK thread. The lambda writes to a local by reference, so OnSdk
  // has to finish before the return.
  int64_t ListVer() {
    int64_t v = 0;
    OnSdk([&] { v = client_->group_state()->group_list_ver; });
    return v;
  }
  // A copy of the record, or null when the group is not held. Later changes to the client's own
  // member list do not show in it, though the members, held by pointer, are shared.
  std::shared_ptr<GroupInfo> Group(const std::string& id) {
    std::shared_ptr<GroupInfo> g;
    OnSdk([&] {
      auto it = client_->group_state()->groups.find(id);
      if (it != client_->group_state()->groups.end()) g = std::make_shared<GroupInfo>(*it->second);
    });
    return g;
  }
  // The group must be held: a null result from Group() is dereferenced here.
  std::vector<std::string> Uids(const std::string& id) {
    std::vector<std::string> uids;
    const std::shared_ptr<GroupInfo> group = Group(id);
    for (const auto& m : group->participants) uids.push_back(m->uid);
    return uids;
  }
  // Answers the latest request the fake channel took, so a test answers one request before it
  // sends the next. The assertion leaves only this helper when nothing was sent; the test itself
  // goes on. The flush lets the resulting work run before the caller checks state.
  void Answer(const std::string& json) {
    ASSERT_TRUE(request_channel_->last_answer);
    sio::message::ptr tree = Tree(json);
    OnSdk([&] { request_channel_->last_answer(tree); });
    Flush();
  }
  std::unique_ptr<CapturingLogSink> sink_;
  std::unique_ptr<ScopedLogSink> scoped_;
};

// An event applies only at the held version plus one: 5 follows 4, a second 5 is dropped, and 7
// after 5 is a gap that asks for a synchronisation and leaves the groups as they are.
TEST_F(ConferenceClientGroupsTest, GroupListVersionRules) {
  MakeJoinedClient(kGroupAnswer);
  ASSERT_EQ(ListVer(), 4);
  OnSdk([&] { client_->OnGroupListChange(ListChange(5, 0, "A"), false); });
  OnSdk([&] { client_->OnGroupListChange(ListChange(5, 0, "X"), false); });  // same version: ignored
  OnSdk([&] { client_->OnGroupListChange(ListChange(7, 1, "B"), false); });  // gap
  EXPECT_EQ(ListVer(), 5);
  EXPECT_TRUE(Group("A"));
  EXPECT_FALSE(Group("X"));
  EXPECT_TRUE(Group("B"));
  // The request carries the held version 5, not the 7 that arrived, so the answer can start from
  // what the client has. The repeated 5 asks for nothing.
  EXPECT_EQ(log_.Matching({"protector.DoSyncData"}), std::vector<std::string>({"protector.DoSyncData 3 5 '' 10"}));
  // From a synchronisation an equal version applies, a lower one does not.
  OnSdk([&] { client_->OnGroupListChange(ListChange(5, 1, "C"), true); });
  // Version 4 is below the held 5, so B survives, while the equal version just before has removed
  // C.
  OnSdk([&] { client_->OnGroupListChange(ListChange(4, 1, "B"), true); });
  EXPECT_FALSE(Group("C"));
  EXPECT_TRUE(Group("B"));
  // Another type advances the version and is reported, changing no group.
  OnSdk([&] { client_->OnGroupListChange(ListChange(6, 1, "B", 1), false); });
  EXPECT_EQ(ListVer(), 6);
  EXPECT_TRUE(Group("B"));
  // Deleting a group that is not held warns and is still reported.
  OnSdk([&] { client_->OnGroupListChange(ListChange(7, 1, "nope"), false); });
  Flush();
  EXPECT_TRUE(sink_->Contains("want remote group nope not found in local group"));
  // The four reports are 5 (adds A), 5 from the synchronisation (deletes C), 6 (the other type)
  // and 7 (the group not held). The repeated 5, the gap and the lower 4 are not reported.
  EXPECT_EQ(observer_->Count("OnGroupListChange"), 4u);
  EXPECT_EQ(observer_->Events().front(), "OnGroupListChange v5 a0 A");
}

TEST_F(ConferenceClientGroupsTest, GroupChangeVersionRules) {
  MakeJoinedClient(kGroupAnswer);
  // A change for a group that is not held means the list itself is behind, so the client asks for
  // list data from version 4 instead of for the group.
  OnSdk([&] { client_->OnGroupChange(Change("unknown", 1, 4), false); });
  OnSdk([&] { client_->OnGroupChange(Change("B", 3, 4, {}, {{"k", "v"}}), false); });  // gap from 0
  OnSdk([&] { client_->OnGroupChange(Change("B", 1, 4, {}, {{"k", "1"}}), false); });
  OnSdk([&] { client_->OnGroupChange(Change("B", 1, 4, {}, {{"k", "dup"}}), false); });  // ver <= local
  // Two requests for four events: list data for the unknown group, and group B by id with its held
  // version 0 for the gap. The change that applied and the duplicate send none.
  EXPECT_EQ(log_.Matching({"protector.DoSync"}),
            std::vector<std::string>({"protector.DoSyncData 3 4 '' 10", "protector.DoSyncDataByIds 4 B:0 10"}));
  EXPECT_EQ(Group("B")->ver, 1);
  EXPECT_EQ(Group("B")->properties.at("k"), "1");
  // From a synchronisation a lower version applies and lowers the version.
  OnSdk([&] { client_->OnGroupChange(Change("B", 0, 5, {}, {{"k", ""}, {"absent", ""}}), true); });
  EXPECT_EQ(Group("B")->ver, 0);
  // Removal goes by key, and the key "absent", which the group never had, does not stop "k" from
  // going.
  EXPECT_TRUE(Group("B")->properties.empty());
  Flush();
  // Version 1 and the synchronised version 0 are reported; the unknown group, the gap and the
  // duplicate are not.
  EXPECT_EQ(observer_->Count("OnGroupChange"), 2u);
}

TEST_F(ConferenceClientGroupsTest, MemberUpdatesRemoveByPositionAndKeepDuplicates) {
  MakeJoinedClient(kGroupAnswer);
  OnSdk([&] { client_->OnGroupChange(Change("B", 1, 2, {"u0", "u1", "u2", "u3", "u4"}), false); });
  // The uids are out of list order with an unknown one between. Members sit at positions 3 and 1;
  // erasing 1 first and then 3 would hit u4 and leave u3, so positions must stay valid while
  // members are erased.
  OnSdk([&] { client_->OnGroupChange(Change("B", 2, 3, {"u3", "ghost", "u1"}), false); });
  EXPECT_EQ(Uids("B"), std::vector<std::string>({"u0", "u2", "u4"}));
  // An unknown uid costs a warning only; u1, named after it, is still removed.
  EXPECT_TRUE(sink_->Contains(" ConferenceClientImpl::OnGroupChange participant ghost not found in local group"));
  OnSdk([&] { client_->OnGroupChange(Change("B", 3, 2, {"u0"}), false); });
  // Adding appends without looking for the same uid, so u0 is now listed twice.
  EXPECT_EQ(Uids("B"), std::vector<std::string>({"u0", "u2", "u4", "u0"}));
}

TEST_F(ConferenceClientGroupsTest, ReportedRecordsAreNotChangedByLaterChanges) {
  MakeJoinedClient(kGroupAnswer);
  auto other = std::make_shared<EventObserver>();
  client_->AddObserver(other);
  auto replace = std::make_shared<GroupChangeLog>();
  replace->id = "B";
  // The change's version 1 passes the check against the held 0. The group then takes version 9
  // from the record inside, which is why the next change is numbered 10.
  replace->ver = 1;
  replace->type = 0;
  OnSdk([&] { replace->group_info = client_->ParseGroupInfo(Tree(GroupRecord("B", 9, Member("u1"), ""))); });
  ASSERT_TRUE(replace->group_info);
  OnSdk([&] { client_->OnGroupChange(replace, false); });
  EXPECT_EQ(Group("B")->ver, 9);  // the record's own version
  OnSdk([&] { client_->OnGroupChange(Change("B", 10, 2, {"u2"}), false); });
  Flush();
  // The client's list has grown to two members while the reported record keeps one. Observers may
  // hold on to that record, so the client must not go on editing it in place.
  EXPECT_EQ(replace->group_info->participants.size(), 1u);
  EXPECT_EQ(Uids("B"), std::vector<std::string>({"u1", "u2"}));
  ASSERT_EQ(observer_->group_changes.size(), 2u);
  ASSERT_EQ(other->group_changes.size(), 2u);
  EXPECT_EQ(observer_->group_changes[0], other->group_changes[0]);  // the same record object
  EXPECT_EQ(observer_->group_changes[0], replace);
}

// A wrong type in a required field rejects the whole record: the parser returns null and logs one
// warning. Faults inside the member and property arrays cost only the element concerned.
TEST_F(ConferenceClientGroupsTest, GroupRecordsWithWrongTypesAreRejectedWithWarnings) {
  MakeJoinedClient(kGroupAnswer);
  struct Case {
    const char* name;
    std::string json;
    const char* warning;
  } cases[] = {
      {"id not a string", R"({"id":1,"ver":1,"participants":[],"properties":[],"audio_info":{}})",
       "Invalid ver participants audio_info type"},
      {"ver a string", R"({"id":"g","ver":"1","participants":[],"properties":[],"audio_info":{}})",
       "Invalid ver participants audio_info type"},
      {"participants an object", R"({"id":"g","ver":1,"participants":{},"properties":[],"audio_info":{}})",
       "Invalid ver participants audio_info type"},
      {"no audio_info", R"({"id":"g","ver":1,"participants":[],"properties":[]})",
       "Invalid ver participants audio_info type"},
      {"label missing", R"({"id":"g","ver":1,"participants":[],"properties":[],"audio_info":{"audio":{}}})",
       "Invalid label audio type"},
      {"audio without id",
       R"({"id":"g","ver":1,"participants":[],"properties":[],"audio_info":{"label":"l","audio":{"x":1}}})",
       "Invalid streamid type"},
      {"not an object", R"([1,2])", "Invalid ver participants audio_info type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Several cases expect the same warning text, so the count is taken before each parse and must
    // grow by exactly one.
    const size_t before = sink_->LinesContaining(c.warning).size();
    std::shared_ptr<GroupInfo> group;
    sio::message::ptr tree = Tree(c.json);
    OnSdk([&] { group = client_->ParseGroupInfo(tree); });
    EXPECT_FALSE(group);
    EXPECT_EQ(sink_->LinesContaining(c.warning).size(), before + 1);
  }
  // Members missing a field are left out; a repeated property key keeps the later value;
  // property elements that are not objects are skipped.
  std::shared_ptr<GroupInfo> group;
  // Three member elements, of which one survives: u2 has no pid and 7 is not an object. Among the
  // properties, "junk" is not an object and the last element has no key.
  sio::message::ptr tree = Tree(GroupRecord(
      "g", 3, Member("u1") + R"(,{"uid":"u2","user_data":""},7)",
      R"({"key":"name","value":"a"},{"key":"name","value":"b"},"junk",{"value":"novalue"})"));
  OnSdk([&] { group = client_->ParseGroupInfo(tree); });
  ASSERT_TRUE(group);
  ASSERT_EQ(group->participants.size(), 1u);
  EXPECT_EQ(group->participants[0]->uid, "u1");
  EXPECT_EQ(group->properties.at("name"), "b");
  ASSERT_TRUE(group->audio_info);
  EXPECT_EQ(group->audio_info->label, "mix");
  ASSERT_TRUE(group->audio_info->stream);
  EXPECT_EQ(group->audio_info->stream->Id(), "audio-g");
}

TEST_F(ConferenceClientGroupsTest, GroupEventsFromTheChannelAreParsedAndApplied) {
  MakeJoinedClient(kGroupAnswer);
  // The list event has to come first: it adds N at version 0, which lets the group change with
  // version 1 apply. In the other order N would be unknown and the change would only cause a sync
  // request.
  sio::message::ptr list = Tree(R"({"ver":5,"type":2,"msg_id":"m1","update_opt":{"update_action":0,"id":"N"}})");
  sio::message::ptr change = Tree(
      R"({"ver":1,"type":2,"id":"N","update_opt":{"update_action":4,"properties":[{"key":"a","value":"1"}]}})");
  // Wrong types in every field. Sent last through both entry points, it must leave the list
  // version at 5 and N's property in place.
  sio::message::ptr junk = Tree(R"({"ver":"x","type":[],"update_opt":7})");
  OnSdk([&] {
    client_->OnGroupListChange(list);
    client_->OnGroupChange(change);
    client_->OnGroupChange(junk);
    client_->OnGroupListChange(junk);
  });
  EXPECT_EQ(Group("N")->properties.at("a"), "1");
  EXPECT_EQ(ListVer(), 5);
}

// An answer is judged by its group record, not by its code: code 0 with an unusable record fails,
// and code 3 with a good one succeeds and hands the 3 to the caller.
TEST_F(ConferenceClientGroupsTest, JoinGroupChecksAndAnswer) {
  MakeJoinedClient(kGroupAnswer);
  Outcome invalid;
  client_->JoinGroup("G", "ud", true, false, nullptr, invalid.Failure());
  EXPECT_EQ(log_.Count("channel.JoinGroup G ud 10"), 1u);
  // The record has an id and nothing else, so parsing rejects it.
  Answer(R"({"code":0,"err_msg":"","group":{"id":"G"}})");
  ASSERT_TRUE(WaitFor([&] { return invalid.Total() == 1; }));
  EXPECT_EQ(invalid.message, "Received invalid groupinfo");

  Results results;
  client_->JoinGroup(
      "G", "ud", true, false,
      [&](std::shared_ptr<JoinGroupResult> r) {
        results.Add("ok " + std::to_string(r->code) + " " + r->group->id + " " +
                    std::to_string(r->join_group_audio_success));
      },
      [&](ExceptionPtr e) { results.Add("fail " + e->Message()); });
  Answer(R"({"code":3,"err_msg":"","group_list_ver":5,"join_group_audio_success":true,"group":)" +
         GroupRecord("G", 2, Member("u-me"), "") + "}");
  ASSERT_TRUE(WaitFor([&] { return results.Events().size() == 1; }));
  EXPECT_EQ(results.Events()[0], "ok 3 G 1");
  EXPECT_EQ(ListVer(), 5);  // the answer's list version, not a constant
  // The group was not in the join answer; accepting the request adds it with the record's version
  // 2 and members, without waiting for a list event.
  ASSERT_TRUE(Group("G"));
  EXPECT_EQ(Group("G")->ver, 2);
  EXPECT_EQ(Uids("G"), std::vector<std::string>({"u-me"}));
}

TEST_F(ConferenceClientGroupsTest, RequestsOfflineOrOnAChannelThatCannotCarryThem) {
  // This client has not joined. JoinGroup reports the missing connection with 3001, while the six
  // requests below report 3004 on the same client.
  MakeRichClient(false);
  Outcome offline;
  client_->JoinGroup("G", "", false, false, nullptr, offline.Failure());
  ASSERT_TRUE(WaitFor([&] { return offline.Total() == 1; }));
  EXPECT_EQ(offline.type, 3001);
  EXPECT_EQ(offline.message, "Conference server is not connected.");

  const std::pair<const char*, std::function<void(FailureCallback)>> requests[] = {
      {"LeaveGroup", [&](FailureCallback f) { client_->LeaveGroup("G", 1, true, nullptr, std::move(f)); }},
      {"DismissGroup", [&](FailureCallback f) { client_->DismissGroup("G", 1, nullptr, std::move(f)); }},
      {"ObserveAllGroups", [&](FailureCallback f) { client_->ObserveAllGroups(nullptr, std::move(f)); }},
      {"UnObserveAllGroups", [&](FailureCallback f) { client_->UnObserveAllGroups(nullptr, std::move(f)); }},
      {"SetGroupProperties", [&](FailureCallback f) { client_->SetGroupProperties("G", {}, nullptr, std::move(f)); }},
      {"RemoveGroupProperties",
       [&](FailureCallback f) { client_->RemoveGroupProperties("G", {}, nullptr, std::move(f)); }},
  };
  for (const auto& [name, call] : requests) {
    SCOPED_TRACE(name);
    // Every request gets its own outcome and is waited for inside the loop, so its callback has
    // run before the outcome goes out of scope.
    Outcome outcome;
    call(outcome.Failure());
    ASSERT_TRUE(WaitFor([&] { return outcome.Total() == 1; }));
    EXPECT_EQ(outcome.type, 3004);
  }
  EXPECT_TRUE(log_.Matching({"channel.LeaveGroup", "channel.DismissGroup", "channel.ObserveAllGroups"}).empty());
}

TEST_F(ConferenceClientGroupsTest, LeaveGroupOnlyForMembersOrUnknownGroups) {
  MakeJoinedClient(kGroupAnswer);
  Outcome outcome;
  // B is held and has no members, so the local user is not in it: nothing is sent, and the failure
  // callback is not called either.
  client_->LeaveGroup("B", 1, true, nullptr, outcome.Failure());  // held, without the local user
  Flush();
  EXPECT_EQ(log_.Count("channel.LeaveGroup"), 0u);
  EXPECT_EQ(outcome.Total(), 0);

  Results results;
  auto success = [&](std::shared_ptr<LeaveGroupResult> r) {
    results.Add(std::to_string(r->code) + " " + r->err_msg + " " + std::to_string(r->join_channel_audio_success));
  };
  // For a group it does not hold the client cannot check membership, so the request goes out and
  // the server decides.
  client_->LeaveGroup("unknown", 7, true, success, nullptr);
  EXPECT_EQ(log_.Count("channel.LeaveGroup unknown 7 1"), 1u);
  Answer(R"({"code":0,"err_msg":"x","join_channel_audio_success":true})");
  client_->LeaveGroup("unknown", 7, false, success, nullptr);
  Answer(R"({"code":0,"err_msg":""})");
  ASSERT_TRUE(WaitFor([&] { return results.Events().size() == 2; }));
  // The second request passes false and its answer leaves the audio field out; the result still
  // reads 1. The two spaces in "0  1" surround the empty message.
  EXPECT_EQ(results.Events(), std::vector<std::string>({"0 x 1", "0  1"}));
}

// A well-formed answer counts as success even with code 5; the caller has to look at the code.
// Failure is for answers that cannot be read and for errors from the channel.
TEST_F(ConferenceClientGroupsTest, StatusAnswersOfDismissAndObserve) {
  MakeJoinedClient(kGroupAnswer);
  Results results;
  auto success = [&](std::shared_ptr<GroupRequestResult> r) {
    results.Add("ok " + std::to_string(r->code) + " " + r->err_msg);
  };
  auto failure = [&](ExceptionPtr e) { results.Add("fail " + std::to_string(static_cast<int>(e->Type())) + " " + e->Message()); };
  client_->ObserveAllGroups(success, failure);
  Answer(R"({"code":5,"err_msg":"busy"})");
  client_->UnObserveAllGroups(success, failure);
  // The code is text here instead of a number, so the answer is refused although it says "0".
  Answer(R"({"code":"0","err_msg":"fine"})");
  client_->DismissGroup("B", 2, success, failure);
  // A null tree takes the same path as a malformed answer and yields the same message.
  sio::message::ptr none;
  OnSdk([&] { request_channel_->last_answer(none); });
  client_->DismissGroup("B", 2, success, failure);
  // An error from the channel reaches the caller with its own type and text, not turned into 3001.
  OnSdk([&] { request_channel_->last_failure(MakeException(3012, "server says no")); });
  ASSERT_TRUE(WaitFor([&] { return results.Events().size() == 4; }));
  EXPECT_EQ(results.Events(), std::vector<std::string>({"ok 5 busy", "fail 3001 Received invalid code err_msg",
                                                        "fail 3001 Received invalid code err_msg",
                                                        "fail 3012 server says no"}));
}

TEST_F(ConferenceClientGroupsTest, AnswerAfterDestroyCallsNothing) {
  MakeJoinedClient(kGroupAnswer);
  Outcome outcome;
  client_->DismissGroup("B", 1, [&](std::shared_ptr<GroupRequestResult>) { outcome.Success()(); },
                        outcome.Failure());
  // The callbacks are taken out of the fake before the client is destroyed, so the test can still
  // call them afterwards, as a late answer would.
  AnswerCallback answer;
  FailureCallback failure;
  OnSdk([&] {
    answer = request_channel_->last_answer;
    failure = std::move(request_channel_->last_failure);
  });
  client_->DestroyClient();
  OnSdk([&] {
    answer(Tree(R"({"code":0,"err_msg":""})"));
    failure(MakeException(1, "late"));
  });
  Flush();
  // Checked after the flush, so a callback that was merely queued would be counted too.
  EXPECT_EQ(outcome.Total(), 0);
}

// Unlike dismiss and observe, a code other than 0 is a failure here: 7 gives 3001 with the
// server's text, and "k" keeps "v". Only the accepted answers change the held properties.
TEST_F(ConferenceClientGroupsTest, PropertyAnswersApplyOnlyWhenAccepted) {
  MakeJoinedClient(kGroupAnswer);
  Results results;
  auto success = [&](std::shared_ptr<GroupPropertiesResult> r) { results.Add("ok " + std::to_string(r->code)); };
  auto failure = [&](ExceptionPtr e) { results.Add("fail " + std::to_string(static_cast<int>(e->Type())) + " " + e->Message()); };
  client_->SetGroupProperties("B", {{"k", "v"}, {"n", "1"}}, success, failure);
  EXPECT_EQ(log_.Count("channel.SetGroupProperties B k=v n=1"), 1u);
  Answer(R"({"code":0,"err_msg":""})");
  client_->SetGroupProperties("B", {{"k", "other"}}, success, failure);
  Answer(R"({"code":7,"err_msg":"denied"})");
  client_->RemoveGroupProperties("B", {"n"}, success, failure);
  Answer(R"({"code":0,"err_msg":""})");
  client_->RemoveGroupProperties("B", {"k"}, success, failure);
  // Without err_msg the answer is malformed, so "k" is not removed although the code is 0.
  Answer(R"({"code":0})");
  ASSERT_TRUE(WaitFor([&] { return results.Events().size() == 4; }));
  EXPECT_EQ(results.Events(), std::vector<std::string>({"ok 0", "fail 3001 denied", "ok 0",
                                                        "fail 3001 Received invalid groupinfo"}));
  std::unordered_map<std::string, std::string> expected{{"k", "v"}};
  EXPECT_EQ(Group("B")->properties, expected);
  EXPECT_EQ(Group("B")->ver, 0);  // no version step
  // One report per accepted request, action 4 for setting and 5 for removing, both with the
  // unchanged version 0. The refused and the malformed answer report nothing.
  EXPECT_EQ(observer_->Count("OnGroupChange B v0 t2 a4"), 1u);
  EXPECT_EQ(observer_->Count("OnGroupChange B v0 t2 a5"), 1u);
}

// A full list page is compared with the held groups. The page names A, B and A again; B and C are
// held. So A is added once, B stays and C, which the page lacks, is deleted.
TEST_F(ConferenceClientGroupsTest, FullSyncListPageAddsDeletesAndAsksForGroups) {
  MakeJoinedClient(kGroupAnswer);
  OnSdk([&] { client_->OnGroupChange(Change("B", 1, 4, {}, {{"p", "1"}}), false); });
  // Drops the calls logged so far, so the check below sees only what the page causes.
  log_.Clear();
  recording_protector_->args.on_sync_data(Tree(
      R"({"code":0,"err_msg":"","full_sync":{"ver":6,"total_pages":1,"paging_seq":-1,
          "group_list_data":{"paging_seq":1,"cur_page":0,"group_ids":["A","B","A"]}},
          "change_logs":[{"group_change_logs":[{"ver":99,"type":2,"id":"B"}],"group_list_change_logs":[{"ver":99}]}]})"));
  Flush();
  EXPECT_EQ(ListVer(), 6);
  EXPECT_TRUE(Group("A"));
  EXPECT_FALSE(Group("C"));
  EXPECT_EQ(Group("B")->ver, 1);  // change logs are kept, not applied
  // The groups on the page are asked for with their held versions, 0 for the new A and 1 for B;
  // the repeated A appears once and the deleted C is left out.
  EXPECT_EQ(log_.Matching({"protector.DoSync"}),
            std::vector<std::string>({"protector.DoSyncDataByIds 4 A:0 B:1 10"}));
  // Additions and deletions are reported as ordinary list changes that carry the page's version 6.
  EXPECT_EQ(observer_->Count("OnGroupListChange v6 a0 A"), 1u);
  EXPECT_EQ(observer_->Count("OnGroupListChange v6 a1 C"), 1u);
  std::shared_ptr<SyncDataResult> result;
  OnSdk([&] { result = client_->sync_data_result(); });
  ASSERT_EQ(result->change_logs.size(), 1u);
  EXPECT_EQ(result->change_logs[0]->group_change_logs.size(), 1u);
  // This is the outer paging_seq; the 1 inside group_list_data is a separate value.
  EXPECT_EQ(result->full_sync->paging_seq, -1);

  // Below the list version: nothing added or deleted, the by-ids request still goes out.
  log_.Clear();
  // Version 2 is below the held 6, so the page may not touch the list. Z is still asked for, with
  // version 0 because it is not held.
  recording_protector_->args.on_sync_data(
      Tree(R"({"full_sync":{"ver":2,"group_list_data":{"group_ids":["Z"]}}})"));
  Flush();
  EXPECT_FALSE(Group("Z"));
  EXPECT_EQ(log_.Matching({"protector.DoSync"}), std::vector<std::string>({"protector.DoSyncDataByIds 4 Z:0 10"}));
  OnSdk([&] { EXPECT_EQ(client_->sync_data_result()->code, 0); });  // kept without "code"
}

// The page brings whole groups, and the client turns the differences into changes. B goes from
// {u1}, k=old, gone=x to {u1, u2}, k=new: one property set, one removed and one member added.
TEST_F(ConferenceClientGroupsTest, FullSyncDataPageBringsGroupsUpToDate) {
  MakeJoinedClient(kGroupAnswer);
  OnSdk([&] {
    client_->OnGroupChange(Change("B", 1, 2, {"u1"}), false);
    client_->OnGroupChange(Change("B", 2, 4, {}, {{"k", "old"}, {"gone", "x"}}), false);
    client_->OnGroupChange(Change("C", 1, 2, {"u9"}), false);
  });
  // A new observer joins after the preparation, so its list holds only what the page reports.
  observer_ = std::make_shared<EventObserver>();
  client_->AddObserver(observer_);
  // The code 1 and the error text do not keep the groups from being applied. The last record has
  // only an id; it is rejected alone and B and C are still handled.
  const std::string page = R"({"code":1,"err_msg":"e","not_found_ids":["Q"],"full_sync":{"group_data":{"group_infos":[)" +
                           GroupRecord("B", 5, Member("u1") + "," + Member("u2"), R"({"key":"k","value":"new"})") +
                           "," + GroupRecord("C", 3, Member("u9"), "") + "," + R"({"id":"bad"})" + "]}}}";
  recording_protector_->args.on_sync_data_by_ids(Tree(page));
  Flush();
  // The reports come in this order: properties set, properties removed, members added, each with
  // the page's version 5. No member left, so there is no action 3, and C, whose content matches,
  // is not reported.
  EXPECT_EQ(observer_->Events(), std::vector<std::string>({"OnGroupChange B v5 t2 a4", "OnGroupChange B v5 t2 a5",
                                                           "OnGroupChange B v5 t2 a2"}));
  EXPECT_EQ(Group("B")->ver, 5);
  std::unordered_map<std::string, std::string> expected{{"k", "new"}};
  EXPECT_EQ(Group("B")->properties, expected);
  EXPECT_EQ(Uids("B"), std::vector<std::string>({"u1", "u2"}));
  // A group whose members and properties match still takes the page's version.
  EXPECT_EQ(Group("C")->ver, 3);
  OnSdk([&] {
    EXPECT_EQ(client_->sync_data_by_ids_result()->not_found_ids, std::vector<std::string>({"Q"}));
    EXPECT_EQ(client_->sync_data_by_ids_result()->code, 1);
  });
  // A second sync with the same versions asks for nothing.
  log_.Clear();
  // The versions equal those the page has just set. Had C kept its old version 1, this check would
  // ask for it again.
  OnSdk([&] { client_->CheckGroupVersions(4, {{"B", 5}, {"C", 3}}); });
  EXPECT_TRUE(log_.Matching({"protector.DoSync"}).empty());
}

}  // namespace
}  // namespace zuv::conference
