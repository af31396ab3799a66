// Participant queries, remote control and the registry queries of the
// private interface over a real dispatcher and a recording conference
// client: what reaches the client (whole participant ids), what the
// listener gets for each request id, and what is refused before anything is
// sent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sdk/base/runtime/exception.h"
#include "sdk/base/streams/stream.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/logging/log_manager.h"
#include "src/private/recording_private_listener.h"
#include "src/private/rtc_private_interface_impl.h"

namespace vela::rtc::priv::participants_test {
namespace {

using testing::RecordingPrivateListener;
using ExceptionPtr = std::unique_ptr<zuv::base::Exception>;

// A participant id longer than any caller buffer.
const std::string kBobParticipant = "p-bob-0123456789-0123456789-0123456789";  // 40 characters

// Records every call as one line and keeps the callbacks of requests, which
// the test answers.
class RecordingConferenceClient : public EngineConferenceClient {
 public:
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Answers the last request: success with `text`, or failure.
  void Succeed(const std::string& text = "") {
    Pending p = Take();
    if (p.text_success) p.text_success(text);
    if (p.success) p.success();
  }
  void Fail(int code, const std::string& message) {
    Pending p = Take();
    p.failure(std::make_unique<zuv::base::Exception>(static_cast<zuv::base::ExceptionType>(code), message));
  }
  bool has_pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !pending_.empty();
  }

  void SendParticipantProperties(const std::string&, Success, Failure) override {}
  int SetRemoteAudioSourceMutedByUid(const std::string&, bool) override { return 0; }
  int SetRemoteAudioSourceVolumeGainByUid(const std::string&, float) override { return 0; }
  int SendMediaExtensionMsg(const uint8_t*, uint32_t, int) override { return 0; }

  void GetParticipantsAndStreams(const std::vector<std::string>& ids, Success ok, ExceptionFailure fail) override {
    Add("GetParticipantsAndStreams(" + Join(ids) + ")");
    Keep({nullptr, std::move(ok), std::move(fail)});
  }
  void NotifyParticipantsLeft(const std::vector<std::string>& ids) override {
    Add("NotifyParticipantsLeft(" + Join(ids) + ")");
  }
  void UpdateGraySwitchConfig(const std::string& name, bool value) override {
    Add("UpdateGraySwitchConfig(" + name + "," + std::to_string(value) + ")");
  }
  void InviteRemoteControl(const std::string& pid, TextSuccess ok, ExceptionFailure fail) override {
    Add("Invite(" + pid + ")");
    Keep({std::move(ok), nullptr, std::move(fail)});
  }
  void RequestRemoteControl(const std::string& pid, TextSuccess ok, ExceptionFailure fail) override {
    Add("Request(" + pid + ")");
    Keep({std::move(ok), nullptr, std::move(fail)});
  }
  void AcceptRemoteControl(const std::string& pid, const std::string& offer, TextSuccess ok,
                           ExceptionFailure fail) override {
    Add("Accept(" + pid + "," + offer + ")");
    Keep({std::move(ok), nullptr, std::move(fail)});
  }
  void RejectRemoteControl(const std::string& pid) override { Add("Reject(" + pid + ")"); }
  void CancelRemoteControl(const std::string& pid) override { Add("Cancel(" + pid + ")"); }
  void ElevateRemoteControlPrivilege(bool elevated, Success ok, ExceptionFailure fail) override {
    Add("Elevate(" + std::to_string(elevated) + ")");
    Keep({nullptr, std::move(ok), std::move(fail)});
  }
  void HandleInviteRemoteControlResponse(const std::string& pid, int32_t response, const std::string& answer) override {
    Add("InviteResponse(" + pid + "," + std::to_string(response) + "," + answer + ")");
  }
  void HandleRequestRemoteControlResponse(const std::string& pid, int32_t response,
                                          const std::string& answer) override {
    Add("RequestResponse(" + pid + "," + std::to_string(response) + "," + answer + ")");
  }
  void HandleRemoteControlCandidate(const std::string& pid, const std::string& candidate) override {
    Add("Candidate(" + pid + "," + candidate + ")");
  }
  void HandleChannelBroadcastMessage(const std::string& pid, const std::string& key, const uint8_t* data,
                                     size_t length) override {
    Add("Broadcast(" + pid + "," + key + "," + std::string(reinterpret_cast<const char*>(data), length) + ")");
  }
  void UpdateRemoteControllerView(const std::string& pid, void* view) override {
    Add("View(" + pid + "," + std::to_string(reinterpret_cast<uintptr_t>(view)) + ")");
  }

