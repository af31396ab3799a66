// EngineAudioGroup over a scripted host and conference client: the records,
// the requests and their answers as the application and the operational
// events see them, the channel-audio switch and the mixing of the local
// audio. Application callbacks go through a real EventDispatcher; the host
// reports its own steps (hall members, mixed-audio wishes) through the same
// dispatcher, so the journal holds them in the order they happened.
#include "src/publish/engine_audio_group.h"

#include <json/json.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/conference/client/conference_group_records.h"
#include "sdk/conference/protector/observer_proxy.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_test_util.h"
#include "src/publish/publish_test_fakes.h"
#include "testing/common/strict_json.h"

namespace vela::rtc {
namespace {

using test::Journal;
using test::RecordingEventListener;

// Requests the component sent, with their answer functions.
class ScriptedGroupClient : public EngineConferenceClient {
 public:
  // A request fills `what`, `failed` and the one success function of its kind; the others stay
  // empty, so a test has to answer with the function that matches the request.
  struct Request {
    std::string what;  // "join G data 0 1", "leave G 0 0", "dismiss G 0", "props G name=N", "control S L op"
    JoinGroupSuccess join_ok;
    LeaveGroupSuccess leave_ok;
    GroupRequestSuccess dismiss_ok;
    GroupPropertiesSuccess props_ok;
    Success control_ok;
    ExceptionFailure failed;
    zuv::conference::SignalingRequestOptions options;
  };

  // These four complete the interface and record nothing, so a call to one of them would not show
  // up in Sent().
  void SendParticipantProperties(const std::string&, Success, Failure) override {}
  int SetRemoteAudioSourceMutedByUid(const std::string&, bool) override { return 0; }
  int SetRemoteAudioSourceVolumeGainByUid(const std::string&, float) override { return 0; }
  int SendMediaExtensionMsg(const uint8_t*, uint32_t, int) override { return 0; }

  void JoinGroup(const std::string& group_id, const std::string& user_data, bool auto_join, bool auto_leave,
                 JoinGroupSuccess ok, ExceptionFailure failed) override {
    Request r;
    // The flags print as 0 or 1: "join G my data 0 1" means auto_join false and auto_leave true.
    r.what = "join " + group_id + " " + user_data + " " + std::to_string(auto_join) + " " + std::to_string(auto_leave);
    r.join_ok = std::move(ok);
    r.failed = std::move(failed);
    Add(std::move(r));
  }
  void LeaveGroup(const std::string& group_id, int32_t reason, bool auto_join, LeaveGroupSuccess ok,
                  ExceptionFailure failed) override {
    Request r;
    r.what = "leave " + group_id + " " + std::to_string(reason) + " " + std::to_string(auto_join);
    r.leave_ok = std::move(ok);
    r.failed = std::move(failed);
    Add(std::move(r));
  }
  void DismissGroup(const std::string& group_id, int32_t reason, GroupRequestSuccess ok,
                    ExceptionFailure failed) override {
    Request r;
    r.what = "dismiss " + group_id + " " + std::to_string(reason);
    r.dismiss_ok = std::move(ok);
    r.failed = std::move(failed);
    Add(std::move(r));
  }
  void SetGroupProperties(const std::string& group_id, const std::unordered_map<std::string, std::string>& properties,
                          GroupPropertiesSuccess ok, ExceptionFailure failed) override {
    Request r;
    r.what = "props " + group_id;
    // An unordered map has no fixed iteration order, so this text is predictable only with a
    // single property, as in the rename test.
    for (const auto& [k, v] : properties) r.what += " " + k + "=" + v;
    r.props_ok = std::move(ok);
    r.failed = std::move(failed);
    Add(std::move(r));
  }
  void SendStreamControl(const std::string& stream_id, const std::string& data, const std::string& operation,
                         Success ok, ExceptionFailure failed,
                         const zuv::conference::SignalingRequestOptions& options) override {
    Request r;
    r.what = "control " + stream_id + " " + data + " " + operation;
    r.control_ok = std::move(ok);
    r.failed = std::move(failed);
    // Stream control is the one request here that carries options; they are kept so that a test
    // can check the resend schedule.
    r.options = options;
    Add(std::move(r));
  }

  // Returns copies made under the lock, since the threaded test reads the list while requests may
  // be added.
  std::vector<std::string> Sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.what);
    return out;
  }
  // The `i`th request (answers are taken from the copy).
  Request At(size_t i) const {
    // The lock ends with this function, before the caller runs an answer. That matters because an
    // answer may send a request of its own, as a join does when it takes the local audio out of
    // the hall, and Add would then wait for the same mutex. An index past the end gives an empty
    // Request.
    std::lock_guard<std::mutex> lock(mutex_);
    return i < requests_.size() ? requests_[i] : Request();
  }

 private:
  void Add(Request r) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(r));
  }
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

// Stands in for the engine. Tests change its public fields directly to script what the component
// sees; `mutex` covers only `events`, so the other plain fields are to be changed while no other
// thread is using the host.
class ScriptedGroupHost : public EngineAudioGroupHost {
 public:
  bool Alive() override { return alive; }
  std::shared_ptr<EngineConferenceClient> ConferenceClient() override { return client; }
  std::shared_ptr<EventDispatcher> Dispatcher() override { return dispatcher; }
  void SendStatsEvent(const std::string& line) override {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(line);
  }
  void NotifyHallMemberList() override {
    // Uses the `hall` field as the member list, so with the default value this step appears in the
    // journal as "OnAudioGroupHallMembers(h1/,1)".
    if (dispatcher) dispatcher->OnAudioGroupMemberChange(RTC_FROM_HERE, true, "", {}, hall);
  }
  std::string SubscribedAudioGroup() override { return subscribed_group; }
  // Turns the wish into a journal entry by packing direction and source into the first text
  // argument: false with "@@channel_audio@@" gives "unsub:@@channel_audio@@". No subscription is
  // made, and the result is always 0.
  int SubscribeAllRemoteAudioStreamsInternal(bool sub, const std::string& source) override {
    // As the engine's subscription would: through the dispatcher.
    if (dispatcher)
      dispatcher->OnAudioSubscribeStateChanged(RTC_FROM_HERE, (sub ? "sub:" : "unsub:") + source,
                                               RtcEngineSubscribeStateIdle, RtcEngineSubscribeStateIdle, 0, "");
    return 0;
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }

