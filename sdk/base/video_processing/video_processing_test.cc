#include "sdk/base/video_processing/video_processing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/video/i420_buffer.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/stats/stats_registry_interface.h"

namespace zuv::base {
namespace {

using vela::media::FeaturePerformance;
using vela::media::MvxConfig;

constexpr auto kWait = std::chrono::seconds(5);

// What a receiver saw, and on which thread.
struct Seen {
  std::string what;  // "frame", "completed", "event", "tracking"
  int dropped = -1;
  VideoCaptureFrame frame;
  rtc::Thread* thread = nullptr;
  std::string text;
};

class Recorder : public VideoProcessingCallback,
                 public VideoProcessingObserver,
                 public VideoProcessingFrameObserver {
 public:
  void ProcessCompleted(int dropped, const VideoCaptureFrame& frame) override {
    Add({"completed", dropped, frame, rtc::Thread::Current(), ""});
    if (on_completed) on_completed();
  }
  void OnFrame(const VideoCaptureFrame& frame) override {
    Add({"frame", -1, frame, rtc::Thread::Current(), ""});
  }
  void OnProcessEvent(int event) override {
    Add({"event", -1, {}, rtc::Thread::Current(), std::to_string(event)});
  }
  void OnEventTracking(const std::string& a, int b, const std::string& c,
                       const std::string& d) override {
    Add({"tracking", -1, {}, rtc::Thread::Current(), a + "|" + std::to_string(b) + "|" + c + "|" + d});
  }

  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] { return seen_.size() >= n; });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }

  std::function<void()> on_completed;  // set before frames flow

 private:
  void Add(Seen s) {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Waits until the tasks posted to `processing` before the call have run, and
// those they posted in turn, `rounds` deep. (An invoke is no barrier: the
// thread serves synchronous calls ahead of posted tasks.)
void Drain(VideoProcessingImpl* processing, int rounds = 4) {
  ThreadProxy proxy(RTC_FROM_HERE, processing->thread());
  for (int i = 0; i < rounds; ++i) {
    std::promise<void> done;
    proxy.PostClosure(RTC_FROM_HERE, [&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(kWait), std::future_status::ready);
  }
}

rtc::scoped_refptr<webrtc::I420Buffer> PatternBuffer(int width, int height) {
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = webrtc::I420Buffer::Create(width, height);
  for (int i = 0; i < width * height; ++i) buffer->MutableDataY()[i] = static_cast<uint8_t>(i * 7);
  return buffer;
}

VideoCaptureFrame HeldFrame(const rtc::scoped_refptr<webrtc::I420Buffer>& buffer,
                            const std::string& type_name = kCaptureFrameHolderType) {
  VideoCaptureFrame frame;
  frame.type = kCaptureFrameI420;
  frame.width = buffer->width();
  frame.height = buffer->height();
  frame.data = buffer->DataY();
  frame.timestamp_ms = 1234;
  frame.rotation = 90;
  frame.reserved1 = 5;
  frame.holder = std::make_shared<FrameBufferHolder>(buffer, type_name);
  return frame;
}

void ExpectSameRecord(const VideoCaptureFrame& a, const VideoCaptureFrame& b) {
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.data, b.data);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.timestamp_ms, b.timestamp_ms);
  EXPECT_EQ(a.rotation, b.rotation);
  EXPECT_EQ(a.reserved1, b.reserved1);
  EXPECT_EQ(a.stride, b.stride);
  EXPECT_EQ(a.holder, b.holder);
}

class VideoProcessingTest : public ::testing::Test {
 protected:
  std::shared_ptr<MvxConfig> config_ = vela::media::CreateNewMvxConfig();
};

// Without modules (always, in this system) a capturer's frame reaches the
// frame observer and then ProcessCompleted(0) with the same record, both on
// the processing thread, for the I420 and the native entry alike.
TEST_F(VideoProcessingTest, CapturerFramesReachObserverThenReceiverOnTheProcessingThread) {
  VideoProcessingImpl processing(config_);
  Recorder recorder;
  processing.RegisterCallback(&recorder);
  processing.RegisterFrameObserver(&recorder);
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(64, 36);
  const VideoCaptureFrame frame = HeldFrame(buffer);
  VideoCaptureFrame native = frame;
  native.type = kCaptureFrameNative;
  EXPECT_EQ(processing.ProcessI420VideoFrame(frame), 0);
  EXPECT_EQ(processing.ProcessNativeVideoFrame(native), 0);
  ASSERT_TRUE(recorder.WaitFor(4));
  const std::vector<Seen> seen = recorder.seen();
  ASSERT_EQ(seen.size(), 4u);
  const char* order[] = {"frame", "completed", "frame", "completed"};
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].what, order[i]);
    EXPECT_EQ(seen[i].thread, processing.thread());
    ExpectSameRecord(seen[i].frame, i < 2 ? frame : native);
  }
  EXPECT_EQ(seen[1].dropped, 0);
  EXPECT_EQ(seen[3].dropped, 0);
  EXPECT_EQ(processing.thread()->name(), "video_processing_thread");
}

