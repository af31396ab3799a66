// The codec factories on loopback calls between two dependency factories:
// the dummy codecs sending configured files (with a key-frame request after
// induced loss), and an application decoder decoding through libavcodec.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <chrono>
#include <mutex>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>
#include <json/json.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/video_send_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/log.h"
#include "api/jsep.h"
#include "api/stats/rtcstats_objects.h"
#include "rtc_base/event.h"
#include "pc/session_description.h"
#include "sdk/base/pc_channel/peer_connection_channel_taps.h"
#include "testing/codecs/av_decoder.h"
#include "testing/common/sanitized_build.h"
#include "sdk/base/codecs/dummy_codec/dummy_codec_test_util.h"
#include "sdk/base/codecs/encoder_factory/encode_error_recorder.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/pc_factory_call_test_util.h"
#include "testing/common/loopback_util.h"
#include "testing/streams/capture/stream_call.h"
#include "testing/udp_relay/udp_relay.h"

namespace zuv::base {
namespace {

using call_test::LoopbackCallEnvironment;
using call_test::WaitUntil;
using vela::media::MvxConfig;
using vela::testing::FreeUdpPort;
using vela::testing::UdpRelay;
using namespace std::chrono_literals;

const auto* const kQuietConsole =
    ::testing::AddGlobalTestEnvironment(new call_test::QuietConsole(vela::base::LogSeverity::kWarning));

// One file per size class, each of its own picture size so the far end
// tells them apart; numbered pattern frames.
struct FileSet {
  static constexpr int kFrames = 300;
  testing::TempDir dir;
  std::map<std::string, std::pair<int, int>> sizes = {
      {"ld", {160, 120}}, {"sd", {192, 144}}, {"hd", {256, 144}}, {"fhd", {320, 180}}};
  std::map<std::string, std::string> paths;
  FileSet() {
    for (const auto& [id, size] : sizes)
      paths[id] = dir.Write(id + ".h264", testing::EncodeH264Pattern(size.first, size.second, kFrames).bytes);
  }
  std::shared_ptr<MvxConfig> DummyConfig() const {
    auto config = std::make_shared<MvxConfig>();
    config->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
    config->WithLock([&](MvxConfig& c) {
      c.dummy_codec_config_.enable = true;
      for (const auto& [id, path] : paths) c.dummy_codec_config_.codecs["H264"].push_back({id, path});
    });
    return config;
  }
};

class CodecsCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { files_ = new FileSet(); }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }
  static FileSet* files_;
};
FileSet* CodecsCallTest::files_ = nullptr;

// The caller (dummy codecs on) sends the file of its source's size class; the
// far end (dummy codecs off) decodes frames of the file's size.
TEST_F(CodecsCallTest, DummyEncoderSendsTheFileOfItsClass) {
  struct Case {
    int width, height;
    const char* id;
  };
  for (const Case& c : {Case{320, 240, "ld"}, Case{640, 480, "sd"}, Case{640, 481, "hd"}, Case{1920, 1080, "fhd"}}) {
    SCOPED_TRACE(c.id);
    auto caller = PeerConnectionDependencyFactory::Create(1, false, files_->DummyConfig(), LoopbackCallEnvironment());
    auto callee = PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(), LoopbackCallEnvironment());
    ASSERT_TRUE(caller && callee);
    ASSERT_EQ(caller->video_factory_choice().decoder, VideoDecoderChoice::kDummy);
    auto source = vela::media::SyntheticVideoSource::Create(c.width, c.height, 30);
    source->Start();
    auto media = caller->CreateLocalMediaStream("dummy-stream");
    media->AddTrack(caller->CreateLocalVideoTrack("dummy-video", source.get()));
    testing::StreamCall::Options options;
    options.start_bitrate_bps = 5000000;
    testing::StreamCall call(*caller, *callee, options);
    ASSERT_TRUE(call.Start(*media));
    ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
    const auto [w, h] = files_->sizes.at(c.id);
    EXPECT_TRUE(WaitUntil(10s, [&] { return call.received().counters().size() >= 20; }));
    EXPECT_EQ(call.received().width(), w);
    EXPECT_EQ(call.received().height(), h);
    // The file's frames in order from its first one (the far end's key-frame
    // requests at the start restart it at 0).
    const auto counters = call.received().counters();
    ASSERT_GE(counters.size(), 20u);
    EXPECT_EQ(counters.front(), 0);
    for (size_t i = 1; i < counters.size(); ++i) {
      if (counters[i] != 0) {
        EXPECT_EQ(counters[i], counters[i - 1] + 1) << i;
      }
    }
    call.Stop();
    source->Stop();
  }
}

