// One peer connection of the media server's one-connection mode: the Plan B
// answerer of one connection id, either the client's uplink (direction "in":
// the server receives every published track on it) or its downlink ("out":
// the server sends every subscribed track on it). The client offers once;
// every later change is a local renegotiation on the server's side: the
// client's offer applied again with the published tracks' receive streams
// put into it (one cricket::StreamParams per layer ssrc, with its FID and
// FEC-FR partners), or the answer made again with the subscribed tracks'
// senders moved onto the ssrcs the client expects. Changes run one at a time.
//
// Per layer ssrc of a published track it counts decoded frames and their
// size (video) or keeps the latest audio for its dominant tone; each layer
// feeds a hub of its own (the first one the stream's hub), from which
// subscriptions forward.
//
// Each connection runs on a media engine of its own (ConnectionEngine) when
// the host names a network thread: its own worker and signalling threads.
//
// Threads: created, driven and closed on the server's control thread; the
// offer/answer steps run on the media engine's signalling thread, where the
// peer connection's notifications arrive; both reach the connection through
// tasks posted to the control thread, except remote tracks, which get their
// sinks right there.
#pragma once

#include <json/json.h>

#include <stdint.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "api/media_stream_interface.h"
#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "media_engine/fec/fec_sdp.h"
#include "testing/media_server/connection_engine.h"
#include "testing/media_server/counter_watch.h"
#include "testing/media_server/media_session.h"
#include "testing/media_server/onepc_messages.h"
#include "testing/media_server/arrival_audio.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {

class OnePcConnection : public std::enable_shared_from_this<OnePcConnection> {
 public:
  using Done = std::function<void(const std::string& error)>;

  // A published track: its receive streams, one per layer.
  struct Published {
    std::string session;
    std::string stream_id;
    std::string track_id;
    bool audio = false;
    std::vector<SsrcLayer> layers;
    std::map<uint32_t, std::pair<int, int>> sizes;  // announced per ssrc
    std::shared_ptr<StreamHub> hub;                 // the stream's, fed by the first layer
    // The hub of each layer, in the order of `layers` (the first is `hub`);
    // empty: the first layer alone feeds `hub`.
    std::vector<std::shared_ptr<StreamHub>> layer_hubs;
  };
  // A subscribed track: one sender on `layer`'s ssrcs, fed from `hub`.
  struct Sent {
    std::string session;
    std::string stream_id;  // the msid the client expects
    std::string track_id;
    bool audio = false;
    SsrcLayer layer;
    std::shared_ptr<StreamHub> hub;
  };
  // When "ready" goes out: `delay_ms` after the connection is first up,
  // naming `reported_id` (empty: the connection's own); never with `drop`.
  struct ReadyPolicy {
    bool drop = false;
    int delay_ms = 0;
    std::string reported_id;
  };

  OnePcConnection(const SessionHost& host, std::string id, bool uplink, int owner, ReadyPolicy ready);
  ~OnePcConnection();
  OnePcConnection(const OnePcConnection&) = delete;
  OnePcConnection& operator=(const OnePcConnection&) = delete;

  // Makes the peer connection; false (and `error`) when it cannot be made.
  bool Start(std::string* error);
  // Applies the client's offer (parsed already) and answers once the
  // server's candidates are gathered: `done` gets the answer text or an
  // error.
  void Answer(const std::string& offer, std::function<void(const std::string& error, const std::string& answer)> done);
  // Uplink: receive streams for `tracks`, then renegotiated.
  void AddPublished(std::vector<Published> tracks, Done done);
  // Downlink: senders for `tracks`, then renegotiated.
  void AddSent(std::vector<Sent> tracks, Done done);
  // Drops the published or sent tracks of these sessions (unknown ones are
  // ignored), then renegotiates.
  void Remove(const std::set<std::string>& sessions, Done done);
  // Ends everything: the peer connection closes, the sinks go.
  void Close();

  const std::string& id() const { return id_; }
  bool uplink() const { return uplink_; }
  // Sessions of its tracks, and the ssrcs its tracks use.
  std::vector<std::string> Sessions() const;
  // The published tracks, for the connection that takes over after a failover.
  std::vector<Published> PublishedTracks() const;
  std::set<uint32_t> UsedSsrcs() const;
  const Published* FindPublished(const std::string& session) const;
  const Sent* FindSent(const std::string& session) const;
  // Pause and play of one session's media ("audio", "video" or "av"); a
  // publication's on every layer.
  bool Control(const std::string& session, bool pause, const std::string& kinds);
  // The sender of subscription `session` takes its media from `hub` from
  // now on; false when there is no such sender.
  bool MoveSent(const std::string& session, std::shared_ptr<StreamHub> hub);
  // {"connection", "direction", "state", "ready_sent", "negotiations",
  //  "video_codec" (the latest answer's), "video_codec_changes" (answers
  //  that settled another codec than the one before),
  //  "ssrcs": {ssrc: figures}, "retired": {ssrc: figures}, "sent": [...]
  //  (each with the "hub" it sends from), with our FEC "our_fec": an
  //  uplink's {"receivers", "fec_packets", "recovered"}, a downlink's
  //  {"generators"}};
  // an audio ssrc's "frequency_hz" and "rms" only at kWithTone. The layers
  // lock (which the signalling thread takes for each remote track) is held
  // only to list the layers, not while they are read.
  Json::Value Stats(StatsDepth depth = StatsDepth::kWithTone) const;
  // The peer connection (null once closed), for its statistics.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> Pc() const { return SignalingPc(); }
  // Audio frames decoded on arrival so far (audio_on_arrival).
  int64_t DecodedOnArrival() const;

