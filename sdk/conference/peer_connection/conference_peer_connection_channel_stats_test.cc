// The conference channel's statistics: the sources it registers from the
// real offer and answer of its peer connection, the streams and codecs it
// describes to the end-to-end delay statistics (and the media-info message
// that follows), and the send-side records it reads from the registry.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media/base/stream_params.h"
#include "pc/session_description.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_control_test_util.h"

namespace zuv::conference::pc_test {
namespace {

using Registration = std::pair<std::string, std::string>;  // module, source id

// ---- Reading SDP text (independently of the channel) ----------------------------

std::vector<std::string> Lines(const std::string& sdp) {
  // getline removes the line feed and the loop removes the carriage return, so "v=0\r\ns=-\r\n"
  // gives "v=0" and "s=-". The final line break adds no empty last entry, because getline fails at
  // the end of the text.
  std::vector<std::string> out;
  std::istringstream in(sdp);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::string SessionIdOf(const std::string& sdp) {
  // For "o=- 4611 2 ..." the words after "o=" are "-" and "4611", and the second is returned. It
  // stays text because the registrations it is compared with carry their source ids as text.
  // Without an "o=" line the result is empty.
  for (const std::string& line : Lines(sdp)) {
    if (line.rfind("o=", 0) != 0) continue;
    std::istringstream words(line.substr(2));
    std::string user, id;
    words >> user >> id;
    return id;
  }
  return {};
}

// The value of the first line beginning with `prefix`, in the m-section of
// `kind` ("audio", "video") or, with an empty kind, anywhere.
std::string FirstValue(const std::string& sdp, const std::string& kind, const std::string& prefix) {
  // An empty kind starts inside, so session-level lines before the first "m=" line can match too.
  // With a kind given, nothing matches until its own section begins.
  bool in_section = kind.empty();
  for (const std::string& line : Lines(sdp)) {
    // Each "m=" line decides again whether the scan is inside, so leaving the wanted section stops
    // the matching. With kind "video", the "m=video ..." line switches it on and a later "m=audio
    // ..." line switches it off.
    if (line.rfind("m=", 0) == 0) in_section = kind.empty() || line.rfind("m=" + kind, 0) == 0;
    if (in_section && line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
  }
  return {};
}

// The first SSRC of the section's stream ("a=ssrc:<ssrc> ..."), 0 without.
uint32_t FirstSsrcOf(const std::string& sdp, const std::string& kind) {
  const std::string value = FirstValue(sdp, kind, "a=ssrc:");
  // The value looks like "1234 cname:x", and only the part before the first space is a number.
  // With no space, find gives npos and substr takes the whole value.
  return value.empty() ? 0 : static_cast<uint32_t>(std::stoul(value.substr(0, value.find(' '))));
}

// The retransmission SSRC of the section's FID group, 0 without.
uint32_t RtxSsrcOf(const std::string& sdp, const std::string& kind) {
  // For "1111 2222" the result is 2222. When there is no such group the stream is empty, the
  // extraction fails and rtx stays 0.
  std::istringstream words(FirstValue(sdp, kind, "a=ssrc-group:FID "));
  uint32_t primary = 0, rtx = 0;
  words >> primary >> rtx;
  return rtx;
}

// The payload type of codec `name` ("opus/48000", "VP8/90000").
int32_t PayloadTypeOf(const std::string& sdp, const std::string& name) {
  for (const std::string& line : Lines(sdp)) {
    if (line.rfind("a=rtpmap:", 0) != 0) continue;
    const size_t space = line.find(' ');
    // In "a=rtpmap:111 opus/48000/2" the prefix takes 9 characters and the space is at 12, so
    // substr(9, 3) is "111". All the text after the space has to equal the name, so Opus is found
    // only with its channel count, as "opus/48000/2". An absent codec gives -1, which is no valid
    // payload type.
    if (line.substr(space + 1) == name) return std::stoi(line.substr(9, space - 9));
  }
  return -1;
}

std::string LastConnectionIpOf(const std::string& sdp) {
  std::string ip;
  for (const std::string& line : Lines(sdp)) {
    // Each match overwrites the one before, so the last section's address wins over the
    // session-level one and those of earlier sections. The prefix ends before the version digit
    // and therefore matches both IP4 and IP6 lines.
    if (line.rfind("c=IN IP", 0) == 0) ip = line.substr(line.rfind(' ') + 1);
  }
  return ip;
}

std::string Text(uint32_t ssrc) {
  return std::to_string(ssrc);
}

// (module, source id) of every registration logged, in order.
std::vector<Registration> Registrations(const LogCapture& log) {
  // The registrations are read from the channel's log text, so a line ending in
  // "RegisterWebRTCStatsModule bwe, 1234" becomes the pair "bwe" and "1234". Changing the wording
  // or the ", " separator of that log line breaks the tests that use this helper. Order and
  // duplicates are kept, so comparing two results also compares the sequence.
  std::vector<Registration> out;
  const std::string marker = "RegisterWebRTCStatsModule ";
  for (const std::string& line : log.Lines(marker)) {
    std::string rest = line.substr(line.find(marker) + marker.size());
    const size_t comma = rest.find(", ");
    out.emplace_back(rest.substr(0, comma), rest.substr(comma + 2));
  }
  return out;
}

// The join answer as a server on this machine would stamp it.
sio::message::ptr StampedLoginAnswer() {
  // One clock reading serves all three stamps, so the answer shows no time passing between
  // sending, receiving and replying.
  const int64_t now = zuv::base::EndToEndDelayStats::NtpNowMs();
  auto answer = sio::object_message::create();
  answer->get_map()["clientSendTime"] = sio::int_message::create(now);
  answer->get_map()["serverReceivedTime"] = sio::int_message::create(now);
  answer->get_map()["serverSendTime"] = sio::int_message::create(now);
  return answer;
}

class ConferenceChannelStatsTest : public ControlChannelTest {
 protected:
  // The values go into the shared configuration, not into a channel. The registration tests set
  // them before they publish or subscribe, while the record test changes them on a live channel
  // and expects the next GetBweIndex to follow. The argument order differs from the order of the
  // assignments below.
  void SetSendSideBwe(bool send_side_bwe, bool audio_bwe_stats, bool round_trip_rtt, bool recv_lossrate = true) {
    EditConfig([&](vela::media::MvxConfig& c) {
      c.audio_transport_config_.send_side_bwe = send_side_bwe;
      c.audio_transport_config_.round_trip_rtt_enable = round_trip_rtt;
      c.stats_config_.audio_bwe_stats = audio_bwe_stats;
      c.stats_trial_config_.enable_recv_transport_lossrate_stats = recv_lossrate;
    });
  }

};

// ---- Registrations -------------------------------------------------------------------

TEST_F(ConferenceChannelStatsTest, PublicationRegistersTheSourcesOfItsOffer) {
  struct Row {
    const char* name;
    bool audio;
    bool video;
    bool send_side_bwe;
    bool audio_bwe_stats;
    bool round_trip_rtt;
    // Module names after "peerconnection" and "connection"; the source ids
    // follow from the offer: the audio SSRC, the video SSRC, and for "bwe"
    // the session id under send-side audio BWE, else the video SSRC.
    std::vector<std::string> modules;
  };
  // The rows pin down three rules. "audio_end_to_end" needs audio and the round-trip switch. "bwe"
  // appears with video, or with audio alone when both send-side BWE and the audio BWE statistics
  // are on. The modules are listed in the order in which they must be registered, audio before
  // video and "bwe" last.
  const Row rows[] = {
      {"audio and video, round-trip RTT", true, true, false, true, true,
       {"audio_send_stream", "audio_end_to_end", "video_send_stream", "bwe"}},
      {"send-side audio BWE", true, true, true, true, false, {"audio_send_stream", "video_send_stream", "bwe"}},
      {"send-side BWE without audio BWE statistics", true, true, true, false, false,
       {"audio_send_stream", "video_send_stream", "bwe"}},
      {"audio only, send-side audio BWE", true, false, true, true, false, {"audio_send_stream", "bwe"}},
      {"audio only", true, false, false, true, true, {"audio_send_stream", "audio_end_to_end"}},
      {"video only", false, true, false, true, true, {"video_send_stream", "bwe"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetSendSideBwe(row.send_side_bwe, row.audio_bwe_stats, row.round_trip_rtt);
    // A new capture for each row, started before publishing, keeps the registrations of the
    // previous row's channel out of the comparison.
    LogCapture log;
    auto channel = Publish(MakeStream(row.audio, row.video));
    ASSERT_TRUE(channel);
    const std::string offer = signaling_->LastOfferSdp();
    const std::string session = SessionIdOf(offer);
    const uint32_t audio = row.audio ? FirstSsrcOf(offer, "audio") : 0;
    const uint32_t video = row.video ? FirstSsrcOf(offer, "video") : 0;
    ASSERT_FALSE(session.empty());
    // Zero stands for a missing kind here, so these two checks confirm that the offer carries
    // exactly the kinds the row asked for before any expectation is built from the SSRCs.
    ASSERT_EQ(audio != 0, row.audio);
    ASSERT_EQ(video != 0, row.video);

    // These two entries lead in every row, whatever media is published: the offer's session id and
    // its first ICE user fragment.
    std::vector<Registration> expected = {{"peerconnection", session},
                                          {"connection", FirstValue(offer, "", "a=ice-ufrag:")}};
    // Both switches are needed to key "bwe" by session. The row with send-side BWE but no audio
    // BWE statistics therefore still expects the video SSRC as its source id.
    const bool audio_bwe = row.send_side_bwe && row.audio_bwe_stats;
    for (const std::string& module : row.modules) {
      if (module == "audio_send_stream" || module == "audio_end_to_end") expected.emplace_back(module, Text(audio));
      if (module == "video_send_stream") expected.emplace_back(module, Text(video));
      if (module == "bwe") expected.emplace_back(module, audio_bwe ? session : Text(video));
    }
    EXPECT_EQ(Registrations(log), expected);
    EXPECT_EQ(OnSdk([&] { return channel->GetAudioSsrc(); }), audio);
    EXPECT_EQ(OnSdk([&] { return channel->GetVideoSsrc(); }), video);
    const std::string stream_id = StreamId(*channel);
    // This looks at the same registrations from the side that receives them, beyond the log. A
    // module that never arrived reads as an empty string through operator[] and fails against its
    // source id.
    std::map<std::string, std::string> modules = Modules(stream_id);
    for (const Registration& r : expected) EXPECT_EQ(modules[r.first], r.second) << r.first;
  }
}

TEST_F(ConferenceChannelStatsTest, PublicationRegistersNothingFromTheAnswer) {
  SetSendSideBwe(false, true, false);
  LogCapture log;
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  const std::vector<Registration> from_offer = Registrations(log);
  // The five are "peerconnection", "connection", "audio_send_stream", "video_send_stream" and
  // "bwe". "audio_end_to_end" is absent because the round-trip switch is off.
  ASSERT_EQ(from_offer.size(), 5u);
  const uint32_t audio = OnSdk([&] { return channel->GetAudioSsrc(); });
  auto far_end = MakeFarEnd(/*send_media=*/false);
  AnswerFrom(*far_end, channel);
  const std::string stream_id = StreamId(*channel);
  // The recorded event proves that the channel has handled the answer. Without it, an unchanged
  // list of registrations could simply mean that the answer had not been processed yet.
  ASSERT_EQ(Events(stream_id, "recv_answer").size(), 1u);
  EXPECT_EQ(Registrations(log), from_offer);
  EXPECT_EQ(OnSdk([&] { return channel->GetAudioSsrc(); }), audio);
}

TEST_F(ConferenceChannelStatsTest, SubscriptionRegistersTheSourcesOfTheAnswer) {
  struct Row {
    const char* name;
    bool selective;
    bool send_side_bwe;
    bool recv_lossrate;
    std::vector<std::string> answer_modules;
  };
  // "recv_transport_seq" needs both send-side BWE and the receive loss statistics, and it stands
  // between the audio and the video modules. Selective audio drops "audio_recv_stream" and
  // "audio_neteq" but leaves "recv_transport_seq" and the video modules in place.
  const Row rows[] = {
      {"plain", false, false, true, {"audio_recv_stream", "audio_neteq", "video_recv_stream", "video_quality"}},
      {"send-side BWE", false, true, true,
       {"audio_recv_stream", "audio_neteq", "recv_transport_seq", "video_recv_stream", "video_quality"}},
      {"send-side BWE, no receive loss statistics", false, true, false,
       {"audio_recv_stream", "audio_neteq", "video_recv_stream", "video_quality"}},
      {"selective audio, send-side BWE", true, true, true,
       {"recv_transport_seq", "video_recv_stream", "video_quality"}},
      {"selective audio", true, false, true, {"video_recv_stream", "video_quality"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SetSendSideBwe(row.send_side_bwe, true, false, row.recv_lossrate);
    LogCapture log;
    // The row's name makes the remote stream's id different in each row.
    auto channel = Subscribe(std::make_shared<TestRemoteStream>(std::string("remote-") + row.name),
                             {}, row.selective);
    ASSERT_TRUE(channel);
    const std::string offer = signaling_->LastOfferSdp();
    const std::string session = SessionIdOf(offer);
    // The offer only receives: its session and ICE user fragment, no SSRC.
    ASSERT_EQ(Registrations(log), (std::vector<Registration>{{"peerconnection", session},
                                                             {"connection", FirstValue(offer, "", "a=ice-ufrag:")}}));
    // The far end has to send media, since a receive-only offer has no SSRC and the answer is the
    // only place where the expected ones can come from.
    auto far_end = MakeFarEnd(/*send_media=*/true);
    const std::string answer = AnswerFrom(*far_end, channel);
    const uint32_t audio = FirstSsrcOf(answer, "audio");
    const uint32_t video = FirstSsrcOf(answer, "video");
    ASSERT_NE(audio, 0u);
    ASSERT_NE(video, 0u);

    // The capture has been running since before the offer, so the offer's two entries are still at
    // the front. The answer must not add a second "peerconnection" or "connection" entry.
    std::vector<Registration> expected = {{"peerconnection", session},
                                          {"connection", FirstValue(offer, "", "a=ice-ufrag:")}};
    for (const std::string& module : row.answer_modules) {
      if (module == "recv_transport_seq") {
        // This source is keyed by the session id of the channel's own offer, not by an SSRC and
        // not by the session id in the far end's answer.
        expected.emplace_back(module, session);
      } else {
        // The module's prefix picks the SSRC: "audio_neteq" gets the audio one, and
        // "video_quality" the video one.
        expected.emplace_back(module, Text(module.rfind("audio", 0) == 0 ? audio : video));
      }
    }
    EXPECT_EQ(Registrations(log), expected);
    // This holds for the selective rows too: the channel keeps the answer's audio SSRC even though
    // no audio module is registered for it.
    EXPECT_EQ(OnSdk([&] { return channel->GetAudioSsrc(); }), audio);
    EXPECT_EQ(OnSdk([&] { return channel->GetVideoSsrc(); }), video);
    // The receive streams carry the answer's connection address.
    const std::string stream_id = StreamId(*channel);
    EXPECT_EQ(Address(stream_id), LastConnectionIpOf(answer));
    // The comparison above would also pass if both addresses were empty, so this check rules that
    // out.
    EXPECT_FALSE(Address(stream_id).empty());
  }
}

TEST_F(ConferenceChannelStatsTest, DescriptionsWithoutSessionOrTransportRegisterNothing) {
  LogCapture log;
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  const std::string offer_text = signaling_->LastOfferSdp();
  const uint32_t audio = OnSdk([&] { return channel->GetAudioSsrc(); });
  const size_t registered = Registrations(log).size();

  webrtc::SdpParseError error;
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_text, &error);
  ASSERT_TRUE(offer) << error.description;
  // Copies with one thing missing; their streams have other SSRCs.
  auto edited = [&](const std::string& session_id, const std::function<void(cricket::SessionDescription&)>& edit) {
    // Working on a clone leaves the parsed offer unchanged for the later copies and for the last
    // step of this test.
    std::unique_ptr<cricket::SessionDescription> copy = offer->description()->Clone();
    for (cricket::ContentInfo& content : copy->contents()) {
      for (cricket::StreamParams& stream : content.media_description()->mutable_streams()) {
        // Moving every SSRC up by one makes acceptance visible: if the channel took such a copy,
        // GetAudioSsrc would return audio + 1 instead of audio.
        for (uint32_t& ssrc : stream.ssrcs) ssrc += 1;
      }
    }
    edit(*copy);
    return webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, session_id, "2", std::move(copy));
  };
  // The fragment is cleared in every transport, so no other section can supply one. The next copy
  // has no transport entries at all, which the channel reports with a different message.
  auto no_ufrag = edited(offer->session_id(), [](cricket::SessionDescription& d) {
    for (cricket::TransportInfo& info : d.transport_infos()) info.description.ice_ufrag.clear();
  });
  auto no_transport = edited(offer->session_id(), [](cricket::SessionDescription& d) { d.transport_infos().clear(); });
  auto no_session = edited("", [](cricket::SessionDescription&) {});

  OnSdk([&] {
    channel->UpdateStatisticsFromDescription("offer", nullptr);
    channel->UpdateStatisticsFromDescription("offer", no_ufrag.get());
    channel->UpdateStatisticsFromDescription("offer", no_transport.get());
    channel->UpdateStatisticsFromDescription("offer", no_session.get());
  });
  EXPECT_EQ(Registrations(log).size(), registered);
  EXPECT_EQ(OnSdk([&] { return channel->GetAudioSsrc(); }), audio);
  // The four calls split over three messages. The null description gives the first, the copies
  // without user fragment and without session id share the second, and the copy without transports
  // gives the third.
  EXPECT_EQ(log.Lines("ConferenceStatistics desc error.").size(), 1u);
  EXPECT_EQ(log.Lines("ConferenceStatistics offer get session id or ice ufrag error.").size(), 2u);
  EXPECT_EQ(log.Lines("ConferenceStatistics offer transport info error.").size(), 1u);

  // The same copy with its session and user fragment is taken.
  auto complete = edited(offer->session_id(), [](cricket::SessionDescription&) {});
  OnSdk([&] { channel->UpdateStatisticsFromDescription("offer", complete.get()); });
  // This is the counterpart to the rejected copies. It was made by the same helper with nothing
  // removed, so the missing parts and not the cloning or the shifted SSRCs caused the rejections.
  EXPECT_EQ(OnSdk([&] { return channel->GetAudioSsrc(); }), audio + 1);
  // A publication's answer changes no SSRC.
  OnSdk([&] { channel->UpdateStatisticsFromDescription("answer", offer.get()); });
  // The description passed as the answer is the untouched offer, whose audio SSRC is the original
  // one. Had it been taken, the value would have dropped back from audio + 1 to audio.
  EXPECT_EQ(OnSdk([&] { return channel->GetAudioSsrc(); }), audio + 1);
}

// ---- End-to-end delay ------------------------------------------------------------------

class ConferenceChannelDelayTest : public ConferenceChannelStatsTest {
 protected:
  // A publication with its offer out, the delay statistics set.
  void SetUpPublication() {
    channel_ = Publish(MakeStream());
    ASSERT_TRUE(channel_);
    delay_ = zuv::base::EndToEndDelayStats::Create();
    // The statistics are attached only after the offer has gone out, and attaching them describes
    // nothing by itself. What the tests find in them comes from their own calls of
    // UpdateEndToEndDelayStreams.
    OnSdk([&] { channel_->SetEndToEndDelayStats(delay_); });
    offer_text_ = signaling_->LastOfferSdp();
    webrtc::SdpParseError error;
    offer_ = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_text_, &error);
    ASSERT_TRUE(offer_) << error.description;
  }

  // A copy of the offer whose video stream is `edit`ed.
  std::unique_ptr<webrtc::SessionDescriptionInterface> WithVideoStream(
      const std::function<void(cricket::StreamParams&)>& edit) {
    std::unique_ptr<cricket::SessionDescription> copy = offer_->description()->Clone();
    for (cricket::ContentInfo& content : copy->contents()) {
      // The audio section passes through unedited, so the copy differs from the offer only in what
      // the edit does to the video streams.
      if (content.media_description()->type() != cricket::MEDIA_TYPE_VIDEO) continue;
      for (cricket::StreamParams& stream : content.media_description()->mutable_streams()) edit(stream);
    }
    return webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_->session_id(), "2", std::move(copy));
  }

  // Unknown SSRCs give nullopt, which lets a test compare "not tracked" like any other result. For
  // known ones the lookup also checks that the entry belongs to the current session.
  std::optional<int32_t> LocalKind(uint32_t ssrc) {
    auto info = delay_->LocalMedia(ssrc);
    if (!info) return std::nullopt;
    EXPECT_EQ(info->session_id, kSessionId);
    return info->kind;
  }

  std::shared_ptr<ConferencePeerConnectionChannel> channel_;
  // The test shares ownership with the channel, so it can still query the statistics after the
  // channel has been told to drop them.
  std::shared_ptr<zuv::base::EndToEndDelayStats> delay_;
  std::string offer_text_;
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer_;
};

TEST_F(ConferenceChannelDelayTest, OfferDescribesItsSsrcsAndCodecs) {
  SetUpPublication();
  // The flag selects the side: true files the streams and codecs as local, false as remote. The
  // last check of this test confirms that nothing shows up on the remote side.
  OnSdk([&] { channel_->UpdateEndToEndDelayStreams(offer_.get(), true); });
  const uint32_t audio = FirstSsrcOf(offer_text_, "audio");
  const uint32_t video = FirstSsrcOf(offer_text_, "video");
  const uint32_t rtx = RtxSsrcOf(offer_text_, "video");
  ASSERT_NE(rtx, 0u) << "the offer's video has a retransmission group";
  EXPECT_EQ(LocalKind(audio), zuv::base::kDelayMediaAudio);
  EXPECT_EQ(LocalKind(video), zuv::base::kDelayMediaVideo);
  // Only the first SSRC of an "FID" group counts.
  EXPECT_EQ(LocalKind(rtx), std::nullopt);
  EXPECT_EQ(delay_->LocalClockRate(PayloadTypeOf(offer_text_, "opus/48000/2")), 48000);
  EXPECT_EQ(delay_->LocalClockRate(PayloadTypeOf(offer_text_, "VP8/90000")), 90000);
  EXPECT_FALSE(delay_->RemoteMedia(audio).has_value());
}

TEST_F(ConferenceChannelDelayTest, SimulcastGroupsDescribeEveryLayer) {
  SetUpPublication();
  struct Row {
    const char* name;
    std::vector<uint32_t> ssrcs;
    std::vector<std::vector<uint32_t>> sim_groups;
    std::vector<uint32_t> tracked;
    std::vector<uint32_t> untracked;
  };
  // A SIM group with members has them tracked, even 7002, which the stream's own list lacks. The
  // stream's first SSRC counts when the last SIM group is empty, as with 7000 and 8000, but not
  // when a filled group omits it, as with 6000. SSRCs outside these cases, such as 5555 and 8001,
  // stay unknown. The rows share one statistics object, so each uses its own number range.
  const Row rows[] = {
      {"one SIM group", {2222, 3333, 4444, 5555}, {{2222, 3333, 4444}}, {2222, 3333, 4444}, {5555}},
      {"SIM group not led by the first SSRC", {6000, 6001, 6002}, {{6001, 6002}}, {6001, 6002}, {6000}},
      {"last SIM group empty", {7000, 7001}, {{7001, 7002}, {}}, {7000, 7001, 7002}, {}},
      {"only an empty SIM group", {8000, 8001}, {{}}, {8000}, {8001}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto description = WithVideoStream([&](cricket::StreamParams& stream) {
      stream.ssrcs = row.ssrcs;
      // The offer's own groups, including the retransmission group, still name the old SSRCs and
      // have to go before the row's groups are added.
      stream.ssrc_groups.clear();
      for (const auto& group : row.sim_groups) stream.ssrc_groups.emplace_back(cricket::kSimSsrcGroupSemantics, group);
    });
    OnSdk([&] { channel_->UpdateEndToEndDelayStreams(description.get(), true); });
    for (uint32_t ssrc : row.tracked) EXPECT_EQ(LocalKind(ssrc), zuv::base::kDelayMediaVideo) << ssrc;
    for (uint32_t ssrc : row.untracked) EXPECT_EQ(LocalKind(ssrc), std::nullopt) << ssrc;
  }
}

TEST_F(ConferenceChannelDelayTest, ContentWithoutStreamsGivesNoCodecs) {
  SetUpPublication();
  std::unique_ptr<cricket::SessionDescription> copy = offer_->description()->Clone();
  for (cricket::ContentInfo& content : copy->contents()) {
    if (content.media_description()->type() == cricket::MEDIA_TYPE_AUDIO) {
      // Only the streams are removed. The audio section and its codec list stay in the
      // description, so the missing clock rate below is due to the empty stream list alone.
      content.media_description()->mutable_streams().clear();
    }
  }
  auto description =
      webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_->session_id(), "2", std::move(copy));
  OnSdk([&] { channel_->UpdateEndToEndDelayStreams(description.get(), true); });
  const int32_t opus = PayloadTypeOf(offer_text_, "opus/48000/2");
  // A payload type of -1 would make the next check meaningless, as an unknown type also has clock
  // rate 0.
  ASSERT_GE(opus, 0);
  EXPECT_EQ(delay_->LocalClockRate(opus), 0);
  EXPECT_EQ(delay_->LocalClockRate(PayloadTypeOf(offer_text_, "VP8/90000")), 90000);
  EXPECT_EQ(LocalKind(FirstSsrcOf(offer_text_, "audio")), std::nullopt);
  EXPECT_EQ(LocalKind(FirstSsrcOf(offer_text_, "video")), zuv::base::kDelayMediaVideo);
}

TEST_F(ConferenceChannelDelayTest, ServerDescriptionsDescribeRemoteStreams) {
  SetUpPublication();
  // The same offer now plays the part of a server description, so the SSRCs are known in advance
  // and must be filed as remote only.
  OnSdk([&] { channel_->UpdateEndToEndDelayStreams(offer_.get(), false); });
  for (const auto& [kind_name, kind] : {std::pair<const char*, int32_t>{"audio", zuv::base::kDelayMediaAudio},
                                        std::pair<const char*, int32_t>{"video", zuv::base::kDelayMediaVideo}}) {
    const uint32_t ssrc = FirstSsrcOf(offer_text_, kind_name);
    auto remote = delay_->RemoteMedia(ssrc);
    ASSERT_TRUE(remote.has_value()) << kind_name;
    EXPECT_EQ(remote->kind, kind);
    EXPECT_EQ(remote->session_id, kSessionId);
    EXPECT_FALSE(delay_->LocalMedia(ssrc).has_value());
  }
  // The codecs of a server description do not count as local ones, so the lookup yields 0 instead
  // of 48000.
  EXPECT_EQ(delay_->LocalClockRate(PayloadTypeOf(offer_text_, "opus/48000/2")), 0);
  // Without delay statistics nothing is described and nothing breaks.
  OnSdk([&] {
    // The order matters: after the reset, the call with true must leave no trace. With the
    // statistics still attached it would have made the audio SSRC known as local, as the offer
    // test shows.
    channel_->ResetEndToEndDelayStats();
    channel_->UpdateEndToEndDelayStreams(offer_.get(), true);
  });
  EXPECT_FALSE(delay_->LocalMedia(FirstSsrcOf(offer_text_, "audio")).has_value());
}

// With the end-to-end delay switch on, the publication's SSRCs reach the
// delay statistics and its media produces the media-info message of the
// session, as the client sends it ("set-stream-properties").
TEST_F(ConferenceChannelStatsTest, PublicationSendsTheMediaInfoMessage) {
  EditConfig([](vela::media::MvxConfig& c) { c.end_to_end_delay_config_.enable = true; });
  auto delay = zuv::base::EndToEndDelayStats::Create();
  delay->OnLoginResponse(StampedLoginAnswer());
  // The login answer must have produced a clock offset before any media flows. Checking it here
  // separates a failed time synchronisation from a media-info message that fails to come.
  ASSERT_TRUE(delay->time_sync_offset().has_value());
  struct Sent {
    std::mutex mutex;
    std::vector<sio::message::ptr> messages;
  };
  // The callback holds its own reference, so the list and its mutex live as long as the callback
  // does, even if it runs after the test body has ended.
  auto sent = std::make_shared<Sent>();
  delay->SetSendCallback([sent](sio::message::ptr message) {
    std::lock_guard<std::mutex> lock(sent->mutex);
    sent->messages.push_back(std::move(message));
  });

  // The channel is driven step by step instead of through the Publish helper, because the
  // statistics have to be attached between the Publish call and the server's acceptance.
  auto channel = MakeChannel();
  ASSERT_TRUE(channel);
  auto stream = MakeStream();
  OnSdk([&] {
    channel->Publish(stream, nullptr, nullptr);
    // As the client does: right after Publish, before the session is known.
    channel->SetEndToEndDelayStats(delay);
  });
  ASSERT_TRUE(signaling_->WaitFor("publish"));
  signaling_->Accept("publish", kSessionId);
  ASSERT_TRUE(signaling_->WaitFor("soac"));
  const std::string offer = signaling_->LastOfferSdp();
  const uint32_t audio = FirstSsrcOf(offer, "audio");
  const uint32_t video = FirstSsrcOf(offer, "video");
  ASSERT_TRUE(delay->LocalMedia(audio).has_value());
  // The statistics were attached before any session id existed, so this shows that the id from the
  // later acceptance reached the entry.
  EXPECT_EQ(delay->LocalMedia(audio)->session_id, kSessionId);

  auto far_end = MakeFarEnd(/*send_media=*/false);
  AnswerFrom(*far_end, channel);
  ASSERT_TRUE(WaitFor(
      [&] {
        std::lock_guard<std::mutex> lock(sent->mutex);
        // Each message carries a single SSRC entry, so audio and video need two. Which SSRCs they
        // name is checked after the wait.
        return sent->messages.size() >= 2;
      },
      15000))
      << "no media-info message for both SSRCs";

  std::set<uint32_t> reported;
  // The lock is held for the whole loop because media is still running and the callback may append
  // another message meanwhile.
  std::lock_guard<std::mutex> lock(sent->mutex);
  for (const sio::message::ptr& message : sent->messages) {
    ASSERT_EQ(message->get_flag(), sio::message::flag_object);
    const auto& map = message->get_map();
    ASSERT_EQ(map.size(), 2u);
    ASSERT_EQ(map.at("id")->get_flag(), sio::message::flag_string);
    EXPECT_EQ(map.at("id")->get_string(), kSessionId);
    const sio::message::ptr properties = map.at("properties");
    ASSERT_EQ(properties->get_flag(), sio::message::flag_object);
    ASSERT_EQ(properties->get_map().size(), 1u);
    // The key "timestampOffsets" occurs at two levels: here it holds an array with one entry, and
    // inside that entry it holds the integer offset next to "ssrc". The exact map sizes make any
    // additional field fail the test.
    const sio::message::ptr offsets = properties->get_map().at("timestampOffsets");
    ASSERT_EQ(offsets->get_flag(), sio::message::flag_array);
    ASSERT_EQ(offsets->get_vector().size(), 1u);
    const sio::message::ptr entry = offsets->get_vector()[0];
    ASSERT_EQ(entry->get_flag(), sio::message::flag_object);
    ASSERT_EQ(entry->get_map().size(), 2u);
    ASSERT_EQ(entry->get_map().at("ssrc")->get_flag(), sio::message::flag_integer);
    ASSERT_EQ(entry->get_map().at("timestampOffsets")->get_flag(), sio::message::flag_integer);
    // The message integer is signed and wide enough for a full 32-bit SSRC, so the cast gives back
    // the value compared below.
    reported.insert(static_cast<uint32_t>(entry->get_map().at("ssrc")->get_int()));
  }
  EXPECT_TRUE(reported.count(audio)) << audio;
  EXPECT_TRUE(reported.count(video)) << video;
}

// ---- Send-side records ---------------------------------------------------------------

class ConferenceChannelBweIndexTest : public ConferenceChannelStatsTest {
 protected:
  // Name and values of every record, in order.
  std::vector<std::pair<std::string, Json::Value>> Records(ConferencePeerConnectionChannel& channel) {
    return OnSdk([&] {
      // The records are owned by this local list, so their names and values are copied out before
      // the call returns.
      std::vector<std::unique_ptr<vela::media::StatsAttr>> items;
      channel.GetBweIndex(&items);
      std::vector<std::pair<std::string, Json::Value>> out;
      for (const auto& item : items) out.emplace_back(item->key, item->value);
      return out;
    });
  }
  static Json::Value Value(const char* key, int value) {
    Json::Value v;
    v[key] = value;
    return v;
  }
};

TEST_F(ConferenceChannelBweIndexTest, RecordsComeFromTheSourcesOfTheChannelsSsrcs) {
  auto channel = Publish(MakeStream());
  ASSERT_TRUE(channel);
  const std::string offer = signaling_->LastOfferSdp();
  const uint32_t audio = FirstSsrcOf(offer, "audio");
  const uint32_t video = FirstSsrcOf(offer, "video");
  const std::string session = SessionIdOf(offer);
  // Each source gets its own key and number, so an equal value shows which source answered. "bwe"
  // is filled twice, once under the video SSRC and once under the session id, to reveal which of
  // the two the channel asks for.
  registry_->SetValues("audio_send_stream", Text(audio), Value("audio", 1));
  registry_->SetValues("video_send_stream", Text(video), Value("video", 2));
  registry_->SetValues("bwe", Text(video), Value("bwe_video", 3));
  registry_->SetValues("bwe", session, Value("bwe_session", 4));
  // Sources of other SSRCs and modules answer nothing.
  registry_->SetValues("audio_send_stream", Text(audio + 1), Value("other", 5));
  registry_->SetValues("video_send_stream", Text(audio), Value("other", 6));

  // Without a registry the records are there, null.
  auto records = Records(*channel);
  // The number of records depends on the channel's media, not on the registry. A missing registry
  // only leaves their values empty.
  ASSERT_EQ(records.size(), 3u);
  for (const auto& record : records) EXPECT_TRUE(record.second.isNull()) << record.first;

  OnSdk([&] { channel->SetStatisticsRegistry(registry_); });
  SetSendSideBwe(false, true, false);
  records = Records(*channel);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].first, "audio_send_stream");
  EXPECT_EQ(records[0].second, Value("audio", 1));
  EXPECT_EQ(records[1].first, "video_send_stream");
  EXPECT_EQ(records[1].second, Value("video", 2));
  EXPECT_EQ(records[2].first, "bwe");
  EXPECT_EQ(records[2].second, Value("bwe_video", 3));

  // Send-side audio BWE: the estimate of the offer's session.
  SetSendSideBwe(true, true, false);
  // Nothing was republished. Only the configuration changed, and the third record moves from value
  // 3 to value 4, so the choice of source is made on each read.
  records = Records(*channel);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2].second, Value("bwe_session", 4));

