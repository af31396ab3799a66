// FunctionBlockCheck: the process-wide watchdog of long-running codec calls.
// A watched call (FunctionInfo: which encoder or decoder instance is in which
// call, since when, for how long it may take) is listed while it runs; a
// thread of the watchdog's own checks the list every 100 ms, and a call that
// outlived its time-out is reported once, as a warning
// "FunctionInfo{...} has been blocked!" and, for an encoder or decoder with
// a configuration, as an "exception" event "<info>_blocked" on the
// "video_codec_state" source of the statistics registry held for that
// configuration, and then dropped from the list.
//
// The conference client holds the watchdog while it is in a channel with the
// video codec section's checkCodecBlock on (Hold: Create, Start and the
// client's registry for its configuration) and releases it when it leaves.
// The codec decorators (block_checked_codecs.h) list their calls only while
// an instance exists.
//
// Threads: Create, Start, Release, Hold, Enter and Leave from any thread;
// the checks run on "function_block_check_thread". The list has a lock of its
// own that the checks take, never while the process-wide lock is waited for,
// so destroying the watchdog (which joins its thread) under the process-wide
// lock cannot deadlock with a check.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtc {
class MessageThread;
class ThreadProxy;
}  // namespace rtc

namespace vela::media {

class MvxConfig;
class WebrtcStatistics;
class WebrtcStatisticsInterface;

struct FunctionInfo {
  static constexpr int32_t kVideoEncoder = 0;
  static constexpr int32_t kVideoDecoder = 1;

  int32_t type = kVideoEncoder;
  const void* instance = nullptr;
  std::string info;
  int64_t timestamp = 0;  // ms of the watchdog's clock when the call began
  uint32_t timeout = 0;   // ms
  std::shared_ptr<MvxConfig> config;

  // "FunctionInfo{instance:0x..., info:encode, timestamp:T, timeout:500, type:Video Encoder}"
  std::string ToString() const;
};

class FunctionBlockCheck {
 public:
  static constexpr int kCheckIntervalMs = 100;
  using Clock = int64_t (*)();

  // Makes the instance when there is none and counts a reference.
  static void Create();
  // The instance or null. Only for looking; use the static calls below.
  static FunctionBlockCheck* GetInstance();
  // Posts the first check once per instance; a second Start does nothing.
  static void Start();
  // Drops a reference; the last one destroys the instance (pending checks
  // withdrawn, thread joined).
  static void Release();

  // What the conference client's hold does: Create, Start, and `registry`
  // reports the blocked calls of codecs made with `config`.
  static void Hold(const std::shared_ptr<MvxConfig>& config,
                   const std::shared_ptr<WebrtcStatisticsInterface>& registry);
  // `registry` reports the blocked calls of codecs made with `config` from
  // now on (replacing an earlier one of that configuration).
  static void LinkRegistry(const std::shared_ptr<MvxConfig>& config,
                           const std::shared_ptr<WebrtcStatisticsInterface>& registry);
  // The registry held for `config` (null: none, or it is gone).
  static std::shared_ptr<WebrtcStatistics> RegistryFor(const std::shared_ptr<MvxConfig>& config);

  // Lists a call beginning now; 0 (nothing listed) without an instance.
  // `info.timestamp` is set here from the watchdog's clock.
  static uint64_t Enter(FunctionInfo info);
  // The call of `id` returned; unknown ids (reported, or listed by an earlier
  // instance) are ignored.
  static void Leave(uint64_t id);
  // Calls listed so far in this process, of encoders and of decoders.
  static uint64_t listed(int32_t type);
  // Whether an instance exists (a lock-free look for the codecs' fast path).
  static bool Active() { return live_.load(std::memory_order_acquire); }

  // Tests: the millisecond clock of entries and checks (null: the
  // engine's monotonic clock).
  static void SetClockForTesting(Clock clock);
  // Tests: one check on the calling thread, as the watchdog thread makes them.
  void CheckNow() { Check(); }
  size_t EntryCount();
  // Checks made so far by this instance.
  uint64_t check_count() const { return checks_.load(); }
  rtc::MessageThread* thread() const { return thread_.get(); }

  FunctionBlockCheck(const FunctionBlockCheck&) = delete;
  FunctionBlockCheck& operator=(const FunctionBlockCheck&) = delete;

 private:
  class CheckTask;
  struct Entry {
    uint64_t id;
    FunctionInfo info;
  };

  FunctionBlockCheck();
  ~FunctionBlockCheck();

  static int64_t Now();
  void Check();
  void PostLoop();

  std::mutex list_mutex_;
  std::vector<Entry> entries_;  // oldest first; guarded by list_mutex_
  std::unique_ptr<rtc::MessageThread> thread_;
  std::unique_ptr<rtc::ThreadProxy> proxy_;
  bool started_ = false;  // guarded by the process-wide lock
  const int check_interval_ms_ = kCheckIntervalMs;
  std::atomic<uint64_t> checks_{0};

  static std::atomic<bool> live_;
};

}  // namespace vela::media