// RTP from the caller is lost for a while; the far end asks for a key frame
// and the dummy encoder starts the file again.
TEST_F(CodecsCallTest, KeyFrameRequestAfterLossRestartsAtTheFirstFrame) {
  auto caller = PeerConnectionDependencyFactory::Create(1, false, files_->DummyConfig(), LoopbackCallEnvironment());
  auto callee = PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(), LoopbackCallEnvironment());
  ASSERT_TRUE(caller && callee);
  const uint16_t callee_port = FreeUdpPort();
  auto relay = UdpRelay::Start(false, callee_port);
  ASSERT_TRUE(relay);
  std::atomic<bool> drop_rtp{false};
  relay->SetFilter([&](UdpRelay::Direction d, uint64_t, const uint8_t* data, size_t size) {
    // RTP (not RTCP, STUN or DTLS) towards the callee.
    const bool rtp = size >= 12 && (data[0] & 0xC0) == 0x80 && !(data[1] >= 192 && data[1] <= 223);
    return d == UdpRelay::kToServer && rtp && drop_rtp.load() ? UdpRelay::kDrop : UdpRelay::kPass;
  });
  auto source = vela::media::SyntheticVideoSource::Create(320, 240, 30);
  source->Start();
  auto media = caller->CreateLocalMediaStream("dummy-stream");
  media->AddTrack(caller->CreateLocalVideoTrack("dummy-video", source.get()));
  testing::StreamCall::Options options;
  options.callee_port = callee_port;
  options.relay_port = relay->port();
  options.start_bitrate_bps = 2000000;
  testing::StreamCall call(*caller, *callee, options);
  ASSERT_TRUE(call.Start(*media));
  ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
  ASSERT_TRUE(WaitUntil(10s, [&] { return call.received().counters().size() >= 15; }));
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kWarning);
  const size_t before = call.received().counters().size();
  const int last_before = call.received().counters().back();
  ASSERT_LT(last_before, 100);
  drop_rtp = true;
  std::this_thread::sleep_for(3500ms);  // longer than the far end waits for a decodable frame
  drop_rtp = false;
  // Well before the file's natural end (frame 299), frame 0 comes again.
  EXPECT_TRUE(WaitUntil(4s, [&] {
    const auto counters = call.received().counters();
    return counters.size() > before &&
           std::find(counters.begin() + static_cast<long>(before), counters.end(), 0) != counters.end();
  })) << ::testing::PrintToString(call.received().counters());
  const auto counters = call.received().counters();
  const auto restart = std::find(counters.begin() + static_cast<long>(before), counters.end(), 0);
  ASSERT_NE(restart, counters.end());
  EXPECT_LT(*(restart - 1), FileSet::kFrames - 1);  // not the loop at the file's end
  EXPECT_TRUE(log.Contains("requesting keyframe"));
  call.Stop();
  source->Stop();
}

// Dummy decoders at the far end answer and deliver nothing.
TEST_F(CodecsCallTest, DummyDecoderDeliversNothing) {
  auto caller = PeerConnectionDependencyFactory::Create(1, false, files_->DummyConfig(), LoopbackCallEnvironment());
  auto callee = PeerConnectionDependencyFactory::Create(1, false, files_->DummyConfig(), LoopbackCallEnvironment());
  ASSERT_TRUE(caller && callee);
  vela::media::LoopbackCallConfig config;
  config.video_codec = "H264";
  config.width = 320;
  config.height = 240;
  config.caller_factory = caller->GetPeerConnectionFactory().get();
  config.callee_factory = callee->GetPeerConnectionFactory().get();
  vela::media::LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
  vela::media::LoopbackStats stats;
  EXPECT_TRUE(WaitUntil(10s, [&] {
    stats = call.GetStats();
    return stats.video_bytes_received > 20000;
  }));
  EXPECT_EQ(stats.video_codec_received, "video/H264");
  EXPECT_EQ(stats.video_frames_decoded, 0u);
  EXPECT_EQ(call.received_video().frames(), 0);
  call.Stop();
}

// The far end's application decoder gets every frame whole (libavcodec
// decodes each to one picture whose pattern number reads back), key frames
// flagged, RTP timestamps rising.
TEST_F(CodecsCallTest, ApplicationDecoderDecodesThroughTheProxy) {
  auto record = std::make_shared<testing::RecordingAvDecoder::Record>();
  PcFactoryEnvironment callee_env = LoopbackCallEnvironment();
  callee_env.external_video_decoder = std::make_shared<testing::RecordingAvDecoder>(record);
  auto caller = PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(), LoopbackCallEnvironment());
  auto callee = PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(), callee_env);
  ASSERT_TRUE(caller && callee);
  ASSERT_EQ(callee->video_factory_choice().decoder, VideoDecoderChoice::kCustomized);
  vela::media::LoopbackCallConfig config;
  config.video_codec = "H264";
  config.width = 320;
  config.height = 240;
  config.caller_factory = caller->GetPeerConnectionFactory().get();
  config.callee_factory = callee->GetPeerConnectionFactory().get();
  vela::media::LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
  EXPECT_TRUE(WaitUntil(10s, [&] {
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->arrivals.size() >= 60;
  }));
  call.Stop();

  std::lock_guard<std::mutex> lock(record->mutex);
  EXPECT_EQ(record->inits, std::vector<int32_t>{3});
  const auto& arrivals = record->arrivals;
  ASSERT_GE(arrivals.size(), 60u);
  EXPECT_TRUE(arrivals.front().key_frame);
  int keys = 0;
  for (size_t i = 0; i < arrivals.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& a = arrivals[i];
    EXPECT_TRUE(a.decoded);
    ASSERT_TRUE(a.counter.has_value());
    EXPECT_EQ(a.width, 320);
    EXPECT_EQ(a.key_frame, a.has_idr);
    keys += a.key_frame;
    if (i > 0) {
      EXPECT_GT(static_cast<int32_t>(a.rtp_timestamp - arrivals[i - 1].rtp_timestamp), 0);
      ASSERT_TRUE(arrivals[i - 1].counter.has_value());
      EXPECT_GT(*a.counter, *arrivals[i - 1].counter);
    }
  }
  EXPECT_GE(keys, 1);
  // Nothing came back into the engine.
  EXPECT_EQ(call.received_video().frames(), 0);
}

