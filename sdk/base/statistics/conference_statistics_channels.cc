// Statistics channels: one per published or subscribed stream (or track
// group), with its identity, modules, sessions, times and event queue.
#include <charconv>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/statistics/conference_statistics_names.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference {

using vela::media::MvxConfig;
using vela::media::StatsAttr;
using vela::media::StatsEvent;
namespace names = stats_names;

StatisticsChannel::StatisticsChannel(std::string room_id, std::string host_ip,
                                     std::string participant_id, std::string channel_id,
                                     std::string remote_stream_id, std::string remote_user_id,
                                     std::string remote_participant_id, std::string options,
                                     int64_t now_ms, std::shared_ptr<MvxConfig> config,
                                     std::shared_ptr<vela::media::WebrtcStatisticsInterface> registry)
    : room_id(std::move(room_id)),
      host_ip(std::move(host_ip)),
      participant_id(std::move(participant_id)),
      channel_id(std::move(channel_id)),
      remote_stream_id(std::move(remote_stream_id)),
      remote_user_id(std::move(remote_user_id)),
      remote_participant_id(std::move(remote_participant_id)),
      options(std::move(options)),
      start_time_ms(now_ms),
      config(std::move(config)),
      registry(std::move(registry)) {
  is_screen = vela::media::GetMvxConfig(this->config)
                  ->GetSwitchValue(names::kSwitchQualityMonitor, false) &&
              this->options.find(names::kScreenCastOption) != std::string::npos;
}

StatisticsChannel::~StatisticsChannel() {
  RTC_CHECK(sdk_thread::IsCurrent());
}

void StatisticsChannel::SetSessionId(const std::string& id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  session_id = id;
}

void StatisticsChannel::SetAudioSessionId(const std::string& id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  audio_session_id = id;
}

void StatisticsChannel::SetAudioOptions(std::string value) {
  RTC_CHECK(sdk_thread::IsCurrent());
  audio_options = std::move(value);
}

void StatisticsChannel::SetVideoOptions(std::string value) {
  RTC_CHECK(sdk_thread::IsCurrent());
  video_options = std::move(value);
}

void StatisticsChannel::SetModuleSource(const std::string& module, const std::string& source_id,
                                        const std::string& label) {
  RTC_CHECK(sdk_thread::IsCurrent());
  modules[module] = source_id;
  if (!label.empty()) stream_label = label;
}

void StatisticsChannel::SetStreamActive(bool now_inactive, int32_t track_kind, int64_t now_ms) {
  if (track_kind != 2 && track_kind != 3) return;
  auto video = modules.find(names::kModuleVideoRecvStream);
  if (now_inactive) {
    if (!inactive) inactive_since_ms = now_ms;
    if (video != modules.end() && registry) {
      registry->UpdateSourceState(video->second, names::kStateInactive);
    }
  } else {
    if (inactive) {
      if (end_time_ms == -1) {
        inactive_total_ms += now_ms - inactive_since_ms;
      } else if (inactive_since_ms < end_time_ms) {
        inactive_total_ms += std::min(now_ms, end_time_ms) - inactive_since_ms;
      }
    }
    if (video != modules.end() && registry) {
      registry->UpdateSourceState(video->second, names::kStateActive);
    }
  }
  inactive = now_inactive;
  ++active_change_count;
}

void StatisticsChannel::TickSources() {
  if (!registry) return;
  for (const auto& [module, id] : modules) registry->TickSources(module, id);
}

void StatisticsChannel::StartSources() {
  if (!registry) return;
  for (const auto& [module, id] : modules) registry->StartSources(module, id);
}

void StatisticsChannel::FlushSources() {
  if (!registry) return;
  for (const auto& [module, id] : modules) registry->NotifySources(module, id);
}

void StatisticsChannel::RecordEvent(const StatsEvent& event) {
  RTC_CHECK(sdk_thread::IsCurrent());
  events.Push(event);
  if (events.size() > ConferenceStatistics::kMaxChannelEvents) events.Pop();
}

void StatisticsChannel::QueryModuleSummary(const std::string& module, StatsAttr* attr) {
  auto it = modules.find(module);
  if (it == modules.end() || !registry) return;
  registry->UpdateModuleSources(module, it->second, attr);
}

Json::Value StatisticsChannel::BuildVideoSummary(const std::string& module) {
  if (modules.find(module) == modules.end()) return Json::Value();
  StatsAttr attr(module);
  QueryModuleSummary(module, &attr);
  Json::Value summary = std::move(attr.value);
  if (!summary.isObject()) summary = Json::Value(Json::objectValue);
  summary["mode"] = is_screen ? names::kStateScreen : names::kStateCamera;
  summary["mute"] = inactive;
  return summary;
}

