// ConferenceClientImpl2: the settings of one carried stream. Mute and unmute
// go to the server through the channel that carries the session; stream
// gains and VAD notifiers act on the received audio stream of the session's
// SSRC on the media worker thread and are remembered for
// RecoverCurrentAudioStreamSetting; the by-user records reach every audio
// SSRC of the user's streams, now and when a stream arrives; the video and
// connection settings are handed to the carrying channel.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_impl2.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/client/invoke_timer_manager.h"

namespace zuv::conference {

using zuv::base::RemoteAudioSourceConfig;
using zuv::base::SdkThread;

// ---- Mute and unmute ------------------------------------------------------------------------

void ConferenceClientImpl2::Mute(const std::string& session_id,
                                 TrackKind track_kind,
                                 SuccessCallback on_success,
                                 FailureCallback on_failure,
                                 const SignalingRequestOptions& options) {
  // When IsOnePc() is false the base class serves the whole call. The callbacks are moved into it,
  // so the return must follow: going on would hand empty callbacks to ControlStream.
  if (!IsOnePc()) {
    ConferenceClientImpl::Mute(session_id, track_kind, std::move(on_success), std::move(on_failure), options);
    return;
  }
  // Mute and Unmute share one path that differs only in this flag, so checks, timer and answer
  // handling stay the same for both directions.
  ControlStream(true, session_id, track_kind, std::move(on_success), std::move(on_failure), options);
}

void ConferenceClientImpl2::Unmute(const std::string& session_id,
                                   TrackKind track_kind,
                                   SuccessCallback on_success,
                                   FailureCallback on_failure,
                                   const SignalingRequestOptions& options) {
  if (!IsOnePc()) {
    ConferenceClientImpl::Unmute(session_id, track_kind, std::move(on_success), std::move(on_failure), options);
    return;
  }
  ControlStream(false, session_id, track_kind, std::move(on_success), std::move(on_failure), options);
}

// Must run on the SDK thread. The outcome is reported through the callbacks only: refusals come
// before the timer starts, and after that either the channel's answer or the time-out reports.
void ConferenceClientImpl2::ControlStream(bool mute,
                                          const std::string& session_id,
                                          TrackKind track_kind,
                                          SuccessCallback success,
                                          FailureCallback failure,
                                          const SignalingRequestOptions& options) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE(mute ? "ConferenceClientImpl2::Mute, session id:" + session_id
                       : "ConferenceClientImpl2::Unmute, stream id:" + session_id,
                  this);
  // Wrapped before the first check, so that refusals, the time-out and the channel's answers all
  // report through the same wrapped callbacks. The originals are moved from here on and must not
  // be used below.
  SuccessCallback on_success = WrapSdkThreadCallback(
      rtc::Location(mute ? "ConferenceClient2::Mute->OnSuccess" : "ConferenceClientImpl2::Unmute->OnSuccess", "Wrapped"),
      std::move(success));
  FailureCallback on_failure = WrapSdkThreadCallback(
      rtc::Location(mute ? "ConferenceClient2::Mute->OnFailure" : "ConferenceClientImpl2::Unmute->OnFailure", "Wrapped"),
      std::move(failure));
  // The check is given on_failure itself, so this return does not report a second time.
  if (!CheckSignalingChannelOnline(on_failure)) return;
  const int32_t kind = static_cast<int32_t>(track_kind);
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  // Only 1 (audio), 2 (video) and 3 (the stream as a whole) pass. The default branch of the switch
  // below relies on this: it can only mean 3.
  if (!channel || kind < 1 || kind > 3) {
    on_failure(MakeException(kErrorRequest, "Invalid session id or track kind."));
    return;
  }
  // Told before the request goes out, so the statistics follow what was asked for and not the
  // server's answer.
  if (conference_statistics_) conference_statistics_->OnStreamActiveChange(session_id, kind, mute);
  const std::string name = mute ? "mute" : "unmute";
  // The timer gets on_failure and not the guarded callback below, so a time-out does not set the
  // answered flag. A late answer is recognised by StopOperationTimer returning false instead.
  const int32_t timer = StartOperationTimer(name, on_failure);
  // One answer: the first of the channel's answers and the time-out. An
  // answer stops the timer; one that finds it fired, or comes second, does
  // nothing (SDK thread only, so the flag needs no lock).
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  // Shared on the heap because both callbacks hold their own copy of first_answer; a plain bool
  // captured by value would give each of them a separate flag.
  auto answered = std::make_shared<bool>(false);
  auto first_answer = [weak, name, timer, answered]() -> bool {
    RTC_CHECK(sdk_thread::IsCurrent());
    std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
    // Example with timer 7: a success finds the flag unset, stops the timer and reports; a failure
    // after it finds the flag set and is dropped. If timer 7 has already fired, stopping it fails
    // and the success is dropped. With timer 0 there is nothing to stop and the flag alone
    // decides. If the client is gone, neither callback runs.
    if (!self || *answered || (timer != 0 && !self->StopOperationTimer(name, timer))) return false;
    *answered = true;
    // Returned only after the flag is set, so a callback that leads to another answer for the same
    // request cannot report twice.
    return true;
  };
  SuccessCallback done = [first_answer, on_success]() {
    if (first_answer()) on_success();
  };
  FailureCallback failed = [first_answer, on_failure](ExceptionPtr exception) {
    if (first_answer()) on_failure(std::move(exception));
  };
  // Audio and video have separate pause and play calls, while the whole stream uses one call that
  // takes the direction as an argument. All get the guarded callbacks, never on_success or
  // on_failure directly.
  switch (kind) {
    case 1:
      mute ? channel->PauseAudio(session_id, done, failed, options) : channel->PlayAudio(session_id, done, failed, options);
      break;
    case 2:
      mute ? channel->PauseVideo(session_id, done, failed, options) : channel->PlayVideo(session_id, done, failed, options);
      break;
    default:
      channel->SetStreamPaused(mute, session_id, done, failed, options);
      break;
  }
}

