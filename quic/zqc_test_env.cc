// Points the QUIC tests at the BoringSSL shim built in this tree.
#include <gtest/gtest.h>

#include "quic/tls/boringssl_loader.h"

namespace {

class ShimEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
#ifdef VELA_QUIC_TLS_SHIM_PATH
    zqc_bssl_set_library_path(VELA_QUIC_TLS_SHIM_PATH);
#endif
    ASSERT_NE(zqc_bssl_api_get(), nullptr) << zqc_bssl_load_error();
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ShimEnvironment);

}  // namespace
