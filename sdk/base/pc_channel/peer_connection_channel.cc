// PeerConnectionChannel: configuration, construction, threads and lifetime.
#include "sdk/base/pc_channel/peer_connection_channel.h"

#include <thread>
#include <utility>

#include "api/video_codecs/sdp_video_format.h"
#include "media/base/media_constants.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/relay_preferring_ice.h"
#include "media_engine/pc/track_batch_layer.h"
#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/connection_field_trials.h"
#include "media_engine/stats/peer_connection_stats_source.h"
#include "media_engine/stats/video_render_stats_sink.h"
#include "media_engine/stats/webrtc_statistics.h"
#include "pc/session_description.h"
#include "sdk/base/codecs/encoder_factory/simulcast_rate_allocator_mk2.h"
#include "sdk/base/delay/end_to_end_delay_stats.h"
#include "sdk/base/delay/rtp_receiver_observer.h"
#include "sdk/base/delay/rtp_sender_observer.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/functional_sdp_observers.h"
#include "sdk/base/pc_channel/peer_connection_channel_taps.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/sdp_utils/video_software_encoder_factory.h"
#include "sdk/base/video_dump/video_dumper.h"

namespace zuv::base {

PeerConnectionChannelConfiguration::PeerConnectionChannelConfiguration() = default;

PeerConnectionChannelConfiguration::PeerConnectionChannelConfiguration(
    webrtc::PeerConnectionInterface::RTCConfigurationType type)
    : webrtc::PeerConnectionInterface::RTCConfiguration(type) {}


// What a channel leaves behind: closed on the SDK thread (or, when that no
// longer runs, on the engine's signalling thread) and released there.
class PeerConnectionChannel::Teardown {
 public:
  Teardown() = default;
  Teardown(Teardown&&) = default;
  ~Teardown() {
    if (done_ || last_resort_ || !factory) return;
    // The SDK thread dropped the task: the engine's signalling thread closes
    // instead, so that no engine object keeps calling a released observer.
    rtc::Thread* signaling = factory->signaling_thread();
    if (!signaling) return;
    auto rest = std::make_unique<Teardown>(std::move(*this));
    rest->last_resort_ = true;
    signaling->PostTask([rest = std::move(rest)]() mutable { rest->Run(); });
  }

  void Run() {
    done_ = true;
    if (forwarder) forwarder->Detach();
    if (data_channel) data_channel->UnregisterObserver();
    if (pc) {
      if (!receiver_observers.empty()) {
        for (const auto& receiver : pc->GetReceivers()) receiver->SetObserver(nullptr);
      }
      pc->Close();
    }
    for (auto& [id, tap] : taps) tap->ClearReaders();
    // The remote tracks outlive the channel's sinks on them unless taken
    // off: a track still broadcasting would call a freed sink.
    for (auto& [track, sink] : track_sinks) track->RemoveSink(sink.get());
    track_sinks.clear();
    if (forwarder && factory) forwarder->UnwatchDtls(factory->network_thread());
    data_channel = nullptr;
    pc = nullptr;
    taps.clear();
    sender_observers.clear();
    receiver_observers.clear();
    delay_stats = nullptr;
    forwarder = nullptr;
    if (last_resort_ && factory && factory.use_count() == 1) {
      // The factory's last reference must not go on its own signalling
      // thread, which it stops and joins.
      std::thread([factory = std::move(factory)]() mutable { factory.reset(); }).detach();
    }
    factory = nullptr;
  }

  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
  rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel;
  std::shared_ptr<PeerConnectionForwarder> forwarder;
  std::vector<std::pair<std::string, rtc::scoped_refptr<FrameTapTransformer>>> taps;
  std::vector<std::pair<rtc::scoped_refptr<webrtc::VideoTrackInterface>,
                        std::shared_ptr<rtc::VideoSinkInterface<webrtc::VideoFrame>>>>
      track_sinks;
  std::map<std::string, std::vector<std::shared_ptr<RtpSenderObserver>>> sender_observers;
  std::map<std::string, std::vector<std::shared_ptr<RtpReceiverObserver>>> receiver_observers;
  std::shared_ptr<EndToEndDelayStats> delay_stats;
  std::shared_ptr<PeerConnectionDependencyFactory> factory;

