/*
 * Holds an installed and a default creator, both guarded by one mutex, and builds each window
 * renderer from the installed one when set, otherwise from the default.
 */
#include "sdk/base/streams/video_render_linux.h"

#include <mutex>
#include <utility>

namespace zuv::base {
namespace {

std::mutex& CreatorMutex() {
  static std::mutex mutex;
  return mutex;
}

VideoRenderLinux::Creator& InstalledCreator() {
  static VideoRenderLinux::Creator creator;
  return creator;
}

VideoRenderLinux::Creator& DefaultCreator() {
  static VideoRenderLinux::Creator creator;
  return creator;
}

}  // namespace

std::shared_ptr<VideoRenderLinux> VideoRenderLinux::Create() {
  // The creator is copied under the lock and called after its release, so a creator that itself
  // calls SetCreator does not deadlock.
  Creator creator;
  {
    std::lock_guard<std::mutex> lock(CreatorMutex());
    creator = InstalledCreator() ? InstalledCreator() : DefaultCreator();
  }
  return creator ? creator() : nullptr;
}

void VideoRenderLinux::SetCreator(Creator creator) {
  std::lock_guard<std::mutex> lock(CreatorMutex());
  InstalledCreator() = std::move(creator);
}

void VideoRenderLinux::SetDefaultCreator(Creator creator) {
  std::lock_guard<std::mutex> lock(CreatorMutex());
  DefaultCreator() = std::move(creator);
}

}  // namespace zuv::base