// A receiver is seen by every frame posted after its registration returns,
// in posting order; registering null stops delivery while the frame observer
// still sees every frame.
TEST_F(VideoProcessingTest, RegistrationsTakeEffectInPostingOrder) {
  VideoProcessingImpl processing(config_);
  Recorder receiver;
  Recorder watcher;
  processing.RegisterCallback(&receiver);
  processing.RegisterFrameObserver(&watcher);
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(16, 16);
  VideoCaptureFrame frame = HeldFrame(buffer);
  for (int i = 0; i < 50; ++i) {
    frame.timestamp_ms = i;
    processing.ProcessI420VideoFrame(frame);
  }
  processing.RegisterCallback(nullptr);
  frame.timestamp_ms = 50;
  processing.ProcessI420VideoFrame(frame);
  Drain(&processing);
  // The invoke may overtake frames still queued; the frame posted after it
  // returned is never delivered, and what was delivered came in order.
  const std::vector<Seen> got = receiver.seen();
  ASSERT_LE(got.size(), 50u);
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].frame.timestamp_ms, static_cast<int64_t>(i));
  const std::vector<Seen> watched = watcher.seen();
  ASSERT_EQ(watched.size(), 51u);
  for (int i = 0; i <= 50; ++i) EXPECT_EQ(watched[i].frame.timestamp_ms, i);
}

// Process takes only I420 frames whose holder is the capture path's own and
// holds a buffer; the receiver gets a fresh record over that very buffer
// (no copy, rotation 0, stamped now), and the frame observer sees nothing.
TEST_F(VideoProcessingTest, ProcessNeedsAUsableHolderAndSharesItsBuffer) {
  VideoProcessingImpl processing(config_);
  Recorder recorder;
  processing.RegisterCallback(&recorder);
  processing.RegisterFrameObserver(&recorder);
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(33, 17);

  struct Refusal {
    const char* name;
    VideoCaptureFrame frame;
  };
  VideoCaptureFrame argb = HeldFrame(buffer);
  argb.type = kCaptureFrameARGB;
  VideoCaptureFrame bare = HeldFrame(buffer);
  bare.holder.reset();  // bare bytes: no length to copy by
  VideoCaptureFrame foreign = HeldFrame(buffer, "other::Holder");
  VideoCaptureFrame empty = HeldFrame(buffer);
  empty.holder = std::make_shared<FrameBufferHolder>(nullptr, kCaptureFrameHolderType);
  Refusal refusals[] = {{"type 2", argb}, {"no holder", bare}, {"foreign holder", foreign},
                        {"holder without buffer", empty}};
  for (Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(processing.Process(r.frame), -1);
  }

  VideoCaptureFrame good = HeldFrame(buffer);
  const int64_t before = rtc::TimeMillis();
  EXPECT_EQ(processing.Process(good), 0);
  Drain(&processing);
  const std::vector<Seen> seen = recorder.seen();
  ASSERT_EQ(seen.size(), 1u);  // the refusals posted nothing
  EXPECT_EQ(seen[0].what, "completed");
  EXPECT_EQ(seen[0].dropped, 0);
  EXPECT_EQ(seen[0].thread, processing.thread());
  const VideoCaptureFrame& out = seen[0].frame;
  EXPECT_EQ(out.type, kCaptureFrameI420);
  EXPECT_EQ(out.width, 33);
  EXPECT_EQ(out.height, 17);
  EXPECT_EQ(out.rotation, 0);
  EXPECT_GE(out.timestamp_ms, before);
  EXPECT_EQ(out.data, buffer->DataY());
  ASSERT_TRUE(out.holder);
  EXPECT_TRUE(out.holder->usable());
  EXPECT_EQ(out.holder->buffer().get(), buffer.get());
}

