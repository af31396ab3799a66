/*
 * Turns engine events into flat key and value records, hands them to the log producer, and keeps
 * the session state stamped on them. JSON text enters at ProcessStatsEvent, which masks and parses
 * it, adds session, device and network fields and passes it to Core::Send; SendEvent does much the
 * same for records built in place. The state sits in a shared Core, so a late answer to a
 * credential refresh can still reach it after the reporter is destroyed. One mutex guards the
 * producer handle and another the session state. ResetSession comes before UpdateSessionInfo,
 * which measures the join from its start time.
 */
#include "src/session/engine_event_reporter.h"

#include <stdio.h>

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <json/json.h>

#include "log_producer/wrapper/qls_sdk.h"
#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/scheduling/engine_utilities.h"
#include "src/scheduling/gslb_client_support.h"
#include "src/scheduling/json_post.h"

namespace vela::rtc {
namespace {

constexpr char kRoomStats[] = "room_stats";
constexpr char kChannelStats[] = "channel_stats";
constexpr int kRefreshAttempts = 4;
constexpr int kUploadExpiryMarginS = 10;
constexpr int kPreRoomIdLength = 32;
constexpr int kMaxJsonDepth = 64;

// One observed network type with the local wall-clock time from Core::Now. Entries are appended as
// they are reported, and the lookup in AddNetworkFieldLocked walks them from the back, relying on
// later entries having later times.
struct NetworkEntry {
  int64_t time_ms;
  int32_t type;
};

// The device description is shared by all reporters in the process, so it has its own mutex
// outside Core. Both statics are heap objects that are not deleted, which keeps them usable while
// other static objects are being destroyed.
std::mutex& DeviceMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}
EngineEventReporter::DeviceInfo& Device() {
  static auto* info = new EngineEventReporter::DeviceInfo();
  return *info;
}

// True means only that the text parsed. Callers still test isObject, because an array or a number
// is valid JSON too and has no named members.
bool ReadRecord(const std::string& text, Json::Value* root) {
  vela::base::JsonReadOptions options;
  options.max_depth = kMaxJsonDepth;
  return vela::base::ReadJsonText(text, root, options);
}

std::string Compact(const Json::Value& value) { return CompactJsonText(value, false); }

std::string Styled(const Json::Value& value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::StyledWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

}  // namespace

// Binds the table to the real producer functions. Code in this file tests an entry for null before
// calling it, so a caller may supply a table with some entries left out.
QlsFunctions DefaultQlsFunctions() {
  QlsFunctions f;
  f.create = &qls_sdk_create;
  f.set_keys = &qls_sdk_set_keys;
  f.need_refresh_keys = &qls_sdk_need_refresh_keys;
  f.add_log = &qls_sdk_add_log;
  f.destroy = &qls_sdk_destroy;
  return f;
}

// The table index is the network code, so the order of the names is part of the meaning: 3 gives
// "wifi" and 7 gives "5G". Negative codes and codes from 8 up give "unknown", the same as code 0.
const char* NetworkTypeCodeName(int32_t code) {
  static const char* const kNames[] = {"unknown", "no_network", "ethernet", "wifi", "2G", "3G", "4G", "5G"};
  return code >= 0 && code < 8 ? kNames[code] : "unknown";
}

// An unlisted code, including 0, is reported as "unknown" and does not cause the record to be
// dropped.
const char* SourceTypeName(int32_t code) {
  switch (code) {
    case 1: return "camera";
    case 2: return "screen";
    case 3: return "file";
    case 4: return "mcu";
    default: return "unknown";
  }
}

// Converts one member to the plain text the producer takes. Null becomes an empty string and
// strings lose their JSON quotes, while arrays and objects fall to the default case and are sent
// as indented JSON text.
std::string RecordValueText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return std::string();
    case Json::intValue:
      return value.isInt() ? std::to_string(value.asInt()) : std::to_string(value.asInt64());
    case Json::uintValue:
      return std::to_string(value.asUInt64());
    case Json::realValue: {
      // "%f" writes six decimals and no exponent, so 1.5 becomes "1.500000". The largest double
      // needs 309 digits before the point, and with sign, point and decimals that is 317
      // characters, which fits the buffer.
      char text[512];
      snprintf(text, sizeof(text), "%f", value.asDouble());
      return text;
    }
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? "true" : "false";
    default:
      return Styled(value);
  }
}

// Everything the reporter's callbacks may reach after the reporter is gone.
struct EngineEventReporter::Core {
  explicit Core(EngineEventReporterOptions o) : options(std::move(o)) {}

  // An injected clock wins over the system one. Record dates, network history times and the
  // refresh backoff all read this function, so they can be compared with each other.
  int64_t Now() const { return options.wall_ms ? options.wall_ms() : NowUtcMs(); }
  int64_t Offset() const { return options.clock_offset_ms ? options.clock_offset_ms() : GetClockOffset(); }

