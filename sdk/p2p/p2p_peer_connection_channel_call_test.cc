// Two call channels in one process over loopback, wired through an
// in-process dialog layer as the P2P client wires them: the exchange in both
// callee modes, the reports and milestones, the first audio packet, the data
// channel, mute flags, cloud record, the media content information, the
// operation guards and their codes, and the rewritten ICE fragment.
#include <gtest/gtest.h>

#include <json/reader.h>
#include <json/value.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/threading_test_util.h"
#include "sdk/p2p/p2p_peer_connection_channel.h"
#include "sdk/p2p/p2p_peer_connection_channel_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::p2p {
namespace {

using channel_test::CalleeMode;
using channel_test::ChannelPair;
using channel_test::FakeLocalStream;
using channel_test::Milestones;
using channel_test::Outcome;
using channel_test::PairOptions;
using DialogRequestCopy = channel_test::DialogRequest;
using zuv::base::pc_test::OnSdk;
using zuv::base::pc_test::WaitFor;
using Channel = P2pPeerConnectionChannel;

bool ParseJson(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  builder["failIfExtra"] = true;
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  return reader->parse(text.data(), text.data() + text.size(), out, &errors);
}

// The value of the first "a=<attribute>:" line of `sdp`.
std::string SdpAttribute(const std::string& sdp, const std::string& attribute) {
  const std::string key = "a=" + attribute + ":";
  const size_t at = sdp.find(key);
  if (at == std::string::npos) return {};
  const size_t end = sdp.find_first_of("\r\n", at);
  return sdp.substr(at + key.size(), end - at - key.size());
}

// The first SSRC of the first "m=<kind>" section.
uint32_t FirstSsrc(const std::string& sdp, const std::string& kind) {
  const size_t section = sdp.find("m=" + kind);
  if (section == std::string::npos) return 0;
  std::smatch match;
  const std::string rest = sdp.substr(section);
  if (!std::regex_search(rest, match, std::regex("a=ssrc:([0-9]+) "))) return 0;
  return static_cast<uint32_t>(std::stoul(match[1]));
}

class P2pChannelCallTest : public zuv::base::pc_test::FactoryPairTest<440, 660> {};

TEST_F(P2pChannelCallTest, CallerAndAcceptingCalleeConnectWithTheirReportsAndMilestones) {
  PairOptions options;
  options.callee_mode = CalleeMode::kAcceptCall;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(pair.Connect()) << "make_call " << pair.make_call->message() << " accept " << pair.accept->message()
                              << " confirm " << pair.confirm->message();

  // Each operation had exactly one outcome.
  EXPECT_EQ(pair.make_call->count(), 1);
  EXPECT_EQ(pair.accept->count(), 1);
  EXPECT_EQ(pair.confirm->count(), 1);

  // The reports, with the call id, DTLS started before it succeeded; each
  // side's description went out once, let go by a candidate.
  for (auto* observer : {pair.caller_observer.get(), pair.callee_observer.get()}) {
    EXPECT_TRUE(observer->AllFor("call-1"));
    const auto events = observer->events();
    const auto started = std::find(events.begin(), events.end(), "OnIceConnectionDtlsHandShakeStarted");
    const auto succeeded = std::find(events.begin(), events.end(), "OnIceConnectionDtlsHandShakeSuccess");
    EXPECT_TRUE(started < succeeded) << ::testing::PrintToString(events);
    EXPECT_EQ(observer->Count("OnLocalStreamReady"), 1);
    EXPECT_GE(observer->Count("OnAllocate"), 1);
    EXPECT_EQ(observer->Count("OnIceConnectionDtlsHandShakeError"), 0);
  }

  // The remote streams: the callee receives the caller's audio and video,
  // the caller the callee's audio.
  ASSERT_TRUE(pair.callee_observer->WaitFor("OnRemoteStreamPrepared"));
  ASSERT_TRUE(pair.caller_observer->WaitFor("OnRemoteStreamPrepared"));
  auto at_callee = pair.callee_observer->remote_stream();
  auto at_caller = pair.caller_observer->remote_stream();
  ASSERT_TRUE(at_callee && at_callee->MediaStream());
  ASSERT_TRUE(at_caller && at_caller->MediaStream());
  EXPECT_EQ(at_callee->MediaStream()->GetAudioTracks().size(), 1u);
  EXPECT_EQ(at_callee->MediaStream()->GetVideoTracks().size(), 1u);
  EXPECT_EQ(at_caller->MediaStream()->GetAudioTracks().size(), 1u);

  // The descriptions carry the candidate that let them go, and the channels
  // know their fragments and the peer's audio SSRC.
  EXPECT_NE(pair.offer_text.find("a=candidate:"), std::string::npos);
  EXPECT_NE(pair.answer_text.find("a=candidate:"), std::string::npos);
  OnSdk([&] {
    EXPECT_EQ(pair.caller->local_ice_ufrag(), SdpAttribute(pair.offer_text, "ice-ufrag"));
    EXPECT_EQ(pair.callee->local_ice_ufrag(), SdpAttribute(pair.answer_text, "ice-ufrag"));
    EXPECT_NE(pair.callee->remote_audio_ssrc(), 0u);
    EXPECT_EQ(pair.callee->remote_audio_ssrc(), FirstSsrc(pair.offer_text, "audio"));
    EXPECT_EQ(pair.caller->remote_audio_ssrc(), FirstSsrc(pair.answer_text, "audio"));
    EXPECT_EQ(pair.caller->local_stream_id(), "caller");
    EXPECT_EQ(pair.callee->local_stream_id(), "");
    // From the offer's hand-over to the ring, on one machine.
    EXPECT_GE(pair.caller->invite_rtt(), 0);
    EXPECT_LT(pair.caller->invite_rtt(), 5000);
    EXPECT_TRUE(pair.caller->call_established());
    EXPECT_TRUE(pair.callee->call_established());
    EXPECT_EQ(pair.caller->ConfigSwitch("p2p"), std::optional<bool>(true));

    // Events of one millisecond come out of the queue in any order.
    auto sorted = [](std::vector<std::string> names) {
      std::sort(names.begin(), names.end());
      return names;
    };
    EXPECT_EQ(sorted(Milestones(*pair.statistics, "call-1", "invite")),
              sorted({"send_offer", "recv_ring", "recv_answer", "send_ack"}));
    EXPECT_EQ(sorted(Milestones(*pair.statistics, "call-1", "accept")),
              sorted({"recv_offer", "send_answer", "recv_ready"}));
  });

  // The first received audio packet of each side reaches its registry as
  // the item the statistics read, indexed by the peer's audio SSRC: from the
  // channel's own watch, and at most once more from the connection's
  // received-audio statistics source (the client handles the first).
  for (auto [items, channel] : {std::pair{&pair.caller_items, pair.caller}, std::pair{&pair.callee_items, pair.callee}}) {
    ASSERT_TRUE(items->WaitForCode(18002));
    const auto all = items->items();
    const uint32_t ssrc = OnSdk([&] { return channel->remote_audio_ssrc(); });
    int first_packets = 0;
    for (const auto& item : all) {
      if (item.code != 18002) continue;
      ++first_packets;
      EXPECT_EQ(item.module, "audio_recv_stream");
      EXPECT_EQ(item.name, "audio_recv_stream_first_packet");
      EXPECT_EQ(item.type, 1);
      EXPECT_EQ(item.extra, "{\"index\":\"" + std::to_string(ssrc) + "\"}");
    }
    EXPECT_GE(first_packets, 1);
    EXPECT_LE(first_packets, 2);
  }
  // The remote stream's own observers hear of the first audio packet too.
  for (auto* observer : {pair.caller_observer.get(), pair.callee_observer.get()}) {
    EXPECT_TRUE(WaitFor([&] {
      const auto kinds = observer->first_packet_kinds();
      return std::count(kinds.begin(), kinds.end(), 1) == 1;
    }, 5000)) << ::testing::PrintToString(observer->first_packet_kinds());
  }
}

TEST_F(P2pChannelCallTest, PreparedAnswerLeavesOnlyOnAccept) {
  PairOptions options;
  options.callee_mode = CalleeMode::kPrepareThenAccept;
  options.callee_video = true;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(pair.Connect()) << pair.prepare->message() << " " << pair.accept->message();
  EXPECT_TRUE(pair.prepare->succeeded());
  EXPECT_EQ(pair.prepare->count(), 1);
  EXPECT_EQ(pair.accept->count(), 1);
  OnSdk([&] {
    // One answer, sent by AcceptCall after the prepared one was ready.
    EXPECT_EQ(pair.callee_dialogs->requests("AcceptCall").size(), 1u);
    auto accept = Milestones(*pair.statistics, "call-1", "accept");
    std::sort(accept.begin(), accept.end());
    EXPECT_EQ(accept, (std::vector<std::string>{"recv_offer", "recv_ready", "send_answer"}));
  });
  // The callee's video reaches the caller too.
  ASSERT_TRUE(pair.caller_observer->WaitFor("OnRemoteStreamPrepared"));
  EXPECT_EQ(pair.caller_observer->remote_stream()->MediaStream()->GetVideoTracks().size(), 1u);
}

// An accept that comes before the preparation completed takes the answer
// over; the preparation still ends, once, when the answer goes.
TEST_F(P2pChannelCallTest, AcceptRightAfterPrepareAnswersBoth) {
  PairOptions options;
  options.callee_mode = CalleeMode::kPrepareAndAcceptAtOnce;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(pair.Connect()) << pair.prepare->message() << " " << pair.accept->message();
  ASSERT_TRUE(pair.prepare->Wait(5000));
  EXPECT_TRUE(pair.prepare->succeeded());
  EXPECT_TRUE(pair.accept->succeeded());
  zuv::base::test::FlushSdkThread();
  EXPECT_EQ(pair.prepare->count(), 1);
  EXPECT_EQ(pair.accept->count(), 1);
  OnSdk([&] { EXPECT_EQ(pair.callee_dialogs->requests("AcceptCall").size(), 1u); });
}

TEST_F(P2pChannelCallTest, DataChannelCarriesTextAndBinaryBothWays) {
  ChannelPair pair(caller_factory_, callee_factory_);
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(pair.Connect());
  auto open = [](const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] {
      return channel->data_channel() && channel->data_channel()->state() == webrtc::DataChannelInterface::kOpen;
    });
  };
  ASSERT_TRUE(WaitFor([&] { return open(pair.caller) && open(pair.callee); }, 10000));
  // The caller made the channel and reports it once, when it opened; the
  // callee adopted the peer's (reported on adoption, and again on opening
  // when that came later).
  ASSERT_TRUE(pair.caller_observer->WaitFor("OnDataChannelReady"));
  ASSERT_TRUE(pair.callee_observer->WaitFor("OnDataChannelReady"));
  EXPECT_EQ(pair.caller_observer->Count("OnDataChannelReady"), 1);
  OnSdk([&] { EXPECT_EQ(pair.caller->data_channel()->label(), Channel::kDataChannelLabel); });

  const std::string binary("\x00\x01\xfe\xff", 4);
  auto send = [](const std::shared_ptr<Channel>& channel, const std::string& bytes, bool is_binary) {
    OnSdk([&] {
      channel->DataChannelSendData(
          std::make_unique<webrtc::DataBuffer>(rtc::CopyOnWriteBuffer(bytes.data(), bytes.size()), is_binary));
    });
  };
  send(pair.caller, "hello callee", false);
  send(pair.caller, binary, true);
  send(pair.callee, "hello caller", false);
  send(pair.callee, binary, true);
  ASSERT_TRUE(pair.callee_observer->WaitForMessages(2));
  ASSERT_TRUE(pair.caller_observer->WaitForMessages(2));
  for (auto [observer, text] : {std::pair{pair.callee_observer.get(), "hello callee"},
                                std::pair{pair.caller_observer.get(), "hello caller"}}) {
    const auto messages = observer->messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].data, text);
    EXPECT_FALSE(messages[0].binary);
    EXPECT_EQ(messages[1].data, binary);
    EXPECT_TRUE(messages[1].binary);
  }
}

