// ConferenceSocketSignalingChannel2 over a recording signalling client: the
// mapping of every operation (signal-client operation, argument order, fixed
// event names), the wrappers that bring callbacks back to the SDK thread, and
// the observers reaching the signalling client.
#include "sdk/conference/signaling/conference_socket_signaling_channel2.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "sdk/conference/signaling/conference_signaling_message_text.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_test_util.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_util.h"

namespace zuv::conference {
namespace {

using channel_test::CallLog;
using channel_test::RecordingObserver;

// Checks the second channel by replacing its signalling client with a fake that turns each request
// into a line of text and keeps the request's callbacks as one pending completer. A test calls the
// channel on the SDK thread, compares the recorded line, then takes the completer and fires it as
// success or failure from a thread it chooses. A probe wrapped around the callbacks logs the
// outcome, the thread and whether it ran inside the completion. Fake, channel and log are shared
// through the fixture, so a completer has to be taken before the next recorded call replaces it.
sio::message::ptr Tree(const std::string& text) { return sio::string_message::create(text); }

std::string Show(const sio::message::ptr& m) { return SioMessageToText(m); }

// Records each call as one line and keeps a completer per call: completing
// it calls the success callback (with a sample value) or the failure one.
class RecordingSignalClient : public SignalClientInterface {
 public:
  using Completer = std::function<void(bool success)>;