  // Flattens and hands off one record; outside the mutex.
  void Send(const Json::Value& record) {
    // The record must be an object or null, as getMemberNames accepts nothing else. An empty one
    // is dropped here without reaching the producer.
    const std::vector<std::string> names = record.getMemberNames();
    if (names.empty())
      return;
    // The list below holds bare pointers into names and values. Both vectors are therefore filled
    // completely first: growing values later could move its strings and leave pointers to freed
    // memory.
    std::vector<std::string> values;
    values.reserve(names.size());
    for (const std::string& name : names)
      values.push_back(RecordValueText(record[name]));
    std::vector<const char*> kvs;
    kvs.reserve(names.size() * 2 + 2);
    for (size_t i = 0; i < names.size(); ++i) {
      kvs.push_back(names[i].c_str());
      kvs.push_back(values[i].c_str());
    }
    // The list ends with a null key and a null value, so {"a":1} is passed as "a", "1", null,
    // null.
    kvs.push_back(nullptr);
    kvs.push_back(nullptr);
    // Held across add_log so that the destructor, which clears the handle under the same mutex,
    // cannot destroy the producer in the middle of the call.
    std::lock_guard<std::mutex> lock(handle_mutex);
    if (handle && options.qls.add_log)
      options.qls.add_log(handle, kvs.data());
  }

  // Common fields (without "vxq"), under the mutex.
  void AddCommonFieldsLocked(Json::Value& record, const std::string& log_manager_id) {
    record["sdkvrs"] = options.sdk_version;
    // Session fields use this form: a value already in the record is kept, and an empty one is
    // left out so that no blank member is added.
    auto add_missing = [&](const char* key, const std::string& value) {
      if (!value.empty() && !record.isMember(key))
        record[key] = value;
    };
    // Device fields and the log manager id use this form: a known value overrides what the record
    // carried, but an empty one does not erase it.
    auto replace = [&](const char* key, const std::string& value) {
      if (!value.empty())
        record[key] = value;
    };
    add_missing("apid", app_id);
    add_missing("usrid", user_id);
    add_missing("usrn", user_name);
    add_missing("roomName", room_name);
    {
      // Taken while the session mutex is held. SetDeviceInfo takes the device mutex alone, so the
      // order is always session first, then device; the reverse order elsewhere could deadlock.
      std::lock_guard<std::mutex> device_lock(DeviceMutex());
      const DeviceInfo& device = Device();
      replace("osn", device.os_name);
      replace("osv", device.os_version);
      replace("udid", device.udid);
      replace("pkgName", device.pkg_name);
      replace("appName", device.app_name);
    }
    add_missing("roomId", room_id);
    add_missing("preRoomId", pre_room_id);
    replace("logmanid", log_manager_id);
    // Reading them inserts them (empty) when absent, as records are sent.
    const Json::Value& category = record["logCatgory"];
    // Join and leave handling applies to records of the room_stats category or of the "conference"
    // module. Other records leave here with the common fields only.
    bool session = category.isString() && category.asString() == kRoomStats;
    if (!session) {
      const Json::Value& module = record["module"];
      session = module.isString() && module.asString() == "conference";
    }
    if (!session)
      return;
    const Json::Value& event_value = record["event"];
    const std::string event = event_value.isString() ? event_value.asString() : std::string();
    // The pre-room id was already added above, so this record still carries it, and the records
    // that follow do not. Clearing it before add_missing("preRoomId") would lose it from the join
    // record.
    if (event == "join_mvx") {
      pre_room_id.clear();
      add_missing("joinid", join_id);
    } else if (event == "join" || event == "join_success" || event == "join_failure") {
      add_missing("joinid", join_id);
    } else if (event == "leave") {
      // The new id is likewise made after the leave record got its fields, so it first appears on
      // the next record and links what happens up to the next join.
      pre_room_id = qls_random_string(kPreRoomIdLength);
    }
  }

  // "vxq" by the record's "date", under the mutex.
  void AddNetworkFieldLocked(Json::Value& record) {
    // A missing or non-integer date counts as time 0. With positive history times no entry is that
    // old, so the newest type set below is used.
    const Json::Value& date = record.get("date", Json::Value());
    const int64_t t = date.isInt64() ? date.asInt64() : 0;
    // Starting value for two cases: code 0, "unknown", when nothing was observed, and the newest
    // type when the record is older than every entry kept.
    int32_t type = history.empty() ? 0 : history.back().type;
    if (!history.empty()) {
      const Json::Value& module = record.get("module", Json::Value());
      const Json::Value& event = record.get("event", Json::Value());
      const bool change = module.isString() && module.asString() == "network" && event.isString() &&
                          event.asString() == "network_change";
      // Walks from newest to oldest and stops at the first entry not later than the record, which
      // is the network in use at that moment.
      for (size_t i = history.size(); i-- > 0;) {
        if (history[i].time_ms > t)
          continue;
        type = history[i].type;
        // A change record may be dated slightly before its history entry, so the nearer neighbour
        // wins. With wifi at 1000 and 4G at 5000, a change dated 4500 has d1 = 3500 and d2 = 500
        // and is labelled 4G; any other record of that date is labelled wifi. A tie keeps the
        // earlier entry.
        if (change && i + 1 < history.size()) {
          const int64_t d1 = t - history[i].time_ms;
          const int64_t d2 = history[i + 1].time_ms - t;
          if (d2 < d1)
            type = history[i + 1].type;
          VELA_LOG(INFO) << "date_to_it:" << d1 << ", pre_it_to_date:" << d2 << ", network_type:" << type;
        }
        break;
      }
    }
    record["vxq"] = NetworkTypeCodeName(type);
  }

