// The messages the device control's handlers take: audio device messages
// (from a module that accepts a message handler; this platform's refuses
// one, so on Linux only the file player's end-of-file message arrives) and
// the file audio message. Each payload is owned by its message; the
// handlers release it (a payload of the wrong type for its id is dropped
// with an error line, never read).
//
// Any thread may build them; the handlers run on the thread that delivers.
#pragma once

#include <stdint.h>

#include <string>

#include "media_engine/rtc_base/message_handler.h"

namespace zuv::base {

// Audio device message ids.
enum AudioDeviceMessageId : uint32_t {
  kAudioDeviceChangedMessage = 0,             // AudioDeviceChangeMessage
  kAudioDeviceRecordingExceptionMessage = 1,  // AudioDeviceExceptionMessage
  kAudioDevicePlayoutExceptionMessage = 2,    // AudioDeviceExceptionMessage
  kAudioDeviceRecordingVolumeChangedMessage = 3,  // AudioDeviceVolumeMessage
  kAudioDevicePlayoutVolumeChangedMessage = 4,    // AudioDeviceVolumeMessage
  kAudioDefaultDeviceChangedMessage = 5,          // AudioDefaultDeviceMessage
  kAudioDeviceFormatChangeMessage = 8,            // AudioDeviceFormatMessage
  kAudioDeviceRecordingMuteStateChangedMessage = 9,  // AudioDeviceMuteMessage
  kAudioDevicePlayoutMuteStateChangedMessage = 10,   // AudioDeviceMuteMessage
  kAudioDeviceLoopbackMuteChangedMessage = 11,       // AudioDeviceMuteMessage
  kAudioDeviceLoopbackVolumeChangedMessage = 12,     // AudioDeviceVolumeMessage
  kAudioDeviceLastMessage = 12,
};

// File audio message id: a file finished playing (FileAudioEndedMessage).
inline constexpr uint32_t kPlayFileEndedMessage = 1;

// Device kinds in the messages and for AudioDeviceObserver.
inline constexpr int32_t kAudioDeviceKindRecording = 1;
inline constexpr int32_t kAudioDeviceKindPlayout = 2;
// AudioDeviceObserver::OnAudioDeviceException codes.
inline constexpr int32_t kAudioDeviceExceptionRecording = 4;
inline constexpr int32_t kAudioDeviceExceptionPlayout = 5;
// Device change codes.
inline constexpr int32_t kAudioDeviceAppeared = 0;
inline constexpr int32_t kAudioDeviceDisappeared = 1;

struct AudioDeviceChangeMessage : rtc::MessageData {
  AudioDeviceChangeMessage(int32_t value, int32_t kind, int32_t change, std::string id)
      : value(value), kind(kind), change(change), id(std::move(id)) {}
  int32_t value;   // the kind as the old-style handler reads it
  int32_t kind;    // kAudioDeviceKind*
  int32_t change;  // kAudioDeviceAppeared / kAudioDeviceDisappeared
  std::string id;
};

struct AudioDeviceExceptionMessage : rtc::MessageData {
  AudioDeviceExceptionMessage(std::string id, std::string name)
      : id(std::move(id)), name(std::move(name)) {}
  std::string id;
  std::string name;
};

struct AudioDeviceVolumeMessage : rtc::MessageData {
  AudioDeviceVolumeMessage(int32_t first, int32_t second) : first(first), second(second) {}
  int32_t first;
  int32_t second;
};

struct AudioDefaultDeviceMessage : rtc::MessageData {
  AudioDefaultDeviceMessage(int32_t kind, std::string id) : kind(kind), id(std::move(id)) {}
  int32_t kind;
  std::string id;
};

struct AudioDeviceFormatMessage : rtc::MessageData {
  explicit AudioDeviceFormatMessage(int32_t kind) : kind(kind) {}
  int32_t kind;
};

struct AudioDeviceMuteMessage : rtc::MessageData {
  explicit AudioDeviceMuteMessage(bool mute) : mute(mute) {}
  bool mute;
};

struct FileAudioEndedMessage : rtc::MessageData {
  explicit FileAudioEndedMessage(int32_t file_id) : file_id(file_id) {}
  int32_t file_id;
};

}  // namespace zuv::base
