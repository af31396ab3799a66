// Statistics reports and the processing round that makes them.
#include "sdk/base/statistics/conference_statistics_report.h"

#include <algorithm>

#include "media_engine/api/mvx_config.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_utils.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/base/statistics/conference_statistics_names.h"
#include "sdk/base/statistics/conference_statistics_record.h"
#include "sdk/base/statistics/conference_statistics_util.h"

namespace zuv::conference {

using vela::media::MvxConfig;
using vela::media::StatsEvent;
using vela::media::StatsEventList;
namespace names = stats_names;

// The function's static lives until the program ends, which lets each report keep a plain
// reference to it.
const StatisticsVersionInfo& GetStatisticsVersionInfo() {
  static const StatisticsVersionInfo info{"unknown+005d6c92", "unknown+3c445bc8"};
  return info;
}

StatisticsReport::StatisticsReport(StatisticsReportHeader header, StatsEventList events,
                                   std::shared_ptr<MvxConfig> config)
    : version_(GetStatisticsVersionInfo()),
      header_(std::move(header)),
      events_(std::move(events)),
      config_(std::move(config)) {}

// Serialize() drains the event list, so a second pass would find no events; the flag turns
// repeated calls into no-ops. SetBatch() has to come first, because the batch is written into the
// texts here.
void StatisticsReport::Build() {
  if (built_) return;
  built_ = true;
  json_text_ = Serialize();
}

namespace {

bool IsVideoStreamModule(const std::string& module) {
  return module == names::kModuleVideoSendStream || module == names::kModuleVideoRecvStream;
}

void AppendDumpLine(std::string* dump, const char* indent_key, std::string_view value) {
  *dump += indent_key;
  *dump += ':';
  *dump += EscapeLogText(value);
  *dump += ",\n";
}

}  // namespace

namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendQuotedJson(text, &out);
  return out;
}

}  // namespace

// One pass over the events writes the text dump, each passing event's object
// of "reports" and its flat record; the report object is put together from
// those texts at the end.
std::string StatisticsReport::Serialize() {
  // Room for the usual sizes, so the texts grow without copies.
  text_dump_.reserve(512 + events_.size() * 384);
  text_dump_ = "{\n";
  // Fields added here appear in the dump and the common fields even when their value is empty,
  // unlike the identifiers below.
  auto add_field = [&](const char* key, const char* indent_key, const std::string& value) {
    common_fields_[key] = value;
    AppendDumpLine(&text_dump_, indent_key, value);
  };
  add_field("logCatgory", "  logCatgory", header_.log_category);
  add_field("sdkVersion", "  sdkVersion", version_.sdk_version);
  add_field("webrtcVersion", "  webrtcVersion", version_.webrtc_version);
  const std::pair<const char*, const std::string*> ids[] = {
      {"roomId", &header_.room_id},
      {"participantId", &header_.participant_id},
      {"channelId", &header_.channel_id},
      {"sessionId", &header_.session_id},
      {"audioSessionId", &header_.audio_session_id},
      {"remoteStreamId", &header_.remote_stream_id},
      {"remoteUserId", &header_.remote_user_id},
      {"remoteParticipantId", &header_.remote_participant_id},
      {"remoteAddress", &header_.remote_address},
  };
  for (const auto& [key, value] : ids) {
    // An empty identifier is left out of the dump, the report and the flat records alike. This is
    // how a room report, which sets few identifiers, goes without the channel ones.
    if (value->empty()) continue;
    common_fields_[key] = *value;
    text_dump_ += "  ";
    AppendDumpLine(&text_dump_, key, *value);
  }
  text_dump_ += "  reports:[\n";

  // The header members as they appear in every flat record.
  RecordCommonMembers common;
  common.reserve(common_fields_.size());
  // The keys are views into the strings of `common_fields_`, so that map must not lose entries
  // while `common` is in use. Values are quoted once here and reused for each event.
  for (const auto& [key, value] : common_fields_) common.emplace_back(key, Quoted(value));

  const int32_t threshold = vela::media::GetMvxConfig(config_)->GetStatsConfig().level;
  std::string reports_text;
  reports_text.reserve(events_.size() * 320);
  bool passed = false;
  records_.reserve(events_.size());
  while (!events_.empty()) {
    StatsEvent e = events_.PopFront();
    // `create_time` is in nanoseconds: 1700000000123456789 gives a date of 1700000000123 in
    // milliseconds, and 1700000000 seconds for the local time text. `time_ms` is a separate
    // figure, and the elapsed time below is reckoned from that one.
    const int64_t date = e.create_time / 1000000;
    const std::string format_date =
        base::FormatLocalTime(static_cast<time_t>(e.create_time / 1000000000));
    const std::string timestamp_text = std::to_string(e.time_ms);
    const std::string date_text = std::to_string(date);

    text_dump_ += "  {\n    timestamp:";
    text_dump_ += timestamp_text;
    text_dump_ += ",\n    date:";
    text_dump_ += date_text;
    text_dump_ += ",\n";
    AppendDumpLine(&text_dump_, "    formatDate", format_date);
    AppendDumpLine(&text_dump_, "    module", e.module);
    AppendDumpLine(&text_dump_, "    event", e.event);
    text_dump_ += "    level:";
    text_dump_ += std::to_string(e.level);
    text_dump_ += ",\n";
    if (!batch_.empty()) AppendDumpLine(&text_dump_, "    batch", batch_);

    const bool video_stream = IsVideoStreamModule(e.module);
    // Header figures that belong to a video stream travel as attributes of its stats events, not
    // as common fields. They are set before the event is rendered further down.
    if (e.has_attributes && video_stream && e.event == kEventStats) {
      e.SetAttribute(names::kKeyStreamOptions, header_.stream_options);
      e.SetAttribute(kKeyMute, header_.mute);
      e.SetAttribute(kKeyMuteChanged, header_.mute_changed);
    }
    if (video_stream && e.event == names::kEventFirstFrame) {
      int64_t elapsed;
      // -1 stands for no failover, so the first frame is timed from the start: a frame at 5200
      // with a start of 5000 gives 200. Otherwise the failover time is the starting point, and the
      // type attribute tells the two cases apart.
      if (header_.failover_time_ms == -1) {
        e.SetAttribute(kKeyType, names::kValueTypeInitialize);
        elapsed = e.time_ms - header_.start_time_ms;
      } else {
        e.SetAttribute(kKeyType, names::kValueTypeServerFailover);
        elapsed = e.time_ms - header_.failover_time_ms;
      }
      e.SetAttribute(kKeyElapseTime, elapsed);
      e.SetAttribute(kKeyMuteDuration, header_.mute_duration_ms);
    }
    // The host IP is not among the common fields; it goes only into the events that IsHostIpEvent
    // picks.
    if (!header_.host_ip.empty() && IsHostIpEvent(e.module, e.event)) {
      e.SetAttribute(kKeyHostIp, header_.host_ip);
    }
    if (e.has_attributes) {
      text_dump_ += "    attr:[\n";
      text_dump_ += e.text;
      text_dump_ += "    ]\n";
    }
    text_dump_ += "  },\n";

    // The dump is already written at this point, so it holds events of every level, while the
    // report and the records take only those at or above the threshold. With a threshold of 2, an
    // event of level 1 is in the dump alone.
    if (e.level < threshold) continue;

    records_.emplace_back(
        e.level, AppendEventReport(e, batch_, date_text, timestamp_text, format_date, common, &reports_text));
    passed = true;
  }
  text_dump_ += "  ]\n}\n";
  // With no passing event `reports_text` has no opening bracket, so FinishReport must not run. The
  // empty text goes together with an empty `records_`, which Process() tests.
  if (!passed) return std::string();

  return FinishReport(common, std::move(reports_text));
}

