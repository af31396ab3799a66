// The one-connection channel end to end: a real ConferencePeerConnectionChannel2
// on a loopback-only dependency factory, joined to the conference fixture
// through the socket.io signalling channel, negotiating its uplink with the
// loopback media server in one-connection mode and publishing batches there.
// The server's own figures (frames, width, tone per ssrc it was told of)
// tell what arrived; its fault switches shape the acknowledgements.
#include <stdint.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_server_test_util.h"
#include "testing/media_server/json_lines.h"

namespace zuv::conference::onepc_e2e_test {
namespace {

using onepc_test::BatchOutcome;
using pc_test::Outcome;
using pc_test::StringMember;
using Channel = ConferencePeerConnectionChannel2;

// The tone frequency the server should measure. The check allows 30 Hz either way, so readings
// from 410 to 470 pass.
constexpr int kToneHz = 440;

// Routes the fixture's "progress" {"id": connection id, "status": "ready"}
// to the channel of that connection, as the one-connection client does.
class ReadyRouter : public zuv::conference::test::QuietSignalingChannelObserver {
 public:
  // The router follows one channel at a time: a second call replaces the first channel, and a
  // "ready" that arrives later for the replaced one is dropped. MakeUplink calls this before the
  // channel starts negotiating, so its "ready" cannot arrive unrouted.
  void Set(const std::shared_ptr<Channel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = channel;
  }
  // Counts only the readies handed to a channel; messages for another connection or with another
  // status leave it unchanged.
  int readies() const { return readies_; }

  void OnSignalingMessage(sio::message::ptr m) override {
    if (StringMember(m, "status") != "ready") return;
    std::shared_ptr<Channel> channel;
    {
      // The lock covers only the step from weak to shared pointer. OnReadyMessage runs after it is
      // released, so work done in that call cannot block on this mutex, and the local shared
      // pointer keeps the channel alive meanwhile.
      std::lock_guard<std::mutex> lock(mutex_);
      channel = channel_.lock();
    }
    if (!channel || channel->GetConnectionId() != StringMember(m, "id")) return;
    // Counted before the channel is told, so a test that has just seen the success this "ready"
    // completes already reads the new count.
    ++readies_;
    channel->OnReadyMessage();
  }

