#include "sdk/signal/signal_uuid.h"

#include <stdint.h>
#include <stdio.h>

#include <array>
#include <atomic>
#include <random>

namespace zuv::signal {
namespace {

std::string RandomPart() {
  std::random_device rd;
  std::array<uint8_t, 12> b{};
  for (auto& v : b) v = static_cast<uint8_t>(rd());
  b[2] = static_cast<uint8_t>(0x40 | (b[2] & 0x0f));
  b[4] = static_cast<uint8_t>(0x80 | (b[4] & 0x3f));
  char text[40];
  snprintf(text, sizeof(text), "%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
  return text;
}

}  // namespace

std::string GenerateUuid() {
  static const std::string random_part = RandomPart();
  static std::atomic<uint64_t> sequence{0};
  char head[16];
  snprintf(head, sizeof(head), "%08u", static_cast<unsigned>(sequence.fetch_add(1) % 100000000u));
  return std::string(head) + "-" + random_part;
}

}  // namespace zuv::signal
