/*
 * Tests the publication against a fake client that records each call as one line of text, such as
 * "Mute pub-1 1 options:0". The fixture creates the publication on the SDK thread. A test then
 * calls it and compares two logs: what reached the client, and what callbacks and observers wrote
 * to app_. Client calls can be checked as soon as an operation returns, because the caller blocks
 * until it has run. Callbacks and observer events travel through the application queue, so
 * FlushAppQueue has to run before app_ is read.
 */
#include "sdk/conference/protector/publication.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conference/protector/observer_proxy_test_util.h"

namespace zuv::conference {
namespace {

using test::CallbackProbe;
using test::EventLog;
using test::FakeObjectClient;
using test::FlushAppQueue;
using test::LogCapture;
using test::OnSdkThread;

// Writes every event as one "name:event kind" line into a log that several observers share, so a
// single list shows the order across them. An unmute of video seen by observer "b" becomes
// "b:unmute 2". The log is borrowed and must outlive any event still queued.
class RecordingPublicationObserver : public ConferencePublicationObserver {
 public:
  RecordingPublicationObserver(EventLog* log, std::string name) : log_(log), name_(std::move(name)) {}
  void OnEnded() override { log_->Add(name_ + ":ended"); }
  void OnMute(TrackKind kind) override { log_->Add(name_ + ":mute " + std::to_string(static_cast<int>(kind))); }
  void OnUnmute(TrackKind kind) override {
    log_->Add(name_ + ":unmute " + std::to_string(static_cast<int>(kind)));
  }

 private:
  EventLog* log_;
  std::string name_;
};

// Holds the strong reference to the client. The publication keeps a weak one, so a test makes it
// an orphan just by resetting client_.
class PublicationTest : public test::SdkRuntimeTest {
 protected:
  void SetUp() override {
    test::SdkRuntimeTest::SetUp();
    client_ = std::make_shared<FakeObjectClient>();
    slot_ = std::make_shared<std::shared_ptr<vela::media::MvxConfig>>(vela::media::CreateNewMvxConfig());
    // Only the audio flag is set, so this publication has audio session id "pub-1" and an empty
    // video session id. The stream id "local-1" differs on purpose from the session id, which
    // shows which of the two each call and event uses.
    publication_ = OnSdkThread(
        [&] { return ConferencePublicationImpl::Create(client_, "pub-1", "local-1", slot_, true, false); });
  }
  void TearDown() override {
    // Released before the base fixture tears down, so the destructor still finds the environment
    // the base set up.
    publication_.reset();
    test::SdkRuntimeTest::TearDown();
  }
  // Calls of the client, without the stream-observer bookkeeping.
  std::vector<std::string> ClientCalls() const {
    // Drops lines containing "StreamObserver", which covers both AddStreamObserver and
    // RemoveStreamObserver. Tests about registration read client_->calls() directly instead.
    std::vector<std::string> calls;
    for (const std::string& c : client_->calls())
      if (c.find("StreamObserver") == std::string::npos) calls.push_back(c);
    return calls;
  }