 private:
  mutable std::mutex mutex_;
  // Weak, so that the router does not prolong a channel's life; once the channel is gone, lock()
  // gives null and the message is ignored.
  std::weak_ptr<Channel> channel_;
  // Atomic because the test thread reads it without the mutex while the observer callback
  // increments it.
  std::atomic<int> readies_{0};
};

// The bytes the channel's outbound RTP stream of `ssrc` sent (-1 without one).
int64_t OutboundBytes(Channel& channel, uint32_t ssrc) {
  // Receives the asynchronous statistics report. It is reference counted, so it outlives this
  // function if the report comes after the wait has given up.
  class Reading : public webrtc::RTCStatsCollectorCallback {
   public:
    explicit Reading(uint32_t ssrc) : ssrc_(ssrc) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
      for (const auto* outbound : report->GetStatsOfType<webrtc::RTCOutboundRTPStreamStats>()) {
        // Members of a report may be unset, so each is tested before it is dereferenced. An
        // outbound stream without a byte count leaves the result at -1.
        if (outbound->ssrc.is_defined() && *outbound->ssrc == ssrc_ && outbound->bytes_sent.is_defined()) {
          bytes = static_cast<int64_t>(*outbound->bytes_sent);
        }
      }
      // Set last, so that a waiter that sees it true also sees the final byte count.
      done = true;
    }
    const uint32_t ssrc_;
    // -1 means that no such stream was reported, 0 that the stream exists but has sent nothing.
    // Callers checking for silence accept both with "at most 0".
    std::atomic<int64_t> bytes{-1};
    std::atomic<bool> done{false};
  };
  auto reading = rtc::make_ref_counted<Reading>(ssrc);
  // Without a peer connection no report is requested, done stays false, and the wait below runs
  // out and fails the expectation.
  pc_test::OnSdk([&] {
    if (auto pc = channel.peer_connection()) pc->GetStats(reading.get());
  });
  EXPECT_TRUE(pc_test::WaitFor([&] { return reading->done.load(); }));
  return reading->bytes;
}

// Every ssrc of the "a=ssrc:N ..." lines of `sdp`.
std::set<uint32_t> SsrcsOf(const std::string& sdp) {
  // A set, because one ssrc usually has several attribute lines, such as cname and msid.
  std::set<uint32_t> out;
  // The prefix is 7 characters long. For "a=ssrc:1234 cname:x" at position 0 the next space is at
  // 11, so 11 - 0 - 7 = 4 characters are taken from position 7, giving 1234. Lines starting
  // "a=ssrc-group:" do not match, as the colon is not where the prefix has it.
  for (size_t at = 0; (at = sdp.find("a=ssrc:", at)) != std::string::npos; at += 7) {
    out.insert(static_cast<uint32_t>(std::stoul(sdp.substr(at + 7, sdp.find(' ', at) - at - 7))));
  }
  return out;
}

// Joins one participant, "alice", and runs uplink channels over her signalling. Tests act on a
// channel through the SDK thread and then compare its own records with the figures the media
// server returns.
class OnePcEndToEndTest : public pc_test::ServerChannelTest {
 protected:
  void SetUp() override {
    ServerChannelTest::SetUp();
    // A skip or fatal failure in the base set-up only returns from that function, so it has to be
    // checked here before joining a conference that may not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    alice_ = Join("alice");
    ASSERT_TRUE(alice_ && alice_->signaling);
    // Observed before any channel is created, so no "ready" of a test's channel can be missed.
    pc_test::OnSdk([&] { alice_->signaling->AddObserver(ready_); });
  }
  void TearDown() override {
    // The observer and the channels are released on the SDK thread, which needs that thread to
    // have been started. The test body's own pointers are gone by now, so clearing the list drops
    // the last reference the test side holds, before the base takes the rest down.
    if (sdk_started_) {
      pc_test::OnSdk([&] {
        if (alice_ && alice_->signaling) alice_->signaling->RemoveObserver(ready_);
        uplinks_.clear();
      });
    }
    ServerChannelTest::TearDown();
  }

  // An uplink channel on `config`, its ready routed.
  std::shared_ptr<Channel> MakeUplink(std::shared_ptr<vela::media::MvxConfig> config = nullptr) {
    if (!config) config = std::make_shared<vela::media::MvxConfig>();
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config);
    auto channel = pc_test::OnSdk([&] {
      auto configuration = pc_test::TestConfiguration();
      configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
      return Channel::Create(configuration, statistics_, alice_->signaling, factory_, holder);
    });
    EXPECT_TRUE(channel);
    if (channel) {
      // The newest channel takes over the routing. A test with two uplinks must therefore have
      // finished waiting for the first one's "ready" before it makes the second.
      ready_->Set(channel);
      pc_test::OnSdk([&] { uplinks_.push_back(channel); });
    }
    return channel;
  }

  // A negotiated uplink (its one success awaited).
  std::shared_ptr<Channel> Uplink(std::shared_ptr<vela::media::MvxConfig> config = nullptr) {
    auto channel = MakeUplink(std::move(config));
    if (!channel) return nullptr;
    Outcome outcome;
    pc_test::OnSdk([&] { channel->InitPeerConnection(false, outcome.success(), outcome.failure()); });
    const auto entry = outcome.Only(300, pc_test::kReadyMs);
    EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
    // Null after a failed negotiation, so that the caller's ASSERT_TRUE stops the test there.
    return entry.success ? channel : nullptr;
  }

