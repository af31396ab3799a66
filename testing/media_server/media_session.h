// One session of the media server: the Unified Plan answerer of one
// publication or one subscription. It answers the client's offer once its own
// candidates are gathered, reports "ready" once the connection (ICE and DTLS)
// is up, and misbehaves on purpose as its knobs say.
//
// Threads: created, driven and closed on the server's control thread; the
// offer/answer steps run on the media engine's signalling thread, where the
// peer connection's notifications arrive; their results are posted to the
// control thread holding the session weakly.
#pragma once

#include <json/json.h>

#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "media_engine/fec/fec_sdp.h"
#include "p2p/base/port_allocator.h"
#include "rtc_base/thread.h"
#include "testing/media_server/arrival_audio.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {

// Misbehaviour asked for one publish or subscribe request.
struct SessionKnobs {
  bool refuse = false;
  std::string refuse_detail;   // the error text of a refusal
  int delay_ack_ms = 0;        // the request's answer waits this long
  int delay_answer_ms = 0;     // the SDP answer waits this long
  int delay_ready_ms = 0;      // "ready" waits this long after the connection is up
  bool drop_answer = false;    // no SDP answer is sent
  bool drop_ready = false;     // no "ready" is sent
  std::string answer_type = "answer";  // the "type" the answer carries
  bool omit_sdp = false;       // the answer has no "sdp"
  bool bad_sdp = false;        // the answer's "sdp" does not parse
  bool error_before_connected = false;  // "error" right after the answer, no "ready"
  bool error_after_connected = false;   // "error" after "ready"
  bool ready_before_answer = false;     // "ready" goes out before the answer
  bool close = false;          // the server closes the peer connection once "ready" went out

  // From {"refuse": text, "delay_ack_ms", "delay_answer_ms", "delay_ready_ms",
  // "drop_answer", "drop_ready", "answer_type", "omit_sdp", "bad_sdp",
  // "error": "before_connected" | "after_connected", "ready_before_answer",
  // "close"}; unknown or mistyped members are ignored.
  static SessionKnobs FromJson(const Json::Value& knob);
};

// How deep a "stats" reply reads. The tone of an audio stream is a Goertzel
// scan over its latest samples (tens of milliseconds each, seconds for a
// batch of streams under load), so a caller that only counts asks for
// kCounts: frames, blocks and sizes, without "frequency_hz" and "rms".
enum class StatsDepth { kWithTone, kCounts };
// From a "stats" request: "tone": false asks for kCounts; absent or true,
// kWithTone.
inline StatsDepth StatsDepthOf(const Json::Value& request) {
  return request.isObject() && request["tone"].isBool() && !request["tone"].asBool() ? StatsDepth::kCounts
                                                                                     : StatsDepth::kWithTone;
}

// What a session needs of its server.
struct SessionHost {
  rtc::Thread* control = nullptr;
  rtc::Thread* signaling = nullptr;
  // Set: each one-connection peer connection gets a factory of its own
  // (ConnectionEngine) on this network thread and `signaling`; unset:
  // `factory`.
  rtc::Thread* network = nullptr;
  webrtc::PeerConnectionFactoryInterface* factory = nullptr;
  // A port allocator on the shared UDP port for the peer connection of
  // `owner`; unset: the factory's own allocator.
  std::function<std::unique_ptr<cricket::PortAllocator>(int owner)> make_allocator;
  // The server's ICE ufrag of `owner`'s peer connection (for the shared port).
  std::function<void(const std::string& ufrag, int owner)> register_ufrag;
  // Candidates of the answers name this port instead of the real one (0: no
  // rewrite).
  uint16_t real_port = 0;
  uint16_t announce_port = 0;
  // Publications' encoded frames go unchanged to subscribers whose senders
  // use their codec (forward_frames.h); unset: every leg is encoded anew.
  bool forward = false;
  // Publications' audio reaches their hubs decoded as it arrives
  // (arrival_audio.h), not through the receive streams' jitter buffers.
  bool audio_on_arrival = false;
  // One JSON line to the conference fixture.
  std::function<void(const Json::Value&)> emit;
  // The answerers accept our Reed-Solomon FEC ("reed-solomon-fec") where an
  // offer names it beside "flexfec-03" (the factory must take FlexFEC-03):
  // a publication's RsFEC streams are received by our receivers on
  // `worker` (the factory's worker thread), a subscription sends them.
  bool our_fec = false;
  rtc::Thread* worker = nullptr;
};

