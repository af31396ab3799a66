#include "sdk/base/factory/pc_dependency_factory.h"

#include <algorithm>
#include <set>
#include <utility>

#include "api/call/call_factory_interface.h"
#include "api/task_queue/default_task_queue_factory.h"
#include "api/transport/field_trial_based_config.h"
#include "api/transport/goog_cc_factory.h"
#include "media/engine/webrtc_media_engine.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_coding/red_engine_hooks.h"
#include "media_engine/audio_device/extended_audio_device_module.h"
#include "media_engine/audio_device/platform_audio_device.h"
#include "media_engine/bbr/amvx_stream.h"
#include "media_engine/bbr/composite_network_controller.h"
#include "media_engine/pc/dtls_flight_cache.h"
#include "media_engine/pc/loopback_network.h"
#include "media_engine/turn/turn_https_fetcher.h"
#include "media_engine/turn/turn_network_manager.h"
#include "p2p/base/basic_packet_socket_factory.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/srtp_warmup.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/rtc_base/scheduler_slice.h"
#include "media_engine/stats/bwe_stats_controller.h"
#include "media_engine/fec/fec_controller_composite.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/stats_neteq.h"
#include "media_engine/stats/receive_stats_routes.h"
#include "media_engine/stats/factory_stats_sources.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "media_engine/stats/stats_event_log.h"
#include "media_engine/stats/media_extension_router.h"
#include "media_engine/api/mvx_config_rtp_extensions.h"
#include "pc/session_description.h"
#include "media_engine/stats/stats_video_decoder_factory.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/internal/default_socket_server.h"
#include "rtc_base/ssl_adapter.h"
#include "media_engine/stats/video_send_stats_router.h"
#include "sdk/base/codecs/encoder_factory/encode_error_relay.h"
#include "sdk/base/factory/audio_encoder_profile.h"
#include "sdk/base/factory/device_stats_audio_module.h"
#include "sdk/base/runtime/media_constants.h"
#include "system_wrappers/include/field_trial.h"
#include "media_engine/api/thread_mvx_config.h"

namespace zuv::base {
namespace {

constexpr int kQueueStatsIntervalMs = 10000;

// The video encoders' items and init costs (on their encoder queues) into
// the send statistics of the stream each encoder serves, then to the
// application's receiver.
class EncoderStatistics final : public vela::media::EncodeErrorCallback {
 public:
  explicit EncoderStatistics(std::shared_ptr<vela::media::EncodeErrorRelay> next) : next_(std::move(next)) {}
  void OnEncodeError(const vela::media::EncoderErrorItem& item) override {
    vela::media::VideoSendStatsRouter::Instance().OnEncoderItem(EventOf(item));
    next_->OnEncodeError(item);
  }
  void OnEncodeError2(int32_t error_code, int32_t minor_code) override {
    vela::media::VideoSendStatsRouter::Instance().OnEncoderFailure(error_code, minor_code);
    next_->OnEncodeError2(error_code, minor_code);
  }
  void OnEncodeTimeCost(const vela::media::EncoderErrorItem& item, int32_t cost_ms) override {
    vela::media::VideoSendStatsRouter::Instance().OnEncoderTimeCost(EventOf(item), cost_ms);
    next_->OnEncodeTimeCost(item, cost_ms);
  }

