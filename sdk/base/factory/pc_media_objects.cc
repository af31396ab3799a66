#include "sdk/base/factory/pc_media_objects.h"

#include <mutex>
#include <utility>

#include "api/make_ref_counted.h"
#include "api/video_track_source_proxy_factory.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/connection_field_trials.h"
#include "rtc_base/strings/string_builder.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base {

std::string SdkAudioOptions::ToString() const {
  std::string text = options.ToString();
  // The engine's form ends with "}"; the send fields go before it.
  if (!text.empty() && text.back() == '}') text.pop_back();
  rtc::StringBuilder sb;
  sb << text;
  if (audio_send_samplerate) sb << "audio_send_samplerate: " << *audio_send_samplerate << ", ";
  if (audio_send_channel) sb << "audio_send_channel: " << *audio_send_channel << ", ";
  sb << "}";
  return sb.Release();
}

SdkAudioOptions LocalAudioOptions(const AudioCaptureFormat& format) {
  SdkAudioOptions options;
  if (format.sample_rate > 0 && format.channels > 0) {
    options.audio_send_samplerate = format.sample_rate;
    options.audio_send_channel = format.channels;
  }
  return options;
}

LocalAudioSourceChoice ChooseLocalAudioSource(bool enable_general_audio_opt,
                                              bool create_audio_track_source) {
  if (!enable_general_audio_opt) return LocalAudioSourceChoice::kNone;
  return create_audio_track_source ? LocalAudioSourceChoice::kCreate
                                   : LocalAudioSourceChoice::kRefused;
}

rtc::scoped_refptr<SdkAudioSource> SdkAudioSource::Create(const SdkAudioOptions& options) {
  return rtc::make_ref_counted<SdkAudioSource>(options);
}

namespace {

// The size the mandatory constraints pin, when they pin one.
absl::optional<std::pair<int, int>> PinnedSize(const webrtc::MediaConstraints* constraints) {
  if (!constraints) return absl::nullopt;
  const auto& mandatory = constraints->GetMandatory();
  std::string width;
  std::string height;
  if (!(mandatory.FindFirst("maxWidth", &width) && mandatory.FindFirst("maxHeight", &height)) &&
      !(mandatory.FindFirst("minWidth", &width) && mandatory.FindFirst("minHeight", &height))) {
    return absl::nullopt;
  }
  return std::make_pair(std::atoi(width.c_str()), std::atoi(height.c_str()));
}

}  // namespace

rtc::scoped_refptr<CapturerTrackSource> CapturerTrackSource::Create(
    std::unique_ptr<VideoCapturer> capturer,
    const webrtc::MediaConstraints* constraints) {
  if (!capturer) return nullptr;
  absl::optional<bool> denoising;
  std::string value;
  if (constraints && (constraints->GetMandatory().FindFirst("googNoiseReduction", &value) ||
                      constraints->GetOptional().FindFirst("googNoiseReduction", &value))) {
    if (value == webrtc::MediaConstraints::kValueTrue) denoising = true;
    if (value == webrtc::MediaConstraints::kValueFalse) denoising = false;
  }
  if (auto* base = dynamic_cast<VideoCapturerBase*>(capturer.get())) {
    const std::vector<cricket::VideoFormat> formats = base->GetSupportedFormats();
    if (formats.empty()) {
      VELA_LOG(ERROR) << "CapturerTrackSource: the capturer supports no format";
      return nullptr;
    }
    cricket::VideoFormat format = formats.front();
    if (const auto pinned = PinnedSize(constraints)) {
      const cricket::VideoFormat desired(pinned->first, pinned->second, 0, cricket::FOURCC_ANY);
      base->GetBestCaptureFormat(desired, &format);
    }
    if (!base->Start(format)) {
      VELA_LOG(ERROR) << "CapturerTrackSource: the capturer did not start at " << format.ToString();
      return nullptr;
    }
  }
  return rtc::make_ref_counted<CapturerTrackSource>(std::move(capturer), denoising);
}

