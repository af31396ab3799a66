// Test-only plain call on 127.0.0.1 between two dependency factories: the
// caller sends the tracks of a local stream's media stream, the callee
// counts the video frames it decodes (vela::media::FrameCounterSink). With
// a relay port, the caller reaches the callee only through the relay
// (testing/udp_relay): the callee listens on one fixed port, its candidates
// reach the caller rewritten to the relay's port, and the callee learns the
// caller only from the checks the relay forwards.
//
// Threads: Start/Wait/Stop from the test thread; observer callbacks arrive
// on the factories' signaling threads.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "api/peer_connection_interface.h"
#include "media_engine/pc/video_pattern.h"
#include "rtc_base/thread.h"
#include "sdk/base/factory/pc_dependency_factory.h"

namespace zuv::base::testing {

class StreamCall {
 public:
  struct Options {
    uint16_t callee_port = 0;  // 0: any
    uint16_t relay_port = 0;   // 0: no relay
    // The caller's first estimate (0: the engine's); a high one keeps the
    // encoder from starting below the captured size.
    int start_bitrate_bps = 0;
    // The statistics binding of the caller's connection (see
    // PeerConnectionDependencyFactory::CreatePeerConnection); null: unbound.
    std::shared_ptr<vela::media::ConnectionStatsBinding> caller_statistics;
    // The video codec the caller offers ("VP8", "VP9" or "H264", with its
    // retransmission and redundancy formats, and FlexFEC where the engine
    // has it); empty: the engine's list.
    std::string video_codec;
    // The callee's answer asks the caller's Opus encoder for discontinuous
    // transmission (silence sent as comfort noise, not as speech).
    bool opus_dtx = false;
    // Called on the call's control thread with each side's remote
    // description just before that side applies it (the callee the offer,
    // the caller the answer), which it may rewrite: what the side's engine
    // must know before it makes the streams the description asks for, and
    // what signalling would change on the way.
    std::function<void(bool at_caller, webrtc::PeerConnectionInterface& pc, std::string& sdp)> before_remote;
    // Rewrites the caller's offer before either side takes it (the caller's
    // own SSRCs and layers, say); unset: as created.
    std::function<std::string(const std::string&)> rewrite_offer;
    // The caller offers audio RED (red/48000/2 around Opus) before Opus, so
    // that its audio goes out as RED.
    bool audio_red = false;
    // The callee's own stream, whose tracks it sends back on the offered
    // transceivers of their kinds; null: the callee only receives.
    rtc::scoped_refptr<webrtc::MediaStreamInterface> callee_stream;
  };
  StreamCall(PeerConnectionDependencyFactory& caller, PeerConnectionDependencyFactory& callee, Options options);
  ~StreamCall();
  StreamCall(const StreamCall&) = delete;
  StreamCall& operator=(const StreamCall&) = delete;

  // Adds the media stream's tracks on the caller and negotiates.
  bool Start(webrtc::MediaStreamInterface& stream);
  // Both sides connected and the callee decoding video.
  bool WaitConnected(int timeout_ms);
  const vela::media::FrameCounterSink& received() const { return received_; }
  std::string error() const;
  // The caller's peer connection (null before Start and after Stop).
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> caller_connection() const;
  // The callee's peer connection (null before Start and after Stop).
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> callee_connection() const;
  // The callee's remote video track once it came (null before).
  rtc::scoped_refptr<webrtc::VideoTrackInterface> callee_video() const;
  void Stop();

 private:
  class Peer;
  void Fail(const std::string& what);
  void OnOffer(std::unique_ptr<webrtc::SessionDescriptionInterface> offer);
  void OnAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer);
  void OnCandidate(bool from_caller, const webrtc::IceCandidateInterface* candidate);

  bool PreferCodec(PeerConnectionDependencyFactory& factory);
  bool PreferAudioRed(PeerConnectionDependencyFactory& factory);

  const Options options_;
  PeerConnectionDependencyFactory& caller_factory_;
  vela::media::FrameCounterSink received_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string error_;
  std::unique_ptr<rtc::Thread> control_;
  std::unique_ptr<Peer> caller_;
  std::unique_ptr<Peer> callee_;
};

}  // namespace zuv::base::testing
