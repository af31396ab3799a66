// Test support for the one-connection channel: a signalling channel that
// records the one-connection requests and lets the test answer each (or
// refuse it, or leave it unanswered), recorders of the batch outcomes, and a
// fixture with the SDK thread, one loopback factory, and a raw Plan B peer
// connection that answers the channel's offers on 127.0.0.1.
//
// Threads: the recorders are locked and may be read from any thread; the
// answers run the channel's continuations on the SDK thread, as a signalling
// channel does.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "sdk/base/peer_connection_channel_test_util.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"
#include "sdk/conference/statistics/conference_statistics.h"

namespace zuv::conference::onepc_test {

using pc_test::At;
using pc_test::StringAt;
using zuv::base::pc_test::OnSdk;
using zuv::base::pc_test::WaitFor;

// One request the channel sent.
struct OnePcRequest {
  // "create-peer-connection", "batch-publish", "collate".
  std::string event;
  sio::message::ptr message;
  AnswerCallback on_answer;
  FailureCallback on_failure;
};

class OnePcSignalingChannel : public zuv::conference::test::QuietSignalingChannel {
 public:
  std::vector<OnePcRequest> requests(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OnePcRequest> out;
    for (const auto& r : requests_) {
      if (r.event == event) out.push_back(r);
    }
    return out;
  }
  size_t count(const std::string& event) const { return requests(event).size(); }
  bool WaitFor(const std::string& event, size_t n = 1, int timeout_ms = 10000) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
      size_t c = 0;
      for (const auto& r : requests_) c += r.event == event ? 1 : 0;
      return c >= n;
    });
  }
  OnePcRequest Get(const std::string& event, size_t index = 0) const {
    auto list = requests(event);
    EXPECT_LT(index, list.size()) << event;
    return index < list.size() ? list[index] : OnePcRequest{};
  }
  // The server's acknowledgement of the `index`-th request, on the SDK thread.
  void Answer(const std::string& event, sio::message::ptr answer, size_t index = 0) {
    auto request = Get(event, index);
    OnSdk([&] {
      if (request.on_answer) request.on_answer(answer);
    });
  }
  void Refuse(const std::string& event, int32_t code, const std::string& text, size_t index = 0) {
    auto request = Get(event, index);
    OnSdk([&] {
      if (request.on_failure) {
        request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    });
  }
  std::vector<std::string> allocated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return allocated_;
  }

  void SendCreatePCMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Add("create-peer-connection", m, std::move(ok), std::move(fail));
  }
  void SendBatchPublishMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Add("batch-publish", m, std::move(ok), std::move(fail));
  }
  void SendCollateMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Add("collate", m, std::move(ok), std::move(fail));
  }
  void AllocateStreamSession(const std::string& session_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    allocated_.push_back(session_id);
  }

 private:
  void Add(const char* event, sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({event, std::move(m), std::move(ok), std::move(fail)});
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<OnePcRequest> requests_;
  std::vector<std::string> allocated_;
};

