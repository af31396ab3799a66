// The stage of the remote-control end-to-end tests, compiled once.
#include "sdk/conference/client/conference_client_rmcc_e2e_stage.h"

#include <filesystem>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "testing/signal_fixture/conference_fixture.h"
#include "testing/turn/turn_server.h"

namespace zuv::conference::rmcc_e2e {

// ---------------------------------------------------------------------------
// RmccStageTest.

std::unique_ptr<vela::testing::TurnServer> RmccStageTest::turn_;
// Filled by a failed start and shown in the skip message of each test in SetUp.
std::string RmccStageTest::turn_error_;

// Defined here, where ConferenceFixture is a complete type: the header only declares it, and
// unique_ptr needs the full type to delete it.
RmccStageTest::RmccStageTest() = default;
RmccStageTest::~RmccStageTest() = default;

void RmccStageTest::SetUpTestSuite() { turn_ = vela::testing::TurnServer::Start({}, &turn_error_); }

void RmccStageTest::TearDownTestSuite() { turn_.reset(); }

// The skip checks come before the SDK thread starts, so a skipped test has no thread to stop.
void RmccStageTest::SetUp() {
  if (!turn_) GTEST_SKIP() << "coturn cannot run here: " << turn_error_;
  // The conference fixture with the loopback media server, after starting
  // the SDK thread.
  std::string why;
  if (!zuv::signal::test::ConferenceFixture::Available(&why)) GTEST_SKIP() << why;
  if (!std::filesystem::exists(VELA_MEDIA_SERVER_BIN)) GTEST_SKIP() << "media_server not built";
  zuv::base::SdkThread::Init();
  // GoogleTest runs TearDown even when SetUp skips or fails; this flag keeps Uninit paired with an
  // Init that really happened.
  sdk_started_ = true;
  zuv::signal::test::ConferenceFixture::Options fixture_options;
  fixture_options.media_server.binary = VELA_MEDIA_SERVER_BIN;
  fixture_ = std::make_unique<zuv::signal::test::ConferenceFixture>(fixture_options);
  ASSERT_GT(fixture_->port(), 0) << "the fixture or its media server did not start";
  const ConferenceClientServices services = GetConferenceClientServices();
  // Must precede the tap, which installs a non-empty make_rmcc_channel even over an empty one and
  // would make this check pass.
  ASSERT_TRUE(services.make_rmcc_manager && services.make_rmcc_channel);
  gather_once_ = std::make_unique<GatherOnceTap>();
}

// Runs in reverse order of SetUp, with the SDK thread stopped last. Resetting members that SetUp
// never reached does nothing.
void RmccStageTest::TearDown() {
  gather_once_.reset();
  fixture_.reset();
  if (sdk_started_) zuv::base::SdkThread::Uninit();
}

// Dereferences turn_, so it is valid only once SetUp has got past its first skip.
std::vector<IceServer> RmccStageTest::IceServers() const {
  return {{{turn_->url("udp")}, turn_->username(), turn_->password()}};
}

std::string RmccStageTest::Token(const std::string& channel, const std::string& user) const {
  return fixture_->Token(channel, user);
}

std::string RmccStageTest::TurnUrl() { return turn_->url("udp"); }
std::string RmccStageTest::TurnUser() { return turn_->username(); }
std::string RmccStageTest::TurnPassword() { return turn_->password(); }

}  // namespace zuv::conference::rmcc_e2e
