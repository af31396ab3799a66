// The one-connection channel's publish, negotiation and teardown through the
// real path: the socket.io signalling channel, the conference fixture and
// the loopback media server in one-connection mode, all started by the test.
// The requests are read as the fixture received them; the server's own
// figures per ssrc tell what arrived, its fault switches shape the answers.
// No log line of a case carries an ICE password or a fingerprint.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/api/mvx_config.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_e2e_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_messages_test_util.h"
#include "testing/common/log_lines.h"

namespace zuv::conference::onepc_e2e {
namespace {

using onepc_test::BatchOutcome;
using vela::media::MvxConfig;
using vela::media::SimulcastLayer;

// A real local stream carrying the source records a capturer would give.
class SourceStream : public pc_test::TestLocalStream {
 public:
  using pc_test::TestLocalStream::TestLocalStream;
  std::shared_ptr<zuv::base::CustomizedStreamParameters> LocalCustomizedParameters() const override {
    return customized_parameters;
  }
  std::shared_ptr<zuv::base::DesktopStreamParameters> LocalDesktopParameters() const override {
    return desktop_parameters;
  }
  std::shared_ptr<zuv::base::CustomizedStreamParameters> customized_parameters;
  std::shared_ptr<zuv::base::DesktopStreamParameters> desktop_parameters;
};

// The bytes the channel's outbound RTP stream of `ssrc` sent (-1 without one).
int64_t OutboundBytes(Channel& channel, uint32_t ssrc) {
  class Reading : public webrtc::RTCStatsCollectorCallback {
   public:
    explicit Reading(uint32_t ssrc) : ssrc_(ssrc) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
      for (const auto* outbound : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
        if (outbound->ssrc.is_defined() && *outbound->ssrc == ssrc_ && outbound->bytes_sent.is_defined()) {
          bytes = static_cast<int64_t>(*outbound->bytes_sent);
        }
      }
      done = true;
    }
    const uint32_t ssrc_;
    std::atomic<int64_t> bytes{-1};
    std::atomic<bool> done{false};
  };
  auto reading = rtc::make_ref_counted<Reading>(ssrc);
  pc_test::OnSdk([&] {
    if (auto pc = channel.peer_connection()) pc->GetStats(reading.get());
  });
  EXPECT_TRUE(pc_test::WaitFor([&] { return reading->done.load(); }));
  return reading->bytes;
}

// `request` with its random values named: every non-zero ssrc becomes
// "ssrc-N" in the order of first appearance (so a golden still shows which
// ssrcs are the same), the connection id and the system's name and release
// become placeholders. `names` gets the numbering.
Json::Value Normalized(const Json::Value& request, std::map<uint64_t, std::string>& names) {
  static const std::set<std::string> kSsrcKeys = {"ssrc", "rtxSsrc", "fecSsrc"};
  if (request.isArray()) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& v : request) out.append(Normalized(v, names));
    return out;
  }
  if (!request.isObject()) return request;
  Json::Value out(Json::objectValue);
  for (const std::string& key : request.getMemberNames()) {
    const Json::Value& v = request[key];
    if (kSsrcKeys.count(key) && v.isIntegral() && v.asUInt64() != 0) {
      auto [it, fresh] = names.emplace(v.asUInt64(), "");
      if (fresh) it->second = "ssrc-" + std::to_string(names.size() - 1);
      out[key] = it->second;
    } else if (key == "connectionId") {
      out[key] = "<connection>";
    } else if (key == "clientType" || key == "clientVersion") {
      out[key] = "<os>";
    } else {
      out[key] = Normalized(v, names);
    }
  }
  return out;
}

// The primary ssrcs a request announces: "ssrc" of every "uplinkSsrcGroup"
// entry, by kind.
std::set<uint32_t> RequestPrimaries(const Json::Value& request, const char* kind) {
  std::set<uint32_t> out;
  for (const Json::Value& description : request["media"][kind]) {
    for (const Json::Value& group : description["uplinkSsrcGroup"]) out.insert(group["ssrc"].asUInt());
  }
  return out;
}

// True when a secret of the connection's follows one of the markers in
// `line` unmasked.
bool CarriesSecret(const std::string& line) {
  for (const char* marker : {"a=ice-pwd:", "a=fingerprint:", "pwd: "}) {
    const std::string m = marker;
    for (size_t at = line.find(m); at != std::string::npos; at = line.find(m, at + m.size())) {
      size_t value = at + m.size();
      while (value < line.size() && line[value] == ' ') ++value;
      if (value < line.size() && line.compare(value, 6, "******") != 0) return true;
    }
  }
  return false;
}