  std::atomic<bool> alive{true};
  std::shared_ptr<ScriptedGroupClient> client = std::make_shared<ScriptedGroupClient>();
  std::shared_ptr<EventDispatcher> dispatcher;
  std::vector<std::string> hall = {"h1"};
  std::string subscribed_group;
  std::mutex mutex;
  std::vector<std::string> events;
};

// Builds a server answer to a join. The group and its audio info are present whatever the code is,
// so a refused join can still list members; an answer without a group is tested through the
// failure function instead.
std::shared_ptr<zuv::conference::JoinGroupResult> JoinAnswer(
    int32_t code, const std::string& message, const std::string& group,
    const std::vector<std::pair<std::string, std::string>>& members, const std::string& label,
    const std::string& stream_id) {
  auto answer = std::make_shared<zuv::conference::JoinGroupResult>();
  answer->code = code;
  answer->err_msg = message;
  answer->group = std::make_shared<zuv::conference::GroupInfo>();
  answer->group->id = group;
  for (const auto& [uid, data] : members) {
    auto p = std::make_shared<zuv::conference::GroupParticipant>();
    p->uid = uid;
    // The pid differs from the uid, so a journal entry or record that used the wrong one would not
    // match the expected text.
    p->pid = "p-" + uid;
    p->user_data = data;
    answer->group->participants.push_back(p);
  }
  answer->group->audio_info = std::make_shared<zuv::conference::GroupAudioInfo>();
  answer->group->audio_info->label = label;
  // An empty stream id leaves the stream unset, which is not the same as a stream with an empty
  // id.
  if (!stream_id.empty()) answer->group->audio_info->stream = PublishTestStream::Mixed(stream_id, "mcu");
  return answer;
}

// Takes the type as a plain number so that tests can compare it directly with the code reported to
// the application, for example 3001.
std::unique_ptr<zuv::base::Exception> Error(int type, const std::string& message) {
  return std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(type), message);
}

// The event parsed with jsoncpp; the member names in their textual order
// (jsoncpp itself sorts them).
struct ParsedEvent {
  // `value` and `order` mean something only when `ok` is true.
  bool ok = false;
  Json::Value value;
  std::vector<std::string> order;
};

// Reads a line with the strict parser and then recovers the textual order of its members, which
// the event tests compare as well as the values.
ParsedEvent Parse(const std::string& line) {
  ParsedEvent parsed;
  parsed.ok = vela::testing::ParseStrictJsonObject(line, &parsed.value);
  if (!parsed.ok) return parsed;
  // Keys in the order they appear: each one is found after the previous.
  std::vector<std::pair<size_t, std::string>> at;
  for (const auto& name : parsed.value.getMemberNames()) {
    std::string quoted;
    CompactJsonLine::AppendQuoted(quoted, name);
    // The search starts at the beginning of the line for each name. Text inside a value cannot
    // match, because quotes there are escaped: a value holding "attr_extra": is written with a
    // backslash before each quote, so the quoted name followed by a colon never occurs in it.
    at.emplace_back(line.find(quoted + ":"), name);
  }
  // Pairs sort by position first, which turns the alphabetical list from jsoncpp back into the
  // order of the line.
  std::sort(at.begin(), at.end());
  for (const auto& [pos, name] : at) parsed.order.push_back(name);
  return parsed;
}

// The event named `name` among `lines`, parsed; ok false when absent.
ParsedEvent Find(const std::vector<std::string>& lines, const std::string& name) {
  // Returns the first match, so when an event occurs several times the later ones have to be read
  // from the list itself. Lines that do not parse are passed over.
  for (const auto& line : lines) {
    ParsedEvent e = Parse(line);
    if (e.ok && e.value["event"].asString() == name) return e;
  }
  return ParsedEvent();
}

std::vector<std::string> Names(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    ParsedEvent e = Parse(line);
    // A line that does not parse stays in the result under a marker, so a comparison of names
    // fails and shows the offending text instead of silently being one entry short.
    out.push_back(e.ok ? e.value["event"].asString() : "unparsable:" + line);
  }
  return out;
}

class EngineAudioGroupTest : public ::testing::Test {
 protected:
  // The dispatcher is put into the host before the component is created, and the clock is read
  // from now_, so a test sets dates and costs by assigning to it.
  void SetUp() override {
    host_->dispatcher = std::make_shared<EventDispatcher>();
    host_->dispatcher->SetEventListener(&listener_);
    EngineAudioGroup::Options options;
    options.now_ms = [this] { return now_.load(); };
    group_ = EngineAudioGroup::Create(host_, options);
  }
  // Stops the dispatcher while the listener and the journal, which it was given by pointer, still
  // exist.
  void TearDown() override { host_->dispatcher->Stop(); }

