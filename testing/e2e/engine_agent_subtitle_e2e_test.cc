// AI agents and subtitles end to end: engines in peer processes joined over
// the conference-over-link stage (testing/e2e/engine_messaging_stage.h)
// against the data-sync service's own members (testing/link_server/
// ds_actors.h): an agent in the messaging session and the subtitle service.
// - Agents: the agent-id resource makes the agent known; greeting ready,
//   interrupt and push-to-talk reach it as their exact texts with the real
//   ids; its deltas accumulate, a new sentence closes the open one, its
//   states map (an unknown one to listening), a message that is no agent
//   message and broken JSON arrive as ordinary messages, and a message that
//   came before its sender's participant was known still reaches the agent
//   listener once the participant is.
// - Subtitles: the service's session is joined and the speak update reaches
//   the top server as its exact text; enabling joins the current languages'
//   groups, results give the observer's records (the edge rows of the
//   service's texts), a change of languages leaves and joins exactly the
//   difference, subtitles come back after the service closed and made the
//   session again, the service status is passed on, and an observer that
//   unregisters itself inside its callback returns.
// - Neither the transcripts nor the subtitle texts reach a log file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "testing/e2e/engine_messaging_stage.h"
#include "testing/link_server/ds_actors.h"

// A namespace of its own: the program's other files, in one unity batch with
// this one, have file-local names of their own.
namespace vela::messaging_e2e::agent_subtitle {
namespace {

using vela::testing::AgentStateJson;
using vela::testing::AgentTranscription;
using vela::testing::AgentTranscriptionJson;
using vela::testing::DsAgent;
using vela::testing::DsSubtitleService;
using vela::testing::SubtitleSentence;
using vela::testing::SubtitleSourceJson;
using vela::testing::SubtitleTranslationJson;

constexpr char kSession[] = "s1";
constexpr char kAgentUid[] = "agent-7c1";
// The conference room of the stage's channel.
const std::string kRoom = vela::e2e::JoinStage::RoomOf(kChannel);

// A peer whose subtitle observer unregisters itself (RegisterSubtitleObserver
// with null) inside each OnSubtitleMessage it gets, and says so:
// "sub-msg:<text hex>", then "sub-unregister:<result>" once that call
// returned. A peer of the kind kUnregisteringPeer.
constexpr char kUnregisteringPeer[] = "unregistering-subtitle";

class UnregisteringSubtitlePeer {
 public:
  UnregisteringSubtitlePeer() : user_(Env(kPeerUserEnv)) {
    PreparePeerProcess(user_);
    engine_ = RtcEngine::Create(vela::e2e::kDefaultPathExtras);
    if (!engine_) return;
    engine_->SetEngineEventListener(&engine_listener_);
    subtitles_ = engine_->GetSubtitleManager();
    observer_.peer = this;
    if (subtitles_) subtitles_->RegisterSubtitleObserver(&observer_);
  }
  ~UnregisteringSubtitlePeer() {
    if (engine_) RtcEngine::Destroy(engine_);
    core_.MarkDestroyed();
  }
  bool ok() const { return engine_ && subtitles_; }
  std::string why() const { return "no engine or subtitle manager"; }

  std::string Handle(std::istringstream& in, const std::string& command) {
    if (std::string r = core_.Handle(in, command); !r.empty()) return r;
    if (command == "join") {
      return std::to_string(engine_->JoinChannel(
          vela::e2e::AuthInfo(Env(kSchedulingEnv), kChannel, user_, Env(kAppTokenEnv)), user_.c_str()));
    }
    if (command == "sub-enable") return std::to_string(subtitles_->EnableSubtitle(ReadInt(in) != 0));
    if (command == "sub-audio") return std::to_string(engine_->SubscribeAllRemoteAudioStreams(ReadInt(in) != 0));
    return "unknown";
  }

