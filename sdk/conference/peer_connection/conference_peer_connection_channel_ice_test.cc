// The conference channel's ICE and signalling notifications and its stream
// errors: connection states as statistics events, what outlives the channel,
// and the report of a stream error to the observers.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel_control_test_util.h"

namespace zuv::conference::pc_test {
namespace {

using State = webrtc::PeerConnectionInterface::IceConnectionState;

// Fixture for tests that feed connection notifications and stream errors to a channel and then
// read what they left in the statistics, the log, the signalling requests and the observers.
// Channel state is read through OnSdk, because the channel keeps it on the SDK thread.
class ConferenceChannelIceTest : public ControlChannelTest {
 protected:
  // Hands the states to the channel as the engine does (from another thread)
  // and lets the posted tasks run.
  static void Notify(ConferencePeerConnectionChannel& channel, const std::vector<State>& states) {
    for (State state : states) channel.OnIceConnectionChange(state);
    // Without the drain the checks that follow would race the tasks the notifications posted.
    DrainSdk();
  }
};

// One sequence of ICE states, with the events, the log line and the flag it must leave behind.
struct IceRow {
  const char* name;
  std::vector<State> states;
  // Connected and completed count separately, so a sequence with both expects 2.
  int successes;
  int failures;
  // The "connected" attribute of the failure event.
  const char* failed_connected;
  bool closed_line;
  bool connected_after;
};

// The failure event tells a connection that was lost from one that never came up. Connected,
// disconnected, failed gives one success, one failure with "true" and the closed line; checking,
// failed gives one failure with "false" and no such line.
TEST_F(ConferenceChannelIceTest, StateSequencesLeaveEventsAndTheConnectedFlag) {
  // The last row pins down that a closed state leaves the connected flag set and adds no failure
  // event.
  const IceRow rows[] = {
      {"checking, connected, completed",
       {State::kIceConnectionChecking, State::kIceConnectionConnected, State::kIceConnectionCompleted},
       2, 0, nullptr, false, true},
      {"checking, failed without connecting",
       {State::kIceConnectionChecking, State::kIceConnectionFailed},
       0, 1, "false", false, false},
      {"connected, disconnected, failed",
       {State::kIceConnectionConnected, State::kIceConnectionDisconnected, State::kIceConnectionFailed},
       1, 1, "true", true, false},
      {"connected, closed",
       {State::kIceConnectionConnected, State::kIceConnectionClosed},
       1, 0, nullptr, false, true},
  };
  for (const IceRow& row : rows) {
    SCOPED_TRACE(row.name);
    LogCapture log;
    // Each row gets a channel and a log capture of its own, so the counts of one sequence don't
    // run into the next.
    auto channel = Publish(MakeStream());
    ASSERT_TRUE(channel);
    const std::string stream_id = StreamId(*channel);
    Notify(*channel, row.states);

    EXPECT_EQ(Events(stream_id, "media_connection_success").size(), static_cast<size_t>(row.successes));
    std::vector<vela::media::StatsEvent> failed = Events(stream_id, "media_connection_failed");
    // An assertion, so that a wrong number of events ends the test before their attributes are
    // compared.
    ASSERT_EQ(failed.size(), static_cast<size_t>(row.failures));
    for (const auto& event : failed) {
      EXPECT_EQ(event.module, "publish");
      EXPECT_EQ(event.level, 2);
      // failed_connected is null only in rows that expect no failure; there this loop has no event
      // to visit and the null is not compared.
      EXPECT_EQ(event.attributes["attr_connected"].asString(), row.failed_connected);
    }
    for (const auto& event : Events(stream_id, "media_connection_success")) {
      EXPECT_EQ(event.module, "publish");
      EXPECT_FALSE(event.has_attributes);
    }
    const std::vector<std::string> closed = log.Lines("Stream connection closed unexpectedly. ");
    if (row.closed_line) {
      ASSERT_EQ(closed.size(), 1u);
      // The line must name the session, since that id is what ties a lost connection to the
      // server's side.
      EXPECT_NE(closed[0].find("Stream connection closed unexpectedly. session=session-1"), std::string::npos)
          << closed[0];
    } else {
      EXPECT_TRUE(closed.empty());
    }
    EXPECT_EQ(OnSdk([&] { return channel->IsConnected(); }), row.connected_after);
    // Every state is logged with its number.
    for (State state : row.states) {
      // The number is the engine's enum value: kIceConnectionConnected appears as 2.
      EXPECT_TRUE(log.Contains("ConferencePeerConnectionChannel::OnIceConnectionChange:" +
                               std::to_string(static_cast<int>(state))));
    }
  }
}

// The engine's own notifications of a real connection, and a restart.
TEST_F(ConferenceChannelIceTest, RealConnectionIsReportedAndReofferRestartsIce) {
  LogCapture log;
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  const std::string stream_id = StreamId(*channel);
  // Kept now, because LastOfferSdp returns the restart's offer once that has been sent.
  const std::string first_offer = signaling_->LastOfferSdp();
  auto far_end = MakeFarEnd(/*send_media=*/false);
  AnswerFrom(*far_end, channel);
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->IsConnected(); }); }));
  // Only presence is checked: how many of the successful states a real connection passes through
  // is up to the engine.
  EXPECT_FALSE(Events(stream_id, "media_connection_success").empty());
  EXPECT_TRUE(Events(stream_id, "media_connection_failed").empty());
  // This one is waited for, as the DTLS handshake runs over the ICE connection and can end after
  // it is up. Once success is logged, the start must be in the log too.
  EXPECT_TRUE(log.WaitFor("ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeSuccess"));
  EXPECT_TRUE(log.Contains("ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeStarted"));
  EXPECT_FALSE(log.Contains("ConferencePeerConnectionChannel::OnIceConnectionDtlsHandShakeError"));
  // The answer brought the signalling state back to stable (0).
  EXPECT_TRUE(log.Contains("ConferencePeerConnectionChannel::OnSignalingChange:0"));

  OnSdk([&] { channel->Reoffer(); });
  // The first "soac" was the publish offer, so the restart's offer is the second.
  ASSERT_TRUE(signaling_->WaitFor("soac", 2));
  const std::string restart_offer = signaling_->LastOfferSdp();
  // Cuts out the attribute up to the carriage return: "a=ice-ufrag:abcd\r\n" gives
  // "a=ice-ufrag:abcd", and a description without the attribute gives an empty string.
  auto ufrag = [](const std::string& sdp) {
    const size_t at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\r', at) - at);
  };
  // If the first offer had no ufrag, the inequality below would hold without showing a restart.
  ASSERT_FALSE(ufrag(first_offer).empty());
  // A changed ufrag is how ICE signals a restart to the other side; an ordinary new offer keeps
  // the old one.
  EXPECT_NE(ufrag(restart_offer), ufrag(first_offer));
}

