// PeerConnectionDependencyFactory: the media engine's threads, audio device,
// audio mixer and peer-connection factory that the conference SDK creates its
// peer connections and media objects from. It keeps the audio processing
// module it gives the engine, with its capture stage and the playout gain
// mixer, behind an AudioProcessingControl (audio_processing_control()).
//
// The engine release we build on takes its factory inputs through
// webrtc::PeerConnectionFactoryDependencies and cricket::MediaEngineDependencies
// instead of the older positional CreatePeerConnectionFactory(threads, adm,
// audio codec factories, video codec factories, mixer, apm) entry points; the
// mapping of each input is documented where the factory is built.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "api/task_queue/task_queue_factory.h"
#include "api/video_codecs/video_decoder_factory.h"
#include "api/video_codecs/video_encoder_factory.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/audio_coding/deep_concealment_neteq.h"
#include "media_engine/audio_device/audio_device_choice.h"
#include "media_engine/rtc_base/message_thread.h"
#include "media_engine/turn/turn_manager.h"
#include "modules/audio_device/include/audio_device.h"
#include "modules/audio_mixer/audio_mixer_impl.h"
#include "call/audio_state.h"
#include "sdk/base/audio_engine/audio_capture_stage.h"
#include "sdk/base/audio_transport/audio_device_data_observer.h"
#include "sdk/base/audio_transport/audio_receive_observer_proxy.h"
#include "sdk/base/audio_transport/audio_transport.h"
#include "sdk/base/audio_transport/audio_transport_mixer.h"
#include "sdk/base/audio_engine/audio_processing_control.h"
#include "sdk/base/audio_engine/media_extension_queue.h"
#include "sdk/base/audio_engine/playout_gain_mixer.h"
#include "sdk/base/audio_engine/remote_audio_source_control.h"
#include "sdk/base/codecs/decoder_factory/external_video_decoder.h"
#include "sdk/base/factory/pc_media_objects.h"

namespace vela::media {
class AudioLevelMeter;
class ConnectionStatsBinding;
class EncodeErrorCallback;
class EncodeErrorRelay;
class FactoryStatsSources;
class NetworkChangeWatch;
struct ReceiveStatsRoutes;
class WebrtcStatisticsInterface;
}
namespace cricket {
class MediaEngineInterface;
}

