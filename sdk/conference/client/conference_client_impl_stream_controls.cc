// ConferenceClientImpl: controls of published and subscribed streams: mute
// and unmute, audio role, runtime bitrate, degradation preference, volume
// gain and voice-activity notification (on the media worker thread), video
// super-resolution, network switches, encoded frames and key frames, the
// stream observers and the lookups over the channel lists.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/signal/signal_types.h"

namespace zuv::conference {

using zuv::base::SdkThread;

// ---- Mute and unmute --------------------------------------------------------------------

void ConferenceClientImpl::Mute(const std::string& session_id,
                                TrackKind track_kind,
                                SuccessCallback on_success,
                                FailureCallback on_failure,
                                const SignalingRequestOptions& options) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::Mute, session id:" + session_id, this);
  // Both callbacks are wrapped before the first check, so an early refusal in MuteOrUnmute takes
  // the same way back to the caller as a late answer from the server.
  MuteOrUnmute(true, session_id, track_kind,
               WrapSdkThreadCallback(rtc::Location("ConferenceClient::Mute->OnSuccess", "Wrapped"),
                                     std::move(on_success)),
               WrapSdkThreadCallback(rtc::Location("ConferenceClient::Mute->OnFailure", "Wrapped"),
                                     std::move(on_failure)),
               options);
}

// Takes the same path as Mute with the flag reversed, so the checks, the timer and the rule of a
// single completion are shared.
void ConferenceClientImpl::Unmute(const std::string& session_id,
                                  TrackKind track_kind,
                                  SuccessCallback on_success,
                                  FailureCallback on_failure,
                                  const SignalingRequestOptions& options) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::Unmute, session id:" + session_id, this);
  MuteOrUnmute(false, session_id, track_kind,
               WrapSdkThreadCallback(rtc::Location("ConferenceClientImpl::Unmute->OnSuccess", "Wrapped"),
                                     std::move(on_success)),
               WrapSdkThreadCallback(rtc::Location("ConferenceClientImpl::Unmute->OnFailure", "Wrapped"),
                                     std::move(on_failure)),
               options);
}

// Shared body of Mute and Unmute. The order is fixed: refuse what cannot work, tell the
// statistics, start the timer, then send the request. Both callbacks must be callable, as they are
// invoked without a test.
void ConferenceClientImpl::MuteOrUnmute(bool mute,
                                        const std::string& session_id,
                                        TrackKind track_kind,
                                        SuccessCallback on_success,
                                        FailureCallback on_failure,
                                        const SignalingRequestOptions& options) {
  if (!CheckSignalingChannelOnline(on_failure)) return;
  const int32_t kind = static_cast<int32_t>(track_kind);
  ConferencePcChannelPtr channel = FindChannel(session_id);
  // The switch below maps 1 to audio, 2 to video and 3 to both. Refusing 0 or 4 here lets its
  // default branch stand for 3 alone.
  if (!channel || kind < 1 || kind > 3) {
    on_failure(MakeException(kErrorRequest, "Invalid session id or track kind."));
    return;
  }
  // Told when the request is made, not when the answer arrives.
  if (conference_statistics_) conference_statistics_->OnStreamActiveChange(channel->GetStreamId(), kind, mute);
  const std::string name = mute ? "mute" : "unmute";
  // Started before the request goes out, so that an answer arriving at once finds a timer to stop.
  // An id of 0 means that there is none, and the callbacks then skip the timer check.
  const int32_t timer = StartOperationTimer(name, on_failure);
  // The operation completes once: an answer after the time-out is dropped.
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // The closure holds the client weakly, so a pending request does not keep it alive. Once the
  // client is gone or released, the answer is dropped without calling back.
  SuccessCallback done = [weak, name, timer, on_success]() {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // Stopping the timer doubles as the claim on the result. If the time-out came first,
    // StopOperationTimer returns false here and the late success is not reported after the
    // failure.
    if (timer != 0 && !self->StopOperationTimer(name, timer)) return;
    on_success();
  };
  // Passes the same gate as the success path, so a success, a failure and a time-out compete for
  // one completion.
  FailureCallback failed = [weak, name, timer, on_failure](ExceptionPtr exception) {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    if (timer != 0 && !self->StopOperationTimer(name, timer)) return;
    on_failure(std::move(exception));
  };
  // The request's retransmission plan as the signalling layer reads it
  // (intervals, lifetime; a lifetime of 0 selects the configured plan). The
  // channel hands its address to the signalling channel's stream-control
  // request, which copies the plan before it returns
  // (SignalClientAdapter::SendStreamControlMessage; the socket.io channel
  // does not read it), so a local that outlives the call is enough.
  zuv::signal::ClientTransactionOptions plan;
  // The option fields have general names: values holds the retransmission intervals and count the
  // lifetime.
  plan.intervals = options.values;
  plan.life_time = options.count;
  // The type is lost at this point. Whoever reads the context must treat it as
  // ClientTransactionOptions, so a change of the plan's type has to be made on both sides.
  const void* context = &plan;
  // In each branch mute selects the pause call and unmute the play call, with the same callbacks
  // and plan.
  switch (kind) {
    case 1:
      mute ? channel->PauseAudio(done, failed, context) : channel->PlayAudio(done, failed, context);
      break;
    case 2:
      mute ? channel->PauseVideo(done, failed, context) : channel->PlayVideo(done, failed, context);
      break;
    default:
      mute ? channel->PauseAudioVideo(done, failed, context) : channel->PlayAudioVideo(done, failed, context);
      break;
  }
}

