// The stage of the remote-control end-to-end tests: coturn (once per suite),
// the loopback conference fixture with its media server (which starts the
// SDK thread), and the tap that makes the remote-control calls gather once.
// Test thread only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/conference/client/conference_client_rmcc_e2e_test_util.h"

namespace vela::testing {
class TurnServer;
}
namespace zuv::signal::test {
class ConferenceFixture;
}

namespace zuv::conference::rmcc_e2e {

class RmccStageTest : public ::testing::Test {
 protected:
  RmccStageTest();
  ~RmccStageTest() override;

  static void SetUpTestSuite();
  static void TearDownTestSuite();

  // Skips where coturn or the fixture cannot run. A subclass returns when
  // IsSkipped() or HasFatalFailure() after calling it.
  void SetUp() override;
  // A subclass destroys its clients first.
  void TearDown() override;

  std::vector<IceServer> IceServers() const;
  // The fixture's token for `user` in `channel`.
  std::string Token(const std::string& channel, const std::string& user) const;
  // coturn's UDP url and credentials.
  static std::string TurnUrl();
  static std::string TurnUser();
  static std::string TurnPassword();

  static std::unique_ptr<vela::testing::TurnServer> turn_;
  static std::string turn_error_;
  std::unique_ptr<zuv::signal::test::ConferenceFixture> fixture_;
  std::unique_ptr<GatherOnceTap> gather_once_;
  bool sdk_started_ = false;
};

}  // namespace zuv::conference::rmcc_e2e
