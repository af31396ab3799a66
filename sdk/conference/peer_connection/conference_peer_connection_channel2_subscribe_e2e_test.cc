// The downlink's batch subscribe end to end: real socket.io signalling, the
// conference fixture and the loopback media server in one-connection mode.
// One batch of 60 small streams published by another participant and
// forwarded by the server arrives as 60 media streams, each decoding its
// own stream's pattern (and, for those subscribed with audio, the tone);
// server-made streams with faulty announced ssrcs fail
// alone while their batch and later batches play.
#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/video/i420_buffer.h"
#include "media/base/adapted_video_track_source.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/pc/video_pattern.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_batch_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_server_test_util.h"
#include "testing/common/skip_without_cpus.h"
#include "media_engine/rtc_base/usable_cores.h"
#include "testing/media_server/counter_watch.h"
#include "testing/media_server/json_lines.h"

namespace zuv::conference::onepc_subscribe_e2e_test {
namespace {

using onepc_test::AttachableRemoteStream;
using onepc_test::BatchOutcome;
using pc_test::Outcome;
using pc_test::StringMember;
using zuv::conference::test::RemoteSpec;
using Channel = ConferencePeerConnectionChannel2;

constexpr int kStreams = 60;
// How many of the streams (the first ones) the batch subscribes with their
// audio; the others would be subscribed for their video. Every stream
// publishes its audio. Each received audio adds a decoder at the server, an
// encoder thread of its own there (an Opus encoder on its own task queue,
// 2-5 % of a core each) and a decoder here, and 50 packets a second. With
// too few cores for that, each process's one network thread (reading every
// socket and answering the connectivity checks) falls behind its runnable
// peers, both connections' receive queues fill, the checks time out and the
// media is lost.
constexpr int kWithAudio = kStreams;
// Below this many usable cores the case is skipped, not failed. All 60 with
// audio passed on 8 cores (89 s) and on 15 at load 5-13 (54-64 s); 4 cores
// lost the downlink's media, and 2 cores lost the tones at the server even
// with 12 streams taking their audio.
constexpr unsigned kCoresNeeded = 8;
// The test device's microphone: every sent audio track carries its tone.
constexpr double kToneHz = 440;
constexpr double kToneToleranceHz = 30;
// A decoded tone at least this loud (RMS, fraction of full scale) is heard;
// the device sends a sine of peak 0.5 (RMS 0.35).
constexpr double kToneFloor = 0.02;
// A stream's frames carry counters identity * kStride + (frame % kStride).
constexpr int kStride = 1024;
constexpr uint32_t kPoolBase = 0x80010000;
constexpr uint32_t kPoolMask = 255;
// Sixty streams through the server cost seconds of CPU on every side: the
// waits are generous for a loaded machine (each ends as soon as it can).
constexpr int kBusyMs = 150000;

// 160x120 cameras at 15 fps, one frame thread for all, whose counters name
// their stream.
class IdentityCameras {
 public:
  class Source : public rtc::AdaptedVideoTrackSource {
   public:
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return false; }
    absl::optional<bool> needs_denoising() const override { return false; }
    void Emit(int counter) {
      const int64_t now_us = rtc::TimeMicros();
      int w = 0, h = 0, cw = 0, ch = 0, cx = 0, cy = 0;
      if (!AdaptFrame(160, 120, now_us, &w, &h, &cw, &ch, &cx, &cy)) return;
      auto buffer = webrtc::I420Buffer::Create(w, h);
      vela::media::SyntheticVideoSource::DrawCounter(counter, *buffer);
      OnFrame(webrtc::VideoFrame::Builder().set_video_frame_buffer(buffer).set_timestamp_us(now_us).build());
    }
  };

