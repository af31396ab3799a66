// Two engines of one process, each a caller and a callee MediaFactory, whose
// callers send with the same SSRC values: each callee factory's routes feed
// only the sources routed in them, from its own call, and each caller's
// connection reads its own sent video and feeds its own sent-video source;
// two calls of one caller factory count their own sent audio.
#include <stdint.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <json/json.h>
#include "api/stats/rtc_stats_report.h"
#include "call/video_send_stream.h"
#include "media_engine/hooks/engine_hooks.h"
#include "media_engine/pc/loopback_call.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/sent_key_frame.h"
#include "media_engine/stats/audio_recv_stream_stats_source.h"
#include "media_engine/stats/audio_send_stream_stats_source.h"
#include "media_engine/stats/connection_reading.h"
#include "media_engine/stats/peer_connection_stats_feed.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/stats_test_util.h"
#include "media_engine/stats/recv_transport_seq_stats_source.h"
#include "media_engine/stats/video_recv_stats_router.h"
#include "media_engine/stats/video_send_stream_stats_source.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/ref_counted_object.h"

namespace vela::media {
namespace {

using namespace std::chrono_literals;

// The SSRCs of the offer's a=ssrc and a=ssrc-group lines, in the order they
// first appear, become 1001, 1002, ...: two offers of the same tracks then
// send with the same values (audio first, then video and its retransmission
// stream).
std::string FixSsrcs(const std::string& sdp) {
  std::vector<std::string> seen;
  auto fixed = [&](const std::string& ssrc) {
    for (size_t i = 0; i < seen.size(); ++i) {
      if (seen[i] == ssrc) return std::to_string(1001 + i);
    }
    seen.push_back(ssrc);
    return std::to_string(1000 + seen.size());
  };
  std::string out;
  std::istringstream lines(sdp);
  for (std::string line; std::getline(lines, line);) {
    const bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    if (line.rfind("a=ssrc:", 0) == 0) {
      // a=ssrc:<ssrc> <attribute>
      const size_t space = std::min(line.find(' '), line.size());
      line = "a=ssrc:" + fixed(line.substr(7, space - 7)) + line.substr(space);
    } else if (line.rfind("a=ssrc-group:", 0) == 0) {
      // a=ssrc-group:<semantics> <ssrc> <ssrc>...
      std::istringstream words(line);
      std::string word;
      words >> word;
      line = word;
      while (words >> word) line += " " + fixed(word);
    }
    out += line + (cr ? "\r\n" : "\n");
  }
  return out;
}

TEST(MediaFactoryRoutes, FixSsrcsRenumbersOnlyTheSsrcLines) {
  const std::string sdp =
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ssrc:3735928559 cname:ab12\r\n"
      "a=rtpmap:111 opus/48000/2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
      "a=ssrc-group:FID 42424242 77777777\r\n"
      "a=ssrc:42424242 cname:ab12\r\n"
      "a=ssrc:42424242 msid:s 4242\r\n"
      "a=ssrc:77777777 cname:ab12\r\n";
  EXPECT_EQ(FixSsrcs(sdp),
            "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
            "a=ssrc:1001 cname:ab12\r\n"
            "a=rtpmap:111 opus/48000/2\r\n"
            "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\n"
            "a=ssrc-group:FID 1002 1003\r\n"
            "a=ssrc:1002 cname:ab12\r\n"
            "a=ssrc:1002 msid:s 4242\r\n"
            "a=ssrc:1003 cname:ab12\r\n");
}

constexpr uint32_t kAudioSsrc = 1001;
constexpr uint32_t kVideoSsrc = 1002;

// The period's "stats" attributes of `module`'s source `ssrc`, closed now.
Json::Value Period(WebrtcStatistics& registry, const char* module, uint32_t ssrc) {
  const std::string id = std::to_string(ssrc);
  registry.TickSources(module, id);
  Json::Value out;
  for (StatsEvent& e : CollectEvents(registry, module, id)) {
    if (e.event == "stats") out = e.attributes;
  }
  return out;
}

// One engine's call: its own callee factory and its own caller factory, or
// `shared_caller` (which outlives it); the callee's received-audio and
// received-video sources of the fixed SSRCs routed in the callee factory's
// routes.
struct Engine {
  explicit Engine(int frame_rate, MediaFactory* shared_caller = nullptr) : fps(frame_rate) {
    MediaFactoryConfig config;
    if (!shared_caller) own_caller = MediaFactory::Create(config);
    caller = shared_caller ? shared_caller : own_caller.get();
    callee = MediaFactory::Create(config);
    if (!caller || !callee) return;
    LoopbackCallConfig call_config;
    call_config.caller_factory = caller->pc_factory();
    call_config.callee_factory = callee->pc_factory();
    call_config.width = 320;
    call_config.height = 180;
    call_config.fps = fps;
    call_config.start_bitrate_bps = 600000;
    call_config.rewrite_offer = &FixSsrcs;
    call = std::make_unique<LoopbackCall>(call_config);
  }
  ~Engine() {
    video.reset();
    audio.reset();
    if (call) call->Stop();
    call.reset();
    own_caller.reset();
    callee.reset();
  }
  void Route() {
    audio = std::make_unique<AudioReceiverSources>(&registry, &callee->receive_stats_routes()->audio);
    video = std::make_unique<VideoReceiverSources>(&registry, &callee->receive_stats_routes()->video);
    audio->Ensure(kAudioSsrc);
    video->Ensure(kVideoSsrc);
  }