  // Moves the date from the local clock to the corrected one by adding the offset. It must follow
  // AddNetworkFieldLocked, which compares the date with history times on the local clock. A date
  // that is 0, absent or not an integer stays as it is.
  void ShiftDate(Json::Value& record) {
    if (!record.isMember("date"))
      return;
    const Json::Value& date = record["date"];
    if (date.isInt64() && date.asInt64() != 0)
      record["date"] = Json::Int64(date.asInt64() + Offset());
  }

  const EngineEventReporterOptions options;

  // Separate from the session mutex, so a slow producer call does not hold up session updates.
  // Code here releases one of the two before taking the other.
  std::mutex handle_mutex;
  QlsClient* handle = nullptr;  // guarded by handle_mutex; null once closed
  // Whether a join gave log-service keys (guarded by handle_mutex): only
  // keys the service handed out are refreshed. A producer without keys
  // reports a refresh as due, but an application whose join carried no log
  // service has none to refresh.
  bool has_log_keys = false;

  std::mutex mutex;  // everything below
  std::string user_id, user_name, participant_id, app_id, room_name, room_id, join_id, pre_room_id;
  // Start of the join as given to ResetSession; UpdateSessionInfo subtracts it from the finish
  // time to get join_cost_ms.
  int64_t join_start_ms = 0;
  int32_t join_cost_ms = 0;
  std::deque<NetworkEntry> history;
  uint32_t local_width = 0, local_height = 0;
  // Sizes of remote users' video by user id; the local user's size is kept in the two fields
  // above.
  std::map<std::string, std::pair<int32_t, int32_t>> video_sizes;
  bool local_mirror = false;
  std::map<std::string, bool> mirrors;
  std::weak_ptr<void> owner;
  // Tells "no owner was ever set" from "the owner is gone", since a default weak_ptr also reports
  // expired.
  bool has_owner = false;
  // Credential refresh: one in flight; after a failure none before
  // `refresh_not_before_ms`.
  bool refresh_in_flight = false;
  // The wait chosen after the latest failure; 0 means the next failure starts from the base delay
  // again.
  int64_t refresh_backoff_ms = 0;
  int64_t refresh_not_before_ms = 0;
  bool web_tracking_noted = false;

  // Ends the refresh in flight and sets the earliest time for the next. The wait doubles with each
  // failure in a row up to the maximum: with a base of 1000 and a maximum of 5000 it runs 1000,
  // 2000, 4000, 5000, 5000.
  void RefreshFailed() {
    std::lock_guard<std::mutex> lock(mutex);
    refresh_in_flight = false;
    refresh_backoff_ms = refresh_backoff_ms == 0
                             ? options.refresh_backoff_ms
                             : std::min(refresh_backoff_ms * 2, options.refresh_backoff_max_ms);
    refresh_not_before_ms = Now() + refresh_backoff_ms;
  }
  // Clears the backoff too, so the next refresh that falls due may start at once.
  void RefreshAnswered() {
    std::lock_guard<std::mutex> lock(mutex);
    refresh_in_flight = false;
    refresh_backoff_ms = 0;
    refresh_not_before_ms = 0;
  }
  // Without an owner set the answer is true, so a reporter used on its own still handles refresh
  // answers.
  bool OwnerAlive() {
    std::lock_guard<std::mutex> lock(mutex);
    return !has_owner || !owner.expired();
  }
  void HandleRefreshAnswer(int status, const std::string& body, const std::function<void(const std::string&)>& done);
};

// stats_ is built from core_, so core_ has to be declared before it in the class. Members are
// destroyed in reverse order, which also keeps the Core alive behind the raw pointer in the
// fallback clock for as long as stats_ exists.
EngineEventReporter::EngineEventReporter(EngineEventReporterOptions options)
    : core_(std::make_shared<Core>(std::move(options))),
      stats_(core_->options.engine_ms ? core_->options.engine_ms : std::function<int64_t()>([c = core_.get()] {
        return c->Now();
      })) {
  // Without a create function the handle stays null and Send drops its records; session tracking
  // works as usual.
  core_->handle = core_->options.qls.create ? core_->options.qls.create() : nullptr;
  core_->pre_room_id = qls_random_string(kPreRoomIdLength);
}