SimulcastLayer Layer(int32_t width, int32_t height, int32_t min_kbps, int32_t max_kbps, int32_t fps, bool enable) {
  SimulcastLayer layer;
  layer.width = width;
  layer.height = height;
  layer.min_bitrate_kpbs = min_kbps;
  layer.max_bitrate_kpbs = max_kbps;
  layer.max_framerate = fps;
  layer.num_temporal_layers = 1;
  layer.enable = enable;
  return layer;
}

const std::vector<SimulcastLayer> kCameraLayers = {Layer(320, 180, 100, 300, 15, true),
                                                   Layer(640, 360, 300, 800, 15, true),
                                                   Layer(1280, 720, 800, 1500, 15, true)};

class OnePcPublishE2eTest : public ::testing::Test, public OnePcServerBed {
 protected:
  void SetUp() override {
    log_ = std::make_unique<vela::testing::LineRecorder>();
    std::string why;
    switch (StartOnePc(&why)) {
      case Started::kYes: return;
      case Started::kUnavailable: GTEST_SKIP() << why;
      case Started::kFailed: FAIL() << why;
    }
  }
  void TearDown() override {
    StopOnePc();
    size_t leaks = 0;
    for (const std::string& line : log_->Matching("")) {
      if (!CarriesSecret(line)) continue;
      if (++leaks <= 3) ADD_FAILURE() << "a secret in the log: " << line.substr(0, 200);
    }
    EXPECT_EQ(leaks, 0u);
    log_.reset();
  }

  // A start bitrate where every layer fits: layers ramp only with feedback.
  static void StartBitrate(const std::shared_ptr<Channel>& channel) {
    pc_test::OnSdk([&] {
      webrtc::BitrateSettings settings;
      settings.start_bitrate_bps = 2500000;
      const webrtc::RTCError set = channel->peer_connection()->SetBitrate(settings);
      EXPECT_TRUE(set.ok()) << set.message();
    });
  }

  // The session ids the server gave `stream`'s tracks, by track id.
  std::map<std::string, std::string> ServerSessions(const std::string& connection, const std::string& stream) {
    std::map<std::string, std::string> out;
    for (const auto& [ssrc, figures] : ServerLayers(connection)) {
      if (figures["stream"].asString() == stream) out[figures["track"].asString()] = figures["session"].asString();
    }
    return out;
  }

  std::unique_ptr<vela::testing::LineRecorder> log_;
};

// ---- Publish --------------------------------------------------------------------------------

// One source of the table: the channel's configuration, the stream and
// what the capturer would report.
struct SourceCase {
  const char* golden;
  std::function<void(MvxConfig&)> configure;
  bool simulcast = false;
  int32_t audio_kind = 1;
  int32_t video_kind = 1;
  int audio_tracks = 1;
  int width = 0, height = 0, fps = 15;  // the real source; none when 0
  std::unordered_map<std::string, std::string> attributes;
  bool auto_mix = false;
  std::shared_ptr<zuv::base::CustomizedStreamParameters> customized;
  std::shared_ptr<zuv::base::DesktopStreamParameters> desktop;
  PublishParameters parameters;
  size_t video_layers = 1;  // primaries announced (and counted) for the video track
};

