// Cost of the video device lists: the camera list against the release's bare
// device walk (the reference: the difference is the per-camera V4L2 probe for
// virtual cameras and the de-duplication), and the screen and window list on
// a private Xvfb.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "modules/video_capture/video_capture_factory.h"
#include "sdk/base/video_devices/device_ctl_video.h"
#include "testing/fake_v4l2/fake_v4l2.h"
#include "testing/xvfb/xvfb_rig.h"

namespace {

void AddCameras(int count) {
  vela_fake_v4l2_reset();
  for (int i = 0; i < count; ++i) {
    std::string bus = "usb-bench-" + std::to_string(i);
    VelaFakeV4l2Device d{};
    d.card = i == count - 1 ? "Virtual Camera" : "HD Webcam";
    d.bus_info = bus.c_str();
    vela_fake_v4l2_add(i, &d);
  }
}

void BM_ReleaseDeviceWalk(benchmark::State& state) {
  AddCameras(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<webrtc::VideoCaptureModule::DeviceInfo> info(
        webrtc::VideoCaptureFactory::CreateDeviceInfo());
    uint32_t n = info->NumberOfDevices();
    for (uint32_t i = 0; i < n; ++i) {
      char name[512] = {}, id[512] = {};
      benchmark::DoNotOptimize(info->GetDeviceName(i, name, sizeof(name), id, sizeof(id)));
    }
  }
}
BENCHMARK(BM_ReleaseDeviceWalk)->Arg(1)->Arg(4);

void BM_ListCameras(benchmark::State& state) {
  AddCameras(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(zuv::base::ListCameras({}));
}
BENCHMARK(BM_ListCameras)->Arg(1)->Arg(4);

void BM_ListScreenDevices(benchmark::State& state) {
  std::string why;
  auto x = vela::testing::XvfbRig::Start({}, &why);
  if (!x) {
    state.SkipWithError(("Xvfb cannot run here: " + why).c_str());
    return;
  }
  for (int i = 0; i < 8; ++i)
    x->CreateTestWindow({.x = 10 * i, .y = 10 * i, .title = "window " + std::to_string(i)});
  for (auto _ : state) benchmark::DoNotOptimize(zuv::base::ListScreenDevices(nullptr));
}
BENCHMARK(BM_ListScreenDevices)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
