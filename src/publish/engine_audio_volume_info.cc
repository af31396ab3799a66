#include "src/publish/engine_audio_volume_info.h"

#include <algorithm>
#include <utility>

#include <json/json.h>

#include "media_engine/rtc_base/json_reader.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/platform_thread_types.h"
#include "src/dispatcher/event_dispatcher.h"

namespace vela::rtc {

namespace {

// Voice activity: a level above kVadMinVolume with a voice probability above
// kVadMinProbability counts as speech. A silent user becomes speaking after
// one speech update above kVadLoudVolume, or once kVadSpeakingCount speech
// updates are counted (each update without speech takes one back); each
// update without speech takes kVadDrop off a speaking user's counter, and
// below zero the user is silent again.
constexpr int32_t kVadMinVolume = 14;
constexpr int32_t kVadMinProbability = 49;
constexpr int32_t kVadLoudVolume = 24;
constexpr int32_t kVadSpeakingCount = 10;
constexpr int32_t kVadDrop = 5;

// The payload nests three levels; anything far deeper is not ours.
constexpr int kMaxPayloadDepth = 64;

int32_t IntOr(const Json::Value& object, const char* key, int32_t fallback) {
  const Json::Value& value = object[key];
  return value.isInt() ? value.asInt() : fallback;
}

}  // namespace

void TimedVolumeReportPacer::Wait(std::chrono::milliseconds interval) {
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.wait_for(lock, interval, [this] { return woken_; });
}

void TimedVolumeReportPacer::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void TimedVolumeReportPacer::Rearm() {
  std::lock_guard<std::mutex> lock(mutex_);
  woken_ = false;
}

EngineAudioVolumeInfo::EngineAudioVolumeInfo(std::weak_ptr<EventDispatcher> dispatcher,
                                             std::unique_ptr<VolumeReportPacer> pacer)
    : dispatcher_(std::move(dispatcher)),
      pacer_(pacer ? std::move(pacer) : std::make_unique<TimedVolumeReportPacer>()) {}

EngineAudioVolumeInfo::~EngineAudioVolumeInfo() { Stop(); }

int EngineAudioVolumeInfo::EnableAudioVolumeIndication(int interval, int smooth, int report_vad) {
  VELA_LOG(INFO) << "[audio]::EnableAudioVolumeIndication: interval = " << interval << ", smooth = " << smooth
                 << ", report_vad = " << report_vad;
  if (smooth < 0 || smooth > kMaxSmooth) {
    VELA_LOG(ERROR) << "[audio]::EnableAudioVolumeIndication: smooth must be within 0 and " << kMaxSmooth
                    << ", smooth = " << smooth;
    return kRefused;
  }
  if (interval <= 0) {
    Stop();
    return kOk;
  }
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    if (interval < kMinIntervalMs) {
      interval_ms_ = kMinIntervalMs;
      VELA_LOG(WARNING) << "[audio]::volume callback interval must bigger than 50 ms.";
    } else {
      interval_ms_ = interval;
    }
    smooth_ = smooth;
    report_vad_ = report_vad;
  }
  if (running_.load())
    return kOk;  // the thread takes the new settings at its next pass
  pacer_->Rearm();
  running_.store(true);
  thread_ = std::thread([this] { Run(); });
  return kOk;
}

void EngineAudioVolumeInfo::Stop() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_mutex_);
  if (running_.exchange(false)) {
    pacer_->Wake();
    VELA_LOG(INFO) << "[audio]::volume callback thread joinable";
    if (thread_.joinable()) {
      thread_.join();
      VELA_LOG(INFO) << "[audio]::volume callback thread joined";
    }
  }
  // Still under the lifecycle lock: a start that follows keeps its entries.
  std::lock_guard<std::mutex> lock(table_mutex_);
  table_.clear();
}

void EngineAudioVolumeInfo::HandleMvxEvent(const vela::media::StatsItem& item) {
  OnStatsItem(item.module, item.code, item.extra);
}