  // Waits until the journal holds `n` entries; returns them.
  std::vector<std::string> Journaled(size_t n) {
    // Answers reach the journal through the dispatcher, so entries have to be waited for. After
    // the first `n`, the loop gives the queue up to 100 times 2 ms to drain, so that an unexpected
    // extra entry is in the returned list and fails the caller's comparison.
    EXPECT_TRUE(journal_.WaitForCount(n)) << ::testing::PrintToString(journal_.entries());
    // Nothing further is on its way.
    for (int i = 0; i < 100 && host_->dispatcher->PendingCount() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return journal_.entries();
  }
  // A member of group `g` with label `label` and mixed stream `stream`, as a
  // join answer leaves it.
  void Joined(const std::string& g, const std::string& label, const std::string& stream,
              std::vector<std::pair<std::string, std::string>> members = {{"me", ""}}) {
    // The next request will have this index, so it has to be read before JoinGroup adds to the
    // list.
    const size_t before = host_->client->Sent().size();
    // The two entries waited for below are counted from here. The count of two holds while the
    // host follows no mix; with the hall subscribed, a join also journals an unsubscription.
    const size_t journaled = journal_.entries().size();
    ASSERT_EQ(group_->JoinGroup(g, ""), 0);
    host_->client->At(before).join_ok(JoinAnswer(0, "", g, members, label, stream));
    // The join result and the hall report have arrived.
    ASSERT_TRUE(journal_.WaitForCount(journaled + 2));
  }

  // Atomic because the component's clock function may read it on a thread other than the test's.
  std::atomic<int64_t> now_{1000};
  Journal journal_;
  // Declared after journal_, whose address it takes, so it is built later and destroyed earlier.
  RecordingEventListener listener_{&journal_};
  std::shared_ptr<ScriptedGroupHost> host_ = std::make_shared<ScriptedGroupHost>();
  std::shared_ptr<EngineAudioGroup> group_;
};

// ---- Records -------------------------------------------------------------------

TEST_F(EngineAudioGroupTest, MemberAndListChangesFollowTheTables) {
  // Steps are written as text to keep the table readable. For the list steps `changed` is not
  // looked at, so its value there has no meaning.
  struct Step {
    const char* what;  // "+list G", "-list G", "+member G u,v", "-member G u"
    bool changed;      // result of a member change
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::map<std::string, std::vector<std::string>> groups;  // members after the steps
  };
  // The expectations cover duplicates and order as well as presence: adding "a,b" and then "b,c"
  // has to give a, b, c, with b kept once and in its first place. An emptied group keeps its
  // record, whereas removing it from the list drops the record together with its members.
  const Case cases[] = {
      {"join without record keeps one of each", {{"+member G u,u", true}}, {{"G", {"u"}}}},
      {"join appends newcomers only", {{"+member G a,b", true}, {"+member G b,c", true}, {"+member G a", false}},
       {{"G", {"a", "b", "c"}}}},
      {"leave of a non-member changes nothing", {{"+member G a", true}, {"-member G x", false}}, {{"G", {"a"}}}},
      {"leave keeps an emptied record", {{"+member G a", true}, {"-member G a", true}}, {{"G", {}}}},
      {"leave without record", {{"-member G a", false}}, {}},
      {"empty list", {{"+member G ", false}}, {}},
      {"list add twice gives one record", {{"+list G", false}, {"+list G", false}}, {{"G", {}}}},
      {"list remove of an absent group", {{"-list G", false}}, {}},
      {"list remove erases members too", {{"+member G a", true}, {"+list H", false}, {"-list G", false}},
       {{"H", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new component for each case, so that records of one case cannot leak into the next.
    auto group = EngineAudioGroup::Create(host_);
    for (const auto& step : c.steps) {
      std::string what = step.what;
      const bool plus = what[0] == '+';
      // Looks for "list" anywhere in the step, so a group id or user name in the table must not
      // contain that word.
      const bool list = what.find("list") != std::string::npos;
      const std::string rest = what.substr(what.find(' ') + 1);
      // For a list step there is no second space, so find gives npos and the whole rest is the id.
      const std::string id = rest.substr(0, rest.find(' '));
      if (list) {
        group->ApplyGroupListChange(plus, id);
        continue;
      }
      std::vector<std::string> users;
      std::string names = rest.substr(rest.find(' ') + 1);
      // Splits the names at commas: "a,b" gives a, then b. For "+member G " the text is empty and
      // the loop does not run, which is how the table passes an empty list.
      for (size_t from = 0; from < names.size();) {
        size_t comma = names.find(',', from);
        if (comma == std::string::npos) comma = names.size();
        users.push_back(names.substr(from, comma - from));
        from = comma + 1;
      }
      EXPECT_EQ(group->ApplyMemberChange(plus, id, users), step.changed) << step.what;
    }
    // Keyed by group id, so the order of the records is not compared, but the order of members
    // within each group is.
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& r : group->Groups()) {
      got[r.group_id] = r.members;
      EXPECT_TRUE(r.audio_stream_id.empty() && r.label.empty()) << "changes never fill the mix of " << r.group_id;
    }
    EXPECT_EQ(got, c.groups);
  }
}

// Exercises the lookups over two groups and the hall, then checks which of the state a reset
// clears.
TEST_F(EngineAudioGroupTest, QueriesHallFilterAndReset) {
  group_->SetLocalUserId("me");
  group_->SetLocalStreamId("local-1");
  group_->SetHallStream("hall-label", "room-common");
  group_->ApplyMemberChange(true, "G", {"g1", "me"});
  group_->ApplyMemberChange(true, "H", {"h1"});

  std::vector<std::string> users = {"r1", "g1", "r2", "me", "h1", "r3"};
  group_->RemoveGroupMembers(users);
  // The three remaining users keep their relative order, and the local user is filtered out like
  // any other member of a group.
  EXPECT_EQ(users, (std::vector<std::string>{"r1", "r2", "r3"}));
  EXPECT_TRUE(group_->IsGroupMember("g1", "G"));
  EXPECT_FALSE(group_->IsGroupMember("g1", "H"));
  EXPECT_FALSE(group_->IsGroupMember("g1", "nope"));
  EXPECT_TRUE(group_->IsUserInAnyGroup("h1"));
  EXPECT_FALSE(group_->IsUserInAnyGroup("r1"));
  EXPECT_EQ(group_->GroupOfStream("room-common"), "@Hall@");
  // G and H exist only through member changes and so have empty stream ids; an empty lookup must
  // not match either of them.
  EXPECT_EQ(group_->GroupOfStream(""), "");
  EXPECT_EQ(group_->GroupOfStream("@@channel_audio@@"), "");

  group_->Reset();
  EXPECT_TRUE(group_->Groups().empty());
  EXPECT_EQ(group_->LocalStreamId(), "");
  EXPECT_EQ(group_->HallLabel(), "");
  EXPECT_EQ(group_->HallStreamId(), "");
  // The one value that survives Reset; the hall, the local stream and the records are gone at this
  // point.
  EXPECT_EQ(group_->LocalUserId(), "me") << "the user id stays until the next join";
  EXPECT_EQ(group_->GroupOfStream("room-common"), "");
}

// ---- Requests refused ---------------------------------------------------------------

TEST_F(EngineAudioGroupTest, RequestsRefusedWithoutSendingAnything) {
  struct Case {
    const char* name;
    std::string group;
    bool client;
    bool alive;
  };
  const Case cases[] = {
      {"the hall", "@Hall@", true, true},
      {"empty id", "", true, true},
      {"no conference client", "G", false, true},
      {"engine gone", "G", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Keeps the scripted client alive while the host's pointer is null, and lets it be put back,
    // so that its request list can still be checked at the end.
    auto client = host_->client;
    if (!c.client) host_->client = nullptr;
    host_->alive = c.alive;
    EXPECT_EQ(group_->JoinGroup(c.group, "d"), -1);
    EXPECT_EQ(group_->LeaveGroup(c.group), -1);
    EXPECT_EQ(group_->DismissGroup(c.group), -1);
    // These three calls are expected to fail only for a missing client or a gone engine. The hall
    // and empty-id rows say nothing about them.
    if (!c.client || !c.alive) {
      EXPECT_EQ(group_->SetGroupName(c.group, "n"), -1);
      EXPECT_EQ(group_->SwitchAudioSubscription("s"), -1);
      EXPECT_EQ(group_->MixAudioInto(true, "s", "l"), -1);
    }
    host_->client = client;
    host_->alive = true;
  }
  EXPECT_TRUE(host_->client->Sent().empty());
  // A refusal is silent: besides sending nothing, it writes no event line and queues no
  // application callback, so the caller learns of it only from the return value.
  EXPECT_TRUE(host_->Events().empty());
  EXPECT_EQ(host_->dispatcher->PendingCount(), 0u);
  EXPECT_TRUE(journal_.entries().empty());
}

// ---- Join ------------------------------------------------------------------------

TEST_F(EngineAudioGroupTest, JoinAnswerReportsMembersBeforeTheHallAndLeavesTheHallAudio) {
  group_->SetLocalUserId("me");
  group_->SetLocalStreamId("local-1");
  group_->SetHallStream("hall-label", "room-common");
  // Following the hall at the time of the join is what makes the third journal entry below, the
  // unsubscription, appear.
  host_->subscribed_group = "@Hall@";
  ASSERT_EQ(group_->JoinGroup("G", "my data"), 0);
  EXPECT_EQ(host_->client->Sent(), std::vector<std::string>{"join G my data 0 1"});

  // The request was dated 1000, so an answer at 1250 has to give attr_cost 250.
  now_ = 1250;
  host_->client->At(0).join_ok(JoinAnswer(0, "fine", "G", {{"A", "da"}, {"B", "db"}}, "label-G", "mix-G"));
  const auto entries = Journaled(3);
  ASSERT_GE(entries.size(), 3u);
  // The entry reads code, message, group, members as uid/data separated by bars, and their number.
  EXPECT_EQ(entries[0], "OnAudioGroupJoinResult(0,fine,G,A/da|B/db,2)");
  EXPECT_EQ(entries[1], "OnAudioGroupHallMembers(h1/,1)");
  EXPECT_EQ(entries[2], "OnAudioSubscribeStateChanged(unsub:@@channel_audio@@,0,0,0,)");
  EXPECT_TRUE(group_->IsGroupMember("A", "G"));
  EXPECT_EQ(group_->GroupOfStream("mix-G"), "G");
  const auto groups = group_->Groups();
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].label, "label-G");
  EXPECT_EQ(groups[0].audio_stream_id, "mix-G");

  // The local user is not listed in G, so its audio leaves the hall's mix.
  ASSERT_EQ(host_->client->Sent().size(), 2u);
  EXPECT_EQ(host_->client->Sent()[1], "control local-1 hall-label unmix");

  // The mix request falls between the two join lines because the join answer starts it before
  // writing its own result event. No mix result line follows, since this test leaves that request
  // unanswered.
  EXPECT_EQ(Names(host_->Events()),
            (std::vector<std::string>{"join_group", "mix_audio_group", "join_group_result"}));
  const ParsedEvent request = Find(host_->Events(), "join_group");
  ASSERT_TRUE(request.ok);
  EXPECT_EQ(request.order,
            (std::vector<std::string>{"logCatgory", "module", "event", "attr_group", "attr_usrdata", "date"}));
  EXPECT_EQ(request.value["attr_usrdata"].asString(), "my data");
  EXPECT_EQ(request.value["date"].asInt64(), 1000);
  const ParsedEvent result = Find(host_->Events(), "join_group_result");
  ASSERT_TRUE(result.ok);
  EXPECT_EQ(result.order, (std::vector<std::string>{"logCatgory", "module", "event", "attr_group", "attr_cost",
                                                    "date", "attr_code", "attr_reason"}));
  // The key is spelled logCatgory in the events, and the test requires exactly that; changing the
  // spelling in the writer would fail here and in the order checks.
  EXPECT_EQ(result.value["logCatgory"].asString(), "room_stats");
  EXPECT_EQ(result.value["module"].asString(), "conference");
  EXPECT_EQ(result.value["attr_cost"].asInt64(), 250);
  EXPECT_EQ(result.value["date"].asInt64(), 1250);
  EXPECT_EQ(result.value["attr_code"].asInt(), 0);
  EXPECT_EQ(result.value["attr_reason"].asString(), "fine");
}

// A join the server answers with a nonzero code is reported with 20000 added, and the member stays
// in the hall: no hall report, no unsubscription and no change to the hall's mix.
TEST_F(EngineAudioGroupTest, JoinAnswerWithAServerCodeKeepsTheHall) {
  struct Case {
    int32_t code;
    int reported;
  };
  // The sum is clamped instead of overflowing. The largest value less 19999 is the first that
  // would pass the limit, by one, so it already gives the maximum; the smallest value has room for
  // the offset and is merely shifted.
  const Case cases[] = {
      {5, 20005},
      {-7, 19993},
      {std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()},
      {std::numeric_limits<int32_t>::max() - 19999, std::numeric_limits<int32_t>::max()},
      {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 20000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(EngineAudioGroup::ApplicationCode(c.code), c.reported);
  }
  group_->SetLocalUserId("me");
  group_->SetLocalStreamId("local-1");
  group_->SetHallStream("hall-label", "room-common");
  host_->subscribed_group = "@Hall@";
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(group_->JoinGroup("G", ""), 0);
    // Index `i` is the join just sent only because these answers send nothing themselves. A stray
    // unmix request would shift the later indices.
    host_->client->At(i).join_ok(JoinAnswer(cases[i].code, "busy", "G", {{"A", ""}}, "l", "m"));
  }
  const auto entries = Journaled(std::size(cases));
  ASSERT_EQ(entries.size(), std::size(cases)) << "no hall report, no unsubscribe";
  // The members in the answer are still passed on with the error, here A with empty data.
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(entries[i], "OnAudioGroupJoinResult(" + std::to_string(cases[i].reported) + ",busy,G,A/,1)");
  std::vector<int64_t> codes;
  for (const auto& line : host_->Events()) {
    ParsedEvent e = Parse(line);
    ASSERT_TRUE(e.ok) << line;
    if (e.value["event"].asString() == "join_group_result") codes.push_back(e.value["attr_code"].asInt64());
    EXPECT_NE(e.value["event"].asString(), "mix_audio_group") << "the hall's mix is left alone";
  }
  ASSERT_EQ(codes.size(), std::size(cases));
  // The offset is for the application only: code 5 is reported there as 20005 but stands as 5 in
  // the event line.
  for (size_t i = 0; i < codes.size(); ++i) EXPECT_EQ(codes[i], cases[i].code) << "events carry the server's code";
  for (const auto& sent : host_->client->Sent()) EXPECT_EQ(sent.rfind("join ", 0), 0u) << sent;
}

// Covers the failure function, as opposed to an answer with a bad code: the exception type is
// passed on without the offset, and a null exception becomes -1 with an empty message. The
// application gets a null member list with count 0.
TEST_F(EngineAudioGroupTest, JoinFailureReportsTheCodeWithoutMembers) {
  struct Case {
    const char* name;
    bool exception;
    int type;
    const char* message;
    const char* entry;
  };
  const Case cases[] = {
      {"no exception", false, 0, "", "OnAudioGroupJoinResult(-1,,G,null,0)"},
      {"answer without group", true, 3001, "Received invalid groupinfo",
       "OnAudioGroupJoinResult(3001,Received invalid groupinfo,G,null,0)"},
  };
  // Each join is answered before the next is sent, and a failure sends nothing, so request `i`
  // belongs to case `i`.
  for (size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_EQ(group_->JoinGroup("G", ""), 0);
    host_->client->At(i).failed(cases[i].exception ? Error(cases[i].type, cases[i].message) : nullptr);
  }
  const auto entries = Journaled(std::size(cases));
  ASSERT_EQ(entries.size(), std::size(cases));
  std::vector<ParsedEvent> failed;
  for (const auto& line : host_->Events()) {
    ParsedEvent e = Parse(line);
    if (e.ok && e.value["event"].asString() == "join_group_failed") failed.push_back(e);
  }
  ASSERT_EQ(failed.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(entries[i], cases[i].entry);
    EXPECT_EQ(failed[i].value["attr_code"].asInt(), cases[i].exception ? cases[i].type : -1);
    EXPECT_EQ(failed[i].value["attr_reason"].asString(), cases[i].message);
    EXPECT_EQ(failed[i].order, (std::vector<std::string>{"logCatgory", "module", "event", "attr_group", "attr_cost",
                                                         "date", "attr_code", "attr_reason"}));
  }
  // Neither the request nor its failure may leave a record for the group.
  EXPECT_TRUE(group_->Groups().empty());
}

// ---- Leave, dismiss, rename --------------------------------------------------------

TEST_F(EngineAudioGroupTest, LeaveWhileFollowingTheGroupUnsubscribesFirst) {
  // The first leave is requested while G is followed and the second while nothing is. Both answers
  // come after the change, so the unsubscription on the first shows that the choice is fixed when
  // the leave is requested, not when it is answered.
  host_->subscribed_group = "G";
  ASSERT_EQ(group_->LeaveGroup("G"), 0);
  host_->subscribed_group = "";
  ASSERT_EQ(group_->LeaveGroup("G"), 0);
  EXPECT_EQ(host_->client->Sent(), (std::vector<std::string>{"leave G 0 0", "leave G 0 0"}));

  auto ok = std::make_shared<zuv::conference::LeaveGroupResult>();
  ok->code = 0;
  host_->client->At(0).leave_ok(ok);
  EXPECT_EQ(Journaled(3),
            (std::vector<std::string>{"OnAudioSubscribeStateChanged(unsub:,0,0,0,)",
                                      "OnAudioGroupLeaveResult(0,,G)", "OnAudioGroupHallMembers(h1/,1)"}));
  // The unsubscription goes out with an empty source, so the event has an empty group and stream
  // id along with attr_subscribe "false".
  const ParsedEvent sw = Find(host_->Events(), "switch_audio");
  ASSERT_TRUE(sw.ok);
  EXPECT_EQ(sw.order,
            (std::vector<std::string>{"logCatgory", "module", "event", "attr_subscribe", "attr_group",
                                      "attr_streamid", "date"}));
  EXPECT_EQ(sw.value["attr_subscribe"].asString(), "false");
  EXPECT_EQ(sw.value["attr_group"].asString(), "");
  EXPECT_EQ(sw.value["attr_streamid"].asString(), "");

  // Not following: a server code is offset, no subscription change.
  journal_.Clear();
  auto busy = std::make_shared<zuv::conference::LeaveGroupResult>();
  // Reported to the application as 20007 while the event keeps 7. Unlike a join with a server
  // code, this leave still brings a hall report.
  busy->code = 7;
  busy->err_msg = "later";
  host_->client->At(1).leave_ok(busy);
  EXPECT_EQ(Journaled(2),
            (std::vector<std::string>{"OnAudioGroupLeaveResult(20007,later,G)", "OnAudioGroupHallMembers(h1/,1)"}));
  EXPECT_EQ(Names(host_->Events()), (std::vector<std::string>{"leave_group", "leave_group", "switch_audio",
                                                              "leave_group_result", "leave_group_result"}));
  EXPECT_EQ(Parse(host_->Events().back()).value["attr_code"].asInt(), 7);
}

// Contrasts the requests whose codes go through as they are with the offset used for join and
// leave answers. All six requests are sent first, so indices 0 to 5 follow the order of the calls
// above the Sent() check.
TEST_F(EngineAudioGroupTest, FailuresAndDismissPassCodesUnchanged) {
  host_->subscribed_group = "G";
  ASSERT_EQ(group_->LeaveGroup("G"), 0);
  ASSERT_EQ(group_->DismissGroup("G"), 0);
  ASSERT_EQ(group_->DismissGroup("H"), 0);
  ASSERT_EQ(group_->DismissGroup("K"), 0);
  ASSERT_EQ(group_->SetGroupName("G", "new \"name\""), 0);
  ASSERT_EQ(group_->SetGroupName("G", "other"), 0);
  EXPECT_EQ(host_->client->Sent(),
            (std::vector<std::string>{"leave G 0 0", "dismiss G 0", "dismiss H 0", "dismiss K 0",
                                      "props G name=new \"name\"", "props G name=other"}));

  // G was followed when this leave was requested, yet its failure brings neither an unsubscription
  // nor a hall report.
  host_->client->At(0).failed(Error(3002, "timeout"));
  auto dismissed = std::make_shared<zuv::conference::GroupRequestResult>();
  // A dismiss answer is not offset: 5 is reported as 5, where a leave answer with the same code
  // would give 20005.
  dismissed->code = 5;
  dismissed->err_msg = "odd";
  host_->client->At(1).dismiss_ok(dismissed);
  // H and K both end with code -1 but take different paths. The failure for H writes
  // dismiss_group_failed and no hall report; the null answer for K counts as an answer, so it
  // writes dismiss_group_result and the hall is reported.
  host_->client->At(2).failed(nullptr);
  host_->client->At(3).dismiss_ok(nullptr);
  auto renamed = std::make_shared<zuv::conference::GroupPropertiesResult>();
  renamed->code = 4;
  host_->client->At(4).props_ok(renamed);
  host_->client->At(5).failed(Error(3001, "no"));
  EXPECT_EQ(Journaled(8), (std::vector<std::string>{
                              "OnAudioGroupLeaveResult(3002,timeout,G)",
                              "OnAudioGroupDismissResult(5,odd,G)",
                              "OnAudioGroupHallMembers(h1/,1)",
                              "OnAudioGroupDismissResult(-1,,H)",
                              "OnAudioGroupDismissResult(-1,,K)",
                              "OnAudioGroupHallMembers(h1/,1)",
                              "OnSetGroupNameResult(4,,G,new \"name\")",
                              "OnSetGroupNameResult(3001,no,G,other)",
                          }));
  EXPECT_EQ(Names(host_->Events()),
            (std::vector<std::string>{"leave_group", "dismiss_group", "dismiss_group", "dismiss_group",
                                      "leave_group_failed", "dismiss_group_result", "dismiss_group_failed",
                                      "dismiss_group_result"}))
      << "renames write no events; a failed leave changes no subscription";
}

// ---- Channel audio -----------------------------------------------------------------

TEST_F(EngineAudioGroupTest, SwitchSubscriptionTargets) {
  struct Case {
    const char* name;
    std::string group;
    bool result;
    const char* entry;  // the wish the host received, or null
    const char* subscribe;
    const char* event_group;
  };
  // The row for M has a subtle result: the local user is a member but the group has no mixed
  // stream yet, so the switch succeeds by unsubscribing, with an empty source and group. Rows with
  // a null entry must leave the host untouched.
  const Case cases[] = {
      {"hall while in a group", "@Hall@", false, nullptr, "", ""},
      {"group with its mix", "G", true, "sub:mix-G", "true", "G"},
      {"group known from changes only", "M", true, "unsub:", "false", ""},
      {"group without the local user", "N", false, nullptr, "", ""},
      {"empty", "", false, nullptr, "", ""},
  };
  group_->SetLocalUserId("me");
  group_->SetHallStream("hall-label", "room-common");
  // A join answer is what supplies the mixed stream of G; the member changes for M and N below add
  // records without one.
  Joined("G", "label-G", "mix-G", {{"me", ""}, {"x", ""}});
  group_->ApplyMemberChange(true, "M", {"me"});
  group_->ApplyMemberChange(true, "N", {"x"});
  journal_.Clear();
  // Events are not cleared like the journal, so the lines from the join are skipped by count.
  const size_t before = host_->Events().size();
  std::vector<std::string> wishes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_->SwitchSubscriptionToGroup(c.group), c.result);
    if (c.entry) wishes.push_back(std::string("OnAudioSubscribeStateChanged(") + c.entry + ",0,0,0,)");
  }
  EXPECT_EQ(Journaled(wishes.size()), wishes);
  const std::vector<std::string> all = host_->Events();
  const std::vector<std::string> events(all.begin() + before, all.end());
  size_t k = 0;
  for (const auto& c : cases) {
    // Refused rows are expected to write no line, so only the accepted ones advance `k`.
    if (!c.entry) continue;
    ASSERT_LT(k, events.size());
    ParsedEvent e = Parse(events[k++]);
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(e.value["event"].asString(), "switch_audio");
    EXPECT_EQ(e.value["attr_subscribe"].asString(), c.subscribe) << c.name;
    EXPECT_EQ(e.value["attr_group"].asString(), c.event_group) << c.name;
  }
  // Proves that the refused rows wrote nothing, since any extra line would be left over here.
  EXPECT_EQ(k, events.size());

