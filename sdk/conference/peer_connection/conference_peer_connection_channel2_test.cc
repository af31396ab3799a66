// The one-connection channel: its object and settings, the negotiation with
// a raw Plan B peer on 127.0.0.1 through a scripted signalling channel, the
// connection events of the real transport, and the teardown.
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::conference::onepc_test {
namespace {

using pc_test::BoolAt;
using pc_test::IntAt;
using pc_test::Keys;
using pc_test::Outcome;

// The events recorded on the statistics channel `id`, in time order (SDK thread).
std::vector<vela::media::StatsEvent> ChannelEvents(ConferenceStatistics* statistics, const std::string& id) {
  // A null statistics object or an id not yet known gives an empty list instead of a failure,
  // which lets the tests poll this inside WaitFor before the first event exists.
  auto channel = statistics ? statistics->FindChannel(id) : nullptr;
  if (!channel) return {};
  // Works on a copy, so the sort does not disturb the order the statistics channel keeps for
  // itself. The stable sort leaves events with the same create_time in the order the container had
  // them.
  std::vector<vela::media::StatsEvent> events = channel->events.heap();
  std::stable_sort(events.begin(), events.end(),
                   [](const auto& a, const auto& b) { return a.create_time < b.create_time; });
  return events;
}

std::vector<std::string> ConnectionEventNames(ConferenceStatistics* statistics, const std::string& id) {
  std::vector<std::string> names;
  for (const auto& event : ChannelEvents(statistics, id)) {
    // rfind with position 0 can only match at the start, so this is a prefix test. Other events of
    // the channel are dropped and the time order of the rest is kept.
    if (event.event.rfind("media_connection_", 0) == 0) names.push_back(event.event);
  }
  return names;
}

// ---- Object and settings -----------------------------------------------------------------

TEST_F(OnePcChannelTest, ConstructionKeepsPreferenceThreeAndLogsItOnlyWithBalancedScale) {
  for (const bool balanced : {false, true}) {
    SCOPED_TRACE(balanced);
    auto config = std::make_shared<vela::media::MvxConfig>();
    if (balanced) config->UpdateGrayConfig("balanced_scale", true);
    // The recorder has to exist before MakeChannel, because the line it looks for is written while
    // the channel is being constructed.
    vela::testing::LineRecorder log;
    auto channel = MakeChannel(config);
    ASSERT_TRUE(channel);
    EXPECT_EQ(OnSdk([&] { return channel->degradation_preference(); }), 3);
    const auto lines = log.Matching("ConferencePeerConnectionChannel2, degration:");
    // The preference is 3 in both rounds, so the log line is the only difference: one with the
    // switch on, none with it off. The assertion also guards the lines[0] access below.
    ASSERT_EQ(lines.size(), balanced ? 1u : 0u);
    if (balanced) {
      EXPECT_NE(lines[0].find("degration:3"), std::string::npos) << lines[0];
    }
  }
}

TEST_F(OnePcChannelTest, IdentityObserversAndSwitches) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  // Both channels share one config object. The simulcast rows at the end edit that same object
  // after the channels were built.
  auto a = MakeChannel(config);
  auto b = MakeChannel(config);
  ASSERT_TRUE(a && b);
  // Fresh unique ids per channel.
  EXPECT_FALSE(a->GetConnectionId().empty());
  EXPECT_NE(a->GetConnectionId(), b->GetConnectionId());
  auto observer = std::make_shared<pc_test::CountingObserver>();
  OnSdk([&] {
    a->AddObserver(observer);
    // The same observer is added twice on purpose: a duplicate must not be counted again, so the
    // count below stays at 1.
    a->AddObserver(observer);
  });
  EXPECT_EQ(OnSdk([&] { return a->observer_count(); }), 1u);

  // The subscription pool needs base and mask (and "fixSrtp", on by default).
  EXPECT_FALSE(OnSdk([&] { return a->UseSubSsrcGroups(); }));
  // A base with a mask of 0 must leave the pool off. The next step changes only the mask, to 255,
  // and the answer flips to true.
  OnSdk([&] { a->SetSubSsrcPool(0x80010000u, 0); });
  EXPECT_FALSE(OnSdk([&] { return a->UseSubSsrcGroups(); }));
  OnSdk([&] { a->SetSubSsrcPool(0x80010000u, 255); });
  EXPECT_TRUE(OnSdk([&] { return a->UseSubSsrcGroups(); }));

  // Simulcast: the client's switch and a lowest version of at most 10.
  struct Row {
    bool client;
    int32_t lowest;
    bool expected;
  };
  for (const Row& row : {Row{true, 10, true}, Row{true, 11, false}, Row{true, 2147483647, false},
                         Row{false, 10, false}}) {
    SCOPED_TRACE(row.lowest);
    // The limit changes while the channel already exists, so a value cached at construction would
    // fail here. With the client switch on, 10 enables simulcast and 11 does not; with the switch
    // off, even 10 does not.
    config->WithLock([&](vela::media::MvxConfig& c) { c.simulcast_config_.lowest_valid_version = row.lowest; });
    OnSdk([&] { a->SetSimulcastEnabled(row.client); });
    EXPECT_EQ(OnSdk([&] { return a->IsSimulcastEnabled(); }), row.expected);
  }
}

TEST_F(OnePcChannelTest, CheckNotNullAnswersThreeThousandOneOnce) {
  auto channel = MakeChannel();
  Outcome outcome;
  FailureCallback failure = outcome.failure();
  int x = 0;
  // Both calls share one Outcome. The non-null pointer must report nothing, so the single entry
  // read below belongs to the nullptr call.
  EXPECT_TRUE(OnSdk([&] { return channel->CheckNotNull(&x, failure); }));
  EXPECT_FALSE(OnSdk([&] { return channel->CheckNotNull(nullptr, failure); }));
  auto entry = outcome.Only(50);
  EXPECT_EQ(entry.code, 3001);
  EXPECT_EQ(entry.message, "Nullptr is not allowed.");
}

TEST_F(OnePcChannelTest, TasksOfAReleasedChannelDoNothing) {
  auto channel = MakeChannel();
  // Holds no ownership, so it can show that the channel was really destroyed and not merely let go
  // by this test.
  std::weak_ptr<Channel> weak = channel;
  vela::testing::LineRecorder log;
  // Posted while the channel lives, run after it is gone.
  OnSdk([&] {
    // Both calls and the release run inside one SDK thread task. Whatever the calls post to that
    // thread can only start after this task ends, when the channel is already gone.
    channel->OnReadyMessage();
    channel->OnSignalingMessage(nullptr);
    // The fixture's list holds a reference as well. Without clearing it, the reset below would not
    // destroy the channel and the test would exercise a living one.
    channels_.clear();
    channel.reset();
  });
  EXPECT_TRUE(WaitFor([&] { return log.Count("ConferencePeerConnectionChannel2::OnReadyMessage") == 1; }));
  EXPECT_TRUE(weak.expired());
  // The null message was passed because handling it would write this line. Its absence shows that
  // the handler's body did not run for the destroyed channel.
  EXPECT_EQ(log.Count("Ignore empty signaling message"), 0u);
}

// Calls the client makes through its uplink member that wait on the
// signalling thread: the SDK thread serves synchronous calls meanwhile, and
// one may drop the client's hold (a leave resetting the uplink). The channel
// stays alive until the call returns; it went inside the call, which then
// read its freed members.
TEST_F(OnePcChannelTest, AChannelReleasedWhileItsCallWaitsOnTheSignallingThreadOutlivesTheCall) {
  using Stream = std::shared_ptr<pc_test::TestLocalStream>;
  struct Row {
    const char* name;
    // The call receives a plain reference, not a shared_ptr, so the row itself adds no hold that
    // would keep the channel alive and hide an early destruction.
    std::function<void(Channel&, const Stream&, const std::string& audio_track)> call;
  };
  const std::vector<Row> rows = {
      {"RemoveLocalTracks",
       [](Channel& c, const Stream& stream, const std::string& audio_track) {
         c.RemoveLocalTracks(
             std::vector<std::pair<std::shared_ptr<zuv::base::LocalStream>, std::string>>{{stream, audio_track}});
       }},
      {"SetDegradationPreference",
       [](Channel& c, const Stream& stream, const std::string&) { c.SetDegradationPreference(1, stream->Id()); }},
  };
  for (const Row& row : rows) {
    auto channel = MakeChannel();
    ASSERT_TRUE(channel) << row.name;
    Negotiate(channel);
    auto stream = MakeLocalStream("waiting");
    // Read here: inside the call the signalling thread is kept busy.
    const std::string audio_track = stream->MediaStream()->GetAudioTracks().front()->id();
    EXPECT_TRUE(OutlivesAReleaseDuringItsCall(channel, [&](Channel& c) { row.call(c, stream, audio_track); }))
        << row.name << ": the channel went inside its own call";
  }
}

TEST_F(OnePcChannelTest, ControlsOfAnUnknownStreamFailOnceWithThreeThousandThree) {
  auto channel = MakeChannel();
  vela::testing::LineRecorder log;
  // Each call gets its own Outcome, so a missing failure of one cannot be covered by a doubled
  // failure of the other.
  Outcome pause, role;
  OnSdk([&] {
    // Nothing was published on this channel, so no session can match "s1". The success callbacks
    // are supplied as well, which lets the loop below verify that the single report is a failure.
    channel->PauseAudio("s1", pause.success(), pause.failure(), {});
    channel->SetAudioStreamRole("s1", 1, role.success(), role.failure());
  });
  for (Outcome* outcome : {&pause, &role}) {
    auto entry = outcome->Only(50);
    EXPECT_FALSE(entry.success);
    EXPECT_EQ(entry.code, 3003);
    EXPECT_EQ(entry.message, "Could not find session_id");
    EXPECT_TRUE(entry.on_sdk_thread);
  }
  EXPECT_EQ(log.Count("ConfPeerConnectionChannel2::PauseAudio, could not find session_id for stream: s1"), 1u);
}

// ---- Create request -------------------------------------------------------------------------

TEST_F(OnePcChannelTest, CreateRequestMembersFollowTheSwitches) {
  using vela::media::MvxConfig;
  struct Row {
    const char* name;
    bool downlink;
    std::function<void(MvxConfig&)> edit;
    bool ext_loss_rate;
    bool failover;
    std::vector<std::string> options;       // in key order
    // An empty optional means the member must be missing from the request, which is different from
    // false. The general resub row expects "failover" present and false, while the rows without a
    // restart expect no such member at all.
    std::optional<bool> pcc;                // "enablePccLossDetect"
    std::optional<bool> failover_member;    // "failover"
  };
  const std::vector<Row> rows = {
      {"uplink defaults", false, [](MvxConfig&) {}, false, false,
       {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}, std::nullopt, std::nullopt},
      {"downlink defaults", true, [](MvxConfig&) {}, false, false,
       {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}, std::nullopt, std::nullopt},
      {"ext loss rate", false, [](MvxConfig&) {}, true, false,
       {"supportBFrame", "supportCVO", "supportExtLossRate", "supportLossRateBasedRR"}, std::nullopt, std::nullopt},
      {"audio transport", false,
       [](MvxConfig& c) {
         // Each of the first three switches adds one option: supportAudioRed, supportCSRC and
         // supportRoundRTT. The two new-red switches together add a single one,
         // supportNewRedLogic; the row after this sets just one of them and gets nothing.
         c.audio_transport_config_.red = true;
         c.audio_transport_config_.csrc_enable = true;
         c.audio_transport_config_.round_trip_rtt_enable = true;
         c.audio_transport_config_.enable_new_red_turning_logic = true;
         c.audio_transport_config_.enable_new_red_nack_logic = true;
         // On by default, as the default rows show. Turning it off is what removes
         // supportLossRateBasedRR from this row's list.
         c.audio_transport_config_.enable_rr_lossrate_based_red = false;
       },
       false, false,
       {"supportAudioRed", "supportBFrame", "supportCSRC", "supportCVO", "supportNewRedLogic", "supportRoundRTT"},
       std::nullopt, std::nullopt},
      {"new red needs both", false, [](MvxConfig& c) { c.audio_transport_config_.enable_new_red_turning_logic = true; },
       false, false, {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}, std::nullopt, std::nullopt},
      {"general: no b-frames", false, [](MvxConfig& c) { c.kSdkConfig.arcrtc_general = true; }, false, false,
       {"supportCVO", "supportLossRateBasedRR"}, std::nullopt, std::nullopt},
      {"loss detection downlink", true, [](MvxConfig& c) { c.server_bwe_config_.pcc = true; }, false, false,
       {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}, true, std::nullopt},
      {"loss detection never uplink", false, [](MvxConfig& c) { c.server_bwe_config_.pcc = true; }, false, false,
       {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}, std::nullopt, std::nullopt},
      {"failover uplink", false, [](MvxConfig&) {}, false, true,
       {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}, std::nullopt, true},
      {"failover downlink", true, [](MvxConfig&) {}, false, true,
       {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}, std::nullopt, true},
      {"failover downlink general resub", true,
       [](MvxConfig& c) {
         // Needed together with resub to turn the member to false. The next row keeps the general
         // switch, leaves resub alone and gets true again.
         c.kSdkConfig.arcrtc_general = true;
         c.arc_rtc_failover_config_.resub = true;
       },
       false, true, {"supportCVO", "supportLossRateBasedRR"}, std::nullopt, false},
      {"failover downlink general", true, [](MvxConfig& c) { c.kSdkConfig.arcrtc_general = true; }, false, true,
       {"supportCVO", "supportLossRateBasedRR"}, std::nullopt, true},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    auto config = std::make_shared<MvxConfig>();
    // The edit is made before the channel is built, so the row also holds for settings that are
    // read during construction. The ext loss rate is different: it is a setter on the channel,
    // called below.
    config->WithLock([&](MvxConfig& c) { row.edit(c); });
    auto channel = MakeChannel(config);
    OnSdk([&] { channel->SetSupportExtLossRate(row.ext_loss_rate); });
    Outcome outcome;
    // The signalling channel is shared by all rows and keeps earlier requests. The count taken
    // before sending is the index of the request this row is about to cause.
    size_t index = signaling_->count("create-peer-connection");
    if (row.failover) {
      // The offer of a failover restart (the connection id kept).
      Negotiate(channel, row.downlink);
      // Counted again because Negotiate has sent a create request of its own. If the count is now
      // 9, the restart's request has index 9 and the wait is for a tenth; the old index would read
      // the first offer.
      index = signaling_->count("create-peer-connection");
      ASSERT_TRUE(OnSdk([&] { return channel->IceRestart(false, outcome.success(), outcome.failure()); }));
      ASSERT_TRUE(signaling_->WaitFor("create-peer-connection", index + 1));
    } else {
      StartNegotiation(channel, outcome, row.downlink, index);
    }
    auto request = signaling_->Get("create-peer-connection", index).message;
    const std::string offer = StringAt(request, "sdpOffer");
    // Holds for the restart rows too: the second create request must carry the same id as the
    // first, since the channel object is unchanged.
    EXPECT_EQ(StringAt(request, "connectionId"), channel->GetConnectionId());
    EXPECT_EQ(StringAt(request, "direction"), row.downlink ? "out" : "in");
    EXPECT_NE(offer.find("v=0"), std::string::npos);
    // The whole key list is compared, so an unexpected extra option fails the row just as a
    // missing one does.
    EXPECT_EQ(Keys(At(request, "options")), row.options);
    for (const std::string& key : row.options) EXPECT_EQ(IntAt(request, "options/" + key), 1) << key;
    EXPECT_EQ(BoolAt(request, "enablePccLossDetect"), row.pcc);
    EXPECT_EQ(BoolAt(request, "failover"), row.failover_member);
  }
}

TEST_F(OnePcChannelTest, PlaceholderLabelsAndPlanBOffer) {
  using vela::media::MvxConfig;
  struct Row {
    bool big;
    bool simulcast;
    std::string pattern;  // of the stream label
  };
  // Lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits. regex_match below has to cover
  // the whole label, so trailing text would fail.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}";
  for (const Row& row : {Row{false, false, "MediaStream-" + uuid}, Row{false, true, "MediaStream-dummy-" + uuid},
                         Row{true, false, "MS-[1-9][0-9]*"}, Row{true, true, "MS-dummy-[1-9][0-9]*"}}) {
    SCOPED_TRACE(row.pattern);
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& c) {
      c.kSignalBigConferenceOptimizeConfig.optimize_msid_for_big_conference = row.big;
      // Ten is the highest limit at which the client's switch still takes effect. With it in
      // place, SetSimulcastEnabled alone decides whether the labels carry "dummy-".
      c.simulcast_config_.lowest_valid_version = 10;
    });
    auto channel = MakeChannel(config);
    OnSdk([&] { channel->SetSimulcastEnabled(row.simulcast); });
    Outcome outcome;
    // The placeholder stream is inspected only after the offer was sent, because the last check
    // compares its ids with the text of that very offer.
    const std::string offer = StartNegotiation(channel, outcome, false, signaling_->count("create-peer-connection"));
    auto media = OnSdk([&] { return channel->local_media_stream(); });
    ASSERT_TRUE(media);
    EXPECT_TRUE(std::regex_match(media->id(), std::regex(row.pattern))) << media->id();
    ASSERT_EQ(media->GetVideoTracks().size(), 1u);
    ASSERT_EQ(media->GetAudioTracks().size(), 1u);
    // The same mark goes into the track ids, after the type prefix: "VT-dummy-" with both switches
    // on, "VideoTrack-" with both off.
    const std::string prefix = row.simulcast ? "dummy-" : "";
    const std::string video_id = media->GetVideoTracks()[0]->id();
    const std::string audio_id = media->GetAudioTracks()[0]->id();
    EXPECT_EQ(video_id.rfind((row.big ? "VT-" : "VideoTrack-") + prefix, 0), 0u) << video_id;
    EXPECT_EQ(audio_id.rfind((row.big ? "AT-" : "AudioTrack-") + prefix, 0), 0u) << audio_id;
    // Plan B: one audio and one video m-section, the tracks by ssrc lines.
    EXPECT_NE(offer.find("a=ssrc:"), std::string::npos);
    // Stream id and track id must stand side by side in one msid value, which ties the video track
    // to its stream in the offer.
    EXPECT_NE(offer.find("msid:" + media->id() + " " + video_id), std::string::npos);
  }
}

