// ConferenceRmccPeerConnectionChannel: construction, call control, the peer
// connection's notifications and the data channel.
#include "sdk/conference/peer_connection/conference_rmcc_peer_connection_channel.h"

#include <atomic>
#include <chrono>
#include <utility>

#include "media_engine/rtc_base/location.h"
#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"

namespace zuv::conference {

namespace {

// Traces one call operation: an enter line now, a leave line with the
// elapsed milliseconds when the scope ends, whatever the outcome.
class RmccScopedTrace {
 public:
  explicit RmccScopedTrace(const char* function)
      : function_(function), sequence_(++sequence_counter_), start_(std::chrono::steady_clock::now()) {
    ++depth_;
    VELA_LOG(INFO) << "[trace enter][" << depth_ << "](" << sequence_ << ") " << function_;
  }
  ~RmccScopedTrace() {
    const int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - start_)
                                .count();
    --depth_;
    VELA_LOG(INFO) << "[trace leave][" << depth_ << "](" << sequence_ << ") " << function_
                   << ", elapse:" << elapsed;
  }
  RmccScopedTrace(const RmccScopedTrace&) = delete;
  RmccScopedTrace& operator=(const RmccScopedTrace&) = delete;

 private:
  static inline std::atomic<int64_t> sequence_counter_{0};
  static inline thread_local int depth_ = 0;
  const char* const function_;
  const int64_t sequence_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace


ConferenceRmccPeerConnectionChannel::ConferenceRmccPeerConnectionChannel(
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config)
    : PeerConnectionChannel(std::move(configuration), factory, std::move(mvx_config)),
      own_factory_(std::move(factory)) {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::ctor";
  SetConfig("p2p", true);
}

ConferenceRmccPeerConnectionChannel::~ConferenceRmccPeerConnectionChannel() {
  // Any thread: nothing here waits; the base hands the peer connection's
  // teardown to the SDK thread when this is not it.
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::dtor";
  queued_local_candidates_.clear();
}

std::shared_ptr<ConferenceRmccPeerConnectionChannel> MakeConferenceRmccPeerConnectionChannel(
    zuv::base::PeerConnectionChannelConfiguration configuration,
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory,
    std::shared_ptr<zuv::base::MvxConfigHolder> mvx_config) {
  RTC_CHECK(zuv::base::SdkThread::IsCurrent());
  // The base's enable_shared_from_this is the weak self-reference that every
  // posted task and description observer holds.
  std::shared_ptr<ConferenceRmccPeerConnectionChannel> channel(new ConferenceRmccPeerConnectionChannel(
      std::move(configuration), std::move(factory), std::move(mvx_config)));
  if (channel->IsPeerConnectionNull()) {
    VELA_LOG(ERROR) << "MakeConferenceRmccPeerConnectionChannel: no peer connection";
    return nullptr;
  }
  return channel;
}

std::weak_ptr<ConferenceRmccPeerConnectionChannel> ConferenceRmccPeerConnectionChannel::weak_self() {
  return std::static_pointer_cast<ConferenceRmccPeerConnectionChannel>(weak_from_this().lock());
}

std::shared_ptr<ConferenceRmccPeerConnectionChannelObserver> ConferenceRmccPeerConnectionChannel::observer() const {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  return observer_.lock();
}

void ConferenceRmccPeerConnectionChannel::SetObserver(
    std::weak_ptr<ConferenceRmccPeerConnectionChannelObserver> observer) {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  observer_ = std::move(observer);
}

void ConferenceRmccPeerConnectionChannel::SetCustomerInfo(const std::string& key, const std::string& value) {
  PeerConnectionChannel::SetCustomerInfo(key, value);
}

std::string ConferenceRmccPeerConnectionChannel::remote_user_id() const {
  std::lock_guard<std::mutex> lock(peer_mutex_);
  return remote_user_id_;
}

int32_t ConferenceRmccPeerConnectionChannel::session_state() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  return session_state_;
}

size_t ConferenceRmccPeerConnectionChannel::queued_candidate_count() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  return queued_local_candidates_.size();
}

std::vector<cricket::Candidate> ConferenceRmccPeerConnectionChannel::queued_candidates() const {
  RTC_CHECK(sdk_thread::IsCurrent());
  std::vector<cricket::Candidate> result;
  result.reserve(queued_local_candidates_.size());
  for (const auto& queued : queued_local_candidates_) result.push_back(queued->candidate());
  return result;
}

void ConferenceRmccPeerConnectionChannel::ReportError(int32_t code, const std::string& message) {
  if (auto target = observer()) target->OnError(code, message);
}

