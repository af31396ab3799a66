#include "media_engine/bbr/bbr_network_controller.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "media_engine/api/mvx_config.h"

namespace vela::media {
namespace bbr_controller_test {
namespace {

using webrtc::DataRate;
using webrtc::TimeDelta;
using webrtc::Timestamp;

DataRate Kbps(int64_t kbps) { return DataRate::KilobitsPerSec(kbps); }

// The working rate is the constraints' maximum lowered to the streams'
// allocated maximum; without a constraint maximum it is 0 (the probe
// states then never hold the controller below it).
TEST(BbrControllerTest, WorkingRateFromTheStreamsAndTheConstraints) {
  struct Case {
    std::optional<int64_t> max_kbps;
    std::optional<int64_t> allocated_kbps;
    int64_t working_bps;
  };
  const Case cases[] = {
      {2000, 1500, 1500000},
      {2000, 2500, 2000000},
      {std::nullopt, 1500, 0},
      {2000, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.max_kbps.value_or(-1) << " " << c.allocated_kbps.value_or(-1));
    webrtc::NetworkControllerConfig config;
    config.constraints.at_time = Timestamp::Seconds(1);
    if (c.max_kbps) config.constraints.max_data_rate = Kbps(*c.max_kbps);
    BbrNetworkController controller(config, std::make_shared<MvxConfig>());
    webrtc::StreamsConfig streams;
    streams.at_time = Timestamp::Seconds(1);
    if (c.allocated_kbps) streams.max_total_allocated_bitrate = Kbps(*c.allocated_kbps);
    (void)controller.OnStreamsConfig(streams);
    webrtc::ProcessInterval tick;
    tick.at_time = Timestamp::Seconds(2);
    const webrtc::NetworkControlUpdate u = controller.OnProcessInterval(tick);
    ASSERT_TRUE(u.target_rate.has_value());
    EXPECT_EQ(controller.transport_info().working_rate, c.working_bps);
    // Before any feedback: the default bandwidth of 300 kbit/s at 0.95.
    EXPECT_EQ(u.target_rate->target_rate, Kbps(285));
    EXPECT_EQ(controller.transport_info().target_rate, 300000);
    EXPECT_TRUE(u.congestion_window->IsPlusInfinity());
  }
}

// A feedback with no packets changes nothing; the starting rate stands for
// the bandwidth until there is one.
TEST(BbrControllerTest, EmptyFeedbackAndTheStartingRate) {
  webrtc::NetworkControllerConfig config;
  config.constraints.at_time = Timestamp::Seconds(1);
  config.constraints.starting_rate = Kbps(800);
  BbrNetworkController controller(config, std::make_shared<MvxConfig>());
  webrtc::TransportPacketsFeedback empty;
  empty.feedback_time = Timestamp::Seconds(2);
  const webrtc::NetworkControlUpdate none = controller.OnTransportPacketsFeedback(empty);
  EXPECT_FALSE(none.target_rate.has_value());
  EXPECT_FALSE(none.pacer_config.has_value());
  EXPECT_EQ(controller.mode(), BbrMode::kStartup);
  webrtc::ProcessInterval tick;
  tick.at_time = Timestamp::Seconds(2);
  const webrtc::NetworkControlUpdate u = controller.OnProcessInterval(tick);
  EXPECT_EQ(u.target_rate->target_rate, Kbps(760));
  // STARTUP pads the whole pacer window.
  EXPECT_EQ(u.pacer_config->pad_window, u.pacer_config->data_window);
}

}  // namespace
}  // namespace bbr_controller_test
}  // namespace vela::media