// ---- Success and failure of the negotiation -------------------------------------------------

TEST_F(OnePcChannelTest, SuccessOnceAfterAnswerAndReadyInEitherOrder) {
  for (const bool ready_first : {false, true}) {
    SCOPED_TRACE(ready_first);
    auto channel = MakeChannel();
    Outcome outcome;
    const size_t index = signaling_->count("create-peer-connection");
    const std::string offer = StartNegotiation(channel, outcome, false, index);
    // Built from this round's offer, so the answer fits the ICE and DTLS parameters of the peer
    // connection that is waiting for it.
    const std::string answer = PlanBAnswer(offer);
    if (ready_first) {
      channel->OnReadyMessage();
      // That something does not happen cannot be waited for, so the test gives a premature success
      // 100 ms to show up before it checks that there is none.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(outcome.size(), 0u) << "success before the answer";
      EXPECT_TRUE(OnSdk([&] { return channel->ready_received(); }));
    }
    // Addressed by index, because the second round's request is not the first on the shared
    // signalling channel.
    signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), answer), index);
    if (!ready_first) {
      // The answer alone is not success.
      EXPECT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->local_stream_deactivated(); }); }));
      // local_stream_deactivated() turning true is the sign that the answer was applied. The pause
      // therefore covers exactly the state with the answer in and "ready" still outstanding.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(outcome.size(), 0u) << "success before ready";
      EXPECT_FALSE(OnSdk([&] { return channel->ready_received(); }));
      channel->OnReadyMessage();
    }
    auto entry = outcome.Only(200);
    EXPECT_TRUE(entry.success);
    EXPECT_TRUE(entry.on_sdk_thread);
    // A second "ready" changes nothing.
    channel->OnReadyMessage();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(outcome.size(), 1u);
    // The codecs of the answer were taken; the offer registered its session.
    EXPECT_FALSE(OnSdk([&] { return channel->remote_audio_codecs().empty(); }));
    // Read on the SDK thread like the channel's other state; an empty id would mean that the offer
    // left no session behind.
    EXPECT_FALSE(OnSdk([&] { return channel->offer_session_id(); }).empty());
  }
}

