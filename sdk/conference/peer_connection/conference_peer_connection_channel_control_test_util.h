// What the ICE, stream-control and statistics tests of the conference
// channel add to the channel's test support: a registry whose sources write
// scripted values, log capture, a far end that answers with its gathered
// candidates (so that the channel really connects), and a fixture whose
// channels share one editable configuration, are accepted under
// "session-1" and have their offer out.
#pragma once

#include <stdint.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel_test_util.h"

namespace zuv::conference::pc_test {

inline constexpr char kSessionId[] = "session-1";

// Runs every task posted to the SDK thread before the call, then (for
// `rounds` above 1) the tasks those posted.
inline void DrainSdk(int rounds = 3) {
  for (int i = 0; i < rounds; ++i) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    zuv::base::SdkThread::Post(RTC_FROM_HERE, [done] { done->store(true); });
    WaitFor([&] { return done->load(); }, 5000);
  }
}

// A registry whose sources, keyed by (module, source id), write scripted
// values into the records they are asked to fill; every other operation is
// a no-op.
class ScriptedRegistry : public vela::media::WebrtcStatisticsInterface {
 public:
  void SetValues(const std::string& module, const std::string& id, Json::Value values) {
    std::lock_guard<std::mutex> lock(mutex_);
    values_[{module, id}] = std::move(values);
  }

  void SetSourcesValue(vela::media::StatsAttr* record, const std::string& module, const std::string& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find({module, id});
    if (it != values_.end()) record->value = it->second;
  }
  void SetEventObserver(vela::media::StatsEventObserver*) override {}
  void ReportEvent(const vela::media::StatsItem&) override {}
  void CollectStats(vela::media::StatsEventList*, const std::string&, const std::string&) override {}
  void TickSources(const std::string&, const std::string&) override {}
  void StartSources(const std::string&, const std::string&) override {}
  void NotifySources(const std::string&, const std::string&) override {}
  void UpdateSourceState(const std::string&, const std::string&) override {}
  void UpdateModuleSources(const std::string&, const std::string&, vela::media::StatsAttr*) override {}
  void QueryVolume(const std::string&, const std::string&, vela::media::StatsAttr*) override {}

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Json::Value> values_;
};

// The log lines written while it lives, `min` and above.
class LogCapture {
 public:
  explicit LogCapture(vela::base::LogSeverity min = vela::base::LogSeverity::kInfo) : scoped_(&sink_, min) {}
  std::vector<std::string> Lines(const std::string& needle) const { return sink_.LinesContaining(needle); }
  bool Contains(const std::string& needle) const { return sink_.Contains(needle); }
  bool WaitFor(const std::string& needle, int timeout_ms = 10000) const { return sink_.WaitFor(needle, timeout_ms); }

 private:
  vela::base::CapturingLogSink sink_;
  vela::base::ScopedLogSink scoped_;
};

// Answers a channel's offer as the media server does: with a peer
// connection of its own (sending audio and video when asked) and every
// candidate it gathered in the answer's text, so that the channel, which
// sends no candidates, connects.
class FarEnd {
 public:
  FarEnd(std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
         zuv::base::PeerConnectionChannelConfiguration configuration,
         bool send_media)
      : factory_(std::move(factory)), configuration_(std::move(configuration)), send_media_(send_media) {}
  ~FarEnd() { Close(); }
  FarEnd(const FarEnd&) = delete;
  FarEnd& operator=(const FarEnd&) = delete;

  // Test thread. Empty on failure.
  std::string Answer(const std::string& offer_sdp) {
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto local_set = std::make_shared<std::atomic<bool>>(false);
    OnSdk([&] {
      channel_ = zuv::base::pc_test::TestChannel::Create(configuration_, factory_);
      std::weak_ptr<zuv::base::pc_test::TestChannel> weak = channel_;
      auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, offer_sdp);
      if (!offer) {
        failed->store(true);
        return;
      }
      if (send_media_) AddMedia(*channel_);
      channel_->on_created = [weak, failed, local_set](webrtc::SessionDescriptionInterface* answer) {
        auto self = weak.lock();
        if (!self) return;
        self->SetLocalDescription(self->MakeSetSdpObserver(
                                      self, [local_set] { local_set->store(true); },
                                      [failed](const std::string&) { failed->store(true); }),
                                  answer);
      };
      channel_->SetRemoteDescription(
          channel_->MakeSetSdpObserver(
              channel_,
              [weak] {
                if (auto self = weak.lock()) self->CreateAnswer(self->MakeCreateSdpObserver(self));
              },
              [failed](const std::string&) { failed->store(true); }),
          offer.get());
    });
    const bool ready = WaitFor([&] {
      return failed->load() || (local_set->load() && channel_->peer_connection()->ice_gathering_state() ==
                                                         webrtc::PeerConnectionInterface::kIceGatheringComplete);
    });
    if (!ready || failed->load()) return {};
    return OnSdk([&] {
      std::string sdp;
      channel_->GetLocalDescriptionString(sdp);
      return sdp;
    });
  }

  void Close() {
    if (video_source_) video_source_->Stop();
    if (channel_) OnSdk([&] { channel_.reset(); });
  }

 private:
  void AddMedia(zuv::base::pc_test::TestChannel& channel) {
    auto media = factory_->CreateLocalMediaStream("far-end");
    media->AddTrack(factory_->CreateLocalAudioTrack("far-end-audio", false));
    video_source_ = vela::media::SyntheticVideoSource::Create(320, 240, 15);
    media->AddTrack(factory_->CreateLocalVideoTrack("far-end-video", video_source_.get()));
    video_source_->Start();
    channel.AddStream(media);
  }

  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  const zuv::base::PeerConnectionChannelConfiguration configuration_;
  const bool send_media_;
  std::shared_ptr<zuv::base::pc_test::TestChannel> channel_;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> video_source_;
};

