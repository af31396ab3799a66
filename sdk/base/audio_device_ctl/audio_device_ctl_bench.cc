// The audio device controller's cost per call against a bare blocking call
// of the same module operation on the same device thread (the reference,
// measured in the same run), and a call made on the device thread itself.
#include <benchmark/benchmark.h>

#include <memory>

#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/audio_device_ctl/audio_device_ctl.h"
#include "testing/fake_adm/fake_audio_device.h"

namespace zuv::base {
namespace {

struct Rig {
  Rig() {
    vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
    thread->Start();
    module->SetDevices({{"Default", "default"}}, {{"Default", "default"}});
    module->set_log_queries(true);
    module->set_initialized(false);
    AudioDeviceCtlParts parts;
    parts.device_thread = thread.get();
    parts.module = module;
    ctl = AudioDeviceCtl::CreateWithParts(std::make_shared<vela::media::MvxConfig>(), parts);
  }
  ~Rig() {
    ctl.reset();
    thread->Stop();
  }
  std::unique_ptr<rtc::MessageThread> thread = rtc::MessageThread::CreateWithSocketServer();
  rtc::scoped_refptr<::vela::testing::FakeAudioDevice> module =
      ::vela::testing::FakeAudioDevice::Create();
  std::shared_ptr<AudioDeviceCtl> ctl;
};

void BM_BareBlockingCall(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    int32_t r = rig.thread->Invoke<int32_t>(RTC_FROM_HERE,
                                            [&] { return rig.module->SetSpeakerMute(true); });
    benchmark::DoNotOptimize(r);
    rig.module->TakeLog();
  }
}
BENCHMARK(BM_BareBlockingCall);

void BM_ControllerCall(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    int32_t r = rig.ctl->SetSpeakerMute(true);
    benchmark::DoNotOptimize(r);
    rig.module->TakeLog();
  }
}
BENCHMARK(BM_ControllerCall);

void BM_ControllerCallOnDeviceThread(benchmark::State& state) {
  Rig rig;
  rig.thread->Invoke<void>(RTC_FROM_HERE, [&] {
    for (auto _ : state) {
      int32_t r = rig.ctl->SetSpeakerMute(true);
      benchmark::DoNotOptimize(r);
      rig.module->TakeLog();
    }
  });
}
BENCHMARK(BM_ControllerCallOnDeviceThread);

}  // namespace
}  // namespace zuv::base

BENCHMARK_MAIN();
