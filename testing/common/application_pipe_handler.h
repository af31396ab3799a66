// An application's own SIGPIPE handler for tests that check a library leaves
// it in place: installed (with SA_RESTART) for the object's life, the
// previous disposition put back after. Main test thread only.
#pragma once

#include <signal.h>

namespace vela::testing {

class ApplicationPipeHandler {
 public:
  ApplicationPipeHandler() {
    struct sigaction mine {};
    mine.sa_handler = &Handle;
    mine.sa_flags = SA_RESTART;
    sigemptyset(&mine.sa_mask);
    installed_ = sigaction(SIGPIPE, &mine, &saved_) == 0;
  }
  ~ApplicationPipeHandler() {
    if (installed_) sigaction(SIGPIPE, &saved_, nullptr);
  }
  ApplicationPipeHandler(const ApplicationPipeHandler&) = delete;
  ApplicationPipeHandler& operator=(const ApplicationPipeHandler&) = delete;

  bool installed() const { return installed_; }
  // Whether SIGPIPE's disposition is still this handler, flags included.
  static bool InPlace() {
    struct sigaction now {};
    return sigaction(SIGPIPE, nullptr, &now) == 0 && now.sa_handler == &Handle && (now.sa_flags & SA_RESTART) != 0;
  }

 private:
  static void Handle(int) {}
  struct sigaction saved_ {};
  bool installed_ = false;
};

}  // namespace vela::testing
