// Batched tracks of Plan B channels, between two in-process loopback-only
// factories: send entries with their own ssrcs and groups (each simulcast
// layer received as its own stream by a far side that learns the ssrcs as a
// media server does), receive entries on pool ssrcs, removals, the checks
// that keep a bad entry out of the descriptions, and the masking of the
// connection's secrets in the log.
#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/audio_options.h"
#include "api/transport/bitrate_settings.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "pc/session_description.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/pc_channel/peer_connection_channel_tracks_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::base {
namespace {

using pc_test::OnSdk;
using pc_test::WaitFor;
using tracks_test::Info;
using tracks_test::LayerParams;
using tracks_test::PatternSink;
using tracks_test::PlanBChannel;
using tracks_test::Rewrite;
using vela::media::TrackBatchKind;
using vela::media::TrackBatchResult;
using vela::media::TrackBatchStatus;
using webrtc::RtpTransceiverDirection;
using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

constexpr uint32_t kPool = 0x80000000u;  // the subscription ssrc pool starts here
constexpr int32_t kAudio = 0;
constexpr int32_t kVideo = 1;
// Given to both channels as the starting bandwidth estimate, so sending does not have to climb
// from the engine's much lower default before the 1280-wide layer fits.
constexpr int kStartBitrateBps = 2'500'000;
// The counter pattern's mean luma (half its cells at 208, half at 48).
constexpr double kPatternLuma = 128;

// A layer of the near side's simulcast config. The caps are in kilobits per second, while the
// encodings read back later are in bits: Layer(320, 180, 300) must show up as 300'000.
vela::media::SimulcastLayer Layer(int width, int height, int max_kbps) {
  vela::media::SimulcastLayer layer;
  layer.width = width;
  layer.height = height;
  layer.min_bitrate_kpbs = 30;
  layer.max_bitrate_kpbs = max_kbps;
  layer.max_framerate = 30;
  layer.num_temporal_layers = 1;
  layer.start_at_beginning = true;
  layer.enable = true;
  return layer;
}

// Fixture for a near channel, which is handed the batches, and a far channel that plays the remote
// end. A test calls Connect() once, hands over lists with Add() and Remove(), then reads each
// outcome from results_ by its running number. Channel calls that change state go through OnSdk().
class PlanBTracksTest : public pc_test::FactoryPairTest<440, 660> {
 protected:
  // Also runs when an ASSERT ended the test early, possibly before Connect(), so Release() has to
  // work with null channels and empty lists.
  void TearDown() override { Release(); }

  // Both channels, connected with no track yet: `answer` edits the far
  // side's own answer, `reply` what the near side is given of it.
  void Connect(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
               const std::function<void(PlanBChannel&)>& far_setup = nullptr,
               const Rewrite& answer = nullptr,
               const Rewrite& reply = nullptr) {
    // Only the near channel gets the config. It is passed at creation, so a test must finish
    // editing it before it calls Connect().
    OnSdk([&] {
      near_ = PlanBChannel::Create(caller_factory_, config);
      far_ = PlanBChannel::Create(callee_factory_);
    });
    ASSERT_FALSE(near_->IsPeerConnectionNull());
    ASSERT_FALSE(far_->IsPeerConnectionNull());
    ASSERT_TRUE(near_->track_batch_layer());
    // Set before the first negotiation, so the estimate is in place when media starts. The check
    // inside is an EXPECT because an ASSERT would leave only the lambda and not Connect().
    OnSdk([&] {
      webrtc::BitrateSettings settings;
      settings.start_bitrate_bps = kStartBitrateBps;
      for (auto* channel : {near_.get(), far_.get()}) {
        const webrtc::RTCError set = channel->peer_connection()->SetBitrate(settings);
        EXPECT_TRUE(set.ok()) << set.message();
      }
    });
    // Runs before the negotiation so that tracks it adds to the far channel are already in the
    // answer that the `answer` edit is given.
    if (far_setup) far_setup(*far_);
    ASSERT_TRUE(tracks_test::Negotiate(*near_, *far_, nullptr, answer, reply));
    // A batch is handed over only on a connected pair, so a test's media timeouts do not also have
    // to cover ICE and DTLS.
    ASSERT_TRUE(WaitFor([&] {
      return near_->connection_state() == PcState::kConnected && far_->connection_state() == PcState::kConnected;
    }));
    // Made after the connecting negotiation, so Wait(1) means the first list a test hands over,
    // Wait(2) the second, and so on.
    results_ = std::make_unique<tracks_test::BatchResults>(*near_->track_batch_layer());
  }

  // The order matters. The tracks hold raw pointers to the sinks, so each sink is detached before
  // sinks_ frees it. The sources stop producing frames next, then the channels go on the SDK
  // thread, and the fixture's references to the sources are dropped last.
  void Release() {
    for (auto& [track, sink] : sinks_) track->RemoveSink(sink.get());
    sinks_.clear();
    for (auto& source : sources_) source->Stop();
    OnSdk([&] {
      near_.reset();
      far_.reset();
    });
    sources_.clear();
  }

