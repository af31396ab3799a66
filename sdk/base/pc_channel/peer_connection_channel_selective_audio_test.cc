// Announced audio groups on a Plan B channel, between two in-process
// loopback-only factories: each announced audio ssrc becomes its own receive
// stream in the one audio m-section and is decoded; the selective output
// volume (selector 0) scales every one of them, also those added later, and
// refuses values the engine would stop the process on; 100 groups in one
// section. A stream's level is read after its output gain, from its
// inbound statistics (total audio energy over total duration): the playout
// mix would add the streams and limit their sum.
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/audio_options.h"
#include "api/stats/rtcstats_objects.h"
#include "media_engine/pc/track_batch_layer.h"
#include "pc/session_description.h"
#include "sdk/base/pc_channel/peer_connection_channel_tracks_test_util.h"

namespace zuv::base {
namespace {

using pc_test::OnSdk;
using pc_test::WaitFor;
using tracks_test::PlanBChannel;
using vela::media::TrackBatchLayer;
using vela::media::TrackBatchStatus;
using PcState = webrtc::PeerConnectionInterface::PeerConnectionState;

constexpr uint32_t kGroupBase = 0x80000400u;
constexpr char kStream[] = "sfu-stream";

// Figures of one received audio stream.
struct AudioFigures {
  uint64_t samples = 0;
  double energy = 0;
  double duration = 0;
};

std::map<uint32_t, AudioFigures> AudioInbound(pc_test::TestChannel& channel) {
  std::map<uint32_t, AudioFigures> figures;
  pc_test::ChannelCall::ReadStats(channel, [&](const webrtc::RTCStatsReport& report) {
    for (const auto* stream : report.GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
      if (!stream->ssrc.is_defined() || !stream->kind.is_defined() || *stream->kind != "audio") continue;
      AudioFigures& f = figures[*stream->ssrc];
      if (stream->total_samples_received.is_defined()) f.samples = *stream->total_samples_received;
      if (stream->total_audio_energy.is_defined()) f.energy = *stream->total_audio_energy;
      if (stream->total_samples_duration.is_defined()) f.duration = *stream->total_samples_duration;
    }
  });
  return figures;
}

class SelectiveAudioTest : public pc_test::FactoryPairTest<440, 660> {
 protected:
  void TearDown() override {
    OnSdk([&] {
      near_.reset();
      far_.reset();
    });
  }

  // Both channels connected; the far side sends `senders` audio tracks on
  // kGroupBase + i, which its description does not tell.
  void Connect(int senders) {
    OnSdk([&] {
      near_ = PlanBChannel::Create(caller_factory_);
      far_ = PlanBChannel::Create(callee_factory_);
    });
    ASSERT_TRUE(near_->track_batch_layer());
    if (senders > 0) {
      auto pc_factory = callee_factory_->GetPeerConnectionFactory();
      auto stream = pc_factory->CreateLocalMediaStream("far-stream");
      for (int i = 0; i < senders; ++i) {
        // The tone as captured, without the capture gain moving it.
        cricket::AudioOptions options;
        options.auto_gain_control = false;
        options.noise_suppression = false;
        options.highpass_filter = false;
        options.echo_cancellation = false;
        auto source = pc_factory->CreateAudioSource(options);
        stream->AddTrack(pc_factory->CreateAudioTrack("far-audio-" + std::to_string(i), source.get()));
      }
      OnSdk([&] { far_->AddStream(stream); });
    }
    auto ours = [](webrtc::SessionDescriptionInterface& answer) {
      for (cricket::ContentInfo& content : answer.description()->contents()) {
        cricket::MediaContentDescription* media = content.media_description();
        if (!media || media->type() != cricket::MEDIA_TYPE_AUDIO) continue;
        uint32_t next = kGroupBase;
        for (cricket::StreamParams& stream : media->mutable_streams()) {
          stream.ssrcs = {next++};
          stream.ssrc_groups.clear();
        }
      }
    };
    ASSERT_TRUE(tracks_test::Negotiate(*near_, *far_, nullptr, ours, tracks_test::DropStreams));
    ASSERT_TRUE(WaitFor([&] {
      return near_->connection_state() == PcState::kConnected && far_->connection_state() == PcState::kConnected;
    }));
    results_ = std::make_unique<tracks_test::BatchResults>(*near_->track_batch_layer());
  }

  static SsrcGroupMap Groups(const std::string& stream_id, uint32_t first, int count) {
    SsrcGroupMap groups;
    // The rtx partners are announced and never booked.
    for (int i = 0; i < count; ++i) groups[stream_id][first + i] = first + 0x1000 + i;
    return groups;
  }

  // Each stream's level (RMS-like, full scale 1) over `ms` from now.
  std::map<uint32_t, double> Levels(int ms) {
    const auto before = AudioInbound(*near_);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    const auto after = AudioInbound(*near_);
    std::map<uint32_t, double> levels;
    for (const auto& [ssrc, f] : after) {
      auto b = before.find(ssrc);
      if (b == before.end()) continue;
      const double duration = f.duration - b->second.duration;
      if (duration > 0) levels[ssrc] = std::sqrt((f.energy - b->second.energy) / duration);
    }
    return levels;
  }