  // Out of every group, the hall is the channel's mix.
  group_->ApplyMemberChange(false, "G", {"me"});
  group_->ApplyMemberChange(false, "M", {"me"});
  journal_.Clear();
  EXPECT_TRUE(group_->SwitchSubscriptionToGroup("@Hall@"));
  EXPECT_EQ(Journaled(1), std::vector<std::string>{"OnAudioSubscribeStateChanged(sub:@@channel_audio@@,0,0,0,)"});
  ParsedEvent hall = Parse(host_->Events().back());
  EXPECT_EQ(hall.value["attr_subscribe"].asString(), "true");
  // For the hall the group is left empty and only the stream id tells what is followed.
  EXPECT_EQ(hall.value["attr_group"].asString(), "");
  EXPECT_EQ(hall.value["attr_streamid"].asString(), "@@channel_audio@@");

  // No local user: nothing.
  auto fresh = EngineAudioGroup::Create(host_);
  EXPECT_FALSE(fresh->SwitchSubscriptionToGroup("@Hall@"));
}

// ---- Mixing ------------------------------------------------------------------------

TEST_F(EngineAudioGroupTest, MixIntoTheHallSendsStreamControlAndReports) {
  group_->SetLocalUserId("me");
  group_->SetLocalStreamId("local-1");
  group_->SetHallStream("hall-label", "room-common");
  ASSERT_TRUE(group_->MixAudioToGroup(true, "@Hall@"));
  ASSERT_EQ(host_->client->Sent(), std::vector<std::string>{"control local-1 hall-label mix"});
  const auto request = host_->client->At(0);
  // The resend delays double from 150 to 1200, and `count` carries the wait after the last one
  // rather than a number of tries.
  EXPECT_EQ(request.options.values, (std::vector<int32_t>{150, 300, 600, 1200}));
  EXPECT_EQ(request.options.count, 1200);
  // Forty past the request's date of 1000, hence the attr_cost of 40 further down.
  now_ = 1040;
  request.control_ok();
  // The application sees the hall as "@Hall@", whereas both event lines name it "@channel@".
  EXPECT_EQ(Journaled(1), std::vector<std::string>{"OnAudioGroupMixResult(@Hall@,true,0,)"});
  const ParsedEvent sent = Find(host_->Events(), "mix_audio_group");
  ASSERT_TRUE(sent.ok);
  EXPECT_EQ(sent.order, (std::vector<std::string>{"logCatgory", "module", "event", "attr_mix", "attr_label",
                                                  "attr_group", "date"}));
  EXPECT_EQ(sent.value["attr_group"].asString(), "@channel@");
  EXPECT_EQ(sent.value["attr_label"].asString(), "hall-label");
  EXPECT_EQ(sent.value["attr_mix"].asString(), "true");
  const ParsedEvent done = Find(host_->Events(), "mix_audio_group_result");
  ASSERT_TRUE(done.ok);
  EXPECT_EQ(done.order, (std::vector<std::string>{"logCatgory", "module", "event", "attr_mix", "attr_label",
                                                  "attr_group", "attr_cost", "date", "attr_code", "attr_reason"}));
  EXPECT_EQ(done.value["attr_group"].asString(), "@channel@");
  EXPECT_EQ(done.value["attr_cost"].asInt(), 40);
  EXPECT_EQ(done.value["attr_code"].asInt(), 0);
  EXPECT_EQ(done.value["attr_reason"].asString(), "");
}