  std::shared_ptr<FakeObjectClient> client_;
  ConferencePublicationImpl::ConfigSlot slot_;
  std::shared_ptr<ConferencePublicationImpl> publication_;
  EventLog app_;
};

using Operation = std::function<void(ConferencePublication&, CallbackProbe&)>;

// One operation with the exact line the fake client must record for it. The first word of
// client_call is also used to tell the fake which method should fail next, so it must be the
// client's own spelling: "Republish" here is "RePublish" there.
struct ForwardedOp {
  const char* name;
  Operation call;
  const char* client_call;
};

// Both Mute overloads are listed: the short one must arrive with "options:0", the long one with
// the options it was given.
std::vector<ForwardedOp> ForwardedOps() {
  return {
      {"SetAudioStreamRole",
       [](ConferencePublication& p, CallbackProbe& c) { p.SetAudioStreamRole(1, c.success(), c.failure()); },
       "SetAudioStreamRole pub-1 1"},
      {"Mute", [](ConferencePublication& p, CallbackProbe& c) { p.Mute(TrackKind::kAudio, c.success(), c.failure()); },
       "Mute pub-1 1 options:0"},
      {"Mute with options",
       [](ConferencePublication& p, CallbackProbe& c) {
         p.Mute(TrackKind::kVideo, c.success(), c.failure(), SignalingRequestOptions{{1, 2}, 2});
       },
       "Mute pub-1 2 options:2"},
      {"Unmute",
       [](ConferencePublication& p, CallbackProbe& c) { p.Unmute(TrackKind::kAudioAndVideo, c.success(), c.failure()); },
       "Unmute pub-1 3 options:0"},
      {"Republish",
       [](ConferencePublication& p, CallbackProbe& c) {
         p.Republish(TrackKind::kVideo, c.success(), c.failure(), SignalingRequestOptions());
       },
       "RePublish pub-1 2"},
  };
}

TEST_F(PublicationTest, CreationForms) {
  // The one-connection form: the session id comes from the stream id, and the two media session
  // ids are passed through unchanged.
  auto one_pc = OnSdkThread(
      [&] { return ConferencePublicationImpl::Create(client_, "a-sess", "v-sess", "stream-9", slot_); });
  EXPECT_EQ(one_pc->SessionId(), "stream-9");
  EXPECT_EQ(one_pc->AudioSessionId(), "a-sess");
  EXPECT_EQ(one_pc->VideoSessionId(), "v-sess");
  EXPECT_EQ(publication_->SessionId(), "pub-1");
  EXPECT_EQ(publication_->AudioSessionId(), "pub-1");
  EXPECT_EQ(publication_->VideoSessionId(), "");
  EXPECT_FALSE(publication_->IsEnded());
  // Creation does not contact the client, and the slot stays shared.
  EXPECT_TRUE(client_->calls().empty());
  // Three holders are the minimum: the fixture and the two publications alive at this point.
  EXPECT_GE(slot_.use_count(), 3);
}

TEST_F(PublicationTest, ForwardedOperationsReachTheClientAndAnswerOnTheApplicationQueue) {
  for (const ForwardedOp& op : ForwardedOps()) {
    SCOPED_TRACE(op.name);
    client_->log.Clear();
    app_.Clear();
    CallbackProbe probe(&app_, op.name);
    // From another thread: the call returns once the client has been called.
    std::thread caller([&] { op.call(*publication_, probe); });
    // Once the thread has joined, the operation has returned, so the client's log is checked
    // without flushing anything.
    caller.join();
    EXPECT_EQ(ClientCalls(), std::vector<std::string>{op.client_call});
    FlushAppQueue();
    EXPECT_EQ(app_.entries(), std::vector<std::string>{std::string(op.name) + ":ok"});
    // And the client's failure reaches the failure callback.
    std::string failing = std::string(op.client_call).substr(0, std::string(op.client_call).find(' '));
    // The text up to the first space names the method to fail, for example "Mute" from "Mute pub-1
    // 2 options:2". The client's code and message must then arrive unchanged at the failure
    // callback.
    client_->FailNext(failing, 3001, "Invalid session id or track kind.");
    app_.Clear();
    op.call(*publication_, probe);
    FlushAppQueue();
    EXPECT_EQ(app_.entries(),
              std::vector<std::string>{std::string(op.name) + ":fail 3001 Invalid session id or track kind."});
  }
  // Covers the calls made from the extra thread as well as those made from the test thread.
  EXPECT_EQ(client_->sdk_thread_violations(), 0);
}

// The two rounds reach the same answer by different routes: first the publication is stopped while
// its client lives, then the client is gone while the publication was not stopped.
TEST_F(PublicationTest, EndedOrOrphanedPublicationFailsWithSessionEnded) {
  for (bool orphaned : {false, true}) {
    SCOPED_TRACE(orphaned ? "client gone" : "stopped");
    if (orphaned) {
      client_.reset();
    } else {
      publication_->Stop();
    }
    for (const ForwardedOp& op : ForwardedOps()) {
      app_.Clear();
      CallbackProbe probe(&app_, op.name);
      op.call(*publication_, probe);
      FlushAppQueue();
      EXPECT_EQ(app_.entries(), std::vector<std::string>{std::string(op.name) + ":fail 3003 Session ended."})
          << op.name;
    }
    if (client_) {
      // The only entry is the one from Stop, so none of the refused operations got as far as the
      // client.
      EXPECT_EQ(ClientCalls(), std::vector<std::string>{"UnPublish pub-1 no-callbacks"});
    }
    if (!orphaned) {
      client_.reset();
      // Recreate for the orphan round.
      client_ = std::make_shared<FakeObjectClient>();
      // The second round needs a publication that has not ended. With the stopped one, the failure
      // would not show that the missing client is detected.
      publication_ = OnSdkThread(
          [&] { return ConferencePublicationImpl::Create(client_, "pub-1", "local-1", slot_, true, false); });
    }
  }
}

// The same audio request is made before and after Stop. Both failures carry 3003, so only the
// message shows which check answered, and the second one proves that the ended check precedes the
// track kind check.
TEST_F(PublicationTest, RepublishOnlyVideoButSessionEndedComesFirst) {
  CallbackProbe probe(&app_, "Republish");
  publication_->Republish(TrackKind::kAudio, probe.success(), probe.failure(), {});
  publication_->Stop();
  publication_->Republish(TrackKind::kAudio, probe.success(), probe.failure(), {});
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{
                                "Republish:fail 3003 Only support republish video currently",
                                "Republish:fail 3003 Session ended."}));
  EXPECT_EQ(ClientCalls(), std::vector<std::string>{"UnPublish pub-1 no-callbacks"});
}

