/*
 * Checks the camera manager wrapper against one table that has a row for each virtual method. A
 * row carries the expected slot, the call to make, the mock expectation and the answers with and
 * without a target. The tests walk that table three times: to compare slots, to forward to a mock
 * while capturing the trace lines, and to call a wrapper that has no target. Results are turned
 * into text first, so methods with different return types fit the same row type.
 */
#include "src/api/engine_video_device_manager_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper_sub_manager_test_support.h"

namespace vela::rtc {
// Named, so that its table helpers stay apart from the audio device
// manager test's when both build in one unit.
namespace video_device_test {

using ::testing::IsNull;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::StrictMock;
using testing::MockVideoDeviceManager;
using testing::SlotOf;

using M = RtcEngineVideoDeviceManager;
// A made-up address that is compared but not dereferenced. It shows that the wrapper returns the
// very pointer it got from its target.
auto* const kList = reinterpret_cast<RtcEngineDeviceInfoList*>(0x3330);

// Needed for its address, which the mock compares with the callback it receives.
void OnCameras(RtcEngineDeviceInfoList*) {}

// The overloads give a common text form to the different result types. Strings are quoted, so an
// empty text shows as '' and can't be mistaken for missing output.
std::string Out(int value) { return std::to_string(value); }
std::string Out(bool value) { return value ? "true" : "false"; }
std::string Out(const String& value) { return "'" + std::string(value.c_str()) + "'"; }
// Answers "?" for a pointer that is neither null nor kList, so an altered pointer fails the
// comparison.
std::string Out(RtcEngineDeviceInfoList* list) { return list == nullptr ? "null" : list == kList ? "list" : "?"; }

// One method of the interface. `labels` is what the enter line shows after the method name, `gone`
// the answer without a target and `live` the answer the mock supplies.
struct Row {
  int slot;
  int actual_slot;
  const char* name;
  std::string labels;
  std::string gone;
  // A plain function pointer, so the lambdas in the table can't capture. They can still use kList
  // and OnCameras, which have static storage.
  std::string (*call)(M&);
  void (*expect)(MockVideoDeviceManager&);
  std::string live;
};

// GetCameraList is overloaded, so a cast picks the version for each of its two rows; they share a
// name and differ by slot. The SetCurrentCameraName row passes null on purpose: the pointer must
// reach the target unchanged and add nothing to its label.
std::vector<Row> Table() {
  return {
      {0, SlotOf(static_cast<RtcEngineDeviceInfoList* (M::*)()>(&M::GetCameraList)), "GetCameraList", "", "null",
       [](M& m) { return Out(m.GetCameraList()); },
       [](MockVideoDeviceManager& m) { EXPECT_CALL(m, GetCameraList()).WillOnce(Return(kList)); }, "list"},
      {1, SlotOf(static_cast<int (M::*)(RtcEngineCameraListCallback)>(&M::GetCameraList)), "GetCameraList", "",
       "-1", [](M& m) { return Out(m.GetCameraList(&OnCameras)); },
       [](MockVideoDeviceManager& m) { EXPECT_CALL(m, GetCameraList(&OnCameras)).WillOnce(Return(0)); }, "0"},
      {2, SlotOf(&M::GetCurrentCameraName), "GetCurrentCameraName", "", "''",
       [](M& m) { return Out(m.GetCurrentCameraName()); },
       [](MockVideoDeviceManager& m) { EXPECT_CALL(m, GetCurrentCameraName()).WillOnce(Return(String("Cam"))); },
       "'Cam'"},
      {3, SlotOf(&M::GetCurrentCameraID), "GetCurrentCameraID", "", "''",
       [](M& m) { return Out(m.GetCurrentCameraID()); },
       [](MockVideoDeviceManager& m) {
         EXPECT_CALL(m, GetCurrentCameraID()).WillOnce(Return(String("/dev/video0")));
       },
       "'/dev/video0'"},
      {4, SlotOf(&M::SetCurrentCameraName), "SetCurrentCameraName", ", cameraName:", "-1",
       [](M& m) { return Out(m.SetCurrentCameraName(nullptr)); },
       [](MockVideoDeviceManager& m) { EXPECT_CALL(m, SetCurrentCameraName(IsNull())).WillOnce(Return(-3)); },
       "-3"},
      {5, SlotOf(&M::SetCurrentCameraID), "SetCurrentCameraID", ", cameraID:0", "-1",
       [](M& m) { return Out(m.SetCurrentCameraID("0")); },
       [](MockVideoDeviceManager& m) { EXPECT_CALL(m, SetCurrentCameraID(StrEq("0"))).WillOnce(Return(0)); }, "0"},
      {6, SlotOf(&M::IsCameraOn), "IsCameraOn", "", "false", [](M& m) { return Out(m.IsCameraOn()); },
       [](MockVideoDeviceManager& m) { EXPECT_CALL(m, IsCameraOn()).WillOnce(Return(true)); }, "true"},
  };
}

class VideoDeviceManagerWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the console quiet, while the sink still receives records from info level up, which the
    // trace lines need.
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    base::AddLogSink(&sink_, base::LogSeverity::kInfo);
  }
  // The sink is a member of the fixture, so it has to be unregistered before it is destroyed.
  void TearDown() override { base::RemoveLogSink(&sink_); }

