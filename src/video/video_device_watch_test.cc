/*
 * Runs a real watch over a camera list held in memory and checks what it reports. The watch's
 * thread reads the list and appends events while the test's thread replaces the list and reads the
 * events, so both sides go through one mutex. Listings are timed, so the test polls for the
 * expected number of events before comparing them, and sleeps where none may come.
 */
#include "src/video/video_device_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/common/wait_until.h"

namespace vela::rtc {
namespace {

// A camera list the test edits while the watch reads it.
struct Cameras {
  std::vector<std::string> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }
  void Set(std::vector<std::string> now) {
    std::lock_guard<std::mutex> lock(mutex);
    ids = std::move(now);
  }
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex);
    return events;
  }
  void Add(const std::string& id, bool plugged) {
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back((plugged ? "+" : "-") + id);
  }
  std::mutex mutex;
  std::vector<std::string> ids;
  std::vector<std::string> events;
};

TEST(VideoDeviceWatchTest, ReportsCamerasThatLeaveAndJoinAfterTheBaseline) {
  // Declared before the watch and so destroyed after it: both callbacks hold a reference to it.
  Cameras cameras;
  cameras.Set({"a", "b"});
  VideoDeviceWatch watch;
  watch.Start([&] { return cameras.Get(); }, [&](const std::string& id, bool plugged) { cameras.Add(id, plugged); },
              5);
  // The baseline itself reports nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(cameras.Events().empty());
  // One Set swaps the whole list, so a single listing sees both changes: a is gone, c is new, and
  // b, present in both, raises no event.
  cameras.Set({"b", "c"});
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return cameras.Events().size() >= 2; }, 2000));
  EXPECT_EQ(cameras.Events(), (std::vector<std::string>{"-a", "+c"}));
  cameras.Set({});
  ASSERT_TRUE(vela::testing::WaitUntil([&] { return cameras.Events().size() >= 4; }, 2000));
  EXPECT_EQ(cameras.Events(), (std::vector<std::string>{"-a", "+c", "-b", "-c"}));
  watch.Stop();
  const size_t after_stop = cameras.Events().size();
  cameras.Set({"d"});
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(cameras.Events().size(), after_stop);
}

// Stop returns at once even with a long interval, and a second Stop is harmless.
TEST(VideoDeviceWatchTest, StopDoesNotWaitForTheInterval) {
  VideoDeviceWatch watch;
  // A Stop that slept out the interval would take about 60 s, far over the 5 s bound below.
  watch.Start([] { return std::vector<std::string>{}; }, [](const std::string&, bool) {}, 60000);
  const auto start = std::chrono::steady_clock::now();
  watch.Stop();
  watch.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vela::rtc
