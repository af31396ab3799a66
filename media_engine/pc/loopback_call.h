// Two media sides in one process, connected over 127.0.0.1: an Opus audio
// track, a synthetic video track with a forced codec and a data channel go
// from the caller to the callee. Offer/answer and candidates are exchanged
// in-process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/dtls_transport_interface.h"
#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "media_engine/pc/media_factory.h"
#include "rtc_base/thread.h"

namespace vela::media {

struct LoopbackCallConfig {
  // "VP8", "VP9" or "H264" (any case).
  std::string video_codec = "VP8";
  int width = 640;
  int height = 360;
  int fps = 30;
  // The caller's microphone: a tone, or silence.
  bool tone_capture = true;
  int tone_hz = 440;
  // Sent by the caller once its data channel is open.
  std::string data_message = "vela loopback data channel check";
  // Peer-connection factories built elsewhere, one per side (both or none;
  // they must outlive the call and gather on loopback only). Unset: each
  // side builds its own MediaFactory. The received audio level then reads 0.
  webrtc::PeerConnectionFactoryInterface* caller_factory = nullptr;
  webrtc::PeerConnectionFactoryInterface* callee_factory = nullptr;
  // The test's own video source for the caller's track. Unset: the synthetic
  // camera of width x height at fps. The test starts and stops its source.
  rtc::scoped_refptr<webrtc::VideoTrackSourceInterface> video_source;
  // The caller's send bitrate to start from (bps); 0 keeps the engine's.
  // A test that must see every frame starts high enough for the encoder's
  // rate control never to drop one after the first key frame.
  int start_bitrate_bps = 0;
  // No quality adaptation at all: a loaded machine's CPU-overuse adaptation
  // drops frames otherwise (by default the sender adapts by frame rate).
  bool disable_adaptation = false;
  // Off: each side hands every decoded frame to its sinks at once. On (the
  // engine's default) decoded frames wait in a render-time queue, which
  // drops a frame whose render time goes back: on a loaded machine one of
  // a few dozen frames.
  bool prerenderer_smoothing = true;
  // Rewrites the offer both sides take (unset: as created), e.g. to fix the
  // SSRCs the caller sends with.
  std::function<std::string(const std::string&)> rewrite_offer;
  // Rewrites the answer both sides take (unset: as created); it is given
  // the answer and the offer as the callee took it.
  std::function<std::string(const std::string& answer, const std::string& offer)> rewrite_answer;
};

// Figures from the standard stats of both sides (outbound-rtp of the caller,
// inbound-rtp of the callee, codec entries they refer to).
struct LoopbackStats {
  bool complete = false;  // both reports arrived in time
  uint64_t audio_bytes_sent = 0;
  uint64_t audio_bytes_received = 0;
  uint64_t video_bytes_sent = 0;
  uint64_t video_bytes_received = 0;
  // Frames the caller's video source gave its encoder (media-source); those
  // not encoded the sender dropped (a newer frame already waiting, no target
  // yet, the rate controller).
  uint32_t video_source_frames = 0;
  uint32_t video_frames_encoded = 0;
  uint32_t video_frames_decoded = 0;
  std::string audio_codec_sent;  // mimeType, e.g. "audio/opus"
  std::string audio_codec_received;
  std::string video_codec_sent;  // e.g. "video/VP8"
  std::string video_codec_received;
};

class LoopbackCall {
 public:
  explicit LoopbackCall(LoopbackCallConfig config = {});
  ~LoopbackCall();

  LoopbackCall(const LoopbackCall&) = delete;
  LoopbackCall& operator=(const LoopbackCall&) = delete;

  // Builds both sides, adds the tracks and the data channel and starts the
  // negotiation. Returns false (see error()) when a step fails.
  bool Start();
  // Waits until both sides report the connection (ICE and DTLS) connected and
  // the caller's DTLS transport reads connected.
  bool WaitConnected(int timeout_ms);
  // Waits until the callee received the data-channel message.
  bool WaitDataMessage(int timeout_ms);
  // Closes both sides and releases them; also done on destruction.
  void Stop();

  const LoopbackCallConfig& config() const { return config_; }
  // Canonical codec name ("VP8", "VP9", "H264"), empty if unknown.
  const std::string& video_codec() const { return codec_; }
  std::string error() const;

  // From the start of the negotiation to the caller's ICE connection state
  // reaching connected.
  std::optional<int64_t> ice_connected_ms() const;
  // DTLS state of the caller's media transport.
  webrtc::DtlsTransportState dtls_state() const;
  webrtc::PeerConnectionInterface::PeerConnectionState caller_state() const;
  webrtc::PeerConnectionInterface::PeerConnectionState callee_state() const;

  // Frames of the synthetic camera; 0 with the test's own source.
  int64_t frames_sent() const;
  const FrameCounterSink& received_video() const { return video_sink_; }
  // The callee's video track once it arrived (null before and after Stop).
  rtc::scoped_refptr<webrtc::VideoTrackInterface> received_video_track() const;
  // The caller's peer connection (null before Start and after Stop); from
  // the thread that calls Start and Stop.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> caller_connection() const;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> callee_connection() const;
  // Energy of the audio the callee's device plays out (0..1).
  double received_audio_level() const;
  // 10 ms blocks the callee's device has played out (silent or not).
  int64_t received_audio_blocks() const;
  std::optional<std::string> data_message() const;
  // Local candidates of both sides, as "ip:port/protocol".
  std::vector<std::string> local_candidates() const;

  LoopbackStats GetStats(int timeout_ms = 2000);

  static const char* DtlsStateName(webrtc::DtlsTransportState state);

 private:
  class Peer;
  friend class Peer;

  void Fail(const std::string& what);
  void Negotiate();
  void OnOffer(std::unique_ptr<webrtc::SessionDescriptionInterface> offer);
  void OnAnswer(std::unique_ptr<webrtc::SessionDescriptionInterface> answer);
  void Notify();
  template <typename Pred>
  bool WaitFor(int timeout_ms, Pred pred);

  const LoopbackCallConfig config_;
  std::string codec_;
  FrameCounterSink video_sink_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string error_;
  int64_t negotiation_start_ms_ = 0;
  std::optional<int64_t> ice_connected_ms_;
  std::optional<std::string> data_message_;
  std::vector<std::string> candidates_;
  std::string offer_sdp_;  // the offer as taken; control thread

  // Runs the offer/answer steps so that no signaling thread blocks on another.
  std::unique_ptr<rtc::Thread> control_;
  std::unique_ptr<Peer> caller_;
  std::unique_ptr<Peer> callee_;
  rtc::scoped_refptr<SyntheticVideoSource> video_source_;
  rtc::scoped_refptr<webrtc::VideoTrackInterface> received_track_;  // guarded by mutex_
  rtc::scoped_refptr<webrtc::RtpSenderInterface> video_sender_;
  bool stopped_ = false;
};

}  // namespace vela::media
