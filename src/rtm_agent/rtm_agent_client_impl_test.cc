/*
 * Runs a real RtmAgentClientImpl between a fake messaging client and a real EventDispatcher and
 * checks what leaves it on both sides. Messages and agent resources go in on the calling thread;
 * the callbacks come out later on the dispatcher's thread, where both recording listeners write to
 * one journal, so the order of agent callbacks and ordinary messages is checked as well. Delivery
 * being asynchronous, the journal is read after the dispatcher has been drained or an entry waited
 * for, and some tests block the dispatcher thread to change the listener or destroy the client
 * while tasks are queued. Sends are synchronous and can be read back from the fake at once.
 */
#include "src/rtm_agent/rtm_agent_client_impl.h"

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/dispatcher/event_dispatcher_test_util.h"

namespace vela::rtc {
namespace {

using test::Call;
using test::Journal;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A key counts as an agent id key by its prefix. The final "1" has no meaning for the client:
// other tests use "any-suffix" or nothing at all after the prefix.
constexpr char kAgentKey[] = "com.velatalk.rtm.agent.agent_id.1";

// The messaging client as the agent client sees it: records every send and
// answers `result`.
class FakeSender : public RtmAgentSender {
 public:
  struct Sent {
    std::string session, uid, payload;
    // Lets ElementsAre compare whole records, so session, user and exact payload text are checked
    // together.
    bool operator==(const Sent&) const = default;
  };
  int SendData(const std::string& sessionId, const std::string& uid, const std::string& payload) override {
    // The concurrency test sends from a thread of its own, so the list is guarded, and sent()
    // hands out a copy instead of a reference into it.
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back({sessionId, uid, payload});
    return result;
  }
  std::vector<Sent> sent() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  std::atomic<int> result{0};

 private:
  mutable std::mutex mutex_;
  std::vector<Sent> sent_;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace that
// encloses FakeSender. Without it a failed comparison would not print the record in this readable
// form.
void PrintTo(const FakeSender::Sent& s, std::ostream* os) { *os << s.session << "/" << s.uid << "/" << s.payload; }

// Its callbacks run on the dispatcher's thread. It leaves out no argument, so an expectation built
// with Call pins them all.
class RecordingAgentListener : public RtmAgentEventListener {
 public:
  explicit RecordingAgentListener(Journal* journal) : journal_(journal) {}
  void OnAgentUserUpdate(const String& s, const String& agent) override {
    journal_->Add(Call("OnAgentUserUpdate", s, agent));
  }
  void OnAgentStateChanged(const String& s, const String& agent, RtmAgentState state) override {
    journal_->Add(Call("OnAgentStateChanged", s, agent, state));
  }
  void OnAgentTranscription(const String& s, const String& uid, const RtmAgentTranscriptionData& d) override {
    // The order of the fields here and in Delivered() must stay the same, as must the cast of
    // beginTime: entries are compared as finished strings.
    journal_->Add(Call("OnAgentTranscription", s, uid, d.text, d.reasoningText, d.end, d.speakerType, d.speakerId,
                       d.roundId, static_cast<long long>(d.beginTime), d.customAttribute));
  }

