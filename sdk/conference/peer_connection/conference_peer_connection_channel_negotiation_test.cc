// The offer/answer exchange against the recording signalling channel and a
// plain peer connection as the server's answering side: the "soac" message
// and its options, the server's notifications, the watchdogs, the restart,
// and each request ending exactly once.
#include <gtest/gtest.h>

#include "media_engine/api/simulcast_config_helper.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/logging.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"

namespace zuv::conference::pc_test {
namespace {

// Every line the engine's log channel carries from info level on.
class LineCollector : public rtc::LogSink {
 public:
  // The logger keeps a bare pointer to the sink, so the registration has to last exactly as long
  // as the object; the destructor takes it back before the members go.
  LineCollector() { rtc::LogMessage::AddLogToStream(this, rtc::LS_VERBOSE); }
  ~LineCollector() override { rtc::LogMessage::RemoveLogToStream(this); }
  void OnLogMessage(const std::string& message) override {
    // Lines come from whichever thread logs, while the test reads from its own.
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(message);
  }
  // Returns a copy, so the test can walk the lines while more are still being logged.
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Fixture for one negotiation at a time: Offered brings a publication to the point where the
// server owes an answer, and each test decides what the server does next.
class NegotiationTest : public ConferenceChannelTest {
 protected:
  // A publication accepted and offered (no answer yet).
  std::shared_ptr<ConferencePeerConnectionChannel> Offered(Outcome& outcome,
                                                           std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                                                           ConferencePeerConnectionChannel::Timing timing = {
                                                               38000, 38000}) {
    // The default 38-second timing keeps both watchdogs out of tests that aren't about them.
    auto channel = MakeChannel(Configuration(), std::move(config), timing);
    OnSdk([&] { channel->Publish(MakeLocalStream("s1"), outcome.session_success(), outcome.failure()); });
    EXPECT_TRUE(signaling_->WaitFor("publish"));
    signaling_->Accept("publish", "pub-1");
    // Acceptance gives the channel its session id; the offer follows by itself, so its arrival
    // shows that the local description has been set.
    EXPECT_TRUE(signaling_->WaitFor("soac"));
    return channel;
  }
};

// Returns the bare value, or an empty string when the attribute is missing. For
// "a=ice-ufrag:abcd\r\n" the key takes 12 characters and the line ends at 16, which leaves 4:
// "abcd".
std::string IceUfrag(const std::string& sdp) {
  const std::string key = "a=ice-ufrag:";
  const size_t at = sdp.find(key);
  if (at == std::string::npos) return {};
  return sdp.substr(at + key.size(), sdp.find_first_of("\r\n", at) - at - key.size());
}

TEST_F(NegotiationTest, OfferMessageCarriesSessionAndDescription) {
  Outcome outcome;
  auto channel = Offered(outcome);
  auto soac = signaling_->Get("soac");
  EXPECT_EQ(StringAt(soac.message, "id"), "pub-1");
  EXPECT_EQ(StringAt(soac.message, "signaling/type"), "offer");
  const std::string sdp = StringAt(soac.message, "signaling/sdp");
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(sdp.rfind("v=0", 0), 0u);
  EXPECT_NE(IceUfrag(sdp), "");
  // The offer passed the codec edits of the base on its way (it parses).
  EXPECT_TRUE(webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp));
  // An offer on its way is no result; the request stays open until the server reports or a
  // watchdog fires.
  EXPECT_EQ(outcome.size(), 0u);
}

// Each row changes the configuration and lists the complete set of keys, so a flag that appears
// without cause fails as surely as a missing one.
TEST_F(NegotiationTest, OfferOptionsFollowTheConfiguration) {
  struct Row {
    const char* name;
    std::function<void(vela::media::MvxConfig&)> set;
    bool ext_loss_rate;
    std::vector<std::string> expected;  // sorted keys
  };
  const std::vector<Row> rows = {
      {"defaults", [](auto&) {}, false, {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}},
      {"arcrtc_general", [](auto& c) { c.kSdkConfig.arcrtc_general = true; }, false,
       {"supportCVO", "supportLossRateBasedRR"}},
      {"red, csrc, round trip",
       [](auto& c) {
         // The transport settings are shared with the channel's threads, so they are changed under
         // the configuration's lock.
         c.WithLock([](auto& m) {
           m.audio_transport_config_.red = true;
           m.audio_transport_config_.csrc_enable = true;
           m.audio_transport_config_.round_trip_rtt_enable = true;
           // On by default; turned off here to show that supportLossRateBasedRR goes away with it.
           m.audio_transport_config_.enable_rr_lossrate_based_red = false;
         });
       },
       false, {"supportAudioRed", "supportBFrame", "supportCSRC", "supportCVO", "supportRoundRTT"}},
      {"csrc switch", [](auto& c) { c.UpdateGrayConfig("audio_csrc_enable", true); }, false,
       {"supportBFrame", "supportCSRC", "supportCVO", "supportLossRateBasedRR"}},
      {"new red logic",
       [](auto& c) {
         c.WithLock([](auto& m) {
           m.audio_transport_config_.enable_new_red_turning_logic = true;
           m.audio_transport_config_.enable_new_red_nack_logic = true;
         });
       },
       false, {"supportBFrame", "supportCVO", "supportLossRateBasedRR", "supportNewRedLogic"}},
      {"new red logic under send-side bwe",
       [](auto& c) {
         c.WithLock([](auto& m) {
           m.audio_transport_config_.enable_new_red_turning_logic = true;
           m.audio_transport_config_.enable_new_red_nack_logic = true;
           // With the loss-rate switch off, the expected supportLossRateBasedRR can only come from
           // send_side_bwe, which at the same time holds back supportNewRedLogic.
           m.audio_transport_config_.enable_rr_lossrate_based_red = false;
           m.audio_transport_config_.send_side_bwe = true;
         });
       },
       false, {"supportBFrame", "supportCVO", "supportLossRateBasedRR"}},
      {"ext loss rate", [](auto&) {}, true, {"supportBFrame", "supportCVO", "supportExtLossRate", "supportLossRateBasedRR"}},
      {"rtcp delay", [](auto& c) { c.WithLock([](auto& m) { m.end_to_end_delay_config_.enable_rtcp_based_delay = true; }); },
       false, {"supportBFrame", "supportCVO", "supportLossRateBasedRR", "supportRTCPDelay"}},
  };
  // The rows share one recording channel, so row n has to pick its own requests: the first row
  // waits for 1 and reads number 0, the second waits for 2 and reads number 1.
  size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = std::make_shared<vela::media::MvxConfig>();
    // Done before the channel is made, so the offer is built from the finished configuration.
    row.set(*config);
    auto channel = MakeChannel(Configuration(), config);
    channel->SetSupportExtLossRate(row.ext_loss_rate);
    // No callbacks are given, as only the offer is looked at; the exchange has to reach it without
    // them.
    OnSdk([&] { channel->Publish(MakeLocalStream("s" + std::to_string(index)), nullptr, nullptr); });
    ASSERT_TRUE(signaling_->WaitFor("publish", index + 1));
    signaling_->Accept("publish", "pub-" + std::to_string(index), index);
    ASSERT_TRUE(signaling_->WaitFor("soac", index + 1));
    auto options = At(signaling_->Get("soac", index).message, "signaling/options");
    auto keys = Keys(options);
    // The expected lists are sorted, so the order in the message plays no part.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, row.expected);
    // Flags are sent as the integer 1, not as a boolean.
    for (const auto& key : keys) EXPECT_EQ(IntAt(options, key), 1) << key;
    ++index;
  }
}

// The simulcast layers of the published video track go with the offer when
// the configuration has layers for that track's kind and SSRCs.
TEST_F(NegotiationTest, SimulcastStreamsInfoDescribesThePublishedTrack) {
  // The three rows separate the two conditions: layers must be configured, and they must be
  // configured for the kind of the published track.
  struct Row {
    const char* name;
    int32_t video_kind;
    bool layers_for_camera;
    bool expected;
  } rows[] = {
      {"camera with camera layers", 1, true, true},
      {"screen-cast with camera layers only", kSourceKindScreenCast, true, false},
      {"camera without layers", 1, false, false},
  };
  size_t index = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = std::make_shared<vela::media::MvxConfig>();
    if (row.layers_for_camera) {
      config->WithLock([](vela::media::MvxConfig& c) {
        vela::media::SimulcastLayer layer;
        layer.width = 320;
        layer.height = 240;
        layer.max_framerate = 15;
        layer.max_bitrate_kpbs = 300;
        layer.min_bitrate_kpbs = 50;
        layer.num_temporal_layers = 1;
        // Only the camera list is filled, so the screen-cast row has layers in the configuration
        // but none of its own kind.
        c.simulcast_config_.camera_active_layers.push_back(layer);
      });
    }
    auto channel = MakeChannel(Configuration(), config);
    auto stream = MakeLocalStream("sim-" + std::to_string(index), true, true, row.video_kind);
    const std::string track_id = stream->MediaStream()->GetVideoTracks()[0]->id();
    // The layers go out with SSRCs, so the track is given a known one that can be recognised in
    // the message.
    config->GetSimulcastConfigHelper()->SetTrackSsrcs(false, track_id, {4242});
    OnSdk([&] { channel->Publish(stream, nullptr, nullptr); });
    ASSERT_TRUE(signaling_->WaitFor("publish", index + 1));
    signaling_->Accept("publish", "pub-" + std::to_string(index), index);
    ASSERT_TRUE(signaling_->WaitFor("soac", index + 1));
    auto info = At(signaling_->Get("soac", index++).message, "signaling/options/simulcastStreamsInfo");
    if (!row.expected) {
      // The key is absent, not an empty list.
      EXPECT_FALSE(info);
      continue;
    }
    ASSERT_TRUE(info && info->get_flag() == sio::message::flag_array);
    ASSERT_EQ(info->get_vector().size(), 1u);
    // The values have to come through from the configured layer: width 320 and a maximum bitrate
    // of 300, joined with SSRC 4242 from the track.
    const auto layer = info->get_vector()[0];
    EXPECT_EQ(IntAt(layer, "ssrc"), 4242);
    EXPECT_EQ(IntAt(layer, "resolution/width"), 320);
    EXPECT_EQ(IntAt(layer, "maxBitrate"), 300);
  }
}