namespace zuv::base {

// The thread "pc_thread" (over a physical socket server): quits and joins
// on destruction, before the thread object goes. Blocking calls are never
// disallowed on it, so its loop needs no change.
class PeerConnectionThread : public rtc::MessageThread {
 public:
  PeerConnectionThread();
  ~PeerConnectionThread() override;
};

// Which video codec factories the engine gets.
enum class VideoEncoderChoice {
  kEngineDefault,     // the engine's built-in encoders (no factory of ours)
  kEncodedFrame,      // the encoded-frame encoder factory
  kSimulcastAdapter,  // simulcast encoder adapters over the built-in encoders
};
enum class VideoDecoderChoice {
  kEngineDefault,  // the engine's built-in decoders (no factory of ours)
  kDummy,          // the dummy decoder factory
  kSoftware,       // software decoders of the engine's internal factory
  kCustomized,     // the application's decoder (CustomizedVideoDecoderFactory)
};
struct VideoFactoryChoice {
  bool simulcast_path = false;  // built by CreatePeerConnectionOnCurrentThreadV2
  VideoEncoderChoice encoder = VideoEncoderChoice::kEngineDefault;
  VideoDecoderChoice decoder = VideoDecoderChoice::kEngineDefault;
  bool operator==(const VideoFactoryChoice&) const = default;
};

// The choice table: "enable_simulcast_encoder_adapter", the encoded-frame
// path, the H.264 section's fallback flag, the dummy codec section and an
// application decoder (which takes the place of every decoder choice but
// the dummy one). On the simulcast path the encoder factory is a
// SimulcastEncoderAdapterFactory, which makes its own inner choice.
VideoFactoryChoice ChooseVideoFactories(bool simulcast_encoder_adapter,
                                        bool encoded_frame,
                                        bool use_fallback_factory,
                                        bool dummy_codec,
                                        bool application_decoder = false);

// What of a factory's construction decides which of the engine's own media
// additions its calls run (the rest is read from its configuration).
struct MediaAdditionsInputs {
  VideoFactoryChoice video;
  bool encoded_frame = false;
  bool use_fallback_factory = false;
  bool release_goog_cc = false;
  bool release_fec_controller = false;
};

// The line a factory logs at its first connection: "media additions: " and,
// for each addition, ours or the release's component (or off), as the
// factory's codec choice, `config` and the connection's `trials` (may be
// null) decide them: the video encoder, the FEC controller, the congestion
// controller, the audio processing module, the echo canceller, the deep
// concealment, the audio RED and the neural noise suppressor (the one the
// proxy tries first when enhanced suppression is asked for).
std::string MediaAdditionsLine(const MediaAdditionsInputs& inputs, const vela::media::MvxConfig& config,
                               const webrtc::FieldTrialsView* trials);

// The field-trial text handed to the engine.
// One temporal layer per simulcast stream: the release gives simulcast H.264
// three, which our H.264 encoder refuses (it takes at most two). The jitter
// buffers decide on the playout delay measured from the packets' arrivals
// (the release's stable playout delay): under the default decision on the
// filtered buffer level, a stream whose first packets waited for its
// playout stays up to 15 ms over its target for the whole call.
inline constexpr char kBaseFieldTrial[] =
    "WebRTC-H264HighProfile/Enabled/WebRTC-VP8ConferenceTemporalLayers/1/"
    "WebRTC-Audio-NetEqDecisionLogicConfig/enable_stable_playout_delay:true/";
inline constexpr char kEchoCanceller3FieldTrial[] = "ZUV-EchoCanceller3/Enabled/";

// Audio processing switches of the process; all on and never changed.
struct AudioProcessingSwitches {
  static constexpr bool kEchoCancellation = true;
  static constexpr bool kAutoGainControl = true;
  static constexpr bool kNoiseSuppression = true;
  static constexpr bool kEchoCanceller3 = true;
};

// Audio device modes of Create(). Modes 0 and 2 get the device the
// environment chooses; every other mode a silent one that needs no hardware
// (left without one, the engine would make its own platform device).
enum AudioDeviceMode : int32_t {
  kAudioDevicePlatformDefault = 0,
  kAudioDeviceDummy = 1,
  kAudioDeviceNoDeviceControl = 2,
};

// Steps that depend on the host or on modules built elsewhere. Every member
// may stay unset: the real step is used.
struct PcFactoryEnvironment {
  // Starts a thread (rtc::Thread::Start).
  std::function<bool(rtc::Thread*)> start_thread;
  // Initialises the engine's TLS support (rtc::InitializeSSL).
  std::function<bool()> initialize_ssl;
  // ICE offered 127.0.0.1 only (local calls, tests).
  bool loopback_only = false;
  // The send-side congestion controller: false, the composite of
  // media_engine/bbr (BBR or the release's GoogCC by the configuration);
  // true, the release's GoogCC alone (a reference for comparisons).
  bool release_goog_cc = false;
  // The release's FlexFEC-03 offered and sent by this factory's engine and
  // connections (EngineFieldTrials::kFlexfec): the XOR reference, and the
  // codec our Reed-Solomon FEC takes the place of once negotiated.
  bool flexfec = false;
  // The senders' FEC controller: false, ours (media_engine/fec: the release's
  // FecControllerDefault unless a sender has RsFEC streams, which ours
  // drive); true, the release's alone (a reference; RsFEC streams keep their
  // registered values).
  bool release_fec_controller = false;
  // The trust anchors (a PEM file) of the TURN manager's requests to the
  // selection service; empty: the system's.
  std::string turn_ca_file;
  // The audio device of modes 0 and 2: the platform's (PulseAudio, ALSA as
  // fallback, a silent stand-in when neither initialises), or for tests the
  // hardware-free device that captures the tone below and meters its
  // playout (PlayoutLevel). Starts as the process-wide default.
  vela::media::AudioDeviceChoice audio_device = vela::media::DefaultAudioDeviceChoice();
  bool tone_capture = true;
  int tone_hz = 440;
  // The tone's peak, in full scale.
  double tone_amplitude = 0.5;
  // The encoded-frame encoder factory; when unset, the process default
  // (SetDefaultEncodedFrameEncoderFactory), and without one the encoded-frame
  // choices use software encoders only (logged).
  std::function<std::unique_ptr<webrtc::VideoEncoderFactory>()> encoded_frame_encoder_factory;
  // Stands in for the dummy decoder factory when set (tests); unset, the
  // real DummyVideoDecoderFactory is built.
  std::function<std::unique_ptr<webrtc::VideoDecoderFactory>(
      const std::shared_ptr<vela::media::MvxConfig>&)>
      dummy_decoder_factory;
  // The application's video decoder; ownership passes. While set, received
  // video goes to it instead of the engine's decoders (unless the dummy
  // codecs are on): each factory built from this environment installs a
  // CustomizedVideoDecoderFactory over its own Clone of it.
  std::shared_ptr<ExternalVideoDecoder> external_video_decoder;
  // Makes the playout MOS analyser's estimator (tests: a held one); unset,
  // VelaMos::Create.
  AudioTransportImpl2::Options::MosEstimatorMaker mos_estimator;
};

// The encoded-frame encoder factory of environments that name none: the
// device layer installs its maker when it loads (empty removes it). Any
// thread; read when an encoder factory is made.
using EncodedFrameEncoderFactoryMaker = std::function<std::unique_ptr<webrtc::VideoEncoderFactory>()>;
void SetDefaultEncodedFrameEncoderFactory(EncodedFrameEncoderFactoryMaker maker);
EncodedFrameEncoderFactoryMaker DefaultEncodedFrameEncoderFactory();

class PeerConnectionDependencyFactory {
 public:
  using MvxConfigPtr = std::shared_ptr<vela::media::MvxConfig>;

