/*
 * Keeps a participant's identity, its observers and its capability flags, and guards shared state
 * in two ways. The observer list is read and changed on the SDK thread: adding and removing hop
 * there and wait, and the triggers refuse to run elsewhere. Each trigger hands its call to one
 * shared routine, which queues a task per observer on the application queue, so application code
 * does not run inside the trigger. Capabilities use neither queue and rely on a mutex.
 */
#include "sdk/conference/protector/participant.h"

#include <algorithm>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/conference/protector/observer_proxy.h"

namespace zuv::conference {

std::shared_ptr<ParticipantImpl> ParticipantImpl::Create(const std::string& id,
                                                         const std::string& role,
                                                         const std::string& user_id,
                                                         const std::string& nickname,
                                                         int64_t version) {
  std::shared_ptr<ParticipantImpl> participant(
      new ParticipantImpl(id, role, user_id, nickname, version));
  // The weak self reference can be filled in only once a shared_ptr owns the object, so the
  // constructor cannot do it. Without it the lock() in AddObserver and RemoveObserver would fail
  // and both would do nothing.
  participant->self_ = participant;
  return participant;
}

ParticipantImpl::ParticipantImpl(const std::string& id,
                                 const std::string& role,
                                 const std::string& user_id,
                                 const std::string& nickname,
                                 int64_t version)
    : id_(id), role_(role), user_id_(user_id), nickname_(nickname), version_(version) {
  VELA_LOG_T(INFO) << "ParticipantImpl::ctor, pid:" << id_ << ", uid:" << user_id_
                   << ", nickname:" << nickname_;
}

ParticipantImpl::~ParticipantImpl() {
  VELA_LOG(INFO) << "ParticipantImpl::dtor, pid:" << id_ << ", uid:" << user_id_
                 << ", nickname:" << nickname_;
}

void ParticipantImpl::AddObserver(std::weak_ptr<ParticipantObserver> observer) {
  VELA_LOG(INFO) << "Participant::AddObserver, pid:" << id_;
  std::weak_ptr<ParticipantImpl> weak_self = self_;
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("AddObserver"), [&] {
    std::shared_ptr<ParticipantImpl> self = weak_self.lock();
    if (!self) return;
    for (const auto& entry : observers_) {
      if (SameLiveObject(entry, observer)) return;
    }
    observers_.push_back(observer);
  });
}

void ParticipantImpl::RemoveObserver(std::weak_ptr<ParticipantObserver> observer) {
  VELA_LOG(INFO) << "Participant::RemoveObserver, pid:" << id_;
  std::weak_ptr<ParticipantImpl> weak_self = self_;
  zuv::base::SdkThread::Invoke(RTC_FROM_HERE_WITH_FUNCTION("RemoveObserver"), [&] {
    std::shared_ptr<ParticipantImpl> self = weak_self.lock();
    if (!self) return;
    observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                    [&](const std::weak_ptr<ParticipantObserver>& entry) {
                                      return SameLiveObject(entry, observer);
                                    }),
                     observers_.end());
  });
}

template <class Call>
void ParticipantImpl::Notify(const char* location, const char* trace_name, Call call) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A copy: an observer call never runs here, but the list may change while
  // tasks are being queued by a nested trigger.
  const std::vector<std::weak_ptr<ParticipantObserver>> observers = observers_;
  for (const auto& entry : observers) {
    // The task may run after this participant is gone, so it owns copies of the weak entry, the id
    // and the call. The participant's address serves only as trace context, and trace_name must
    // still be valid then, as the string literals at the call sites are.
    zuv::base::SdkThread::Post2App(
        location, [entry, id = id_, trace_name, context = static_cast<const void*>(this), call]() {
          TraceScope trace(__FILE__, __LINE__, std::string(trace_name) + id, context);
          // Locking at delivery, not when queuing, skips an observer destroyed in between and
          // keeps a live one alive through the call.
          if (std::shared_ptr<ParticipantObserver> observer = entry.lock()) call(*observer);
        });
  }
}

void ParticipantImpl::TriggerOnParticipantLeft() {
  Notify("TriggerOnParticipantLeft", "Call App::Participant::OnLeft, pid:",
         [](ParticipantObserver& observer) { observer.OnLeft(); });
}

void ParticipantImpl::TriggerOnPropertiesUpdated(const PropertyMap& properties) {
  // The map is captured by value because the caller's reference may be dead by the time the task
  // runs.
  Notify("TriggerOnPropertiesUpdated", "Call App::Participant::OnPropertiesUpdated, pid:",
         [properties](ParticipantObserver& observer) { observer.OnPropertiesUpdated(properties); });
}

void ParticipantImpl::TriggerOnPropertiesRemoved(const std::set<std::string>& keys) {
  Notify("TriggerOnPropertiesRemoved", "Call App::Participant::OnPropertiesRemoved, pid:",
         [keys](ParticipantObserver& observer) { observer.OnPropertiesRemoved(keys); });
}

void ParticipantImpl::SetCapability(const std::string& name, bool value) {
  std::lock_guard<std::mutex> lock(capability_mutex_);
  capabilities_[name] = value;
}

bool ParticipantImpl::GetCapability(const std::string& name, bool* value) const {
  std::lock_guard<std::mutex> lock(capability_mutex_);
  auto it = capabilities_.find(name);
  if (it == capabilities_.end()) return false;
  // A null pointer turns the call into a plain test of whether the name is known; a stored false
  // still returns true.
  if (value) *value = it->second;
  return true;
}

}  // namespace zuv::conference