 private:
  struct Observer : vela::rtc::RtcEngineSubtitleObserver {
    UnregisteringSubtitlePeer* peer = nullptr;
    void OnSubtitleMessage(const vela::rtc::SubtitleMessage* m) override {
      peer->core_.Line(std::string("sub-msg:") + HexOf(m && m->text ? m->text : ""));
      peer->core_.Line("sub-unregister:" + std::to_string(peer->subtitles_->RegisterSubtitleObserver(nullptr)));
    }
  };

  const std::string user_;
  PeerCore core_;
  PeerEngineListener engine_listener_{&core_};
  Observer observer_;
  RtcEngine* engine_ = nullptr;
  vela::rtc::RtcEngineSubtitleManager* subtitles_ = nullptr;
};

const bool kUnregisteringPeerKind =
    vela::e2e::AddPeerKind(kUnregisteringPeer, [] { return ServePeer<UnregisteringSubtitlePeer>(); });

class AgentSubtitleE2eTest : public ::testing::Test {
 protected:
  // Skips when node, openssl or a server is missing (the caller returns when
  // IsSkipped(): a skip ends only this helper).
  void MakeStage() {
    stage_ = std::make_unique<MessagingStage>(MessagingStage::Options{});
    if (!stage_->ok()) GTEST_SKIP() << stage_->why();
  }
  void TearDown() override {
    if (stage_ && HasFailure()) {
      stage_->KeepWorkDir();
      std::printf("alice: %s\nbob: %s\n", stage_->alice.events.All().c_str(), stage_->bob.events.All().c_str());
    }
    agents_.clear();
    subtitles_.reset();
    stage_.reset();
  }
  MessagingPeer& alice() { return stage_->alice; }
  MessagingPeer& bob() { return stage_->bob; }
  vela::testing::LinkTestServer& server() { return stage_->server(); }

  // An agent of `uid` in kSession under the participant id `pid`.
  DsAgent& AddAgent(const std::string& pid, const std::string& uid) {
    DsAgent::Options o;
    o.session_type = kRtmSessionType;
    o.session_key = kSession;
    o.pid = pid;
    o.uid = uid;
    o.name = "Agent " + uid;
    agents_.push_back(std::make_unique<DsAgent>(server(), o));
    return *agents_.back();
  }

  // The texts every engine log must leave out, checked once the peers are
  // gone (their logs flushed); `logged`, a line the logs do hold about
  // those texts, shows the logs were written.
  void ExpectLogsWithout(const std::vector<std::string>& secrets, const std::string& logged) {
    ASSERT_TRUE(stage_->QuitAll());
    EXPECT_FALSE(stage_->FilesContaining(logged).empty()) << logged;
    for (const std::string& s : secrets) EXPECT_TRUE(stage_->FilesContaining(s).empty()) << s;
  }