// A request goes out by label, and the target is found again from that label. With two groups
// sharing one, the report names whichever record comes first, here G although H was asked for.
TEST_F(EngineAudioGroupTest, MixIntoAGroupNamesTheFirstRecordWithTheLabel) {
  group_->SetLocalUserId("me");
  group_->SetLocalStreamId("local-1");
  group_->SetHallStream("hall-label", "room-common");
  Joined("G", "shared", "mix-G");
  Joined("H", "shared", "mix-H");
  // The joins above have already sent requests, so the mix request is found at this index rather
  // than at 0.
  const size_t before = host_->client->Sent().size();
  journal_.Clear();
  ASSERT_TRUE(group_->MixAudioToGroup(false, "H"));
  ASSERT_EQ(host_->client->Sent().size(), before + 1);
  EXPECT_EQ(host_->client->Sent().back(), "control local-1 shared unmix");
  // A null exception is reported as -1 with an empty message, as for the other requests.
  host_->client->At(before).failed(nullptr);
  EXPECT_EQ(Journaled(1), std::vector<std::string>{"OnAudioGroupMixResult(G,false,-1,)"});
  const ParsedEvent failed = Parse(host_->Events().back());
  ASSERT_TRUE(failed.ok);
  EXPECT_EQ(failed.value["event"].asString(), "mix_audio_group_failed");
  EXPECT_EQ(failed.value["attr_group"].asString(), "G");
  EXPECT_EQ(failed.value["attr_code"].asInt(), -1);
  EXPECT_EQ(failed.value["attr_reason"].asString(), "");
  // A label that belongs to neither the hall nor a group is refused before anything is sent.
  EXPECT_EQ(group_->MixAudioInto(true, "local-1", "nobody's label"), -1);
}