  // Starts a source of the given size and wraps it in a track of `factory`. The source is also
  // kept in sources_, because the track offers no way to stop it and Release() must do so.
  rtc::scoped_refptr<webrtc::VideoTrackInterface> VideoTrack(PeerConnectionDependencyFactory& factory,
                                                             const std::string& id,
                                                             int width,
                                                             int height) {
    auto source = vela::media::SyntheticVideoSource::Create(width, height, 15);
    source->Start();
    sources_.push_back(source);
    return factory.GetPeerConnectionFactory()->CreateVideoTrack(id, source.get());
  }

  // The track keeps its own reference to the source and there is nothing to stop, so the fixture
  // stores nothing here.
  rtc::scoped_refptr<webrtc::AudioTrackInterface> AudioTrack(PeerConnectionDependencyFactory& factory,
                                                             const std::string& id) {
    auto source = factory.GetPeerConnectionFactory()->CreateAudioSource(cricket::AudioOptions());
    return factory.GetPeerConnectionFactory()->CreateAudioTrack(id, source.get());
  }

  // Attaches a frame counter to the first video track of `stream`, or returns null when there is
  // no stream or no video track, which callers assert on. The sink belongs to sinks_ and stays
  // valid until Release(); it is held through a unique_ptr so its address survives the vector
  // growing.
  PatternSink* Watch(const rtc::scoped_refptr<webrtc::MediaStreamInterface>& stream) {
    if (!stream || stream->GetVideoTracks().empty()) return nullptr;
    auto track = stream->GetVideoTracks().front();
    auto sink = std::make_unique<PatternSink>();
    track->AddOrUpdateSink(sink.get(), rtc::VideoSinkWants());
    sinks_.emplace_back(track, std::move(sink));
    return sinks_.back().second.get();
  }

  // The return value says only whether the list was handed over. What became of each entry comes
  // later, in results_: a list whose entries are all skipped still returns true here.
  bool Add(const std::vector<std::shared_ptr<const TrackInfo>>& tracks) {
    return OnSdk([&] { return near_->AddTracks(tracks); });
  }
  bool Remove(const std::vector<std::shared_ptr<const TrackInfo>>& tracks) {
    return OnSdk([&] { return near_->RemoveTracks(tracks); });
  }

  // Sums over every outbound ssrc of the near side, audio included, so an unchanged total means
  // that the whole channel has gone quiet.
  uint64_t NearBytesSent() {
    uint64_t bytes = 0;
    for (const auto& [ssrc, f] : tracks_test::Outbound(*near_)) bytes += f.bytes;
    return bytes;
  }