  void SetLinkClient(const std::shared_ptr<mvx::LinkClient>& l) override {
    // The null completer also drops whatever was pending, so a TakeCompleter after this call
    // returns empty.
    Record(std::string("SetLinkClient(") + (l ? "set" : "empty") + ")", nullptr);
  }
  void AddObserver(std::weak_ptr<Observer> o) override {
    // Locks and appends directly instead of going through Record, so the observer and its line
    // appear together and a pending completer is left in place.
    std::lock_guard<std::mutex> lock(mutex_);
    observers.push_back(o);
    lines.push_back("AddObserver");
  }
  void RemoveObserver(std::weak_ptr<Observer> o) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto target = o.lock();
    // Weak pointers have no equality operator, so both sides are locked and the owned objects
    // compared. An expired entry locks to null and therefore does not match a live target.
    std::erase_if(observers, [&](const std::weak_ptr<Observer>& w) { return w.lock() == target; });
    lines.push_back("RemoveObserver");
  }
  void DisableEventCallback() override {
    Record("DisableEventCallback()", nullptr);
    disabled = true;
  }
  void Join(const std::string& token, AnswerCallback ok, FailureCallback fail,
            const SignalingLoginOptions& o) override {
    // std::to_string turns a bool into 1 or 0, so options {true, false} with token "tok" give
    // "Join(tok,1,0)". Swapped flags would give 0,1 and fail the comparison.
    Record("Join(" + token + "," + std::to_string(o.need_personality_audio_stream) + "," +
               std::to_string(o.optimize_signal_for_big_conference) + ")",
           Answer(std::move(ok), std::move(fail)));
  }
  void Leave(SuccessCallback ok, FailureCallback fail) override {
    Record("Leave()", Plain(std::move(ok), std::move(fail)));
  }
  void Migrate(const std::string& token, AnswerCallback ok, FailureCallback fail) override {
    Record("Migrate(" + token + ")", Answer(std::move(ok), std::move(fail)));
  }
  void JoinGroup(const std::string& g, const std::string& u, bool a, bool b, AnswerCallback ok,
                 FailureCallback fail) override {
    // The two flags are printed in parameter order. The test passes different values for them, so
    // a channel that exchanged them would record "JoinGroup(g,u,0,1)" instead of
    // "JoinGroup(g,u,1,0)".
    Record("JoinGroup(" + g + "," + u + "," + std::to_string(a) + "," + std::to_string(b) + ")",
           Answer(std::move(ok), std::move(fail)));
  }
  void LeaveGroup(const std::string& g, int32_t r, bool a, AnswerCallback ok, FailureCallback fail) override {
    Record("LeaveGroup(" + g + "," + std::to_string(r) + "," + std::to_string(a) + ")",
           Answer(std::move(ok), std::move(fail)));
  }
  void DismissGroup(const std::string& g, int32_t r, AnswerCallback ok, FailureCallback fail) override {
    Record("DismissGroup(" + g + "," + std::to_string(r) + ")", Answer(std::move(ok), std::move(fail)));
  }
  void ObserveAllGroups(AnswerCallback ok, FailureCallback fail) override {
    Record("ObserveAllGroups()", Answer(std::move(ok), std::move(fail)));
  }
  void UnObserveAllGroups(AnswerCallback ok, FailureCallback fail) override {
    Record("UnObserveAllGroups()", Answer(std::move(ok), std::move(fail)));
  }
  void SetGroupProperties(const std::string& g, const std::map<std::string, std::string>& p, AnswerCallback ok,
                          FailureCallback fail) override {
    std::string s;
    // std::map iterates in ascending key order, so the text does not depend on insertion order:
    // a=1 and b=2 give "a=1;b=2;", with a separator after the last pair too.
    for (auto& [k, v] : p) s += k + "=" + v + ";";
    Record("SetGroupProperties(" + g + "," + s + ")", Answer(std::move(ok), std::move(fail)));
  }
  void RemoveGroupProperties(const std::string& g, const std::vector<std::string>& keys, AnswerCallback ok,
                             FailureCallback fail) override {
    std::string s;
    for (auto& k : keys) s += k + ";";
    Record("RemoveGroupProperties(" + g + "," + s + ")", Answer(std::move(ok), std::move(fail)));
  }
  void AllocateStreamSession(const std::string& type, sio::message::ptr o, SessionCallback ok,
                             FailureCallback fail) override {
    // Built in place because the success callback takes a session id, which neither Answer nor
    // Plain can supply. The failure code is the one Plain uses, and the table test relies on that.
    Record("AllocateStreamSession(" + type + "," + Show(o) + ")",
           [ok = std::move(ok), fail = std::move(fail)](bool s) {
             s ? ok("session-7") : fail(MakeChannelException(5003, "not in conference"));
           });
  }
  void DeallocateStreamSession(const std::string& e, const std::string& id, SuccessCallback ok,
                               FailureCallback fail) override {
    Record("DeallocateStreamSession(" + e + "," + id + ")", Plain(std::move(ok), std::move(fail)));
  }
  void CreateStreamDialog(const std::string& id) override {
    // Record takes and releases mutex_ itself, so it has to finish before the lock below is taken;
    // std::mutex is not recursive and calling Record under the lock would deadlock.
    Record("CreateStreamDialog(" + id + ")", nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    // A set keeps one entry per id, so creating "s1" twice leaves a single dialog, and erasing an
    // unknown id changes nothing. The repeated calls still show up in lines.
    dialogs.insert(id);
  }
  void RemoveStreamDialog(const std::string& id) override {
    Record("RemoveStreamDialog(" + id + ")", nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    dialogs.erase(id);
  }
  void SendCandidate(const std::string& n, sio::message::ptr m, SuccessCallback ok, FailureCallback fail) override {
    Record("SendCandidate(" + n + "," + Show(m) + ")", Plain(std::move(ok), std::move(fail)));
  }
  void SendSdp(const std::string& n, sio::message::ptr m, SuccessCallback ok, FailureCallback fail) override {
    Record("SendSdp(" + n + "," + Show(m) + ")", Plain(std::move(ok), std::move(fail)));
  }
  void SendStreamSettingMessage(const std::string& id, const std::string& n, const std::string& v, SuccessCallback ok,
                                FailureCallback fail) override {
    Record("SendStreamSettingMessage(" + id + "," + n + "," + v + ")", Plain(std::move(ok), std::move(fail)));
  }
  void SendStreamPropertiesMessage(const std::string& id, const std::string& p, SuccessCallback ok,
                                   FailureCallback fail) override {
    Record("SendStreamPropertiesMessage(" + id + "," + p + ")", Plain(std::move(ok), std::move(fail)));
  }
  void SendStreamControlMessage(const std::string& id, const std::string& a, const std::string& o,
                                SuccessCallback ok, FailureCallback fail, const void* extra) override {
    // The pointer is never dereferenced; the line only tells null from non-null, so a test may
    // pass the address of any object.
    Record("SendStreamControlMessage(" + id + "," + a + "," + o + "," + (extra ? "extra" : "null") + ")",
           Plain(std::move(ok), std::move(fail)));
  }
  void SendSubscriptionControlMessage(const std::string& id, const std::string& a, const std::string& o,
                                      SuccessCallback ok, FailureCallback fail) override {
    Record("SendSubscriptionControlMessage(" + id + "," + a + "," + o + ")", Plain(std::move(ok), std::move(fail)));
  }
  void SendSubscriptionUpdateMessage(sio::message::ptr m, SuccessCallback ok, FailureCallback fail) override {
    Record("SendSubscriptionUpdateMessage(" + Show(m) + ")", Plain(std::move(ok), std::move(fail)));
  }
  void SendMessage(const std::string& e, sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    // The method name in the line is what separates this call from SendMessageEx, as both take the
    // same arguments and use the same kind of completer.
    Record("SendMessage(" + e + "," + Show(m) + ")", Answer(std::move(ok), std::move(fail)));
  }
  void SendMessageEx(const std::string& e, sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Record("SendMessageEx(" + e + "," + Show(m) + ")", Answer(std::move(ok), std::move(fail)));
  }
  void SendCustomMessage(const std::string& m, const std::string& r, SuccessCallback ok,
                         FailureCallback fail) override {
    Record("SendCustomMessage(" + m + "," + r + ")", Plain(std::move(ok), std::move(fail)));
  }
  void GetParticipantsAndStreams(const std::vector<std::string>& ids, AnswerCallback ok,
                                 FailureCallback fail) override {
    // Join with a single vector picks the private static helper below, not the Join request, which
    // takes four parameters.
    Record("GetParticipantsAndStreams(" + Join(ids) + ")", Answer(std::move(ok), std::move(fail)));
  }
  void QueryParticipantsNetworkState(const std::vector<std::string>& ids, AnswerCallback ok,
                                     FailureCallback fail) override {
    Record("QueryParticipantsNetworkState(" + Join(ids) + ")", Answer(std::move(ok), std::move(fail)));
  }
  void SendParticipantPropertiesMessage(const std::string& id, const std::string& p, SuccessCallback ok,
                                        FailureCallback fail) override {
    Record("SendParticipantPropertiesMessage(" + id + "," + p + ")", Plain(std::move(ok), std::move(fail)));
  }

  // Returns a copy made under the lock, so the text stays valid when a later call grows the
  // vector. Before the first call it is empty.
  std::string LastLine() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines.empty() ? "" : lines.back();
  }
  // Hands over the pending completer once; a second take without a new request returns an empty
  // function, which the tests catch with ASSERT_TRUE. The caller runs it after the mutex is
  // released, so a callback may call back into this client without deadlocking.
  Completer TakeCompleter() {
    std::lock_guard<std::mutex> lock(mutex_);
    Completer c = std::move(last_completer);
    // A moved-from std::function is in an unspecified state, so it is cleared explicitly to make
    // "nothing pending" certain.
    last_completer = nullptr;
    return c;
  }

  // The tests read these members directly, without mutex_, so they may be looked at only once the
  // calls that change them have returned.
  std::vector<std::weak_ptr<Observer>> observers;
  std::vector<std::string> lines;
  std::set<std::string> dialogs;
  bool disabled = false;

 private:
  // Ends every id with ';', so {"a", "b"} becomes "a;b;" and an empty list becomes empty text.
  static std::string Join(const std::vector<std::string>& v) {
    std::string s;
    for (auto& i : v) s += i + ";";
    return s;
  }
  // Completer for requests answered with a tree. Its failure code, 3012, differs from the 5003 of
  // the other two kinds, so a logged failure also shows which kind of completer the request was
  // given.
  static Completer Answer(AnswerCallback ok, FailureCallback fail) {
    return [ok = std::move(ok), fail = std::move(fail)](bool s) {
      s ? ok(Tree("answer")) : fail(MakeChannelException(3012, "not in conference"));
    };
  }
  static Completer Plain(SuccessCallback ok, FailureCallback fail) {
    return [ok = std::move(ok), fail = std::move(fail)](bool s) {
      s ? ok() : fail(MakeChannelException(5003, "not in conference"));
    };
  }
  // Appends the line and replaces the pending completer in one locked step, so LastLine and
  // TakeCompleter refer to the same request. Callers must not hold mutex_. The callbacks of an
  // earlier request that was not taken are destroyed uncalled.
  void Record(const std::string& line, Completer c) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines.push_back(line);
    last_completer = std::move(c);
  }
  std::mutex mutex_;
  Completer last_completer;
};

// Gives each test a fresh channel wired to a fresh fake, on top of the SDK thread handling of the
// base fixture.
class Channel2Test : public channel_test::SdkThreadTest {
 protected:
  void SetUp() override {
    SdkThreadTest::SetUp();
    client_ = std::make_shared<RecordingSignalClient>();
    // The factory captures a local copy of the pointer and returns it, so channel and fixture
    // share one fake and the test can inspect what the channel did to it.
    auto client = client_;
    channel_ = ConferenceSocketSignalingChannel2::Create(
        nullptr, false, config_, [client](const auto&, const auto&) { return client; });
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference
    // channel_ without checking it.
    ASSERT_TRUE(channel_);
  }
  void TearDown() override {
    // The channel is released before the base fixture is torn down, so its destructor still runs
    // with the base's environment in place.
    channel_.reset();
    SdkThreadTest::TearDown();
  }
  std::shared_ptr<RecordingSignalClient> client_;
  std::shared_ptr<ConferenceSocketSignalingChannel2> channel_;
  CallLog log_;
};

// The callbacks of one call log "ok" or "fail:<code>", with the thread and
// whether they ran inside the completion (synchronously).
struct Probe {
  // Not owned. Callbacks carry copies of this pointer, so the log has to outlive any callback
  // still on its way.
  CallLog* log;
  // The thread inside the completion call, while it runs.
  struct Completing {
    std::mutex mutex;
    std::thread::id thread;
    bool active = false;
  };
  // Shared rather than held by value: the callbacks hold copies of the probe, and Begin and End on
  // the original must be visible to them. Each new Probe gets a state of its own.
  std::shared_ptr<Completing> completing = std::make_shared<Completing>();
  // Has to run on the thread that will fire the completer, since it stores the current thread id
  // for Add to compare with.
  void Begin() const {
    std::lock_guard<std::mutex> lock(completing->mutex);
    completing->thread = std::this_thread::get_id();
    completing->active = true;
  }
  void End() const {
    std::lock_guard<std::mutex> lock(completing->mutex);
    completing->active = false;
  }
  // Builds one log entry, for example "ok@sdk,sync" for a callback run in place on the SDK thread,
  // or "ok@sdk" for one that came later as a task.
  void Add(const std::string& what) const {
    bool sync;
    {
      std::lock_guard<std::mutex> lock(completing->mutex);
      // Both conditions are needed. A task posted from the SDK thread runs on the same thread but
      // after End, so active is false; a task posted from another thread may run while active is
      // still true, but its thread id differs.
      sync = completing->active && completing->thread == std::this_thread::get_id();
    }
    log->Add(what + (zuv::base::SdkThread::IsCurrent() ? "@sdk" : "@other") + (sync ? ",sync" : ""));
  }
  AnswerCallback answer() const {
    // The probe is captured by value, so the callback stays usable if it runs after the caller's
    // probe is gone.
    return [p = *this](sio::message::ptr m) { p.Add("ok:" + Show(m)); };
  }
  SessionCallback session() const {
    return [p = *this](const std::string& id) { p.Add("ok:" + id); };
  }
  SuccessCallback plain() const {
    return [p = *this] { p.Add("ok"); };
  }
  FailureCallback failure() const {
    // Logs the numeric exception type, so the 3012 and 5003 set by the fake can be compared as
    // text.
    return [p = *this](ExceptionPtr e) { p.Add("fail:" + std::to_string(static_cast<int32_t>(e->Type()))); };
  }
};

// Runs each table row four times: success and failure, each completed on the SDK thread and on a
// foreign one. The row says which request must reach the fake and which outcomes may be delivered
// in place.
TEST_F(Channel2Test, EveryOperationMapsToItsSignalClientCall) {
  using Call = std::function<void(ConferenceSocketSignalingChannel2&, const Probe&)>;
  auto msg = Tree("m");
  // Only its address is used, to make the extra argument non-null; the fake records that as
  // "extra".
  const int marker = 0;
  // The rows also fix the choices the channel makes itself: with both labels set the session type
  // is "publish", with just the second it is "subscribe", and with none it is empty. Candidates
  // and SDP both travel under "soac", and the peer connection, batch and collate requests become
  // SendMessage with a fixed event name.
  const struct Row {
    const char* op;
    Call call;
    std::string expected;
    // True means the callback runs at once when completion happens on the SDK thread and is posted
    // otherwise; false means it is posted in both cases. Success and failure have separate flags
    // because they differ: Connect has true and false, SendMessageEx true for both.
    bool run_or_post_success;
    bool run_or_post_failure;
    // Also decides the expected failure code further down, so a row for a tree answer has to start
    // with ok:" including the quote.
    std::string success_text;
  } rows[] = {
      {"Connect", [](auto& c, const Probe& p) { c.Connect("tok", p.answer(), p.failure(), {true, false}); },
       "Join(tok,1,0)", true, false, "ok:\"answer\""},
      {"Migrate", [](auto& c, const Probe& p) { c.Migrate("mt", p.answer(), p.failure()); }, "Migrate(mt)", true,
       false, "ok:\"answer\""},
      {"JoinGroup", [](auto& c, const Probe& p) { c.JoinGroup("g", "u", true, false, p.answer(), p.failure()); },
       "JoinGroup(g,u,1,0)", true, false, "ok:\"answer\""},
      {"LeaveGroup", [](auto& c, const Probe& p) { c.LeaveGroup("g", 7, true, p.answer(), p.failure()); },
       "LeaveGroup(g,7,1)", true, false, "ok:\"answer\""},
      {"DismissGroup", [](auto& c, const Probe& p) { c.DismissGroup("g", 3, p.answer(), p.failure()); },
       "DismissGroup(g,3)", true, false, "ok:\"answer\""},
      {"ObserveAllGroups", [](auto& c, const Probe& p) { c.ObserveAllGroups(p.answer(), p.failure()); },
       "ObserveAllGroups()", true, false, "ok:\"answer\""},
      {"UnobserveAllGroups", [](auto& c, const Probe& p) { c.UnobserveAllGroups(p.answer(), p.failure()); },
       "UnObserveAllGroups()", true, false, "ok:\"answer\""},
      {"SetGroupProperties",
       [](auto& c, const Probe& p) { c.SetGroupProperties("g", {{"a", "1"}, {"b", "2"}}, p.answer(), p.failure()); },
       "SetGroupProperties(g,a=1;b=2;)", true, false, "ok:\"answer\""},
      {"RemoveGroupProperties",
       [](auto& c, const Probe& p) { c.RemoveGroupProperties("g", {"a", "b"}, p.answer(), p.failure()); },
       "RemoveGroupProperties(g,a;b;)", true, false, "ok:\"answer\""},
      {"SendInitializationMessage both labels",
       [msg](auto& c, const Probe& p) { c.SendInitializationMessage(msg, "pub", "sub", p.session(), p.failure()); },
       "AllocateStreamSession(publish,\"m\")", false, false, "ok:session-7"},
      {"SendInitializationMessage subscribe",
       [msg](auto& c, const Probe& p) { c.SendInitializationMessage(msg, "", "sub", p.session(), p.failure()); },
       "AllocateStreamSession(subscribe,\"m\")", false, false, "ok:session-7"},
      {"SendInitializationMessage no label",
       [msg](auto& c, const Probe& p) { c.SendInitializationMessage(msg, "", "", p.session(), p.failure()); },
       "AllocateStreamSession(,\"m\")", false, false, "ok:session-7"},
      {"SendCandidate", [msg](auto& c, const Probe& p) { c.SendCandidate(msg, p.plain(), p.failure(), true); },
       "SendCandidate(soac,\"m\")", false, false, "ok"},
      {"SendSdp", [msg](auto& c, const Probe& p) { c.SendSdp(msg, p.plain(), p.failure(), false); },
       "SendSdp(soac,\"m\")", false, false, "ok"},
      {"SendStreamEvent", [](auto& c, const Probe& p) { c.SendStreamEvent("unpublish", "s1", p.plain(), p.failure()); },
       "DeallocateStreamSession(unpublish,s1)", false, false, "ok"},
      {"SendCustomMessage", [](auto& c, const Probe& p) { c.SendCustomMessage("hi", "", p.plain(), p.failure()); },
       "SendCustomMessage(hi,)", false, false, "ok"},
      {"SendStreamSettingMessage",
       [](auto& c, const Probe& p) {
         c.SendStreamSettingMessage("s1", "audio-stream-role", "multimedia", p.plain(), p.failure());
       },
       "SendStreamSettingMessage(s1,audio-stream-role,multimedia)", false, false, "ok"},
      {"SendStreamPropertiesMessage",
       [](auto& c, const Probe& p) { c.SendStreamPropertiesMessage("s1", "{}", p.plain(), p.failure()); },
       "SendStreamPropertiesMessage(s1,{})", false, false, "ok"},
      {"SendStreamControlMessage",
       [&marker](auto& c, const Probe& p) {
         c.SendStreamControlMessage("s1", "audio", "pause", p.plain(), p.failure(), &marker);
       },
       "SendStreamControlMessage(s1,audio,pause,extra)", false, false, "ok"},
      {"SendSubscriptionControlMessage",
       [](auto& c, const Probe& p) { c.SendSubscriptionControlMessage("s2", "video", "play", p.plain(), p.failure()); },
       "SendSubscriptionControlMessage(s2,video,play)", false, false, "ok"},
      {"SendSubscriptionUpdateMessage",
       [msg](auto& c, const Probe& p) { c.SendSubscriptionUpdateMessage(msg, p.plain(), p.failure()); },
       "SendSubscriptionUpdateMessage(\"m\")", false, false, "ok"},
      {"SendMessage", [msg](auto& c, const Probe& p) { c.SendMessage("sync-data", msg, p.answer(), p.failure()); },
       "SendMessage(sync-data,\"m\")", false, false, "ok:\"answer\""},
      {"SendMessageEx", [msg](auto& c, const Probe& p) { c.SendMessageEx("query", msg, p.answer(), p.failure()); },
       "SendMessageEx(query,\"m\")", true, true, "ok:\"answer\""},
      {"GetParticipantsAndStreams",
       [](auto& c, const Probe& p) { c.GetParticipantsAndStreams({"a", "b"}, p.answer(), p.failure()); },
       "GetParticipantsAndStreams(a;b;)", false, false, "ok:\"answer\""},
      {"QueryParticipantsNetworkState",
       [](auto& c, const Probe& p) { c.QueryParticipantsNetworkState({"a"}, p.answer(), p.failure()); },
       "QueryParticipantsNetworkState(a;)", false, false, "ok:\"answer\""},
      {"SendParticipantPropertiesMessage",
       [](auto& c, const Probe& p) { c.SendParticipantPropertiesMessage("p", "{}", p.plain(), p.failure()); },
       "SendParticipantPropertiesMessage(p,{})", false, false, "ok"},
      {"Disconnect", [](auto& c, const Probe& p) { c.Disconnect(p.plain(), p.failure()); }, "Leave()", false, false,
       "ok"},
      {"SendCreatePCMessage", [msg](auto& c, const Probe& p) { c.SendCreatePCMessage(msg, p.answer(), p.failure()); },
       "SendMessage(create-peer-connection,\"m\")", false, false, "ok:\"answer\""},
      {"SendClosePCMessage", [msg](auto& c, const Probe& p) { c.SendClosePCMessage(msg, p.answer(), p.failure()); },
       "SendMessage(close-peer-connection,\"m\")", false, false, "ok:\"answer\""},
      {"SendBatchSubscribeMessage",
       [msg](auto& c, const Probe& p) { c.SendBatchSubscribeMessage(msg, p.answer(), p.failure()); },
       "SendMessage(batch-subscribe,\"m\")", false, false, "ok:\"answer\""},
      {"SendBatchUnsubscribeMessage",
       [msg](auto& c, const Probe& p) { c.SendBatchUnsubscribeMessage(msg, p.answer(), p.failure()); },
       "SendMessage(batch-unsubscribe,\"m\")", false, false, "ok:\"answer\""},
      {"SendBatchPublishMessage",
       [msg](auto& c, const Probe& p) { c.SendBatchPublishMessage(msg, p.answer(), p.failure()); },
       "SendMessage(batch-publish,\"m\")", false, false, "ok:\"answer\""},
      {"SendBatchUnpublishMessage",
       [msg](auto& c, const Probe& p) { c.SendBatchUnpublishMessage(msg, p.answer(), p.failure()); },
       "SendMessage(batch-unpublish,\"m\")", false, false, "ok:\"answer\""},
      {"SendCollateMessage", [msg](auto& c, const Probe& p) { c.SendCollateMessage(msg, p.answer(), p.failure()); },
       "SendMessage(collate,\"m\")", false, false, "ok:\"answer\""},
  };
  for (const Row& row : rows) {
    for (bool success : {true, false}) {
      for (bool complete_on_sdk : {true, false}) {
        // The log is shared by all runs, so it is emptied first; the comparison at the end expects
        // exactly one line.
        log_.Clear();
        Probe probe{&log_};
        OnSdk([&] { row.call(*channel_, probe); });
        EXPECT_EQ(client_->LastLine(), row.expected) << row.op;
        RecordingSignalClient::Completer complete = client_->TakeCompleter();
        // Stops here if the request never reached the fake or was recorded without callbacks;
        // calling an empty std::function would throw.
        ASSERT_TRUE(complete) << row.op;
        // Begin and End sit inside the lambda so that the thread id they record is that of the
        // thread running the completer, whichever branch below is taken.
        auto run = [&] {
          probe.Begin();
          complete(success);
          probe.End();
        };
        if (complete_on_sdk) {
          OnSdk(run);
        } else {
          // The join ends the foreign thread, but the callback it posted may still be waiting on
          // the SDK thread, hence the wait that follows.
          std::thread(run).join();
        }
        ASSERT_TRUE(log_.WaitFor("", 3000)) << row.op;
        Flush();
        // Run-or-post runs at once when completed on the SDK thread; every
        // other case arrives later as an SDK-thread task.
        const bool immediate = complete_on_sdk && (success ? row.run_or_post_success : row.run_or_post_failure);
        // Answer kinds fail with the group code of the fake, the others with 5003.
        const bool answer_kind = row.success_text.rfind("ok:\"", 0) == 0;
        const std::string outcome = success ? row.success_text : answer_kind ? "fail:3012" : "fail:5003";
        // Compares the whole log, so a second callback fails as well. Connect completed on the SDK
        // thread must log ok:"answer"@sdk,sync on success but fail:3012@sdk on failure; from a
        // foreign thread the suffix is missing in both cases.
        EXPECT_EQ(log_.Lines(), std::vector<std::string>{outcome + "@sdk" + (immediate ? ",sync" : "")})
            << row.op << " success:" << success << " on sdk:" << complete_on_sdk;
      }
    }
  }
}

TEST_F(Channel2Test, EmptyCallbacksAreNeverCalled) {
  // Both wrapper kinds hold empty callbacks: completing them delivers
  // nothing and fails nothing.
  OnSdk([&] { channel_->SendCandidate(Tree("c"), nullptr, nullptr, false); });
  auto complete = client_->TakeCompleter();
  ASSERT_TRUE(complete);
  // SendCandidate posts its outcome, so completing it from a foreign thread covers the path
  // through a task.
  std::thread([&] { complete(true); }).join();
  OnSdk([&] { channel_->SendMessageEx("e", Tree("c"), nullptr, nullptr); });
  complete = client_->TakeCompleter();
  ASSERT_TRUE(complete);
  // SendMessageEx delivers failures in place on the SDK thread, so this covers the direct path
  // with an empty failure callback.
  OnSdk([&] { complete(false); });
  Flush();
  EXPECT_EQ(client_->LastLine(), "SendMessageEx(e,\"c\")");
}

TEST_F(Channel2Test, StreamSessionsObserversLinkClientAndEventSwitch) {
  // Declared before the observer, which keeps a pointer to it, so it is destroyed after the
  // observer's local reference.
  CallLog events;
  auto observer = std::make_shared<RecordingObserver>(&events);
  OnSdk([&] {
    channel_->AllocateStreamSession("s1");
    // The repeated id and the unknown one below must not disturb the dialogs: the set still has to
    // hold just "s1".
    channel_->AllocateStreamSession("s1");
    channel_->DeallocateStreamSession("nope");
    channel_->AddObserver(observer);
    channel_->SetLinkClient(nullptr);
    channel_->DisableEventCallback();
  });
  EXPECT_EQ(client_->dialogs, (std::set<std::string>{"s1"}));
  ASSERT_EQ(client_->observers.size(), 1u);
  EXPECT_EQ(client_->observers[0].lock(), observer);
  EXPECT_TRUE(client_->disabled);
  // DisableEventCallback was the last call and recorded the last line, so the link client's line
  // is the one before it.
  EXPECT_EQ(client_->lines[client_->lines.size() - 2], "SetLinkClient(empty)");
  // The signalling client's events reach the observer; the base channel's
  // own list stays empty.
  client_->observers[0].lock()->OnSignalStateEvent("connected");
  // The event was raised directly on the test's own thread, and the suffix shows that the observer
  // was called there, with no hop to the SDK thread.
  EXPECT_EQ(events.Lines(), std::vector<std::string>{"OnSignalStateEvent:connected (off the SDK thread)"});
  OnSdk([&] { channel_->RemoveObserver(observer); });
  EXPECT_TRUE(client_->observers.empty());
}

// Uses no fixture because the first check needs a state in which the SDK thread has not been
// started.
TEST(Channel2CreateTest, EmptyWithoutTheSdkThreadOrASignalClient) {
  int made = 0;
  auto factory = [&made](const auto&, const auto&) {
    ++made;
    return std::make_shared<RecordingSignalClient>();
  };
  EXPECT_FALSE(ConferenceSocketSignalingChannel2::Create(nullptr, false, nullptr, factory));
  // Without the SDK thread, Create gives up before it asks the factory for a client.
  EXPECT_EQ(made, 0);
  zuv::base::SdkThread::Init();
  // Here the SDK thread exists but the factory returns null, and the result must be empty rather
  // than a channel without a client.
  EXPECT_FALSE(ConferenceSocketSignalingChannel2::Create(nullptr, false, nullptr,
                                                         [](const auto&, const auto&) { return nullptr; }));
  auto previous = SetSignalClientFactory(factory);
  // With no factory argument, Create falls back to the installed one, so the counter goes from 0
  // to 1.
  EXPECT_TRUE(ConferenceSocketSignalingChannel2::Create(nullptr, false, nullptr));
  EXPECT_EQ(made, 1);
  // The installed factory refers to the local counter, so it has to be replaced before this
  // function returns; restoring the previous one also leaves later tests in this process
  // unaffected.
  SetSignalClientFactory(previous);
  zuv::base::SdkThread::Uninit();
}

}  // namespace
}  // namespace zuv::conference