TEST_F(P2pChannelCallTest, WithoutDataChannelsTheCallerOpensNone) {
  PairOptions options;
  options.data_channel = false;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(pair.Connect());
  EXPECT_EQ(pair.offer_text.find("m=application"), std::string::npos);
  OnSdk([&] {
    EXPECT_FALSE(pair.caller->data_channel());
    EXPECT_FALSE(pair.callee->data_channel());
  });
  EXPECT_EQ(pair.callee_observer->Count("OnDataChannelReady"), 0);
}

TEST_F(P2pChannelCallTest, MuteFlagsGoWithTheOfferThenAsOneUpdateEach) {
  PairOptions options;
  options.callee_mode = CalleeMode::kNone;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  OnSdk([&] { pair.caller->UpdateMuteStatus(true, false); });
  pair.MakeCall();
  ASSERT_TRUE(pair.make_call->Wait());
  ASSERT_TRUE(pair.make_call->succeeded());
  EXPECT_EQ(pair.offer_mute, (MuteFlags{true, false}));

  // The offer is out but not acknowledged: a change waits, its success comes
  // at once and nothing is sent.
  auto early = std::make_shared<Outcome>();
  OnSdk([&] { pair.caller->SetMuteStatus(Channel::kTrackKindVideo, true, early->Success(), early->Failure()); });
  ASSERT_TRUE(early->Wait());
  EXPECT_TRUE(early->succeeded());
  OnSdk([&] { EXPECT_TRUE(pair.caller_dialogs->requests("UpdateSessionStatus").empty()); });

  // The callee answers; at establishment the caller sends the waiting flags
  // once.
  OnSdk([&] {
    pair.callee->AcceptCall("call-1", pair.callee_stream, pair.offer.get(), pair.accept->Success(),
                            pair.accept->Failure());
  });
  ASSERT_TRUE(pair.confirm->Wait());
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return pair.caller_dialogs->requests("UpdateSessionStatus").size(); }) == 1; }));
  EXPECT_EQ(pair.answer_mute, (MuteFlags{false, false}));

  // Established: a change is one update; the same value again is none; both
  // kinds at once are one update.
  struct Step {
    int32_t kind;
    bool muted;
    size_t updates_after;
    MuteFlags last;
  } steps[] = {
      {Channel::kTrackKindAudio, false, 2, {false, true}},
      {Channel::kTrackKindAudio, false, 2, {false, true}},
      {Channel::kTrackKindAudioAndVideo, true, 3, {true, true}},
      {7, false, 3, {true, true}},
  };
  const auto first = OnSdk([&] { return pair.caller_dialogs->requests("UpdateSessionStatus").front().mute; });
  EXPECT_EQ(first, (MuteFlags{true, true}));
  for (const auto& step : steps) {
    auto outcome = std::make_shared<Outcome>();
    OnSdk([&] { pair.caller->SetMuteStatus(step.kind, step.muted, outcome->Success(), outcome->Failure()); });
    ASSERT_TRUE(outcome->Wait());
    EXPECT_TRUE(outcome->succeeded()) << step.kind;
    OnSdk([&] {
      const auto updates = pair.caller_dialogs->requests("UpdateSessionStatus");
      EXPECT_EQ(updates.size(), step.updates_after) << step.kind << " " << step.muted;
      EXPECT_EQ(updates.back().mute, step.last) << step.kind << " " << step.muted;
      EXPECT_EQ((MuteFlags{pair.caller->audio_muted(), pair.caller->video_muted()}), step.last);
    });
  }

  // A refused update reaches the operation's failure.
  auto refused = std::make_shared<Outcome>();
  OnSdk([&] {
    pair.caller_dialogs->FailNext("UpdateSessionStatus", 9, "no dialog");
    pair.caller->SetMuteStatus(Channel::kTrackKindAudio, false, refused->Success(), refused->Failure());
  });
  ASSERT_TRUE(refused->Wait());
  EXPECT_EQ(refused->code(), std::optional<int32_t>(9));
  EXPECT_EQ(refused->message(), "no dialog");
}

