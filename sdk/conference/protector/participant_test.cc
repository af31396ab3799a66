/*
 * Checks the participant against a running SDK thread and application queue. Events are raised
 * through a helper on the SDK thread, the application queue is flushed, and only then is the
 * shared log compared, since delivery is asynchronous. Recording observers turn each callback into
 * one line of text, so a single vector comparison covers content, order and thread. Further cases
 * cover log and trace output, the capability table and the fatal thread check.
 */
#include "sdk/conference/protector/participant.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conference/protector/observer_proxy_test_util.h"

namespace zuv::conference {
namespace {

using test::EventLog;
using test::FlushAppQueue;
using test::LogCapture;
using test::OnSdkThread;

class RecordingParticipantObserver : public ParticipantObserver {
 public:
  RecordingParticipantObserver(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnLeft() override { log_->Add(name_ + ":left" + Where()); }
  void OnPropertiesUpdated(const std::map<std::string, std::string>& properties) override {
    std::string text;
    // The map iterates in key order, so k=v and a=b come out as " a=b k=v" whatever order they
    // were given in. An empty map adds nothing and leaves just "a:updated".
    for (const auto& [k, v] : properties) text += " " + k + "=" + v;
    log_->Add(name_ + ":updated" + text + Where());
  }
  void OnPropertiesRemoved(const std::set<std::string>& keys) override {
    std::string text;
    for (const auto& k : keys) text += " " + k;
    log_->Add(name_ + ":removed" + text + Where());
  }

 private:
  // The suffix appears only when a callback runs on the SDK thread. The expected strings leave it
  // out, so such a delivery fails the comparison.
  static std::string Where() { return zuv::base::SdkThread::IsCurrent() ? " (sdk thread)" : ""; }
  EventLog* log_;
  std::string name_;
};

class ParticipantTest : public test::SdkRuntimeTest {
 protected:
  std::shared_ptr<ParticipantImpl> participant_ =
      ParticipantImpl::Create("p1", "presenter", "u1", "Ann", 42);
  EventLog log_;
};

TEST_F(ParticipantTest, IdentityAccessors) {
  const struct {
    std::shared_ptr<ParticipantImpl> p;
    const char* id;
    const char* role;
    const char* uid;
    const char* nickname;
    int64_t version;
  } cases[] = {
      {ParticipantImpl::Create("p1", "presenter", "u1", "Ann", 42), "p1", "presenter", "u1", "Ann", 42},
      // A record without an integer "ver" is created with version 0.
      {ParticipantImpl::Create("", "", "", "", 0), "", "", "", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.p->Id(), c.id);
    EXPECT_EQ(c.p->Role(), c.role);
    EXPECT_EQ(c.p->UserId(), c.uid);
    EXPECT_EQ(c.p->Nickname(), c.nickname);
    EXPECT_EQ(c.p->Version(), c.version);
  }
}

TEST_F(ParticipantTest, LifecycleLogLines) {
  LogCapture logs;
  { auto p = ParticipantImpl::Create("p9", "r", "u9", "Bo", 1); }
  EXPECT_TRUE(logs.Contains(": ParticipantImpl::ctor, pid:p9, uid:u9, nickname:Bo"));
  EXPECT_TRUE(logs.Contains("ParticipantImpl::dtor, pid:p9, uid:u9, nickname:Bo"));
}

TEST_F(ParticipantTest, ObserversHearEveryEventInOrderOnTheApplicationQueue) {
  auto a = std::make_shared<RecordingParticipantObserver>(&log_, "a");
  auto b = std::make_shared<RecordingParticipantObserver>(&log_, "b");
  participant_->AddObserver(a);
  participant_->AddObserver(b);
  participant_->AddObserver(a);  // the same live observer is kept once
  OnSdkThread([&] {
    participant_->TriggerOnParticipantLeft();
    participant_->TriggerOnPropertiesUpdated({{"k", "v"}, {"a", "b"}});
    participant_->TriggerOnPropertiesUpdated({});
    participant_->TriggerOnPropertiesRemoved({"k", "a"});
  });
  FlushAppQueue();
  // Events stay grouped because each trigger queues its tasks for a and then b before the next
  // trigger starts.
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{
                                "a:left", "b:left", "a:updated a=b k=v", "b:updated a=b k=v",
                                "a:updated", "b:updated", "a:removed a k", "b:removed a k"}));
}

TEST_F(ParticipantTest, RemovedAndDestroyedObserversHearNothing) {
  auto a = std::make_shared<RecordingParticipantObserver>(&log_, "a");
  auto b = std::make_shared<RecordingParticipantObserver>(&log_, "b");
  auto c = std::make_shared<RecordingParticipantObserver>(&log_, "c");
  participant_->AddObserver(a);
  participant_->AddObserver(b);
  participant_->AddObserver(c);
  participant_->RemoveObserver(a);
  std::weak_ptr<ParticipantObserver> expired_b = b;
  b.reset();
  // Removing an expired reference removes nothing; adding a live one after
  // expired entries still appends it.
  participant_->RemoveObserver(expired_b);
  participant_->AddObserver(a);
  OnSdkThread([&] { participant_->TriggerOnParticipantLeft(); });
  FlushAppQueue();
  // The list was a, b, c; removing a leaves b, c, and adding it again puts it last. The expired b
  // is skipped at delivery, which leaves c before a.
  EXPECT_EQ(log_.entries(), (std::vector<std::string>{"c:left", "a:left"}));
}

TEST_F(ParticipantTest, ObserverDestroyedAfterTheEventWasRaisedIsSkipped) {
  auto a = std::make_shared<RecordingParticipantObserver>(&log_, "a");
  participant_->AddObserver(a);
  // Hold the application queue while the event is raised and the observer goes.
  auto gate = std::make_shared<std::promise<void>>();
  // A shared_future can be copied into the lambda, while a plain std::future is move-only.
  std::shared_future<void> open = gate->get_future().share();
  zuv::base::SdkThread::Post2App("gate", [open] { open.wait(); });
  OnSdkThread([&] { participant_->TriggerOnParticipantLeft(); });
  // The notification is queued behind the gate task, and this drops the last strong reference, so
  // the weak entry fails to lock once the gate opens.
  a.reset();
  gate->set_value();
  FlushAppQueue();
  EXPECT_TRUE(log_.entries().empty());
}

TEST_F(ParticipantTest, ObserverChangesFromOtherThreadsRunOnTheSdkThread) {
  auto a = std::make_shared<RecordingParticipantObserver>(&log_, "a");
  std::thread other([&] { participant_->AddObserver(a); });
  other.join();
  // AddObserver has returned: the entry is there for an event raised now.
  OnSdkThread([&] { participant_->TriggerOnParticipantLeft(); });
  FlushAppQueue();
  EXPECT_EQ(log_.entries(), std::vector<std::string>{"a:left"});
}

TEST_F(ParticipantTest, CapabilityTable) {
  // Starting from true and later from false shows that a miss writes nothing; one starting value
  // alone could hide a write of that same value.
  bool value = true;
  EXPECT_FALSE(participant_->GetCapability("supportBFrameDecode", &value));
  EXPECT_TRUE(value);  // untouched
  value = false;
  EXPECT_FALSE(participant_->GetCapability("supportBFrameDecode", &value));
  EXPECT_FALSE(value);
  const struct {
    const char* name;
    bool set;
  } cases[] = {{"supportBFrameDecode", true}, {"supportHighProfileDecode", false}, {"supportBFrameDecode", false}};
  for (const auto& c : cases) {
    participant_->SetCapability(c.name, c.set);
    // Starts as the opposite of the expected value, so the check passes only if the lookup wrote
    // to it. The third case also overwrites the first name's true with false.
    bool out = !c.set;
    EXPECT_TRUE(participant_->GetCapability(c.name, &out));
    EXPECT_EQ(out, c.set) << c.name;
  }
}

TEST_F(ParticipantTest, CapabilitiesAreSafeAcrossThreads) {
  std::thread writer([&] {
    // Seven names, k0 to k6, are inserted and overwritten while the loop below looks them up, so
    // map insertions and reads can overlap. The pass with i = 0 stores k0, so it must be present
    // after the join.
    for (int i = 0; i < 2000; ++i) participant_->SetCapability("k" + std::to_string(i % 7), i % 2);
  });
  bool out = false;
  for (int i = 0; i < 2000; ++i) participant_->GetCapability("k" + std::to_string(i % 7), &out);
  writer.join();
  EXPECT_TRUE(participant_->GetCapability("k0", &out));
}

TEST_F(ParticipantTest, TriggersOffTheSdkThreadAreFatal) {
  // The threadsafe style re-executes the test binary for the child process instead of only
  // forking, which matters when other threads are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is a regular expression matched against the child's stderr, so the parentheses of
  // the failed condition are escaped.
  EXPECT_DEATH(participant_->TriggerOnParticipantLeft(), "sdk_thread::IsCurrent\\(\\)");
}

TEST_F(ParticipantTest, NotificationsAreTraced) {
  LogCapture logs;
  auto a = std::make_shared<RecordingParticipantObserver>(&log_, "a");
  participant_->AddObserver(a);
  OnSdkThread([&] { participant_->TriggerOnPropertiesRemoved({"x"}); });
  FlushAppQueue();
  EXPECT_TRUE(logs.Contains("[trace enter][0]"));
  // The label and the participant id are joined when the task runs, here with "p1" from the
  // fixture.
  EXPECT_TRUE(logs.Contains("Call App::Participant::OnPropertiesRemoved, pid:p1"));
  EXPECT_TRUE(logs.Contains("SdkThread::Post2App from:TriggerOnPropertiesRemoved"));
}

}  // namespace
}  // namespace zuv::conference
