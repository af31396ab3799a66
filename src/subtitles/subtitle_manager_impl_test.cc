/*
 * Drives the subtitle manager against fake data-sync objects and checks what it asks of them, what
 * its observer receives and what it logs. The fakes write their calls into one shared journal, so
 * a test can compare traffic and order across client, session and groups. Notifications are mostly
 * delivered from short-lived foreign threads, and the manager queues them on its own thread, from
 * where observer callbacks go on to the dispatcher. A test therefore has to drain both queues,
 * manager first, before it reads the journal, the observer or the log. Gates hold one of the two
 * threads where the order of queued work is itself under test.
 */
#include "src/subtitles/subtitle_manager_impl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/thread.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/subtitles/subtitle_test_fakes.h"
#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

using namespace subtitle_test;  // NOLINT
using Strings = std::vector<std::string>;

// Order counts as well as content: enumeration is compared element by element, and the first entry
// is the language a fresh manager speaks. "multilingual", "yue", "pt-br", "es-ar" and "es-mx" are
// in this list but not in the translate list.
const Strings kSpeak = {"multilingual", "cn", "en", "ja", "ko", "yue", "th", "id", "fr", "es",
                        "pt",           "vi", "ru", "de", "it", "ar", "pl", "fil", "ms", "hi",
                        "sv",           "fi", "cs", "tr", "hu", "lo", "pt-br", "es-ar", "es-mx"};
// "source" stands for the untranslated text and is found here but not in the speak list, so the
// two lists cannot be swapped without failing the language tables below. It is also the one
// language a fresh manager has chosen.
const Strings kTranslate = {"source", "cn", "en", "ja", "ko", "th", "id", "fr", "es", "pt", "vi", "ru", "de",
                            "it",     "ar", "pl", "fil", "ms", "hi", "sv", "fi", "cs", "tr", "hu", "lo"};

// Several tests rely on these values: index 3, begin 100, end 900, an unfinished sentence. The
// word "unseen" in the text is a marker that the logging test searches for in the captured lines,
// so keep it when the text is edited.
const char* kSourceMessage =
    R"({"event":"subtitleResult","header":{"sourceLang":"en"},"payload":{"sourceResult":{"userId":"u2",)"
    R"("result":"hello-unseen-text","sentenceIndex":3,"beginTime":100,"endTime":900,"sentenceEnd":false}}})";

// Runs `f` on a thread of its own, as the data-sync client's threads deliver.
template <class F>
void FromOtherThread(F f) {
  // Joining at once means that the delivery has been made when the helper returns, so `f` may
  // capture the caller's locals by reference. What the manager posted in response may still be
  // waiting.
  std::thread t(f);
  t.join();
}

// Common set-up: a manager with a registered observer, a client "A" that is not yet handed over,
// and a log capture. Each test decides itself when the client arrives, because that order is part
// of what is tested.
class SubtitleManagerTest : public ::testing::Test {
 protected:
  // Capturing begins in the constructor, ahead of SetUp, so the lines the manager writes while it
  // is being created are caught too.
  SubtitleManagerTest() : log_scope_(&log_, vela::base::LogSeverity::kVerbose) {}

  void SetUp() override {
    dispatcher_ = std::make_shared<EventDispatcher>();
    client_ = std::make_shared<FakeClient>(journal_, "A");
    manager_ = std::make_unique<RtcEngineSubtitleManagerImpl>(dispatcher_);
    // Registration answers -1 without a running thread, so this also stops a test early when
    // "subtitle_thread" did not start.
    ASSERT_EQ(0, manager_->RegisterSubtitleObserver(&observer_));
  }
  void TearDown() override {
    // The manager goes while the dispatcher still runs, since its destructor may have to let a
    // running callback finish. A test that has already destroyed the manager passes through here
    // unharmed, as resetting an empty pointer does nothing.
    manager_.reset();
    dispatcher_->Stop();
  }

  // Everything posted to the manager's thread, and what that posted to the
  // dispatcher, has run.
  void Settle() {
    // The order matters: work on the manager's thread may post observer callbacks. Draining the
    // dispatcher first could return before such a callback was even queued, and the test would
    // then read the observer too early.
    manager_->Flush();
    DrainDispatcher();
  }
  void DrainDispatcher() {
    // The promise is shared with the queued task, so that it still exists if the wait below times
    // out and this function returns before the task has run.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> f = done->get_future();
    ASSERT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [done] { done->set_value(); }));
    ASSERT_EQ(std::future_status::ready, f.wait_for(std::chrono::seconds(10)));
  }

  // This is the newest session the client made. After a second creation it is a different object,
  // so tests that need the earlier one take their own pointer before the manager joins again.
  std::shared_ptr<FakeSession> session() { return client_->last_session(); }
  void Confirm(int32_t result) {
    auto s = session();
    ASSERT_TRUE(s);
    // JoinConfirm answers false once the manager has detached its listener, so the expectation
    // also checks that the session is still being listened to.
    FromOtherThread([&] { EXPECT_TRUE(s->JoinConfirm(result)); });
    Settle();
  }
  // Session joined, subtitles enabled and subscribed: the groups of the
  // current languages are joined.
  void JoinedWithGroups() {
    // The client has to come first: enabling without one merely stores the switch, and setting a
    // client later does not join by itself.
    manager_->SetDsClient(client_);
    manager_->EnableSubtitle(true);
    manager_->SubscribeSubtitle(true);
    Settle();
    // The positive answer sends one speak update and joins the groups. Tests built on this helper
    // thus start with one sent message and one group join, and look for their own update at index
    // 1.
    Confirm(0);
    ASSERT_EQ(Strings{"source"}, GroupJoins());
  }
  // The session joined by a manager on system "L" speaking "en", nothing
  // else asked for.
  void JoinedSpeakingEnglish() {
    // System name and language are set before the session is joined, so that they go out in its
    // first speak update and no second one follows.
    manager_->SetOsName("L");
    EXPECT_EQ(0, manager_->SetCurrentSpeakLanguage("en"));
    manager_->SetDsClient(client_);
    // The session is joined through the service's event and not by enabling, which leaves both
    // switches off, so the confirmation joins no group.
    manager_->OnSessionCreate("RTCSubtitle", "");
    Settle();
    Confirm(0);
  }
  // Lists the language names in call order since the journal was last cleared. The calls of all
  // clients that share the journal are included.
  Strings GroupJoins() const { return journal_->Args("group", "Join"); }
  Strings GroupLeaves() const { return journal_->Args("group", "Leave"); }
  // Counts the lines that contain `needle` anywhere. A count of 0 therefore shows that no such
  // line was written, whatever the address and values around it.
  size_t Lines(const std::string& needle) const { return log_.LinesContaining(needle).size(); }
  void DeliverTo(const std::string& group, const std::string& data) {
    // The fake still finds a group after the manager has left it, which lets a test send late
    // messages to a group that is no longer current.
    auto g = session()->group(group);
    ASSERT_TRUE(g) << group;
    // True means that a listener took the message, not that the manager accepted it. A refusal
    // shows up in the log or as a missing callback.
    FromOtherThread([&] { EXPECT_TRUE(g->Deliver(data)); });
    Settle();
  }

  // Members are destroyed in reverse order, so the sink outlives the scope that installs it, and
  // the journal and observer outlive the manager and dispatcher that use them. Keep that order
  // when adding members.
  vela::base::CapturingLogSink log_;
  vela::base::ScopedLogSink log_scope_;
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  RecordingObserver observer_;
  std::shared_ptr<EventDispatcher> dispatcher_;
  std::shared_ptr<FakeClient> client_;
  std::unique_ptr<RtcEngineSubtitleManagerImpl> manager_;
};

