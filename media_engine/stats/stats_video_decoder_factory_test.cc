/*
 * Drives the decoder wrapper with a scripted inner decoder, so that each Decode yields a chosen
 * result, QP or set of events, and checks what reaches the stats registry, the item recorder and
 * the next callback. Rig covers one decoder on its own router; FactoryEngine adds owned routes and
 * bound threads, for two engines that receive the same SSRC. In both, Ensure gives kSsrc its
 * sources: events before that are held, and the next frame delivers them. Figures restart once
 * collected, so a second collection shows just what came since.
 */
#include "media_engine/stats/stats_video_decoder_factory.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/rtp_packet_infos.h"
#include "api/video/encoded_image.h"
#include "api/video_codecs/video_codec.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "modules/video_coding/include/video_error_codes.h"
#include "testing/scripted_decoder/scripted_video_decoder.h"

namespace vela::media {
namespace stats_video_decoder_test {
namespace {

using vela::testing::ScriptedDecoderScript;
using vela::testing::ScriptedVideoDecoderFactory;
using Step = ScriptedDecoderScript::Step;

constexpr uint32_t kSsrc = 5150;

// last_qp tells three states apart: -1 before any frame with the full overload, 0 for a frame
// without a QP, otherwise the QP itself.
class FrameCounter : public webrtc::DecodedImageCallback {
 public:
  // Required by the interface; the wrapper forwards through the three-argument overload, whichever
  // one the inner decoder called.
  int32_t Decoded(webrtc::VideoFrame&) override {
    ++frames;
    return 0;
  }
  void Decoded(webrtc::VideoFrame&, absl::optional<int32_t>, absl::optional<uint8_t> qp) override {
    ++frames;
    last_qp = qp.value_or(0);
  }
  int frames = 0;
  int last_qp = -1;
};

// An event as a hardware decoder reports it by itself. Method 1 and codec 3 match what the wrapper
// fills in for a Decode result of an H264 stream.
DecoderErrorItem Hw(int32_t code) {
  DecoderErrorItem item;
  item.hw = true;
  item.method = 1;
  item.code = code;
  item.codec = 3;
  item.codecName = "scripted-hw";
  item.width = 1280;
  item.height = 720;
  item.profiles = "42e01f";
  return item;
}

struct Rig {
  // sources takes the addresses of registry and router, so both are declared before it and
  // destroyed after it.
  explicit Rig(ScriptedDecoderScript script, const char* codec = cricket::kH264CodecName)
      : sources(&registry, &router) {
    registry.SetEventObserver(&items);
    factory = std::make_unique<StatsVideoDecoderFactory>(std::make_unique<ScriptedVideoDecoderFactory>(script),
                                                         &router);
    webrtc::SdpVideoFormat format(codec);
    // Takes the factory's own format of that name, so that parameters such as the H.264 profile
    // reach the reported items. The last match wins; without one the bare name is used.
    for (const webrtc::SdpVideoFormat& f : factory->GetSupportedFormats()) {
      if (f.name == codec) format = f;
    }
    decoder = factory->CreateVideoDecoder(format);
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::PayloadStringToCodecType(codec));
    settings.set_max_render_resolution({1280, 720});
    // No frame has come yet, so the init cost is still held in the wrapper when the constructor
    // ends.
    configured = decoder->Configure(settings);
    decoder->RegisterDecodeCompleteCallback(&out);
  }
  // The decoder goes first, while the sources and the observer still exist. The observer is then
  // cleared because items is destroyed before registry, which would otherwise keep a dangling
  // pointer.
  ~Rig() {
    decoder.reset();
    registry.SetEventObserver(nullptr);
  }
  int32_t Decode(bool key = false, uint32_t ssrc = kSsrc) {
    webrtc::EncodedImage image;
    image._frameType = key ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
    // Differs from the 1280x720 given to Configure, so an item shows which of the two sizes it
    // took.
    image._encodedWidth = 640;
    image._encodedHeight = 360;
    // 3000 ticks of the 90 kHz RTP video clock make 1/30 s.
    image.SetTimestamp(rtp_timestamp += 3000);
    webrtc::RtpPacketInfo info;
    info.set_ssrc(ssrc);
    image.SetPacketInfos(webrtc::RtpPacketInfos({info}));
    return decoder->Decode(image, false, 0);
  }
  std::vector<StatsItem> Items(int32_t code) {
    std::vector<StatsItem> out;
    for (StatsItem& item : items.Take()) {
      if (item.code == code) out.push_back(item);
    }
    return out;
  }
  // The "stats" of the stream source; its other events' names in `events`.
  Json::Value Stats(std::vector<StatsEvent>* events = nullptr) {
    // Stays null if no stats event came; of several, the last is kept.
    Json::Value stats;
    for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc))) {
      if (e.event == "stats") {
        stats = e.attributes;
      } else if (events) {
        events->push_back(e);
      }
    }
    return stats;
  }

  WebrtcStatistics registry;
  StatsItemRecorder items;
  VideoRecvStatsRouter router;
  VideoReceiverSources sources;
  std::unique_ptr<StatsVideoDecoderFactory> factory;
  std::unique_ptr<webrtc::VideoDecoder> decoder;
  FrameCounter out;
  bool configured = false;
  uint32_t rtp_timestamp = 0;
};