  std::shared_ptr<PlanBChannel> near_;
  std::shared_ptr<PlanBChannel> far_;
  std::unique_ptr<tracks_test::BatchResults> results_;
  std::vector<rtc::scoped_refptr<vela::media::SyntheticVideoSource>> sources_;
  std::vector<std::pair<rtc::scoped_refptr<webrtc::VideoTrackInterface>, std::unique_ptr<PatternSink>>> sinks_;
};

// ---- Send: one layer or three, FEC off or on --------------------------------------------

struct SendCase {
  const char* name;
  // 1 or 3. Any value above 1 selects the three-entry width and bitrate tables, which are indexed
  // by layer.
  int layers;
  bool fec;
};

class PlanBSendTest : public PlanBTracksTest, public ::testing::WithParamInterface<SendCase> {};

// Follows one video and one audio track from the batch to the far side's decoder: the local
// description, the sender's encodings, the received streams, the next offer, and at last the
// silence after deactivation. Layer i is the same layer throughout: primaries[i], encodings[i],
// widths[i], max_bps[i] and sinks[i].
TEST_P(PlanBSendTest, EveryLayerSsrcCarriesItsWidthAndPattern) {
  const SendCase& c = GetParam();
  const bool simulcast = c.layers > 1;
  // Ordered from the smallest layer up, like camera_active_layers below and the primary ssrcs.
  // Changing one list without the others makes the checks compare different layers.
  const std::vector<int> widths = simulcast ? std::vector<int>{320, 640, 1280} : std::vector<int>{640};
  const std::vector<int> max_bps = simulcast ? std::vector<int>{300'000, 800'000, 2'000'000} : std::vector<int>{900'000};
  auto config = vela::media::CreateNewMvxConfig();
  if (simulcast) {
    // The widths and caps repeat the two tables above, with 300, 800 and 2000 kbps here against
    // 300'000, 800'000 and 2'000'000 there.
    config->WithLock([](vela::media::MvxConfig& m) {
      m.simulcast_config_.camera_active_layers = {Layer(320, 180, 300), Layer(640, 360, 800), Layer(1280, 720, 2000)};
    });
  }
  ASSERT_NO_FATAL_FAILURE(Connect(config));

  // Captured at the size of the largest layer, so no layer needs upscaling: 1280 gives 1280 * 9 /
  // 16 = 720 lines, and the single layer's 640 gives 360.
  auto video = VideoTrack(*caller_factory_, "cam-video", widths.back(), widths.back() * 9 / 16);
  auto audio = AudioTrack(*caller_factory_, "cam-audio");
  const cricket::StreamParams video_params = LayerParams("cam-video", 1000, c.layers, c.fec);
  cricket::StreamParams audio_params;
  audio_params.id = "cam-audio";
  audio_params.ssrcs = {5000};
  // Both entries carry the stream id "cam", which is why GetSenders("cam") returns two senders
  // below and one ActiveLocalStream() call silences both.
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kSendOnly, kVideo, "cam", video_params, video),
                   Info(RtpTransceiverDirection::kSendOnly, kAudio, "cam", audio_params, audio)}));
  const auto added = results_->Wait(1);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, TrackBatchStatus::kNegotiated) << added->error;
  EXPECT_EQ(added->applied.size(), 2u);
  EXPECT_TRUE(added->refused.empty());

  // Our ssrcs and groups are the local description's, under the engine's cname.
  const auto local = OnSdk([&] { return near_->LocalDescription(); });
  ASSERT_TRUE(local);
  const auto local_video = tracks_test::Streams(*local, cricket::MEDIA_TYPE_VIDEO);
  ASSERT_EQ(local_video.size(), 1u) << tracks_test::Text(*local);
  // Compared as whole vectors, so the order counts too, as do the rtx and FEC ssrcs and their
  // groups. An engine that made up its own ssrcs would fail here.
  EXPECT_EQ(local_video[0].ssrcs, video_params.ssrcs);
  EXPECT_EQ(local_video[0].ssrc_groups, video_params.ssrc_groups);
  EXPECT_FALSE(local_video[0].cname.empty());

  // One encoding per layer; the track's bitrate settings reach each.
  std::vector<uint32_t> primaries;
  video_params.GetPrimarySsrcs(&primaries);
  ASSERT_EQ(primaries.size(), static_cast<size_t>(c.layers));
  // With one layer the 900 kbps cap must come back as 900'000 on its only encoding. With three,
  // the expected values are the config's own layer caps, so this track-wide setting must not
  // flatten them to one figure.
  OnSdk([&] {
    near_->SetDegradationPreference(2, "cam", true);  // keep the resolution on a loaded machine
    TrackBitrateSettings settings;
    settings.track_id = "cam-video";
    VideoCodecPreference cap;
    cap.codec.name = VideoCodecType::VP8;
    cap.max_bitrate = 900;
    settings.video = {cap};
    near_->ApplyBitrateSettings({settings});
  });
  auto senders = near_->GetSenders("cam");
  ASSERT_EQ(senders.size(), 2u);
  for (const auto& sender : senders) {
    if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO) continue;
    const webrtc::RtpParameters parameters = sender->GetParameters();
    ASSERT_EQ(parameters.encodings.size(), primaries.size());
    for (size_t i = 0; i < primaries.size(); ++i) {
      EXPECT_EQ(parameters.encodings[i].ssrc, primaries[i]) << i;
      EXPECT_EQ(parameters.encodings[i].max_bitrate_bps, max_bps[i]) << i;
    }
  }

  // The far side learns the ssrcs (each layer its own stream) and receives.
  ASSERT_TRUE(tracks_test::FarRenegotiate(*near_, *far_, tracks_test::SplitSimulcast));
  std::vector<PatternSink*> sinks;
  // SplitSimulcast turns the layers into separate streams, awaited here as "cam#0", "cam#1" and
  // "cam#2"; a single layer keeps the plain id "cam".
  for (int i = 0; i < c.layers; ++i) {
    const std::string id = simulcast ? "cam#" + std::to_string(i) : "cam";
    ASSERT_TRUE(WaitFor([&] { return far_->added(id) != nullptr; }, 5000)) << id;
    sinks.push_back(Watch(far_->added(id)));
    ASSERT_TRUE(sinks.back()) << id;
  }
  // Asks for two kinds of proof per layer: the receive statistics show bytes and the right width
  // on that very ssrc, and the sink has decoded a frame of that width. It is polled because layers
  // may start at different times and a width can still change while the bitrate settles.
  auto layers_arrived = [&] {
    const auto inbound = tracks_test::Inbound(*far_);
    for (size_t i = 0; i < primaries.size(); ++i) {
      auto it = inbound.find(primaries[i]);
      if (it == inbound.end() || it->second.bytes == 0 || it->second.width != widths[i]) return false;
      if (sinks[i]->decoded() == 0 || sinks[i]->width() != widths[i]) return false;
    }
    return true;
  };
  // Kept in a variable instead of asserted at once, so that on a timeout the loop below first
  // reports which layer is behind and by which measure. The ASSERT after the loop then ends the
  // test.
  const bool arrived = WaitFor(layers_arrived, 30000);
  const auto inbound = tracks_test::Inbound(*far_);
  for (size_t i = 0; i < primaries.size(); ++i) {
    SCOPED_TRACE("layer " + std::to_string(i));
    auto it = inbound.find(primaries[i]);
    ASSERT_NE(it, inbound.end());
    EXPECT_GT(it->second.bytes, 0u);
    EXPECT_EQ(it->second.width, widths[i]);
    EXPECT_EQ(sinks[i]->width(), widths[i]);
    EXPECT_GT(sinks[i]->decoded(), 0);
    // The mean of 208 and 48 is 128, so 118 to 138 passes. A black picture, with luma near 16,
    // does not, even though it decodes at the right width.
    EXPECT_NEAR(sinks[i]->mean_luma(), kPatternLuma, 10);
  }
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(WaitFor([&] { return callee_factory_->PlayoutLevel() > 0.05; }, 10000)) << callee_factory_->PlayoutLevel();

  // The next offer the engine makes (an ICE restart, say) keeps our params.
  const auto next = tracks_test::CreateDescription(*near_, true);
  ASSERT_TRUE(next);
  const auto next_video = tracks_test::Streams(*next, cricket::MEDIA_TYPE_VIDEO);
  ASSERT_EQ(next_video.size(), 1u);
  EXPECT_EQ(next_video[0].ssrcs, video_params.ssrcs);
  EXPECT_EQ(next_video[0].ssrc_groups, video_params.ssrc_groups);
  // The cname ties a sender's streams together for the receiver, so it has to stay the same from
  // one offer to the next.
  EXPECT_EQ(next_video[0].cname, local_video[0].cname);
  const auto next_audio = tracks_test::Streams(*next, cricket::MEDIA_TYPE_AUDIO);
  ASSERT_EQ(next_audio.size(), 1u);
  EXPECT_EQ(next_audio[0].ssrcs, std::vector<uint32_t>{5000});

  // A deactivated stream sends nothing within 2 s.
  OnSdk([&] { near_->ActiveLocalStream("cam", false); });
  // Lets the stream wind down first; only the following second is measured, and it must add no
  // byte at all.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t before = NearBytesSent();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(NearBytesSent(), before);
}