  std::unique_ptr<MessagingStage> stage_;
  std::vector<std::unique_ptr<DsAgent>> agents_;
  std::unique_ptr<DsSubtitleService> subtitles_;
};

// --- agents --------------------------------------------------------------------

// "agent-tx" line of OnAgentTranscription for `uid` with these fields.
std::string TxLine(const std::string& uid, const AgentTranscription& t) {
  return "agent-tx:" + std::string(kSession) + ":" + uid + ":" + HexOf(t.text) + ":" + HexOf(t.reasoning_text) + ":" +
         (t.end ? "1" : "0") + ":" + std::to_string(t.speaker_type) + ":" + HexOf(t.speaker_id) + ":" +
         std::to_string(t.round_id) + ":" + std::to_string(t.begin_time) + ":" + HexOf(t.custom_attribute);
}

AgentTranscription Delta(const std::string& text, const std::string& reasoning, bool end) {
  AgentTranscription t;
  t.text = text;
  t.reasoning_text = reasoning;
  t.end = end;
  t.speaker_type = 2;
  t.speaker_id = kAgentUid;
  t.round_id = 5;
  t.begin_time = 100;
  t.is_delta = true;
  t.custom_attribute = "attr";
  return t;
}

AgentTranscription Sentence(const std::string& text, uint64_t begin_time) {
  AgentTranscription t;
  t.text = text;
  t.speaker_type = 1;
  t.speaker_id = "alice";
  t.round_id = 6;
  t.begin_time = begin_time;
  return t;
}

// Transcript texts of the agent cases: none may reach a log file.
const std::string kDeltaA = "tx-delta-a-51c7 ";
const std::string kDeltaB = "tx-delta-b-9e02 ";
const std::string kDeltaC = "tx-delta-c-33fa";
const std::string kReasoning = "tx-reasoning-0d6b ";
const std::string kFirstSentence = "tx-sentence-one-7a44";
const std::string kSecondSentence = "tx-sentence-two-c18e";
const std::string kPlainMessage = "agent-plain-message-2b9d";

TEST_F(AgentSubtitleE2eTest, AnAgentInTheSessionTalksWithTheEngine) {
  ASSERT_NO_FATAL_FAILURE(MakeStage());
  if (IsSkipped()) return;
  ASSERT_TRUE(stage_->Start(alice()));
  ASSERT_EQ(alice().Call(std::string("autojoin ") + kSession), "0");
  ASSERT_TRUE(stage_->Join(alice()));
  ASSERT_TRUE(alice().Heard(std::string("rtm-join:") + kSession + ":0")) << alice().events.All();

  // The agent is a participant of the conference and a member of the
  // session (its member notice names its user id, so alice knows the
  // participant); it is no agent until its resource names it.
  auto& fixture = stage_->stage().conference();
  const std::string pid = fixture.AddParticipant(kRoom, kAgentUid);
  ASSERT_FALSE(pid.empty());
  DsAgent& agent = AddAgent(pid, kAgentUid);
  ASSERT_TRUE(agent.joined());
  ASSERT_TRUE(alice().Heard(std::string("rtm-ujoin:") + kSession + ":" + kAgentUid)) << alice().events.All();
  EXPECT_EQ(alice().Call(std::string("agent-greet ") + kSession + " " + kAgentUid), "-9");

  agent.Announce(1);
  ASSERT_TRUE(alice().Heard(std::string("agent-user:") + kSession + ":" + kAgentUid)) << alice().events.All();

  // What the agent receives: the protocol's texts with the real ids.
  struct Control {
    std::string command;
    std::string text;
  };
  const std::string ids = std::string(" ") + kSession + " " + kAgentUid;
  const Control controls[] = {
      {"agent-greet" + ids, R"({"type":2})"},
      {"agent-interrupt" + ids,
       std::string(R"({"data":{"agentId":")") + kAgentUid + R"(","sendUserId":"alice"},"type":1})"},
      {"agent-ptt" + ids + " 1", std::string(R"({"data":{"action":"start","agentId":")") + kAgentUid + R"("},"type":4})"},
  };
  for (size_t i = 0; i < std::size(controls); ++i) {
    SCOPED_TRACE(controls[i].command);
    ASSERT_EQ(alice().Call(controls[i].command), "0");
    ASSERT_TRUE(agent.WaitReceived(i + 1));
    const DsAgent::Received got = agent.received()[i];
    EXPECT_EQ(got.data, controls[i].text);
    EXPECT_EQ(got.from_pid, alice().pid);
    EXPECT_FALSE(got.broadcast);
  }

  // Deltas A, B, C (the last one ends the round) accumulate text and
  // reasoning; a sentence with another begin time closes the open one
  // first; the agent's states, an unknown one as listening.
  const std::string tx = std::string("agent-tx:") + kSession + ":";
  const std::string state = std::string("agent-state:") + kSession + ":" + kAgentUid + ":";
  struct Step {
    std::string sent;
    std::vector<std::string> lines;  // of the prefix below, in order
    std::string prefix;
  };
  AgentTranscription a = Delta(kDeltaA, kReasoning, false), b = Delta(kDeltaB, "", false), c = Delta(kDeltaC, "", true);
  AgentTranscription ab = Delta(kDeltaA + kDeltaB, kReasoning, false);
  AgentTranscription abc = Delta(kDeltaA + kDeltaB + kDeltaC, kReasoning, true);
  AgentTranscription first = Sentence(kFirstSentence, 200), second = Sentence(kSecondSentence, 300);
  AgentTranscription first_closed = first;
  first_closed.end = true;
  const Step steps[] = {
      {AgentTranscriptionJson(a), {TxLine(kAgentUid, a)}, tx},
      {AgentTranscriptionJson(b), {TxLine(kAgentUid, ab)}, tx},
      {AgentTranscriptionJson(c), {TxLine(kAgentUid, abc)}, tx},
      {AgentTranscriptionJson(first), {TxLine(kAgentUid, first)}, tx},
      {AgentTranscriptionJson(second), {TxLine(kAgentUid, first_closed), TxLine(kAgentUid, second)}, tx},
      {AgentStateJson(kAgentUid, "thinking"), {state + "2"}, state},
      {AgentStateJson(kAgentUid, "responding"), {state + "3"}, state},
      {AgentStateJson(kAgentUid, "listening"), {state + "1"}, state},
      {AgentStateJson(kAgentUid, "dozing"), {state + "1"}, state},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.sent);
    const int before = alice().events.Count(s.prefix);
    ASSERT_TRUE(agent.Send(alice().pid, s.sent));
    ASSERT_TRUE(alice().Heard(s.prefix, kWaitMs, before + static_cast<int>(s.lines.size()))) << alice().events.All();
    const auto heard = alice().events.Texts(s.prefix);
    EXPECT_EQ(std::vector<std::string>(heard.begin() + before, heard.end()), s.lines);
  }

  // Not agent messages: they arrive as ordinary messages from the agent.
  const std::string message = std::string("rtm-msg:") + kSession + ":" + kAgentUid + ":0:";
  for (const std::string& plain :
       {std::string(R"({"type":2,"note":")") + kPlainMessage + "\"}", std::string(R"({"type":3,"data":)"),
        kPlainMessage}) {
    SCOPED_TRACE(plain);
    ASSERT_TRUE(agent.Send(alice().pid, plain));
    ASSERT_TRUE(alice().Heard(message + HexOf(plain))) << alice().events.All();
  }

  // A message from an agent whose participant the engine does not know yet
  // waits for it, and then reaches the agent listener. The fixture tells
  // alice of a participant it does not keep, as the conference would.
  const std::string late_uid = "agent-late-e40";
  const std::string late_pid = "agent-late-pid";
  DsAgent& late = AddAgent(late_pid, late_uid);
  ASSERT_TRUE(late.joined());
  late.Announce(2);
  ASSERT_TRUE(alice().Heard(std::string("agent-user:") + kSession + ":" + late_uid)) << alice().events.All();
  EXPECT_EQ(alice().Call(std::string("agent-greet ") + kSession + " " + late_uid), "-8");
  const std::string late_state = std::string("agent-state:") + kSession + ":" + late_uid + ":";
  const std::string late_text = AgentStateJson(late_uid, "thinking");
  ASSERT_TRUE(late.Send(alice().pid, late_text));
  // The known agent's message goes after it on the same connection: once
  // alice heard that one, the late one has arrived and waits.
  const int known = alice().events.Count(state + "3");
  ASSERT_TRUE(agent.Send(alice().pid, AgentStateJson(kAgentUid, "responding")));
  ASSERT_TRUE(alice().Heard(state + "3", kWaitMs, known + 1)) << alice().events.All();
  EXPECT_EQ(alice().events.Count(late_state), 0) << alice().events.All();
  const std::string room = fixture.Room(kRoom);
  const auto ver_at = room.find("\"participants_ver\":");
  ASSERT_NE(ver_at, std::string::npos);
  const int ver = std::stoi(room.substr(ver_at + 19));
  fixture.Push("participant",
               R"({"action":"join","data":{"id":")" + late_pid + R"(","user":")" + late_uid +
                   R"(","role":"presenter","ver":1,"properties":{}},"total_ver":)" + std::to_string(ver + 1) + "}",
               "", true, alice().pid);
  ASSERT_TRUE(alice().Heard(late_state + "2")) << alice().events.All();
  EXPECT_EQ(alice().events.All().find(HexOf(late_text)), std::string::npos) << alice().events.All();

  ExpectLogsWithout({kDeltaA, kDeltaB, kDeltaC, kReasoning, kFirstSentence, kSecondSentence, kPlainMessage},
                    "Check user if agent, userId: ");
}