CapturerTrackSource::CapturerTrackSource(std::unique_ptr<VideoCapturer> capturer,
                                         absl::optional<bool> denoising)
    : webrtc::VideoTrackSource(/*remote=*/false),
      capturer_(std::move(capturer)),
      capturer_base_(dynamic_cast<VideoCapturerBase*>(capturer_.get())),
      needs_denoising_(denoising) {}

CapturerTrackSource::~CapturerTrackSource() {
  if (capturer_base_) capturer_base_->Stop();
}

void CapturerTrackSource::OnOutputFormatRequest(int32_t width, int32_t height, int32_t fps) {
  if (capturer_base_) capturer_base_->OnOutputFormatRequest(width, height, fps);
}

void CapturerTrackSource::MarkPreviewSink(rtc::VideoSinkInterface<webrtc::VideoFrame>* sink, bool preview) {
  if (capturer_base_) capturer_base_->MarkPreviewSink(sink, preview);
}

CapturerVideoSource CreateCapturerVideoSource(PeerConnectionDependencyFactory& factory,
                                              std::unique_ptr<VideoCapturer>& capturer,
                                              const webrtc::MediaConstraints* constraints) {
  // The capturer leaves the caller's handle before the engine call; when
  // pc_thread does not run it the capturer is released here.
  auto owned = std::make_shared<std::unique_ptr<VideoCapturer>>(std::move(capturer));
  CapturerVideoSource made;
  factory.pc_thread()->Invoke<void>(RTC_FROM_HERE, [&] {
    // The release's factory takes no capturer: the source that owns it is
    // ours, proxied to the engine's signalling and worker threads as the
    // older factory's capturer sources were.
    made.source = CapturerTrackSource::Create(std::move(*owned), constraints);
    if (!made.source) return;
    made.proxy = webrtc::CreateVideoTrackSourceProxy(factory.signaling_thread(), factory.worker_thread(),
                                                     made.source.get());
  });
  if (!made.proxy) made.source = nullptr;
  return made;
}

namespace {

std::mutex& MakerMutex() {
  static std::mutex mutex;
  return mutex;
}

AudioDataObserverMaker& Maker() {
  static AudioDataObserverMaker maker;
  return maker;
}

}  // namespace

void SetAudioDataObserverMaker(AudioDataObserverMaker maker) {
  std::lock_guard<std::mutex> lock(MakerMutex());
  Maker() = std::move(maker);
}

// ---- Media objects of PeerConnectionDependencyFactory ---------------------

rtc::scoped_refptr<webrtc::PeerConnectionInterface> PeerConnectionDependencyFactory::CreatePeerConnection(
    const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
    webrtc::PeerConnectionObserver* observer,
    std::shared_ptr<vela::media::ConnectionStatsBinding> statistics) {
  return pc_thread_->Invoke<rtc::scoped_refptr<webrtc::PeerConnectionInterface>>(
      RTC_FROM_HERE, [&]() -> rtc::scoped_refptr<webrtc::PeerConnectionInterface> {
        // CreatePeerConnectionOnPcThread: no port allocator and no certificate
        // generator of ours; the engine makes its defaults.
        webrtc::PeerConnectionDependencies dependencies(observer);
        dependencies.trials = std::make_unique<vela::media::ConnectionFieldTrials>(std::move(statistics), own_field_trials());
        LogMediaAdditions(dependencies.trials.get());
        auto result = pc_factory_->CreatePeerConnectionOrError(configuration, std::move(dependencies));
        if (!result.ok()) {
          VELA_LOG_T(ERROR) << "CreatePeerConnection failed: " << result.error().message();
          return nullptr;
        }
        return result.MoveValue();
      });
}

void PeerConnectionDependencyFactory::LogMediaAdditions(const webrtc::FieldTrialsView* trials) {
  RTC_DCHECK(pc_thread_->IsCurrent());
  if (media_additions_logged_ || !pc_factory_) return;
  media_additions_logged_ = true;
  VELA_LOG_T(INFO) << MediaAdditionsLine({video_choice_, encoded_frame_, use_fallback_factory_,
                                          environment_.release_goog_cc, environment_.release_fec_controller},
                                         *config(), trials);
}

