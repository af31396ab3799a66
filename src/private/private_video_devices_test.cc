// The video devices a real engine's private interface enumerates over the
// fake V4L2 rig (two cameras): each listed once in the device module's
// order with its unique id, name and kind, until the callback answers false.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/vela/rtc_engine.h"
#include "include/vela/rtc_engine_private.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace vela::rtc::priv::video_devices_test {
namespace {

struct Listing {
  std::vector<std::string> devices;
  size_t stop_after = 100;
};

bool Collect(void* data, const char* first, const char* second, int32_t number) {
  auto* listing = static_cast<Listing*>(data);
  listing->devices.push_back(std::string(first) + "|" + second + "|" + std::to_string(number));
  return listing->devices.size() < listing->stop_after;
}

TEST(PrivateVideoDevicesTest, EnumerationListsBothCamerasAndStopsWhenTheCallbackSaysSo) {
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device a{};
  a.card = "Private Cam A";
  a.bus_info = "usb-private-a";
  VelaFakeV4l2Device b{};
  b.card = "Private Cam B";
  b.bus_info = "usb-private-b";
  ASSERT_EQ(vela_fake_v4l2_add(0, &a), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &b), 0);

  RtcEngine* engine = VRTC_CreateEngine(nullptr);
  ASSERT_NE(engine, nullptr);
  RtcPrivateInterface* priv = VRTC_GetRtcPrivateInterface(engine);
  ASSERT_NE(priv, nullptr);
  Listing all;
  priv->EnumerateVideoDevices(Collect, &all);
  ASSERT_EQ(all.devices.size(), 2u);
  EXPECT_EQ(all.devices[0].rfind("usb-private-a|Private Cam A|", 0), 0u) << all.devices[0];
  EXPECT_EQ(all.devices[1].rfind("usb-private-b|Private Cam B|", 0), 0u) << all.devices[1];
  Listing first_only;
  first_only.stop_after = 1;
  priv->EnumerateVideoDevices(Collect, &first_only);
  EXPECT_EQ(first_only.devices, std::vector<std::string>{all.devices[0]});
  priv->EnumerateVideoDevices(nullptr, nullptr);  // refused, nothing to call
  VRTC_DestroyEngine(engine);
  vela_fake_v4l2_reset();
}

}  // namespace
}  // namespace vela::rtc::priv::video_devices_test