// Unregisters first, while the object is still whole, because SetLogServiceKeys gave the link a
// pointer to this reporter. The Core may live on in a pending refresh callback, so the handle is
// set to null there and not just destroyed.
EngineEventReporter::~EngineEventReporter() {
  GetLogManagerLink()->UnregisterLogListener(this);
  QlsClient* handle;
  {
    std::lock_guard<std::mutex> lock(core_->handle_mutex);
    handle = core_->handle;
    core_->handle = nullptr;
  }
  // The handle is used only under handle_mutex, so once it has been taken out no other call can
  // still be using it. That lets destroy run without the lock.
  if (handle && core_->options.qls.destroy)
    core_->options.qls.destroy(handle);
}

// The owner is held weakly and does not live longer because of it. Once it has expired, no new
// refresh starts and an answer on its way is ignored.
void EngineEventReporter::SetOwner(std::weak_ptr<void> owner) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->owner = std::move(owner);
  core_->has_owner = true;
}

// Replaces the whole description for the process, so records of every reporter use it from then
// on. Fields left empty in info are not added to records.
void EngineEventReporter::SetDeviceInfo(const DeviceInfo& info) {
  std::lock_guard<std::mutex> lock(DeviceMutex());
  Device() = info;
}

// Starts a new session: replaces the identity and join data in one locked step, so no record mixes
// two sessions. The statistics are reset after the lock is released.
void EngineEventReporter::ResetSession(const std::string& user_id, const std::string& user_name,
                                       const std::string& participant_id, const std::string& app_id,
                                       const std::string& room_name, const std::string& room_id,
                                       int64_t join_start_ms, const std::string& join_id) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->user_id = user_id;
    core_->user_name = user_name;
    core_->participant_id = participant_id;
    core_->app_id = app_id;
    core_->room_name = room_name;
    core_->room_id = room_id;
    core_->join_start_ms = join_start_ms;
    core_->join_id = join_id;
    core_->join_cost_ms = 0;
    // Keeps only the newest entry. The network has not changed because a session began, so
    // dropping that one as well would label records "unknown" until the next change.
    if (core_->history.size() >= 2)
      core_->history.erase(core_->history.begin(), core_->history.end() - 1);
  }
  stats_.ResetSession(join_start_ms);
}

// Applies what the join answer settled. The room name and join id from ResetSession stay in force,
// and the finish time must come from the same clock as the join start.
void EngineEventReporter::UpdateSessionInfo(const std::string& user_id, const std::string& user_name,
                                            const std::string& participant_id, const std::string& app_id,
                                            const std::string& room_id, int64_t join_finish_ms) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->user_id = user_id;
    core_->participant_id = participant_id;
    core_->app_id = app_id;
    core_->room_id = room_id;
    // A name given at the start of the join wins; the one passed here only fills a gap.
    if (core_->user_name.empty())
      core_->user_name = user_name;
    core_->join_cost_ms = static_cast<int32_t>(join_finish_ms - core_->join_start_ms);
  }
  stats_.SetJoinSuccess(join_finish_ms);
}

// Returns the completed record as compact JSON, or just the masked input when it is not a JSON
// object, in which case nothing is sent.
std::string EngineEventReporter::ProcessStatsEvent(const std::string& input) {
  // Secret members (tokens, key secrets, passwords) never reach a record,
  // a log line or the statistics callbacks.
  const std::string text = MaskSecrets(input);
  Json::Value record;
  if (!ReadRecord(text, &record) || !record.isObject())
    return text;
  // Fetched before the lock, so there is no call into the log manager link while the session mutex
  // is held.
  const std::string manager_id = GetLogManagerLink()->LogManagerId();
  std::string out;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->AddCommonFieldsLocked(record, manager_id);
    core_->AddNetworkFieldLocked(record);
  }
  // Taken before ShiftDate, so the returned text keeps the local date while the record sent
  // carries the corrected one. For a date of 1000 and an offset of 50, the caller sees 1000 and
  // the producer gets 1050.
  out = Compact(record);
  core_->ShiftDate(record);
  core_->Send(record);
  return out;
}

void EngineEventReporter::SendStatsEvent(const std::string& text) {
  const std::string out = ProcessStatsEvent(text);
  VELA_LOG(INFO) << "Send stats event " << MaskSecrets(out);
}

// Null params or a null remote user leave the member out altogether, while an empty string is
// still passed on to the record.
void EngineEventReporter::ReportApiEvent(const std::string& api, const char* remote_user_id, const char* params) {
  CompactJsonObject record;
  record.Add("logCatgory", kRoomStats).Add("module", "api").Add("event", api);
  if (params)
    record.Add("attr_param", params);
  if (remote_user_id)
    record.Add("remoteUserId", remote_user_id);
  record.AddRaw("date", std::to_string(core_->Now()));
  SendStatsEvent(record.Finish());
}

// Sends the fields just as given: no session, device or network fields are added and a date is not
// shifted, so the caller provides whatever the record needs.
void EngineEventReporter::AddLogRecord(const std::map<std::string, std::string>& record) {
  if (record.empty())
    return;
  Json::Value value(Json::objectValue);
  for (const auto& [key, text] : record)
    value[key] = text;
  core_->Send(value);
}

