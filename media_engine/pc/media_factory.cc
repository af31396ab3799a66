#include "media_engine/pc/media_factory.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <utility>

#include "api/audio_codecs/L16/audio_decoder_L16.h"
#include "api/audio_codecs/L16/audio_encoder_L16.h"
#include "api/audio_codecs/audio_decoder_factory_template.h"
#include "api/audio_codecs/audio_encoder_factory_template.h"
#include "api/audio_codecs/g711/audio_decoder_g711.h"
#include "api/audio_codecs/g711/audio_encoder_g711.h"
#include "api/audio_codecs/g722/audio_decoder_g722.h"
#include "api/audio_codecs/g722/audio_encoder_g722.h"
#include "api/audio_codecs/opus/audio_decoder_opus.h"
#include "api/audio_codecs/opus/audio_encoder_opus.h"
#include "api/call/call_factory_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/transport/goog_cc_factory.h"
#include "api/video_codecs/builtin_video_decoder_factory.h"
#include "api/video_codecs/builtin_video_encoder_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_processing/apm/audio_processing_module.h"
#include "media_engine/audio_coding/red_engine_hooks.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "media_engine/pc/dtls_flight_cache.h"
#include "media_engine/audio_processing/oryx/noise_suppression_oryx.h"
#include "media_engine/bbr/amvx_stream.h"
#include "media_engine/bbr/composite_network_controller.h"
#include "media_engine/audio_device/playout_hold_device.h"
#include "media_engine/pc/loopback_network.h"
#include "media_engine/rtc_base/scheduler_slice.h"
#include "media_engine/stats/bwe_stats_controller.h"
#include "media_engine/fec/fec_controller_composite.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/stats_video_decoder_factory.h"
#include "modules/audio_device/include/test_audio_device.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"
#include "rtc_base/ssl_adapter.h"

namespace vela::media {

void AudioLevelMeter::AddBlock(rtc::ArrayView<const int16_t> samples) {
  double sum = 0;
  for (int16_t s : samples) sum += static_cast<double>(s) * s;
  std::lock_guard<std::mutex> lock(mutex_);
  window_.push_back({sum, samples.size()});
  window_sum_ += sum;
  window_samples_ += samples.size();
  if (window_.size() > kWindowBlocks) {
    window_sum_ -= window_.front().first;
    window_samples_ -= window_.front().second;
    window_.pop_front();
  }
  ++blocks_;
}

double AudioLevelMeter::Level() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (window_samples_ == 0) return 0;
  return std::sqrt(std::max(0.0, window_sum_) / window_samples_) / 32768.0;
}

int64_t AudioLevelMeter::blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_;
}

namespace {

class ToneCapturer : public webrtc::TestAudioDeviceModule::Capturer {
 public:
  ToneCapturer(bool enabled, int hz, double amplitude)
      : enabled_(enabled),
        step_(2 * std::numbers::pi * hz / MediaFactory::kAudioSampleRateHz),
        amplitude_(std::clamp(amplitude, 0.0, 1.0) * 32767) {}

  int SamplingFrequency() const override { return MediaFactory::kAudioSampleRateHz; }
  int NumChannels() const override { return 1; }

  bool Capture(rtc::BufferT<int16_t>* buffer) override {
    const size_t n = webrtc::TestAudioDeviceModule::SamplesPerFrame(SamplingFrequency());
    buffer->SetData(n, [&](rtc::ArrayView<int16_t> data) {
      for (size_t i = 0; i < n; ++i) {
        data[i] = enabled_ ? static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase_))) : 0;
        phase_ += step_;
        if (phase_ > 2 * std::numbers::pi) phase_ -= 2 * std::numbers::pi;
      }
      return n;
    });
    return true;
  }

 private:
  const bool enabled_;
  const double step_;
  const double amplitude_;
  double phase_ = 0;
};

class MeteringRenderer : public webrtc::TestAudioDeviceModule::Renderer {
 public:
  explicit MeteringRenderer(std::shared_ptr<AudioLevelMeter> meter) : meter_(std::move(meter)) {}

  int SamplingFrequency() const override { return MediaFactory::kAudioSampleRateHz; }
  int NumChannels() const override { return 1; }

  bool Render(rtc::ArrayView<const int16_t> data) override {
    if (meter_) meter_->AddBlock(data);
    return true;
  }

 private:
  std::shared_ptr<AudioLevelMeter> meter_;
};

std::unique_ptr<rtc::Thread> StartThread(std::unique_ptr<rtc::Thread> thread, const char* name) {
  thread->SetName(name, nullptr);
  if (!thread->Start()) return nullptr;
  return thread;
}

}  // namespace

rtc::scoped_refptr<webrtc::AudioEncoderFactory> CreateEngineAudioEncoderFactory() {
  return webrtc::CreateAudioEncoderFactory<webrtc::AudioEncoderOpus, webrtc::AudioEncoderG722,
                                           webrtc::AudioEncoderG711, webrtc::AudioEncoderL16>();
}

