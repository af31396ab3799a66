// Test support for the one-connection channel against the conference
// fixture and the loopback media server (one-connection mode): the routing
// of the server's "ready" to the channel of its connection, uplinks made and
// negotiated through the socket.io signalling channel, batch publishes, the
// requests as the fixture received them, and the server's own figures per
// ssrc.
//
// The binary defines VELA_MEDIA_SERVER_BIN (the media server's path).
//
// Threads: the bed's operations are called from a test thread, never the
// SDK thread; the router runs on the signalling channel's thread.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_server_test_util.h"
#include "testing/media_server/json_lines.h"

namespace zuv::conference::onepc_e2e {

using Channel = ConferencePeerConnectionChannel2;

// Routes the fixture's "progress" {"id": connection id, "status": "ready"}
// to the channel of that connection, as the one-connection client does.
class OnePcReadyRouter : public zuv::conference::test::QuietSignalingChannelObserver {
 public:
  void Add(const std::shared_ptr<Channel>& channel) {
    std::lock_guard<std::mutex> lock(mutex_);
    channels_.push_back(channel);
  }
  int readies() const { return readies_; }

  void OnSignalingMessage(sio::message::ptr m) override {
    if (pc_test::StringMember(m, "status") != "ready") return;
    const std::string id = pc_test::StringMember(m, "id");
    std::shared_ptr<Channel> channel;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& weak : channels_) {
        auto c = weak.lock();
        if (c && c->GetConnectionId() == id) channel = c;
      }
    }
    if (!channel) return;
    ++readies_;
    channel->OnReadyMessage();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Channel>> channels_;
  std::atomic<int> readies_{0};
};

// The server bed with one participant ("alice") whose signalling channel
// carries one-connection channels.
class OnePcServerBed : public pc_test::ServerBed {
 public:
  Started StartOnePc(std::string* why) {
    const Started started = Start(why);
    if (started != Started::kYes) return started;
    alice_ = Join("alice");
    if (!alice_ || !alice_->signaling) {
      *why = "alice did not join";
      return Started::kFailed;
    }
    pc_test::OnSdk([&] { alice_->signaling->AddObserver(ready_); });
    return Started::kYes;
  }
  void StopOnePc() {
    if (sdk_started_) {
      pc_test::OnSdk([&] {
        if (alice_ && alice_->signaling) alice_->signaling->RemoveObserver(ready_);
        onepc_channels_.clear();
      });
    }
    Stop();
  }