  std::shared_ptr<PlanBChannel> near_;
  std::shared_ptr<PlanBChannel> far_;
  std::unique_ptr<tracks_test::BatchResults> results_;
};

TEST_F(SelectiveAudioTest, EachAnnouncedSsrcIsAStreamOfItsOwnAndTheVolumeScalesEveryOne) {
  constexpr int kSenders = 8;
  // One more far sender: an ordinary receive stream, the reference level
  // of every interval (the far side's capture level may drift).
  ASSERT_NO_FATAL_FAILURE(Connect(kSenders + 1));
  const uint32_t reference = kGroupBase + kSenders;
  cricket::StreamParams reference_params;
  reference_params.id = "reference-audio";
  reference_params.ssrcs = {reference};
  OnSdk([&] {
    near_->AddTracks({tracks_test::Info(webrtc::RtpTransceiverDirection::kRecvOnly, 0, "reference", reference_params)});
  });
  ASSERT_TRUE(results_->Wait(1));
  // All groups but the last now; the last once the volume is set.
  OnSdk([&] { near_->AddSSRCGroups(Groups(kStream, kGroupBase, kSenders - 1)); });
  const auto added = results_->Wait(2);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, TrackBatchStatus::kNegotiated) << added->error;
  EXPECT_EQ(added->applied.size(), static_cast<size_t>(kSenders - 1));
  ASSERT_TRUE(WaitFor([&] { return near_->added(kStream) != nullptr; }, 5000));
  const auto stream = near_->added(kStream);
  EXPECT_EQ(stream->GetAudioTracks().size(), static_cast<size_t>(kSenders - 1));
  EXPECT_TRUE(stream->FindAudioTrack(TrackBatchLayer::AudioGroupTrackId(kStream, kGroupBase)));
  // One audio m-section, one stream per ssrc, primaries only.
  const auto remote = OnSdk([&] { return near_->peer_connection()->remote_description()->Clone(); });
  const auto streams = tracks_test::Streams(*remote, cricket::MEDIA_TYPE_AUDIO);
  ASSERT_EQ(streams.size(), static_cast<size_t>(kSenders));
  for (const auto& params : streams) {
    EXPECT_EQ(params.ssrcs.size(), 1u) << params.id;
    EXPECT_TRUE(params.ssrc_groups.empty()) << params.id;
  }
  EXPECT_EQ(near_->track_batch_layer()->AudioGroupSsrcs().size(), static_cast<size_t>(kSenders - 1));

  // Every stream decodes its far sender's tone.
  ASSERT_TRUE(WaitFor([&] {
    const auto figures = AudioInbound(*near_);
    for (int i = 0; i < kSenders - 1; ++i) {
      auto it = figures.find(kGroupBase + i);
      if (it == figures.end() || it->second.samples < 48000 || it->second.energy <= 0) return false;
    }
    return true;
  }, 15000));
  // Each group's level against the reference of the same interval.
  auto relative = [&](const std::map<uint32_t, double>& levels, uint32_t ssrc) {
    EXPECT_TRUE(levels.count(ssrc) && levels.count(reference)) << ssrc;
    return levels.count(ssrc) && levels.count(reference) && levels.at(reference) > 0
               ? levels.at(ssrc) / levels.at(reference)
               : 0.0;
  };
  const auto full = Levels(1000);
  for (int i = 0; i < kSenders - 1; ++i) {
    ASSERT_TRUE(full.count(kGroupBase + i)) << i;
    EXPECT_GT(full.at(kGroupBase + i), 0.1) << i;
    EXPECT_NEAR(relative(full, kGroupBase + i), 1.0, 0.05) << i;
  }