// What both modes' server peer connections share.
// The server's peer connection of `owner`: one bundled transport with RTCP
// multiplexed, UDP only, on the shared port when there is one; its audio
// device never records. Null (and `error`) when it cannot be made.
rtc::scoped_refptr<webrtc::PeerConnectionInterface> MakeServerPeerConnection(const SessionHost& host,
                                                                             webrtc::SdpSemantics semantics,
                                                                             webrtc::PeerConnectionObserver* observer,
                                                                             int owner,
                                                                             std::string* error);
// The ICE ufrags of `sdp`, an answer of `owner`, registered with the shared
// port (nothing without one).
void RegisterUfrags(const SessionHost& host, const std::string& sdp, int owner);
// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string StateName(webrtc::PeerConnectionInterface::PeerConnectionState state);
// Runs `run` on the control thread, after `delay_ms` when > 0.
void PostToControl(const SessionHost& host, std::function<void()> run, int delay_ms);
// The received audio streams' jitter buffers of `pc`, cumulative since each
// began: [{"ssrc", "delay_s", "target_s", "minimum_s", "emitted",
// "packets", "jitter_s", "concealed", "accelerated", "decelerated"}]; waits
// up to `wait_ms` for the statistics (an empty list without them). Any
// thread but `pc`'s signalling thread.
Json::Value ReceivedAudioJitter(const rtc::scoped_refptr<webrtc::PeerConnectionInterface>& pc, int wait_ms);

class MediaSession : public std::enable_shared_from_this<MediaSession> {
 public:
  enum class Kind { kPublish, kSubscribe };

  // `hub`: the publication's own hub (publish) or the subscribed stream's
  // (subscribe, with `outlet` already attached there). `selective_audio`: a
  // subscription whose answers leave the audio SSRCs out.
  MediaSession(const SessionHost& host,
               Kind kind,
               std::string id,
               int owner,
               SessionKnobs knobs,
               std::shared_ptr<StreamHub> hub,
               Outlet outlet,
               bool selective_audio = false);
  ~MediaSession();

  // Makes the peer connection; false (and `error`) when it cannot be made.
  bool Start(std::string* error);
  // A validated offer: answered through "progress" messages.
  void OnOffer(const std::string& sdp);
  // An ICE candidate of the client; false when it does not parse.
  bool AddCandidate(const std::string& mid, int mline_index, const std::string& candidate);
  // Ends the session: the peer connection is closed, the media sinks go.
  void Close();
  // Closes the peer connection only (the session stays, as after a fault);
  // false when it is closed already.
  bool ClosePeerConnection();

  Kind kind() const { return kind_; }
  const std::string& id() const { return id_; }
  const std::shared_ptr<StreamHub>& hub() const { return hub_; }
  const Outlet& outlet() const { return outlet_; }
  void set_properties(const Json::Value& properties) { properties_ = properties; }
  Json::Value Stats(StatsDepth depth = StatsDepth::kWithTone) const;
  // The peer connection (null once closed), for its statistics.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> Pc() const { return SignalingPc(); }
  // Audio frames decoded on arrival so far (audio_on_arrival).
  int64_t DecodedOnArrival() const;