 private:
  Journal* const journal_;
};

// The defaults describe an open delta of round 5 without a beginTime, from speaker type 2, the
// kind whose deltas accumulate. Tests name just the fields that differ; designated initialisers
// must follow the declaration order, so moving a field here breaks the callers.
struct Tx {
  std::string text;
  bool end = false;
  int32_t round = 5;
  uint64_t begin = 0;
  bool delta = true;
  int32_t speakerType = 2;
  std::string reasoning;
};

std::string TranscriptionText(const Tx& t) {
  Json::Value root;
  root["type"] = 0;
  Json::Value& d = root["data"];
  d["text"] = t.text;
  d["reasoningText"] = t.reasoning;
  d["end"] = t.end;
  d["speakerType"] = t.speakerType;
  d["speakerId"] = "spk";
  d["roundId"] = t.round;
  // Converts to JsonCpp's own 64-bit type, because a plain uint64_t can be ambiguous among the
  // Json::Value constructors on some platforms.
  d["beginTime"] = Json::UInt64(t.begin);
  d["isDelta"] = t.delta;
  d["customAttribute"] = "attr";
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, root);
}

// The journal entry of a transcription as RecordingAgentListener writes it.
std::string Delivered(const std::string& uid, const std::string& text, bool end, int32_t round = 5,
                      uint64_t begin = 0, const std::string& reasoning = "", int32_t speakerType = 2) {
  // "s" is the session Receive() uses, "spk" and "attr" are what TranscriptionText() puts into
  // each message. Changing one of them there means changing it here.
  return Call("OnAgentTranscription", "s", uid, text, reasoning, end, speakerType, "spk", round,
              static_cast<long long>(begin), "attr");
}

// Installs the messaging listener for the whole test but leaves the agent listener to each test,
// since its absence is itself a case: messages then arrive as "Rtm.OnMessage" entries in the same
// journal.
class RtmAgentClientTest : public ::testing::Test {
 protected:
  RtmAgentClientTest()
      : dispatcher_(std::make_shared<EventDispatcher>()),
        sender_(std::make_shared<FakeSender>()),
        client_(std::make_unique<RtmAgentClientImpl>(sender_, dispatcher_)),
        agent_listener_(&journal_),
        rtm_listener_(&journal_) {
    dispatcher_->SetRtmEventListener(&rtm_listener_);
  }
  ~RtmAgentClientTest() override {
    // The client goes first and the dispatcher is stopped next, both in the destructor body, while
    // the listeners and the journal that callbacks write to still exist. Members are destroyed
    // after the body has run.
    client_.reset();
    dispatcher_->Stop();
  }

  // Waits until everything posted so far has run on the dispatcher thread.
  void Drain() {
    // Relies on the dispatcher running tasks in the order they were posted: once this one has run,
    // so have those before it. The promise also orders memory, so what a callback wrote can be
    // read afterwards without a lock.
    std::promise<void> done;
    std::future<void> ran = done.get_future();
    ASSERT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [&done] { done.set_value(); }));
    ASSERT_EQ(ran.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  }
  // Holds the dispatcher thread, so that what is posted next stays queued,
  // until the promise is set.
  std::promise<void> Hold() {
    // The task holds its own copy of the shared future and so does not depend on this function's
    // locals. The caller must keep the returned promise and set it before Drain() or Take();
    // otherwise those wait behind the blocked task until their ten seconds run out.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    EXPECT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [released] { released.wait(); }));
    return release;
  }
  // Clears what it returns, so successive calls in one test see just the entries added since the
  // previous call.
  std::vector<std::string> Take() {
    Drain();
    std::vector<std::string> entries = journal_.entries();
    journal_.Clear();
    return entries;
  }
  // Drains and clears afterwards, so that nothing this update posts can mix with the entries the
  // test goes on to check.
  void AddAgent(const std::string& uid) {
    client_->OnAgentResourceUpdate("s", kAgentKey, 1, uid);
    Drain();
    journal_.Clear();
  }
  void Receive(const std::string& uid, const std::string& data, bool broadcast = false) {
    client_->OnReceive("s", uid, broadcast, data);
  }
  void Receive(const std::string& uid, const Tx& t) { Receive(uid, TranscriptionText(t)); }

