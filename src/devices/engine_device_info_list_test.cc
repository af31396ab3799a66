/*
 * Checks the text cutting at its byte limit, then the life of both lists from an empty object
 * through Allocate and filling to Release. The lists are created with new and ended by Release,
 * after which only copies may be used. The freeing of images is not asserted but left to a memory
 * checker such as ASan to notice.
 */
#include "src/devices/engine_device_info_list.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "gtest/gtest.h"

namespace vela::rtc {
namespace {

// The temporary entry lives to the end of the return statement, long enough for its text to be
// copied into the std::string.
std::string Name(RtcEngineDeviceInfoList* list, int index) {
  return list->GetDeviceInfo(index).deviceName.c_str();
}
std::string Id(RtcEngineDeviceInfoList* list, int index) {
  return list->GetDeviceInfo(index).deviceId.c_str();
}

TEST(DeviceInfoTextTest, CutsAtNulOrLimitAndNeverInsideACharacter) {
  struct Case {
    const char* what;
    std::string buffer;
    std::string expected;
  };
  const std::string ascii128(128, 'a');
  // "é" is two bytes, "€" three, "😀" four.
  const std::string two_split = std::string(127, 'a') + "\xC3\xA9";
  // 126 letters leave room for two of the three bytes, so the whole character has to go: 126 bytes
  // remain, not 128.
  const std::string three_split = std::string(126, 'a') + "\xE2\x82\xAC";
  // Here the character fills bytes 125 to 127 and ends right at the limit, so it stays and only zz
  // falls away.
  const std::string three_fit = std::string(125, 'a') + "\xE2\x82\xAC" + "zz";
  const std::string four_split = std::string(125, 'a') + "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"empty", std::string(1, '\0'), ""},
      {"short", std::string("Mic\0junk", 8), "Mic"},
      {"exactly 128 ascii, no terminator", ascii128 + "tail", ascii128},
      {"2-byte char across the limit", two_split, std::string(127, 'a')},
      {"3-byte char across the limit", three_split, std::string(126, 'a')},
      {"3-byte char ending at the limit", three_fit, std::string(125, 'a') + "\xE2\x82\xAC"},
      {"4-byte char across the limit", four_split, std::string(125, 'a')},
      {"cut sequence before a NUL", std::string("ab\xE2\x82", 4) + std::string(1, '\0'), "ab"},
  };
  for (const Case& c : cases) {
    std::string buffer = c.buffer;
    // The buffers hold at least 130 bytes, so reading up to the limit of 128 stays inside even the
    // short ones.
    buffer.resize(std::max<size_t>(buffer.size(), 130), '\0');
    EXPECT_EQ(std::string(DeviceInfoText(buffer.data(), 128)), c.expected) << c.what;
  }
  EXPECT_EQ(DeviceInfoText(nullptr), "");
  // A smaller capacity bounds the read too.
  EXPECT_EQ(DeviceInfoText("abcdef", 3), "abc");
}

TEST(RtcEngineDeviceInfoListImplTest, EntriesOutOfRangeAndRelease) {
  auto* list = new RtcEngineDeviceInfoListImpl();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(Name(list, 0), "");
  EXPECT_EQ(Id(list, 0), "");

  list->Allocate(3);
  list->Set(0, "Microphone A", "mic-a");
  list->Set(2, "Microphone C", "mic-c");
  // Index 3 is one past the end and -1 converts to a huge unsigned value; both calls must leave
  // the entries alone.
  list->Set(3, "ignored", "ignored");
  list->Set(-1, "ignored", "ignored");
  EXPECT_EQ(list->GetCount(), 3);
  EXPECT_EQ(Name(list, 0), "Microphone A");
  EXPECT_EQ(Id(list, 0), "mic-a");
  // An entry never set stays empty but counted.
  EXPECT_EQ(Name(list, 1), "");
  EXPECT_EQ(Id(list, 2), "mic-c");
  // INT32_MIN becomes 2147483648 when cast to unsigned, still above the count of 3.
  for (int index : {-1, 3, 1000, INT32_MIN}) {
    EXPECT_EQ(Name(list, index), "") << index;
    EXPECT_EQ(Id(list, index), "") << index;
  }
  // A copy outlives the list.
  RtcEngineDeviceInfo copy = list->GetDeviceInfo(2);
  list->Release();
  EXPECT_STREQ(copy.deviceName.c_str(), "Microphone C");

  // An empty list releases as well.
  (new RtcEngineDeviceInfoListImpl())->Release();
}

TEST(RtcEngineScreenDeviceInfoListImplTest, EntriesImagesAndRelease) {
  auto* list = new RtcEngineScreenDeviceInfoListImpl();
  EXPECT_EQ(list->GetCount(), 0);
  EXPECT_EQ(list->GetScreenDeviceInfo(0, true), nullptr);
  EXPECT_EQ(Name(list, 0), "");

  list->Allocate(2);
  RtcEngineScreenDeviceInfo* first = list->At(0);
  ASSERT_NE(first, nullptr);
  first->deviceName = "Screen 1";
  first->deviceId = "0";
  first->thumbnail.width = 4;
  first->thumbnail.height = 2;
  first->thumbnail.length = 32;
  // From malloc, because the list ends its images with free().
  first->thumbnail.buffer = static_cast<uint8_t*>(malloc(32));
  memset(first->thumbnail.buffer, 7, 32);
  // The second entry keeps null images: Release frees nothing for them.
  list->At(1)->deviceName = "Window";

  EXPECT_EQ(list->GetCount(), 2);
  // The same pointer as At(0): the entry is handed out in place, not copied.
  EXPECT_EQ(list->GetScreenDeviceInfo(0, true), first);
  EXPECT_EQ(list->GetScreenDeviceInfo(0, true)->thumbnail.buffer[31], 7);
  EXPECT_EQ(Name(list, 0), "Screen 1");
  EXPECT_EQ(Id(list, 0), "0");
  EXPECT_EQ(Name(list, 1), "Window");
  EXPECT_EQ(list->GetScreenDeviceInfo(2, false), nullptr);
  EXPECT_EQ(list->GetScreenDeviceInfo(-1, false), nullptr);
  EXPECT_EQ(list->At(2), nullptr);
  EXPECT_EQ(Name(list, -1), "");
  // Through the public base, as the application and the C API see it.
  RtcEngineDeviceInfoList* base = list;
  EXPECT_EQ(base->GetCount(), 2);
  // Release is virtual, so the call through base still deletes the screen list together with its
  // images.
  base->Release();  // ASan: the thumbnail is freed, nothing else.

  (new RtcEngineScreenDeviceInfoListImpl())->Release();
}

}  // namespace
}  // namespace vela::rtc
