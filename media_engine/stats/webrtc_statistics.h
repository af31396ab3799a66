// WebrtcStatistics: the registry of the media engine's statistics sources,
// the library's implementation of WebrtcStatisticsInterface. It keeps, for
// each of the 24 module names, the sources registered with their ids; the
// collectors (the conference statistics) walk the sources of one module and
// id to collect events, start reports, tick, change status and ask for
// current figures; it fans StatsItem records from anywhere into one event
// observer, and holds a few values one engine component writes and another
// reads (the connection round-trip time, video processing times, dropped
// capture frames).
//
// Threads:
// - Registration, deregistration, ReportEvent, SetRtt/GetRtt and the
//   exchange values: any thread, including the engine's network, worker and
//   signalling threads. None of them waits for anything but a short lock.
// - The walking operations (CollectStats, TickSources, StartSources,
//   NotifySources, UpdateSourceState, UpdateModuleSources, QueryVolume,
//   SetSourcesValue): the collectors' thread (the SDK thread). Each holds one
//   module's slot lock while it calls the sources' hooks; a registration of
//   that module from an engine thread waits for the walk, so hooks never wait
//   for an engine thread (they only read figures or post work).
// - SetEventObserver: any thread but from inside an observer call. Any number
//   of ReportEvent calls run at once (observers must accept that); setting an
//   observer waits until every call in progress has returned, so after
//   SetEventObserver(nullptr) the old observer is not called again.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "sdk/conference/statistics/conference_statistics_registry_interface.h"

namespace vela::media {

class StatsSource;

class WebrtcStatistics final : public WebrtcStatisticsInterface {
 public:
  // The module names, in slot order.
  static constexpr size_t kModuleCount = 24;
  static const std::array<const char*, kModuleCount>& ModuleNames();
  // The id of module-wide sources.
  static constexpr char kSharedId[] = "shared";

  WebrtcStatistics();
  ~WebrtcStatistics() override;
  WebrtcStatistics(const WebrtcStatistics&) = delete;
  WebrtcStatistics& operator=(const WebrtcStatistics&) = delete;

  // Unknown modules and null sources are ignored; an equal (id, source) entry
  // is kept once.
  void RegisterStatsSource(const std::string& module, const std::string& id, StatsSource* source);
  // Removes the first entry with this id and source; nothing without one.
  void DeregisterStatsSource(const std::string& module, const std::string& id, StatsSource* source);
  // Number of entries of `module` (0 for unknown names).
  size_t SourceCount(const std::string& module) const;

  // ---- WebrtcStatisticsInterface -------------------------------------------
  void SetEventObserver(StatsEventObserver* observer) override;
  void ReportEvent(const StatsItem& item) override;
  void CollectStats(StatsEventList* out, const std::string& module, const std::string& id) override;
  void TickSources(const std::string& module, const std::string& id) override;
  void StartSources(const std::string& module, const std::string& id) override;
  void NotifySources(const std::string& module, const std::string& id) override;
  void UpdateSourceState(const std::string& id, const std::string& state) override;
  void UpdateModuleSources(const std::string& module, const std::string& id, StatsAttr* attr) override;
  void QueryVolume(const std::string& module, const std::string& id, StatsAttr* attr) override;
  void SetSourcesValue(StatsAttr* record, const std::string& module, const std::string& id) override;
  void CountDroppedFrame(int32_t kind) override;
  void AddVideoProcessTime(int32_t ms) override;
  void AddVideoProcessTaskTime(const std::string& task_name, int32_t ms) override;

  // ---- Exchange values -------------------------------------------------------
  // Kind 0 is the connection round-trip time (ms); other kinds are ignored
  // and read 0.
  void SetRtt(int32_t kind, int32_t ms);
  int32_t GetRtt(int32_t kind) const;
  // Average of the processing-time samples since the last take (0 without).
  int32_t TakeProcessingTime();
  // "name:average;" per step in name order, then the steps are cleared.
  std::string TakeStageProcessingTimes();
  // Kind 0 or 1: the count since the last take; other kinds read 0.
  uint32_t TakeDroppedFrames(int32_t kind);

 private:
  struct Entry {
    std::string id;
    StatsSource* source;
  };
  struct Slot {
    mutable std::recursive_mutex lock;
    std::vector<Entry> entries;
  };
  struct Samples {
    int64_t sum = 0;
    int64_t count = 0;
    int32_t Average() const { return count == 0 ? 0 : static_cast<int32_t>(sum / count); }
  };
  // The operations' module lists: kAll every module; kReport all but
  // "audio_mos", "audio_end_to_end" and "audio_speaker_capturer_module"; kQuery
  // all but "audio_mos" and "audio_speaker_capturer_module"; kInfo the
  // summary modules; kLevel the two audio stream modules.
  enum Served : uint8_t { kAll, kReport, kQuery, kInfo, kLevel };
  static bool Serves(const std::string& module, Served served);

  // The slot of `module` when the operation serves it, else null.
  Slot* FindSlot(const std::string& module, Served served);
  const Slot* FindSlot(const std::string& module) const;
  // Calls `hook` on every source of `module` under `id` (every source of the
  // module when `all_ids`), under the slot lock.
  template <class Hook>
  void Walk(const std::string& module, Served served, const std::string& id, bool all_ids, Hook&& hook);

  std::array<Slot, kModuleCount> slots_;
  std::shared_mutex observer_lock_;
  StatsEventObserver* observer_ = nullptr;
  std::atomic<int32_t> rtt_{0};
  std::mutex exchange_lock_;
  Samples processing_;
  std::map<std::string, Samples> stages_;
  uint32_t dropped_[2] = {0, 0};
};

}  // namespace vela::media
