// What the P2P client needs of a call's channel, as one interface: the
// client reaches every call through it, the peer-connection channel stands
// behind it in production (MakePeerConnectionCallChannel), and tests put a
// recording channel behind it where no media is needed. Everything runs on
// the SDK thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/jsep.h"
#include "api/media_stream_interface.h"
#include "sdk/base/pc_channel/peer_connection_channel.h"
#include "sdk/p2p/signaling/dialog_manager_interface.h"
#include "sdk/p2p/signaling/signaling_message.h"

namespace vela::media {
class WebrtcStatisticsInterface;
}  // namespace vela::media

namespace zuv::base {
class EncodedFrameObserver;
class LocalStream;
class PeerConnectionDependencyFactory;
}  // namespace zuv::base

namespace zuv::p2p {

class P2pPeerConnectionChannelObserver;
class P2pStatistics;

class P2pCallChannel {
 public:
  using SuccessCallback = std::function<void()>;
  using FailureCallback = std::function<void(int32_t code, const std::string& message)>;
  using RecordSuccessCallback = std::function<void(const std::string& media_content_info)>;

  virtual ~P2pCallChannel() = default;

  // 0 caller, 1 callee.
  virtual int32_t role() const = 0;
  virtual int64_t invite_rtt() const = 0;
  virtual uint32_t remote_audio_ssrc() const = 0;
  virtual std::string local_ice_ufrag() const = 0;
  // The stream published by MakeCall; empty on the callee side.
  virtual std::string local_stream_id() const = 0;

  virtual void SetObserver(std::weak_ptr<P2pPeerConnectionChannelObserver> observer) = 0;
  virtual void SetStatisticsRegistry(std::weak_ptr<vela::media::WebrtcStatisticsInterface> registry) = 0;
  virtual void EnableWaitRelayCandidate(bool enable) = 0;
  virtual void EnableVideoCall(bool enable) = 0;
  virtual void EnableDataChannel(bool enable) = 0;
  virtual void UpdateMuteStatus(bool audio_muted, bool video_muted) = 0;
  virtual void SetCustomerInfo(const std::string& key, const std::string& value) = 0;
  virtual void SetConfig(const std::string& key, bool enable) = 0;

  virtual void MakeCall(const std::string& call_id,
                        const Party& callee,
                        const std::string& biz_type,
                        std::shared_ptr<zuv::base::LocalStream> stream,
                        const std::string& attachment,
                        SuccessCallback on_success,
                        FailureCallback on_failure) = 0;
  // `offer` stays the caller's.
  virtual void PrepareAnswer(const std::string& call_id,
                             std::shared_ptr<zuv::base::LocalStream> stream,
                             const webrtc::SessionDescriptionInterface* offer,
                             SuccessCallback on_success,
                             FailureCallback on_failure) = 0;
  virtual void AcceptCall(const std::string& call_id,
                          std::shared_ptr<zuv::base::LocalStream> stream,
                          const webrtc::SessionDescriptionInterface* offer,
                          SuccessCallback on_success,
                          FailureCallback on_failure) = 0;
  // `answer` stays the caller's.
  virtual void ConfirmCall(const std::string& call_id,
                           const webrtc::SessionDescriptionInterface* answer,
                           SuccessCallback on_success,
                           FailureCallback on_failure) = 0;
  virtual void OnCalleeRing() = 0;
  virtual void OnCallerConfirmCall() = 0;

  virtual void AddRemoteCandidate(std::unique_ptr<webrtc::IceCandidateInterface> candidate) = 0;
  virtual void RemoveRemoteCandidates(const std::vector<cricket::Candidate>& candidates) = 0;

  virtual void SetMuteStatus(int32_t track_kind,
                             bool muted,
                             SuccessCallback on_success,
                             FailureCallback on_failure) = 0;
  virtual void StartCloudRecord(RecordSuccessCallback on_success, FailureCallback on_failure) = 0;
  virtual void StopCloudRecord(SuccessCallback on_success, FailureCallback on_failure) = 0;

  virtual void DataChannelSendData(const std::unique_ptr<webrtc::DataBuffer>& buffer) = 0;
  virtual void SetEncodedFrameObserver(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream,
                                       std::shared_ptr<zuv::base::EncodedFrameObserver> observer) = 0;
  virtual void RequestKeyFrame(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) = 0;

  // Closes the call's peer connection; later results are dropped.
  virtual void Close() = 0;
};

// What a new channel is made of.
struct P2pCallChannelParams {
  std::string call_id;
  int32_t role = 0;
  zuv::base::PeerConnectionChannelConfiguration configuration;
  std::shared_ptr<P2pStatistics> statistics;
  std::shared_ptr<DialogManagerInterface> dialog_manager;
  std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> factory;
  std::shared_ptr<zuv::base::MvxConfigHolder> config;
};

// SDK thread. Empty when no channel can be made.
using P2pCallChannelMaker = std::function<std::shared_ptr<P2pCallChannel>(const P2pCallChannelParams& params)>;

// The call's peer-connection channel behind the interface.
std::shared_ptr<P2pCallChannel> MakePeerConnectionCallChannel(const P2pCallChannelParams& params);

}  // namespace zuv::p2p
