// The default media makers: installed when the library loads, only where
// nothing was installed, and making real objects: channels that hold a peer
// connection, and remote streams that the subscribing channel can attach
// its media to.
#include "sdk/conference/peer_connection/conference_pc_channel_maker.h"

#include <gtest/gtest.h>

#include <memory>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/streams/stream_impl.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_rmcc_peer_connection_channel.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"

namespace zuv::conference {
namespace {

using zuv::base::pc_test::OnSdk;

// Shares one factory across the suite, while each test gets its own SDK thread guard and a new
// configuration. The guard is a member, so it exists before SetUp runs and lasts until after the
// test body, covering the OnSdk calls made there.
class PcChannelMakerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { factory_ = zuv::base::pc_test::MakeFactory(); }
  // Runs after the last test's fixture is destroyed, so no guard or configuration member from a
  // test is still alive at this point.
  static void TearDownTestSuite() { zuv::base::pc_test::ReleaseSuiteFactory(factory_); }
  // A fatal failure in SetUp makes gtest skip the test body, so the tests can use `factory_`
  // without checking it again.
  void SetUp() override { ASSERT_TRUE(factory_); }

  static inline std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory_;
  zuv::base::pc_test::SdkThreadRunning sdk_;
  MvxConfigPtr config_ = vela::media::CreateNewMvxConfig();
};

TEST_F(PcChannelMakerTest, DefaultsAreInstalledAndMakeChannelsWithPeerConnections) {
  // False means that all nine slots the installer looks at were already filled; a single empty one
  // would have made it return true.
  EXPECT_FALSE(InstallConferencePcChannelMakers());  // installed when the library loaded
  const ConferenceClientServices services = GetConferenceClientServices();
  ASSERT_TRUE(services.streams);
  // These slots are called further down, and calling an empty std::function throws, so they are
  // asserted first.
  ASSERT_TRUE(services.streams->make_channel);
  ASSERT_TRUE(services.streams->make_onepc_channel);
  ASSERT_TRUE(services.make_rmcc_channel);
  ASSERT_TRUE(services.make_remote_stream);
  // The client's own certificate service stays.
  EXPECT_TRUE(services.streams->dtls_certificate);

  // The channels are made, inspected and released inside this one SDK thread call. A failing
  // ASSERT in the lambda returns from the lambda only, which skips the remaining checks in it.
  OnSdk([&] {
    auto statistics = MakeConferenceClientStatistics(config_);
    auto signaling = ConferenceSocketSignalingChannel::Create(nullptr, false, config_);
    ASSERT_TRUE(statistics && signaling);
    PeerConnectionChannelConfiguration configuration;
    // Over the conference statistics, and over statistics that keep none.
    for (const std::shared_ptr<ConferenceClientStatistics>& s :
         {statistics, std::shared_ptr<ConferenceClientStatistics>(std::make_shared<test::NullStatistics>())}) {
      // On the second pass the statistics object exists but yields no conference statistics, so
      // the maker takes its warning branch and must still return a working channel.
      auto channel = services.streams->make_channel(configuration, s, signaling, factory_, config_);
      // The slot returns the interface; the cast proves which concrete class was made and gives
      // access to its peer connection check.
      auto real = std::dynamic_pointer_cast<ConferencePeerConnectionChannel>(channel);
      ASSERT_TRUE(real);
      EXPECT_FALSE(real->IsPeerConnectionNull());
      // A new channel has no session id yet, whereas the one-connection channel below must already
      // have its connection id on creation.
      EXPECT_EQ(real->GetSessionId(), "");

      // The one-connection client's channel, with its connection id.
      auto shared = services.streams->make_onepc_channel(configuration, s, signaling, factory_, config_);
      auto real2 = std::dynamic_pointer_cast<ConferencePeerConnectionChannel2>(shared);
      ASSERT_TRUE(real2);
      EXPECT_FALSE(real2->IsPeerConnectionNull());
      EXPECT_FALSE(real2->GetConnectionId().empty());
    }

    // This maker takes neither statistics nor signaling, so one call outside the loop covers it.
    auto rmcc = services.make_rmcc_channel(configuration, factory_, config_);
    auto real_rmcc = std::dynamic_pointer_cast<ConferenceRmccPeerConnectionChannel>(rmcc);
    ASSERT_TRUE(real_rmcc);
    EXPECT_FALSE(real_rmcc->IsPeerConnectionNull());

    // Both pointers share ownership of the same channel, so both are reset to let go of it here on
    // the SDK thread, before the statistics are shut down. The channels made in the loop were let
    // go at the end of each pass.
    rmcc.reset();
    real_rmcc.reset();
    statistics->Shutdown();
  });
}

TEST_F(PcChannelMakerTest, RemoteStreamKeepsTheClientsRecordAndTakesTheChannelsMedia) {
  RemoteStreamParams params;
  params.id = "s1";
  params.owner = "p1";
  params.options.resolutions = {{640, 360}};
  params.settings.frame_rate = 30;
  params.video_source_type = 1;
  params.version = 4;
  params.context = factory_;
  params.config = config_;
  // Goes through the installed slot rather than calling the maker by name, so the registration is
  // tested along with the forwarding. The distinct field values would expose swapped arguments,
  // such as id and owner.
  std::shared_ptr<RemoteStream> stream = GetConferenceClientServices().make_remote_stream(params);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->Id(), "s1");
  EXPECT_EQ(stream->OwnerId(), "p1");
  EXPECT_EQ(stream->CreationVersion(), 4);
  EXPECT_EQ(stream->Capabilities(), params.options);
  EXPECT_EQ(stream->Settings(), params.settings);

