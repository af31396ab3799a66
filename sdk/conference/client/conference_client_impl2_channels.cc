// ConferenceClientImpl2: the uplink and downlink channels. Creation on first
// use, the ready and failure reports (each tied to the channel that made
// it: a report of a replaced channel changes nothing), the ICE restarts
// and the resets.
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/media_constants.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_internal.h"

namespace zuv::conference {

using zuv::base::SdkThread;

namespace {

// The WebRTC ICE connection state "failed".
constexpr int32_t kIceConnectionFailed = 4;

}  // namespace

// ---- Channel tasks ---------------------------------------------------------------------

SuccessCallback ConferenceClientImpl2::ReadyTask(const char* location,
                                                 bool uplink,
                                                 const ConferencePcChannel2Ptr& channel) {
  // Only weak references are captured. A channel that stores this callback therefore does not keep
  // itself alive through it, and a pending report does not prolong the client's life.
  return [weak = WeakSelf(), reporter = std::weak_ptr<ConferencePeerConnectionChannel2Interface>(channel), uplink,
          location]() {
    // The report may come from another thread, so the checks and the state change are posted to
    // the SDK thread. Whether the channel is still the current one is decided when the task runs,
    // not when the report was made.
    SdkThread::Post(rtc::Location(location, __FILE__), [weak, reporter, uplink]() {
      std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
      if (!self) return;
      const ConferencePcChannel2Ptr& current = uplink ? self->uplink_pcc_ : self->downlink_pcc_;
      // A reporter that is already destroyed locks to null, which cannot equal the non-null
      // current channel, so its report is dropped here as well.
      if (!current || current != reporter.lock()) {
        VELA_LOG(WARNING) << "ConferenceClientImpl2: ready report of a replaced channel ignored, uplink:" << uplink;
        return;
      }
      uplink ? self->OnUplinkPccReady() : self->OnDownlinkPccReady();
    });
  };
}

// Same scheme as ReadyTask, with an error to carry. `ice_restart` picks the handler and so the
// fate of the channel: a failed restart keeps it and marks it for re-initialisation, any other
// failure releases it.
FailureCallback ConferenceClientImpl2::FailureTask(const char* location,
                                                   bool uplink,
                                                   bool ice_restart,
                                                   const ConferencePcChannel2Ptr& channel) {
  return [weak = WeakSelf(), reporter = std::weak_ptr<ConferencePeerConnectionChannel2Interface>(channel), uplink,
          ice_restart, location](ExceptionPtr exception) {
    // Shared ownership lets the posted task hold the exception and still be copied.
    std::shared_ptr<Exception> held(std::move(exception));
    SdkThread::Post(rtc::Location(location, __FILE__), [weak, reporter, uplink, ice_restart, held]() {
      std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
      if (!self) return;
      const ConferencePcChannel2Ptr& current = uplink ? self->uplink_pcc_ : self->downlink_pcc_;
      if (!current || current != reporter.lock()) {
        VELA_LOG(WARNING) << "ConferenceClientImpl2: failure report of a replaced channel ignored, uplink:" << uplink;
        return;
      }
      // The handler takes an exception of its own, rebuilt from type and message, so nothing else
      // the original carries gets through. A null exception stays null, and FailDirection then
      // fills in its defaults.
      ExceptionPtr copy = held ? MakeException(static_cast<int32_t>(held->Type()), held->Message()) : nullptr;
      if (uplink) {
        ice_restart ? self->OnUplinkPccIceRestartFailure(std::move(copy)) : self->OnUplinkPccFailure(std::move(copy));
      } else {
        ice_restart ? self->OnDownlinkPccIceRestartFailure(std::move(copy))
                    : self->OnDownlinkPccFailure(std::move(copy));
      }
    });
  };
}

// ---- Creation -----------------------------------------------------------------------------

ConferencePcChannel2Ptr ConferenceClientImpl2::MakeChannel(const PeerConnectionChannelConfiguration& configuration) {
  // Null is an expected result here, when the stream services or their factory are absent. Both
  // Init methods test for it and fail the queued operations of their direction.
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  if (!streams || !streams->make_onepc_channel) {
    VELA_LOG(ERROR) << "ConferenceClientImpl2: no one-pc channel can be made";
    return nullptr;
  }
  return streams->make_onepc_channel(configuration, conference_statistics_, signaling_channel_, zuv_context_,
                                     mvx_config_);
}

// Settings common to both directions. The Init methods call it before InitPeerConnection, so the
// observer and the configuration are in place when the connection starts.
void ConferenceClientImpl2::SetUpChannel(const ConferencePcChannel2Ptr& channel, const char* info) {
  channel->AddObserver(std::weak_ptr<ConferencePeerConnectionChannelObserver>(Self()));
  if (end_to_end_delay_enabled_) channel->SetEndToEndDelayStats(end_to_end_delay_stats_);
  // Without conference info the room id is sent as an empty string.
  channel->SetCustomerInfo("roomid", conference_info_ ? conference_info_->id : std::string());
  channel->SetCustomerInfo("info", info);
  channel->SetSimulcastEnabled(server_simulcast_enabled_);
  channel->SetCollateConfig(collate_enabled_, collate_interval_);
}

// Returns true once initialisation has been started, not once the uplink is usable: that comes
// later through OnUplinkPccReady. On false the queued publishes have already been failed, so the
// caller must not answer them again.
bool ConferenceClientImpl2::InitUplinkPCChannel(const PublishParameters& parameters) {
  VELA_LOG(INFO) << "ConferenceClientImpl2::InitUplinkPCChannel";
  RTC_CHECK(sdk_thread::IsCurrent());
  PeerConnectionChannelConfiguration configuration = GetPeerConnectionChannelConfiguration();
  for (const VideoEncodingSpec& encoding : parameters.video) {
    configuration.video.push_back(VideoPreference(encoding.codec, encoding.max_bitrate, encoding.hardware_accelerated));
  }
  // The configured default codec counts only when the publish names no video encoding. With
  // parameters for H264, say, the default is ignored; with none, a recognised default becomes the
  // single preference, and an unrecognised name leaves the list empty.
  const std::string default_codec = Config()->GetOnepcDefaultCodecConfig().pub;
  if (configuration.video.empty() && !default_codec.empty()) {
    const int32_t codec = static_cast<int32_t>(zuv::base::VideoCodecFromName(default_codec));
    if (codec != kVideoCodecUnknown) {
      VideoCodecSpec spec;
      spec.codec = codec;
      configuration.video.push_back(VideoPreference(spec, 0, false));
      VELA_LOG(WARNING) << "Adding default codec for empty video config: " << codec;
    }
  }
  for (const AudioEncodingSpec& encoding : parameters.audio) {
    configuration.audio.push_back(AudioPreference(encoding.codec, encoding.max_bitrate));
  }
  configuration.publish_timeout = parameters.timeout_ms;
  ConferencePcChannel2Ptr channel = MakeChannel(configuration);
  if (!channel) {
    // The second argument is false because there is no new channel to release. Operations already
    // in flight are therefore left alone and only queued ones fail.
    FailDirection(true, false, MakeException(kErrorRequest, "Cannot create peer connection channel."),
                  "InitUplinkPCChannel exception: ");
    return false;
  }
  SetUpChannel(channel, "conference:publish:onepc");
  // Must precede InitPeerConnection: the ready and failure tasks compare their channel with this
  // member and ignore the report when it differs.
  uplink_pcc_ = channel;
  channel->SetSupportExtLossRate(audio_sfu_enabled_);
  channel->InitPeerConnection(false, ReadyTask("InitUplinkPCChannel", true, channel),
                              FailureTask("InitUplinkPCChannel", true, false, channel));
  return true;
}

// The downlink counterpart of InitUplinkPCChannel, with the same meaning of the result. The codecs
// are passed with a bitrate of 0, since subscribe options give none here.
bool ConferenceClientImpl2::InitDownlinkPCChannel(const SubscribeOptions& options) {
  VELA_LOG(INFO) << "ConferenceClientImpl2::InitDownlinkPCChannel";
  RTC_CHECK(sdk_thread::IsCurrent());
  PeerConnectionChannelConfiguration configuration = GetPeerConnectionChannelConfiguration();
  for (const VideoCodecSpec& codec : options.video.codecs) configuration.video.push_back(VideoPreference(codec, 0, false));
  for (const AudioCodecSpec& codec : options.audio.codecs) configuration.audio.push_back(AudioPreference(codec, 0));
  configuration.subscribe_timeout = options.video.timeout_ms;
  ConferencePcChannel2Ptr channel = MakeChannel(configuration);
  if (!channel) {
    FailDirection(false, false, MakeException(kErrorRequest, "Cannot create peer connection channel."),
                  "InitDownlinkPCChannel exception: ");
    return false;
  }
  // The subscription SSRCs come from the client's range: only the downlink.
  if (Config()->GetOnePcConfig().fix_srtp) channel->SetSubSsrcPool(ssrc_prefix_, ssrc_mask_);
  SetUpChannel(channel, "conference:subscribe:onepc");
  // Stored before InitPeerConnection for the same reason as the uplink: a report of a channel that
  // is not the member is dropped.
  downlink_pcc_ = channel;
  channel->SetAudioSfuEnabled(audio_sfu_enabled_);
  if (audio_sfu_enabled_) {
    // Blocks on the media worker thread.
    std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
    if (streams && streams->enable_sfu_audio_mixer) streams->enable_sfu_audio_mixer(zuv_context_);
  }
  channel->InitPeerConnection(true, ReadyTask("InitDownlinkPCChannel", false, channel),
                              FailureTask("InitDownlinkPCChannel", false, false, channel));
  return true;
}

// ---- Ready and failure ----------------------------------------------------------------------

void ConferenceClientImpl2::OnUplinkPccReady() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "OnUplinkPccReady";
  // The state changes before the pass, so the operations that queued up while the channel was
  // connecting are processed with the uplink marked ready.
  uplink_pcc_ready_ = true;
  uplink_pcc_reinit_ = false;
  // Just one queue is processed: the track queue when the track publish API is in use, otherwise
  // the stream queue.
  TrackPublishApi() ? ProcessPublishOps2() : ProcessPublishOps();
}