  const int fps;
  std::unique_ptr<MediaFactory> own_caller, callee;
  MediaFactory* caller = nullptr;
  std::unique_ptr<LoopbackCall> call;
  WebrtcStatistics registry;
  std::unique_ptr<AudioReceiverSources> audio;
  std::unique_ptr<VideoReceiverSources> video;
};

// Starts each engine's call; returns once every one has decoded 5 frames.
void StartAndDecode(std::initializer_list<Engine*> engines) {
  for (Engine* e : engines) {
    ASSERT_TRUE(e->caller && e->callee && e->call);
    ASSERT_TRUE(e->call->Start()) << e->call->error();
  }
  for (Engine* e : engines) ASSERT_TRUE(e->call->WaitConnected(20000)) << e->call->error();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  for (Engine* e : engines) {
    while (e->call->received_video().frames() < 5 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    ASSERT_GE(e->call->received_video().frames(), 5) << "no video through the call";
  }
}

TEST(MediaFactoryRoutes, TwoFactoriesReceivingOneSsrcKeepTheirOwnStatistics) {
  // Frame rates apart, so that one source fed by both calls would show.
  Engine engines[] = {Engine(30), Engine(10)};
  // Both decode before the window opens.
  ASSERT_NO_FATAL_FAILURE(StartAndDecode({&engines[0], &engines[1]}));
  for (Engine& e : engines) ASSERT_NE(e.callee->receive_stats_routes(), nullptr);
  ASSERT_NE(engines[0].callee->receive_stats_routes(), engines[1].callee->receive_stats_routes());

  // Each engine's sources count from its Route() to its Period(); the
  // standard statistics from the first reading to the second, inside that.
  using Clock = std::chrono::steady_clock;
  struct Window {
    Clock::time_point routed, read_before, reading_after, closed;
    LoopbackStats before, after;
    Json::Value audio, video;
  };
  Window windows[2];
  for (size_t i = 0; i < 2; ++i) {
    windows[i].routed = Clock::now();
    engines[i].Route();
  }
  for (size_t i = 0; i < 2; ++i) {
    windows[i].before = engines[i].call->GetStats();
    windows[i].read_before = Clock::now();
  }
  std::this_thread::sleep_for(3s);
  for (size_t i = 0; i < 2; ++i) {
    windows[i].reading_after = Clock::now();
    windows[i].after = engines[i].call->GetStats();
  }
  for (size_t i = 0; i < 2; ++i) {
    windows[i].audio = Period(engines[i].registry, AudioRecvStreamStatsSource::kModule, kAudioSsrc);
    windows[i].video = Period(engines[i].registry, VideoRecvStreamStatsSource::kModule, kVideoSsrc);
    windows[i].closed = Clock::now();
  }

  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const Window& w = windows[i];
    ASSERT_TRUE(w.before.complete && w.after.complete);
    // The standard statistics of the callee's own stream against what its
    // factory's decoders counted: at least those, at most those and its own
    // frames in the margins; the other call's would add 30 or 10 a second.
    const int decoded = static_cast<int>(w.after.video_frames_decoded - w.before.video_frames_decoded);
    const double margins = std::chrono::duration<double>((w.read_before - w.routed) + (w.closed - w.reading_after)).count();
    const int counted = w.video["attr_dec_frames"].asInt();
    EXPECT_GT(decoded, 10);
    EXPECT_GE(counted, decoded - 2) << w.video.toStyledString();
    EXPECT_LE(counted, decoded + static_cast<int>(engines[i].fps * margins) + 3) << "margins " << margins << " s";
    EXPECT_GT(w.video["attr_packets"].asInt(), 0) << "the event log";
    EXPECT_GT(w.video["attr_assembled_frames"].asInt(), 0) << "the stream receiver's hook on the worker thread";
    // Opus sends 50 packets a second on each call.
    const double audio_rate =
        w.audio["attr_packets"].asDouble() / std::chrono::duration<double>(w.closed - w.routed).count();
    EXPECT_GT(audio_rate, 35) << w.audio.toStyledString();
    EXPECT_LT(audio_rate, 65) << "the jitter buffers of both calls";
  }
  EXPECT_GT(windows[0].video["attr_dec_frames"].asInt(), 2 * windows[1].video["attr_dec_frames"].asInt());
}

// Takes one delivery of a connection's statistics, from its reading or from
// its standard report.
class ReadingCatch : public ConnectionReadingCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    promise_.set_value({ReadPeerConnectionStats(*report), true});
  }
  void OnReading(const PeerConnectionReading& reading) override { promise_.set_value({reading, false}); }
  // The delivery within 5 s, and whether it came from the report.
  std::pair<PeerConnectionReading, bool> Wait() {
    auto future = promise_.get_future();
    if (future.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "no statistics within 5 s";
      return {};
    }
    return future.get();
  }

