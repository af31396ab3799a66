// A real SDK factory whose device control is another one (a scripted
// DeviceCtl, say): every other call goes to the factory it wraps. The device
// control must outlive the factory.
//
// Threads: as the wrapped factory.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/factory/zuv_factory.h"

namespace vela::testing {

// Replaces one answer of a working SDK factory: GetDeviceCtl hands out the pointer given at
// construction and never asks inner_. The init and Uninit overloads act on the inner factory
// alone, so the replacement control is neither initialised nor shut down here; the test prepares
// it. Both members are const after construction, so the wrapper adds no changing state and no
// locking of its own.
class ScriptedDeviceCtlFactory : public zuv::base::ZuvFactory {
 public:
  // inner must not be null, since the forwarding methods dereference it unchecked. device is
  // stored as given and comes back from GetDeviceCtl unchanged.
  ScriptedDeviceCtlFactory(std::shared_ptr<zuv::base::ZuvFactory> inner, zuv::base::DeviceCtl* device)
      : inner_(std::move(inner)), device_(device) {}
  int32_t init(const zuv::base::InitOptions& options) override { return inner_->init(options); }
  int32_t init(const char* text, bool encoded) override { return inner_->init(text, encoded); }
  int32_t init(const char* text, const zuv::base::InitOptions& options) override { return inner_->init(text, options); }
  int32_t init(void* owner, const char* text) override { return inner_->init(owner, text); }
  int32_t Uninit() override { return inner_->Uninit(); }
  int32_t Uninit(void* owner) override { return inner_->Uninit(owner); }
  void UpdateGrayConfig(const std::map<std::string, bool>& s) override { inner_->UpdateGrayConfig(s); }
  void UpdateGrayConfig(void* owner, const std::map<std::string, bool>& s) override {
    inner_->UpdateGrayConfig(owner, s);
  }
  zuv::base::AudioDataObserver* GetAudioDataObserver() override { return inner_->GetAudioDataObserver(); }
  // Only callers holding this wrapper get device_; a call that inner_ makes on itself still
  // reaches its own control.
  zuv::base::DeviceCtl* GetDeviceCtl() override { return device_; }
  zuv::base::Utils* GetUtils() override { return inner_->GetUtils(); }
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> GetPeerConnectionDependencyFactory() const override {
    return inner_->GetPeerConnectionDependencyFactory();
  }
  std::shared_ptr<zuv::base::ConfigHolder> GetConfigHolder() const override { return inner_->GetConfigHolder(); }
  const std::shared_ptr<vela::media::MvxConfig>& mvx_config() const override { return inner_->mvx_config(); }
  bool configured() const override { return inner_->configured(); }
  void SetPcFactoryEnvironment(zuv::base::PcFactoryEnvironment environment) override {
    inner_->SetPcFactoryEnvironment(std::move(environment));
  }

 private:
  const std::shared_ptr<zuv::base::ZuvFactory> inner_;
  // Not owned: nothing here deletes it, whereas inner_ shares ownership of its factory.
  zuv::base::DeviceCtl* const device_;
};

}  // namespace vela::testing