// For records built in place, which need no parsing. It writes into the caller's record and takes
// the session mutex itself, so callers must not hold that mutex.
void EngineEventReporter::SendEvent(Json::Value& record, const char* category, const char* module,
                                    const char* event) {
  record["logCatgory"] = category;
  record["module"] = module;
  record["event"] = event;
  const std::string manager_id = GetLogManagerLink()->LogManagerId();
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->participant_id.empty())
      record["participantId"] = core_->participant_id;
    // The record is dated now, so the newest history entry is the right network type and the
    // search in AddNetworkFieldLocked is not needed.
    record["date"] = Json::Int64(core_->Now());
    record["vxq"] = NetworkTypeCodeName(core_->history.empty() ? 0 : core_->history.back().type);
    core_->AddCommonFieldsLocked(record, manager_id);
  }
  core_->ShiftDate(record);
  core_->Send(record);
}

void EngineEventReporter::OnAppBackground(bool background) {
  Json::Value record(Json::objectValue);
  SendEvent(record, kRoomStats, "conference", background ? "app_background" : "app_foreground");
}

void EngineEventReporter::OnRssiChanged(int32_t rssi, int32_t duration_ms) {
  Json::Value record(Json::objectValue);
  record["rssi"] = rssi;
  record["attr_duration_ms"] = duration_ms;
  SendEvent(record, kRoomStats, "network", "network_rssi_change");
}

// With record_only set, the type enters the history for later lookups but no event is sent.
void EngineEventReporter::OnNetworkTypeChanged(int32_t type, bool record_only) {
  Json::Value record(Json::objectValue);
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->history.push_back({core_->Now(), type});
    // Drops the oldest entries first, so the newest type is kept and memory use stays bounded.
    while (core_->history.size() > static_cast<size_t>(kNetworkHistoryLimit))
      core_->history.pop_front();
    if (record_only)
      return;
    // The new type is already in the list, so the previous one is second from the end. After a
    // first report there is none, and pre_vxq is left out.
    if (core_->history.size() >= 2) {
      const int32_t previous = core_->history[core_->history.size() - 2].type;
      record["pre_vxq"] = NetworkTypeCodeName(previous);
      VELA_LOG(INFO) << "network type change, pre_type:" << previous << ", current_type:" << type;
    }
  }
  // Called after the block above has released the mutex: SendEvent locks it again, and a
  // std::mutex must not be locked twice by one thread.
  SendEvent(record, kRoomStats, "network", "network_type_change");
}

namespace {

// The start of a record the reporter builds: category, module, event, date
// and, when known, the participant id.
CompactJsonObject BuiltRecord(const char* category, const char* module, const char* event, int64_t now,
                              const std::string& pid) {
  CompactJsonObject record;
  record.Add("logCatgory", category).Add("module", module).Add("event", event);
  record.AddRaw("date", std::to_string(now)).Add("participantId", pid);
  return record;
}

}  // namespace

// The participant id is copied in a short locked block because ProcessStatsEvent takes the same
// mutex. The other handlers that build a record this way depend on the same split.
void EngineEventReporter::OnLocalFirstDraw() {
  std::string pid;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    pid = core_->participant_id;
  }
  ProcessStatsEvent(BuiltRecord(kChannelStats, "video_device", "firstdraw", core_->Now(), pid).Finish());
}

// Uses the same module and event as the local first draw; the remote user, stream and participant
// members are what tell the two records apart.
void EngineEventReporter::OnRemoteFirstDraw(const std::string& uid, const std::string& stream_id,
                                            const std::string& participant_id, int32_t source_type, int32_t width,
                                            int32_t height) {
  std::string pid;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    pid = core_->participant_id;
  }
  CompactJsonObject record = BuiltRecord(kChannelStats, "video_device", "firstdraw", core_->Now(), pid);
  record.Add("remoteUserId", uid).Add("remoteStreamId", stream_id).Add("remoteParticipantId", participant_id);
  record.Add("attr_source", SourceTypeName(source_type));
  record.AddRaw("attr_width", std::to_string(width)).AddRaw("attr_height", std::to_string(height));
  ProcessStatsEvent(record.Finish());
}

// Feeds the report to the running statistics as well as sending a record. The size goes only into
// the record.
void EngineEventReporter::OnLocalRenderReport(int32_t source_type, int64_t duration_ms, int32_t frames,
                                              uint32_t width, uint32_t height) {
  VELA_LOG(VERBOSE) << "OnLocalRenderReport , source_type " << source_type << ", duration " << duration_ms
                       << ", rendered_frames " << frames << ", width " << width << ", height " << height;
  stats_.OnLocalRenderReport(source_type, duration_ms, frames);
  std::string pid;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    pid = core_->participant_id;
  }
  CompactJsonObject record = BuiltRecord(kChannelStats, "renderer", "stats", core_->Now(), pid);
  record.Add("attr_source", SourceTypeName(source_type));
  record.AddRaw("attr_duration_ms", std::to_string(duration_ms)).AddRaw("attr_frames", std::to_string(frames));
  record.AddRaw("attr_width", std::to_string(width)).AddRaw("attr_height", std::to_string(height));
  ProcessStatsEvent(record.Finish());
}