  OnSdk([&] { near_->SetSelectiveOutputVolume(0, 0.5); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto half = Levels(1000);
  for (int i = 0; i < kSenders - 1; ++i) {
    const uint32_t ssrc = kGroupBase + i;
    EXPECT_NEAR(relative(half, ssrc) / relative(full, ssrc), 0.5, 0.025) << i;
  }
  // (Were the ordinary stream halved too, the ratios would stay 1.)

  // Refused values change nothing (the engine would stop the process).
  OnSdk([&] {
    near_->SetSelectiveOutputVolume(0, 10.5);
    near_->SetSelectiveOutputVolume(0, -0.1);
    near_->SetSelectiveOutputVolume(0, std::numeric_limits<double>::quiet_NaN());
    near_->SetSelectiveOutputVolume(0, std::numeric_limits<double>::infinity());
  });
  EXPECT_FALSE(near_->track_batch_layer()->SetAudioGroupVolume(11));

  // A group announced later takes the kept volume.
  OnSdk([&] { near_->AddSSRCGroups(Groups(kStream, kGroupBase + kSenders - 1, 1)); });
  const auto late = results_->Wait(3);
  ASSERT_TRUE(late);
  ASSERT_EQ(late->status, TrackBatchStatus::kNegotiated) << late->error;
  ASSERT_EQ(late->applied, std::vector<std::string>{TrackBatchLayer::AudioGroupTrackId(kStream, kGroupBase + kSenders - 1)});
  const uint32_t late_ssrc = kGroupBase + kSenders - 1;
  ASSERT_TRUE(WaitFor([&] {
    const auto figures = AudioInbound(*near_);
    auto it = figures.find(late_ssrc);
    return it != figures.end() && it->second.samples >= 48000;
  }, 15000));
  // The late stream reaches the kept volume (its first moments may play
  // before the volume is set on it); the others stay at it.
  double late_to_others = 0;
  EXPECT_TRUE(WaitFor([&] {
    const auto later = Levels(500);
    double others = 0;
    for (int i = 0; i < kSenders - 1; ++i) others += relative(later, kGroupBase + i) / (kSenders - 1);
    late_to_others = others > 0 ? relative(later, late_ssrc) / others : 0;
    return std::abs(late_to_others - 1.0) <= 0.05;
  }, 5000)) << late_to_others;
  const auto later = Levels(1000);
  for (int i = 0; i < kSenders; ++i) {
    EXPECT_NEAR(relative(later, kGroupBase + i) / relative(full, kGroupBase), 0.5, 0.025) << i;
  }

  // Removing half the groups ends their tracks; the others stay.
  OnSdk([&] { near_->RemoveSSRCGroups(Groups(kStream, kGroupBase, kSenders / 2)); });
  const auto removed = results_->Wait(4);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->status, TrackBatchStatus::kNegotiated) << removed->error;
  EXPECT_EQ(removed->applied.size(), static_cast<size_t>(kSenders / 2));
  EXPECT_EQ(near_->track_batch_layer()->AudioGroupSsrcs().size(), static_cast<size_t>(kSenders / 2));
  EXPECT_TRUE(WaitFor([&] {
    auto track = stream->FindAudioTrack(TrackBatchLayer::AudioGroupTrackId(kStream, kGroupBase));
    return !track || track->state() == webrtc::MediaStreamTrackInterface::kEnded;
  }, 5000));
  const auto after_removal = OnSdk([&] { return near_->peer_connection()->remote_description()->Clone(); });
  EXPECT_EQ(tracks_test::Streams(*after_removal, cricket::MEDIA_TYPE_AUDIO).size(),
            static_cast<size_t>(kSenders / 2 + 1));
}

TEST_F(SelectiveAudioTest, AHundredGroupsAreAHundredReceiveStreamsInOneSection) {
  ASSERT_NO_FATAL_FAILURE(Connect(0));
  constexpr int kStreams = 10;
  constexpr int kPerStream = 10;
  SsrcGroupMap groups;
  for (int s = 0; s < kStreams; ++s) {
    const SsrcGroupMap one = Groups("sfu-" + std::to_string(s), kGroupBase + 100 * s, kPerStream);
    groups.insert(one.begin(), one.end());
  }
  OnSdk([&] { near_->AddSSRCGroups(groups); });
  const auto added = results_->Wait(1);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, TrackBatchStatus::kNegotiated) << added->error;
  EXPECT_EQ(added->applied.size(), static_cast<size_t>(kStreams * kPerStream));
  const auto remote = OnSdk([&] { return near_->peer_connection()->remote_description()->Clone(); });
  EXPECT_EQ(tracks_test::Streams(*remote, cricket::MEDIA_TYPE_AUDIO).size(), static_cast<size_t>(kStreams * kPerStream));
  ASSERT_TRUE(WaitFor([&] { return near_->added().size() >= kStreams; }, 10000)) << near_->added().size();
  for (int s = 0; s < kStreams; ++s) {
    const auto stream = near_->added("sfu-" + std::to_string(s));
    ASSERT_TRUE(stream) << s;
    EXPECT_EQ(stream->GetAudioTracks().size(), static_cast<size_t>(kPerStream)) << s;
  }
  // Announced again: nothing new is booked or negotiated.
  OnSdk([&] { near_->AddSSRCGroups(groups); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(results_->size(), 1u);
  // A connection made anew (a failover) books them again, for its next
  // answer, with the volume set before.
  OnSdk([&] { near_->SetSelectiveOutputVolume(0, 0.3); });
  EXPECT_EQ(near_->track_batch_layer()->audio_group_volume(), 0.3);
  OnSdk([&] {
    near_->ResetPeerConnection();
    near_->AddSSRCGroups(groups);
  });
  ASSERT_TRUE(near_->track_batch_layer());
  EXPECT_EQ(near_->track_batch_layer()->pending_batches(), 1u);
  EXPECT_EQ(near_->track_batch_layer()->audio_group_volume(), 0.3);
}

}  // namespace
}  // namespace zuv::base
