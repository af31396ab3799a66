#include "sdk/base/rmcc/rmcc_session_gate.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace zuv::base {

namespace {

// Rounded up, so that no window of one second holds more than `per_second`.
int64_t IntervalUs(int32_t per_second) {
  if (per_second <= 0) return std::numeric_limits<int64_t>::max() / 4;
  return (1000000 + per_second - 1) / per_second;
}

// Far enough in the past that the first input of each kind is due at once.
constexpr int64_t kLongAgoUs = std::numeric_limits<int64_t>::min() / 4;

}  // namespace

RmccInputGate::RmccInputGate(const RmccInputLimits& limits)
    : move_interval_us_(IntervalUs(limits.moves_per_second)),
      other_interval_us_(IntervalUs(limits.others_per_second)),
      capacity_(std::max<size_t>(limits.queue, 1)),
      last_move_us_(kLongAgoUs),
      last_other_us_(kLongAgoUs) {}

bool RmccInputGate::Offer(RmccInput input) {
  if (input.event) {
    queue_.push_back(std::move(input));
    ++events_;
    return true;
  }
  // Never across an event: the move reported after it would overtake it.
  if (IsMove(input) && !queue_.empty() && IsMove(queue_.back())) {
    queue_.back() = std::move(input);
    ++coalesced_;
    return true;
  }
  if (size() >= capacity_) {
    if (input.kind != RmccInputKind::kRelease) {
      ++dropped_;
      return false;
    }
    auto victim = std::find_if(queue_.begin(), queue_.end(), [](const RmccInput& queued) {
      return !queued.event && queued.kind != RmccInputKind::kRelease;
    });
    if (victim == queue_.end()) {
      // Only releases queued: the peer floods them; one more adds nothing.
      ++dropped_;
      return false;
    }
    queue_.erase(victim);
    ++dropped_;
  }
  queue_.push_back(std::move(input));
  return true;
}

int64_t RmccInputGate::DueUs(const RmccInput& input) const {
  if (input.event) return kLongAgoUs;
  return IsMove(input) ? last_move_us_ + move_interval_us_ : last_other_us_ + other_interval_us_;
}

std::vector<RmccInput> RmccInputGate::TakeDue(int64_t now_us) {
  std::vector<RmccInput> due;
  while (!queue_.empty()) {
    if (queue_.front().event) {
      due.push_back(std::move(queue_.front()));
      queue_.pop_front();
      --events_;
      continue;
    }
    const int64_t due_us = DueUs(queue_.front());
    if (due_us > now_us) break;
    const bool move = IsMove(queue_.front());
    const int64_t interval_us = move ? move_interval_us_ : other_interval_us_;
    // A backlog keeps the grid of due times, so late polling costs no rate;
    // after a pause the grid starts again now.
    (move ? last_move_us_ : last_other_us_) = now_us - due_us < interval_us ? due_us : now_us;
    due.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return due;
}

int64_t RmccInputGate::NextDueUs() const {
  if (queue_.empty()) return -1;
  return std::max<int64_t>(DueUs(queue_.front()), 0);
}

}  // namespace zuv::base
