// Test side of the stub concealment library: holds <folder>/libVelaPAR.so
// open and reaches its cleared control block. One per test.
#pragma once

#include <string>

#include "testing/common/held_stub_library.h"
#include "testing/dplc_stub/dplc_stub.h"

namespace vela::test {

class DplcStubHandle : public HeldStubLibrary<DplcStubState> {
 public:
  explicit DplcStubHandle(const std::string& folder) : HeldStubLibrary(folder + "/libVelaPAR.so", kDplcStubControl) {}
};

}  // namespace vela::test