  // Builds the threads, the audio device and the peer-connection factory
  // under g_pcFactoryMutex. Returns null (after an error line) when a thread
  // does not start, the TLS support does not initialise or the engine builds
  // no factory; nothing of a failed build is left running.
  static std::unique_ptr<PeerConnectionDependencyFactory> Create(
      int32_t audio_device_mode,
      bool encoded_frame,
      MvxConfigPtr mvx_config,
      PcFactoryEnvironment environment = {});

  virtual ~PeerConnectionDependencyFactory();
  PeerConnectionDependencyFactory(const PeerConnectionDependencyFactory&) = delete;
  PeerConnectionDependencyFactory& operator=(const PeerConnectionDependencyFactory&) = delete;

  // Stops audio recording and playout; everything else stays usable.
  void Uninit();

  // ---- Media objects (each runs on pc_thread; an empty result when the
  // engine gives none or pc_thread no longer runs) ----------------------------
  // The connection gets its own field-trial view carrying `statistics` (a
  // fresh, unbound binding when null), under which its congestion
  // controllers report "bwe".
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> CreatePeerConnection(
      const webrtc::PeerConnectionInterface::RTCConfiguration& configuration,
      webrtc::PeerConnectionObserver* observer,
      std::shared_ptr<vela::media::ConnectionStatsBinding> statistics = nullptr);
  rtc::scoped_refptr<webrtc::MediaStreamInterface> CreateLocalMediaStream(const std::string& label);
  // Takes the capturer out of |capturer| (the handle is empty afterwards,
  // whatever the result). |constraints| may be null.
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> CreateVideoSource(
      std::unique_ptr<VideoCapturer>& capturer,
      const webrtc::MediaConstraints* constraints);
  rtc::scoped_refptr<webrtc::VideoTrackInterface> CreateLocalVideoTrack(
      const std::string& label,
      webrtc::VideoTrackSourceInterface* source);
  rtc::scoped_refptr<webrtc::AudioSourceInterface> CreateAudioSource(const SdkAudioOptions& options);
  rtc::scoped_refptr<webrtc::AudioTrackInterface> CreateLocalAudioTrack(
      const std::string& label,
      bool create_audio_track_source);

  // The engine's factory (built by Create, never empty on a created factory).
  virtual const rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface>&
  GetPeerConnectionFactory();
  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> PeerConnectionFactory() const;

  // The audio data observer, made on first request: an AudioDataObserverImpl
  // over audio_transport(), or what the maker installed with
  // SetAudioDataObserverMaker makes. Concurrent first requests make one.
  std::shared_ptr<AudioDataObserver> GetAudioDataObserver();

  // The TURN manager of the engine's factory, made on first request (on
  // pc_thread; invoked there from elsewhere); null without the engine's
  // factory. Destroyed before the engine's factory is released.
  vela::media::TurnManager* GetTurnManager();
  // The injected network manager with the TURN relay lists (null before the
  // engine's factory is built). Used on the network thread.
  vela::media::TurnNetworkAdditions* turn_network_manager() const { return turn_network_manager_; }