// The last argument makes the name of each case part of the test name, as in
// Layers/PlanBSendTest.EveryLayerSsrcCarriesItsWidthAndPattern/Sim3Fec. Names must therefore be
// unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Layers,
                         PlanBSendTest,
                         ::testing::Values(SendCase{"OneLayer", 1, false},
                                           SendCase{"OneLayerFec", 1, true},
                                           SendCase{"Sim3", 3, false},
                                           SendCase{"Sim3Fec", 3, true}),
                         [](const ::testing::TestParamInfo<SendCase>& info) { return info.param.name; });

// ---- Refusals ------------------------------------------------------------------------------

struct RefusalCase {
  const char* name;
  int32_t media_type;  // of the bad entry
  // Must not be empty when rtx_of_first is set, since the rtx ssrc is attached to the first of
  // these.
  std::vector<uint32_t> ssrcs;
  uint32_t rtx_of_first;  // 0: none
  // The text expected in the log right after the refusal's track and stream ids, so its wording
  // must match the channel's message.
  const char* reason;
};

class PlanBRefusalTest : public PlanBTracksTest, public ::testing::WithParamInterface<RefusalCase> {};

// Hands over one bad entry between two good ones and checks that it alone is refused, then that
// the connection can still take another batch and carry its media. The second batch matters
// because a bad entry that had reached the descriptions could make later negotiations fail as
// well.
TEST_P(PlanBRefusalTest, TheEntryIsRefusedAndEveryOtherNegotiates) {
  const RefusalCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(Connect());
  // Started after Connect(), so the counts below cover only what the batches log.
  vela::testing::LineRecorder log;

  // Ssrc 2000 is the one that the DuplicateSsrc and AudioEqualsVideo cases collide with, so this
  // value and the case table must change together.
  cricket::StreamParams good_video = LayerParams("good-video", 2000, 1, false);
  cricket::StreamParams good_audio;
  good_audio.id = "good-audio";
  good_audio.ssrcs = {6000};
  // AddFidSsrc appends 6001 to ssrcs and adds a FID group, and it does so only if 6000 is already
  // listed, hence the assignment first. After the stripping, 6000 must be left with no group.
  good_audio.AddFidSsrc(6000, 6001);  // audio takes no rtx: stripped
  cricket::StreamParams bad;
  bad.id = "bad";
  bad.ssrcs = c.ssrcs;
  if (c.rtx_of_first) bad.AddFidSsrc(c.ssrcs.front(), c.rtx_of_first);
  rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> bad_track;
  if (c.media_type == kVideo) {
    bad_track = VideoTrack(*caller_factory_, "bad", 320, 180);
  } else {
    bad_track = AudioTrack(*caller_factory_, "bad");
  }
  // The bad entry stands in the middle on purpose. The good video before it has already claimed
  // ssrc 2000, and the good audio after it shows that a refusal does not stop the rest of the
  // list.
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kSendOnly, kVideo, "good", good_video,
                        VideoTrack(*caller_factory_, "good-video", 320, 180)),
                   Info(RtpTransceiverDirection::kSendOnly, c.media_type, "bad-stream", bad, bad_track),
                   Info(RtpTransceiverDirection::kSendOnly, kAudio, "good", good_audio,
                        AudioTrack(*caller_factory_, "good-audio"))}));
  const auto first = results_->Wait(1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, TrackBatchStatus::kNegotiated) << first->error;
  // Results name entries by track id, so "bad" is expected here and not the stream id
  // "bad-stream". The applied ids come in the order in which they were handed over.
  EXPECT_EQ(first->refused, std::vector<std::string>{"bad"});
  EXPECT_EQ(first->applied, (std::vector<std::string>{"good-video", "good-audio"}));
  EXPECT_EQ(log.Count(std::string("AddTracks refused, track_id=bad, stream_id=bad-stream: ") + c.reason), 1u)
      << (log.Matching("AddTracks refused").empty() ? "" : log.Matching("AddTracks refused").front());

  // A later batch still negotiates: no content error was latched.
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kSendOnly, kVideo, "later", LayerParams("later-video", 7000, 1, false),
                        VideoTrack(*caller_factory_, "later-video", 320, 180))}));
  const auto later = results_->Wait(2);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, TrackBatchStatus::kNegotiated) << later->error;
  EXPECT_EQ(later->applied, std::vector<std::string>{"later-video"});

  const auto local = OnSdk([&] { return near_->LocalDescription(); });
  ASSERT_TRUE(local);
  std::vector<std::string> video_ids;
  for (const auto& s : tracks_test::Streams(*local, cricket::MEDIA_TYPE_VIDEO)) video_ids.push_back(s.id);
  EXPECT_EQ(video_ids, (std::vector<std::string>{"good-video", "later-video"}));
  const auto audio = tracks_test::Streams(*local, cricket::MEDIA_TYPE_AUDIO);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].ssrcs, std::vector<uint32_t>{6000});
  EXPECT_TRUE(audio[0].ssrc_groups.empty());
  EXPECT_EQ(log.Count("AddTracks audio rtx group stripped, track_id=good-audio"), 1u);

  // Both batches' media arrive; the stripped audio plays.
  ASSERT_TRUE(tracks_test::FarRenegotiate(*near_, *far_, nullptr));
  EXPECT_TRUE(WaitFor([&] {
    const auto inbound = tracks_test::Inbound(*far_);
    // Looks the ssrc up with count() first, because at() throws for an ssrc that has no statistics
    // yet.
    auto has = [&](uint32_t ssrc) { return inbound.count(ssrc) && inbound.at(ssrc).bytes > 0; };
    return has(2000) && has(7000) && has(6000);
  }, 15000));
  EXPECT_TRUE(WaitFor([&] { return callee_factory_->PlayoutLevel() > 0.05; }, 10000)) << callee_factory_->PlayoutLevel();
}