TEST_F(OnePcChannelTest, EachAcknowledgementFaultFailsOnceWithItsTextAndTheNextChannelComesUp) {
  struct Row {
    const char* name;
    // Gets the real connection id and a valid answer to the current offer, so a row can spoil one
    // part and keep the rest correct. The text then shows which check stopped it.
    std::function<sio::message::ptr(const std::string& id, const std::string& answer)> ack;
    std::string text;
  };
  auto object = [](std::function<void(sio::message::ptr&)> fill) {
    auto m = sio::object_message::create();
    fill(m);
    return m;
  };
  const std::vector<Row> rows = {
      {"string", [](auto&, auto&) { return sio::string_message::create("ok"); },
       "Received unknown message from server - OnCreatePeerConnectionAck: bad flag"},
      {"array", [](auto&, auto&) { return sio::array_message::create(); },
       "Received unknown message from server - OnCreatePeerConnectionAck: bad flag"},
      {"no connection id",
       [&](auto&, const std::string& answer) {
         // The answer itself is valid here; only the connectionId is left out. The numeric row
         // below does the reverse, with the right id and an unusable answer.
         return object([&](auto& m) { m->get_map()["sdpAnswer"] = sio::string_message::create(answer); });
       },
       "Received unknown message from server - OnCreatePeerConnectionAck: bad connectionId section"},
      {"wrong connection id",
       [](auto&, const std::string& answer) { return CreateAck("someone-else", answer); },
       "Received unknown message from server - OnCreatePeerConnectionAck: invalid connection id"},
      {"numeric answer",
       [&](const std::string& id, auto&) {
         return object([&](auto& m) {
           m->get_map()["connectionId"] = sio::string_message::create(id);
           // The member exists but is an integer, so a check for mere presence would let it
           // through. The type has to be checked before the value is used as a string.
           m->get_map()["sdpAnswer"] = sio::int_message::create(7);
         });
       },
       "Received unknown message from server - OnCreatePeerConnectionAck: bad sdpAnswer section"},
      {"unparsable answer", [](const std::string& id, auto&) { return CreateAck(id, "v=0 not an answer"); },
       "Failed to create session description."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto channel = MakeChannel();
    Outcome outcome;
    const size_t index = signaling_->count("create-peer-connection");
    const std::string offer = StartNegotiation(channel, outcome, false, index);
    signaling_->Answer("create-peer-connection", row.ack(channel->GetConnectionId(), PlanBAnswer(offer)), index);
    // "Ready" is sent as well, so the acknowledgement is the only thing wrong and the failure
    // cannot come from a missing "ready".
    channel->OnReadyMessage();
    auto entry = outcome.Only(200);
    EXPECT_FALSE(entry.success);
    // The six faults share one code, so only the message tells them apart. That holds for the
    // unparsable answer too, which has the right shape and fails later, when the description is
    // created.
    EXPECT_EQ(entry.code, 8001);
    EXPECT_EQ(entry.message, row.text);
    EXPECT_TRUE(entry.on_sdk_thread);
    Forget(channel);
    // The channel the client makes next negotiates.
    Negotiate(MakeChannel());
  }
}

TEST_F(OnePcChannelTest, SignalingFailureOfTheCreateRequestPassesThrough) {
  auto channel = MakeChannel();
  Outcome outcome;
  StartNegotiation(channel, outcome);
  // A refusal keeps its own code and text on the way to the caller. It is not turned into the 8001
  // that a malformed acknowledgement produces.
  signaling_->Refuse("create-peer-connection", 2001, "RoomBusy");
  auto entry = outcome.Only(100);
  EXPECT_EQ(entry.code, 2001);
  EXPECT_EQ(entry.message, "RoomBusy");
}

TEST_F(OnePcChannelTest, NoReadyFailsOnceWithFiveThousandSix) {
  auto channel = MakeChannel(nullptr, {300, 10000});
  Outcome outcome;
  const std::string offer = StartNegotiation(channel, outcome);
  vela::testing::LineRecorder log;
  // The answer is valid and delivered, so "ready" is the only half missing and the failure has to
  // come from the wait for it.
  signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), PlanBAnswer(offer)));
  auto entry = outcome.Only(500);
  EXPECT_FALSE(entry.success);
  EXPECT_EQ(entry.code, 5006);
  EXPECT_EQ(entry.message, "Not receive ready.");
  // The recorder was started after the offer, and the line includes the connection id, so lines of
  // another channel would not be counted.
  EXPECT_EQ(log.Count("no receive ready, connection_id=" + channel->GetConnectionId()), 1u);
  // A "ready" after the failure reports nothing.
  channel->OnReadyMessage();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(outcome.size(), 1u);
}

