// The quality-monitor record, the metric report built from its samples, and
// the audio volume and first-packet items.
#include <charconv>
#include <limits>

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
using vela::media::StatsItem;
namespace names = stats_names;

namespace {

// The two group names double as record members and as the sign of the nested layout: channel id,
// then "mode" and "streams". The other groups hold their values directly.
constexpr char kGroupVideoUp[] = "video_up";
constexpr char kGroupVideoDown[] = "video_down";
// The level reported when the loss rate or the round-trip time is not known.
constexpr int32_t kSignalLevelUnknown = 0;

// Saturates instead of wrapping. An average can pass 32 bits although each value fits: with
// per-sample counting, two streams of 2000000000 in one sample add up to 4000000000, which becomes
// 2147483647.
int32_t ClampToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

bool IsVideoGroup(const std::string& group) {
  return group == kGroupVideoUp || group == kGroupVideoDown;
}

// The text of "p" as a decimal 32-bit integer.
bool ParsePixels(const Json::Value& p, int32_t* out) {
  if (p.isInt()) {
    *out = p.asInt();
    return true;
  }
  if (!p.isString()) return false;
  const std::string text = p.asString();
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  // Comparing the end pointer rejects trailing characters: for "12x" the parser stops after 12 and
  // the result is false, though *out may already hold 12. Use *out only when the result is true.
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

// ---- Metric report -----------------------------------------------------------

// Visits every value of `key` that fits 32 bits in the samples, as the three
// aggregations read them. `count` gains one per visited value, or, for video
// groups with `per_sample_count`, one per sample that has the group.
template <class Visit>
void ConferenceStatistics::WalkSamples(const std::string& group, const std::string& key,
                                       const std::string& mode, bool per_sample_count,
                                       Visit&& visit, int64_t* count) {
  if (!quality_samples_.isArray()) return;
  for (const Json::Value& sample : quality_samples_) {
    const Json::Value* g = FindMember(sample, group.c_str());
    if (IsVideoGroup(group) && g != nullptr) {
      if (g->isObject()) {
        for (const std::string& name : g->getMemberNames()) {
          const Json::Value& entry = (*g)[name];
          const Json::Value* entry_mode = FindMember(entry, "mode");
          const Json::Value* streams = FindMember(entry, "streams");
          // Entries of another mode, or without a stream list, are passed over here, but the
          // sample itself is still counted below when per_sample_count is set.
          if (entry_mode == nullptr || streams == nullptr || !entry_mode->isString() ||
              entry_mode->asString() != mode || !streams->isArray()) {
            continue;
          }
          for (const Json::Value& s : *streams) {
            int32_t v;
            // Missing, fractional and out-of-range values are skipped without a visit; under
            // per-entry counting they also leave the divisor alone.
            if (!Int32Member(s, key.c_str(), &v)) continue;
            visit(v);
            if (!per_sample_count) ++*count;
          }
        }
      }
      // Counts the sample even if no stream matched the mode. One screen-only sample and one with
      // camera streams of 400000 and 200000 give 600000 / 2 = 300000 for the camera average.
      if (per_sample_count) ++*count;
    } else if (g != nullptr) {
      // Flat groups ignore the mode, and a sample without the value stays out of the count: 100,
      // 200 and an empty group average to 150.
      int32_t v;
      if (Int32Member(*g, key.c_str(), &v)) {
        visit(v);
        ++*count;
      }
    }
  }
}

int32_t ConferenceStatistics::AverageSampleValue(const std::string& group, const std::string& key,
                                                 const std::string& mode) {
  const bool fix = Config()->GetStatsTrialConfig().fix_video_upload_quality_metric;
  // Sixty-four bits are needed for long calls: 450 samples of 5000000 sum to 2250000000, above the
  // 32-bit maximum of 2147483647.
  int64_t sum = 0;
  int64_t count = 0;
  // The trial flag decides the divisor of the video groups. Two samples with layers of 300000 and
  // 100000 sum to 800000: divided by 2 samples that is the total over the layers, 400000; divided
  // by 4 stream entries it is 200000 per layer.
  WalkSamples(group, key, mode, fix, [&sum](int32_t v) { sum += v; }, &count);
  // Integer division drops the fraction; no counted value gives 0, which a reader cannot tell from
  // a true average of 0.
  return count == 0 ? 0 : ClampToInt32(sum / count);
}

int32_t ConferenceStatistics::MaxSampleValue(const std::string& group, const std::string& key,
                                             const std::string& mode) {
  // Starting from 0 makes 0 the result both for no data and for values that are all negative.
  int32_t max = 0;
  int64_t count = 0;
  WalkSamples(group, key, mode, /*per_sample_count=*/false,
              [&max](int32_t v) { max = std::max(max, v); }, &count);
  return max;
}

std::string ConferenceStatistics::TopResolution(const std::string& group, const std::string& key,
                                                const std::string& mode) {
  std::string result;
  // With 0 as the first bound and a strict comparison, a pixel count of 0 or less never wins and,
  // among equals, the first one visited stays.
  int32_t best = 0;
  if (!quality_samples_.isArray()) return result;
  for (const Json::Value& sample : quality_samples_) {
    const Json::Value* g = FindMember(sample, group.c_str());
    if (g == nullptr || !g->isObject()) continue;
    for (const std::string& name : g->getMemberNames()) {
      const Json::Value& entry = (*g)[name];
      const Json::Value* entry_mode = FindMember(entry, "mode");
      const Json::Value* streams = FindMember(entry, "streams");
      if (entry_mode == nullptr || streams == nullptr || !entry_mode->isString() ||
          entry_mode->asString() != mode || !streams->isArray()) {
        continue;
      }
      for (const Json::Value& s : *streams) {
        const Json::Value* resolution = FindMember(s, key.c_str());
        const Json::Value* pixels = FindMember(s, "p");
        int32_t v;
        if (resolution == nullptr || pixels == nullptr || !ParsePixels(*pixels, &v)) continue;
        // The type test comes before asString, which fails on arrays and objects. A stream that
        // does not pass leaves best unchanged, so it does not block a smaller one with a usable
        // text.
        if (v > best && resolution->isConvertibleTo(Json::stringValue)) {
          best = v;
          result = resolution->asString();
        }
      }
    }
  }
  return result;
}

void ConferenceStatistics::ReportMetric() {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::shared_ptr<MvxConfig> config = Config();
  const vela::media::StatsConfig stats = config->GetStatsConfig();
  // Leaving early keeps start_time_ms_ as it was, so the next report's duration also covers the
  // skipped time.
  if (stats.metric_upload_duration_ms < 1 || !quality_samples_.isArray() ||
      quality_samples_.empty()) {
    return;
  }
  StatsEvent event = MakeEvent(std::string(kModuleConference), std::string(kEventMvxMetric), 1);
  const int64_t now = NowMs();
  event.SetAttribute(names::kKeyBizType, kEventMvxMetric);
  event.SetAttribute(kKeyDuration, static_cast<int64_t>(now - start_time_ms_));

  struct Aggregate {
    const char* key;
    enum { kAverage, kMax, kResolution } kind;
    const char* group;
    const char* field;
    // Only the video groups look at the mode; flat groups pass an empty text.
    const char* mode;
  };
  // Row order is attribute order in the event text. Groups and fields must match the members that
  // ReportQualityMonitor writes. "a_j_a" and "a_j_m" read the same field: jitters of 30, 50 and 10
  // give the average 30 and the maximum 50.
  static constexpr Aggregate kAggregates[] = {
      {"r_b", Aggregate::kAverage, "network", "r_b", ""},
      {"s_b", Aggregate::kAverage, "network", "s_b", ""},
      {"l_r", Aggregate::kAverage, "network", "l_r", ""},
      {"rtt", Aggregate::kAverage, "network", "rtt", ""},
      {"a_s_b", Aggregate::kAverage, "audio_up", "b_r", ""},
      {"a_r_b", Aggregate::kAverage, "audio_down", "b_r", ""},
      {"a_r_l", Aggregate::kAverage, "audio_up", "dB", ""},
      {"a_p_l", Aggregate::kAverage, "audio_down", "dB", ""},
      {"a_j_a", Aggregate::kAverage, "audio_down", "a_j_m", ""},
      {"a_j_m", Aggregate::kMax, "audio_down", "a_j_m", ""},
      {"c_s_r", Aggregate::kResolution, kGroupVideoUp, "r", "camera"},
      {"c_s_b", Aggregate::kAverage, kGroupVideoUp, "b_r", "camera"},
      {"c_s_f", Aggregate::kMax, kGroupVideoUp, "fps", "camera"},
      {"c_r_r", Aggregate::kResolution, kGroupVideoDown, "r", "camera"},
      {"c_r_b", Aggregate::kAverage, kGroupVideoDown, "b_r", "camera"},
      {"c_r_f", Aggregate::kMax, kGroupVideoDown, "fps", "camera"},
      {"s_s_r", Aggregate::kResolution, kGroupVideoUp, "r", "screen"},
      {"s_s_b", Aggregate::kAverage, kGroupVideoUp, "b_r", "screen"},
      {"s_s_f", Aggregate::kMax, kGroupVideoUp, "fps", "screen"},
      {"s_r_r", Aggregate::kResolution, kGroupVideoDown, "r", "screen"},
      {"s_r_b", Aggregate::kAverage, kGroupVideoDown, "b_r", "screen"},
      {"s_r_f", Aggregate::kMax, kGroupVideoDown, "fps", "screen"},
  };
  for (const Aggregate& a : kAggregates) {
    switch (a.kind) {
      case Aggregate::kAverage:
        event.SetAttribute(a.key, AverageSampleValue(a.group, a.field, a.mode));
        break;
      case Aggregate::kMax:
        event.SetAttribute(a.key, MaxSampleValue(a.group, a.field, a.mode));
        break;
      case Aggregate::kResolution:
        event.SetAttribute(a.key, TopResolution(a.group, a.field, a.mode));
        break;
    }
  }
  // The samples may be dropped only after the loop above, which reads them for each row.
  quality_samples_ = Json::Value(Json::arrayValue);
  start_time_ms_ = now;

  // The event goes one way or the other, not both: into the conference's event queue, or as a
  // report of its own into queued_metric_reports_.
  if (!config->GetStatsConfig().metric_upload_fix_enable) {
    RecordEvent(event);
    return;
  }
  vela::media::StatsEventList list;
  list.Push(event);
  std::unique_ptr<StatisticsReport> report = MakeConferenceReport(
      names::kCategoryRoomStats, room_id_, host_ip_, participant_id_, std::move(list), config_);
  report->SetBatch(std::to_string(WallNowMs()));
  report->Build();
  queued_metric_reports_.push_back(std::move(report));
  // Tells the measurement that a report was queued; the extra text is empty, so the data itself is
  // not in the notice.
  measurement_->OnMvxEvent(StatsItem(names::kItemMetricUpload, 1, kItemCodeMetricUpload,
                                     names::kItemMetricUploadName, ""));
}

// ---- Quality monitor ---------------------------------------------------------

Json::Value ConferenceStatistics::QuerySharedSummary(const std::string& module) {
  StatsAttr attr;
  if (registry_) registry_->UpdateModuleSources(module, names::kSharedSourceId, &attr);
  return std::move(attr.value);
}

Json::Value ConferenceStatistics::BuildAudioDownSummary() {
  const bool jitter_on =
      Config()->GetStatsTrialConfig().enable_audio_recv_jitter_quality_monitor;
  Json::Value result(Json::objectValue);
  result["type"] = "download";
  // The bit rate is a total over the channels, the jitter their maximum: 48000 and 32000 give
  // 80000, while jitters of 20 and -1 give 20, since the maximum starts at 0.
  int64_t sum = 0;
  int32_t jitter = 0;
  for (const auto& [id, channel] : channels_) {
    StatsAttr attr(names::kModuleAudioRecvStream);
    channel->QueryModuleSummary(names::kModuleAudioRecvStream, &attr);
    if (FindMember(attr.value, "b_r") != nullptr) sum += IntOrDefault(attr.value, "b_r", 0);
    if (jitter_on) jitter = std::max(jitter, IntOrDefault(attr.value, "a_j_m", 0));
  }
  // The total keeps its 64 bits in the record, but WalkSamples skips it in the metric once it no
  // longer fits 32.
  result["b_r"] = Json::Value(static_cast<Json::Int64>(sum));
  if (jitter_on) result["a_j_m"] = jitter;
  Json::Value playout = QuerySharedSummary(names::kModuleAudioProcessing);
  result["dB"] = FindMember(playout, "dB") != nullptr ? IntOrDefault(playout, "dB", 90) : 90;
  return result;
}

void ConferenceStatistics::ApplyDownlinkLossRate(Json::Value* record) {
  std::shared_ptr<MvxConfig> config = Config();
  const vela::media::StatsTrialConfig trial = config->GetStatsTrialConfig();
  if (!config->GetAudioTransportConfig().send_side_bwe ||
      !trial.enable_recv_transport_lossrate_stats || !trial.enable_media_downlink_qm_lr) {
    return;
  }
  // -1 means that no channel has a loss rate, which keeps that case apart from a true rate of 0.
  int32_t worst = -1;
  for (const auto& [id, channel] : channels_) {
    StatsAttr attr(names::kModuleRecvTransportSeq);
    channel->QueryModuleSummary(names::kModuleRecvTransportSeq, &attr);
    if (FindMember(attr.value, "l_r") != nullptr) {
      worst = std::max(worst, IntOrDefault(attr.value, "l_r", -1));
    }
  }
  // The range is tested on the maximum, not per channel: rates 3 and 100 leave the network value
  // alone, and 3 is not used instead. 0 is valid and does replace it.
  if (worst < 0 || worst > 99) return;
  const Json::Value* network = FindMember(*record, names::kModuleNetwork);
  // Replaces an existing loss rate but never adds one, so a network summary without it still
  // yields the unknown level.
  if (network != nullptr && FindMember(*network, "l_r") != nullptr) {
    (*record)[names::kModuleNetwork]["l_r"] = worst;
  }
}

int32_t ConferenceStatistics::ComputeSignalLevel(Json::Value* record) {
  const Json::Value* network = FindMember(*record, names::kModuleNetwork);
  const Json::Value* loss = network != nullptr ? FindMember(*network, "l_r") : nullptr;
  const Json::Value* rtt = network != nullptr ? FindMember(*network, "rtt") : nullptr;
  if (loss != nullptr && rtt != nullptr) {
    // A loss that is not a 32-bit integer counts as the best level, so the delay alone decides.
    int32_t loss_level = 3;
    if (loss->isInt()) {
      int32_t l = loss->asInt();
      loss_level = l <= 20 ? 3 : l <= 40 ? 2 : l <= 99 ? 1 : 0;
    }
    if (!rtt->isInt()) return loss_level;
    int32_t r = rtt->asInt();
    if (r <= 350) return loss_level;
    int32_t delay_level = r <= 800 ? 2 : r <= 2999 ? 1 : 0;
    // The worse figure wins: loss 15 (level 3) with delay 900 (level 1) gives 1, and loss 35 with
    // delay 500 gives 2.
    return std::min(loss_level, delay_level);
  }
  // Without both figures nothing is known about the signal: neither the
  // best level nor a guess from other members is reported.
  if (Config()->GetStatsTrialConfig().fix_quality_monitor_signal_level &&
      measurement_->network_quality() != 2) {
    // The two branches differ in the logged text only; the returned level is the same.
    VELA_LOG(WARNING) << "cannot get loss_rate and rtt stats from quality monitor statistics "
                         "despite network access.";
  } else {
    VELA_LOG(WARNING) << "cannot get loss_rate and rtt stats from quality monitor statistics "
                         "bacause of free connection.";
  }
  return kSignalLevelUnknown;
}

void ConferenceStatistics::ReportQualityMonitor() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!Switch(names::kSwitchQualityMonitor)) return;
  Json::Value record(Json::objectValue);
  record["system"] = system_info();
  record[names::kModuleNetwork] = QuerySharedSummary(names::kModuleNetwork);
  record["audio_down"] = BuildAudioDownSummary();
  record["audio_up"] = QuerySharedSummary(names::kModuleAudioSendStream);
  Json::Value up(Json::objectValue);
  Json::Value down(Json::objectValue);
  for (const auto& [id, channel] : channels_) {
    Json::Value v = channel->BuildVideoSummary(names::kModuleVideoSendStream);
    // A null summary leaves the channel out, so the group lists just the channels that have
    // something to report.
    if (!v.isNull()) up[id] = std::move(v);
  }
  for (const auto& [id, channel] : channels_) {
    Json::Value v = channel->BuildVideoSummary(names::kModuleVideoRecvStream);
    if (!v.isNull()) down[id] = std::move(v);
  }
  record[kGroupVideoUp] = std::move(up);
  record[kGroupVideoDown] = std::move(down);
  // Has to run before the level is computed, which reads the loss rate this call may replace.
  ApplyDownlinkLossRate(&record);
  const int32_t level = ComputeSignalLevel(&record);
  Json::Value& network = record[names::kModuleNetwork];
  // The summary can be null; it is turned into an object so the level has a place to go.
  if (!network.isObject()) network = Json::Value(Json::objectValue);
  network["signal_level"] = level;
  // Without metric upload ReportMetric returns before it empties the samples, so storing them
  // would grow the array without end.
  if (Config()->GetStatsConfig().metric_upload_duration_ms >= 1) {
    if (!quality_samples_.isArray()) quality_samples_ = Json::Value(Json::arrayValue);
    // Appends a copy, because the same record is serialised for the item below.
    quality_samples_.append(record);
  }
  ReportItem(StatsItem(names::kItemQualityMonitor, 1, kItemCodeStatistics,
                       names::kItemNameCombine, CompactJson(record)));
}