void ConferenceRmccPeerConnectionChannel::RenewPeerConnectionIfUsed() {
  if (!peer_connection_used_) return;
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": renewing the peer connection of an earlier call";
  ResetPeerConnection();
  // Notifications of the closed peer connection still queued on the SDK
  // thread are dropped from now on.
  pc_generation_.fetch_add(1);
  peer_connection_used_ = false;
  SetConfig("p2p", true);
}

// ---- Call control ---------------------------------------------------------------

void ConferenceRmccPeerConnectionChannel::MakeCall(const std::string& remote_user_id) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RmccScopedTrace trace("ConferenceRmccPeerConnectionChannel::MakeCall");
  if (session_state_ != kReady) {
    ReportError(kErrorWrongState, "MakeCall failed, pcc wrong state:" + std::to_string(session_state_));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    remote_user_id_ = remote_user_id;
  }
  canceled_.store(false);
  RenewPeerConnectionIfUsed();
  peer_connection_used_ = true;
  offer_answer_options_.offer_to_receive_audio = 0;
  offer_answer_options_.offer_to_receive_video = 0;
  CreateDataChannel(kDataChannelLabel);
  CreateOffer();
}

void ConferenceRmccPeerConnectionChannel::AcceptCall(const std::string& remote_user_id, const std::string& offer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RmccScopedTrace trace("ConferenceRmccPeerConnectionChannel::AcceptCall");
  if (session_state_ != kReady && session_state_ != kOfferReceived) {
    ReportError(kErrorWrongState, "AcceptCall failed, pcc wrong state:" + std::to_string(session_state_));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    remote_user_id_ = remote_user_id;
  }
  canceled_.store(false);
  if (session_state_ == kOfferReceived) {
    // A repeated acceptance: the answer goes now if a qualifying candidate
    // is already there.
    if (relay_candidate_gathered_.load() || (!wait_relay_candidate_ && local_candidate_gathered_.load())) {
      SendLocalDescription();
    }
    return;
  }
  RenewPeerConnectionIfUsed();
  ApplyRemoteDescription(webrtc::SdpType::kOffer, offer);
}

void ConferenceRmccPeerConnectionChannel::ConfirmCall(const std::string& answer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  RmccScopedTrace trace("ConferenceRmccPeerConnectionChannel::ConfirmCall");
  if (session_state_ != kOfferSent) {
    ReportError(kErrorWrongState, "ConfirmCall failed, wrong state:" + std::to_string(session_state_));
    return;
  }
  ApplyRemoteDescription(webrtc::SdpType::kAnswer, answer);
}

void ConferenceRmccPeerConnectionChannel::OnCallerConfirmCall() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::OnCallerConfirmCall";
  if (session_state_ != kAnswerSent) return;
  session_state_ = kConfirmed;
  if (!queued_local_candidates_.empty()) SendCandidatesAdd();
}

void ConferenceRmccPeerConnectionChannel::CancelCall() {
  RTC_CHECK(sdk_thread::IsCurrent());
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::CancelCall";
  canceled_.store(true);
  // Unregistered, closed and dropped.
  AdoptDataChannel(nullptr);
  session_state_ = kReady;
  relay_candidate_gathered_.store(false);
  local_candidate_gathered_.store(false);
  send_description_on_candidate_ = true;
  queued_local_candidates_.clear();
}

// ---- Notifications (signalling thread unless said otherwise) ----------------------

template <class F>
void ConferenceRmccPeerConnectionChannel::PostForGeneration(const char* location, uint64_t generation, F task) {
  zuv::base::SdkThread::Post(RTC_FROM_HERE_WITH_FUNCTION(location),
                             [weak = weak_self(), generation, task = std::move(task)]() mutable {
                               auto channel = weak.lock();
                               if (!channel || channel->pc_generation_.load() != generation) return;
                               task(*channel);
                             });
}

void ConferenceRmccPeerConnectionChannel::OnSignalingChange(
    webrtc::PeerConnectionInterface::SignalingState new_state) {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnSignalingChange, new_state:"
                 << static_cast<int>(new_state);
}

void ConferenceRmccPeerConnectionChannel::OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>) {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnAddStream";
}

void ConferenceRmccPeerConnectionChannel::OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface>) {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnRemoveStream";
}

void ConferenceRmccPeerConnectionChannel::OnRenegotiationNeeded() {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnRenegotiationNeeded";
}