 private:
  // The item's codec is the system's number, which the statistics name too.
  static vela::media::VideoEncoderEvent EventOf(const vela::media::EncoderErrorItem& item) {
    return vela::media::VideoEncoderEvent{item.hw, item.hw_profile, item.method, item.code, item.codec,
                                          item.codecName};
  }
  const std::shared_ptr<vela::media::EncodeErrorRelay> next_;
};

// The engine's field-trial registry keeps the pointer it is given, process
// wide; the texts live here for the life of the process so that no factory's
// destruction leaves the registry pointing at freed text. They are never
// destroyed: engine threads still running at exit read them after the
// static destructors have run.
const char* InternFieldTrial(const std::string& text) {
  static std::mutex& mutex = *new std::mutex;
  static std::set<std::string>& texts = *new std::set<std::string>;
  std::lock_guard<std::mutex> lock(mutex);
  return texts.insert(text).first->c_str();
}

}  // namespace

PeerConnectionThread::PeerConnectionThread()
    : rtc::MessageThread(rtc::CreateDefaultSocketServer()) {}

PeerConnectionThread::~PeerConnectionThread() {
  VELA_LOG(INFO) << "Quit a PeerConnectionThread.";
  Stop();
}

std::unique_ptr<PeerConnectionDependencyFactory> PeerConnectionDependencyFactory::Create(
    int32_t audio_device_mode,
    bool encoded_frame,
    MvxConfigPtr mvx_config,
    PcFactoryEnvironment environment) {
  std::lock_guard<std::mutex> lock(g_pcFactoryMutex);
  std::unique_ptr<PeerConnectionDependencyFactory> factory(new PeerConnectionDependencyFactory(
      audio_device_mode, encoded_frame, std::move(mvx_config), std::move(environment)));
  if (!factory->Init() || !factory->CreatePeerConnectionFactory()) {
    VELA_LOG(ERROR) << vela::base::AddressText(factory.get())
                    << ": PeerConnectionDependencyFactory::Create failed";
    return nullptr;
  }
  return factory;
}

PeerConnectionDependencyFactory::PeerConnectionDependencyFactory(int32_t audio_device_mode,
                                                                 bool encoded_frame,
                                                                 MvxConfigPtr mvx_config,
                                                                 PcFactoryEnvironment environment)
    : pc_thread_(std::make_unique<PeerConnectionThread>()),
      encoded_frame_(encoded_frame),
      mvx_config_(std::move(mvx_config)),
      audio_device_mode_(audio_device_mode),
      environment_(std::move(environment)) {
  VELA_LOG_T(INFO) << "PeerConnectionDependencyFactory::ctor";
  audio_device_data_observer_ = std::make_unique<AudioDeviceDataObserverImpl>(mvx_config_);
  stats_sources_ = std::make_shared<vela::media::FactoryStatsSources>(
      config()->GetSwitchValue("enable_audio_device_callback_report_opt", false));
  receive_routes_ = std::make_shared<vela::media::ReceiveStatsRoutes>();
  encode_errors_ = std::make_shared<vela::media::EncodeErrorRelay>();
  app_encode_errors_ = std::make_shared<vela::media::EncodeErrorRelay>();
  encoder_statistics_ = std::make_unique<EncoderStatistics>(app_encode_errors_);
  encode_errors_->Set(encoder_statistics_.get());
}

void PeerConnectionDependencyFactory::SetStatisticsRegistry(
    const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry) {
  stats_sources_->SetRegistry(std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(registry));
}

void PeerConnectionDependencyFactory::SetEncodeErrorCallback(vela::media::EncodeErrorCallback* callback) {
  app_encode_errors_->Set(callback);
}

std::shared_ptr<vela::media::MvxConfig> PeerConnectionDependencyFactory::config() const {
  return vela::media::GetMvxConfig(mvx_config_);
}

bool PeerConnectionDependencyFactory::StartThread(rtc::MessageThread* thread,
                                                  const char* name,
                                                  int stats_interval_ms) {
  thread->SetName(name);
  if (stats_interval_ms > 0) thread->SetQueueStatsIntervalMs(stats_interval_ms);
  const bool started =
      environment_.start_thread ? environment_.start_thread(thread) : thread->Start();
  if (started) started_.push_back(thread);
  return started;
}

bool PeerConnectionDependencyFactory::running(const rtc::MessageThread* thread) const {
  return thread && std::find(started_.begin(), started_.end(), thread) != started_.end();
}

rtc::MessageThread* PeerConnectionDependencyFactory::audio_thread() const {
  return device_thread_ ? device_thread_.get() : worker_thread_.get();
}

bool PeerConnectionDependencyFactory::Init() {
  const auto cfg = config();
  use_fallback_factory_ = cfg->GetH264Config().use_fallback_codec;
  enable_audio_device_thread_ = cfg->GetSwitchValue("enable_audio_device_thread", false);

  worker_thread_ = rtc::MessageThread::CreateWithSocketServer();
  signaling_thread_ = rtc::MessageThread::CreateWithSocketServer();
  if (!StartThread(worker_thread_.get(), "worker_thread", kQueueStatsIntervalMs) ||
      !StartThread(signaling_thread_.get(), "signaling_thread", kQueueStatsIntervalMs)) {
    VELA_LOG_T(ERROR) << "Failed to start threads";
    return false;
  }
  if (enable_audio_device_thread_) {
    device_thread_ = rtc::MessageThread::CreateWithSocketServer();
    if (!StartThread(device_thread_.get(), "device_thread", kQueueStatsIntervalMs)) {
      VELA_LOG_T(ERROR) << "Failed to start threads";
      return false;
    }
  }

  // The engine's received-video hooks that run on the worker thread (stream
  // receivers, their NACK requesters, receive statistics) reach this
  // factory's router; its decoders bind their decode threads likewise. So do
  // the audio senders' and send streams' hooks there (the video send
  // statistics proxies made there make their sources in the registry its
  // feeds name), and receiver-driven RED reads this factory's configuration.
  vela::media::InstallRedHooks();
  worker_thread_->Invoke<void>(RTC_FROM_HERE, [video = vela::media::ReceiveStatsRoutes::Video(receive_routes_),
                                               send = vela::media::ReceiveStatsRoutes::SendAudio(receive_routes_),
                                               send_video = vela::media::ReceiveStatsRoutes::SendVideo(receive_routes_),
                                               cfg] {
    vela::media::VideoRecvStatsRouter::BindCurrentThread(video);
    vela::media::AudioSendStatsRouter::BindCurrentThread(send);
    vela::media::VideoSendStatsRouter::BindCurrentThread(send_video);
    vela::media::BindMvxConfigToCurrentThread(cfg);
  });

  // Received streams pass their SSRC's control (gain, mute) before the
  // engine's mixer takes them.
  remote_audio_control_ = std::make_shared<RemoteAudioSourceControl>(
      worker_thread_.get(), vela::media::ReceiveStatsRoutes::Audio(receive_routes_));
  playout_source_mixer_ = rtc::make_ref_counted<PlayoutSourceMixer>(
      rtc::make_ref_counted<RemoteAudioSourceMixer>(webrtc::AudioMixerImpl::Create(), remote_audio_control_));
  audio_mixer_ = rtc::make_ref_counted<PlayoutGainMixer>(playout_source_mixer_);
  if (config()->GetArcRTCSdkConfig().enableAudioRSApi) {
    audio_receive_observer_ = std::make_shared<AudioReceiveObserverProxy>();
    playout_source_mixer_->SetReceiveObserver(audio_receive_observer_);
  }

  // Modes 0 (platform default) and 2 (platform default without device
  // control) get the platform device, which any thread may call, or the
  // hardware-free one capturing a tone when the environment asks for it.
  // Every other mode, and a platform without a device that initialises, get
  // the hardware-free one capturing silence: the engine given none would
  // make its own platform device and abort when that does not initialise.
  const bool platform_mode = audio_device_mode_ == kAudioDevicePlatformDefault ||
                             audio_device_mode_ == kAudioDeviceNoDeviceControl;
  if (platform_mode && environment_.audio_device == vela::media::AudioDeviceChoice::kPlatform) {
    adm_ = vela::media::CreateInitializedPlatformAudioDevice();
    if (!adm_) VELA_LOG_T(ERROR) << "no platform audio device; a silent one stands in";
  }
  if (!adm_) {
    const bool tone_device =
        platform_mode && environment_.audio_device == vela::media::AudioDeviceChoice::kTest;
    if (tone_device) playout_meter_ = std::make_shared<vela::media::AudioLevelMeter>();
    vela::media::MediaFactoryConfig device;
    device.tone_capture = tone_device && environment_.tone_capture;
    device.tone_hz = environment_.tone_hz;
    device.tone_amplitude = environment_.tone_amplitude;
    adm_task_queue_factory_ = webrtc::CreateDefaultTaskQueueFactory();
    adm_ = audio_thread()->Invoke<rtc::scoped_refptr<webrtc::AudioDeviceModule>>(
        RTC_FROM_HERE, [&] {
          return vela::media::CreateTestAudioDevice(adm_task_queue_factory_.get(), device,
                                                    playout_meter_);
        });
  }

  if (!StartThread(pc_thread_.get(), "pc_thread", 0)) {
    VELA_LOG_T(ERROR) << "Failed to start threads";
    return false;
  }
  return true;
}

bool PeerConnectionDependencyFactory::CreatePeerConnectionFactory() {
  if (pc_factory_) {
    VELA_LOG_T(ERROR) << "CreatePeerConnectionFactory: the factory exists already";
    return false;
  }
  // Well before the first handshake of every connection this factory makes.
  vela::media::KeepSrtpWarm();
  const auto cfg = config();
  bool built = false;
  if (cfg->GetSwitchValue("enable_simulcast_encoder_adapter", false)) {
    VELA_LOG_T(INFO)
        << "PeerConnectionDependencyFactory::CreatePeerConnectionFactory() for simulcast encoder";
    built = pc_thread_->Invoke<bool>(RTC_FROM_HERE,
                                     [this] { return CreatePeerConnectionOnCurrentThreadV2(); });
  } else {
    VELA_LOG_T(INFO) << "PeerConnectionDependencyFactory::CreatePeerConnectionFactory()";
    built = pc_thread_->Invoke<bool>(RTC_FROM_HERE,
                                     [this] { return CreatePeerConnectionOnCurrentThread(); });
  }

  external_apm_enable_ = cfg->GetExAudioProcessingConfig().bf_enable ||
                         cfg->GetSwitchValue("enable_tamarack_processing", false) ||
                         cfg->GetSwitchValue("enable_brindle3d0_processing", false);
  VELA_LOG_T(INFO) << "external_apm_enable_ : " << int{external_apm_enable_};

  if (!built || !pc_factory_) {
    VELA_LOG_T(ERROR) << "CreatePeerConnectionFactory: no peer connection factory";
    return false;
  }
  return true;
}

std::string PeerConnectionDependencyFactory::own_field_trials() const {
  // "enableFec": FlexFEC-03 streams, which our FEC takes over where the far
  // end accepts "reed-solomon-fec" (sdk/base/pc_channel/server_fec.h).
  // Decided once, when the engine is built, so that the engine and its
  // connections agree.
  std::call_once(flexfec_once_, [this] {
    const auto cfg = config();
    flexfec_ = environment_.flexfec || (cfg && cfg->GetVideoFecConfigV2().enable_fec);
  });
  return flexfec_ ? vela::media::EngineFieldTrials::kFlexfec : "";
}

bool PeerConnectionDependencyFactory::CommonStart(const char* path_name) {
  VELA_LOG_T(INFO) << path_name;
  if (AudioProcessingSwitches::kEchoCancellation && AudioProcessingSwitches::kEchoCanceller3)
    field_trial_ += kEchoCanceller3FieldTrial;
  // Other factories' engines read the registry while this one is built:
  // the pointer is written only when it changes.
  const char* trials = InternFieldTrial(field_trial_);
  if (webrtc::field_trial::GetFieldTrialString() != trials)
    webrtc::field_trial::InitFieldTrialsFromString(trials);

  const bool ssl = environment_.initialize_ssl ? environment_.initialize_ssl()
                                               : rtc::InitializeSSL();
  if (!ssl) {
    VELA_LOG_T(ERROR) << "Failed to initialize SSL.";
    return false;
  }

  network_thread_ = rtc::MessageThread::CreateWithSocketServer();
  if (!StartThread(network_thread_.get(), "network_thread", kQueueStatsIntervalMs)) {
    VELA_LOG_T(ERROR) << "Failed to start threads";
    return false;
  }
  // The connections' DTLS transports read this factory's configuration.
  vela::media::InstallDtlsTransportHooks();
  // Short scheduler slices: its wake-ups are not held to the next tick
  // behind a busy neighbour.
  network_thread_->Invoke<void>(RTC_FROM_HERE, [cfg = config()] {
    vela::media::BindMvxConfigToCurrentThread(cfg);
    vela::base::RequestShortSchedulerSlice();
  });
  return true;
}

bool PeerConnectionDependencyFactory::CreatePeerConnectionOnCurrentThread() {
  if (!CommonStart("CreatePeerConnectionOnCurrentThread")) return false;
  VELA_LOG_T(INFO) << "use_fallback_factory: " << int{use_fallback_factory_}
                   << " encoded_frame: " << int{encoded_frame_};
  video_choice_ = ChooseVideoFactories(false, encoded_frame_, use_fallback_factory_, false);
  auto encoder_factory = MakeEncoderFactory(video_choice_.encoder);
  if (video_choice_.encoder == VideoEncoderChoice::kEncodedFrame)
    VELA_LOG_T(INFO) << "encoder_factory: " << vela::base::AddressText(encoder_factory.get());
  const bool built =
      BuildFactory(std::move(encoder_factory), MakeDecoderFactory(video_choice_.decoder));
  VELA_LOG_T(INFO) << "CreatePeerConnectionOnCurrentThread finished.";
  return built;
}

bool PeerConnectionDependencyFactory::CreatePeerConnectionOnCurrentThreadV2() {
  if (!CommonStart("CreatePeerConnectionOnCurrentThreadV2")) return false;
  const bool dummy = config()->GetDummyCodecConfig().enable;
  video_choice_ = ChooseVideoFactories(true, encoded_frame_, use_fallback_factory_, dummy);
  auto encoder_factory = MakeEncoderFactory(video_choice_.encoder);
  encoder_support_simulcast_ = true;
  if (video_choice_.decoder == VideoDecoderChoice::kDummy) VELA_LOG_T(INFO) << "use dummy decode";
  const bool built =
      BuildFactory(std::move(encoder_factory), MakeDecoderFactory(video_choice_.decoder));
  VELA_LOG_T(INFO) << "CreatePeerConnectionOnCurrentThread finished.";
  return built;
}

// The older entry point took (network, worker, signalling threads, adm, audio
// encoder and decoder factories, video encoder and decoder factories, mixer,
// apm, configuration handle). The release takes the same inputs as
// PeerConnectionFactoryDependencies (threads) and MediaEngineDependencies (adm,
// codec factories, mixer, apm); "no apm" becomes the default processing module
// the older entry point made in that case. The release has no slot for the
// configuration handle: the engine's own reads use the process configuration.
bool PeerConnectionDependencyFactory::BuildFactory(
    std::unique_ptr<webrtc::VideoEncoderFactory> encoder_factory,
    std::unique_ptr<webrtc::VideoDecoderFactory> decoder_factory) {
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = network_thread_.get();
  deps.worker_thread = worker_thread_.get();
  deps.signaling_thread = signaling_thread_.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = webrtc::CreateCallFactory();
  // The calls' event log reads their RTCP for the audio uplink's round trip
  // (the release's writes nothing, as no log is started).
  deps.event_log_factory = std::make_unique<vela::media::StatsRtcEventLogFactory>(
      &receive_routes_->uplink, &receive_routes_->video, receive_routes_);
  // The release's jitter buffers (with the deep concealment when
  // "dplcConfigV3" has it on), each wrapped to feed the received-audio
  // statistics sources of its stream; their delay estimate adds the device's
  // playout delay.
  auto jitter_buffers = std::make_unique<vela::media::DeepConcealmentNetEqFactory>(config());
  {
    std::lock_guard<std::mutex> lock(neteq_settings_mutex_);
    neteq_settings_ = std::make_unique<vela::media::NeteqProcessSettings>(*jitter_buffers);
    neteq_settings_->Set(neteq_settings_pending_);
  }
  deps.neteq_factory = std::make_unique<vela::media::StatsNetEqFactory>(
      std::move(jitter_buffers), &receive_routes_->audio, vela::media::DevicePlayoutDelay(adm_.get()),
      receive_routes_);
  deps.trials = std::make_unique<vela::media::EngineFieldTrials>(own_field_trials());
  // The send-side controller (the composite: BBR or the release's GoogCC,
  // chosen at each connection from the configuration; or the release's
  // GoogCC alone as a reference), its decisions reported as "bwe" under the
  // statistics binding of each connection's own field-trial view.
  std::unique_ptr<webrtc::NetworkControllerFactoryInterface> controllers;
  // Every video sender's RTP/RTCP modules go to the AMVX streams from here on.
  vela::media::AmvxStreams::InstallHooks();
  if (environment_.release_goog_cc) {
    controllers = std::make_unique<webrtc::GoogCcNetworkControllerFactory>();
  } else {
    controllers = std::make_unique<vela::media::CompositeNetworkControllerFactory>(config());
  }
  deps.network_controller_factory = std::make_unique<vela::media::BweStatsControllerFactory>(
      std::move(controllers), config(), vela::media::BweStatsControllerFactory::ConnectionBinder());
  if (!environment_.release_fec_controller) {
    deps.fec_controller_factory = std::make_unique<vela::fec::CompositeFecControllerFactory>();
  }
  // The network manager carries the TURN manager's per-address relay lists.
  std::unique_ptr<rtc::NetworkManager> network_manager;
  if (environment_.loopback_only) {
    auto loopback = std::make_unique<vela::media::LoopbackTurnNetworkManager>();
    turn_network_manager_ = loopback.get();
    network_manager = std::move(loopback);
  } else {
    auto basic = std::make_unique<vela::media::TurnNetworkManager>(network_thread_->socketserver());
    turn_network_manager_ = basic.get();
    network_manager = std::move(basic);
  }
  // Its list changes become the "network" source's "network_change" events.
  network_change_watch_ = std::make_unique<vela::media::NetworkChangeWatch>(network_manager.get(), stats_sources_);
  // Each relay list the TURN manager hands over is a "turn_update" there.
  turn_network_manager_->SetTurnUpdateObserver(
      [sources = stats_sources_](const std::string& local_ip, const std::string& turn_address) {
        sources->OnTurnUpdate(local_ip, turn_address);
      });
  deps.network_manager = std::move(network_manager);
  auto socket_factory = std::make_unique<rtc::BasicPacketSocketFactory>(network_thread_->socketserver());
  packet_socket_factory_ = socket_factory.get();
  deps.packet_socket_factory = std::move(socket_factory);

  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  // The engine's audio state starts and stops the device through a module
  // that (de)registers "audio_device_buffer" as it does.
  media.adm = DeviceStatsAudioModule::Create(adm_, stats_sources_);
  // The opus encoder takes the audio profile's channels, band and maximum
  // bitrate (see audio_encoder_profile.h); the configuration is this
  // factory's, the one the audio engine writes the maximum into, and with
  // "sendSideBwe" the audio FEC controller drives it.
  media.audio_encoder_factory = ProfileAudioEncoderFactory::Create(
      vela::media::CreateEngineAudioEncoderFactory(),
      [config = config()] { return CurrentAudioSendProfile(*config); }, config());
  media.audio_decoder_factory = vela::media::CreateEngineAudioDecoderFactory();
  media.audio_mixer = audio_mixer_;
  // The modules are kept: the audio processing control switches them, and
  // their capture post-processor is the capture stage. The engine gets the
  // control's view, whose writes keep the control's switches and which sends
  // the capture to the echo module (our echo-control factory, by this
  // factory's configuration) while echo control is on, to the plain one
  // while it is off. The echo module, which processes every capture frame,
  // runs the detectors that raise events (into the registry set at join);
  // the plain one only the voice detectors.
  const vela::media::apm::DetectorEventSink detector_events(stats_sources_);
  auto control = std::make_shared<AudioProcessingControl>(
      AudioProcessingControl::BuildModule(capture_stage_, {detector_events, /*reports=*/false}), audio_mixer_,
      capture_stage_, AudioProcessingControl::BuildEchoModule(capture_stage_, config(), {detector_events}));
  media.audio_processing = rtc::scoped_refptr<webrtc::AudioProcessing>(control->apm());
  media.video_encoder_factory = std::move(encoder_factory);
  // Whatever decodes, received frames feed the statistics of their streams.
  media.video_decoder_factory = vela::media::WithDecoderStats(
      std::move(decoder_factory), vela::media::ReceiveStatsRoutes::Video(receive_routes_));
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));
  // Owned by the engine's factory from here on, alive as long as it is.
  cricket::MediaEngineInterface* const media_engine = deps.media_engine.get();

  pc_factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
  if (!pc_factory_) return false;
  worker_thread_->Invoke<void>(RTC_FROM_HERE, [&] { InstallAudioTransport(media_engine); });
  if (audio_transport_) {
    // The signal volumes are the transport's from here on.
    std::weak_ptr<AudioTransportImpl2> weak = audio_transport_;
    control->SetSignalVolumeTargets(
        [weak](uint32_t volume) {
          auto transport = weak.lock();
          return transport && transport->SetPlayoutSignalVolume(volume) == AudioTransportImpl2::kOk;
        },
        [weak](uint32_t volume) {
          auto transport = weak.lock();
          return transport && transport->SetRecordingSignalVolume(volume) == AudioTransportImpl2::kOk;
        });
  }
  audio_processing_control_ = std::move(control);
  if (environment_.loopback_only) {
    // The only network offered is loopback, which the default mask drops.
    webrtc::PeerConnectionFactoryInterface::Options options;
    options.network_ignore_mask = 0;
    pc_factory_->SetOptions(options);
  }
  return true;
}