Json::Value StatisticsChannel::QueryRemoteVolume(const std::string& module) {
  auto it = modules.find(module);
  if (it == modules.end() || !registry) return Json::Value();
  StatsAttr attr(module);
  registry->QueryVolume(module, it->second, &attr);
  if (!attr.value.isObject() || attr.value.empty()) return Json::Value();
  attr.value["uid"] = remote_user_id;
  return std::move(attr.value);
}

bool StatisticsChannel::HasModuleSource(const std::string& module,
                                        const std::string& source_id) const {
  auto it = modules.find(module);
  return it != modules.end() && it->second == source_id;
}

// ---- ConferenceStatistics: channel operations -------------------------------

void ConferenceStatistics::LogChannelNotFound(const std::string& channel_id) const {
  VELA_LOG(WARNING) << "ConferenceStatistics channel not found:" << EscapeLogText(channel_id);
}

std::shared_ptr<StatisticsChannel> ConferenceStatistics::FindChannel(
    const std::string& channel_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = channels_.find(channel_id);
  return it == channels_.end() ? nullptr : it->second;
}

std::shared_ptr<StatisticsChannel> ConferenceStatistics::NewChannel(
    const std::string& channel_id, const std::string& remote_stream,
    const std::string& remote_user, const std::string& remote_participant,
    const std::string& options, int64_t now) {
  return std::make_shared<StatisticsChannel>(room_id_, host_ip_, participant_id_, channel_id,
                                             remote_stream, remote_user, remote_participant,
                                             options, now, config_, registry_);
}

void ConferenceStatistics::RecordStartEvents(const std::string& kind,
                                             const std::string& channel_id,
                                             StatisticsChannel* channel,
                                             const std::string& options, bool remote,
                                             int64_t now) {
  StatsEvent start(now, std::string(kModuleConference),
                   kind == names::kKindPublish ? std::string(kEventPublish)
                                               : std::string(kEventSubscribe),
                   0);
  start.create_time = wall_now_ns_();
  start.SetAttribute(kKeyChannelId, channel_id);
  if (remote && kind == names::kKindSubscribe) {
    start.SetAttribute(kKeyRemoteStream, channel->remote_stream_id);
    start.SetAttribute(kKeyRemoteUser, channel->remote_user_id);
    start.SetAttribute(kKeyRemoteParticipant, channel->remote_participant_id);
  }
  RecordEvent(start);

  StatsEvent initialize(now, kind, std::string(kEventInitialize), 2);
  initialize.create_time = start.create_time;
  initialize.SetAttribute(kKeyOptions, options);
  channel->RecordEvent(initialize);
}

void ConferenceStatistics::OnChannelStart(const std::string& kind, const std::string& channel_id,
                                          const std::string& remote_stream,
                                          const std::string& remote_user,
                                          const std::string& remote_participant,
                                          const std::string& options, bool measure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (Config()->GetOnePcConfig().fix_network_measurement) {
    if (!kind.empty() && measure) {
      measurement_->AddChannel(channel_id, remote_stream.empty() && kind == names::kKindPublish);
    }
  } else if (!kind.empty()) {
    measurement_->AddChannel(channel_id, remote_stream.empty());
  }

  int64_t now = NowMs();
  channel_start_times_[channel_id] = now;
  if (auto existing = FindChannel(channel_id)) {
    existing->start_time_ms = now;
    VELA_LOG(WARNING) << "ConferenceStatistics channel already exist.";
    return;
  }
  std::shared_ptr<StatisticsChannel> channel =
      NewChannel(channel_id, remote_stream, remote_user, remote_participant, options, now);
  if (!kind.empty()) {
    RecordStartEvents(kind, channel_id, channel.get(), options, /*remote=*/true, now);
  }
  channels_[channel_id] = channel;
  if (!main_channel_ && !kind.empty()) main_channel_ = channel;
}

void ConferenceStatistics::StopChannelEvents(const std::string& kind,
                                             const std::string& channel_id,
                                             const std::string& start_key,
                                             const std::shared_ptr<StatisticsChannel>& channel) {
  StatsEvent stop = MakeEvent(kind, std::string(kEventStop), 2);
  const int64_t now = stop.time_ms;
  auto start = channel_start_times_.find(start_key);
  if (start != channel_start_times_.end()) {
    stop.SetAttribute(kKeyDuration, static_cast<int64_t>(now - start->second));
  }
  channel->FlushSources();
  channel->RecordEvent(stop);
  QueueChannelReport(channel, std::to_string(WallNowMs()));
}

void ConferenceStatistics::ReplaceMainChannelAfterStop(
    const std::shared_ptr<StatisticsChannel>& stopped) {
  if (main_channel_ != stopped) return;
  main_channel_.reset();
  if (!channels_.empty()) main_channel_ = channels_.begin()->second;
}

