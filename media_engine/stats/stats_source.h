// StatsSource: the base of every per-module, per-stream producer of
// statistics events. It owns the source's identity (module name and id), a
// bounded time-ordered queue of events, its registration with the registry
// (WebrtcStatistics) and a tick counter for slow periodic work; the registry
// reaches a source only through the hooks below.
//
// Threads: producers (the engine's network, worker and signalling threads)
// push events and update derived sources' figures concurrently with the
// collecting thread (the SDK thread), which reaches the hooks through the
// registry while it holds the module's slot lock. The queue lock is
// recursive: a derived source may hold it and push or drain. Lock order: the
// registry's slot lock before a source's queue lock; a source never calls the
// registry's walking operations while it holds its queue lock. A hook must not
// register or deregister a source of the module being walked, and must never
// wait for an engine thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/stats/stats_registry_interface.h"

namespace Json {
class Value;
}  // namespace Json

namespace vela::media {

class WebrtcStatistics;

class StatsSourceObserver {
 public:
  virtual ~StatsSourceObserver() = default;
  virtual void OnStatsSourceNotify() = 0;
};

class StatsSource {
 public:
  // Most events a source keeps; beyond it the earliest is dropped.
  static constexpr size_t kMaxQueuedEvents = 500;

  // `statistics` is required (a null one stops the process). Once the
  // registry is destroyed the source's registry calls do nothing.
  StatsSource(std::string module, WebrtcStatistics* statistics);
  // Discards the queue. Owners deregister first; a source destroyed while
  // registered logs an error and removes its entries itself (its derived part
  // is already gone by then, so a concurrent walk would be a fault).
  virtual ~StatsSource();
  StatsSource(const StatsSource&) = delete;
  StatsSource& operator=(const StatsSource&) = delete;

  // Registers under (module, id); restarts the report and query periods.
  void RegisterStatsSource(const std::string& id);
  void DeregisterStatsSource();

  // Any thread: queues a copy of the event.
  void PushEvent(const StatsEvent& event);
  // Moves every queued event into `out` (nothing when `out` is null).
  void DrainEvents(StatsEventList* out);
  // Counts one tick; every GetTickInterval()-th calls OnTick.
  void Tick();
  // Hands the item to the registry's event observer.
  void ReportEvent(const StatsItem& item);

  // ---- Hooks, called by the registry under the module's slot lock --------
  // Appends the source's events to `out`; the default drains the queue.
  virtual void CollectStats(StatsEventList* out) { DrainEvents(out); }
  virtual void NotifyObserver();
  virtual void SetObserver(StatsSourceObserver* observer);
  // The periodic report (the registry's StartSources).
  virtual void Report() {}
  // Current values into `attr->value` (the registry's SetSourcesValue).
  virtual void QueryAttr(StatsAttr* attr) {}
  // "active", "inactive", "screen" or "camera".
  virtual void SetStatus(const std::string& status) {}
  // The quality summary into `attr->value` (the registry's UpdateModuleSources).
  virtual void QueryInfo(StatsAttr* attr) {}
  // Level figures (the registry's QueryVolume).
  virtual void QueryAudioLevel(StatsAttr* attr) {}
  // Ticks between OnTick calls; 0 or less: the source does not tick.
  virtual int64_t GetTickInterval() { return 0; }
  virtual void OnTick() {}

  const std::string& module() const { return module_; }
  std::string id() const;
  // Entries the registry holds for this source.
  int registrations() const { return registrations_.load(); }

 protected:
  // The statistics clock; registration stamps the periods with it too, so a
  // derived source with an injected clock overrides this.
  virtual int64_t NowMs() const { return StatsNowMs(); }
  WebrtcStatistics* statistics() const { return statistic_; }

  // Guards the queue and the figures of derived sources.
  mutable std::recursive_mutex lock_;
  bool first_report_ = true;
  int64_t report_time_ms_ = 0;
  int64_t query_time_ms_ = 0;

 private:
  friend class WebrtcStatistics;
  // The registry's bookkeeping, under its slot lock.
  void OnRegistered(WebrtcStatistics*) { registrations_.fetch_add(1); }
  void OnDeregistered(WebrtcStatistics*) { registrations_.fetch_sub(1); }
  void OnRegistryGone(WebrtcStatistics*) {
    registry_gone_.store(true);
    registrations_.store(0);
  }

  const std::string module_;
  std::string id_;
  StatsEventList queue_;
  WebrtcStatistics* const statistic_;
  int64_t tick_count_ = 0;
  StatsSourceObserver* observer_ = nullptr;
  std::atomic<int> registrations_{0};
  std::atomic<bool> registry_gone_{false};
};

// Compact JSON without a final line feed: the text of the sources' item
// extras.
std::string StatsCompactJson(const Json::Value& value);

// Lets an engine object push events into a source it refers to weakly, so the
// object never keeps the source alive. Inherited as a secondary base; the
// source must be owned by a shared pointer.
class StatsEventSink {
 public:
  virtual ~StatsEventSink() = default;
  // Stores the reference when the source is alive; a dead one leaves the
  // stored reference as it was.
  virtual void SetStatsSource(const std::weak_ptr<StatsSource>& source);
  // Pushes into the source when it is still alive; otherwise drops the event.
  virtual void ForwardEvent(const StatsEvent& event);

 private:
  std::recursive_mutex lock_;
  std::weak_ptr<StatsSource> source_;
};

}  // namespace vela::media
