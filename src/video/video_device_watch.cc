/*
 * Polls a list of device ids on its own thread and reports which ids came or went between two
 * polls. The first list is only a baseline and is not reported. Stop raises a flag under the
 * mutex, wakes the waiting thread and joins it, and a later Start can run again.
 */
#include "src/video/video_device_watch.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace vela::rtc {

VideoDeviceWatch::~VideoDeviceWatch() { Stop(); }

void VideoDeviceWatch::Start(List list, Changed changed, int interval_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (thread_.joinable() || !list || !changed)
    return;
  stopping_ = false;
  thread_ = std::thread(&VideoDeviceWatch::Run, this, std::move(list), std::move(changed),
                        std::max(interval_ms, 1));
}

void VideoDeviceWatch::Stop() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // The thread is moved out so that the join happens without the mutex; Run needs that mutex to
    // leave its wait, so joining under it would deadlock.
    thread.swap(thread_);
  }
  wake_.notify_all();
  if (thread.joinable())
    thread.join();
}

void VideoDeviceWatch::Run(List list, Changed changed, int interval_ms) {
  pthread_setname_np(pthread_self(), "video_dev_watch");
  std::vector<std::string> known = list();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(interval_ms), [this] { return stopping_; }))
        return;
    }
    std::vector<std::string> now = list();
    // Removals come first: from {a, b} to {b, c} the calls are a false, then c true.
    for (const std::string& id : known) {
      if (std::find(now.begin(), now.end(), id) == now.end())
        changed(id, false);
    }
    for (const std::string& id : now) {
      if (std::find(known.begin(), known.end(), id) == known.end())
        changed(id, true);
    }
    known = std::move(now);
  }
}

}  // namespace vela::rtc
