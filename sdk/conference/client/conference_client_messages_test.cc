// Messages: Send and stream control through the channel, the properties
// messages behind "arcrtc_general", media-extension messages, and the
// incoming custom, broadcast and RTP header-extension messages.
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "sdk/conference/client/conference_client_sync_test_util.h"

namespace zuv::conference {
namespace {

using test::EventObserver;
using test::Outcome;
using test::SyncClientTestBase;

class ConferenceClientMessagesTest : public SyncClientTestBase {};

TEST_F(ConferenceClientMessagesTest, SendReachesTheChannelWithItsReceiver) {
  MakeJoinedClient();
  Outcome outcome;
  client_->Send("hello", outcome.Success(), outcome.Failure());
  client_->Send("psst", "p2", nullptr, nullptr);
  // The overload without a receiver reaches the same channel method with an empty receiver, hence
  // nothing after "to:". The order of the list also pins that the two sends are not reordered.
  EXPECT_EQ(log_.Matching({"channel.SendCustomMessage"}),
            std::vector<std::string>({"channel.SendCustomMessage hello to:", "channel.SendCustomMessage psst to:p2"}));
  int marker = 0;
  // The last argument is an opaque pointer. Any non-null address does here, because the test
  // checks that it is passed along and shows up as "extra" in the channel's log line.
  client_->SendStreamControl("s1", "1280", "updateResolution", nullptr, nullptr, &marker);
  EXPECT_EQ(log_.Count("channel.SendStreamControlMessage s1 1280 updateResolution extra"), 1u);
}

TEST_F(ConferenceClientMessagesTest, SendAndStreamControlOfflineFailWith3001) {
  MakeRichClient();
  Outcome send;
  Outcome control;
  client_->Send("hello", send.Success(), send.Failure());
  client_->SendStreamControl("s1", "", "pause", control.Success(), control.Failure(), nullptr);
  // The failures may arrive after the calls have returned, so the test waits for them. Waiting on
  // Total() also ends the wait if a success arrives by mistake, which the failures check below
  // would then report.
  ASSERT_TRUE(WaitFor([&] { return send.Total() == 1 && control.Total() == 1; }));
  for (Outcome* o : {&send, &control}) {
    EXPECT_EQ(o->failures, 1);
    EXPECT_EQ(o->type, 3001);
    EXPECT_EQ(o->message, "Conference server is not connected.");
  }
  EXPECT_EQ(log_.Count("channel.Send"), 0u);
}

TEST_F(ConferenceClientMessagesTest, PropertiesMessagesNeedTheGeneralSwitch) {
  MakeJoinedClient();
  struct Case {
    const char* name;
    // Each row wraps its client call so that the loop can issue it twice with fresh callbacks,
    // once with the switch off and once with it on.
    std::function<void(SuccessCallback, FailureCallback)> call;
    const char* refusal;
    const char* sent;
  } cases[] = {
      {"participant",
       [&](SuccessCallback s, FailureCallback f) { client_->SendParticipantProperties("pid-7", "{}", s, f); },
       "Not support SendParticipantPropertiesMessage", "channel.SendParticipantPropertiesMessage pid-7 {}"},
      {"stream", [&](SuccessCallback s, FailureCallback f) { client_->SendStreamProperties("s1", "{\"a\":1}", s, f); },
       "Not support SendStreamPropertiesMessage", "channel.SendStreamPropertiesMessage s1 {\"a\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The switch is flipped on a client that has already joined, so the refusal has to follow the
    // current configuration and not a value kept from the join.
    WithConfig([](vela::media::MvxConfig& m) { m.kSdkConfig.arcrtc_general = false; });
    Outcome refused;
    c.call(refused.Success(), refused.Failure());
    EXPECT_EQ(refused.failures, 1);  // before the call returned, on this thread
    EXPECT_EQ(refused.type, 3004);
    EXPECT_EQ(refused.message, c.refusal);
    WithConfig([](vela::media::MvxConfig& m) { m.kSdkConfig.arcrtc_general = true; });
    Outcome accepted;
    c.call(accepted.Success(), accepted.Failure());
    Flush();
    EXPECT_EQ(log_.Count(c.sent), 1u);
    // The channel holds on to the success callback, and the test runs it on the SDK thread to play
    // the server's answer. Until then the accepted send has reported nothing to its caller.
    OnSdk([&] { request_channel_->plain_success(); });
    ASSERT_TRUE(WaitFor([&] { return accepted.successes == 1; }));
  }
}

TEST_F(ConferenceClientMessagesTest, MediaExtensionMessages) {
  MakeRichClient();
  EXPECT_EQ(client_->SendMediaExtensionMsg(reinterpret_cast<const uint8_t*>("x"), 1, 1), -1);  // no factory
  client_->DestroyClient();
  client_.reset();

  ConferenceClientServices services = RichServices();
  std::vector<std::string> sent;
  services.send_media_extension = [&](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                      const uint8_t* data, size_t length, int32_t repeat) {
    // Pointer and length are turned into a string together: three bytes with repeat 2 give
    // "abc/2", and the null message of length 0 gives "/1".
    sent.push_back(std::string(reinterpret_cast<const char*>(data), length) + "/" + std::to_string(repeat));
  };
  // Any non-empty factory handle will do: the send goes through the service.
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory(
      reinterpret_cast<zuv::base::PeerConnectionDependencyFactory*>(&sent), [](auto*) {});
  // The handle is really the address of the vector on the stack. Its deleter does nothing, since
  // releasing the last reference must not free or destroy that vector.
  client_ = ConferenceClientImpl::CreateWithServices({}, factory, config_, nullptr, services);
  ASSERT_TRUE(client_);
  EXPECT_EQ(client_->SendMediaExtensionMsg(reinterpret_cast<const uint8_t*>("abc"), 3, 2), 0);
  EXPECT_EQ(client_->SendMediaExtensionMsg(nullptr, 0, 1), 0);
  Flush();
  EXPECT_EQ(sent, std::vector<std::string>({"abc/2", "/1"}));
}

// Under "enableMediaExtension" the join hands the factory a receiver whose
// messages (from a media thread) reach the observers as
// OnRtpExtensionHeader; the leave clears it. Off (the configuration's
// default, first: a join keeps what an earlier one set), the join sets none.
TEST_F(ConferenceClientMessagesTest, TheFactorysMediaExtensionMessagesReachObserversFromJoinToLeave) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<void(const uint8_t*, size_t, uint32_t)> receiver;
    ConferenceClientServices services = RichServices();
    // The client may call this service on another thread than the one running the test, so one
    // mutex guards both the list of calls and the receiver.
    services.set_media_extension_receiver = [&](const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory>&,
                                                std::function<void(const uint8_t*, size_t, uint32_t)> r) {
      std::lock_guard<std::mutex> lock(mutex);
      // An empty function means that the receiver is taken away. It has to be tested before the
      // move below, because a moved-from function has an unspecified state.
      calls.push_back(r ? "set" : "cleared");
      receiver = std::move(r);
    };
    client_ = MakeClient(std::move(services));
    ASSERT_TRUE(client_);
    observer_ = std::make_shared<EventObserver>();
    client_->AddObserver(observer_);
    join_settings_ = on ? R"({"arcRTCSdkConfig":{"enableMediaExtension":true}})" : "{}";
    Outcome outcome;
    JoinWithSettings(kMinimalJoinAnswer, &outcome);
    ASSERT_EQ(outcome.successes, 1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      EXPECT_EQ(calls, on ? std::vector<std::string>{"set"} : std::vector<std::string>{});
      if (receiver) {
        // Eight bytes, of which six are zero: the message is binary and its length has to be
        // carried along, as text handling would stop after "hi".
        const uint8_t message[8] = {'h', 'i'};
        std::thread media([&] { receiver(message, sizeof(message), 77); });
        // The join keeps the message buffer alive for the whole call. Delivery to the observers
        // can still be pending at this point, which is why Flush comes before the events are read.
        media.join();
      }
    }
    Flush();
    EXPECT_EQ(observer_->Count("OnRtpExtensionHeader"), on ? 1u : 0u);
    if (on) {
      // The length is given explicitly because the text holds zero bytes: 20 characters of name
      // and a space make 21, the message adds 8 and " 77" adds 3, which is 32.
      EXPECT_EQ(observer_->Events(), std::vector<std::string>({std::string("OnRtpExtensionHeader hi\0\0\0\0\0\0 77", 32)}));
    }
    client_->Leave(nullptr, nullptr);
    Flush();
    {
      std::lock_guard<std::mutex> lock(mutex);
      // The leave clears the receiver in both rounds, also in the off round where the join had set
      // none.
      EXPECT_EQ(calls.back(), "cleared");
      EXPECT_FALSE(receiver);
    }
    // The service captured this round's mutex, list and receiver by reference, so the client has
    // to be gone before they leave scope at the end of the loop body.
    client_->DestroyClient();
    client_.reset();
  }
}

TEST_F(ConferenceClientMessagesTest, CustomMessagesReachEveryObserverOnce) {
  MakeJoinedClient();
  auto second = std::make_shared<EventObserver>();
  auto removed = std::make_shared<EventObserver>();
  client_->AddObserver(second);
  client_->AddObserver(removed);
  client_->RemoveObserver(removed);
  // The message is injected on the SDK thread. The third observer was taken off again before this
  // point and must see nothing, while the two that remain get one copy of the event each.
  OnSdk([&] { client_->OnCustomMessage("p2", "hi", "all"); });
  Flush();
  EXPECT_EQ(observer_->Events(), std::vector<std::string>({"OnMessageReceived hi from:p2 to:all"}));
  EXPECT_EQ(second->Count("OnMessageReceived"), 1u);
  EXPECT_EQ(removed->Count("OnMessageReceived"), 0u);
}

TEST_F(ConferenceClientMessagesTest, RtpHeaderExtensionsFanOutFromAMediaThread) {
  MakeRichClient();
  auto second = std::make_shared<EventObserver>();
  client_->AddObserver(second);
  const uint8_t payload[] = {'e', 'x', 't'};
  std::thread media([&] { client_->OnRtpExtensionHeader(payload, 3, 42, 0); });
  media.join();
  Flush();
  EXPECT_EQ(observer_->Events(), std::vector<std::string>({"OnRtpExtensionHeader ext 42"}));
  ASSERT_EQ(second->rtp_buffers.size(), 1u);
  // This compares addresses, not contents: the observer was handed a copy. The caller's buffer is
  // valid just for the length of the call, while delivery can happen later.
  EXPECT_NE(second->rtp_buffers[0], payload);
  // Removing the observers stops the fan-out.
  client_->RemoveObserver(observer_);
  client_->RemoveObserver(second);
  client_->OnRtpExtensionHeader(nullptr, 0, 1, 0);
  Flush();
  EXPECT_EQ(observer_->Count("OnRtpExtensionHeader"), 1u);
}

TEST_F(ConferenceClientMessagesTest, RtpHeaderExtensionsWhileObserversChange) {
  MakeRichClient();
  std::atomic<bool> stop{false};
  std::thread media([&] {
    const uint8_t byte = 1;
    // The count bounds the loop and the flag ends it early, so the media thread keeps sending
    // while the main thread changes the list of observers.
    for (int i = 0; i < 5000 && !stop.load(); ++i) client_->OnRtpExtensionHeader(&byte, 1, 7, 0);
  });
  for (int i = 0; i < 200; ++i) {
    // Each observer drops its last test-side reference at the end of the turn, so a delivery that
    // is still under way has to cope with an observer that was just removed.
    auto o = std::make_shared<EventObserver>();
    client_->AddObserver(o);
    client_->RemoveObserver(o);
  }
  stop = true;
  media.join();
  Flush();
  // How many messages get through depends on timing, so the check is limited to the observer that
  // stays registered during the changes still receiving some.
  EXPECT_GT(observer_->Count("OnRtpExtensionHeader"), 0u);
}

TEST_F(ConferenceClientMessagesTest, ChannelBroadcastMessagesReachObservers) {
  MakeRichClient();
  client_->OnChannelBroadcastMessage("CursorPosition", reinterpret_cast<const uint8_t*>("xy"), 2);
  Flush();
  EXPECT_EQ(observer_->Events(), std::vector<std::string>({"OnChannelBroadcastMessage CursorPosition xy"}));
}

}  // namespace
}  // namespace zuv::conference
