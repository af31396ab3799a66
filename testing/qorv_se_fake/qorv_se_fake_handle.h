// Test side of the fake neural library: holds it open (so its counters
// outlive every user's handle), clears its state and reaches its control
// block. One per test.
#pragma once

#include <dlfcn.h>
#include <string.h>

#include <string>

#include "testing/qorv_se_fake/qorv_se_fake.h"

namespace vela::test {

class QorvFakeHandle {
 public:
  explicit QorvFakeHandle(const std::string& folder) : path_(folder + "/libqorv_se.so") {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
      return;
    auto control = reinterpret_cast<QorvFakeControlFn>(dlsym(handle_, kQorvFakeControl));
    state_ = control ? control() : nullptr;
    if (state_)
      memset(state_, 0, sizeof(*state_));
  }
  ~QorvFakeHandle() {
    if (handle_)
      dlclose(handle_);
  }
  QorvFakeHandle(const QorvFakeHandle&) = delete;
  QorvFakeHandle& operator=(const QorvFakeHandle&) = delete;

  // Null when the fake could not be opened.
  QorvFakeState* state() const { return state_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  QorvFakeState* state_ = nullptr;
};

}  // namespace vela::test