 private:
  struct Pending {
    TextSuccess text_success;
    Success success;
    ExceptionFailure failure;
  };
  static std::string Join(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  }
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void Keep(Pending p) {
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.push_back(std::move(p));
  }
  Pending Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_FALSE(pending_.empty());
    if (pending_.empty()) return {};
    Pending p = std::move(pending_.back());
    pending_.pop_back();
    return p;
  }

  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<Pending> pending_;
};

void Flush(EventDispatcher& dispatcher) {
  std::promise<void> done;
  ASSERT_TRUE(dispatcher.PostTask(::rtc::Location("Flush", "test"), [&done] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

class PrivateParticipantsTest : public ::testing::Test {
 protected:
  PrivateParticipantsTest() {
    RtcPrivateInterfaceImpl::Host host;
    host.dispatcher = [this] { return dispatcher_; };
    host.conference_client = [this]() -> std::shared_ptr<EngineConferenceClient> {
      std::lock_guard<std::mutex> lock(mutex_);
      return client_;
    };
    impl_ = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
    impl_->SetLocalUser("me", "p-me", "ME");
    impl_->AddUser("bob", kBobParticipant, "Bob");
    impl_->SetPrivateEventListener(&listener_);
  }
  ~PrivateParticipantsTest() override {
    impl_->SetPrivateEventListener(nullptr);
    dispatcher_->Stop();
  }
  void DropClient() {
    std::lock_guard<std::mutex> lock(mutex_);
    client_.reset();
  }
  std::vector<std::string> Heard() {
    Flush(*dispatcher_);
    return listener_.texts();
  }

  std::shared_ptr<EventDispatcher> dispatcher_ = std::make_shared<EventDispatcher>();
  std::mutex mutex_;
  std::shared_ptr<RecordingConferenceClient> client_ = std::make_shared<RecordingConferenceClient>();
  std::shared_ptr<RtcPrivateInterfaceImpl> impl_;
  RecordingPrivateListener listener_;
};

// Each request reaches the client with the user's whole participant id (a
// null or empty user id names the local user), returns 0, and its answer
// reaches the listener once with the request id.
TEST_F(PrivateParticipantsTest, RemoteControlRequestsCarryWholeIdsAndReportTheirRequestIds) {
  struct Row {
    const char* name;
    std::function<int32_t(RtcPrivateInterface&)> call;
    std::string sent;
    // How the test answers: "" none, "ok:<text>", "fail".
    std::string answer;
    std::string heard;
  };
  const std::vector<Row> rows = {
      {"invite, success", [](RtcPrivateInterface& p) { return p.InviteRemoteControl(7, "bob"); },
       "Invite(" + kBobParticipant + ")", "ok:offer-text", "OnInviteRemoteControlSuccess(7,offer-text)"},
      {"invite, failure", [](RtcPrivateInterface& p) { return p.InviteRemoteControl(8, "bob"); },
       "Invite(" + kBobParticipant + ")", "fail", "OnInviteRemoteControlFailure(8,-9,no sender)"},
      {"request, success", [](RtcPrivateInterface& p) { return p.RequestRemoteControl(9, "bob"); },
       "Request(" + kBobParticipant + ")", "ok:req", "OnRequestRemoteControlSuccess(9,req)"},
      {"request, failure", [](RtcPrivateInterface& p) { return p.RequestRemoteControl(10, "bob"); },
       "Request(" + kBobParticipant + ")", "fail", "OnRequestRemoteControlFailure(10,-9,no sender)"},
      {"accept, success", [](RtcPrivateInterface& p) { return p.AcceptRemoteControl(11, "bob", "the-offer"); },
       "Accept(" + kBobParticipant + ",the-offer)", "ok:the-answer", "OnAcceptRemoteControlSuccess(11,the-answer)"},
      {"accept, failure", [](RtcPrivateInterface& p) { return p.AcceptRemoteControl(12, "bob", "o"); },
       "Accept(" + kBobParticipant + ",o)", "fail", "OnAcceptRemoteControlFailure(12,-9,no sender)"},
      {"elevate, success", [](RtcPrivateInterface& p) { return p.ElevateRemoteControlPrivilege(13, true); },
       "Elevate(1)", "ok:", "OnElevateRemoteControlPrivilegeSuccess(13)"},
      {"elevate, failure", [](RtcPrivateInterface& p) { return p.ElevateRemoteControlPrivilege(14, false); },
       "Elevate(0)", "fail", "OnElevateRemoteControlPrivilegeFailure(14,-9,no sender)"},
      {"reject", [](RtcPrivateInterface& p) { return p.RejectRemoteControl("bob"); },
       "Reject(" + kBobParticipant + ")", "", ""},
      {"cancel of the local user (empty id)", [](RtcPrivateInterface& p) { return p.CancelRemoteControl(""); },
       "Cancel(p-me)", "", ""},
      {"cancel of the local user (null id)", [](RtcPrivateInterface& p) { return p.CancelRemoteControl(nullptr); },
       "Cancel(p-me)", "", ""},
      {"invite response",
       [](RtcPrivateInterface& p) { return p.HandleInviteRemoteControlResponse("bob", 1, "answer-1"); },
       "InviteResponse(" + kBobParticipant + ",1,answer-1)", "", ""},
      {"request response",
       [](RtcPrivateInterface& p) { return p.HandleRequestRemoteControlResponse("bob", 0, "answer-0"); },
       "RequestResponse(" + kBobParticipant + ",0,answer-0)", "", ""},
      {"candidate", [](RtcPrivateInterface& p) { return p.HandleRemoteControlCandidate("bob", "cand"); },
       "Candidate(" + kBobParticipant + ",cand)", "", ""},
      {"controller view",
       [](RtcPrivateInterface& p) { return p.UpdateRemoteControllerView("bob", reinterpret_cast<void*>(42)); },
       "View(" + kBobParticipant + ",42)", "", ""},
      {"broadcast, its bytes and count passed through",
       [](RtcPrivateInterface& p) {
         static const char kBytes[] = "payload";
         return p.HandleChannelBroadcastMessage("bob", "key-1", kBytes, reinterpret_cast<const void*>(uintptr_t{4}));
       },
       "Broadcast(" + kBobParticipant + ",key-1,payl)", "", ""},
  };
  size_t heard_before = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t sent_before = client_->lines().size();
    ASSERT_EQ(row.call(*impl_), 0);
    const std::vector<std::string> sent = client_->lines();
    ASSERT_EQ(sent.size(), sent_before + 1);
    EXPECT_EQ(sent.back(), row.sent);
    if (row.answer == "fail")
      client_->Fail(-9, "no sender");
    else if (row.answer.rfind("ok:", 0) == 0)
      client_->Succeed(row.answer.substr(3));
    EXPECT_FALSE(client_->has_pending());
    const std::vector<std::string> heard = Heard();
    ASSERT_EQ(heard.size(), heard_before + (row.heard.empty() ? 0 : 1));
    if (!row.heard.empty()) {
      EXPECT_EQ(heard.back(), row.heard);
    }
    heard_before = heard.size();
  }
}

// -1 and nothing sent: no client, an unknown user, or a null text where the
// operation takes one; the reserved request returns 0 in a channel and never
// reports.
TEST_F(PrivateParticipantsTest, RefusedRequestsSendNothing) {
  struct Row {
    const char* name;
    std::function<int32_t(RtcPrivateInterface&)> call;
  };
  const char* ids[] = {"bob"};
  const std::vector<Row> with_client = {
      {"invite of an unknown user", [](RtcPrivateInterface& p) { return p.InviteRemoteControl(1, "nobody"); }},
      {"request of an unknown user", [](RtcPrivateInterface& p) { return p.RequestRemoteControl(1, "nobody"); }},
      {"accept with a null user", [](RtcPrivateInterface& p) { return p.AcceptRemoteControl(1, nullptr, "o"); }},
      {"accept with a null text", [](RtcPrivateInterface& p) { return p.AcceptRemoteControl(1, "bob", nullptr); }},
      {"reject of an unknown user", [](RtcPrivateInterface& p) { return p.RejectRemoteControl("nobody"); }},
      {"invite response, null user",
       [](RtcPrivateInterface& p) { return p.HandleInviteRemoteControlResponse(nullptr, 0, "a"); }},
      {"invite response, null text",
       [](RtcPrivateInterface& p) { return p.HandleInviteRemoteControlResponse("bob", 0, nullptr); }},
      {"request response, null text",
       [](RtcPrivateInterface& p) { return p.HandleRequestRemoteControlResponse("bob", 0, nullptr); }},
      {"candidate, null text", [](RtcPrivateInterface& p) { return p.HandleRemoteControlCandidate("bob", nullptr); }},
      {"view, null user", [](RtcPrivateInterface& p) { return p.UpdateRemoteControllerView(nullptr, nullptr); }},
      {"broadcast, null text",
       [](RtcPrivateInterface& p) { return p.HandleChannelBroadcastMessage("bob", nullptr, nullptr, nullptr); }},
      {"participants, count 0", [&](RtcPrivateInterface& p) { return p.GetParticipantsAndStreams(ids, 0, 1); }},
      {"participants, null array", [](RtcPrivateInterface& p) { return p.GetParticipantsAndStreams(nullptr, 1, 1); }},
      {"left, count 0", [&](RtcPrivateInterface& p) { return p.NotifyParticipantsLeft(ids, 0); }},
  };
  for (const Row& row : with_client) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(*impl_), -1);
  }
  impl_->UpdateGraySwitchConfig(nullptr, true);
  EXPECT_TRUE(client_->lines().empty());
  EXPECT_EQ(impl_->ReservedRemoteControlRequest(3), 0);
  EXPECT_EQ(impl_->ReservedRemoteControlCall(nullptr, nullptr), 0);

  DropClient();
  const std::vector<Row> without_client = {
      {"invite", [](RtcPrivateInterface& p) { return p.InviteRemoteControl(1, "bob"); }},
      {"request", [](RtcPrivateInterface& p) { return p.RequestRemoteControl(1, "bob"); }},
      {"accept", [](RtcPrivateInterface& p) { return p.AcceptRemoteControl(1, "bob", "o"); }},
      {"reject", [](RtcPrivateInterface& p) { return p.RejectRemoteControl("bob"); }},
      {"cancel", [](RtcPrivateInterface& p) { return p.CancelRemoteControl("bob"); }},
      {"invite response", [](RtcPrivateInterface& p) { return p.HandleInviteRemoteControlResponse("bob", 0, "a"); }},
      {"request response", [](RtcPrivateInterface& p) { return p.HandleRequestRemoteControlResponse("bob", 0, "a"); }},
      {"candidate", [](RtcPrivateInterface& p) { return p.HandleRemoteControlCandidate("bob", "c"); }},
      {"view", [](RtcPrivateInterface& p) { return p.UpdateRemoteControllerView("bob", nullptr); }},
      {"elevate", [](RtcPrivateInterface& p) { return p.ElevateRemoteControlPrivilege(1, true); }},
      {"broadcast", [](RtcPrivateInterface& p) { return p.HandleChannelBroadcastMessage("bob", "m", "m", nullptr); }},
      {"reserved request", [](RtcPrivateInterface& p) { return p.ReservedRemoteControlRequest(1); }},
      {"reserved call", [](RtcPrivateInterface& p) { return p.ReservedRemoteControlCall(nullptr, nullptr); }},
      {"participants", [&](RtcPrivateInterface& p) { return p.GetParticipantsAndStreams(ids, 1, 1); }},
      {"left", [&](RtcPrivateInterface& p) { return p.NotifyParticipantsLeft(ids, 1); }},
  };
  for (const Row& row : without_client) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(*impl_), -1);
  }
  EXPECT_TRUE(Heard().empty());
}

