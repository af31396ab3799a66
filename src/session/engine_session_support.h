// Pieces of the engine's channel session that do not need the engine
// object: join ids, the user name, the scheduling address, the operational
// event records, the conference client configuration, the statistics relay
// text and the engine's error description.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "include/vela/rtc_engine_defines.h"
#include "sdk/conference/client/conference_client.h"

namespace vela::rtc {

// Room states.
inline constexpr int kRoomIdle = 0;
inline constexpr int kRoomJoining = 1;
inline constexpr int kRoomJoined = 2;

// Error codes of the session.
inline constexpr int kErrorJoinInvalidParameter = 0x1030101;
inline constexpr int kErrorJoinChannelFailed = 0x1030202;
inline constexpr int kErrorJoinTaskExceedLimit = 0x1030203;

// Server address that joins the media-service conference directly, without
// the scheduling service.
inline constexpr char kDirectMediaServerAddress[] = "RTC_MEDIA_SERVER_TEST";
// Key prefix of a rejoin in the pending-clients map.
inline constexpr char kRejoinKeyPrefix[] = "re_";
// Conference failure message that maps to kErrorJoinTaskExceedLimit.
inline constexpr char kTaskExceedLimitMessage[] = "task exceed limit";
// Batches of more statistics items than this are not relayed.
inline constexpr size_t kMaxRelayedStatisticsItems = 2000;

// Scheduling-service address used when the application gives none, and the
// domain word that marks an address of the older scheduling domain.
struct SchedulingAddressDefaults {
  std::string default_address = "https://gslb.velartc.net";
  std::string deprecated_domain_word = "kisogslb";
};

// The engine code of a failed scheduling answer: the service's client-error
// codes ("CLIENT_ERROR_APP_NOT_EXIST", "CLIENT_ERROR_APP_INVALID",
// "CLIENT_ERROR_CHANNEL_INVALID", "CLIENT_ERROR_CHANNEL_NOT_EXIST",
// "CLIENT_ERROR_TOKEN_INVALID") and an unusable answer ("-1") have codes of
// their own; every other failure is kErrorJoinChannelFailed.
int SchedulingFailureCode(const std::string& answer_code);

// The address a join uses for `given` (the application's gslbServer).
// `deprecated` is set when `given` named the older domain.
std::string ResolveSchedulingAddress(const std::string& given, const SchedulingAddressDefaults& defaults,
                                     bool* deprecated);

// 16 characters drawn uniformly from 0-9, A-Z, a-z.
std::string MakeJoinId();
inline constexpr size_t kJoinIdLength = 16;
inline constexpr char kJoinIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The user name of a nick: at most its first 64 bytes, cut at the first
// byte sequence that is not complete, valid UTF-8. Null gives "".
std::string SessionUserName(const char* nick);
// `text` cut at its first invalid or incomplete UTF-8 sequence.
std::string CutAtInvalidUtf8(const std::string& text);

// 1 to 64 characters, each a letter, a digit, '-' or '_' ('#' too when
// `allow_hash`).
bool IsSessionIdString(const std::string& text, bool allow_hash);

// The identity written into the operational records.
struct SessionRecordFields {
  std::string gslb;       // scheduling server address
  std::string app_id;
  std::string channel_id;
  std::string room_id;
  std::string user_id;
  std::string user_name;
  std::string join_id;
  int room_state = 0;
};

std::string BuildJoinRecord(const SessionRecordFields& f, int64_t date_ms);
std::string BuildJoinBadStateRecord(const SessionRecordFields& f, const std::string& message, int64_t date_ms);
std::string BuildJoinMvxRecord(int64_t date_ms);
std::string BuildLeaveRecord(const SessionRecordFields& f, int64_t date_ms);
std::string BuildRejoinMvxRecord(int64_t date_ms);
// The validation message with every double and then single quote replaced
// by a space.
std::string SanitizeRecordMessage(std::string message);

// Plain input record of the conference client configuration.
struct ConferenceClientConfigRecord {
  struct IceServerEntry {
    const char* const* urls = nullptr;
    int32_t url_count = 0;
    const char* username = nullptr;
    const char* credential = nullptr;
  };
  const IceServerEntry* ice_servers = nullptr;
  int32_t ice_server_count = 0;
  int32_t first_setting = 1;
  int32_t second_setting = 1;
  bool flag = false;
  const char* proxy_scheme = nullptr;
  const char* proxy_host = nullptr;
  int32_t proxy_port = 0;
  const char* proxy_username = nullptr;
  const char* proxy_password = nullptr;
};

// The configuration the private interface's reset restores.
zuv::conference::ConferenceClientConfiguration DefaultConferenceClientConfiguration();
// Applies `record` to `config`: the settings and flag always; a record
// without servers clears the server list and keeps the proxy; otherwise the
// list is replaced by the record's servers (entries without URLs and null
// URLs are skipped) and the proxy set (null texts as empty).
void ApplyConferenceClientConfigRecord(const ConferenceClientConfigRecord& record,
                                       zuv::conference::ConferenceClientConfiguration* config);

// The statistics relay: what a batch of log items becomes.
struct StatisticsRelayOutput {
  bool dropped = false;   // more than kMaxRelayedStatisticsItems items
  std::string batch_text;  // "[" + item texts joined by "," + "]"
  std::vector<std::pair<int32_t, std::string>> entries;  // (level, text), in order
};
StatisticsRelayOutput BuildStatisticsRelay(const std::vector<std::unique_ptr<zuv::conference::LogItem>>& items);

// The engine's error description (error type always 0).
class RtcEngineErrorDescriptionImpl : public RtcEngineErrorDescription {
 public:
  RtcEngineErrorDescriptionImpl(std::string user_id, std::string message, int32_t code)
      : user_id_(std::move(user_id)), message_(std::move(message)), code_(code) {}
  int GetErrorType() const override { return 0; }
  int32_t GetErrorCode() const override { return code_; }
  const char* GetErrorMessage() const override { return message_.c_str(); }
  const char* GetUserId() const override { return user_id_.c_str(); }

 private:
  const std::string user_id_;
  const std::string message_;
  const int32_t code_;
};

// Quality level name of GetUserInfo: 1 "FHD", 2 "HD", 3 "SD", 4 "LD", else
// "NONE".
const char* QualityLevelName(int level);

}  // namespace vela::rtc