  // Picks out the tracer's records by their "[trace " mark, so other log output does not disturb
  // the line counts.
  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    for (const base::LogRecord& record : sink_.records()) {
      if (record.message.find("[trace ") != std::string::npos) lines.push_back(record.message);
    }
    return lines;
  }

  std::recursive_mutex mutex_;
  // StrictMock turns a call without an expectation into a failure, so a method forwarded to the
  // wrong target function is caught.
  StrictMock<MockVideoDeviceManager> impl_;
  // Starts without a target; the forwarding test attaches the mock itself.
  RtcEngineVideoDeviceManagerWrapper wrapper_{nullptr, &mutex_};
  base::CapturingLogSink sink_;
};

TEST_F(VideoDeviceManagerWrapperTest, TableCoversEveryMethodInSlotOrder) {
  std::set<int> slots;
  for (const Row& row : Table()) {
    EXPECT_EQ(row.actual_slot, row.slot) << row.name;
    slots.insert(row.slot);
  }
  // The set reveals a missing row. A row added for a new method also needs its slot entered here.
  EXPECT_EQ(slots, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
}

TEST_F(VideoDeviceManagerWrapperTest, ForwardsEveryMethodAndTracesIt) {
  wrapper_.SetImpl(&impl_);
  const std::string object = "[" + base::AddressText(&wrapper_) + "]";
  for (const Row& row : Table()) {
    SCOPED_TRACE(std::to_string(row.slot) + " " + row.name);
    // The expectation must be in place before the call, and the sink is emptied so that just this
    // row's two lines are counted.
    row.expect(impl_);
    sink_.Reset();
    EXPECT_EQ(row.call(wrapper_), row.live);
    ::testing::Mock::VerifyAndClearExpectations(&impl_);
    std::vector<std::string> lines = TraceLines();
    // ASSERT, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u);
    const std::string name = std::string("RtcEngine[API][VideoDeviceManager] ") + row.name;
    // rfind with position 0 matches at the start alone, so this is a prefix test.
    ASSERT_EQ(lines[0].rfind(object + "[trace enter][0](", 0), 0u) << lines[0];
    // Skips the part in parentheses and compares the rest of the line exactly, so an extra or
    // missing label fails.
    EXPECT_EQ(lines[0].substr(lines[0].find(") ") + 2), name + row.labels);
    // The second line appears when the tracer goes out of scope, after the forwarded call.
    EXPECT_NE(lines[1].find(name + ", elapse:"), std::string::npos) << lines[1];
  }
}

// The mock is not attached here, so the answers come from the wrapper itself. Both trace lines are
// still written.
TEST_F(VideoDeviceManagerWrapperTest, WithoutAnImplementationEveryMethodAnswersItsDefault) {
  for (const Row& row : Table()) {
    SCOPED_TRACE(std::to_string(row.slot) + " " + row.name);
    sink_.Reset();
    EXPECT_EQ(row.call(wrapper_), row.gone);
    EXPECT_EQ(TraceLines().size(), 2u);
  }
}

}  // namespace video_device_test
}  // namespace vela::rtc