  // One stream published in one batch.
  void Publish(const std::shared_ptr<Channel>& channel, const std::shared_ptr<pc_test::TestLocalStream>& stream,
               BatchOutcome& outcome, int32_t timeout_ms = 20000) {
    pc_test::OnSdk([&] {
      std::vector<StreamPublishItem> items(1);
      items[0].stream = stream;
      items[0].parameters.timeout_ms = timeout_ms;
      items[0].on_success = outcome.streams();
      items[0].on_failure = outcome.failure();
      // Incremented for each batch, so every publish of a test has its own id, starting at 1.
      items[0].request_id = ++request_id_;
      channel->BatchPublish(items);
    });
  }

  // The media server's figures of `connection` (OnePcConnection::Stats).
  Json::Value ServerStats(const std::string& connection) {
    std::string line;
    // A failed call gives a null value. Reading members of it yields null, 0 or an empty list, so
    // polling callers simply try again.
    if (!fixture_->MediaCall(R"({"op":"stats","connection":")" + connection + "\"}", &line)) return Json::Value();
    Json::Value v;
    EXPECT_TRUE(vela::media_server::ParseJsonLine(line, &v)) << line;
    // The figures are the second element of the "reply" array.
    return v["reply"][1];
  }

  // The layer ssrcs the server was told of, by ssrc.
  std::map<uint32_t, Json::Value> ServerLayers(const std::string& connection) {
    std::map<uint32_t, Json::Value> out;
    const Json::Value ssrcs = ServerStats(connection)["ssrcs"];
    // JSON object keys are text, so the decimal ssrc is parsed back into a number.
    for (const std::string& key : ssrcs.getMemberNames()) out[static_cast<uint32_t>(std::stoul(key))] = ssrcs[key];
    return out;
  }

  // The primary ssrcs the channel sent in the request for `track` of `stream`.
  static std::vector<uint32_t> RequestPrimaries(const std::shared_ptr<Channel>& channel, const std::string& stream,
                                                const std::string& track) {
    // The records are read and copied on the SDK thread. An unknown stream or track gives an empty
    // list, which the caller's size check reports. Only the primary of each triple is taken, since
    // those are the ssrcs the server is told of.
    return pc_test::OnSdk([&] {
      std::vector<uint32_t> out;
      auto it = channel->published_streams().find(stream);
      if (it == channel->published_streams().end()) return out;
      auto t = it->second.track_ssrcs.find(track);
      if (t == it->second.track_ssrcs.end()) return out;
      for (const SsrcTriple& triple : t->second) out.push_back(triple.ssrc);
      return out;
    });
  }

  // Each call fetches the description anew, so a caller that polls it sees the effect of later
  // renegotiations.
  static std::string LocalSdp(const std::shared_ptr<Channel>& channel) {
    return pc_test::OnSdk([&] {
      std::string sdp;
      channel->GetLocalDescriptionString(sdp);
      return sdp;
    });
  }

  // Waits until the server counted `frames` decoded frames on `ssrc`; its figures.
  Json::Value WaitFrames(const std::string& connection, uint32_t ssrc, int frames, int timeout_ms = 20000) {
    Json::Value figures;
    // The result of the wait is dropped on purpose: after a time-out the last figures are
    // returned, and the caller's own expectations show how far the count came.
    pc_test::WaitFor(
        [&] {
          // For an ssrc the server does not know, the lookup adds a null entry to the temporary
          // map, which counts as 0 frames, so the wait goes on.
          figures = ServerLayers(connection)[ssrc];
          return figures["frames"].asInt() >= frames;
        },
        timeout_ms);
    return figures;
  }

  // Null until the join has succeeded; TearDown checks it for that reason.
  pc_test::Participant* alice_ = nullptr;
  std::shared_ptr<ReadyRouter> ready_ = std::make_shared<ReadyRouter>();
  // Keeps each channel alive until TearDown; it is changed on the SDK thread only.
  std::vector<std::shared_ptr<Channel>> uplinks_;
  uint32_t request_id_ = 0;
};

