// Client side of the conference test bed: a participant logged in to the
// conference fixture with the socket.io signalling channel
// (ConferenceSocketSignalingChannel), publishing and subscribing over raw
// peer connections the way a conference channel does: the request first, the
// offer once the session id is known (no candidates of its own), then the
// answer, "ready" and "error" from the session's "progress" messages.
//
// Threads: the client's operations are called from a test thread (never the
// SDK thread, which must be running: SdkThread::Init); signalling work runs
// on the SDK thread, the peer connections' notifications on the media
// factory's signalling thread. MediaLeg getters may be called from any thread.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/video_pattern.h"
#include "sio_client/sio_message.h"
#include "testing/media_server/counter_watch.h"

namespace vela::media {
class MvxConfig;
}  // namespace vela::media

namespace zuv::conference {
class ConferenceSocketSignalingChannel;
}  // namespace zuv::conference

namespace zuv::base {
class PeerConnectionDependencyFactory;
}  // namespace zuv::base

namespace vela::media_server::test {

class ConferenceTestChannel;

// One publication or subscription and its peer connection: a raw one, or a
// ConferenceTestChannel on the peer connection channel base.
class MediaLeg {
 public:
  enum class Kind { kPublish, kSubscribe };

  ~MediaLeg();

  Kind kind() const { return kind_; }
  std::string session() const;
  // What happened, in order: "accepted", "refused:<code>:<message>",
  // "offer-sent", "offer-acked", "offer-refused:<code>", "progress:soac",
  // "progress:ready", "progress:error", "answer-applied",
  // "answer-ignored:<type>", "answer-invalid", "answer-unparsable",
  // "answer-failed", and the connection's "connecting", "connected",
  // "disconnected", "failed", "closed"; on the channel base also
  // "stream:<id>" when the remote media stream arrives.
  std::vector<std::string> events() const;
  bool WaitEvent(const std::string& event, int timeout_ms) const;
  // Position of the first `event` in events(), -1 when absent.
  int IndexOf(const std::string& event) const;
  // Milliseconds from the request to the first `event`, -1 when absent.
  int64_t MsUntil(const std::string& event) const;
  bool connected() const;
  // The SDP of the last answer that parsed, as the server sent it.
  std::string answer() const;

  // Subscription: what arrived.
  const CounterWatch& video() const { return video_; }
  CounterWatch& video() { return video_; }
  const AudioTail& audio() const { return audio_; }
  AudioTail& audio() { return audio_; }

  // Ends the peer connection (no signalling); also done on destruction.
  void Close();

 private:
  friend class MediaTestClient;
  class Observer;

  // Out of line: the members' deleters need the complete Observer.
  MediaLeg(Kind kind, vela::media::MediaFactory* factory);
  void Add(const std::string& event);
  // Signalling thread: the subscription's remote tracks feed the watches.
  void OnRemoteTrack(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);

  const Kind kind_;
  vela::media::MediaFactory* const factory_;
  CounterWatch video_;
  AudioTail audio_;
  // Set on the SDK thread while not closed_, taken by Close (under mutex_).
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> camera_;
  std::unique_ptr<Observer> observer_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  // On the channel base instead of pc_ (released on the SDK thread).
  std::shared_ptr<ConferenceTestChannel> channel_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  struct Event {
    std::string name;
    int64_t ms;  // since the request
  };
  std::vector<Event> events_;
  int64_t start_ms_ = 0;
  std::string session_;
  std::string answer_;
  bool closed_ = false;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> remote_tracks_;
};

class MediaTestClient {
 public:
  struct Options {
    vela::media::MediaFactory* factory = nullptr;  // shared by clients; outlives them
    // Set: the legs are ConferenceTestChannels on the peer connection
    // channel base, made from this factory (instead of raw peer connections
    // from `factory`).
    std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> channel_factory;
    // The published counter camera.
    int width = 320;
    int height = 240;
    int fps = 15;
  };

  MediaTestClient(std::shared_ptr<vela::media::MvxConfig> config, Options options);
  ~MediaTestClient();
  MediaTestClient(const MediaTestClient&) = delete;
  MediaTestClient& operator=(const MediaTestClient&) = delete;