// Candidates gathered while the offer is with the dialog layer wait for the
// acknowledgement, then leave one update each, in gathering order, and the
// callee's channel takes them.
TEST_F(P2pChannelCallTest, CandidatesAfterTheOfferWaitForTheAckThenGoOneUpdateEach) {
  PairOptions options;
  options.callee_mode = CalleeMode::kNone;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  pair.MakeCall();
  ASSERT_TRUE(pair.make_call->Wait());
  // With nobody answering, the caller's gathering runs on (its TCP phase
  // follows the UDP one that let the offer go).
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return pair.caller->pending_candidate_count(); }) >= 1; }, 5000));
  const size_t pending = OnSdk([&] { return pair.caller->pending_candidate_count(); });
  OnSdk([&] { EXPECT_TRUE(pair.caller_dialogs->requests("UpdateSession").empty()); });
  EXPECT_EQ(pair.offer_text.find(" tcptype "), std::string::npos) << "the offer left before the TCP phase";

  OnSdk([&] {
    pair.callee->AcceptCall("call-1", pair.callee_stream, pair.offer.get(), pair.accept->Success(),
                            pair.accept->Failure());
  });
  ASSERT_TRUE(pair.confirm->Wait());
  ASSERT_TRUE(pair.confirm->succeeded());
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return pair.caller_dialogs->requests("UpdateSession").size(); }) >= pending; }));
  OnSdk([&] {
    EXPECT_EQ(pair.caller->pending_candidate_count(), 0u);
    const auto requests = pair.caller_dialogs->requests();
    const auto ack = std::find_if(requests.begin(), requests.end(), [](const auto& r) { return r.op == "ConfirmCall"; });
    ASSERT_NE(ack, requests.end());
    for (auto it = requests.begin(); it != requests.end(); ++it) {
      if (it->op != "UpdateSession") continue;
      EXPECT_GT(it, ack) << "a candidate went before the acknowledgement";
      EXPECT_EQ(it->action, 0);
      Json::Value payload;
      ASSERT_TRUE(ParseJson(it->payload, &payload)) << it->payload;
      EXPECT_EQ(payload.getMemberNames(), (std::vector<std::string>{"candidate", "sdpMLineIndex", "sdpMid"}));
      EXPECT_EQ(payload["candidate"].asString().rfind("candidate:", 0), 0u) << it->payload;
      EXPECT_TRUE(payload["sdpMLineIndex"].isInt()) << it->payload;
      // Compact: no blank between members.
      EXPECT_EQ(it->payload.find("\", \""), std::string::npos) << it->payload;
    }
    const auto updates = pair.caller_dialogs->requests("UpdateSession");
    ASSERT_FALSE(updates.empty());
    EXPECT_NE(updates.back().payload.find("tcptype"), std::string::npos) << updates.back().payload;
  });
  ASSERT_TRUE(pair.callee_observer->WaitFor("OnIceConnectionDtlsHandShakeSuccess"));
}