  // ---- Statistics ----------------------------------------------------------------
  // The registry of the conference client using this factory (set at join,
  // null at leave): the audio device buffer and the network manager report
  // there while it is set. A registry that is not the media engine's
  // clears. Any thread.
  void SetStatisticsRegistry(const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry);
  const std::shared_ptr<vela::media::FactoryStatsSources>& statistics_sources() const {
    return stats_sources_;
  }
  // Where the error items and init costs of the video encoders on the
  // simulcast adapter path go (those made before included; null: nowhere):
  // registered on each encoder before the watchdog wraps it. Any thread;
  // once it returns a receiver cleared gets no further call. Without the
  // adapter the engine's own encoders report nothing. The video send
  // statistics of the stream each encoder serves get every item first.
  void SetEncodeErrorCallback(vela::media::EncodeErrorCallback* callback);
  // The received-audio routes of this factory's jitter buffers and event
  // log: its connections' statistics feeds route into them. Constant.
  const std::shared_ptr<vela::media::ReceiveStatsRoutes>& receive_stats_routes() const { return receive_routes_; }
  // The audio state's receive-side concealment and dump settings: kept, and
  // handed to every jitter buffer of this factory's calls, those running and
  // those to come (a PLC mode other than 0 and 3 with "enMusicmc" ends their
  // deep concealment). Get: the last record set, or plc mode 0, no dump and
  // an empty path. Any thread; before the engine is built the record waits
  // for it.
  void SetAudioNeteqProcessConfig(const vela::media::NeteqProcessConfig& config);
  vela::media::NeteqProcessConfig GetAudioNeteqProcessConfig() const;

  // ---- State ------------------------------------------------------------------
  rtc::MessageThread* pc_thread() const { return pc_thread_.get(); }
  rtc::MessageThread* worker_thread() const { return worker_thread_.get(); }
  // The field trials of this factory's engine alone, over the process's
  // (the environment's switches, and FlexFEC-03 under "enableFec"); its
  // connections' views take them too.
  std::string own_field_trials() const;
  // pc_thread, before each connection is made with `trials` (its view, may
  // be null): the first call logs MediaAdditionsLine, later ones nothing.
  void LogMediaAdditions(const webrtc::FieldTrialsView* trials);
  rtc::MessageThread* signaling_thread() const { return signaling_thread_.get(); }
  rtc::MessageThread* network_thread() const { return network_thread_.get(); }
  rtc::MessageThread* device_thread() const { return device_thread_.get(); }
  // device_thread when it exists, else worker_thread.
  rtc::MessageThread* audio_thread() const;
  webrtc::AudioDeviceModule* audio_device() const { return adm_.get(); }
  const std::string& field_trial() const { return field_trial_; }
  bool encoded_frame() const { return encoded_frame_; }
  bool use_fallback_factory() const { return use_fallback_factory_; }
  bool encoder_support_simulcast() const { return encoder_support_simulcast_; }
  bool external_apm_enable() const { return external_apm_enable_; }
  bool enable_audio_device_thread() const { return enable_audio_device_thread_; }
  const VideoFactoryChoice& video_factory_choice() const { return video_choice_; }
  const MvxConfigPtr& mvx_config() const { return mvx_config_; }
  // The switchboard over the audio processing module, the playout gain and
  // the capture stage (null before the engine's factory is built).
  std::shared_ptr<AudioProcessingControl> audio_processing_control() const {
    return audio_processing_control_;
  }
  // The capture post-processor of the audio processing module: where local
  // streams register their level sinks and capture consumers attach.
  const std::shared_ptr<CapturePostProcessingStage>& capture_stage() const {
    return capture_stage_;
  }
  // Our transport between the audio device and the engine's (null before
  // the engine's factory is built). Its controls take any thread.
  const std::shared_ptr<AudioTransportImpl2>& audio_transport() const { return audio_transport_; }
  // The engine's audio state (recording on/off: SetRecording, on the worker
  // thread); null before the engine's factory is built.
  const rtc::scoped_refptr<webrtc::AudioState>& audio_state() const { return audio_state_; }
  // The audio device's data observer: levels, render sink, level observer.
  AudioDeviceDataObserverImpl* audio_device_data_observer() const {
    return audio_device_data_observer_.get();
  }
  // The mixer render sources and file players play into.
  const rtc::scoped_refptr<PlayoutSourceMixer>& playout_source_mixer() const {
    return playout_source_mixer_;
  }
  // Where one observer sees every received stream's decoded audio with its
  // SSRC: made with the mixer under "enableAudioRSApi" of "arcRTCSdkConfig",
  // null otherwise. Set and clear its observer on any thread.
  const std::shared_ptr<AudioReceiveObserverProxy>& audio_receive_observer() const {
    return audio_receive_observer_;
  }
  // RMS (0..1) of what the hardware-free audio device of modes 0 and 2
  // played out lately (0 with any other device).
  double PlayoutLevel() const;