std::vector<SourceCase> SourceCases() {
  auto layered = [](MvxConfig& c, std::vector<SimulcastLayer> layers) {
    c.simulcast_config_.camera_bitrate_table = layers;
    layers.erase(std::remove_if(layers.begin(), layers.end(), [](const auto& l) { return !l.enable; }), layers.end());
    c.simulcast_config_.camera_active_layers = layers;
    c.simulcast_config_.lowest_valid_version = 1;
  };
  std::vector<SourceCase> cases;
  {
    SourceCase c{"pub_e2e_camera_3_layers_fec.json"};
    c.configure = [layered](MvxConfig& m) {
      layered(m, kCameraLayers);
      m.video_fec_config_v2_.enable_fec = true;
      m.av1_config_.enable_camera_encode = true;
      m.av1_config_.camera_bitrate_ratio = 0.75f;
      m.repub_config_.camera = true;
    };
    c.simulcast = true;
    c.width = 1280, c.height = 720;
    c.attributes = {{"mirror", "1"}, {"name", "alice"}};
    c.customized = test::Customized(1280, 720, 15, 1500);
    c.video_layers = 3;
    cases.push_back(c);
  }
  {
    // Landscape layers turned for a portrait source; the middle one is
    // configured but disabled.
    SourceCase c{"pub_e2e_portrait.json"};
    c.configure = [layered](MvxConfig& m) {
      auto layers = kCameraLayers;
      layers[1].enable = false;
      layered(m, layers);
    };
    c.simulcast = true;
    c.audio_tracks = 0;
    c.width = 720, c.height = 1280;
    c.customized = test::Customized(720, 1280, 15, 1500);
    c.video_layers = 2;
    cases.push_back(c);
  }
  {
    SourceCase c{"pub_e2e_screen_transcode.json"};
    c.configure = [](MvxConfig&) {};
    c.audio_kind = 2;
    c.video_kind = 2;
    c.auto_mix = true;
    c.width = 320, c.height = 180, c.fps = 10;
    c.desktop = test::Desktop(1920, 1080, 5);
    c.parameters.screen_transcode = true;
    cases.push_back(c);
  }
  {
    // Simulcast on, no screen layers: the single screen layer of
    // "allowNonRequest".
    SourceCase c{"pub_e2e_screen_allow_non_request.json"};
    c.configure = [layered](MvxConfig& m) {
      layered(m, kCameraLayers);
      m.general_sim_config_.allowNonRequest = true;
      m.general_sim_config_.screenRatio = 0.5f;
    };
    c.simulcast = true;
    c.video_kind = 2;
    c.audio_tracks = 0;
    c.width = 320, c.height = 180, c.fps = 10;
    c.customized = test::Customized(1920, 1080, 10, 0);
    cases.push_back(c);
  }
  {
    SourceCase c{"pub_e2e_desktop_only.json"};
    c.configure = [](MvxConfig& m) {
      m.screen_update_config_.enable_v2 = true;
      m.video_fec_config_v2_.enable_fec = true;
    };
    c.video_kind = 2;
    c.audio_tracks = 0;
    c.width = 320, c.height = 180, c.fps = 10;
    c.desktop = test::Desktop(2560, 1440, 15);
    c.parameters.video.push_back({{kVideoCodeVp8, ""}, 1200, false});
    cases.push_back(c);
  }
  {
    // Neither customized nor desktop parameters: no parameter objects.
    SourceCase c{"pub_e2e_no_parameters.json"};
    c.configure = [](MvxConfig&) {};
    c.audio_tracks = 2;
    c.width = 160, c.height = 120;
    c.attributes = {{"annotation", "0"}};
    cases.push_back(c);
  }
  return cases;
}