// ---- ConferenceStatistics: processing ---------------------------------------

std::unique_ptr<StatisticsReport> ConferenceStatistics::MakeConferenceReport(
    const std::string& log_category, const std::string& room_id, const std::string& host_ip,
    const std::string& participant_id, StatsEventList events, std::shared_ptr<MvxConfig> config) {
  StatisticsReportHeader header;
  header.log_category = log_category;
  header.room_id = room_id;
  header.host_ip = host_ip;
  header.participant_id = participant_id;
  return std::make_unique<StatisticsReport>(std::move(header), std::move(events),
                                            std::move(config));
}

// Moves the channel's pending events into a report and leaves the channel's list empty for the
// next round. Events that the registry collects for the channel's modules join them in the same
// report. Returns null when neither source gave any event.
std::unique_ptr<StatisticsReport> StatisticsChannel::MakeReport() {
  StatsEventList taken;
  taken.swap(events);
  if (registry) {
    for (const auto& [module, id] : modules) registry->CollectStats(&taken, module, id);
  }
  if (taken.empty()) return nullptr;
  StatisticsReportHeader header;
  header.log_category = names::kCategoryChannelStats;
  header.room_id = room_id;
  header.host_ip = host_ip;
  header.participant_id = participant_id;
  header.channel_id = channel_id;
  header.session_id = session_id;
  header.audio_session_id = audio_session_id;
  header.remote_stream_id = remote_stream_id;
  header.remote_user_id = remote_user_id;
  header.remote_participant_id = remote_participant_id;
  // The "remoteAddress" field of the report carries the channel's stream label.
  header.remote_address = stream_label;
  header.stream_options = options;
  header.mute = inactive ? "mute" : "unmute";
  header.mute_changed = std::to_string(active_change_count);
  // The count covers the time since the last report that was made. A round without events returns
  // earlier, so its changes carry over to the next report, while `inactive_total_ms` isn't reset
  // here.
  active_change_count = 0;
  header.start_time_ms = start_time_ms;
  header.mute_duration_ms = inactive_total_ms;
  header.failover_time_ms = reoffer_time_ms;
  return std::make_unique<StatisticsReport>(std::move(header), std::move(taken), config);
}