// ---- Audio role, bitrate, degradation ---------------------------------------------------

void ConferenceClientImpl::SetAudioStreamRole(const std::string& session_id,
                                              int32_t role,
                                              SuccessCallback on_success,
                                              FailureCallback on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::SetAudioStreamRole, session id:" + session_id, this);
  // Wrapped before the online check, so every refusal below uses the wrapped callback. Unlike
  // MuteOrUnmute, this method starts no operation timer and hands the callbacks straight to the
  // channel.
  SuccessCallback success = WrapSdkThreadCallback(
      rtc::Location("ConferenceClientImpl::SetAudioStreamRole->OnSuccess", "Wrapped"), std::move(on_success));
  FailureCallback failure = WrapSdkThreadCallback(
      rtc::Location("ConferenceClientImpl::SetAudioStreamRole->OnFailure", "Wrapped"), std::move(on_failure));
  if (!CheckSignalingChannelOnline(failure)) return;
  ConferencePcChannelPtr channel = FindChannel(session_id);
  // Roles other than 0 and 1 are refused together with an unknown session, under one message, and
  // nothing is sent.
  if ((role == 0 || role == 1) && channel) {
    channel->SetAudioStreamRole(role, success, failure);
    return;
  }
  failure(MakeException(kErrorRequest, "Invalid session id or audio stream role."));
}

// Passes the array on as it is, so bitrates must point to count readable values for the duration
// of the call. There is no callback, and an unknown session shows up in the log alone.
void ConferenceClientImpl::SetVideoRuntimeMaxBitrate(const std::string& session_id,
                                                     const int32_t* bitrates,
                                                     int32_t count) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::SetVideoRuntimeMaxBitrate, session id:" + session_id, this);
  ConferencePcChannelPtr channel = FindChannel(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "ConferenceClientImpl::SetVideoRuntimeMaxBitrate, ConferencePeerConnection not found";
    return;
  }
  channel->SetVideoRuntimeMaxBitrate(bitrates, count);
}

// Does not require the SDK thread: the work is posted and the call returns before the preference
// is applied. The null check comes first because the log line already reads the stream's id.
void ConferenceClientImpl::SetVideoDegradationPreference(std::shared_ptr<zuv::base::LocalStream> stream,
                                                         int32_t preference) {
  if (!stream) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  VELA_LOG(INFO) << "ConferenceClientImpl::SetVideoDegradationPreference: " << preference << ", id: " << stream->Id();
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // The task owns a reference to the stream, which therefore outlives the caller's, but holds the
  // client weakly and does nothing after its release.
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("SetVideoDegradationPreference"), [weak, stream, preference]() {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // An unchanged preference ends here, so the channel is not asked to apply the same value
    // again.
    if (stream->DegradationPreference() == preference) return;
    // Stored in the stream before the channel is looked up, so a stream that is not published yet
    // still keeps the preference.
    stream->SetDegradationPreference(preference);
    if (ConferencePcChannelPtr channel = self->FindPublishChannel(stream->Id())) {
      channel->SetDegradationPreference(preference, stream->Id(), false);
    }
  });
}