  // Answer SDP as sent: the real port of the candidates replaced by
  // `announce` (0: unchanged). Pure, for tests.
  static std::string AnnouncedSdp(const std::string& sdp, uint16_t real, uint16_t announce);
  // `sdp` without the SSRC lines ("a=ssrc:", "a=ssrc-group:") of its audio
  // sections; the other sections and lines (the audio "a=msid" too) stay.
  // Pure, for tests.
  static std::string WithoutAudioSsrcs(const std::string& sdp);

 private:
  class Observer;

  void Post(std::function<void(MediaSession&)> task, int delay_ms = 0);
  void OnRemoteSet(const std::string& error);
  void AttachTracksToTransceivers();
  void OnAnswerCreated(std::unique_ptr<webrtc::SessionDescriptionInterface> answer);
  // `local_sdp`: the local description then (the answer; once gathering is
  // complete, with every candidate).
  void OnLocalSet(const std::string& error, const std::string& local_sdp);
  void OnGatheringComplete(const std::string& local_sdp);
  // Runs `step` on the signalling thread with the peer connection, unless it
  // is closed by then: the offer/answer steps never hold up the control
  // thread (every other session's requests).
  void OnSignaling(std::function<void(webrtc::PeerConnectionInterface*)> step);
  // The peer connection for a task on the signalling thread; null once closed.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> SignalingPc() const {
    std::lock_guard<std::mutex> lock(pc_mutex_);
    return pc_;
  }
  // Our FEC: the offer as the engine takes it, the publication's RsFEC
  // streams registered for our receivers.
  std::string AcceptOurFec(const std::string& wire_offer);
  void MaybeSendAnswer();
  void SendAnswer(const std::string& sdp);
  void OnConnectionState(webrtc::PeerConnectionInterface::PeerConnectionState state);
  void AfterReady();
  void SendProgress(const std::string& status, const Json::Value& data = Json::Value());
  void Fail(const std::string& what);
  // Signalling thread: the publication's remote tracks feed the hub.
  void OnRemoteTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);

  const SessionHost host_;
  const Kind kind_;
  const std::string id_;
  const int owner_;
  const SessionKnobs knobs_;
  const std::shared_ptr<StreamHub> hub_;
  const Outlet outlet_;
  const bool selective_audio_;

  std::unique_ptr<Observer> observer_;
  // Written on the control thread under the lock; read there freely, and on
  // the signalling thread through SignalingPc().
  mutable std::mutex pc_mutex_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  rtc::scoped_refptr<webrtc::AudioTrackInterface> audio_track_;  // subscription: what it sends
  rtc::scoped_refptr<webrtc::VideoTrackInterface> video_track_;

  // Publication: the remote tracks the hub listens to (set on the
  // signalling thread, released on the control thread).
  mutable std::mutex tracks_mutex_;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> remote_tracks_;
  // With audio_on_arrival: the taps feeding the hub, under tracks_mutex_.
  std::vector<rtc::scoped_refptr<ArrivalAudio>> arrival_taps_;
  std::set<int> opus_types_;  // of the latest offer, under tracks_mutex_

  // Control thread.
  bool closed_ = false;
  bool local_set_ = false;
  bool gathered_ = false;
  std::string local_sdp_;  // the latest local description (the answer's text)
  // Our FEC (host_.our_fec), control thread: the sections taking it, the
  // offer as sent, the protected media SSRCs and, for a subscription, its
  // call's send transport controller (set on the signalling thread before
  // the answer is applied, read after).
  std::vector<vela::fec::FecSdpSection> fec_sections_;
  std::string wire_offer_;
  std::vector<uint32_t> fec_media_ssrcs_;
  std::atomic<const void*> fec_transport_{nullptr};
  bool answer_pending_ = false;  // an offer waits for its answer to go out
  int offers_ = 0;
  int answers_sent_ = 0;
  bool ready_sent_ = false;
  bool connected_once_ = false;
  std::string state_ = "new";
  Json::Value properties_;
};

}  // namespace vela::media_server
