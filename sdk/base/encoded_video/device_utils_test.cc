/*
 * Tests the camera queries at two levels. The first tests inject a scripted device information
 * object, which makes failures of single names and capabilities easy to stage. The later ones pass
 * no maker, so the capture factory's own implementation runs over fake V4L2 nodes. The fake's
 * nodes are shared by those tests, so each of them resets the fake before adding its own cameras
 * and again at the end.
 */
#include "sdk/base/encoded_video/device_utils.h"

#include <string.h>

#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "testing/fake_v4l2/fake_v4l2.h"

namespace zuv::base {
namespace {

using vela::media::testing::LogCapture;

// One scripted camera; the last two fields stage failures and are off by default, as no capability
// has index -1.
struct Camera {
  std::string name;
  std::string unique_id;
  std::vector<std::pair<int, int>> sizes;
  bool name_fails = false;
  int failing_capability = -1;  // index whose GetCapability fails
};

// Answers like the release's device information: capabilities by unique id
// only (-1 for any other text).
class ScriptedDeviceInfo : public webrtc::VideoCaptureModule::DeviceInfo {
 public:
  explicit ScriptedDeviceInfo(std::vector<Camera> cameras) : cameras_(std::move(cameras)) {}
  // Counts cameras whose name query fails too, so the caller has to skip them by itself.
  uint32_t NumberOfDevices() override { return static_cast<uint32_t>(cameras_.size()); }
  int32_t GetDeviceName(uint32_t n, char* name, uint32_t name_length, char* id, uint32_t id_length, char*,
                        uint32_t) override {
    if (n >= cameras_.size() || cameras_[n].name_fails) return -1;
    // strncpy adds no terminator when the text fills the length; termination then depends on the
    // caller's zeroed buffer with its spare byte.
    strncpy(name, cameras_[n].name.c_str(), name_length);
    strncpy(id, cameras_[n].unique_id.c_str(), id_length);
    return 0;
  }
  int32_t NumberOfCapabilities(const char* id) override {
    const Camera* camera = Find(id);
    return camera ? static_cast<int32_t>(camera->sizes.size()) : -1;
  }
  int32_t GetCapability(const char* id, uint32_t n, webrtc::VideoCaptureCapability& capability) override {
    const Camera* camera = Find(id);
    // An unknown id, an index past the end and the staged failure all look the same to the caller.
    if (!camera || n >= camera->sizes.size() || static_cast<int>(n) == camera->failing_capability) return -1;
    capability.width = camera->sizes[n].first;
    capability.height = camera->sizes[n].second;
    return 0;
  }
  // DeviceUtils does not call this or the next two methods; they exist because the interface
  // demands them.
  int32_t GetOrientation(const char*, webrtc::VideoRotation&) override { return -1; }
  int32_t GetBestMatchedCapability(const char*, const webrtc::VideoCaptureCapability&,
                                   webrtc::VideoCaptureCapability&) override {
    return -1;
  }
  int32_t DisplayCaptureSettingsDialogBox(const char*, const char*, void*, uint32_t, uint32_t) override { return -1; }