 private:
  class Observer;
  // What arrives on one layer ssrc (shared with the sinks of its track).
  struct Layer {
    std::string session;
    std::string stream_id;
    std::string track_id;
    bool audio = false;
    SsrcLayer ssrcs;
    std::pair<int, int> announced{0, 0};
    std::shared_ptr<CounterWatch> video = std::make_shared<CounterWatch>();
    std::shared_ptr<AudioTail> tone = std::make_shared<AudioTail>();
    std::shared_ptr<StreamHub> hub;  // the hub it feeds, if any
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
    // With audio_on_arrival: the receive stream's tap that feeds the hub.
    rtc::scoped_refptr<ArrivalAudio> arrival;
  };
  struct Sender {
    Sent sent;
    Outlet outlet;
    rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;
    std::string label;  // the sender's track id
  };

  webrtc::PeerConnectionFactoryInterface* factory() const { return engine_ ? engine_->factory() : host_.factory; }
  // The thread its calls make their receive streams on.
  const rtc::Thread* worker() const { return engine_ ? engine_->worker() : host_.worker; }
  // The thread of the peer connection's offer/answer work and notifications.
  rtc::Thread* signaling() const { return engine_ ? engine_->signaling() : host_.signaling; }
  // The peer connection for a task on its signalling thread; null once closed.
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> SignalingPc() const {
    std::lock_guard<std::mutex> lock(pc_mutex_);
    return pc_;
  }
  void Post(std::function<void(OnePcConnection&)> task, int delay_ms = 0);
  void Enqueue(std::function<void(Done)> op, Done done);
  void RunNext();
  // The client's offer with every receive stream, applied; then the answer
  // (with the senders' ssrcs) applied locally.
  void Renegotiate(Done done);
  // The video codec `answer_sdp` settles (what the connection receives in,
  // or sends in); counted as a change when another one was settled before.
  void SettleCodec(const std::string& answer_sdp);
  // `local_sdp`: the local description once every candidate is in it.
  void OnGatheringComplete(const std::string& local_sdp);
  void MaybeAnswered();
  void OnConnectionState(webrtc::PeerConnectionInterface::PeerConnectionState state);
  void SendReady();
  // Signalling thread.
  void OnRemoteTrack(rtc::scoped_refptr<webrtc::RtpReceiverInterface> receiver);
  void OnRemoteTrackGone(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);
  // Both with layers_mutex_ held.
  void Attach(Layer& layer, rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);
  static void Detach(Layer& layer);
  // Without the lock: a layer's figures are its own (internally locked);
  // `receiving` is read under the lock beforehand.
  static Json::Value Figures(const Layer& layer, bool receiving, StatsDepth depth);

  const SessionHost host_;
  const std::string id_;
  const bool uplink_;
  const int owner_;
  const ReadyPolicy ready_;

  // The connection's own media engine (null: the server's factory).
  std::unique_ptr<ConnectionEngine> engine_;
  std::unique_ptr<Observer> observer_;
  // Written on the control thread under the lock; read there freely, and on
  // the signalling thread through SignalingPc().
  mutable std::mutex pc_mutex_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;

  // Layers by receive-stream id (the remote track's id); read on the
  // signalling thread.
  mutable std::mutex layers_mutex_;
  std::map<std::string, std::shared_ptr<Layer>> layers_;
  std::map<uint32_t, std::shared_ptr<Layer>> retired_;  // by primary ssrc
  // With audio_on_arrival: each audio receive stream's tap (a receive
  // stream takes one transformer for good), by track id, until its track
  // goes.
  struct ArrivalTap {
    rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track;
    rtc::scoped_refptr<ArrivalAudio> tap;
  };
  std::map<std::string, ArrivalTap> arrival_taps_;

  // Control thread.
  std::string offer_;
  std::map<std::string, Published> published_;  // by session
  std::map<std::string, Sender> senders_;       // by session
  std::deque<std::pair<std::function<void(Done)>, Done>> ops_;
  bool busy_ = false;
  bool closed_ = false;
  bool gathered_ = false;
  std::function<void(const std::string&, const std::string&)> answer_done_;  // waits for gathering
  bool answer_local_set_ = false;
  std::string local_sdp_;  // the latest local description (the answer's text)
  bool ready_sent_ = false;
  bool connected_once_ = false;
  int negotiations_ = 0;
  std::string video_codec_;  // of the latest answer; "" before one with video
  int video_codec_changes_ = 0;
  int next_label_ = 1;
  std::string state_ = "new";
  // Our FEC (host_.our_fec), control thread: the sections of the client's
  // offer taking it (empty: none); the call that sends its RsFEC streams
  // (a downlink's; any thread).
  std::vector<vela::fec::FecSdpSection> fec_sections_;
  std::atomic<const void*> fec_transport_{nullptr};
};

}  // namespace vela::media_server