TEST_F(VideoProcessingTest, ModuleOperationsRegisterNothing) {
  VideoProcessingImpl processing(config_);
  const int params[4] = {1, 2, 3, 4};
  for (int type = 1; type <= 4; ++type) {
    SCOPED_TRACE(type);
    EXPECT_EQ(processing.AddOrUpdate(type, type == 1 ? nullptr : params), 0);
    EXPECT_EQ(processing.GetModule(type), nullptr);
    EXPECT_EQ(processing.Remove(type), 0);
  }
  EXPECT_EQ(processing.Clear(), 0);
  EXPECT_EQ(processing.Flush(), 0);
}

// Effect entries of the configuration and what the queries answer.
TEST_F(VideoProcessingTest, PerformanceTable) {
  struct Case {
    const char* name;
    int type;  // -1: GetBeautyFacePerformance
    FeaturePerformance entry;
    bool cpu_has_instructions;
    int expected;
  };
  auto entry = [](bool skip, bool force, uint32_t level, int64_t mask) {
    FeaturePerformance e;
    e.skip_performance_check = skip;
    e.force_unavailable = force;
    e.performance_level = level;
    e.x86_valid_instruction = mask;
    return e;
  };
  const Case cases[] = {
      {"skip", 1, entry(true, false, 0, 512), false, 3},
      {"skip and force", 2, entry(true, true, 1, 0), true, 3},
      {"force", 0, entry(false, true, 4, 0), true, 0},
      {"level 9", 3, entry(false, false, 9, 0), true, 4},
      {"level -1 (unsigned)", 1, entry(false, false, static_cast<uint32_t>(-1), 0), true, 4},
      {"level 2", 2, entry(false, false, 2, 512), true, 2},
      {"missing instructions", 0, entry(false, false, 3, 512), false, 0},
      {"no instructions asked", 3, entry(false, false, 3, 0), false, 3},
      {"type 7: no check", 7, entry(false, true, 0, 0), true, 3},
      {"type -1 of the beauty query", -1, entry(false, false, 9, 0), true, 4},
      {"beauty query, forced off", -1, entry(false, true, 9, 0), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    config_->WithLock([&](MvxConfig& m) {
      FeaturePerformance* entries[] = {&m.device_performance_config_.beauty_performance,
                                       &m.device_performance_config_.virtual_background_performance,
                                       &m.device_performance_config_.video_enhance_performance,
                                       &m.device_performance_config_.video_denoise_performance};
      const int index = c.type < 0 ? 0 : (c.type > 3 ? 0 : c.type);
      for (FeaturePerformance* e : entries) *e = entry(false, false, 1, 0);
      *entries[index] = c.entry;
    });
    VideoProcessingImpl processing(config_);
    int64_t asked = -1;
    processing.SetInstructionCheckForTesting([&](int64_t mask) {
      asked = mask;
      return c.cpu_has_instructions;
    });
    const int level =
        c.type < 0 ? processing.GetBeautyFacePerformance() : processing.GetVideoProcessPerformance(c.type);
    EXPECT_EQ(level, c.expected);
    const bool checks = c.type <= 3 && !c.entry.skip_performance_check &&
                        !c.entry.force_unavailable && c.entry.x86_valid_instruction != 0;
    EXPECT_EQ(asked, checks ? c.entry.x86_valid_instruction : -1);
  }
}

// The real CPU check: SSE2 is always there on x86-64; an unassigned bit asks
// for nothing; the first assigned bit decides.
TEST_F(VideoProcessingTest, CpuCheckOfTheFirstAssignedBit) {
  auto level = [](int64_t mask) {
    FeaturePerformance e;
    e.performance_level = 2;
    e.x86_valid_instruction = mask;
    return VideoProcessingImpl::PerformanceLevel(e, nullptr);
  };
  EXPECT_EQ(level(0x2), 2);             // SSE2
  EXPECT_EQ(level(0x8), 2);             // bit 3 is not assigned
  EXPECT_EQ(level(int64_t{1} << 40), 2);  // nor is bit 40
  EXPECT_EQ(level(0x2 | 0x400), 2);     // SSE2 decides, AVX-512 F is ignored
  // Assigned bits answer what the CPU has.
  EXPECT_EQ(level(0x200), __builtin_cpu_supports("avx2") ? 2 : 0);                // AVX2
  EXPECT_EQ(level(0x20), __builtin_cpu_supports("sse4.1") ? 2 : 0);               // SSE4.1
  EXPECT_EQ(level(0x400), __builtin_cpu_supports("avx512f") ? 2 : 0);             // AVX-512 F
  EXPECT_EQ(level(0x400 | 0x200), __builtin_cpu_supports("avx2") ? 2 : 0);         // AVX2, the lower bit
}

// Events reach the observer on the processing thread; the tracking strings
// are copies, intact after the caller's strings are gone.
TEST_F(VideoProcessingTest, EventsReachTheObserverWithTheirStrings) {
  VideoProcessingImpl processing(config_);
  Recorder recorder;
  processing.RegisterObserver(&recorder);
  std::thread caller([&] {
    auto a = std::make_unique<std::string>(std::string(100, 'a'));
    auto c = std::make_unique<std::string>("c-text");
    auto d = std::make_unique<std::string>("");
    processing.OnEventTracking(*a, 42, *c, *d);
    a->assign(100, 'x');
    a.reset();
    c.reset();
    d.reset();
    processing.OnProcessEvent(7);
  });
  caller.join();
  ASSERT_TRUE(recorder.WaitFor(2));
  const std::vector<Seen> seen = recorder.seen();
  EXPECT_EQ(seen[0].what, "tracking");
  EXPECT_EQ(seen[0].text, std::string(100, 'a') + "|42|c-text|");
  EXPECT_EQ(seen[1].what, "event");
  EXPECT_EQ(seen[1].text, "7");
  for (const Seen& s : seen) EXPECT_EQ(s.thread, processing.thread());
  // Without an observer events go nowhere.
  processing.RegisterObserver(nullptr);
  processing.OnProcessEvent(8);
  Drain(&processing);
  EXPECT_EQ(recorder.seen().size(), 2u);
}

// ---- The module chain (no module exists in this system; these stand in) --

struct FakeStatistics : vela::media::WebrtcStatisticsInterface {
  void SetEventObserver(vela::media::StatsEventObserver*) override {}
  void ReportEvent(const vela::media::StatsItem&) override {}
  void CollectStats(vela::media::StatsEventList*, const std::string&, const std::string&) override {}
  void TickSources(const std::string&, const std::string&) override {}
  void StartSources(const std::string&, const std::string&) override {}
  void NotifySources(const std::string&, const std::string&) override {}
  void UpdateSourceState(const std::string&, const std::string&) override {}
  void UpdateModuleSources(const std::string&, const std::string&, vela::media::StatsAttr*) override {}
  void QueryVolume(const std::string&, const std::string&, vela::media::StatsAttr*) override {}
  void AddVideoProcessTime(int32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex);
    totals.push_back(ms);
  }
  void AddVideoProcessTaskTime(const std::string& name, int32_t ms) override {
    std::lock_guard<std::mutex> lock(mutex);
    tasks.emplace_back(name, ms);
  }
  std::mutex mutex;
  std::vector<int32_t> totals;
  std::vector<std::pair<std::string, int32_t>> tasks;
};