TEST_F(OnePcChannelTest, ALateAnswerOfAnOlderNegotiationChangesNothing) {
  auto channel = MakeChannel(nullptr, {300, 10000});
  Outcome first, second;
  // Indices 0 and 1 can be written out because these are the first two requests of this test. Both
  // negotiations run on the same channel and therefore share one connection id, so the id cannot
  // tell their acknowledgements apart.
  const std::string first_offer = StartNegotiation(channel, first, false, 0);
  const std::string second_offer = StartNegotiation(channel, second, false, 1);
  // The older request's acknowledgement, a valid answer, comes late.
  signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), PlanBAnswer(first_offer)), 0);
  // With "ready" in, the second negotiation lacks nothing but its answer. If the older answer were
  // accepted, success would be reported at once and the checks below would see it.
  channel->OnReadyMessage();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The replaced negotiation gets neither success nor failure, here and at the end of the test. A
  // caller that starts a second one must not wait for the first to report.
  EXPECT_EQ(first.size(), 0u);
  EXPECT_EQ(second.size(), 0u) << "the older answer completed the newer negotiation";
  // Shows that the older answer was not applied at all, beyond merely not being reported.
  EXPECT_FALSE(OnSdk([&] { return channel->local_stream_deactivated(); }));
  // The current one still completes with its own answer.
  signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), PlanBAnswer(second_offer)), 1);
  auto entry = second.Only(500);
  EXPECT_TRUE(entry.success) << entry.message;
  EXPECT_EQ(first.size(), 0u);
}