// A removed candidate that still waits is dropped without a word; once the
// exchange is complete a removal goes to the peer as one update.
TEST_F(P2pChannelCallTest, RemovedCandidatesAreDroppedWhilePendingAndSignalledOnceConfirmed) {
  PairOptions options;
  options.callee_mode = CalleeMode::kNone;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  pair.MakeCall();
  ASSERT_TRUE(pair.make_call->Wait());
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return pair.caller->pending_candidate_count(); }) >= 1; }, 5000));
  const auto pending = OnSdk([&] { return pair.caller->pending_candidates(); });
  // The engine's notification (its thread in production) posts the work.
  pair.caller->OnIceCandidatesRemoved({pending.front()});
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return pair.caller->pending_candidate_count(); }) == pending.size() - 1; }));
  // A candidate that is not pending (here: a copy with another port) only logs.
  cricket::Candidate stranger = pending.front();
  stranger.set_address(rtc::SocketAddress("127.0.0.1", 9));
  pair.caller->OnIceCandidatesRemoved({stranger});
  OnSdk([] {});
  OnSdk([&] {
    EXPECT_EQ(pair.caller->pending_candidate_count(), pending.size() - 1);
    EXPECT_TRUE(pair.caller_dialogs->requests("UpdateSession").empty());
  });

  OnSdk([&] {
    pair.callee->AcceptCall("call-1", pair.callee_stream, pair.offer.get(), pair.accept->Success(),
                            pair.accept->Failure());
  });
  ASSERT_TRUE(pair.confirm->Wait());
  ASSERT_TRUE(WaitFor([&] {
    return OnSdk([&] { return pair.caller->session_state() == Channel::kSessionConfirmed; });
  }));
  auto removals = [&] {
    return OnSdk([&] {
      std::vector<DialogRequestCopy> found;
      for (const auto& request : pair.caller_dialogs->requests("UpdateSession")) {
        if (request.action == 1) found.push_back(request);
      }
      return found;
    });
  };
  // The one that was dropped while pending never went out.
  const auto adds = OnSdk([&] { return pair.caller_dialogs->requests("UpdateSession"); });
  ASSERT_GE(adds.size(), pending.size() - 1);
  for (const auto& add : adds) EXPECT_EQ(add.payload.find(pending.front().address().PortAsString() + " typ"), std::string::npos);
  EXPECT_TRUE(removals().empty());
  pair.caller->OnIceCandidatesRemoved({pending.front(), stranger});
  ASSERT_TRUE(WaitFor([&] { return !removals().empty(); }));
  OnSdk([&] {
    ASSERT_EQ(removals().size(), 1u);
    const auto update = removals().front();
    Json::Value payload;
    ASSERT_TRUE(ParseJson(update.payload, &payload)) << update.payload;
    ASSERT_TRUE(payload.isArray());
    ASSERT_EQ(payload.size(), 2u) << update.payload;
    for (const auto& entry : payload) {
      EXPECT_EQ(entry.getMemberNames(), (std::vector<std::string>{"candidate", "transport_name"}));
      EXPECT_EQ(entry["candidate"].asString().rfind("candidate:", 0), 0u) << update.payload;
      EXPECT_EQ(entry["transport_name"].asString(), pending.front().transport_name());
    }
    EXPECT_NE(payload[1]["candidate"].asString().find("127.0.0.1 9 "), std::string::npos) << update.payload;
  });
}