  // ---- Received audio by SSRC ---------------------------------------------------
  // The per-SSRC gain and VAD control of received audio (made with the
  // worker thread, never null on a created factory): the lookup the
  // conference client reaches its streams through on the worker thread.
  const std::shared_ptr<RemoteAudioSourceControl>& remote_audio_source_control() const {
    return remote_audio_control_;
  }
  // The by-user record of `ssrc` ({muted, gain}; copied), acting on the
  // stream of that SSRC now or when it arrives, until removed. Each runs on
  // the worker thread while the caller waits (inline on it), so the engine
  // threads never wait for the caller. 0 done; -1, nothing changed, for a
  // null record, a gain that is not finite within 0..10, or a worker that
  // does not run.
  int32_t AddRemoteAudioSourceConfig(uint32_t ssrc, const RemoteAudioSourceConfig* config);
  int32_t RemoveRemoteAudioSourceConfig(uint32_t ssrc);
  int32_t ClearRemoteAudioSourceConfigs();

  // ---- Media extension ------------------------------------------------------------
  // Our media-extension sender: the messages waiting for outgoing audio
  // packets. ResetRtpMediaExtension drops every one still waiting.
  MediaExtensionQueue& media_extension_queue() { return *media_extension_; }
  void ResetRtpMediaExtension();
  // Routes the audio streams of `pc`'s current descriptions to this
  // factory's queue (MediaExtensionRouter): its local audio SSRCs as
  // senders, the remote ones as receivers, each with the id both
  // descriptions give the extension in that audio section (0, not
  // negotiated, when they differ or one has none: a sender then drops the
  // messages it takes). After each completed negotiation; on the signalling
  // thread while the caller waits.
  void RouteMediaExtension(webrtc::PeerConnectionInterface* pc);
  // Where the messages the receive streams carry go: bytes, SSRC; called
  // on the worker thread. Null clears.
  void SetMediaExtensionReceiver(MediaExtensionQueue::Receiver receiver);

 private:
  PeerConnectionDependencyFactory(int32_t audio_device_mode,
                                  bool encoded_frame,
                                  MvxConfigPtr mvx_config,
                                  PcFactoryEnvironment environment);

  bool StartThread(rtc::MessageThread* thread, const char* name, int stats_interval_ms);
  bool Init();
  bool CreatePeerConnectionFactory();
  bool CreatePeerConnectionOnCurrentThread();
  bool CreatePeerConnectionOnCurrentThreadV2();
  bool CommonStart(const char* path_name);
  bool BuildFactory(std::unique_ptr<webrtc::VideoEncoderFactory> encoder_factory,
                    std::unique_ptr<webrtc::VideoDecoderFactory> decoder_factory);
  std::unique_ptr<webrtc::VideoEncoderFactory> MakeEncoderFactory(VideoEncoderChoice choice);
  std::unique_ptr<webrtc::VideoDecoderFactory> MakeDecoderFactory(VideoDecoderChoice choice);
  void StopAudioDevice();
  // On the worker thread, once the engine registered its transport: ours in
  // its place, and the data observer with the module (or the transport).
  void InstallAudioTransport(cricket::MediaEngineInterface* media_engine);
  void UninstallAudioTransport();
  void PcThreadCleanup();
  bool running(const rtc::MessageThread* thread) const;
  std::shared_ptr<vela::media::MvxConfig> config() const;
  // Runs `step` on the worker thread and waits (inline on it); false when
  // the worker does not run.
  bool RunOnWorker(const std::function<void()>& step);

  rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> pc_factory_;
  // Owned by the engine's factory: plain pointers, valid while it lives.
  vela::media::TurnNetworkAdditions* turn_network_manager_ = nullptr;
  rtc::PacketSocketFactory* packet_socket_factory_ = nullptr;
  std::unique_ptr<vela::media::TurnManager> turn_manager_;  // pc_thread
  std::unique_ptr<PeerConnectionThread> pc_thread_;
  bool encoded_frame_ = false;
  std::unique_ptr<rtc::MessageThread> worker_thread_;
  mutable std::once_flag flexfec_once_;
  mutable bool flexfec_ = false;
  std::unique_ptr<rtc::MessageThread> device_thread_;
  std::unique_ptr<rtc::MessageThread> signaling_thread_;
  std::unique_ptr<rtc::MessageThread> network_thread_;
  std::string field_trial_ = kBaseFieldTrial;
  rtc::scoped_refptr<webrtc::AudioDeviceModule> adm_;
  // The engine's mixer behind our playout sources, behind the playout gain.
  rtc::scoped_refptr<PlayoutSourceMixer> playout_source_mixer_;
  rtc::scoped_refptr<PlayoutGainMixer> audio_mixer_;
  std::shared_ptr<AudioReceiveObserverProxy> audio_receive_observer_;
  // Made in the constructor; goes after the audio device (which calls it).
  std::unique_ptr<AudioDeviceDataObserverImpl> audio_device_data_observer_;
  rtc::scoped_refptr<webrtc::AudioState> audio_state_;  // owns the engine's transport
  std::shared_ptr<AudioTransportImpl2> audio_transport_;
  // Made with the engine's factory on pc_thread, read-only afterwards.
  std::shared_ptr<CapturePostProcessingStage> capture_stage_ =
      std::make_shared<CapturePostProcessingStage>();
  std::shared_ptr<AudioProcessingControl> audio_processing_control_;
  std::mutex audio_data_observer_mutex_;
  std::shared_ptr<AudioDataObserver> audio_data_observer_;  // guarded by the mutex above
  bool use_fallback_factory_ = false;
  bool encoder_support_simulcast_ = false;
  const MvxConfigPtr mvx_config_;
  bool external_apm_enable_ = false;
  bool enable_audio_device_thread_ = false;

  const int32_t audio_device_mode_;
  const PcFactoryEnvironment environment_;
  VideoFactoryChoice video_choice_;
  bool media_additions_logged_ = false;  // pc_thread: at the first connection
  // Threads whose Start succeeded (only those are ever invoked).
  std::vector<const rtc::MessageThread*> started_;
  // Outlives the hardware-free audio device, whose task queue it made (the
  // platform device owns its own).
  std::unique_ptr<webrtc::TaskQueueFactory> adm_task_queue_factory_;
  std::shared_ptr<vela::media::AudioLevelMeter> playout_meter_;
  // Made in Init with the worker thread; its mixer layer sits under the
  // playout source mixer.
  std::shared_ptr<RemoteAudioSourceControl> remote_audio_control_;
  // The router holds it weakly; unrouted at destruction.
  const std::shared_ptr<MediaExtensionQueue> media_extension_ = std::make_shared<MediaExtensionQueue>();
  // Made in the constructor; the transport and the network watch hold it.
  std::shared_ptr<vela::media::FactoryStatsSources> stats_sources_;
  // Made in the constructor; the simulcast adapter factory shares it. Its
  // receiver is `encoder_statistics_`, which hands each item to the video
  // send statistics and then to `app_encode_errors_`, where
  // SetEncodeErrorCallback's receiver is.
  std::shared_ptr<vela::media::EncodeErrorRelay> encode_errors_;
  std::shared_ptr<vela::media::EncodeErrorRelay> app_encode_errors_;
  std::unique_ptr<vela::media::EncodeErrorCallback> encoder_statistics_;
  // Made in the constructor; this factory's own, so that engines of one
  // process never share a route.
  std::shared_ptr<vela::media::ReceiveStatsRoutes> receive_routes_;
  // Made with the engine's jitter-buffer factory; the record set before that
  // waits in `neteq_settings_pending_`.
  mutable std::mutex neteq_settings_mutex_;
  std::unique_ptr<vela::media::NeteqProcessSettings> neteq_settings_;
  vela::media::NeteqProcessConfig neteq_settings_pending_;
  // Made with the engine's factory; goes in the destructor, after it.
  std::unique_ptr<vela::media::NetworkChangeWatch> network_change_watch_;
};

}  // namespace zuv::base
