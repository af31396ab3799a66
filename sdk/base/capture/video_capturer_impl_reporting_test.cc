// VideoCapturerImpl reporting: ReportCaptureResult and the inner capturer's
// events, as statistics items and observer notifications.
#include <regex>

#include "gtest/gtest.h"
#include "sdk/base/capture/video_capturer_impl.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "testing/capture_rig/scripted_device_capturer.h"

namespace zuv::base {
namespace {

using testing::DrainAppQueue;
using testing::MakeConfig;
using testing::RecordingObserver;
using testing::RecordingRegistry;
using vela::testing::ScopedScriptedFactory;

struct Rig {
  explicit Rig(int type, MvxConfigPtr config = MakeConfig(false)) {
    capturer = std::make_unique<VideoCapturerImpl>(nullptr, std::move(config));
    capturer->SetStatisticsRegistry(registry);
    capturer->AddObserver(observer);
    EXPECT_EQ(capturer->Open(type, "dev"), type >= 1 && type <= 3 ? 0 : -104);
    inner = factory->last();
  }
  // Items and notifications once everything posted has run.
  void Settle() {
    testing::DrainThread(capturer->capture_thread());
    ASSERT_TRUE(DrainAppQueue());
  }
  ScopedScriptedFactory factory;
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::unique_ptr<VideoCapturerImpl> capturer;
  vela::testing::ScriptedDeviceCapturer* inner = nullptr;
};

struct EventCase {
  std::string name;
  int type;
  int code;
  int64_t detail;
  bool annotation;
  std::vector<std::string> items;
  std::vector<std::string> notifications;
};

class EventTable : public ::testing::TestWithParam<EventCase> {};

TEST_P(EventTable, ReactsToTheCode) {
  const EventCase& c = GetParam();
  MvxConfigPtr config = MakeConfig(false);
  config->UpdateGrayConfig("enable_annotation", c.annotation);
  Rig rig(c.type, config);
  rig.inner->RaiseEvent(c.code, c.detail, "msg");
  rig.Settle();
  EXPECT_EQ(rig.registry->items(), c.items);
  EXPECT_EQ(rig.observer->calls(), c.notifications);
  EXPECT_FALSE(rig.observer->off_queue());
}

INSTANTIATE_TEST_SUITE_P(
    Codes,
    EventTable,
    ::testing::Values(
        EventCase{"camera_12109", 1, 12109, 7, false,
                  {"video_device|2|12009|7|msg"},
                  {"OnCapturerError(-102,msg)", "Track(video_device,12009,7,msg)"}},
        EventCase{"camera_12003", 1, 12003, -1, false,
                  {"video_device|2|12003|ffffffff|msg"},
                  {"OnCapturerError(-110,msg)", "Track(video_device,12003,ffffffff,msg)"}},
        EventCase{"annotation_on", 1, 12201, 0, true, {}, {"OnCapturerError(-106,msg)"}},
        EventCase{"annotation_off", 1, 12201, 255, false, {}, {"Track(video_device,12201,ff,msg)"}},
        EventCase{"camera_12205_ordinary", 1, 12205, 1, false, {}, {"Track(video_device,12205,1,msg)"}},
        EventCase{"screen_12205_success", 2, 12205, 1, false,
                  {"screen_device|2|12205|0|"},
                  {"OnCapturerError(0,capture success)"}},
        EventCase{"screen_19013_12212", 2, 19013, 12212, false,
                  {"screen_device|2|-107|2fb4|msg"},
                  {"OnCapturerError(-101,msg)"}},
        EventCase{"screen_19013_12213", 2, 19013, 12213, false,
                  {"screen_device|2|-108|2fb5|msg"},
                  {"OnCapturerError(-101,msg)"}},
        EventCase{"screen_19013_12214", 2, 19013, 12214, false,
                  {"screen_device|2|-109|2fb6|msg"},
                  {"OnCapturerError(-101,msg)"}},
        EventCase{"screen_19013_other", 2, 19013, 5, false,
                  {"screen_device|2|-101|5|msg"},
                  {"OnCapturerError(-101,msg)"}},
        EventCase{"window_19013_ordinary", 3, 19013, 12213, false, {}, {"Track(video_device,19013,2fb5,msg)"}},
        EventCase{"interruption_began", 1, 12012, 16, false, {"video_device|1|12012|10|msg"}, {}},
        EventCase{"interruption_ended", 1, 12013, 0, false, {"video_device|1|12013|0|msg"}, {}},
        EventCase{"suspend_began", 1, 12015, 0, false,
                  {"video_device|1|12015|0|msg"},
                  {"OnCapturerError(-112,msg)", "Track(video_device,12015,0,)"}},
        EventCase{"suspend_ended", 1, 12016, 0, false,
                  {"video_device|1|12016|0|msg"},
                  {"OnCapturerError(-113,msg)", "Track(video_device,12016,0,)"}}),
    [](const auto& info) { return info.param.name; });

TEST(VideoCapturerReportingTest, Event12109MovesAStartFromSuccessToFailure) {
  Rig rig(1);
  ASSERT_EQ(rig.capturer->Start(640, 360, 30), 0);
  EXPECT_EQ(rig.capturer->success_count(), 1);
  rig.inner->RaiseEvent(12109, 0, "gone");
  EXPECT_EQ(rig.capturer->success_count(), 0);
  EXPECT_EQ(rig.capturer->failure_count(), 1);
}

struct ResultCase {
  std::string name;
  int type;
  // Events raised first (code, detail), then the reports made.
  std::vector<std::pair<int, int64_t>> events;
  std::vector<std::pair<bool, bool>> reports;
  std::vector<std::string> items;
  std::vector<std::string> notifications;
};

class ResultTable : public ::testing::TestWithParam<ResultCase> {};

TEST_P(ResultTable, Reports) {
  const ResultCase& c = GetParam();
  Rig rig(c.type);
  for (const auto& [code, detail] : c.events) rig.inner->RaiseEvent(code, detail, "e" + std::to_string(code));
  rig.Settle();
  rig.registry->Clear();
  rig.observer->Clear();
  for (const auto& [success, no_frame] : c.reports) rig.capturer->ReportCaptureResult(success, no_frame);
  rig.Settle();
  EXPECT_EQ(rig.registry->items(), c.items);
  EXPECT_EQ(rig.observer->calls(), c.notifications);
}

INSTANTIATE_TEST_SUITE_P(
    Rows,
    ResultTable,
    ::testing::Values(
        ResultCase{"camera_no_frame", 1, {}, {{false, true}},
                   {"video_device|2|12010|0|"},
                   {"OnCapturerError(-105,no frame captured)", "Track(video_device,12010,0,)"}},
        ResultCase{"camera_failure_without_records", 1, {}, {{false, false}}, {}, {}},
        ResultCase{"camera_failure_names_the_last_record", 1, {{11111, 1}, {22222, -1}}, {{false, false}},
                   {"video_device|2|22222|ffffffff|e22222"},
                   {"OnCapturerError(-101,e22222)", "Track(video_device,22222,ffffffff,e22222)"}},
        ResultCase{"screen_failure_once", 2, {{33333, 2}}, {{false, false}, {false, false}},
                   {"screen_device|2|33333|2|e33333"},
                   {"OnCapturerError(-101,e33333)"}},
        ResultCase{"screen_failure_without_records_sets_reported", 2, {}, {{false, false}}, {}, {}},
        ResultCase{"screen_success", 3, {}, {{true, false}},
                   {"screen_device|2|12205|0|"},
                   {"OnCapturerError(0,capture success)"}},
        ResultCase{"other_type", 0, {}, {{true, false}, {false, false}}, {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(VideoCapturerReportingTest, ScreenFailureReportedAgainAfter19013ClearsTheFlag) {
  Rig rig(2);
  rig.inner->RaiseEvent(33333, 2, "first");
  rig.capturer->ReportCaptureResult(false, false);
  rig.capturer->ReportCaptureResult(false, false);
  rig.inner->RaiseEvent(19013, 12213, "region");
  rig.Settle();
  EXPECT_EQ(rig.registry->items(),
            (std::vector<std::string>{"screen_device|2|33333|2|first", "screen_device|2|-108|2fb5|region"}));
}

TEST(VideoCapturerReportingTest, CameraSuccessJsonInNameOrderWithFallbackOnce) {
  Rig rig(1);
  ASSERT_EQ(rig.capturer->Start(640, 360, 30), 0);
  rig.inner->RaiseEvent(12000, 0, "fallback to other api");
  rig.Settle();
  rig.observer->Clear();
  rig.capturer->ReportCaptureResult(true, false);
  rig.capturer->ReportCaptureResult(true, false);
  rig.Settle();
  const std::vector<std::string> calls = rig.observer->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], "OnCapturerError(0,capture success)");
  const std::string prefix = "Track(video_device,12005,0,";
  ASSERT_EQ(calls[1].rfind(prefix, 0), 0u) << calls[1];
  const std::string first = calls[1].substr(prefix.size(), calls[1].size() - prefix.size() - 1);
  const std::string second = calls[3].substr(prefix.size(), calls[3].size() - prefix.size() - 1);
  // Compact, members in name order, the fallback reported once.
  EXPECT_TRUE(std::regex_match(
      first, std::regex("\\{\"callflow\":(true|false),\"capture_type\":\"ScriptedCapture\",\"fallback\":true,"
                        "\"open_cost_time\":[0-9]+,\"start_cost_time\":[0-9]+,\"start_succ_cost_time\":-?[0-9]+\\}")))
      << first;
  EXPECT_NE(second.find("\"fallback\":false"), std::string::npos) << second;
  EXPECT_EQ(rig.registry->items(),
            (std::vector<std::string>{"video_device|1|12005|0|", "video_device|1|12005|0|"}));
}

TEST(VideoCapturerReportingTest, ErrorsAndEventTracksReachObserversInSyncModeToo) {
  Rig rig(1);
  EXPECT_FALSE(rig.capturer->async_mode());
  rig.inner->RaiseEvent(12345, 3, "x");
  rig.capturer->ReportCaptureResult(false, true);
  rig.Settle();
  EXPECT_EQ(rig.observer->calls(),
            (std::vector<std::string>{"Track(video_device,12345,3,x)", "OnCapturerError(-105,no frame captured)",
                                      "Track(video_device,12010,0,)"}));
}

}  // namespace
}  // namespace zuv::base