// ---- Stream gains and VAD notifiers -------------------------------------------------------

int32_t ConferenceClientImpl2::SetStreamVolumeGain(const std::string& session_id, float gain) {
  if (!IsOnePc()) return ConferenceClientImpl::SetStreamVolumeGain(session_id, gain);
  // A negative gain asks for the default limit; an infinite one is no gain
  // and stays refused.
  if (std::isfinite(gain) && gain < 0) gain = Config()->GetSimultaneousInterpretationConfig().defaultLimitGain;
  // Starts as a failure, so the caller gets -1 unless the task runs and overwrites it.
  int32_t result = -1;
  // The caller waits: the task may use this client and the arguments.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("SetStreamVolumeGain"),
                    [&] { result = ApplyVolumeGain(session_id, gain); });
  return result;
}

// Returns 0 once the gain has been handed to the audio stream or to the selective output,
// otherwise -1. A -1 does not always mean that nothing changed: after the range and channel checks
// the gain stays stored even if no stream can take it yet.
int32_t ConferenceClientImpl2::ApplyVolumeGain(const std::string& session_id, float gain) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "SetStreamVolumeGain, stream_id: " << session_id << ", gain: " << gain;
  // NaN and infinities too: the engine's gain must be finite within 0..1.
  if (!zuv::base::IsValidStreamVolumeGain(gain)) {
    VELA_LOG(WARNING) << "SetStreamVolumeGain: gain out of range";
    return -1;
  }
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "SetStreamVolumeGain: ConferencePeerConnection not found";
    return -1;
  }
  // Remembered before the stream is found: the recovery applies it later.
  stream_volume_gains_[session_id] = gain;
  // With interpretation support and the audio SFU on, the first selectively subscribed audio
  // stream is not addressed by SSRC. Its gain is set as output volume 0 of the downlink channel,
  // and the SSRC lookup further down is skipped. All four conditions must hold; otherwise the gain
  // takes the ordinary path.
  if (Config()->GetAudioSfuConfig().support_simultaneous_interpretation && audio_sfu_enabled_ && downlink_pcc_ &&
      session_id == channel->GetFirstAudioSelectiveSubscribeStreamId()) {
    std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
    std::shared_ptr<AudioTransportLookup> transport =
        streams && streams->audio_transport ? streams->audio_transport(zuv_context_) : nullptr;
    // A missing service, lookup or transport all end up as a null worker, so one check covers the
    // three.
    rtc::Thread* worker = transport ? transport->WorkerThread() : nullptr;
    if (!worker) {
      VELA_LOG(WARNING) << "SetStreamVolumeGain: media worker not available";
      return -1;
    }
    // The local pointer holds the channel for the length of the blocking call, whatever happens to
    // the member. Capturing by reference works because this thread waits until the worker is done.
    ConferencePcChannel2Ptr downlink = downlink_pcc_;
    worker->BlockingCall([&] { downlink->SetSelectiveOutputVolume(0, gain); });
    return 0;
  }
  // 0 stands for "no audio SSRC known for this session". The gain is already stored by now, so the
  // caller sees -1 while the recovery can still use the value.
  const uint32_t ssrc = channel->GetAudioSsrc(session_id);
  if (ssrc == 0) {
    VELA_LOG(WARNING) << "SetStreamVolumeGain: Audioreceive stream not found";
    return -1;
  }
  if (!RunOnAudioStream(ssrc, [&](AudioStreamControl& stream) { stream.SetVolumeGain(ssrc, gain); })) {
    VELA_LOG(WARNING) << "SetStreamVolumeGain: stream not found";
    return -1;
  }
  return 0;
}

