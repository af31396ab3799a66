// ConferencePeerConnectionChannel: control of an established publication or
// subscription: play and pause, the audio stream role, selective audio (SSRC
// groups, output volume), the published video's encoder resolution and the
// statistics' description of a subscription.
#include <stdint.h>

#include <memory>
#include <string>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/exception.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/wrapped_callback.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

namespace {

// The remote stream's video source kind (Source().second) as the statistics
// description names it.
const char* DescriptionVideoSource(int32_t kind) {
  // Kinds outside 1 to 3 fall to the default, so the caller can always append the result: kind 5
  // gives "unknown", never null.
  switch (kind) {
    case 1:
      return "camera";
    case 2:
      return "screen-cast";
    case 3:
      return "file";
    default:
      return "unknown";
  }
}

}  // namespace

// One of the six play / pause operations. A flag of -1 stays as it is.
struct ConferencePeerConnectionChannel::StreamControlRow {
  // Used for the log line of SendStreamControlMessage only; it is not part of the request.
  const char* tag;
  // success_name and failure_name label the two callbacks when RunStreamControl wraps them.
  const char* success_name;
  const char* failure_name;
  // Goes unchanged into both the signalling request and the statistics event, as does action; "av"
  // stands for both kinds in one request.
  const char* track_kind;
  const char* action;
  // In both flags 1 means paused and 0 playing. They are int rather than bool because -1 is needed
  // as a third value.
  int audio_paused;
  int video_paused;
};

namespace {

using Row = ConferencePeerConnectionChannel::StreamControlRow;
// The action text and the flags of a row must agree, since nothing derives one from the other:
// "play" goes with 0, "pause" with 1, and the kind that is not named gets -1.
constexpr Row kPlayAudio{"ConfPeerConnectionChannel::PlayAudio", "ConfPeerConnectionChannel::PlayAudio->OnSuccess",
                         "ConfPeerConnectionChannel::PlayAudio->OnFailure", "audio", "play", 0, -1};
constexpr Row kPauseAudio{"ConfPeerConnectionChannel::PauseAudio", "ConfPeerConnectionChannel::PauseAudio->OnSuccess",
                          "ConfPeerConnectionChannel::PauseAudio->OnFailure", "audio", "pause", 1, -1};
constexpr Row kPlayVideo{"ConfPeerConnectionChannel::PlayVideo", "ConfPeerConnectionChannel::PlayVideo->OnSuccess",
                         "ConfPeerConnectionChannel::PlayVideo->OnFailure", "video", "play", -1, 0};
constexpr Row kPauseVideo{"ConfPeerConnectionChannel::PauseVideo", "ConfPeerConnectionChannel::PauseVideo->OnSuccess",
                          "ConfPeerConnectionChannel::PauseVideo->OnFailure", "video", "pause", -1, 1};
// Both flags are set here, so one "av" request changes both kinds together instead of an audio and
// a video request that could be answered differently.
constexpr Row kPlayAudioVideo{"ConfPeerConnectionChannel::PlayAudioVideo",
                              "ConfPeerConnectionChannel::PlayAudioVideo->OnSuccess",
                              "ConfPeerConnectionChannel::PlayAudioVideo->OnFailure", "av", "play", 0, 0};
constexpr Row kPauseAudioVideo{"ConfPeerConnectionChannel::PauseAudioVideo",
                               "ConfPeerConnectionChannel::PauseAudioVideo->OnSuccess",
                               "ConfPeerConnectionChannel::PauseAudioVideo->OnFailure", "av", "pause", 1, 1};

}  // namespace

