// The conference event log: the recorders of conference-level happenings and
// the bounded conference event queue.
#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/statistics/conference_statistics_names.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference {

using vela::media::MvxConfig;
using vela::media::StatsEvent;
namespace names = stats_names;

namespace {
std::string Text(std::string_view view) {
  return std::string(view);
}
}  // namespace

void ConferenceStatistics::RecordEvent(const StatsEvent& event) {
  RTC_CHECK(sdk_thread::IsCurrent());
  events_.Push(event);
  if (events_.size() <= kMaxConferenceEvents) return;
  if (Config()->GetStatsTrialConfig().event_overflow) {
    const StatsEvent& oldest = events_.Front();
    VELA_LOG(WARNING) << "Conference event overflow, module:" << EscapeLogText(oldest.module)
                      << ", event:" << EscapeLogText(oldest.event);
  }
  events_.Pop();
}

void ConferenceStatistics::RecordJoin(const std::string& config_text) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventJoin), 2);
  event.SetAttribute(kKeyConfig, config_text);
  std::shared_ptr<MvxConfig> config = vela::media::GetMvxConfig(config_);
  bool one_pc = config->GetOnePcConfig().enable &&
                config->GetSwitchValue(names::kSwitchOnePcV1, false) &&
                config->GetSwitchValue(names::kSwitchSignalTransaction, true);
  if (one_pc) {
    event.SetAttribute(names::kKeyOnepcFlag, int32_t{1});
    const vela::media::BbrConfig bbr = config->GetBbrConfig();
    if (bbr.enable && (!bbr.fec_separation || !config->GetVideoFecConfigV2().enable_fec)) {
      event.SetAttribute(names::kKeyBbrFlag, int32_t{1});
    }
  }
  join_start_time_ms_ = event.time_ms;
  RecordEvent(event);
}

void ConferenceStatistics::RecordJoinSuccess(const std::string& room_id,
                                             const std::string& participant_id,
                                             const JoinLists& lists) {
  RTC_CHECK(sdk_thread::IsCurrent());
  room_id_ = room_id;
  participant_id_ = participant_id;
  std::string participants;
  for (const ParticipantRef& p : lists.participants) {
    participants += p.user_id + "/" + p.participant_id + ";";
  }
  std::string streams;
  for (const RemoteStreamRef& s : lists.streams) {
    streams += s.stream_id + "/" + s.origin + ";";
  }
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventJoinSuccess), 2);
  event.SetAttribute(kKeyParticipantsOnJoin, participants);
  event.SetAttribute(kKeyStreamsOnJoin, streams);
  event.SetAttribute(kKeyElapse, static_cast<int64_t>(event.time_ms - join_start_time_ms_));
  RecordEvent(event);
}

void ConferenceStatistics::RecordJoinFailure(int32_t error_code,
                                             const std::string& error_message) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventJoinFailure), 2);
  event.SetAttribute(names::kKeyErrorCode, error_code);
  event.SetAttribute(names::kKeyErrorMsg, error_message);
  RecordEvent(event);
}

void ConferenceStatistics::RecordLeave(const std::string& reason) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventLeave), 2);
  event.SetAttribute(kKeyReason, reason);
  RecordEvent(event);
}

void ConferenceStatistics::RecordParticipantJoin(const ParticipantRef* participant) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (optimize_report_ || participant == nullptr) return;
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventOnParticipantJoin), 0);
  event.SetAttribute(kKeyInfo, participant->user_id + "/" + participant->participant_id);
  RecordEvent(event);
}

void ConferenceStatistics::RecordParticipantLeave(const std::string& participant_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (optimize_report_) return;
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventOnParticipantLeave), 0);
  event.SetAttribute(kKeyInfo, participant_id);
  RecordEvent(event);
}

void ConferenceStatistics::RecordStreamAdded(const RemoteStreamRef* stream) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (optimize_report_ || stream == nullptr) return;
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventOnStreamAdded), 0);
  event.SetAttribute(kKeyInfo, stream->stream_id + "/" + stream->origin);
  RecordEvent(event);
}

void ConferenceStatistics::RecordStreamEnded(const std::string& stream_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (optimize_report_) return;
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventOnStreamEnded), 0);
  event.SetAttribute(kKeyInfo, stream_id);
  RecordEvent(event);
}

void ConferenceStatistics::RecordMuteEvent(const std::string& id, int32_t kind, bool muted) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (optimize_report_) return;
  const char* media;
  switch (kind) {
    case 1: media = "/audio"; break;
    case 2: media = "/video"; break;
    case 3: media = "/av"; break;
    default: return;
  }
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventOnMuteUnmute), 0);
  event.SetAttribute(kKeyInfo, id + media + (muted ? "/muted" : "/unmuted"));
  RecordEvent(event);
}

