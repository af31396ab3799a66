// EngineEventReporter: the engine's reporter of operational events. Every
// event becomes a one-line JSON record; the session's common fields and the
// network name ("vxq") are added, its "date" is shifted by the server clock
// offset, and it is flattened into key/value texts for the log-service
// producer, which queues it until the log-service credentials arrive. The
// same object owns the channel statistics (`EngineStats`), fetches fresh
// log-service credentials before they expire and posts session records to
// the log service's web-tracking endpoint.
//
// Threads: any. One mutex guards the session texts, the network history and
// the video maps; records are handed to the producer outside it. The
// credential refresh and the session posts run on the JSON post threads and
// reach only the shared core, which outlives the reporter while they run.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "include/vela/rtc_engine_defines.h"
#include "src/session/engine_channel_stats.h"
#include "src/session/log_manager_link.h"

class QlsClient;

namespace Json {
class Value;
}

namespace vela::rtc {

// The producer's wrapper functions (tests record the hand-offs instead).
struct QlsFunctions {
  QlsClient* (*create)() = nullptr;
  void (*set_keys)(QlsClient*, const char*, const char*, const char*, const char*, const char*, const char*,
                   const char*) = nullptr;
  int (*need_refresh_keys)(QlsClient*) = nullptr;
  void (*add_log)(QlsClient*, const char* const*) = nullptr;
  void (*destroy)(QlsClient*) = nullptr;
};
// The producer's own functions.
QlsFunctions DefaultQlsFunctions();

struct EngineEventReporterOptions {
  QlsFunctions qls = DefaultQlsFunctions();
  // Wall clock in ms (records' "date"); empty: the system clock.
  std::function<int64_t()> wall_ms;
  // The engine's millisecond clock of the join times; empty: the wall clock.
  std::function<int64_t()> engine_ms;
  // Server minus local clock in ms; empty: the scheduling clients' estimate.
  std::function<int64_t()> clock_offset_ms;
  // "sdkvrs" of every record.
  std::string sdk_version;
  // host[:port] of the web-tracking endpoint (HTTPS); empty: no session post.
  std::string web_tracking_host;
  // Wait before the one repetition of a failed session post.
  int64_t session_post_retry_ms = 5000;
  // Wait after a failed refresh before the next one, doubling to the cap.
  int64_t refresh_backoff_ms = 30000;
  int64_t refresh_backoff_max_ms = 600000;
};

class EngineEventReporter : public LogRecordListener {
 public:
  // Seven texts, one set per process (the fourth goes into no record).
  struct DeviceInfo {
    std::string os_name, os_version, device_model, manufacturer, udid, app_name, pkg_name;
  };
  static constexpr int kNetworkHistoryLimit = 64;

  explicit EngineEventReporter(EngineEventReporterOptions options = EngineEventReporterOptions());
  ~EngineEventReporter() override;
  EngineEventReporter(const EngineEventReporter&) = delete;
  EngineEventReporter& operator=(const EngineEventReporter&) = delete;

  // The engine, held weakly: refresh answers after it is gone are dropped.
  void SetOwner(std::weak_ptr<void> owner);
  static void SetDeviceInfo(const DeviceInfo& info);

  // The media-service join starts a session; join success completes it.
  void ResetSession(const std::string& user_id, const std::string& user_name, const std::string& participant_id,
                    const std::string& app_id, const std::string& room_name, const std::string& room_id,
                    int64_t join_start_ms, const std::string& join_id);
  void UpdateSessionInfo(const std::string& user_id, const std::string& user_name,
                         const std::string& participant_id, const std::string& app_id, const std::string& room_id,
                         int64_t join_finish_ms);

  // Records.
  void ReportApiEvent(const std::string& api, const char* remote_user_id, const char* params);
  void SendStatsEvent(const std::string& text);
  // The processed record in compact form (with the unshifted "date"), or
  // the text itself when it is not a JSON object (then nothing is sent);
  // secret members are masked in both.
  std::string ProcessStatsEvent(const std::string& text);
  void AddLogRecord(const std::map<std::string, std::string>& record) override;
  void OnAppBackground(bool background);
  void OnRssiChanged(int32_t rssi, int32_t duration_ms);
  void OnNetworkTypeChanged(int32_t type, bool record_only);
  void OnLocalFirstDraw();
  void OnRemoteFirstDraw(const std::string& uid, const std::string& stream_id, const std::string& participant_id,
                         int32_t source_type, int32_t width, int32_t height);
  void OnLocalRenderReport(int32_t source_type, int64_t duration_ms, int32_t frames, uint32_t width,
                           uint32_t height);
  void OnRemoteRenderReport(const std::string& uid, const std::string& stream_id,
                            const std::string& participant_id, int32_t source_type, int64_t duration_ms,
                            int32_t frames, uint32_t width, uint32_t height);
  void OnRtmUserNotFound(const std::string& action, const std::string& remote_participant_id);
  void UpdateVideoAspectRatio(const std::string& user_id, uint32_t width, uint32_t height);
  void UpdateVideoMirror(const std::string& user_id, bool mirror);
  // Statistics events to `EngineStats`, device events to records.
  void OnMvxEvent(const vela::media::StatsItem& item, EventDispatcher* dispatcher);
  RtcEngineStats GetRtcEngineStats() const;
  EngineStats& channel_stats() { return stats_; }

  // Log service.
  void SetLogServiceKeys(const std::string& endpoint, const std::string& project, const std::string& logstore,
                         const std::string& security_token, const std::string& expiration,
                         const std::string& access_key_secret, const std::string& access_key_id);
  // Fetches fresh credentials when the producer's are due or the upload
  // credentials expire within 10 s; `done` gets a new engine token (only a
  // non-empty one). At most one request is in flight.
  void RefreshLogServiceToken(const std::string& base_address, const std::string& user_id,
                              const std::string& token, const std::string& app_id, const std::string& channel_id,
                              std::function<void(const std::string&)> done);
  void PostSessionLogs(const std::string& text);

  // For tests: the pre-room id, the network history and the video sizes.
  std::string pre_room_id() const;
  size_t network_history_size() const;
  bool local_mirror() const;
  std::pair<uint32_t, uint32_t> local_video_size() const;

  struct Core;

 private:
  void SendEvent(Json::Value& record, const char* category, const char* module, const char* event);

  const std::shared_ptr<Core> core_;
  EngineStats stats_;
};

// Texts of a record value as the producer gets them.
std::string RecordValueText(const Json::Value& value);
// Name of a network type code ("unknown" outside 0-7).
const char* NetworkTypeCodeName(int32_t code);
// Name of a render source type.
const char* SourceTypeName(int32_t code);

}  // namespace vela::rtc
