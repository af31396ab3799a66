// The peer connection channel's observers: the application's encoded-frame
// observer of published video, and the forwarder that the channel registers
// with its peer connection, its data channel and its DTLS transport.
//
// Threads: the media engine calls every observer here on its own threads
// (the data channel on the signalling thread,
// the DTLS transport on the network thread); none of them blocks on the SDK
// thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/data_channel_interface.h"
#include "api/dtls_transport_interface.h"
#include "api/jsep.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "media_engine/stats/stats_source.h"
#include "rtc_base/thread.h"

namespace cricket {
class CandidatePairInterface;
}

namespace vela::media {
class PeerConnectionStatsSource;
}

namespace zuv::base {

class PeerConnectionChannel;

// A copy of one encoded video frame of a published stream.
struct EncodedFrame {
  std::vector<uint8_t> data;
  uint32_t ssrc = 0;
  uint32_t rtp_timestamp = 0;
  uint8_t payload_type = 0;
  bool key_frame = false;
  int32_t width = 0;
  int32_t height = 0;
  int32_t spatial_index = 0;
  int32_t temporal_index = 0;
};

// The application's observer of encoded frames. Called on the engine's
// encoder thread, one frame at a time; the frame lives for the call.
class EncodedFrameObserver {
 public:
  virtual ~EncodedFrameObserver() = default;
  virtual void OnEncodedFrame(const EncodedFrame& frame) = 0;
};

// Receives every notification of the peer connection, of the channel's data
// channel and of the first DTLS transport, and hands it to the channel while
// the channel lives. It holds the channel weakly: a notification that finds
// the channel gone is dropped, and one that holds the last reference lets the
// channel's destructor hand its teardown to the SDK thread.
//
// Each switch of the selected candidate pair also becomes a "select" event
// of the statistics source set with SetConnectionStatsSource (the channel's
// "connection" source, held weakly), the previous pair's text as its
// old_connection.
//
// Attach and Detach may run on any thread. WatchDtls and UnwatchDtls run on
// the SDK thread and invoke the network thread.
class PeerConnectionForwarder : public webrtc::PeerConnectionObserver,
                                public webrtc::DataChannelObserver,
                                public webrtc::DtlsTransportObserverInterface {
 public:
  PeerConnectionForwarder();
  ~PeerConnectionForwarder() override;
  PeerConnectionForwarder(const PeerConnectionForwarder&) = delete;
  PeerConnectionForwarder& operator=(const PeerConnectionForwarder&) = delete;

  void Attach(std::weak_ptr<PeerConnectionChannel> channel);
  void Detach();
  bool attached() const;

  // Watches `transport` unless a transport is watched already (the first one
  // stays). A transport already past "new" is reported as if it had just
  // changed: Started, then Success or Error.
  void WatchDtls(rtc::scoped_refptr<webrtc::DtlsTransportInterface> transport,
                 rtc::Thread* network_thread);
  void UnwatchDtls(rtc::Thread* network_thread);
  bool watching_dtls() const;

  // The connection's "peerconnection" statistics source, held weakly: from
  // here on it gets every signalling and ICE connection state and the DTLS
  // handshake's outcome. Any thread.
  void SetStatsSource(std::weak_ptr<vela::media::PeerConnectionStatsSource> source);
  // The channel's "connection" source, held weakly; empty: none. Any thread.
  void SetConnectionStatsSource(std::weak_ptr<vela::media::StatsSource> source);

  // webrtc::PeerConnectionObserver (signalling thread).
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState new_state) override;
  void OnAddStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnRemoveStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> stream) override;
  void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> data_channel) override;
  void OnRenegotiationNeeded() override;
  void OnNegotiationNeededEvent(uint32_t event_id) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnStandardizedIceConnectionChange(
      webrtc::PeerConnectionInterface::IceConnectionState new_state) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState new_state) override;
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState new_state) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override;
  void OnIceCandidateError(const std::string& address,
                           int port,
                           const std::string& url,
                           int error_code,
                           const std::string& error_text) override;
  void OnIceCandidatesRemoved(const std::vector<cricket::Candidate>& candidates) override;
  void OnIceConnectionReceivingChange(bool receiving) override;
  void OnIceSelectedCandidatePairChanged(const cricket::CandidatePairChangeEvent& event) override;
  void OnAddTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver,
                  const std::vector<rtc::scoped_refptr<webrtc::MediaStreamInterface>>& streams) override;
  void OnTrack(rtc::scoped_refptr<webrtc::RtpTransceiverInterface> transceiver) override;
  void OnRemoveTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver) override;
  void OnInterestingUsage(int usage_pattern) override;

  // webrtc::DataChannelObserver (signalling thread).
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sent_data_size) override;

  // webrtc::DtlsTransportObserverInterface (network thread).
  void OnStateChange(webrtc::DtlsTransportInformation info) override;
  void OnError(webrtc::RTCError error) override;

 private:
  std::shared_ptr<PeerConnectionChannel> Lock() const;
  // Network thread: one report per DTLS state reached.
  void ReportDtls(webrtc::DtlsTransportState state);

  mutable std::mutex mutex_;
  std::weak_ptr<PeerConnectionChannel> channel_;  // guarded by mutex_
  std::weak_ptr<vela::media::PeerConnectionStatsSource> stats_source_;  // guarded by mutex_
  std::shared_ptr<vela::media::PeerConnectionStatsSource> LockStatsSource() const;
  // Network thread only (set while the SDK thread waits in an invoke).
  rtc::scoped_refptr<webrtc::DtlsTransportInterface> dtls_;
  std::atomic<bool> watching_{false};
  bool dtls_started_ = false;
  bool dtls_finished_ = false;
  std::weak_ptr<vela::media::StatsSource> connection_source_;  // guarded by mutex_
  // The selected pair's text (signalling thread).
  std::string selected_pair_;
};

// The text of a candidate pair in statistics: per candidate its type and
// address, "->" between ("local 127.0.0.1:5000->local 127.0.0.1:6000").
std::string CandidatePairText(const cricket::CandidatePairInterface& pair);

}  // namespace zuv::base