void ConferenceRmccPeerConnectionChannel::OnIceConnectionChange(
    webrtc::PeerConnectionInterface::IceConnectionState new_state) {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnIceConnectionChange, new_state:"
                 << static_cast<int>(new_state);
  if (new_state != webrtc::PeerConnectionInterface::kIceConnectionFailed) return;
  PostForGeneration("OnIceConnectionChange", pc_generation_.load(),
                    [](ConferenceRmccPeerConnectionChannel& channel) { channel.OnIceFailed(); });
}

void ConferenceRmccPeerConnectionChannel::OnIceGatheringChange(
    webrtc::PeerConnectionInterface::IceGatheringState new_state) {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnIceGatheringChange, new_state:"
                 << static_cast<int>(new_state);
  if (new_state != webrtc::PeerConnectionInterface::kIceGatheringComplete) return;
  PostForGeneration("OnIceGatheringChange", pc_generation_.load(),
                    [](ConferenceRmccPeerConnectionChannel& channel) { channel.OnGatheringComplete(); });
}

void ConferenceRmccPeerConnectionChannel::OnIceConnectionDtlsHandShakeSuccess() {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnIceConnectionDtlsHandShakeSuccess";
}

void ConferenceRmccPeerConnectionChannel::OnIceConnectionDtlsHandShakeError() {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnIceConnectionDtlsHandShakeError";
}

void ConferenceRmccPeerConnectionChannel::OnIceConnectionDtlsHandShakeStarted() {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnIceConnectionDtlsHandShakeStarted";
}

void ConferenceRmccPeerConnectionChannel::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
  if (!candidate) return;
  std::string text;
  if (!candidate->ToString(&text)) {
    VELA_LOG(ERROR) << "Failed to serialize candidate";
    return;
  }
  PostForGeneration("OnIceCandidate", pc_generation_.load(),
                    [text = std::move(text), mid = candidate->sdp_mid(),
                     index = candidate->sdp_mline_index()](ConferenceRmccPeerConnectionChannel& channel) {
                      channel.OnLocalCandidateAdded(text, index, mid);
                    });
}

void ConferenceRmccPeerConnectionChannel::OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) {
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::OnIceCandidatesRemoved";
  PostForGeneration("OnIceCandidatesRemoved", pc_generation_.load(),
                    [candidates](ConferenceRmccPeerConnectionChannel& channel) {
                      channel.OnLocalCandidatesRemoved(candidates);
                    });
}

void ConferenceRmccPeerConnectionChannel::OnIceFailed() {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (canceled_.load()) {
    VELA_LOG(WARNING) << "action canceled";
    return;
  }
  VELA_LOG(ERROR) << "ConferenceRmccPeerConnectionChannel: ICE connection failed, session_state_:"
                  << session_state_;
  ReportError(kErrorPeerConnection, "ICE connection failed");
}

// ---- Data channel -----------------------------------------------------------------

void ConferenceRmccPeerConnectionChannel::OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) {
  VELA_LOG(INFO) << "ConferenceRmccPeerConnectionChannel::OnDataChannel, data_channel:"
                 << vela::base::AddressText(data_channel.get());
  PostForGeneration("OnDataChannel", pc_generation_.load(),
                    [data_channel = std::move(data_channel)](ConferenceRmccPeerConnectionChannel& channel) mutable {
                      channel.OnRemoteDataChannel(std::move(data_channel));
                    });
}

void ConferenceRmccPeerConnectionChannel::OnRemoteDataChannel(
    rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) {
  RTC_CHECK(sdk_thread::IsCurrent());
  // A data channel the far side replaces is unregistered and closed, so that
  // it reports nothing more.
  AdoptDataChannel(std::move(data_channel));
}

void ConferenceRmccPeerConnectionChannel::OnDataChannelStateChange() {
  VELA_LOG(INFO) << vela::base::AddressText(this) << ": ConferenceRmccPeerConnectionChannel::OnDataChannelStateChange";
}

void ConferenceRmccPeerConnectionChannel::OnDataChannelMessage(const webrtc::DataBuffer& buffer) {
  std::string peer;
  std::shared_ptr<ConferenceRmccPeerConnectionChannelObserver> target;
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    target = observer_.lock();
    if (!target) return;
    peer = remote_user_id_;
  }
  target->OnRemoteDataMessage(peer, buffer.data.cdata(), buffer.data.size(), buffer.binary);
}

void ConferenceRmccPeerConnectionChannel::SendDataChannelMessage(const webrtc::DataBuffer& buffer) {
  RTC_CHECK(sdk_thread::IsCurrent());
  if (!data_channel_) {
    VELA_LOG(ERROR) << "data_channel_ is null";
    return;
  }
  data_channel_->Send(buffer);
}

}  // namespace zuv::conference