// Channels on one configuration that the case may edit before making them
// (watchdogs beyond any case), publications and subscriptions accepted
// under kSessionId with their offer out, and readers of the statistics.
class ControlChannelTest : public ConferenceChannelTest {
 protected:
  static void SetUpTestSuite() {
    ConferenceChannelTest::SetUpTestSuite();
    far_factory_ = zuv::base::pc_test::MakeFactory(nullptr, 660);
  }
  static void TearDownTestSuite() {
    far_factory_.reset();
    ConferenceChannelTest::TearDownTestSuite();
  }

  template <class F>
  void EditConfig(F&& f) {
    config_->WithLock([&](vela::media::MvxConfig& c) { f(c); });
  }

  std::shared_ptr<ConferencePeerConnectionChannel> MakeChannel() {
    return ConferenceChannelTest::MakeChannel(Configuration(), config_, {600000, 600000});
  }

  std::shared_ptr<TestLocalStream> MakeStream(bool audio = true, bool video = true, int32_t video_kind = 1) {
    static std::atomic<int> serial{0};
    return MakeLocalStream("local-" + std::to_string(++serial), audio, video, video_kind);
  }

  // Publish on a new channel; unless `accept` is false the request is
  // accepted and the offer awaited.
  std::shared_ptr<ConferencePeerConnectionChannel> Publish(const std::shared_ptr<zuv::base::LocalStream>& stream,
                                                           bool accept = true) {
    auto channel = MakeChannel();
    if (!channel) return nullptr;
    const size_t requests = signaling_->count("publish");
    const size_t offers = signaling_->count("soac");
    OnSdk([&] { channel->Publish(stream, nullptr, nullptr); });
    EXPECT_TRUE(signaling_->WaitFor("publish", requests + 1));
    if (accept) {
      signaling_->Accept("publish", kSessionId, requests);
      EXPECT_TRUE(signaling_->WaitFor("soac", offers + 1));
    }
    return channel;
  }

  std::shared_ptr<ConferencePeerConnectionChannel> Subscribe(const std::shared_ptr<TestRemoteStream>& stream,
                                                             const SubscribeOptions& options = {},
                                                             bool selective = false,
                                                             bool accept = true) {
    auto channel = MakeChannel();
    if (!channel) return nullptr;
    const size_t requests = signaling_->count("subscribe");
    const size_t offers = signaling_->count("soac");
    OnSdk([&] {
      channel->SetSupportAudioSelective(selective);
      channel->Subscribe(stream, options, nullptr, nullptr);
    });
    EXPECT_TRUE(signaling_->WaitFor("subscribe", requests + 1));
    if (accept) {
      signaling_->Accept("subscribe", kSessionId, requests);
      EXPECT_TRUE(signaling_->WaitFor("soac", offers + 1));
    }
    return channel;
  }

  // A far end of the case's own factory (not the channels').
  std::unique_ptr<FarEnd> MakeFarEnd(bool send_media) {
    return std::make_unique<FarEnd>(far_factory_, Configuration(), send_media);
  }

  // `far_end` answers the last offer; the answer reaches the channel as the
  // server's notification. Returns the answer's text.
  std::string AnswerFrom(FarEnd& far_end, const std::shared_ptr<ConferencePeerConnectionChannel>& channel) {
    const std::string answer = far_end.Answer(signaling_->LastOfferSdp());
    EXPECT_FALSE(answer.empty()) << "the far end gave no answer";
    channel->OnSignalingMessage(AnswerMessage(answer));
    DrainSdk();
    return answer;
  }

  // The statistics channel of `stream_id`: its events named `name` (in no
  // particular order), its registered modules and its address.
  std::vector<vela::media::StatsEvent> Events(const std::string& stream_id, const std::string& name) {
    return OnSdk([&] {
      std::vector<vela::media::StatsEvent> out;
      auto channel = statistics_ ? statistics_->FindChannel(stream_id) : nullptr;
      if (!channel) return out;
      for (const vela::media::StatsEvent& event : channel->events.heap()) {
        if (event.event == name) out.push_back(event);
      }
      return out;
    });
  }
  std::map<std::string, std::string> Modules(const std::string& stream_id) {
    return OnSdk([&] {
      auto channel = statistics_ ? statistics_->FindChannel(stream_id) : nullptr;
      return channel ? channel->modules : std::map<std::string, std::string>();
    });
  }
  std::string Address(const std::string& stream_id) {
    return OnSdk([&] {
      auto channel = statistics_ ? statistics_->FindChannel(stream_id) : nullptr;
      return channel ? channel->stream_label : std::string("<none>");
    });
  }
  std::string StreamId(ConferencePeerConnectionChannel& channel) {
    return OnSdk([&] { return channel.GetStreamId(); });
  }

  static inline std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> far_factory_;
  std::shared_ptr<vela::media::MvxConfig> config_ = vela::media::CreateNewMvxConfig();
  std::shared_ptr<ScriptedRegistry> registry_ = std::make_shared<ScriptedRegistry>();
};

}  // namespace zuv::conference::pc_test