  explicit IdentityCameras(int count) {
    for (int i = 0; i < count; ++i) sources_.push_back(rtc::make_ref_counted<Source>());
    thread_ = std::thread([this] {
      auto next = std::chrono::steady_clock::now();
      for (int frame = 0; running_; ++frame) {
        for (size_t i = 0; i < sources_.size(); ++i) {
          sources_[i]->Emit(static_cast<int>(i) * kStride + frame % kStride);
        }
        next += std::chrono::microseconds(1'000'000 / 15);
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~IdentityCameras() {
    running_ = false;
    thread_.join();
  }
  Source* source(int i) const { return sources_[i].get(); }

 private:
  std::vector<rtc::scoped_refptr<Source>> sources_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The stream numbers a received video decodes.
class IdentitySink : public rtc::VideoSinkInterface<webrtc::VideoFrame> {
 public:
  void OnFrame(const webrtc::VideoFrame& frame) override {
    const std::optional<int> counter = vela::media::SyntheticVideoSource::DecodeCounter(frame);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!counter) return;
    ++readable_;
    identities_.insert(*counter / kStride);
  }
  int readable() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readable_;
  }
  std::set<int> identities() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return identities_;
  }

 private:
  mutable std::mutex mutex_;
  int readable_ = 0;
  std::set<int> identities_;
};

// Routes "ready" of its participant's connections to their channels, and
// keeps the stream records the participant was sent.
class Watcher : public zuv::conference::test::QuietSignalingChannelObserver {
 public:
  void Add(const std::shared_ptr<Channel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(channel);
  }
  void OnSignalingMessage(sio::message::ptr m) override {
    if (StringMember(m, "status") != "ready") return;
    std::vector<std::shared_ptr<Channel>> channels;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& weak : channels_) {
        if (auto c = weak.lock()) channels.push_back(c);
      }
    }
    for (auto& c : channels) {
      if (c->GetConnectionId() == StringMember(m, "id")) c->OnReadyMessage();
    }
  }
  void OnStreamAdded(sio::message::ptr m) override {
    std::lock_guard<std::mutex> lock(mutex_);
    records_[StringMember(m, "id")] = pc_test::At(m, "data");
  }
  size_t records() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_.size();
  }
  sio::message::ptr record(const std::string& id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = records_.find(id);
    return it == records_.end() ? nullptr : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Channel>> channels_;
  std::map<std::string, sio::message::ptr> records_;
};

class OnePcSubscribeEndToEndTest : public pc_test::ServerChannelTest {
 protected:
  void TearDown() override {
    if (sdk_started_) {
      for (auto& [track, sink] : sinks_) track->RemoveSink(sink.get());
      sinks_.clear();
      for (auto& [track, tail] : tails_) track->RemoveSink(tail.get());
      tails_.clear();
      pc_test::OnSdk([&] {
        for (auto& [p, w] : watchers_) p->signaling->RemoveObserver(w);
        channels2_.clear();
      });
      publisher_engine_.reset();
    }
    ServerChannelTest::TearDown();
  }

  pc_test::Participant* Member(const std::string& user) {
    auto* p = Join(user);
    if (!p || !p->signaling) return nullptr;
    auto watcher = std::make_shared<Watcher>();
    pc_test::OnSdk([&] { p->signaling->AddObserver(watcher); });
    watchers_[p] = watcher;
    return p;
  }

  // An engine of its own (threads, test audio device capturing a 440 Hz tone), as
  // a participant on another machine has; null when it cannot be made.
  static std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> OwnEngine() {
    return zuv::base::pc_test::MakeFactory(nullptr, 440);
  }

  // A negotiated channel of `p` (a downlink with the subscription pool), on
  // `engine` (the fixture's when null).
  std::shared_ptr<Channel> Connect(pc_test::Participant* p, bool downlink,
                                   std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> engine = nullptr) {
    if (!engine) engine = factory_;
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(std::make_shared<vela::media::MvxConfig>());
    auto channel = pc_test::OnSdk([&] {
      auto configuration = pc_test::TestConfiguration();
      configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
      auto c = Channel::Create(configuration, statistics_, p->signaling, engine, holder);
      if (c && downlink) c->SetSubSsrcPool(kPoolBase, kPoolMask);
      return c;
    });
    if (!channel) return nullptr;
    watchers_[p]->Add(channel);
    pc_test::OnSdk([&] { channels2_.push_back(channel); });
    Outcome outcome;
    pc_test::OnSdk([&] { channel->InitPeerConnection(downlink, outcome.success(), outcome.failure()); });
    const auto entry = outcome.Only(300, kBusyMs);
    EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
    return entry.success ? channel : nullptr;
  }