  // Attaching media is done on the implementation class, so the interface pointer has to be cast
  // first.
  auto impl = std::dynamic_pointer_cast<zuv::base::RemoteStreamImpl>(stream);
  ASSERT_TRUE(impl);
  EXPECT_EQ(impl->SourceKind(), 1);
  // OnSdk hands back the lambda's result, so the media stream is created on the SDK thread and
  // checked here.
  auto media = OnSdk([&] { return factory_->CreateLocalMediaStream("m1"); });
  ASSERT_TRUE(media);
  OnSdk([&] { impl->AttachMediaStream(media); });
  EXPECT_EQ(impl->MediaStream(), media);
  // Follows from the record made above, whose video source type is 1.
  EXPECT_TRUE(impl->core()->is_screen_share_remote());
  OnSdk([&] { stream.reset(); });
}

TEST_F(PcChannelMakerTest, InstallsOnlyWhereNothingIsInstalled) {
  // Kept so that the last line can put the services back; they are shared, and later tests would
  // otherwise see the replacements made here.
  const ConferenceClientServices saved = GetConferenceClientServices();
  ConferenceClientServices services = saved;
  // Returns an empty pointer, which the default maker does not do for a valid record, so the
  // result shows which of the two is installed.
  services.make_remote_stream = [](const RemoteStreamParams&) { return std::shared_ptr<RemoteStream>(); };
  services.make_rmcc_channel = nullptr;
  // Copied because `saved` points to the same stream services: clearing slots in place would also
  // damage the state that is restored at the end.
  auto streams = std::make_shared<ConferenceStreamServices>(*saved.streams);
  streams->make_channel = nullptr;
  streams->make_onepc_channel = nullptr;
  services.streams = streams;
  SetConferenceClientServices(services);

  // Three slots were emptied, the remote-control maker and two stream makers, so the installer has
  // work to do and reports true.
  EXPECT_TRUE(InstallConferencePcChannelMakers());
  const ConferenceClientServices now = GetConferenceClientServices();
  EXPECT_FALSE(now.make_remote_stream(RemoteStreamParams{}));  // the installed one stays
  using RmccMaker = decltype(&MakeConferenceRmccChannel);
  using ChannelMaker = decltype(&MakeConferencePeerConnectionChannel);
  // target() gives null unless the stored callable has exactly the requested type, so this check
  // guards the dereference that follows. Comparing the addresses then shows that the default
  // itself was installed.
  ASSERT_TRUE(now.make_rmcc_channel.target<RmccMaker>());
  EXPECT_EQ(*now.make_rmcc_channel.target<RmccMaker>(), &MakeConferenceRmccChannel);
  ASSERT_TRUE(now.streams->make_channel.target<ChannelMaker>());
  EXPECT_EQ(*now.streams->make_channel.target<ChannelMaker>(), &MakeConferencePeerConnectionChannel);
  using OnePcMaker = decltype(&MakeConferencePeerConnectionChannel2);
  ASSERT_TRUE(now.streams->make_onepc_channel.target<OnePcMaker>());
  EXPECT_EQ(*now.streams->make_onepc_channel.target<OnePcMaker>(), &MakeConferencePeerConnectionChannel2);
  // The stream services the earlier services held are not changed in place.
  EXPECT_FALSE(streams->make_channel);
  EXPECT_FALSE(streams->make_onepc_channel);
  // A slot the installer does not handle must come through its copy unchanged.
  EXPECT_TRUE(now.streams->dtls_certificate);

  SetConferenceClientServices(saved);
}

TEST_F(PcChannelMakerTest, TurnSlotsReadTheConfigurationAndReachTheFactorysManager) {
  const ConferenceClientServices services = GetConferenceClientServices();
  ASSERT_TRUE(services.turn_request_enabled);
  ASSERT_TRUE(services.update_turn_option_fields);
  // The second row differs from the first only in lacking the signing key, which alone must turn
  // the answer to false; the third is an empty configuration.
  const std::pair<const char*, bool> rows[] = {
      {R"({"turnRequestConfig":{"enable":true},"userIceConfig":{"enableReselectTurn":true},
          "turnSelectConfig":{"privateKey":"k","url":"https://t"}})", true},
      {R"({"turnRequestConfig":{"enable":true},"userIceConfig":{"enableReselectTurn":true},
          "turnSelectConfig":{"url":"https://t"}})", false},
      {"{}", false},
  };
  for (const auto& [json, enabled] : rows) {
    // A new configuration for each row keeps the settings of one row from carrying over into the
    // next.
    auto config = vela::media::CreateNewMvxConfig();
    config->UpdateConfig(json);
    EXPECT_EQ(services.turn_request_enabled(config), enabled) << json;
  }
  vela::media::testing::LogCapture log;
  // Two pairs go in, so the manager's log line must report size 2, which shows that the call got
  // through the factory to the manager.
  services.update_turn_option_fields(factory_, {{"mode", "conference"}, {"clusterName", "c-1"}});
  EXPECT_TRUE(log.Contains("UpdateOptionFields, size: 2"));
  // Without this the line logged by the first call would still be there and the last check would
  // fail.
  log.Clear();
  // With a null factory the function returns before it looks for a manager, so nothing may be
  // logged.
  services.update_turn_option_fields(nullptr, {{"mode", "conference"}});
  EXPECT_FALSE(log.Contains("UpdateOptionFields"));
}

}  // namespace
}  // namespace zuv::conference
