/*
 * Stores the device names, ids and images handed to the application in arrays that the lists own.
 * A builder calls Allocate, then fills entries by index through Set or At; the texts given to Set
 * pass through DeviceInfoText, which cuts them to whole UTF-8 characters. Readers get copies, or
 * for a screen source a pointer into the array, which lasts until the next Allocate or Release.
 */
#include "src/devices/engine_device_info_list.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "media_engine/rtc_base/log.h"

namespace vela::rtc {

namespace {

// The view need not end in a NUL, so it is copied into a std::string, whose c_str() does.
String ToString(std::string_view text) { return String(std::string(text).c_str()); }

// Frees a C-allocated image buffer and forgets it.
void FreeImage(RtcEngineScreenImage& image) {
  if (image.buffer)
    free(image.buffer);
  image.buffer = nullptr;
  image.length = 0;
}

}  // namespace

std::string_view DeviceInfoText(const char* text, size_t capacity) {
  if (!text)
    return {};
  const size_t limit = capacity < kDeviceInfoTextMaxBytes ? capacity : kDeviceInfoTextMaxBytes;
  const void* nul = memchr(text, 0, limit);
  size_t length = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : limit;
  if (length == 0)
    return {};
  // Drop a last UTF-8 character whose bytes do not all fit (a cut name).
  size_t start = length - 1;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte, looking at no more than the
  // last four bytes, the longest UTF-8 sequence.
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 &&
         length - start < 4)
    --start;
  const unsigned char first = static_cast<unsigned char>(text[start]);
  size_t needed = 1;
  if ((first & 0xE0) == 0xC0)
    needed = 2;
  else if ((first & 0xF0) == 0xE0)
    needed = 3;
  else if ((first & 0xF8) == 0xF0)
    needed = 4;
  // With 127 letters and a two-byte character, length is 128 and start 127: 127 + 2 exceeds 128,
  // so length becomes 127. A three-byte character at 125 ends exactly at 128 and stays.
  if (start + needed > length)
    length = start;
  return std::string_view(text, length);
}

// ---- RtcEngineDeviceInfoListImpl ----------------------------------------------

RtcEngineDeviceInfoListImpl::~RtcEngineDeviceInfoListImpl() { Free(); }

void RtcEngineDeviceInfoListImpl::Free() {
  delete[] entries_;
  entries_ = nullptr;
  count_ = 0;
}

void RtcEngineDeviceInfoListImpl::Allocate(int count) {
  // Freeing first means that a count of zero or less leaves the list empty.
  Free();
  if (count <= 0)
    return;
  entries_ = new RtcEngineDeviceInfo[count];
  count_ = count;
}

void RtcEngineDeviceInfoListImpl::Set(int index, std::string_view name, std::string_view id) {
  // The unsigned casts turn a negative index into a huge one, so one comparison covers both ends.
  // With no entries count_ is 0 and every index is refused.
  if (static_cast<unsigned>(index) >= static_cast<unsigned>(count_))
    return;
  entries_[index].deviceName = ToString(DeviceInfoText(name.data(), name.size()));
  entries_[index].deviceId = ToString(DeviceInfoText(id.data(), id.size()));
}

RtcEngineDeviceInfo RtcEngineDeviceInfoListImpl::GetDeviceInfo(int index) {
  if (!entries_ || static_cast<unsigned>(index) >= static_cast<unsigned>(count_))
    return RtcEngineDeviceInfo();
  return entries_[index];
}

// The destructor is private, so this is how a list ends; it must have been created with new.
void RtcEngineDeviceInfoListImpl::Release() { delete this; }

// ---- RtcEngineScreenDeviceInfoListImpl ------------------------------------------

RtcEngineScreenDeviceInfoListImpl::~RtcEngineScreenDeviceInfoListImpl() { Free(); }

void RtcEngineScreenDeviceInfoListImpl::Free() {
  // The image buffers go first: their addresses are held in the entries, which delete[] takes
  // away.
  for (int32_t i = 0; i < count_; ++i) {
    FreeImage(entries_[i].thumbnail);
    FreeImage(entries_[i].icon);
  }
  delete[] entries_;
  entries_ = nullptr;
  count_ = 0;
}

void RtcEngineScreenDeviceInfoListImpl::Allocate(int count) {
  Free();
  if (count <= 0)
    return;
  entries_ = new RtcEngineScreenDeviceInfo[count];
  count_ = count;
}

RtcEngineScreenDeviceInfo* RtcEngineScreenDeviceInfoListImpl::At(int index) {
  if (!entries_ || static_cast<unsigned>(index) >= static_cast<unsigned>(count_))
    return nullptr;
  return &entries_[index];
}

RtcEngineDeviceInfo RtcEngineScreenDeviceInfoListImpl::GetDeviceInfo(int index) {
  RtcEngineScreenDeviceInfo* entry = At(index);
  if (!entry)
    return RtcEngineDeviceInfo();
  RtcEngineDeviceInfo info;
  info.deviceName = entry->deviceName;
  info.deviceId = entry->deviceId;
  return info;
}

RtcEngineScreenDeviceInfo* RtcEngineScreenDeviceInfoListImpl::GetScreenDeviceInfo(int index,
                                                                                  bool screen) {
  // The index alone picks the entry; screen goes only into the log line.
  RtcEngineScreenDeviceInfo* entry = At(index);
  if (!entry)
    return nullptr;
  VELA_LOG(INFO) << "RtcEngineScreenDeviceInfoListImpl::GetScreenDeviceInfo" << " screen:" << screen
                 << " device id:" << entry->deviceId.c_str() << " name:" << entry->deviceName.c_str()
                 << " thumbnail: valid:" << (entry->thumbnail.buffer != nullptr)
                 << " size:" << entry->thumbnail.width << "x" << entry->thumbnail.height
                 << " icon: valid:" << (entry->icon.buffer != nullptr) << " size:" << entry->icon.width
                 << "x" << entry->icon.height;
  return entry;
}

void RtcEngineScreenDeviceInfoListImpl::Release() { delete this; }

}  // namespace vela::rtc