// A certificate that does not match the offer's fingerprint fails the
// callee's DTLS handshake: reported once as such, never as a success.
TEST_F(P2pChannelCallTest, DtlsHandshakeFailureIsReportedAsAnError) {
  PairOptions options;
  options.callee_mode = CalleeMode::kNone;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  pair.MakeCall();
  ASSERT_TRUE(pair.make_call->Wait());
  std::string text = pair.offer_text;
  const size_t at = text.find("a=fingerprint:sha-256 ");
  ASSERT_NE(at, std::string::npos) << text;
  char& digit = text[at + std::string("a=fingerprint:sha-256 ").size()];
  digit = digit == '0' ? '1' : '0';
  OnSdk([&] {
    pair.offer = channel_test::ParseSdp(webrtc::SdpType::kOffer, text);
    ASSERT_TRUE(pair.offer);
    pair.callee->AcceptCall("call-1", pair.callee_stream, pair.offer.get(), pair.accept->Success(),
                            pair.accept->Failure());
  });
  ASSERT_TRUE(pair.callee_observer->WaitFor("OnIceConnectionDtlsHandShakeError"));
  EXPECT_EQ(pair.callee_observer->Count("OnIceConnectionDtlsHandShakeError"), 1);
  EXPECT_EQ(pair.callee_observer->Count("OnIceConnectionDtlsHandShakeSuccess"), 0);
  EXPECT_EQ(pair.callee_observer->Count("OnIceConnectionDtlsHandShakeStarted"), 1);
  EXPECT_TRUE(pair.callee_observer->AllFor("call-1"));
}

// The media content information of a connected call: compact JSON of the
// transport, codecs and SSRCs, and nothing of the keys.
TEST_F(P2pChannelCallTest, MediaContentInfoIsJsonWithoutKeyingMaterial) {
  ChannelPair pair(caller_factory_, callee_factory_);
  ASSERT_TRUE(pair.Create());
  ASSERT_TRUE(pair.Connect());
  std::string info;
  ASSERT_TRUE(WaitFor(
      [&] {
        info = OnSdk([&] { return pair.caller->GetMediaContentInfo(); });
        Json::Value value;
        return ParseJson(info, &value) && value["transport"].isMember("selected_pair");
      },
      5000))
      << info;
  Json::Value value;
  ASSERT_TRUE(ParseJson(info, &value)) << info;
  EXPECT_EQ(info.find('\n'), std::string::npos);
  EXPECT_EQ(info.find(' '), std::string::npos) << info;
  EXPECT_EQ(value["transport"]["ufrag"].asString(), SdpAttribute(pair.offer_text, "ice-ufrag"));
  EXPECT_EQ(value["transport"]["selected_pair"]["local"]["type"].asString(), "local");
  EXPECT_EQ(value["transport"]["selected_pair"]["remote"]["address"].asString().rfind("127.0.0.1:", 0), 0u) << info;
  ASSERT_TRUE(value["media"].isArray());
  bool opus = false;
  bool audio_ssrc = false;
  for (const auto& media : value["media"]) {
    for (const auto& codec : media["codecs"]) opus = opus || codec["name"].asString() == "opus";
    if (media["kind"].asString() == "audio") {
      for (const auto& ssrc : media["send_ssrcs"]) audio_ssrc = audio_ssrc || ssrc.asUInt() == FirstSsrc(pair.offer_text, "audio");
      EXPECT_FALSE(media["recv_ssrcs"].empty()) << info;
    }
  }
  EXPECT_TRUE(opus) << info;
  EXPECT_TRUE(audio_ssrc) << info;
  // No ICE password, no certificate fingerprint, under any name.
  const std::string pwd = SdpAttribute(pair.offer_text, "ice-pwd");
  const std::string fingerprint = SdpAttribute(pair.offer_text, "fingerprint");
  ASSERT_FALSE(pwd.empty());
  ASSERT_FALSE(fingerprint.empty());
  EXPECT_EQ(info.find(pwd), std::string::npos) << info;
  EXPECT_EQ(info.find(fingerprint.substr(fingerprint.find(' ') + 1)), std::string::npos) << info;
  for (const char* word : {"pwd", "fingerprint", "password", "key"}) {
    EXPECT_EQ(info.find(word), std::string::npos) << word << " in " << info;
  }
}

