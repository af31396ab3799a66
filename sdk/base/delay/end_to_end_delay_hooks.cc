#include "sdk/base/delay/end_to_end_delay_hooks.h"

#include <algorithm>
#include <utility>

#include "rtc_base/time_utils.h"

namespace {

void RelayEngineSenderReport(uint32_t ssrc, uint64_t ntp_time, uint32_t rtp_timestamp) {
  zuv::base::SenderReportRelay::Get().OnSenderReport(ssrc, ntp_time, rtp_timestamp);
}

}  // namespace

// Constant-initialised: set before any engine thread can run.
void (*vela_rtcp_sender_report_hook)(uint32_t, uint64_t, uint32_t) = &RelayEngineSenderReport;

namespace zuv::base {

SenderReportRelay::SenderReportRelay(MonotonicClock clock, int64_t min_interval_ms, size_t max_tracked_ssrcs)
    : clock_(std::move(clock)),
      min_interval_ms_(min_interval_ms),
      max_tracked_ssrcs_(std::max<size_t>(max_tracked_ssrcs, 1)) {}

SenderReportRelay& SenderReportRelay::Get() {
  static SenderReportRelay* relay = new SenderReportRelay();
  return *relay;
}

void SenderReportRelay::AddObserver(std::shared_ptr<EndToEndDelayObserver> observer) {
  if (!observer) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& o : observers_) {
    if (o == observer) return;
  }
  observers_.push_back(std::move(observer));
}

void SenderReportRelay::RemoveObserver(const EndToEndDelayObserver* observer) {
  std::shared_ptr<EndToEndDelayObserver> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(observers_.begin(), observers_.end(),
                           [observer](const auto& o) { return o.get() == observer; });
    if (it == observers_.end()) return;
    released = std::move(*it);
    observers_.erase(it);
  }
  // The last reference may go here, outside the lock.
}

int64_t SenderReportRelay::NtpToMs(uint64_t ntp_time) {
  const int64_t seconds = static_cast<int64_t>(ntp_time >> 32);
  const uint64_t fraction = ntp_time & 0xFFFFFFFFu;
  return seconds * 1000 + static_cast<int64_t>((fraction * 1000 + (uint64_t{1} << 31)) >> 32);
}

bool SenderReportRelay::TakeSlot(uint32_t ssrc, int64_t now_ms) {
  auto it = last_forwarded_ms_.find(ssrc);
  if (it != last_forwarded_ms_.end()) {
    if (now_ms - it->second <= min_interval_ms_) return false;
    it->second = now_ms;
    return true;
  }
  if (last_forwarded_ms_.size() >= max_tracked_ssrcs_) {
    // An entry older than the interval holds nothing back any more.
    std::erase_if(last_forwarded_ms_, [&](const auto& e) { return now_ms - e.second > min_interval_ms_; });
    if (last_forwarded_ms_.size() >= max_tracked_ssrcs_) {
      auto oldest = std::min_element(last_forwarded_ms_.begin(), last_forwarded_ms_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      last_forwarded_ms_.erase(oldest);
    }
  }
  last_forwarded_ms_.emplace(ssrc, now_ms);
  return true;
}

void SenderReportRelay::OnSenderReport(uint32_t ssrc, uint64_t ntp_time, uint32_t rtp_timestamp) {
  const int64_t now_ms = clock_ ? clock_() : rtc::TimeMillis();
  std::lock_guard<std::mutex> lock(mutex_);
  if (observers_.empty() || !TakeSlot(ssrc, now_ms)) return;
  const int64_t ntp_ms = NtpToMs(ntp_time);
  for (const auto& observer : observers_) observer->OnReceiveMediaInfo(ssrc, ntp_ms, rtp_timestamp);
}

size_t SenderReportRelay::tracked_ssrcs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_forwarded_ms_.size();
}

}  // namespace zuv::base
