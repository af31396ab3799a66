// Error descriptions and version texts through the shared library's exports.
#include <gtest/gtest.h>
#include <string.h>

#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "vela/rtc_engine.h"
#include "vela/vela_rtc_c.h"

namespace vela::rtc {
namespace {

// One row of the expected table: an engine code and the text that lookups of it must give. The
// texts are compared by content, so the library may keep its own copies at other addresses.
struct Described {
  int code;
  const char* text;
};

// Every code with a description; texts byte-exact, spelling included.
const Described kDescribed[] = {
    {0x103, "local network disconnected"},
    {0x104, "remote network disconnected"},
    {0x105, "local network connected"},
    {0x106, "remote network connected"},
    {0x107, "change to same role"},
    {0x108, "audio howling detected"},
    {0x7D1, "audio device occupied"},
    {0x7D2, "auido background start"},
    {0x1010304, "operation failed dut to not in channel"},
    {0x1010406, "can not publish before join channel"},
    {0x1020201, "failed to update role"},
    {0x1020204, "join timeout"},
    {0x102020C, "signal heartbeat timeout"},
    {0x1030101, "join with invalid parameter"},
    {0x1030103, "invalid argument"},
    {0x1030106, "log root path error"},
    {0x1030202, "join channel failed"},
    {0x1030204, "the operation is rejected in current state"},
    {0x1030302, "is already published"},
    {0x1030304, "publish is not exist"},
    {0x1030305, "already unpublish or not publish for now"},
    {0x1030401, "is already subscribed"},
    {0x1030403, "subscribe is not exist"},
    {0x1040104, "failed to open camera due to no permission or camera device occupied"},
    {0x1040106, "camera capturing happens error"},
    {0x1040109, "no permission to screen share"},
    {0x104010A, "screen share stopped by user"},
    {0x104010B, "screen share stopped by other"},
    {0x104010D, "screen share stopped by system"},
    {0x1040201, "failed to open render device"},
    {0x1040202, "render happens error"},
    {0x1040404, "failed to open audio record device or audio device occupied"},
    {0x1040405, "failed to open audio play device or audio device occupied"},
    {0x1040406, "audio recording error or audio device occupied"},
    {0x1040407, "audio playing error or audio device occupied"},
    {0x1040408, "no audio recording permission or audio device occupied"},
    {0x1040409, "no audio record device found"},
    {0x1040410, "no audio play device found"},
    {0x1040411, "specified audio device not found"},
    {0x1050201, "failed to create connection"},
    {0x1070101, "external audio input buffer is full"},
    {0x1070102, "external audio input buffer is full"},
    {0x1080101, "auido stream has error"},
    {0x1080102, "failed to open audio file"},
    {0x1080103, "no support the audio format"},
    {0x2010110, "server response is invalid"},
    {0x2010201, "AppId is not exist"},
    {0x2010202, "AppId is invalid"},
    {0x2010203, "channel is invalid"},
    {0x2010204, "channel is not exist"},
    {0x2010205, "token is invalid"},
};

// Runs each row through both the C++ class and the C function, so the two entry points cannot
// drift apart. Codes are streamed in hex on failure because the table is written in hex, which
// makes a failing row easy to search for.
TEST(ErrorDescriptionTest, WholeTable) {
  for (const Described& d : kDescribed) {
    const char* text = RtcEngine::GetErrorDescription(d.code);
    // A null ends the test at once, while a wrong text is only recorded and the loop goes on, so
    // one run lists all the differing texts.
    ASSERT_NE(text, nullptr) << std::hex << d.code;
    EXPECT_STREQ(text, d.text) << std::hex << d.code;
    EXPECT_STREQ(VelaRtc_GetErrorDescription(d.code), d.text) << std::hex << d.code;
  }
}

// Checks that a lookup without a result yields an empty string rather than null, so callers can
// print it without a check. Among the inputs, 2000 and 2003 are 0x7D0 and 0x7D3, just outside the
// described pair 0x7D1 and 0x7D2, and 259 is 0x103, here moved up by 0x1000000.
TEST(ErrorDescriptionTest, CodesWithoutDescriptionGiveEmptyTextNeverNull) {
  std::set<int> described;
  // The set is built from the table itself, so the two lists in this file are compared without a
  // second copy of the codes.
  for (const Described& d : kDescribed) described.insert(d.code);
  // Unknown codes, the six codes the translation tables produce without a
  // text, neighbours of described codes, and decimal look-alikes.
  const int undescribed[] = {0,         -1,        1,         0x102,     0x109,     2000,      2003,
                             0x1030404, 0x1040107, 0x1040108, 0x104010C, 0x1050202, 0x1050301, 0x1030201,
                             0x1020205, 0x2010206, 0x1040400, 259 + 0x1000000, 16908804 + 1,
                             std::numeric_limits<int>::min(), std::numeric_limits<int>::max()};
  for (int code : undescribed) {
    // Guards the test data: when a code from this list gains a row in kDescribed, the test stops
    // here and points to the stale entry instead of reporting a wrong text.
    ASSERT_EQ(described.count(code), 0u) << code;
    const char* text = RtcEngine::GetErrorDescription(code);
    ASSERT_NE(text, nullptr) << code;
    // EXPECT_STREQ treats null and "" as different, so this line accepts nothing but a real empty
    // string.
    EXPECT_STREQ(text, "") << code;
    const char* c_text = VelaRtc_GetErrorDescription(code);
    ASSERT_NE(c_text, nullptr) << code;
    EXPECT_STREQ(c_text, "") << code;
  }
}

// Two lookups of one code must return the same address, which a text built afresh for each call
// would not reliably do.
TEST(ErrorDescriptionTest, TextsLiveAsLongAsTheProcess) {
  const char* first = RtcEngine::GetErrorDescription(0x1020204);
  // Compares addresses, not characters, since both sides are plain char pointers.
  EXPECT_EQ(RtcEngine::GetErrorDescription(0x1020204), first);
  EXPECT_STREQ(first, "join timeout");
}

// The build text is the version followed by a dot and a build tag, so a version bump has to change
// all three literals here.
TEST(SdkVersionTest, VersionAndBuildTexts) {
  EXPECT_STREQ(RtcEngine::GetSDKVersion(), "3.9.0");
  EXPECT_STREQ(VelaRtc_GetSDKVersion(), "3.9.0");
  const char* build = RtcEngine::GetSDKBuild();
  EXPECT_STREQ(build, "3.9.0.5876ab8b");
  EXPECT_EQ(RtcEngine::GetSDKBuild(), build);  // the same pointer every call
}

TEST(SdkVersionTest, BuildTextIsOneObjectAcrossThreads) {
  // Sized before the threads start, so the vector never reallocates while they hold a reference to
  // it. Each thread writes its own slot and needs no lock.
  std::vector<const char*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while earlier threads may still be
  // running.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = RtcEngine::GetSDKBuild(); });
  // All joins come before the first read of the slots, which makes the threads' writes visible
  // here.
  for (std::thread& t : threads) t.join();
  for (const char* text : seen) EXPECT_EQ(text, RtcEngine::GetSDKBuild());
}

}  // namespace
}  // namespace vela::rtc