TEST_F(OnePcPublishE2eTest, SourceTableRequestsMatchTheirGoldensAndTheServerCountsExactlyTheirSsrcs) {
  int serial = 0;
  for (const SourceCase& c : SourceCases()) {
    SCOPED_TRACE(c.golden);
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& m) { c.configure(m); });
    auto channel = MakeOnePc(config);
    ASSERT_TRUE(channel);
    pc_test::OnSdk([&] { channel->SetSimulcastEnabled(c.simulcast); });
    ASSERT_TRUE(Negotiate(channel));
    StartBitrate(channel);
    const std::string connection = channel->GetConnectionId();

    const std::string label = "src" + std::to_string(++serial);
    auto media = Media(label, false, c.width, c.height, c.fps);
    for (int i = 0; i < c.audio_tracks; ++i) {
      media->AddTrack(factory_->CreateLocalAudioTrack(label + "-a" + std::to_string(i), false));
    }
    auto stream = std::make_shared<SourceStream>(label, media, c.video_kind);
    stream->audio_kind = c.audio_kind;
    stream->attributes = c.attributes;
    stream->auto_mix = c.auto_mix;
    stream->customized_parameters = c.customized;
    stream->desktop_parameters = c.desktop;
    std::vector<BatchOutcome> outcomes;
    PublishBatch(channel, {stream}, outcomes, serial, 20000, c.parameters);

    // The tree as the fixture received it.
    const Json::Value request = NextRequest("batch-publish");
    ASSERT_TRUE(request.isObject()) << vela::media_server::JsonLine(request);
    EXPECT_EQ(request["connectionId"].asString(), connection);
    std::map<uint64_t, std::string> names;
    test::ExpectMatchesGolden(c.golden, Normalized(request, names));

    auto entries = outcomes[0].Settle(1, 300, pc_test::kReadyMs);
    ASSERT_EQ(entries.size(), 1u);
    ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;
    EXPECT_EQ(entries[0].audio.size(), static_cast<size_t>(c.audio_tracks));
    EXPECT_EQ(entries[0].video.size(), 1u);

    // The request announces what the channel's record holds, and the
    // server receives on exactly those primaries.
    const std::set<uint32_t> video = RequestPrimaries(request, "video");
    const std::set<uint32_t> audio = RequestPrimaries(request, "audio");
    EXPECT_EQ(video.size(), c.video_layers);
    EXPECT_EQ(audio.size(), static_cast<size_t>(c.audio_tracks));
    std::set<uint32_t> recorded;
    for (const auto& [track, primaries] : RecordPrimaries(channel, label)) {
      recorded.insert(primaries.begin(), primaries.end());
    }
    std::set<uint32_t> announced = video;
    announced.insert(audio.begin(), audio.end());
    EXPECT_EQ(recorded, announced);
    std::set<uint32_t> told;
    for (const auto& [ssrc, figures] : ServerLayers(connection)) told.insert(ssrc);
    EXPECT_EQ(told, announced);

    // The maps name the server's sessions.
    const auto sessions = ServerSessions(connection, label);
    for (const auto& map : {entries[0].audio, entries[0].video}) {
      for (const auto& [track, session] : map) EXPECT_EQ(sessions.at(track), session) << track;
    }

    // Frames on every layer's primary, tone blocks on every audio ssrc.
    EXPECT_TRUE(WaitCounted(connection, {video.begin(), video.end()}, {audio.begin(), audio.end()}, 5, 20))
        << vela::media_server::JsonLine(ServerStats(connection));
    ForgetOnePc(channel);
    StopSources();
  }
}

TEST_F(OnePcPublishE2eTest, AcceptedTracksRegisterTheirStatisticsModulesAndRefusedOnesNone) {
  auto channel = NegotiatedUplink();
  ASSERT_TRUE(channel);
  const std::string connection = channel->GetConnectionId();
  std::vector<std::shared_ptr<zuv::base::LocalStream>> streams;
  for (const char* id : {"stat-a", "stat-b", "stat-refused"}) {
    streams.push_back(std::make_shared<pc_test::TestLocalStream>(id, Media(id, true, 160, 120)));
  }
  ASSERT_TRUE(fixture_->MediaKnob("batch-publish",
                                  R"({"refuse":[{"track":"stat-refused-a","code":7,"msg":"no"},)"
                                  R"({"track":"stat-refused-v","code":7,"msg":"no"}]})"));
  std::vector<BatchOutcome> outcomes;
  PublishBatch(channel, streams, outcomes, 1);
  for (size_t i = 0; i < streams.size(); ++i) {
    SCOPED_TRACE(streams[i]->Id());
    auto entries = outcomes[i].Settle(1, 200, pc_test::kReadyMs);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].success, i < 2) << entries[0].code << " " << entries[0].message;
  }
  for (const char* id : {"stat-a", "stat-b"}) {
    SCOPED_TRACE(id);
    const auto primaries = RecordPrimaries(channel, id);
    ASSERT_EQ(primaries.size(), 2u);
    const std::string audio = std::to_string(primaries.at(std::string(id) + "-a").front());
    const std::string video = std::to_string(primaries.at(std::string(id) + "-v").front());
    auto modules = pc_test::OnSdk([&] {
      auto stats = statistics_->FindChannel(id);
      return stats ? stats->modules : std::map<std::string, std::string>{};
    });
    EXPECT_EQ(modules["audio_send_stream"], audio);
    EXPECT_EQ(modules["video_send_stream"], video);
    EXPECT_EQ(modules["bwe"], video);
    // Registered on the ssrcs the server counts under the track's session.
    const auto layers = ServerLayers(connection);
    EXPECT_EQ(layers.count(static_cast<uint32_t>(std::stoul(audio))), 1u);
    EXPECT_EQ(layers.count(static_cast<uint32_t>(std::stoul(video))), 1u);
  }
  auto refused = pc_test::OnSdk([&] {
    auto stats = statistics_->FindChannel("stat-refused");
    return stats ? stats->modules : std::map<std::string, std::string>{};
  });
  EXPECT_EQ(refused.count("audio_send_stream"), 0u);
  EXPECT_EQ(refused.count("video_send_stream"), 0u);
  EXPECT_EQ(refused.count("bwe"), 0u);
  EXPECT_TRUE(RecordPrimaries(channel, "stat-refused").empty());
}

