// Session services: room state, session events, error callbacks, the
// conference client configuration and the statistics relay.
#include "media_engine/rtc_base/log.h"
#include "src/engine/engine_impl.h"
#include "src/session/engine_session_support.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

int RtcEngineImpl::GetRoomState() { return room_state_.load(); }

// Without a statistics reporter the event is dropped; callers need not check for one.
void RtcEngineImpl::ReportSessionEvent(const std::string& event) {
  if (auto stats = Load(engine_stats_))
    stats->PostSessionLogs(event);
}

void RtcEngineImpl::NotifyOccurError(const ::rtc::Location& from, int code, const std::string& message) {
  if (auto dispatcher = Load(event_dispatcher_))
    dispatcher->OnOccurError(from, code, message);
}

void RtcEngineImpl::NotifyOccurErrorDetail(const ::rtc::Location& from,
                                           std::shared_ptr<RtcEngineErrorDescription> error) {
  if (auto dispatcher = Load(event_dispatcher_))
    dispatcher->OnOccurErrorDetail(from, std::move(error));
}

void RtcEngineImpl::SetConferenceClientConfiguration(const ConferenceClientConfigInput& input) {
  // Input is applied under the lock that the getter takes, so a reader sees the configuration
  // before or after a call, not halfway. Applying the same input twice leaves one copy of its ICE
  // servers.
  std::lock_guard<std::mutex> lock(conference_client_config_mutex_);
  ApplyConferenceClientConfigRecord(input, &conference_client_config_);
}

// The role text shares session_mutex_ with the session's identity fields, so it must not be called
// with that non-recursive mutex held.
void RtcEngineImpl::SetRoleInfo(const std::string& role_info) {
  std::lock_guard<std::mutex> lock(session_mutex_);
  role_info_ = role_info;
}

std::string RtcEngineImpl::role_info() const {
  std::lock_guard<std::mutex> lock(session_mutex_);
  return role_info_;
}

zuv::conference::ConferenceClientConfiguration RtcEngineImpl::conference_client_configuration() const {
  std::lock_guard<std::mutex> lock(conference_client_config_mutex_);
  // Returned by value: the copy is made under the lock and the caller then works on it without
  // one.
  return conference_client_config_;
}

void RtcEngineImpl::RelayStatisticsLogItems(std::vector<std::unique_ptr<zuv::conference::LogItem>> items) {
  StatisticsRelayOutput out = BuildStatisticsRelay(items);
  // A batch marked as dropped reaches neither the dispatcher nor the reporter.
  if (out.dropped)
    return;
  auto dispatcher = Load(event_dispatcher_);
  if (dispatcher)
    dispatcher->OnStatisticsLog(RTC_FROM_HERE, out.batch_text);
  auto stats = Load(engine_stats_);
  for (const auto& [level, text] : out.entries) {
    // The reporter may rewrite an entry, and its version is what gets dispatched; without a
    // reporter the raw text goes out. The reporter sees entries even when there is no dispatcher.
    std::string event = stats ? stats->ProcessStatsEvent(text) : text;
    if (dispatcher)
      dispatcher->OnStatisticsLevelLog(RTC_FROM_HERE, level, event);
  }
}

}  // namespace vela::rtc