// The list goes to the client in order; the answer reaches the listener as
// (request id, 0, "OK") or the client's failure code and message.
TEST_F(PrivateParticipantsTest, ParticipantListsReachTheClientAndTheirResultTheListener) {
  const char* ids[] = {"u1", "u2", "u3"};
  ASSERT_EQ(impl_->GetParticipantsAndStreams(ids, 3, 21), 0);
  client_->Succeed();
  ASSERT_EQ(impl_->GetParticipantsAndStreams(ids, 1, 22), 0);
  client_->Fail(4003, "server refused");
  ASSERT_EQ(impl_->NotifyParticipantsLeft(ids, 2), 0);
  impl_->UpdateGraySwitchConfig("gray-key", true);
  EXPECT_EQ(client_->lines(),
            (std::vector<std::string>{"GetParticipantsAndStreams(u1,u2,u3)", "GetParticipantsAndStreams(u1)",
                                      "NotifyParticipantsLeft(u1,u2)", "UpdateGraySwitchConfig(gray-key,1)"}));
  EXPECT_EQ(Heard(), (std::vector<std::string>{"OnGetParticipantsAndStreams(21,0,OK)",
                                               "OnGetParticipantsAndStreams(22,4003,server refused)"}));
}

// An answer after the listener was cleared reaches nobody; one after the
// object went is dropped.
TEST_F(PrivateParticipantsTest, LateAnswersAreDropped) {
  ASSERT_EQ(impl_->InviteRemoteControl(1, "bob"), 0);
  impl_->SetPrivateEventListener(nullptr);
  client_->Succeed("late");
  ASSERT_EQ(impl_->RequestRemoteControl(2, "bob"), 0);
  impl_.reset();
  client_->Fail(-9, "gone");
  Flush(*dispatcher_);
  EXPECT_TRUE(listener_.texts().empty());
  impl_ = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, RtcPrivateInterfaceImpl::Host{});
}