// A failed request schedules a collation; the server refuses three in a
// row: two more follow, the third ends the cycle. The next failure starts
// a fresh cycle, whose collation drops at the server what the client gave up.
TEST_F(OnePcPublishE2eTest, CollationCycleThroughTheServer) {
  constexpr int kDelayMs = 200;
  // Whole streams are published with the track publish switch off; the
  // collation lists the stream book then.
  auto config = std::make_shared<MvxConfig>();
  config->WithLock([](MvxConfig& c) { c.one_pc_config_v1_.track_pub_api = false; });
  auto channel = NegotiatedUplink(config, {38000, kDelayMs});
  ASSERT_TRUE(channel);
  pc_test::OnSdk([&] { channel->SetCollateConfig(true, 0); });
  const std::string connection = channel->GetConnectionId();

  auto kept = std::make_shared<pc_test::TestLocalStream>("kept", Media("kept", true, 160, 120));
  std::vector<BatchOutcome> first;
  PublishBatch(channel, {kept}, first, 1);
  auto ok = first[0].Settle(1, 100, pc_test::kReadyMs);
  ASSERT_EQ(ok.size(), 1u);
  ASSERT_TRUE(ok[0].success) << ok[0].code << " " << ok[0].message;

  // Accepted by the server, answered after the client's time-out: the
  // server holds sessions the client gave up.
  ASSERT_TRUE(fixture_->MediaKnob("batch-publish", R"({"delay_ack_ms":1500})"));
  ASSERT_TRUE(fixture_->MediaKnob("collate", R"({"failure":"RoomBusy"})", 3));
  auto late = std::make_shared<pc_test::TestLocalStream>("late", Media("late", true, 160, 120));
  std::vector<BatchOutcome> second;
  PublishBatch(channel, {late}, second, 2, 400);
  auto timed_out = second[0].Settle(1, 100, pc_test::kReadyMs);
  ASSERT_EQ(timed_out.size(), 1u);
  EXPECT_EQ(timed_out[0].code, 4001);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Json::Value collate = NextRequest("collate", 5000);
    ASSERT_TRUE(collate.isObject());
    EXPECT_EQ(collate["options"][0]["connectionId"].asString(), connection);
    EXPECT_EQ(collate["options"][0]["direction"].asString(), "in");
    std::set<std::string> listed;
    for (const Json::Value& id : collate["options"][0]["sessionIds"]) listed.insert(id.asString());
    EXPECT_EQ(listed, (std::set<std::string>{ok[0].audio.at("kept-a"), ok[0].video.at("kept-v")}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs * 4));
  EXPECT_EQ(fixture_->CountRequests("collate"), 3);
  EXPECT_EQ(pc_test::OnSdk([&] { return channel->collate_count(); }), 0);
  EXPECT_FALSE(pc_test::OnSdk([&] { return channel->collate_scheduled(); }));
  EXPECT_EQ(ServerSessions(connection, "late").size(), 2u) << "the server kept what the client gave up";

  // A signalling failure starts a fresh cycle; its collation succeeds.
  ASSERT_TRUE(fixture_->MediaKnob("batch-publish", R"({"failure":"timeout"})"));
  auto refused = std::make_shared<pc_test::TestLocalStream>("refused", Media("refused", true, 160, 120));
  std::vector<BatchOutcome> third;
  PublishBatch(channel, {refused}, third, 3);
  ASSERT_EQ(third[0].Settle(1, 100, pc_test::kReadyMs).size(), 1u);
  ASSERT_TRUE(NextRequest("collate", 5000).isObject());
  EXPECT_TRUE(pc_test::WaitFor([&] { return ServerSessions(connection, "late").empty(); }, 5000));
  EXPECT_EQ(ServerSessions(connection, "kept").size(), 2u);
  EXPECT_EQ(pc_test::OnSdk([&] { return channel->collate_count(); }), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs * 3));
  EXPECT_EQ(fixture_->CountRequests("collate"), 4);
  // The stream the client kept is still received.
  const auto primaries = RecordPrimaries(channel, "kept");
  const uint32_t video = primaries.at("kept-v").front();
  const int before = ServerLayers(connection)[video]["frames"].asInt();
  EXPECT_TRUE(WaitCounted(connection, {video}, {}, before + 5, 0, 5000));
}

