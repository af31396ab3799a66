// Collapses a flood of one kind of log line: the first line of a kind passes,
// later ones within the window that it opened are only counted, and the count
// is reported once the window has ended, before the next line that arrives
// (of any kind). A steady flood thus becomes one line and one count line per
// window; lines of kinds seen once pass untouched and in order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vela::base {

class LogRepeatLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  // Kinds tracked at once; beyond it new kinds pass untracked, so that a
  // flood of distinct lines costs no memory.
  static constexpr size_t kMaxKinds = 4096;

  // A kind whose window ended with lines held back.
  struct Repeats {
    std::string key;
    std::string sample;  // as given with the kind's first line
    uint64_t count = 0;  // lines held back
  };

  // A zero window lets every line pass.
  explicit LogRepeatLimiter(std::chrono::nanoseconds window = std::chrono::seconds(1)) : window_(window) {}

  // Whether a line of kind `key` goes out at `now` (which never goes back).
  // The kinds whose window has ended by `now` with lines held back are
  // appended to `ended`, oldest first: their counts belong before this line.
  // Not thread-safe.
  bool Admit(std::string_view key, std::string_view sample, Clock::time_point now, std::vector<Repeats>* ended);

  // Counts not yet reported, oldest first; every kind is forgotten.
  std::vector<Repeats> TakeAll();

  size_t tracked() const { return kinds_.size(); }

 private:
  struct Kind {
    Clock::time_point opened;
    uint64_t count = 0;
    std::string sample;
  };
  // Transparent, so that a repeat is looked up without copying its key.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  using Map = std::unordered_map<std::string, Kind, KeyHash, std::equal_to<>>;

  const std::chrono::nanoseconds window_;
  Map kinds_;
  // The kinds in the order their windows opened (elements of kinds_ keep
  // their address through rehashing; iterators would not).
  std::deque<Map::value_type*> order_;
};

// " (N more in the last second)": the text appended to a count line.
std::string RepeatsSuffix(uint64_t count);

}  // namespace vela::base
