// The slot table of the engine wrapper's tests (engine_wrapper_test.cc): one
// row per slot of RtcEngine, with its call, the engine call it forwards and
// the outcomes with and without an engine. Its rows are built in two
// translation units by theme, engine_wrapper_slots_channel_video_test.cc
// (slots 2 to 51) and engine_wrapper_slots_media_groups_test.cc (52 to 95),
// as each row's expectation instantiates gMock's machinery for its method.
#pragma once

#include <gmock/gmock.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "src/api/engine_printers.h"
#include "src/api/engine_wrapper_test_support.h"

namespace vela::rtc::wrapper_test {

inline constexpr char kUid[] = "u-7";

inline std::string Ptr(const void* p) {
  char text[32];
  snprintf(text, sizeof(text), "0x%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

template <typename T>
T* FakeAddress(uintptr_t address) {
  return reinterpret_cast<T*>(address);
}

inline RtcEngineAuthInfo AuthInfo() {
  RtcEngineAuthInfo info;
  info.channelId = "room-1";
  info.userId = kUid;
  info.appId = "app-3";
  info.token = "tok-secret";
  info.gslbServer = "https://gslb.example";
  return info;
}

// The frame of PushExternalVideoFrame (engine_wrapper_slots_media_groups_test.cc).
extern RtcEngineVideoFrame g_video_frame;

MATCHER_P(PrintsAs, text, "") { return ToString(arg) == text; }

inline std::string Out(int value) { return std::to_string(value); }
inline std::string Out(bool value) { return value ? "true" : "false"; }
inline std::string Out(const String& value) { return "'" + std::string(value.c_str()) + "'"; }

struct SlotRow {
  int slot;         // position in the table of virtual functions
  int actual_slot;  // position of the declared method
  const char* name;
  bool traced;
  std::string labels;  // appended to the enter line after the name
  std::string gone;    // outcome without an engine
  // Plain function pointers, not std::function: one type for the ~100 rows.
  std::string (*call)(RtcEngine&);
  void (*expect)(testing::MockEngineCore&);  // the forwarded call, answering for `live`
  std::string live;                          // outcome with the engine
};

// Slots 2 to 51: the listener, sub-managers, channel, users, publishing,
// muting, screen share, subscriptions, video options, views and sinks.
std::vector<SlotRow> ChannelAndVideoSlotRows();
// Slots 52 to 95: preview, frame observers, audio, external media,
// recording, messages and groups.
std::vector<SlotRow> MediaAndGroupSlotRows();

}  // namespace vela::rtc::wrapper_test