void ConferenceClientImpl2::OnDownlinkPccReady() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "OnDownlinkPccReady";
  // Set before the subscribe pass, which runs within this same call.
  downlink_pcc_ready_ = true;
  downlink_pcc_reinit_ = false;
  ProcessSubscribeOps();
}

// Releases the channel, so operations in flight on it fail together with the queued ones.
void ConferenceClientImpl2::OnUplinkPccFailure(ExceptionPtr exception) {
  FailDirection(true, true, std::move(exception), "OnUplinkPccFailure exception: ");
}

// Keeps the channel and sets its reinit flag. Queued operations fail, while those in flight stay
// pending, as their channel can still answer.
void ConferenceClientImpl2::OnUplinkPccIceRestartFailure(ExceptionPtr exception) {
  FailDirection(true, false, std::move(exception), "OnUplinkPccIceRestartFailure exception: ");
}

void ConferenceClientImpl2::OnDownlinkPccFailure(ExceptionPtr exception) {
  FailDirection(false, true, std::move(exception), "OnDownlinkPccFailure exception: ");
}

void ConferenceClientImpl2::OnDownlinkPccIceRestartFailure(ExceptionPtr exception) {
  FailDirection(false, false, std::move(exception), "OnDownlinkPccIceRestartFailure exception: ");
}

