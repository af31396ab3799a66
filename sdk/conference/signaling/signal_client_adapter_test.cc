// The second signalling channel over the real signalling client, its socket.io
// transport pool and the loopback conference fixture (TLS): login, requests
// with their acknowledgements, server events reaching the channel observer on
// the SDK thread, and logout.
#include "sdk/conference/signaling/signal_client_adapter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "media_engine/api/mvx_config.h"
#include "rtc_base/third_party/base64/base64.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel2.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_test_util.h"
#include "sdk/signal/signal_client.h"
#include "testing/signal_fixture/conference_fixture.h"

namespace zuv::conference {
namespace {

using channel_test::CallLog;
using channel_test::RecordingObserver;
using zuv::base::SdkThread;
using zuv::signal::test::ConferenceFixture;

// Builds a login token as base64 over a small JSON text. The host points the client at the
// loopback fixture, and "tok-1" is the id that later shows up as "pid" in the participant
// properties request.
std::string Token(const std::string& host) {
  std::string out;
  const std::string text = R"({"tokenId":"tok-1","host":")" + host + "\"}";
  rtc::Base64::EncodeFromArray(text.data(), text.size(), &out);
  return out;
}

// Called inside the recording callbacks, so it reports the thread a callback ran on, not the one
// that made the request.
std::string Where() { return SdkThread::IsCurrent() ? "@sdk" : "@other"; }

// Logs one line per answer, for example "connect:ok@sdk:" followed by the answer as text. The log
// is captured as a raw pointer, so it must outlive every request still waiting for its callback.
AnswerCallback RecAnswer(CallLog* log, const std::string& what) {
  return [log, what](sio::message::ptr m) { log->Add(what + ":ok" + Where() + ":" + SioMessageToString(m)); };
}
// There is no payload here, so the whole line is fixed and tests can compare it with equality, as
// in "props:ok@sdk".
SuccessCallback RecPlain(CallLog* log, const std::string& what) {
  return [log, what] { log->Add(what + ":ok" + Where()); };
}
SessionCallback RecSession(CallLog* log, const std::string& what) {
  return [log, what](const std::string& id) { log->Add(what + ":ok" + Where() + ":" + id); };
}
// The numeric type and a space come before the message, as in "leave:fail@sdk:3003 not a member".
// Tests that match a code include that space, so a longer number with the same first digits does
// not pass.
FailureCallback RecFailure(CallLog* log, const std::string& what) {
  return [log, what](ExceptionPtr e) {
    log->Add(what + ":fail" + Where() + ":" + std::to_string(static_cast<int32_t>(e->Type())) + " " +
             e->Message());
  };
}

class Channel2OverSignalClientTest : public channel_test::SdkThreadTest {
 protected:
  void SetUp() override {
    std::string why;
    // The skip comes before the base SetUp, so nothing has been started at this point. GoogleTest
    // still runs TearDown after a skip, which is why TearDown tests each thing before releasing
    // it.
    if (!ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
    SdkThreadTest::SetUp();
    fixture_ = std::make_unique<ConferenceFixture>();
    ASSERT_GT(fixture_->port(), 0);
    config_->WithLock([](vela::media::MvxConfig& m) {
      // The four intervals add up to 2000, the same as life_time below. The values are set before
      // Create receives config_.
      m.kSignalConfig.client_transaction_options.intervals = {500, 500, 500, 500};
      m.kSignalConfig.client_transaction_options.life_time = 2000;
      m.kSignalConfig.client_transaction_options.wait_finish_time = 100;
    });
    // The installed maker: the real signalling client.
    channel_ = ConferenceSocketSignalingChannel2::Create(nullptr, false, config_);
    ASSERT_TRUE(channel_);
    observer_ = std::make_shared<RecordingObserver>(&events_);
    OnSdk([&] { channel_->AddObserver(observer_); });
  }
  void TearDown() override {
    // The channel is released through OnSdk and ahead of the fixture it talks to. It is null when
    // SetUp skipped.
    if (channel_) OnSdk([&] { channel_.reset(); });
    fixture_.reset();
    if (SdkThread::thread()) SdkThreadTest::TearDown();
  }
  // Logs in and checks the outcome. It returns void because the ASSERT macros leave a function
  // with a plain return.
  void ConnectOk() {
    OnSdk([&] {
      channel_->Connect(Token(fixture_->host()), RecAnswer(&log_, "connect"), RecFailure(&log_, "connect"),
                        SignalingLoginOptions{false, true});
    });
    // Success and failure lines share the "connect:" prefix, so a refused login also ends the wait
    // and is then reported by the next check with the full log.
    ASSERT_TRUE(log_.WaitFor("connect:", 10000)) << log_.All();
    // rfind with position 0 can match only at the start, so this is a "starts with" test; the
    // answer text after the prefix is left open.
    ASSERT_EQ(log_.First("connect:").rfind("connect:ok@sdk:", 0), 0u) << log_.All();
  }

  std::unique_ptr<ConferenceFixture> fixture_;
  std::shared_ptr<ConferenceSocketSignalingChannel2> channel_;
  std::shared_ptr<RecordingObserver> observer_;
  CallLog log_;
  CallLog events_;
};

TEST_F(Channel2OverSignalClientTest, InstalledMakerIsTheRealClient) {
  // The cast gives null if the channel's client came from any maker other than the one for the
  // real client.
  auto* adapter = dynamic_cast<SignalClientAdapter*>(channel_->signal_client().get());
  ASSERT_NE(adapter, nullptr);
  ASSERT_TRUE(adapter->client());
  EXPECT_FALSE(InstallRealSignalClientFactory());  // already installed
  // The link client is kept by the adapter (no link transports in the client).
  OnSdk([&] { channel_->SetLinkClient(nullptr); });
  EXPECT_FALSE(adapter->link_client());
}

// Runs one session from login to logout. The steps share the connection and the logs, so each
// request uses its own log prefix, and the logout has to stay last.
TEST_F(Channel2OverSignalClientTest, LoginRequestsEventsAndLogout) {
  ConnectOk();
  std::string line;
  ASSERT_TRUE(fixture_->WaitRequest("login", 2000, &line));
  // The two login flags in their order: only the second is set.
  EXPECT_EQ(line.find("needPersonalityAudioStream"), std::string::npos) << line;
  // The first flag is false and is checked by its absence from the request, unlike the JoinGroup
  // flags below, where false is written out.
  EXPECT_NE(line.find("\"optimizeSignalForBigConference\":true"), std::string::npos) << line;
  EXPECT_NE(log_.First("connect:").find("participant-"), std::string::npos) << log_.All();

  // A generic request and its acknowledgement, back on the SDK thread.
  auto body = sio::object_message::create();
  body->get_map()["k"] = sio::string_message::create("v");
  OnSdk([&] { channel_->SendMessage("custom-event", body, RecAnswer(&log_, "send"), RecFailure(&log_, "send")); });
  ASSERT_TRUE(log_.WaitFor("send:", 5000));
  EXPECT_NE(log_.First("send:").find("send:ok@sdk:"), std::string::npos) << log_.All();
  // The fixture returns the request body under "echo", so this shows the body surviving the trip
  // in both directions.
  EXPECT_NE(log_.First("send:").find("\"echo\":{\"k\":\"v\"}"), std::string::npos) << log_.All();
  ASSERT_TRUE(fixture_->WaitRequest("custom-event", 1000));

  // Participant properties go out as "set-participant-properties", the
  // participant named by the token id.
  OnSdk([&] {
    channel_->SendParticipantPropertiesMessage("p-1", R"({"k":"v"})", RecPlain(&log_, "props"),
                                               RecFailure(&log_, "props"));
  });
  ASSERT_TRUE(log_.WaitFor("props:", 5000));
  EXPECT_EQ(log_.First("props:"), "props:ok@sdk") << log_.All();
  ASSERT_TRUE(fixture_->WaitRequest("set-participant-properties", 1000, &line));
  EXPECT_NE(line.find(R"("pid":"tok-1")"), std::string::npos) << line;

  // A batch request of the one-connection client goes out under its fixed name.
  OnSdk([&] {
    channel_->SendBatchPublishMessage(sio::object_message::create(), RecAnswer(&log_, "batch"),
                                      RecFailure(&log_, "batch"));
  });
  ASSERT_TRUE(log_.WaitFor("batch:", 5000));
  EXPECT_EQ(log_.First("batch:").rfind("batch:ok@sdk:", 0), 0u) << log_.All();
  ASSERT_TRUE(fixture_->WaitRequest("batch-publish", 1000));

  // Group flags and argument order reach the wire.
  OnSdk([&] {
    // The two flags have opposite values, so swapping them anywhere on the way would fail the
    // checks below.
    channel_->JoinGroup("g1", "user-data", true, false, RecAnswer(&log_, "group"), RecFailure(&log_, "group"));
  });
  ASSERT_TRUE(log_.WaitFor("group:", 5000));
  EXPECT_EQ(log_.First("group:").rfind("group:ok@sdk:", 0), 0u) << log_.All();
  ASSERT_TRUE(fixture_->WaitRequest("join-group", 1000, &line));
  EXPECT_NE(line.find("\"group_id\":\"g1\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"user_data\":\"user-data\""), std::string::npos) << line;
  EXPECT_NE(line.find("\"auto_join_group_audio\":true"), std::string::npos) << line;
  EXPECT_NE(line.find("\"auto_leave_channel_audio\":false"), std::string::npos) << line;

  // A publication session, its stream dialog and a stream-control request
  // routed through it.
  OnSdk([&] {
    channel_->SendInitializationMessage(sio::object_message::create(), "label-1", "", RecSession(&log_, "publish"),
                                        RecFailure(&log_, "publish"));
  });
  ASSERT_TRUE(log_.WaitFor("publish:", 5000));
  const std::string publish = log_.First("publish:");
  ASSERT_EQ(publish.rfind("publish:ok@sdk:session-", 0), 0u) << log_.All();
  // Cuts off the 15 characters of "publish:ok@sdk:", leaving the id that starts with "session-".
  // The assertion above guarantees that the prefix is there.
  const std::string session_id = publish.substr(std::string("publish:ok@sdk:").size());
  OnSdk([&] {
    // Comes before the control request, which is routed by this session id. The same request with
    // an id that was never allocated ends in the failure checked under "stray:".
    channel_->AllocateStreamSession(session_id);
    channel_->SendStreamControlMessage(session_id, "audio", "pause", RecPlain(&log_, "control"),
                                       RecFailure(&log_, "control"), nullptr);
    channel_->SendStreamControlMessage("no-such-session", "audio", "pause", RecPlain(&log_, "stray"),
                                       RecFailure(&log_, "stray"), nullptr);
  });
  ASSERT_TRUE(log_.WaitFor("control:", 5000));
  EXPECT_EQ(log_.First("control:"), "control:ok@sdk") << log_.All();
  ASSERT_TRUE(fixture_->WaitRequest("stream-control", 1000, &line));
  EXPECT_NE(line.find(session_id), std::string::npos) << line;
  ASSERT_TRUE(log_.WaitFor("stray:", 5000));
  EXPECT_EQ(log_.First("stray:").rfind("stray:fail@sdk:3003 ", 0), 0u) << log_.All();

  // A server event reaches the channel's observer on the SDK thread, once.
  fixture_->Push("stream", R"({"status":"add","id":"s1","data":{"media":{}}})", "ev-1");
  ASSERT_TRUE(events_.WaitFor("OnStreamAdded:", 5000)) << events_.All();
  // events_ is filled by the observer, not by the Rec helpers, so its lines have no "@sdk" mark
  // and the thread is judged by this text instead.
  EXPECT_EQ(events_.First("OnStreamAdded:").find("off the SDK thread"), std::string::npos) << events_.All();
  fixture_->Push("text", R"({"from":"u1","message":"hi"})");
  ASSERT_TRUE(events_.WaitFor("OnCustomMessage:u1|hi|", 5000)) << events_.All();

  // Logout; afterwards requests fail instead of going out.
  OnSdk([&] { channel_->Disconnect(RecPlain(&log_, "disconnect"), RecFailure(&log_, "disconnect")); });
  ASSERT_TRUE(log_.WaitFor("disconnect:", 5000));
  EXPECT_EQ(log_.First("disconnect:"), "disconnect:ok@sdk") << log_.All();
  ASSERT_TRUE(fixture_->WaitRequest("logout", 1000));
  // Uses an event name found nowhere else in the test, so the request count below can only refer
  // to this message.
  OnSdk([&] { channel_->SendMessage("late", nullptr, RecAnswer(&log_, "late"), RecFailure(&log_, "late")); });
  ASSERT_TRUE(log_.WaitFor("late:", 5000));
  EXPECT_EQ(log_.First("late:").rfind("late:fail@sdk:", 0), 0u) << log_.All();
  // Counted after the failure has arrived, when the outcome of the request is already settled.
  EXPECT_EQ(fixture_->CountRequests("late"), 0);
  // Checked at the very end, so a second delivery of the pushed event during the later steps would
  // be counted too.
  EXPECT_EQ(events_.Count("OnStreamAdded:"), 1);
}

TEST_F(Channel2OverSignalClientTest, RefusalsAndBadTokensAreFailures) {
  OnSdk([&] {
    channel_->Connect("not a token", RecAnswer(&log_, "bad"), RecFailure(&log_, "bad"), {});
    // Sent with no login completed; the expected failure type is 5003.
    channel_->SendMessage("early", nullptr, RecAnswer(&log_, "early"), RecFailure(&log_, "early"));
  });
  ASSERT_TRUE(log_.WaitFor("bad:", 5000));
  EXPECT_EQ(log_.First("bad:").rfind("bad:fail@sdk:", 0), 0u) << log_.All();
  ASSERT_TRUE(log_.WaitFor("early:", 5000));
  EXPECT_EQ(log_.First("early:").rfind("early:fail@sdk:5003 ", 0), 0u) << log_.All();

  // Logging in on the same channel also shows that the two failures above do not block a later
  // valid login.
  ConnectOk();
  // Set before the request goes out, so that the fixture refuses it. The detail text comes back as
  // the failure message.
  fixture_->Rule("leave-group", "refuse", R"("detail":"not a member")", 1);
  OnSdk([&] { channel_->LeaveGroup("g2", 7, true, RecAnswer(&log_, "leave"), RecFailure(&log_, "leave")); });
  ASSERT_TRUE(log_.WaitFor("leave:", 5000));
  EXPECT_EQ(log_.First("leave:"), "leave:fail@sdk:3003 not a member") << log_.All();
  std::string line;
  // A refused request still reaches the fixture, so its arguments can be checked on the wire.
  ASSERT_TRUE(fixture_->WaitRequest("leave-group", 1000, &line));
  EXPECT_NE(line.find("\"reason_code\":7"), std::string::npos) << line;
}

}  // namespace
}  // namespace zuv::conference
