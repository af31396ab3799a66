#include "sdk/base/pc_channel/peer_connection_channel_observers.h"

#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/connection_stats_source.h"
#include "p2p/base/connection.h"
#include "media_engine/stats/peer_connection_stats_source.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::base {

// ---- PeerConnectionForwarder ---------------------------------------------------

PeerConnectionForwarder::PeerConnectionForwarder() = default;

PeerConnectionForwarder::~PeerConnectionForwarder() = default;

void PeerConnectionForwarder::Attach(std::weak_ptr<PeerConnectionChannel> channel) {
  std::lock_guard<std::mutex> lock(mutex_);
  channel_ = std::move(channel);
}

void PeerConnectionForwarder::Detach() {
  std::weak_ptr<PeerConnectionChannel> released;
  std::lock_guard<std::mutex> lock(mutex_);
  released.swap(channel_);
}

bool PeerConnectionForwarder::attached() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return !channel_.expired();
}

std::shared_ptr<PeerConnectionChannel> PeerConnectionForwarder::Lock() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_.lock();
}

void PeerConnectionForwarder::WatchDtls(rtc::scoped_refptr<webrtc::DtlsTransportInterface> transport,
                                        rtc::Thread* network_thread) {
  if (!transport || !network_thread || watching_.load()) return;
  network_thread->BlockingCall([&] {
    if (dtls_) return;
    dtls_ = transport;
    watching_.store(true);
    dtls_started_ = false;
    dtls_finished_ = false;
    dtls_->RegisterObserver(this);
    // A handshake that began before the watch is reported as it stands.
    ReportDtls(dtls_->Information().state());
  });
}

void PeerConnectionForwarder::UnwatchDtls(rtc::Thread* network_thread) {
  if (!network_thread || !watching_.load()) return;
  network_thread->BlockingCall([&] {
    if (dtls_) dtls_->UnregisterObserver();
    dtls_ = nullptr;
    watching_.store(false);
  });
}

bool PeerConnectionForwarder::watching_dtls() const {
  return watching_.load();
}

void PeerConnectionForwarder::SetStatsSource(std::weak_ptr<vela::media::PeerConnectionStatsSource> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  stats_source_ = std::move(source);
}

std::shared_ptr<vela::media::PeerConnectionStatsSource> PeerConnectionForwarder::LockStatsSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stats_source_.lock();
}

void PeerConnectionForwarder::ReportDtls(webrtc::DtlsTransportState state) {
  using State = webrtc::DtlsTransportState;
  if (state != State::kConnecting && state != State::kConnected && state != State::kFailed) return;
  if (dtls_finished_) return;
  auto channel = Lock();
  if (!dtls_started_) {
    dtls_started_ = true;
    if (channel) channel->OnIceConnectionDtlsHandShakeStarted();
  }
  if (state == State::kConnected || state == State::kFailed) {
    if (auto source = LockStatsSource()) source->OnDtlsHandshakeResult(state == State::kConnected);
  }
  if (state == State::kConnected) {
    dtls_finished_ = true;
    if (channel) channel->OnIceConnectionDtlsHandShakeSuccess();
  } else if (state == State::kFailed) {
    dtls_finished_ = true;
    if (channel) channel->OnIceConnectionDtlsHandShakeError();
  }
}

void PeerConnectionForwarder::OnStateChange(webrtc::DtlsTransportInformation info) {
  ReportDtls(info.state());
}

void PeerConnectionForwarder::OnError(webrtc::RTCError error) {
  VELA_LOG(WARNING) << "DTLS transport error: " << error.message();
}

void PeerConnectionForwarder::OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) {
  if (auto source = LockStatsSource()) source->OnSignalingStateChange(static_cast<int32_t>(new_state));
  auto channel = Lock();
  if (!channel) return;
  channel->OnSignalingChange(new_state);
  // A description was applied: the channel looks for its DTLS transport and
  // new senders and receivers on the SDK thread.
  if (new_state != webrtc::PeerConnectionInterface::kClosed) {
    std::weak_ptr<PeerConnectionChannel> weak = channel;
    SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION("OnSignalingChange"), [weak] {
      if (auto owner = weak.lock()) owner->OnDescriptionApplied();
    });
  }
}

void PeerConnectionForwarder::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  if (auto channel = Lock()) channel->OnAddStream(std::move(stream));
}