// Common end of every failure of one direction. State is updated and the operations are taken out
// of the members first, and only then do callbacks run, so a callback that calls back into the
// client meets the new state and not a half-emptied queue. Example: an uplink failure with
// release, two queued publishes and one in flight, calls three failure callbacks, the queued ones
// first.
void ConferenceClientImpl2::FailDirection(bool uplink,
                                          bool release_channel,
                                          ExceptionPtr exception,
                                          const char* warning) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(WARNING) << warning << (exception ? exception->Message() : std::string());
  // A null exception still yields a full error: the channel-failed type and a message naming the
  // direction.
  const int32_t type = exception ? static_cast<int32_t>(exception->Type()) : kErrorChannelFailed;
  const std::string message =
      exception ? exception->Message() : std::string(uplink ? "publish failed" : "subscribe failed");
  // Keeps the released channel alive until the callbacks below have run; it is let go at the end
  // of the method.
  ConferencePcChannel2Ptr released;
  ConferencePcChannel2Ptr& channel = uplink ? uplink_pcc_ : downlink_pcc_;
  (uplink ? uplink_pcc_ready_ : downlink_pcc_ready_) = false;
  // A channel that could not be made is neither released nor re-initialised.
  if (channel) {
    if (release_channel) {
      released = std::move(channel);
      channel.reset();
      (uplink ? uplink_pcc_reinit_ : downlink_pcc_reinit_) = false;
    } else {
      (uplink ? uplink_pcc_reinit_ : downlink_pcc_reinit_) = true;
    }
  }
  auto fail = [&](FailureCallback& on_failure) {
    // The callback is emptied before it is called, so it cannot run twice, even if it leads back
    // here. Each call gets a newly made exception because the callback takes ownership of it.
    if (on_failure) std::exchange(on_failure, nullptr)(MakeException(type, message));
  };
  auto report = [&](const std::shared_ptr<zuv::base::Stream>& stream) {
    OnStreamError(stream, std::shared_ptr<Exception>(MakeException(type, message)));
  };
  if (uplink) {
    // When ResetTrackQueue() is false, the track queue is left as it is and its operations keep
    // waiting.
    std::vector<PublishOp> ops = TakePublishOps(ResetTrackQueue());
    // The released channel's answers would come from a replaced channel:
    // its in-flight operations fail here.
    if (released) {
      for (const std::shared_ptr<PublishOp>& op : std::exchange(in_flight_publish_, {})) ops.push_back(std::move(*op));
    }
    for (PublishOp& op : ops) {
      // Every operation gets its failure callback, but only publishes also raise a stream error.
      // The kind is read before the callback runs.
      const bool is_pub = op.is_pub();
      fail(op.on_failure);
      if (is_pub) report(op.stream);
    }
  } else {
    // Mirrors the uplink branch: queued subscriptions first, then those in flight if the channel
    // was released, with stream errors for subscribes alone.
    std::vector<SubscribeOp> ops = TakeSubscribeOps();
    if (released) {
      for (const std::shared_ptr<SubscribeOp>& op : std::exchange(in_flight_subscribe_, {})) {
        ops.push_back(std::move(*op));
      }
    }
    for (SubscribeOp& op : ops) {
      const bool is_sub = op.is_sub();
      fail(op.on_failure);
      if (is_sub) report(op.stream);
    }
  }
  released.reset();
}