 private:
  bool done_ = false;
  bool last_resort_ = false;
};

PeerConnectionChannel::PeerConnectionChannel(PeerConnectionChannelConfiguration configuration,
                                             std::shared_ptr<PeerConnectionDependencyFactory> factory,
                                             std::shared_ptr<MvxConfigHolder> mvx_config)
    : mvx_config_(std::move(mvx_config)),
      configuration_(std::move(configuration)),
      factory_(std::move(factory)),
      forwarder_(std::make_shared<PeerConnectionForwarder>()),
      relay_preference_(std::make_shared<vela::media::RelayPreference>()) {
  InitializePeerConnection();
}

PeerConnectionChannel::~PeerConnectionChannel() {
  CloseTrackLayer();
  Teardown teardown;
  teardown.pc = std::move(peer_connection_);
  teardown.data_channel = std::move(data_channel_);
  teardown.forwarder = std::move(forwarder_);
  for (auto& [id, tap] : sender_taps_) teardown.taps.emplace_back(id, std::move(tap));
  for (auto& [id, tap] : receiver_taps_) teardown.taps.emplace_back(id, std::move(tap));
  for (auto& [id, entry] : dump_sinks_) teardown.track_sinks.emplace_back(std::move(entry.first), std::move(entry.second));
  for (auto& [id, entry] : render_stats_sinks_)
    teardown.track_sinks.emplace_back(std::move(entry.first), std::move(entry.second));
  teardown.sender_observers = std::move(sender_observers_);
  teardown.receiver_observers = std::move(receiver_observers_);
  teardown.delay_stats = std::move(delay_stats_);
  teardown.factory = std::move(factory_);
  if (sdk_thread::IsCurrent()) {
    teardown.Run();
    return;
  }
  // An engine thread (a notification held the last reference) or any other
  // thread: the SDK thread closes; nobody waits for it.
  SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("~PeerConnectionChannel"),
                  [teardown = std::move(teardown)]() mutable { teardown.Run(); });
}

std::shared_ptr<vela::media::MvxConfig> PeerConnectionChannel::config() const {
  return vela::media::GetMvxConfig(mvx_config_ ? mvx_config_->config() : nullptr);
}

namespace pc_channel_detail {

// The encoder factory's answer for "H264", the same for every channel.
H264EncoderInfo QueryH264EncoderInfo(const std::shared_ptr<vela::media::MvxConfig>& config) {
  static const H264EncoderInfo info = [&config] {
    const VideoSoftwareEncoderFactory::CodecInfo codec =
        VideoSoftwareEncoderFactory().QueryVideoEncoder(webrtc::SdpVideoFormat(cricket::kH264CodecName), config);
    H264EncoderInfo result;
    result.hardware_accelerated = codec.is_hardware_accelerated;
    result.internal_source = codec.has_internal_source;
    result.engine_flag = false;
    result.engine_flag_forced = true;
    return result;
  }();
  return info;
}

}  // namespace pc_channel_detail

