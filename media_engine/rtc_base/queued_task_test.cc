/*
 * Checks the order in which tasks run, when they run and when they are deleted. Tasks run on the
 * queue's thread and report through variables of the test, which waits on an event or polls
 * atomics before it compares.
 */
#include "media_engine/rtc_base/queued_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "media_engine/rtc_base/test_util.h"
#include "rtc_base/event.h"

namespace rtc {
namespace {

using vela::test::WaitUntil;

// Re-posts itself until it has run `target` times.
class RepeatingTask : public QueuedTask {
 public:
  RepeatingTask(NamedTaskQueue* queue, int target, std::atomic<int>* runs, std::atomic<int>* deleted)
      : queue_(queue), target_(target), runs_(runs), deleted_(deleted) {}
  ~RepeatingTask() override { ++*deleted_; }
  bool Run() override {
    if (++*runs_ >= target_) return true;
    // The closure running this still holds its own unique_ptr to the task; without the false
    // below, both owners would delete it.
    queue_->PostDelayedTask(std::unique_ptr<QueuedTask>(this), 1);
    return false;  // ownership moved to the re-post
  }

 private:
  NamedTaskQueue* queue_;
  int target_;
  std::atomic<int>* runs_;
  std::atomic<int>* deleted_;
};

TEST(NamedTaskQueueTest, RunsClosuresAndLambdaTasksInOrder) {
  NamedTaskQueue queue("named-queue-test");
  std::vector<int> order;
  Event done;
  queue.PostTask(ToQueuedTask([&] { order.push_back(1); }));
  queue.PostTask([&] { order.push_back(2); });  // the archive's form still works
  queue.PostTask(ToQueuedTask([&] {
    order.push_back(3);
    done.Set();
  }));
  ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(NamedTaskQueueTest, FalseFromRunHandsOwnershipOver) {
  NamedTaskQueue queue("repeat-test");
  std::atomic<int> runs{0}, deleted{0};
  // With a target of 4, runs 1 to 3 re-post and return false; run 4 returns true, so the task is
  // deleted once.
  queue.PostTask(std::make_unique<RepeatingTask>(&queue, 4, &runs, &deleted));
  ASSERT_TRUE(WaitUntil([&] { return deleted == 1; }));
  EXPECT_EQ(runs, 4);
}

TEST(NamedTaskQueueTest, DestroyingQueueDeletesWaitingTaskWithoutRunning) {
  // Outside the queue's scope, because the task's destructor still counts while the queue is torn
  // down.
  std::atomic<int> runs{0}, deleted{0};
  {
    NamedTaskQueue queue("destroy-test");
    auto task = std::make_unique<RepeatingTask>(&queue, 1, &runs, &deleted);
    // Ten seconds outlast the scope, so the task is still waiting when the queue goes.
    queue.PostDelayedTask(std::move(task), 10000);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(deleted, 1);
}

TEST(NamedTaskQueueTest, DelayedTaskWaitsForItsDelay) {
  NamedTaskQueue queue("delay-test");
  Event done;
  // Taken before the post, so the span covers the whole delay; a late run only lengthens it.
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran_at;
  queue.PostDelayedTask(ToQueuedTask([&] {
                          ran_at = std::chrono::steady_clock::now();
                          done.Set();
                        }),
                        30);
  ASSERT_TRUE(done.Wait(webrtc::TimeDelta::Seconds(5)));
  EXPECT_GE(ran_at - start, std::chrono::milliseconds(30));
}

}  // namespace
}  // namespace rtc
