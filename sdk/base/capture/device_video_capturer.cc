#include "sdk/base/capture/device_video_capturer.h"

#include <mutex>
#include <utility>

namespace zuv::base {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<CaptureDeviceFactory>& FactorySlot() {
  static auto* slot = new std::shared_ptr<CaptureDeviceFactory>();
  return *slot;
}

}  // namespace

void SetCaptureDeviceFactory(std::shared_ptr<CaptureDeviceFactory> factory) {
  std::shared_ptr<CaptureDeviceFactory> old;
  {
    std::lock_guard<std::mutex> lock(FactoryMutex());
    old = std::exchange(FactorySlot(), std::move(factory));
  }
  // The old factory is released outside the lock: its destructor may call in.
}

std::shared_ptr<CaptureDeviceFactory> GetCaptureDeviceFactory() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return FactorySlot();
}

}  // namespace zuv::base
