// Test side of the fake neural library: holds it open (so its counters
// outlive every user's handle), clears its state and reaches its control
// block. One per test.
#pragma once

#include <string>

#include "testing/common/held_stub_library.h"
#include "testing/qorv_se_fake/qorv_se_fake.h"

namespace vela::test {

class QorvFakeHandle : public HeldStubLibrary<QorvFakeState> {
 public:
  explicit QorvFakeHandle(const std::string& folder)
      : HeldStubLibrary(folder + "/libqorv_se.so", kQorvFakeControl) {}
};

}  // namespace vela::test