// Answers each frame with a fixed result; with `report` set it hands the
// frame back with that status after timing two steps of the same name.
class ScriptedModule : public VideoProcessingModule {
 public:
  ScriptedModule(int type, int result, std::optional<int> report, std::vector<std::string>* log)
      : result_(result), report_(report), log_(log) {
    this->type = type;
  }
  ~ScriptedModule() override { log_->push_back("delete " + std::to_string(type)); }
  void SetCallback(VideoProcessingModuleCallback* callback) override {
    callback_ = callback;
    log_->push_back(std::string(callback ? "attach " : "detach ") + std::to_string(type));
  }
  int ProcessI420(const VideoCaptureFrame& frame, std::shared_ptr<TaskTrace> trace) override {
    return Handle("i420", frame, std::move(trace));
  }
  int ProcessNative(const VideoCaptureFrame& frame, std::shared_ptr<TaskTrace> trace) override {
    return Handle("native", frame, std::move(trace));
  }
  void Flush() override { log_->push_back("flush " + std::to_string(type)); }

  std::shared_ptr<TaskTrace> last_trace;

 private:
  int Handle(const char* path, const VideoCaptureFrame& frame, std::shared_ptr<TaskTrace> trace) {
    log_->push_back(std::string(path) + " " + std::to_string(type) + "@" + std::to_string(index));
    last_trace = trace;
    if (report_) {
      if (trace) {
        for (int i = 0; i < 2; ++i) {
          std::shared_ptr<TaskRecord> step = TaskRecord::Create("step", 1);
          trace->Add(step);
          step->Start();
          std::this_thread::sleep_for(std::chrono::milliseconds(15));
          step->Stop();
        }
      }
      if (std::string(path) == "i420")
        callback_->ProcessedI420VideoFrame(index, *report_, frame, trace);
      else
        callback_->ProcessedNativeVideoFrame(index, *report_, frame, trace);
    }
    return result_;
  }
  VideoProcessingModuleCallback* callback_ = nullptr;
  const int result_;
  const std::optional<int> report_;
  std::vector<std::string>* log_;
};

