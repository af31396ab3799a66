// Where a message was posted from: function name plus "file:line".
#pragma once

#include <string>

namespace rtc {

class Location {
 public:
  // Both texts must outlive the location (string literals in practice).
  Location(const char* function_name, const char* file_and_line)
      : function_name_(function_name), file_and_line_(file_and_line) {}
  Location() = default;

  const char* function_name() const { return function_name_; }
  const char* file_and_line() const { return file_and_line_; }

  // "function@file:line".
  std::string ToString() const;

 private:
  const char* function_name_ = "Unknown";
  const char* file_and_line_ = "Unknown";
};

}  // namespace rtc

#define RTC_LOCATION_STRINGIZE_NO_EXPANSION(x) #x
#define RTC_LOCATION_STRINGIZE(x) RTC_LOCATION_STRINGIZE_NO_EXPANSION(x)

#define RTC_FROM_HERE RTC_FROM_HERE_WITH_FUNCTION(__FUNCTION__)
#define RTC_FROM_HERE_WITH_FUNCTION(function_name) \
  ::rtc::Location(function_name, __FILE__ ":" RTC_LOCATION_STRINGIZE(__LINE__))
