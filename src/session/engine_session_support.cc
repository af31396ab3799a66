#include "src/session/engine_session_support.h"

#include <string.h>

#include <random>

#include "media_engine/rtc_base/log.h"
#include "src/scheduling/gslb_client_support.h"

namespace vela::rtc {
namespace {

constexpr size_t kMaxUserNameBytes = 64;
constexpr size_t kMaxIdLength = 64;

// Length of the valid UTF-8 sequence at `p` (`n` bytes left), 0 when none.
size_t Utf8SequenceLength(const unsigned char* p, size_t n) {
  const unsigned char c = p[0];
  size_t len;
  uint32_t min;
  uint32_t cp;
  if (c < 0x80)
    return 1;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  if (n < len)
    return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80)
      return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return len;
}

CompactJsonObject RecordHead(const char* event) {
  CompactJsonObject o;
  o.Add("logCatgory", "room_stats").Add("module", "conference").Add("event", event);
  return o;
}

}  // namespace

int SchedulingFailureCode(const std::string& answer_code) {
  static const struct {
    const char* code;
    int engine_code;
  } kCodes[] = {
      {"CLIENT_ERROR_APP_NOT_EXIST", 0x2010201},    {"CLIENT_ERROR_APP_INVALID", 0x2010202},
      {"CLIENT_ERROR_CHANNEL_INVALID", 0x2010203},  {"CLIENT_ERROR_CHANNEL_NOT_EXIST", 0x2010204},
      {"CLIENT_ERROR_TOKEN_INVALID", 0x2010205},    {"-1", 0x2010110},
  };
  for (const auto& entry : kCodes) {
    if (answer_code == entry.code)
      return entry.engine_code;
  }
  return kErrorJoinChannelFailed;
}

std::string ResolveSchedulingAddress(const std::string& given, const SchedulingAddressDefaults& defaults,
                                     bool* deprecated) {
  if (deprecated)
    *deprecated = false;
  if (given.empty())
    return defaults.default_address;
  if (!defaults.deprecated_domain_word.empty() && given.find(defaults.deprecated_domain_word) != std::string::npos) {
    if (deprecated)
      *deprecated = true;
    return defaults.default_address;
  }
  return given;
}

std::string MakeJoinId() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  std::uniform_int_distribution<size_t> pick(0, sizeof(kJoinIdAlphabet) - 2);
  std::string id(kJoinIdLength, '0');
  for (char& c : id)
    c = kJoinIdAlphabet[pick(generator)];
  return id;
}

std::string CutAtInvalidUtf8(const std::string& text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    size_t len = Utf8SequenceLength(p + i, text.size() - i);
    if (len == 0)
      break;
    i += len;
  }
  return text.substr(0, i);
}

std::string SessionUserName(const char* nick) {
  if (!nick)
    return std::string();
  std::string name(nick, strnlen(nick, kMaxUserNameBytes));
  return CutAtInvalidUtf8(name);
}

bool IsSessionIdString(const std::string& text, bool allow_hash) {
  if (text.empty() || text.size() > kMaxIdLength)
    return false;
  for (unsigned char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                    c == '_' || (allow_hash && c == '#');
    if (!ok)
      return false;
  }
  return true;
}

std::string SanitizeRecordMessage(std::string message) {
  for (char& c : message)
    if (c == '"')
      c = ' ';
  for (char& c : message)
    if (c == '\'')
      c = ' ';
  return message;
}

std::string BuildJoinRecord(const SessionRecordFields& f, int64_t date_ms) {
  return RecordHead("join")
      .Add("gslb", f.gslb)
      .Add("apid", f.app_id)
      .Add("roomName", f.channel_id)
      .Add("usrid", f.user_id)
      .Add("joinid", f.join_id)
      .Add("usrn", f.user_name)
      .Add("roomId", "")
      .Add("attr_roomState", std::to_string(f.room_state))
      .Add("date", std::to_string(date_ms))
      .Finish();
}