void EngineAudioVolumeInfo::OnStatsItem(const std::string& name, int32_t code, const std::string& text) {
  if (!running_.load())
    return;
  const bool remote = code == kRemoteItemCode && name == kRemoteItem;
  const bool local = code == kLocalItemCode && name == kLocalItem;
  if (!remote && !local)
    return;
  base::JsonReadOptions options;
  options.max_depth = kMaxPayloadDepth;
  Json::Value root;
  if (!base::ReadJsonText(text, &root, options) || !root.isObject())
    return;
  if (remote) {
    const Json::Value& list = root[kRemoteItem];
    if (!list.isArray())
      return;
    for (const Json::Value& element : list) {
      // An element that is not an object names no user.
      if (!element.isObject())
        continue;
      const Json::Value& uid = element["uid"];
      UpdateUser(uid.isString() ? uid.asString() : std::string(), IntOr(element, "volume", kDefaultVolume),
                 IntOr(element, "vad", 0));
    }
    return;
  }
  const Json::Value& self = root[kLocalItem];
  if (!self.isObject())
    return;
  UpdateUser(kLocalUserId, IntOr(self, "volume", kDefaultVolume), IntOr(self, "vad", 0));
}

void EngineAudioVolumeInfo::UpdateUser(const std::string& uid, int32_t volume, int32_t vad) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  // Checked again under the lock: Stop empties the table after clearing
  // `running_`, so an update racing a Stop cannot survive it.
  if (!running_.load())
    return;
  auto found = table_.find(uid);
  // A user seen for the first time starts silent with a zero counter.
  Entry entry;
  int32_t previous = volume;
  if (found != table_.end()) {
    previous = found->second.volume;
    entry.vad_count = found->second.vad_count;
    entry.vad_state = found->second.vad_state;
  }
  entry.ttl_ms = kEntryTtlMs;
  const double weight = 0.1 * smooth_;
  // A weighted mean of two int32 values: truncated toward zero, it fits.
  entry.volume = static_cast<int32_t>((1.0 - weight) * volume + weight * previous);

  const bool speech = volume > kVadMinVolume && vad > kVadMinProbability;
  if (entry.vad_state == 0) {
    if (speech) {
      ++entry.vad_count;
      if (entry.vad_count >= kVadSpeakingCount || volume > kVadLoudVolume) {
        entry.vad_count = kVadSpeakingCount;
        entry.vad_state = 1;
      }
    } else {
      entry.vad_count = std::max(entry.vad_count - 1, 0);
    }
  } else if (!speech) {
    entry.vad_count -= kVadDrop;
    if (entry.vad_count < 0) {
      entry.vad_count = 0;
      entry.vad_state = 0;
    }
  }
  if (report_vad_ == 0) {
    entry.vad_count = 0;
    entry.vad_state = 0;
  }
  if (found != table_.end())
    found->second = entry;
  else
    table_.emplace(uid, entry);
}

void EngineAudioVolumeInfo::Run() {
  ::rtc::SetCurrentThreadName("volume_info_thread");
  while (running_.load()) {
    const int interval = Pass();
    pacer_->Wait(std::chrono::milliseconds(interval));
  }
}

int EngineAudioVolumeInfo::Pass() {
  std::vector<AudioVolumeInfo> report;
  int interval = kDefaultIntervalMs;
  {
    std::lock_guard<std::mutex> lock(table_mutex_);
    interval = interval_ms_;
    report.reserve(table_.size());
    for (auto it = table_.begin(); it != table_.end();) {
      AudioVolumeInfo& info = report.emplace_back();
      if (it->second.ttl_ms > 0) {
        it->second.ttl_ms -= interval;
        info.uid = it->first.c_str();
        info.volume = it->second.volume;
        info.vad = it->second.vad_state;
        ++it;
      } else {
        // Expired: reported once more as an empty entry in its place.
        it = table_.erase(it);
      }
    }
  }
  if (report.empty())
    return interval;
  if (auto dispatcher = dispatcher_.lock()) {
    dispatcher->OnAudioVolumeIndication(RTC_FROM_HERE_WITH_FUNCTION("operator()"), report.data(),
                                        static_cast<unsigned int>(report.size()));
  }
  return interval;
}

}  // namespace vela::rtc
