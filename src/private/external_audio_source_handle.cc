/*
 * Counts pushed audio in 10 ms frames and hands it to the source only when the source has room for
 * that many. Attach and Detach add the source to the device control or take it out, on the render
 * or the other side. They record the outcome, from which the destructor decides what to undo
 * before it destroys the source.
 */
#include "src/private/external_audio_source_handle.h"

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/zuv_factory.h"

namespace vela::rtc::priv {

int64_t ExternalAudioPushFrames(const int16_t* data, int32_t samples_per_channel, int32_t channels,
                                int32_t sample_rate_hz) {
  if (!data || samples_per_channel <= 0 || (channels != 1 && channels != 2)) return -1;
  switch (sample_rate_hz) {
    case 8000:
    case 16000:
    case 32000:
    case 44100:
    case 48000:
    case 96000:
      break;
    default:
      return -1;
  }
  const int64_t samples = int64_t{samples_per_channel} * channels;
  // Each channel has sample_rate_hz / 100 samples per 10 ms: 960 stereo samples per channel at
  // 48000 Hz give 1920 / (2 * 480) = 2. A remainder is dropped, so a push shorter than 10 ms
  // counts as 0 frames and is not refused.
  return samples / (int64_t{channels} * (sample_rate_hz / 100));
}

ExternalAudioSourceHandleImpl::ExternalAudioSourceHandleImpl(std::shared_ptr<zuv::base::ZuvFactory> factory,
                                                             int32_t sample_rate_hz)
    : factory_(std::move(factory)) {
  if (factory_) source_ = factory_->CreateExternalAudioSource(sample_rate_hz);
}

ExternalAudioSourceHandleImpl::~ExternalAudioSourceHandleImpl() {
  // A source exists only if the factory was there to make it, so factory_ needs no check of its
  // own below.
  if (!source_) return;
  if (added_) {
    if (zuv::base::DeviceCtl* ctl = factory_->GetDeviceCtl()) {
      if (render_)
        ctl->RemoveExternalAudioRenderSource(source_);
      else
        ctl->RemoveExternalAudioSource(source_);
    }
  }
  // Destroying comes last, since a device control that still listed the source would be left with
  // a dangling pointer.
  factory_->DestroyExternalAudioSource(source_);
}

int32_t ExternalAudioSourceHandleImpl::PushAudioFrame(const int16_t* data, int32_t samples_per_channel,
                                                      int32_t ignored, int32_t channels, int32_t sample_rate_hz,
                                                      uint16_t timestamp) {
  if (!source_) return -1;
  const int64_t frames = ExternalAudioPushFrames(data, samples_per_channel, channels, sample_rate_hz);
  if (frames < 0) {
    VELA_LOG(WARNING) << "PushAudioFrame refused: data:" << static_cast<const void*>(data)
                      << ", samples:" << samples_per_channel << ", channels:" << channels
                      << ", sample_rate:" << sample_rate_hz;
    return -1;
  }
  // A full buffer gets its own code, so the caller can tell "try later" (-2) from a refused push
  // (-1).
  if (frames > INT32_MAX || source_->IsBufferFull(static_cast<int>(frames))) return -2;
  const int result =
      source_->PushAudio(data, static_cast<unsigned>(samples_per_channel), static_cast<unsigned>(ignored),
                         static_cast<unsigned>(channels), sample_rate_hz, timestamp);
  return result == 0 ? 0 : -1;
}

bool ExternalAudioSourceHandleImpl::WouldOverflow(int32_t frames) {
  // Without a source the answer is true, matching a push that would fail.
  return !source_ || source_->IsBufferFull(frames);
}

// The destructor is private, so a handle must be created with new, and its pointer is invalid
// after this call.
void ExternalAudioSourceHandleImpl::Release() { delete this; }

int32_t ExternalAudioSourceHandleImpl::Attach(bool render) {
  zuv::base::DeviceCtl* ctl = factory_ ? factory_->GetDeviceCtl() : nullptr;
  if (!ctl) return -1;
  if (source_) {
    if (render)
      ctl->AddExternalAudioRenderSource(source_);
    else
      ctl->AddExternalAudioSource(source_);
  }
  added_ = true;
  render_ = render;
  return 0;
}

int32_t ExternalAudioSourceHandleImpl::Detach(bool render) {
  zuv::base::DeviceCtl* ctl = factory_ ? factory_->GetDeviceCtl() : nullptr;
  if (!ctl) return -1;
  if (source_) {
    if (render)
      ctl->RemoveExternalAudioRenderSource(source_);
    else
      ctl->RemoveExternalAudioSource(source_);
  }
  // Cleared so that the destructor does not remove the source a second time.
  added_ = false;
  return 0;
}

}  // namespace vela::rtc::priv