TEST(StatsVideoDecoderTest, DecodedFramesReachBothSourcesAndTheNextCallback) {
  ScriptedDecoderScript script;
  script.name = "scripted-sw";
  script.configure_delay_ms = 30;
  // One failure among four frames: all four count as network frames, but just three as decoded.
  script.steps = {Step{.qp = 20}, Step{.qp = 40}, Step{.result = WEBRTC_VIDEO_CODEC_ERROR}, Step{.qp = 60}};
  Rig rig(script, cricket::kVp8CodecName);
  // Comes after Configure and before the first Decode, so the init cost has to survive among the
  // held events.
  rig.sources.Ensure(kSsrc);
  ASSERT_TRUE(rig.configured);
  EXPECT_EQ(rig.Decode(true), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(rig.Decode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(rig.Decode(), WEBRTC_VIDEO_CODEC_ERROR);
  EXPECT_EQ(rig.Decode(), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(rig.out.frames, 3);
  EXPECT_EQ(rig.out.last_qp, 60) << "the QP passes on";

  std::vector<StatsEvent> events;
  const Json::Value s = rig.Stats(&events);
  EXPECT_EQ(s["attr_network_frames"].asUInt(), 4u) << "every frame handed to the decoder was complete";
  EXPECT_EQ(s["attr_network_key_frames"].asUInt(), 1u);
  EXPECT_EQ(s["attr_dec_frames"].asUInt(), 3u);
  // The mean of 20, 40 and 60; the failed frame adds no QP.
  EXPECT_DOUBLE_EQ(s["attr_decode_qp"].asDouble(), 40.0);
  EXPECT_EQ(s["attr_codec"].asString(), "VP8");
  EXPECT_EQ(s["attr_codec_name"].asString(), "scripted-sw");
  EXPECT_GE(s["attr_dec_average_elapsed_ms"].asInt(), 0);
  ASSERT_FALSE(events.empty());
  bool first_frame = false;
  for (const StatsEvent& e : events) {
    if (e.event != "first_frame") continue;
    first_frame = true;
    // Configure took the script's delay: the init cost, held until the
    // stream's SSRC came with the first frame.
    EXPECT_GE(e.attributes["attr_decoder_init_elapsed_ms"].asUInt(), 30u);
  }
  EXPECT_TRUE(first_frame);
  // The software failure once, as (error, 0).
  const std::vector<StatsItem> failures = rig.Items(19018);
  // The results ok, ok, error, ok change the code at the error and again after it, but a software
  // success is not reported, which leaves one failure.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].extra.find(R"("error_code2":-1)"), std::string::npos) << failures[0].extra;

  std::vector<StatsEvent> quality =
      CollectEvents(rig.registry, VideoQualityStatsSource::kModule, std::to_string(kSsrc));
  ASSERT_EQ(quality.size(), 1u);
  EXPECT_EQ(quality[0].attributes["attr_number_resolution_downswitches"].asInt(), 0);
  EXPECT_TRUE(quality[0].attributes.isMember("attr_duration_ms")) << "the observer saw the frames";
}

TEST(StatsVideoDecoderTest, HardwareResultCodesBecomeDecoderEvents) {
  struct Case {
    const char* name;
    std::vector<int32_t> results;  // of successive decodes
    std::vector<int32_t> item_codes;
    // Whether the stream still counts as decoded by hardware after the last result.
    bool hardware_after;
  };
  // In the last case the wrapper skips just the repeated -1 and reports 0, -1, -6, 0, -1; the
  // zeros yield no item here, which leaves three. In the overuse case the second -17 is no change,
  // so one item remains.
  const Case cases[] = {
      {"success: hw start, silent", {0, 0, 0}, {}, true},
      {"fallback: 19009", {0, WEBRTC_VIDEO_CODEC_FALLBACK_SOFTWARE}, {19009}, false},
      {"overuse: 19010, still hardware", {0, -17, -17}, {19010}, true},
      {"other errors: 19004 per change", {0, -1, -1, -6, 0, -1}, {19004, 19004, 19004}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDecoderScript script;
    script.hardware = true;
    for (int32_t r : c.results) script.steps.push_back(Step{.result = r});
    Rig rig(script);
    // Routed before the first frame, so the results go straight to the stream and not through the
    // held events.
    rig.sources.Ensure(kSsrc);
    for (size_t i = 0; i < c.results.size(); ++i) rig.Decode(i == 0);
    std::vector<int32_t> codes;
    for (const StatsItem& item : rig.items.Take()) {
      // Keeps the codes from 19004 to 19010 apart from 19005 and 19006; items outside that set are
      // not judged here.
      if (item.code >= 19004 && item.code <= 19010 && item.code != 19005 && item.code != 19006) {
        codes.push_back(item.code);
        if (item.code == 19009) {
          // The size is the frame's 640x360, not Configure's maximum, and the profile comes from
          // the format's parameters.
          EXPECT_EQ(item.extra, R"({"codec_height":360,"codec_profiles":"42e01f","codec_width":640})");
        }
      }
    }
    EXPECT_EQ(codes, c.item_codes);
    // Read after the last decode, so hw shows the state the whole sequence led to.
    StatsAttr summary(std::to_string(kSsrc));
    rig.registry.UpdateModuleSources(VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc), &summary);
    const Json::Value& streams = summary.value["streams"];
    ASSERT_EQ(streams.size(), 1u) << StatsCompactJson(summary.value);
    EXPECT_EQ(streams[0]["hw"].asInt(), c.hardware_after ? 1 : 0);
  }
}

TEST(StatsVideoDecoderTest, TheDecodersOwnEventsAndFailurePairsOnceEachUpToTheCap) {
  ScriptedDecoderScript script;
  script.hardware = true;
  // The 0 should give no item and the other three 19009, 19010 and 19004. The repeated (-1, 3)
  // should count once, which leaves two failure pairs.
  Step events;
  events.events = {Hw(0), Hw(-13), Hw(-17), Hw(-22)};
  events.failures = {{-1, 3}, {-1, 3}, {-1, 4}};
  Step flood;
  // Each i makes a new pair, so dropping duplicates can't keep the number down; just the cap can.
  for (int i = 0; i < 100000; ++i) flood.failures.emplace_back(-7, i);
  script.steps = {events, flood};
  Rig rig(script);
  // Events before the stream is routed are held (within their bound), then
  // handed over.
  rig.Decode(true);
  // The first Decode already stored kSsrc with no source found, so routing it now must change the
  // router's generation, or the wrapper would keep the empty route. Nine events wait by then, well
  // under the 64 allowed: the init cost, four errors, three failures and the first hardware
  // success.
  rig.sources.Ensure(kSsrc);
  // Route hands over the held events before the inner decoder runs the flood, so the two early
  // pairs are counted before the cap fills.
  rig.Decode();
  std::vector<int32_t> codes;
  size_t failures = 0;
  for (const StatsItem& item : rig.items.Take()) {
    if (item.code == 19018) {
      ++failures;
    } else if (item.code != 19005 && item.code != 19006) {
      codes.push_back(item.code);
    }
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{19009, 19010, 19004}));
  EXPECT_EQ(failures, VideoRecvStreamStatsSource::kMaxDecodeFailurePairs)
      << "two pairs from the first step, the rest of the cap from the flood";
}

TEST(StatsVideoDecoderTest, UnroutedStreamsAndNoSsrcPassEverythingOn) {
  ScriptedDecoderScript script;
  Rig rig(script);
  // SSRC 0 counts as none and is not looked up; 99 below is looked up and has no source. Both
  // frames must still be decoded and passed on.
  EXPECT_EQ(rig.Decode(true, 0), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(rig.Decode(false, 99), WEBRTC_VIDEO_CODEC_OK);
  EXPECT_EQ(rig.out.frames, 2);
  // The init cost stays held for want of a stream, so nothing reaches the recorder.
  EXPECT_TRUE(rig.items.Take().empty());
  EXPECT_EQ(rig.decoder->GetDecoderInfo().implementation_name, "scripted");
  EXPECT_EQ(WithDecoderStats(nullptr), nullptr);
}

// One engine of a process as its media factory wires received video: its
// own routes, a connection's sources for the stream, the factory's decoder
// wrapper, and its worker thread bound to its router.
struct FactoryEngine {
  // routes comes first, as sources and factory both use it. The SSRC is routed before the decoder
  // exists, yet the wrapper still learns it from the first frame.
  FactoryEngine()
      : routes(std::make_shared<ReceiveStatsRoutes>()),
        sources(std::make_unique<VideoReceiverSources>(&registry, &routes->video)),
        factory(std::make_unique<StatsVideoDecoderFactory>(
            std::make_unique<ScriptedVideoDecoderFactory>(ScriptedDecoderScript{}),
            ReceiveStatsRoutes::Video(routes))) {
    sources->Ensure(kSsrc);
    decoder = factory->CreateVideoDecoder(webrtc::SdpVideoFormat(cricket::kVp8CodecName));
    webrtc::VideoDecoder::Settings settings;
    settings.set_codec_type(webrtc::kVideoCodecVP8);
    settings.set_max_render_resolution({640, 360});
    EXPECT_TRUE(decoder->Configure(settings));
    decoder->RegisterDecodeCompleteCallback(&out);
  }
  // `body` on a thread of the engine's worker (bound as the factory binds
  // it) or, with `bind` false, on a thread bound to nothing.
  void OnWorker(const std::function<void()>& body, bool bind = true) {
    // Joined at once, so `body` may capture by reference and two calls in a row never overlap. A
    // new thread each time carries no binding over from an earlier call.
    std::thread([&] {
      if (bind) VideoRecvStatsRouter::BindCurrentThread(ReceiveStatsRoutes::Video(routes));
      body();
    }).join();
  }
  // `frames` decoded on a fresh decode thread (the wrapper binds it), which
  // then reports `dropped` frames as the receive statistics do.
  void OnDecodeThread(int frames, uint32_t dropped) {
    // Decode binds this thread to the engine's router. The dropped-frames hook passes just the
    // SSRC and relies on that binding, so `frames` must be at least 1.
    std::thread([&] {
      for (int i = 0; i < frames; ++i) {
        webrtc::EncodedImage image;
        image._frameType = i == 0 ? webrtc::VideoFrameType::kVideoFrameKey : webrtc::VideoFrameType::kVideoFrameDelta;
        image._encodedWidth = 640;
        image._encodedHeight = 360;
        image.SetTimestamp(rtp_timestamp += 3000);
        webrtc::RtpPacketInfo info;
        info.set_ssrc(kSsrc);
        image.SetPacketInfos(webrtc::RtpPacketInfos({info}));
        EXPECT_EQ(decoder->Decode(image, false, 0), WEBRTC_VIDEO_CODEC_OK);
      }
      vela_video_frames_dropped(kSsrc, dropped);
    }).join();
  }
  Json::Value Stats() {
    registry.TickSources(VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc));
    Json::Value stats;
    for (StatsEvent& e : CollectEvents(registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc))) {
      if (e.event == "stats") stats = e.attributes;
    }
    // Fails here when no stats event came: a null value reads as 0 through asInt, so checks for 0
    // would pass unnoticed.
    EXPECT_FALSE(stats.isNull());
    return stats;
  }

  WebrtcStatistics registry;
  std::shared_ptr<ReceiveStatsRoutes> routes;
  std::unique_ptr<VideoReceiverSources> sources;
  std::unique_ptr<StatsVideoDecoderFactory> factory;
  std::unique_ptr<webrtc::VideoDecoder> decoder;
  FrameCounter out;
  uint32_t rtp_timestamp = 0;
};

// Two engines of one process receive the same SSRC: the engine's hooks on
// each factory's worker and decode threads, and each factory's decoders,
// feed only that engine's sources; a thread bound to none feeds the
// process's router; a thread whose factory went reaches nothing.
TEST(StatsVideoDecoderFactoryTest, TwoFactoriesOfOneProcessKeepTheirOwnFiguresOfOneSsrc) {
  VideoRecvStatsRouter::Instance();  // fills the hooks
  WebrtcStatistics process_registry;
  VideoReceiverSources process_sources(&process_registry);
  process_sources.Ensure(kSsrc);
  // Held by pointer so that engine B can be destroyed midway through the test.
  auto engine_a = std::make_unique<FactoryEngine>();
  auto engine_b = std::make_unique<FactoryEngine>();
  // Just the addresses matter, as distinct requester keys; the values are never read.
  int requester_a = 0, requester_b = 0;

  struct Feed {
    FactoryEngine* engine;
    const void* requester;
    int assembled;
    int64_t nack_list;
    int delay_ms;
    int decoded;
    uint32_t dropped;
  };
  // Each figure differs between the engines, so a mix-up shows: if both fed A, it would count 8
  // assembled frames, not 3.
  const Feed feeds[] = {{engine_a.get(), &requester_a, 3, 7, 40, 2, 1},
                        {engine_b.get(), &requester_b, 5, 9, 80, 4, 6}};
  for (const Feed& f : feeds) {
    f.engine->OnWorker([&] {
      // Comes first because the nack list hook below passes the requester without an SSRC; this
      // call ties the two together.
      vela_video_nack_requester(f.requester, kSsrc);
      for (int i = 0; i < f.assembled; ++i) vela_video_frame_assembled(kSsrc, -1, i == 0, 0, 10, 0);
      vela_video_nack_list_size(f.requester, f.nack_list);
      vela_video_frame_buffer_delays(kSsrc, f.delay_ms, 20, 10);
    });
    f.engine->OnDecodeThread(f.decoded, f.dropped);
  }
  // Engine A lends just its thread helper. Unbound, the frame should count for the process's
  // router and leave A's count at 3.
  engine_a->OnWorker([] { vela_video_frame_assembled(kSsrc, -1, 1, 0, 10, 0); }, /*bind=*/false);

  for (const Feed& f : feeds) {
    // The assembled count tells the engines apart in a failure message: 3 is A, 5 is B.
    SCOPED_TRACE(f.assembled);
    const Json::Value s = f.engine->Stats();
    EXPECT_EQ(s["attr_assembled_frames"].asInt(), f.assembled);
    EXPECT_EQ(s["attr_nack_list_count"].asString(), "[" + std::to_string(f.nack_list) + "]\n");
    EXPECT_EQ(s["attr_current_delay"].asInt(), f.delay_ms);
    EXPECT_EQ(s["attr_network_frames"].asInt(), f.decoded);
    EXPECT_EQ(s["attr_dec_frames"].asInt(), f.decoded);
    EXPECT_EQ(s["attr_drop_frames"].asUInt(), f.dropped);
    EXPECT_EQ(f.engine->routes->video.RouteCount(), 1u);
  }
  process_registry.TickSources(VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc));
  Json::Value process;
  for (StatsEvent& e :
       CollectEvents(process_registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc))) {
    if (e.event == "stats") process = e.attributes;
  }
  EXPECT_EQ(process["attr_assembled_frames"].asInt(), 1) << "only the unbound thread's frame";
  // The wrappers feed the router of their own factory, so none of the 2 + 4 decoded frames may
  // show up here.
  EXPECT_EQ(process["attr_dec_frames"].asInt(), 0);
  EXPECT_EQ(process["attr_drop_frames"].asUInt(), 0u);

  // A thread still bound to engine B once B's factory went: its hooks reach
  // nothing (not the process's router, not A's).
  std::promise<void> b_gone;
  std::promise<bool> reached;
  // The capture copies the shared router now, before engine_b is reset below, so the thread finds
  // it alive when it binds.
  std::thread late([&, video = ReceiveStatsRoutes::Video(engine_b->routes)]() mutable {
    VideoRecvStatsRouter::BindCurrentThread(video);
    // Gives up the thread's own reference. Otherwise it would keep the router alive after the
    // engine, and the late hooks would still reach it.
    video.reset();
    b_gone.get_future().wait();
    vela_video_frame_assembled(kSsrc, -1, 1, 0, 10, 0);
    vela_video_frames_dropped(kSsrc, 5);
    reached.set_value(VideoRecvStatsRouter::OfCurrentThread() != nullptr);
  });
  // Destroyed before the signal, so the waiting thread calls its hooks when the engine is already
  // gone.
  engine_b.reset();
  b_gone.set_value();
  // Blocks until the late hooks have run, so the collections below would show whatever they fed.
  EXPECT_FALSE(reached.get_future().get());
  late.join();
  const Json::Value a = engine_a->Stats();
  // A's 3 frames were collected above, so 0 means nothing has arrived since; a stray late frame
  // would make it 1.
  EXPECT_EQ(a["attr_assembled_frames"].asInt(), 0);
  EXPECT_EQ(a["attr_drop_frames"].asUInt(), 0u);
  process_registry.TickSources(VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc));
  for (StatsEvent& e :
       CollectEvents(process_registry, VideoRecvStreamStatsSource::kModule, std::to_string(kSsrc))) {
    if (e.event == "stats") {
      // The process's one frame was collected earlier too, so the late frame would show here as 1.
      EXPECT_EQ(e.attributes["attr_assembled_frames"].asInt(), 0);
    }
  }
}

}  // namespace
}  // namespace stats_video_decoder_test
}  // namespace vela::media