  // Declared before the listeners, which keep its address: it is built before them and destroyed
  // after them.
  Journal journal_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::shared_ptr<FakeSender> sender_;
  std::unique_ptr<RtmAgentClientImpl> client_;
  RecordingAgentListener agent_listener_;
  test::RecordingRtmListener rtm_listener_;
};

TEST_F(RtmAgentClientTest, SendsTheProtocolTextsToKnownAgentsOnly) {
  EXPECT_EQ(client_->SendGreetingReady("s", "ag"), -9);
  EXPECT_EQ(client_->SendInterrupt("s", "ag"), -9);
  EXPECT_EQ(client_->SendPushToTalk("s", "ag", RtmAgentPushToTalkStart), -9);
  // The agent check comes before the messaging client is asked, so a refused send leaves no trace
  // there.
  EXPECT_THAT(sender_->sent(), IsEmpty());
  EXPECT_FALSE(client_->IsAgentUser("ag"));

  client_->SetListener(&agent_listener_);
  client_->OnAgentResourceUpdate("s", std::string(kRtmAgentIdResourcePrefix) + "any-suffix", 0, "ag");
  EXPECT_TRUE(client_->IsAgentUser("ag"));
  EXPECT_THAT(Take(), ElementsAre(Call("OnAgentUserUpdate", "s", "ag")));

  EXPECT_EQ(client_->SendGreetingReady("s", "ag"), 0);
  EXPECT_EQ(client_->SendInterrupt("s", "ag"), 0);  // before any join: no local user id
  client_->SetUserId("me");
  EXPECT_EQ(client_->SendInterrupt("s", "ag"), 0);
  EXPECT_EQ(client_->SendPushToTalk("s", "ag", RtmAgentPushToTalkStart), 0);
  EXPECT_EQ(client_->SendPushToTalk("s", "ag", RtmAgentPushToTalkSend), 0);
  EXPECT_EQ(client_->SendPushToTalk("s", "ag", RtmAgentPushToTalkCancel), 0);
  // A value outside the enum is not refused: the message still goes out, with an empty action.
  EXPECT_EQ(client_->SendPushToTalk("s", "ag", static_cast<RtmAgentPushToTalkAction>(7)), 0);
  // The texts are compared byte for byte. JsonCpp writes object members in sorted key order, which
  // is why "data" stands before "type" and "action" before "agentId".
  EXPECT_THAT(sender_->sent(),
              ElementsAre(FakeSender::Sent{"s", "ag", R"({"type":2})"},
                          FakeSender::Sent{"s", "ag", R"({"data":{"agentId":"ag","sendUserId":""},"type":1})"},
                          FakeSender::Sent{"s", "ag", R"({"data":{"agentId":"ag","sendUserId":"me"},"type":1})"},
                          FakeSender::Sent{"s", "ag", R"({"data":{"action":"start","agentId":"ag"},"type":4})"},
                          FakeSender::Sent{"s", "ag", R"({"data":{"action":"send","agentId":"ag"},"type":4})"},
                          FakeSender::Sent{"s", "ag", R"({"data":{"action":"cancel","agentId":"ag"},"type":4})"},
                          FakeSender::Sent{"s", "ag", R"({"data":{"action":"","agentId":"ag"},"type":4})"}));

  // The messaging client's answer is the result; once it is gone nothing is
  // sent and the send fails.
  sender_->result = -7;
  // Agents are not kept per session: "ag" was learned from session "s" and is accepted for another
  // one too. The -7 comes back unchanged.
  EXPECT_EQ(client_->SendGreetingReady("other-session", "ag"), -7);
  EXPECT_EQ(sender_->sent().back(), (FakeSender::Sent{"other-session", "ag", R"({"type":2})"}));
  std::weak_ptr<FakeSender> watch = sender_;
  sender_.reset();
  // Proves that the client holds no strong reference. If it did, the sender would live on and the
  // -1 answers below could not be reached.
  ASSERT_TRUE(watch.expired());
  EXPECT_EQ(client_->SendGreetingReady("s", "ag"), -1);
  EXPECT_EQ(client_->SendInterrupt("s", "ag"), -1);
  // The unknown-agent answer still comes first.
  EXPECT_EQ(client_->SendInterrupt("s", "nobody"), -9);
}

TEST_F(RtmAgentClientTest, AgentResources) {
  client_->SetListener(&agent_listener_);
  base::CapturingLogSink log;
  base::ScopedLogSink scoped(&log, base::LogSeverity::kInfo);
  // Another agent key: a warning, nobody registered.
  client_->OnAgentResourceUpdate("s", "com.velatalk.rtm.agent.other", 1, "x");
  // Near misses on purpose: the first key has another last part, this one stops before it. Sharing
  // the agent prefix is not enough to name an agent.
  client_->OnAgentResourceUpdate("s", "com.velatalk.rtm.agent", 1, "y");
  EXPECT_FALSE(client_->IsAgentUser("x"));
  EXPECT_FALSE(client_->IsAgentUser("y"));
  EXPECT_EQ(log.LinesContaining("Unsupport agent resource key, rscId: com.velatalk.rtm.agent").size(), 2u);
  // An empty value names nobody (and the empty user never becomes an agent).
  client_->OnAgentResourceUpdate("s", kAgentKey, 1, "");
  EXPECT_FALSE(client_->IsAgentUser(""));
  EXPECT_THAT(Take(), IsEmpty());
  // Two warnings for the unsupported keys and one for the empty value.
  EXPECT_EQ(log.LinesContaining("[W]").size(), 3u);
  // Whatever the action (a removal too), the value is an agent from then on.
  client_->OnAgentResourceUpdate("s", kAgentKey, 2, "a1");
  // The bare prefix with an empty suffix is accepted, and so is a negative action.
  client_->OnAgentResourceUpdate("t", std::string(kRtmAgentIdResourcePrefix), -5, "a2");
  EXPECT_TRUE(client_->IsAgentUser("a1"));
  EXPECT_TRUE(client_->IsAgentUser("a2"));
  EXPECT_THAT(Take(), ElementsAre(Call("OnAgentUserUpdate", "s", "a1"), Call("OnAgentUserUpdate", "t", "a2")));
  // Without a listener the update is learned but not reported.
  client_->SetListener(nullptr);
  client_->OnAgentResourceUpdate("s", kAgentKey, 1, "a3");
  EXPECT_TRUE(client_->IsAgentUser("a3"));
  EXPECT_THAT(Take(), IsEmpty());
}

TEST_F(RtmAgentClientTest, ReceivedMessagesThatAreNotAgentMessagesArriveAsMessages) {
  AddAgent("ag");
  client_->SetListener(&agent_listener_);
  const std::vector<std::string> ordinary = {
      "not json",
      R"({"data":{}})",
      R"({"type":2})",
      R"({"type":2,"data":{}})",
      R"({"type":4,"data":{"action":"start","agentId":"ag"}})",
      R"({"type":3,"data":{"state":"thinking"}})",
      R"({"type":0,"data":{"text":"partial"}})",
      std::string("\x00\xff{", 3),
  };
  // Covers text that is no JSON, a missing type, types the client does not take from an agent, and
  // known types with fields missing. The last entry holds a zero byte, hence its explicit length
  // of 3. Broadcast is true here and false further down, to show that the flag is passed through.
  for (const std::string& data : ordinary) Receive("ag", data, true);
  std::vector<std::string> expected;
  // The size is part of the entry, so data cut off at the zero byte would be noticed.
  for (const std::string& data : ordinary) expected.push_back(Call("Rtm.OnMessage", "s", "ag", true, data, data.size()));
  EXPECT_EQ(Take(), expected);

  // An interrupt from the agent is an agent message with nothing to report.
  Receive("ag", R"({"type":1,"data":{}})");
  // Both listeners share the journal, so an empty one means that the interrupt did not reach
  // OnMessage either.
  EXPECT_THAT(Take(), IsEmpty());

  // Without an agent listener everything, agent messages included, is an
  // ordinary message.
  client_->SetListener(nullptr);
  const std::string state = R"({"type":3,"data":{"agentUserId":"ag","state":"thinking"}})";
  const std::string interrupt = R"({"type":1,"data":{}})";
  Receive("ag", state);
  Receive("ag", interrupt);
  EXPECT_THAT(Take(), ElementsAre(Call("Rtm.OnMessage", "s", "ag", false, state, state.size()),
                                  Call("Rtm.OnMessage", "s", "ag", false, interrupt, interrupt.size())));
}

TEST_F(RtmAgentClientTest, StateChanges) {
  client_->SetListener(&agent_listener_);
  // "sender" was never registered as an agent, and the message is still read as one. The callback
  // names "ag", taken from the message, not the user who sent it. Unknown and empty states are
  // reported as listening.
  for (const char* state : {"listening", "thinking", "responding", "sleeping", ""})
    Receive("sender", std::string(R"({"type":3,"data":{"agentUserId":"ag","state":")") + state + "\"}}");
  EXPECT_THAT(Take(), ElementsAre(Call("OnAgentStateChanged", "s", "ag", RtmAgentStateListening),
                                  Call("OnAgentStateChanged", "s", "ag", RtmAgentStateThinking),
                                  Call("OnAgentStateChanged", "s", "ag", RtmAgentStateResponding),
                                  Call("OnAgentStateChanged", "s", "ag", RtmAgentStateListening),
                                  Call("OnAgentStateChanged", "s", "ag", RtmAgentStateListening)));
  // A listener removed while the task waits: nothing is called.
  std::promise<void> release = Hold();
  Receive("sender", R"({"type":3,"data":{"agentUserId":"ag","state":"thinking"}})");
  // Returns at once although the dispatcher thread is blocked, because what blocks it is the task
  // from Hold() and not a listener callback.
  client_->SetListener(nullptr);
  release.set_value();
  EXPECT_THAT(Take(), IsEmpty());
}

TEST_F(RtmAgentClientTest, DeltasAccumulatePerRound) {
  client_->SetListener(&agent_listener_);
  Receive("ag", Tx{.text = "A", .reasoning = "x"});
  Receive("ag", Tx{.text = "B", .reasoning = "y"});
  // The end piece is added before delivery, so the closing callback carries the whole round, "ABC"
  // and "xyz", and the round is emptied after that.
  Receive("ag", Tx{.text = "C", .end = true, .reasoning = "z"});
  // The round's text is empty again: a new delta of round 5 starts over.
  Receive("ag", Tx{.text = "D"});
  Receive("ag", Tx{.text = "E"});
  EXPECT_THAT(Take(), ElementsAre(Delivered("ag", "A", false, 5, 0, "x"), Delivered("ag", "AB", false, 5, 0, "xy"),
                                  Delivered("ag", "ABC", true, 5, 0, "xyz"), Delivered("ag", "D", false),
                                  Delivered("ag", "DE", false)));

  // An end for a round that is not open is delivered as sent and opens
  // nothing.
  Receive("ag", Tx{.text = "F", .end = true, .round = 6});
  // Arrives as "G" and not "FG", which shows that the end of round 6 stored nothing. It also opens
  // round 6 in place of round 5, whose text was "DE".
  Receive("ag", Tx{.text = "G", .round = 6});
  // Only the latest round of a sender is kept: round 5 was dropped.
  Receive("ag", Tx{.text = "H", .round = 5});
  // Senders are apart; other speaker kinds and non-deltas are not
  // accumulated.
  Receive("other", Tx{.text = "I", .round = 5});
  Receive("ag", Tx{.text = "J", .round = 5, .delta = false});
  Receive("ag", Tx{.text = "K", .round = 5, .speakerType = 1});
  // Gives "HL": "J" and "K" were delivered as they came, and neither joined the open round nor
  // closed it.
  Receive("ag", Tx{.text = "L", .round = 5});
  Receive("other", Tx{.text = "M", .round = 5});
  EXPECT_THAT(Take(), ElementsAre(Delivered("ag", "F", true, 6), Delivered("ag", "G", false, 6),
                                  Delivered("ag", "H", false, 5), Delivered("other", "I", false, 5),
                                  Delivered("ag", "J", false, 5), Delivered("ag", "K", false, 5, 0, "", 1),
                                  Delivered("ag", "HL", false, 5), Delivered("other", "IM", false, 5)));

  // Naming the sender an agent again empties its rounds.
  client_->OnAgentResourceUpdate("s", kAgentKey, 1, "ag");
  // Delivered as "N" and not "HLN", since the resource update above emptied the round although its
  // number is the same.
  Receive("ag", Tx{.text = "N", .round = 5});
  EXPECT_THAT(Take(), ElementsAre(Call("OnAgentUserUpdate", "s", "ag"), Delivered("ag", "N", false, 5)));
}

TEST_F(RtmAgentClientTest, ANewSentenceClosesTheOpenOne) {
  client_->SetListener(&agent_listener_);
  Receive("ag", Tx{.text = "one", .begin = 100, .delta = false});
  // The beginTime moves from 100 to 200 while "one" is still open, so "one" is delivered once more
  // with end set, ahead of "two". The sender never sent that end; the client makes it from the
  // last transcription it kept.
  Receive("ag", Tx{.text = "two", .begin = 200, .delta = false});
  // Already ended: nothing to close.
  Receive("ag", Tx{.text = "three", .end = true, .begin = 300, .delta = false});
  Receive("ag", Tx{.text = "four", .begin = 400, .delta = false});
  // Same sentence, no beginTime, or another sender: nothing closed.
  Receive("ag", Tx{.text = "four+", .begin = 400, .delta = false});
  // The last transcription is kept per sender: this one's beginTime of 50 leaves "four+" of "ag"
  // open.
  Receive("other", Tx{.text = "x", .begin = 50, .delta = false});
  // Its beginTime of 0 differs from 400, so "four+" is closed first.
  Receive("ag", Tx{.text = "none", .begin = 0, .delta = false});
  // Nothing is closed here: the sentence before it, "none", had a beginTime of 0 and so cannot be
  // told apart as a sentence of its own.
  Receive("ag", Tx{.text = "after", .begin = 500, .delta = false});
  EXPECT_THAT(Take(), ElementsAre(Delivered("ag", "one", false, 5, 100), Delivered("ag", "one", true, 5, 100),
                                  Delivered("ag", "two", false, 5, 200), Delivered("ag", "two", true, 5, 200),
                                  Delivered("ag", "three", true, 5, 300), Delivered("ag", "four", false, 5, 400),
                                  Delivered("ag", "four+", false, 5, 400), Delivered("other", "x", false, 5, 50),
                                  Delivered("ag", "four+", true, 5, 400), Delivered("ag", "none", false, 5, 0),
                                  Delivered("ag", "after", false, 5, 500)));
}

TEST_F(RtmAgentClientTest, BlankTranscriptions) {
  client_->SetListener(&agent_listener_);
  // Blank and ended: dropped, and not an ordinary message either.
  Receive("ag", Tx{.text = "", .end = true, .delta = false});
  // A delta end whose round is empty again.
  Receive("ag", Tx{.text = "A"});
  // The piece is blank but the round holds "A", so the end is delivered with that text. Blankness
  // is judged after accumulation. The same message again finds the round empty and is dropped.
  Receive("ag", Tx{.text = "", .end = true});
  Receive("ag", Tx{.text = "", .end = true});
  // Blank but not ended: delivered.
  Receive("ag", Tx{.text = "", .end = false, .delta = false});
  // Only reasoning: delivered.
  Receive("ag", Tx{.text = "", .end = true, .delta = false, .reasoning = "r"});
  // Four entries for six messages. A dropped one would otherwise show up here as an
  // "Rtm.OnMessage" entry.
  EXPECT_THAT(Take(), ElementsAre(Delivered("ag", "A", false), Delivered("ag", "A", true), Delivered("ag", "", false),
                                  Delivered("ag", "", true, 5, 0, "r")));
}

TEST_F(RtmAgentClientTest, AccumulatedTextIsBounded) {
  client_->SetListener(&agent_listener_);
  base::CapturingLogSink log;
  base::ScopedLogSink scoped(&log, base::LogSeverity::kInfo);
  // Worked through: the first piece has 20001 bytes and the second brings the round to 50001. That
  // leaves 15535 bytes, room for 5178 whole characters of 3 bytes, so the third piece stops at
  // 65535, one byte under the limit.
  const size_t cap = RtmAgentClientImpl::kMaxDeltaBytes;
  // 2-byte characters over an odd cap offset: the cut never splits one.
  const std::string piece = std::string(1, 'a') + std::string(20000, 'x');
  std::string euro;
  for (int i = 0; i < 10000; ++i) euro += "\xe2\x82\xac";  // 3 bytes each
  Receive("ag", Tx{.text = piece});
  Receive("ag", Tx{.text = euro});
  Receive("ag", Tx{.text = euro});
  Receive("ag", Tx{.text = euro});
  Receive("ag", Tx{.text = "\xe2\x82\xac", .end = true});
  Receive("ag", Tx{.text = "again"});
  Drain();
  const std::vector<std::string> entries = journal_.entries();
  // Has to be fatal, because the lines below index up to entries[5].
  ASSERT_EQ(entries.size(), 6u);
  // Length of an entry up to where its text begins: an entry with an empty text, less its closing
  // character.
  const size_t prefix = Call("OnAgentTranscription", "s", "ag", "").size() - 1;
  auto text_of = [&](const std::string& entry) {
    // The text ends at the first double comma, which comes from the empty reasoning field after
    // it. The pieces sent here must therefore have no reasoning and no double comma.
    return entry.substr(prefix, entry.find(",,", prefix) - prefix);
  };
  EXPECT_EQ(text_of(entries[1]).size(), piece.size() + euro.size());
  // The first cut: within the cap, on a whole character.
  const std::string capped = text_of(entries[2]);
  EXPECT_LE(capped.size(), cap);
  EXPECT_GT(capped.size(), cap - 3);
  EXPECT_EQ((capped.size() - piece.size()) % 3, 0u);
  EXPECT_EQ(capped.substr(capped.size() - 3), "\xe2\x82\xac");
  // Full: later pieces add nothing, the end still closes the round, and
  // the next round starts afresh.
  EXPECT_EQ(text_of(entries[3]), capped);
  EXPECT_EQ(entries[4], Delivered("ag", capped, true));
  EXPECT_EQ(entries[5], Delivered("ag", "again", false));
  // One line for the round, however often it was cut.
  EXPECT_EQ(log.LinesContaining("Agent delta text reached 65536 bytes").size(), 1u);
}

TEST_F(RtmAgentClientTest, ListenerMayCallBackIntoTheClient) {
  AddAgent("ag");
  int sent = 0;
  class Reentrant : public RtmAgentEventListener {
   public:
    Reentrant(RtmAgentClientImpl* client, int* sent) : client_(client), sent_(sent) {}
    // Runs under the listener lock on the dispatcher's thread, so both calls below must work while
    // that lock is held by the same thread. A failed send sets the counter to -100, which no later
    // increment could bring back to the expected 1.
    void OnAgentStateChanged(const String& s, const String& agent, RtmAgentState) override {
      *sent_ = client_->SendGreetingReady(s, agent) == 0 ? *sent_ + 1 : -100;
      client_->SetListener(nullptr);
    }

   private:
    RtmAgentClientImpl* client_;
    int* sent_;
  } reentrant(client_.get(), &sent);
  client_->SetListener(&reentrant);
  Receive("ag", R"({"type":3,"data":{"agentUserId":"ag","state":"thinking"}})");
  Receive("ag", R"({"type":3,"data":{"agentUserId":"ag","state":"thinking"}})");
  // Also makes the plain int readable here: it is written on the dispatcher's thread, and the
  // drain orders that write before the read.
  Drain();
  // The second task found the listener removed by the first.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(sender_->sent().size(), 1u);
}

TEST_F(RtmAgentClientTest, TasksQueuedBeforeDestructionDoNothing) {
  AddAgent("ag");
  client_->SetListener(&agent_listener_);
  std::promise<void> release = Hold();
  Receive("ag", Tx{.text = "A"});
  Receive("ag", R"({"type":3,"data":{"agentUserId":"ag","state":"thinking"}})");
  client_->OnAgentResourceUpdate("s", kAgentKey, 1, "ag2");
  // Three tasks are waiting at this point: a transcription, a state change and an agent update.
  // They hold the delivery state weakly, so once the client is gone they find nothing to call.
  client_.reset();
  release.set_value();
  EXPECT_THAT(Take(), IsEmpty());
}

TEST_F(RtmAgentClientTest, LogsCarryNoTranscriptOrPayload) {
  base::CapturingLogSink log;
  // Captures from the most detailed level up, so a leak in a verbose line counts too.
  base::ScopedLogSink scoped(&log, base::LogSeverity::kVerbose);
  client_->SetListener(&agent_listener_);
  client_->SetUserId("me");
  client_->OnAgentResourceUpdate("s", kAgentKey, 1, "ag");
  Receive("ag", Tx{.text = "SECRET-SPOKEN", .reasoning = "SECRET-REASON"});
  Receive("ag", Tx{.text = "SECRET-SPOKEN", .end = true});
  Receive("ag", R"({"type":3,"data":{"agentUserId":"ag","state":"SECRET-STATE"}})");
  Receive("ag", R"({"type":7,"data":"SECRET-PAYLOAD"})");
  Receive("ag", "SECRET-GARBAGE");
  Receive("ag", R"({"type":0,"data":{"text":"SECRET-PARTIAL"}})");
  client_->SetListener(nullptr);
  Receive("ag", R"({"type":0,"data":{"text":"SECRET-UNHEARD"}})");
  EXPECT_EQ(client_->SendInterrupt("s", "ag"), 0);
  Drain();
  // Without this an empty capture would let the next check pass without having looked at anything.
  ASSERT_FALSE(log.records().empty());
  EXPECT_THAT(log.LinesContaining("SECRET"), IsEmpty());
  // The failures are there, by length.
  EXPECT_EQ(log.LinesContaining("Cannot get valid message data").size(), 1u);
  EXPECT_EQ(log.LinesContaining("Invalid agent message").size(), 1u);
  // The four are the type 7 message, the text that is no JSON, the partial transcription and the
  // one received after the listener was removed. The unknown state is not among them, as it is
  // delivered as listening.
  EXPECT_EQ(log.LinesContaining("OnReceive, parse agent message failed, callback as normal message").size(), 4u);
  EXPECT_TRUE(log.Contains(R"(SendInterrupt, data: {"data":{"agentId":"ag","sendUserId":"me"},"type":1})"));
  EXPECT_TRUE(log.Contains("Set SetUserId, uid: me"));
}

// Data-sync threads feed messages and resources while the application sets
// and removes its listener; callbacks run on the dispatcher thread
// meanwhile, and the client goes while some are still queued.
TEST_F(RtmAgentClientTest, ConcurrentFeedsListenerChangesAndDestruction) {
  AddAgent("ag");
  std::atomic<bool> stop{false};
  auto feed = [&](const std::string& uid) {
    for (int i = 0; i < 400; ++i) {
      // Every seventh piece ends the round and the round number rises every 50 passes, from 0 to
      // 7, so rounds are opened, closed and replaced throughout.
      client_->OnReceive("s", uid, false, TranscriptionText(Tx{.text = "w", .end = i % 7 == 6, .round = i / 50}));
      // The beginTime cycles through 0, 1 and 2, so successive sentences differ and the client
      // keeps having to close open ones.
      client_->OnReceive("s", uid, false, TranscriptionText(Tx{.text = "t", .begin = uint64_t(i % 3), .delta = false}));
      client_->OnReceive("s", uid, false, R"({"type":3,"data":{"agentUserId":"ag","state":"thinking"}})");
      // On even passes both threads name "ag", so they meet on the same agent and on its rounds,
      // which the update empties.
      client_->OnAgentResourceUpdate("s", kAgentKey, 1, i % 2 ? uid : "ag");
      if (i % 50 == 0) client_->SetUserId(uid + std::to_string(i));
      (void)client_->IsAgentUser(uid);
    }
  };
  std::thread a(feed, "ag");
  std::thread b(feed, "bg");
  std::thread sender([&] {
    while (!stop) (void)client_->SendInterrupt("s", "ag");
  });
  for (int i = 0; i < 400; ++i) client_->SetListener(i % 2 ? nullptr : &agent_listener_);
  // The loop's last pass, 399, removes the listener, so it is set again for the rest of the feed.
  client_->SetListener(&agent_listener_);
  a.join();
  b.join();
  stop = true;
  sender.join();
  // All threads that use the client are joined by now; what may still refer to it are the tasks
  // queued on the dispatcher, and the drain that follows lets them run without it.
  client_.reset();
  Drain();
  // Every interrupt went out with a whole user id.
  for (const FakeSender::Sent& s : sender_->sent()) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    ASSERT_TRUE(reader->parse(s.payload.data(), s.payload.data() + s.payload.size(), &root, nullptr));
    const std::string uid = root["data"]["sendUserId"].asString();
    // User ids set by the feeds look like "ag0" or "bg350"; an empty one belongs to an interrupt
    // sent before the first was set. Anything else would mean the id was read while it was being
    // changed.
    EXPECT_TRUE(uid.empty() || uid.rfind("ag", 0) == 0 || uid.rfind("bg", 0) == 0) << uid;
  }
  EXPECT_FALSE(journal_.entries().empty());
}

