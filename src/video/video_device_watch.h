// VideoDeviceWatch: notices cameras that appear and disappear. The device
// control lists cameras but raises no plug events, so the watch lists them
// every interval on a thread of its own ("video_dev_watch") and reports
// each unique id that left the list (plugged false) or joined it (plugged
// true), in list order. The first listing only sets the baseline.
//
// Threads: Start and Stop from any thread but not concurrently with each
// other; `list` and `changed` run on the watch's thread. Stop waits for a
// listing or report in progress, so neither may call Stop.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vela::rtc {

class VideoDeviceWatch {
 public:
  static constexpr int kDefaultIntervalMs = 1000;
  using List = std::function<std::vector<std::string>()>;
  using Changed = std::function<void(const std::string& unique_id, bool plugged)>;

  VideoDeviceWatch() = default;
  ~VideoDeviceWatch();
  VideoDeviceWatch(const VideoDeviceWatch&) = delete;
  VideoDeviceWatch& operator=(const VideoDeviceWatch&) = delete;

  // A second Start without Stop does nothing.
  void Start(List list, Changed changed, int interval_ms = kDefaultIntervalMs);
  void Stop();

 private:
  void Run(List list, Changed changed, int interval_ms);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vela::rtc
