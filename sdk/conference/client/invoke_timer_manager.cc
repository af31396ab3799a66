/*
 * Hands out invoke numbers per operation name and turns an unanswered invoke into a failure
 * callback. The manager maps each name to a timer, created on the first request for a number, and
 * forwards arming and disarming to it. The timer posts one delayed task per armed number, and that
 * task, not the disarm, removes the map entry. The order a caller follows is therefore number,
 * arm, then disarm before the delay passes. No lock guards the maps: the calls that change them
 * check for the SDK thread instead.
 */
#include "sdk/conference/client/invoke_timer_manager.h"

#include <limits>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "rtc_base/checks.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

namespace invoke_timer_internal {

bool IsTimedOperation(const std::string& name) {
  static const char* const kNames[] = {"join",      "leave",           "publish",
                                       "unpublish", "subscribe",       "updatesubscribe",
                                       "unsubscribe", "mute",          "unmute"};
  for (const char* timed : kNames) {
    if (name == timed) return true;
  }
  return false;
}

}  // namespace invoke_timer_internal

std::shared_ptr<InvokeTimer> InvokeTimer::Create(const std::string& name) {
  std::shared_ptr<InvokeTimer> timer;
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("Create"),
                               [&] { timer = std::make_shared<InvokeTimer>(name); });
  return timer;
}

InvokeTimer::InvokeTimer(const std::string& name) : name_(name) {
  VELA_CONF_TRACE("InvokeTimer::ctor", nullptr);
  RTC_CHECK(sdk_thread::IsCurrent());
}

InvokeTimer::~InvokeTimer() {
  VELA_CONF_TRACE("InvokeTimer::dtor", nullptr);
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("~InvokeTimer"), [this] { armed_.clear(); });
}

int32_t InvokeTimer::GetInvokeNumber() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The counter is 64 bits wide so that it can step past INT32_MAX: 2147483647 is still issued,
  // the counter then holds 2147483648, and the following call resets it to 1.
  if (next_invoke_number_ > std::numeric_limits<int32_t>::max()) next_invoke_number_ = 1;
  return static_cast<int32_t>(next_invoke_number_++);
}

bool InvokeTimer::SetTimer(int32_t number, int32_t delay_ms, FailureCallback on_timeout) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // The counter stands one past the last issued number: after 1 and 2 it is 3, so 2 passes while 1
  // and 3 fail. Widening before the addition keeps INT32_MAX + 1 from overflowing.
  if (next_invoke_number_ != static_cast<int64_t>(number) + 1) {
    VELA_LOG(VERBOSE) << "SetTimer fail, error invoke number.";
    return false;
  }
  // A disarmed entry counts as well, otherwise two pending tasks could share one entry.
  if (armed_.count(number) != 0) {
    VELA_LOG(VERBOSE) << "SetTimer fail, invoke number already insert.";
    return false;
  }
  armed_[number] = true;
  // weak_from_this() is empty unless a shared_ptr owns the timer, so a timer built any other way
  // would never report.
  std::weak_ptr<InvokeTimer> weak = weak_from_this();
  zuv::base::SdkThread::PostDelayed(
      RTC_FROM_HERE_WITH_FUNCTION("SetTimer"),
      [weak, number, on_timeout = std::move(on_timeout)]() mutable {
        if (std::shared_ptr<InvokeTimer> timer = weak.lock())
          timer->OnTimeout(number, std::move(on_timeout));
      },
      delay_ms);
  return true;
}

bool InvokeTimer::UnsetTimer(int32_t number) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = armed_.find(number);
  if (it == armed_.end()) {
    VELA_LOG(VERBOSE) << "UnsetTimer fail, error invoke number.";
    return false;
  }
  // The entry stays for the pending task to erase; erasing it here would let the same number be
  // armed again while that task is still queued.
  it->second = false;
  return true;
}

void InvokeTimer::OnTimeout(int32_t number, FailureCallback on_timeout) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = armed_.find(number);
  if (it == armed_.end()) return;
  const bool armed = it->second;
  // Erased before the callback runs, so a callback that looks at the timer no longer finds this
  // number. The flag is copied first because erasing invalidates the iterator.
  armed_.erase(it);
  if (!armed || !on_timeout) return;
  VELA_LOG(VERBOSE) << name_ << " invoke timeout!";
  on_timeout(MakeException(kTimeoutError, name_ + " timeout."));
}

std::shared_ptr<InvokeTimerManager> InvokeTimerManager::Create() {
  return std::make_shared<InvokeTimerManager>();
}

InvokeTimerManager::InvokeTimerManager() {
  VELA_CONF_TRACE("InvokeTimerManager::ctor", nullptr);
  RTC_CHECK(sdk_thread::IsCurrent());
}

InvokeTimerManager::~InvokeTimerManager() {
  VELA_CONF_TRACE("InvokeTimerManager::dtor", nullptr);
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("~InvokeTimerManager"), [this] {
    VELA_LOG(INFO) << "InvokeTimerManager size=" << timers_.size();
    timers_.clear();
  });
}

bool InvokeTimerManager::GetInvokeNumber(const std::string& name, int32_t* number) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (number == nullptr || !invoke_timer_internal::IsTimedOperation(name)) return false;
  // Indexing inserts a null entry for a new name. It is either filled or erased below, so SetTimer
  // and UnsetTimer can dereference whatever they find.
  std::shared_ptr<InvokeTimer>& timer = timers_[name];
  if (!timer) timer = InvokeTimer::Create(name);
  if (!timer) {
    timers_.erase(name);
    return false;
  }
  RTC_CHECK(sdk_thread::IsCurrent());
  *number = timer->GetInvokeNumber();
  return true;
}

bool InvokeTimerManager::SetTimer(const std::string& name,
                                  int32_t number,
                                  int32_t delay_ms,
                                  FailureCallback on_timeout) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = timers_.find(name);
  if (it == timers_.end()) return false;
  return it->second->SetTimer(number, delay_ms, std::move(on_timeout));
}

bool InvokeTimerManager::UnsetTimer(const std::string& name, int32_t number) {
  RTC_CHECK(sdk_thread::IsCurrent());
  auto it = timers_.find(name);
  if (it == timers_.end()) return false;
  return it->second->UnsetTimer(number);
}

std::shared_ptr<InvokeTimer> InvokeTimerManager::timer(const std::string& name) const {
  auto it = timers_.find(name);
  return it == timers_.end() ? nullptr : it->second;
}

}  // namespace zuv::conference