// Sets the batch before Build(), which writes it into the texts. A channel without events queues
// nothing.
void ConferenceStatistics::QueueChannelReport(const std::shared_ptr<StatisticsChannel>& channel,
                                              const std::string& batch) {
  std::unique_ptr<StatisticsReport> report = channel->MakeReport();
  if (!report) return;
  report->SetBatch(batch);
  report->Build();
  queued_reports_.push_back(std::move(report));
}

// One processing round, on the SDK thread only: takes the pending events, makes a room report and
// one report per channel that has events, and queues them. If the fast callback is on, the round's
// reports are also sent at once as one combined item.
void ConferenceStatistics::Process() {
  RTC_CHECK(sdk_thread::IsCurrent());
  ScopedStatsTrace trace("ConferenceStatistics::Process");
  StatsEventList taken;
  taken.swap(events_);
  if (registry_) {
    for (const auto& [module, id] : shared_modules_) registry_->CollectStats(&taken, module, id);
  }
  // One text for the whole round, so the room report and the channel reports made together share
  // the same batch.
  const std::string batch = std::to_string(WallNowMs());
  std::shared_ptr<MvxConfig> config = Config();
  auto fast = [&config] {
    return config->WithLock(
        [](const MvxConfig& c) { return c.kSdkConfig.arcrtc_fast_quality_callback_on; });
  };
  // Drops the oldest reports and keeps the newest kMaxQueuedReports. The trim runs before this
  // round adds its own, so the queue can exceed the limit by those until the next round. It must
  // also precede `first_new`, since erasing from the front would shift that index.
  if (queued_reports_.size() > kMaxQueuedReports) {
    queued_reports_.erase(queued_reports_.begin(),
                          queued_reports_.end() - static_cast<std::ptrdiff_t>(kMaxQueuedReports));
  }
  const size_t first_new = queued_reports_.size();
  const bool fast_at_start = fast();
  if (!taken.empty()) {
    std::unique_ptr<StatisticsReport> report =
        MakeConferenceReport(names::kCategoryRoomStats, room_id_, host_ip_, participant_id_,
                             std::move(taken), config_);
    report->SetBatch(batch);
    report->Build();
    queued_reports_.push_back(std::move(report));
  }
  for (const auto& [id, channel] : channels_) QueueChannelReport(channel, batch);

  // The switch is read under the config's lock both before and after the reports are built, and
  // only a round that finds it on both times sends the item. The queued reports stay in place
  // either way.
  if (!fast_at_start || !fast()) return;
  std::string combined;
  for (size_t i = first_new; i < queued_reports_.size(); ++i) {
    const StatisticsReport& report = *queued_reports_[i];
    // A report without records has an empty JSON text, which would leave a stray comma in the
    // array. Two reports A and B with records around an empty one give [A,B].
    if (report.records().empty()) continue;
    combined += combined.empty() ? "[" : ",";
    combined += report.json_text();
  }
  // Nothing is sent when no report of the round had a record, rather than an empty array.
  if (combined.empty()) return;
  combined += "]";
  ReportItem(vela::media::StatsItem(names::kItemStatisticsForApp, 1, kItemCodeStatistics,
                                    names::kItemNameCombine, std::move(combined)));
}

// Runs a round outside the usual schedule, and does nothing unless statistics are started. The
// channels' sources are started first so that the round comes after them.
void ConferenceStatistics::ForceProcess() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!IsStarted()) return;
  VELA_LOG(INFO) << "Force to get conference stats";
  for (const auto& [id, channel] : channels_) channel->StartSources();
  Process();
}

void ConferenceStatistics::StopStats() {
  RTC_CHECK(sdk_thread::IsCurrent());
  ScopedStatsTrace trace("ConferenceStatistics::StopStats");
  bool expected = true;
  // The exchange lets just one call run the final round; a repeated call, or one after Shutdown(),
  // skips it. All channels are flushed before any source is started, and both passes come before
  // Process().
  if (run_->started.compare_exchange_strong(expected, false)) {
    for (const auto& [id, channel] : channels_) channel->FlushSources();
    for (const auto& [id, channel] : channels_) channel->StartSources();
    Process();
    measurement_->StopSampleNetwork();
  }
  // Stands outside the started test, so the hardware monitor is told to stop even if statistics
  // never ran, provided that the config enables it and the callback is set.
  if (Config()->GetHardwareInfoConfig().systemPerformanceMonitor && deps_.stop_hardware_stats) {
    deps_.stop_hardware_stats(config_);
  }
}

// Tears down without a last round: pending events are not processed and queued reports are
// discarded. A caller that wants the final figures has to call StopStats() first.
void ConferenceStatistics::Shutdown() {
  RTC_CHECK(sdk_thread::IsCurrent());
  ScopedStatsTrace trace("ConferenceStatistics::Shutdown");
  // The flag is cleared, with a full fence behind it, before anything is torn down. A later
  // StopStats() or ForceProcess() then finds statistics stopped and starts no round on the cleared
  // channels.
  run_->started.store(false, std::memory_order_seq_cst);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  UnregisterObserver();
  ForgetVideoDumpStreams();
  channels_.clear();
  main_channel_.reset();
  queued_reports_.clear();
  queued_metric_reports_.clear();
}

}  // namespace zuv::conference
