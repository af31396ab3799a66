// The statistics event record and its time-ordered lists.
#include <algorithm>
#include <chrono>

#include "media_engine/stats/stats_json_text.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "rtc_base/time_utils.h"

namespace vela::media {

int64_t StatsNowMs() {
  return rtc::TimeMillis();
}

// Nanoseconds since the Unix epoch from the system clock, which can be set back or forward, so
// differences between two readings are no reliable durations.
int64_t StatsWallTimeNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Stamps create_time itself from the wall clock. The lists below order events by the caller's
// time_ms alone.
StatsEvent::StatsEvent(int64_t time_ms, std::string module, std::string event, int32_t level)
    : time_ms(time_ms),
      create_time(StatsWallTimeNs()),
      module(std::move(module)),
      event(std::move(event)),
      level(level) {}

// Records the attribute twice: as a line in text, and in the attributes map. Key "rtt" with value
// 5 adds the line {"attr_rtt":5}, to text. Setting a key again replaces the map's value, but text
// keeps both lines.
void StatsEvent::Set(std::string_view key, Json::Value value, const Json::Value* dump_value) {
  std::string name = "attr_";
  name.append(key);
  text += "      {";
  AppendQuotedJson(name, &text);
  text += ':';
  AppendCompactJson(dump_value != nullptr ? *dump_value : value, &text);
  text += "},\n";
  // The move comes last because the text above may still read value.
  attributes[name] = std::move(value);
  has_attributes = true;
}

void StatsEvent::SetAttribute(std::string_view key, const std::string& value) {
  Set(key, Json::Value(value));
}
void StatsEvent::SetAttribute(std::string_view key, std::string_view value) {
  Set(key, Json::Value(value.data(), value.data() + value.size()));
}
// Without this overload a string literal would convert to bool and be stored as "true". A null
// pointer is stored as an empty string.
void StatsEvent::SetAttribute(std::string_view key, const char* value) {
  Set(key, Json::Value(value != nullptr ? value : ""));
}
void StatsEvent::SetAttribute(std::string_view key, int32_t value) {
  Set(key, Json::Value(static_cast<Json::Int>(value)));
}
void StatsEvent::SetAttribute(std::string_view key, uint32_t value) {
  Set(key, Json::Value(static_cast<Json::UInt>(value)));
}
void StatsEvent::SetAttribute(std::string_view key, int64_t value) {
  Set(key, Json::Value(static_cast<Json::Int64>(value)));
}
void StatsEvent::SetAttribute(std::string_view key, uint64_t value) {
  Set(key, Json::Value(static_cast<Json::UInt64>(value)));
}
void StatsEvent::SetAttribute(std::string_view key, double value) {
  Set(key, Json::Value(value));
}
// Stored as a string, not as a JSON boolean.
void StatsEvent::SetAttribute(std::string_view key, bool value) {
  Set(key, Json::Value(value ? "true" : "false"));
}
// Keeps value in the attributes map while text shows dump_value instead.
void StatsEvent::SetAttribute(std::string_view key, std::string_view value,
                              std::string_view dump_value) {
  Json::Value dump(dump_value.data(), dump_value.data() + dump_value.size());
  Set(key, Json::Value(value.data(), value.data() + value.size()), &dump);
}

namespace {
// Orders later events below earlier ones, so the heap's top is the earliest.
struct LaterFirst {
  // Events with equal times come out in no fixed order.
  bool operator()(const StatsEvent& a, const StatsEvent& b) const { return a.time_ms > b.time_ms; }
};
}  // namespace

void StatsEventList::Push(const StatsEvent& event) {
  heap_.push_back(event);
  std::push_heap(heap_.begin(), heap_.end(), LaterFirst());
}

void StatsEventList::Push(StatsEvent&& event) {
  heap_.push_back(std::move(event));
  std::push_heap(heap_.begin(), heap_.end(), LaterFirst());
}

// The list must not be empty. pop_heap moves the earliest event to the back, so it can be moved
// out and removed without disturbing the remaining heap.
StatsEvent StatsEventList::PopFront() {
  std::pop_heap(heap_.begin(), heap_.end(), LaterFirst());
  StatsEvent front = std::move(heap_.back());
  heap_.pop_back();
  return front;
}

}  // namespace vela::media
