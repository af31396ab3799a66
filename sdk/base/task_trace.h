// TaskTrace: timing record of one traced task run (creation, start and
// finish on the media engine's millisecond clock), reported to an optional
// observer when the run finishes. TracedItem: something that collects the
// traces of the tasks that worked on it.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zuv::base {

class TaskTrace {
 public:
  struct Info {
    std::string name;
    int64_t create_time_ms = 0;
    int64_t start_time_ms = 0;   // 0 until MarkStart()
    int64_t finish_time_ms = 0;  // 0 until MarkFinish()
  };

  class Observer {
   public:
    virtual ~Observer() = default;
    // Called on the thread that finished the task, under the trace's lock.
    virtual void OnTaskTraced(const Info& info) = 0;
  };

  explicit TaskTrace(std::string name);

  TaskTrace(const TaskTrace&) = delete;
  TaskTrace& operator=(const TaskTrace&) = delete;

  void MarkStart();
  // Stores the finish time, then hands the record to the observer if set.
  void MarkFinish();

  void SetObserver(std::shared_ptr<Observer> observer);
  Info info() const;

 private:
  mutable std::mutex mutex_;
  Info info_;                          // guarded by mutex_
  std::shared_ptr<Observer> observer_;  // guarded by mutex_
};

class TracedItem {
 public:
  TracedItem() = default;
  virtual ~TracedItem() = default;
  TracedItem(const TracedItem&) = delete;
  TracedItem& operator=(const TracedItem&) = delete;

  // Keeps a share of `trace`; a null trace is ignored.
  void AddTrace(const std::shared_ptr<TaskTrace>& trace);
  std::vector<std::shared_ptr<TaskTrace>> traces() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<TaskTrace>> traces_;  // guarded by mutex_
};

}  // namespace zuv::base