// Unlike the local report, this one does not update stats_; it only produces a record.
void EngineEventReporter::OnRemoteRenderReport(const std::string& uid, const std::string& stream_id,
                                               const std::string& participant_id, int32_t source_type,
                                               int64_t duration_ms, int32_t frames, uint32_t width,
                                               uint32_t height) {
  VELA_LOG(VERBOSE) << "OnRemoteRenderReport uid:" << uid << ", stream_id " << stream_id << ", source_type "
                       << source_type << ", duration " << duration_ms << ", rendered_frames " << frames
                       << ", width " << width << ", height " << height;
  std::string pid;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    pid = core_->participant_id;
  }
  CompactJsonObject record = BuiltRecord(kChannelStats, "renderer", "stats", core_->Now(), pid);
  record.Add("remoteUserId", uid).Add("remoteStreamId", stream_id).Add("remoteParticipantId", participant_id);
  record.Add("attr_source", SourceTypeName(source_type));
  record.AddRaw("attr_duration_ms", std::to_string(duration_ms)).AddRaw("attr_frames", std::to_string(frames));
  record.AddRaw("attr_width", std::to_string(width)).AddRaw("attr_height", std::to_string(height));
  ProcessStatsEvent(record.Finish());
}

void EngineEventReporter::OnRtmUserNotFound(const std::string& action, const std::string& remote_participant_id) {
  std::string pid;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    pid = core_->participant_id;
  }
  CompactJsonObject record;
  record.Add("logCatgory", "rtm").Add("module", "rtm").Add("event", "user_not_found").Add("action", action);
  record.AddRaw("date", std::to_string(core_->Now())).Add("participantId", pid);
  record.Add("remoteParticipantId", remote_participant_id);
  ProcessStatsEvent(record.Finish());
}

// An empty user id or the current user's own id means the local video. A size with a zero side is
// ignored, so the last usable size stays.
void EngineEventReporter::UpdateVideoAspectRatio(const std::string& user_id, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0)
    return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (user_id.empty() || user_id == core_->user_id) {
      core_->local_width = width;
      core_->local_height = height;
    } else {
      const std::pair<int32_t, int32_t> size(static_cast<int32_t>(width), static_cast<int32_t>(height));
      auto found = core_->video_sizes.find(user_id);
      // Repeated reports of an unchanged remote size return here and leave no line in the log.
      if (found != core_->video_sizes.end() && found->second == size)
        return;
      core_->video_sizes[user_id] = size;
    }
  }
  VELA_LOG(INFO) << "UpdateVideoAspectRatio uid:" << user_id << ", " << width << "x" << height;
}

// Chooses between local and remote in the same way as UpdateVideoAspectRatio. The comparison uses
// the user id of the moment, so set the session first when passing the local id.
void EngineEventReporter::UpdateVideoMirror(const std::string& user_id, bool mirror) {
  VELA_LOG(INFO) << "UpdateVideoMirror uid:" << user_id << ", " << mirror;
  std::lock_guard<std::mutex> lock(core_->mutex);
  if (user_id.empty() || user_id == core_->user_id)
    core_->local_mirror = mirror;
  else
    core_->mirrors[user_id] = mirror;
}

// Picks out device start, stop and error codes and turns them into records; everything else goes
// to the statistics. Module and code must both match: code 12005 is a camera start only under
// "video_device".
void EngineEventReporter::OnMvxEvent(const vela::media::StatsItem& item, EventDispatcher* dispatcher) {
  const std::string& name = item.module;
  const int32_t code = item.code;
  const char* module = nullptr;
  const char* event = nullptr;
  bool with_code = false;
  if (name == "video_device" && (code == 12005 || code == 12011)) {
    module = "video_device";
    event = code == 12005 ? "start" : "stop";
  } else if (name == "screen_device" && (code == 12205 || code == 12211)) {
    module = "screen_device";
    event = code == 12205 ? "start" : "stop";
  } else if (name == "audio_device" && code == 11005) {
    module = "audio_device";
    event = "start";
  } else if (name == "audio_device" &&
             (code == 11000 || code == 11002 || code == 11006 || code == 11009 || code == 11010)) {
    module = "audio_device";
    event = "error";
    with_code = true;
  }
  // A null module means no branch above matched. Items that did match are sent as records and do
  // not reach stats_ or the dispatcher.
  if (!module) {
    stats_.OnMvxEvent(item, dispatcher);
    return;
  }
  std::string pid;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    pid = core_->participant_id;
  }
  CompactJsonObject record;
  record.Add("logCatgory", kChannelStats).Add("module", module).Add("event", event);
  if (with_code)
    record.AddRaw("code", std::to_string(code));
  record.AddRaw("date", std::to_string(core_->Now())).Add("participantId", pid);
  ProcessStatsEvent(record.Finish());
}

