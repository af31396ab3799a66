/*
 * Puts a switch in front of a module's playout. SetPlayoutHold notes the module's playout state in
 * wish_ and stops it; from then on the playout calls edit only wish_, and the release replays it
 * on the module. Outside a hold wish_ is kStopped and the calls pass through.
 */
#include "media_engine/audio_device/playout_hold_device.h"

#include <utility>

#include "api/make_ref_counted.h"
#include "media_engine/rtc_base/log.h"

namespace vela::media {

rtc::scoped_refptr<webrtc::AudioDeviceModule> PlayoutHoldDevice::Create(
    rtc::scoped_refptr<webrtc::AudioDeviceModule> inner) {
  if (!inner) return nullptr;
  return rtc::make_ref_counted<PlayoutHoldDevice>(std::move(inner));
}

PlayoutHoldDevice::PlayoutHoldDevice(rtc::scoped_refptr<webrtc::AudioDeviceModule> inner)
    : ForwardingAudioDeviceModule(std::move(inner)) {}

int32_t PlayoutHoldDevice::SetPlayoutHold(bool hold) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (hold == held_) return 0;
  held_ = hold;
  if (hold) {
    // Playing is asked first: a playing module may report itself initialised too, and the weaker
    // state would lose the restart.
    wish_ = inner_->Playing()                ? Wish::kPlaying
            : inner_->PlayoutIsInitialized() ? Wish::kInitialized
                                             : Wish::kStopped;
    if (wish_ != Wish::kStopped) inner_->StopPlayout();
    VELA_LOG(INFO) << "playout held";
    return 0;
  }
  // Cleared before the module is called, so a failed restart leaves the hold released with nothing
  // pending.
  const Wish wish = std::exchange(wish_, Wish::kStopped);
  VELA_LOG(INFO) << "playout released";
  if (wish == Wish::kStopped) return 0;
  int32_t result = inner_->InitPlayout();
  if (result == 0 && wish == Wish::kPlaying) result = inner_->StartPlayout();
  if (result != 0) VELA_LOG(ERROR) << "playout does not start again after the hold: " << result;
  return result;
}

bool PlayoutHoldDevice::PlayoutHeld() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

int32_t PlayoutHoldDevice::InitPlayout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_) return inner_->InitPlayout();
  // Only raises a stopped wish; an init after a start leaves kPlaying in place.
  if (wish_ == Wish::kStopped) wish_ = Wish::kInitialized;
  return 0;
}

int32_t PlayoutHoldDevice::StartPlayout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_) return inner_->StartPlayout();
  wish_ = Wish::kPlaying;
  return 0;
}

int32_t PlayoutHoldDevice::StopPlayout() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!held_) return inner_->StopPlayout();
  wish_ = Wish::kStopped;
  return 0;
}

}  // namespace vela::media
