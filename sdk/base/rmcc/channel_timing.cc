#include "sdk/base/rmcc/channel_timing.h"

#include <chrono>
#include <utility>

#include "sdk/base/runtime/thread_proxy.h"

namespace zuv::base {

int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

class ThreadChannelTimer final : public ChannelTimer {
 public:
  explicit ThreadChannelTimer(rtc::MessageThread* thread)
      : proxy_(std::make_shared<ThreadProxy>(RTC_FROM_HERE_WITH_FUNCTION("DSRemoteChannel"), thread)) {}
  ~ThreadChannelTimer() override {
    guard_.Close();
    proxy_->ClearAll();
  }

  void PostDelayed(std::function<void()> task, int delay_ms) override {
    proxy_->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("ScheduleCurrentCursorPositionTimer"),
                        guard_.Wrap(proxy_, std::move(task)), delay_ms);
  }
  void ClearAll() override { proxy_->ClearAll(); }

 private:
  ProxyTaskGuard guard_;
  const std::shared_ptr<ThreadProxy> proxy_;
};

}  // namespace

std::unique_ptr<ChannelTimer> MakeThreadChannelTimer(rtc::MessageThread* thread) {
  if (!thread)
    return nullptr;
  return std::make_unique<ThreadChannelTimer>(thread);
}

}  // namespace zuv::base