 private:
  std::promise<std::pair<PeerConnectionReading, bool>> promise_;
};

// The sent video stream `ssrc` of `pc`'s reading (`from_report`: of its
// standard report instead); null counters without one.
std::optional<RtpStreamCounters> SentVideo(webrtc::PeerConnectionInterface& pc, uint32_t ssrc, bool from_report) {
  auto c = rtc::make_ref_counted<ReadingCatch>();
  if (from_report) {
    pc.GetStats(c.get());
  } else {
    RequestConnectionReading(&pc, c);
  }
  auto [reading, reported] = c->Wait();
  EXPECT_EQ(reported, from_report) << "the engine's own connection was read from its report";
  for (const RtpStreamReading& s : reading.streams) {
    if (!s.audio && !s.inbound && s.ssrc == ssrc) return s.counters;
  }
  return std::nullopt;
}

TEST(MediaFactoryRoutes, TwoFactoriesSendingOneSsrcReadTheirOwnSentVideo) {
  // Frame rates apart, so that one call's reading of the other's encoder
  // would show; the second engine's send stream is made last.
  std::unique_ptr<Engine> fast = std::make_unique<Engine>(30), slow = std::make_unique<Engine>(10);
  ASSERT_NO_FATAL_FAILURE(StartAndDecode({fast.get(), slow.get()}));
  std::this_thread::sleep_for(1s);

  // Each call's reading lies between two reports of its own connection
  // (which read its own call's streams): the other encoder's counters, 20
  // frames a second apart, would not.
  auto expect_own = [](webrtc::PeerConnectionInterface& pc) {
    const auto before = SentVideo(pc, kVideoSsrc, true);
    const auto reading = SentVideo(pc, kVideoSsrc, false);
    // The collector hands out the same report for 50 ms: the one after must
    // be made after the reading, not be the one before again.
    std::this_thread::sleep_for(100ms);
    const auto after = SentVideo(pc, kVideoSsrc, true);
    ASSERT_TRUE(before && after) << "the report shows no sent video";
    ASSERT_TRUE(reading) << "the reading shows no sent video";
    EXPECT_GT(reading->frames, 0u);
    EXPECT_GT(reading->bytes, 0u);
    EXPECT_LE(before->frames, reading->frames);
    EXPECT_LE(reading->frames, after->frames);
    EXPECT_LE(before->bytes, reading->bytes);
    EXPECT_LE(reading->bytes, after->bytes);
    EXPECT_LE(before->source_frames, reading->source_frames);
    EXPECT_LE(reading->source_frames, after->source_frames);
  };
  // Frames encoded a second, from two readings 2 s apart.
  auto rate = [](webrtc::PeerConnectionInterface& pc) {
    const auto start = std::chrono::steady_clock::now();
    const auto first = SentVideo(pc, kVideoSsrc, false);
    std::this_thread::sleep_for(2s);
    const auto second = SentVideo(pc, kVideoSsrc, false);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return first && second ? (second->frames - first->frames) / seconds : -1.0;
  };
  for (Engine* e : {fast.get(), slow.get()}) {
    SCOPED_TRACE(e->fps);
    ASSERT_TRUE(e->call->caller_connection());
    ASSERT_NO_FATAL_FAILURE(expect_own(*e->call->caller_connection()));
  }
  const double slow_rate = rate(*slow->call->caller_connection());
  EXPECT_GT(slow_rate, 3);
  EXPECT_LT(slow_rate, 14) << "the 10 fps call read the 30 fps encoder";

  // The slow call's send stream goes; the fast call still reads its own.
  slow.reset();
  ASSERT_NO_FATAL_FAILURE(expect_own(*fast->call->caller_connection()));
  const double fast_rate = rate(*fast->call->caller_connection());
  EXPECT_GT(fast_rate, 14) << "the 30 fps call read the 10 fps encoder";
  EXPECT_LT(fast_rate, 36);
}

