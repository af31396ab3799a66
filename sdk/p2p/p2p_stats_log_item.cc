/*
 * Turns a queue of statistics events into a readable dump, a flat JSON record for each reported
 * event and one JSON report. An item is built with its identity and its events, then gets its
 * batch and stream options, and both have to be set before Serialize, which drains the events.
 * Every event goes into the dump, but only those at or above the configured level get a record and
 * a place in the report. Construction, the setters and Serialize must all run on the SDK thread,
 * and a check enforces it.
 */
#include "sdk/p2p/p2p_stats_log_item.h"

#include <time.h>

#include <algorithm>
#include <string_view>

#include "media_engine/api/mvx_config.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/runtime/sdk_utils.h"
#include "sdk/base/runtime/stats_vocabulary.h"
#include "sdk/base/statistics/conference_statistics_record.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::p2p {

using vela::media::MvxConfig;
using vela::media::StatsEvent;
using vela::media::StatsEventList;

namespace {

constexpr std::string_view kModuleVideoSendStream = "video_send_stream";
constexpr std::string_view kModuleVideoRecvStream = "video_recv_stream";
constexpr std::string_view kKeyStreamOptions = "stream_options";

// The dump's line form, as the conference reports write it: indented key,
// ":", the value (outside text escaped so it cannot start a line), ",\n".
void AppendDumpLine(std::string* text, std::string_view indent_key, std::string_view value) {
  text->append(indent_key);
  *text += ':';
  *text += zuv::conference::EscapeLogText(value);
  *text += ",\n";
}

// Gives the value as a complete JSON literal with its quotes, the form in which the common members
// are passed on.
std::string Quoted(std::string_view text) {
  std::string out;
  zuv::conference::AppendQuotedJson(text, &out);
  return out;
}

}  // namespace

P2pStatsLogItem::P2pStatsLogItem(std::string category,
                                 std::string room_id,
                                 std::string channel_id,
                                 StatsEventList events,
                                 std::shared_ptr<MvxConfig> config)
    : P2pStatsLogItem(std::move(category), std::move(room_id), std::move(channel_id), std::string(),
                      std::move(events), std::move(config)) {}

P2pStatsLogItem::P2pStatsLogItem(std::string category,
                                 std::string room_id,
                                 std::string channel_id,
                                 std::string remote_user_id,
                                 StatsEventList events,
                                 std::shared_ptr<MvxConfig> config)
    : SysInfo(zuv::base::GetSysInfo()),
      log_category_(std::move(category)),
      room_id_(std::move(room_id)),
      channel_id_(std::move(channel_id)),
      remote_user_id_(std::move(remote_user_id)),
      events_(std::move(events)),
      mvx_config_(std::move(config)) {
  // The shorter constructors delegate to this one, so the check covers all of them.
  RTC_CHECK(base::sdk_thread::IsCurrent());
}

P2pStatsLogItem::P2pStatsLogItem(std::string category,
                                 std::string room_id,
                                 StatsEventList events,
                                 std::shared_ptr<MvxConfig> config)
    : P2pStatsLogItem(std::move(category), std::move(room_id), std::string(), std::string(),
                      std::move(events), std::move(config)) {}

P2pStatsLogItem::~P2pStatsLogItem() = default;

void P2pStatsLogItem::SetBatch(std::string batch) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  batch_ = std::move(batch);
}

void P2pStatsLogItem::SetStreamOptions(std::string options) {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  stream_options_ = std::move(options);
}

void P2pStatsLogItem::Serialize() {
  RTC_CHECK(base::sdk_thread::IsCurrent());
  const std::shared_ptr<MvxConfig> config = vela::media::GetMvxConfig(mvx_config_);
  const bool with_remote_user = !remote_user_id_.empty() && config->GetStatsTrialConfig().enable_p2p_stats_remote_uid;
  // Read once, so one threshold holds for the whole item even if the configuration changes
  // meanwhile.
  const int32_t threshold = config->GetStatsConfig().level;

  header_.clear();
  text_ = "{\n";
  // Writes to the header and the dump together so that the two agree. Optional members are skipped
  // when empty instead of being written as empty strings.
  auto add_field = [this](const char* key, const char* indent_key, const std::string& value) {
    header_[key] = value;
    AppendDumpLine(&text_, indent_key, value);
  };
  add_field("logCatgory", "  logCatgory", log_category_);
  add_field("sdkVersion", "  sdkVersion", sdk.second);
  add_field("webrtcVersion", "  webrtcVersion", runtime.second);
  if (!room_id_.empty()) add_field("roomId", "  roomId", room_id_);
  if (!channel_id_.empty()) add_field("channelId", "  channelId", channel_id_);
  if (with_remote_user) add_field("remoteUserId", "  remoteUserId", remote_user_id_);
  text_ += "  reports:[\n";

  // The header as string members of every flat record.
  zuv::conference::RecordCommonMembers common;
  // Copies the header as it stands, so a field added to it after this point would be missing from
  // the records.
  for (const auto& [key, value] : header_) common.emplace_back(key, Quoted(value));

  std::string reports;
  while (!events_.empty()) {
    StatsEvent e = events_.PopFront();
    const std::string timestamp_text = std::to_string(e.time_ms);
    // create_time is in nanoseconds: 1700000000123000000 gives the date 1700000000123 in
    // milliseconds and 1700000000 seconds for the formatted one.
    const std::string date_text = std::to_string(e.create_time / 1000000);
    const std::string format_date = zuv::base::FormatLocalTime(static_cast<time_t>(e.create_time / 1000000000));

    text_ += "  {\n    timestamp:" + timestamp_text + ",\n    date:" + date_text + ",\n";
    AppendDumpLine(&text_, "    formatDate", format_date);
    AppendDumpLine(&text_, "    module", e.module);
    AppendDumpLine(&text_, "    event", e.event);
    text_ += "    level:" + std::to_string(e.level) + ",\n";
    if (!batch_.empty()) AppendDumpLine(&text_, "    batch", batch_);
    if (e.has_attributes) {
      // Only stats events of the two video modules get the options, and only if they already have
      // attributes. It has to happen before e.text is appended, since setting an attribute also
      // adds its dump line there.
      if (e.event == kEventStats && !stream_options_.empty() &&
          (e.module == kModuleVideoSendStream || e.module == kModuleVideoRecvStream)) {
        e.SetAttribute(kKeyStreamOptions, stream_options_);
      }
      text_ += "    attr:[\n";
      text_ += e.text;
      text_ += "    ]\n";
    }
    text_ += "  },\n";

    // Comes after the dump on purpose: with a threshold of 2, an event of level 1 is in the text
    // but has neither a record nor a report entry.
    if (e.level < threshold) continue;

    // One call feeds both outputs: the returned flat record goes to entries_, and the event's part
    // of the report is appended to reports.
    entries_.emplace_back(e.level, zuv::conference::AppendEventReport(e, batch_, date_text, timestamp_text,
                                                                      format_date, common, &reports));
  }
  text_ += "  ]\n}\n";

  // No event reached the threshold, so the JSON is left empty, while the header and the dump are
  // still filled in.
  if (reports.empty()) {
    json_.clear();
    return;
  }
  json_ = zuv::conference::FinishReport(common, std::move(reports));
}

}  // namespace zuv::p2p