int32_t ConferenceClientImpl2::EnableStreamVadChangedNotifier(const std::string& session_id, bool enable) {
  if (!IsOnePc()) return ConferenceClientImpl::EnableStreamVadChangedNotifier(session_id, enable);
  // Same pattern as the volume gain: -1 stands until the task on the SDK thread has produced a
  // result, and the caller waits for it.
  int32_t result = -1;
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("EnableStreamVadChangedNotifier"),
                    [&] { result = ApplyVadNotifier(session_id, enable); });
  return result;
}

int32_t ConferenceClientImpl2::ApplyVadNotifier(const std::string& session_id, bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "EnableStreamVadChangedNotifier, stream id: " << session_id << " enable: " << (enable ? 1 : 0);
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "EnableStreamVadChangedNotifier: ConferencePeerConnection not found";
    return -1;
  }
  const uint32_t ssrc = channel->GetAudioSsrc(session_id);
  if (ssrc == 0) {
    VELA_LOG(WARNING) << "EnableStreamVadChangedNotifier: Audioreceive stream not found";
    return -1;
  }
  // Stored only once the session has an SSRC, whereas the volume gain is stored before that
  // lookup. A call made too early therefore leaves no trace here, but a stream missing on the
  // worker still leaves the flag remembered.
  vad_notifier_enabled_[session_id] = enable;
  if (!RunOnAudioStream(ssrc,
                        [&](AudioStreamControl& stream) { stream.EnableVadChangedNotifier(session_id, enable); })) {
    VELA_LOG(WARNING) << "EnableStreamVadChangedNotifier: stream not found";
    return -1;
  }
  return 0;
}

// Finds the audio stream of an SSRC and runs the action on it on the media worker thread, blocking
// the caller. True means the stream was found and the action ran; false means there was no worker
// or no such stream. Because it blocks, actions may capture the caller's locals by reference.
bool ConferenceClientImpl2::RunOnAudioStream(uint32_t ssrc, const std::function<void(AudioStreamControl&)>& action) {
  std::shared_ptr<ConferenceStreamServices> streams = StreamServices();
  std::shared_ptr<AudioTransportLookup> transport =
      streams && streams->audio_transport ? streams->audio_transport(zuv_context_) : nullptr;
  rtc::Thread* worker = transport ? transport->WorkerThread() : nullptr;
  if (!worker) return false;
  bool found = false;
  // Lookup and use happen in one worker task, so the raw stream pointer never leaves the worker
  // thread and is not kept after the action.
  worker->BlockingCall([&] {
    if (AudioStreamControl* stream = transport->FindSendingStream(ssrc)) {
      action(*stream);
      found = true;
    }
  });
  return found;
}

// ---- Remote audio by user -------------------------------------------------------------------