// ---- Connection events of the real transport -------------------------------------------------

TEST_F(OnePcChannelTest, ConnectionEventsAndFlagsComeFromTheRealTransport) {
  auto channel = MakeChannel();
  // Started before the negotiation, because the DTLS line and the session descriptions checked at
  // the end are logged while the connection is being set up.
  vela::testing::LineRecorder log;
  Negotiate(channel);
  const std::string id = channel->GetConnectionId();
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->IsIceConnected(); }); }, 15000));
  // Connected, then Completed on the controlling side: success, then reconnected.
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return ConnectionEventNames(statistics_.get(), id).size() >= 2; }); },
                      15000));
  auto names = OnSdk([&] { return ConnectionEventNames(statistics_.get(), id); });
  // Stops the test here if there are fewer than two names, since the next lines index the vector
  // directly.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "media_connection_success");
  EXPECT_EQ(names[1], "media_connection_reconnected");
  // Only the first connection counts as a success; a later connected state has to appear as
  // "media_connection_reconnected".
  EXPECT_EQ(std::count(names.begin(), names.end(), "media_connection_success"), 1);
  // DTLS moments from the transport (network thread), candidate kinds from
  // the loopback host candidates.
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->connection_event_flag(1); }); }, 10000));
  EXPECT_TRUE(OnSdk([&] { return channel->connection_event_flag(0); }));
  EXPECT_TRUE(OnSdk([&] { return channel->connection_event_flag(2); }));  // ipv4_local
  // Flags 0 to 2 were checked above. The peer is reached over IPv4 loopback without STUN or relay,
  // so the remaining kinds must stay false.
  for (size_t i = 3; i < kConnectionEventFlagNames.size(); ++i) {
    EXPECT_FALSE(OnSdk([&] { return channel->connection_event_flag(i); })) << kConnectionEventFlagNames[i];
  }
  EXPECT_GE(log.Count("ConferencePeerConnectionChannel2::OnIceConnectionDtlsHandShakeSuccess"), 1u);
  // The left side counts lines with an ICE password attribute, the right side those where it is
  // masked. A password logged in clear would raise only the left count.
  EXPECT_EQ(log.Count("a=ice-pwd:"), log.Count("a=ice-pwd:******"));
}

