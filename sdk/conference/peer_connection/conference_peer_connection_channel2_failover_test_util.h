// Test support for the one-connection channel's restart and failover: the
// scripted signalling channel that also records "batch-subscribe" requests
// (with the time each was sent) and lets the test answer or refuse each, and
// a fixture that restarts a negotiated channel and completes the new
// negotiation with the raw Plan B peer.
//
// Threads: the recorders are locked and may be read from any thread; the
// answers run the channel's continuations on the SDK thread.
#pragma once

#include <stdint.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"

namespace zuv::conference::onepc_test {

// Three camera simulcast layers (320x180, 640x360, 1280x720 at 15 fps),
// every one active, simulcast allowed from version 1, video FEC on.
inline void ThreeLayerSimulcastWithFec(vela::media::MvxConfig& c) {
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
  c.simulcast_config_.camera_bitrate_table = {layer(320, 180, 100, 300), layer(640, 360, 300, 800),
                                              layer(1280, 720, 800, 1500)};
  c.simulcast_config_.camera_active_layers = c.simulcast_config_.camera_bitrate_table;
  c.simulcast_config_.lowest_valid_version = 1;
  c.video_fec_config_v2_.enable_fec = true;
}

// A configuration with "arcrtc_general" on and "resub" as given.
inline std::shared_ptr<vela::media::MvxConfig> ResubConfig(bool resub) {
  auto config = std::make_shared<vela::media::MvxConfig>();
  config->WithLock([&](vela::media::MvxConfig& c) {
    c.kSdkConfig.arcrtc_general = true;
    c.arc_rtc_failover_config_.resub = resub;
  });
  return config;
}

class SubscribeScriptChannel : public OnePcSignalingChannel {
 public:
  using Clock = std::chrono::steady_clock;

  void SendBatchSubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    std::lock_guard<std::mutex> lock(mutex_);
    subscribes_.push_back({{"batch-subscribe", std::move(m), std::move(ok), std::move(fail)}, Clock::now()});
    changed_.notify_all();
  }

  size_t subscribe_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return subscribes_.size();
  }
  bool WaitSubscribes(size_t n, int timeout_ms = 10000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return subscribes_.size() >= n; });
  }
  OnePcRequest Subscribe(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_LT(index, subscribes_.size());
    return index < subscribes_.size() ? subscribes_[index].first : OnePcRequest{};
  }
  Clock::time_point SentAt(size_t index) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return index < subscribes_.size() ? subscribes_[index].second : Clock::time_point{};
  }
  // The stream ids of the request's "media" entries, in order.
  std::vector<std::string> SubscribedIds(size_t index) const {
    std::vector<std::string> ids;
    auto message = Subscribe(index).message;
    if (!message || !message->get_map().count("media")) return ids;
    for (const char* kind : {"video", "audio"}) {
      auto media = message->get_map().at("media");
      if (!media->get_map().count(kind)) continue;
      for (const auto& entry : media->get_map().at(kind)->get_vector()) {
        const std::string id = pc_test::StringAt(entry, "from");
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    }
    return ids;
  }
  void AnswerSubscribe(size_t index, sio::message::ptr ack) {
    auto request = Subscribe(index);
    pc_test::OnSdk([&] {
      if (request.on_answer) request.on_answer(ack);
    });
  }
  void RefuseSubscribe(size_t index, int32_t code, const std::string& text) {
    auto request = Subscribe(index);
    pc_test::OnSdk([&] {
      if (request.on_failure) {
        request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::pair<OnePcRequest, Clock::time_point>> subscribes_;
};

class OnePcFailoverTest : public OnePcChannelTest {
 protected:
  OnePcFailoverTest() { signaling_ = script_; }

  // IceRestart on a negotiated channel; the index of its create request.
  size_t Restart(const std::shared_ptr<Channel>& channel, bool reset_id, pc_test::Outcome& outcome) {
    const size_t index = signaling_->count("create-peer-connection");
    EXPECT_TRUE(OnSdk([&] { return channel->IceRestart(reset_id, outcome.success(), outcome.failure()); }));
    EXPECT_TRUE(signaling_->WaitFor("create-peer-connection", index + 1));
    return index;
  }

  // Answers the `index`-th create request with the Plan B peer, sends
  // "ready", and waits for the one success.
  void Complete(const std::shared_ptr<Channel>& channel, size_t index, pc_test::Outcome& outcome) {
    const std::string offer = StringAt(signaling_->Get("create-peer-connection", index).message, "sdpOffer");
    signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), PlanBAnswer(offer)), index);
    channel->OnReadyMessage();
    const auto entry = outcome.Only(50);
    EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
  }

  // A remote stream with one announced audio and one video group.
  static std::shared_ptr<test::TestRemoteStream> Remote(const std::string& id, uint32_t base_ssrc) {
    test::RemoteSpec spec;
    spec.id = id;
    spec.msid = id + "-msid";
    spec.audio_groups = {{base_ssrc, 0, 0}};
    spec.video_groups = {{base_ssrc + 1, base_ssrc + 2, 0}};
    return std::make_shared<test::TestRemoteStream>(spec);
  }

  // A subscription as an acknowledged subscribe leaves it, with the pool
  // group `group` for its video.
  static SubscriptionRecord Record(const std::shared_ptr<test::TestRemoteStream>& stream, SsrcTriple group = {}) {
    SubscriptionRecord record;
    record.stream = stream;
    record.request_id = 7;
    record.has_audio = true;
    record.has_video = true;
    record.audio_sessions[stream->AudioTrackLabel()] = stream->Id() + "-audio-session";
    record.video_sessions[stream->VideoTrackLabel()] = stream->Id() + "-video-session";
    if (group.ssrc != 0) record.ssrc_groups[stream->VideoTrackLabel()] = group;
    return record;
  }

  // The acknowledgement of a subscribe request: per stream id, "ok" or the
  // refusal message.
  static sio::message::ptr SubscribeAck(const std::vector<std::pair<std::string, std::string>>& outcomes) {
    std::vector<AckEntry> entries;
    int serial = 0;
    for (const auto& [stream_id, msg] : outcomes) {
      const bool ok = msg == "ok";
      for (const char* kind : {"audio", "video"}) {
        entries.push_back({kind, stream_id, ok ? stream_id + "-" + kind + "-" + std::to_string(++serial) : "",
                           ok ? 0 : 7, msg});
      }
    }
    return PublishAck(entries);
  }

  std::shared_ptr<SubscribeScriptChannel> script_ = std::make_shared<SubscribeScriptChannel>();
};

}  // namespace zuv::conference::onepc_test
