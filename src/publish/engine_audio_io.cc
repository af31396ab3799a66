// External audio (both sides), the frame check and the default SDK access.
// Custom audio, the raw observers and the playout pump are in
// engine_audio_io_observers.cc.
#include "src/publish/engine_audio_io.h"

#include <string.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/customized_audio_device.h"
#include "sdk/base/audio_transport/external_audio_source.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "sdk/base/factory/zuv_factory.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_audio_rawdata_impl.h"
#include "src/publish/engine_publish_host.h"

namespace vela::rtc {

namespace {

constexpr int kBytesPerSample = 2;

// The frame as the verbose lines print it.
std::string FrameText(const RtcEngineAudioFrame* frame) {
  if (!frame)
    return "";
  std::ostringstream out;
  out << "{ , type : " << frame->type << ", bytesPerSample : " << frame->bytesPerSample
      << ", samplesPerSec : " << frame->samplesPerSec << ", channels : " << frame->channels
      << ", samples : " << frame->samples << ", buffer : " << frame->buffer << " }";
  return out.str();
}

class DefaultAudioIoSdk : public EngineAudioIoSdk {
 public:
  DefaultAudioIoSdk(std::shared_ptr<EnginePublishHost> host, std::shared_ptr<EngineAudioControls> audio)
      : host_(std::move(host)), audio_(std::move(audio)) {}

  bool HasFactory() override { return factory() != nullptr; }
  zuv::base::DeviceCtl* DeviceCtl() override {
    std::shared_ptr<zuv::base::ZuvFactory> f = factory();
    return f ? f->GetDeviceCtl() : nullptr;
  }
  zuv::base::ExternalAudioSource* CreateExternalAudioSource(int sample_rate) override {
    std::shared_ptr<zuv::base::ZuvFactory> f = factory();
    return f ? f->CreateExternalAudioSource(sample_rate) : nullptr;
  }
  void DestroyExternalAudioSource(zuv::base::ExternalAudioSource* source) override {
    if (std::shared_ptr<zuv::base::ZuvFactory> f = factory())
      f->DestroyExternalAudioSource(source);
  }
  zuv::base::AudioDataObserver* AudioDataObserver() override {
    return audio_ ? audio_->audio_data_observer() : nullptr;
  }
  zuv::base::CustomizedAudioDeviceImpl* CustomAudioDevice() override {
    return audio_ ? audio_->FetchCustomAudioDevice() : nullptr;
  }

 private:
  std::shared_ptr<zuv::base::ZuvFactory> factory() {
    if (audio_) {
      if (std::shared_ptr<zuv::base::ZuvFactory> f = audio_->sdk_factory())
        return f;
    }
    return host_ ? host_->ZuvFactory() : nullptr;
  }