// Each row breaks one precondition of MixAudioToGroup while the others hold, so a check that was
// dropped would let its row through.
TEST_F(EngineAudioGroupTest, MixRefusedSendsNothing) {
  struct Case {
    const char* name;
    bool mix;
    std::string group;
    std::string local_stream;
    std::string local_user;
  };
  // The hall rows cover both directions: a member of a group can be neither mixed into the hall
  // nor taken out of it by this call. M has the local user but no label, and N has a record that
  // does not list the local user.
  const Case cases[] = {
      {"empty group", true, "", "local-1", "me"},
      {"the hall while in a group", true, "@Hall@", "local-1", "me"},
      {"out of the hall while in a group", false, "@Hall@", "local-1", "me"},
      {"not a member", true, "N", "local-1", "me"},
      {"group without label", true, "M", "local-1", "me"},
      {"no published audio", true, "G", "", "me"},
      {"not joined", true, "G", "local-1", ""},
  };
  group_->SetHallStream("hall-label", "room-common");
  group_->SetLocalUserId("me");
  Joined("G", "label-G", "mix-G");
  group_->ApplyMemberChange(true, "M", {"me"});
  group_->ApplyMemberChange(true, "N", {"x"});
  // The setup itself sends a join and writes events, so the final checks compare with these counts
  // instead of zero.
  const size_t sent = host_->client->Sent().size();
  const size_t events = host_->Events().size();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again for every row, because the last one clears the user id and an earlier one clears
    // the stream.
    group_->SetLocalUserId(c.local_user);
    if (c.local_stream.empty())
      group_->ClearLocalStreamId();
    else
      group_->SetLocalStreamId(c.local_stream);
    EXPECT_FALSE(group_->MixAudioToGroup(c.mix, c.group));
  }
  EXPECT_EQ(host_->client->Sent().size(), sent);
  EXPECT_EQ(host_->Events().size(), events);
}