// RtxEqualsPrimary passes 3000 twice, so its entry ends up with ssrcs {3000, 3000} and the FID
// group 3000/3000. The other cases leave rtx at 0 and add no group.
INSTANTIATE_TEST_SUITE_P(
    Checks,
    PlanBRefusalTest,
    ::testing::Values(RefusalCase{"DuplicateSsrc", kVideo, {2000}, 0, "duplicate ssrc 2000"},
                      RefusalCase{"SsrcZero", kVideo, {0}, 0, "ssrc 0"},
                      RefusalCase{"RtxEqualsPrimary", kVideo, {3000}, 3000, "rtx ssrc equals its primary 3000"},
                      RefusalCase{"AudioEqualsVideo", kAudio, {2000}, 0, "audio ssrc 2000 equals a video ssrc"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// ---- Skip rules, removal of sent tracks -------------------------------------------------------

TEST_F(PlanBTracksTest, SkipRulesAndStaleRemovalsLeaveTheBookAlone) {
  // The results are numbered across the whole test: 1 is the skipped list, 2 the add, 3 the stale
  // removal, 4 the real removal and 5 the add with new ssrcs. A batch inserted in between shifts
  // the numbers after it.
  ASSERT_NO_FATAL_FAILURE(Connect());
  vela::testing::LineRecorder log;
  // An empty list is turned down at the hand-over and yields no result, which is why the next list
  // is still awaited as number 1.
  EXPECT_FALSE(Add({}));
  EXPECT_EQ(log.Count("AddTracks abort, tracks empty."), 1u);
  EXPECT_FALSE(Remove({}));
  EXPECT_EQ(log.Count("RemoveTracks abort, tracks empty."), 1u);

  // Inactive, no stream id, no ssrc, selective receive-only audio: skipped.
  auto video = VideoTrack(*caller_factory_, "cam-video", 320, 180);
  cricket::StreamParams no_ssrc;
  no_ssrc.id = "cam-video";
  cricket::StreamParams selective;
  selective.id = "sel";
  selective.ssrcs = {kPool + 7};
  // Info() returns a pointer to a const TrackInfo, so the entry is copied in order to set the flag
  // on it.
  auto selective_info = std::make_shared<TrackInfo>(*Info(RtpTransceiverDirection::kRecvOnly, kAudio, "sel", selective));
  selective_info->selective_audio = true;
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kInactive, kVideo, "inactive", LayerParams("cam-video", 1000, 1, false), video),
                   Info(RtpTransceiverDirection::kSendOnly, kVideo, "", LayerParams("cam-video", 1000, 1, false), video),
                   Info(RtpTransceiverDirection::kSendOnly, kVideo, "empty", no_ssrc, video), selective_info}));
  const auto skipped = results_->Wait(1);
  ASSERT_TRUE(skipped);
  // All four entries are skipped, so there is nothing to negotiate: a result still arrives, but
  // with renegotiated false.
  EXPECT_EQ(skipped->skipped, 4u);
  EXPECT_FALSE(skipped->renegotiated);
  EXPECT_EQ(log.Count("AddTracks track direction inactive or ssrcs empty, stream_id=inactive"), 1u);
  EXPECT_EQ(log.Count("AddTracks track direction inactive or ssrcs empty, stream_id=empty"), 1u);
  EXPECT_EQ(log.Count("AddTracks selective audio ignore."), 1u);
  EXPECT_TRUE(near_->GetSenders("cam").empty());

  // Added, then removed by an entry of an older publication (other ssrcs):
  // nothing happens; with its own ssrcs the sender goes.
  const cricket::StreamParams params = LayerParams("cam-video", 1000, 1, false);
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kSendOnly, kVideo, "cam", params, video)}));
  ASSERT_TRUE(results_->Wait(2));
  ASSERT_EQ(near_->GetSenders("cam").size(), 1u);
  // Same track and stream id, but ssrc 4242 where 1000 is booked. Going by the ids alone would let
  // a late removal of an earlier publication take down the current one.
  ASSERT_TRUE(Remove({Info(RtpTransceiverDirection::kSendOnly, kVideo, "cam", LayerParams("cam-video", 4242, 1, false))}));
  const auto stale = results_->Wait(3);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->applied.empty());
  EXPECT_EQ(stale->skipped, 1u);
  EXPECT_EQ(log.Count("RemoveTracks stale entry, track_id=cam-video, booked ssrc 1000"), 1u);
  EXPECT_EQ(near_->GetSenders("cam").size(), 1u);
  EXPECT_EQ(near_->track_batch_layer()->SendParams().size(), 1u);

  // The entry carries no track object: ids and matching ssrcs are enough to find the sender.
  ASSERT_TRUE(Remove({Info(RtpTransceiverDirection::kSendOnly, kVideo, "cam", params)}));
  const auto removed = results_->Wait(4);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, TrackBatchStatus::kNegotiated) << removed->error;
  EXPECT_EQ(removed->applied, std::vector<std::string>{"cam-video"});
  EXPECT_TRUE(near_->GetSenders("cam").empty());
  EXPECT_TRUE(near_->track_batch_layer()->SendParams().empty());
  const auto local = OnSdk([&] { return near_->LocalDescription(); });
  ASSERT_TRUE(local);
  EXPECT_TRUE(tracks_test::Streams(*local, cricket::MEDIA_TYPE_VIDEO).empty()) << tracks_test::Text(*local);

  // The same track again, with new ssrcs.
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kSendOnly, kVideo, "cam", LayerParams("cam-video", 8000, 1, false), video)}));
  // The removal must have left nothing behind under this track id, or the same track could not
  // come back with ssrc 8000.
  const auto again = results_->Wait(5);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, TrackBatchStatus::kNegotiated) << again->error;
  EXPECT_EQ(again->applied, std::vector<std::string>{"cam-video"});
}