RtcEngineStats EngineEventReporter::GetRtcEngineStats() const { return stats_.GetRtcEngineStats(); }

// The secret comes before the key id in this parameter list, while set_keys takes the id first.
// All are strings, so the compiler would not notice a swap.
void EngineEventReporter::SetLogServiceKeys(const std::string& endpoint, const std::string& project,
                                            const std::string& logstore, const std::string& security_token,
                                            const std::string& expiration, const std::string& access_key_secret,
                                            const std::string& access_key_id) {
  {
    std::lock_guard<std::mutex> lock(core_->handle_mutex);
    if (core_->handle && core_->options.qls.set_keys) {
      core_->options.qls.set_keys(core_->handle, endpoint.c_str(), project.c_str(), logstore.c_str(),
                                  access_key_id.c_str(), access_key_secret.c_str(), security_token.c_str(),
                                  expiration.c_str());
      // Set only once keys have really gone to a live producer; RefreshLogServiceToken asks the
      // producer about expiry only after that.
      core_->has_log_keys = true;
    }
  }
  // Done after handle_mutex is released, so the link is not called under it. The destructor undoes
  // the registration.
  GetLogManagerLink()->RegisterLogListener(this);
}

// Handles the answer to a refresh. Each way out goes through RefreshAnswered or RefreshFailed,
// because otherwise refresh_in_flight would stay set and block later refreshes.
void EngineEventReporter::Core::HandleRefreshAnswer(int status, const std::string& body,
                                                   const std::function<void(const std::string&)>& done) {
  VELA_LOG(INFO) << "gslb response: " << status;
  // With the owner gone the answer is of no use, but it is no failure either, so the in-flight
  // mark is cleared without a backoff.
  if (!OwnerAlive()) {
    RefreshAnswered();
    return;
  }
  if (status != 200) {
    VELA_LOG(ERROR) << "access gslb service failed: status=" << status;
    RefreshFailed();
    return;
  }
  Json::Value root;
  std::string endpoint, project, logstore, token, expiration, key_id, secret, bucket, store_endpoint, engine_token;
  int64_t lifetime = 0;
  if (ReadRecord(body, &root) && root.isObject()) {
    const Json::Value& code = root.get("statusCode", Json::Value());
    // The body may carry its own status besides the HTTP one. A missing or non-numeric code is let
    // through; any integral value other than 200 is a failure.
    if (code.isIntegral() && !(code.isInt64() && code.asInt64() == 200)) {
      VELA_LOG(ERROR) << "gslb respond with error code " << RecordValueText(code);
      RefreshFailed();
      return;
    }
    // Gives an empty string for a member that is missing or not a string, which the checks further
    // down treat as absent.
    auto text = [](const Json::Value& object, const char* key) {
      const Json::Value& v = object.get(key, Json::Value());
      return v.isString() ? v.asString() : std::string();
    };
    const Json::Value& service = root.get("logService", Json::Value());
    if (service.isObject()) {
      endpoint = text(service, "endpoint");
      project = text(service, "project");
      logstore = text(service, "logstore");
      bucket = text(service, "storeBucket");
      store_endpoint = text(service, "storeEndpoint");
      const Json::Value& credentials = service.get("credentials", Json::Value());
      if (credentials.isObject()) {
        token = text(credentials, "securityToken");
        secret = text(credentials, "accessKeySecret");
        key_id = text(credentials, "accessKeyId");
        const Json::Value& duration = credentials.get("durationSeconds", Json::Value());
        // The expiry text is worked out from the lifetime in seconds. Without a usable duration it
        // stays empty, and neither set of credentials below is applied.
        if (duration.isIntegral() && duration.isInt64()) {
          lifetime = duration.asInt64();
          expiration = FormatUtcAfterSeconds(lifetime);
        }
      }
    }
    const Json::Value& fresh = root.get("securityToken", Json::Value());
    if (fresh.isObject())
      engine_token = text(fresh, "securityToken");
  }
  RefreshAnswered();
  // Keys are replaced only as a full set, so a partial answer leaves the producer with the ones it
  // has.
  if (!endpoint.empty() && !project.empty() && !logstore.empty() && !token.empty() && !expiration.empty() &&
      !key_id.empty() && !secret.empty()) {
    VELA_LOG(INFO) << "refresh qls token";
    std::lock_guard<std::mutex> lock(handle_mutex);
    if (handle && options.qls.set_keys)
      options.qls.set_keys(handle, endpoint.c_str(), project.c_str(), logstore.c_str(), key_id.c_str(),
                           secret.c_str(), token.c_str(), expiration.c_str());
  }
  // The upload credentials share the key id, secret and token with the producer keys but need a
  // bucket and store endpoint of their own, so either set can be applied without the other.
  if (!bucket.empty() && !store_endpoint.empty() && !token.empty() && !expiration.empty() && !key_id.empty() &&
      !secret.empty()) {
    VELA_LOG(INFO) << "update yorb info, " << " yorbStoreEndpoint:" << store_endpoint
                   << " yorbStoreBucket:" << bucket << " securityToken:" << "******";
    GetLogManagerLink()->SetLogUploadCredentials(store_endpoint, bucket, key_id, secret, token, lifetime);
  }
  // Passes on the engine's own token, independent of both credential sets. It runs after the locks
  // are released, so the callback may call back into the reporter.
  if (!engine_token.empty() && done)
    done(engine_token);
}