TEST_F(ConferenceChannelIceTest, StateTaskAfterReleaseLogsAndChangesNothing) {
  LogCapture log;
  // No session: releasing the channel stops no statistics channel.
  auto channel = Publish(MakeStream(), /*accept=*/false);
  ASSERT_TRUE(channel);
  const std::string stream_id = StreamId(*channel);
  // Drops the fixture's own reference, so that the local pointer is the last one and its reset
  // destroys the channel.
  channels_.clear();
  // All of this runs as one task on the SDK thread. The tasks posted by the two calls can't start
  // before it ends, and by then the channel is gone.
  OnSdk([&] {
    // Posted while the channel lives, run after its last reference went.
    channel->OnIceConnectionChange(State::kIceConnectionConnected);
    channel->OnSignalingChange(webrtc::PeerConnectionInterface::kHaveLocalOffer);
    channel.reset();
  });
  DrainSdk();
  EXPECT_TRUE(log.Contains("ConferencePeerConnectionChannel::OnIceConnectionChange:2"));
  EXPECT_TRUE(log.Contains("ConferencePeerConnectionChannel::OnSignalingChange:1"));
  // Shows that the empty event list below means nothing was recorded, not that the place to record
  // it had vanished.
  EXPECT_NE(StatsDescription(stream_id), "<none>") << "the statistics channel is still there";
  EXPECT_TRUE(Events(stream_id, "media_connection_success").empty());
}

TEST_F(ConferenceChannelIceTest, NotificationsWithoutStatisticsOnlyChangeState) {
  // Cleared before the channel is made, so the channel never has statistics to write to.
  OnSdk([&] { statistics_.reset(); });
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  Notify(*channel, {State::kIceConnectionConnected});
  EXPECT_TRUE(OnSdk([&] { return channel->IsConnected(); }));
  // The second notification shows that the failure path, which otherwise writes an event, also
  // gets by without statistics.
  Notify(*channel, {State::kIceConnectionFailed});
  EXPECT_FALSE(OnSdk([&] { return channel->IsConnected(); }));
}

TEST_F(ConferenceChannelIceTest, GatheredCandidatesAreLoggedNotSent) {
  LogCapture log;
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  // Candidates turn up one by one while gathering runs; waiting for completion makes the log hold
  // all of them.
  ASSERT_TRUE(WaitFor([&] {
    return channel->peer_connection()->ice_gathering_state() ==
           webrtc::PeerConnectionInterface::kIceGatheringComplete;
  }));
  DrainSdk();
  const std::vector<std::string> lines = log.Lines("On ice candidate add:");
  // Guards the loop below, which would pass on an empty list.
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("On ice candidate add:a=candidate:"), std::string::npos) << line;
  }
  // 2 is the engine's number for kIceGatheringComplete.
  EXPECT_TRUE(log.Contains("Ice gathering state changed: 2"));
  // Only the publish request and the offer went out.
  const std::vector<SignalingRequest> requests = signaling_->requests();
  // A candidate sent on its own would show up as a third request.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].kind, "publish");
  EXPECT_EQ(requests[1].kind, "soac");
}