void PeerConnectionForwarder::OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) {
  if (auto channel = Lock()) channel->OnRemoveStream(std::move(stream));
}

void PeerConnectionForwarder::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) {
  if (auto channel = Lock()) channel->OnDataChannel(std::move(data_channel));
}

void PeerConnectionForwarder::OnRenegotiationNeeded() {
  if (auto channel = Lock()) channel->OnRenegotiationNeeded();
}

void PeerConnectionForwarder::OnNegotiationNeededEvent(uint32_t event_id) {
  if (auto channel = Lock()) channel->OnNegotiationNeededEvent(event_id);
}

void PeerConnectionForwarder::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  if (auto source = LockStatsSource()) source->OnIceConnectionStateChange(static_cast<int32_t>(new_state));
  if (auto channel = Lock()) channel->OnIceConnectionChange(new_state);
}

void PeerConnectionForwarder::OnStandardizedIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  if (auto channel = Lock()) channel->OnStandardizedIceConnectionChange(new_state);
}

void PeerConnectionForwarder::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState new_state) {
  if (auto channel = Lock()) channel->OnConnectionChange(new_state);
}

void PeerConnectionForwarder::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState new_state) {
  if (auto channel = Lock()) channel->OnIceGatheringChange(new_state);
}

void PeerConnectionForwarder::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (auto channel = Lock()) channel->OnIceCandidate(candidate);
}

void PeerConnectionForwarder::OnIceCandidateError(const std::string& address,
                                                  int port,
                                                  const std::string& url,
                                                  int error_code,
                                                  const std::string& error_text) {
  if (auto channel = Lock()) channel->OnIceCandidateError(address, port, url, error_code, error_text);
}

void PeerConnectionForwarder::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) {
  if (auto channel = Lock()) channel->OnIceCandidatesRemoved(candidates);
}

void PeerConnectionForwarder::OnIceConnectionReceivingChange(bool receiving) {
  if (auto channel = Lock()) channel->OnIceConnectionReceivingChange(receiving);
}

void PeerConnectionForwarder::SetConnectionStatsSource(std::weak_ptr<vela::media::StatsSource> source) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_source_ = std::move(source);
}

std::string CandidatePairText(const cricket::CandidatePairInterface& pair) {
  const cricket::Candidate& local = pair.local_candidate();
  const cricket::Candidate& remote = pair.remote_candidate();
  return local.type() + " " + local.address().ToString() + "->" + remote.type() + " " + remote.address().ToString();
}

void PeerConnectionForwarder::OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) {
  const cricket::CandidatePair& pair = event.selected_candidate_pair;
  std::string text = CandidatePairText(pair);
  std::shared_ptr<vela::media::StatsSource> source;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    source = connection_source_.lock();
  }
  if (source) {
    source->PushEvent(vela::media::MakeConnectionSelectedEvent(
        vela::media::StatsNowMs(), selected_pair_, text, pair.local_candidate().address().ToString(),
        pair.remote_candidate().address().ToString(), event.reason));
  }
  selected_pair_ = std::move(text);
  if (auto channel = Lock()) channel->OnIceSelectedCandidatePairChanged(event);
}

void PeerConnectionForwarder::OnAddTrack(
    rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
    const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) {
  if (auto channel = Lock()) channel->OnAddTrack(std::move(receiver), streams);
}

void PeerConnectionForwarder::OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) {
  if (auto channel = Lock()) channel->OnTrack(std::move(transceiver));
}

void PeerConnectionForwarder::OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) {
  if (auto channel = Lock()) channel->OnRemoveTrack(std::move(receiver));
}

void PeerConnectionForwarder::OnInterestingUsage(int usage_pattern) {
  if (auto channel = Lock()) channel->OnInterestingUsage(usage_pattern);
}

void PeerConnectionForwarder::OnStateChange() {
  if (auto channel = Lock()) static_cast<webrtc::DataChannelObserver&>(*channel).OnStateChange();
}

void PeerConnectionForwarder::OnMessage(const webrtc::DataBuffer& buffer) {
  if (auto channel = Lock()) static_cast<webrtc::DataChannelObserver&>(*channel).OnMessage(buffer);
}

void PeerConnectionForwarder::OnBufferedAmountChange(uint64_t sent_data_size) {
  if (auto channel = Lock()) static_cast<webrtc::DataChannelObserver&>(*channel).OnBufferedAmountChange(sent_data_size);
}

}  // namespace zuv::base