// The first uplink shows the normal course; the second one delays "ready" to show that the success
// depends on it as well as on the answer.
TEST_F(OnePcEndToEndTest, UplinkNegotiatesOnceAfterAnswerAndReadyAndConnectsOnLoopback) {
  auto channel = MakeUplink();
  ASSERT_TRUE(channel);
  Outcome outcome;
  pc_test::OnSdk([&] { channel->InitPeerConnection(false, outcome.success(), outcome.failure()); });
  const auto entry = outcome.Only(500, pc_test::kReadyMs);
  ASSERT_TRUE(entry.success) << entry.code << " " << entry.message;
  EXPECT_TRUE(entry.on_sdk_thread);
  EXPECT_EQ(ready_->readies(), 1);
  EXPECT_TRUE(pc_test::OnSdk([&] { return channel->ready_received(); }));
  // The success waits for the answer and "ready", not for the transport, so ICE and then DTLS are
  // awaited separately.
  ASSERT_TRUE(pc_test::WaitFor([&] { return pc_test::OnSdk([&] { return channel->IsIceConnected(); }); }, 15000));
  EXPECT_TRUE(pc_test::WaitFor([&] { return pc_test::OnSdk([&] { return channel->connection_event_flag(1); }); },
                               5000))
      << "dtls_success";
  // The description belongs to the peer connection, so it is turned into text inside the SDK
  // thread task and only the string leaves it.
  const std::string remote = pc_test::OnSdk([&] {
    std::string sdp;
    if (auto pc = channel->peer_connection()) {
      if (auto* d = pc->remote_description()) d->ToString(&sdp);
    }
    return sdp;
  });
  EXPECT_NE(remote.find("a=candidate:"), std::string::npos) << vela::base::MaskSdpSecrets(remote);
  EXPECT_NE(remote.find(" 127.0.0.1 "), std::string::npos) << vela::base::MaskSdpSecrets(remote);
  const Json::Value stats = ServerStats(channel->GetConnectionId());
  EXPECT_EQ(stats["direction"], "in");
  EXPECT_TRUE(stats["ready_sent"].asBool());
  EXPECT_EQ(stats["negotiations"].asInt(), 1);

  // "ready" held back by the server: the answer alone is no success.
  ASSERT_TRUE(fixture_->MediaKnob("create-peer-connection", R"({"delay_ready_ms":1500})"));
  auto late = MakeUplink();
  ASSERT_TRUE(late);
  Outcome late_outcome;
  // Taken before the negotiation starts, so the measured time includes the whole 1500 ms for which
  // the server holds "ready" back.
  const auto started = std::chrono::steady_clock::now();
  pc_test::OnSdk([&] { late->InitPeerConnection(false, late_outcome.success(), late_outcome.failure()); });
  // ICE needs the remote credentials from the answer, so once it is connected the answer has been
  // applied and only "ready" is outstanding.
  ASSERT_TRUE(pc_test::WaitFor([&] { return pc_test::OnSdk([&] { return late->IsIceConnected(); }); }, 15000));
  EXPECT_EQ(late_outcome.size(), 0u) << "success before \"ready\"";
  const auto late_entry = late_outcome.Only(300, pc_test::kReadyMs);
  EXPECT_TRUE(late_entry.success) << late_entry.code << " " << late_entry.message;
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  // One from the first uplink and one from this one: the counter runs over the whole test.
  EXPECT_EQ(ready_->readies(), 2);
}