// Empties the queues under the lock and returns the operations by value, so callers run the
// callbacks after the lock is released. Stream-queue operations come before track-queue ones, and
// those of one key keep their order.
std::vector<PublishOp> ConferenceClientImpl2::TakePublishOps(bool with_track_queue) {
  std::vector<PublishOp> taken;
  std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
  for (PublishQueue* queue : {&publish_ops_, &track_publish_ops_}) {
    if (queue == &track_publish_ops_ && !with_track_queue) continue;
    for (auto& [key, list] : *queue) {
      // A key may hold a null list; it contributes nothing and goes with the clear below.
      if (!list) continue;
      for (PublishOp& op : list->ops) taken.push_back(std::move(op));
    }
    queue->clear();
  }
  return taken;
}

// Like TakePublishOps, it holds the lock only while moving the operations out, never during a
// callback.
std::vector<SubscribeOp> ConferenceClientImpl2::TakeSubscribeOps() {
  std::vector<SubscribeOp> taken;
  std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
  for (auto& [key, list] : subscribe_ops_) {
    if (!list) continue;
    for (SubscribeOp& op : list->ops) taken.push_back(std::move(op));
  }
  subscribe_ops_.clear();
  return taken;
}

// ---- ICE restarts --------------------------------------------------------------------------

void ConferenceClientImpl2::TriggerOnFailoverReoffer(const std::string& connection_id) {
  // Outside one-connection mode the base class handles the failover. Otherwise the id selects the
  // channel to restart, and an id matching neither channel has no effect.
  if (!IsOnePc()) {
    ConferenceClientImpl::TriggerOnFailoverReoffer(connection_id);
    return;
  }
  VELA_LOG(INFO) << "ConferenceClientImpl2::TriggerOnFailoverReoffer connection_id=" << connection_id;
  if (Config()->Snapshot(&vela::media::MvxConfig::kSdkTrialConfig).enable_force_stats && conference_statistics_) {
    conference_statistics_->MarkFailover("");
  }
  if (uplink_pcc_ && uplink_pcc_->GetConnectionId() == connection_id) {
    // A local reference keeps the channel alive through the call, whatever happens to the member
    // meanwhile.
    ConferencePcChannel2Ptr channel = uplink_pcc_;
    if (channel->IceRestart(false, ReadyTask("operator()", true, channel),
                            FailureTask("operator()", true, true, channel))) {
      // Cleared only when IceRestart returned true. The ready report of the restart sets the flag
      // again and processes the queue; after a false return the previous state stands.
      uplink_pcc_ready_ = false;
      uplink_pcc_reinit_ = false;
    }
    return;
  }
  if (downlink_pcc_ && downlink_pcc_->GetConnectionId() == connection_id) {
    ConferencePcChannel2Ptr channel = downlink_pcc_;
    FailureCallback failed = FailureTask("operator()", false, true, channel);
    if (Config()->GetSimultaneousInterpretationConfig().fix61363094) {
      // The original failure task is called first, so its post precedes the one for the audio
      // settings. The second task checks the client alone, so it runs even when the failure report
      // is ignored as that of a replaced channel.
      failed = [failed = std::move(failed), weak = WeakSelf()](ExceptionPtr exception) {
        failed(std::move(exception));
        // After the failure task: the remembered audio settings again.
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [weak]() {
          if (std::shared_ptr<ConferenceClientImpl2> self = Alive(weak)) self->RecoverCurrentAudioStreamSetting();
        });
      };
    }
    if (channel->IceRestart(false, ReadyTask("operator()", false, channel), std::move(failed))) {
      downlink_pcc_ready_ = false;
      downlink_pcc_reinit_ = false;
    }
  }
}