// ---- Languages ------------------------------------------------------------------

struct Visit {
  // Filled on the manager's thread and read by the test without a lock. That works because the
  // enumeration blocks its caller until the last visit is over.
  Strings seen;
  size_t stop_after = 0;  // 0: never stops
  // Name of the thread that each visit ran on, in step with `seen`.
  std::vector<std::string> threads;
};

// Returning false ends the enumeration. With stop_after 3 the third visit finds three entries, 3 <
// 3 is false, and exactly three languages have been seen.
bool Visitor(void* user_data, const char* language) {
  auto* v = static_cast<Visit*>(user_data);
  v->seen.push_back(language);
  // Outside an rtc thread there is no current thread object, so an empty name is recorded, which
  // then fails the comparison with "subtitle_thread".
  v->threads.push_back(::rtc::Thread::Current() ? ::rtc::Thread::Current()->name() : "");
  return v->stop_after == 0 || v->seen.size() < v->stop_after;
}

TEST_F(SubtitleManagerTest, EnumerationsVisitTheBuiltInListsOnTheSubtitleThreadAndStopOnFalse) {
  struct Row {
    bool speak;
    size_t stop_after;
    Strings expected;
  };
  // Covers both full lists, a stop at the very first visit and a stop in the middle. The last two
  // rows would return the complete list if the callback's result were ignored.
  const std::vector<Row> rows = {
      {true, 0, kSpeak},
      {false, 0, kTranslate},
      {true, 1, {"multilingual"}},
      {false, 3, {"source", "cn", "en"}},
  };
  // Pins the sizes separately, so that an entry added or lost in both the manager and the expected
  // list is still noticed.
  ASSERT_EQ(29u, kSpeak.size());
  ASSERT_EQ(25u, kTranslate.size());
  for (const Row& row : rows) {
    Visit v;
    v.stop_after = row.stop_after;
    if (row.speak)
      manager_->EnumerateSpeakLanguages(&Visitor, &v);
    else
      manager_->EnumerateTranslateLanguages(&Visitor, &v);
    EXPECT_EQ(row.expected, v.seen);
    for (const std::string& name : v.threads)
      EXPECT_EQ("subtitle_thread", name);
  }
  // A null callback is not called.
  manager_->EnumerateSpeakLanguages(nullptr, nullptr);
}

// Checks the defaults without setting anything: the helper asserts the "source" group, and the
// single update names "multilingual" and is addressed to the service node.
TEST_F(SubtitleManagerTest, FreshManagerSpeaksMultilingualAndReadsTheSourceGroup) {
  JoinedWithGroups();
  const Strings sent = session()->sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find(R"("speakLang":"multilingual")"));
  EXPECT_EQ(Strings{"TopServer"}, journal_->Args("session", "Send"));
}

// `sends` is separate from `result` because choosing the current language again succeeds, yet must
// neither send an update nor write a log line.
struct SpeakRow {
  const char* name;
  const char* language;
  int result;
  bool sends;
};

class SpeakLanguage : public SubtitleManagerTest, public ::testing::WithParamInterface<SpeakRow> {};

TEST_P(SpeakLanguage, ResultAndUpdate) {
  const SpeakRow& row = GetParam();
  JoinedWithGroups();
  EXPECT_EQ(row.result, manager_->SetCurrentSpeakLanguage(row.language));
  Settle();
  const Strings sent = session()->sent();
  // The set-up accounts for the first message, so an effective change gives two and everything
  // else leaves one.
  ASSERT_EQ(row.sends ? 2u : 1u, sent.size());
  if (row.sends) {
    // `language` may be null in this table, but not in a row that sends, so the concatenation is
    // reached with a real string.
    EXPECT_NE(std::string::npos, sent[1].find(std::string("\"speakLang\":\"") + row.language + "\""));
  }
  EXPECT_EQ(row.sends ? 1u : 0u, Lines("Set speak language: "));
}