 private:
  const Camera* Find(const char* id) const {
    for (const Camera& camera : cameras_)
      if (camera.unique_id == id) return &camera;
    return nullptr;
  }
  const std::vector<Camera> cameras_;
};

// Two cameras share a name to test which one wins. "Broken" fails its name query, and the third
// camera fails capability 1, its 640x360 entry.
const std::vector<Camera> kCameras = {
    {"USB Camera", "usb-0000:00:14.0-1", {{640, 480}, {1280, 720}}},
    {"Broken", "usb-broken", {{320, 240}}, true},
    {"USB Camera", "usb-0000:00:14.0-2", {{1920, 1080}, {640, 360}, {320, 180}}, false, 1},
    {"Virtual Camera", "platform:v4l2loopback-000", {{1280, 720}}},
};

DeviceUtils Utils(int* made = nullptr) {
  // The lambda keeps the pointer, so the counter must outlive the returned object. The config can
  // be null because neither listing reads it.
  return DeviceUtils(nullptr, [made] {
    if (made) ++*made;
    return std::make_unique<ScriptedDeviceInfo>(kCameras);
  });
}

TEST(DeviceUtilsTest, ListsUniqueIdsInOrderSkippingFailedNames) {
  int made = 0;
  DeviceUtils utils = Utils(&made);
  // "usb-broken" is absent because its name query fails, yet the cameras after it are still
  // listed.
  EXPECT_EQ(utils.ListVideoCaptureDevices(),
            (std::vector<std::string>{"usb-0000:00:14.0-1", "usb-0000:00:14.0-2", "platform:v4l2loopback-000"}));
  utils.ListVideoCaptureDevices();
  EXPECT_EQ(made, 2);  // one device information object per call
}

TEST(DeviceUtilsTest, ResolutionsByUniqueIdOrName) {
  struct Case {
    std::string text;
    std::vector<Resolution> sizes;
    size_t warnings;
  };
  // "Broken" gives no sizes although its camera has one: the name can only be matched through the
  // name query, which fails for it.
  const std::vector<Case> cases = {
      {"usb-0000:00:14.0-1", {{640, 480}, {1280, 720}}, 0},
      // The failing capability is skipped with a warning.
      {"usb-0000:00:14.0-2", {{1920, 1080}, {320, 180}}, 1},
      // By display name: the first camera of that name.
      {"USB Camera", {{640, 480}, {1280, 720}}, 0},
      {"Virtual Camera", {{1280, 720}}, 0},
      {"Broken", {}, 0},
      {"no such camera", {}, 0},
      {"", {}, 0},
  };
  DeviceUtils utils = Utils();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log(rtc::LS_WARNING);
    EXPECT_EQ(utils.ListSupportedResolutions(c.text), c.sizes);
    // Only a failed capability logs this warning. An id that is not found gives a count of -1, so
    // the loop never reaches the warning.
    EXPECT_EQ(log.Count("Failed to get capability."), c.warnings);
  }
}

TEST(DeviceUtilsTest, WithoutDeviceInformationBothListsAreEmpty) {
  // An empty pointer from the maker stands for a system without device information.
  DeviceUtils utils(nullptr, [] { return std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo>(); });
  LogCapture log(rtc::LS_ERROR);
  EXPECT_TRUE(utils.ListVideoCaptureDevices().empty());
  EXPECT_TRUE(utils.ListSupportedResolutions("usb-0000:00:14.0-1").empty());
  // Two calls, two attempts: the failure is not remembered, so each call logs it again.
  EXPECT_EQ(log.Count("CreateDeviceInfo failed"), 2u);
}

// A fake V4L2 camera (the shim's default sizes when `sizes` is empty).
VelaFakeV4l2Device FakeCamera(const char* card, const char* bus_info, std::span<const VelaFakeV4l2Size> sizes = {}) {
  // Value initialization zeroes the fields not set here. The strings and the size array are stored
  // as pointers, so they must outlive the returned device.
  VelaFakeV4l2Device device{};
  device.card = card;
  device.bus_info = bus_info;
  if (!sizes.empty()) {
    device.sizes = sizes.data();
    device.size_count = static_cast<int>(sizes.size());
  }
  return device;
}

// The release's device information over the fake V4L2 cameras: ids are the
// bus infos; a display name resolves to its camera's unique id (the release
// answers capabilities by unique id only).
TEST(DeviceUtilsTest, ReleaseDeviceInformationOverFakeCameras) {
  // Stops at once when the fake is not loaded, since the expected cameras exist only in it.
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  // Also needed at the start: a fatal assertion leaves a test early and skips the reset at its
  // end.
  vela_fake_v4l2_reset();
  const VelaFakeV4l2Size sizes[] = {{640, 480}, {1280, 720}};
  const VelaFakeV4l2Device first = FakeCamera("Fake Cam", "usb-fake-1", sizes);
  const VelaFakeV4l2Device second = FakeCamera("Other Cam", "usb-fake-2");
  ASSERT_EQ(vela_fake_v4l2_add(0, &first), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &second), 0);
  // With no maker given, the capture factory's own device information is used.
  DeviceUtils utils(nullptr);
  EXPECT_EQ(utils.ListVideoCaptureDevices(), (std::vector<std::string>{"usb-fake-1", "usb-fake-2"}));
  const std::vector<Resolution> by_id = utils.ListSupportedResolutions("usb-fake-1");
  ASSERT_FALSE(by_id.empty());
  // Checks membership, not an exact list, because one size may be reported several times.
  for (const Resolution& size : by_id) {
    EXPECT_TRUE(size == (Resolution{640, 480}) || size == (Resolution{1280, 720})) << size.width << "x" << size.height;
  }
  EXPECT_EQ(utils.ListSupportedResolutions("Fake Cam"), by_id);
  // This camera was added without sizes, so the test relies only on the fake offering some.
  EXPECT_FALSE(utils.ListSupportedResolutions("Other Cam").empty());
  EXPECT_TRUE(utils.ListSupportedResolutions("No Cam").empty());
  vela_fake_v4l2_reset();
}