int32_t ConferenceClientImpl2::SetRemoteAudioSourceMutedByUid(const std::string& user_id, bool muted) {
  VELA_LOG(INFO) << "SetRemoteAudioSourceMuted, userId: " << user_id << ", muted: " << (muted ? 1 : 0);
  // The writer touches only the mute flag, so a gain set earlier survives. After a gain of 2.5 and
  // then a mute, the record holds both, and unmuting brings back 2.5.
  return UpdateRemoteAudioSource(
      "SetRemoteAudioSourceMutedByUid", user_id, [muted](RemoteAudioSourceConfig& record) { record.muted = muted; },
      "SetRemoteAudioSourceMuted, muted: " + std::to_string(muted ? 1 : 0));
}

int32_t ConferenceClientImpl2::SetRemoteAudioSourceVolumeGainByUid(const std::string& user_id, float gain) {
  VELA_LOG(INFO) << "SetRemoteAudioSourceVolumeGain, userId: " << user_id << ", volume gain: " << gain;
  // The engine's remote audio source takes finite volumes within 0..10 only.
  if (!zuv::base::IsValidSourceVolumeGain(gain)) {
    // Refused before the record is touched, so the user's last accepted gain stays in force.
    VELA_LOG(WARNING) << "SetRemoteAudioSourceVolumeGain: volume gain out of range, userId: " << user_id;
    return -1;
  }
  // A stream prints the gain in short form, 0.5 as "0.5", where std::to_string would give
  // "0.500000".
  std::ostringstream what;
  what << "SetRemoteAudioSourceVolumeGain, volume gain: " << gain;
  return UpdateRemoteAudioSource(
      "SetRemoteAudioSourceVolumeGainByUid", user_id,
      [gain](RemoteAudioSourceConfig& record) { record.volume_gain = gain; }, what.str());
}

// Shared by the by-user setters: it changes one field of the user's record, then pushes the whole
// record to every audio SSRC the user has now. The result is 0 only if a stream with audio was
// found and the context exists.
int32_t ConferenceClientImpl2::UpdateRemoteAudioSource(
    const char* location,
    const std::string& user_id,
    const std::function<void(RemoteAudioSourceConfig&)>& write,
    const std::string& what) {
  // Also the answer when the setting was merely stored. For a user without streams the record is
  // written and -1 returned, yet OnAudioRemoteStreamAdded can still apply it later.
  int32_t result = -1;
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION(location), [&] {
    // Only a client that is gone refuses: the records outlive DestroyClient's
    // guard like the base's settings do.
    std::shared_ptr<ConferenceClientImpl2> self = weak.lock();
    if (!self) return;
    // Creates a default record on first use, so setting one field leaves the other at its default.
    RemoteAudioSourceConfig& record = self->remote_audio_source_records_[user_id];
    write(record);
    const std::set<std::string> stream_ids = self->GetAudioStreamIdsOfUser(user_id);
    // Stored either way: a stream of the user that arrives later gets it.
    if (stream_ids.empty()) return;
    if (!self->zuv_context_) {
      VELA_LOG(WARNING) << location << ": no dependency factory, userId: " << user_id;
      return;
    }
    // One snapshot serves all SSRCs of this call, and the context is given a pointer to it instead
    // of to the live map entry.
    const RemoteAudioSourceConfig copy = record;
    for (const std::string& stream_id : stream_ids) {
      // Dereferenced without a check because GetAudioStreamIdsOfUser returns only ids that have a
      // non-null entry in remote_streams_, and nothing removes entries between the two steps on
      // this thread.
      for (uint32_t ssrc : self->remote_streams_[stream_id]->AudioSsrcs()) {
        VELA_LOG(INFO) << what << ", userId: " << user_id << ", streamId: " << stream_id << ", ssrc: " << ssrc;
        self->zuv_context_->AddRemoteAudioSourceConfig(ssrc, &copy);
      }
    }
    result = 0;
  });
  return result;
}