// On the simulcast adapter path our H.264 encoder carries the call: the far
// end decodes the pattern whole at the sent size, its counters rising from
// the first frame (an IDR). The encode error callback set on the dependency
// factory hears the encoder's init cost (through the adapter and the
// watchdog's decorator, which hide the encoder), and so does the video send
// statistics of the stream it encodes for: codec, encoder name and the
// first frame's init time.
TEST_F(CodecsCallTest, OurH264EncoderCarriesACallBehindTheSimulcastAdapter) {
  vela::media::testing::EncodeErrorRecorder encode_errors;  // outlives the factory
  auto caller_config = std::make_shared<MvxConfig>();
  caller_config->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
  auto caller = PeerConnectionDependencyFactory::Create(1, false, caller_config, LoopbackCallEnvironment());
  auto callee = PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(), LoopbackCallEnvironment());
  ASSERT_TRUE(caller && callee);
  caller->SetEncodeErrorCallback(&encode_errors);
  // As a connection's feed made before the call: the caller's send streams
  // count in this registry.
  auto registry = std::make_shared<vela::media::WebrtcStatistics>();
  caller->receive_stats_routes()->send_video.Set(registry);
  vela::base::CapturingLogSink log;
  vela::base::ScopedLogSink scoped(&log, vela::base::LogSeverity::kInfo);
  vela::media::LoopbackCallConfig config;
  config.video_codec = "H264";
  config.width = 640;
  config.height = 360;
  config.start_bitrate_bps = 1000000;
  config.caller_factory = caller->GetPeerConnectionFactory().get();
  config.callee_factory = callee->GetPeerConnectionFactory().get();
  vela::media::LoopbackCall call(config);
  ASSERT_TRUE(call.Start()) << call.error();
  ASSERT_TRUE(call.WaitConnected(15000)) << call.error();
  EXPECT_TRUE(WaitUntil(10s, [&] { return call.received_video().counters().size() >= 60; }));
  std::shared_ptr<vela::media::VideoSendStreamStatsSource> source;
  for (const auto& sender : call.caller_connection()->GetSenders()) {
    const webrtc::RtpParameters parameters = sender->GetParameters();
    if (sender->media_type() != cricket::MEDIA_TYPE_VIDEO || parameters.encodings.empty() ||
        !parameters.encodings[0].ssrc) {
      continue;
    }
    const void* transport = vela::media::ConnectionSendTransport(call.caller_connection().get());
    const void* proxy = transport ? vela_video_send_stream_proxy(transport, *parameters.encodings[0].ssrc) : nullptr;
    source = vela::media::VideoSendStatsRouter::Instance().Attach(proxy, registry);
  }
  ASSERT_TRUE(source) << "the caller's video send stream has a source in the registry";
  source->RegisterStatsSource("video");
  Json::Value stats, first_frame;
  for (vela::media::StatsEvent& e : vela::media::CollectEvents(*registry, "video_send_stream", "video")) {
    if (e.event == "stats") stats = e.attributes;
    if (e.event == "first_frame") first_frame = e.attributes;
  }
  source->DeregisterStatsSource();
  EXPECT_EQ(stats["attr_codec"].asString(), "H264");
  EXPECT_EQ(stats["attr_codec_name"].asString(), "OpenH264");
  EXPECT_EQ(first_frame["attr_codec_name"].asString(), "OpenH264") << "the init cost came before the first frame";
  call.Stop();
  EXPECT_TRUE(log.Contains("Creating H264EncoderImpl."));
  EXPECT_TRUE(log.Contains("InitEncode, InitializeExt one encoder, w:640, h:360"));
  EXPECT_TRUE(log.Contains("will generate key frame(by state) for layer 0"));
  // One init cost per InitEncode of our encoder, nothing else.
  const std::vector<std::string> costs = encode_errors.costs();
  EXPECT_EQ(costs.size(), log.LinesContaining("codec H264EncoderImpl::InitEncode bef SetRateAllocation.").size());
  EXPECT_FALSE(costs.empty());
  for (const std::string& cost : costs)
    EXPECT_EQ(cost, "EncoderErrorItem {method:init, hw:0, code:0, codec:3, codecName:OpenH264}");
  EXPECT_TRUE(encode_errors.errors().empty());
  EXPECT_FALSE(encode_errors.negative_costs());
  const std::vector<int> counters = call.received_video().counters();
  ASSERT_GE(counters.size(), 60u);
  EXPECT_EQ(call.received_video().undecodable(), 0);
  EXPECT_EQ(call.received_video().width(), 640);
  EXPECT_EQ(call.received_video().height(), 360);
  for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]) << i;
}

