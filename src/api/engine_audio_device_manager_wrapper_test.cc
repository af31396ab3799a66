/*
 * Checks the audio device manager wrapper against a table with one row per method. A row holds the
 * method's slot, how to call it, which mock call to expect, its trace text, and its results with
 * and without an implementation. Three tests walk that table to check slot order, forwarding with
 * tracing, and the defaults when nothing is behind the wrapper. The fixture holds the lock, mock,
 * wrapper and log sink they share, and the last test uses a second thread to show that calls wait
 * for that lock.
 */
#include "src/api/engine_audio_device_manager_wrapper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper_sub_manager_test_support.h"

namespace vela::rtc {
namespace {

using ::testing::IsNull;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::StrictMock;
using testing::MockAudioDeviceManager;
using testing::SlotOf;

using M = RtcEngineAudioDeviceManager;
// A made-up address that is only compared, never dereferenced, so a returned list can be
// recognised without building one.
auto* const kList = reinterpret_cast<RtcEngineDeviceInfoList*>(0x3330);

// The Out overloads turn the different result types into text, so one Row type can compare them
// all. The bool version is needed: without it a bool would convert to int and print as 1 instead
// of "true".
std::string Out(int value) { return std::to_string(value); }
std::string Out(bool value) { return value ? "true" : "false"; }
std::string Out(const String& value) { return "'" + std::string(value.c_str()) + "'"; }
// "?" stands for a pointer that is neither null nor kList, so a wrong pointer fails the comparison
// with either text.
std::string Out(RtcEngineDeviceInfoList* list) { return list == nullptr ? "null" : list == kList ? "list" : "?"; }

struct Row {
  // The slot the row claims, while actual_slot is the one SlotOf finds. Inserting or moving a
  // method in the interface makes the two differ.
  int slot;
  int actual_slot;
  const char* name;
  bool traced;
  // The exact text after the method name in the enter line, leading comma included; empty when
  // there are no arguments to show.
  std::string labels;
  // The result text without an implementation; live is the one when the mock answers. The two
  // differ in every row, so a default cannot pass for a forwarded result.
  std::string gone;
  // A plain function pointer, so the lambda stored here cannot capture and each row spells out its
  // own arguments.
  std::string (*call)(M&);
  void (*expect)(MockAudioDeviceManager&);
  std::string live;
};

// Fills the first three fields of Row at once, so the rows depend on the order in which Row
// declares them.
#define SLOT(n, Method) n, SlotOf(&M::Method), #Method
// A row for a traced method with one argument and an int result. Arg and ArgMatch are separate
// because a C string has to be matched by content, with StrEq, and not by address.
#define INT_ROW(n, Method, labels, Arg, ArgMatch)                                                   \
  {                                                                                                 \
    SLOT(n, Method), true, labels, "-1", [](M& m) { return Out(m.Method(Arg)); },                   \
        [](MockAudioDeviceManager& m) { EXPECT_CALL(m, Method(ArgMatch)).WillOnce(Return(5)); }, "5" \
  }
#define NOARG_ROW(n, Method)                                                                      \
  {                                                                                               \
    SLOT(n, Method), true, "", "-1", [](M& m) { return Out(m.Method()); },                        \
        [](MockAudioDeviceManager& m) { EXPECT_CALL(m, Method()).WillOnce(Return(5)); }, "5" \
  }

// Rows are written out in full where the result type, the number of arguments or the traced flag
// does not fit a macro. The two volume getters are the only untraced rows.
std::vector<Row> Table() {
  return {
      {SLOT(0, GetRecordingDeviceList), true, "", "null", [](M& m) { return Out(m.GetRecordingDeviceList()); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, GetRecordingDeviceList()).WillOnce(Return(kList)); }, "list"},
      {SLOT(1, GetCurrentRecordingDeviceId), true, "", "''",
       [](M& m) { return Out(m.GetCurrentRecordingDeviceId()); },
       [](MockAudioDeviceManager& m) {
         EXPECT_CALL(m, GetCurrentRecordingDeviceId()).WillOnce(Return(String("mic-1")));
       },
       "'mic-1'"},
      INT_ROW(2, SetCurrentRecordingDeviceId, ", deviceId:mic-2", "mic-2", StrEq("mic-2")),
      {SLOT(3, GetPlayoutDeviceList), true, "", "null", [](M& m) { return Out(m.GetPlayoutDeviceList()); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, GetPlayoutDeviceList()).WillOnce(Return(kList)); }, "list"},
      {SLOT(4, GetCurrentPlayoutDeviceId), true, "", "''", [](M& m) { return Out(m.GetCurrentPlayoutDeviceId()); },
       [](MockAudioDeviceManager& m) {
         EXPECT_CALL(m, GetCurrentPlayoutDeviceId()).WillOnce(Return(String("spk-1")));
       },
       "'spk-1'"},
      // A null id: the label followed by nothing, passed on as null.
      INT_ROW(5, SetCurrentPlayoutDeviceId, ", deviceId:", nullptr, IsNull()),
      INT_ROW(6, SetRecordingDeviceVolume, ", volume:40", 40, 40),
      {SLOT(7, GetRecordingDeviceVolume), false, "", "-1", [](M& m) { return Out(m.GetRecordingDeviceVolume()); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, GetRecordingDeviceVolume()).WillOnce(Return(40)); }, "40"},
      INT_ROW(8, SetPlayoutDeviceVolume, ", volume:80", 80, 80),
      {SLOT(9, GetPlayoutDeviceVolume), false, "", "-1", [](M& m) { return Out(m.GetPlayoutDeviceVolume()); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, GetPlayoutDeviceVolume()).WillOnce(Return(80)); }, "80"},
      INT_ROW(10, SetRecordingDeviceMute, ", mute:0", false, false),
      INT_ROW(11, SetRecordingDataMute, ", mute:1", true, true),
      {SLOT(12, GetRecordingDeviceMute), true, "", "false", [](M& m) { return Out(m.GetRecordingDeviceMute()); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, GetRecordingDeviceMute()).WillOnce(Return(true)); }, "true"},
      INT_ROW(13, SetPlayoutDeviceMute, ", mute:1", true, true),
      {SLOT(14, GetPlayoutDeviceMute), true, "", "false", [](M& m) { return Out(m.GetPlayoutDeviceMute()); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, GetPlayoutDeviceMute()).WillOnce(Return(true)); }, "true"},
      NOARG_ROW(15, StartRecordingDeviceTest),
      NOARG_ROW(16, StopRecordingDeviceTest),
      INT_ROW(17, StartPlayoutDeviceTest, ", waveFilePath:/tmp/tone.wav", "/tmp/tone.wav", StrEq("/tmp/tone.wav")),
      NOARG_ROW(18, StopPlayoutDeviceTest),
      NOARG_ROW(19, StartAudioCapture),
      NOARG_ROW(20, StopAudioCapture),
      NOARG_ROW(21, StartAudioPlayer),
      NOARG_ROW(22, StopAudioPlayer),
      {SLOT(23, EnableAudioLevelObserver), true, ", deviceType:0, enable:1", "-1",
       [](M& m) { return Out(m.EnableAudioLevelObserver(0, true)); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, EnableAudioLevelObserver(0, true)).WillOnce(Return(5)); },
       "5"},
      NOARG_ROW(24, StartCaptureSpeakerOutput),
      NOARG_ROW(25, StopCaptureSpeakerOutput),
      // The one label with a blank after its colon.
      INT_ROW(26, EnableSystemAudio, ", enabled: 1", true, true),
      {SLOT(27, IsSystemAudioEnabled), true, "", "false", [](M& m) { return Out(m.IsSystemAudioEnabled()); },
       [](MockAudioDeviceManager& m) { EXPECT_CALL(m, IsSystemAudioEnabled()).WillOnce(Return(true)); }, "true"},
  };
}

