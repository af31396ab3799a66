// Test side of a stub outside library: holds it open (so its counters
// outlive every user's handle), clears its control block and reaches it
// through the stub's control entry point. One per test.
#pragma once

#include <dlfcn.h>

#include <new>
#include <string>

namespace vela::test {

template <class State>
class HeldStubLibrary {
 public:
  HeldStubLibrary(std::string path, const char* control_entry) : path_(std::move(path)) {
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_)
      return;
    auto control = reinterpret_cast<State* (*)()>(dlsym(handle_, control_entry));
    state_ = control ? control() : nullptr;
    // Made anew, every field zero (a block may hold atomics).
    if (state_)
      state_ = new (state_) State{};
  }
  ~HeldStubLibrary() {
    if (handle_)
      dlclose(handle_);
  }
  HeldStubLibrary(const HeldStubLibrary&) = delete;
  HeldStubLibrary& operator=(const HeldStubLibrary&) = delete;

  // Null when the stub could not be opened.
  State* state() const { return state_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  State* state_ = nullptr;
};

}  // namespace vela::test