// ---- Volume gain and voice activity -----------------------------------------------------

int32_t ConferenceClientImpl::SetStreamVolumeGain(const std::string& session_id, float gain) {
  VELA_LOG(INFO) << "SetStreamVolumeGain, session_id: " << session_id << ", gain: " << gain;
  // Stands as the result if the client has been released and the task returns early. Capturing by
  // reference works because Invoke waits for the task to finish.
  int32_t result = -1;
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("SetStreamVolumeGain"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    result = self->ApplyStreamVolumeGain(session_id, gain);
  });
  return result;
}

// Does the work of SetStreamVolumeGain on the SDK thread; ApplyUserVolumeGain uses it too. There
// are two routes to the audio: the channel's selective output where that is supported, otherwise
// the stream found by its SSRC. Both run on the media worker.
int32_t ConferenceClientImpl::ApplyStreamVolumeGain(const std::string& session_id, float gain) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A negative gain is refused like any other gain outside 0..1 (and NaN).
  if (!(gain >= 0.0f && gain <= 1.0f)) {
    VELA_LOG(WARNING) << "SetStreamVolumeGain: gain out of range";
    return -1;
  }
  ConferencePcChannelPtr channel = FindChannel(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "SetStreamVolumeGain: ConferencePeerConnection not found";
    return -1;
  }
  // Remembered before anything is applied. Even if a later step returns -1,
  // RecoverCurrentAudioStreamSetting has the gain to try again after a failover. A gain out of
  // range or for an unknown session does not get this far.
  stream_volume_gains_[session_id] = gain;
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  // The lookup may be missing at each level: no services, no function or no transport. All of
  // these end as a null worker, which the two routes check before use.
  std::shared_ptr<AudioTransportLookup> transport =
      streams && streams->audio_transport ? streams->audio_transport(zuv_context_) : nullptr;
  rtc::Thread* worker = transport ? transport->WorkerThread() : nullptr;
  // All three must hold: the configuration allows it, the client has the audio SFU enabled, and
  // this channel supports selection. Otherwise the SSRC route is used.
  if (Config()->GetAudioSfuConfig().support_simultaneous_interpretation && audio_sfu_enabled_ &&
      channel->IsSupportAudioSelective()) {
    if (!worker) {
      VELA_LOG(WARNING) << "SetStreamVolumeGain: media worker not available";
      return -1;
    }
    // Blocks until the worker has run the task, so the references to the channel and the gain stay
    // valid. This route reports success without a result from the channel.
    worker->BlockingCall([&] { channel->SetSelectiveOutputVolume(0, gain); });
    return 0;
  }
  const uint32_t ssrc = channel->GetAudioSsrc();
  // An SSRC of 0 is taken as no audio stream, so the worker is not bothered with a search that has
  // no key.
  if (ssrc == 0) {
    VELA_LOG(WARNING) << "SetStreamVolumeGain: Audioreceive stream not found";
    return -1;
  }
  int32_t result = -1;
  if (worker) {
    worker->BlockingCall([&] {
      // Both the search and the use of the found pointer take place in one worker task, so the
      // pointer is not carried to another thread or kept for later.
      if (AudioStreamControl* stream = transport->FindSendingStream(ssrc)) {
        stream->SetVolumeGain(ssrc, gain);
        result = 0;
      }
    });
  }
  if (result != 0) VELA_LOG(WARNING) << "SetStreamVolumeGain: stream not found";
  return result;
}

// Each subscription is a connection of its own here, so a user's playout
// gain is the gain of every subscription of that user's audio. The gain is
// kept and given to the user's audio subscriptions made later as well.
int32_t ConferenceClientImpl::SetRemoteAudioSourceVolumeGainByUid(const std::string& user_id, float gain) {
  VELA_LOG(INFO) << "SetRemoteAudioSourceVolumeGain, userId: " << user_id << ", volume gain: " << gain;
  int32_t result = -1;
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("SetRemoteAudioSourceVolumeGainByUid"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    // The subscriptions' gains are within 0..1.
    if (!(gain >= 0.0f && gain <= 1.0f)) {
      VELA_LOG(WARNING) << "SetRemoteAudioSourceVolumeGain: volume gain out of range, userId: " << user_id;
      return;
    }
    // Stored before it is applied and whatever the outcome. A return of -1 can thus mean that the
    // gain was refused, or that it was kept with no subscription to take it yet; the log tells the
    // two apart.
    self->user_volume_gains_[user_id] = gain;
    result = self->ApplyUserVolumeGain(user_id, gain);
  });
  return result;
}

