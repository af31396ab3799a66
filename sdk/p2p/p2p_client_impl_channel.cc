// The call's peer-connection channel behind the client's channel interface.
#include "sdk/p2p/p2p_client_impl_channel.h"

#include <memory>
#include <utility>

#include "sdk/p2p/p2p_peer_connection_channel.h"
#include "sdk/p2p/p2p_statistics.h"

namespace zuv::p2p {

namespace {

class PeerConnectionCallChannel : public P2pCallChannel {
 public:
  explicit PeerConnectionCallChannel(std::shared_ptr<P2pPeerConnectionChannel> channel)
      : channel_(std::move(channel)) {}

  int32_t role() const override { return channel_->role(); }
  int64_t invite_rtt() const override { return channel_->invite_rtt(); }
  uint32_t remote_audio_ssrc() const override { return channel_->remote_audio_ssrc(); }
  std::string local_ice_ufrag() const override { return channel_->local_ice_ufrag(); }
  std::string local_stream_id() const override { return channel_->local_stream_id(); }

  void SetObserver(std::weak_ptr<P2pPeerConnectionChannelObserver> observer) override {
    channel_->SetObserver(std::move(observer));
  }
  void SetStatisticsRegistry(std::weak_ptr<vela::media::WebrtcStatisticsInterface> registry) override {
    channel_->SetStatisticsRegistry(std::move(registry));
  }
  void EnableWaitRelayCandidate(bool enable) override { channel_->EnableWaitRelayCandidate(enable); }
  void EnableVideoCall(bool enable) override { channel_->EnableVideoCall(enable); }
  void EnableDataChannel(bool enable) override { channel_->EnableDataChannel(enable); }
  void UpdateMuteStatus(bool audio_muted, bool video_muted) override {
    channel_->UpdateMuteStatus(audio_muted, video_muted);
  }
  void SetCustomerInfo(const std::string& key, const std::string& value) override {
    channel_->SetCustomerInfo(key, value);
  }
  void SetConfig(const std::string& key, bool enable) override { channel_->SetConfig(key, enable); }

  void MakeCall(const std::string& call_id,
                const Party& callee,
                const std::string& biz_type,
                std::shared_ptr<zuv::base::LocalStream> stream,
                const std::string& attachment,
                SuccessCallback on_success,
                FailureCallback on_failure) override {
    channel_->MakeCall(call_id, callee, biz_type, std::move(stream), attachment, std::move(on_success),
                       std::move(on_failure));
  }
  void PrepareAnswer(const std::string& call_id,
                     std::shared_ptr<zuv::base::LocalStream> stream,
                     const webrtc::SessionDescriptionInterface* offer,
                     SuccessCallback on_success,
                     FailureCallback on_failure) override {
    channel_->PrepareAnswer(call_id, std::move(stream), offer, std::move(on_success), std::move(on_failure));
  }
  void AcceptCall(const std::string& call_id,
                  std::shared_ptr<zuv::base::LocalStream> stream,
                  const webrtc::SessionDescriptionInterface* offer,
                  SuccessCallback on_success,
                  FailureCallback on_failure) override {
    channel_->AcceptCall(call_id, std::move(stream), offer, std::move(on_success), std::move(on_failure));
  }
  void ConfirmCall(const std::string& call_id,
                   const webrtc::SessionDescriptionInterface* answer,
                   SuccessCallback on_success,
                   FailureCallback on_failure) override {
    channel_->ConfirmCall(call_id, answer, std::move(on_success), std::move(on_failure));
  }
  void OnCalleeRing() override { channel_->OnCalleeRing(); }
  void OnCallerConfirmCall() override { channel_->OnCallerConfirmCall(); }

  void AddRemoteCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) override {
    channel_->AddRemoteCandidate(std::move(candidate));
  }
  void RemoveRemoteCandidates(const std::vector<cricket::Candidate>& candidates) override {
    channel_->RemoveRemoteCandidates(candidates);
  }

  void SetMuteStatus(int32_t track_kind, bool muted, SuccessCallback on_success, FailureCallback on_failure) override {
    channel_->SetMuteStatus(track_kind, muted, std::move(on_success), std::move(on_failure));
  }
  void StartCloudRecord(RecordSuccessCallback on_success, FailureCallback on_failure) override {
    channel_->StartCloudRecord(std::move(on_success), std::move(on_failure));
  }
  // Stopping cannot fail: the channel only drops (answers) a pending request.
  void StopCloudRecord(SuccessCallback on_success, FailureCallback) override {
    channel_->StopCloudRecord(std::move(on_success));
  }

  void DataChannelSendData(const std::unique_ptr<webrtc::DataBuffer>& buffer) override {
    channel_->DataChannelSendData(buffer);
  }
  void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                               std::shared_ptr<zuv::base::EncodedFrameObserver> observer) override {
    channel_->SetEncodedFrameObserver(std::move(stream), std::move(observer));
  }
  void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override {
    channel_->RequestKeyFrame(std::move(stream));
  }

  void Close() override { channel_->Close(); }

 private:
  const std::shared_ptr<P2pPeerConnectionChannel> channel_;
};

}  // namespace

std::shared_ptr<P2pCallChannel> MakePeerConnectionCallChannel(const P2pCallChannelParams& params) {
  auto channel = P2pPeerConnectionChannel::Create(params.call_id, params.role, params.configuration,
                                                  params.statistics, params.dialog_manager, params.factory,
                                                  params.config);
  if (!channel)
    return nullptr;
  return std::make_shared<PeerConnectionCallChannel>(std::move(channel));
}

}  // namespace zuv::p2p
