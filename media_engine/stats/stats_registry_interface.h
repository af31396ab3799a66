// What the conference statistics need of the media engine's statistics
// framework: the event record and its time-ordered lists, the key/value query
// record, the item record that the registry fans out to one observer, and the
// registry of per-module statistics sources itself.
//
// The registry is reached through this interface only; the media engine's
// registry implements it, and tests put a fake behind it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

namespace vela::media {

// Milliseconds of the media engine's real-time clock: the time base of every
// statistics event.
int64_t StatsNowMs();
// Nanoseconds since the Unix epoch of the system clock.
int64_t StatsWallTimeNs();

// One notable event a component reports (ReportEvent), handed to the
// registry's event observer: `module` the reporter or event family
// ("video_device", "network_status", ...), `type` the reporter's category
// (1 or 2 in this system), `code` the event code (e.g. 12005), `name` a short
// name or detail (the capturer's hexadecimal detail, "0" for none), `extra`
// free text, JSON or empty. The record owns copies of its strings: one built
// from temporaries stays valid after they are gone.
struct StatsItem {
  StatsItem() = default;
  StatsItem(std::string module, int32_t type, int32_t code, std::string name, std::string extra)
      : module(std::move(module)),
        type(type),
        code(code),
        name(std::move(name)),
        extra(std::move(extra)) {}

  std::string module;
  int32_t type = 0;
  int32_t code = 0;
  std::string name;
  std::string extra;
};

// Request/answer record of the source queries: the caller makes one (an empty
// key asks every source of a module), the sources write into `value`.
struct StatsAttr {
  explicit StatsAttr(std::string key = {}) : key(std::move(key)) {}

  std::string key;
  Json::Value value;
};

// One time-stamped statistics event. Each attribute is kept twice: as the
// member "attr_<key>" of `attributes`, and as one dump line of `text`
// ("      " + {"attr_<key>":value} in compact JSON + ",\n"), in setting order.
// Booleans are stored as the JSON strings "true" and "false".
class StatsEvent {
 public:
  // `create_time` is taken from the system clock.
  StatsEvent(int64_t time_ms, std::string module, std::string event, int32_t level);

  void SetAttribute(std::string_view key, const std::string& value);
  void SetAttribute(std::string_view key, std::string_view value);
  void SetAttribute(std::string_view key, const char* value);
  void SetAttribute(std::string_view key, int32_t value);
  void SetAttribute(std::string_view key, uint32_t value);
  void SetAttribute(std::string_view key, int64_t value);
  void SetAttribute(std::string_view key, uint64_t value);
  void SetAttribute(std::string_view key, double value);
  void SetAttribute(std::string_view key, bool value);
  // `value` goes into the JSON member, `dump_value` into the dump line.
  void SetAttribute(std::string_view key, std::string_view value, std::string_view dump_value);

  int64_t time_ms = 0;      // statistics clock; the ordering key of event lists
  int64_t create_time = 0;  // system clock, ns since the epoch
  std::string module;
  std::string event;
  int32_t level = 0;
  Json::Value attributes;  // null until the first attribute
  std::string text;
  bool has_attributes = false;

 private:
  void Set(std::string_view key, Json::Value value, const Json::Value* dump_value = nullptr);
};

// Events kept as a binary min-heap on `time_ms`: Front() is the earliest.
// Equal times come out in no particular order.
class StatsEventList {
 public:
  void Push(const StatsEvent& event);
  void Push(StatsEvent&& event);
  const StatsEvent& Front() const { return heap_.front(); }
  // Removes the earliest event and returns it.
  StatsEvent PopFront();
  void Pop() { (void)PopFront(); }

  size_t size() const { return heap_.size(); }
  bool empty() const { return heap_.empty(); }
  void clear() { heap_.clear(); }
  void reserve(size_t n) { heap_.reserve(n); }
  void swap(StatsEventList& other) noexcept { heap_.swap(other.heap_); }
  // Heap order, not time order.
  const std::vector<StatsEvent>& heap() const { return heap_; }

 private:
  std::vector<StatsEvent> heap_;
};

// Receives every item reported through the registry, on the reporting thread.
class StatsEventObserver {
 public:
  virtual ~StatsEventObserver() = default;
  virtual void OnMvxEvent(const StatsItem& item) = 0;
};

// The registry of statistics sources, addressed by module name and source id.
// Walking operations visit every source registered under (module, id).
class WebrtcStatisticsInterface {
 public:
  virtual ~WebrtcStatisticsInterface() = default;

  // Sets or (with null) clears the one event observer. After clearing
  // returns, the old observer is not called any more.
  virtual void SetEventObserver(StatsEventObserver* observer) = 0;
  // Hands the item synchronously to the event observer; dropped without one.
  virtual void ReportEvent(const StatsItem& item) = 0;

  // Moves the pending events of every matching source into `out`.
  virtual void CollectStats(StatsEventList* out, const std::string& module,
                            const std::string& id) = 0;
  // Ticks every matching source.
  virtual void TickSources(const std::string& module, const std::string& id) = 0;
  // Calls the collection-start hook of every matching source.
  virtual void StartSources(const std::string& module, const std::string& id) = 0;
  // Makes every matching source report to its observer.
  virtual void NotifySources(const std::string& module, const std::string& id) = 0;
  // Hands "active", "inactive", "camera" or "screen" to every source with `id`.
  virtual void UpdateSourceState(const std::string& id, const std::string& state) = 0;
  // Quality summaries of the modules "network", "audio_send_stream",
  // "audio_recv_stream", "video_send_stream", "video_recv_stream",
  // "audio_processing", "audio_processing_shared" and "recv_transport_seq":
  // every source of the module writes into `attr->value` when `attr->key` is
  // empty, otherwise only the sources registered under `id`. Each answer
  // restarts the source's window.
  virtual void UpdateModuleSources(const std::string& module, const std::string& id,
                                   StatsAttr* attr) = 0;
  // The same selection for "audio_recv_stream" and "audio_send_stream": each
  // asked source writes "volume" (0..100) and "vad", then resets both.
  virtual void QueryVolume(const std::string& module, const std::string& id, StatsAttr* attr) = 0;
  // Under the module's lock, every source of `module` registered under `id`
  // writes its current values into `record->value`. Without such a source
  // (and in a registry without sources) the record stays null.
  virtual void SetSourcesValue(StatsAttr* record, const std::string& module, const std::string& id) {}

  // The registry's copies of the lock optimisation ("statsOptConfig"
  // "optStatsLock") and of the queue-overflow warning ("statsTrialConfig"
  // "eventOverflow"), taken whenever the configuration is applied.
  virtual void ApplyStatsSwitches(bool opt_stats_lock, bool event_overflow) {}

  // Capture-path counters. The bodies here count nothing: a process without
  // a registry implementation reports nothing.
  // One dropped capture frame of `kind`: 0 slow consumer, 1 frame-rate limiter.
  virtual void CountDroppedFrame(int32_t kind) {}
  // One sample of a frame's whole video-processing time.
  virtual void AddVideoProcessTime(int32_t ms) {}
  // One sample of the named processing step; samples <= 0 and empty names
  // are ignored.
  virtual void AddVideoProcessTaskTime(const std::string& task_name, int32_t ms) {}
};

}  // namespace vela::media