// Every cloud-record request gets one answer: the media content
// information, or (6, "Cloud record cancelled") when replaced, stopped or
// closed, or (3, "Client is terminated.") when the channel goes first.
TEST_F(P2pChannelCallTest, CloudRecordRequestsAreAnsweredOnce) {
  ChannelPair pair(caller_factory_, callee_factory_);
  ASSERT_TRUE(pair.Create());
  // Asked while connecting: answered when ICE connects (with continual
  // gathering, as the client's channels gather).
  auto early = std::make_shared<Outcome>();
  OnSdk([&] { pair.caller->StartCloudRecord(early->RecordSuccess(), early->Failure()); });
  EXPECT_EQ(early->count(), 0);
  ASSERT_TRUE(pair.Connect());
  ASSERT_TRUE(early->Wait());
  EXPECT_TRUE(early->succeeded());
  Json::Value value;
  EXPECT_TRUE(ParseJson(early->text(), &value)) << early->text();
  OnSdk([&] { EXPECT_EQ(pair.caller->ConfigSwitch("cloud_record"), std::optional<bool>(true)); });

  // Connected: answered at once.
  auto now = std::make_shared<Outcome>();
  OnSdk([&] { pair.caller->StartCloudRecord(now->RecordSuccess(), now->Failure()); });
  EXPECT_TRUE(now->succeeded());

  // Stop turns the switch off and succeeds; the answered requests stay
  // answered once.
  auto stop_done = std::make_shared<Outcome>();
  OnSdk([&] {
    pair.caller->StopCloudRecord(stop_done->Success());
    EXPECT_EQ(pair.caller->ConfigSwitch("cloud_record"), std::optional<bool>(false));
  });
  ASSERT_TRUE(stop_done->Wait());
  EXPECT_TRUE(stop_done->succeeded());
  EXPECT_EQ(early->count(), 1);
  EXPECT_EQ(now->count(), 1);
}

TEST_F(P2pChannelCallTest, PendingCloudRecordIsCancelledByReplacementStopCloseAndDestruction) {
  PairOptions options;
  options.callee_mode = CalleeMode::kNone;
  ChannelPair pair(caller_factory_, callee_factory_, options);
  ASSERT_TRUE(pair.Create());
  // Nothing connects: every request stays pending until something ends it.
  struct Case {
    const char* name;
    std::function<void(Channel&)> end;
    int32_t code;
    const char* message;
  } cases[] = {
      {"replaced", [](Channel& c) { c.StartCloudRecord(nullptr, nullptr); }, 6, "Cloud record cancelled"},
      {"stopped", [](Channel& c) { c.StopCloudRecord([] {}); }, 6, "Cloud record cancelled"},
  };
  for (const auto& c : cases) {
    auto request = std::make_shared<Outcome>();
    OnSdk([&] {
      pair.caller->StartCloudRecord(request->RecordSuccess(), request->Failure());
      c.end(*pair.caller);
    });
    ASSERT_TRUE(request->Wait(1000)) << c.name;
    EXPECT_EQ(request->code(), std::optional<int32_t>(c.code)) << c.name;
    EXPECT_EQ(request->message(), c.message) << c.name;
    EXPECT_EQ(request->count(), 1) << c.name;
  }
  // Closed.
  auto closed = std::make_shared<Outcome>();
  OnSdk([&] {
    pair.callee->StartCloudRecord(closed->RecordSuccess(), closed->Failure());
    pair.callee->Close();
  });
  ASSERT_TRUE(closed->Wait(1000));
  EXPECT_EQ(closed->code(), std::optional<int32_t>(6));
  EXPECT_EQ(closed->message(), "Cloud record cancelled");
  // Destroyed with a request pending.
  auto record = std::make_shared<Outcome>();
  OnSdk([&] {
    pair.caller->StartCloudRecord(record->RecordSuccess(), record->Failure());
    pair.caller.reset();
  });
  ASSERT_TRUE(record->Wait(1000));
  EXPECT_EQ(record->code(), std::optional<int32_t>(3));
  EXPECT_EQ(record->message(), "Client is terminated.");
}