// This and the next five methods differ only in the row they pass; the sending, the statistics and
// the flags are shared in RunStreamControl.
void ConferencePeerConnectionChannel::PlayAudio(SuccessCallback s, FailureCallback f, const void* context) {
  RunStreamControl(kPlayAudio, std::move(s), std::move(f), context);
}
void ConferencePeerConnectionChannel::PauseAudio(SuccessCallback s, FailureCallback f, const void* context) {
  RunStreamControl(kPauseAudio, std::move(s), std::move(f), context);
}
void ConferencePeerConnectionChannel::PlayVideo(SuccessCallback s, FailureCallback f, const void* context) {
  RunStreamControl(kPlayVideo, std::move(s), std::move(f), context);
}
void ConferencePeerConnectionChannel::PauseVideo(SuccessCallback s, FailureCallback f, const void* context) {
  RunStreamControl(kPauseVideo, std::move(s), std::move(f), context);
}
void ConferencePeerConnectionChannel::PlayAudioVideo(SuccessCallback s, FailureCallback f, const void* context) {
  RunStreamControl(kPlayAudioVideo, std::move(s), std::move(f), context);
}
void ConferencePeerConnectionChannel::PauseAudioVideo(SuccessCallback s, FailureCallback f, const void* context) {
  RunStreamControl(kPauseAudioVideo, std::move(s), std::move(f), context);
}

// Sends the row's request first, then updates the pause flags without waiting for an answer. A
// refusal therefore does not roll the flags back, and they change as well when the channel has no
// stream and the operation fails.
void ConferencePeerConnectionChannel::RunStreamControl(const StreamControlRow& row,
                                                       SuccessCallback on_success,
                                                       FailureCallback on_failure,
                                                       const void* context) {
  // Wrapping keeps the client's callback from running inside the call or inside the signalling
  // channel's answer; it runs later on the SDK thread.
  SendStreamControlMessage(row.tag, row.track_kind, row.action, WrapCallback(std::move(on_success), row.success_name),
                           WrapCallback(std::move(on_failure), row.failure_name), context);
  // What was last asked, whatever the outcome.
  if (row.audio_paused >= 0) audio_paused_ = row.audio_paused != 0;
  // The test for >= 0 skips the -1 of a kind the row does not touch. For kPlayVideo audio_paused
  // is -1, so audio_paused_ keeps its value, while video_paused 0 sets video_paused_ to false.
  if (row.video_paused >= 0) video_paused_ = row.video_paused != 0;
}

// Picks the request by what the channel holds: a published stream gives a stream control message,
// otherwise a subscribed stream gives a subscription control message. Must run on the SDK thread,
// as the check enforces.
void ConferencePeerConnectionChannel::SendStreamControlMessage(const std::string& tag,
                                                               const std::string& track_kind,
                                                               const std::string& action,
                                                               SuccessCallback on_success,
                                                               FailureCallback on_failure,
                                                               const void* context) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG_T(INFO) << "ConferencePeerConnectionChannel::SendStreamControlMessage for:" << tag;
  if (!published_stream_ && !subscribed_stream_) {
    VELA_LOG_T(WARNING) << "SendStreamControlMessage, no stream in this channel";
    if (on_failure) {
      // The error is reported through the callback, not thrown, so RunStreamControl goes on to set
      // its flags afterwards.
      on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{3001}, "No stream in this channel."));
    }
    // Leaves before the statistics call, so an operation without a stream records no event.
    return;
  }
  // Recorded before the request is sent: the event tells what was asked, not what the server
  // granted.
  if (statistics_) statistics_->RecordStreamControl(stats_module_, stream_id_, track_kind, action);
  if (!signaling_channel_) return;
  if (published_stream_) {
    signaling_channel_->SendStreamControlMessage(session_id_, track_kind, action, std::move(on_success),
                                                 std::move(on_failure), context);
  } else {
    // This request takes no context argument, so context matters to publications only.
    signaling_channel_->SendSubscriptionControlMessage(session_id_, track_kind, action, std::move(on_success),
                                                       std::move(on_failure));
  }
}

void ConferencePeerConnectionChannel::SetAudioStreamRole(int32_t role,
                                                         SuccessCallback on_success,
                                                         FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConfPeerConnectionChannel::SetAudioStreamRole", this);
  // Only 1 is "multimedia"; 0, 2 or another number is sent as "communication".
  // ApplyAudioStreamRole below still receives the number itself, not this text.
  const char* role_text = role == 1 ? "multimedia" : "communication";
  // The client wraps its callbacks itself; the role applies locally whatever
  // the server answers.
  if (signaling_channel_) {
    signaling_channel_->SendStreamSettingMessage(session_id_, "audio-stream-role", role_text, std::move(on_success),
                                                 std::move(on_failure));
  }
  ApplyAudioStreamRole(role);
}