TEST_F(OnePcChannelTest, CandidateFlagTable) {
  struct Row {
    int family;
    const char* type;
    const char* protocol;
    const char* relay;
    // Position in kConnectionEventFlagNames, or -1 when the candidate sets no flag.
    int index;
  };
  // Family 10 mirrors family 2 four places higher: local 2 becomes 6, stun 3 becomes 7, relay over
  // udp 4 becomes 8 and relay over tcp 5 becomes 9. The last argument matters for relay
  // candidates, where "tls" and an empty value both give -1.
  for (const Row& row : {Row{2, "local", "udp", "", 2}, Row{2, "local", "tcp", "", -1}, Row{2, "stun", "udp", "", 3},
                         Row{2, "relay", "udp", "udp", 4}, Row{2, "relay", "udp", "tcp", 5},
                         Row{2, "relay", "udp", "tls", -1}, Row{2, "relay", "udp", "", -1},
                         Row{10, "local", "udp", "", 6}, Row{10, "stun", "udp", "", 7},
                         Row{10, "relay", "udp", "udp", 8}, Row{10, "relay", "udp", "tcp", 9},
                         Row{2, "prflx", "udp", "", -1}, Row{23, "local", "udp", "", -1}}) {
    SCOPED_TRACE(std::to_string(row.family) + row.type + row.protocol + row.relay);
    EXPECT_EQ(Channel::CandidateFlagIndex(row.family, row.type, row.protocol, row.relay), row.index);
  }
}

