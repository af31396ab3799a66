#include "sdk/conference/client/participant_tracker.h"

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {

using zuv::base::SdkThread;

std::shared_ptr<ParticipantsTracker> ParticipantsTracker::Create(Client client,
                                                                 uint32_t timeout_ms,
                                                                 Clock clock,
                                                                 Scheduler scheduler) {
  if (!clock) clock = [] { return rtc::TimeMillis(); };
  if (!scheduler) {
    scheduler = [](const char* location, std::function<void()> task, int64_t delay_ms) {
      SdkThread::PostDelayed(RTC_FROM_HERE_WITH_FUNCTION(location), std::move(task), static_cast<int>(delay_ms));
    };
  }
  return std::shared_ptr<ParticipantsTracker>(
      new ParticipantsTracker(std::move(client), timeout_ms, std::move(clock), std::move(scheduler)));
}

ParticipantsTracker::ParticipantsTracker(Client client, uint32_t timeout_ms, Clock clock, Scheduler scheduler)
    : client_(std::move(client)), timeout_ms_(timeout_ms), clock_(std::move(clock)), scheduler_(std::move(scheduler)) {}

void ParticipantsTracker::OnParticipantsLeftFromAppServer(const std::vector<std::string>& participant_ids,
                                                          int64_t report_time_ms) {
  RTC_CHECK(SdkThread::IsCurrent()) << "base::sdk_thread::IsCurrent()";
  const bool was_empty = entries_.empty();
  for (const std::string& pid : participant_ids) {
    if (!client_.has_participant || !client_.has_participant(pid)) continue;
    if (index_.count(pid)) continue;  // the first report time stays
    VELA_LOG(INFO) << "ParticipantsTracker, add pid:" << pid;
    entries_.push_back(Entry{pid, report_time_ms});
    index_[pid] = std::prev(entries_.end());
  }
  if (was_empty && !entries_.empty()) {
    int64_t delay = report_time_ms + static_cast<int64_t>(timeout_ms_) - clock_();
    delay = std::clamp(delay, kMinFirstDelayMs, kMaxFirstDelayMs);
    Arm("OnParticipantsLeftFromAppServer", delay);
  }
}

void ParticipantsTracker::Arm(const char* location, int64_t delay_ms) {
  std::weak_ptr<ParticipantsTracker> weak = weak_from_this();
  scheduler_(
      location,
      [weak] {
        if (std::shared_ptr<ParticipantsTracker> self = weak.lock()) self->OnTimeout();
      },
      delay_ms);
}

void ParticipantsTracker::OnTimeout() {
  const int64_t now = clock_();
  std::vector<std::string> expired;
  while (!entries_.empty() && now - entries_.front().report_time_ms >= static_cast<int64_t>(timeout_ms_)) {
    VELA_LOG(INFO) << "ParticipantsTracker, timeout pid:" << entries_.front().participant_id;
    index_.erase(entries_.front().participant_id);
    expired.push_back(std::move(entries_.front().participant_id));
    entries_.pop_front();
  }
  VELA_LOG(INFO) << "ParticipantsTracker, list:" << entries_.size() << ", map:" << index_.size()
                 << ", vec:" << expired.size();
  if (!entries_.empty()) Arm("OnTimeout", kRecheckDelayMs);
  if (!expired.empty() && client_.cleanup_timed_out) client_.cleanup_timed_out(expired);
}

void ParticipantsTracker::Remove(const std::string& participant_id) {
  RTC_CHECK(SdkThread::IsCurrent()) << "base::sdk_thread::IsCurrent()";
  auto it = index_.find(participant_id);
  if (it == index_.end()) return;
  VELA_LOG(INFO) << "ParticipantsTracker, remove pid:" << participant_id;
  entries_.erase(it->second);
  index_.erase(it);
}

std::vector<std::string> ParticipantsTracker::TrackedIds() const {
  std::vector<std::string> ids;
  for (const Entry& e : entries_) ids.push_back(e.participant_id);
  return ids;
}

}  // namespace zuv::conference