#undef SLOT
#undef INT_ROW
#undef NOARG_ROW

class AudioDeviceManagerWrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    base::AddLogSink(&sink_, base::LogSeverity::kInfo);
  }
  // The sink was registered by address, so it must be removed before the fixture destroys it.
  void TearDown() override { base::RemoveLogSink(&sink_); }

  std::vector<std::string> TraceLines() const {
    std::vector<std::string> lines;
    for (const base::LogRecord& record : sink_.records()) {
      if (record.message.find("[trace ") != std::string::npos) lines.push_back(record.message);
    }
    return lines;
  }

  // Declared before wrapper_, which is given its address: members are destroyed in reverse order,
  // so the lock outlives the wrapper.
  std::recursive_mutex mutex_;
  StrictMock<MockAudioDeviceManager> impl_;
  RtcEngineAudioDeviceManagerWrapper wrapper_{nullptr, &mutex_};
  base::CapturingLogSink sink_;
};

TEST_F(AudioDeviceManagerWrapperTest, TableCoversEveryMethodInSlotOrderAndTheDestructorComesLast) {
  // A set drops duplicates, so a slot listed twice in place of another shows up as a gap when
  // compared with 0 to 27.
  std::set<int> slots;
  for (const Row& row : Table()) {
    EXPECT_EQ(row.actual_slot, row.slot) << row.name;
    slots.insert(row.slot);
  }
  std::set<int> all;
  for (int slot = 0; slot < 28; ++slot) all.insert(slot);
  EXPECT_EQ(slots, all);
}

