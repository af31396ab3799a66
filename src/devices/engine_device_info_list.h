// The device list objects handed to the application: name/id pairs
// (microphones, speakers, cameras) and screen/window sources with their
// thumbnail and icon. The receiver owns a list and ends it with Release().
//
// Threads: a list is built by one thread and then read by its owner; it has
// no locks.
#pragma once

#include <stdint.h>

#include <string_view>

#include "include/vela/rtc_engine.h"

namespace vela::rtc {

// Longest device name or id the lists keep, in bytes.
inline constexpr size_t kDeviceInfoTextMaxBytes = 128;

// `text` up to its first NUL byte and at most kDeviceInfoTextMaxBytes bytes,
// shortened further so that it never ends inside a UTF-8 character. `text`
// need not be terminated within those bytes.
std::string_view DeviceInfoText(const char* text, size_t capacity = kDeviceInfoTextMaxBytes);

class RtcEngineDeviceInfoListImpl final : public RtcEngineDeviceInfoList {
 public:
  RtcEngineDeviceInfoListImpl() = default;
  RtcEngineDeviceInfoListImpl(const RtcEngineDeviceInfoListImpl&) = delete;
  RtcEngineDeviceInfoListImpl& operator=(const RtcEngineDeviceInfoListImpl&) = delete;

  int GetCount() override { return count_; }
  RtcEngineDeviceInfo GetDeviceInfo(int index) override;
  void Release() override;

  // Builder: `count` entries with empty texts (any previous ones dropped).
  void Allocate(int count);
  // Builder: sets entry `index` (ignored when out of range); the texts are
  // cut as DeviceInfoText does.
  void Set(int index, std::string_view name, std::string_view id);

 private:
  ~RtcEngineDeviceInfoListImpl() override;
  void Free();

  RtcEngineDeviceInfo* entries_ = nullptr;
  int32_t count_ = 0;
};

class RtcEngineScreenDeviceInfoListImpl final : public RtcEngineScreenDeviceInfoList {
 public:
  RtcEngineScreenDeviceInfoListImpl() = default;
  RtcEngineScreenDeviceInfoListImpl(const RtcEngineScreenDeviceInfoListImpl&) = delete;
  RtcEngineScreenDeviceInfoListImpl& operator=(const RtcEngineScreenDeviceInfoListImpl&) = delete;

  int GetCount() override { return count_; }
  RtcEngineDeviceInfo GetDeviceInfo(int index) override;
  void Release() override;
  RtcEngineScreenDeviceInfo* GetScreenDeviceInfo(int index, bool screen) override;

  // Builder: `count` entries with empty texts and no images.
  void Allocate(int count);
  // Builder: the entry itself, to fill (images: buffers from malloc, which
  // the list frees); null when out of range.
  RtcEngineScreenDeviceInfo* At(int index);

 private:
  ~RtcEngineScreenDeviceInfoListImpl() override;
  void Free();

  RtcEngineScreenDeviceInfo* entries_ = nullptr;
  int32_t count_ = 0;
};

}  // namespace vela::rtc
