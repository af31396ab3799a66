// The process-wide wrapper pool behind RtcEngine::Create and Destroy. Every
// test leaves no engine alive; wrappers stay in the pool across tests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "media_engine/rtc_base/log.h"
#include "src/api/engine_wrapper.h"
#include "src/api/engine_wrapper_test_support.h"

namespace vela::rtc {
namespace {

using testing::MockEngineCore;
using testing::ScopedMockEngineFactory;

// One number serves two checks: how many engines can live at once, and how many wrappers the pool
// may hold when a test ends.
constexpr size_t kMaxLiveEngines = 11;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetConsoleSeverity(base::LogSeverity::kNone);
    base::AddLogSink(&sink_, base::LogSeverity::kInfo);
  }
  void TearDown() override {
    for (RtcEngine* engine : live_) RtcEngine::Destroy(engine);
    // The sink is a member of the fixture, so it has to be unregistered before the fixture is
    // destroyed, or a later log line would reach a dead object.
    base::RemoveLogSink(&sink_);
    SetWallClockForTesting(nullptr);
    EXPECT_LE(EngineWrapperPoolSize(), kMaxLiveEngines);
  }

  // Creates engines until the pool refuses; all of them stay in live_.
  void FillPool() {
    while (RtcEngine* engine = RtcEngine::Create("{}")) live_.push_back(engine);
    // An engine left alive by an earlier test would still take a place in the pool, and the count
    // here would fall short of 11.
    ASSERT_EQ(live_.size(), kMaxLiveEngines);
  }

  // Also drops the pointer from live_, or TearDown would destroy the engine a second time. The
  // engine must be in live_, because erasing the end iterator is undefined.
  void Destroy(RtcEngine* engine) {
    RtcEngine::Destroy(engine);
    live_.erase(std::find(live_.begin(), live_.end(), engine));
  }

  ScopedMockEngineFactory factory_;
  base::CapturingLogSink sink_;
  std::vector<RtcEngine*> live_;
};

TEST_F(PoolTest, ElevenEnginesLiveAndTheTwelfthIsRefusedAndFullyReleased) {
  FillPool();
  EXPECT_EQ(std::set<RtcEngine*>(live_.begin(), live_.end()).size(), kMaxLiveEngines);
  sink_.Reset();
  std::atomic<int> refused_shutdowns{0};
  factory_.on_create = [&](MockEngineCore& engine) {
    ON_CALL(engine, Shutdown).WillByDefault([&] { ++refused_shutdowns; });
  };
  size_t made_before = factory_.made_count();
  EXPECT_EQ(RtcEngine::Create(nullptr), nullptr);
  // The limit shows only after an engine core has been built: the count grows by one although
  // Create returned null. That extra core is the one that must be shut down and deleted.
  ASSERT_EQ(factory_.made_count(), made_before + 1);
  EXPECT_EQ(refused_shutdowns.load(), 1);
  EXPECT_TRUE(factory_.made.back().expired());  // deleted, not left running
  std::vector<base::LogRecord> errors;
  for (const base::LogRecord& record : sink_.records()) {
    if (record.message == "Too many engine instances. Check your app code!") errors.push_back(record);
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].severity, ::rtc::LS_ERROR);
  EXPECT_LE(EngineWrapperPoolSize(), kMaxLiveEngines);

  // The hook captures a local counter by reference. An engine made with it would be shut down in
  // TearDown, when the counter is gone, so the hook goes before the next creation.
  factory_.on_create = nullptr;
  RtcEngine* released = live_[4];
  Destroy(released);
  RtcEngine* next = RtcEngine::Create("{}");
  EXPECT_EQ(next, released);
  live_.push_back(next);
}

TEST_F(PoolTest, TheWrapperReleasedLongestAgoIsReusedFirst) {
  FillPool();
  // The pointers are taken before the first Destroy, which shifts the indices of live_. The
  // release order 1, 0, 2 differs from the creation order, so reuse by position would fail, and
  // the order must hold even if the releases share a millisecond.
  RtcEngine* b = live_[1];
  RtcEngine* a = live_[0];
  RtcEngine* c = live_[2];
  Destroy(b);
  Destroy(a);
  Destroy(c);
  for (RtcEngine* expected : {b, a, c}) {
    RtcEngine* engine = RtcEngine::Create("{}");
    EXPECT_EQ(engine, expected);
    live_.push_back(engine);
  }
  EXPECT_EQ(RtcEngine::Create("{}"), nullptr);
}

