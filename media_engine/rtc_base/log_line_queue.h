// The asynchronous writer's queue of finished lines, bounded: a disk that
// stalls the writer must not grow the process without limit. A line counts
// against the bound from the moment it is queued until the writer has written
// it (a batch the writer took is still held), so at most kMaxLines lines of
// at most kMaxBytes text bytes are in memory at once. A line that would pass
// either bound is dropped and counted; the writer reports the count once room
// returns. Not thread-safe: the writer's queue mutex guards it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <deque>
#include <string>
#include <utility>

namespace vela::base {

// One finished line on its way to the sinks. |target| names the registration
// the line came through; 0 sends it to every sink whose level it reaches.
struct LogLineEntry {
  uint64_t target = 0;
  int severity = 0;
  bool raw = false;
  std::string text;
};

class LogLineQueue {
 public:
  static constexpr size_t kMaxLines = 10000;
  static constexpr size_t kMaxBytes = 8 * 1024 * 1024;

  // Queues |entry| unless that would pass a bound; false (and counted) then.
  bool Push(LogLineEntry&& entry) {
    const size_t size = entry.text.size();
    if (held_lines_ + 1 > kMaxLines || held_bytes_ + size > kMaxBytes) {
      ++dropped_;
      return false;
    }
    PushUnbounded(std::move(entry));
    return true;
  }

  // Queues |entry| whatever the bound says (the drop report itself).
  void PushUnbounded(LogLineEntry&& entry) {
    held_lines_ += 1;
    held_bytes_ += entry.text.size();
    peak_lines_ = std::max(peak_lines_, held_lines_);
    peak_bytes_ = std::max(peak_bytes_, held_bytes_);
    lines_.push_back(std::move(entry));
  }

  // Everything queued; the lines stay held until Release.
  std::deque<LogLineEntry> TakeAll() {
    std::deque<LogLineEntry> taken;
    taken.swap(lines_);
    return taken;
  }

  // |lines| taken lines with |bytes| text bytes were written.
  void Release(size_t lines, size_t bytes) {
    held_lines_ -= std::min(lines, held_lines_);
    held_bytes_ -= std::min(bytes, held_bytes_);
  }

  // The lines dropped since the last call.
  size_t TakeDropped() { return std::exchange(dropped_, 0); }

  // Forgets the queued lines and the held counts (a drained or dropped queue).
  void Clear() {
    lines_.clear();
    held_lines_ = 0;
    held_bytes_ = 0;
  }

  void ResetPeaks() {
    peak_lines_ = held_lines_;
    peak_bytes_ = held_bytes_;
  }

  bool empty() const { return lines_.empty(); }
  std::deque<LogLineEntry>& lines() { return lines_; }
  size_t held_lines() const { return held_lines_; }
  size_t held_bytes() const { return held_bytes_; }
  size_t peak_lines() const { return peak_lines_; }
  size_t peak_bytes() const { return peak_bytes_; }
  size_t dropped() const { return dropped_; }

 private:
  std::deque<LogLineEntry> lines_;
  size_t held_lines_ = 0;
  size_t held_bytes_ = 0;
  size_t peak_lines_ = 0;
  size_t peak_bytes_ = 0;
  size_t dropped_ = 0;
};

}  // namespace vela::base
