// VideoCapturerImpl lifecycle: the control operations in both modes over the
// scripted inner capturer, the refusals, observers, destruction with work
// queued, and the capture thread they share.
#include "sdk/base/capture/video_capturer_impl.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "gtest/gtest.h"
#include "sdk/base/capture/video_capture_thread.h"
#include "sdk/base/capture/video_capturer_impl_test_util.h"
#include "testing/capture_rig/scripted_device_capturer.h"
#include "testing/common/process_counts.h"

namespace zuv::base {
namespace {

using testing::DrainAppQueue;
using testing::MakeConfig;
using testing::RecordingObserver;
using testing::RecordingRegistry;
using vela::testing::ScopedScriptedFactory;

[[maybe_unused]] ::testing::Environment* const sdk_env =
    ::testing::AddGlobalTestEnvironment(new testing::SdkThreadEnvironment);

struct Harness {
  explicit Harness(bool async) {
    capturer = std::make_unique<VideoCapturerImpl>(nullptr, MakeConfig(async));
    capturer->SetStatisticsRegistry(registry);
    capturer->AddObserver(observer);
  }
  ~Harness() { capturer.reset(); }
  ScopedScriptedFactory factory;
  std::shared_ptr<RecordingRegistry> registry = std::make_shared<RecordingRegistry>();
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
  std::unique_ptr<VideoCapturerImpl> capturer;
};

struct LifecycleCase {
  bool async;
  int type;
  // Results of Open, Start, Close as the caller sees them.
  int open;
  int start;
  int close;
  std::vector<std::string> notifications;
  std::string stop_item;
};

const std::vector<std::string> kAsyncNotifications = {
    "OnOpened(0)",           "OnResolutionSupport(1,0)", "OnCapturingChecked(0)", "OnStarted(0)",
    "OnCapturingChecked(1)", "OnStopped(0)",             "OnCapturingChecked(0)", "OnClosed(0)"};

class LifecycleTable : public ::testing::TestWithParam<LifecycleCase> {};

TEST_P(LifecycleTable, OpenStartStopCloseResultsAndNotifications) {
  const LifecycleCase& c = GetParam();
  Harness h(c.async);
  EXPECT_EQ(h.capturer->Open(c.type, "device-" + std::to_string(c.type)), c.open);
  EXPECT_EQ(h.capturer->Start(640, 360, 30), c.start);
  h.capturer->Stop();
  EXPECT_EQ(h.capturer->Close(), c.close);
  if (c.async) {
    ASSERT_TRUE(h.observer->WaitFor("OnClosed(0)"));
  }
  testing::DrainThread(h.capturer->capture_thread());
  ASSERT_TRUE(DrainAppQueue());

  EXPECT_EQ(h.observer->calls(), c.notifications);
  EXPECT_FALSE(h.observer->off_queue());
  EXPECT_EQ(h.registry->items(), std::vector<std::string>{c.stop_item});
  // Gone after Close (made once, deleted with the close).
  EXPECT_EQ(h.factory->made(), 1);
  EXPECT_EQ(h.factory->last(), nullptr);
  EXPECT_EQ(h.capturer->GetType(), 0);
  EXPECT_EQ(h.capturer->GetDeviceId(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Modes,
    LifecycleTable,
    ::testing::Values(LifecycleCase{false, 1, 0, 0, 0, {}, "video_device|2|12011|0|"},
                      LifecycleCase{false, 2, 0, 0, 0, {}, "screen_device|2|12211|0|"},
                      LifecycleCase{false, 3, 0, 0, 0, {}, "screen_device|2|12211|0|"},
                      LifecycleCase{true, 1, 0, 0, 0, kAsyncNotifications, "video_device|2|12011|0|"},
                      LifecycleCase{true, 2, 0, 0, 0, kAsyncNotifications, "screen_device|2|12211|0|"},
                      LifecycleCase{true, 3, 0, 0, 0, kAsyncNotifications, "screen_device|2|12211|0|"}));

TEST(VideoCapturerImplTest, InnerCallsRunOnTheCaptureThreadOnly) {
  for (bool async : {false, true}) {
    Harness h(async);
    ASSERT_EQ(h.capturer->Open(1, "cam"), 0);
    testing::DrainThread(h.capturer->capture_thread());
    vela::testing::ScriptedDeviceCapturer* inner = h.factory->last();
    ASSERT_NE(inner, nullptr);
    h.capturer->Start(320, 240, 15);
    h.capturer->IsFormatSupport(640, 480, 30);
    h.capturer->Stop();
    testing::DrainThread(h.capturer->capture_thread());
    EXPECT_TRUE(inner->all_calls_on_capture_thread()) << "async " << async;
    EXPECT_EQ(inner->calls(), (std::vector<std::string>{"Open(1,cam)", "AddOrUpdateSink", "Start(320,240,15)",
                                                        "RemoveSink", "Stop"}))
        << "async " << async;
  }
}

struct RefusalCase {
  std::string name;
  std::function<int(Harness&)> act;
  int expected;
};

class RefusalTable : public ::testing::TestWithParam<RefusalCase> {};

// An external source that only keeps its sinks.
class FakeSource : public ExternalVideoSource {
 public:
  void AddOrUpdateSink(CaptureFrameSink* sink, const SinkSetting&) override { sink_ = sink; }
  void RemoveSink(CaptureFrameSink* sink) override {
    if (sink_ == sink) sink_ = nullptr;
  }
  int32_t type() const override { return 1; }
  int DeliverI420Frame(const uint8_t*, int, const uint8_t*, int, const uint8_t*, int, int, int, int) override {
    return 0;
  }
  int DeliverMjpegFrame(const uint8_t*, int, int) override { return 0; }
  CaptureFrameSink* sink_ = nullptr;
};

TEST_P(RefusalTable, Refused) {
  Harness h(false);
  EXPECT_EQ(GetParam().act(h), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(
    Codes,
    RefusalTable,
    ::testing::Values(
        RefusalCase{"empty id", [](Harness& h) { return h.capturer->Open(1, ""); }, -104},
        RefusalCase{"type 4",
                    [](Harness& h) {
                      const int r = h.capturer->Open(4, "x");
                      return h.factory->made() == 0 ? r : 1;
                    },
                    -104},
        RefusalCase{"no inner capturer made",
                    [](Harness& h) {
                      h.factory->make_nothing = true;
                      return h.capturer->Open(1, "cam");
                    },
                    -104},
        RefusalCase{"second open",
                    [](Harness& h) {
                      h.capturer->Open(1, "a");
                      return h.capturer->Open(1, "b");
                    },
                    -103},
        RefusalCase{"second open by id",
                    [](Harness& h) {
                      h.capturer->Open(1, "a");
                      return h.capturer->Open("b");
                    },
                    -103},
        RefusalCase{"start not open", [](Harness& h) { return h.capturer->Start(640, 360, 30); }, -103},
        RefusalCase{"start capturing",
                    [](Harness& h) {
                      h.capturer->Open(1, "a");
                      h.capturer->Start(640, 360, 30);
                      return h.capturer->Start(640, 360, 30);
                    },
                    -103},
        RefusalCase{"start with external source",
                    [](Harness& h) {
                      FakeSource source;
                      h.capturer->Open(1, "a");
                      h.capturer->SetExternalVideoSource(true, &source);
                      const int r = h.capturer->Start(640, 360, 30);
                      h.capturer->SetExternalVideoSource(false, nullptr);
                      return r;
                    },
                    -103},
        RefusalCase{"inner open fails",
                    [](Harness& h) {
                      h.factory->script.open_result = -1;
                      return h.capturer->Open(1, "a");
                    },
                    -101},
        RefusalCase{"inner start fails",
                    [](Harness& h) {
                      h.factory->script.start_result = -7;
                      h.capturer->Open(1, "a");
                      return h.capturer->Start(640, 360, 30);
                    },
                    -101},
        RefusalCase{"close not open", [](Harness& h) { return h.capturer->Close(); }, -103}),
    [](const auto& info) {
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(VideoCapturerImplTest, AsyncRefusalsReachObservers) {
  Harness h(true);
  EXPECT_EQ(h.capturer->Open(1, ""), 0);  // posted
  ASSERT_TRUE(h.observer->WaitFor("OnOpened(-104)"));
  EXPECT_EQ(h.capturer->Open(1, "a"), 0);
  ASSERT_TRUE(h.observer->WaitFor("OnOpened(0)"));
  h.capturer->Open("b");  // refused without a notification
  h.capturer->Open(1, "c");
  ASSERT_TRUE(h.observer->WaitFor("OnOpened(-103)"));
  ASSERT_TRUE(DrainAppQueue());
  EXPECT_EQ(h.observer->calls(), (std::vector<std::string>{"OnOpened(-104)", "OnResolutionSupport(0,0)", "OnOpened(0)",
                                                           "OnResolutionSupport(1,0)", "OnOpened(-103)",
                                                           "OnResolutionSupport(0,0)"}));
  // Called from another thread the answers are posted: false at once.
  EXPECT_FALSE(h.capturer->IsFormatSupport(640, 480, 30));
  ASSERT_TRUE(h.observer->WaitFor("OnFormatSupportChecked(640,480,30,1)"));
  h.capturer->Stop();  // open, not capturing
  ASSERT_TRUE(h.observer->WaitFor("OnStopped(-103)"));
}

TEST(VideoCapturerImplTest, StartFailureRecordsUnlessInnerSaysMinus102) {
  for (int inner : {-102, -5}) {
    Harness h(false);
    h.factory->script.start_result = inner;
    ASSERT_EQ(h.capturer->Open(1, "cam"), 0);
    EXPECT_EQ(h.capturer->Start(640, 360, 30), -101);
    ASSERT_TRUE(DrainAppQueue());
    testing::DrainThread(h.capturer->capture_thread());
    ASSERT_TRUE(DrainAppQueue());
    if (inner == -102) {
      EXPECT_TRUE(h.registry->items().empty());
      EXPECT_TRUE(h.observer->calls().empty());
    } else {
      EXPECT_EQ(h.registry->items(),
                std::vector<std::string>{"video_device|2|-101|ffffff9b|camera Start failed!"});
      EXPECT_EQ(h.observer->calls(), (std::vector<std::string>{"OnCapturerError(-101,camera Start failed!)",
                                                               "Track(video_device,-101,ffffff9b,camera Start failed!)"}));
    }
    EXPECT_EQ(h.capturer->failure_count(), 1);
  }
}

TEST(VideoCapturerImplTest, CloseKeepsCameraTypeOnlyWithTheSwitch) {
  for (bool keep : {false, true}) {
    ScopedScriptedFactory factory;
    MvxConfigPtr config = MakeConfig(false);
    config->UpdateGrayConfig("enable_fix_video_capturer_type", keep);
    VideoCapturerImpl capturer(nullptr, config);
    ASSERT_EQ(capturer.Open(1, "cam"), 0);
    ASSERT_EQ(capturer.Close(), 0);
    EXPECT_EQ(capturer.Open("cam"), keep ? 0 : -104);
  }
}

TEST(VideoCapturerImplTest, ObserversAreKeptOnceAndWeakly) {
  Harness h(true);
  h.capturer->AddObserver(h.observer);  // second time: one entry
  auto gone = std::make_shared<RecordingObserver>();
  h.capturer->AddObserver(gone);
  gone.reset();
  auto removed = std::make_shared<RecordingObserver>();
  h.capturer->AddObserver(removed);
  h.capturer->RemoveObserver(removed);
  h.capturer->Open(1, "cam");
  ASSERT_TRUE(h.observer->WaitFor("OnResolutionSupport(1,0)"));
  ASSERT_TRUE(DrainAppQueue());
  EXPECT_EQ(h.observer->calls(), (std::vector<std::string>{"OnOpened(0)", "OnResolutionSupport(1,0)"}));
  EXPECT_TRUE(removed->calls().empty());
}

TEST(VideoCapturerImplTest, ScreenOptionsAndConfigReachTheInnerCapturer) {
  Harness h(false);
  h.factory->script.keeps_options = true;
  EXPECT_FALSE(h.capturer->GetCaptureOptions().has_value());
  ASSERT_EQ(h.capturer->Open(2, "screen"), 0);
  ScreenCaptureOptions options{1, 1, 0};
  h.capturer->SetCaptureOptions(options);
  ASSERT_TRUE(h.capturer->GetCaptureOptions().has_value());
  EXPECT_EQ(*h.capturer->GetCaptureOptions(), options);
  h.capturer->SetCaptureConfig(800, 600, 10);
  testing::DrainThread(h.capturer->capture_thread());
  EXPECT_EQ(h.factory->last()->config_width(), 800);
  EXPECT_EQ(h.capturer->CaptureType(), 2);
}

TEST(VideoCapturerImplTest, KnownFormatInstallsTheDeviceSourceElseAWatcherReportsSuccess) {
  Harness h(false);
  h.factory->make_watchers = true;
  // The cache is process-wide: a device id of its own for every run.
  static int runs = 0;
  ASSERT_EQ(h.capturer->Open(1, "watched-cam-" + std::to_string(++runs)), 0);
  ASSERT_EQ(h.capturer->Start(640, 480, 30), 0);
  vela::testing::ScriptedWatcher* watcher = h.factory->last_watcher();
  ASSERT_NE(watcher, nullptr);
  EXPECT_EQ(h.factory->last()->sink_count(), 2u);  // the capturer and its watcher
  const cricket::VideoFormat captured(640, 480, cricket::VideoFormat::FpsToInterval(30), cricket::FOURCC_I420);
  h.capturer->capture_thread()->Invoke<void>(RTC_FROM_HERE, [&] { watcher->Report(&captured); });
  ASSERT_TRUE(h.observer->WaitFor("OnCapturerError(0,capture success)"));
  EXPECT_EQ(h.registry->items().front(), "video_device|1|12005|0|");
  h.capturer->Stop();
  EXPECT_EQ(h.factory->last_watcher(), nullptr);
  EXPECT_EQ(h.factory->last()->sink_count(), 0u);
  // The format found is cached: the next start installs it, no watcher.
  ASSERT_EQ(h.capturer->Start(640, 480, 30), 0);
  EXPECT_EQ(h.factory->last_watcher(), nullptr);
  ASSERT_NE(h.factory->last()->device_source(), nullptr);
  EXPECT_EQ(h.factory->last()->device_source()->Formats(), std::vector<cricket::VideoFormat>{captured});
}

TEST(VideoCapturerImplTest, DestroyedWithWorkQueuedCallsNothingAfterwards) {
  ScopedScriptedFactory factory;
  auto observer = std::make_shared<RecordingObserver>();
  testing::RecordingSink sink;
  auto capturer = std::make_unique<VideoCapturerImpl>(nullptr, MakeConfig(true));
  capturer->AddObserver(observer);
  ASSERT_EQ(capturer->Open(1, "cam"), 0);
  capturer->AddOrUpdateSink(&sink, SinkSetting{});
  capturer->Start(64, 64, 30);
  testing::DrainThread(capturer->capture_thread());
  vela::testing::ScriptedDeviceCapturer* inner = factory->last();
  ASSERT_NE(inner, nullptr);

  // Stall the capture thread, queue control work, frames and events behind it.
  std::atomic<bool> release{false};
  std::shared_ptr<rtc::MessageThread> thread = VideoCaptureThread::Acquire();
  ASSERT_EQ(thread.get(), capturer->capture_thread());
  thread->PostTask([&release] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  capturer->Stop();  // frames queued from here on are refused, or skipped once it is gone
  for (int i = 0; i < 5; ++i) inner->DeliverFrame(i, 64, 64, vela::testing::RigLayout::kI420Holder, i * 33);
  inner->RaiseEvent(12015, 1, "suspend");
  std::thread destroyer([&] { capturer.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  destroyer.join();
  ASSERT_TRUE(DrainAppQueue());
  const size_t frames = sink.count();
  const std::vector<std::string> calls = observer->calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  testing::DrainThread(thread.get());
  ASSERT_TRUE(DrainAppQueue());
  EXPECT_EQ(sink.count(), frames);
  EXPECT_EQ(observer->calls(), calls);
  EXPECT_EQ(frames, 0u);
  EXPECT_EQ(factory->last(), nullptr);  // closed and deleted
}

TEST(VideoCaptureThreadTest, OneSharedThreadMadeOnFirstNeedAndKeptByItsHolders) {
  VideoCaptureThread::Destroy();
  ASSERT_TRUE(VideoCaptureThread::WaitForReaperForTesting(5000));
  EXPECT_EQ(VideoCaptureThread::Current(), nullptr);
  EXPECT_EQ(VideoCaptureThread::Destroy(), 0);  // without a thread: nothing

  // A capturer made before Create works: it makes the thread.
  ScopedScriptedFactory factory;
  VideoCapturerImpl* early = VideoCaptureThread::CreateCapturer(1, MakeConfig(false));
  ASSERT_NE(VideoCaptureThread::Current(), nullptr);
  EXPECT_EQ(early->GetType(), 1);
  EXPECT_EQ(early->Open("cam"), 0);
  EXPECT_EQ(VideoCaptureThread::Create(), 0);
  EXPECT_EQ(VideoCaptureThread::Create(), 0);
  EXPECT_EQ(VideoCaptureThread::Current().get(), early->capture_thread());
  VideoCapturerImpl* second = VideoCaptureThread::CreateCapturer(MakeConfig(false));
  EXPECT_EQ(second->capture_thread(), early->capture_thread());

  // Destroy does not stop the thread under its holders.
  std::weak_ptr<rtc::MessageThread> weak = VideoCaptureThread::Current();
  VideoCaptureThread::Destroy();
  EXPECT_EQ(VideoCaptureThread::Current(), nullptr);
  EXPECT_EQ(early->Start(64, 64, 30), 0);
  early->Stop();
  VideoCaptureThread::DestroyCapturer(early);
  EXPECT_FALSE(weak.expired());
  VideoCaptureThread::DestroyCapturer(second);
  EXPECT_TRUE(weak.expired());
  VideoCaptureThread::DestroyCapturer(nullptr);
  EXPECT_EQ(VideoCaptureThread::CreateExternalSource(1, nullptr), nullptr);  // the rig makes none
}

TEST(VideoCaptureThreadTest, LastReleaseOnTheThreadItselfIsReaped) {
  ScopedScriptedFactory factory;
  VideoCaptureThread::Destroy();
  VideoCapturerImpl* capturer = VideoCaptureThread::CreateCapturer(1, MakeConfig(false));
  std::weak_ptr<rtc::MessageThread> weak = VideoCaptureThread::Current();
  VideoCaptureThread::Destroy();
  // Destroyed from a task on its own capture thread: the last holder.
  rtc::MessageThread* thread = capturer->capture_thread();
  thread->PostTask([capturer] { VideoCaptureThread::DestroyCapturer(capturer); });
  ASSERT_TRUE(VideoCaptureThread::WaitForReaperForTesting(5000));
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(weak.expired());
  ASSERT_TRUE(VideoCaptureThread::WaitForReaperForTesting(5000));
}

}  // namespace
}  // namespace zuv::base

namespace zuv::base {
namespace {

size_t CountEntries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// One full life: made on the shared thread, opened, started, fed, stopped,
// closed and destroyed.
void OneLifecycle(vela::testing::ScriptedDeviceFactory& factory, bool async, int n) {
  VideoCapturerImpl* capturer = VideoCaptureThread::CreateCapturer(1, MakeConfig(async));
  auto observer = std::make_shared<RecordingObserver>();
  testing::RecordingSink sink;
  capturer->AddObserver(observer);
  capturer->AddOrUpdateSink(&sink, SinkSetting{90, n % 2 == 0});
  capturer->Open("cam-" + std::to_string(n));
  capturer->Start(64, 48, 30);
  testing::DrainThread(capturer->capture_thread());
  if (vela::testing::ScriptedDeviceCapturer* inner = factory.last()) {
    for (int i = 0; i < 3; ++i) inner->DeliverFrame(i, 64, 48, vela::testing::RigLayout::kI420Raw, i);
  }
  capturer->Stop();
  capturer->RemoveSink(&sink);
  capturer->Close();
  VideoCaptureThread::DestroyCapturer(capturer);
}

size_t HeapInUse() {
  return vela::testing::LiveHeapBytes();
}

TEST(VideoCapturerLifecycleTest, HundredLifecyclesLeaveThreadsDescriptorsAndMemoryAtBaseline) {
  ScopedScriptedFactory factory;
  auto settle = [] {
    VideoCaptureThread::Destroy();
    ASSERT_TRUE(VideoCaptureThread::WaitForReaperForTesting(5000));
    ASSERT_TRUE(DrainAppQueue());
  };
  // Warm-up: first-use allocations (logging, configuration, pools).
  for (int n = 0; n < 4; ++n) OneLifecycle(factory.get(), n % 2 == 1, n);
  settle();
  const size_t threads = CountEntries("/proc/self/task");
  const size_t descriptors = CountEntries("/proc/self/fd");
  const size_t heap = HeapInUse();
  for (int n = 0; n < 100; ++n) OneLifecycle(factory.get(), n % 2 == 1, n);
  settle();
  // A stopped thread may take a moment to leave the task list.
  for (int i = 0; i < 200 && CountEntries("/proc/self/task") > threads; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(CountEntries("/proc/self/task"), threads);
  EXPECT_EQ(CountEntries("/proc/self/fd"), descriptors);
  // Not exact (allocator caches), but 100 lost capturers would show.
  const size_t after = HeapInUse();
  EXPECT_LT(after > heap ? after - heap : 0, size_t{256 * 1024}) << heap << " -> " << after;
  EXPECT_EQ(factory->last(), nullptr);
}

}  // namespace
}  // namespace zuv::base