void PeerConnectionChannel::InitializePeerConnection() {
  RTC_CHECK(sdk_thread::IsCurrent());
  // DTLS-SRTP is always on in this engine; its old switch is not written.
  configuration_.sdp_semantics =
      configuration_.plan_b ? webrtc::SdpSemantics::kPlanB_DEPRECATED : webrtc::SdpSemantics::kUnifiedPlan;
  offer_answer_options_.offer_to_receive_video = 1;
  offer_answer_options_.offer_to_receive_audio = 1;
  factory_capabilities_ = pc_channel_detail::QueryH264EncoderInfo(config());

  peer_connection_ = nullptr;
  connection_statistics_ = std::make_shared<vela::media::ConnectionStatsBinding>();
  if (factory_ && factory_->pc_thread()) {
    peer_connection_ = factory_->pc_thread()->Invoke<rtc::scoped_refptr<webrtc::PeerConnectionInterface>>(
        RTC_FROM_HERE_WITH_FUNCTION("CreatePeerConnection"),
        [this]() -> rtc::scoped_refptr<webrtc::PeerConnectionInterface> {
          const auto& pc_factory = factory_->GetPeerConnectionFactory();
          if (!pc_factory) return nullptr;
          webrtc::PeerConnectionDependencies dependencies(forwarder_.get());
          dependencies.ice_transport_factory =
              std::make_unique<vela::media::RelayPreferringIceTransportFactory>(relay_preference_);
          dependencies.trials = std::make_unique<vela::media::ConnectionFieldTrials>(connection_statistics_,
                                                                                    factory_->own_field_trials());
          factory_->LogMediaAdditions(dependencies.trials.get());
          // Mk2 for H.264 and single-layer AV1, the release's for the rest.
          dependencies.video_bitrate_allocator_factory = vela::media::CreateEngineVideoBitrateAllocatorFactory();
          auto result = pc_factory->CreatePeerConnectionOrError(configuration_, std::move(dependencies));
          if (!result.ok()) {
            VELA_LOG(ERROR) << "CreatePeerConnection failed: " << result.error().message();
            return nullptr;
          }
          return result.MoveValue();
        });
  }
  if (!peer_connection_) {
    VELA_LOG_T(ERROR) << "Initialize PeerConnection failed: the factory gave no peer connection";
  } else if (configuration_.plan_b) {
    track_layer_ = vela::media::TrackBatchLayer::Create(factory_->signaling_thread(), peer_connection_,
                                                        offer_answer_options_);
  }

  for (const auto& [key, value] : customer_info_) {
    VELA_LOG(INFO) << "peerconnection[" << vela::base::AddressText(peer_connection_.get())
                   << "]: customerInfo " << key << ":" << value;
  }
  UpdateBweSettings();
  const vela::media::Av1Config av1 = config()->GetAv1Config();
  if (av1.enable_camera_encode || av1.enable_screen_encode || av1.enable_decode) AddDefaultVideoCodecs();
  VELA_LOG(INFO) << "Initialize PeerConnection, peerconnection:"
                 << vela::base::AddressText(peer_connection_.get());
}

void PeerConnectionChannel::BindConnectionStatistics(
    const std::shared_ptr<vela::media::WebrtcStatisticsInterface>& registry, const std::string& id) {
  if (connection_statistics_) {
    connection_statistics_->Bind(std::dynamic_pointer_cast<vela::media::WebrtcStatistics>(registry), id);
  }
}

void PeerConnectionChannel::AttachPeerConnectionStats(
    const std::shared_ptr<vela::media::PeerConnectionStatsSource>& source) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!forwarder_ || peer_connection_stats_.lock() == source) return;
  peer_connection_stats_ = source;
  // The state the connection is in when the source comes (stable at first).
  if (source && peer_connection_) {
    source->OnSignalingStateChange(static_cast<int32_t>(peer_connection_->signaling_state()));
  }
  forwarder_->SetStatsSource(source);
}

void PeerConnectionChannel::AttachConnectionStats(const std::weak_ptr<vela::media::StatsSource>& source) {
  if (forwarder_) forwarder_->SetConnectionStatsSource(source);
}

void PeerConnectionChannel::EnsureForwarderAttached() {
  // Empty while a derived constructor runs (or when a derived class shares
  // ownership through a second enable_shared_from_this); a later operation,
  // or an observer maker given the channel itself, attaches.
  AttachForwarder(weak_from_this());
}

void PeerConnectionChannel::AttachForwarder(const std::weak_ptr<PeerConnectionChannel>& self) {
  if (!forwarder_ || forwarder_->attached()) return;
  auto owner = self.lock();
  if (owner.get() == this) forwarder_->Attach(self);
}

void PeerConnectionChannel::CloseTrackLayer() {
  if (!track_layer_) return;
  track_layer_->Close();
  track_layer_ = nullptr;
}

void PeerConnectionChannel::ResetPeerConnection() {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  CloseTrackLayer();
  ReleaseDataChannel(/*close=*/false);
  if (peer_connection_) {
    if (!receiver_observers_.empty()) {
      for (const auto& receiver : peer_connection_->GetReceivers()) receiver->SetObserver(nullptr);
    }
    peer_connection_->Close();
  }
  ClearTaps();
  if (forwarder_ && factory_) forwarder_->UnwatchDtls(factory_->network_thread());
  peer_connection_ = nullptr;
  InitializePeerConnection();
}