// The sender's frames by SSRC, from its frame tap.
class SsrcFrames : public FrameReader {
 public:
  struct Frame {
    std::vector<uint8_t> bytes;
    bool key;
    std::chrono::steady_clock::time_point at;
  };
  void OnFrame(const webrtc::TransformableFrameInterface& frame) override {
    const auto& video = static_cast<const webrtc::TransformableVideoFrameInterface&>(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    frames_[frame.GetSsrc()].push_back(
        {{frame.GetData().begin(), frame.GetData().end()}, video.IsKeyFrame(), std::chrono::steady_clock::now()});
  }
  std::map<uint32_t, std::vector<Frame>> frames() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
  }

  struct Span {
    size_t bytes = 0, frames = 0;
  };
  // The bytes and frames of `frames` seen in [from, to).
  static Span In(const std::vector<Frame>& frames, std::chrono::steady_clock::time_point from,
                 std::chrono::steady_clock::time_point to) {
    Span span;
    for (const Frame& frame : frames) {
      if (frame.at < from || frame.at >= to) continue;
      span.bytes += frame.bytes.size();
      ++span.frames;
    }
    return span;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::vector<Frame>> frames_;
};

// The caller's one video stream sent as three layers (SSRCs 1000, 1010,
// 1020, each with its retransmission partner).
std::string ThreeLayerOffer(const std::string& sdp) {
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer =
      webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp);
  if (!offer) return sdp;
  for (cricket::ContentInfo& content : offer->description()->contents()) {
    cricket::MediaContentDescription* media = content.media_description();
    if (!media || media->type() != cricket::MEDIA_TYPE_VIDEO || media->streams().size() != 1) continue;
    cricket::StreamParams& stream = media->mutable_streams()[0];
    stream.ssrcs.clear();
    stream.ssrc_groups.clear();
    cricket::SsrcGroup sim(cricket::kSimSsrcGroupSemantics, {});
    for (uint32_t primary : {1000u, 1010u, 1020u}) {
      stream.ssrcs.push_back(primary);
      stream.AddFidSsrc(primary, primary + 1);
      sim.ssrcs.push_back(primary);
    }
    stream.ssrc_groups.push_back(sim);
  }
  std::string text;
  offer->ToString(&text);
  return text;
}

// A 720p camera stream sent as three layers by one of our encoders (the
// simulcast adapter path), the sender's encoded frames tapped by SSRC.
// Textured: the camera's grainy texture, and no quality adaptation (each
// layer keeps its size and frame rate on a loaded machine).
struct ThreeLayerCall {
  bool textured = false;
  std::unique_ptr<PeerConnectionDependencyFactory> caller, callee;
  vela::base::CapturingLogSink log;
  std::unique_ptr<vela::base::ScopedLogSink> scoped;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> source;
  std::unique_ptr<vela::media::LoopbackCall> call;
  std::shared_ptr<SsrcFrames> frames = std::make_shared<SsrcFrames>();
  // The registry the caller's send streams count in (as a connection's feed
  // made before the call names it).
  std::shared_ptr<vela::media::WebrtcStatistics> statistics = std::make_shared<vela::media::WebrtcStatistics>();

  ~ThreeLayerCall() {
    if (call) call->Stop();
    if (source) source->Stop();
  }