std::atomic<int64_t> g_fake_now{0};
int64_t FakeNow() { return g_fake_now.load(); }

// Release times after a step back of the wall clock lie in the "future";
// free wrappers are still reused, in the order they were released.
TEST_F(PoolTest, ABackwardClockStepNeverStopsReuse) {
  FillPool();
  SetWallClockForTesting(&FakeNow);
  g_fake_now = 1'700'000'000'000;
  RtcEngine* first = live_[3];
  Destroy(first);
  g_fake_now = 1'600'000'000'000;  // a step back
  // Index 3 has already been erased, so index 6 is now the eighth engine created.
  RtcEngine* second = live_[6];
  Destroy(second);
  EXPECT_EQ(static_cast<RtcEngineWrapper*>(first)->ReleaseTimeMs(), 1'700'000'000'000);
  EXPECT_EQ(static_cast<RtcEngineWrapper*>(second)->ReleaseTimeMs(), 1'600'000'000'000);
  RtcEngine* engine = RtcEngine::Create("{}");
  // Picking the smallest release time would give second, with 1.6e12 against 1.7e12. The expected
  // answer is first, which was released earlier in real order.
  EXPECT_EQ(engine, first);
  live_.push_back(engine);
  engine = RtcEngine::Create("{}");
  EXPECT_EQ(engine, second);
  live_.push_back(engine);
}

TEST_F(PoolTest, TheLimitHoldsUnderConcurrentCreation) {
  constexpr int kThreads = 24;
  std::vector<RtcEngine*> results(kThreads, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // A start barrier: the threads spin until all 24 have arrived, so that their Create calls
      // overlap. Each then writes its own element of a vector sized beforehand, which needs no
      // lock.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      results[i] = RtcEngine::Create("{}");
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<RtcEngine*> created;
  for (RtcEngine* engine : results) {
    if (engine != nullptr) {
      // The insertion reports false for a pointer already present, so a wrapper handed to two
      // threads fails here.
      EXPECT_TRUE(created.insert(engine).second);
      live_.push_back(engine);
    }
  }
  EXPECT_EQ(created.size(), kMaxLiveEngines);
  EXPECT_LE(EngineWrapperPoolSize(), kMaxLiveEngines);
  // Every refused creation released the engine it built.
  size_t alive = 0;
  for (const std::weak_ptr<MockEngineCore>& engine : factory_.made) alive += !engine.expired();
  EXPECT_EQ(alive, kMaxLiveEngines);
}

TEST_F(PoolTest, CreateTracesItsExtrasAndDestroyReleasesTheEngineOnTheCallingThread) {
  sink_.Reset();
  RtcEngine* engine = RtcEngine::Create(nullptr);
  ASSERT_NE(engine, nullptr);
  bool found = false;
  for (const base::LogRecord& record : sink_.records()) {
    // Null extras must leave nothing after the colon, hence the exact comparison of the text
    // behind the first ") ".
    if (record.message.find("[trace enter]") == 0 &&
        record.message.substr(record.message.find(") ") + 2) == "RtcEngine[API] Create, extras:") {
      found = true;
    }
  }
  EXPECT_TRUE(found);
  std::weak_ptr<MockEngineCore> weak = factory_.made.back();
  RtcEngine::Destroy(engine);
  // Checked right after Destroy returns, without waiting, so a release handed to another thread
  // could fail here.
  EXPECT_TRUE(weak.expired());
  EXPECT_FALSE(engine->IsInCall());
}

// The factory is removed for the case: a program that links the engine's
// modules (a sanitizer tree's shared object holds them all) has one.
TEST(PoolWithoutEngineCoreTest, CreateWithoutAnEngineCoreGivesNullAndSaysSo) {
  base::CapturingLogSink sink;
  base::ScopedLogSink scoped(&sink, base::LogSeverity::kError);
  // The factory is process-wide, so the previous one is kept and put back at the end. The checks
  // between are EXPECTs, which do not leave the test before that.
  const EngineCoreFactory installed = SetEngineCoreFactory(nullptr);
  EXPECT_EQ(RtcEngine::Create("{}"), nullptr);
  EXPECT_TRUE(sink.Contains("engine core not available"));
  SetEngineCoreFactory(installed);
}

}  // namespace
}  // namespace vela::rtc