rtc::scoped_refptr<webrtc::AudioDecoderFactory> CreateEngineAudioDecoderFactory() {
  return webrtc::CreateAudioDecoderFactory<webrtc::AudioDecoderOpus, webrtc::AudioDecoderG722,
                                           webrtc::AudioDecoderG711, webrtc::AudioDecoderL16>();
}

rtc::scoped_refptr<webrtc::AudioDeviceModule> CreateTestAudioDevice(
    webrtc::TaskQueueFactory* task_queue_factory,
    const MediaFactoryConfig& config,
    std::shared_ptr<AudioLevelMeter> meter) {
  // With the playout hold, a custom render is the only puller of the
  // playout audio here as on the platform device.
  return PlayoutHoldDevice::Create(webrtc::TestAudioDeviceModule::Create(
      task_queue_factory,
      std::make_unique<ToneCapturer>(config.tone_capture, config.tone_hz, config.tone_amplitude),
      std::make_unique<MeteringRenderer>(std::move(meter))));
}

std::unique_ptr<MediaFactory> MediaFactory::Create(const MediaFactoryConfig& config) {
  static std::once_flag ssl_once;
  std::call_once(ssl_once, [] { rtc::InitializeSSL(); });
  std::unique_ptr<MediaFactory> factory(new MediaFactory(config));
  if (!factory->Init()) return nullptr;
  return factory;
}

MediaFactory::MediaFactory(const MediaFactoryConfig& config) : config_(config) {}

MediaFactory::~MediaFactory() {
  // The factory releases its engine on the worker thread; the threads go last.
  pc_factory_ = nullptr;
  adm_ = nullptr;
  signaling_thread_.reset();
  worker_thread_.reset();
  network_thread_.reset();
}

bool MediaFactory::Init() {
  network_thread_ = StartThread(rtc::Thread::CreateWithSocketServer(), "network_thread");
  worker_thread_ = StartThread(rtc::Thread::Create(), "worker_thread");
  signaling_thread_ = StartThread(rtc::Thread::Create(), "signaling_thread");
  if (!network_thread_ || !worker_thread_ || !signaling_thread_) return false;
  // Its wake-ups (a packet, a task posted from another thread) are not held
  // to the next tick behind a busy neighbour.
  network_thread_->BlockingCall([] { vela::base::RequestShortSchedulerSlice(); });
  // The engine's received-video hooks on the worker thread (stream
  // receivers, NACK requesters, receive statistics) reach this factory's
  // router; its decoders bind their decode threads likewise. So do the audio
  // senders' and send streams' hooks there, and the video send statistics
  // proxies made there make their sources in the registry its feeds name.
  receive_routes_ = std::make_shared<ReceiveStatsRoutes>();
  // Receiver-driven RED and the DTLS transports' additions on the process's
  // configuration.
  InstallRedHooks();
  InstallDtlsTransportHooks();
  worker_thread_->BlockingCall(
      [video = ReceiveStatsRoutes::Video(receive_routes_), send = ReceiveStatsRoutes::SendAudio(receive_routes_),
       send_video = ReceiveStatsRoutes::SendVideo(receive_routes_)] {
        VideoRecvStatsRouter::BindCurrentThread(video);
        AudioSendStatsRouter::BindCurrentThread(send);
        VideoSendStatsRouter::BindCurrentThread(send_video);
      });

  if (config_.audio_device == AudioDeviceChoice::kPlatform) {
    adm_ = CreateInitializedPlatformAudioDevice();
  } else {
    meter_ = std::make_shared<AudioLevelMeter>();
    adm_task_queue_factory_ = webrtc::CreateDefaultTaskQueueFactory();
    adm_ = worker_thread_->BlockingCall([&] {
      return CreateTestAudioDevice(adm_task_queue_factory_.get(), config_, meter_);
    });
  }
  if (!adm_) return false;

  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = network_thread_.get();
  deps.worker_thread = worker_thread_.get();
  deps.signaling_thread = signaling_thread_.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  // The calls' event log reads their RTCP for the audio uplink's round trip
  // and their received RTP for the video sources, through this factory's
  // routes (the release's writes nothing, as no log is started).
  deps.event_log_factory =
      std::make_unique<StatsRtcEventLogFactory>(&receive_routes_->uplink, &receive_routes_->video, receive_routes_);
  // Each received audio stream's jitter buffer (the release's, with the
  // deep concealment when "dplcConfigV3" has it on) feeds the received-audio
  // statistics sources routed to its SSRC (none: it only passes calls on);
  // its delay estimate adds the device's playout delay.
  auto jitter_buffers = std::make_unique<DeepConcealmentNetEqFactory>(GetMvxConfig());
  neteq_settings_ = std::make_unique<NeteqProcessSettings>(*jitter_buffers);
  deps.neteq_factory = std::make_unique<StatsNetEqFactory>(std::move(jitter_buffers), &receive_routes_->audio,
                                                           DevicePlayoutDelay(adm_.get()), receive_routes_);
  deps.trials = std::make_unique<EngineFieldTrials>(config_.flexfec ? EngineFieldTrials::kFlexfec : "");
  // The send-side controller: the composite (BBR or the release's GoogCC,
  // chosen at each connection from the configuration), or the release's
  // GoogCC alone as a reference; a connection made with a
  // ConnectionFieldTrials view reports its decisions as "bwe" under the
  // view's statistics binding, any other as released.
  std::unique_ptr<webrtc::NetworkControllerFactoryInterface> controllers;
  // Every video sender's RTP/RTCP modules go to the AMVX streams from here on.
  AmvxStreams::InstallHooks();
  if (config_.release_goog_cc) {
    controllers = std::make_unique<webrtc::GoogCcNetworkControllerFactory>();
  } else {
    controllers = std::make_unique<CompositeNetworkControllerFactory>(GetMvxConfig());
  }
  deps.network_controller_factory = std::make_unique<BweStatsControllerFactory>(
      std::move(controllers), GetMvxConfig(), BweStatsControllerFactory::ConnectionBinder());
  if (!config_.release_fec_controller) {
    deps.fec_controller_factory = std::make_unique<fec::CompositeFecControllerFactory>();
  }
  if (config_.loopback_only) deps.network_manager = std::make_unique<LoopbackNetworkManager>();

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  media.adm = adm_;
  media.audio_encoder_factory = CreateEngineAudioEncoderFactory();
  media.audio_decoder_factory = CreateEngineAudioDecoderFactory();
  vela::media::apm::InstallEngineNeuralSuppressors();
  media.audio_processing = vela::media::apm::AudioProcessingModuleBuilder().SetMvxConfig(GetMvxConfig()).Create();
  if (config_.video_encoder_factory) media.video_encoder_factory = config_.video_encoder_factory();
  if (!media.video_encoder_factory) media.video_encoder_factory = webrtc::CreateBuiltinVideoEncoderFactory();
  std::unique_ptr<webrtc::VideoDecoderFactory> decoders;
  if (config_.video_decoder_factory) decoders = config_.video_decoder_factory();
  if (!decoders) decoders = webrtc::CreateBuiltinVideoDecoderFactory();
  media.video_decoder_factory = WithDecoderStats(std::move(decoders), ReceiveStatsRoutes::Video(receive_routes_));
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));

  pc_factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!pc_factory_) return false;
  if (config_.loopback_only) {
    // The only network offered is loopback, which the default mask drops.
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;
    pc_factory_->SetOptions(options);
  }
  // The engine selected the default devices while it initialised the device.
  return config_.audio_device != AudioDeviceChoice::kPlatform || SelectPlatformDevices();
}