void PeerConnectionChannel::ClosePeerConnection() {
  RTC_CHECK(sdk_thread::IsCurrent());
  CloseTrackLayer();
  if (!peer_connection_) return;
  if (!receiver_observers_.empty()) {
    for (const auto& receiver : peer_connection_->GetReceivers()) receiver->SetObserver(nullptr);
  }
  peer_connection_->Close();
  ClearTaps();
  if (forwarder_ && factory_) forwarder_->UnwatchDtls(factory_->network_thread());
  peer_connection_ = nullptr;
}

bool PeerConnectionChannel::IsPeerConnectionNull() const {
  return !peer_connection_;
}

void PeerConnectionChannel::SetCustomerInfo(const std::string& key, const std::string& value) {
  if (peer_connection_) {
    VELA_LOG(INFO) << "peerconnection[" << vela::base::AddressText(peer_connection_.get())
                   << "]: customerInfo " << key << ":" << value;
  }
  customer_info_[key] = value;
}

void PeerConnectionChannel::UpdateBweSettings() {
  if (!peer_connection_) {
    VELA_LOG(WARNING) << "UpdateBweSettings abort, peerconnection is null";
    return;
  }
  const vela::media::BweConfig bwe = config()->GetBweConfig();
  if (bwe.start_bandwidth_bps <= 0 && bwe.min_bandwidth_bps <= 0 && bwe.max_bandwidth_bps <= 0) return;
  webrtc::BitrateSettings settings;
  if (bwe.min_bandwidth_bps > 0) settings.min_bitrate_bps = bwe.min_bandwidth_bps;
  if (bwe.start_bandwidth_bps > 0) settings.start_bitrate_bps = bwe.start_bandwidth_bps;
  if (bwe.max_bandwidth_bps > 0) settings.max_bitrate_bps = bwe.max_bandwidth_bps;
  VELA_LOG(INFO) << "UpdateBweSettings, min:" << settings.min_bitrate_bps.value_or(0)
                 << ", start:" << settings.start_bitrate_bps.value_or(0)
                 << ", max:" << settings.max_bitrate_bps.value_or(0);
  const webrtc::RTCError result = peer_connection_->SetBitrate(settings);
  if (!result.ok()) VELA_LOG(WARNING) << "UpdateBweSettings, SetBitrate: " << result.message();
}

void PeerConnectionChannel::AddDefaultVideoCodecs() {
  std::vector<VideoCodecPreference>& video = configuration_.video;
  if (video.empty()) {
    int64_t max_kbps = config()->GetPublishConfig().camera.max_bitrate_kpbs;
    if (max_kbps < 1) max_kbps = 1200;
    VELA_LOG(INFO) << "Empty video configuration. Adding h264 by default. max_kbps = " << max_kbps;
    VideoCodecPreference h264;
    h264.codec.name = VideoCodecType::H264;
    h264.max_bitrate = static_cast<uint64_t>(max_kbps);
    video.push_back(h264);
  }
  bool has_av1 = false;
  const VideoCodecPreference* last_h264 = nullptr;
  for (const auto& entry : video) {
    if (entry.codec.name == VideoCodecType::AV1) has_av1 = true;
    if (entry.codec.name == VideoCodecType::H264) last_h264 = &entry;
  }
  if (has_av1 || !last_h264) return;
  VideoCodecPreference av1;
  av1.codec.name = VideoCodecType::AV1;
  av1.max_bitrate = last_h264->max_bitrate;
  video.insert(video.begin(), av1);
  VELA_LOG(INFO) << "Adding AV1 configuration.";
}