  // `with_audio`: how many of the streams (the first ones) are subscribed
  // with their audio; all when negative.
  static void Subscribe(const std::shared_ptr<Channel>& channel,
                        const std::vector<std::shared_ptr<AttachableRemoteStream>>& streams, BatchOutcome& outcome,
                        int with_audio = -1) {
    pc_test::OnSdk([&] {
      std::vector<SubscribeRequest> requests;
      for (const auto& stream : streams) {
        SubscribeRequest r;
        r.stream = stream;
        r.options.audio.disabled = with_audio >= 0 && static_cast<int>(requests.size()) >= with_audio;
        r.options.video.timeout_ms = kBusyMs;
        r.on_success = outcome.streams();
        r.on_failure = outcome.failure();
        r.request_id = static_cast<uint32_t>(requests.size() + 1);
        requests.push_back(std::move(r));
      }
      channel->BatchSubscribe(requests);
    });
  }

  // A sink on the stream's received video (once attached).
  IdentitySink* WatchVideo(const std::shared_ptr<AttachableRemoteStream>& stream) {
    auto media = stream->MediaStream();
    if (!media || media->GetVideoTracks().empty()) return nullptr;
    auto track = media->GetVideoTracks()[0];
    auto sink = std::make_unique<IdentitySink>();
    track->AddOrUpdateSink(sink.get(), rtc::VideoSinkWants());
    sinks_.emplace_back(track, std::move(sink));
    return sinks_.back().second.get();
  }

  // Whether a reading is the device's tone, loud enough.
  static bool Heard(double frequency_hz, double rms) {
    return std::abs(frequency_hz - kToneHz) <= kToneToleranceHz && rms >= kToneFloor;
  }

  // The media server's figures of `connection`, with its tone readings or
  // the counts alone; null on failure.
  // `failure`, when given, gets why a reading has no figures: the server's
  // reply, or that none came in the call's time.
  Json::Value ServerFigures(const std::string& connection, bool tone, std::string* failure = nullptr) {
    std::string line;
    Json::Value v;
    const std::string request = std::string(R"({"op":"stats","tone":)") + (tone ? "true" : "false") +
                                R"(,"connection":")" + connection + "\"}";
    if (!fixture_->MediaCall(request, &line, 30000) || !vela::media_server::ParseJsonLine(line, &v)) {
      if (failure) *failure = line.empty() ? "no reply in 30 s" : line;
      return Json::Value();
    }
    return v["reply"][1];
  }

  // The audio layers the server receives on `connection` from the streams
  // subscribed with their audio, by ssrc.
  std::map<std::string, Json::Value> ServerAudio(const std::string& connection, bool tone,
                                                 std::string* failure = nullptr) {
    std::set<std::string> tracks;
    for (int i = 0; i < kWithAudio; ++i) tracks.insert("s" + std::to_string(i) + "-a");
    std::map<std::string, Json::Value> audio;
    const Json::Value ssrcs = ServerFigures(connection, tone, failure)["ssrcs"];
    for (const std::string& key : ssrcs.getMemberNames()) {
      if (ssrcs[key]["kind"].asString() == "audio" && tracks.count(ssrcs[key]["track"].asString())) {
        audio[key] = ssrcs[key];
      }
    }
    return audio;
  }

  // What the media server pushed into each track it sends on `connection`,
  // summed by kind (for a failure's message).
  std::string ServerSentFigures(const std::string& connection) {
    const Json::Value figures = ServerFigures(connection, false);
    if (figures.isNull()) return "no server figures";
    std::map<std::string, std::pair<int, int64_t>> by_kind;  // tracks pushed into, units pushed
    for (const Json::Value& sent : figures["sent"]) {
      auto& [tracks, pushed] = by_kind[sent["kind"].asString()];
      tracks += sent["pushed"].asInt64() > 0;
      pushed += sent["pushed"].asInt64();
    }
    std::string text = "the server sends on " + connection + ":";
    for (const auto& [kind, figures] : by_kind) {
      text += " " + kind + " " + std::to_string(figures.first) + " tracks fed, " + std::to_string(figures.second) +
              " pushed;";
    }
    return text;
  }

  // A tail on the stream's received audio (once attached).
  vela::media_server::AudioTail* WatchAudio(const std::shared_ptr<AttachableRemoteStream>& stream) {
    auto media = stream->MediaStream();
    if (!media || media->GetAudioTracks().empty()) return nullptr;
    auto track = media->GetAudioTracks()[0];
    auto tail = std::make_unique<vela::media_server::AudioTail>();
    track->AddSink(tail.get());
    tails_.emplace_back(track, std::move(tail));
    return tails_.back().second.get();
  }