TEST(RtmAgentRouterFactoryTest, MakesClientsOverTheDispatcher) {
  auto dispatcher = std::make_shared<EventDispatcher>();
  auto sender = std::make_shared<FakeSender>();
  RtmAgentRouterFactory factory = MakeRtmAgentRouterFactory(dispatcher);
  std::shared_ptr<RtmAgentRouter> router = factory(sender);
  ASSERT_NE(router, nullptr);
  ASSERT_NE(router->client(), nullptr);
  Journal journal;
  RecordingAgentListener listener(&journal);
  router->client()->SetListener(&listener);
  router->OnAgentResourceUpdate("s", kAgentKey, 1, "ag");
  EXPECT_TRUE(router->IsAgentUser("ag"));
  // The fixture's Drain() is not available here, so this waits for the callback's entry itself.
  EXPECT_TRUE(journal.WaitForCount(1));
  EXPECT_THAT(journal.entries(), ElementsAre(Call("OnAgentUserUpdate", "s", "ag")));
  EXPECT_EQ(router->client()->SendGreetingReady("s", "ag"), 0);
  EXPECT_THAT(sender->sent(), ElementsAre(FakeSender::Sent{"s", "ag", R"({"type":2})"}));
  // Another client of the same factory knows nothing of the first's agents.
  EXPECT_FALSE(factory(sender)->IsAgentUser("ag"));
  // The client is released and the dispatcher stopped before the local listener and journal go out
  // of scope, so no callback can reach them after that.
  router.reset();
  dispatcher->Stop();
}

}  // namespace
}  // namespace vela::rtc