// The registry queries: texts cut to the caller buffers, the local user's
// audio never addressed as remote, mixed-stream session ids not recorded
// here, null buffers refused.
TEST_F(PrivateParticipantsTest, RegistryQueries) {
  char pid[32];
  char name[128];
  char stream_id[64];
  ASSERT_EQ(impl_->GetUserParticipantId("bob", pid), 0);
  EXPECT_EQ(std::string(pid), kBobParticipant.substr(0, 31));
  ASSERT_EQ(impl_->GetUserParticipantInfo("bob", pid, name), 0);
  EXPECT_STREQ(name, "Bob");
  ASSERT_EQ(impl_->GetUserParticipantId(nullptr, pid), 0);
  EXPECT_STREQ(pid, "p-me");
  EXPECT_EQ(impl_->GetUserParticipantId("nobody", pid), -1);
  EXPECT_EQ(impl_->GetUserParticipantId("bob", nullptr), -1);
  EXPECT_EQ(impl_->GetUserParticipantInfo("bob", pid, nullptr), -1);
  impl_->SetTrackSessionId("", 100, 2, "pub-100");
  impl_->registry().AddTrack("", nullptr, 100, 2);
  impl_->SetTrackSessionId("me", 100, 2, "pub-100");
  ASSERT_EQ(impl_->GetVideoTrackSessionId("me", 100, pid), 0);
  EXPECT_STREQ(pid, "pub-100");
  EXPECT_EQ(impl_->GetVideoTrackSessionId("me", -1, pid), -1);
  EXPECT_EQ(impl_->GetAudioTrackSessionId("mixed-id", -1, pid), -1);
  EXPECT_EQ(impl_->GetRemoteAudioTrackStreamId("me", 1, stream_id), -1);
  EXPECT_EQ(impl_->GetRemoteAudioTrackStreamId("", 1, stream_id), -1);
  EXPECT_EQ(impl_->GetRemoteAudioTrackStreamId("bob", 1, stream_id), -1);  // bob has no stream
  // No video track manager: the local user's stream ids are unknown.
  EXPECT_EQ(impl_->GetVideoTrackStreamId(nullptr, 100, stream_id), -1);
}

