// The wire text of a bitrate multiplier in subscription requests and
// updates: "x" and the shortest fixed-notation decimal that reads back as the
// same value ("x0.75", "x1.25", "x10"). Pure; any thread.
#pragma once

#include <charconv>
#include <string>
#include <system_error>

namespace zuv::conference {

inline std::string BitrateMultiplierWireText(double multiplier) {
  char text[400];
  const auto result = std::to_chars(text, text + sizeof(text), multiplier, std::chars_format::fixed);
  if (result.ec != std::errc()) return {};
  return "x" + std::string(text, result.ptr);
}

}  // namespace zuv::conference