  bool Start() {
    auto caller_config = std::make_shared<MvxConfig>();
    caller_config->UpdateGrayConfig("enable_simulcast_encoder_adapter", true);
    caller = PeerConnectionDependencyFactory::Create(1, false, caller_config, LoopbackCallEnvironment());
    callee = PeerConnectionDependencyFactory::Create(1, false, std::make_shared<MvxConfig>(), LoopbackCallEnvironment());
    if (!caller || !callee) return false;
    caller->receive_stats_routes()->send_video.Set(statistics);
    scoped = std::make_unique<vela::base::ScopedLogSink>(&log, vela::base::LogSeverity::kInfo);
    vela::media::LoopbackCallConfig config;
    config.video_codec = "H264";
    config.width = 1280;
    config.height = 720;
    config.start_bitrate_bps = 3000000;
    config.rewrite_offer = ThreeLayerOffer;
    if (textured) {
      source = vela::media::SyntheticVideoSource::Create(1280, 720, 30,
                                                         vela::media::SyntheticVideoSource::Texture::kMovingGrain);
      source->Start();
      config.video_source = source;
      config.disable_adaptation = true;
    }
    config.caller_factory = caller->GetPeerConnectionFactory().get();
    config.callee_factory = callee->GetPeerConnectionFactory().get();
    call = std::make_unique<vela::media::LoopbackCall>(config);
    if (!call->Start()) return false;
    auto tap = rtc::make_ref_counted<FrameTapTransformer>(cricket::MEDIA_TYPE_VIDEO);
    tap->SetReader(FrameReaderSlot::kEncodedFrames, frames);
    if (!VideoSender()) return false;
    VideoSender()->SetEncoderToPacketizerFrameTransformer(tap);
    return call->WaitConnected(15000);
  }
  rtc::scoped_refptr<webrtc::RtpSenderInterface> VideoSender() const {
    for (const auto& sender : call->caller_connection()->GetSenders())
      if (sender->media_type() == cricket::MEDIA_TYPE_VIDEO) return sender;
    return nullptr;
  }
  bool SetActive(size_t encoding, bool active) {
    webrtc::RtpParameters parameters = VideoSender()->GetParameters();
    if (encoding >= parameters.encodings.size()) return false;
    parameters.encodings[encoding].active = active;
    return VideoSender()->SetParameters(parameters).ok();
  }
  // Frames of `ssrc` tapped so far.
  size_t Count(uint32_t ssrc) const {
    const auto seen = frames->frames();
    auto it = seen.find(ssrc);
    return it == seen.end() ? 0 : it->second.size();
  }
  // What the sender sent of `ssrc` from its first tapped frame to its last,
  // in bit/s (0 with fewer than two frames).
  double Bitrate(uint32_t ssrc) const {
    const auto seen = frames->frames();
    auto it = seen.find(ssrc);
    if (it == seen.end() || it->second.size() < 2) return 0;
    size_t bytes = 0;
    for (const SsrcFrames::Frame& frame : it->second) bytes += frame.bytes.size();
    const double seconds = std::chrono::duration<double>(it->second.back().at - it->second.front().at).count();
    return seconds > 0 ? bytes * 8 / seconds : 0;
  }
  // The video send stream's source, registered under `id`; null without one.
  std::shared_ptr<vela::media::VideoSendStreamStatsSource> SendSource(uint32_t first_ssrc, const std::string& id) {
    const void* transport = vela::media::ConnectionSendTransport(call->caller_connection().get());
    const void* proxy = transport ? vela_video_send_stream_proxy(transport, first_ssrc) : nullptr;
    auto source = vela::media::VideoSendStatsRouter::Instance().Attach(proxy, statistics);
    if (source) source->RegisterStatsSource(id);
    return source;
  }
  bool EachLayerHas(size_t count) const {
    const auto seen = frames->frames();
    if (seen.size() < 3) return false;
    for (const auto& [ssrc, list] : seen)
      if (list.size() < count) return false;
    return true;
  }
};

// Three simulcast layers of one 720p stream from one of our encoders: each
// layer's frames, decoded on their own, are whole at the layer's size, the
// first an IDR, the pattern's counter readable and rising, and no layer
// sends above its maximum bitrate. The stream's one statistics source counts
// each layer's frames apart, at its size.
TEST_F(CodecsCallTest, ThreeLayersFromOurH264EncoderDecodeAtTheirSizes) {
  ThreeLayerCall three;
  ASSERT_TRUE(three.Start()) << (three.call ? three.call->error() : "");
  vela::media::LoopbackCall& call = *three.call;
  vela::base::CapturingLogSink& log = three.log;
  const std::shared_ptr<SsrcFrames>& frames = three.frames;
  EXPECT_TRUE(WaitUntil(15s, [&] { return three.EachLayerHas(60); }));
  std::shared_ptr<vela::media::VideoSendStreamStatsSource> source = three.SendSource(1000, "three");
  ASSERT_TRUE(source) << "the stream's source, under its first SSRC";
  call.Stop();
  Json::Value stats;
  for (vela::media::StatsEvent& e : vela::media::CollectEvents(*three.statistics, "video_send_stream", "three")) {
    if (e.event == "stats") stats = e.attributes;
  }
  source->DeregisterStatsSource();
  Json::Value layers, resolutions;
  ASSERT_TRUE(Json::Reader().parse(stats["attr_enc_frames_sim"].asString(), layers));
  ASSERT_TRUE(Json::Reader().parse(stats["attr_resolution_sim"].asString(), resolutions));
  ASSERT_EQ(layers.size(), 3u);
  const uint32_t layer_ssrcs[] = {1000, 1010, 1020};
  for (Json::ArrayIndex i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // Every image the tap saw passed the proxy first.
    EXPECT_NEAR(layers[i][std::to_string(i)].asDouble(), static_cast<double>(three.Count(layer_ssrcs[i])), 2);
  }
  std::map<std::string, uint32_t> index_of;
  for (const Json::Value& r : resolutions) index_of[r["resolution"].asString()] = r["index"].asUInt();
  EXPECT_EQ(index_of, (std::map<std::string, uint32_t>{{"1280*720", 2}, {"320*180", 0}, {"640*360", 1}}));
  // No layer sends more than its maximum (the one its encoder was set up
  // with): the images carry their access units and nothing else.
  std::map<int, double> max_bps;  // by width
  for (const std::string& line : log.LinesContaining("InitEncode, InitializeExt one encoder, w:")) {
    int width = 0, height = 0;
    long target = 0, max = 0;
    const size_t at = line.find("w:");
    if (std::sscanf(line.c_str() + at, "w:%d, h:%d, target br:%ld, max br:%ld", &width, &height, &target, &max) == 4)
      max_bps[width] = static_cast<double>(max);
  }
  EXPECT_EQ(log.LinesContaining("InitEncode, InitializeExt one encoder").size() % 3, 0u);
  EXPECT_TRUE(log.Contains("InitEncode, InitializeExt one encoder, w:1280, h:720"));
  const std::map<uint32_t, std::pair<int, int>> sizes = {{1000, {320, 180}}, {1010, {640, 360}}, {1020, {1280, 720}}};
  const auto seen = frames->frames();
  for (const auto& [ssrc, size] : sizes) {
    SCOPED_TRACE(ssrc);
    auto it = seen.find(ssrc);
    ASSERT_NE(it, seen.end());
    ASSERT_GE(it->second.size(), 60u);
    EXPECT_TRUE(it->second.front().key);
    vela::testing::AvDecoder decoder(vela::testing::AvDecoder::Codec::kH264);
    ASSERT_TRUE(decoder.ok());
    std::vector<int> counters;
    int pictures = 0;
    for (const SsrcFrames::Frame& frame : it->second) {
      auto decoded = decoder.Decode(frame.bytes.data(), frame.bytes.size());
      ASSERT_TRUE(decoded) << "frame " << pictures;
      for (const auto& picture : *decoded) {
        ++pictures;
        EXPECT_EQ(picture.width, size.first);
        EXPECT_EQ(picture.height, size.second);
        if (!picture.i420) continue;
        if (auto counter = vela::media::SyntheticVideoSource::DecodeCounter(*picture.i420)) counters.push_back(*counter);
      }
    }
    EXPECT_GE(pictures, 59);
    ASSERT_GT(max_bps[size.first], 0);
    EXPECT_LE(three.Bitrate(ssrc), max_bps[size.first]);
    EXPECT_GE(counters.size(), it->second.size() * 9 / 10);
    for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]) << i;
  }
}

