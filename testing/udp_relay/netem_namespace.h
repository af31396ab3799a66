// Test support: runs a piece of a test in a child process inside a network
// namespace of its own whose loopback has a tc netem discipline ("delay
// 20ms", "loss 5%", ...). Where namespaces or netem are not available the
// result says so and the test skips.
#pragma once

#include <functional>
#include <string>

namespace vela::testing {

struct NetemRun {
  bool available = false;  // false: the namespace or netem could not be set up
  std::string reason;      // why not
  int exit_code = -1;      // the body's result
};

// `body` runs in the child (no test assertions there: return 0 for success).
NetemRun RunUnderNetem(const std::string& netem_args, const std::function<int()>& body);

}  // namespace vela::testing
