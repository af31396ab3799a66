/*
 * Each label is a prefix chosen by kind plus either a counted identifier or a random number, and
 * it is returned only once it has been entered in the in-use set. One process-wide state holds the
 * counter, the shared groups and that set, and its mutex is held for the whole of a create or
 * release.
 */
#include "sdk/base/factory/stream_labels.h"

#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <mutex>
#include <unordered_set>

#include "rtc_base/checks.h"

namespace zuv::base {
namespace {

struct LabelState {
  std::mutex mutex;
  uint64_t counter = 0;             // guarded by mutex
  std::string groups;               // "-xxxx-4xxx-yxxx-xxxxxxxxxxxx", drawn once
  std::unordered_set<std::string> in_use;  // guarded by mutex
};

// The state is never destroyed, so a label released during static destruction still finds a valid
// mutex and set.
LabelState& State() {
  static LabelState* state = new LabelState();
  return *state;
}

void RandomBytes(uint8_t* bytes, size_t size) {
  // Without a working generator no label could be trusted to be unique.
  RTC_CHECK_EQ(RAND_bytes(bytes, static_cast<int>(size)), 1);
}

std::string DrawGroups() {
  std::array<uint8_t, 12> b{};
  RandomBytes(b.data(), b.size());
  char text[32];
  // b[4] supplies two digits: 0xa7 gives 0x8 | 3 = b, then a. The text is 28 characters and its
  // terminator, within the 32 bytes.
  std::snprintf(text, sizeof(text), "-%02x%02x-4%01x%02x-%01x%01x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2] & 0x0f, b[3], 0x8 | (b[4] & 0x3), b[4] >> 4, b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
  return text;
}

// Caller holds the mutex.
std::string NextIdentifier(LabelState& state) {
  if (state.groups.empty()) state.groups = DrawGroups();
  char first[16];
  // The modulo keeps eight digits: counter 100000005 prints 00000005.
  std::snprintf(first, sizeof(first), "%08u", static_cast<unsigned>(state.counter++ % 100000000u));
  return first + state.groups;
}

uint32_t NonZeroRandom() {
  uint32_t value = 0;
  while (value == 0) RandomBytes(reinterpret_cast<uint8_t*>(&value), sizeof(value));
  return value;
}

const char* Prefix(int32_t kind, bool short_form) {
  switch (kind) {
    case kLabelMediaStream:
      return short_form ? "MS-" : "MediaStream-";
    case kLabelAudioTrack:
      return short_form ? "AT-" : "AudioTrack-";
    case kLabelVideoTrack:
      return short_form ? "VT-" : "VideoTrack-";
    default:
      return "";
  }
}

}  // namespace

std::string CreateStreamLabel(int32_t kind, bool short_form) {
  LabelState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  for (;;) {
    std::string label = Prefix(kind, short_form);
    label += short_form ? std::to_string(NonZeroRandom()) : NextIdentifier(state);
    // A failed insert means the label is taken, so the loop draws again.
    if (state.in_use.insert(label).second) return label;
  }
}

void ReleaseStreamLabel(const std::string& label) {
  LabelState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.in_use.erase(label);
}

}  // namespace zuv::base
