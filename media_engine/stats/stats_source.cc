#include "media_engine/stats/stats_source.h"

#include <json/json.h>

#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "rtc_base/checks.h"

namespace vela::media {

std::string StatsCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

StatsSource::StatsSource(std::string module, WebrtcStatistics* statistics)
    : module_(std::move(module)), statistic_(statistics) {
  RTC_CHECK(statistic_);
}

StatsSource::~StatsSource() {
  VELA_LOG(INFO) << this << ": StatsSource dtor: " << module_ << ", " << id();
  if (registrations_.load() > 0 && !registry_gone_.load()) {
    VELA_LOG(ERROR) << this << ": StatsSource destroyed while registered: " << module_ << ", " << id();
    statistic_->DeregisterAll(module_, this);
  }
  std::lock_guard<std::recursive_mutex> lock(lock_);
  queue_.clear();
}

std::string StatsSource::id() const {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  return id_;
}

void StatsSource::RegisterStatsSource(const std::string& id) {
  {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    id_ = id;
    report_time_ms_ = query_time_ms_ = NowMs();
  }
  VELA_LOG(INFO) << this << ": RegisterStatsSource " << module_ << ", " << id;
  if (!registry_gone_.load()) statistic_->RegisterStatsSource(module_, id, this);
}

void StatsSource::DeregisterStatsSource() {
  const std::string current = id();
  VELA_LOG(INFO) << this << ": DeregisterStatsSource " << module_ << ", " << current;
  if (!registry_gone_.load()) statistic_->DeregisterStatsSource(module_, current, this);
}

void StatsSource::PushEvent(const StatsEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  queue_.Push(event);
  if (queue_.size() > kMaxQueuedEvents) {
    if (!registry_gone_.load() && statistic_->event_overflow_warning()) {
      VELA_LOG(WARNING) << "Source event overflow, module:" << queue_.Front().module
                        << ", event:" << queue_.Front().event;
    }
    queue_.Pop();
  }
}

void StatsSource::DrainEvents(StatsEventList* out) {
  if (!out) return;
  std::lock_guard<std::recursive_mutex> lock(lock_);
  while (!queue_.empty()) out->Push(queue_.PopFront());
}

void StatsSource::Tick() {
  if (GetTickInterval() <= 0) return;
  if (++tick_count_ == GetTickInterval()) {
    tick_count_ = 0;
    OnTick();
  }
}

void StatsSource::ReportEvent(const StatsItem& item) {
  if (!registry_gone_.load()) statistic_->ReportEvent(item);
}

void StatsSource::NotifyObserver() {
  if (observer_) observer_->OnStatsSourceNotify();
}

void StatsSource::SetObserver(StatsSourceObserver* observer) { observer_ = observer; }

void StatsEventSink::SetStatsSource(const std::weak_ptr<StatsSource>& source) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (!source.expired()) source_ = source;
}

void StatsEventSink::ForwardEvent(const StatsEvent& event) {
  std::lock_guard<std::recursive_mutex> lock(lock_);
  if (std::shared_ptr<StatsSource> source = source_.lock()) source->PushEvent(event);
}

}  // namespace vela::media