void PeerConnectionDependencyFactory::InstallAudioTransport(
    cricket::MediaEngineInterface* media_engine) {
  audio_state_ = media_engine->voice().GetAudioState();
  if (!audio_state_ || !audio_state_->audio_transport() || !adm_) {
    VELA_LOG_T(ERROR) << "no engine audio transport; the audio taps stay silent";
    return;
  }
  AudioTransportImpl2::Options transport_options;
  transport_options.config = mvx_config_;
  transport_options.apm = audio_state_->audio_processing();
  transport_options.mos_estimator = environment_.mos_estimator;
  audio_transport_ = std::make_shared<AudioTransportImpl2>(
      audio_state_->audio_transport(), playout_source_mixer_, capture_stage_, transport_options);
  audio_transport_->SetStatsSources(stats_sources_);
  // The engine registered its own transport in its Init, before anything
  // plays; ours takes its place and forwards to it.
  if (adm_->RegisterAudioCallback(audio_transport_.get()) != 0)
    VELA_LOG_T(ERROR) << "the audio device refused our audio transport";
  // A module with our extensions calls the data observer itself; for any
  // other the transport does, at the same points.
  if (vela::media::ExtensionsOf(adm_.get())
          .SetAudioDeviceDataObserver(audio_device_data_observer_.get()) != 0)
    audio_transport_->SetDeviceDataObserver(audio_device_data_observer_.get());
}