// The middle layer switched off and on again: off, it stops within 1 s
// while the others go on (and the sender keeps running); on, it restarts
// with a key frame by its sending state, decodable from there.
TEST_F(CodecsCallTest, ALayerSwitchedOffStopsAndRestartsWithAKeyFrame) {
  using Clock = std::chrono::steady_clock;
  ThreeLayerCall three;
  ASSERT_TRUE(three.Start()) << (three.call ? three.call->error() : "");
  // Soon after the start, while the estimate still moves the layers.
  ASSERT_TRUE(WaitUntil(15s, [&] { return three.EachLayerHas(5); }));

  const auto shutdowns = [&] { return three.log.LinesContaining("layer shutdown, index:1").size(); };
  const size_t shut_before = shutdowns();
  const Clock::time_point off_at = Clock::now();
  ASSERT_TRUE(three.SetActive(1, false));
  // Our encoder stops the layer by its rate, within 1 s.
  EXPECT_TRUE(WaitUntil(1s, [&] { return shutdowns() > shut_before; }));
  // 3 s off: the others go on, nothing of the layer after its first second.
  std::this_thread::sleep_for(2s);
  const size_t low_off = three.Count(1000), top_off = three.Count(1020);
  std::this_thread::sleep_for(1s);
  EXPECT_GT(three.Count(1000), low_off + 10);
  EXPECT_GT(three.Count(1020), top_off + 10);
  // A copy that outlives the loop: frames() answers a map by value, and a
  // range over its element would read it freed.
  const std::vector<SsrcFrames::Frame> middle_off = three.frames->frames()[1010];
  size_t kept_after_off = 0;
  for (const SsrcFrames::Frame& frame : middle_off) kept_after_off += frame.at > off_at + 1s;
  EXPECT_EQ(kept_after_off, 0u);

  const size_t before_on = three.Count(1010);
  const size_t by_state = three.log.LinesContaining("will generate key frame(by state) for layer 1").size();
  ASSERT_TRUE(three.SetActive(1, true));
  EXPECT_TRUE(WaitUntil(5s, [&] { return three.Count(1010) >= before_on + 30; }));
  three.call->Stop();
  EXPECT_GT(three.log.LinesContaining("will generate key frame(by state) for layer 1").size(), by_state);
  const std::vector<SsrcFrames::Frame> middle = three.frames->frames()[1010];
  ASSERT_GE(middle.size(), before_on + 30);
  EXPECT_TRUE(middle[before_on].key);
  // The restarted layer decodes from its first frame on.
  vela::testing::AvDecoder decoder(vela::testing::AvDecoder::Codec::kH264);
  ASSERT_TRUE(decoder.ok());
  std::vector<int> counters;
  for (size_t i = before_on; i < middle.size(); ++i) {
    auto decoded = decoder.Decode(middle[i].bytes.data(), middle[i].bytes.size());
    ASSERT_TRUE(decoded) << "frame " << i - before_on;
    for (const auto& picture : *decoded) {
      EXPECT_EQ(picture.width, 640);
      EXPECT_EQ(picture.height, 360);
      if (picture.i420)
        if (auto counter = vela::media::SyntheticVideoSource::DecodeCounter(*picture.i420)) counters.push_back(*counter);
    }
  }
  EXPECT_GE(counters.size(), (middle.size() - before_on) * 9 / 10);
  for (size_t i = 1; i < counters.size(); ++i) EXPECT_GT(counters[i], counters[i - 1]) << i;
}

