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
// - SetEventObserver: any thread. With the
//   lock optimisation on (the default) any number of ReportEvent calls run at
//   once (observers must accept that); off, one registry lock serialises them.
//   Setting an observer takes both locks, so it waits until every call in
//   progress has returned under either form: after SetEventObserver(nullptr)
//   the old observer is not called again, even when the switch changed while
//   reports were running. An observer may clear or replace itself from inside
//   its own call; that call does not wait (it would wait for itself), so with
//   the optimisation on, calls already running on other threads may still
//   finish with it. The shared observer (the end-to-end delay
//   statistics) follows the same rules.
// - A source deregistered while its module is walked (by a hook on the
//   walking thread) is marked dead and skipped; the entry is erased once the
//   outermost walk of the slot ends. Entries appended during a walk are
//   visited by the next one.
#pragma once

#include <stdint.h>

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "media_engine/stats/end_to_end_delay_observer.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "media_engine/stats/stats_sample_counter.h"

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
  // Removes every entry of `source` (its destructor, when an owner forgot).
  void DeregisterAll(const std::string& module, StatsSource* source);
  // Number of live entries of `module` (0 for unknown names).
  size_t SourceCount(const std::string& module) const;

  // ---- Switches ("statsOptConfig" and "statsTrialConfig") ------------------
  void ApplyStatsSwitches(bool opt_stats_lock, bool event_overflow) override;
  bool lock_optimisation() const { return opt_stats_lock_.load(std::memory_order_acquire); }
  // Sources log the events their full queue drops only with this on.
  bool event_overflow_warning() const { return event_overflow_.load(std::memory_order_relaxed); }

  // ---- Shared observer (the end-to-end delay statistics) -------------------
  using SharedObserver = zuv::base::EndToEndDelayObserver;
  void SetSharedObserver(std::shared_ptr<SharedObserver> observer);
  std::shared_ptr<SharedObserver> GetSharedObserver();
  // The capture notification (the audio device buffer: kind 0 per delivered
  // recorded block); nothing without an observer.
  void NotifyMediaCaptured(int32_t kind);
  // The packet notification of received media packets.
  void NotifyPacketReceived(uint32_t ssrc, uint8_t value);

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
  // Written and read by the video send stream statistics; stored together.
  struct ResolutionNote {
    int64_t value = 0;
    std::string text;
    bool flag = false;
  };
  void SetResolutionNote(int32_t value, const std::string& text, bool flag);
  ResolutionNote GetResolutionNote();

 private:
  struct Entry {
    std::string id;
    StatsSource* source;  // null once deregistered inside a walk
  };
  struct Slot {
    mutable std::recursive_mutex lock;
    std::vector<Entry> entries;
    int walking = 0;  // nesting depth of walks holding `lock`
    bool has_dead = false;
    // Drops the entries deregistered during a walk; under `lock`, no walk on.
    void EraseDead();
  };
  using Samples = StatsSampleCounter;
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

  template <class Call>
  void CallSharedObserver(Call&& call);

  std::array<Slot, kModuleCount> slots_;
  // The "off" form of the observer locks.
  std::recursive_mutex registry_lock_;
  std::atomic<bool> opt_stats_lock_{true};
  std::atomic<bool> event_overflow_{false};
  // The "on" form: calls run side by side; a setter publishes the new
  // pointer, then waits for the calls that may still hold the old one. A
  // reader/writer lock would do the same but lets a steady stream of reports
  // starve the setter (glibc prefers readers), and a writer-preferring one
  // deadlocks a report made from inside an observer call.
  class CallGate {
   public:
    // Returns the token to hand to Leave.
    int Enter();
    void Leave(int token) { active_[token].fetch_sub(1, std::memory_order_seq_cst); }
    // Returns once every call entered before it began has left.
    void Synchronize();

   private:
    std::mutex writer_;
    std::atomic<uint32_t> generation_{0};
    std::atomic<int> active_[2] = {0, 0};
  };
  CallGate observer_gate_;
  std::atomic<StatsEventObserver*> observer_{nullptr};
  CallGate shared_observer_gate_;
  std::atomic<SharedObserver*> shared_observer_{nullptr};
  // Owns what `shared_observer_` points to; the weak copy is the "off" form's.
  std::mutex shared_owner_lock_;
  std::shared_ptr<SharedObserver> shared_owner_;
  std::weak_ptr<SharedObserver> shared_owner_weak_;
  // Observers replaced from inside their own call, released by the next
  // setter that can wait.
  std::vector<std::shared_ptr<SharedObserver>> retired_;
  std::atomic<int32_t> rtt_{0};
  std::mutex exchange_lock_;
  Samples processing_;
  std::map<std::string, Samples> stages_;
  uint32_t dropped_[2] = {0, 0};
  ResolutionNote resolution_note_;
};

}  // namespace vela::media