void PeerConnectionDependencyFactory::UninstallAudioTransport() {
  if (!audio_transport_ || !adm_) return;
  // Nothing plays now (the device was stopped): the module goes back to the
  // engine's transport, which lives as long as the engine's audio state.
  vela::media::ExtensionsOf(adm_.get()).SetAudioDeviceDataObserver(nullptr);
  audio_transport_->SetDeviceDataObserver(nullptr);
  adm_->RegisterAudioCallback(audio_state_->audio_transport());
  audio_transport_->StopExternalSourceAudioCapture();
}

void PeerConnectionDependencyFactory::StopAudioDevice() {
  if (!adm_) return;
  adm_->StopRecording();
  adm_->StopPlayout();
  stats_sources_->SetRecordingRunning(false);
  stats_sources_->SetPlayoutRunning(false);
}

void PeerConnectionDependencyFactory::Uninit() {
  VELA_LOG_T(INFO) << "PeerConnectionDependencyFactory::Uninit";
  audio_device_data_observer_->SetAudioLevelObserver(nullptr);
  if (!running(pc_thread_.get())) return;
  pc_thread_->Invoke<void>(RTC_FROM_HERE, [this] {
    if (running(audio_thread())) audio_thread()->Invoke<void>(RTC_FROM_HERE, [this] {
        StopAudioDevice();
      });
  });
}