// Publish, withdraw before the answer, publish again; then the first
// request's answer arrives: it cancels its own item once and the new sender
// keeps sending on its ssrcs.
TEST_F(OnePcPublishE2eTest, TheOldAnswerAfterAWithdrawalAndARepublishLeavesTheNewSenderSending) {
  auto channel = NegotiatedUplink();
  ASSERT_TRUE(channel);
  const std::string connection = channel->GetConnectionId();
  auto stream = std::make_shared<pc_test::TestLocalStream>("again", Media("again", true, 160, 120));
  ASSERT_TRUE(fixture_->MediaKnob("batch-publish", R"({"delay_ack_ms":2500})"));
  std::vector<BatchOutcome> first;
  PublishBatch(channel, {stream}, first, 1, 0);
  ASSERT_TRUE(NextRequest("batch-publish").isObject());

  pc_test::Outcome withdrawn;
  pc_test::OnSdk([&] {
    std::vector<StreamRemovalRequest> requests(1);
    requests[0].stream_id = "again";
    requests[0].on_success = withdrawn.success();
    requests[0].on_failure = withdrawn.failure();
    channel->BatchUnpublish(requests);
  });
  const auto removal = withdrawn.Only(100, pc_test::kReadyMs);
  if (!removal.success && log_->Count("BatchUnpublish: not carried by this channel yet") > 0) {
    GTEST_SKIP() << "the channel does not carry BatchUnpublish yet";
  }
  ASSERT_TRUE(removal.success) << removal.code << " " << removal.message;

  std::vector<BatchOutcome> second;
  PublishBatch(channel, {stream}, second, 2);
  auto republished = second[0].Settle(1, 100, pc_test::kReadyMs);
  ASSERT_EQ(republished.size(), 1u);
  ASSERT_TRUE(republished[0].success) << republished[0].code << " " << republished[0].message;
  const auto primaries = RecordPrimaries(channel, "again");
  const uint32_t video = primaries.at("again-v").front();
  const uint32_t audio = primaries.at("again-a").front();
  ASSERT_TRUE(WaitCounted(connection, {video}, {audio}, 5, 10));

  // The old answer: the first item is cancelled once.
  auto cancelled = first[0].Settle(1, 500, 6000);
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0].code, 5008);
  EXPECT_EQ(cancelled[0].message, "Operation Cancelled.");
  EXPECT_EQ(second[0].entries().size(), 1u);
  // The new tracks stay on the connection and keep sending.
  const std::string sdp = LocalSdp(channel);
  EXPECT_NE(sdp.find("a=ssrc:" + std::to_string(video) + " "), std::string::npos);
  EXPECT_NE(sdp.find("a=ssrc:" + std::to_string(audio) + " "), std::string::npos);
  const int64_t bytes = OutboundBytes(*channel, video);
  const int frames = ServerLayers(connection)[video]["frames"].asInt();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_GT(OutboundBytes(*channel, video), bytes);
  EXPECT_GE(ServerLayers(connection)[video]["frames"].asInt(), frames + 5);
  EXPECT_EQ(pc_test::OnSdk([&] { return channel->published_streams().at("again").request_id; }), 2u);
}

// ---- Negotiation ----------------------------------------------------------------------------