// Succeeds if at least one subscription takes the gain: with three audio subscriptions of the user
// and two failures, the result is still 0. Having no matching subscription gives -1.
int32_t ConferenceClientImpl::ApplyUserVolumeGain(const std::string& user_id, float gain) {
  RTC_CHECK(sdk_thread::IsCurrent());
  int32_t result = -1;
  // A copy: the volume step does not change the list, but the media worker's
  // calls run while it is walked.
  const std::vector<ChannelPtr> channels = subscribe_pcs_;
  for (const ChannelPtr& channel : channels) {
    std::shared_ptr<RemoteStream> stream = channel ? channel->GetRemoteStream() : nullptr;
    // Subscriptions without audio or of another user are passed over before the gain is touched,
    // so they do not affect the result.
    if (!stream || !stream->HasAudio() || stream->UserId() != user_id) continue;
    const std::string session_id = channel->GetSessionId();
    // Gains are remembered under the session id, so a subscription that has none yet is left out.
    if (session_id.empty()) continue;
    VELA_LOG(INFO) << "SetRemoteAudioSourceVolumeGain, volume gain: " << gain << ", userId: " << user_id
                   << ", streamId: " << stream->Id() << ", session_id: " << session_id;
    // This also overwrites the gain remembered for the session, so a value set earlier through
    // SetStreamVolumeGain gives way to the user's gain, after a failover as well.
    if (ApplyStreamVolumeGain(session_id, gain) == 0) result = 0;
  }
  if (result != 0) {
    VELA_LOG(INFO) << "SetRemoteAudioSourceVolumeGain: no audio subscription took it, userId: " << user_id
                   << " (kept for the next)";
  }
  return result;
}

// Like the volume setter, runs its work on the SDK thread and waits for it. The result is 0 once
// the stream has been switched, and -1 otherwise, including after the client's release.
int32_t ConferenceClientImpl::EnableStreamVadChangedNotifier(const std::string& session_id, bool enable) {
  int32_t result = -1;
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("EnableStreamVadChangedNotifier"), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    result = self->ApplyStreamVadChangedNotifier(session_id, enable);
  });
  return result;
}

int32_t ConferenceClientImpl::ApplyStreamVadChangedNotifier(const std::string& session_id, bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "EnableStreamVadChangedNotifier, session id: " << session_id << " enable: " << (enable ? 1 : 0);
  ConferencePcChannelPtr channel = FindChannel(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "EnableStreamVadChangedNotifier: ConferencePeerConnection not found";
    return -1;
  }
  const uint32_t ssrc = channel->GetAudioSsrc();
  if (ssrc == 0) {
    VELA_LOG(WARNING) << "EnableStreamVadChangedNotifier: Audioreceive stream not found";
    return -1;
  }
  // Remembered after the SSRC check, so a session without an audio stream leaves no entry, unlike
  // a gain. From here on the switch is kept even if the worker finds no stream, and is reapplied
  // after a failover.
  vad_notifier_enabled_[session_id] = enable;
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  std::shared_ptr<AudioTransportLookup> transport =
      streams && streams->audio_transport ? streams->audio_transport(zuv_context_) : nullptr;
  rtc::Thread* worker = transport ? transport->WorkerThread() : nullptr;
  int32_t result = -1;
  if (worker) {
    // The stream is searched for and switched within one blocking worker task. result changes to 0
    // when the stream is found, so a missing worker and a missing stream both end as -1.
    worker->BlockingCall([&] {
      if (AudioStreamControl* stream = transport->FindSendingStream(ssrc)) {
        stream->EnableVadChangedNotifier(session_id, enable);
        result = 0;
      }
    });
  }
  if (result != 0) VELA_LOG(WARNING) << "EnableStreamVadChangedNotifier: stream not found";
  return result;
}