vela::media::TurnManager* PeerConnectionDependencyFactory::GetTurnManager() {
  if (!pc_thread_) return nullptr;
  if (!pc_thread_->IsCurrent()) {
    return pc_thread_->Invoke<vela::media::TurnManager*>(RTC_FROM_HERE_WITH_FUNCTION("GetTurnManager"),
                                                         [this] { return GetTurnManager(); });
  }
  if (turn_manager_) return turn_manager_.get();
  if (!pc_factory_ || !turn_network_manager_ || !packet_socket_factory_ || !network_thread_) return nullptr;
  vela::media::TurnManager::Options options;
  vela::media::TurnHttpsOptions https;
  https.ca_file = environment_.turn_ca_file;
  options.fetcher = vela::media::MakeTurnHttpsFetcher(std::move(https));
  turn_manager_ = std::make_unique<vela::media::TurnManager>(config(), turn_network_manager_, packet_socket_factory_,
                                                             network_thread_.get(), std::move(options));
  return turn_manager_.get();
}

void PeerConnectionDependencyFactory::PcThreadCleanup() {
  // Before the engine's factory, which owns the network manager and the
  // socket factory the TURN manager uses.
  turn_manager_.reset();
  if (audio_transport_ && running(audio_thread()) && running(worker_thread_.get())) {
    audio_thread()->Invoke<void>(RTC_FROM_HERE, [this] { StopAudioDevice(); });
    worker_thread_->Invoke<void>(RTC_FROM_HERE, [this] { UninstallAudioTransport(); });
  }
  // The audio state checks that it goes on the worker thread.
  if (audio_state_ && running(worker_thread_.get()))
    worker_thread_->Invoke<void>(RTC_FROM_HERE, [this] { audio_state_ = nullptr; });
  pc_factory_ = nullptr;
  turn_network_manager_ = nullptr;
  packet_socket_factory_ = nullptr;
  if (running(audio_thread())) {
    audio_thread()->Invoke<void>(RTC_FROM_HERE, [this] {
      StopAudioDevice();
      adm_ = nullptr;
    });
  }
  adm_ = nullptr;  // the platform device when the audio thread never ran
  if (network_thread_) {
    VELA_LOG(INFO) << "delete network thread";
    network_thread_.reset();
  }
  if (device_thread_) {
    VELA_LOG(INFO) << "delete device thread";
    device_thread_.reset();
  }
  if (worker_thread_) {
    if (remote_audio_control_) remote_audio_control_->DetachWorker();
    VELA_LOG(INFO) << "delete worker thread";
    worker_thread_.reset();
  }
  if (signaling_thread_) {
    VELA_LOG(INFO) << "delete signaling thread";
    signaling_thread_.reset();
  }
}