// The create request's members over the switches, as the fixture received
// them; the server takes each offer and the negotiation succeeds once. A
// failover row renegotiates a connection that was up.
TEST_F(OnePcPublishE2eTest, CreateRequestMembersOverTheSwitchesAgainstTheServer) {
  struct Row {
    const char* name;
    bool downlink;
    std::function<void(MvxConfig&)> edit;
    bool ext_loss_rate;
    bool failover;
    std::vector<std::string> options;  // in key order
    Json::Value pcc;                   // "enablePccLossDetect" (null: absent)
    Json::Value failover_member;       // "failover" (null: absent)
  };
  const std::vector<std::string> base = {"supportBFrame", "supportCVO", "supportLossRateBasedRR"};
  const std::vector<Row> rows = {
      {"uplink defaults", false, [](MvxConfig&) {}, false, false, base, {}, {}},
      {"downlink defaults", true, [](MvxConfig&) {}, false, false, base, {}, {}},
      {"ext loss rate", false, [](MvxConfig&) {}, true, false,
       {"supportBFrame", "supportCVO", "supportExtLossRate", "supportLossRateBasedRR"}, {}, {}},
      {"ext loss rate downlink", true, [](MvxConfig&) {}, true, false,
       {"supportBFrame", "supportCVO", "supportExtLossRate", "supportLossRateBasedRR"}, {}, {}},
      {"audio transport", false,
       [](MvxConfig& c) {
         c.audio_transport_config_.red = true;
         c.audio_transport_config_.csrc_enable = true;
         c.audio_transport_config_.round_trip_rtt_enable = true;
         c.audio_transport_config_.enable_new_red_turning_logic = true;
         c.audio_transport_config_.enable_new_red_nack_logic = true;
         c.audio_transport_config_.enable_rr_lossrate_based_red = false;
       },
       false, false,
       {"supportAudioRed", "supportBFrame", "supportCSRC", "supportCVO", "supportNewRedLogic", "supportRoundRTT"}, {},
       {}},
      {"new red needs both", false, [](MvxConfig& c) { c.audio_transport_config_.enable_new_red_nack_logic = true; },
       false, false, base, {}, {}},
      {"general: no b-frames", false, [](MvxConfig& c) { c.kSdkConfig.arcrtc_general = true; }, false, false,
       {"supportCVO", "supportLossRateBasedRR"}, {}, {}},
      {"loss detection downlink", true, [](MvxConfig& c) { c.server_bwe_config_.pcc = true; }, false, false, base,
       true, {}},
      {"loss detection never uplink", false, [](MvxConfig& c) { c.server_bwe_config_.pcc = true; }, false, false,
       base, {}, {}},
      {"failover uplink", false, [](MvxConfig&) {}, false, true, base, {}, true},
      {"failover downlink", true, [](MvxConfig&) {}, false, true, base, {}, true},
      {"failover downlink general resub", true,
       [](MvxConfig& c) {
         c.kSdkConfig.arcrtc_general = true;
         c.arc_rtc_failover_config_.resub = true;
       },
       false, true, {"supportCVO", "supportLossRateBasedRR"}, {}, false},
      {"failover downlink general", true, [](MvxConfig& c) { c.kSdkConfig.arcrtc_general = true; }, false, true,
       {"supportCVO", "supportLossRateBasedRR"}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto config = std::make_shared<MvxConfig>();
    config->WithLock([&](MvxConfig& c) { row.edit(c); });
    auto channel = MakeOnePc(config);
    ASSERT_TRUE(channel);
    pc_test::OnSdk([&] { channel->SetSupportExtLossRate(row.ext_loss_rate); });
    ASSERT_TRUE(Negotiate(channel, row.downlink));
    if (row.failover) {
      // The connection was up; the failover renegotiates it under its id.
      ASSERT_TRUE(NextRequest("create-peer-connection").isObject());
      pc_test::Outcome restarted;
      ASSERT_TRUE(pc_test::OnSdk(
          [&] { return channel->IceRestart(false, restarted.success(), restarted.failure()); }));
      const auto entry = restarted.Only(300, pc_test::kReadyMs);
      EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
    }
    const Json::Value request = NextRequest("create-peer-connection");
    ASSERT_TRUE(request.isObject());
    EXPECT_EQ(request["connectionId"].asString(), channel->GetConnectionId());
    EXPECT_EQ(request["direction"].asString(), row.downlink ? "out" : "in");
    EXPECT_EQ(request["sdpOffer"].asString().rfind("v=0", 0), 0u);
    EXPECT_EQ(request["options"].getMemberNames(), row.options);
    for (const std::string& key : row.options) EXPECT_EQ(request["options"][key], 1) << key;
    EXPECT_EQ(request.get("enablePccLossDetect", Json::Value()), row.pcc);
    EXPECT_EQ(request.get("failover", Json::Value()), row.failover_member);
    const Json::Value stats = ServerStats(channel->GetConnectionId());
    EXPECT_EQ(stats["direction"].asString(), row.downlink ? "out" : "in");
    EXPECT_TRUE(stats["ready_sent"].asBool());
    ForgetOnePc(channel);
  }
}

// ---- Teardown -------------------------------------------------------------------------------

// The channel released with requests pending at the server (their answers
// come later) and a collation scheduled: on the SDK thread, on an engine
// thread, and inside the callback of one of its items. Each item is
// answered once, nothing blocks, and nothing of the channel runs
// afterwards: the late answers and the collation find no channel.
TEST_F(OnePcPublishE2eTest, ReleasedWithItemsPendingAtTheServerEachIsAnsweredOnce) {
  enum class Where { kSdkThread, kEngineThread, kInsideItsCallback };
  int serial = 0;
  for (const Where where : {Where::kSdkThread, Where::kEngineThread, Where::kInsideItsCallback}) {
    SCOPED_TRACE(static_cast<int>(where));
    auto channel = NegotiatedUplink(nullptr, {38000, 300});
    ASSERT_TRUE(channel);
    std::weak_ptr<Channel> weak = channel;
    const std::string first_id = "held" + std::to_string(++serial);
    const std::string second_id = "held" + std::to_string(++serial);
    auto first = std::make_shared<pc_test::TestLocalStream>(first_id, Media(first_id, true, 160, 120));
    auto second = std::make_shared<pc_test::TestLocalStream>(second_id, Media(second_id, true, 160, 120));
    ASSERT_TRUE(fixture_->MediaKnob("batch-publish", R"({"delay_ack_ms":1500})", 2));
    std::vector<BatchOutcome> a, b;
    PublishBatch(channel, {first}, a, 1, 0);
    ASSERT_TRUE(NextRequest("batch-publish").isObject());
    b.resize(1);
    auto holder = std::make_shared<std::shared_ptr<Channel>>(channel);
    pc_test::OnSdk([&] {
      channel->SetCollateConfig(true, 0);
      std::vector<StreamPublishItem> items(1);
      items[0].stream = second;
      items[0].on_success = b[0].streams();
      auto record = b[0].failure();
      if (where == Where::kInsideItsCallback) {
        // Its time-out releases the channel from inside the callback; the
        // first request is still pending then.
        items[0].parameters.timeout_ms = 600;
        items[0].on_failure = [record, holder](ExceptionPtr e) {
          holder->reset();
          record(std::move(e));
        };
      } else {
        items[0].on_failure = record;
      }
      items[0].request_id = 2;
      channel->BatchPublish(items);
    });
    ASSERT_TRUE(NextRequest("batch-publish").isObject());
    ForgetOnePc(channel);
    if (where == Where::kInsideItsCallback) {
      holder.reset();
      channel.reset();
    } else {
      pc_test::OnSdk([&] { channel->ScheduleCollate(); });
      holder.reset();
      if (where == Where::kSdkThread) {
        pc_test::OnSdk([&] { channel.reset(); });
      } else {
        factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE, [&] { channel.reset(); });
      }
    }
    auto ae = a[0].Settle(1, 100, 5000);
    ASSERT_EQ(ae.size(), 1u);
    EXPECT_EQ(ae[0].code, 5008);
    EXPECT_EQ(ae[0].message, "Operation Cancelled.");
    EXPECT_TRUE(ae[0].on_sdk_thread);
    auto be = b[0].Settle(1, 100, 5000);
    ASSERT_EQ(be.size(), 1u);
    EXPECT_EQ(be[0].code, where == Where::kInsideItsCallback ? 4001 : 5008);
    EXPECT_TRUE(be[0].on_sdk_thread);
    EXPECT_TRUE(pc_test::WaitFor([&] { return weak.expired(); }, 5000));

    // The late answers come and the collation's time passes: no channel
    // code runs, and no item hears twice.
    const size_t lines = log_->Count("ConfPeerConnectionChannel2");
    const int collations = fixture_->CountRequests("collate");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(a[0].entries().size(), 1u);
    EXPECT_EQ(b[0].entries().size(), 1u);
    EXPECT_EQ(log_->Count("ConfPeerConnectionChannel2"), lines);
    EXPECT_EQ(fixture_->CountRequests("collate"), collations);
    // The SDK thread still runs tasks.
    EXPECT_TRUE(pc_test::OnSdk([] { return true; }));
  }
  // The engine's lines with the ICE password were seen, masked (the
  // fixture's check finds no unmasked one).
  EXPECT_GT(log_->Count("pwd: ******"), 0u);
}

}  // namespace
}  // namespace zuv::conference::onepc_e2e