// A channel without the Plan B batch layer has to refuse the list at once and say so in the log,
// instead of accepting it and leaving the caller waiting for a result.
TEST_F(PlanBTracksTest, UnifiedPlanChannelsHandNothingOver) {
  auto channel = OnSdk([&] { return pc_test::TestChannel::Create({}, caller_factory_); });
  EXPECT_FALSE(channel->track_batch_layer());
  vela::testing::LineRecorder log;
  cricket::StreamParams params = LayerParams("v", 1000, 1, false);
  EXPECT_FALSE(OnSdk([&] { return channel->AddTracks({Info(RtpTransceiverDirection::kSendOnly, kVideo, "s", params)}); }));
  EXPECT_EQ(log.Count("AddTracks abort, not a Plan B connection."), 1u);
  OnSdk([&] { channel.reset(); });
}

// ---- Receive on pool ssrcs --------------------------------------------------------------------

// The far side sends its pattern and tone on pool ssrcs, telling the near
// side nothing of them in its answer.
void PoolSsrcs(webrtc::SessionDescriptionInterface& answer) {
  // Edits the far side's answer in place, before that side applies it, so its senders use these
  // numbers: video 0x80000064 with rtx 0x80000065, and audio 0x800000C8. Each kind gets fixed
  // ssrcs, so this suits one stream per kind only.
  for (cricket::ContentInfo& content : answer.description()->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media) continue;
    for (cricket::StreamParams& stream : media->mutable_streams()) {
      const bool video = media->type() == cricket::MEDIA_TYPE_VIDEO;
      stream.ssrcs.clear();
      stream.ssrc_groups.clear();
      stream.ssrcs.push_back(kPool + (video ? 100 : 200));
      // AddFidSsrc also appends the rtx ssrc to the stream's list, so only the primary is pushed
      // by hand.
      if (video) stream.AddFidSsrc(kPool + 100, kPool + 101);
    }
  }
}