// Both watchdogs run at 150 ms. Without an answer the first reports 5005, and the second was never
// armed; with an answer but no ready message the first finds its offer answered and the second
// reports 5006.
TEST_F(NegotiationTest, WatchdogsEndTheRequestOnce) {
  struct Row {
    const char* name;
    bool answer;
    bool ready;
    int32_t code;
    const char* message;
  } rows[] = {
      {"no answer", false, false, 5005, "not receive answer"},
      {"no ready", true, false, 5006, "Not receive ready."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh recorder for each row, so the last offer and the first "soac" belong to this row's
    // channel.
    signaling_ = std::make_shared<RecordingSignalingChannel>();
    signaling_->auto_ack_sdp = false;
    Outcome outcome;
    auto channel = Offered(outcome, nullptr, {150, 150});
    // The answer is made before the offer's acknowledgement starts the watchdog.
    auto answer = row.answer ? AnswerMessage(Answer(signaling_->LastOfferSdp())) : nullptr;
    auto soac = signaling_->Get("soac");
    // Acknowledges the offer by hand, which is what starts the answer watchdog.
    OnSdk([&] { soac.on_success(); });
    if (answer) channel->OnSignalingMessage(answer);
    // Waits well past the 150 ms, so that a second report would be noticed.
    auto only = outcome.Only(400);
    EXPECT_EQ(only.code, row.code);
    EXPECT_EQ(only.message, row.message);
    // Applications rely on being called on the SDK thread, also when a timer ends the request.
    EXPECT_TRUE(only.on_sdk_thread);
  }
}

TEST_F(NegotiationTest, WatchdogsStayQuietWhenTheExchangeCompletes) {
  // The answer watchdog starts with the offer's acknowledgement: the answer
  // is made first, so that a loaded machine's slow answering side does not
  // eat the short watchdog's time.
  signaling_->auto_ack_sdp = false;
  Outcome outcome;
  // The same 150 ms as in the failing cases, so the silence here is due to the completed exchange
  // and not to a longer limit.
  auto channel = Offered(outcome, nullptr, {150, 150});
  auto answer = AnswerMessage(Answer(signaling_->LastOfferSdp()));
  auto soac = signaling_->Get("soac");
  OnSdk([&] { soac.on_success(); });
  channel->OnSignalingMessage(answer);
  // Sent before "success", as the server's ready message is what quiets the second watchdog.
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  // Half a second outlasts both watchdogs; had one misfired, there would be a second result.
  auto only = outcome.Only(500);
  EXPECT_TRUE(only.success);
  EXPECT_EQ(only.session_id, "pub-1");
}

// Answers that do not parse, are too large, or parse but cannot apply (the
// offer's own text: its "actpass" is no answer's): one 3001 each.
TEST_F(NegotiationTest, BrokenAnswersFailOnce) {
  struct Row {
    const char* name;
    // Gets the offer, because one of the answers is made out of it.
    std::function<std::string(const std::string& offer)> answer;
  };
  // The second text is 263173 bytes long, above the limit of 262144, and is refused unparsed. The
  // third is parsed as an answer and then rejected by the engine, so it ends on the other failure
  // path.
  const Row rows[] = {
      {"not sdp", [](const std::string&) { return std::string("this is no description"); }},
      {"over 256 KiB", [](const std::string&) { return "v=0\r\n" + std::string(257 * 1024, 'a'); }},
      {"the offer itself", [](const std::string& offer) { return offer; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    signaling_ = std::make_shared<RecordingSignalingChannel>();
    Outcome outcome;
    // Short enough for the watchdogs to expire while the test still listens.
    auto channel = Offered(outcome, nullptr, {200, 200});
    channel->OnSignalingMessage(AnswerMessage(row.answer(signaling_->LastOfferSdp())));
    // The watchdogs that follow find the request ended.
    auto only = outcome.Only(400);
    EXPECT_EQ(only.code, 3001);
    // The text is the same on both paths, so an application can't tell an unreadable answer from
    // an inapplicable one.
    EXPECT_EQ(only.message, "Fail to set remote description.");
  }
}

TEST_F(NegotiationTest, InvalidNotificationsAreIgnored) {
  Outcome outcome;
  auto channel = Offered(outcome, nullptr, {38000, 38000});
  // Builds an object message from key and value pairs, which keeps the malformed variants below to
  // one line each.
  auto object = [](std::vector<std::pair<std::string, sio::message::ptr>> members) {
    auto message = sio::object_message::create();
    for (auto& [key, value] : members) message->get_map()[key] = value;
    return message;
  };
  // Each entry stops at a different check: no message, a number, an array, no type, a type that
  // isn't text, no sdp, an sdp that isn't text, a type other than "answer", and an unknown status.
  const sio::message::ptr messages[] = {
      nullptr,
      sio::int_message::create(3),
      sio::array_message::create(),
      object({}),
      object({{"type", sio::int_message::create(1)}, {"sdp", sio::string_message::create("x")}}),
      object({{"type", sio::string_message::create("answer")}}),
      object({{"type", sio::string_message::create("answer")}, {"sdp", sio::int_message::create(5)}}),
      object({{"type", sio::string_message::create("offer")}, {"sdp", sio::string_message::create("v=0")}}),
      sio::string_message::create("unknown status"),
  };
  for (const auto& message : messages) channel->OnSignalingMessage(message);
  // The messages are handled in posted tasks, and nothing signals that one was ignored, so the
  // test gives them time.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(outcome.size(), 0u);
  // The exchange goes on.
  channel->OnSignalingMessage(AnswerMessage(Answer(signaling_->LastOfferSdp())));
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  // Shows that the ignored messages left the request open and its offer still answerable.
  EXPECT_TRUE(outcome.Only().success);
}

// The first "failure" takes the callback. The second finds no callback and no completed session,
// so it must not turn into a stream error either.
TEST_F(NegotiationTest, FailureBeforeConnectedEndsOnce) {
  Outcome outcome;
  auto channel = Offered(outcome);
  channel->OnSignalingMessage(sio::string_message::create("failure"));
  channel->OnSignalingMessage(sio::string_message::create("failure"));
  auto only = outcome.Only(200);
  EXPECT_EQ(only.code, 3001);
  EXPECT_EQ(only.message, "MCU internal error during connection establishment.");
}

// After the publication completed, a server "failure" while the connection
// is not up ends the session: the observers hear of it once, the
// publication is withdrawn once, the completed request reports nothing.
TEST_F(NegotiationTest, FailureAfterCompletionWhileNotConnectedIsAStreamError) {
  auto channel = MakeChannel();
  auto stream = MakeLocalStream("s1");
  Outcome outcome;
  OnSdk([&] { channel->Publish(stream, outcome.session_success(), outcome.failure()); });
  ASSERT_TRUE(signaling_->WaitFor("publish"));
  signaling_->Accept("publish", "pub-1");
  ASSERT_TRUE(signaling_->WaitFor("soac"));
  // Neither side learns a candidate of the other: no connection comes up.
  std::string offer = signaling_->LastOfferSdp();
  // Removes each candidate line whole, from "a=candidate:" through its line feed, until none is
  // left.
  for (size_t at; (at = offer.find("a=candidate:")) != std::string::npos;) {
    offer.erase(at, offer.find('\n', at) + 1 - at);
  }
  channel->OnSignalingMessage(AnswerMessage(Answer(offer)));
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  ASSERT_TRUE(outcome.Only().success);
  // The precondition of the whole test: once connected, the channel ignores a "failure".
  ASSERT_FALSE(OnSdk([&] { return channel->IsConnected(); }));
  // Registered after completion, so what it counts comes from the failure alone.
  auto observer = std::make_shared<CountingObserver>();
  OnSdk([&] { channel->AddObserver(observer); });
  channel->OnSignalingMessage(sio::string_message::create("failure"));
  ASSERT_TRUE(WaitFor([&] { return !observer->errors().empty(); }, 3000));
  // Leaves room for a second report or a second withdrawal, which the counts below would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto errors = observer->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "MCU internal error during connection establishment.");
  EXPECT_EQ(errors[0].stream, stream);
  EXPECT_EQ(signaling_->count("unpublish"), 1u);
  // Still the success from before; a completed request can't fail afterwards.
  EXPECT_EQ(outcome.size(), 1u);
}

TEST_F(NegotiationTest, OfferSendFailurePassesTheCode) {
  // Without this the recorder acknowledges the offer by itself and leaves nothing to refuse.
  signaling_->auto_ack_sdp = false;
  Outcome outcome;
  auto channel = Offered(outcome);
  signaling_->Refuse("soac", 1102, "socket closed");
  auto only = outcome.Only();
  // The signalling channel's own code reaches the application unchanged; 3001 stands in only where
  // no exception comes with the refusal.
  EXPECT_EQ(only.code, 1102);
  EXPECT_EQ(only.message, "socket closed");
}

TEST_F(NegotiationTest, StepsAreRecordedInOrder) {
  auto channel = MakeChannel();
  auto stream = MakeLocalStream("steps-1");
  Outcome outcome;
  PublishAndAnswer(channel, stream, outcome);
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  ASSERT_TRUE(outcome.Only().success);
  // The order is that of the exchange: the offer's step is recorded when it is sent, the answer's
  // before it is parsed, and "ready" when "success" ends the request and not when the ready
  // message arrives.
  EXPECT_EQ(StatsSteps("steps-1"), (std::vector<std::string>{"send_offer", "recv_answer", "ready"}));
}

TEST_F(NegotiationTest, ReofferSendsANewUfragAndAnswerIsApplied) {
  // 300 ms for both watchdogs, so that they would fire within the test's wait if the restart
  // confused them.
  auto channel = MakeChannel(Configuration(), nullptr, {300, 300});
  Outcome outcome;
  const std::string first = PublishAndAnswer(channel, MakeLocalStream("s1"), outcome);
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  ASSERT_TRUE(outcome.Only().success);
  OnSdk([&] { channel->Reoffer(); });
  ASSERT_TRUE(signaling_->WaitFor("soac", 2));
  const std::string second = signaling_->LastOfferSdp();
  // Checked first, since a missing ufrag would also differ from the old one.
  EXPECT_NE(IceUfrag(second), "");
  EXPECT_NE(IceUfrag(second), IceUfrag(first));
  // The restart's answer applies and nothing more is reported.
  auto observer = std::make_shared<CountingObserver>();
  OnSdk([&] { channel->AddObserver(observer); });
  channel->OnSignalingMessage(AnswerMessage(Answer(second)));
  // Twice the watchdogs' time. The answer raised the answered number to that of the restart offer,
  // and the ready message from the publish still counts, so neither has anything to report.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(outcome.size(), 1u);
  EXPECT_TRUE(observer->errors().empty());
  // The next offer (no restart) keeps the new ufrag.
  OnSdk([&] { channel->Reoffer(); });
  ASSERT_TRUE(signaling_->WaitFor("soac", 3));
  EXPECT_NE(IceUfrag(signaling_->LastOfferSdp()), IceUfrag(second));
}

// The completed request has no callback left to fail, so losing a restart has to reach the
// application through the observers.
TEST_F(NegotiationTest, UnansweredRestartIsAStreamError) {
  auto channel = MakeChannel();
  Outcome outcome;
  PublishAndAnswer(channel, MakeLocalStream("s1"), outcome);
  channel->OnReadyMessage();
  channel->OnSignalingMessage(sio::string_message::create("success"));
  ASSERT_TRUE(outcome.Only().success);
  // Only the restart waits briefly for its answer: the publish's answer is
  // made by a second connection of the test's, which a loaded machine may
  // hold past 150 ms.
  OnSdk([&] { channel->SetTimingForTesting({150, 150}); });
  auto observer = std::make_shared<CountingObserver>();
  OnSdk([&] { channel->AddObserver(observer); });
  // No answer is given to this offer. Its acknowledgement starts the 150 ms, after which the
  // answered number is still that of the publish offer.
  OnSdk([&] { channel->Reoffer(); });
  ASSERT_TRUE(WaitFor([&] { return !observer->errors().empty(); }, 3000));
  // Twice the watchdog's time again, to catch a repeated report.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto errors = observer->errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "not receive answer");
  // Only the publication's success; the lost restart isn't added to it.
  EXPECT_EQ(outcome.size(), 1u);
}

TEST_F(NegotiationTest, NoSecretInTheLog) {
  // Set up before the channel exists, so the offer's own log line is among those collected.
  LineCollector sink;
  Outcome outcome;
  auto channel = Offered(outcome);
  const std::string offer = signaling_->LastOfferSdp();
  channel->OnSignalingMessage(AnswerMessage(Answer(offer)));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string pwd_key = "a=ice-pwd:";
  const size_t at = offer.find(pwd_key);
  // Without a password in the offer there would be nothing to search the log for.
  ASSERT_NE(at, std::string::npos);
  // Just the value, because the attribute name may appear in the log and does.
  const std::string pwd = offer.substr(at + pwd_key.size(), offer.find_first_of("\r\n", at) - at - pwd_key.size());
  // The channel's own lines (the engine's sinks mask the engine's lines).
  int offers_logged = 0;
  for (const auto& line : sink.lines()) {
    // Log lines name the source file they come from, and this prefix picks out those of the
    // channel.
    if (line.find("conference_peer_connection_channel") == std::string::npos) continue;
    EXPECT_EQ(line.find(pwd), std::string::npos) << line;
    // Finds the line in which the offer was logged with its password attribute still named.
    if (line.find("SendLocalDescription") != std::string::npos && line.find("a=ice-pwd:") != std::string::npos) {
      ++offers_logged;
    }
  }
  // Proves that the search had something to look at: the offer was logged once, with the attribute
  // in place and its value hidden.
  EXPECT_EQ(offers_logged, 1);
}

}  // namespace
}  // namespace zuv::conference::pc_test