// A stream whose id, read under the registry's lock by stream-keyed
// operations, waits until the test opens it: while it waits, the registry's
// lock is held.
class BlockingIdStream : public zuv::base::Stream {
 public:
  ::rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  zuv::base::StreamSourceInfo Source() const override { return {5, 1}; }
  std::string Id() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_) {
      inside_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !armed_; });
    }
    return "blocking";
  }
  // Each arming waits for its own entry: a flag left from the previous one
  // let the next row's call run before the holder took the lock.
  void Arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
    inside_ = false;
  }
  bool WaitInside() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [this] { return inside_; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool inside_ = false;
  bool armed_ = false;
};

// Without a listener the handlers that name users by participant id neither
// post nor read the registry: they return while another thread holds the
// registry's lock. With a listener the same handler waits for that lock
// (the fixture holds it for real) and then reports the user.
TEST(PrivateSessionHooksTest, RegistryIsUnreadWithoutAListener) {
  auto dispatcher = std::make_shared<EventDispatcher>();
  RtcPrivateInterfaceImpl::Host host;
  host.dispatcher = [dispatcher] { return dispatcher; };
  auto impl = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
  impl->AddUser("bob", "p-bob", "Bob");
  auto stream = std::make_shared<BlockingIdStream>();
  impl->registry().AddTrack("bob", stream, 1, 2);
  RecordingPrivateListener listener;

  struct Row {
    const char* name;
    std::function<void()> call;
    const char* heard;
  };
  const std::vector<Row> rows = {
      {"remote control started", [&] { impl->HandleOnRemoteControlStarted("p-bob", "p-none"); },
       "OnRemoteControlStarted(bob,)"},
      {"mouse cursor started", [&] { impl->HandleOnMouseCursorStarted("p-bob"); }, "OnMouseCursorStarted(bob)"},
      {"mouse cursor stopped", [&] { impl->HandleOnMouseCursorStopped("p-bob"); }, "OnMouseCursorStopped(bob)"},
  };
  for (const bool with_listener : {false, true}) {
    impl->SetPrivateEventListener(with_listener ? &listener : nullptr);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (with_listener ? ", listener set" : ", no listener"));
      // Another thread holds the registry's lock inside the stream's id.
      stream->Arm();
      std::thread holder([&] { impl->SetVideoSessionIdByStreamId("bob", "blocking", "s"); });
      ASSERT_TRUE(stream->WaitInside());
      auto done = std::async(std::launch::async, row.call);
      const bool returned = done.wait_for(std::chrono::milliseconds(1000)) == std::future_status::ready;
      stream->Open();
      holder.join();
      done.wait();
      EXPECT_EQ(returned, !with_listener);
      Flush(*dispatcher);
      if (with_listener) {
        ASSERT_FALSE(listener.texts().empty());
        EXPECT_EQ(listener.texts().back(), row.heard);
      } else {
        EXPECT_TRUE(listener.texts().empty());
      }
    }
  }
  impl->SetPrivateEventListener(nullptr);
  dispatcher->Stop();
}

// The log session is kept (the folder's upload switched off) at a join's
// end only while the interface is in use.
TEST(PrivateSessionHooksTest, KeepLogSessionSwitchesUploadOffOnlyWithAListener) {
  auto dispatcher = std::make_shared<EventDispatcher>();
  RtcPrivateInterfaceImpl::Host host;
  host.dispatcher = [dispatcher] { return dispatcher; };
  auto impl = std::make_shared<RtcPrivateInterfaceImpl>(nullptr, std::move(host));
  RecordingPrivateListener listener;
  const bool before = LogUploadEnabled();
  SetLogUploadEnabled(true);
  impl->KeepLogSession();
  EXPECT_TRUE(LogUploadEnabled());
  impl->SetPrivateEventListener(&listener);
  impl->KeepLogSession();
  EXPECT_FALSE(LogUploadEnabled());
  impl->SetPrivateEventListener(nullptr);
  SetLogUploadEnabled(true);
  impl->KeepLogSession();  // cleared again: upload stays on
  EXPECT_TRUE(LogUploadEnabled());
  SetLogUploadEnabled(before);
  EXPECT_TRUE(listener.texts().empty());
  dispatcher->Stop();
}

}  // namespace
}  // namespace vela::rtc::priv::participants_test