// Revives an uplink whose ICE failed while it carried no media, and only if a publish is waiting
// in the track queue. In every other case it returns without touching the channel.
void ConferenceClientImpl2::RestartIceFailedUplinkPcc() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!uplink_pcc_ || !TrackPublishApi()) return;
  bool publish_queued = false;
  {
    // The lock covers only the scan and is released before the channel is called.
    std::lock_guard<std::recursive_mutex> lock(ops_mutex_);
    for (const auto& [key, list] : track_publish_ops_) {
      // A null list is read as an empty one. Operations other than publishes do not count, so a
      // queue holding only those triggers no restart.
      for (const PublishOp& op : list ? list->ops : std::list<PublishOp>()) publish_queued |= op.is_pub();
      if (publish_queued) break;
    }
  }
  if (!publish_queued) return;
  // Both conditions must hold: no media streams on the channel, and the ICE state exactly
  // "failed". A merely disconnected uplink is not restarted here.
  if (uplink_pcc_->HasMediaStreams() || uplink_pcc_->IceConnectionState() != kIceConnectionFailed) return;
  VELA_LOG(INFO) << "Restart the ice failed uplink pcc.";
  ConferencePcChannel2Ptr channel = uplink_pcc_;
  if (channel->IceRestart(true, ReadyTask("operator()", true, channel),
                          FailureTask("operator()", true, true, channel))) {
    uplink_pcc_ready_ = false;
    uplink_pcc_reinit_ = false;
  }
}

// ---- Resets -----------------------------------------------------------------------------------

void ConferenceClientImpl2::CancelAll(bool uplink, bool downlink) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Unlike FailDirection, a cancel only calls the failure callback and raises no stream error.
  auto cancel = [](FailureCallback& on_failure, int32_t type) {
    if (on_failure) std::exchange(on_failure, nullptr)(MakeException(type, kOperationCancelled));
  };
  if (uplink) {
    // Both publish queues: nothing queued outlives a reset unanswered.
    std::vector<PublishOp> ops = TakePublishOps(true);
    // In-flight operations are cancelled along with the queued ones, since a reset also drops the
    // channel that would have answered them.
    for (const std::shared_ptr<PublishOp>& op : std::exchange(in_flight_publish_, {})) ops.push_back(std::move(*op));
    for (PublishOp& op : ops) cancel(op.on_failure, kErrorPublishCancelled);
  }
  if (downlink) {
    std::vector<SubscribeOp> ops = TakeSubscribeOps();
    for (const std::shared_ptr<SubscribeOp>& op : std::exchange(in_flight_subscribe_, {})) {
      ops.push_back(std::move(*op));
    }
    for (SubscribeOp& op : ops) cancel(op.on_failure, kErrorSubscribeCancelled);
  }
}

void ConferenceClientImpl2::ResetPCChannels() {
  ResetPCChannel(true);
  ResetPCChannel(false);
}

// Resets one direction and leaves the other untouched: for the uplink, CancelAll receives (true,
// false). The operations are answered before the channel is dropped, and a later report of the old
// channel is ignored because the member is then empty or holds another channel.
void ConferenceClientImpl2::ResetPCChannel(bool is_uplink) {
  RTC_CHECK(sdk_thread::IsCurrent());
  CancelAll(is_uplink, !is_uplink);
  ConferencePcChannel2Ptr released;
  if (is_uplink) {
    uplink_pcc_ready_ = false;
    uplink_pcc_reinit_ = false;
    released = std::move(uplink_pcc_);
    uplink_pcc_.reset();
  } else {
    // The SSRC groups are cleared with the downlink only; an uplink reset keeps them.
    ssrc_groups_.clear();
    downlink_pcc_ready_ = false;
    downlink_pcc_reinit_ = false;
    released = std::move(downlink_pcc_);
    downlink_pcc_.reset();
  }
  // The channel may go here, after the member is empty.
  released.reset();
}

}  // namespace zuv::conference