void ConferenceStatistics::OnChannelStop(const std::string& kind, const std::string& channel_id,
                                         const std::string& session_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  if (Switch(names::kSwitchStatisticsOptimize) && !session_id.empty() &&
      session_id != channel->session_id) {
    VELA_LOG(INFO) << "OnChannelStop: " << EscapeLogText(channel_id) << " want to stop "
                   << EscapeLogText(session_id) << ", but current session is"
                   << EscapeLogText(channel->session_id);
    return;
  }
  if (!kind.empty()) StopChannelEvents(kind, channel_id, channel_id, channel);
  RemoveChannel(channel_id);
  ReplaceMainChannelAfterStop(channel);
}

void ConferenceStatistics::OnTrackChannelStart(const std::string& kind,
                                               const std::string& channel_id,
                                               const std::string& track_key, int32_t track_kind,
                                               const std::string& track_options) {
  RTC_CHECK(sdk_thread::IsCurrent());
  int64_t now = NowMs();
  channel_start_times_[track_key] = now;
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    channel = NewChannel(channel_id, "", "", "", track_options, now);
    channels_[channel_id] = channel;
    if (!main_channel_ && !kind.empty()) main_channel_ = channel;
  }
  if (track_kind == 1) {
    channel->SetAudioOptions(track_options);
  } else {
    channel->SetVideoOptions(track_options);
  }
  channel->options =
      (channel->audio_options.empty() ? std::string(names::kAudioOffOption) : channel->audio_options) +
      (channel->video_options.empty() ? std::string(names::kVideoOffOption) : channel->video_options);
  if (!kind.empty()) {
    RecordStartEvents(kind, channel_id, channel.get(), track_options, /*remote=*/false, now);
  }
}

void ConferenceStatistics::OnTrackChannelStop(const std::string& kind,
                                              const std::string& channel_id,
                                              const std::string& /*ignored*/,
                                              const std::string& track_key, int32_t track_kind) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  if (!kind.empty()) StopChannelEvents(kind, channel_id, track_key, channel);
  if (track_kind == 1) {
    if (channel->session_id == channel->audio_session_id) {
      channel->session_id.clear();
    } else {
      channel->options = names::kAudioOffOption + channel->video_options;
    }
    channel->audio_session_id.clear();
    channel->audio_options.clear();
  } else {
    if (!channel->audio_session_id.empty()) {
      channel->session_id = channel->audio_session_id;
      channel->options = channel->audio_options + names::kVideoOffOption;
    } else {
      channel->session_id.clear();
    }
    channel->video_options.clear();
  }
  if (channel->session_id.empty()) {
    RemoveChannel(channel_id);
    ReplaceMainChannelAfterStop(channel);
  }
}

void ConferenceStatistics::RemoveChannel(const std::string& channel_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  channels_.erase(channel_id);
  measurement_->RemoveChannel(channel_id);
  if (Switch(names::kSwitchVideoDump) && deps_.remove_video_dump) {
    deps_.remove_video_dump(channel_id);
  }
}

void ConferenceStatistics::RegisterWebRTCStatsModule(const std::string& channel_id,
                                                     const std::string& module,
                                                     const std::string& source_id,
                                                     const std::string& stream_label) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  VELA_LOG(INFO) << "RegisterWebRTCStatsModule " << EscapeLogText(module) << ", "
                 << EscapeLogText(source_id);
  channel->SetModuleSource(module, source_id, stream_label);
  if (channel_id.find("-audio") == std::string::npos) {
    measurement_->AddStreamToChannel(channel_id, source_id);
  }
  if (module != names::kModuleVideoRecvStream) return;
  if (registry_) {
    registry_->UpdateSourceState(source_id,
                                 channel->options.find(names::kScreenCastOption) != std::string::npos
                                     ? names::kStateScreen
                                     : names::kStateCamera);
  }
  if (Switch(names::kSwitchVideoDump) && deps_.add_video_dump) {
    uint32_t ssrc = 0;
    auto [end, ec] = std::from_chars(source_id.data(), source_id.data() + source_id.size(), ssrc);
    if (ec == std::errc() && end == source_id.data() + source_id.size()) {
      deps_.add_video_dump(channel_id, ssrc);
    }
  }
}

void ConferenceStatistics::SetChannelOptions(const std::string& channel_id,
                                             const std::string& options) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (auto channel = FindChannel(channel_id)) {
    channel->options = options;
  } else {
    LogChannelNotFound(channel_id);
  }
}

void ConferenceStatistics::SetChannelAudioSession(const std::string& /*ignored*/,
                                                  const std::string& channel_id,
                                                  const std::string& session_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (auto channel = FindChannel(channel_id)) {
    channel->SetAudioSessionId(session_id);
  } else {
    LogChannelNotFound(channel_id);
  }
}