// The targets our encoder was set per simulcast index ("layer bitrate"
// lines, 0 from a layer's shutdown or a pause), each stamped on arrival.
class LayerTargets {
 public:
  using Clock = std::chrono::steady_clock;

  LayerTargets() : sink_([this](const vela::base::LogRecord& record) { Add(record.message); }),
                   scoped_(&sink_, vela::base::LogSeverity::kInfo) {}

  // The time-weighted mean target of `index` over [from, to), in bit/s.
  double Mean(int index, Clock::time_point from, Clock::time_point to) const {
    std::lock_guard<std::mutex> lock(mutex_);
    double value = 0, weighted = 0;  // the target in force, bit/s x s
    Clock::time_point at = from;
    for (const auto& [when, layer, bps] : targets_) {
      if (layer != index && layer != kAll) continue;
      if (when >= to) break;
      if (when > at) {
        weighted += value * std::chrono::duration<double>(when - at).count();
        at = when;
      }
      value = bps;
    }
    weighted += value * std::chrono::duration<double>(to - at).count();
    return weighted / std::chrono::duration<double>(to - from).count();
  }

 private:
  static constexpr int kAll = -1;

  void Add(const std::string& message) {
    long bps = 0;
    int fps = 0, index = 0;
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex_);
    size_t at = message.find("layer bitrate:");
    if (at != std::string::npos &&
        std::sscanf(message.c_str() + at, "layer bitrate:%ld, fps:%d, index:%d", &bps, &fps, &index) == 3) {
      targets_.emplace_back(now, index, static_cast<double>(bps));
    } else if ((at = message.find("layer shutdown, index:")) != std::string::npos &&
               std::sscanf(message.c_str() + at, "layer shutdown, index:%d", &index) == 1) {
      targets_.emplace_back(now, index, 0.0);
    } else if (message.find("encoder paused due to ZERO bps") != std::string::npos) {
      targets_.emplace_back(now, kAll, 0.0);
    }
  }

  mutable std::mutex mutex_;
  std::vector<std::tuple<Clock::time_point, int, double>> targets_;  // in arrival order
  vela::base::CallbackLogSink sink_;
  vela::base::ScopedLogSink scoped_;
};

// Over the last 15 s of a 20 s call of a picture hard enough to leave the
// QP floor (the camera's grainy texture), each layer sends what our
// encoder's rate control was set for it: its bits over those 15 s within
// 10 % of the time-weighted mean of its targets over the same span.
TEST_F(CodecsCallTest, EachLayerSendsItsRateShareOverFifteenSeconds) {
  using Clock = std::chrono::steady_clock;
  LayerTargets targets;
  ThreeLayerCall three;
  three.textured = true;
  ASSERT_TRUE(three.Start()) << (three.call ? three.call->error() : "");
  const Clock::time_point from = Clock::now() + 5s, to = from + 15s;
  std::this_thread::sleep_until(to);
  three.call->Stop();
  const std::map<uint32_t, int> indices = {{1000, 0}, {1010, 1}, {1020, 2}};
  const auto seen = three.frames->frames();
  for (const auto& [ssrc, index] : indices) {
    SCOPED_TRACE(ssrc);
    auto it = seen.find(ssrc);
    ASSERT_NE(it, seen.end());
    const auto [bytes, frames] = SsrcFrames::In(it->second, from, to);
    const double sent = static_cast<double>(bytes) * 8 / 15;
    const double share = targets.Mean(index, from, to);
    RecordProperty("layer" + std::to_string(index),
                   std::to_string(static_cast<long>(sent)) + " of " + std::to_string(static_cast<long>(share)) +
                       " bit/s, " + std::to_string(frames) + " frames");
    ASSERT_GT(share, 0);
    ASSERT_GT(frames, 0u);
    std::printf("layer %d: %.0f bit/s sent of %.0f (%.3f), %zu frames\n", index, sent, share, sent / share,
                static_cast<size_t>(frames));
    // Under ThreadSanitizer the middle layer falls short of its share
    // (0.63-0.87, alone on five cores 0.84; 16-20 frames a second on one or
    // two cores); the other two hold theirs.
    if (vela::testing::kThreadSanitizedBuild) {
      std::printf("under ThreadSanitizer: the layer's share within 10 %% is judged in other builds only\n");
      continue;
    }
    EXPECT_NEAR(sent / share, 1.0, 0.10) << sent << " bit/s sent of " << share;
  }
}


