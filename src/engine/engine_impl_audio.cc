// Remote mute states and the remote and local audio controls.
#include <stdio.h>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "src/engine/engine_impl.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {
std::string Format2048(const char* format, const char* a, const char* b) {
  char buffer[2048];
  snprintf(buffer, sizeof(buffer), format, a, b);
  return buffer;
}
}  // namespace

std::shared_ptr<EngineStreamEventSink> RtcEngineImpl::VideoEventSink() {
  auto video = Load(video_);
  return video ? video->StreamEventSink() : nullptr;
}

// With the general audio optimisation on, the statistics path's first-packet
// record, mapped to its user, is the callback; the stream's own report would
// be a second one.
void RtcEngineImpl::OnFirstRemoteAudioPacket(const std::string& user_id, const std::string& stream_id,
                                             int source_type) {
  std::shared_ptr<zuv::base::ZuvFactory> factory = GetZuvFactory();
  if (!factory || factory->mvx_config()->GetArcRTCAudioConfig().enableGeneralAudioOpt)
    return;
  if (auto publish = Load(publish_))
    publish->OnFirstAudioPacketReceived(user_id, stream_id, source_type);
}

void RtcEngineImpl::OnStreamMuteOrUnMute(const std::string& user_id, const std::string& stream_id, int kind,
                                         const std::string& status) {
  VELA_LOG(INFO) << "stream mute or unmute, uid:" << user_id << ", stream_id:" << stream_id << ", kind:" << kind
                 << ", status:" << status;
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  std::weak_ptr<RtcEngineImpl> weak = weak_self();
  remote->Post(RTC_FROM_HERE, [weak, user_id, stream_id, kind, status] {
    if (auto engine = weak.lock())
      engine->MuteWork(user_id, stream_id, kind, status);
  });
}

void RtcEngineImpl::MuteWork(const std::string& user_id, const std::string& stream_id, int kind,
                             const std::string& status) {
  auto remote = Load(remote_manager_);
  if (!remote)
    return;
  RTC_DCHECK(remote->IsCurrent());
  EngineRemoteUser user = remote->GetRemoteUser(user_id);
  if (user.uid.empty())
    return;
  auto it = user.streams.find(stream_id);
  if (it == user.streams.end())
    return;
  EngineRemoteStreamInfo& info = it->second;
  const bool old_video = info.video_status != "active";
  const bool old_audio = info.audio_status != "active";
  if (kind == 1 || kind == 3)
    info.audio_status = status;
  if (kind == 2 || kind == 3)
    info.video_status = status;
  remote->UpdateRemoteUser(user_id, user);
  const bool new_video = info.video_status != "active";
  const bool new_audio = info.audio_status != "active";
  auto dispatcher = Load(event_dispatcher_);
  if (!dispatcher)
    return;
  if (new_video != old_video && (info.video_type == 1 || info.video_type == 2)) {
    VELA_LOG(INFO) << "notify user video mute, uid:" << user_id << ", track:" << info.video_type
                   << ", mute:" << (new_video ? 1 : 0);
    dispatcher->OnUserVideoMuted(RTC_FROM_HERE, user_id, new_video, RtcEngineVideoTrack(info.video_type));
  }
  if (new_audio != old_audio) {
    VELA_LOG(INFO) << "notify user audio mute, uid:" << user_id << ", mute:" << (new_audio ? 1 : 0);
    dispatcher->OnUserAudioMuted(RTC_FROM_HERE, user_id, new_audio);
  }
}

int RtcEngineImpl::MuteRemoteAudio(const char* uid, bool mute) {
  auto stats = Load(engine_stats_);
  if (stats)
    stats->ReportApiEvent("MuteRemoteAudio",
                          Format2048("uid=%s, mute=%s", uid ? uid : "null", mute ? "true" : "false"));
  if (!uid)
    return -1;
  {
    std::lock_guard<std::mutex> lock(remote_audio_mutes_mutex_);
    remote_audio_mutes_[uid] = mute;
  }
  auto client = conference_client();
  if (!client)
    return 0;
  return client->SetRemoteAudioSourceMutedByUid(uid, mute);
}

int RtcEngineImpl::SetRemoteUserPlayoutSignalVolume(const char* uid, int volume) {
  VELA_LOG(INFO) << "SetRemoteUserPlayoutSignalVolume, uid: " << (uid ? uid : "null") << ", volume: " << volume;
  auto stats = Load(engine_stats_);
  if (stats) {
    char buffer[2048];
    snprintf(buffer, sizeof(buffer), "uid=%s, volume=%d", uid ? uid : "null", volume);
    stats->ReportApiEvent("SetRemoteUserPlayoutSignalVolume", buffer);
  }
  if (!uid)
    return -1;
  // The range of the engine's own playout and recording signal volumes.
  if (volume < 0 || volume > 200)
    return -1;
  auto client = conference_client();
  if (!client)
    return 0;
  return client->SetRemoteAudioSourceVolumeGainByUid(uid, static_cast<float>(volume / 100.0));
}

int RtcEngineImpl::MuteLocalAudio(bool mute) {
  auto stats = Load(engine_stats_);
  if (stats)
    stats->ReportApiEvent("MuteLocalAudio", Format2048("mute=%s%s", mute ? "true" : "false", ""));
  VELA_LOG(INFO) << "[API] MuteLocalAudio:" << mute;
  auto video = Load(video_);
  return video ? video->MuteLocalAudio(mute) : -1;
}

}  // namespace vela::rtc
