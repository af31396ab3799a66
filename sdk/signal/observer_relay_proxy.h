// The innermost forwarding proxy of the conference objects: wraps a
// sub-object, registers itself as its only observer and relays each
// notification, under a recursive lock, to whichever observer the caller has
// set. Forwarded operations take no lock. A concrete proxy derives from both
// the wrapped interface and its observer interface, forwards the operations
// to inner() and implements each notification with Relay().
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace zuv::signal {

template <class Interface, class Observer>
class ObserverRelayProxy : public Interface, public Observer {
 public:
  explicit ObserverRelayProxy(std::shared_ptr<Interface> inner) : inner_(std::move(inner)) {
    if (inner_) inner_->SetObserver(static_cast<Observer*>(this));
  }
  ~ObserverRelayProxy() override {
    if (inner_) inner_->SetObserver(nullptr);
  }
  ObserverRelayProxy(const ObserverRelayProxy&) = delete;
  ObserverRelayProxy& operator=(const ObserverRelayProxy&) = delete;

  int SetObserver(Observer* observer) override {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    observer_ = observer;
    return 0;
  }

 protected:
  Interface* inner() const { return inner_.get(); }

  // Calls `method` on the caller's observer, if one is set, under the lock.
  template <class Method, class... Args>
  void Relay(Method method, Args&&... args) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (observer_) (observer_->*method)(std::forward<Args>(args)...);
  }

 private:
  std::recursive_mutex mutex_;
  Observer* observer_ = nullptr;
  std::shared_ptr<Interface> inner_;
};

}  // namespace zuv::signal