TEST_F(OnePcEndToEndTest, CameraAndTonePublishedOnExactlyTheRequestSsrcs) {
  auto channel = Uplink();
  ASSERT_TRUE(channel);
  const std::string connection = channel->GetConnectionId();
  // The placeholder's ssrcs: every one in the offer before the first publish.
  const std::set<uint32_t> placeholder = SsrcsOf(LocalSdp(channel));
  auto stream = CounterStream("alice-cam");
  const std::string audio_track = stream->MediaStream()->GetAudioTracks()[0]->id();
  const std::string video_track = stream->MediaStream()->GetVideoTracks()[0]->id();
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  auto entries = outcome.Settle(1, 300, pc_test::kReadyMs);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;

  // The maps name the server's sessions.
  ASSERT_EQ(entries[0].audio.size(), 1u);
  ASSERT_EQ(entries[0].video.size(), 1u);
  const auto layers = ServerLayers(connection);
  // Built from the server's side, to be compared with the sessions in the channel's success maps.
  std::map<std::string, std::string> sessions_by_track;
  for (const auto& [ssrc, figures] : layers) sessions_by_track[figures["track"].asString()] = figures["session"].asString();
  EXPECT_EQ(entries[0].audio.at(audio_track), sessions_by_track[audio_track]);
  EXPECT_EQ(entries[0].video.at(video_track), sessions_by_track[video_track]);
  // A track missing on the server reads as an empty session above, so two empty values would
  // compare equal; this rules that out for the audio.
  EXPECT_FALSE(entries[0].audio.at(audio_track).empty());

  // The server was told exactly the request's ssrcs.
  const auto video_ssrcs = RequestPrimaries(channel, "alice-cam", video_track);
  const auto audio_ssrcs = RequestPrimaries(channel, "alice-cam", audio_track);
  ASSERT_EQ(video_ssrcs.size(), 1u);
  ASSERT_EQ(audio_ssrcs.size(), 1u);
  std::set<uint32_t> told;
  for (const auto& [ssrc, figures] : layers) told.insert(ssrc);
  // Equality works in both directions: a missing ssrc fails, and so does an additional one, such
  // as a placeholder's.
  EXPECT_EQ(told, (std::set<uint32_t>{video_ssrcs[0], audio_ssrcs[0]}));

  // Frames decoded at the track's width, and the tone.
  const Json::Value video = WaitFrames(connection, video_ssrcs[0], 20);
  EXPECT_GE(video["frames"].asInt(), 20) << vela::media_server::JsonLine(video);
  EXPECT_EQ(video["width"].asInt(), 320);
  EXPECT_EQ(video["out_of_order"].asInt(), 0);
  Json::Value audio;
  ASSERT_TRUE(pc_test::WaitFor(
      [&] {
        audio = ServerLayers(connection)[audio_ssrcs[0]];
        return audio["blocks"].asInt() >= 100;
      },
      10000))
      << vela::media_server::JsonLine(audio);
  EXPECT_NEAR(audio["frequency_hz"].asDouble(), kToneHz, 30);

  // The retired placeholder: its ssrcs send nothing and the server counts
  // nothing on them.
  ASSERT_FALSE(placeholder.empty());
  // Gives stray packets on the placeholder's ssrcs time to show up in the sender's and the
  // server's counts before these are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  for (uint32_t ssrc : placeholder) {
    SCOPED_TRACE(ssrc);
    EXPECT_LE(OutboundBytes(*channel, ssrc), 0) << "placeholder ssrc sent bytes";
    EXPECT_EQ(ServerLayers(connection).count(ssrc), 0u);
  }
  // The counterpart to the loop: the same reading does report bytes for a live ssrc, so the
  // silence found above is not just a reading that finds nothing.
  EXPECT_GT(OutboundBytes(*channel, video_ssrcs[0]), 0);
}