  // Logs in with a fixture token (ConferenceFixture::Token).
  bool Login(const std::string& token, int timeout_ms = 10000);
  const std::string& participant_id() const { return participant_id_; }

  // Starts a publication of the counter camera and the media device's
  // microphone (either may be left out); the leg reports how it goes.
  std::shared_ptr<MediaLeg> Publish(bool audio = true, bool video = true);
  // `selective_audio`: the request asks for selective audio ("properties":
  // {"type": "selective"}). `width` x `height` (both > 0): the video
  // "parameters" name that resolution.
  std::shared_ptr<MediaLeg> Subscribe(const std::string& stream_id,
                                      bool audio = true,
                                      bool video = true,
                                      bool selective_audio = false,
                                      int width = 0,
                                      int height = 0);
  // A subscription's "subscription-control" "update" naming a new video
  // resolution, as the conference client sends it. True when acknowledged.
  bool UpdateResolution(const MediaLeg& leg, const std::string& stream_id, int width, int height,
                        int timeout_ms = 5000);
  // "pause" or "play" of "audio", "video" or "av": a publication's
  // "stream-control", a subscription's "subscription-control". True when the
  // server acknowledged it.
  bool Control(const MediaLeg& leg, const std::string& kinds, const std::string& operation, int timeout_ms = 5000);
  // "unpublish" or "unsubscribe", then the peer connection closes. True when
  // the server acknowledged it.
  bool End(MediaLeg& leg, int timeout_ms = 5000);
  // Any request with a message tree; true when answered "ok".
  bool Request(const std::string& event, sio::message::ptr message, int timeout_ms = 5000);
  // Any request: true with the answer's payload in `answer` (may be null),
  // false with the failure's text in `error` (or on time-out, "").
  bool Ask(const std::string& event, sio::message::ptr message, sio::message::ptr* answer, std::string* error,
           int timeout_ms = 15000);

  // "progress" messages whose id names no leg (the one-connection
  // channel's), in order: "<id>:<status>".
  std::vector<std::string> other_progress() const;
  bool WaitOtherProgress(const std::string& entry, int timeout_ms) const;
  // The stream's record as the latest "add" (or whole "update") gave it;
  // null when none or removed.
  sio::message::ptr stream_record(const std::string& id) const;
  // The latest "stream" "add" event of the stream as it came (with "ts").
  sio::message::ptr stream_added(const std::string& id) const;

  // Stream events delivered by the channel, in order: "add:<id>",
  // "update:<id>:<field>=<value>", "remove:<id>".
  std::vector<std::string> stream_events() const;
  bool WaitStreamEvent(const std::string& event, int timeout_ms) const;

 private:
  class ChannelObserver;

  std::shared_ptr<MediaLeg> Start(MediaLeg::Kind kind, sio::message::ptr request, const std::string& publish_label,
                                  const std::string& subscribe_label, bool audio, bool video);
  // SDK thread.
  void OnAccepted(const std::shared_ptr<MediaLeg>& leg, const std::string& session, bool audio, bool video);
  void OfferOnChannelBase(const std::shared_ptr<MediaLeg>& leg, bool audio, bool video);
  void SendOffer(const std::shared_ptr<MediaLeg>& leg, const std::string& sdp);
  void OnProgress(const sio::message::ptr& message);
  void OnStreamMessage(const char* what, const sio::message::ptr& message);

  const Options options_;
  // Callbacks hold the client through this (reset on the SDK thread when the
  // client goes).
  std::shared_ptr<MediaTestClient*> self_ = std::make_shared<MediaTestClient*>(this);
  std::shared_ptr<vela::media::MvxConfig> config_;
  std::shared_ptr<zuv::conference::ConferenceSocketSignalingChannel> channel_;
  std::shared_ptr<ChannelObserver> observer_;
  std::string participant_id_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::weak_ptr<MediaLeg>> legs_;
  std::vector<std::string> stream_events_;
  std::vector<std::string> other_progress_;
  std::map<std::string, sio::message::ptr> records_;
  std::map<std::string, sio::message::ptr> added_;
};

}  // namespace vela::media_server::test
