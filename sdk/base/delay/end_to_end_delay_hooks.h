// Where the media engine's RTCP receivers hand their sender reports for
// end-to-end delay. The engine's rtcp_receiver.cc (patched) calls
// vela_rtcp_sender_report_hook, defined here, for every sender report it
// accepts from its remote sender; the hook passes the report to the
// process-wide SenderReportRelay, which forwards each SSRC's reports, at
// most one per 500 ms, to every registered EndToEndDelayObserver as
// OnReceiveMediaInfo. Each observer ignores SSRCs it does not receive.
//
// Threads: OnSenderReport runs on the media engine's threads under the RTCP
// receiver's lock; AddObserver and RemoveObserver from any thread. One lock
// guards the relay and is held while observers run, so an observer must not
// call back into the relay or the engine; once RemoveObserver returns, the
// observer is not called again.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "sdk/base/delay/end_to_end_delay_stats.h"

extern "C" {
// The engine's RTCP receiver calls it with the report's sender SSRC, its
// 64-bit NTP time (seconds in the high word) and its RTP timestamp.
extern void (*vela_rtcp_sender_report_hook)(uint32_t ssrc, uint64_t ntp_time, uint32_t rtp_timestamp);
}

namespace zuv::base {

class SenderReportRelay {
 public:
  // Monotonic milliseconds; the default is rtc::TimeMillis.
  using MonotonicClock = std::function<int64_t()>;
  static constexpr int64_t kMinReportIntervalMs = 500;
  // SSRCs whose last report is tracked; beyond it the stale ones go.
  static constexpr size_t kMaxTrackedSsrcs = 1024;

  explicit SenderReportRelay(MonotonicClock clock = {},
                             int64_t min_interval_ms = kMinReportIntervalMs,
                             size_t max_tracked_ssrcs = kMaxTrackedSsrcs);
  SenderReportRelay(const SenderReportRelay&) = delete;
  SenderReportRelay& operator=(const SenderReportRelay&) = delete;

  // The relay the hook feeds; never destroyed, so late engine threads find it.
  static SenderReportRelay& Get();

  // An observer added twice is called once.
  void AddObserver(std::shared_ptr<EndToEndDelayObserver> observer);
  void RemoveObserver(const EndToEndDelayObserver* observer);

  // Forwarded when more than the minimum interval passed since the SSRC's
  // last forwarded report (the first one always is).
  void OnSenderReport(uint32_t ssrc, uint64_t ntp_time, uint32_t rtp_timestamp);

  // NTP seconds * 1000 plus the fraction in ms, rounded to the nearest.
  static int64_t NtpToMs(uint64_t ntp_time);

  size_t tracked_ssrcs() const;

 private:
  // Under the lock: whether the SSRC's report goes through now.
  bool TakeSlot(uint32_t ssrc, int64_t now_ms);

  const MonotonicClock clock_;
  const int64_t min_interval_ms_;
  const size_t max_tracked_ssrcs_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<EndToEndDelayObserver>> observers_;
  std::map<uint32_t, int64_t> last_forwarded_ms_;
};

}  // namespace zuv::base
