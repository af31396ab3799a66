// Audio groups end to end, through the public API of engines made by
// RtcEngine::Create: the conference fixture answers the group requests and
// tells every participant of the channel's group and member changes; the
// loopback media server carries the hall's "-common" mix (523 Hz) and the
// group's mix (784 Hz), heard on the null sink "spk" of a private PulseAudio
// server. The operational events are read from a recording statistics
// reporter and parsed with jsoncpp.
#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "src/publish/engine_audio_group.h"
#include "src/publish/engine_audio_group_host.h"
#include "testing/common/strict_json.h"
#include "testing/pulse_rig/pulse_rig.h"
#include "testing/pulse_rig/pulse_rig_platform.h"
#include "testing/pulse_rig/tone_analysis.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using vela::rtc::RtcEngineAudioGroupMember;
using vela::rtc::String;
using vela::testing::PulseRig;

constexpr char kSpeaker[] = "spk";
constexpr char kHallView[] = "hall-view";
constexpr const char* kHall = vela::rtc::RtcEngine::HallID;

// Every operational event line of every engine of the process.
class EventLines {
 public:
  static EventLines& Get() {
    static EventLines* lines = new EventLines();
    return *lines;
  }
  void Add(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(line);
  }
  std::vector<std::string> All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A statistics reporter that keeps the operational events and nothing else.
class EventRecordingStats : public vela::rtc::EngineStatsReporter {
 public:
  void SetEngine(std::weak_ptr<RtcEngineImpl>) override {}
  void SendStatsEvent(const std::string& line) override { EventLines::Get().Add(line); }
  void PostSessionLogs(const std::string&) override {}
  void OnJoinSuccess(const std::string&, const std::string&, const std::string&, const std::string&,
                     const std::string&, int64_t) override {}
  void HandleMvxEvent(const vela::media::StatsItem&, vela::rtc::EventDispatcher*) override {}
  void SetHardwareInfo(const vela::rtc::DeviceHardwareInfo&) override {}
  void OnAppBackground(bool) override {}
  void OnRssiChanged(int, int) override {}
  void OnNetworkTypeChanged(int, bool) override {}
  void RefreshLogServiceToken(const std::string&, const std::string&, const std::string&, const std::string&,
                              const std::string&, std::function<void(const std::string&)>) override {}
  void ReportApiEvent(const std::string&, const std::string&) override {}
  void OnLocalRenderReport(int, int64_t, int, int, int) override {}
  void OnRemoteRenderReport(const std::string&, const std::string&, const std::string&, int, int64_t, int, int,
                            int) override {}
  vela::rtc::RtcEngineStats GetCallStats() override { return vela::rtc::RtcEngineStats(); }
};

// Engines made afterwards have audio groups and the recording reporter
// (the session's own collaborators otherwise).
void InstallGroupCollaborators() {
  static std::once_flag once;
  std::call_once(once, [] {
    vela::rtc::EngineCollaborators c = vela::rtc::ProcessEngineCollaborators();
    if (!c.audio_group)
      c.audio_group = [](RtcEngineImpl& engine) { return vela::rtc::MakeEngineAudioGroup(engine); };
    c.stats = [](RtcEngineImpl&) { return std::make_shared<EventRecordingStats>(); };
    vela::rtc::SetProcessEngineCollaborators(std::move(c));
  });
}

std::string Str(const String& s) { return s.c_str() ? s.c_str() : ""; }
std::string Members(const RtcEngineAudioGroupMember* m, int count) {
  std::string out;
  for (int i = 0; m && i < count; ++i) out += (i ? "|" : "") + Str(m[i].userId);
  return out;
}

// What one application sees, as text:
//   "join:<r>", "audio::<old>-><new>", "group-join:<r>:<msg>:<group>:<uid|uid>",
//   "group-leave:<r>:<msg>:<group>", "group-dismiss:<r>:<msg>:<group>",
//   "group-mix:<group>:<mix>:<r>:<msg>", "member:<±1>:<group>:<uids>",
//   "hall:<uids>", "list:<±1>:<group>", "name:<group>:<name>",
//   "name-result:<r>:<msg>:<group>:<name>".
class GroupListener : public vela::rtc::RtcEngineEventListener {
 public:
  void OnJoinChannelResult(int result, const char*, const char*, int) override {
    Add("join:" + std::to_string(result));
  }
  void OnAudioSubscribeStateChanged(const char* uid, vela::rtc::RtcEngineSubscribeState o,
                                    vela::rtc::RtcEngineSubscribeState n, int, const char*) override {
    Add("audio:" + std::string(uid ? uid : "") + ":" + std::to_string(o) + "->" + std::to_string(n));
  }
  void OnAudioGroupJoinResult(int result, const String& reason, const String& group, RtcEngineAudioGroupMember* m,
                              int count) override {
    Add("group-join:" + std::to_string(result) + ":" + Str(reason) + ":" + Str(group) + ":" + Members(m, count));
  }
  void OnAudioGroupLeaveResult(int result, const String& reason, const String& group) override {
    Add("group-leave:" + std::to_string(result) + ":" + Str(reason) + ":" + Str(group));
  }
  void OnAudioGroupDismissResult(int result, const String& reason, const String& group) override {
    Add("group-dismiss:" + std::to_string(result) + ":" + Str(reason) + ":" + Str(group));
  }
  void OnAudioGroupMixResult(const String& group, bool mix, int result, const String& reason) override {
    Add("group-mix:" + Str(group) + ":" + std::to_string(mix) + ":" + std::to_string(result) + ":" + Str(reason));
  }
  void OnAudioGroupMemberUpdate(int update, const String& group, RtcEngineAudioGroupMember* m, int count) override {
    Add("member:" + std::to_string(update) + ":" + Str(group) + ":" + Members(m, count));
  }
  void OnAudioGroupHallMembers(RtcEngineAudioGroupMember* m, int count) override { Add("hall:" + Members(m, count)); }
  void OnAudioGroupListUpdate(int update, const String& group) override {
    Add("list:" + std::to_string(update) + ":" + Str(group));
  }
  void OnGroupNameChanged(const String& group, const String& name) override {
    Add("name:" + Str(group) + ":" + Str(name));
  }
  void OnSetGroupNameResult(int result, const String& reason, const String& group, const String& name) override {
    Add("name-result:" + std::to_string(result) + ":" + Str(reason) + ":" + Str(group) + ":" + Str(name));
  }