// Meant to be called repeatedly: it returns at once unless the producer's keys or the upload
// credentials are due. The result arrives later in HandleRefreshAnswer, and done is called only if
// the answer holds a new engine token.
void EngineEventReporter::RefreshLogServiceToken(const std::string& base_address, const std::string& user_id,
                                                 const std::string& token, const std::string& app_id,
                                                 const std::string& channel_id,
                                                 std::function<void(const std::string&)> done) {
  int due = 0;
  {
    std::lock_guard<std::mutex> lock(core_->handle_mutex);
    if (core_->handle && core_->has_log_keys && core_->options.qls.need_refresh_keys)
      due = core_->options.qls.need_refresh_keys(core_->handle);
  }
  if (!due && !GetLogManagerLink()->LogUploadCredentialsExpiring(kUploadExpiryMarginS))
    return;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->has_owner && core_->owner.expired())
      return;
    // The test and the setting of refresh_in_flight share one locked block, so two threads calling
    // together cannot both start a request.
    if (token.empty() || core_->refresh_in_flight || core_->Now() < core_->refresh_not_before_ms)
      return;
    core_->refresh_in_flight = true;
  }
  const std::string url = base_address + "/v1/users/" + user_id + "/log-service/";
  const std::string body =
      CompactJsonObject().Add("appId", app_id).Add("channelId", channel_id).Add("securityToken", token).Finish();
  VELA_LOG(INFO) << "refresh logService token: url=" << url;
  // The callbacks hold the Core and not the reporter, so an answer that arrives after the reporter
  // is destroyed still finds valid state, with a null handle.
  std::shared_ptr<Core> core = core_;
  PostJsonWithRetryAsync(
      url, body, token, kRefreshAttempts, {2, 4, 4},
      [core, done](int status, const std::string& answer) { core->HandleRefreshAnswer(status, answer, done); },
      [core](int code, const std::string& message) {
        if (core->OwnerAlive())
          VELA_LOG(ERROR) << "failed to refresh logService token (" << code << ", "
                             << MaskSecrets(message.substr(0, 256)) << ")";
        // Runs whether or not the owner is alive, since it also clears the in-flight mark.
        core->RefreshFailed();
      });
}

// Posts one session record straight to the web-tracking host, not through the producer. The date
// is not shifted on this path.
void EngineEventReporter::PostSessionLogs(const std::string& text) {
  Json::Value record;
  if (!ReadRecord(MaskSecrets(text), &record) || !record.isObject())
    return;
  const std::string manager_id = GetLogManagerLink()->LogManagerId();
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // Comes before the host check, so a join_mvx or leave record still updates the pre-room id
    // when nothing is posted.
    core_->AddCommonFieldsLocked(record, manager_id);
    core_->AddNetworkFieldLocked(record);
    if (core_->options.web_tracking_host.empty()) {
      // The flag limits this message to once per reporter, however many records are skipped.
      if (!core_->web_tracking_noted)
        VELA_LOG(INFO) << "no web-tracking host: session records are not posted";
      core_->web_tracking_noted = true;
      return;
    }
  }
  const std::string body = "{\"__topic__\":\"session\", \"__logs__\":[" + Compact(record) + "]}";
  const std::string url =
      "https://" + core_->options.web_tracking_host + "/logstores/webtracking/track?APIVersion=0.6.0";
  const int64_t retry_ms = core_->options.session_post_retry_ms;
  // The callback waits and posts the same body once more; that second post has no callback, so
  // there is no third. It captures copies only and does not depend on the reporter still existing.
  PostJsonAsync(url, body, "", nullptr, [url, body, retry_ms](int, const std::string&) {
    SleepMs(retry_ms);
    PostJsonAsync(url, body, "", nullptr, nullptr);
  });
}

// Returns a copy made under the lock, since a reference could be read while a join or leave record
// changes the string.
std::string EngineEventReporter::pre_room_id() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->pre_room_id;
}
size_t EngineEventReporter::network_history_size() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->history.size();
}
bool EngineEventReporter::local_mirror() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->local_mirror;
}
// Both values are read under one lock, so the width and height come from the same update. They are
// 0 until a local size is reported.
std::pair<uint32_t, uint32_t> EngineEventReporter::local_video_size() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return {core_->local_width, core_->local_height};
}

}  // namespace vela::rtc