// The far side sends on ssrcs that the near side has not been told of, and the batch alone must
// turn them into a stream. The test then checks volume, a negotiation outside the batches, a stale
// removal and the real one, all on that same stream.
TEST_F(PlanBTracksTest, ReceiveOnPoolSsrcsAndRemoveByLabel) {
  rtc::scoped_refptr<webrtc::VideoTrackInterface> far_video;
  ASSERT_NO_FATAL_FAILURE(Connect(
      nullptr,
      [&](PlanBChannel& far) {
        auto pc_factory = callee_factory_->GetPeerConnectionFactory();
        auto stream = pc_factory->CreateLocalMediaStream("far-stream");
        stream->AddTrack(VideoTrack(*callee_factory_, "far-video", 640, 360));
        stream->AddTrack(AudioTrack(*callee_factory_, "far-audio"));
        OnSdk([&] { far.AddStream(stream); });
      },
      PoolSsrcs, tracks_test::DropStreams));
  // Nothing is received as a stream before the batch.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(near_->added().empty());

  cricket::StreamParams video;
  video.id = "remote-video";
  // These numbers have to match what PoolSsrcs() wrote, because nothing in the signalling connects
  // the two sides here.
  video.ssrcs = {kPool + 100};
  video.AddFidSsrc(kPool + 100, kPool + 101);
  cricket::StreamParams audio;
  audio.id = "remote-audio";
  audio.ssrcs = {kPool + 200};
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kRecvOnly, kVideo, "remote-1", video),
                   Info(RtpTransceiverDirection::kRecvOnly, kAudio, "remote-1", audio)}));
  const auto added = results_->Wait(1);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, TrackBatchStatus::kNegotiated) << added->error;
  ASSERT_TRUE(WaitFor([&] { return near_->added("remote-1") != nullptr; }, 5000));
  // Both entries use the label "remote-1", so they must arrive as one stream with two tracks, not
  // as two streams.
  EXPECT_EQ(near_->added().size(), 1u);
  const auto stream = near_->added("remote-1");
  ASSERT_EQ(stream->GetVideoTracks().size(), 1u);
  ASSERT_EQ(stream->GetAudioTracks().size(), 1u);
  PatternSink* sink = Watch(stream);
  // Held for the rest of the test, so its state can still be read after the stream has been
  // removed.
  const auto track = stream->GetVideoTracks().front();
  EXPECT_TRUE(WaitFor([&] { return sink->decoded() > 0; }, 15000));
  EXPECT_EQ(sink->width(), 640);
  EXPECT_NEAR(sink->mean_luma(), kPatternLuma, 10);
  EXPECT_TRUE(WaitFor([&] { return caller_factory_->PlayoutLevel() > 0.05; }, 10000)) << caller_factory_->PlayoutLevel();
  // The received stream's own volume, on a connection that lists no transceivers.
  OnSdk([&] { near_->SetSelectiveOutputVolume(kPool + 200, 0.0); });
  EXPECT_TRUE(WaitFor([&] { return caller_factory_->PlayoutLevel() < 0.005; }, 5000)) << caller_factory_->PlayoutLevel();
  // Turning the volume back up shows that the silence came from the volume and not from audio that
  // had stopped arriving.
  OnSdk([&] { near_->SetSelectiveOutputVolume(kPool + 200, 1.0); });
  EXPECT_TRUE(WaitFor([&] { return caller_factory_->PlayoutLevel() > 0.05; }, 5000)) << caller_factory_->PlayoutLevel();
  const auto inbound = tracks_test::Inbound(*near_);
  ASSERT_TRUE(inbound.count(kPool + 100) && inbound.count(kPool + 200));
  EXPECT_GT(inbound.at(kPool + 100).bytes, 0u);
  EXPECT_GT(inbound.at(kPool + 200).bytes, 0u);

  // A negotiation of the channel's own (an ICE restart, say) keeps the
  // received tracks: the far side's answer is applied with them.
  auto restart = tracks_test::CreateDescription(*near_, true);
  ASSERT_TRUE(restart);
  ASSERT_TRUE(tracks_test::ApplyDescription(*near_, *restart, true));
  // The far side is not given the restart offer; its current local description serves as the
  // answer. With its streams dropped, the answer names no tracks, so those that survive must come
  // from the near channel's own record of the batch.
  auto reply = tracks_test::GatheredLocal(*far_);
  ASSERT_TRUE(reply);
  tracks_test::DropStreams(*reply);
  ASSERT_TRUE(tracks_test::ApplyDescription(*near_, *reply, false));
  // Allows time for a wrongly ended track or removed stream to be reported before the checks that
  // expect neither.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(track->state(), webrtc::MediaStreamTrackInterface::kLive);
  EXPECT_TRUE(near_->removed().empty());
  // Cloned on the SDK thread, so the test reads its own copy and not an object that the connection
  // may replace.
  const auto remote = OnSdk([&] { return near_->peer_connection()->remote_description()->Clone(); });
  EXPECT_EQ(tracks_test::Streams(*remote, cricket::MEDIA_TYPE_VIDEO).size(), 1u);

  // By label: a stale entry (other ssrcs) leaves the track; the right one
  // ends it.
  cricket::StreamParams stale;
  stale.ssrcs = {kPool + 900};
  ASSERT_TRUE(Remove({Info(RtpTransceiverDirection::kRecvOnly, kVideo, "remote-1", stale)}));
  const auto kept = results_->Wait(2);
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->applied.empty());
  EXPECT_EQ(track->state(), webrtc::MediaStreamTrackInterface::kLive);

  cricket::StreamParams by_label_video;
  // No track id and no FID group are given, only the label and the ssrcs. The result still names
  // "remote-video" and "remote-audio", so the ids come from the booked entries.
  by_label_video.ssrcs = {kPool + 100, kPool + 101};
  cricket::StreamParams by_label_audio;
  by_label_audio.ssrcs = {kPool + 200};
  ASSERT_TRUE(Remove({Info(RtpTransceiverDirection::kRecvOnly, kVideo, "remote-1", by_label_video),
                      Info(RtpTransceiverDirection::kRecvOnly, kAudio, "remote-1", by_label_audio)}));
  const auto removed = results_->Wait(3);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, TrackBatchStatus::kNegotiated) << removed->error;
  EXPECT_EQ(removed->applied, (std::vector<std::string>{"remote-video", "remote-audio"}));
  EXPECT_TRUE(WaitFor([&] { return track->state() == webrtc::MediaStreamTrackInterface::kEnded; }, 5000));
  // The label is expected once although two tracks went, because both belonged to the one stream.
  EXPECT_TRUE(WaitFor([&] { return near_->removed() == std::vector<std::string>{"remote-1"}; }, 5000));
  EXPECT_TRUE(near_->track_batch_layer()->ReceiveParams().empty());
}

