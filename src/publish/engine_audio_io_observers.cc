// Custom audio, the raw observers and the playout pump of EngineAudioIo.
#include <string.h>

#include <utility>

#include "api/task_queue/default_task_queue_factory.h"
#include "modules/audio_device/include/audio_device_defines.h"
#include "media_engine/rtc_base/log.h"
#include "rtc_base/platform_thread.h"
#include "rtc_base/task_queue.h"
#include "rtc_base/time_utils.h"
#include "sdk/base/audio_transport/audio_data_observer.h"
#include "sdk/base/audio_transport/customized_audio_device.h"
#include "sdk/base/device_ctl/device_ctl.h"
#include "src/publish/engine_audio_controls.h"
#include "src/publish/engine_audio_io.h"
#include "src/publish/engine_audio_rawdata_impl.h"
#include "src/publish/engine_publish_host.h"

namespace vela::rtc {

namespace {

constexpr int kSampleBytes = 2;
// One pulled 10 ms block of the pump: 48 kHz stereo.
constexpr int kPumpRate = 48000;
constexpr int kPumpChannels = 2;
constexpr int kPumpSamples = kPumpRate / 100;

}  // namespace

EngineAudioIo::~EngineAudioIo() {
  std::unique_ptr<::rtc::TaskQueue> queue;
  {
    // The queue is moved out under the mutex but destroyed after it is unlocked. A PostControl
    // call made while the running task is waited for can then take the mutex, see closing_ and
    // return, instead of blocking until that task ends.
    std::lock_guard<std::mutex> lock(control_mutex_);
    closing_ = true;
    queue = std::move(control_queue_);
  }
  // Queued control work is dropped; a running task is waited for.
  queue.reset();
  // Runs after the queue is gone, so no posted StartPump can bring the pump back once Release has
  // stopped it.
  Release();
}

void EngineAudioIo::Release() {
  StopPump();
  if (zuv::base::AudioDataObserver* registry = sdk_->AudioDataObserver()) {
    // Taking and clearing the mask in one step means a second Release finds no codes. A mask of
    // 0x19 unregisters codes 0, 3 and 4.
    const unsigned int codes = registered_codes_.exchange(0);
    for (int32_t code = 0; code <= RtcEngineAudioRawDataImpl::kRemoteUser; ++code) {
      if (codes & (1u << code))
        registry->UnRegisterAudioDataObserver(code);
    }
  }
  for (ExternalSide* side : {&external_, &render_}) {
    std::lock_guard<std::mutex> lock(side->mutex);
    DropSource(*side, side == &render_);
  }
}

// ---- Custom audio ----------------------------------------------------------------

int EngineAudioIo::EnableCustomAudioCapture(bool enable) {
  VELA_LOG(INFO) << "EnableCustomAudioCapture, enable: " << enable;
  if (host_ && host_->IsInCall()) {
    VELA_LOG(ERROR) << "EnableCustomAudioCapture error, is in call";
    return kRefused;
  }
  if (audio_)
    audio_->SetCustomCaptureFlag(enable);
  // With no device the flag is still set and the call succeeds; PushCustomAudioCaptureFrame then
  // refuses until a device is there.
  if (zuv::base::CustomizedAudioDeviceImpl* device = sdk_->CustomAudioDevice()) {
    if (enable)
      device->StartCustomCapture();
    else
      device->StopCustomCapture();
  }
  return kOk;
}

int EngineAudioIo::EnableCustomAudioRender(bool enable) {
  VELA_LOG(INFO) << "EnableCustomAudioRender, enable: " << enable;
  if (host_ && host_->IsInCall()) {
    VELA_LOG(ERROR) << "EnableCustomAudioRender error, is in call";
    return kRefused;
  }
  // Held over the whole change, so StartPump and StopPump see the render flag and
  // pump_started_render_ in agreement.
  std::lock_guard<std::mutex> lock(pump_mutex_);
  if (audio_)
    audio_->SetCustomRenderFlag(enable);
  zuv::base::CustomizedAudioDeviceImpl* device = sdk_->CustomAudioDevice();
  if (enable) {
    // From now on the render is the application's: the pump leaves it on.
    pump_started_render_ = false;
    if (device)
      device->StartCustomRender();
  } else if (pump_) {
    // The pump still needs the render; it is the pump's now.
    pump_started_render_ = true;
  } else if (device) {
    device->StopCustomRender();
  }
  return kOk;
}

int EngineAudioIo::PushCustomAudioCaptureFrame(RtcEngineAudioFrame* frame) {
  if (!CheckFrame("PushCustomAudioCaptureFrame", frame))
    return kRefused;
  if (!audio_ || !audio_->custom_capture()) {
    VELA_LOG(ERROR) << "PushCustomAudioCaptureFrame refused, custom capture off";
    return kRefused;
  }
  zuv::base::CustomizedAudioDeviceImpl* device = sdk_->CustomAudioDevice();
  if (!device) {
    VELA_LOG(ERROR) << "PushCustomAudioCaptureFrame refused, no custom audio device";
    return kRefused;
  }
  // The modulo below divides by this, so CheckFrame must already have turned away rates under 100:
  // 99 / 100 is 0.
  const int per10 = frame->samplesPerSec / 100;
  if (frame->samples % per10 != 0) {
    VELA_LOG(ERROR) << "PushCustomAudioCaptureFrame refused, samples not whole 10 ms blocks: " << frame->samples;
    return kRefused;
  }
  const int16_t* samples = static_cast<const int16_t*>(frame->buffer);
  // Samples are interleaved, so the offset is multiplied by the channel count: at 16 kHz stereo a
  // 320-sample frame goes out as two blocks of 160, the second starting at value 320. A nonzero
  // result ends the push there, with the earlier blocks already delivered.
  for (int done = 0; done < frame->samples; done += per10) {
    const int result = device->DeliverRecordedData(samples + static_cast<size_t>(done) * frame->channels, per10,
                                                   kSampleBytes, frame->channels, frame->samplesPerSec, 0);
    if (result != 0)
      return result;
  }
  return kOk;
}

int EngineAudioIo::PullCustomAudioRenderFrame(RtcEngineAudioFrame* frame) {
  if (!CheckFrame("PullCustomAudioRenderFrame", frame))
    return kRefused;
  int16_t* samples = static_cast<int16_t*>(frame->buffer);
  const size_t total = static_cast<size_t>(frame->samples) * static_cast<size_t>(frame->channels);
  // Failures past CheckFrame silence the whole frame, including blocks already filled. With no
  // samples memset is skipped, as it must not be given a null pointer even for zero bytes.
  auto fail = [&](int result) {
    if (total > 0)
      memset(samples, 0, total * sizeof(int16_t));
    return result;
  };
  if (!audio_ || !audio_->custom_render()) {
    VELA_LOG(ERROR) << "PullCustomAudioRenderFrame refused, custom render off";
    return fail(kRefused);
  }
  zuv::base::CustomizedAudioDeviceImpl* device = sdk_->CustomAudioDevice();
  if (!device) {
    VELA_LOG(ERROR) << "PullCustomAudioRenderFrame refused, no custom audio device";
    return fail(kRefused);
  }
  const int per10 = frame->samplesPerSec / 100;
  if (frame->samples % per10 != 0) {
    VELA_LOG(ERROR) << "PullCustomAudioRenderFrame refused, samples not whole 10 ms blocks: " << frame->samples;
    return fail(kRefused);
  }
  for (int done = 0; done < frame->samples; done += per10) {
    const int result = device->RequestPlayoutData(samples + static_cast<size_t>(done) * frame->channels, per10,
                                                  kSampleBytes, frame->channels, frame->samplesPerSec);
    if (result != 0)
      return fail(result);
  }
  return kOk;
}

// ---- Raw observers ---------------------------------------------------------------

int EngineAudioIo::RealPlayoutDevices(zuv::base::DeviceCtl* device) {
  const int count = device ? device->PlayoutDevices() : 0;
  if (count != 1)
    return count;
  // A list of one that is the entry following the server's default names
  // no device of its own: a server without sinks.
  char name[webrtc::kAdmMaxDeviceNameSize] = {};
  char guid[webrtc::kAdmMaxGuidSize] = {};
  // If the name cannot be read, the single entry counts as a real device. Longer lists were
  // returned above without being looked at.
  if (device->PlayoutDeviceName(0, name, guid) == 0 && strcmp(guid, kDefaultDeviceGuid) == 0)
    return 0;
  return count;
}

int EngineAudioIo::RegisterAudioFrameObserver(RtcEngineAudioFrameObserver* observer) {
  VELA_LOG(INFO) << "RegisterAudioFrameObserver, observer: " << static_cast<const void*>(observer);
  const bool in_callback = raw_->InDeliveryOnThisThread();
  if (observer) {
    raw_->AddObserver(observer);
    // Any count below 1, a negative one included, starts the pump. StartPump does nothing when one
    // already runs.
    auto start = [this] {
      const int playout_devices = RealPlayoutDevices(sdk_->DeviceCtl());
      if (playout_devices < 1) {
        VELA_LOG(INFO) << "start customized audio device to play, numPlayoutDevices=" << playout_devices;
        StartPump();
      }
    };
    // A callback must not wait for the device control (its thread may be
    // waiting for this audio thread).
    if (in_callback)
      PostControl(start);
    else
      start();
    return kOk;
  }
  // Null clears the observers at once; from a callback the pump's stop follows later on the
  // control queue. Posted tasks run in order, so a register followed by a clear in one callback
  // ends with the pump stopped.
  raw_->ClearObservers();
  if (in_callback)
    PostControl([this] { StopPump(); });
  else
    StopPump();
  return kOk;
}

// Bit n stands for code n: 0x06 gives 1 and 2. One unknown bit spoils the whole mask, so 0x21
// gives nothing although bit 0 is valid; callers read the empty list as a refusal.
std::vector<int32_t> EngineAudioIo::PositionCodes(unsigned int position) {
  std::vector<int32_t> codes;
  if (position == 0 || (position & ~kAllPositions) != 0)
    return codes;
  for (int32_t code = 0; code <= RtcEngineAudioRawDataImpl::kRemoteUser; ++code) {
    if (position & (1u << code))
      codes.push_back(code);
  }
  return codes;
}

int EngineAudioIo::EnableAudioFrameObserver(bool enabled, unsigned int position) {
  VELA_LOG(INFO) << "EnableAudioFrameObserver, enabled: " << enabled << ", position: " << position;
  const std::vector<int32_t> codes = PositionCodes(position);
  if (codes.empty()) {
    VELA_LOG(ERROR) << "EnableAudioFrameObserver refused, position bits: " << position;
    return kRefused;
  }
  zuv::base::AudioDataObserver* registry = sdk_->AudioDataObserver();
  if (!registry) {
    VELA_LOG(ERROR) << "EnableAudioFrameObserver, audio_data_observer_ null";
    return kRefused;
  }
  for (int32_t code : codes) {
    if (enabled) {
      // Each code shares the one sink raw_; the bit set next is what lets Release find the
      // registration again.
      registry->RegisterAudioDataObserver(code, raw_.get());
      registered_codes_.fetch_or(1u << code);
    } else {
      registry->UnRegisterAudioDataObserver(code);
      registered_codes_.fetch_and(~(1u << code));
    }
  }
  return kOk;
}

int EngineAudioIo::EnableAudioFrameObserver(bool enabled, unsigned int position,
                                            const RtcEngineAudioFrameObserverConfig& config) {
  VELA_LOG(INFO) << "EnableAudioFrameObserver, enabled: " << enabled << ", position: " << position
                 << ", sampleRate: " << config.sampleRate << ", channels: " << config.channels;
  // sampleRate is an index into kObserverRates, not a rate in Hz, so its bound is the table's
  // length. These checks come before the registry is touched, so a bad config registers nothing.
  constexpr int kRates = static_cast<int>(sizeof(kObserverRates) / sizeof(kObserverRates[0]));
  if (PositionCodes(position).empty() || config.sampleRate < 0 || config.sampleRate >= kRates ||
      config.channels < 1 || config.channels > 2) {
    VELA_LOG(ERROR) << "EnableAudioFrameObserver refused, position: " << position
                    << ", sampleRate index: " << config.sampleRate << ", channels: " << config.channels;
    return kRefused;
  }
  zuv::base::AudioDataObserver* registry = sdk_->AudioDataObserver();
  if (!registry) {
    VELA_LOG(ERROR) << "EnableAudioFrameObserver, audio_data_observer_ null";
    return kRefused;
  }
  const int result = EnableAudioFrameObserver(enabled, position);
  if (result != kOk)
    return result;
  const int64_t format = zuv::base::MakeAudioDataFormat(config.channels, kObserverRates[config.sampleRate]);
  const int32_t mode = config.mode == 1 ? zuv::base::kAudioDataReadWrite : zuv::base::kAudioDataReadOnly;
  int answer = kOk;
  // The format is set even when the codes were just unregistered. A refusal does not end the loop;
  // the first nonzero result is returned.
  for (int32_t code : PositionCodes(position)) {
    const int32_t r = registry->UpdateAudioDataObserverConfig(code, format, mode);
    if (r != 0 && answer == kOk)
      answer = r;
  }
  return answer;
}

// ---- The playout pump ----------------------------------------------------------------

void EngineAudioIo::PostControl(std::function<void()> task) {
  // The queue is made on first use. Once closing_ is set the task is dropped, so the queue the
  // destructor took out is not replaced by a new one.
  std::lock_guard<std::mutex> lock(control_mutex_);
  if (closing_)
    return;
  if (!control_queue_) {
    if (!control_factory_)
      control_factory_ = webrtc::CreateDefaultTaskQueueFactory();
    control_queue_ = std::make_unique<::rtc::TaskQueue>(
        control_factory_->CreateTaskQueue("audio_io_control", webrtc::TaskQueueFactory::Priority::NORMAL));
  }
  control_queue_->PostTask([task = std::move(task)] { task(); });
}

bool EngineAudioIo::pump_running() {
  // StopPump holds this mutex through the join, so a caller waits out a stop in progress.
  std::lock_guard<std::mutex> lock(pump_mutex_);
  return pump_ != nullptr;
}

void EngineAudioIo::StartPump() {
  std::lock_guard<std::mutex> lock(pump_mutex_);
  zuv::base::CustomizedAudioDeviceImpl* device = sdk_->CustomAudioDevice();
  if (!device || pump_)
    return;
  // The application's own custom render stays the application's.
  pump_started_render_ = !(audio_ && audio_->custom_render());
  if (pump_started_render_)
    device->StartCustomRender();
  {
    std::lock_guard<std::mutex> wait_lock(pump_wait_mutex_);
    // The last StopPump left this true; without the reset the new loop would end at its first
    // wait.
    pump_stop_ = false;
  }
  pump_ = std::make_unique<::rtc::PlatformThread>(::rtc::PlatformThread::SpawnJoinable(
      [this] { PumpLoop(); }, "custom_adm_play_thread",
      ::rtc::ThreadAttributes().SetPriority(::rtc::ThreadPriority::kRealtime)));
}

void EngineAudioIo::StopPump() {
  // The mutex is held through the join, which works because PumpLoop does not take it. This must
  // not run on the pump thread, which cannot join itself.
  std::lock_guard<std::mutex> lock(pump_mutex_);
  if (!pump_)
    return;
  {
    std::lock_guard<std::mutex> wait_lock(pump_wait_mutex_);
    // Set under the wait mutex so the change cannot fall between the loop's check of the flag and
    // its sleep, where the wake-up would be lost.
    pump_stop_ = true;
  }
  pump_wake_.notify_all();
  pump_->Finalize();  // joins
  pump_.reset();
  if (pump_started_render_ && !(audio_ && audio_->custom_render())) {
    if (zuv::base::CustomizedAudioDeviceImpl* device = sdk_->CustomAudioDevice())
      device->StopCustomRender();
  }
  pump_started_render_ = false;
}

void EngineAudioIo::PumpLoop() {
  // 480 samples times 2 channels, 960 values. The pulled audio is not read here and the next pull
  // overwrites it.
  std::vector<int16_t> scratch(static_cast<size_t>(kPumpSamples) * kPumpChannels);
  const int64_t period = options_.pump_period.count();
  int64_t last = 0;
  for (;;) {
    const int64_t now = ::rtc::TimeMillis();
    // 0 marks the first round, which pulls at once. Later rounds check the clock again, so a wait
    // that ended early leads to another wait, not to an early pull.
    if (last == 0 || now - last >= period) {
      // While the application pulls its own custom render, a second puller
      // would take half its audio.
      if (!(audio_ && audio_->custom_render())) {
        if (zuv::base::CustomizedAudioDeviceImpl* device = sdk_->CustomAudioDevice())
          device->RequestPlayoutData(scratch.data(), kPumpSamples, kSampleBytes, kPumpChannels, kPumpRate);
      }
      last = now;
    }
    const int64_t elapsed = ::rtc::TimeMillis() - now;
    std::unique_lock<std::mutex> lock(pump_wait_mutex_);
    // The time spent pulling comes off the wait: with a 10 ms period a 3 ms pull waits 7 ms, a 12
    // ms pull the minimum of 1. The predicate is checked before sleeping, so a stop set during the
    // pull ends the loop at once.
    if (pump_wake_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(1, period - elapsed)),
                            [this] { return pump_stop_; }))
      return;
  }
}

}  // namespace vela::rtc