  std::map<pc_test::Participant*, std::shared_ptr<Watcher>> watchers_;
  // The publishing participant's engine, when it has one (released after
  // the channels, before the fixture's).
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> publisher_engine_;
  std::vector<std::shared_ptr<Channel>> channels2_;
  std::vector<std::pair<rtc::scoped_refptr<webrtc::VideoTrackInterface>, std::unique_ptr<IdentitySink>>> sinks_;
  std::vector<std::pair<rtc::scoped_refptr<webrtc::AudioTrackInterface>,
                        std::unique_ptr<vela::media_server::AudioTail>>>
      tails_;
};

// 60 streams in one batch (60 video entries: more than "sioarraysize"
// elements in one array): every one is acknowledged, arrives, and decodes
// its own stream's counters; those subscribed with audio play the tone the
// server heard from their publisher. 120 tracks, each encoded and decoded
// on both legs, keep several cores busy: ctest runs it with their slots, as
// OnePcSubscribeEndToEndTest.SixtyStreamsInOneBatch (CMakeLists.txt).
TEST_F(OnePcSubscribeEndToEndTest, DISABLED_SixtyStreamsInOneBatchEachDecodeTheirOwnPattern) {
  VELA_SKIP_UNLESS_CPUS(vela::base::UsableCores(), kCoresNeeded) << " (usable cores)";
  // Log lines shorten arrays to 50 elements; the request keeps all 60.
  const vela::media::testing::ScopedSioLogLimit log_limit(true, 50);
  auto* alice = Member("alice");
  auto* bob = Member("bob");
  ASSERT_TRUE(alice && bob);
  // Alice publishes from an engine of her own, as from her own machine: on
  // bob's, her 120 senders' work (the server's feedback on them is read by
  // every sender of the connection) would share the worker thread that
  // bob's 120 receivers are made on and read their packets on.
  publisher_engine_ = OwnEngine();
  ASSERT_TRUE(publisher_engine_);
  auto uplink = Connect(alice, false, publisher_engine_);
  ASSERT_TRUE(uplink);
  IdentityCameras cameras(kStreams);
  BatchOutcome published;
  pc_test::OnSdk([&] {
    std::vector<StreamPublishItem> items;
    for (int i = 0; i < kStreams; ++i) {
      const std::string id = "s" + std::to_string(i);
      auto media = publisher_engine_->CreateLocalMediaStream(id + "-media");
      media->AddTrack(publisher_engine_->CreateLocalAudioTrack(id + "-a", false));
      media->AddTrack(publisher_engine_->CreateLocalVideoTrack(id + "-v", cameras.source(i)));
      StreamPublishItem item;
      item.stream = std::make_shared<pc_test::TestLocalStream>(id, media);
      item.parameters.timeout_ms = kBusyMs;
      item.on_success = published.streams();
      item.on_failure = published.failure();
      item.request_id = static_cast<uint32_t>(i + 1);
      items.push_back(std::move(item));
    }
    uplink->BatchPublish(items);
  });
  const auto publications = published.Settle(kStreams, 300, kBusyMs);
  ASSERT_EQ(publications.size(), static_cast<size_t>(kStreams));
  for (const auto& p : publications) ASSERT_TRUE(p.success) << p.code << " " << p.message;
  // The server decodes the tone of every publisher subscribed with its
  // audio (so a silent subscription below tells which leg lost it): a
  // second of audio on each ssrc (counted cheaply), then the tone readings
  // (each costs the server tens of milliseconds: one look every two
  // seconds).
  const std::string uplink_id = pc_test::OnSdk([&] { return uplink->GetConnectionId(); });
  const auto published_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(pc_test::WaitFor(
      [&] {
        const auto audio = ServerAudio(uplink_id, false);
        return audio.size() == static_cast<size_t>(kWithAudio) &&
               std::all_of(audio.begin(), audio.end(), [](const auto& a) { return a.second["blocks"].asInt() >= 100; });
      },
      kBusyMs));
  std::string unheard;
  ASSERT_TRUE(pc_test::WaitFor(
      [&] {
        std::string failure;
        const auto audio = ServerAudio(uplink_id, true, &failure);
        unheard = audio.size() == static_cast<size_t>(kWithAudio)
                      ? std::string()
                      : std::to_string(audio.size()) + " audio layers" + (failure.empty() ? "" : " (" + failure + ")") +
                            "\n";
        for (const auto& [ssrc, layer] : audio) {
          if (!Heard(layer["frequency_hz"].asDouble(), layer["rms"].asDouble())) {
            unheard += ssrc + ": " + vela::media_server::JsonLine(layer) + "\n";
          }
        }
        if (unheard.empty()) return true;
        std::this_thread::sleep_for(std::chrono::seconds(2));
        return false;
      },
      kBusyMs))
      << unheard;
  std::cout << "the server hears all " << kWithAudio << " tones "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - published_at).count()
            << " s after the publications\n";
  ASSERT_TRUE(pc_test::WaitFor([&] { return watchers_[bob]->records() >= static_cast<size_t>(kStreams); }, kBusyMs))
      << watchers_[bob]->records();

  auto downlink = Connect(bob, true);
  ASSERT_TRUE(downlink);
  std::vector<std::shared_ptr<AttachableRemoteStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    const std::string id = "s" + std::to_string(i);
    auto record = watchers_[bob]->record(id);
    RemoteSpec spec;
    spec.id = id;
    spec.msid = id;
    auto groups = pc_test::At(record, "media/audio/ssrcGroup");
    ASSERT_TRUE(groups && !groups->get_vector().empty()) << id;
    for (const auto& g : groups->get_vector()) {
      spec.audio_groups.push_back({static_cast<uint32_t>(pc_test::IntAt(g, "ssrc").value_or(0)),
                                   static_cast<uint32_t>(pc_test::IntAt(g, "rtxSsrc").value_or(0)), 0});
    }
    streams.push_back(std::make_shared<AttachableRemoteStream>(spec));
  }
  const auto started = std::chrono::steady_clock::now();
  BatchOutcome subscribed;
  Subscribe(downlink, streams, subscribed, kWithAudio);
  const auto answers = subscribed.Settle(kStreams, 300, kBusyMs);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kStreams));
  int audio_sessions = 0;
  for (const auto& a : answers) {
    ASSERT_TRUE(a.success) << a.code << " " << a.message;
    audio_sessions += static_cast<int>(a.audio.size());
    EXPECT_EQ(a.video.size(), 1u);
  }
  EXPECT_EQ(audio_sessions, kWithAudio);
  // Every stream arrived once, on its own remote stream.
  ASSERT_TRUE(pc_test::WaitFor(
      [&] { return std::all_of(streams.begin(), streams.end(), [](const auto& s) { return s->attached() >= 1; }); },
      kBusyMs))
      << [&] {
           std::string missing = "not attached:";
           for (const auto& s : streams)
             if (s->attached() < 1) missing += " " + s->Id();
           return missing;
         }();
  std::vector<IdentitySink*> watched;
  for (const auto& stream : streams) {
    EXPECT_EQ(stream->attached(), 1) << stream->Id();
    EXPECT_EQ(stream->MediaStream()->id(), stream->Id());
    watched.push_back(WatchVideo(stream));
    ASSERT_TRUE(watched.back()) << stream->Id();
  }
  std::vector<vela::media_server::AudioTail*> tails;
  for (int i = 0; i < kWithAudio; ++i) {
    tails.push_back(WatchAudio(streams[i]));
    ASSERT_TRUE(tails.back()) << streams[i]->Id();
  }
  // A subscription's tone is heard once a reading of its latest audio
  // finds it (the sender's audio processing gates a steady sine now and
  // then).
  std::vector<bool> heard(tails.size(), false);
  const bool all_decoded = pc_test::WaitFor(
      [&] {
        bool all = std::all_of(watched.begin(), watched.end(), [](auto* w) { return w->readable() >= 5; });
        for (size_t i = 0; i < tails.size(); ++i) {
          if (heard[i]) continue;
          const auto tone = tails[i]->Tone();
          heard[i] = tails[i]->blocks() >= 50 && Heard(tone.frequency_hz, tone.rms);
          all = all && heard[i];
        }
        if (all) return true;
        // A tone reading costs tens of milliseconds: a pass a second.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        return false;
      },
      kBusyMs);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(all_decoded) << ServerSentFigures(pc_test::OnSdk([&] { return downlink->GetConnectionId(); }));
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(streams[i]->Id());
    EXPECT_GE(watched[i]->readable(), 5);
    EXPECT_EQ(watched[i]->identities(), std::set<int>{i}) << "another stream's frames";
    if (i >= kWithAudio) continue;
    const auto tone = tails[i]->Tone();
    EXPECT_TRUE(heard[i]) << "blocks " << tails[i]->blocks() << ", " << tone.frequency_hz << " Hz, rms " << tone.rms;
  }
  // The server holds one session per subscribed track of this connection.
  EXPECT_EQ(pc_test::OnSdk([&] { return downlink->subscribed_streams().size(); }), static_cast<size_t>(kStreams));
  EXPECT_EQ(pc_test::OnSdk([&] { return downlink->sub_ssrc_pool().InUseCount(); }),
            static_cast<size_t>(2 * kStreams));
  std::cout << kStreams << " streams from the batch to all decoding: " << seconds << " s\n";
}