// The operation guards and the codes of the channel, one case each.
TEST_F(P2pChannelCallTest, OperationsFailWithTheirCodes) {
  // A TURN server that never answers: a bound socket nobody reads, so the
  // relay candidate neither comes nor fails within a case.
  const int silent = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ASSERT_EQ(getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  struct CloseSocket {
    int fd;
    ~CloseSocket() { close(fd); }
  } close_silent{silent};
  webrtc::PeerConnectionInterface::IceServer dead_turn;
  dead_turn.urls = {"turn:127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "?transport=udp"};
  dead_turn.username = "u";
  dead_turn.password = "p";
  struct Case {
    const char* name;
    std::function<void(PairOptions&)> configure;
    // Runs the operation on the SDK thread and returns its outcome.
    std::function<std::shared_ptr<Outcome>(ChannelPair&)> run;
    int32_t code;
    const char* message;
    // Checked on the SDK thread after the outcome.
    std::function<void(ChannelPair&)> after;
  };
  auto make_call = [](ChannelPair& pair, std::shared_ptr<zuv::base::LocalStream> stream) {
    auto outcome = std::make_shared<Outcome>();
    OnSdk([&] {
      pair.caller->MakeCall("call-1", Party{"bob"}, "", std::move(stream), "", outcome->Success(), outcome->Failure());
    });
    return outcome;
  };
  auto no_media = std::make_shared<FakeLocalStream>(nullptr);
  const Case cases[] = {
      {"MakeCall without media stream", nullptr,
       [&](ChannelPair& pair) { return make_call(pair, no_media); }, 1, "Nullptr is not allowed.", nullptr},
      {"MakeCall without tracks", nullptr,
       [&](ChannelPair& pair) {
         return make_call(pair, std::make_shared<FakeLocalStream>(caller_factory_->CreateLocalMediaStream("empty")));
       },
       3, "No media track",
       [](ChannelPair& pair) { EXPECT_EQ(pair.caller->session_state(), Channel::kSessionReady); }},
      {"PrepareAnswer without media stream", nullptr,
       [&](ChannelPair& pair) {
         auto outcome = std::make_shared<Outcome>();
         OnSdk([&] { pair.callee->PrepareAnswer("call-1", no_media, nullptr, outcome->Success(), outcome->Failure()); });
         return outcome;
       },
       1, "Nullptr is not allowed.", nullptr},
      {"AcceptCall without media stream", nullptr,
       [&](ChannelPair& pair) {
         auto outcome = std::make_shared<Outcome>();
         OnSdk([&] { pair.callee->AcceptCall("call-1", no_media, nullptr, outcome->Success(), outcome->Failure()); });
         return outcome;
       },
       1, "Nullptr is not allowed.", nullptr},
      {"ConfirmCall before the offer went out", nullptr,
       [&](ChannelPair& pair) {
         auto outcome = std::make_shared<Outcome>();
         OnSdk([&] { pair.caller->ConfirmCall("call-1", nullptr, outcome->Success(), outcome->Failure()); });
         return outcome;
       },
       6, "pcc wrong state, cannot make call", nullptr},
      {"MakeCall once the offer went out", [](PairOptions& o) { o.callee_mode = CalleeMode::kNone; },
       [&](ChannelPair& pair) {
         pair.MakeCall();
         EXPECT_TRUE(pair.make_call->Wait());
         return make_call(pair, pair.caller_stream);
       },
       6, "pcc wrong state, cannot make call",
       [](ChannelPair& pair) { EXPECT_EQ(pair.caller->session_state(), Channel::kSessionOfferSent); }},
      {"AcceptCall with another stream than prepared",
       [](PairOptions& o) { o.callee_mode = CalleeMode::kNone; },
       [&](ChannelPair& pair) {
         pair.MakeCall();
         EXPECT_TRUE(pair.make_call->Wait());
         OnSdk([&] {
           pair.callee->PrepareAnswer("call-1", pair.callee_stream, pair.offer.get(), pair.prepare->Success(),
                                      pair.prepare->Failure());
         });
         EXPECT_TRUE(pair.prepare->Wait());
         auto outcome = std::make_shared<Outcome>();
         auto other = std::make_shared<FakeLocalStream>(pair.callee_stream->MediaStream());
         OnSdk([&] { pair.callee->AcceptCall("call-1", other, pair.offer.get(), outcome->Success(), outcome->Failure()); });
         return outcome;
       },
       3, "pcc use another localstream", nullptr},
      {"the dialog layer refuses the offer", nullptr,
       [&](ChannelPair& pair) {
         OnSdk([&] { pair.caller_dialogs->FailNext("MakeCall", 9, "dialog refused"); });
         pair.MakeCall();
         return pair.make_call;
       },
       9, "dialog refused",
       [](ChannelPair& pair) {
         EXPECT_EQ(pair.caller->session_state(), Channel::kSessionReady);
         EXPECT_EQ(Milestones(*pair.statistics, "call-1", "invite"), std::vector<std::string>{"send_offer_fail"});
       }},
      {"the dialog layer refuses the answer", nullptr,
       [&](ChannelPair& pair) {
         OnSdk([&] { pair.callee_dialogs->FailNext("AcceptCall", 10, "answer refused"); });
         pair.MakeCall();
         return pair.accept;
       },
       10, "answer refused",
       [](ChannelPair& pair) { EXPECT_EQ(pair.callee->session_state(), Channel::kSessionOfferReceived); }},
      {"an offer the engine does not take",
       [](PairOptions& o) { o.callee_mode = CalleeMode::kNone; },
       [&](ChannelPair& pair) {
         pair.MakeCall();
         EXPECT_TRUE(pair.make_call->Wait());
         // Without its fingerprint the offer parses but cannot be applied.
         std::string text = pair.offer_text;
         text = std::regex_replace(text, std::regex("a=fingerprint:[^\r\n]*\r\n"), "");
         auto offer = channel_test::ParseSdp(webrtc::SdpType::kOffer, text);
         EXPECT_TRUE(offer);
         auto outcome = std::make_shared<Outcome>();
         OnSdk([&] {
           pair.callee->AcceptCall("call-1", pair.callee_stream, offer.get(), outcome->Success(), outcome->Failure());
         });
         EXPECT_TRUE(outcome->Wait());
         return outcome;
       },
       0, "Failed to set remote sdp", nullptr},
      {"no relay candidate before the make-call time-out",
       [&](PairOptions& o) {
         o.caller_configuration.servers = {dead_turn};
         o.setup_caller = [](Channel& c) { c.OverrideTimeoutsMs(300, 0, 0); };
       },
       [&](ChannelPair& pair) {
         pair.MakeCall();
         return pair.make_call;
       },
       4, "makecall timeout",
       [](ChannelPair& pair) {
         EXPECT_TRUE(pair.caller->has_turn_server());
         EXPECT_TRUE(pair.caller->waits_for_relay_candidate());
         EXPECT_TRUE(pair.caller_dialogs->requests("MakeCall").empty());
       }},
      {"no relay candidate before the accept time-out",
       [&](PairOptions& o) {
         o.callee_mode = CalleeMode::kNone;
         o.callee_configuration.servers = {dead_turn};
         o.setup_callee = [](Channel& c) { c.OverrideTimeoutsMs(0, 300, 0); };
       },
       [&](ChannelPair& pair) {
         pair.MakeCall();
         EXPECT_TRUE(pair.make_call->Wait());
         // Without the caller's candidates nothing connects that would let
         // the answer go without a relay candidate.
         const std::string text = std::regex_replace(pair.offer_text, std::regex("a=candidate:[^\r\n]*\r\n"), "");
         OnSdk([&] {
           pair.offer = channel_test::ParseSdp(webrtc::SdpType::kOffer, text);
           pair.callee->PrepareAnswer("call-1", pair.callee_stream, pair.offer.get(), pair.prepare->Success(),
                                      pair.prepare->Failure());
         });
         return pair.prepare;
       },
       4, "accept timeout",
       [](ChannelPair& pair) { EXPECT_TRUE(pair.callee_dialogs->requests("AcceptCall").empty()); }},
      {"no acknowledgement before the confirm time-out",
       [&](PairOptions& o) { o.setup_caller = [](Channel& c) { c.OverrideTimeoutsMs(0, 0, 300); }; },
       [&](ChannelPair& pair) {
         OnSdk([&] { pair.caller_dialogs->hold_ack = true; });
         pair.MakeCall();
         return pair.confirm;
       },
       4, "ConfirmCall timeout",
       [](ChannelPair& pair) { EXPECT_EQ(pair.caller->session_state(), Channel::kSessionAnswerReceived); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PairOptions options;
    if (c.configure) c.configure(options);
    ChannelPair pair(caller_factory_, callee_factory_, options);
    ASSERT_TRUE(pair.Create());
    auto outcome = c.run(pair);
    ASSERT_TRUE(outcome->Wait(5000));
    EXPECT_FALSE(outcome->succeeded());
    EXPECT_EQ(outcome->code(), std::optional<int32_t>(c.code));
    EXPECT_EQ(outcome->message(), c.message);
    if (c.after) OnSdk([&] { c.after(pair); });
    // One outcome only, also once everything it armed has run out.
    EXPECT_EQ(outcome->count(), 1);
  }
}

// "enhanceUfrag": the fragment becomes call id + "#" + fragment when the
// engine takes that, else the plain one stays (one warning); either way the
// call connects.
TEST_F(P2pChannelCallTest, EnhancedUfragOnlyWhenValidAndTheCallConnects) {
  struct Case {
    const char* call_id;
    bool enhanced;
  } cases[] = {{"room42", true}, {"room.42", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call_id);
    vela::testing::LineRecorder lines;
    PairOptions options;
    options.call_id = c.call_id;
    options.caller_config_json = R"({"p2pRecordConfig":{"enable":true,"enhanceUfrag":true}})";
    options.callee_config_json = options.caller_config_json;
    ChannelPair pair(caller_factory_, callee_factory_, options);
    ASSERT_TRUE(pair.Create());
    ASSERT_TRUE(pair.Connect()) << pair.accept->message() << pair.confirm->message();
    const std::string offer_ufrag = SdpAttribute(pair.offer_text, "ice-ufrag");
    const std::string answer_ufrag = SdpAttribute(pair.answer_text, "ice-ufrag");
    for (const std::string& ufrag : {offer_ufrag, answer_ufrag}) {
      if (c.enhanced) {
        EXPECT_EQ(ufrag.rfind(std::string(c.call_id) + "#", 0), 0u) << ufrag;
        EXPECT_GT(ufrag.size(), std::string(c.call_id).size() + 1) << ufrag;
      } else {
        EXPECT_EQ(ufrag.find('#'), std::string::npos) << ufrag;
      }
    }
    OnSdk([&] { EXPECT_EQ(pair.caller->local_ice_ufrag(), offer_ufrag); });
    EXPECT_EQ(lines.Count("Update ice ufrag skipped"), c.enhanced ? 0u : 2u);
  }
}

}  // namespace
}  // namespace zuv::p2p