// A module that reports its frame continues the chain at the next module
// that does not pass it on; the end of the chain delivers it, dropped unless
// the last status was 1, with the processing times reported per step name
// (summed over same-named steps) on the I420 path only.
TEST_F(VideoProcessingTest, ChainDispatchAndTimes) {
  struct Case {
    const char* name;
    bool native;
    std::vector<std::pair<int, std::optional<int>>> modules;  // result, report
    std::vector<std::string> calls;
    int dropped;  // -1: nothing delivered
  };
  const Case cases[] = {
      {"last module reports 1", false, {{0, 1}}, {"i420 10@0"}, 0},
      {"status 3 ends the chain", false, {{0, 3}, {1, std::nullopt}}, {"i420 10@0"}, 1},
      {"status 2 at the end", false, {{0, 2}}, {"i420 10@0"}, 1},
      {"passes on through result 1", false, {{0, 1}, {1, std::nullopt}, {0, 1}},
       {"i420 10@0", "i420 11@1", "i420 12@2"}, 0},
      {"every remaining module returns 1", false, {{0, 0}, {1, std::nullopt}},
       {"i420 10@0", "i420 11@1"}, -1},
      {"native path", true, {{0, 1}, {0, 1}}, {"native 10@0", "native 11@1"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> log;
    auto statistics = std::make_shared<FakeStatistics>();
    Recorder recorder;
    std::vector<std::string> calls;
    rtc::Thread* processing_thread = nullptr;
    {
      VideoProcessingImpl processing(config_);
      processing_thread = processing.thread();
      processing.SetStatistics(statistics);
      processing.RegisterCallback(&recorder);
      for (size_t i = 0; i < c.modules.size(); ++i)
        processing.AddModuleForTesting(std::make_unique<ScriptedModule>(
            10 + static_cast<int>(i), c.modules[i].first, c.modules[i].second, &log));
      rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(8, 8);
      VideoCaptureFrame frame = HeldFrame(buffer);
      if (c.native) {
        frame.type = kCaptureFrameNative;
        processing.ProcessNativeVideoFrame(frame);
      } else {
        processing.ProcessI420VideoFrame(frame);
      }
      if (c.dropped >= 0) {
        ASSERT_TRUE(recorder.WaitFor(1));
      }
      Drain(&processing);
      for (const std::string& line : log)
        if (line.rfind("i420", 0) == 0 || line.rfind("native", 0) == 0) calls.push_back(line);
    }
    EXPECT_EQ(calls, c.calls);
    const std::vector<Seen> seen = recorder.seen();
    if (c.dropped < 0) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].dropped, c.dropped);
    EXPECT_EQ(seen[0].thread, processing_thread);
    std::lock_guard<std::mutex> lock(statistics->mutex);
    ASSERT_EQ(statistics->totals.size(), 1u);
    EXPECT_GE(statistics->totals[0], 30);  // two 15 ms steps at least
    std::map<std::string, int32_t> tasks(statistics->tasks.begin(), statistics->tasks.end());
    if (c.native) {
      EXPECT_TRUE(statistics->tasks.empty());
    } else {
      EXPECT_EQ(tasks.size(), statistics->tasks.size());  // one sample per name
      EXPECT_GE(tasks["step"], 30) << "same-named steps are summed";
      EXPECT_EQ(tasks.count("default"), 0u);
    }
  }
}

