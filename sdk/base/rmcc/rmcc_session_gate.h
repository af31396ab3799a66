// RmccInputGate: the bounds a remote-control session puts on the user
// messages of its peer before they reach the protocol engine. Moves are
// coalesced and paced to at most 120 per second, every other kind (presses,
// releases, wheel, unclassified) to at most 50 per second, and at most 64
// messages wait; a full queue drops new messages, except a release, which
// takes the place of the oldest queued message that is not a release. A
// session event queued among them keeps its place: it comes out as soon as
// every message before it has, and is never paced, coalesced, dropped or
// counted in the bound.
//
// Threads: not thread-safe; the session uses it on the manager's thread.
// Times are the caller's monotonic microseconds, so tests inject them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace zuv::base {

// What an input message carries, as the protocol engine classifies it.
enum class RmccInputKind { kOther, kMove, kPress, kRelease, kWheel };

struct RmccInputLimits {
  int32_t moves_per_second = 120;
  // Presses, releases, wheel and unclassified messages together.
  int32_t others_per_second = 50;
  size_t queue = 64;
};

// One user message of the peer, or a session event in its turn among them.
struct RmccInput {
  RmccInputKind kind = RmccInputKind::kOther;
  std::string from;
  bool is_text = false;
  std::vector<uint8_t> bytes;  // unless is_text
  std::string text;            // if is_text
  // Set: not a message but an event, run by the taker (the rest is unused).
  std::function<void()> event;
};

class RmccInputGate {
 public:
  explicit RmccInputGate(const RmccInputLimits& limits = RmccInputLimits());

  // Queues `input`. A move replaces a move queued last. False when the input
  // was dropped (full queue); an input evicted to make room for a release
  // counts as dropped too.
  bool Offer(RmccInput input);
  // Removes the inputs due at `now_us`, in arrival order.
  std::vector<RmccInput> TakeDue(int64_t now_us);
  // When the first queued input falls due; -1 when none is queued.
  int64_t NextDueUs() const;

  // Queued messages (events not counted).
  size_t size() const { return queue_.size() - events_; }
  // Nothing queued, events included.
  bool empty() const { return queue_.empty(); }
  uint64_t dropped() const { return dropped_; }
  uint64_t coalesced() const { return coalesced_; }

 private:
  static bool IsMove(const RmccInput& input) { return !input.event && input.kind == RmccInputKind::kMove; }
  int64_t DueUs(const RmccInput& input) const;

  const int64_t move_interval_us_;
  const int64_t other_interval_us_;
  const size_t capacity_;
  std::deque<RmccInput> queue_;
  int64_t last_move_us_;
  int64_t last_other_us_;
  size_t events_ = 0;
  uint64_t dropped_ = 0;
  uint64_t coalesced_ = 0;
};

}  // namespace zuv::base