  const std::shared_ptr<EnginePublishHost> host_;
  const std::shared_ptr<EngineAudioControls> audio_;
};

}  // namespace

std::unique_ptr<EngineAudioIoSdk> MakeEngineAudioIoSdk(std::shared_ptr<EnginePublishHost> host,
                                                       std::shared_ptr<EngineAudioControls> audio) {
  return std::make_unique<DefaultAudioIoSdk>(std::move(host), std::move(audio));
}

EngineAudioIo::EngineAudioIo(std::shared_ptr<EnginePublishHost> host,
                             std::shared_ptr<EngineAudioControls> audio,
                             std::unique_ptr<EngineAudioIoSdk> sdk)
    : EngineAudioIo(std::move(host), std::move(audio), std::move(sdk), Options()) {}

EngineAudioIo::EngineAudioIo(std::shared_ptr<EnginePublishHost> host,
                             std::shared_ptr<EngineAudioControls> audio,
                             std::unique_ptr<EngineAudioIoSdk> sdk,
                             Options options)
    : host_(std::move(host)),
      audio_(std::move(audio)),
      sdk_(std::move(sdk)),
      options_(options),
      raw_(std::make_unique<RtcEngineAudioRawDataImpl>()) {
  external_.name = "PushExternalAudioFrame";
  render_.name = "PushExternalAudioRenderFrame";
}

bool EngineAudioIo::IsSupportedRate(int sample_rate) {
  return sample_rate == 8000 || sample_rate == 16000 || sample_rate == 32000 || sample_rate == 44100 ||
         sample_rate == 48000;
}

bool EngineAudioIo::CheckFrame(const char* operation, const RtcEngineAudioFrame* frame) {
  const char* why = nullptr;
  if (!frame)
    why = "no frame";
  else if (!IsSupportedRate(frame->samplesPerSec))
    why = "sample rate not 8000, 16000, 32000, 44100 or 48000";
  else if (frame->channels < 1 || frame->channels > 2)
    why = "channels not 1 or 2";
  else if (frame->bytesPerSample != kBytesPerSample)
    why = "bytesPerSample not 2";
  else if (frame->samples < 0 || frame->samples > frame->samplesPerSec)
    why = "samples not 0 to one second";
  else if (frame->samples > 0 && !frame->buffer)
    why = "no buffer";
  if (!why)
    return true;
  VELA_LOG(ERROR) << operation << " refused, " << why << ", frame: " << FrameText(frame);
  return false;
}

// ---- External audio ----------------------------------------------------------------

void EngineAudioIo::DropSource(ExternalSide& side, bool render) {
  if (side.source) {
    if (zuv::base::DeviceCtl* device = sdk_->DeviceCtl()) {
      if (render)
        device->RemoveExternalAudioRenderSource(side.source);
      else
        device->RemoveExternalAudioSource(side.source);
    }
    sdk_->DestroyExternalAudioSource(side.source);
    side.source = nullptr;
  }
  // The memory stays for the next source.
  side.end = 0;
}

int EngineAudioIo::SetExternalAudioSource(bool enable, int sample_rate, int channels) {
  VELA_LOG(INFO) << "SetExternalAudioSource, enable: " << enable << ", sampleRate: " << sample_rate
                 << ", channels: " << channels;
  std::lock_guard<std::mutex> lock(external_.mutex);
  if (!sdk_->HasFactory()) {
    VELA_LOG(ERROR) << "SetExternalAudioSource zuv_factory_ null";
    return kRefused;
  }
  if (enable && (!IsSupportedRate(sample_rate) || channels < 1 || channels > 2)) {
    VELA_LOG(ERROR) << "SetExternalAudioSource refused, sampleRate: " << sample_rate << ", channels: " << channels;
    return kRefused;
  }
  zuv::base::DeviceCtl* device = sdk_->DeviceCtl();
  const int recording_devices = device ? device->RecordingDevices() : 0;
  if (enable) {
    // Without a microphone the capture runs on pushed audio alone.
    if (recording_devices < 1 && device)
      device->StartExternalSourceAudioCapture();
    if (!external_.source) {
      external_.source = sdk_->CreateExternalAudioSource(sample_rate);
      if (external_.source && device)
        device->AddExternalAudioSource(external_.source);
    }
    return external_.source ? kOk : kRefused;
  }
  DropSource(external_, false);
  if (recording_devices < 1 && device)
    device->StopExternalSourceAudioCapture();
  return kOk;
}

int EngineAudioIo::SetExternalAudioRender(bool enable, int sample_rate, int channels) {
  VELA_LOG(INFO) << "SetExternallAudioRender, enable: " << enable << ", sampleRate: " << sample_rate
                 << ", channels: " << channels;
  std::lock_guard<std::mutex> lock(render_.mutex);
  if (!sdk_->HasFactory()) {
    VELA_LOG(ERROR) << "SetExternallAudioRender zuv_factory_ null";
    return kRefused;
  }
  if (enable && (!IsSupportedRate(sample_rate) || channels < 1 || channels > 2)) {
    VELA_LOG(ERROR) << "SetExternallAudioRender refused, sampleRate: " << sample_rate << ", channels: " << channels;
    return kRefused;
  }
  if (audio_)
    audio_->SetExternalRenderFlag(enable);
  zuv::base::DeviceCtl* device = sdk_->DeviceCtl();
  if (enable) {
    if (audio_)
      audio_->StartAudioPlayout();
    if (!render_.source) {
      render_.source = sdk_->CreateExternalAudioSource(sample_rate);
      if (render_.source && device)
        device->AddExternalAudioRenderSource(render_.source);
    }
    return render_.source ? kOk : kRefused;
  }
  DropSource(render_, true);
  if (audio_ && !(host_ && host_->IsInCall()))
    audio_->StopAudioPlayout();
  return kOk;
}

int EngineAudioIo::PushExternalAudioFrame(RtcEngineAudioFrame* frame) {
  VELA_LOG(VERBOSE) << "PushExternalAudioFrame, sourcePos: " << 1 << ", frame: " << FrameText(frame);
  return Push(external_, frame);
}

int EngineAudioIo::PushExternalAudioRenderFrame(RtcEngineAudioFrame* frame) {
  VELA_LOG(VERBOSE) << "PushExternalAudioRenderFrame, frame: " << FrameText(frame);
  return Push(render_, frame);
}

int EngineAudioIo::Push(ExternalSide& side, RtcEngineAudioFrame* frame) {
  if (!CheckFrame(side.name, frame))
    return kRefused;
  std::lock_guard<std::mutex> lock(side.mutex);
  if (!side.source) {
    VELA_LOG(ERROR) << side.name << " failed, " << (&side == &render_ ? "external_audio_render_: " : "external_audio_source_: ")
                    << static_cast<const void*>(side.source) << ", frame: " << static_cast<const void*>(frame);
    return kRefused;
  }
  const int rate = frame->samplesPerSec;
  const size_t channels = static_cast<size_t>(frame->channels);
  const size_t per10 = static_cast<size_t>(rate / 100);
  const size_t chunk = per10 * channels;
  if (side.end > 0 && (side.rate != rate || side.channels != frame->channels)) {
    // Samples of another format cannot complete this one's blocks.
    VELA_LOG(WARNING) << side.name << ", format changed, dropped buffered samples: " << side.end;
    side.end = 0;
  }
  const size_t incoming = channels * static_cast<size_t>(frame->samples);
  const size_t blocks = (side.end + incoming) / chunk;
  if (side.source->IsBufferFull(static_cast<int>(blocks))) {
    VELA_LOG(INFO) << side.name << ", buffer overflow, need deliver 10ms_data nums: " << blocks;
    return kExternalBufferFull;
  }
  if (side.buffer.size() < side.end + incoming)
    side.buffer.resize(side.end + incoming);
  if (incoming > 0)
    memcpy(side.buffer.data() + side.end, frame->buffer, incoming * sizeof(int16_t));
  side.end += incoming;
  side.rate = rate;
  side.channels = frame->channels;
  // Whole blocks are handed over in place; only the rest (under one block)
  // moves to the front, once per push.
  size_t read = 0;
  for (; side.end - read >= chunk; read += chunk) {
    side.source->PushAudio(side.buffer.data() + read, static_cast<unsigned int>(per10), kBytesPerSample,
                           static_cast<unsigned int>(channels), rate, 0);
  }
  if (read > 0) {
    memmove(side.buffer.data(), side.buffer.data() + read, (side.end - read) * sizeof(int16_t));
    side.end -= read;
  }
  return kOk;
}

size_t EngineAudioIo::external_buffered() {
  std::lock_guard<std::mutex> lock(external_.mutex);
  return external_.end;
}

size_t EngineAudioIo::render_buffered() {
  std::lock_guard<std::mutex> lock(render_.mutex);
  return render_.end;
}

}  // namespace vela::rtc
