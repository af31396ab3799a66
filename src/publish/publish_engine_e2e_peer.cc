// The audio profile at a plain peer connection on 127.0.0.1: the engine's
// own dependency factory makes the local audio track the way a published
// microphone's is made, after SetAudioProfile through the public API; a
// hardware-free factory receives it. The channel count the sender encodes
// (read from the Opus frames the far end receives) and the sender's payload
// bitrate are measured per profile.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/frame_transformer_interface.h"
#include "api/jsep.h"
#include "api/make_ref_counted.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "rtc_base/ip_address.h"
#include "rtc_base/network_constants.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"
#include "testing/common/engine_audio_call.h"
#include "testing/common/pass_through_frame_transformer.h"
#include "testing/signal_fixture/engine_subscribe_stage.h"

namespace vela::publish_e2e {
namespace {

using namespace std::chrono_literals;

// The blocks the far end decodes.
class BlockTap : public webrtc::AudioTrackSinkInterface {
 public:
  void OnData(const void*, int, int, size_t, size_t) override { ++blocks_; }
  int64_t blocks() const { return blocks_; }

 private:
  std::atomic<int64_t> blocks_{0};
};

// The far end's encoded audio frames on their way to the decoder: an Opus
// frame's first byte (its TOC) tells whether it was encoded in stereo (bit
// 2), whatever the receiver decodes it to. Frames pass on unchanged.
class OpusChannelWatch {
 public:
  rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer() const { return transformer_; }
  // 2 when most frames so far were stereo, 1 when most were mono, 0 before any.
  int channels() const {
    const int64_t stereo = counts_->stereo, mono = counts_->mono;
    return stereo + mono == 0 ? 0 : (stereo > mono ? 2 : 1);
  }

 private:
  struct Counts {
    std::atomic<int64_t> stereo{0};
    std::atomic<int64_t> mono{0};
  };
  const std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
  const rtc::scoped_refptr<webrtc::FrameTransformerInterface> transformer_ =
      rtc::make_ref_counted<vela::testing::PassThroughFrameTransformer>(
          [counts = counts_](const webrtc::TransformableFrameInterface& frame) {
            const auto data = frame.GetData();
            if (!data.empty()) ++((data[0] & 0x04) ? counts->stereo : counts->mono);
          });
};

// The published microphone's track (the engine's factory's local audio
// track with the process's capture format) sent to a hardware-free far end,
// which counts the blocks it decodes and the channels of the Opus frames it
// receives.
class PlainCall {
 public:
  ~PlainCall() {
    rtc::scoped_refptr<webrtc::AudioTrackInterface> remote;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      remote.swap(remote_track_);
    }
    if (remote) remote->RemoveSink(&tap_);
    // The track's proxy is released while the call's threads still run.
    remote = nullptr;
    call_.reset();
  }

  bool Start(zuv::base::PeerConnectionDependencyFactory& engine_side, std::string* why) {
    call_ = vela::testing::EngineAudioCall::Start(
        engine_side, engine_side.CreateLocalAudioTrack("vela_publish_mic", true),
        [this](rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
          transceiver->receiver()->SetDepacketizerToDecoderFrameTransformer(channels_.transformer());
          auto track = transceiver->receiver()->track();
          if (!track || track->kind() != webrtc::MediaStreamTrackInterface::kAudioKind) return;
          rtc::scoped_refptr<webrtc::AudioTrackInterface> audio(static_cast<webrtc::AudioTrackInterface*>(track.get()));
          audio->AddSink(&tap_);
          std::lock_guard<std::mutex> lock(mutex_);
          remote_track_ = std::move(audio);
        },
        why);
    return call_ != nullptr;
  }

  const BlockTap& tap() const { return tap_; }
  // The channels the sender encodes.
  int encoded_channels() const { return channels_.channels(); }
  // Audio payload bytes the engine's side sent so far (-1 without a report).
  int64_t BytesSent() { return call_ ? call_->BytesSent() : -1; }

 private:
  std::unique_ptr<vela::testing::EngineAudioCall> call_;
  BlockTap tap_;
  OpusChannelWatch channels_;
  std::mutex mutex_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> remote_track_;
};

class PublishPeerE2eTest : public SubscribeStageTest {};

// Each row of the profile table, as a plain peer receives the published
// microphone: the channels it is encoded with, and a payload bitrate at or
// under the profile's maximum.
TEST_F(PublishPeerE2eTest, AudioProfilesReachThePeer) {
  const struct {
    int profile;
    int channels;
    int max_bps;
  } rows[] = {{0, 1, 24000}, {1, 1, 64000}, {2, 1, 96000}, {3, 2, 80000}, {4, 2, 128000}, {7, 1, 64000}};
  StageEngine* e = stage_->NewEngine();
  ASSERT_NE(e, nullptr);
  auto impl = e->impl.lock();
  ASSERT_NE(impl, nullptr);
  auto zuv = impl->GetZuvFactory();
  auto pcd = zuv ? zuv->GetPeerConnectionDependencyFactory() : nullptr;
  ASSERT_NE(pcd, nullptr);
  for (const auto& row : rows) {
    SCOPED_TRACE("profile " + std::to_string(row.profile));
    // Set before the track is made: its source reads the capture format then.
    ASSERT_EQ(e->engine->SetAudioProfile(row.profile, 0), 0);
    std::string why;
    {
      PlainCall call;
      ASSERT_TRUE(call.Start(*pcd, &why)) << why;
      ASSERT_TRUE(Eventually([&] { return call.tap().blocks() > 50; }, 5000));
      const int64_t from = call.BytesSent();
      const auto start = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1500ms);
      const int64_t to = call.BytesSent();
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_GE(from, 0);
      const double bps = (to - from) * 8 / seconds;
      EXPECT_GT(bps, 4000) << "nothing sent";
      EXPECT_LE(bps, row.max_bps * 1.05) << bps;
      EXPECT_EQ(call.encoded_channels(), row.channels);
    }
  }
}

}  // namespace
}  // namespace vela::publish_e2e