// The outcomes of the items of a batch: successes with their maps, failures
// with their codes, each with whether it ran on the SDK thread.
class BatchOutcome {
 public:
  struct Entry {
    bool success = false;
    TrackSessionMap audio;
    TrackSessionMap video;
    bool grouped = false;
    int32_t code = 0;
    std::string message;
    bool on_sdk_thread = false;
  };
  TracksPublishedCallback streams() {
    return [state = state_](TrackSessionMap a, TrackSessionMap v) {
      state->Add({true, std::move(a), std::move(v), false, 0, "", zuv::base::SdkThread::IsCurrent()});
    };
  }
  TrackPublishedCallback tracks() {
    return [state = state_](TrackSessionMap a, TrackSessionMap v, bool grouped) {
      state->Add({true, std::move(a), std::move(v), grouped, 0, "", zuv::base::SdkThread::IsCurrent()});
    };
  }
  FailureCallback failure() {
    return [state = state_](ExceptionPtr e) {
      state->Add({false, {}, {}, false, e ? static_cast<int32_t>(e->Type()) : -1, e ? e->Message() : "<null>",
                  zuv::base::SdkThread::IsCurrent()});
    };
  }
  std::vector<Entry> entries() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->entries;
  }
  // The outcomes after waiting for `n` of them and `settle_ms` more (a
  // further one would be a fault).
  std::vector<Entry> Settle(size_t n = 1, int settle_ms = 150, int timeout_ms = 10000) const {
    {
      std::unique_lock<std::mutex> lock(state_->mutex);
      state_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return state_->entries.size() >= n; });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(settle_ms));
    return entries();
  }

 private:
  struct State {
    void Add(Entry e) {
      std::lock_guard<std::mutex> lock(mutex);
      entries.push_back(std::move(e));
      changed.notify_all();
    }
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Entry> entries;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One "detailStatus" entry of an acknowledgement.
struct AckEntry {
  std::string type;  // "audio" or "video"
  std::string track_id;
  std::string session_id;
  int64_t code = 0;
  std::string msg = "ok";
};

inline sio::message::ptr PublishAck(const std::vector<AckEntry>& entries) {
  auto ack = sio::object_message::create();
  ack->get_map()["globalStatus"] = sio::string_message::create("ok");
  auto list = sio::array_message::create();
  for (const AckEntry& e : entries) {
    auto entry = sio::object_message::create();
    entry->get_map()["id"] = sio::string_message::create(e.session_id);
    entry->get_map()["msg"] = sio::string_message::create(e.msg);
    entry->get_map()["code"] = sio::int_message::create(e.code);
    auto origin = sio::object_message::create();
    origin->get_map()["type"] = sio::string_message::create(e.type);
    origin->get_map()["id"] = sio::string_message::create(e.track_id);
    entry->get_map()["origin"] = origin;
    list->get_vector().push_back(entry);
  }
  ack->get_map()["detailStatus"] = list;
  return ack;
}

// One factory for the suite, the SDK thread and a fresh signalling channel
// and statistics per case; channels made and released on the SDK thread.
class OnePcChannelTest : public ::testing::Test {
 protected:
  using Channel = ConferencePeerConnectionChannel2;

  static void SetUpTestSuite() { factory_ = zuv::base::pc_test::MakeFactory(nullptr, 440); }
  static void TearDownTestSuite() { factory_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(factory_);
    OnSdk([&] { statistics_ = ConferenceStatistics::Create(std::make_shared<vela::media::MvxConfig>()); });
  }
  void TearDown() override {
    OnSdk([&] {
      channels_.clear();
      answerers_.clear();
      statistics_.reset();
    });
    for (auto& source : sources_) source->Stop();
  }

  static zuv::base::PeerConnectionChannelConfiguration Configuration() {
    zuv::base::PeerConnectionChannelConfiguration configuration;
    configuration.bundle_policy = webrtc::PeerConnectionInterface::kBundlePolicyMaxBundle;
    configuration.rtcp_mux_policy = webrtc::PeerConnectionInterface::kRtcpMuxPolicyRequire;
    return configuration;
  }

  // A channel kept until the case ends; short waits unless given.
  std::shared_ptr<Channel> MakeChannel(std::shared_ptr<vela::media::MvxConfig> config = nullptr,
                                       Channel::Timing timing = {38000, 10000}) {
    if (!config) config = std::make_shared<vela::media::MvxConfig>();
    auto holder = std::make_shared<zuv::base::MvxConfigHolder>(config);
    return OnSdk([&] {
      auto channel = Channel::Create(Configuration(), statistics_, signaling_, factory_, holder);
      if (channel) {
        channel->SetTimingForTesting(timing);
        channels_.push_back(channel);
      }
      return channel;
    });
  }

  // Drops the fixture's hold on `channel` (on the SDK thread).
  void Forget(const std::shared_ptr<Channel>& channel) {
    OnSdk([&] { channels_.erase(std::remove(channels_.begin(), channels_.end(), channel), channels_.end()); });
  }

  // A local stream with an audio track and / or a video track of the counter
  // pattern.
  std::shared_ptr<pc_test::TestLocalStream> MakeLocalStream(const std::string& id,
                                                            bool audio = true,
                                                            bool video = true,
                                                            int32_t video_kind = 1) {
    static std::atomic<int> serial{0};
    const std::string label = "media-" + std::to_string(++serial);
    auto media = factory_->CreateLocalMediaStream(label);
    if (audio) media->AddTrack(factory_->CreateLocalAudioTrack(label + "-audio", false));
    if (video) {
      auto source = vela::media::SyntheticVideoSource::Create(160, 120, 15);
      sources_.push_back(source);
      media->AddTrack(factory_->CreateLocalVideoTrack(label + "-video", source.get()));
      source->Start();
    }
    return std::make_shared<pc_test::TestLocalStream>(id, media, video_kind);
  }

  // The answer of a raw Plan B peer connection to `offer` (test thread).
  std::string PlanBAnswer(const std::string& offer) {
    struct Result {
      std::mutex mutex;
      std::string text;
      std::string error;
      bool done = false;
    };
    auto result = std::make_shared<Result>();
    auto finish = [result](std::string text, std::string error) {
      std::lock_guard<std::mutex> lock(result->mutex);
      result->text = std::move(text);
      result->error = std::move(error);
      result->done = true;
    };
    OnSdk([&] {
      auto configuration = Configuration();
      configuration.plan_b = true;
      auto answerer = zuv::base::pc_test::TestChannel::Create(configuration, factory_);
      answerers_.push_back(answerer);
      std::weak_ptr<zuv::base::pc_test::TestChannel> weak = answerer;
      answerer->on_created = [weak, finish](webrtc::SessionDescriptionInterface* description) {
        auto self = weak.lock();
        if (!self) return;
        std::string text;
        description->ToString(&text);
        self->SetLocalDescription(self->MakeSetSdpObserver(
                                      self, [finish, text] { finish(text, ""); },
                                      [finish](const std::string& e) { finish("", "local: " + e); }),
                                  description);
      };
      auto parsed = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer);
      if (!parsed) return finish("", "offer does not parse");
      answerer->SetRemoteDescription(
          answerer->MakeSetSdpObserver(
              answerer,
              [weak] {
                if (auto self = weak.lock()) self->CreateAnswer(self->MakeCreateSdpObserver(self));
              },
              [finish](const std::string& e) { finish("", "remote: " + e); }),
          parsed.get());
    });
    EXPECT_TRUE(WaitFor([&] {
      std::lock_guard<std::mutex> lock(result->mutex);
      return result->done;
    }));
    std::lock_guard<std::mutex> lock(result->mutex);
    EXPECT_EQ(result->error, "");
    return result->text;
  }

  // The create request's acknowledgement as the server sends it.
  static sio::message::ptr CreateAck(const std::string& connection_id, const std::string& answer) {
    auto ack = sio::object_message::create();
    ack->get_map()["connectionId"] = sio::string_message::create(connection_id);
    ack->get_map()["sdpAnswer"] = sio::string_message::create(answer);
    return ack;
  }

  // Starts a negotiation on `channel` and waits for its create request (the
  // `index`-th); its offer text.
  std::string StartNegotiation(const std::shared_ptr<Channel>& channel, pc_test::Outcome& outcome,
                               bool downlink = false, size_t index = 0) {
    OnSdk([&] { channel->InitPeerConnection(downlink, outcome.success(), outcome.failure()); });
    EXPECT_TRUE(signaling_->WaitFor("create-peer-connection", index + 1));
    return StringAt(signaling_->Get("create-peer-connection", index).message, "sdpOffer");
  }

  // A negotiation answered by the Plan B peer and followed by "ready"; the
  // success is awaited.
  void Negotiate(const std::shared_ptr<Channel>& channel, bool downlink = false) {
    pc_test::Outcome outcome;
    const size_t index = signaling_->count("create-peer-connection");
    const std::string offer = StartNegotiation(channel, outcome, downlink, index);
    signaling_->Answer("create-peer-connection", CreateAck(channel->GetConnectionId(), PlanBAnswer(offer)), index);
    channel->OnReadyMessage();
    auto entry = outcome.Only(50);
    EXPECT_TRUE(entry.success) << entry.code << " " << entry.message;
  }

  // The channel's current local description text.
  static std::string LocalSdp(const std::shared_ptr<Channel>& channel) {
    return OnSdk([&] {
      std::string sdp;
      channel->GetLocalDescriptionString(sdp);
      return sdp;
    });
  }

  static inline std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  zuv::base::pc_test::SdkThreadRunning sdk_;
  std::shared_ptr<OnePcSignalingChannel> signaling_ = std::make_shared<OnePcSignalingChannel>();
  std::shared_ptr<ConferenceStatistics> statistics_;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::vector<std::shared_ptr<zuv::base::pc_test::TestChannel>> answerers_;
  std::vector<rtc::scoped_refptr<vela::media::SyntheticVideoSource>> sources_;
};

}  // namespace zuv::conference::onepc_test