// ---- Event text -----------------------------------------------------------------------

TEST_F(EngineAudioGroupTest, EventsStayOneJsonObjectWhateverTheTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // as jsoncpp reads it back
  };
  // Replacement is one character per bad byte: the overlong pair and the three surrogate bytes of
  // the last row give five. The NUL is appended separately because a literal passed without a
  // length would end there. The split literals keep the letter b from being read as part of the
  // hex escape before it.
  const Case cases[] = {
      {"quotes and backslashes", "a\"b\\c\\\"", "a\"b\\c\\\""},
      {"member injection", "x\",\"attr_extra\":\"1", "x\",\"attr_extra\":\"1"},
      {"control characters", std::string("l\n\r\t\b\f\x01\x1f", 8) + std::string(1, '\0') + "z",
       std::string("l\n\r\t\b\f\x01\x1f", 8) + std::string(1, '\0') + "z"},
      {"valid UTF-8 kept", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB5"},
      {"invalid bytes replaced", "a\xFF" "b\xC3", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"overlong and surrogate", "\xC0\xAF\xED\xA0\x80",
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = host_->Events().size();
    // The text goes through both the group id and the user data, so two members of the same line
    // are tested at once.
    ASSERT_EQ(group_->JoinGroup("G" + c.text, c.text), 0);
    ASSERT_EQ(host_->Events().size(), before + 1);
    const std::string line = host_->Events().back();
    // None of the texts contains a space, so one found here could come only from the formatting.
    // Line breaks in the texts have to appear escaped.
    EXPECT_EQ(line.find(' '), std::string::npos) << "one line without spaces";
    const ParsedEvent e = Parse(line);
    ASSERT_TRUE(e.ok) << line;
    // The injection row would show up here as an additional attr_extra member if quotes were not
    // escaped.
    EXPECT_EQ(e.order,
              (std::vector<std::string>{"logCatgory", "module", "event", "attr_group", "attr_usrdata", "date"}));
    EXPECT_EQ(e.value["attr_usrdata"].asString(), c.expected);
    EXPECT_EQ(e.value["attr_group"].asString(), "G" + c.expected);
  }
}

// ---- Threads ------------------------------------------------------------------------------

// Conference notices, answers and queries from several threads at once (as
// the conference client's threads and the API threads make them): every
// change lands, nothing is lost or doubled.
TEST_F(EngineAudioGroupTest, NoticesAnswersAndQueriesFromSeveralThreads) {
  // The local user belongs to K alone, so the joins below and the switches in the query thread
  // concern the same record.
  group_->SetLocalUserId("me");
  group_->SetLocalStreamId("local-1");
  group_->SetHallStream("hall-label", "room-common");
  constexpr int kUsers = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kUsers; ++i) {
        // Each writer has its own group and distinct user names, so the final counts do not depend
        // on how the threads interleave.
        const std::string g = t == 0 ? "G" : "H";
        group_->ApplyMemberChange(true, g, {g + std::to_string(i)});
        // Odd users are removed right after being added, which leaves 100 of the 200 in each
        // group.
        if (i % 2) group_->ApplyMemberChange(false, g, {g + std::to_string(i)});
      }
    });
  }
  threads.emplace_back([this] {
    for (int i = 0; i < kUsers; ++i) {
      // The list is local to the thread; only the component's records are shared. The results vary
      // with timing and are not checked.
      std::vector<std::string> users = {"r1", "G1", "H2"};
      group_->RemoveGroupMembers(users);
      group_->IsUserInAnyGroup("me");
      group_->GroupOfStream("mix-K");
      group_->SwitchSubscriptionToGroup("K");
    }
  });
  threads.emplace_back([this] {
    for (int i = 0; i < 20; ++i) {
      // Reading the next index this way works because this is the only thread that sends requests
      // through the client.
      const size_t at = host_->client->Sent().size();
      ASSERT_EQ(group_->JoinGroup("K", ""), 0);
      host_->client->At(at).join_ok(JoinAnswer(0, "", "K", {{"me", ""}}, "label-K", "mix-K"));
    }
  });
  for (auto& t : threads) t.join();

  std::map<std::string, size_t> members;
  for (const auto& r : group_->Groups()) members[r.group_id] = r.members.size();
  // Twenty joins of K with the same single member must still give one record with one member.
  EXPECT_EQ(members, (std::map<std::string, size_t>{{"G", kUsers / 2}, {"H", kUsers / 2}, {"K", 1}}));
  EXPECT_EQ(group_->GroupOfStream("mix-K"), "K");
  EXPECT_TRUE(group_->SwitchSubscriptionToGroup("K"));
}