// ---- Volume and first packet -------------------------------------------------

Json::Value ConferenceStatistics::QueryLocalVolume(const std::string& module) {
  StatsAttr attr;
  if (registry_) registry_->QueryVolume(module, names::kSharedSourceId, &attr);
  return std::move(attr.value);
}

void ConferenceStatistics::ReportAudioVolume() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The remote and local parts are independent; either can be sent without the other.
  if (Switch(names::kSwitchRemoteVolume) && audio_sfu_) {
    Json::Value list(Json::arrayValue);
    for (const auto& [id, channel] : channels_) {
      Json::Value v = channel->QueryRemoteVolume(names::kModuleAudioRecvStream);
      if (!v.isNull()) list.append(std::move(v));
    }
    if (!list.empty()) {
      Json::Value content(Json::objectValue);
      content[names::kItemRemoteVolume] = std::move(list);
      ReportItem(StatsItem(names::kItemRemoteVolume, 1, kItemCodeRemoteVolume,
                           names::kItemNameCombine, CompactJson(content)));
    }
  }
  if (Config()->GetArcRTCAudioConfig().enableGeneralAudioOpt) {
    Json::Value v = QueryLocalVolume(names::kModuleAudioSendStream);
    if (!v.isNull() && !(v.isObject() && v.empty())) {
      Json::Value content(Json::objectValue);
      content[names::kItemLocalVolume] = std::move(v);
      ReportItem(StatsItem(names::kItemLocalVolume, 1, kItemCodeLocalVolume,
                           names::kItemNameCombine, CompactJson(content)));
    }
  }
}

void ConferenceStatistics::ReportFirstAudioPacket(const StatsItem& item) {
  RTC_CHECK(sdk_thread::IsCurrent());
  Json::Value extra;
  if (!ParseJson(item.extra, &extra)) return;
  const Json::Value* index = FindMember(extra, "index");
  if (index == nullptr || !(index->isString() || index->isIntegral()) || index->isBool()) return;
  // As text, 31 and "31" look up the same source.
  const std::string id = index->asString();
  for (const auto& [channel_id, channel] : channels_) {
    // The first channel that owns the source answers and ends the search; an id no channel knows
    // produces no item.
    if (!channel->HasModuleSource(names::kModuleAudioRecvStream, id)) continue;
    Json::Value content(Json::objectValue);
    content["uid"] = channel->remote_user_id;
    ReportItem(StatsItem(names::kItemFirstAudioPacket, 1, kItemCodeFirstAudioPacket,
                         names::kItemNameCombine, CompactJson(content)));
    return;
  }
}

}  // namespace zuv::conference