// ---- Super-resolution -------------------------------------------------------------------

void ConferenceClientImpl::SetVideoSuperResolutionConfig(const std::string& session_id,
                                                         const VideoSuperResolutionConfig& config) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::SetVideoSuperResolutionConfig, session id:" + session_id, this);
  ConferencePcChannelPtr channel = FindChannel(session_id);
  if (!channel) return;
  const bool enable = config.enable_video_super_resolution_;
  // Narrowed to a signed byte first, so 255 is read as -1 and lands in the last branch below,
  // which switches the feature off.
  const int32_t degrade = static_cast<int8_t>(config.isdegrade_);
  VELA_LOG(INFO) << "conference_subscription_impl::enable_video_super_resolution_: " << (enable ? 1 : 0)
                 << ", isdegrade_: " << degrade << ", session id: " << session_id;
  // The stream type selects the part to change: 1 is the camera and 2 the screen. For an unknown
  // or different type the settings stay as they were, yet they are still sent to the channel.
  auto type = remote_stream_types_.find(channel->GetSubStreamId());
  if (type != remote_stream_types_.end() && (type->second == 1 || type->second == 2)) {
    const bool screen = type->second == 2;
    VELA_LOG(INFO) << (screen ? "conference_subscription_impl::enable_video_super_resolution_: kStreamTypeScreen enable:"
                              : "conference_subscription_impl::enable_video_super_resolution_: kStreamTypeCamera enable:")
                   << (enable ? 1 : 0);
    // A reference into settings shared by the whole client. Changing the camera part keeps the
    // earlier screen part, and the other way round.
    SuperResolutionSettings::Part& part = screen ? super_resolution_settings_.screen : super_resolution_settings_.camera;
    super_resolution_settings_.is_screen = screen;
    part.enable = enable;
    part.model = config.config_text_;
    // 0 and 1 set the flag with the opposite sense, since the field says "not degraded". Any other
    // value overrides the requested enable with false and leaves the flag alone.
    if (degrade == 0) {
      part.not_degraded = true;
    } else if (degrade == 1) {
      part.not_degraded = false;
    } else {
      part.enable = false;
    }
    // Comes last so that it wins over the branches above: enable true with degrade 1 but an empty
    // model text still ends as disabled.
    if (part.model.empty()) part.enable = false;
  }
  channel->SetVideoSuperResolutionConfig(super_resolution_settings_);
}

// ---- Network switches, encoded frames, key frames -------------------------------------------

void ConferenceClientImpl::SetSwitchNetworkSmartlyEnable(const std::string& session_id, bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "SetSwitchNetworkSmartlyEnable, sessionId:" << session_id << ", enable:" << (enable ? 1 : 0);
  ConferencePcChannelPtr channel = FindChannel(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "Peer connection channel not existant";
    return;
  }
  // The switch is addressed by key: "performance" here and "audio" in the dual-channel method
  // below. Swapping the two would change the other setting without any error.
  channel->SetConfig("performance", enable);
}

void ConferenceClientImpl::SetNetowrkDualChannelEnable(const std::string& session_id, bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "SetNetowrkDualChannelEnable, sessionId:" << session_id << ", enable:" << (enable ? 1 : 0);
  ConferencePcChannelPtr channel = FindChannel(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "Peer connection channel not existant";
    return;
  }
  channel->SetConfig("audio", enable);
}

// Common frame for calls that need a published stream. The action runs on the SDK thread with a
// channel and a media stream that are both present. It is not run if a check fails, and the caller
// learns of that from the log alone.
void ConferenceClientImpl::RunOnPublishChannel(
    const char* name,
    const std::shared_ptr<zuv::base::Stream>& stream,
    const std::function<void(ConferencePeerConnectionChannelInterface&,
                             rtc::scoped_refptr<webrtc::MediaStreamInterface>)>& action) {
  if (!stream) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  VELA_LOG(INFO) << "ConferenceClientImpl::" << name << " stream id: " << stream->Id();
  std::weak_ptr<ConferenceClientImpl> weak = weak_this();
  // Invoke waits for the task, which is why the stream, the name and the action can be captured by
  // reference.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION(name), [&] {
    std::shared_ptr<ConferenceClientImpl> self = weak.lock();
    if (!self || self->Released()) return;
    rtc::scoped_refptr<webrtc::MediaStreamInterface> media = stream->MediaStream();
    if (!media) {
      VELA_LOG(ERROR) << "media stream cannot be nullptr";
      return;
    }
    ConferencePcChannelPtr channel = self->FindPublishChannel(stream->Id());
    if (!channel) {
      VELA_LOG(ERROR) << "Cannot find pc channel by stream id, id=" << stream->Id();
      return;
    }
    action(*channel, std::move(media));
  });
}