  // Index of the first event starting with `prefix` after index `after`;
  // -1 on time-out.
  int WaitFor(const std::string& prefix, int after = -1, int timeout_ms = 15000) {
    std::unique_lock<std::mutex> lock(mutex_);
    int found = -1;
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      for (size_t i = static_cast<size_t>(after + 1); i < events_.size(); ++i) {
        if (events_[i].rfind(prefix, 0) == 0) {
          found = static_cast<int>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::string At(int i) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return i >= 0 && static_cast<size_t>(i) < events_.size() ? events_[i] : std::string();
  }
  int Count(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& e : events_) n += e.rfind(prefix, 0) == 0;
    return n;
  }
  int Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(events_.size());
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string all;
    for (const auto& e : events_) all += e + " | ";
    return all;
  }

 private:
  void Add(const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(text);
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

struct Parsed {
  bool ok = false;
  Json::Value value;
};

Parsed ParseEvent(const std::string& line) {
  Parsed p;
  p.ok = vela::testing::ParseStrictJsonObject(line, &p.value);
  return p;
}

// The group events (those with "attr_group") whose "event" is `name`, in
// order, parsed.
std::vector<Json::Value> GroupEvents(const std::string& name) {
  std::vector<Json::Value> out;
  for (const auto& line : EventLines::Get().All()) {
    Parsed p = ParseEvent(line);
    if (p.ok && p.value["event"].asString() == name) out.push_back(p.value);
  }
  return out;
}

// GroupEvents(name) once `ready` holds for them, or as they are after 2 s:
// an answer's event line is written just after the application's callback
// is posted, so it may trail the callback by a moment.
template <typename Ready>
std::vector<Json::Value> AwaitGroupEvents(const std::string& name, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    auto events = GroupEvents(name);
    if (ready(events) || std::chrono::steady_clock::now() >= deadline)
      return events;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
// AwaitGroupEvents until there are `n`.
std::vector<Json::Value> AwaitGroupEventCount(const std::string& name, size_t n) {
  return AwaitGroupEvents(name, [n](const std::vector<Json::Value>& events) { return events.size() >= n; });
}

class AudioGroupE2eTest : public SubscribeStageTest {
 protected:
  void SetUp() override {
    InstallGroupCollaborators();
    SubscribeStageTest::SetUp();
  }
  void TearDown() override {
    // The engines go with the stage; their listeners after them.
    for (auto& e : own_engines_) RtcEngine::Destroy(e->engine);
    own_engines_.clear();
    SubscribeStageTest::TearDown();
    listeners_.clear();
    vela::testing::StopPlatformPulse(rig_);
  }

  bool StartPulse() {
    rig_ = vela::testing::StartPlatformPulse({.sinks = {kSpeaker}}, kSpeaker, "", &skip_why_);
    return rig_ != nullptr;
  }

  // The hall's mix (with its "view" label) and a group's mix.
  void AddMixes(const std::vector<std::string>& groups) {
    zuv::signal::test::ConferenceFixture::SyntheticStream hall;
    hall.channel = kChannel;
    hall.id = std::string(kChannel) + "-common";
    hall.owner = "mcu";
    hall.tone_hz = kCommonHz;
    hall.video = false;
    hall.source = "mixed";
    hall.type = "mixed";
    hall.label = kHallView;
    ASSERT_TRUE(stage_->conference().AddSynthetic(hall));
    // The fixture names a group's mix "group-audio-<group>", labelled with
    // the group id.
    for (const auto& g : groups) ASSERT_TRUE(stage_->AddMixed("group-audio-" + g, kGroupHz));
  }

  struct Member {
    StageEngine* e = nullptr;
    GroupListener* l = nullptr;  // lives until the engines are destroyed
    std::weak_ptr<RtcEngineImpl> impl;
  };
  // An engine joined as `user`, with its channel audio subscribed. With
  // `extras` the engine is made with them (and destroyed by the test).
  std::unique_ptr<Member> Joined(const std::string& user, const char* extras = nullptr) {
    auto m = std::make_unique<Member>();
    listeners_.push_back(std::make_unique<GroupListener>());
    m->l = listeners_.back().get();
    if (extras) {
      own_engines_.push_back(std::make_unique<StageEngine>());
      m->e = own_engines_.back().get();
      m->e->engine = RtcEngine::Create(extras);
      if (!m->e->engine) return nullptr;
      m->e->impl = EngineTap::Last().engine;
    } else {
      m->e = stage_->NewEngine();
    }
    if (!m->e) return nullptr;
    m->e->engine->SetEngineEventListener(m->l);
    m->impl = m->e->impl;
    if (stage_->Join(*m->e, user, false) != 0) return nullptr;
    if (m->l->WaitFor("join:0") < 0) return nullptr;
    if (m->l->WaitFor("audio::2->3") < 0) return nullptr;
    return m;
  }

  std::unique_ptr<PulseRig> rig_;
  std::string skip_why_;
  std::vector<std::unique_ptr<GroupListener>> listeners_;
  std::vector<std::unique_ptr<StageEngine>> own_engines_;
};

// Two users join a group one after the other: the second's join answer lists
// both before its hall report, its channel audio leaves the hall (3->1); the
// first sees the member change. Switching to the group gives 1->2, 2->3 and
// the group's 784 Hz on "spk" where the hall's 523 Hz was; the hall is
// refused while in a group. Leaving while following the group first asks for
// no mixed audio, then reports and sends the hall members; rename and
// dismiss reach both.
TEST_F(AudioGroupE2eTest, GroupsJoinSwitchLeaveRenameDismiss) {
  if (!StartPulse()) GTEST_SKIP() << skip_why_;
  AddMixes({"G1"});
  auto alice = Joined("alice");
  ASSERT_NE(alice, nullptr);
  auto bob = Joined("bob");
  ASSERT_NE(bob, nullptr) << "bob";
  GroupListener& a = *alice->l;
  GroupListener& b = *bob->l;
  EXPECT_NEAR(vela::testing::HearToneOnSink(*rig_, kSpeaker, kCommonHz).frequency_hz, kCommonHz, 5);

  ASSERT_EQ(alice->e->engine->JoinGroup("G1", "alice's data"), 0);
  ASSERT_GE(a.WaitFor("group-join:0::G1:alice"), 0) << a.All();
  ASSERT_GE(b.WaitFor("list:1:G1"), 0) << b.All();
  ASSERT_GE(b.WaitFor("member:1:G1:alice"), 0) << b.All();
  const int b_mark = b.Size() - 1;

  ASSERT_EQ(bob->e->engine->JoinGroup("G1", "bob's data"), 0);
  const int joined = b.WaitFor("group-join:", b_mark);
  ASSERT_GE(joined, 0) << b.All();
  EXPECT_EQ(b.At(joined), "group-join:0::G1:alice|bob");
  const int hall = b.WaitFor("hall:", joined);
  ASSERT_GT(hall, joined) << b.All();
  const int left_hall = b.WaitFor("audio::3->1", b_mark);
  ASSERT_GT(left_hall, b_mark) << b.All();
  ASSERT_GE(a.WaitFor("member:1:G1:bob"), 0) << a.All();
  EXPECT_EQ(b.Count("error"), 0);

  // The hall is not for group members; the group's mix is.
  EXPECT_EQ(bob->e->engine->SwitchSubscriptionToGroup(kHall), -1);
  ASSERT_EQ(bob->e->engine->SwitchSubscriptionToGroup("G1"), 0);
  const int subscribing = b.WaitFor("audio::1->2", left_hall);
  const int subscribed = b.WaitFor("audio::2->3", subscribing);
  ASSERT_GT(subscribing, left_hall) << b.All();
  ASSERT_GT(subscribed, subscribing) << b.All();
  EXPECT_NEAR(vela::testing::HearToneOnSink(*rig_, kSpeaker, kGroupHz).frequency_hz, kGroupHz, 5);
  EXPECT_EQ(Str(bob->e->engine->GetCurrentGroupName()), "G1");

  // Rename: the answer to alice, the change to everyone.
  ASSERT_EQ(alice->e->engine->SetGroupName("G1", "Room \"one\""), 0);
  EXPECT_GE(a.WaitFor("name-result:0::G1:Room \"one\""), 0) << a.All();
  EXPECT_GE(b.WaitFor("name:G1:Room \"one\""), 0) << b.All();

  // Leave while following: no mixed audio first, then the result and the
  // hall members (bob is back in the hall).
  const int before_leave = b.Size() - 1;
  ASSERT_EQ(bob->e->engine->LeaveGroup("G1"), 0);
  const int leave = b.WaitFor("group-leave:", before_leave);
  ASSERT_GE(leave, 0) << b.All();
  EXPECT_EQ(b.At(leave), "group-leave:0::G1");
  const int hall_after = b.WaitFor("hall:", leave);
  ASSERT_GT(hall_after, leave) << b.All();
  EXPECT_NE(b.At(hall_after).find("bob"), std::string::npos) << b.At(hall_after);
  EXPECT_GE(b.WaitFor("audio::3->1", before_leave), 0) << b.All();
  ASSERT_GE(a.WaitFor("member:-1:G1:bob"), 0) << a.All();
  std::vector<std::string> order;
  for (const auto& line : EventLines::Get().All()) {
    Parsed p = ParseEvent(line);
    const std::string name = p.ok ? p.value["event"].asString() : "";
    if ((name == "switch_audio" && p.value["attr_subscribe"].asString() == "false" &&
         p.value["attr_streamid"].asString().empty()) ||
        name == "leave_group_result")
      order.push_back(name);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"switch_audio", "leave_group_result"}));

  // Dismiss: the result to alice, the list change to both.
  ASSERT_EQ(alice->e->engine->DismissGroup("G1"), 0);
  EXPECT_GE(a.WaitFor("group-dismiss:0::G1"), 0) << a.All();
  EXPECT_GE(a.WaitFor("list:-1:G1"), 0) << a.All();
  EXPECT_GE(b.WaitFor("list:-1:G1"), 0) << b.All();

  // Every event line is one JSON object that starts as the others do.
  int checked = 0;
  for (const auto& line : EventLines::Get().All()) {
    Parsed p = ParseEvent(line);
    ASSERT_TRUE(p.ok) << line;
    ASSERT_EQ(line.rfind(R"({"logCatgory":"room_stats","module":"conference","event":")", 0), 0u) << line;
    ++checked;
  }
  EXPECT_GE(checked, 8);
  const auto join_requests = GroupEvents("join_group");
  ASSERT_GE(join_requests.size(), 2u);
  EXPECT_EQ(join_requests[0]["attr_usrdata"].asString(), "alice's data");
}

// Answers that are not a plain success: a server code reaches the
// application offset by 20000 (saturated at INT32_MAX) while the event keeps
// it and the hall audio stays; an answer without group is the client's 3001;
// a refusal is reported with the client's code. Texts with quotes,
// backslashes, control characters and invalid UTF-8 keep the lines valid.
TEST_F(AudioGroupE2eTest, JoinAnswersWithCodesAndBadTexts) {
  AddMixes({});
  auto alice = Joined("alice");
  ASSERT_NE(alice, nullptr);
  GroupListener& a = *alice->l;
  auto& conference = stage_->conference();
  const int hall_reports = a.Count("hall:");  // the join's own

  struct Case {
    const char* name;
    std::function<void()> knob;
    std::string group;
    std::string expected;  // prefix of the application's result
    int64_t event_code;    // "attr_code" of the answer event
    const char* event;
  };
  const Case cases[] = {
      {"server code 5", [&] { conference.GroupCode("join-group", 5, "busy"); }, "G5", "group-join:20005:busy:G5:",
       5, "join_group_result"},
      {"server code INT32_MAX",
       [&] { conference.GroupCode("join-group", std::numeric_limits<int32_t>::max(), "max"); }, "GM",
       "group-join:" + std::to_string(std::numeric_limits<int32_t>::max()) + ":max:GM:",
       std::numeric_limits<int32_t>::max(), "join_group_result"},
      {"answer without group",
       [&] { conference.Rule("join-group", "reply", R"("reply":["ok",{"code":0,"err_msg":""}])", 1); }, "GN",
       "group-join:3001:Received invalid groupinfo:GN:", 3001, "join_group_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.knob();
    const int mark = a.Size() - 1;
    ASSERT_EQ(alice->e->engine->JoinGroup(c.group.c_str(), ""), 0);
    const int at = a.WaitFor("group-join:", mark);
    ASSERT_GE(at, 0) << a.All();
    EXPECT_EQ(a.At(at), c.expected);
    bool found = false;
    const auto events = AwaitGroupEvents(c.event, [&](const std::vector<Json::Value>& all) {
      return std::any_of(all.begin(), all.end(),
                         [&](const Json::Value& e) { return e["attr_group"].asString() == c.group; });
    });
    for (const auto& e : events) {
      if (e["attr_group"].asString() != c.group) continue;
      found = true;
      EXPECT_EQ(e["attr_code"].asInt64(), c.event_code);
    }
    EXPECT_TRUE(found) << c.event;
  }
  // The hall audio stayed and nothing left the hall.
  EXPECT_EQ(a.Count("audio::3->1"), 0) << a.All();
  EXPECT_EQ(a.Count("hall:"), hall_reports) << a.All();

  // A refusal: the client's code and the server's text.
  conference.Rule("join-group", "refuse", R"("detail":"not now")", 1);
  const int mark = a.Size() - 1;
  ASSERT_EQ(alice->e->engine->JoinGroup("GR", ""), 0);
  const int refused = a.WaitFor("group-join:", mark);
  ASSERT_GE(refused, 0) << a.All();
  EXPECT_EQ(a.At(refused).rfind("group-join:0:", 0), std::string::npos) << a.At(refused);
  EXPECT_NE(a.At(refused).find(":GR:"), std::string::npos) << a.At(refused);

  // Bad texts in the user data: the request line stays one JSON object.
  const std::string data = std::string("q\"b\\s\n\t\x01") + "\xff\xc3(";
  const size_t before = EventLines::Get().All().size();
  ASSERT_EQ(alice->e->engine->JoinGroup("GT", data.c_str()), 0);
  const auto lines = EventLines::Get().All();
  ASSERT_GT(lines.size(), before);
  bool seen = false;
  for (size_t i = before; i < lines.size(); ++i) {
    Parsed p = ParseEvent(lines[i]);
    ASSERT_TRUE(p.ok) << lines[i];
    if (p.value["event"].asString() != "join_group") continue;
    seen = true;
    EXPECT_EQ(p.value["attr_usrdata"].asString(), std::string("q\"b\\s\n\t\x01") + "\xEF\xBF\xBD\xEF\xBF\xBD(");
    EXPECT_EQ(p.value.size(), 6u) << lines[i];
  }
  EXPECT_TRUE(seen);
}

// Mixing the local audio (its stream id set as the publish path sets it):
// into the hall sends stream control with that id, the hall's label and
// "mix", the events name "@channel@", and the application gets
// ("@Hall@", true, 0, ""); a non-member, and an engine without published
// audio, get -1 and nothing is sent; a refusal reaches the application and
// the event with the same code and text. The engine signals over the direct socket.io channel: the
// transaction channel sends stream control only for a publication it holds,
// and the engine publishes no audio of its own yet (that channel carries no
// group requests, so mixing into a group is covered by the unit test).
TEST_F(AudioGroupE2eTest, MixTheLocalAudioIntoTheHall) {
  AddMixes({"G1"});
  auto alice = Joined("alice", R"({"switches":{"enable_one_pc_v1":false,"signal_support_transaction":false},)"
                               R"("arcrtcConfig":{"netDetEnable":false}})");
  ASSERT_NE(alice, nullptr);
  auto bob = Joined("bob");
  ASSERT_NE(bob, nullptr);
  GroupListener& a = *alice->l;
  auto& conference = stage_->conference();

  auto alice_impl = alice->impl.lock();
  ASSERT_NE(alice_impl, nullptr);
  alice_impl->SetAudioGroupLocalStreamId("alice-local");
  alice_impl.reset();
  ASSERT_EQ(alice->e->engine->MixAudioToGroup(true, kHall), 0);
  std::string line;
  ASSERT_TRUE(conference.WaitRequest("stream-control", 5000, &line));
  EXPECT_NE(line.find(R"("id":"alice-local")"), std::string::npos) << line;
  EXPECT_NE(line.find(std::string(R"("data":")") + kHallView + "\""), std::string::npos) << line;
  EXPECT_NE(line.find(R"("operation":"mix")"), std::string::npos) << line;
  EXPECT_GE(a.WaitFor("group-mix:@Hall@:1:0:"), 0) << a.All();
  const auto sent = GroupEvents("mix_audio_group");
  const auto done = AwaitGroupEventCount("mix_audio_group_result", 1);
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(sent[0]["attr_group"].asString(), "@channel@");
  EXPECT_EQ(sent[0]["attr_label"].asString(), kHallView);
  EXPECT_EQ(done[0]["attr_group"].asString(), "@channel@");
  EXPECT_EQ(done[0]["attr_code"].asInt(), 0);

  // Refused: bob has published no audio; nobody is in "G9".
  EXPECT_EQ(bob->e->engine->MixAudioToGroup(true, kHall), -1);
  EXPECT_EQ(alice->e->engine->MixAudioToGroup(true, "G9"), -1);

  // The server refuses the unmix: the application gets its failure, the
  // event "mix_audio_group_failed" the same code and text.
  conference.Rule("stream-control", "refuse", R"("detail":"mixer busy")", 1);
  ASSERT_EQ(alice->e->engine->MixAudioToGroup(false, kHall), 0);
  ASSERT_TRUE(conference.WaitRequest("stream-control", 5000, &line));
  EXPECT_NE(line.find(R"("operation":"unmix")"), std::string::npos) << line;
  const int refused = a.WaitFor("group-mix:@Hall@:0:");
  ASSERT_GE(refused, 0) << a.All();
  EXPECT_EQ(a.At(refused).rfind("group-mix:@Hall@:0:0:", 0), std::string::npos) << a.At(refused);
  const auto failed = AwaitGroupEventCount("mix_audio_group_failed", 1);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["attr_group"].asString(), "@channel@");
  EXPECT_EQ(failed[0]["attr_mix"].asString(), "false");
  EXPECT_NE(failed[0]["attr_code"].asInt(), 0);
  EXPECT_EQ(a.At(refused), "group-mix:@Hall@:0:" + std::to_string(failed[0]["attr_code"].asInt()) + ":" +
                               failed[0]["attr_reason"].asString())
      << "the application and the event carry the same code and text";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(conference.CountRequests("stream-control"), 2) << "only the two controls were sent";
}

}  // namespace
}  // namespace vela::publish_e2e