TEST_F(OnePcChannelTest, TheFailureEventCarriesSixteenAttributesAndClearsTheCandidateKinds) {
  auto channel = MakeChannel();
  Negotiate(channel);
  const std::string id = channel->GetConnectionId();
  // The real transport settles first (connected, then completed, DTLS done):
  // a failure reported while it still connects was followed by its own
  // Connected, and the event read "connected" false on a loaded machine.
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->IsIceConnected(); }); }, 15000));
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return ConnectionEventNames(statistics_.get(), id).size() >= 2; }); },
                      15000));
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->connection_event_flag(1); }); }, 10000));
  ASSERT_TRUE(WaitFor([&] { return OnSdk([&] { return channel->connection_event_flag(2); }); }, 10000));
  // Started only after the connection has settled, so the single "closed unexpectedly" line
  // counted below belongs to the failure reported next.
  vela::testing::LineRecorder log;
  // The engine's report of a failure, as it calls it.
  channel->OnIceConnectionChange(webrtc::PeerConnectionInterface::kIceConnectionFailed);
  // The call above may finish its work in a later task, so the test polls for the event instead of
  // reading it straight away. Requiring a count of 1 would also expose a doubled event.
  ASSERT_TRUE(WaitFor([&] {
    return OnSdk([&] {
      auto names = ConnectionEventNames(statistics_.get(), id);
      return std::count(names.begin(), names.end(), "media_connection_failed") == 1;
    });
  }));
  auto events = OnSdk([&] { return ChannelEvents(statistics_.get(), id); });
  auto failed = std::find_if(events.begin(), events.end(),
                             [](const auto& e) { return e.event == "media_connection_failed"; });
  ASSERT_NE(failed, events.end());
  const std::vector<std::string> names = {
      "connected",      "dtls_started",   "dtls_success",     "ipv4_local",       "ipv4_stun",
      "ipv4_relay_udp", "ipv4_relay_tcp", "ipv6_local",       "ipv6_stun",        "ipv6_relay_udp",
      "ipv6_relay_tcp", "enable_relay_udp", "enable_relay_tcp", "enable_relay_tls", "enable_proxy",
      "enable_ipv6"};
  // The size is compared first, so an added attribute fails the test even though the loop below
  // looks only for the listed names.
  ASSERT_EQ(failed->attributes.size(), names.size());
  size_t at = 0;
  for (const std::string& name : names) {
    // The closing quote is part of the search, so a name cannot match as the beginning of a longer
    // one. Order is checked in the event's text: each key must be found no earlier than the one
    // before it.
    const size_t found = failed->text.find("\"attr_" + name + "\"");
    ASSERT_NE(found, std::string::npos) << name;
    EXPECT_GE(found, at) << name << " out of order";
    at = found;
  }
  // The event shows the state before the failure was applied: connected and ipv4_local are "true"
  // here, while the channel itself reads false for both a few lines below. Clearing the flags
  // before building the event would break this.
  EXPECT_EQ(failed->attributes["attr_connected"].asString(), "true");
  EXPECT_EQ(failed->attributes["attr_ipv4_local"].asString(), "true");
  // Relay filter 7 of the connection trial settings.
  EXPECT_EQ(failed->attributes["attr_enable_relay_tls"].asString(), "true");
  EXPECT_EQ(log.Count("Stream connection closed unexpectedly. connection=" + id), 1u);
  EXPECT_FALSE(OnSdk([&] { return channel->IsIceConnected(); }));
  EXPECT_FALSE(OnSdk([&] { return channel->connection_event_flag(2); }));
  // The DTLS flag survives the failure, unlike the candidate kind checked above it.
  EXPECT_TRUE(OnSdk([&] { return channel->connection_event_flag(1); }));
}