TEST_F(VideoProcessingTest, RemoveRenumbersAndClearDetachesEveryModule) {
  std::vector<std::string> log;
  {
    VideoProcessingImpl processing(config_);
    for (int type : {1, 2, 3})
      processing.AddModuleForTesting(std::make_unique<ScriptedModule>(type, 0, std::nullopt, &log));
    EXPECT_EQ(processing.GetModule(2)->index, 1);
    EXPECT_EQ(processing.Remove(2), 0);
    EXPECT_EQ(processing.GetModule(2), nullptr);
    EXPECT_EQ(processing.GetModule(3)->index, 1);
    EXPECT_EQ(processing.Remove(9), 0);
    EXPECT_EQ(processing.Flush(), 0);
    EXPECT_EQ(processing.Clear(), 0);
    EXPECT_EQ(processing.GetModule(1), nullptr);
  }
  const std::vector<std::string> expected = {"attach 1", "attach 2", "attach 3", "detach 2",
                                             "delete 2", "flush 1",  "flush 3",  "detach 1",
                                             "delete 1", "detach 3", "delete 3"};
  EXPECT_EQ(log, expected);
}

// "enableTaskTrace" off: frames travel without a trace.
TEST_F(VideoProcessingTest, TaskTraceFollowsTheSwitch) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    config_->UpdateConfig(enabled ? R"({"sdkConfig":{"enableTaskTrace":true}})"
                                  : R"({"sdkConfig":{"enableTaskTrace":false}})");
    std::vector<std::string> log;
    VideoProcessingImpl processing(config_);
    EXPECT_EQ(processing.task_trace_enabled(), enabled);
    auto module = std::make_unique<ScriptedModule>(1, 0, std::nullopt, &log);
    ScriptedModule* raw = module.get();
    processing.AddModuleForTesting(std::move(module));
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(8, 8);
    processing.ProcessI420VideoFrame(HeldFrame(buffer));
    Drain(&processing);
    EXPECT_EQ(raw->last_trace != nullptr, enabled);
  }
}

// ---- Lifetime --------------------------------------------------------------

// Destroyed from inside its own receiver (on its own thread): no self-join,
// nothing touched afterwards, and the thread still ends.
TEST_F(VideoProcessingTest, DestroyedFromItsOwnCallback) {
  auto* processing = new VideoProcessingImpl(config_);
  Recorder recorder;
  std::atomic<bool> destroyed{false};
  recorder.on_completed = [&] {
    if (!destroyed.exchange(true)) delete processing;
  };
  // Holds the thread in the first frame until all five are queued: the
  // object is gone once the first one completes, so nobody may call it then.
  struct Gate : VideoProcessingFrameObserver {
    void OnFrame(const VideoCaptureFrame&) override {
      if (!opened.exchange(true)) open.get_future().wait();
    }
    std::atomic<bool> opened{false};
    std::promise<void> open;
  } gate;
  processing->RegisterCallback(&recorder);
  processing->RegisterFrameObserver(&gate);
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(8, 8);
  for (int i = 0; i < 5; ++i) processing->ProcessI420VideoFrame(HeldFrame(buffer));
  gate.open.set_value();
  ASSERT_TRUE(recorder.WaitFor(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(destroyed.load());
  // The frames queued behind the deleting one never ran.
  EXPECT_EQ(recorder.seen().size(), 1u);
}

// Destroyed from a frame observer's call: the receiver after it is skipped.
TEST_F(VideoProcessingTest, DestroyedFromTheFrameObserver) {
  struct Deleter : VideoProcessingFrameObserver {
    void OnFrame(const VideoCaptureFrame&) override {
      delete processing;
      done = true;
    }
    VideoProcessingImpl* processing = nullptr;
    std::atomic<bool> done{false};
  } deleter;
  Recorder recorder;
  deleter.processing = new VideoProcessingImpl(config_);
  deleter.processing->RegisterCallback(&recorder);
  deleter.processing->RegisterFrameObserver(&deleter);
  rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(8, 8);
  deleter.processing->ProcessI420VideoFrame(HeldFrame(buffer));
  for (int i = 0; i < 500 && !deleter.done; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(deleter.done);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(recorder.seen().empty());
}

// Destroyed on another thread while a producer keeps feeding it: once the
// destructor returns no receiver is called any more.
TEST_F(VideoProcessingTest, DestroyedWhileFramesFlow) {
  for (int round = 0; round < 20; ++round) {
    Recorder recorder;
    auto processing = std::make_unique<VideoProcessingImpl>(config_);
    processing->RegisterCallback(&recorder);
    rtc::scoped_refptr<webrtc::I420Buffer> buffer = PatternBuffer(8, 8);
    for (int i = 0; i < 100; ++i) processing->ProcessI420VideoFrame(HeldFrame(buffer));
    processing.reset();
    const size_t after = recorder.seen().size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(recorder.seen().size(), after);
    EXPECT_LE(after, 100u);
  }
}

}  // namespace
}  // namespace zuv::base