// The caller's outbound-rtp entries of video by SSRC: payload bytes sent and
// the target bitrate the engine states for the sender; empty when the report
// does not come within 5 s.
std::map<uint32_t, std::pair<uint64_t, double>> OutboundVideo(webrtc::PeerConnectionInterface* pc) {
  struct Waiter : webrtc::RTCStatsCollectorCallback {
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) override {
      report = r;
      done.Set();
    }
    rtc::scoped_refptr<const webrtc::RTCStatsReport> report;
    rtc::Event done;
  };
  auto waiter = rtc::make_ref_counted<Waiter>();
  pc->GetStats(waiter.get());
  std::map<uint32_t, std::pair<uint64_t, double>> out;
  if (!waiter->done.Wait(webrtc::TimeDelta::Seconds(5))) return out;
  for (const auto* o : waiter->report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
    if (!o->kind.is_defined() || *o->kind != "video" || !o->ssrc.is_defined()) continue;
    out[*o->ssrc] = {o->bytes_sent.ValueOrDefault(0), o->target_bitrate.ValueOrDefault(-1)};
  }
  return out;
}

// The plain moving pattern is easy enough that every layer reaches the
// camera configuration's QP floor (18) and sends well under what its rate
// control was set for. Over 6 s the sender's figures must say so: each
// layer's encoded rate and frame count in the send stream's statistics are
// what the layer produced (its tapped images), the engine's outbound bytes
// per layer are those images, and the target the engine states for the
// sender is the sum of the targets our encoder was given.
TEST_F(CodecsCallTest, AnEasyPictureUnderItsTargetsIsReportedAsSent) {
  using Clock = std::chrono::steady_clock;
  LayerTargets targets;
  ThreeLayerCall three;
  ASSERT_TRUE(three.Start()) << (three.call ? three.call->error() : "");
  std::this_thread::sleep_for(4s);
  std::shared_ptr<vela::media::VideoSendStreamStatsSource> source = three.SendSource(1000, "easy");
  ASSERT_TRUE(source) << "the stream's source, under its first SSRC";
  // A collection on registering starts the measured span here: the source
  // has counted since the stream began.
  vela::media::CollectEvents(*three.statistics, "video_send_stream", "easy");
  const auto before = OutboundVideo(three.call->caller_connection().get());
  const Clock::time_point from = Clock::now(), to = from + 6s;
  std::this_thread::sleep_until(to);
  const auto after = OutboundVideo(three.call->caller_connection().get());
  Json::Value stats;
  for (vela::media::StatsEvent& e : vela::media::CollectEvents(*three.statistics, "video_send_stream", "easy")) {
    if (e.event == "stats") stats = e.attributes;
  }
  source->DeregisterStatsSource();
  three.call->Stop();
  Json::Value rates, counts, qps;
  ASSERT_TRUE(Json::Reader().parse(stats["attr_enc_bitrates_sim"].asString(), rates));
  ASSERT_TRUE(Json::Reader().parse(stats["attr_enc_frames_sim"].asString(), counts));
  ASSERT_TRUE(Json::Reader().parse(stats["attr_encode_qp_sim"].asString(), qps));
  ASSERT_EQ(rates.size(), 3u);
  ASSERT_EQ(counts.size(), 3u);
  ASSERT_EQ(qps.size(), 3u);
  const double seconds = stats["attr_duration_ms"].asDouble() / 1000;
  ASSERT_GT(seconds, 5.5);
  const auto seen = three.frames->frames();
  double all_targets = 0;
  const uint32_t ssrcs[] = {1000, 1010, 1020};
  for (int index = 0; index < 3; ++index) {
    const uint32_t ssrc = ssrcs[index];
    SCOPED_TRACE(ssrc);
    auto it = seen.find(ssrc);
    ASSERT_NE(it, seen.end());
    const auto [bytes, frames] = SsrcFrames::In(it->second, from, to);
    const double produced = static_cast<double>(bytes) * 8 / seconds;
    const double target = targets.Mean(index, from, to);
    const std::string key = std::to_string(index);
    const double reported = rates[index][key].asDouble();
    RecordProperty("layer" + key, std::to_string(static_cast<long>(produced)) + " of " +
                                      std::to_string(static_cast<long>(target)) + " bit/s, reported " +
                                      std::to_string(static_cast<long>(reported)) + ", QP " +
                                      qps[index][key].asString());
    all_targets += target;
    ASSERT_GT(frames, 0u);
    // The premise: the layer sits at the floor and under its target.
    EXPECT_GE(qps[index][key].asInt(), 18);
    ASSERT_LT(produced, 0.8 * target);
    EXPECT_NEAR(reported / produced, 1.0, 0.05) << reported << " bit/s reported of " << produced;
    EXPECT_NEAR(counts[index][key].asDouble(), static_cast<double>(frames), 3);
    ASSERT_TRUE(before.count(ssrc) && after.count(ssrc));
    // Payload bytes: the images less their start codes, plus any
    // retransmission the engine counts in them.
    const double payload = static_cast<double>(after.at(ssrc).first - before.at(ssrc).first) * 8 / seconds;
    EXPECT_NEAR(payload / produced, 1.0, 0.10) << payload << " bit/s of payload";
  }
  const double stated = after.at(ssrcs[0]).second;
  RecordProperty("stated", std::to_string(static_cast<long>(stated)) + " of " +
                               std::to_string(static_cast<long>(all_targets)) + " bit/s");
  EXPECT_NEAR(stated / all_targets, 1.0, 0.05) << stated << " bit/s stated of " << all_targets;
}

}  // namespace
}  // namespace zuv::base

