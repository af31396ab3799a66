// Remote-control calls between two channels in one process, the test
// relaying their texts as the conference client does; coturn on 127.0.0.1
// provides the relay candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pc/webrtc_sdp.h"
#include "sdk/conference/peer_connection/conference_rmcc_test_util.h"

namespace zuv::conference {
namespace {

using rmcc_test::CandidateLines;
using rmcc_test::CandidateMessageType;
using rmcc_test::CountCandidates;
using rmcc_test::OnSdk;
using rmcc_test::RmccCall;
using rmcc_test::RmccCallOptions;
using rmcc_test::WaitFor;
using Channel = ConferenceRmccPeerConnectionChannel;

class RmccCallTest : public rmcc_test::RmccTest {
 protected:
  // A text and 1 MiB of binary each way (four binary messages: the data
  // channel takes at most 256 KiB per message, its a=max-message-size); each
  // side's observer sees them in order, with the other side's user id and
  // the binary flag.
  static void ExpectDataBothWays(RmccCall& call) {
    ASSERT_TRUE(call.WaitDataChannelsOpen());
    constexpr size_t kMessage = 256 * 1024;
    std::string binary(1024 * 1024, '\0');
    for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    struct Way {
      Channel* from;
      rmcc_test::RecordingObserver* to;
      std::string text;
      std::string from_id;
    };
    for (const Way& way : {Way{call.caller.get(), call.callee_observer.get(), "from the caller", call.options().caller_id},
                           Way{call.callee.get(), call.caller_observer.get(), "from the callee", call.options().callee_id}}) {
      const size_t before = way.to->data_count();
      OnSdk([&] {
        way.from->SendDataChannelMessage(webrtc::DataBuffer(way.text));
        for (size_t at = 0; at < binary.size(); at += kMessage) {
          way.from->SendDataChannelMessage(
              webrtc::DataBuffer(rtc::CopyOnWriteBuffer(binary.data() + at, kMessage), true));
        }
      });
      const size_t expected = before + 1 + binary.size() / kMessage;
      ASSERT_TRUE(WaitFor([&] { return way.to->data_count() >= expected; }, 60000))
          << way.text << ": " << way.to->data_count() - before << " messages arrived";
      const auto data = way.to->data();
      ASSERT_EQ(data.size(), expected);
      EXPECT_EQ(data[before].bytes, way.text);
      EXPECT_FALSE(data[before].binary);
      std::string received;
      for (size_t i = before; i < data.size(); ++i) {
        EXPECT_EQ(data[i].remote_user_id, way.from_id);
        if (i == before) continue;
        EXPECT_TRUE(data[i].binary);
        received += data[i].bytes;
      }
      EXPECT_TRUE(received == binary) << "binary data of " << received.size() << " bytes differs";
    }
  }
};

// A host candidate on 127.0.0.1 at `port`, as the engine would report it.
std::unique_ptr<webrtc::IceCandidateInterface> HostCandidate(int port) {
  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::IceCandidateInterface> candidate(webrtc::CreateIceCandidate(
      "0", 0, "candidate:" + std::to_string(900 + port) + " 1 udp 2122194687 127.0.0.1 " + std::to_string(port) +
                  " typ host generation 0",
      &error));
  EXPECT_TRUE(candidate) << error.description;
  return candidate;
}

// Hands `candidate` to the channel as the engine does: on its signalling
// thread.
void Gathered(Channel& channel, const webrtc::IceCandidateInterface& candidate) {
  channel.factory()->signaling_thread()->BlockingCall([&] { channel.OnIceCandidate(&candidate); });
}

void Removed(Channel& channel, const cricket::Candidate& candidate) {
  channel.factory()->signaling_thread()->BlockingCall([&] { channel.OnIceCandidatesRemoved({candidate}); });
}

bool MentionsPort(const std::vector<std::string>& lines, int port) {
  for (const std::string& line : lines) {
    if (line.find(" " + std::to_string(port) + " typ") != std::string::npos) return true;
  }
  return false;
}

// The whole call with TURN: the offer leaves with the caller's first relay
// candidate; candidates gathered while the answer is outstanding leave in one
// add message after ConfirmCall, later ones one per message; a queued
// candidate removed goes silently, one removed in state 6 leaves in a remove
// message; data both ways. Beside the engine's own candidates the test
// reports extra ones through the engine's notification, at chosen moments
// (on loopback the engine's gathering is over within milliseconds).
TEST_F(RmccCallTest, CallWithTurnExchangesDescriptionsCandidatesAndData) {
  RmccCallOptions options = TurnOptions();
  options.relay_answer = false;
  RmccCall call(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(call.Start());

  // The offer: a relay candidate and the host one beside it, sent once.
  ASSERT_TRUE(WaitFor([&] { return !call.caller_observer->descriptions().empty(); }, 15000));
  const auto offer = call.caller_observer->descriptions().front();
  EXPECT_EQ(offer.type, "offer");
  EXPECT_EQ(offer.remote_user_id, options.callee_id);
  EXPECT_EQ(CountCandidates(offer.sdp, "relay"), 1) << offer.sdp;
  EXPECT_GE(CountCandidates(offer.sdp, "host"), 1) << offer.sdp;
  EXPECT_EQ(call.caller_observer->candidate_ready_count(), 1);
  EXPECT_TRUE(OnSdk([&] { return call.caller->relay_candidate_gathered(); }));

  // The callee answers and stands in 6 at once.
  ASSERT_TRUE(WaitFor([&] { return !call.callee_observer->descriptions().empty(); }, 15000));
  const auto answer = call.callee_observer->descriptions().front();
  EXPECT_EQ(answer.type, "answer");
  EXPECT_EQ(answer.remote_user_id, options.caller_id);
  EXPECT_GE(CountCandidates(answer.sdp, "host"), 1) << answer.sdp;
  EXPECT_EQ(call.callee_state(), Channel::kConfirmed);
  EXPECT_EQ(call.caller_state(), Channel::kOfferSent);

  // Gathered while the answer is outstanding: queued, nothing sent.
  auto queued_ports = [&] {
    std::vector<int> ports;
    for (const auto& c : OnSdk([&] { return call.caller->queued_candidates(); })) ports.push_back(c.address().port());
    return ports;
  };
  auto has = [](const std::vector<int>& ports, int port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
  };
  auto kept = HostCandidate(9);
  auto dropped = HostCandidate(11);
  Gathered(*call.caller, *kept);
  Gathered(*call.caller, *dropped);
  ASSERT_TRUE(WaitFor([&] { return has(queued_ports(), 9) && has(queued_ports(), 11); }, 5000));
  EXPECT_TRUE(call.caller_observer->candidate_messages().empty());

  // The engine's copy of a removed candidate differs from the queued one in
  // fields that the candidate's text does not carry: it matches all the same.
  cricket::Candidate removed = dropped->candidate();
  removed.set_username("another-ufrag");
  removed.set_password("another-password");
  removed.set_network_id(77);
  removed.set_transport_name("0");
  Removed(*call.caller, removed);
  ASSERT_TRUE(WaitFor([&] { return !has(queued_ports(), 11); }, 5000));
  EXPECT_TRUE(has(queued_ports(), 9));
  EXPECT_TRUE(call.caller_observer->candidate_messages().empty());
  const size_t queued = OnSdk([&] { return call.caller->queued_candidate_count(); });

  call.RelayAnswer();
  ASSERT_TRUE(call.WaitConfirmed());
  ASSERT_TRUE(WaitFor([&] { return !call.caller_observer->candidate_messages().empty(); }, 5000));
  const std::string batch = call.caller_observer->candidate_messages().front();
  EXPECT_EQ(CandidateMessageType(batch), "addCandidates");
  EXPECT_GE(CandidateLines(batch).size(), queued) << batch;
  EXPECT_TRUE(MentionsPort(CandidateLines(batch), 9)) << batch;
  EXPECT_FALSE(MentionsPort(CandidateLines(batch), 11)) << batch;
  EXPECT_NE(batch.find("\"sdpMLineIndex\":0"), std::string::npos) << batch;
  EXPECT_NE(batch.find("\"sdpMid\":\"0\""), std::string::npos) << batch;

  // Gathered in state 6: one message each.
  const size_t before_single = call.caller_observer->candidate_messages().size();
  auto late = HostCandidate(13);
  Gathered(*call.caller, *late);
  ASSERT_TRUE(WaitFor([&] { return call.caller_observer->candidate_messages().size() > before_single; }, 5000));
  const auto messages = call.caller_observer->candidate_messages();
  for (size_t i = 1; i < messages.size(); ++i) {
    EXPECT_EQ(CandidateMessageType(messages[i]), "addCandidates") << messages[i];
    EXPECT_EQ(CandidateLines(messages[i]).size(), 1u) << messages[i];
  }
  EXPECT_TRUE(MentionsPort(CandidateLines(messages.back()), 13)) << messages.back();
  // The callee reached 6 with an empty queue: whatever it sends is single.
  for (const std::string& message : call.callee_observer->candidate_messages()) {
    EXPECT_EQ(CandidateMessageType(message), "addCandidates");
    EXPECT_EQ(CandidateLines(message).size(), 1u) << message;
  }

  ExpectDataBothWays(call);

  // Removed in state 6: a remove message with one entry, which the far side
  // takes without complaint.
  const size_t before_remove = call.caller_observer->candidate_messages().size();
  Removed(*call.caller, late->candidate());
  ASSERT_TRUE(WaitFor([&] { return call.caller_observer->candidate_messages().size() > before_remove; }, 5000));
  const std::string remove = call.caller_observer->candidate_messages().back();
  EXPECT_EQ(CandidateMessageType(remove), "removeCandidates");
  ASSERT_EQ(CandidateLines(remove).size(), 1u) << remove;
  EXPECT_EQ(CandidateLines(remove)[0], webrtc::SdpSerializeCandidate(late->candidate()));
  EXPECT_NE(remove.find("\"transportName\":\"" + late->candidate().transport_name() + "\""), std::string::npos)
      << remove;
  OnSdk([] {});
  OnSdk([] {});
  EXPECT_TRUE(call.caller_observer->errors().empty());
  EXPECT_TRUE(call.callee_observer->errors().empty());
}

// Without a TURN server no relay candidate ever comes: the description
// leaves when gathering completes (warning), and the call connects.
TEST_F(RmccCallTest, WithoutTurnTheDescriptionLeavesWhenGatheringCompletes) {
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scope(&log, vela::base::LogSeverity::kWarning);
  RmccCall call(caller_factory_, callee_factory_);
  ASSERT_TRUE(call.Start());
  ASSERT_TRUE(call.WaitConfirmed());
  const auto offer = call.caller_observer->descriptions().at(0);
  EXPECT_EQ(CountCandidates(offer.sdp, "relay"), 0);
  EXPECT_GE(CountCandidates(offer.sdp, "host"), 1) << offer.sdp;
  EXPECT_EQ(log.LinesContaining("ICE gathering complete without a relay candidate").size(), 2u);
  ExpectDataBothWays(call);
}

// CancelCall resets the state machine; the next MakeCall on the same channel
// is a new call (fresh ICE credentials) that connects with a new callee.
TEST_F(RmccCallTest, CancelCallThenMakeCallStartsClean) {
  RmccCall call(caller_factory_, callee_factory_, TurnOptions());
  ASSERT_TRUE(call.Start());
  ASSERT_TRUE(call.WaitConfirmed());
  ASSERT_TRUE(call.WaitDataChannelsOpen());
  const std::string first_offer = call.caller_observer->descriptions().at(0).sdp;

  OnSdk([&] {
    call.caller->CancelCall();
    EXPECT_EQ(call.caller->session_state(), Channel::kReady);
    EXPECT_EQ(call.caller->queued_candidate_count(), 0u);
    EXPECT_FALSE(call.caller->local_candidate_gathered());
    EXPECT_FALSE(call.caller->relay_candidate_gathered());
    EXPECT_TRUE(call.caller->canceled());
    EXPECT_FALSE(call.caller->data_channel());
  });
  // The client drops the callee of the ended call and makes a new one for
  // the next; the caller channel stays.
  const Channel* caller = call.caller.get();
  ASSERT_TRUE(call.Redial());
  EXPECT_EQ(call.caller.get(), caller);
  ASSERT_TRUE(call.WaitConfirmed());
  EXPECT_FALSE(OnSdk([&] { return call.caller->canceled(); }));
  const std::string second_offer = call.caller_observer->descriptions().at(0).sdp;
  EXPECT_EQ(CountCandidates(second_offer, "relay"), 1) << second_offer;
  auto ufrag = [](const std::string& sdp) {
    const size_t at = sdp.find("a=ice-ufrag:");
    return at == std::string::npos ? std::string() : sdp.substr(at, sdp.find('\r', at) - at);
  };
  EXPECT_FALSE(ufrag(second_offer).empty());
  EXPECT_NE(ufrag(second_offer), ufrag(first_offer));
  ExpectDataBothWays(call);
}

// Calls made in the wrong state report code 6 with the exact text and leave
// the state as it was.
TEST_F(RmccCallTest, WrongStateOperationsReportCodeSix) {
  RmccCallOptions options = TurnOptions();
  options.relay_answer = false;
  RmccCall call(caller_factory_, callee_factory_, options);
  auto fresh = rmcc_test::MakeChannel(caller_factory_);
  ASSERT_TRUE(fresh);
  auto fresh_observer = std::make_shared<rmcc_test::RecordingObserver>();
  OnSdk([&] { fresh->SetObserver(fresh_observer); });
  ASSERT_TRUE(call.Start());
  ASSERT_TRUE(WaitFor([&] { return call.caller_state() == Channel::kOfferSent; }, 15000));
  const std::string offer = call.caller_observer->descriptions().at(0).sdp;

  struct Row {
    const char* what;
    std::function<Channel*()> channel;
    std::function<rmcc_test::RecordingObserver*()> observer;
    std::function<void(Channel&)> operation;
    int32_t state;
    std::string message;
  };
  auto caller = [&] { return call.caller.get(); };
  auto caller_observer = [&] { return call.caller_observer.get(); };
  auto callee = [&] { return call.callee.get(); };
  auto callee_observer = [&] { return call.callee_observer.get(); };
  const std::vector<Row> rows = {
      {"ConfirmCall on a fresh channel", [&] { return fresh.get(); }, [&] { return fresh_observer.get(); },
       [](Channel& c) { c.ConfirmCall("v=0"); }, 1, "ConfirmCall failed, wrong state:1"},
      {"MakeCall after the offer went", caller, caller_observer, [](Channel& c) { c.MakeCall("x"); }, 2,
       "MakeCall failed, pcc wrong state:2"},
      {"AcceptCall on the caller", caller, caller_observer, [&](Channel& c) { c.AcceptCall("x", offer); }, 2,
       "AcceptCall failed, pcc wrong state:2"},
      {"ConfirmCall on the callee in 6", callee, callee_observer, [](Channel& c) { c.ConfirmCall("v=0"); }, 6,
       "ConfirmCall failed, wrong state:6"},
      {"MakeCall on the callee in 6", callee, callee_observer, [](Channel& c) { c.MakeCall("x"); }, 6,
       "MakeCall failed, pcc wrong state:6"},
      {"AcceptCall on the callee in 6", callee, callee_observer, [&](Channel& c) { c.AcceptCall("x", offer); }, 6,
       "AcceptCall failed, pcc wrong state:6"},
  };
  ASSERT_TRUE(WaitFor([&] { return call.callee_state() == Channel::kConfirmed; }, 15000));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const size_t errors_before = row.observer()->errors().size();
    OnSdk([&] {
      ASSERT_EQ(row.channel()->session_state(), row.state);
      row.operation(*row.channel());
      EXPECT_EQ(row.channel()->session_state(), row.state);
    });
    const auto errors = row.observer()->errors();
    ASSERT_EQ(errors.size(), errors_before + 1);
    EXPECT_EQ(errors.back().code, Channel::kErrorWrongState);
    EXPECT_EQ(errors.back().message, row.message);
  }
  // The peer identifier stays the first call's.
  EXPECT_EQ(call.callee->remote_user_id(), options.caller_id);
  // The held answer still completes the call.
  call.RelayAnswer();
  ASSERT_TRUE(call.WaitConfirmed());
  OnSdk([&] {
    call.caller->ConfirmCall("v=0");
  });
  EXPECT_EQ(call.caller_observer->errors().back().message, "ConfirmCall failed, wrong state:6");
}

// ICE that fails is reported, so that a call the network cannot carry does
// not hang unreported. The relayed descriptions point at addresses nobody
// listens on; short ICE time-outs keep the case fast.
TEST_F(RmccCallTest, IceFailureIsReported) {
  RmccCallOptions options;
  for (auto* configuration : {&options.caller_configuration, &options.callee_configuration}) {
    configuration->ice_check_min_interval = 50;
    configuration->ice_unwritable_timeout = 300;
    configuration->ice_unwritable_min_checks = 2;
    configuration->ice_inactive_timeout = 600;
  }
  options.relay_candidates = false;
  options.edit_sdp = [](std::string& sdp) {
    for (size_t at = sdp.find("127.0.0.1"); at != std::string::npos; at = sdp.find("127.0.0.1", at)) {
      sdp.replace(at, 9, "127.0.0.2");
    }
  };
  RmccCall call(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(call.Start());
  for (auto* observer : {call.caller_observer.get(), call.callee_observer.get()}) {
    ASSERT_TRUE(WaitFor([&] { return !observer->errors().empty(); }, 30000));
    EXPECT_EQ(observer->errors().front().code, Channel::kErrorPeerConnection);
    EXPECT_EQ(observer->errors().front().message, "ICE connection failed");
  }
}

// A data channel the far side opens replaces the channel's own: the old one
// is unregistered and closed (at both ends), the new one carries the data.
TEST_F(RmccCallTest, AReplacedDataChannelIsClosed) {
  RmccCall call(caller_factory_, callee_factory_);
  ASSERT_TRUE(call.Start());
  ASSERT_TRUE(call.WaitConfirmed());
  ASSERT_TRUE(call.WaitDataChannelsOpen());
  auto first = OnSdk([&] { return call.caller->data_channel(); });
  webrtc::DataChannelInit init;
  auto created = call.caller->peer_connection()->CreateDataChannelOrError("second", &init);
  ASSERT_TRUE(created.ok()) << created.error().message();
  auto second = created.MoveValue();
  ASSERT_TRUE(WaitFor([&] {
    return OnSdk([&] {
      auto adopted = call.callee->data_channel();
      return adopted && adopted->label() == "second";
    });
  }, 10000));
  EXPECT_TRUE(WaitFor([&] { return first->state() == webrtc::DataChannelInterface::kClosed; }, 10000))
      << "state " << static_cast<int>(first->state());
  ASSERT_TRUE(WaitFor([&] { return second->state() == webrtc::DataChannelInterface::kOpen; }, 10000));
  ASSERT_TRUE(second->Send(webrtc::DataBuffer("over the second")));
  ASSERT_TRUE(WaitFor([&] { return call.callee_observer->data_count() == 1; }, 10000));
  EXPECT_EQ(call.callee_observer->data().at(0).bytes, "over the second");
  second->Close();
}

// Without a peer connection (here: no factory) the maker gives no channel.
TEST_F(RmccCallTest, NoPeerConnectionNoChannel) {
  EXPECT_FALSE(rmcc_test::MakeChannel(nullptr));
  EXPECT_TRUE(rmcc_test::MakeChannel(caller_factory_));
}

// Reports to an observer that is gone are dropped; the call goes on.
TEST_F(RmccCallTest, ReportsToAGoneObserverAreDroppedAndTheStateAdvances) {
  auto channel = rmcc_test::MakeChannel(caller_factory_);
  ASSERT_TRUE(channel);
  auto observer = std::make_shared<rmcc_test::RecordingObserver>();
  OnSdk([&] {
    channel->SetObserver(observer);
    channel->MakeCall("nobody");
  });
  observer.reset();
  EXPECT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->session_state(); }) == Channel::kOfferSent; }, 15000));
  OnSdk([&] {
    channel->MakeCall("again");  // code 6, to nobody
    EXPECT_EQ(channel->session_state(), Channel::kOfferSent);
    channel->SendDataChannelMessage(webrtc::DataBuffer("not open yet"));
    channel.reset();
  });
}

}  // namespace
}  // namespace zuv::conference