PeerConnectionDependencyFactory::~PeerConnectionDependencyFactory() {
  VELA_LOG_T(INFO) << "PeerConnectionDependencyFactory::~dtor";
  // Encoders that outlive the factory hold the relay, not the receiver.
  encode_errors_->Set(nullptr);
  vela::media::MediaExtensionRouter::Instance().Unroute(media_extension_.get());
  audio_device_data_observer_->SetAudioLevelObserver(nullptr);
  {
    std::lock_guard<std::mutex> lock(audio_data_observer_mutex_);
    audio_data_observer_.reset();
  }
  if (running(pc_thread_.get())) {
    pc_thread_->Invoke<void>(RTC_FROM_HERE, [this] { PcThreadCleanup(); });
  }
  // A pc thread that never ran (a failed build) leaves the clean-up to this
  // thread; the threads it deletes stop and join themselves.
  PcThreadCleanup();
  pc_thread_.reset();
  // The module is gone: nothing calls the transport or the data observer.
  audio_transport_.reset();
  audio_state_ = nullptr;
  audio_device_data_observer_.reset();
  network_change_watch_.reset();
  stats_sources_->SetRegistry(nullptr);
}

double PeerConnectionDependencyFactory::PlayoutLevel() const {
  return playout_meter_ ? playout_meter_->Level() : 0;
}

