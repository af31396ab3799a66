// The client's suites against the loopback object store: one store and its
// PKI per suite, each case starting with no faults and no recorded requests.
#pragma once

#include <gtest/gtest.h>
#include <lzma.h>

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "object_storage/client_configuration.h"
#include "object_storage/sdk.h"
#include "object_storage/yorb_client.h"
#include "testing/object_store/object_store_fixture.h"

namespace NimbusCloud::YORB {

// The bucket the store cases' clients work in.
inline constexpr char kBucket[] = "vela-test";

// The CRC-64 of `s` as liblzma computes it: a reference apart from the
// client's own.
inline uint64_t LzmaCrc(const std::string& s) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(s.data()), s.size(), 0);
}

// A request body (or a buffer for an answer) holding `text`, readable and
// writable.
inline IOStreamPtr StreamOf(const std::string& text) {
  return std::make_shared<std::stringstream>(text, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
}

class StoreSuiteTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(InitializeSdk(), 0);
    StartStore();
  }
  static void TearDownTestSuite() {
    StopStore();
    ShutdownSdk();
  }
  // Split from the suite set-up for suites that must prepare the library
  // before it initialises, or start the store with their own options.
  static void StartStore(const vela::testing::ObjectStoreServer::Options& options = {}) {
    pki_ = new vela::testing::TestPki();
    ASSERT_TRUE(pki_->ok());
    store_ = vela::testing::ObjectStoreServer::Start(*pki_, options).release();
    ASSERT_NE(store_, nullptr);
  }
  static void StopStore() {
    delete store_;
    store_ = nullptr;
    delete pki_;
    pki_ = nullptr;
  }

  // Callers return on HasFatalFailure(): without a store nothing else holds.
  void SetUp() override {
    ASSERT_NE(store_, nullptr);
    store_->ClearFaults();
    store_->ClearRequests();
  }

  // A client of the store's HTTPS endpoint with the long-term credentials,
  // trusting the suite's CA; `retries` retries with waits scaled by `scale` ms.
  static std::unique_ptr<YorbClient> HttpsClient(long retries, long scale) {
    ClientConfiguration config;
    config.caFile = pki_->ca_file();
    config.retryStrategy = std::make_shared<DefaultRetryStrategy>(retries, scale);
    const auto& c = store_->long_term();
    return std::make_unique<YorbClient>(store_->https_endpoint(), c.id, c.secret, config);
  }

  static inline vela::testing::TestPki* pki_ = nullptr;
  static inline vela::testing::ObjectStoreServer* store_ = nullptr;
};

}  // namespace NimbusCloud::YORB
