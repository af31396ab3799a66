// Linked into a test program (object library vela_quic_shim_test_env): test
// programs do not sit beside libVelaRTC.so, where the QUIC engine looks for
// its TLS shim, so the path of this tree's shim is set before the first case
// (once main runs, after every static initialiser).
#include <gtest/gtest.h>

#include "quic/tls/boringssl_loader.h"

namespace {

class QuicShimPath : public ::testing::Environment {
 public:
  void SetUp() override { zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH); }
};

::testing::Environment* const kQuicShimPath = ::testing::AddGlobalTestEnvironment(new QuicShimPath);

}  // namespace
