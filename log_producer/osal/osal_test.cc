// The OS layer's waits, events, threads, sleep, singleton install and sinks.
#include "log_producer/osal/osal.h"

#include "testing/common/log_lines.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A steady clock, so a wall-clock adjustment does not distort the measured durations.
int64_t Ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

TEST(Osal, WaitsAndEvents) {
  osal_mutex_t mutex = osal_mutex_create(0);
  osal_cond_t cond = osal_cond_create(nullptr);
  osal_mutex_lock(mutex);
  int64_t start = Ms();
  EXPECT_EQ(osal_cond_wait_ms(cond, mutex, 0), ETIMEDOUT);
  EXPECT_EQ(osal_cond_wait_ms(cond, mutex, 30), ETIMEDOUT);
  // The bound is a little under 30 because the deadline is computed from a time truncated to whole
  // milliseconds.
  EXPECT_GE(Ms() - start, 25);
  osal_mutex_unlock(mutex);
  osal_cond_destroy(cond);
  osal_mutex_destroy(mutex);

  // Null handles: lock and unlock succeed, trylock fails.
  EXPECT_EQ(osal_mutex_lock(nullptr), 0);
  EXPECT_EQ(osal_mutex_unlock(nullptr), 0);
  EXPECT_EQ(osal_mutex_trylock(nullptr), -1);

  osal_event_t event = osal_event_create(nullptr);
  // Set before anyone waits: the flag must carry it to the wait below, which then returns at once.
  osal_event_set(event);
  start = Ms();
  EXPECT_EQ(osal_event_wait_ms(event, 1000), 0);
  EXPECT_LT(Ms() - start, 100);
  EXPECT_EQ(osal_event_wait_ms(event, 40), ETIMEDOUT);  // the flag was cleared
  // The start was taken before the first wait, which returned almost immediately, so nearly all of
  // this is the 40 ms timeout.
  EXPECT_GE(Ms() - start, 35);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    osal_event_set(event);
  });
  EXPECT_EQ(osal_event_wait_ms(event, 2000), 0);
  setter.join();
  osal_event_destroy(event);
}

bool Flag(void* arg) {
  return static_cast<std::atomic<bool>*>(arg)->load();
}

TEST(Osal, ConditionWaitFor) {
  OsalMutex mutex;
  OsalCondition cond;
  std::atomic<bool> flag{true};
  mutex.lock();
  int64_t start = Ms();
  EXPECT_TRUE(cond.wait_for(mutex, 1000, Flag, &flag));
  EXPECT_LT(Ms() - start, 50);
  flag = false;
  // With no time left the predicate is still tested, and the wait ends at once.
  EXPECT_FALSE(cond.wait_for(mutex, 0, Flag, &flag));
  start = Ms();
  EXPECT_FALSE(cond.wait_for(mutex, 60, Flag, &flag));
  EXPECT_GE(Ms() - start, 55);
  mutex.unlock();
  std::thread waker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // wait_for gives the mutex up only while it sleeps, so the notification cannot fall between
    // its predicate test and its wait.
    mutex.lock();
    flag = true;
    cond.notify_one();
    mutex.unlock();
  });
  mutex.lock();
  EXPECT_TRUE(cond.wait_for(mutex, 3000, Flag, &flag));
  mutex.unlock();
  waker.join();
}

void* Add(void* arg) {
  static_cast<std::atomic<int>*>(arg)->fetch_add(1);
  return nullptr;
}

TEST(Osal, ThreadsAndSleep) {
  std::atomic<int> counter{0};
  osal_thread_t thread = nullptr;
  ASSERT_EQ(osal_thread_create(&thread, Add, &counter), 0);
  EXPECT_EQ(osal_thread_join(thread), 0);
  EXPECT_EQ(counter.load(), 1);
  EXPECT_EQ(osal_thread_create(&thread, nullptr, &counter), -1);
  EXPECT_EQ(osal_thread_create(nullptr, Add, &counter), -1);

  // A signal during the sleep does not cut it short.
  struct sigaction action = {};
  // The handler does nothing but must exist, as the default action of SIGUSR1 would end the
  // process.
  action.sa_handler = [](int) {};
  struct sigaction old;
  sigaction(SIGUSR1, &action, &old);
  pthread_t self = pthread_self();
  std::thread interrupter([self] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(self, SIGUSR1);
  });
  int64_t start = Ms();
  osal_sleep_ms(300);
  int64_t slept = Ms() - start;
  interrupter.join();
  sigaction(SIGUSR1, &old, nullptr);
  // Without resuming after the signal, the sleep would end at about 50 ms.
  EXPECT_GE(slept, 295);
  EXPECT_LT(slept, 1000);
  EXPECT_GT(osal_time_ms(), 1700000000000LL);
}