void ConferenceStatistics::RecordSocketWaitFailure(const std::string& info) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event =
      MakeEvent(Text(kModuleConference), Text(kEventWebrtcThreadWaitSocketFailure), 2);
  event.SetAttribute(kKeyWebrtcThreadWaitSocketFailureInfo, info);
  RecordEvent(event);
}

void ConferenceStatistics::RecordPortalDetect(const std::vector<std::string>& hosts,
                                              int32_t timeout_ms, bool abort_if_fail) {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::string joined;
  for (size_t i = 0; i < hosts.size(); ++i) {
    if (i > 0) joined += ";";
    joined += hosts[i];
  }
  if (hosts.empty()) joined = Text(kValueHostsEmpty);
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventPortalDetect), 1);
  event.SetAttribute(kKeyHosts, joined);
  event.SetAttribute(kKeyTimeoutMs, timeout_ms);
  event.SetAttribute(kKeyAbortIfFail, abort_if_fail);
  RecordEvent(event);
}

void ConferenceStatistics::RecordPortalDetectResult(
    const std::string& target, const std::string& result,
    std::chrono::system_clock::time_point probe_start) {
  RTC_CHECK(sdk_thread::IsCurrent());
  int64_t start_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         probe_start.time_since_epoch())
                         .count();
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventPortalDetectResult), 1);
  event.SetAttribute(kKeyTarget, target);
  event.SetAttribute(kKeyResult, result);
  event.SetAttribute(kKeyElapse, static_cast<int64_t>((wall_now_ns_() - start_ns) / 1000000));
  RecordEvent(event);
}

void ConferenceStatistics::RecordSocketIoConnect(const std::string& token_id, bool secure,
                                                 const std::string& host) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventSocketioConnect), 2);
  event.SetAttribute(kKeyTokenId, token_id);
  event.SetAttribute(kKeyIsSecure, secure);
  event.SetAttribute(kKeyHost, host);
  RecordEvent(event);
  host_ip_ = host;
  for (auto& [id, channel] : channels_) channel->host_ip = host;
}

void ConferenceStatistics::RecordConferenceEvent(const std::string& name) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RecordEvent(MakeEvent(Text(kModuleConference), name, 2));
}

void ConferenceStatistics::RecordSignalingEvent(int32_t outgoing_message_id,
                                                const SignalingMessageRecord& record) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventSignaling),
                               record.name == names::kSignalingNameSoac ? 0 : 1);
  event.SetAttribute(kKeyName, record.name);
  event.SetAttribute(kKeyOutgoingMessageId, outgoing_message_id);
  event.SetAttribute(kKeyMessageId, record.message_id);
  event.SetAttribute(kKeyTraceId, record.trace_id);
  event.SetAttribute(kKeyElapseMs, record.elapsed_ms);
  if (!record.message_dump.empty()) {
    event.SetAttribute(kKeyMsg, std::string_view(record.message),
                       std::string_view(record.message_dump));
  } else {
    event.SetAttribute(kKeyMsg, record.message);
  }
  if (!record.ack_dump.empty()) {
    event.SetAttribute(kKeyAck, std::string_view(record.ack), std::string_view(record.ack_dump));
  } else {
    event.SetAttribute(kKeyAck, record.ack);
  }
  event.SetAttribute(kKeyHostIp, record.host_address);
  RecordEvent(event);
}

void ConferenceStatistics::RecordSignalingConnection(const std::string& uri, int32_t elapse,
                                                     const std::string& protocol) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventSignalingConnection), 2);
  event.SetAttribute(kKeyUri, uri);
  event.SetAttribute(kKeyElapse, elapse);
  event.SetAttribute(kKeyProtocol, protocol);
  RecordEvent(event);
}

void ConferenceStatistics::RecordSignalingConnectionProto(const std::string& uri,
                                                          const std::string& protocol) {
  RTC_CHECK(sdk_thread::IsCurrent());
  StatsEvent event = MakeEvent(Text(kModuleConference), Text(kEventSignalingConnectionProto), 2);
  event.SetAttribute(kKeyUri, uri);
  event.SetAttribute(kKeyProtocol, protocol);
  RecordEvent(event);
}

void ConferenceStatistics::RecordIceStats(const std::string& session_id, int32_t rtt,
                                          int32_t min_rtt, int32_t max_rtt, double rr) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!main_channel_ || main_channel_->session_id != session_id) return;
  StatsEvent event = MakeEvent(Text(kModuleIceChannel), Text(kEventStats), 2);
  event.SetAttribute(kKeyRtt, rtt);
  event.SetAttribute(kKeyMinRtt, min_rtt);
  event.SetAttribute(kKeyMaxRtt, max_rtt);
  event.SetAttribute(kKeyRr, rr);
  main_channel_->RecordEvent(event);
}

}  // namespace zuv::conference