  // A channel of alice's on `config` (the default object when null), its
  // "ready" routed and short waits given; kept until the bed stops.
  std::shared_ptr<Channel> MakeOnePc(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                                     Channel::Timing timing = {38000, 10000}) {
    if (!config) config = std::make_shared<vela::media::MvxConfig>();
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config);
    auto channel = pc_test::OnSdk([&] {
      auto configuration = pc_test::TestConfiguration();
      configuration.tcp_candidate_policy = webrtc::PeerConnectionInterface::kTcpCandidatePolicyDisabled;
      auto c = Channel::Create(configuration, statistics_, alice_->signaling, factory_, holder);
      if (c) {
        c->SetTimingForTesting(timing);
        onepc_channels_.push_back(c);
      }
      return c;
    });
    EXPECT_TRUE(channel);
    if (channel) ready_->Add(channel);
    return channel;
  }

  // Negotiates `channel`: true once its one success came, and no second
  // outcome within `settle_ms` after it. A timing passes 0: the settle wait
  // is the test's, not the negotiation's.
  static bool Negotiate(const std::shared_ptr<Channel>& channel, bool downlink = false, int settle_ms = 300) {
    pc_test::Outcome outcome;
    pc_test::OnSdk([&] { channel->InitPeerConnection(downlink, outcome.success(), outcome.failure()); });
    const auto entry = outcome.Only(settle_ms, pc_test::kReadyMs);
    EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
    return entry.success;
  }

  // A negotiated uplink (null when the negotiation failed).
  std::shared_ptr<Channel> NegotiatedUplink(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                                            Channel::Timing timing = {38000, 10000}) {
    auto channel = MakeOnePc(std::move(config), timing);
    return channel && Negotiate(channel) ? channel : nullptr;
  }

  // Releases the bed's hold on `channel` (SDK thread).
  void ForgetOnePc(const std::shared_ptr<Channel>& channel) {
    pc_test::OnSdk([&] {
      onepc_channels_.erase(std::remove(onepc_channels_.begin(), onepc_channels_.end(), channel),
                            onepc_channels_.end());
    });
  }

  // One batch of `streams` on `channel` (each item's outcome in `outcomes`).
  static void PublishBatch(const std::shared_ptr<Channel>& channel,
                           const std::vector<std::shared_ptr<zuv::base::LocalStream>>& streams,
                           std::vector<onepc_test::BatchOutcome>& outcomes, uint32_t request_id,
                           int32_t timeout_ms = 20000, const PublishParameters& parameters = {}) {
    outcomes.resize(streams.size());
    pc_test::OnSdk([&] {
      std::vector<StreamPublishItem> items(streams.size());
      for (size_t i = 0; i < streams.size(); ++i) {
        items[i].stream = streams[i];
        items[i].parameters = parameters;
        items[i].parameters.timeout_ms = timeout_ms;
        items[i].on_success = outcomes[i].streams();
        items[i].on_failure = outcomes[i].failure();
        items[i].request_id = request_id;
      }
      channel->BatchPublish(items);
    });
  }

  // The data of the next request `name` the fixture received (null when
  // none came within `timeout_ms`).
  Json::Value NextRequest(const std::string& name, int timeout_ms = 10000) {
    std::string line;
    if (!fixture_->WaitRequest(name, timeout_ms, &line)) return Json::Value();
    Json::Value v;
    EXPECT_TRUE(vela::media_server::ParseJsonLine(line, &v)) << line;
    return v["data"];
  }

  // The media server's figures of `connection` (OnePcConnection::Stats):
  // the counts alone, no tone readings (those take the server seconds under
  // load).
  Json::Value ServerStats(const std::string& connection) {
    std::string line;
    if (!fixture_->MediaCall(R"({"op":"stats","tone":false,"connection":")" + connection + "\"}", &line))
      return Json::Value();
    Json::Value v;
    EXPECT_TRUE(vela::media_server::ParseJsonLine(line, &v)) << line;
    return v["reply"][1];
  }

  // The ssrcs the server receives on, by ssrc, with their figures.
  std::map<uint32_t, Json::Value> ServerLayers(const std::string& connection) {
    std::map<uint32_t, Json::Value> out;
    const Json::Value ssrcs = ServerStats(connection)["ssrcs"];
    for (const std::string& key : ssrcs.getMemberNames()) out[static_cast<uint32_t>(std::stoul(key))] = ssrcs[key];
    return out;
  }

  // True once the server decoded at least `frames` frames on every video
  // ssrc of `video` and at least `blocks` tone blocks on every one of `audio`.
  bool WaitCounted(const std::string& connection, const std::vector<uint32_t>& video,
                   const std::vector<uint32_t>& audio, int frames, int blocks, int timeout_ms = 20000) {
    return pc_test::WaitFor(
        [&] {
          auto layers = ServerLayers(connection);
          for (uint32_t ssrc : video) {
            if (layers[ssrc]["frames"].asInt() < frames) return false;
          }
          for (uint32_t ssrc : audio) {
            if (layers[ssrc]["blocks"].asInt() < blocks) return false;
          }
          return true;
        },
        timeout_ms);
  }

  // The primary ssrcs of every track of `stream` in the channel's record.
  static std::map<std::string, std::vector<uint32_t>> RecordPrimaries(const std::shared_ptr<Channel>& channel,
                                                                       const std::string& stream) {
    return pc_test::OnSdk([&] {
      std::map<std::string, std::vector<uint32_t>> out;
      auto it = channel->published_streams().find(stream);
      if (it == channel->published_streams().end()) return out;
      for (const auto& [track, triples] : it->second.track_ssrcs) {
        for (const SsrcTriple& triple : triples) out[track].push_back(triple.ssrc);
      }
      return out;
    });
  }

  static std::string LocalSdp(const std::shared_ptr<Channel>& channel) {
    return pc_test::OnSdk([&] {
      std::string sdp;
      channel->GetLocalDescriptionString(sdp);
      return sdp;
    });
  }

  // A real local stream: `video` the counter pattern at width x height
  // (none when 0), and the test device's microphone when `audio`.
  rtc::scoped_refptr<webrtc::MediaStreamInterface> Media(const std::string& label, bool audio, int width, int height,
                                                         int fps = 15) {
    auto media = factory_->CreateLocalMediaStream(label);
    if (audio) media->AddTrack(factory_->CreateLocalAudioTrack(label + "-a", false));
    if (width > 0) {
      auto source = vela::media::SyntheticVideoSource::Create(width, height, fps);
      sources_.push_back(source);
      media->AddTrack(factory_->CreateLocalVideoTrack(label + "-v", source.get()));
      source->Start();
    }
    return media;
  }

 protected:
  pc_test::Participant* alice_ = nullptr;
  std::shared_ptr<OnePcReadyRouter> ready_ = std::make_shared<OnePcReadyRouter>();
  std::vector<std::shared_ptr<Channel>> onepc_channels_;
};

}  // namespace zuv::conference::onepc_e2e