rtc::scoped_refptr<webrtc::MediaStreamInterface> PeerConnectionDependencyFactory::CreateLocalMediaStream(
    const std::string& label) {
  return pc_thread_->Invoke<rtc::scoped_refptr<webrtc::MediaStreamInterface>>(
      RTC_FROM_HERE, [&] { return pc_factory_->CreateLocalMediaStream(label); });
}

rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> PeerConnectionDependencyFactory::CreateVideoSource(
    std::unique_ptr<VideoCapturer>& capturer,
    const webrtc::MediaConstraints* constraints) {
  return CreateCapturerVideoSource(*this, capturer, constraints).proxy;
}

rtc::scoped_refptr<webrtc::VideoTrackInterface> PeerConnectionDependencyFactory::CreateLocalVideoTrack(
    const std::string& label,
    webrtc::VideoTrackSourceInterface* source) {
  return pc_thread_->Invoke<rtc::scoped_refptr<webrtc::VideoTrackInterface>>(
      RTC_FROM_HERE, [&] { return pc_factory_->CreateVideoTrack(label, source); });
}

rtc::scoped_refptr<webrtc::AudioSourceInterface> PeerConnectionDependencyFactory::CreateAudioSource(
    const SdkAudioOptions& options) {
  return pc_thread_->Invoke<rtc::scoped_refptr<webrtc::AudioSourceInterface>>(
      RTC_FROM_HERE, [options]() -> rtc::scoped_refptr<webrtc::AudioSourceInterface> {
        // The engine's local audio source keeps only cricket::AudioOptions;
        // ours keeps the send format too.
        return SdkAudioSource::Create(options);
      });
}

rtc::scoped_refptr<webrtc::AudioTrackInterface> PeerConnectionDependencyFactory::CreateLocalAudioTrack(
    const std::string& label,
    bool create_audio_track_source) {
  const SdkAudioOptions options = LocalAudioOptions(GetAudioCaptureFormat());
  VELA_LOG_T(INFO) << "CreateAudioTrackSource"
                   << ", aec_enabled: " << int{AudioProcessingSwitches::kEchoCancellation}
                   << ", agc_enabled: " << int{AudioProcessingSwitches::kAutoGainControl}
                   << ", ns_enabled: " << int{AudioProcessingSwitches::kNoiseSuppression}
                   << ", create_audio_track_source: " << int{create_audio_track_source};
  rtc::scoped_refptr<webrtc::AudioSourceInterface> source;
  switch (ChooseLocalAudioSource(config()->GetArcRTCAudioConfig().enableGeneralAudioOpt,
                                 create_audio_track_source)) {
    case LocalAudioSourceChoice::kNone:
      break;
    case LocalAudioSourceChoice::kRefused:
      VELA_LOG_T(INFO) << "CreateAudioSource null";
      break;
    case LocalAudioSourceChoice::kCreate:
      VELA_LOG_T(INFO) << "CreateAudioSource";
      source = CreateAudioSource(options);
      break;
  }
  return pc_thread_->Invoke<rtc::scoped_refptr<webrtc::AudioTrackInterface>>(
      RTC_FROM_HERE, [&] { return pc_factory_->CreateAudioTrack(label, source.get()); });
}

const rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>&
PeerConnectionDependencyFactory::GetPeerConnectionFactory() {
  return pc_factory_;
}

rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>
PeerConnectionDependencyFactory::PeerConnectionFactory() const {
  return pc_factory_;
}

std::shared_ptr<AudioDataObserver> PeerConnectionDependencyFactory::GetAudioDataObserver() {
  std::lock_guard<std::mutex> lock(audio_data_observer_mutex_);
  if (!audio_data_observer_) {
    AudioDataObserverMaker maker;
    {
      std::lock_guard<std::mutex> maker_lock(MakerMutex());
      maker = Maker();
    }
    audio_data_observer_ =
        maker ? maker(pc_factory_.get(), worker_thread_.get())
              : std::make_shared<AudioDataObserverImpl>(audio_transport_, worker_thread_.get());
  }
  return audio_data_observer_;
}

}  // namespace zuv::base