TEST_F(PublicationTest, StopUnpublishesOnceAndEndsAtOnce) {
  auto a = std::make_shared<RecordingPublicationObserver>(&app_, "a");
  auto b = std::make_shared<RecordingPublicationObserver>(&app_, "b");
  publication_->AddObserver(a);
  publication_->AddObserver(b);
  publication_->Stop();
  // Read before the flush: the state changes before Stop returns, not when observers are told.
  EXPECT_TRUE(publication_->IsEnded());
  publication_->Stop();
  FlushAppQueue();
  EXPECT_EQ(ClientCalls(), std::vector<std::string>{"UnPublish pub-1 no-callbacks"});
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{"a:ended", "b:ended"}));
}

// With no client to unpublish through, Stop neither marks the publication as ended nor tells its
// observers.
TEST_F(PublicationTest, StopWithoutClientDoesNothing) {
  auto a = std::make_shared<RecordingPublicationObserver>(&app_, "a");
  publication_->AddObserver(a);
  client_.reset();
  publication_->Stop();
  FlushAppQueue();
  EXPECT_FALSE(publication_->IsEnded());
  EXPECT_TRUE(app_.entries().empty());
}

// Events are matched on the session id, so "other" is dropped. The rest arrive in the order raised
// and, within one event, in the order the observers were added.
TEST_F(PublicationTest, ServerMuteEventsReachObserversOfThisSessionOnly) {
  auto a = std::make_shared<RecordingPublicationObserver>(&app_, "a");
  auto b = std::make_shared<RecordingPublicationObserver>(&app_, "b");
  publication_->AddObserver(a);
  publication_->AddObserver(b);
  client_->RaiseMute("other", TrackKind::kAudio, true);
  client_->RaiseMute("pub-1", TrackKind::kVideo, false);
  client_->RaiseMute("pub-1", TrackKind::kAudio, true);
  client_->RaiseRemoved("pub-1");  // a publication ignores removals
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{"a:unmute 2", "b:unmute 2", "a:mute 1", "b:mute 1"}));
  EXPECT_FALSE(publication_->IsEnded());
  publication_->Stop();
  FlushAppQueue();
  app_.Clear();
  // Called directly rather than through the client, so it is the publication's own ended check
  // that has to drop the event.
  OnSdkThread([&] { publication_->OnStreamMuteOrUnmute("pub-1", TrackKind::kAudio, true); });
  FlushAppQueue();
  EXPECT_TRUE(app_.entries().empty());
}

TEST_F(PublicationTest, ObserverListAndClientRegistration) {
  auto a = std::make_shared<RecordingPublicationObserver>(&app_, "a");
  publication_->AddObserver(a);
  publication_->AddObserver(a);
  // Registered with the client on each call, kept once by both.
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{"AddStreamObserver", "AddStreamObserver"}));
  EXPECT_EQ(client_->stream_observers().size(), 1u);
  client_->RaiseMute("pub-1", TrackKind::kAudio, true);
  // Removal affects later events only. The mute raised before it is still delivered, the unmute
  // raised after it is not.
  publication_->RemoveObserver(a);
  client_->RaiseMute("pub-1", TrackKind::kAudio, false);
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), std::vector<std::string>{"a:mute 1"});
  // The client's registration stays after RemoveObserver.
  EXPECT_EQ(client_->stream_observers().size(), 1u);
}

TEST_F(PublicationTest, DestroyedObserverGetsNothing) {
  auto a = std::make_shared<RecordingPublicationObserver>(&app_, "a");
  auto b = std::make_shared<RecordingPublicationObserver>(&app_, "b");
  publication_->AddObserver(a);
  publication_->AddObserver(b);
  // The list holds weak references, so destroying an observer without removing it is allowed and
  // does not disturb delivery to the next one.
  a.reset();
  client_->RaiseMute("pub-1", TrackKind::kVideo, true);
  publication_->Stop();
  FlushAppQueue();
  EXPECT_EQ(app_.entries(), (std::vector<std::string>{"b:mute 2", "b:ended"}));
}

TEST_F(PublicationTest, AddObserverAfterStopDoesNotRegister) {
  publication_->Stop();
  auto a = std::make_shared<RecordingPublicationObserver>(&app_, "a");
  publication_->AddObserver(a);
  EXPECT_TRUE(client_->stream_observers().empty());
}