// Goes from user id to participant id, from there to the participant's stream ids, and keeps those
// that are present, have audio and belong to the user. Any step that finds nothing gives an empty
// set and a warning, not an error.
std::set<std::string> ConferenceClientImpl2::GetAudioStreamIdsOfUser(const std::string& user_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::string participant_id;
  // The map is keyed by participant, so the user id needs a scan. The first match ends it, and
  // only that participant's streams are considered.
  for (const auto& [pid, uid] : participant_user_ids_) {
    if (uid == user_id) {
      participant_id = pid;
      break;
    }
  }
  std::set<std::string> ids;
  if (participant_id.empty()) {
    VELA_LOG(WARNING) << "No participantId for userId: " << user_id;
    return ids;
  }
  auto owned = participant_stream_ids_.find(participant_id);
  if (owned == participant_stream_ids_.end() || owned->second.empty()) {
    VELA_LOG(WARNING) << "No participantId: " << participant_id << " for userId: " << user_id;
    return ids;
  }
  for (const std::string& id : owned->second) {
    // The id list and the stream map are separate, so an id may have no stream behind it. With ids
    // a, b and c, where b has no stream and c has no audio, only a is returned.
    auto stream = remote_streams_.find(id);
    if (stream != remote_streams_.end() && stream->second && stream->second->HasAudio() &&
        stream->second->UserId() == user_id) {
      ids.insert(id);
    }
  }
  if (ids.empty()) {
    VELA_LOG(WARNING) << "No streams for userId: " << user_id << ", participantId: " << participant_id;
  }
  return ids;
}

// The arrival half of the by-user settings: UpdateRemoteAudioSource covers the streams present at
// the time of the call, and this applies the stored record to a stream that comes afterwards.
void ConferenceClientImpl2::OnAudioRemoteStreamAdded(const std::shared_ptr<RemoteStream>& stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!stream) return;
  VELA_LOG(INFO) << "OnAudioRemoteStreamAdded, streamId: " << stream->Id();
  // Without the config switch or the context, neither the stored record nor the SSRC-to-user
  // mapping is passed on for this stream.
  if (!Config()->GetArcRTCSdkConfig().enableAudioRSApi || !zuv_context_) return;
  const std::vector<uint32_t> ssrcs = stream->AudioSsrcs();
  const std::string user_id = stream->UserId();
  // Looked up with find, since operator[] would create a default record for each arriving user and
  // push a setting nobody asked for.
  auto record = remote_audio_source_records_.find(user_id);
  if (record != remote_audio_source_records_.end()) {
    const RemoteAudioSourceConfig copy = record->second;
    for (uint32_t ssrc : ssrcs) zuv_context_->AddRemoteAudioSourceConfig(ssrc, &copy);
  }
  // Done for users without a record too: the observer needs the user of each SSRC whether or not a
  // mute or gain was set.
  std::shared_ptr<zuv::base::AudioDataObserver> observer = zuv_context_->GetAudioDataObserver();
  if (!observer) return;
  for (uint32_t ssrc : ssrcs) observer->AddRemoteAudioSourceSsrcUid(ssrc, user_id);
}

// ---- Video settings ---------------------------------------------------------------------------