bool PeerConnectionDependencyFactory::RunOnWorker(const std::function<void()>& step) {
  if (!running(worker_thread_.get())) return false;
  if (worker_thread_->IsCurrent()) {
    step();
  } else {
    worker_thread_->Invoke<void>(RTC_FROM_HERE, [&] { step(); });
  }
  return true;
}

int32_t PeerConnectionDependencyFactory::AddRemoteAudioSourceConfig(uint32_t ssrc,
                                                                    const RemoteAudioSourceConfig* config) {
  if (!config) {
    VELA_LOG(WARNING) << "AddRemoteAudioSourceConfig: no record, ssrc: " << ssrc;
    return -1;
  }
  const RemoteAudioSourceConfig copy = *config;
  if (!IsValidSourceVolumeGain(copy.volume_gain)) {
    VELA_LOG(WARNING) << "AddRemoteAudioSourceConfig: volume gain out of range, ssrc: " << ssrc
                      << ", volume gain: " << copy.volume_gain;
    return -1;
  }
  bool set = false;
  if (!remote_audio_control_ ||
      !RunOnWorker([&] { set = remote_audio_control_->SetSourceConfig(ssrc, copy); }) || !set)
    return -1;
  return 0;
}

int32_t PeerConnectionDependencyFactory::RemoveRemoteAudioSourceConfig(uint32_t ssrc) {
  if (!remote_audio_control_ || !RunOnWorker([&] { remote_audio_control_->RemoveSourceConfig(ssrc); })) return -1;
  return 0;
}