TEST(Osal, SingletonInstallsOnce) {
  static void* slot = nullptr;
  // Static, because discard is a plain function pointer and its lambda can capture nothing.
  static std::atomic<int> discarded{0};
  std::vector<std::thread> threads;
  std::vector<void*> got(8);
  std::vector<int> values(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread writes its own element, so the results need no lock; they are read after the
      // joins.
      got[i] = osal_singleton_install(&values[i], &slot, [](void*) { discarded.fetch_add(1); });
    });
  for (auto& t : threads)
    t.join();
  for (int i = 0; i < 8; ++i)
    EXPECT_EQ(got[i], slot);
  // One of the eight candidates is installed and the other seven are discarded.
  EXPECT_EQ(discarded.load(), 7);
}

std::atomic<int> g_sink_calls{0};
std::atomic<int> g_sink_level{0};
std::string g_sink_text;
void Sink(int level, const char* tag, const char* format, va_list args) {
  char text[256];
  vsnprintf(text, sizeof(text), format, args);
  // Builds a string from the tag, so this sink needs a non-null one.
  g_sink_text = std::string(tag) + ":" + text;
  g_sink_level = level;
  g_sink_calls.fetch_add(1);
}
int g_key_a, g_key_b;
// Adds 100 where Sink adds 1, so a single counter shows which sink ran: 1 after the first message,
// 101 after the second.
void OtherSink(int, const char*, const char*, va_list) {
  g_sink_calls.fetch_add(100);
}

TEST(Osal, LogGoesToTheSinkOfTheSmallestKey) {
  // The order of the two globals in memory is not fixed by the language, so the smaller address is
  // found at run time.
  const void* low = &g_key_a < &g_key_b ? static_cast<const void*>(&g_key_a) : &g_key_b;
  const void* high = low == &g_key_a ? static_cast<const void*>(&g_key_b) : &g_key_a;
  // The larger key goes in first, so being called first cannot be explained by registration order.
  osal_log_register_sink(high, OtherSink);
  osal_log_register_sink(low, Sink);
  osal_log(OSAL_LOG_WARN, "OSAL", "value %d\n", 7);
  EXPECT_EQ(g_sink_calls.load(), 1);
  EXPECT_EQ(g_sink_level.load(), OSAL_LOG_WARN);
  EXPECT_EQ(g_sink_text, "OSAL:value 7\n");
  osal_log_unregister_sink(low);
  osal_log(OSAL_LOG_INFO, "t", "x\n");
  EXPECT_EQ(g_sink_calls.load(), 101);
  osal_log_unregister_sink(high);
  // Without a sink: one line of at most 4095 characters in the engine's log.
  vela::testing::LineRecorder lines;
  osal_log(OSAL_LOG_INFO, "t", "%s\n", std::string(5000, 'y').c_str());
  EXPECT_EQ(g_sink_calls.load(), 101);
  std::vector<std::string> got = lines.Matching("INFO t ");
  ASSERT_EQ(got.size(), 1u);
  // Measured from the label on, leaving out whatever the engine's log puts before it.
  std::string line = got[0].substr(got[0].find("INFO t "));
  // The 4096-byte buffer keeps one byte for the terminator, so the 5000 characters are cut and the
  // final newline is lost with them.
  EXPECT_EQ(line.size(), 4095u);
  // A level outside the four known ones gets the DEBUG label.
  osal_log(7, "tag7", "x\n");
  osal_log(OSAL_LOG_ERROR, "tag1", "x\n");
  EXPECT_EQ(lines.Count("DEBUG tag7 "), 1u);
  EXPECT_EQ(lines.Count("ERR tag1 "), 1u);
}

}  // namespace