void ConferencePeerConnectionChannel::OnVideoEncodeResolutionChange(uint32_t width, uint32_t height) {
  // A subscription or an idle channel has no published stream to report for, so it returns before
  // the log line.
  if (!published_stream_) return;
  const std::string id = published_stream_->Id();
  VELA_LOG_T(INFO) << "OnVideoEncodeResolutionChange " << width << "x" << height << ", " << id;
  published_stream_->TriggerOnStreamEncVideoResolutionChange(id, static_cast<int32_t>(width),
                                                            static_cast<int32_t>(height));
}

// Rewrites the video part of stream_description_ and hands the whole text to the statistics. It
// can be repeated, because the new text again starts with "video" and runs to the end, where the
// next update finds and replaces it.
void ConferencePeerConnectionChannel::UpdateSubscriptionResolution(const VideoResolution& resolution) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!subscribed_stream_) {
    VELA_LOG_T(WARNING) << "stream is null. session_id:" << session_id_;
    return;
  }
  // A zero in either dimension, or a stream without video, leaves the earlier description in place
  // and the statistics untold.
  if (!subscribed_stream_->HasVideo() || resolution.width == 0 || resolution.height == 0) return;
  // Source kind 2 at 1280 by 720 gives "video:screen-cast/resolution:1280*720/".
  const std::string video = std::string("video:") + DescriptionVideoSource(subscribed_stream_->Source().second) +
                            "/resolution:" + std::to_string(resolution.width) + "*" +
                            std::to_string(resolution.height) + "/";
  // The audio text comes first; the video text runs to the end.
  const size_t at = stream_description_.find("video");
  // Without a video text there is nothing to replace, and nothing is appended; the description is
  // then passed on unchanged.
  if (at != std::string::npos) stream_description_.replace(at, std::string::npos, video);
  if (statistics_) statistics_->SetChannelOptions(stream_id_, stream_description_);
}

// ---- Selective audio -----------------------------------------------------------------

void ConferencePeerConnectionChannel::AddSSRCGroups(const zuv::base::SsrcGroupMap& groups) {
  // Without selective audio neither the peer connection nor the kept copy sees the groups; they
  // are not stored for a later switch-on.
  if (!support_audio_selective_ || groups.empty()) return;
  PeerConnectionChannel::AddSSRCGroups(groups);
  // Kept for the renegotiations: applied again after every remote description.
  if (!mvx()->GetAudioSfuConfig().fix_sfu_failover_ssrc) return;
  // A key is replaced as a whole, not merged: adding B with {2, 22} and then B with {3, 33} keeps
  // only {3, 33}.
  for (const auto& [key, entries] : groups) ssrc_groups_[key] = entries;
}

void ConferencePeerConnectionChannel::RemoveSSRCGroups(const zuv::base::SsrcGroupMap& groups) {
  // Same conditions as in AddSSRCGroups, so groups added before selective audio was switched off
  // stay where they are.
  if (!support_audio_selective_ || groups.empty()) return;
  PeerConnectionChannel::RemoveSSRCGroups(groups);
  if (!mvx()->GetAudioSfuConfig().fix_sfu_failover_ssrc) return;
  // Erases by key alone, whatever entries the caller lists under it; a key that was not kept is
  // ignored. Without this step a removed group would come back with the next remote description.
  for (const auto& entry : groups) ssrc_groups_.erase(entry.first);
}

void ConferencePeerConnectionChannel::SetSelectiveOutputVolume(uint32_t ssrc, double gain) {
  // While selective audio is off the gain is dropped, not remembered, so it has to be set again
  // after switching on.
  if (support_audio_selective_) PeerConnectionChannel::SetSelectiveOutputVolume(ssrc, gain);
}

}  // namespace zuv::conference