rtc::scoped_refptr<webrtc::CreateSessionDescriptionObserver> PeerConnectionChannel::MakeCreateSdpObserver(
    std::weak_ptr<PeerConnectionChannel> self) {
  RTC_CHECK(sdk_thread::IsCurrent());
  AttachForwarder(self);
  return MakeFunctionalCreateSdpObserver(
      [self](std::unique_ptr<webrtc::SessionDescriptionInterface> description) {
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"),
                        [self, description = std::move(description)]() mutable {
                          if (auto channel = self.lock()) {
                            channel->OnCreateSessionDescriptionSuccess(description.get());
                          }
                        });
      },
      [self](const std::string& error) {
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [self, error]() {
          if (auto channel = self.lock()) channel->OnCreateSessionDescriptionFailure(error);
        });
      });
}

rtc::scoped_refptr<webrtc::SetSessionDescriptionObserver> PeerConnectionChannel::MakeSetSdpObserver(
    std::weak_ptr<PeerConnectionChannel> self,
    std::function<void()> on_success,
    std::function<void(const std::string&)> on_failure) {
  RTC_CHECK(sdk_thread::IsCurrent());
  AttachForwarder(self);
  return MakeFunctionalSetSdpObserver(
      [self, on_success = std::move(on_success)]() {
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [self, on_success]() {
          auto channel = self.lock();
          if (!channel) return;
          channel->OnDescriptionApplied();
          if (on_success) on_success();
        });
      },
      [self, on_failure = std::move(on_failure)](const std::string& error) {
        SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("operator()"), [self, on_failure, error]() {
          auto channel = self.lock();
          if (channel && on_failure) on_failure(error);
        });
      });
}

void PeerConnectionChannel::OnDescriptionApplied() {
  RTC_CHECK(sdk_thread::IsCurrent());
  EnsureForwarderAttached();
  if (!peer_connection_ || !factory_) return;
  WatchFirstDtlsTransport();
  if (delay_stats_ || !sender_taps_.empty()) {
    factory_->signaling_thread()->Invoke<void>(RTC_FROM_HERE_WITH_FUNCTION("OnDescriptionApplied"), [this] {
      InstallDelayReaders();
      RefreshEncodedFrameAdapters();
    });
  }
}

void PeerConnectionChannel::WatchFirstDtlsTransport() {
  if (!forwarder_ || forwarder_->watching_dtls()) return;
  // Transceivers are read on the signalling thread; the SCTP transport (a
  // data-only connection) belongs to the network thread.
  rtc::scoped_refptr<webrtc::SctpTransportInterface> sctp;
  auto transport = factory_->signaling_thread()->Invoke<rtc::scoped_refptr<webrtc::DtlsTransportInterface>>(
      RTC_FROM_HERE_WITH_FUNCTION("WatchFirstDtlsTransport"),
      [this, &sctp]() -> rtc::scoped_refptr<webrtc::DtlsTransportInterface> {
        if (configuration_.plan_b) {
          // Plan B lists no transceivers (the engine stops on the call) and
          // its senders carry no DTLS transport: the first section's.
          const webrtc::SessionDescriptionInterface* local = peer_connection_->local_description();
          if (local && local->description() && !local->description()->contents().empty()) {
            if (auto dtls = peer_connection_->LookupDtlsTransportByMid(local->description()->contents()[0].name)) {
              return dtls;
            }
          }
        } else {
          for (const auto& transceiver : peer_connection_->GetTransceivers()) {
            if (auto dtls = transceiver->sender()->dtls_transport()) return dtls;
          }
        }
        sctp = peer_connection_->GetSctpTransport();
        return nullptr;
      });
  if (!transport && sctp) {
    transport = factory_->network_thread()->Invoke<rtc::scoped_refptr<webrtc::DtlsTransportInterface>>(
        RTC_FROM_HERE_WITH_FUNCTION("WatchFirstDtlsTransport"), [&sctp] { return sctp->dtls_transport(); });
  }
  if (transport) forwarder_->WatchDtls(std::move(transport), factory_->network_thread());
}

// ---- Data-channel notifications -----------------------------------------------

void PeerConnectionChannel::OnStateChange() {
  OnDataChannelStateChange();
}

void PeerConnectionChannel::OnMessage(const webrtc::DataBuffer& buffer) {
  OnDataChannelMessage(buffer);
}

int32_t PeerConnectionChannel::VideoContentHint(const webrtc::VideoTrackInterface&) const {
  return 0;
}

}  // namespace zuv::base