// Matching is exact and case-sensitive, so "EN" is refused although "en" is supported. The row
// names differ from the languages where needed because GoogleTest accepts only letters, digits and
// underscores in them, hence "pt_br" for "pt-br".
INSTANTIATE_TEST_SUITE_P(Table, SpeakLanguage,
                         ::testing::Values(SpeakRow{"yue", "yue", 0, true}, SpeakRow{"pt_br", "pt-br", 0, true},
                                           SpeakRow{"same_as_current", "multilingual", 0, false},
                                           SpeakRow{"null", nullptr, -1, false},
                                           SpeakRow{"other_case", "EN", -1, false},
                                           SpeakRow{"unknown", "xx", -1, false},
                                           SpeakRow{"translate_only", "source", -1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// `count` is passed on as it stands and need not equal the number of entries. `leaves` and `joins`
// hold just the traffic caused by the call, without the set-up's join of "source".
struct TranslateRow {
  const char* name;
  std::vector<const char*> languages;
  bool null_array;
  int count;
  int result;
  Strings leaves;
  Strings joins;
};

class TranslateLanguages : public SubtitleManagerTest, public ::testing::WithParamInterface<TranslateRow> {};

// From the groups of ["source"]: the groups of removed languages are left,
// then those of added ones joined, in sorted order.
TEST_P(TranslateLanguages, ResultAndGroupTraffic) {
  const TranslateRow& row = GetParam();
  JoinedWithGroups();
  // The row is const, and its data() would yield pointers to const elements that do not convert to
  // the `const char**` parameter, so the test works on a copy.
  std::vector<const char*> languages = row.languages;
  EXPECT_EQ(row.result, manager_->SetCurrentTranslateLanguages(row.null_array ? nullptr : languages.data(), row.count));
  Settle();
  Strings joins = GroupJoins();
  joins.erase(joins.begin());  // "source", from the set-up
  EXPECT_EQ(row.leaves, GroupLeaves());
  EXPECT_EQ(row.joins, joins);
  // One log line is expected exactly when the set changed. A refused call and a repeated set both
  // leave the log alone.
  EXPECT_EQ(row.leaves.empty() && row.joins.empty() ? 0u : 1u, Lines("Set translate languages: "));
}

// Validation covers the whole array before anything is changed: in "null_entry" the valid "en"
// ahead of the null is not joined either. Entries beyond the count are not looked at, so {"cn",
// "yue"} with count 1 succeeds although "yue" is no translate language. Duplicates collapse into
// one group.
INSTANTIATE_TEST_SUITE_P(
    Table, TranslateLanguages,
    ::testing::Values(TranslateRow{"sorted", {"en", "cn"}, false, 2, 0, {"source"}, {"cn", "en"}},
                      TranslateRow{"same_set", {"source"}, false, 1, 0, {}, {}},
                      TranslateRow{"keeps_common", {"source", "en"}, false, 2, 0, {}, {"en"}},
                      TranslateRow{"first_count_only", {"cn", "yue"}, false, 1, 0, {"source"}, {"cn"}},
                      TranslateRow{"duplicates_one_group", {"en", "en"}, false, 2, 0, {"source"}, {"en"}},
                      TranslateRow{"yue_is_speak_only", {"yue"}, false, 1, -1, {}, {}},
                      TranslateRow{"other_case", {"EN"}, false, 1, -1, {}, {}},
                      TranslateRow{"null_entry", {"en", nullptr, "cn"}, false, 3, -1, {}, {}},
                      TranslateRow{"count_zero", {"en"}, false, 0, -1, {}, {}},
                      TranslateRow{"null_array", {}, true, 1, -1, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubtitleManagerTest, TranslateSetAgainSendsNothingAndLogsNothing) {
  JoinedWithGroups();
  const char* first[] = {"en", "cn"};
  ASSERT_EQ(0, manager_->SetCurrentTranslateLanguages(first, 2));
  Settle();
  // Comparing the total number of journal entries catches any request to the client, session or
  // groups, not just joins and leaves.
  const size_t calls = journal_->All().size();
  const char* again[] = {"cn", "en"};
  EXPECT_EQ(0, manager_->SetCurrentTranslateLanguages(again, 2));
  Settle();
  EXPECT_EQ(calls, journal_->All().size());
  // The log shows the sets sorted and each name followed by a comma. A count of 1 proves that the
  // first call wrote the line and the reordered second call did not.
  EXPECT_EQ(1u, Lines("Set translate languages: [cn,en,], add langs: [cn,en,], remove langs: [source,]"));
}

// Groups are joined when the session is joined and subtitles are both enabled and subscribed. Here
// the subscription is missing, so the choice is kept and takes effect when it arrives, with "en"
// ahead of "ja" because of the sorting.
TEST_F(SubtitleManagerTest, TranslateSetIsStoredUntilTheGroupsAreWanted) {
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(true);
  Settle();
  Confirm(0);
  const char* languages[] = {"ja", "en"};
  ASSERT_EQ(0, manager_->SetCurrentTranslateLanguages(languages, 2));
  Settle();
  EXPECT_TRUE(GroupJoins().empty());
  manager_->SubscribeSubtitle(true);
  Settle();
  EXPECT_EQ((Strings{"en", "ja"}), GroupJoins());
}

// ---- The state table of the session and groups ---------------------------------------

enum Step { kClient, kEnable, kDisable, kSub, kUnsub, kConfirm0, kConfirm5, kCreate, kCreateOther, kServiceClose, kCloseOther };

// All numbers and lists are totals over the complete sequence of steps. `creates` and `destroys`
// count requests to the client, `updates` counts speak updates, and `session_leaves` excludes the
// group leaves.
struct StateRow {
  const char* name;
  std::vector<Step> steps;
  size_t creates;
  size_t updates;
  Strings joins;
  Strings leaves;
  size_t session_leaves;
  size_t destroys;
};

class StateTable : public SubtitleManagerTest, public ::testing::WithParamInterface<StateRow> {};

// Plays the steps of a row one after another and compares the accumulated traffic at the end. A
// new step needs an entry in the enum and a case here.
TEST_P(StateTable, Traffic) {
  const StateRow& row = GetParam();
  for (Step step : row.steps) {
    switch (step) {
      case kClient: manager_->SetDsClient(client_); break;
      case kEnable: EXPECT_EQ(0, manager_->EnableSubtitle(true)); break;
      case kDisable: EXPECT_EQ(0, manager_->EnableSubtitle(false)); break;
      case kSub: manager_->SubscribeSubtitle(true); break;
      case kUnsub: manager_->SubscribeSubtitle(false); break;
      case kConfirm0: Confirm(0); break;
      case kConfirm5: Confirm(5); break;
      case kCreate: manager_->OnSessionCreate("RTCSubtitle", "ud"); break;
      case kCreateOther: manager_->OnSessionCreate("RTCSubtitle2", ""); break;
      case kServiceClose: manager_->OnSessionClose("RTCSubtitle", "31"); break;
      case kCloseOther: manager_->OnSessionClose("other", "31"); break;
    }
    // SubscribeSubtitle and the session events return before they have run, so settling after each
    // step keeps the steps from overlapping and makes the session exist before it is confirmed.
    Settle();
  }
  // Counting creations shows that a held session is not made twice, whether by enabling again or
  // by a repeated event.
  EXPECT_EQ(row.creates, journal_->Count("client", "CreateSession"));
  for (const std::string& arg : journal_->Args("client", "CreateSession"))
    EXPECT_EQ("2,RTCSubtitle,", arg);
  // One update belongs to each positive join answer, so "confirmed_twice_joins_once" expects two
  // updates but a single group join.
  EXPECT_EQ(row.updates, journal_->Count("session", "Send"));
  EXPECT_EQ(row.joins, GroupJoins());
  EXPECT_EQ(row.leaves, GroupLeaves());
  EXPECT_EQ(row.session_leaves, journal_->Count("session", "Leave"));
  EXPECT_EQ(row.destroys, journal_->Count("client", "DestroySession"));
  for (const std::string& arg : journal_->Args("client", "DestroySession"))
    EXPECT_EQ("2,RTCSubtitle", arg);
  // The application hears of none of it.
  EXPECT_EQ(0u, observer_.Count("message") + observer_.Count("status") + observer_.Count("languages"));
}

// Rows named "then_..." continue the scenario of a row above. In the longest one the service
// closes a joined session: group and session are left and the session is destroyed (1, 1, 1), then
// the created event and its confirmation add a second creation, update and join (2, 2, 2).
// Disabling or unsubscribing leaves the groups but keeps the session, so "resubscribe" needs no
// second creation.
INSTANTIATE_TEST_SUITE_P(
    Table, StateTable,
    ::testing::Values(
        StateRow{"enable_joins_session", {kClient, kEnable, kConfirm0}, 1, 1, {}, {}, 0, 0},
        StateRow{"then_subscribe_joins_groups", {kClient, kEnable, kConfirm0, kSub}, 1, 1, {"source"}, {}, 0, 0},
        StateRow{"subscribe_first", {kClient, kSub, kEnable, kConfirm0}, 1, 1, {"source"}, {}, 0, 0},
        StateRow{"subscribe_without_session_stores", {kClient, kSub, kUnsub, kDisable}, 0, 0, {}, {}, 0, 0},
        StateRow{"enable_before_client_stores", {kEnable, kClient}, 0, 0, {}, {}, 0, 0},
        StateRow{"then_session_created", {kEnable, kClient, kCreate}, 1, 0, {}, {}, 0, 0},
        StateRow{"enable_twice", {kClient, kEnable, kEnable}, 1, 0, {}, {}, 0, 0},
        StateRow{"disable_leaves_groups_keeps_session", {kClient, kEnable, kSub, kConfirm0, kDisable}, 1, 1,
                 {"source"}, {"source"}, 0, 0},
        StateRow{"unsubscribe_leaves_groups", {kClient, kEnable, kSub, kConfirm0, kUnsub}, 1, 1, {"source"},
                 {"source"}, 0, 0},
        StateRow{"resubscribe", {kClient, kEnable, kSub, kConfirm0, kUnsub, kSub}, 1, 1, {"source", "source"},
                 {"source"}, 0, 0},
        StateRow{"other_session_ignored", {kClient, kCreateOther}, 0, 0, {}, {}, 0, 0},
        StateRow{"created_twice", {kClient, kCreate, kCreate}, 1, 0, {}, {}, 0, 0},
        StateRow{"created_joins_while_disabled", {kClient, kCreate, kConfirm0}, 1, 1, {}, {}, 0, 0},
        StateRow{"confirmed_twice_joins_once", {kClient, kEnable, kSub, kConfirm0, kConfirm0}, 1, 2, {"source"}, {},
                 0, 0},
        StateRow{"refused_join_gives_up", {kClient, kEnable, kSub, kConfirm5}, 1, 0, {}, {}, 1, 1},
        StateRow{"then_created_joins_again", {kClient, kEnable, kSub, kConfirm5, kCreate, kConfirm0}, 2, 1,
                 {"source"}, {}, 1, 1},
        StateRow{"then_enable_joins_again", {kClient, kEnable, kConfirm5, kDisable, kEnable}, 2, 0, {}, {}, 1, 1},
        StateRow{"service_close_gives_up", {kClient, kEnable, kSub, kConfirm0, kServiceClose}, 1, 1, {"source"},
                 {"source"}, 1, 1},
        StateRow{"then_created_joins_again_with_groups",
                 {kClient, kEnable, kSub, kConfirm0, kServiceClose, kCreate, kConfirm0}, 2, 2, {"source", "source"},
                 {"source"}, 1, 1},
        StateRow{"other_close_ignored", {kClient, kEnable, kSub, kConfirm0, kCloseOther}, 1, 1, {"source"}, {}, 0,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A refusal must not lead to a loop of attempts. After the answer 12 the session is given up, and
// only another event or enabling again may create the next one.
TEST_F(SubtitleManagerTest, RefusedJoinStartsNoRetryByItself) {
  client_->set_join_result(0);
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(true);
  Settle();
  Confirm(12);
  // A late answer of the abandoned session changes nothing.
  auto old = session();
  // False because giving the session up detached the listener, so the late answer does not even
  // reach the manager's queue.
  EXPECT_FALSE(old->JoinConfirm(0));
  Settle();
  EXPECT_EQ(1u, journal_->Count("client", "CreateSession"));
  EXPECT_EQ(0u, journal_->Count("session", "Send"));
}

// Here the join request itself fails, so no answer will ever come. The manager has to destroy the
// session at once, as keeping it would make the next session-created event look like a duplicate
// and be ignored.
TEST_F(SubtitleManagerTest, JoinThatCannotBeSentIsGivenUp) {
  client_->set_join_result(11);
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(true);
  Settle();
  EXPECT_EQ(1u, journal_->Count("client", "DestroySession"));
  client_->set_join_result(0);
  manager_->OnSessionCreate("RTCSubtitle", "");
  Settle();
  EXPECT_EQ(2u, journal_->Count("client", "CreateSession"));
}

TEST_F(SubtitleManagerTest, FailedCreationsAreRetriedByTheNextEvent) {
  // First the client fails to create a session. The switches stay stored, so the later event can
  // carry on from them without the application calling again.
  client_->set_fail_create(true);
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(true);
  manager_->SubscribeSubtitle(true);
  Settle();
  EXPECT_EQ(1u, Lines("Cannot create subtitle session"));
  client_->set_fail_create(false);
  manager_->OnSessionCreate("RTCSubtitle", "");
  Settle();
  ASSERT_TRUE(session());
  // The group of "source" cannot be made at first; a later subscription
  // makes it.
  session()->FailGroup("source", true);
  Confirm(0);
  EXPECT_TRUE(GroupJoins().empty());
  session()->FailGroup("source", false);
  // Switching off and on again triggers a new attempt for the group that is still missing.
  manager_->SubscribeSubtitle(false);
  manager_->SubscribeSubtitle(true);
  Settle();
  EXPECT_EQ(Strings{"source"}, GroupJoins());
  // Two requests for the group, one failed and one successful, against a single join: a group that
  // could not be made is not remembered as joined.
  EXPECT_EQ(2u, journal_->Count("session", "GetMsgGroup"));
}

// The gate blocks "subtitle_thread" from inside an enumeration callback. A subscription that
// waited for that thread could not return until the gate opens, so its return in the meantime
// proves that it was posted.
TEST_F(SubtitleManagerTest, SubscribeSubtitleReturnsBeforeItRuns) {
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(true);
  Settle();
  Confirm(0);
  Gate gate;
  // The enumeration blocks its caller for as long as the gate is closed, so it needs a thread of
  // its own.
  std::thread holder([&] {
    manager_->EnumerateSpeakLanguages(
        [](void* g, const char*) {
          // The callback is a plain function pointer and cannot capture, so the gate travels
          // through the user data. Returning false afterwards makes sure that the gate is passed
          // once and not for each language.
          static_cast<Gate*>(g)->Pass();
          return false;
        },
        &gate);
  });
  ASSERT_TRUE(gate.WaitReached());
  auto subscribed = std::async(std::launch::async, [&] { manager_->SubscribeSubtitle(true); });
  // The bounded wait is made while the gate is still closed. A blocking implementation would
  // therefore show as `returned == false` and not as a hanging test.
  const bool returned = subscribed.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // An expectation and not an assertion, so that the test goes on to open the gate and join the
  // holder even when this fails.
  EXPECT_TRUE(returned);
  EXPECT_TRUE(GroupJoins().empty());
  gate.Open();
  holder.join();
  subscribed.wait();
  Settle();
  EXPECT_EQ(Strings{"source"}, GroupJoins());
}

// ---- Server settings ----------------------------------------------------------------

Strings Enumerate(RtcEngineSubtitleManagerImpl& m, bool speak) {
  // The default visit does not stop early, so the whole list as it stands at that moment is
  // returned.
  Visit v;
  if (speak)
    m.EnumerateSpeakLanguages(&Visitor, &v);
  else
    m.EnumerateTranslateLanguages(&Visitor, &v);
  return v.seen;
}

// An empty list means the built-in one. Both calls therefore describe the state the manager
// already has, and neither may report a change or call the observer.
TEST_F(SubtitleManagerTest, UpdateLanguagesWithBuiltInListsChangesNothing) {
  EXPECT_FALSE(manager_->UpdateLanguages({}, {}));
  EXPECT_FALSE(manager_->UpdateLanguages(kSpeak, kTranslate));
  Settle();
  EXPECT_EQ(0u, observer_.Count("languages"));
}

TEST_F(SubtitleManagerTest, UpdateLanguagesSpeakListMovesTheCurrentLanguage) {
  JoinedWithGroups();
  // The current "multilingual" is missing from the new list, so the first entry, "en", takes its
  // place and is announced to the service.
  EXPECT_TRUE(manager_->UpdateLanguages({"en", "cn"}, {}));
  Settle();
  EXPECT_EQ((Strings{"en", "cn"}), Enumerate(*manager_, true));
  EXPECT_EQ(kTranslate, Enumerate(*manager_, false));
  EXPECT_EQ(1u, observer_.Count("languages"));
  const Strings sent = session()->sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_NE(std::string::npos, sent[1].find(R"("speakLang":"en")"));
  // Validation follows the updated list: "multilingual" was fine before and is refused now.
  EXPECT_EQ(-1, manager_->SetCurrentSpeakLanguage("multilingual"));
  EXPECT_EQ(0, manager_->SetCurrentSpeakLanguage("cn"));
  // Restoring the built-in list keeps "cn", which it has.
  EXPECT_TRUE(manager_->UpdateLanguages({}, {}));
  Settle();
  // Three updates in all: "multilingual" at the join, "en" forced by the list and "cn" by the
  // application. Restoring the list adds none because the current language did not move, but the
  // observer still hears of the changed list.
  EXPECT_EQ(3u, session()->sent().size());
  EXPECT_EQ(2u, observer_.Count("languages"));
}

TEST_F(SubtitleManagerTest, UpdateLanguagesTranslateListLeavesDroppedGroups) {
  JoinedWithGroups();
  const char* languages[] = {"source", "en", "cn"};
  ASSERT_EQ(0, manager_->SetCurrentTranslateLanguages(languages, 3));
  Settle();
  // Drops the set-up's joins from the journal. The leaves and joins below then add up over the two
  // list updates.
  journal_->Clear();
  // "cn" and "source" go; "en" stays current.
  EXPECT_TRUE(manager_->UpdateLanguages({}, {"en", "ja"}));
  Settle();
  // The leaves come in sorted order, and "en" causes no traffic at all because it was current
  // before and is still supported.
  EXPECT_EQ((Strings{"cn", "source"}), GroupLeaves());
  EXPECT_TRUE(GroupJoins().empty());
  // Every current language dropped: the list's first becomes the current one.
  EXPECT_TRUE(manager_->UpdateLanguages({}, {"ko", "ja"}));
  Settle();
  // The journal was not cleared in between, so "en" is appended to the two earlier leaves.
  EXPECT_EQ((Strings{"cn", "source", "en"}), GroupLeaves());
  EXPECT_EQ(Strings{"ko"}, GroupJoins());
  EXPECT_EQ(2u, observer_.Count("languages"));
  EXPECT_EQ((Strings{"ko", "ja"}), Enumerate(*manager_, false));
  // With count 1 just "source" is read, which the updated list no longer offers.
  EXPECT_EQ(-1, manager_->SetCurrentTranslateLanguages(languages, 1));
}

// The list changes before there is a client. The choice moves from "source" to "en" without any
// traffic, and the groups joined later already follow it.
TEST_F(SubtitleManagerTest, UpdateLanguagesWithoutGroupsOnlyStores) {
  EXPECT_TRUE(manager_->UpdateLanguages({}, {"en"}));
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(true);
  manager_->SubscribeSubtitle(true);
  Settle();
  Confirm(0);
  EXPECT_EQ(Strings{"en"}, GroupJoins());
}

// ---- Service status ----------------------------------------------------------------------

TEST_F(SubtitleManagerTest, ServiceStatusReachesTheObserverMapped) {
  // The join is deliberately left unconfirmed: service status is passed on from the moment the
  // session exists.
  manager_->SetDsClient(client_);
  manager_->OnSessionCreate("RTCSubtitle", "");
  Settle();
  // Pairs of delivered and observed status. 0 and 1 pass unchanged, and everything else, negative
  // values included, arrives as 2.
  const std::vector<std::pair<int, int>> rows = {{0, 0}, {1, 1}, {2, 2}, {5, 2}, {-1, 2}, {100, 2}};
  for (const auto& [status, seen] : rows)
    FromOtherThread([&, status = status] { EXPECT_TRUE(session()->ServiceStatus(status)); });
  Settle();
  std::vector<int> statuses;
  for (const Seen& s : observer_.seen())
    statuses.push_back(s.status);
  std::vector<int> expected;
  for (const auto& row : rows)
    expected.push_back(row.second);
  // Comparing the full sequence checks the order of delivery along with the mapping, as four of
  // the six rows map to the same value.
  EXPECT_EQ(expected, statuses);
  // A set with one entry shows that all callbacks came on the same thread, and the next check that
  // it is not the test's own.
  ASSERT_EQ(1u, observer_.threads().size());
  EXPECT_NE(std::this_thread::get_id(), *observer_.threads().begin());
  // The log keeps the raw status 5, which the observer can no longer tell apart from 2.
  EXPECT_EQ(1u, Lines("Subtitle service status changed to 5 with info"));
}

// ---- Reset, speak update -------------------------------------------------------------------

TEST_F(SubtitleManagerTest, ResetSessionLeavesEverythingAndClearsTheSwitches) {
  // The ids are set before the session exists, so that the empty identity found further down can
  // come only from the reset.
  manager_->SetIds("r1", "u1", "p1");
  JoinedWithGroups();
  // The reset blocks until it has run, which is why the journal can be read straight away.
  manager_->ResetSession();
  EXPECT_EQ(Strings{"source"}, GroupLeaves());
  EXPECT_EQ(1u, journal_->Count("session", "Leave"));
  EXPECT_EQ(Strings{"2,RTCSubtitle"}, journal_->Args("client", "DestroySession"));
  // Groups first, then the session, then the client.
  const std::vector<Call> calls = journal_->All();
  // Gives the position of the first call with that name, or the number of calls if there is none.
  // Groups and sessions both have a "Leave", so the check of `kind` below is needed to show that
  // the group's came first.
  auto at = [&](const std::string& op) {
    return std::find_if(calls.begin(), calls.end(), [&](const Call& c) { return c.op == op; }) - calls.begin();
  };
  EXPECT_LT(at("Leave"), at("DestroySession"));
  EXPECT_EQ("group", calls[at("Leave")].kind);
  // Not enabled, not subscribed, not joined, no ids: a new session sends an
  // empty identity and joins no group.
  manager_->OnSessionCreate("RTCSubtitle", "");
  Settle();
  Confirm(0);
  // A subscription alone joins no group after the reset because the enable switch was cleared as
  // well.
  manager_->SubscribeSubtitle(true);
  Settle();
  EXPECT_EQ(Strings{"source"}, GroupJoins());  // only the set-up's
  const Strings sent = session()->sent();
  // The session is a new object, so its list starts empty and holds just the update of this join.
  ASSERT_EQ(1u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find(R"("id":"","participantId":"")"));
  EXPECT_EQ(1u, Lines("Reset subtitle session"));
}

TEST_F(SubtitleManagerTest, SpeakUpdateGoldenTextGoesToTheServiceNode) {
  manager_->SetIds("r1", "u1", "p1");
  JoinedSpeakingEnglish();
  EXPECT_EQ(Strings{"TopServer"}, journal_->Args("session", "Send"));
  // The text is compared as a whole, so key order, number formatting and spacing are fixed by this
  // test along with the values.
  EXPECT_EQ(Strings{R"({"event":"subtitleInfoUpdate","userInfoList":[{"id":"r1","participantId":"p1",)"
                    R"("properties":{"platform":"L","speakLang":"en"},"userId":"u1","ver":1}]})"},
            session()->sent());
  EXPECT_EQ(1u, Lines("Send subtitle speak update message, ret:0, data: "));
  EXPECT_EQ(0u, Lines("Send speak update message failed"));
}

// The service's session is joined before the channel's join succeeds: the
// ids that arrive then go out in a second speak update; the same ids again
// send nothing.
TEST_F(SubtitleManagerTest, IdsArrivingAfterTheSessionJoinIsConfirmedAreSentAgain) {
  // The session is confirmed while the ids are still empty, and the first update goes out with an
  // empty identity.
  JoinedSpeakingEnglish();
  manager_->SetIds("r1", "u1", "p1");
  // Both calls block, so the second one meets ids that are already stored. It must find no
  // difference and send nothing, which leaves two messages in total.
  manager_->SetIds("r1", "u1", "p1");
  Settle();
  const Strings sent = session()->sent();
  ASSERT_EQ(2u, sent.size());
  EXPECT_NE(std::string::npos, sent[0].find(R"("id":"","participantId":"")"));
  EXPECT_EQ(R"({"event":"subtitleInfoUpdate","userInfoList":[{"id":"r1","participantId":"p1",)"
            R"("properties":{"platform":"L","speakLang":"en"},"userId":"u1","ver":1}]})",
            sent[1]);
  EXPECT_EQ(Strings({"TopServer", "TopServer"}), journal_->Args("session", "Send"));
}

TEST_F(SubtitleManagerTest, FailedSpeakUpdateIsLoggedNotRepeated) {
  // The error is set on the client before the session is created, and the session's Send then
  // answers 11.
  client_->set_send_result(11);
  manager_->SetDsClient(client_);
  manager_->OnSessionCreate("RTCSubtitle", "");
  Settle();
  Confirm(0);
  Settle();
  // One attempt and no more: the failure neither repeats the update nor gives the session up.
  EXPECT_EQ(1u, journal_->Count("session", "Send"));
  EXPECT_EQ(1u, Lines("Send speak update message failed, ret:11"));
}

// ---- Messages ------------------------------------------------------------------------------

TEST_F(SubtitleManagerTest, GroupMessagesReachTheObserverOnTheCallbackThread) {
  JoinedWithGroups();
  const char* languages[] = {"source", "en"};
  ASSERT_EQ(0, manager_->SetCurrentTranslateLanguages(languages, 2));
  Settle();
  DeliverTo("source", kSourceMessage);
  // The message covers three special cases: the empty targetLang is replaced by the group's name
  // "en", the sentence with empty text is skipped, and the index given as the string "3" is read
  // as a number.
  DeliverTo("en",
            R"({"event":"subtitleResult","header":{"targetLang":""},"payload":{"translateResult":{"userId":"u3",)"
            R"("result":[{"sentenceIndex":1,"text":"one-unseen","beginTime":1,"endTime":2,"sentenceEnd":true},)"
            R"({"sentenceIndex":2,"text":""},)"
            R"({"sentenceIndex":"3","text":"three-unseen","beginTime":3,"endTime":4,"sentenceEnd":false}]}}})");
  const std::vector<Seen> seen = observer_.seen();
  // One recognised sentence plus two of the three translated ones.
  ASSERT_EQ(3u, seen.size());
  EXPECT_EQ("u2", seen[0].user_id);
  EXPECT_EQ("hello-unseen-text", seen[0].text);
  EXPECT_EQ("en", seen[0].language);
  EXPECT_EQ(3u, seen[0].index);
  EXPECT_EQ(100u, seen[0].begin);
  EXPECT_EQ(900u, seen[0].end);
  EXPECT_FALSE(seen[0].sentence_end);
  EXPECT_FALSE(seen[0].translation);
  EXPECT_EQ("one-unseen", seen[1].text);
  EXPECT_EQ("three-unseen", seen[2].text);
  for (int i : {1, 2}) {
    EXPECT_EQ("u3", seen[i].user_id);
    EXPECT_EQ("en", seen[i].language);
    EXPECT_TRUE(seen[i].translation);
  }
  EXPECT_EQ(3u, seen[2].index);
  EXPECT_FALSE(seen[2].sentence_end);
  ASSERT_EQ(1u, observer_.threads().size());
  EXPECT_NE(std::this_thread::get_id(), *observer_.threads().begin());
}

TEST_F(SubtitleManagerTest, MessagesThatAreNotReadAndWhy) {
  JoinedWithGroups();
  // A group the manager never joined: refused before anything reads it.
  manager_->OnMessage("{not json", "pid", "ja");
  // The manager looks the group up before it parses. Had it parsed first, the broken text would
  // have produced the "data:" line that is expected to be absent.
  Settle();
  EXPECT_EQ(1u, Lines("Invalid subtitle message, id: ja"));
  EXPECT_EQ(0u, Lines("Invalid subtitle message, data:"));
  // Not a result.
  DeliverTo("source", R"({"event":"subtitleInfoUpdate","header":{},"payload":{}})");
  // The needle repeats the manager's log text letter by letter, so the two have to be changed
  // together.
  EXPECT_EQ(1u, Lines("Invid event subtitleInfoUpdate"));
  // Too large: dropped before anything reads it; the largest allowed is read.
  DeliverTo("source", std::string(RtcEngineSubtitleManagerImpl::kMaxGroupMessageBytes + 1, '{'));
  // 64 * 1024 + 1 = 65537 bytes is one above the limit. The braces are no valid JSON, so the
  // missing parse error proves that the message was not read.
  EXPECT_EQ(1u, Lines("Subtitle message dropped, group: source, size: 65537 bytes"));
  EXPECT_EQ(0u, Lines("Invalid subtitle message, data:"));
  DeliverTo("source", std::string(RtcEngineSubtitleManagerImpl::kMaxGroupMessageBytes, '{'));
  // At exactly 65536 bytes the message passes the size check and fails in the parser, which shows
  // that the limit is inclusive. The line reports the size in place of the content.
  EXPECT_EQ(1u, Lines("Invalid subtitle message, data:65536 bytes"));
  // A group that was left keeps its listener: its late messages are refused.
  manager_->SubscribeSubtitle(false);
  Settle();
  // The listener takes the message, so Deliver succeeds, but the group is no longer among the
  // current ones and the manager refuses it by name.
  DeliverTo("source", kSourceMessage);
  EXPECT_EQ(1u, Lines("Invalid subtitle message, id: source"));
  EXPECT_EQ(0u, observer_.Count("message"));
}

TEST_F(SubtitleManagerTest, WithoutObserverMessagesAreDroppedBeforeReading) {
  JoinedWithGroups();
  ASSERT_EQ(0, manager_->RegisterSubtitleObserver(nullptr));
  // Broken on purpose: if the manager read messages without an observer, this one would leave a
  // parse error in the log.
  DeliverTo("source", "{not json");
  DeliverTo("source", kSourceMessage);
  EXPECT_EQ(0u, Lines("Invalid subtitle message"));
  EXPECT_EQ(0u, observer_.Count("message"));
}

TEST_F(SubtitleManagerTest, ObserverRemovedAfterPostingGetsNothing) {
  JoinedWithGroups();
  Gate gate;
  // Blocks the dispatcher with a task that is not an observer callback. Removing the observer
  // below therefore has nothing to wait for and can finish while the gate is closed.
  ASSERT_TRUE(dispatcher_->PostTask(RTC_FROM_HERE, [&] { gate.Pass(); }));
  ASSERT_TRUE(gate.WaitReached());
  auto g = session()->group("source");
  FromOtherThread([&] { EXPECT_TRUE(g->Deliver(kSourceMessage)); });
  // Only the manager's queue may be drained here. Draining the dispatcher as well would wait
  // behind the closed gate until its timeout.
  manager_->Flush();  // the sentence is queued behind the gate
  ASSERT_EQ(0, manager_->RegisterSubtitleObserver(nullptr));
  gate.Open();
  // The queued sentence now gets its turn. It has to look the observer up when it runs and not
  // when it was posted, or it would reach an observer that was already removed.
  DrainDispatcher();
  EXPECT_EQ(0u, observer_.Count("message"));
}

// Calls from inside a callback: the observer lock is held there, and the
// manager's thread must not need it.
class ReentrantObserver : public RtcEngineSubtitleObserver {
 public:
  explicit ReentrantObserver(RtcEngineSubtitleManagerImpl* m) : manager_(m) {}
  void OnSubtitleMessage(const SubtitleMessage*) override {
    ++messages;
    // This blocks on "subtitle_thread" while the observer lock is held. If that thread took the
    // same lock anywhere on its way, both would wait for each other.
    enable_result = manager_->EnableSubtitle(false);
    // Removing the observer from within its own callback must not wait for that callback to end.
    register_result = manager_->RegisterSubtitleObserver(nullptr);
    returned = true;
  }
  RtcEngineSubtitleManagerImpl* const manager_;
  // Written on the callback thread and read by the test. The results start at -2, a value no
  // operation answers, so a call that did not return cannot pass for one that did.
  std::atomic<int> messages{0};
  std::atomic<int> enable_result{-2};
  std::atomic<int> register_result{-2};
  std::atomic<bool> returned{false};
};

TEST_F(SubtitleManagerTest, ObserverMayCallTheManagerFromItsCallback) {
  JoinedWithGroups();
  const char* languages[] = {"source", "en"};
  ASSERT_EQ(0, manager_->SetCurrentTranslateLanguages(languages, 2));
  Settle();
  // A local object that ends before TearDown destroys the manager. That works because it has
  // unregistered itself by then.
  ReentrantObserver reentrant(manager_.get());
  ASSERT_EQ(0, manager_->RegisterSubtitleObserver(&reentrant));
  // Three sentences of one message, then another message: the observer is
  // gone after the first sentence, and the rest reach nobody.
  FromOtherThread([&] {
    EXPECT_TRUE(session()->group("en")->Deliver(
        R"({"event":"subtitleResult","header":{"targetLang":"en"},"payload":{"translateResult":{"userId":"u",)"
        R"("result":[{"sentenceIndex":1,"text":"a"},{"sentenceIndex":2,"text":"b"},{"sentenceIndex":3,"text":"c"}]}}})"));
    EXPECT_TRUE(session()->group("source")->Deliver(kSourceMessage));
  });
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return reentrant.returned.load(); }, 10000));
  Settle();
  // One of four sentences: the other two of the first message and the one of the second were
  // queued or posted later, and find no observer.
  EXPECT_EQ(1, reentrant.messages.load());
  EXPECT_EQ(0, reentrant.enable_result.load());
  EXPECT_EQ(0, reentrant.register_result.load());
  // The leaves come from EnableSubtitle(false) inside the callback and show that it had its full
  // effect and did not just answer 0.
  Strings leaves = GroupLeaves();  // all groups at once, in no set order
  std::sort(leaves.begin(), leaves.end());
  EXPECT_EQ((Strings{"en", "source"}), leaves);
}

TEST_F(SubtitleManagerTest, LogsCarryNoSubtitleText) {
  JoinedWithGroups();
  const char* languages[] = {"source", "en"};
  ASSERT_EQ(0, manager_->SetCurrentTranslateLanguages(languages, 2));
  Settle();
  // A normal sentence first, because text must stay out of the informational lines too and not
  // just out of warnings.
  DeliverTo("source", kSourceMessage);
  // Warnings and errors about messages that carry text.
  DeliverTo("source",
            R"({"event":"subtitleResult","header":{"sourceLang":"en"},"payload":{"sourceResult":{"userId":"u2",)"
            R"("result":"warned-unseen-text","sentenceIndex":"1x"}}})");
  DeliverTo("en",
            R"({"event":"subtitleResult","header":{"targetLang":"en"},"payload":{"translateResult":{"userId":"u3",)"
            R"("result":[{"sentenceIndex":1,"text":"defaulted-unseen-text"},{"text":"stopped-unseen-text"}]}}})");
  DeliverTo("en", R"({"event":"subtitleResult" "broken-unseen-text")");
  // The two are the normal sentence and "defaulted-unseen-text", which is delivered although its
  // times are missing. The index "1x" is no number and drops its sentence, and the entry without
  // any index is dropped with a warning.
  EXPECT_EQ(2u, observer_.Count("message"));
  EXPECT_EQ(1u, Lines("Cannot get translate sentence index, array index: 1"));
  EXPECT_EQ(1u, Lines("Invalid subtitle message, data:"));
  // The capture takes all severities, and each text sent above contains "unseen", so a single
  // search covers all of them.
  for (const vela::base::LogRecord& r : log_.records())
    EXPECT_EQ(std::string::npos, r.message.find("unseen")) << r.message;
}

TEST_F(SubtitleManagerTest, EveryLineStartsWithTheManagersAddress) {
  JoinedWithGroups();
  manager_->ResetSession();
  const std::string address = vela::base::AddressText(manager_.get()) + ": ";
  size_t lines = 0;
  for (const vela::base::LogRecord& r : log_.records()) {
    // Other components write to the same sink, and the rule applies just to the lines of the
    // manager's own source file.
    if (r.file != "subtitle_manager_impl.cc")
      continue;
    ++lines;
    EXPECT_EQ(0u, r.message.find(address)) << r.message;
  }
  // Without a minimum the test would also pass if no line matched the file name and nothing had
  // been compared.
  EXPECT_GT(lines, 5u);
}

// ---- Handle change ---------------------------------------------------------------------------

struct HandleRow {
  const char* name;
  bool next_is_new;  // false: the empty handle
};

class HandleChange : public SubtitleManagerTest, public ::testing::WithParamInterface<HandleRow> {};

// Both rows drop the old session in the same way. They differ in what the next session-created
// event does: nothing with an empty handle, a fresh join with a new client.
TEST_P(HandleChange, DropsTheOldSessionWithoutAWordToItsClient) {
  JoinedWithGroups();
  auto old_session = session();
  auto old_group = old_session->group("source");
  journal_->Clear();
  auto next = std::make_shared<FakeClient>(journal_, "B");
  // The call blocks until the old session is dropped, so the journal can be read at once.
  manager_->SetDsClient(GetParam().next_is_new ? next : nullptr);
  // Only listeners were detached; nothing was asked of the old objects.
  for (const Call& c : journal_->All()) {
    // Leaving a group or session would show up here under another name. Clearing a listener is the
    // one call allowed on the old objects.
    EXPECT_EQ("SetListener", c.op) << c.object;
    EXPECT_EQ("null", c.arg) << c.object;
  }
  EXPECT_FALSE(old_session->has_listener());
  EXPECT_FALSE(old_group->has_listener());
  // Once detached, the old objects have nobody to notify, so answers and messages that still
  // arrive at them stop there.
  EXPECT_FALSE(old_session->JoinConfirm(0));
  EXPECT_FALSE(old_group->Deliver(kSourceMessage));
  manager_->OnSessionCreate("RTCSubtitle", "");
  Settle();
  if (!GetParam().next_is_new) {
    // The event finds no client and has to be ignored without an attempt to create anything.
    EXPECT_EQ(0u, journal_->Count("client", "CreateSession"));
    return;
  }
  // The new client's session is joined afresh, with its groups.
  EXPECT_EQ(Strings{"2,RTCSubtitle,"}, journal_->Args("client", "CreateSession", "B"));
  auto fresh = next->last_session();
  FromOtherThread([&] { EXPECT_TRUE(fresh->JoinConfirm(0)); });
  Settle();
  // Object names are built from client, session number and group, so this is the group of the
  // first session of "B". It is joined without new application calls because both switches survive
  // the change of handle.
  EXPECT_EQ(Strings{"source"}, journal_->Args("group", "Join", "B.s1.source"));
  EXPECT_TRUE(journal_->On("A").size() == 2u);  // the two detachments
  FromOtherThread([&] { EXPECT_TRUE(fresh->group("source")->Deliver(kSourceMessage)); });
  Settle();
  EXPECT_EQ(1u, observer_.Count("message"));
}

INSTANTIATE_TEST_SUITE_P(Table, HandleChange,
                         ::testing::Values(HandleRow{"new_client", true}, HandleRow{"empty_handle", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The handle stays and is bound to a new participant: its old session and
// groups are dropped without a word to them, and the new binding's
// session-created event joins again.
TEST_F(SubtitleManagerTest, RebindDropsTheSessionAndTheNextOneJoinsAgain) {
  JoinedWithGroups();
  auto old_session = session();
  auto old_group = old_session->group("source");
  // From here on the journal holds just what follows the rebinding, so any call on the old objects
  // is a reaction to it.
  journal_->Clear();
  // The manager is not told about this. It notices the changed binding when the next event arrives
  // and drops the old session before handling it, as that session would otherwise make the event
  // look like a duplicate.
  client_->Rebind();
  manager_->OnSessionCreate("RTCSubtitle", "");
  Settle();
  for (const std::string& object : {std::string("A.s1"), std::string("A.s1.source")}) {
    for (const Call& c : journal_->On(object)) {
      EXPECT_EQ("SetListener", c.op) << object;
      EXPECT_EQ("null", c.arg) << object;
    }
  }
  EXPECT_FALSE(old_session->has_listener());
  EXPECT_FALSE(old_group->has_listener());
  EXPECT_EQ(Strings{"2,RTCSubtitle,"}, journal_->Args("client", "CreateSession"));
  auto fresh = session();
  ASSERT_NE(fresh, old_session);
  FromOtherThread([&] { EXPECT_TRUE(fresh->JoinConfirm(0)); });
  Settle();
  // "s2" is the second session of the same client, which confirms that the old object was not used
  // again.
  EXPECT_EQ(Strings{"source"}, journal_->Args("group", "Join", "A.s2.source"));
  FromOtherThread([&] { EXPECT_TRUE(fresh->group("source")->Deliver(kSourceMessage)); });
  Settle();
  EXPECT_EQ(1u, observer_.Count("message"));
}

// An answer the old session delivered just before the handle changed runs
// after the new client's session exists: it must not count for that one.
TEST_F(SubtitleManagerTest, LateAnswerOfADroppedSessionDoesNotJoinTheNewOne) {
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(true);
  Settle();
  auto old_session = session();
  // Carries everything the callback needs through one user-data pointer. It is a local of the
  // test, so the holder thread has to be joined before the scope ends.
  struct Context {
    RtcEngineSubtitleManagerImpl* manager;
    std::shared_ptr<FakeClient> next;
    Gate gate;
  } context{manager_.get(), std::make_shared<FakeClient>(journal_, "B"), {}};
  std::thread holder([&] {
    manager_->EnumerateSpeakLanguages(
        [](void* c, const char*) {
          auto* ctx = static_cast<Context*>(c);
          // While the callback waits here, the answer of the old session is queued behind it. The
          // rest of the callback then replaces the session before that answer gets its turn.
          ctx->gate.Pass();
          // On the manager's thread, behind which the old answer now waits.
          ctx->manager->SetDsClient(ctx->next);
          // Off and on again, because enabling is what creates a session and the switch is already
          // on. These blocking calls come from the manager's own thread and have to run in place.
          ctx->manager->EnableSubtitle(false);
          ctx->manager->EnableSubtitle(true);
          return false;
        },
        &context);
  });
  ASSERT_TRUE(context.gate.WaitReached());
  // The old listener is still attached at this point, so the answer is accepted and queued. It
  // carries the generation of the old session, by which the manager can tell that it is out of
  // date.
  FromOtherThread([&] { EXPECT_TRUE(old_session->JoinConfirm(0)); });
  context.gate.Open();
  holder.join();
  Settle();
  ASSERT_TRUE(context.next->last_session());
  // A wrongly counted answer would have marked the new session as joined and sent a speak update
  // at once.
  EXPECT_EQ(0u, journal_->Count("session", "Send"));
  // Its own answer joins it.
  FromOtherThread([&] { EXPECT_TRUE(context.next->last_session()->JoinConfirm(0)); });
  Settle();
  EXPECT_EQ(Strings{"TopServer"}, journal_->Args("session", "Send", "B.s1"));
}

// Setting the handle that is already held must not count as a change. If it did, the session would
// be detached and the later disabling would have no group to leave.
TEST_F(SubtitleManagerTest, SameHandleAgainKeepsTheSession) {
  JoinedWithGroups();
  journal_->Clear();
  manager_->SetDsClient(client_);
  manager_->EnableSubtitle(false);
  Settle();
  // Still joined: disabling leaves the groups through the same session.
  EXPECT_EQ(Strings{"source"}, GroupLeaves());
  EXPECT_EQ(0u, journal_->Count("session", "SetListener"));
}

// ---- Destruction, thread failure --------------------------------------------------------------

TEST_F(SubtitleManagerTest, DestructionLeavesAndDetachesEverything) {
  JoinedWithGroups();
  manager_->SubscribeSubtitle(false);  // "source" left, listener kept
  const char* languages[] = {"en"};
  // The groups are not wanted at this moment, so the choice is just stored and "source", already
  // left, is not left a second time.
  manager_->SetCurrentTranslateLanguages(languages, 1);
  manager_->SubscribeSubtitle(true);  // "en" joined
  Settle();
  // Keeps the session, and through it the groups, available for inspection after the manager has
  // let go of them.
  auto s = session();
  manager_.reset();
  EXPECT_EQ(1u, journal_->Count("session", "Leave"));
  EXPECT_EQ(1u, journal_->Count("client", "DestroySession"));
  EXPECT_FALSE(s->has_listener());
  // Covers both kinds of group: "en", left by the destructor, and "source", left long before but
  // with its listener still attached until now.
  for (const auto& g : s->groups())
    EXPECT_FALSE(g->has_listener()) << g->name();
  // A message arriving after the destruction must find no listener, as the listener points to the
  // destroyed manager.
  EXPECT_FALSE(s->group("source")->Deliver(kSourceMessage));
  EXPECT_EQ(1u, Lines("RtcEngineSubtitleManagerImpl dtor, done"));
}

// Built without the fixture, whose set-up requires a manager with a running thread. It checks that
// each operation comes back with a harmless answer and touches neither client nor observer.
TEST(SubtitleManagerNoThread, EveryOperationAnswersMinusOneAndLogsOnce) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kVerbose);
  auto journal = std::make_shared<Journal>();
  auto client = std::make_shared<FakeClient>(journal, "A");
  auto dispatcher = std::make_shared<EventDispatcher>();
  RecordingObserver observer;
  {
    // The inner scope ends the manager before the checks, so that they also cover what its
    // destructor does without a thread.
    RtcEngineSubtitleManagerImpl::Options options;
    options.fail_thread_start = true;
    RtcEngineSubtitleManagerImpl manager(dispatcher, options);
    EXPECT_FALSE(manager.thread_running());
    const char* languages[] = {"en"};
    EXPECT_EQ(-1, manager.SetCurrentSpeakLanguage("en"));
    EXPECT_EQ(-1, manager.SetCurrentTranslateLanguages(languages, 1));
    EXPECT_EQ(-1, manager.RegisterSubtitleObserver(&observer));
    EXPECT_EQ(-1, manager.EnableSubtitle(true));
    Visit v;
    manager.EnumerateSpeakLanguages(&Visitor, &v);
    manager.EnumerateTranslateLanguages(&Visitor, &v);
    EXPECT_TRUE(v.seen.empty());
    manager.SetDsClient(client);
    manager.SetOsName("L");
    manager.SetIds("r", "u", "p");
    EXPECT_FALSE(manager.UpdateLanguages({"en"}, {}));
    // From here on the calls would normally be posted or waited for. They have to be dropped, and
    // Flush has to return although there is no queue to wait for.
    manager.SubscribeSubtitle(true);
    manager.OnSessionCreate("RTCSubtitle", "");
    manager.OnSessionClose("RTCSubtitle", "31");
    manager.ResetSession();
    manager.OnJoinConfirm(0, "");
    manager.OnMessage(kSourceMessage, "pid", "source");
    manager.Flush();
  }
  dispatcher->Stop();
  EXPECT_TRUE(journal->All().empty());
  EXPECT_TRUE(observer.seen().empty());
  EXPECT_EQ(1u, log.LinesContaining("Failed to start subtitle thread").size());
  // Many operations were refused above, but a single line reports it. The failed start has a line
  // of its own.
  EXPECT_EQ(1u, log.LinesContaining("Subtitle thread is not running").size());
}

TEST(SubtitleManagerThread, IsNamedAndReportsItsQueue) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kVerbose);
  RtcEngineSubtitleManagerImpl::Options options;
  // A short period keeps the test quick; with the default of 10000 ms the wait below would end
  // before the first report.
  options.queue_stats_interval_ms = 20;
  // A manager without a dispatcher is allowed and simply has nowhere to deliver callbacks, which
  // is enough for this test.
  RtcEngineSubtitleManagerImpl manager(nullptr, options);
  ASSERT_TRUE(manager.thread_running());
  // The statistics line is written as the thread takes its next message.
  bool subscribe = false;
  EXPECT_TRUE(vela::testing::WaitUntil(
      [&] {
        // Each round gives the thread another message to take, because an idle thread would not
        // write the line. Flush then makes sure that the message was handled before the log is
        // searched.
        manager.SubscribeSubtitle(subscribe = !subscribe);
        manager.Flush();
        return log.Contains("thread[subtitle_thread] queue stats");
      },
      5000));
}

}  // namespace
}  // namespace vela::rtc