// The key frames the video send stream of `ssrc` in `pc`'s call sent; -1
// without one.
int KeyFramesSent(webrtc::PeerConnectionInterface& pc, uint32_t ssrc) {
  const void* transport = ConnectionSendTransport(&pc);
  webrtc::VideoSendStream::Stats stats;
  if (!transport || !vela_video_send_stream_stats || !vela_video_send_stream_stats(transport, ssrc, &stats, nullptr))
    return -1;
  auto it = stats.substreams.find(ssrc);
  return it == stats.substreams.end() ? -1 : it->second.frame_counts.key_frames;
}

TEST(MediaFactoryRoutes, TwoFactoriesSendingOneSsrcAskOnlyTheirOwnEncoderForKeyFrames) {
  // The second engine's send stream is made last: a request by SSRC alone
  // would reach its encoder whichever call asked.
  std::unique_ptr<Engine> first = std::make_unique<Engine>(30), second = std::make_unique<Engine>(30);
  ASSERT_NO_FATAL_FAILURE(StartAndDecode({first.get(), second.get()}));
  std::this_thread::sleep_for(500ms);

  // Four requests 300 ms apart (nine frames): four key frames from the
  // asked call's encoder, none asked of the other (one to spare for the
  // encoder's own, e.g. after an adaptation).
  constexpr int kRequests = 4;
  auto ask = [](Engine& asked, Engine* other) {
    webrtc::PeerConnectionInterface& pc = *asked.call->caller_connection();
    const int before = KeyFramesSent(pc, kVideoSsrc);
    const int other_before = other ? KeyFramesSent(*other->call->caller_connection(), kVideoSsrc) : 0;
    ASSERT_GE(before, 1) << "the first key frame";
    ASSERT_GE(other_before, 0);
    for (int i = 0; i < kRequests; ++i) {
      ASSERT_EQ(RequestSentKeyFrame(&pc, kVideoSsrc), KeyFrameRequest::kSent);
      std::this_thread::sleep_for(300ms);
    }
    const auto until = std::chrono::steady_clock::now() + 3s;
    while (KeyFramesSent(pc, kVideoSsrc) < before + kRequests && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    EXPECT_GE(KeyFramesSent(pc, kVideoSsrc), before + kRequests) << "the asked call's encoder";
    if (other) {
      EXPECT_LE(KeyFramesSent(*other->call->caller_connection(), kVideoSsrc), other_before + 1)
          << "the other call's encoder was asked";
    }
  };
  struct Case {
    const char* name;
    Engine* asked;
    Engine* other;
  };
  for (const Case& c : {Case{"first made", first.get(), second.get()}, Case{"last made", second.get(), first.get()}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(ask(*c.asked, c.other));
  }
  EXPECT_EQ(RequestSentKeyFrame(first->call->caller_connection().get(), kVideoSsrc + 100),
            KeyFrameRequest::kNoStream)
      << "an SSRC the call does not send";
  EXPECT_EQ(RequestSentKeyFrame(nullptr, kVideoSsrc), KeyFrameRequest::kNoTransport);

  // The second call's send stream goes, and with it only its own entry.
  second.reset();
  ASSERT_NO_FATAL_FAILURE(ask(*first, nullptr));
}

// The statistics feed of engine `i`'s caller connection (or its callee's),
// as a channel makes it, with its factory's routes, in the engine's
// registry; fails the test unless its reading registers the source `key`
// within 5 s.
void MakeSendFeed(Engine& engine, size_t i, const std::pair<std::string, std::string>& key,
                  std::shared_ptr<PeerConnectionStatsFeed>* feed, bool at_callee = false) {
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc =
      at_callee ? engine.call->callee_connection() : engine.call->caller_connection();
  PeerConnectionStatsFeed::Options options;
  options.session_id = "send-" + std::to_string(i);
  options.ice_ufrag = "ufrag-" + std::to_string(i);
  options.min_request_interval_ms = 0;
  options.routes = (at_callee ? engine.callee.get() : engine.caller)->receive_stats_routes();
  options.send_call = ConnectionAudioSendCall(pc.get());
  ASSERT_NE(options.send_call, nullptr);
  // Not owned: the engine's registry outlives its feed.
  std::shared_ptr<WebrtcStatistics> registry(std::shared_ptr<void>(), &engine.registry);
  *feed = PeerConnectionStatsFeed::Create(
      registry, [pc](rtc::scoped_refptr<ConnectionReadingCallback> cb) { RequestConnectionReading(pc.get(), cb); },
      options);
  // The feed makes the source once its reading shows the SSRC.
  auto registered = [&] {
    const auto keys = (*feed)->Registered();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!registered() && std::chrono::steady_clock::now() < until) {
    (*feed)->RequestReport();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(registered()) << "engine " << i << " has no source " << key.first;
}

// Two engines whose callers send one video SSRC (the second engine's stream
// made last): each connection's feed registers the source its own send
// statistics proxy feeds, 30 against 10 frames encoded a second.
TEST(MediaFactoryRoutes, TwoFactoriesSendingOneSsrcFeedOnlyTheirOwnVideoSendSources) {
  Engine engines[] = {Engine(30), Engine(10)};
  ASSERT_NO_FATAL_FAILURE(StartAndDecode({&engines[0], &engines[1]}));
  const std::pair<std::string, std::string> key(VideoSendStreamStatsSource::kModule, std::to_string(kVideoSsrc));
  std::shared_ptr<PeerConnectionStatsFeed> feeds[2];
  for (size_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(MakeSendFeed(engines[i], i, key, &feeds[i]));
  for (Engine& e : engines) Period(e.registry, VideoSendStreamStatsSource::kModule, kVideoSsrc);
  const auto opened = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(3s);
  double rates[2];
  for (size_t i = 0; i < 2; ++i) {
    const Json::Value period = Period(engines[i].registry, VideoSendStreamStatsSource::kModule, kVideoSsrc);
    Json::Value frames;
    ASSERT_TRUE(Json::Reader().parse(period["attr_enc_frames_sim"].asString(), frames)) << period.toStyledString();
    rates[i] = frames[0]["0"].asDouble() / std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  }
  EXPECT_GT(rates[0], 20) << "the 30 fps engine's source";
  EXPECT_LT(rates[0], 36);
  EXPECT_GT(rates[1], 5) << "the 10 fps engine's source";
  EXPECT_LT(rates[1], 14) << "the 10 fps engine's source counted the 30 fps encoder";
  for (auto& feed : feeds) feed.reset();
}

// Two engines whose callees receive the same SSRCs: each callee
// connection's receive transport-sequence source counts its own call's
// numbered packets (30 against 10 frames a second, the same audio).
TEST(MediaFactoryRoutes, TwoFactoriesReceivingOneSsrcCountTheirOwnTransportSequence) {
  Engine engines[] = {Engine(30), Engine(10)};
  ASSERT_NO_FATAL_FAILURE(StartAndDecode({&engines[0], &engines[1]}));
  std::shared_ptr<PeerConnectionStatsFeed> feeds[2];
  for (size_t i = 0; i < 2; ++i) {
    const std::pair<std::string, std::string> key(RecvTransportSeqStatsSource::kModule, "send-" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(MakeSendFeed(engines[i], i, key, &feeds[i], true));
    // Until the readings show the received streams, which routes them.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      feeds[i]->RequestReport();
      std::this_thread::sleep_for(100ms);
      StatsEventList out;
      engines[i].registry.CollectStats(&out, RecvTransportSeqStatsSource::kModule, key.second);
      if (!out.empty() && out.Front().attributes["attr_total_packets"].asInt64() > 0) break;
    }
  }
  std::this_thread::sleep_for(3s);
  int64_t packets[2];
  for (size_t i = 0; i < 2; ++i) {
    StatsEventList out;
    engines[i].registry.CollectStats(&out, RecvTransportSeqStatsSource::kModule, "send-" + std::to_string(i));
    ASSERT_EQ(out.size(), 1u);
    packets[i] = out.Front().attributes["attr_total_packets"].asInt64();
    EXPECT_NEAR(out.Front().attributes["attr_recv_lossrate"].asDouble(), 0.0, 0.02) << "a lossless call";
  }
  EXPECT_GT(packets[1], 100) << "3 s of audio and video";
  EXPECT_GT(packets[0], packets[1] + 40) << "the 30 fps call's source counts more than the 10 fps call's";
  for (auto& feed : feeds) feed.reset();
}

void CountOwnSentAudio(std::array<Engine, 2>& engines) {
  ASSERT_NO_FATAL_FAILURE(StartAndDecode({&engines[0], &engines[1]}));
  using Clock = std::chrono::steady_clock;
  const std::pair<std::string, std::string> key(AudioSendStreamStatsSource::kModule, std::to_string(kAudioSsrc));
  std::shared_ptr<PeerConnectionStatsFeed> feeds[2];
  for (size_t i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(MakeSendFeed(engines[i], i, key, &feeds[i]));

  rtc::scoped_refptr<webrtc::RtpSenderInterface> paused;
  for (const auto& sender : engines[1].call->caller_connection()->GetSenders()) {
    if (sender->media_type() == cricket::MEDIA_TYPE_AUDIO) paused = sender;
  }
  ASSERT_TRUE(paused);
  webrtc::RtpParameters parameters = paused->GetParameters();
  ASSERT_FALSE(parameters.encodings.empty());
  parameters.encodings[0].active = false;
  ASSERT_TRUE(paused->SetParameters(parameters).ok());
  // Past the packets on their way when the pause took effect.
  std::this_thread::sleep_for(400ms);

  // The first period of a source closes at its first tick; the second
  // counts 3 s, in which Opus sends 50 packets a second.
  for (Engine& e : engines) Period(e.registry, AudioSendStreamStatsSource::kModule, kAudioSsrc);
  const Clock::time_point opened = Clock::now();
  std::this_thread::sleep_for(3s);
  Json::Value periods[2];
  for (size_t i = 0; i < 2; ++i)
    periods[i] = Period(engines[i].registry, AudioSendStreamStatsSource::kModule, kAudioSsrc);
  const double seconds = std::chrono::duration<double>(Clock::now() - opened).count();
  const double rate = periods[0]["attr_packets"].asDouble() / seconds;
  EXPECT_GT(rate, 35) << "the sending call's source\n" << periods[0].toStyledString();
  EXPECT_LT(rate, 65);
  EXPECT_EQ(periods[1]["attr_packets"].asInt(), 0) << "the paused call's source\n" << periods[1].toStyledString();
  for (auto& feed : feeds) feed.reset();
}

// Two calls whose callers send with the same SSRC values: from two engines,
// or from two connections of one caller factory (its one router). Each
// caller connection gets its statistics feed, as a channel makes it, with its
// factory's routes; the second feed's sent-audio source is made last. Then the
// second call pauses its audio: routes by SSRC alone would hand the first
// call's packets to the second source and none to the first.
TEST(MediaFactoryRoutes, TwoCallsSendingOneSsrcCountTheirOwnSentAudio) {
  struct Case {
    const char* name;
    bool one_caller_factory;
  };
  for (const Case& c : {Case{"two engines", false}, Case{"two connections of one factory", true}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MediaFactory> shared;
    if (c.one_caller_factory) {
      shared = MediaFactory::Create(MediaFactoryConfig());
      ASSERT_TRUE(shared);
    }
    std::array<Engine, 2> engines{Engine(15, shared.get()), Engine(15, shared.get())};
    ASSERT_NO_FATAL_FAILURE(CountOwnSentAudio(engines));
  }
}

}  // namespace
}  // namespace vela::media