// The values go through as given, including -5 and 0. A null array or a negative count is treated
// as an empty list, and the client is still called, with count 0.
TEST_F(PublicationTest, VideoRuntimeMaxBitrate) {
  const int32_t values[] = {1200, -5, 0};
  const struct {
    const char* name;
    const int32_t* bitrates;
    int32_t count;
    const char* logged;
    const char* client_call;
  } cases[] = {
      {"three values", values, 3, "bitrate:[1200,-5,0,]", "SetVideoRuntimeMaxBitrate pub-1 count:3 1200 -5 0"},
      {"count 0", values, 0, "bitrate:[]", "SetVideoRuntimeMaxBitrate pub-1 count:0"},
      {"null array", nullptr, 4, "bitrate:[]", "SetVideoRuntimeMaxBitrate pub-1 count:0"},
      {"negative count", values, -2, "bitrate:[]", "SetVideoRuntimeMaxBitrate pub-1 count:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    client_->log.Clear();
    publication_->SetVideoRuntimeMaxBitrate(c.bitrates, c.count);
    EXPECT_TRUE(logs.Contains(std::string("ConferencePublicationImpl::SetVideoRuntimeMaxBitrate, session id:pub-1 ") +
                              c.logged));
    EXPECT_EQ(client_->calls(), std::vector<std::string>{c.client_call});
  }
  // After Stop nothing reaches the client.
  publication_->Stop();
  // Removes the UnPublish line left by Stop, so the empty log below speaks for the bitrate call
  // alone.
  client_->log.Clear();
  publication_->SetVideoRuntimeMaxBitrate(values, 3);
  EXPECT_TRUE(client_->calls().empty());
}

// Unlike the bitrate setting, these two switches do not depend on the ended state; only a missing
// client stops them.
TEST_F(PublicationTest, NetworkSwitchesReachTheClientAlsoAfterStop) {
  publication_->Stop();
  client_->log.Clear();
  publication_->SetSwitchNetworkSmartlyEnable(true);
  publication_->SetNetowrkDualChannelEnable(false);
  EXPECT_EQ(client_->calls(), (std::vector<std::string>{"SetSwitchNetworkSmartlyEnable pub-1 1",
                                                        "SetNetowrkDualChannelEnable pub-1 0"}));
  client_.reset();
  publication_->SetSwitchNetworkSmartlyEnable(true);  // nothing to reach, nothing breaks
}

// Dropping the last reference is not a Stop: no unpublish is sent and observers hear nothing. The
// client records "expired" because the weak reference to the publication can no longer be locked
// inside its destructor.
TEST_F(PublicationTest, DestructionUnregistersButNeverUnpublishes) {
  auto a = std::make_shared<RecordingPublicationObserver>(&app_, "a");
  publication_->AddObserver(a);
  ASSERT_EQ(client_->stream_observers().size(), 1u);
  publication_.reset();
  EXPECT_TRUE(client_->stream_observers().empty());
  EXPECT_EQ(ClientCalls(), std::vector<std::string>{});
  EXPECT_EQ(client_->calls().back(), "RemoveStreamObserver expired");
  FlushAppQueue();
  EXPECT_TRUE(app_.entries().empty());
}

// Without the thread an operation is dropped whole: no client call, no callback and no change of
// state. Both references are released before Init, so destruction is covered in that condition
// too, and the thread is back for TearDown.
TEST_F(PublicationTest, WithoutTheSdkThreadNothingRuns) {
  CallbackProbe probe(&app_, "Mute");
  auto publication = publication_;
  zuv::base::SdkThread::Uninit();
  publication->Mute(TrackKind::kAudio, probe.success(), probe.failure());
  publication->Stop();
  EXPECT_FALSE(publication->IsEnded());
  EXPECT_TRUE(client_->calls().empty());
  publication.reset();
  publication_.reset();
  zuv::base::SdkThread::Init();
}

TEST_F(PublicationTest, OperationsAreTracedWithTheSessionId) {
  LogCapture logs;
  CallbackProbe probe(&app_, "role");
  publication_->SetAudioStreamRole(0, probe.success(), probe.failure());
  FlushAppQueue();
  EXPECT_TRUE(logs.Contains("[trace enter]"));
  EXPECT_TRUE(logs.Contains("ConferencePublication:SetAudioStreamRole, session id:pub-1"));
  EXPECT_TRUE(logs.Contains("[trace leave]"));
  EXPECT_TRUE(logs.Contains("SdkThread::Post2App from:ConferencePublication::SetAudioStreamRole->OnSuccess, session id:pub-1"));
}

TEST_F(PublicationTest, ServerMuteOffTheSdkThreadIsFatal) {
  // The threadsafe style runs the test binary again for the child process instead of relying on a
  // plain fork, which matters because other threads are running here.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(publication_->OnStreamMuteOrUnmute("pub-1", TrackKind::kAudio, true),
               "sdk_thread::IsCurrent\\(\\)");
}

}  // namespace
}  // namespace zuv::conference
