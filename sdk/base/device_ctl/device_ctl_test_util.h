// Test support of the device control tests: a device control over a fake
// audio device module and a worker thread of its own, log capture, and the
// mode switches.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "media_engine/api/mvx_config.h"
#include "media_engine/api/mvx_config_test_util.h"
#include "media_engine/rtc_base/message_thread.h"
#include "sdk/base/device_ctl/device_ctl_impl.h"
#include "testing/fake_adm/fake_audio_device.h"

namespace zuv::base::test {

using vela::testing::FakeAudioDevice;

// A started worker thread, stopped and deleted with the holder.
inline std::shared_ptr<rtc::MessageThread> StartWorker(const char* name = "worker_thread") {
  std::shared_ptr<rtc::MessageThread> thread = rtc::MessageThread::Create();
  thread->SetName(name);
  thread->Start();
  return thread;
}

struct DeviceCtlRig {
  std::shared_ptr<vela::media::MvxConfig> config = std::make_shared<vela::media::MvxConfig>();
  std::shared_ptr<rtc::MessageThread> worker = StartWorker();
  rtc::scoped_refptr<FakeAudioDevice> adm = FakeAudioDevice::Create();
  std::shared_ptr<DeviceCtlImpl> ctl;

  // |with_module| false: a dependency factory built without a module.
  explicit DeviceCtlRig(bool with_module = true) { Make(with_module); }
  void Make(bool with_module = true) {
    DeviceCtlParts parts;
    parts.worker_thread = worker.get();
    parts.signaling_thread = worker.get();
    if (with_module) parts.module = adm;
    parts.keep_alive = worker;
    ctl = DeviceCtlImpl::CreateWithParts(config, std::move(parts));
  }
  void Set(const std::string& name, bool value = true) { config->UpdateGrayConfig(name, value); }
};

inline std::vector<FakeAudioDevice::Entry> Devices(std::vector<std::string> ids) {
  std::vector<FakeAudioDevice::Entry> out;
  for (auto& id : ids) out.push_back({"name of " + id, id});
  return out;
}

}  // namespace zuv::base::test