// One camera's id may begin another's (ports "-1" and "-1.2" of one hub):
// the capabilities are those of the camera whose id is the whole text, on
// whichever node the other sits.
TEST(DeviceUtilsTest, ResolutionsOfAnIdThatBeginsAnotherCamerasAreItsOwn) {
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  const VelaFakeV4l2Size longer_sizes[] = {{320, 240}};
  // The two cameras have no size in common, so a single wrong size reveals a mix-up.
  const VelaFakeV4l2Size shorter_sizes[] = {{640, 360}, {1280, 720}};
  const VelaFakeV4l2Device longer = FakeCamera("Hub Cam 2", "usb-fake-1.2", longer_sizes);
  const VelaFakeV4l2Device shorter = FakeCamera("Hub Cam 1", "usb-fake-1", shorter_sizes);
  // Both node orders are tried because a search that accepted a mere prefix could still find the
  // right camera when it happens to come first.
  for (bool longer_first : {true, false}) {
    SCOPED_TRACE(longer_first ? "longer id on the first node" : "shorter id on the first node");
    vela_fake_v4l2_reset();
    ASSERT_EQ(vela_fake_v4l2_add(0, longer_first ? &longer : &shorter), 0);
    ASSERT_EQ(vela_fake_v4l2_add(1, longer_first ? &shorter : &longer), 0);
    DeviceUtils utils(nullptr);
    const std::vector<Resolution> short_id = utils.ListSupportedResolutions("usb-fake-1");
    ASSERT_FALSE(short_id.empty());
    for (const Resolution& size : short_id) {
      EXPECT_TRUE(size == (Resolution{640, 360}) || size == (Resolution{1280, 720})) << size.width << "x"
                                                                                      << size.height;
    }
    // The name lookup ends in the same id query, so it must not confuse the two cameras either.
    EXPECT_EQ(utils.ListSupportedResolutions("Hub Cam 1"), short_id);
    const std::vector<Resolution> long_id = utils.ListSupportedResolutions("usb-fake-1.2");
    ASSERT_FALSE(long_id.empty());
    for (const Resolution& size : long_id) EXPECT_EQ(size, (Resolution{320, 240}));
    // A prefix of both ids is neither camera.
    EXPECT_TRUE(utils.ListSupportedResolutions("usb-fake-").empty());
  }
  vela_fake_v4l2_reset();
}

// A node that captures nothing (a camera's metadata node) is looked at and
// closed again: capability queries leave no descriptor of it open.
TEST(DeviceUtilsTest, CapabilityQueriesCloseTheNodesTheySkip) {
  ASSERT_EQ(vela_fake_v4l2_loaded(), 1);
  vela_fake_v4l2_reset();
  VelaFakeV4l2Device metadata = FakeCamera("Cam Metadata", "usb-fake-meta");
  // Placed on node 0, ahead of the real camera, so that a search in node order meets it first.
  metadata.metadata_node = 1;
  const VelaFakeV4l2Device camera = FakeCamera("Cam", "usb-fake-cam");
  ASSERT_EQ(vela_fake_v4l2_add(0, &metadata), 0);
  ASSERT_EQ(vela_fake_v4l2_add(1, &camera), 0);
  DeviceUtils utils(nullptr);
  // Repeated so that a descriptor left open by each query would add up in the counters.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(utils.ListSupportedResolutions("usb-fake-cam").empty());
  // An id that matches no camera covers the search that ends without a result.
  EXPECT_TRUE(utils.ListSupportedResolutions("usb-fake-none").empty());
  for (int node : {0, 1}) {
    VelaFakeV4l2Counters counters{};
    ASSERT_EQ(vela_fake_v4l2_counters(node, &counters), 0);
    // Proves that the node was opened at all; otherwise zero open descriptors would say nothing
    // about closing.
    EXPECT_GT(counters.opens, 0u) << "node " << node;
    EXPECT_EQ(counters.open_fds, 0) << "node " << node << ": " << counters.opens << " opens, " << counters.closes
                                    << " closes";
  }
  vela_fake_v4l2_reset();
}

}  // namespace
}  // namespace zuv::base