// Streams of the server's own with announced audio groups: one with an rtx
// ssrc plays, one announcing an ssrc twice and one whose audio ssrc is its
// video ssrc fail alone; a later batch still works.
TEST_F(OnePcSubscribeEndToEndTest, FaultyAnnouncedSsrcsFailAloneAndLaterBatchesPlay) {
  auto* bob = Member("bob");
  ASSERT_TRUE(bob);
  for (const auto& [id, hz] : std::vector<std::pair<std::string, int>>{{"syn-rtx", 440}, {"syn-dup", 500},
                                                                      {"syn-av", 550}, {"syn-later", 660}}) {
    ASSERT_TRUE(fixture_->AddSyntheticStream(pc_test::kRoom, id, hz, 160, 120, 15)) << id;
  }
  auto downlink = Connect(bob, true);
  ASSERT_TRUE(downlink);
  auto make = [](const std::string& id, std::vector<zuv::base::StreamSsrcGroup> audio,
                 std::vector<zuv::base::StreamSsrcGroup> video) {
    RemoteSpec spec;
    spec.id = id;
    spec.msid = id;
    spec.audio_groups = std::move(audio);
    spec.video_groups = std::move(video);
    return std::make_shared<AttachableRemoteStream>(spec);
  };
  auto rtx = make("syn-rtx", {{31000, 31001, 0}}, {});
  auto dup = make("syn-dup", {{32000, 0, 0}, {32000, 0, 0}}, {});
  auto av = make("syn-av", {{33000, 0, 0}}, {{33000, 33001, 0}});
  BatchOutcome first;
  Subscribe(downlink, {rtx, dup, av}, first);
  auto answers = first.Settle(3, 300, 30000);
  ASSERT_EQ(answers.size(), 3u);
  int refused = 0;
  for (const auto& a : answers) {
    if (a.success) continue;
    ++refused;
    EXPECT_EQ(a.code, 3015);
    EXPECT_EQ(a.message, "Invalid stream ssrcs.");
  }
  EXPECT_EQ(refused, 2);
  EXPECT_EQ(pc_test::OnSdk([&] { return downlink->subscribed_streams().size(); }), 1u);

  // The stream with audio rtx plays its tone and its video.
  ASSERT_TRUE(pc_test::WaitFor([&] { return rtx->attached() >= 1; }, 15000));
  auto media = rtx->MediaStream();
  ASSERT_TRUE(media && !media->GetAudioTracks().empty());
  vela::media_server::AudioTail tone;
  media->GetAudioTracks()[0]->AddSink(&tone);
  IdentitySink* video = WatchVideo(rtx);
  ASSERT_TRUE(video);
  EXPECT_TRUE(pc_test::WaitFor([&] { return tone.blocks() >= 100 && video->readable() >= 10; }, 20000))
      << tone.blocks() << " " << video->readable();
  EXPECT_NEAR(tone.Tone().frequency_hz, 440, 30);
  media->GetAudioTracks()[0]->RemoveSink(&tone);

  // A later batch on the same connection.
  auto later = make("syn-later", {{34000, 34001, 0}}, {});
  BatchOutcome second;
  Subscribe(downlink, {later}, second);
  answers = second.Settle(1, 300, 30000);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].success) << answers[0].code << " " << answers[0].message;
  ASSERT_TRUE(pc_test::WaitFor([&] { return later->attached() >= 1; }, 15000));
  IdentitySink* later_video = WatchVideo(later);
  ASSERT_TRUE(later_video);
  EXPECT_TRUE(pc_test::WaitFor([&] { return later_video->readable() >= 10; }, 20000));
}

}  // namespace
}  // namespace zuv::conference::onepc_subscribe_e2e_test