  // Paused kinds give no record.
  OnSdk([&] { channel->PauseAudio(nullptr, nullptr, nullptr); });
  records = Records(*channel);
  // Pausing audio removes only its own record; "video_send_stream" and "bwe" remain.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].first, "video_send_stream");
  OnSdk([&] { channel->PauseVideo(nullptr, nullptr, nullptr); });
  // Pausing video takes "bwe" away with it, although the configuration still selects the session's
  // estimate.
  EXPECT_TRUE(Records(*channel).empty());

  // A null registry detaches it.
  OnSdk([&] {
    // Both kinds are resumed first, so all three records are back and their null values can only
    // come from the detached registry.
    channel->PlayAudioVideo(nullptr, nullptr, nullptr);
    channel->SetStatisticsRegistry(std::shared_ptr<ScriptedRegistry>());
  });
  records = Records(*channel);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(records[0].second.isNull());
}

TEST_F(ConferenceChannelBweIndexTest, ScreenShareAndSubscriptionGiveFewerRecords) {
  auto screen = Publish(MakeStream(true, true, 2));
  ASSERT_TRUE(screen);
  OnSdk([&] { screen->SetStatisticsRegistry(registry_); });
  auto records = Records(*screen);
  // The stream was made with audio and video, yet neither "video_send_stream" nor "bwe" is given.
  // Pausing audio therefore leaves the list empty.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].first, "audio_send_stream");
  OnSdk([&] { screen->PauseAudio(nullptr, nullptr, nullptr); });
  EXPECT_TRUE(Records(*screen).empty());

  auto subscription = Subscribe(std::make_shared<TestRemoteStream>("remote-1"));
  ASSERT_TRUE(subscription);
  auto far_end = MakeFarEnd(/*send_media=*/true);
  AnswerFrom(*far_end, subscription);
  // With a known audio SSRC, the empty list below cannot be put down to a subscription that has no
  // sources yet.
  ASSERT_NE(OnSdk([&] { return subscription->GetAudioSsrc(); }), 0u);
  OnSdk([&] { subscription->SetStatisticsRegistry(registry_); });
  EXPECT_TRUE(Records(*subscription).empty());
  // An empty list pointer is tolerated.
  OnSdk([&] { subscription->GetBweIndex(nullptr); });
}

}  // namespace
}  // namespace zuv::conference::pc_test