TEST_F(ConferenceChannelIceTest, StreamErrorUnpublishesAndTellsTheLiveObserversLater) {
  LogCapture log(vela::base::LogSeverity::kWarning);
  auto stream = MakeStream();
  auto channel = Publish(stream);
  ASSERT_TRUE(channel);
  auto live = std::make_shared<CountingObserver>();
  auto gone = std::make_shared<CountingObserver>();
  OnSdk([&] {
    channel->AddObserver(live);
    channel->AddObserver(gone);
  });
  // The weak pointer watches the second observer after the test lets go of it.
  std::weak_ptr<CountingObserver> gone_weak = gone;
  gone.reset();
  // Expiry proves that the channel holds its observers weakly; a strong reference in its list
  // would keep this one alive.
  ASSERT_TRUE(gone_weak.expired());

  OnSdk([&] {
    channel->OnStreamError("MCU reported an error was occurred for certain stream.");
    // Nothing happens inside the call.
    EXPECT_TRUE(live->errors().empty());
    // The withdrawal is posted as well, so a caller may report an error in the middle of its own
    // work without the channel changing under it.
    EXPECT_EQ(signaling_->count("unpublish"), 0u);
  });
  DrainSdk();

  const std::vector<SignalingRequest> unpublish = signaling_->requests("unpublish");
  // Exactly one: the error path must not withdraw the session twice.
  ASSERT_EQ(unpublish.size(), 1u);
  EXPECT_EQ(unpublish[0].id, kSessionId);
  const auto reports = live->errors();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].stream, stream);
  EXPECT_EQ(reports[0].code, 3001);
  EXPECT_EQ(reports[0].message, "MCU reported an error was occurred for certain stream.");
  EXPECT_TRUE(log.Contains("OnStreamError, MCU reported an error"));
  EXPECT_TRUE(log.Contains("ConfPeerConnectionChannel::OnStreamError:MCU reported an error"));
  EXPECT_FALSE(OnSdk([&] { return channel->IsConnected(); }));
}

TEST_F(ConferenceChannelIceTest, StreamErrorOfASubscriptionUnsubscribes) {
  auto remote = std::make_shared<TestRemoteStream>("remote-1");
  auto channel = Subscribe(remote);
  ASSERT_TRUE(channel);
  // The subscription completes: media and "success".
  auto far_end = MakeFarEnd(/*send_media=*/true);
  AnswerFrom(*far_end, channel);
  // Media must be attached before "success" arrives for the subscription to complete, so that the
  // error below meets a running session and not a pending request.
  ASSERT_TRUE(WaitFor([&] { return remote->attached() > 0; }));
  channel->OnSignalingMessage(sio::string_message::create("success"));
  DrainSdk();
  auto observer = std::make_shared<CountingObserver>();
  OnSdk([&] {
    channel->AddObserver(observer);
    channel->OnStreamError("Failed to set remote description.");
  });
  DrainSdk();
  ASSERT_EQ(signaling_->count("unsubscribe"), 1u);
  EXPECT_EQ(signaling_->requests("unsubscribe")[0].id, kSessionId);
  // The direction decides the request: a subscription must not be withdrawn as a publication.
  EXPECT_EQ(signaling_->count("unpublish"), 0u);
  const auto reports = observer->errors();
  ASSERT_EQ(reports.size(), 1u);
  // The cast turns the remote stream's pointer into one to its Stream base, so both sides compare
  // the same base object.
  EXPECT_EQ(reports[0].stream.get(), static_cast<zuv::base::Stream*>(remote.get()));
  EXPECT_EQ(reports[0].message, "Failed to set remote description.");
}

TEST_F(ConferenceChannelIceTest, StreamErrorWithoutStreamOnlyWarns) {
  LogCapture log(vela::base::LogSeverity::kWarning);
  // Neither Publish nor Subscribe is called, so the channel has no stream to withdraw or to name
  // in a report.
  auto channel = MakeChannel();
  ASSERT_TRUE(channel);
  auto observer = std::make_shared<CountingObserver>();
  OnSdk([&] {
    channel->AddObserver(observer);
    channel->OnStreamError("boom");
  });
  DrainSdk();
  EXPECT_TRUE(signaling_->requests().empty());
  // The observer is alive and registered, so its silence comes from the missing stream.
  EXPECT_TRUE(observer->errors().empty());
  EXPECT_TRUE(log.Contains("OnStreamError, boom"));
  EXPECT_TRUE(log.Contains("ConfPeerConnectionChannel::OnStreamError:boom"));
}

TEST_F(ConferenceChannelIceTest, StreamErrorAfterReleaseIsDropped) {
  auto stream = MakeStream();
  auto channel = Publish(stream);
  ASSERT_TRUE(channel);
  auto observer = std::make_shared<CountingObserver>();
  // Leaves the local pointer as the only owner, so the reset inside the task below runs the
  // destructor.
  channels_.clear();
  OnSdk([&] {
    channel->AddObserver(observer);
    channel->OnStreamError("late");
    // The destructor unpublishes once; the posted error finds nothing.
    channel.reset();
  });
  DrainSdk();
  EXPECT_TRUE(observer->errors().empty());
  // One request, the destructor's; a second would mean that the late error had still been handled.
  EXPECT_EQ(signaling_->count("unpublish"), 1u);
}

}  // namespace
}  // namespace zuv::conference::pc_test