// ---- Signalling channels without the one-connection requests ---------------------------------

TEST_F(OnePcChannelTest, ASignalingChannelWithoutTheRequestsRefusesEachOncePosted) {
  auto quiet = std::make_shared<zuv::conference::test::QuietSignalingChannel>();
  struct Row {
    const char* event;
    // Takes the interface, not the concrete class, so the calls go through the same type a channel
    // uses. The rows pass a null message, so the refusal must not depend on the message's content.
    std::function<void(ConferenceSignalingChannelInterface&, AnswerCallback, FailureCallback)> send;
  };
  const std::vector<Row> rows = {
      {"create-peer-connection", [](auto& s, auto ok, auto fail) { s.SendCreatePCMessage(nullptr, ok, fail); }},
      {"close-peer-connection", [](auto& s, auto ok, auto fail) { s.SendClosePCMessage(nullptr, ok, fail); }},
      {"batch-publish", [](auto& s, auto ok, auto fail) { s.SendBatchPublishMessage(nullptr, ok, fail); }},
      {"batch-unpublish", [](auto& s, auto ok, auto fail) { s.SendBatchUnpublishMessage(nullptr, ok, fail); }},
      {"batch-subscribe", [](auto& s, auto ok, auto fail) { s.SendBatchSubscribeMessage(nullptr, ok, fail); }},
      {"batch-unsubscribe", [](auto& s, auto ok, auto fail) { s.SendBatchUnsubscribeMessage(nullptr, ok, fail); }},
      {"collate", [](auto& s, auto ok, auto fail) { s.SendCollateMessage(nullptr, ok, fail); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.event);
    Outcome outcome;
    // Shared and atomic: the callback holds its own reference, so a late call could not touch a
    // counter that went out of scope, whichever thread it came on.
    auto answered = std::make_shared<std::atomic<int>>(0);
    OnSdk([&] {
      row.send(*quiet, [answered](sio::message::ptr) { ++*answered; }, outcome.failure());
      // Never inside the call.
      EXPECT_EQ(outcome.size(), 0u);
    });
    // The outcome was still empty inside the task above, and the entry must arrive on the SDK
    // thread. Together these show that the failure is posted there, so a caller is not re-entered
    // from its own send.
    auto entry = outcome.Only(50);
    EXPECT_EQ(entry.code, 3004);
    EXPECT_EQ(entry.message, std::string(row.event) + " is not carried by this signalling channel");
    EXPECT_TRUE(entry.on_sdk_thread);
    EXPECT_EQ(answered->load(), 0);
  }
}

TEST_F(OnePcChannelTest, OverSuchAChannelTheNegotiationFailsInsteadOfWaiting) {
  auto quiet = std::make_shared<zuv::conference::test::QuietSignalingChannel>();
  auto channel = OnSdk([&] {
    // Created directly because the channel needs the quiet signalling object in place of the
    // fixture's scripted one. The remaining arguments are the fixture's own statistics and factory
    // and a default config.
    return Channel::Create(Configuration(), statistics_, quiet, factory_,
                           std::make_shared<zuv::base::MvxConfigHolder>(std::make_shared<vela::media::MvxConfig>()));
  });
  ASSERT_TRUE(channel);
  Outcome outcome;
  OnSdk([&] { channel->InitPeerConnection(false, outcome.success(), outcome.failure()); });
  auto entry = outcome.Only(100);
  // The refusal of the create request reaches the caller with its code unchanged. No
  // acknowledgement or "ready" is ever sent here, so without it the negotiation would have nothing
  // to end it early.
  EXPECT_EQ(entry.code, 3004);
  // Drops this test's reference on the SDK thread, where the channel was created. Left to the end
  // of the scope, the release would happen on the test's thread.
  OnSdk([&] { channel.reset(); });
}

}  // namespace
}  // namespace zuv::conference::onepc_test