// --- subtitles -------------------------------------------------------------------

// "sub-msg" line of a subtitle record.
std::string SubLine(const std::string& uid, const std::string& text, uint64_t index, bool end, bool translation,
                    const std::string& language, uint64_t begin, uint64_t end_time) {
  return "sub-msg:" + HexOf(uid) + ":" + HexOf(text) + ":" + std::to_string(index) + ":" + (end ? "1" : "0") + ":" +
         (translation ? "1" : "0") + ":" + language + ":" + std::to_string(begin) + ":" + std::to_string(end_time);
}

// A source result of bob's with its result object's members given as JSON
// text, and the header's source language.
std::string SourceText(const std::string& members, const std::string& lang = "en") {
  return R"({"event":"subtitleResult","header":{"sourceLang":")" + lang +
         R"("},"payload":{"sourceResult":{"userId":"bob",)" + members + "}}}";
}

// Subtitle texts of the cases: none may reach a log file.
const std::string kHello = "sub-hello-5e81";
const std::string kSentence = "sub-sentence-a3c0";
const std::string kTranslated = "sub-translated-64bd";
const std::string kMarker = "sub-marker-19f2";

TEST_F(AgentSubtitleE2eTest, SubtitlesFromTheServiceReachTheObserver) {
  ASSERT_NO_FATAL_FAILURE(MakeStage());
  if (IsSkipped()) return;
  subtitles_ = std::make_unique<DsSubtitleService>(server());
  ASSERT_TRUE(stage_->Start(alice()));
  ASSERT_EQ(alice().Call("sub-speak en"), "0");
  ASSERT_TRUE(stage_->Join(alice()));

  // The session the service made is joined, and the speak update names
  // alice's ids, the system and her language.
  // When the session was joined before the channel's join succeeded, a first
  // update named nobody and the ids followed in a second one.
  ASSERT_TRUE(subtitles_->WaitSpeakUpdates(1, kWaitMs));
  if (subtitles_->speak_updates()[0].text.find(R"("participantId":"")") != std::string::npos) {
    ASSERT_TRUE(subtitles_->WaitSpeakUpdates(2, kWaitMs));
  }
  const size_t speaks = subtitles_->speak_updates().size();
  const auto update = subtitles_->speak_updates().back();
  EXPECT_EQ(update.pid, alice().pid);
  EXPECT_EQ(update.text, R"({"event":"subtitleInfoUpdate","userInfoList":[{"id":")" + kRoom +
                             R"(","participantId":")" + alice().pid +
                             R"(","properties":{"platform":"Linux","speakLang":"en"},"userId":"alice","ver":1}]})");
  bool joined = false;
  for (const auto& m : server().ds_members(vela::testing::kSubtitleSessionType, vela::testing::kSubtitleSessionKey))
    joined = joined || (m.pid == alice().pid && m.joined);
  EXPECT_TRUE(joined);

  // Enabled with the channel audio subscribed: the current languages'
  // groups are joined (in byte order).
  ASSERT_EQ(alice().Call("sub-translate source en"), "0");
  ASSERT_EQ(alice().Call("sub-audio 1"), "0");
  ASSERT_EQ(alice().Call("sub-enable 1"), "0");
  auto changes = [&](size_t from) {
    std::vector<std::string> out;
    const auto all = subtitles_->group_changes();
    for (size_t i = from; i < all.size(); ++i)
      out.push_back((all[i].join ? "join " : "leave ") + all[i].group + ":" + std::to_string(all[i].result));
    return out;
  };
  ASSERT_TRUE(subtitles_->WaitGroupChanges(2, kWaitMs));
  EXPECT_EQ(changes(0), (std::vector<std::string>{"join en:0", "join source:0"}));

  // Results, row by row, each followed by a marker of the same group: the
  // records between two markers are those of the row.
  struct Row {
    const char* name;
    const char* group;
    std::string text;
    std::vector<std::string> lines;
  };
  const SubtitleSentence sentence{kSentence, 3, false, 100, 900};
  const Row rows[] = {
      {"source", "source", SubtitleSourceJson("bob", "en", {kHello, 3, false, 100, 900}),
       {SubLine("bob", kHello, 3, false, false, "en", 100, 900)}},
      {"index as text", "source", SourceText(R"("result":")" + kHello + R"(","sentenceIndex":"3","sentenceEnd":true)"),
       {SubLine("bob", kHello, 3, true, false, "en", 0, 0)}},
      {"index 3a", "source", SourceText(R"("result":")" + kHello + R"(","sentenceIndex":"3a")"), {}},
      {"index 5000000000", "source", SourceText(R"("result":")" + kHello + R"(","sentenceIndex":5000000000)"), {}},
      {"begin time 5000000000", "source",
       SourceText(R"("result":")" + kHello + R"(","sentenceIndex":4,"beginTime":5000000000,"endTime":7,)"
                  R"("sentenceEnd":false)"),
       {SubLine("bob", kHello, 4, false, false, "en", 0, 7)}},
      {"no sentence end", "source", SourceText(R"("result":")" + kHello + R"(","sentenceIndex":5)"),
       {SubLine("bob", kHello, 5, true, false, "en", 0, 0)}},
      {"empty source language", "source", SubtitleSourceJson("bob", "", {kHello, 6, true, 1, 2}),
       {SubLine("bob", kHello, 6, true, false, "source", 1, 2)}},
      {"empty text", "source", SubtitleSourceJson("bob", "en", {"", 7, true, 1, 2}), {}},
      {"not a result", "source", R"({"event":"subtitleInfoUpdate","header":{},"payload":{}})", {}},
      {"not JSON", "source", R"({"event":"subtitleResult","payload":{"sourceResult":{"result":")" + kHello + "\",", {}},
      {"translation", "en",
       SubtitleTranslationJson("bob", "en", {sentence, {"", 4}, {kTranslated, 5, true, 950, 1200}}),
       {SubLine("bob", kSentence, 3, false, true, "en", 100, 900),
        SubLine("bob", kTranslated, 5, true, true, "en", 950, 1200)}},
      {"empty target language", "en", SubtitleTranslationJson("bob", "", {sentence}),
       {SubLine("bob", kSentence, 3, false, true, "en", 100, 900)}},
      {"second element without index", "en",
       R"({"event":"subtitleResult","header":{"targetLang":"en"},"payload":{"translateResult":{"userId":"bob",)"
       R"("result":[{"sentenceIndex":8,"text":")" + kTranslated + R"("},{"text":")" + kTranslated + R"("}]}}})",
       {SubLine("bob", kTranslated, 8, true, true, "en", 0, 0)}},
  };
  const std::string any = "sub-msg:";
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::string marker = std::string(r.group) == "source"
                                   ? SubtitleSourceJson("marker", "en", {kMarker, 99, true, 0, 0})
                                   : SubtitleTranslationJson("marker", "en", {{kMarker, 99, true, 0, 0}});
    const std::string marker_line = SubLine("marker", kMarker, 99, true, std::string(r.group) != "source", "en", 0, 0);
    const int before = alice().events.Count(any);
    const int markers = alice().events.Count(marker_line);
    ASSERT_EQ(subtitles_->Push(r.group, r.text), 1);
    ASSERT_EQ(subtitles_->Push(r.group, marker), 1);
    ASSERT_TRUE(alice().Heard(marker_line, kWaitMs, markers + 1)) << alice().events.All();
    const auto heard = alice().events.Texts(any);
    std::vector<std::string> lines(heard.begin() + before, heard.end());
    ASSERT_FALSE(lines.empty());
    lines.pop_back();  // the marker
    EXPECT_EQ(lines, r.lines);
  }

  // Another set of languages: exactly the difference is left and joined.
  // The speak update sent after the change comes after its group requests.
  size_t seen = subtitles_->group_changes().size();
  ASSERT_EQ(alice().Call("sub-translate source cn"), "0");
  ASSERT_EQ(alice().Call("sub-speak cn"), "0");
  ASSERT_TRUE(subtitles_->WaitSpeakUpdates(speaks + 1, kWaitMs));
  EXPECT_EQ(changes(seen), (std::vector<std::string>{"leave en:0", "join cn:0"}));
  EXPECT_EQ(subtitles_->Push("en", SubtitleTranslationJson("bob", "en", {sentence})), 0);

  // The service's status, any value beyond 2 as 2.
  EXPECT_TRUE(subtitles_->Status(1, "running"));
  ASSERT_TRUE(alice().Heard("sub-status:1")) << alice().events.All();
  EXPECT_TRUE(subtitles_->Status(7, "odd"));
  ASSERT_TRUE(alice().Heard("sub-status:2")) << alice().events.All();

  // The service closes the session and makes it again in one turn (alice
  // hears the two back to back): it is joined anew, with its groups, and
  // subtitles flow again.
  seen = subtitles_->group_changes().size();
  ASSERT_NE(subtitles_->Recreate(), 0u);
  ASSERT_TRUE(subtitles_->WaitSpeakUpdates(speaks + 2, kWaitMs));
  EXPECT_EQ(subtitles_->speak_updates()[speaks + 1].text.find(R"("speakLang":"cn")") != std::string::npos, true);
  ASSERT_TRUE(subtitles_->WaitGroupChanges(seen + 2, kWaitMs));
  EXPECT_EQ(changes(seen), (std::vector<std::string>{"join cn:0", "join source:0"}));
  const int before = alice().events.Count(any);
  ASSERT_EQ(subtitles_->Push("source", SubtitleSourceJson("bob", "en", {kHello, 10, true, 5, 6})), 1);
  ASSERT_TRUE(alice().Heard(any, kWaitMs, before + 1)) << alice().events.All();
  EXPECT_EQ(alice().events.Texts(any).back(), SubLine("bob", kHello, 10, true, false, "en", 5, 6));

  // An observer that unregisters itself inside its callback: the call
  // returns, and the next sentence, which alice hears, does not reach it.
  ASSERT_TRUE(stage_->Start(bob(), PeerMode::kCpp, {vela::e2e::PeerKindSetting(kUnregisteringPeer)}));
  ASSERT_TRUE(stage_->Join(bob()));
  ASSERT_TRUE(subtitles_->WaitSpeakUpdates(speaks + 3, kWaitMs));
  const size_t bob_from = subtitles_->group_changes().size();
  ASSERT_EQ(bob().Call("sub-audio 1"), "0");
  ASSERT_EQ(bob().Call("sub-enable 1"), "0");
  ASSERT_TRUE(subtitles_->WaitGroupChanges(bob_from + 1, kWaitMs));
  EXPECT_EQ(changes(bob_from), std::vector<std::string>{"join source:0"});
  auto push = [&](int i) {
    return subtitles_->Push("source", SubtitleSourceJson("carol", "en", {kHello + std::to_string(i), 20u, true, 0, 0}));
  };
  ASSERT_EQ(push(1), 2);
  ASSERT_TRUE(bob().Heard("sub-unregister:0")) << bob().events.All();
  const int alice_before = alice().events.Count(any);
  ASSERT_EQ(push(2), 2);
  ASSERT_TRUE(alice().Heard(any, kWaitMs, alice_before + 1)) << alice().events.All();
  EXPECT_EQ(bob().events.Texts("sub-msg:"), std::vector<std::string>{"sub-msg:" + HexOf(kHello + "1")});

  ExpectLogsWithout({kHello, kSentence, kTranslated, kMarker}, "Send subtitle speak update message, ret:");
}

}  // namespace
}  // namespace vela::messaging_e2e::agent_subtitle