void ConferenceClientImpl::SetEncodedFrameObserver(std::shared_ptr<zuv::base::Stream> stream,
                                                   zuv::base::EncodedFrameObserver* observer) {
  // The observer is a plain pointer and no ownership is taken here, so its lifetime remains the
  // caller's concern. The pointer is passed on as given, null included.
  RunOnPublishChannel("SetEncodedFrameObserver", stream, [observer](auto& channel, auto media) {
    channel.SetEncodedFrameObserver(media, observer);
  });
}

void ConferenceClientImpl::RequestKeyFrame(std::shared_ptr<zuv::base::Stream> stream) {
  RunOnPublishChannel("RequestKeyFrame", stream, [](auto& channel, auto media) { channel.RequestKeyFrame(media); });
}

// Leaves a trace and changes nothing. Errors reported by the server arrive at the overload that
// takes a message, and that one informs the channel.
void ConferenceClientImpl::OnStreamError(std::shared_ptr<zuv::base::Stream>, std::shared_ptr<zuv::base::Exception>) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl::OnStreamError", this);
}

// ---- Stream observers -------------------------------------------------------------------

void ConferenceClientImpl::AddStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Adding an observer that is already listed has no effect, so it is not entered twice and one
  // removal is enough.
  for (const std::weak_ptr<ConferenceStreamObserver>& entry : stream_observers_) {
    if (SameLiveObject(entry, observer)) return;
  }
  stream_observers_.push_back(std::move(observer));
}

void ConferenceClientImpl::RemoveStreamObserver(std::weak_ptr<ConferenceStreamObserver> observer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // Entries whose observer has been destroyed are swept out in the same pass. Adding does not do
  // this, so they stay in the list until some observer is removed.
  std::erase_if(stream_observers_, [&](const std::weak_ptr<ConferenceStreamObserver>& entry) {
    return entry.expired() || SameLiveObject(entry, observer);
  });
}

// ---- Lookups ----------------------------------------------------------------------------

bool ConferenceClientImpl::HasConnectedChannel() {
  // One connected channel in either direction is enough. Null entries are skipped but still make a
  // list non-empty, so a list holding nothing else gives false.
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const auto* list : {&subscribe_pcs_, &publish_pcs_}) {
    for (const ChannelPtr& channel : *list) {
      if (channel && channel->IsConnected()) return true;
    }
  }
  // Having no channels at all counts as connected, so a client that has not published or
  // subscribed yet does not look like one that lost its media. A caller that needs a real
  // connection must check the lists as well.
  return subscribe_pcs_.empty() && publish_pcs_.empty();
}

// Returns the first match in list order, or null when no published stream has the screen-cast
// source kind. The channel and its stream are both checked, since either may be absent.
std::shared_ptr<zuv::base::LocalStream> ConferenceClientImpl::GetPublishedScreenStream() {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const ChannelPtr& channel : publish_pcs_) {
    std::shared_ptr<zuv::base::LocalStream> stream = channel ? channel->GetLocalStream() : nullptr;
    if (stream && stream->Source().second == kSourceKindScreenCast) return stream;
  }
  return nullptr;
}

std::shared_ptr<RemoteStream> ConferenceClientImpl::GetSubscribedScreenStream(const std::string& user_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const ChannelPtr& channel : subscribe_pcs_) {
    std::shared_ptr<RemoteStream> stream = channel ? channel->GetRemoteStream() : nullptr;
    // Compares OwnerId, whereas the volume gain by user compares UserId; the two lookups are not
    // interchangeable. The first matching subscription is returned.
    if (stream && stream->Source().second == kSourceKindScreenCast && stream->OwnerId() == user_id) return stream;
  }
  return nullptr;
}

}  // namespace zuv::conference