int32_t PeerConnectionDependencyFactory::ClearRemoteAudioSourceConfigs() {
  if (!remote_audio_control_ || !RunOnWorker([&] { remote_audio_control_->ClearSourceConfigs(); })) return -1;
  return 0;
}

void PeerConnectionDependencyFactory::ResetRtpMediaExtension() {
  VELA_LOG_T(INFO) << "ResetRtpMediaExtension";
  media_extension_->Clear();
}

void PeerConnectionDependencyFactory::SetMediaExtensionReceiver(MediaExtensionQueue::Receiver receiver) {
  media_extension_->SetReceiver(std::move(receiver));
}

namespace {

// The media-extension id of an audio section, 0 when it has none.
int MediaExtensionId(const cricket::MediaContentDescription& media) {
  for (const webrtc::RtpExtension& extension : media.rtp_header_extensions())
    if (extension.uri == vela::media::kRtpExtensionMediaExtensionDataUri) return extension.id;
  return 0;
}

}  // namespace

void PeerConnectionDependencyFactory::RouteMediaExtension(webrtc::PeerConnectionInterface* pc) {
  if (!pc || !running(signaling_thread_.get())) return;
  signaling_thread_->Invoke<void>(RTC_FROM_HERE, [this, pc] {
    const webrtc::SessionDescriptionInterface* local = pc->local_description();
    const webrtc::SessionDescriptionInterface* remote = pc->remote_description();
    if (!local || !remote || !local->description() || !remote->description()) return;
    auto& router = vela::media::MediaExtensionRouter::Instance();
    for (const cricket::ContentInfo& content : local->description()->contents()) {
      const cricket::MediaContentDescription* ours = content.media_description();
      const cricket::ContentInfo* theirs_content = remote->description()->GetContentByName(content.name);
      const cricket::MediaContentDescription* theirs =
          theirs_content ? theirs_content->media_description() : nullptr;
      if (!ours || !theirs || ours->type() != cricket::MEDIA_TYPE_AUDIO || content.rejected) continue;
      const int id = MediaExtensionId(*ours) == MediaExtensionId(*theirs) ? MediaExtensionId(*ours) : 0;
      VELA_LOG_T(INFO) << "RouteMediaExtension: audio section " << content.name << ", id " << id;
      for (const cricket::StreamParams& stream : ours->streams())
        for (uint32_t ssrc : stream.ssrcs) router.RouteSender(ssrc, media_extension_, id);
      for (const cricket::StreamParams& stream : theirs->streams())
        for (uint32_t ssrc : stream.ssrcs) router.RouteReceiver(ssrc, media_extension_, id);
    }
  });
}

void PeerConnectionDependencyFactory::SetAudioNeteqProcessConfig(const vela::media::NeteqProcessConfig& config) {
  std::lock_guard<std::mutex> lock(neteq_settings_mutex_);
  neteq_settings_pending_ = config;
  if (neteq_settings_) neteq_settings_->Set(config);
}

vela::media::NeteqProcessConfig PeerConnectionDependencyFactory::GetAudioNeteqProcessConfig() const {
  std::lock_guard<std::mutex> lock(neteq_settings_mutex_);
  return neteq_settings_pending_;
}

}  // namespace zuv::base