// ---- Late answers ------------------------------------------------------------------------

TEST_F(EngineAudioGroupTest, AnswersAfterTheEngineOrTheGroupsAreGoneDoNothing) {
  group_->SetLocalUserId("me");
  group_->SetLocalStreamId("local-1");
  group_->SetHallStream("hall-label", "room-common");
  ASSERT_EQ(group_->JoinGroup("G", ""), 0);
  ASSERT_EQ(group_->LeaveGroup("G"), 0);
  ASSERT_TRUE(group_->MixAudioToGroup(true, "@Hall@"));
  ASSERT_EQ(group_->JoinGroup("H", ""), 0);
  // These copies keep the answer functions callable after the component itself has been destroyed.
  // The indices follow the order of the four calls above.
  const auto join = host_->client->At(0);
  const auto leave = host_->client->At(1);
  const auto mix = host_->client->At(2);
  const auto join_h = host_->client->At(3);
  const size_t events = host_->Events().size();

  // The first half tests the host check: the component still exists, but a host that is no longer
  // alive must make all three answers stop.
  host_->alive = false;
  join.join_ok(JoinAnswer(0, "", "G", {{"A", ""}}, "l", "m"));
  leave.failed(nullptr);
  mix.control_ok();
  // Turned back on so that in the second half only the destroyed component can be what stops the
  // answer for H.
  host_->alive = true;
  group_.reset();
  join_h.join_ok(JoinAnswer(0, "", "H", {{"A", ""}}, "l", "m"));

  // There is no entry to wait for, so a fixed pause gives an unwanted callback time to reach the
  // journal.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(journal_.entries().empty());
  EXPECT_EQ(host_->Events().size(), events);
  // The join for G was answered without the local user in the group, which would normally send an
  // unmix request; the count staying at four shows that this did not happen.
  EXPECT_EQ(host_->client->Sent().size(), 4u);
}

}  // namespace
}  // namespace vela::rtc