void ConferenceStatistics::UpdateChannelSession(const std::string& kind,
                                                const std::string& channel_id,
                                                const std::string& session_id,
                                                const std::string& event_name) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  channel->SetSessionId(session_id);
  measurement_->SetChannelSession(channel_id, session_id);
  if (!event_name.empty()) channel->RecordEvent(MakeEvent(kind, event_name, 2));
}

void ConferenceStatistics::UpdateTrackSession(const std::string& kind,
                                              const std::string& channel_id,
                                              const std::string& session_id, int32_t /*ignored*/,
                                              int32_t track_kind, const std::string& event_name) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  if (track_kind == 1) {
    channel->SetAudioSessionId(session_id);
    if (channel->session_id.empty()) channel->SetSessionId(session_id);
  } else {
    channel->SetSessionId(session_id);
  }
  if (!event_name.empty()) channel->RecordEvent(MakeEvent(kind, event_name, 2));
}

void ConferenceStatistics::RecordChannelStep(const std::string& kind,
                                             const std::string& channel_id,
                                             const std::string& step) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  StatsEvent event = MakeEvent(kind, step, 2);
  const int64_t now = event.time_ms;
  if (kind == names::kKindPublish || kind == names::kKindSubscribe) {
    if (step == names::kStepReady) {
      auto start = channel_start_times_.find(channel_id);
      if (start != channel_start_times_.end()) {
        event.SetAttribute(kKeyElapse, static_cast<int64_t>(now - start->second));
      }
    } else if (step == names::kStepSendOffer) {
      offer_times_[channel_id] = now;
    } else if (step == names::kStepRecvAnswer) {
      auto offer = offer_times_.find(channel_id);
      if (offer != offer_times_.end()) {
        event.SetAttribute(kKeyElapse, static_cast<int64_t>(now - offer->second));
      }
    }
  }
  channel->RecordEvent(event);
}

void ConferenceStatistics::AddChannelEvent(const std::string& channel_id,
                                           const StatsEvent& event) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (auto channel = FindChannel(channel_id)) {
    channel->RecordEvent(event);
  } else {
    LogChannelNotFound(channel_id);
  }
}

void ConferenceStatistics::RecordChannelEvent(const std::string& kind,
                                              const std::string& channel_id,
                                              const std::string& event_name,
                                              const std::string& extra) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  StatsEvent event = MakeEvent(kind, event_name, 2);
  if (!extra.empty()) event.SetAttribute(names::kKeyExtraInfo, extra);
  channel->RecordEvent(event);
}

void ConferenceStatistics::RecordStreamControl(const std::string& kind,
                                               const std::string& channel_id,
                                               const std::string& a, const std::string& b) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<StatisticsChannel> channel = FindChannel(channel_id);
  if (!channel) {
    LogChannelNotFound(channel_id);
    return;
  }
  StatsEvent event = MakeEvent(kind,
                               kind == names::kKindPublish ? std::string(kEventStreamControl)
                                                           : std::string(kEventSubscribeControl),
                               1);
  event.SetAttribute(kKeyInfo, a + "/" + b);
  channel->RecordEvent(event);
}

void ConferenceStatistics::MarkSessionEnded(const std::string& session_id, int64_t time_ms) {
  int64_t end = time_ms != 0 ? time_ms : NowMs();
  for (auto& [id, channel] : channels_) {
    if (channel->session_id == session_id) channel->end_time_ms = end;
  }
}

void ConferenceStatistics::MarkSessionReoffer(const std::string& session_id) {
  int64_t now = NowMs();
  for (auto& [id, channel] : channels_) {
    if (session_id.empty() || channel->session_id == session_id) channel->reoffer_time_ms = now;
  }
}

std::string ConferenceStatistics::GetMcuAudioSessionId() {
  RTC_CHECK(sdk_thread::IsCurrent());
  for (const auto& [id, channel] : channels_) {
    if (channel->remote_participant_id == "mcu" &&
        channel->session_id == channel->audio_session_id) {
      return channel->audio_session_id;
    }
  }
  return std::string();
}

void ConferenceStatistics::OnSourceMuteOrUnmute(const std::string& source_id,
                                                int32_t track_kind, bool muted) {
  VELA_LOG(INFO) << "ConferenceStatistics::OnSourceMuteOrUnmute " << EscapeLogText(source_id)
                 << "," << track_kind << ",muted:" << muted;
  RTC_CHECK(sdk_thread::IsCurrent());
  if (track_kind != 2 || !registry_) return;
  registry_->UpdateSourceState(source_id, muted ? names::kStateInactive : names::kStateActive);
}

void ConferenceStatistics::OnStreamActiveChange(const std::string& channel_id,
                                                int32_t track_kind, bool inactive) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (auto channel = FindChannel(channel_id)) {
    channel->SetStreamActive(inactive, track_kind, NowMs());
  }
}

}  // namespace zuv::conference