// Simulcast x3 with FEC on where the configuration enables them: every
// layer's primary ssrc of the request is counted at its layer's width.
TEST_F(OnePcEndToEndTest, SimulcastLayersWithFecAreEachCountedAtTheirWidth) {
  auto layer = [](int32_t width, int32_t height, int32_t min_kbps, int32_t max_kbps) {
    vela::media::SimulcastLayer l;
    l.width = width;
    l.height = height;
    l.min_bitrate_kpbs = min_kbps;
    l.max_bitrate_kpbs = max_kbps;
    l.max_framerate = 15;
    l.num_temporal_layers = 1;
    l.enable = true;
    return l;
  };
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) {
    // Listed from the smallest layer to the largest. The triples and the expected widths below are
    // compared by index in this same order.
    c.simulcast_config_.camera_bitrate_table = {layer(320, 180, 100, 300), layer(640, 360, 300, 800),
                                                layer(1280, 720, 800, 1500)};
    c.simulcast_config_.camera_active_layers = c.simulcast_config_.camera_bitrate_table;
    c.simulcast_config_.lowest_valid_version = 1;
    c.video_fec_config_v2_.enable_fec = true;
  });
  // MakeUplink rather than Uplink, because simulcast has to be enabled between creating the
  // channel and negotiating it.
  auto channel = MakeUplink(config);
  ASSERT_TRUE(channel);
  Outcome negotiated;
  pc_test::OnSdk([&] {
    channel->SetSimulcastEnabled(true);
    channel->InitPeerConnection(false, negotiated.success(), negotiated.failure());
  });
  ASSERT_TRUE(negotiated.Only(300, pc_test::kReadyMs).success);
  // Layers ramp only with feedback: start where all three fit.
  pc_test::OnSdk([&] {
    webrtc::BitrateSettings settings;
    // 2500 kbps. The two lower layers at their maximum and the top one at its minimum need 300 +
    // 800 + 800 = 1900 kbps, which leaves 600 for audio, FEC and overhead.
    settings.start_bitrate_bps = 2500000;
    const webrtc::RTCError set = channel->peer_connection()->SetBitrate(settings);
    EXPECT_TRUE(set.ok()) << set.message();
  });
  const std::string connection = channel->GetConnectionId();

  auto media = factory_->CreateLocalMediaStream("sim-media");
  media->AddTrack(factory_->CreateLocalAudioTrack("sim-audio", false));
  // Produces the size of the top layer, so the 640 and 320 wide layers are scaled down from it.
  auto source = vela::media::SyntheticVideoSource::Create(1280, 720, 15);
  sources_.push_back(source);
  media->AddTrack(factory_->CreateLocalVideoTrack("sim-video", source.get()));
  source->Start();
  auto stream = std::make_shared<pc_test::TestLocalStream>("alice-sim", media);
  stream->customized = StreamSourceParameters{1280, 720, 15};
  BatchOutcome outcome;
  Publish(channel, stream, outcome);
  auto entries = outcome.Settle(1, 300, pc_test::kReadyMs);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].success) << entries[0].code << " " << entries[0].message;

  const auto triples = pc_test::OnSdk([&] {
    return channel->published_streams().at("alice-sim").track_ssrcs.at("sim-video");
  });
  // Fatal on purpose, as the code below indexes three triples and three widths.
  ASSERT_EQ(triples.size(), 3u);
  const std::string sdp = LocalSdp(channel);
  for (const SsrcTriple& t : triples) {
    EXPECT_NE(t.fec_ssrc, 0u) << "FEC on";
    // The group line names the primary first and its FEC ssrc second, for example
    // "a=ssrc-group:FEC-FR 1111 2222".
    EXPECT_NE(sdp.find("a=ssrc-group:FEC-FR " + std::to_string(t.ssrc) + " " + std::to_string(t.fec_ssrc)),
              std::string::npos)
        << vela::base::MaskSdpSecrets(sdp);
  }
  const auto layers = ServerLayers(connection);
  std::set<uint32_t> told;
  for (const auto& [ssrc, figures] : layers) {
    if (figures["kind"] == "video") told.insert(ssrc);
  }
  // Only the three primaries are expected, so a FEC ssrc listed by the server as video would fail
  // here.
  EXPECT_EQ(told, (std::set<uint32_t>{triples[0].ssrc, triples[1].ssrc, triples[2].ssrc}));
  const int widths[] = {320, 640, 1280};
  for (size_t i = 0; i < triples.size(); ++i) {
    SCOPED_TRACE(widths[i]);
    Json::Value figures;
    EXPECT_TRUE(pc_test::WaitFor(
        [&] {
          figures = ServerLayers(connection)[triples[i].ssrc];
          // Count and width must hold in the same reading; frames at another width keep the wait
          // going.
          return figures["frames"].asInt() >= 10 && figures["width"].asInt() == widths[i];
        },
        20000))
        << vela::media_server::JsonLine(figures);
  }
}