std::string BuildJoinBadStateRecord(const SessionRecordFields& f, const std::string& message, int64_t date_ms) {
  return RecordHead("join_bad_state")
      .Add("gslb", f.gslb)
      .Add("apid", f.app_id)
      .Add("roomName", f.channel_id)
      .Add("usrid", f.user_id)
      .Add("joinid", f.join_id)
      .Add("usrn", f.user_name)
      .Add("roomId", "")
      .Add("attr_roomState", std::to_string(f.room_state))
      .Add("attr_msg", message)
      .Add("date", std::to_string(date_ms))
      .Finish();
}

std::string BuildJoinMvxRecord(int64_t date_ms) {
  return RecordHead("join_mvx").AddRaw("date", std::to_string(date_ms)).Finish();
}

std::string BuildRejoinMvxRecord(int64_t date_ms) {
  return RecordHead("rejoin_mvx").AddRaw("date", std::to_string(date_ms)).Finish();
}

std::string BuildLeaveRecord(const SessionRecordFields& f, int64_t date_ms) {
  return RecordHead("leave")
      .Add("gslb", f.gslb)
      .Add("apid", f.app_id)
      .Add("roomName", f.channel_id)
      .Add("roomId", f.room_id)
      .Add("usrid", f.user_id)
      .Add("usrn", f.user_name)
      .Add("attr_roomState", std::to_string(f.room_state))
      .Add("joinid", f.join_id)
      .Add("date", std::to_string(date_ms))
      .Finish();
}

zuv::conference::ConferenceClientConfiguration DefaultConferenceClientConfiguration() {
  zuv::conference::ConferenceClientConfiguration config;
  config.candidate_network_policy = 1;
  config.ice_transport_type = 1;
  config.downgrade_ssl = false;
  return config;
}

void ApplyConferenceClientConfigRecord(const ConferenceClientConfigRecord& record,
                                       zuv::conference::ConferenceClientConfiguration* config) {
  config->candidate_network_policy = record.first_setting;
  config->ice_transport_type = record.second_setting;
  config->downgrade_ssl = record.flag;
  config->ice_servers.clear();
  if (!record.ice_servers || record.ice_server_count <= 0)
    return;
  for (int32_t i = 0; i < record.ice_server_count; ++i) {
    const auto& entry = record.ice_servers[i];
    if (!entry.urls || entry.url_count <= 0)
      continue;
    zuv::conference::IceServer server;
    for (int32_t u = 0; u < entry.url_count; ++u) {
      if (entry.urls[u])
        server.urls.emplace_back(entry.urls[u]);
    }
    if (server.urls.empty())
      continue;
    server.username = entry.username ? entry.username : "";
    server.password = entry.credential ? entry.credential : "";
    config->ice_servers.push_back(std::move(server));
  }
  config->proxy_scheme = record.proxy_scheme ? record.proxy_scheme : "";
  config->proxy_host = record.proxy_host ? record.proxy_host : "";
  config->proxy_port = record.proxy_port;
  config->proxy_username = record.proxy_username ? record.proxy_username : "";
  config->proxy_password = record.proxy_password ? record.proxy_password : "";
}

StatisticsRelayOutput BuildStatisticsRelay(const std::vector<std::unique_ptr<zuv::conference::LogItem>>& items) {
  StatisticsRelayOutput out;
  if (items.size() > kMaxRelayedStatisticsItems) {
    out.dropped = true;
    size_t entries = 0;
    for (const auto& item : items)
      entries += item ? item->entries.size() : 0;
    VELA_LOG(WARNING) << "statistics batch of " << items.size() << " items (" << entries
                      << " entries) dropped, limit " << kMaxRelayedStatisticsItems;
    return out;
  }
  out.batch_text = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!item)
      continue;
    if (!first)
      out.batch_text += ",";
    first = false;
    out.batch_text += item->text;
    for (const auto& entry : item->entries)
      out.entries.push_back(entry);
  }
  out.batch_text += "]";
  return out;
}

const char* QualityLevelName(int level) {
  switch (level) {
    case 1:
      return "FHD";
    case 2:
      return "HD";
    case 3:
      return "SD";
    case 4:
      return "LD";
    default:
      return "NONE";
  }
}

}  // namespace vela::rtc