TEST_F(PlanBTracksTest, HundredReceiveStreamsInOneSectionEachArrive) {
  // Checks the signalling at scale: the far side sends nothing, so a stream counts as arrived once
  // the near channel announces it.
  ASSERT_NO_FATAL_FAILURE(Connect());
  constexpr int kStreams = 100;
  std::vector<std::shared_ptr<const TrackInfo>> infos;
  for (int i = 0; i < kStreams; ++i) {
    cricket::StreamParams params;
    params.id = "v" + std::to_string(i);
    // Two ssrcs per stream, so none overlap: stream 0 takes kPool + 0 and + 1, stream 99 takes
    // kPool + 198 and + 199.
    params.ssrcs = {kPool + 2 * static_cast<uint32_t>(i)};
    params.AddFidSsrc(params.ssrcs[0], params.ssrcs[0] + 1);
    infos.push_back(Info(RtpTransceiverDirection::kRecvOnly, kVideo, "r" + std::to_string(i), params));
  }
  ASSERT_TRUE(Add(infos));
  const auto added = results_->Wait(1);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, TrackBatchStatus::kNegotiated) << added->error;
  EXPECT_EQ(added->applied.size(), static_cast<size_t>(kStreams));
  // Waits for at least 100 and then requires exactly 100, so that a stream announced twice or an
  // unexpected one fails as well.
  ASSERT_TRUE(WaitFor([&] { return near_->added().size() >= kStreams; }, 10000)) << near_->added().size();
  EXPECT_EQ(near_->added().size(), static_cast<size_t>(kStreams));
  for (int i = 0; i < kStreams; ++i) {
    const auto stream = near_->added("r" + std::to_string(i));
    ASSERT_TRUE(stream) << i;
    ASSERT_EQ(stream->GetVideoTracks().size(), 1u) << i;
    EXPECT_EQ(stream->GetVideoTracks().front()->id(), "v" + std::to_string(i));
  }
  const auto remote = OnSdk([&] { return near_->peer_connection()->remote_description()->Clone(); });
  EXPECT_EQ(tracks_test::Streams(*remote, cricket::MEDIA_TYPE_VIDEO).size(), static_cast<size_t>(kStreams));
}

// ---- Secrets ----------------------------------------------------------------------------------

// The values after `marker` up to the end of their line.
std::vector<std::string> Values(const std::string& sdp, const std::string& marker) {
  // For the marker "a=ice-pwd:" the line "a=ice-pwd:abc" yields "abc". On a last line without a
  // line break find_first_of returns npos, the length becomes huge, and substr cuts it at the end
  // of the text.
  std::vector<std::string> values;
  for (size_t at = sdp.find(marker); at != std::string::npos; at = sdp.find(marker, at + 1)) {
    const size_t begin = at + marker.size();
    values.push_back(sdp.substr(begin, sdp.find_first_of("\r\n", begin) - begin));
  }
  return values;
}

TEST_F(PlanBTracksTest, NegotiationLogsNoIcePasswordOrFingerprint) {
  // Started before Connect(), unlike in the other tests, because the connecting negotiation is
  // where the passwords and fingerprints would be logged.
  vela::testing::LineRecorder log;
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(Add({Info(RtpTransceiverDirection::kSendOnly, kAudio, "cam", LayerParams("cam-audio", 5000, 1, false),
                        AudioTrack(*caller_factory_, "cam-audio"))}));
  ASSERT_TRUE(results_->Wait(1));
  std::vector<std::string> secrets;
  for (auto* channel : {near_.get(), far_.get()}) {
    const auto local = OnSdk([&] { return channel->LocalDescription(); });
    ASSERT_TRUE(local);
    const std::string sdp = tracks_test::Text(*local);
    for (const auto& v : Values(sdp, "a=ice-pwd:")) secrets.push_back(v);
    // A fingerprint line reads as a hash name, a space and the digest. Only the digest is kept,
    // since the name in front of it is no secret and the two could be logged apart.
    for (const auto& v : Values(sdp, "a=fingerprint:")) secrets.push_back(v.substr(v.find(' ') + 1));
  }
  // Two channels with at least one password and one fingerprint each make four. Without this
  // check, a marker that matched nothing would let the test pass with nothing to look for.
  ASSERT_GE(secrets.size(), 4u);
  for (const auto& secret : secrets) {
    // A very short or empty value would match unrelated log lines, so the length is checked before
    // searching.
    ASSERT_GE(secret.size(), 16u);
    const auto lines = log.Matching(secret);
    // The streamed message is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(lines.empty()) << secret << " in: " << lines.front();
  }
  // The engine's own line naming the password is there, masked.
  EXPECT_GE(log.Count("Set ICE ufrag: "), 1u);
  for (const auto& line : log.Matching("Set ICE ufrag: ")) EXPECT_NE(line.find("pwd: ******"), std::string::npos) << line;
}

}  // namespace
}  // namespace zuv::base
