// The conference client's signalling channel maker: which channel the
// transaction switch chooses, the conference statistics behind the client's
// statistics reaching the channel and its signalling client, and the client
// creation path over the installed maker.
#include "sdk/conference/signaling/conference_signaling_channel_maker.h"

#include <gtest/gtest.h>

#include <memory>

#include "media_engine/api/mvx_config.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/client/conference_client_impl.h"
#include "sdk/conference/client/conference_client_quiet_fakes.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel2.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel_test_util.h"
#include "sdk/conference/signaling/signal_client_adapter.h"

namespace zuv::conference {
namespace {

using test::NullStatistics;

// Fixture for the tests that need a running SDK thread; OnSdk hands a closure to that thread,
// where the channel constructor's thread check passes.
class ChannelMakerTest : public channel_test::SdkThreadTest {};

// Runs one table over the maker: the transaction flag has to decide the channel class by itself,
// while the statistics argument has to decide what the signalling client's adapter reports.
TEST_F(ChannelMakerTest, TransactionSwitchChoosesTheChannelAndStatisticsFollow) {
  auto statistics = OnSdk([&] { return MakeConferenceClientStatistics(config_); });
  ASSERT_TRUE(statistics);
  ASSERT_TRUE(statistics->conference_statistics());

  struct Case {
    bool transaction;
    std::shared_ptr<ConferenceClientStatistics> statistics;
    bool second_channel;
    bool with_conference_statistics;
  };
  // The rows vary both inputs independently. A NullStatistics object stands for client statistics
  // that carry no conference statistics, and the adapter is then expected to hold a null pointer,
  // just as when no client statistics are given.
  const Case cases[] = {
      {true, statistics, true, true},
      {false, statistics, false, true},
      {true, std::make_shared<NullStatistics>(), true, false},
      {true, nullptr, true, false},
      {false, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.transaction) + "/" + std::to_string(c.with_conference_statistics));
    auto channel = OnSdk([&] { return MakeConferenceSignalingChannel(c.transaction, c.statistics, false, config_); });
    ASSERT_TRUE(channel);
    // Both kinds of channel pass the cast to ConferenceSocketSignalingChannel below, so it is the
    // outcome of this cast that tells them apart.
    auto second = std::dynamic_pointer_cast<ConferenceSocketSignalingChannel2>(channel);
    EXPECT_EQ(static_cast<bool>(second), c.second_channel);
    EXPECT_TRUE(std::dynamic_pointer_cast<ConferenceSocketSignalingChannel>(channel));
    if (second) {
      // The statistics pointer is observed through the second channel's adapter; in rows without a
      // second channel, with_conference_statistics just labels the trace.
      auto* adapter = dynamic_cast<SignalClientAdapter*>(second->signal_client().get());
      ASSERT_NE(adapter, nullptr);
      EXPECT_EQ(adapter->statistics(),
                c.with_conference_statistics ? statistics->conference_statistics() : nullptr);
    }
    OnSdk([&] { channel.reset(); });
  }
  OnSdk([&] {
    statistics->Shutdown();
    statistics.reset();
  });
}

TEST_F(ChannelMakerTest, ConferenceClientIsCreatedOverTheInstalledMaker) {
  EXPECT_FALSE(InstallConferenceSignalingChannelMaker());  // installed when the library loaded
  ConferenceClientServices services = GetConferenceClientServices();
  ASSERT_TRUE(services.make_signaling_channel);
  ASSERT_TRUE(services.make_statistics);

  for (bool transaction : {true, false}) {
    SCOPED_TRACE(transaction);
    // A new configuration for each pass keeps the switch value of one pass from reaching the next.
    auto config = vela::media::CreateNewMvxConfig();
    config->UpdateGrayConfig("signal_support_transaction", transaction);
    auto client = ConferenceClientImpl::CreateWithServices({}, nullptr, config, nullptr, services);
    ASSERT_TRUE(client);
    auto channel = OnSdk([&] { return client->signaling_channel(); });
    ASSERT_TRUE(channel);
    // The channel class shows that the configuration switch travelled through client creation and
    // the installed maker.
    EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<ConferenceSocketSignalingChannel2>(channel)), transaction);
    OnSdk([&] { client->DestroyClient(); });
    channel.reset();
    client.reset();
  }
}

// No fixture here, so no SDK thread is set up. Both values of the transaction flag must then give
// an empty pointer rather than a channel built on the calling thread.
TEST(ChannelMakerNoSdkThreadTest, NothingWithoutTheSdkThread) {
  EXPECT_FALSE(MakeConferenceSignalingChannel(true, nullptr, false, nullptr));
  EXPECT_FALSE(MakeConferenceSignalingChannel(false, nullptr, false, nullptr));
}

}  // namespace
}  // namespace zuv::conference