// Every acknowledgement outcome the server's fault switches give, each
// answered once, on one uplink.
TEST_F(OnePcEndToEndTest, AcknowledgementOutcomesThroughTheServerAreAnsweredOnce) {
  struct Row {
    const char* name;
    // The knob (tracks named "$a" / "$v" are the stream's audio / video).
    std::string knob;
    int32_t timeout_ms;
    int32_t code;
    std::string message;
  };
  // A track refusal surfaces as 3001 with the server's text, whatever code the server gave (7 or
  // 9). In the "partial" row only the video is refused, yet the whole stream fails. In the last
  // row the acknowledgement is delayed by 1500 ms against a time-out of 500 ms, so it comes about
  // a second after the failure was answered.
  const std::vector<Row> rows = {
      {"refused", R"({"refuse":[{"track":"*","code":7,"msg":"no room here"}]})", 20000, 3001, "no room here"},
      {"omitted", R"({"omit":["*"]})", 20000, 3001, "No publish ack received."},
      {"partial", R"({"refuse":[{"track":"$v","code":9,"msg":"no video"}]})", 20000, 3001, "no video"},
      {"signalling failure", R"({"failure":"timeout"})", 20000, 3003, "timeout"},
      {"ack after the time-out", R"({"delay_ack_ms":1500})", 500, 4001, "publish timeout"},
  };
  // Shared by all rows, so each row also shows that the failures before it left the connection
  // able to publish.
  auto channel = Uplink();
  ASSERT_TRUE(channel);
  // Gives each row its own stream id, so that the checks on records and description cannot match
  // an earlier row's stream.
  int serial = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto stream = CounterStream("stream-" + std::to_string(++serial));
    const std::string audio_track = stream->MediaStream()->GetAudioTracks()[0]->id();
    const std::string video_track = stream->MediaStream()->GetVideoTracks()[0]->id();
    std::string knob = row.knob;
    for (auto [from, to] : {std::pair<std::string, std::string>{"$a", audio_track}, {"$v", video_track}}) {
      // Replaces each occurrence until none is left: "$v" in the "partial" row becomes the id of
      // this stream's video track. Knobs without a placeholder pass unchanged.
      for (size_t at; (at = knob.find(from)) != std::string::npos;) knob.replace(at, from.size(), to);
    }
    ASSERT_TRUE(fixture_->MediaKnob("batch-publish", knob));
    BatchOutcome outcome;
    Publish(channel, stream, outcome, row.timeout_ms);
    // The 2000 here, against 300 in the other tests, leaves room for the late acknowledgement of
    // the last row, which must not produce a second answer.
    auto entries = outcome.Settle(1, 2000, pc_test::kReadyMs);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].success);
    EXPECT_TRUE(entries[0].on_sdk_thread);
    // A negative code or an empty message in a row would turn that comparison off; the rows above
    // give both.
    if (row.code >= 0) {
      EXPECT_EQ(entries[0].code, row.code);
    }
    if (!row.message.empty()) {
      EXPECT_EQ(entries[0].message, row.message);
    }
    EXPECT_EQ(pc_test::OnSdk([&] { return channel->published_streams().count(stream->Id()); }), 0u);
    // A failed stream leaves the connection whole: none of its tracks is
    // offered (or sent) any more.
    EXPECT_TRUE(pc_test::WaitFor([&] { return LocalSdp(channel).find(" msid:" + stream->Id() + " ") == std::string::npos; },
                                 5000))
        << vela::base::MaskSdpSecrets(LocalSdp(channel));
  }
}

}  // namespace
}  // namespace zuv::conference::onepc_e2e_test
