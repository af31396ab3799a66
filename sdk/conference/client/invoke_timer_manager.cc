#include "sdk/conference/client/invoke_timer_manager.h"

#include <array>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/sdk_thread.h"
#include "sdk/conference/client/conference_client_internal.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

namespace {

bool IsTimedOperation(const std::string& name) {
  static const std::array<const char*, 9> kNames = {"join",   "leave",           "publish",
                                                    "unpublish", "subscribe", "updatesubscribe",
                                                    "unsubscribe", "mute",      "unmute"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  return false;
}

}  // namespace

std::shared_ptr<InvokeTimerManager> InvokeTimerManager::Create() {
  return std::make_shared<InvokeTimerManager>();
}

int32_t InvokeTimerManager::NextId(const std::string& name) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!IsTimedOperation(name)) return 0;
  int32_t& next = next_ids_[name];
  if (next == INT32_MAX || next < 0) next = 0;
  return ++next;
}

void InvokeTimerManager::SetTimer(const std::string& name, int32_t id, int32_t timeout_ms, FailureCallback on_timeout) {
  RTC_CHECK(sdk_thread::IsCurrent());
  timers_[{name, id}] = std::move(on_timeout);
  std::weak_ptr<InvokeTimerManager> weak = weak_from_this();
  zuv::base::SdkThread::PostDelayed(
      RTC_FROM_HERE_WITH_FUNCTION("SetTimer"),
      [weak, name, id]() {
        if (std::shared_ptr<InvokeTimerManager> self = weak.lock()) self->Fire(name, id);
      },
      timeout_ms < 0 ? 0 : timeout_ms);
}

bool InvokeTimerManager::EndTimer(const std::string& name, int32_t id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(VERBOSE) << name << " invoke end.";
  return timers_.erase({name, id}) > 0;
}

void InvokeTimerManager::Fire(const std::string& name, int32_t id) {
  auto it = timers_.find({name, id});
  if (it == timers_.end()) return;
  FailureCallback on_timeout = std::move(it->second);
  timers_.erase(it);
  VELA_LOG(WARNING) << name << " invoke timeout!";
  if (on_timeout) on_timeout(MakeException(kErrorTimeout, name + " timeout."));
}

}  // namespace zuv::conference