void ConferenceClientImpl2::SetVideoSuperResolutionConfig(const std::string& session_id,
                                                          const VideoSuperResolutionConfig& config) {
  if (!IsOnePc()) {
    ConferenceClientImpl::SetVideoSuperResolutionConfig(session_id, config);
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::SetVideoSuperResolutionConfig, stream id:" + session_id, this);
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  if (!channel) return;
  const bool enable = config.enable_video_super_resolution_;
  // Only 0 and 1 are acted on below. Any other value turns the enable flag off and leaves
  // not_degraded as it was.
  const int32_t degrade = static_cast<int8_t>(config.isdegrade_);
  VELA_LOG(INFO) << this << ": conference_subscription_impl::enable_video_super_resolution_: " << (enable ? 1 : 0)
                 << ", isdegrade_: " << degrade << ", stream id: " << session_id;
  // Checked before the stored settings are changed, so a call for a session without video tracks
  // leaves them untouched.
  const std::vector<std::string> tracks = channel->GetTrackIds(session_id, "video");
  if (tracks.empty()) {
    VELA_LOG(ERROR) << "conference_subscription_impl::enable_video_super_resolution_: no tracks";
    return;
  }
  // Type 1 is camera and 2 is screen. For another or unknown type no part is updated, and the
  // channel gets the settings as they were last stored.
  auto kind = remote_stream_types_.find(session_id);
  if (kind != remote_stream_types_.end() && (kind->second == 1 || kind->second == 2)) {
    const bool screen = kind->second == 2;
    VELA_LOG(INFO) << (screen ? "conference_subscription_impl::enable_video_super_resolution_: kStreamTypeScreen enable:"
                              : "conference_subscription_impl::enable_video_super_resolution_: kStreamTypeCamera enable:")
                   << (enable ? 1 : 0);
    // Camera and screen keep separate parts in one stored struct, and the whole struct goes to the
    // channel. Changing one part therefore keeps the other, and is_screen tells which was written
    // last.
    SuperResolutionSettings::Part& part = screen ? super_resolution_settings_.screen : super_resolution_settings_.camera;
    super_resolution_settings_.is_screen = screen;
    // With enable on and a non-empty text, degrade 0 gives enabled and not degraded, and degrade 1
    // gives enabled and degraded. An empty text or a degrade of 2 gives disabled.
    part.enable = enable && (degrade == 0 || degrade == 1) && !config.config_text_.empty();
    part.model = config.config_text_;
    if (degrade == 0 || degrade == 1) part.not_degraded = degrade == 0;
  }
  channel->SetVideoSuperResolutionConfig(super_resolution_settings_, session_id, tracks);
}

void ConferenceClientImpl2::SetVideoRuntimeMaxBitrate(const std::string& session_id,
                                                      const int32_t* bitrates,
                                                      int32_t count) {
  if (!IsOnePc()) {
    ConferenceClientImpl::SetVideoRuntimeMaxBitrate(session_id, bitrates, count);
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_CONF_TRACE("ConferenceClientImpl2::SetVideoRuntimeMaxBitrate, stream id:" + session_id, this);
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  if (!channel) {
    VELA_LOG(WARNING) << "ConferenceClientImpl2::SetVideoRuntimeMaxBitrate, ConferencePeerConnection not found";
    return;
  }
  channel->SetVideoRuntimeMaxBitrate(bitrates, count, session_id);
  // The same limits are published again only when the screen update config is on, after the
  // channel has received them.
  if (Config()->GetScreenUpdateConfig()) channel->RePublishBitrates(session_id, bitrates, count);
}

// Follows which remote stream currently feeds a voice-activated video subscription: it maps the
// new source SSRC to a remote stream, remembers that stream's id and reports its mute state to the
// statistics.
void ConferenceClientImpl2::OnVideoDecodeSourceChange(const std::string& session_id, const uint32_t& source_ssrc) {
  if (!IsOnePc()) {
    ConferenceClientImpl::OnVideoDecodeSourceChange(session_id, source_ssrc);
    return;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!downlink_pcc_) return;
  const std::string stream_id = downlink_pcc_->SubscribedStreamIdOfItem(session_id);
  // Only subscriptions whose stream id contains this marker are followed; for others nothing is
  // changed or reported.
  if (stream_id.find("vad_logic") == std::string::npos) return;
  // Starts from the last known stream, so an SSRC that matches no remote stream leaves the
  // remembered id alone and is reported as not muted.
  std::string active = vad_active_stream_id_;
  bool muted = false;
  for (const auto& [id, stream] : remote_streams_) {
    if (!stream) continue;
    const std::vector<uint32_t> ssrcs = stream->VideoSsrcs();
    if (std::find(ssrcs.begin(), ssrcs.end(), source_ssrc) == ssrcs.end()) continue;
    active = id;
    muted = stream->VideoStatus() == "inactive";
    VELA_LOG(INFO) << "OnVideoDecodeSourceChange vad stream current active source stream:" << id
                   << " muted:" << (muted ? 1 : 0);
    break;
  }
  if (active != vad_active_stream_id_) vad_active_stream_id_ = active;
  // Large enough: a 32-bit SSRC has at most 10 digits, 4294967295, plus the terminating zero.
  char key[16];
  // The key is the SSRC of the subscribed logical stream, not source_ssrc, so the reports stay
  // under that stream's own SSRC when the source behind it changes.
  std::snprintf(key, sizeof(key), "%u", downlink_pcc_->GetVideoSsrc(stream_id));
  if (conference_statistics_) conference_statistics_->OnSourceMuteOrUnmute(key, 2, muted);
}

// ---- Connection switches, encoded frames, key frames -------------------------------------------

void ConferenceClientImpl2::SetSwitchNetworkSmartlyEnable(const std::string& session_id, bool enable) {
  if (!IsOnePc()) {
    ConferenceClientImpl::SetSwitchNetworkSmartlyEnable(session_id, enable);
    return;
  }
  // The two connection switches differ only in the config key; the first string is used for the
  // log alone.
  SetChannelSwitch("SetSwitchNetworkSmartlyEnable", "performance", session_id, enable);
}

void ConferenceClientImpl2::SetNetowrkDualChannelEnable(const std::string& session_id, bool enable) {
  if (!IsOnePc()) {
    ConferenceClientImpl::SetNetowrkDualChannelEnable(session_id, enable);
    return;
  }
  SetChannelSwitch("SetNetowrkDualChannelEnable", "audio", session_id, enable);
}

// Nothing is stored here and the caller gets no result: if no channel carries the session, the
// switch is only logged and has to be set again once one does.
void ConferenceClientImpl2::SetChannelSwitch(const char* operation,
                                             const char* key,
                                             const std::string& session_id,
                                             bool enable) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << operation << ", stream id:" << session_id << ", enable:" << (enable ? 1 : 0);
  ConferencePcChannel2Ptr channel = FindChannelBySessionId(session_id);
  if (!channel) {
    VELA_LOG(INFO) << "Peer connection channel not existant";
    return;
  }
  channel->SetConfig(key, enable);
}

void ConferenceClientImpl2::SetEncodedFrameObserver(std::shared_ptr<zuv::base::Stream> stream,
                                                    zuv::base::EncodedFrameObserver* observer) {
  if (!IsOnePc()) {
    ConferenceClientImpl::SetEncodedFrameObserver(std::move(stream), observer);
    return;
  }
  // The observer is passed on as a raw pointer, without taking ownership of it.
  RunOnStreamChannel("SetEncodedFrameObserver", stream, [observer](auto& channel, auto media) {
    channel.SetEncodedFrameObserver(media, observer);
  });
}

void ConferenceClientImpl2::RequestKeyFrame(std::shared_ptr<zuv::base::Stream> stream) {
  if (!IsOnePc()) {
    ConferenceClientImpl::RequestKeyFrame(std::move(stream));
    return;
  }
  RunOnStreamChannel("RequestKeyFrame", stream, [](auto& channel, auto media) { channel.RequestKeyFrame(media); });
}

void ConferenceClientImpl2::RunOnStreamChannel(
    const char* operation,
    const std::shared_ptr<zuv::base::Stream>& stream,
    const std::function<void(ConferencePeerConnectionChannel2Interface&,
                             rtc::scoped_refptr<webrtc::MediaStreamInterface>)>& action) {
  // Has to come before the trace, which already calls stream->Id().
  if (!stream) {
    VELA_LOG(ERROR) << "Local stream cannot be nullptr.";
    return;
  }
  VELA_CONF_TRACE(std::string("ConferenceClientImpl2::") + operation + ", stream id: " + stream->Id(), this);
  std::weak_ptr<ConferenceClientImpl2> weak = WeakSelf();
  // The caller waits: the task may use the caller's stream and action.
  SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION(operation), [&] {
    // Holds the client for the length of the task, so that the channel lookup and the action
    // cannot outlive it.
    std::shared_ptr<ConferenceClientImpl2> self = Alive(weak);
    if (!self) return;
    rtc::scoped_refptr<webrtc::MediaStreamInterface> media = stream->MediaStream();
    if (!media) {
      VELA_LOG(ERROR) << "media stream cannot be nullptr";
      return;
    }
    // The channel pointer lives as long as the if statement and so covers the action. If no
    // channel carries the stream, the action is skipped without a log entry.
    if (ConferencePcChannel2Ptr channel = self->FindChannelBySessionId(stream->Id())) action(*channel, std::move(media));
  });
}

}  // namespace zuv::conference
