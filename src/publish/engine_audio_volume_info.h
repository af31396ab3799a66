// EngineAudioVolumeInfo: the engine's volume indication. The conference
// statistics publish measured levels as statistics items (18101 for remote
// users, 18102 for the local user "0"); this keeps a table of users with a
// smoothed volume and a voice-activity state, and while enabled a reporting
// thread sends the table to the application through
// EventDispatcher::OnAudioVolumeIndication once per interval.
//
// Threads: EnableAudioVolumeIndication and Stop on any thread (they are
// serialized among themselves; never from the reporting thread, which only
// posts to the dispatcher); HandleMvxEvent on the thread that delivers
// statistics items. The table lock serializes the table and the settings; the
// dispatcher is called outside it.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "include/vela/rtc_engine_defines.h"
#include "src/engine/engine_collaborators.h"

namespace vela::rtc {

class EventDispatcher;

// Paces the reporting passes. Wait returns when the next pass is due or once
// Wake was called; a Wake stays in force until Rearm, so a Wake that comes
// before the Wait is not lost.
class VolumeReportPacer {
 public:
  virtual ~VolumeReportPacer() = default;
  // On the reporting thread, between two passes.
  virtual void Wait(std::chrono::milliseconds interval) = 0;
  // Any thread.
  virtual void Wake() = 0;
  // Before a reporting thread starts.
  virtual void Rearm() = 0;
};

// The real pacer: a timed wait on a condition variable.
class TimedVolumeReportPacer : public VolumeReportPacer {
 public:
  void Wait(std::chrono::milliseconds interval) override;
  void Wake() override;
  void Rearm() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool woken_ = false;
};

class EngineAudioVolumeInfo : public EngineVolumeIndication {
 public:
  // Results of EnableAudioVolumeIndication.
  static constexpr int kOk = 0;
  static constexpr int kRefused = -1;
  // Shortest reporting interval; shorter ones are raised to it.
  static constexpr int kMinIntervalMs = 100;
  static constexpr int kDefaultIntervalMs = 100;
  // Lifetime of an entry without updates.
  static constexpr int kEntryTtlMs = 200;
  // Volume of an element without an integer "volume".
  static constexpr int kDefaultVolume = 90;
  static constexpr int kMaxSmooth = 10;

  // Statistics items read here (name in the item's `module`).
  static constexpr char kRemoteItem[] = "remote_audio_volume_info";
  static constexpr int32_t kRemoteItemCode = 18101;
  static constexpr char kLocalItem[] = "local_audio_volume_info";
  static constexpr int32_t kLocalItemCode = 18102;
  // User id of the local user in reports.
  static constexpr char kLocalUserId[] = "0";

  // `dispatcher` is not owned: reports go nowhere once it is gone. A null
  // pacer takes the timed one.
  explicit EngineAudioVolumeInfo(std::weak_ptr<EventDispatcher> dispatcher,
                                 std::unique_ptr<VolumeReportPacer> pacer = nullptr);
  // Stops first.
  ~EngineAudioVolumeInfo() override;

  EngineAudioVolumeInfo(const EngineAudioVolumeInfo&) = delete;
  EngineAudioVolumeInfo& operator=(const EngineAudioVolumeInfo&) = delete;

  // kOk; kRefused (nothing changed) for `smooth` outside 0..kMaxSmooth. An
  // interval of 0 or less stops; a running thread takes new settings at its
  // next pass.
  int EnableAudioVolumeIndication(int interval, int smooth, int report_vad) override;
  // The item named "remote_audio_volume_info" (18101) or
  // "local_audio_volume_info" (18102) updates the table while running; any
  // other item, or one whose text is not of that shape, is ignored.
  void HandleMvxEvent(const vela::media::StatsItem& item) override;
  // Ends the reporting thread (returns without waiting out the interval) and
  // empties the table; the settings stay.
  void Stop() override;

  // The same as HandleMvxEvent, from the item's parts.
  void OnStatsItem(const std::string& name, int32_t code, const std::string& text);
  bool running() const { return running_.load(); }

 private:
  struct Entry {
    int32_t volume = 0;
    int32_t vad_count = 0;
    int32_t vad_state = 0;
    int32_t ttl_ms = 0;
  };

  void UpdateUser(const std::string& uid, int32_t volume, int32_t vad);
  void Run();
  // One reporting pass: the interval to wait before the next one.
  int Pass();

  const std::weak_ptr<EventDispatcher> dispatcher_;
  const std::unique_ptr<VolumeReportPacer> pacer_;
  // Serializes starting and stopping; guards thread_.
  std::mutex lifecycle_mutex_;
  std::thread thread_;
  std::atomic<bool> running_{false};

  // Guards everything below.
  std::mutex table_mutex_;
  // Ordered by byte-wise comparison of the user ids.
  std::map<std::string, Entry> table_;
  int32_t interval_ms_ = kDefaultIntervalMs;
  int32_t smooth_ = 0;
  int32_t report_vad_ = 0;
};

// The engine's volume indication, reporting through the engine's dispatcher.
std::shared_ptr<EngineVolumeIndication> MakeEngineVolumeIndication(RtcEngineImpl& engine);

}  // namespace vela::rtc