TEST(DeviceInfoListTest, SlotOrderOfTheListInterfaces) {
  EXPECT_EQ(SlotOf(&RtcEngineDeviceInfoList::GetCount), 0);
  EXPECT_EQ(SlotOf(&RtcEngineDeviceInfoList::GetDeviceInfo), 1);
  // The destructor takes slots 3 and 4, as the Itanium C++ ABI gives a virtual destructor two
  // entries, so the first method added by the screen list lands in slot 5.
  EXPECT_EQ(SlotOf(&RtcEngineDeviceInfoList::Release), 2);
  // After the two destructor entries.
  EXPECT_EQ(SlotOf(&RtcEngineScreenDeviceInfoList::GetScreenDeviceInfo), 5);
}

TEST_F(AudioDeviceManagerWrapperTest, ForwardsEveryMethodAndTracesItsArguments) {
  wrapper_.SetImpl(&impl_);
  const std::string object = "[" + base::AddressText(&wrapper_) + "]";
  for (const Row& row : Table()) {
    SCOPED_TRACE(row.name);
    // The expectation is set for this row alone, then verified and cleared right after the call,
    // so a missing call is reported under the row's name.
    row.expect(impl_);
    sink_.Reset();
    EXPECT_EQ(row.call(wrapper_), row.live);
    ::testing::Mock::VerifyAndClearExpectations(&impl_);
    std::vector<std::string> lines = TraceLines();
    if (!row.traced) {
      EXPECT_TRUE(sink_.records().empty());  // no log line at all
      continue;
    }
    // An assertion that stops the test, because both lines are indexed below.
    ASSERT_EQ(lines.size(), 2u);
    const std::string name = std::string("RtcEngine[API][AudioDeviceManager] ") + row.name;
    ASSERT_EQ(lines[0].rfind(object + "[trace enter][0](", 0), 0u) << lines[0];
    // Skips past the first ") " and compares everything after it, so extra text at the end fails
    // too. For slot 6 the rest must be "RtcEngine[API][AudioDeviceManager]
    // SetRecordingDeviceVolume, volume:40".
    EXPECT_EQ(lines[0].substr(lines[0].find(") ") + 2), name + row.labels);
    EXPECT_NE(lines[1].find(object + "[trace leave][0]("), std::string::npos) << lines[1];
    // The elapse field has to follow the name directly, so the leave line does not repeat the
    // arguments.
    EXPECT_NE(lines[1].find(name + ", elapse:"), std::string::npos) << lines[1];
  }
}

TEST_F(AudioDeviceManagerWrapperTest, WithoutAnImplementationEveryMethodAnswersItsDefaultAndStillTraces) {
  // The strict implementation is never set: no call can reach it.
  for (const Row& row : Table()) {
    SCOPED_TRACE(row.name);
    sink_.Reset();
    EXPECT_EQ(row.call(wrapper_), row.gone);
    EXPECT_EQ(TraceLines().size(), row.traced ? 2u : 0u);
  }
  // An implementation that was set and then cleared must be forgotten: the strict mock would fail
  // if this call still reached it.
  wrapper_.SetImpl(&impl_);
  wrapper_.SetImpl(nullptr);
  EXPECT_EQ(wrapper_.StartAudioCapture(), -1);
}

// The lock is the engine wrapper's: a device call waits for an engine call
// that holds it, and its enter line is written before it waits.
TEST_F(AudioDeviceManagerWrapperTest, WaitsForTheSharedLockWithItsEnterLineWritten) {
  wrapper_.SetImpl(&impl_);
  EXPECT_CALL(impl_, StopAudioPlayer()).WillOnce(Return(0));
  // A recursive mutex lets its owning thread lock it again, so the device call has to come from a
  // second thread to be blocked.
  std::unique_lock<std::recursive_mutex> engine_call(mutex_);
  std::promise<int> result;
  std::thread caller([&] { result.set_value(wrapper_.StopAudioPlayer()); });
  // Seeing the enter line while this thread still holds the lock proves that it is written before
  // the wrapper waits.
  EXPECT_TRUE(sink_.WaitFor("RtcEngine[API][AudioDeviceManager] StopAudioPlayer", 5000));
  std::future<int> pending = result.get_future();
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  // Has to come before get(), which would otherwise wait forever for a caller blocked on this
  // lock.
  engine_call.unlock();
  EXPECT_EQ(pending.get(), 0);
  caller.join();
}

}  // namespace
}  // namespace vela::rtc