bool MediaFactory::SelectPlatformDevices() {
  for (const bool playout : {true, false}) {
    const std::string& wanted = playout ? config_.playout_device : config_.recording_device;
    if (wanted.empty()) continue;
    const int16_t count = playout ? adm_->PlayoutDevices() : adm_->RecordingDevices();
    int index = -1;
    for (int16_t i = 0; i < count && index < 0; ++i) {
      char name[webrtc::kAdmMaxDeviceNameSize] = {};
      char guid[webrtc::kAdmMaxGuidSize] = {};
      const int32_t rc = playout ? adm_->PlayoutDeviceName(i, name, guid)
                                 : adm_->RecordingDeviceName(i, name, guid);
      if (rc == 0 && (wanted == name || wanted == guid)) index = i;
    }
    const int32_t rc = index < 0 ? -1
                       : playout ? adm_->SetPlayoutDevice(static_cast<uint16_t>(index))
                                 : adm_->SetRecordingDevice(static_cast<uint16_t>(index));
    if (rc != 0) {
      RTC_LOG(LS_ERROR) << (playout ? "playout" : "recording") << " device '" << wanted << "' "
                        << (index < 0 ? "not listed" : "refused");
      return false;
    }
  }
  return true;
}

webrtc::PeerConnectionFactoryInterface* MediaFactory::pc_factory() { return pc_factory_.get(); }
rtc::Thread* MediaFactory::signaling_thread() { return signaling_thread_.get(); }
rtc::Thread* MediaFactory::worker_thread() { return worker_thread_.get(); }
rtc::Thread* MediaFactory::network_thread() { return network_thread_.get(); }
webrtc::AudioDeviceModule* MediaFactory::audio_device() { return adm_.get(); }

double MediaFactory::ReceivedAudioLevel() const { return meter_ ? meter_->Level() : 0; }

void MediaFactory::SetAudioNeteqProcessConfig(const NeteqProcessConfig& config) { neteq_settings_->Set(config); }

NeteqProcessConfig MediaFactory::GetAudioNeteqProcessConfig() const { return neteq_settings_->Get(); }

int64_t MediaFactory::RenderedAudioBlocks() const { return meter_ ? meter_->blocks() : 0; }

}  // namespace vela::media
