// Test side of the media server's one-connection mode: the server in process
// driven in its JSON lines (OnePcServerLink), and a raw Plan B peer
// connection that negotiates as the one-connection channel does
// (PlanBClient): it offers once, keeps the server's answer, and makes every
// later change by local renegotiation against that stored answer: its
// senders' parameters put onto the ssrcs a test names (SIM, FID and FEC-FR
// groups as the channel's track layer writes them), its receivers added as
// receive streams to the stored answer.
//
// Threads: the operations are called from the test thread and block until
// done; the peer connection's notifications arrive on the factory's
// signalling thread. Getters may be called from any thread.
#pragma once

#include <json/json.h>

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/peer_connection_interface.h"
#include "api/scoped_refptr.h"
#include "media/base/stream_params.h"
#include "media_engine/pc/media_factory.h"
#include "media_engine/pc/video_pattern.h"
#include "testing/media_server/counter_watch.h"
#include "testing/media_server/media_server.h"
#include "testing/media_server/media_session.h"
#include "testing/media_server/onepc_messages.h"

namespace vela::media_server::test {

// The factory's microphone without audio processing (the far end measures
// its tone).
rtc::scoped_refptr<webrtc::AudioSourceInterface> PlainMicrophone(webrtc::PeerConnectionFactoryInterface* factory);

// Polls `done` every 20 ms until it holds or `timeout_ms` passed.
bool Eventually(const std::function<bool()>& done, int timeout_ms);

class OnePcServerLink {
 public:
  explicit OnePcServerLink(MediaServerOptions options = MediaServerOptions());
  ~OnePcServerLink();
  bool ok() const { return server_ != nullptr; }

  // Sends `body` (its "rid" added) and waits for the reply list; null on
  // time-out.
  Json::Value Call(Json::Value body, int timeout_ms = 15000);
  // Waits for an event line (one without "rid") that `match` takes.
  bool WaitEvent(const std::function<bool(const Json::Value&)>& match, int timeout_ms, Json::Value* out = nullptr);
  // A connection's figures (OnePcConnection::Stats), null when unknown.
  Json::Value ConnectionStats(const std::string& connection, StatsDepth depth = StatsDepth::kWithTone);

 private:
  void OnLine(const Json::Value& line);

  std::unique_ptr<MediaServer> server_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, Json::Value> replies_;
  std::vector<Json::Value> events_;
  int next_rid_ = 1;
};

class PlanBClient {
 public:
  // `uplink`: its first offer carries a placeholder audio and video track;
  // else it offers to receive audio and video.
  PlanBClient(vela::media::MediaFactory* factory, bool uplink);
  ~PlanBClient();
  PlanBClient(const PlanBClient&) = delete;
  PlanBClient& operator=(const PlanBClient&) = delete;

  bool ok() const { return pc_ != nullptr; }
  // Creates and applies the offer; its text (empty on failure).
  std::string Offer();
  // Applies the server's answer and keeps it for the local renegotiations.
  bool ApplyAnswer(const std::string& sdp);
  // Sends a counter camera of `width`x`height` on `layers` (a SIM group
  // when more than one), or the factory's microphone on `layers[0]`.
  bool Publish(bool audio, const std::string& stream, const std::string& track, const std::vector<SsrcLayer>& layers,
               int width = 0, int height = 0);
  bool Unpublish(const std::string& track);
  // Receives `params` (track ids as their ids) on the next renegotiation.
  bool Receive(const std::vector<cricket::StreamParams>& audio, const std::vector<cricket::StreamParams>& video);
  bool connected() const;

  // What arrived on a received track (by its id).
  std::shared_ptr<CounterWatch> video(const std::string& track);
  std::shared_ptr<AudioTail> audio(const std::string& track);

 private:
  class Observer;
  bool Renegotiate(const std::function<void(webrtc::SessionDescriptionInterface*)>& munge_offer);
  // Our parameters in place of the engine's for each sent track.
  void ApplySentParams(webrtc::SessionDescriptionInterface* offer);
  void OnRemoteTrack(rtc::scoped_refptr<webrtc::MediaStreamTrackInterface> track);

  vela::media::MediaFactory* const factory_;
  const bool uplink_;
  std::unique_ptr<Observer> observer_;
  rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc_;
  std::string answer_;
  std::vector<cricket::StreamParams> receive_audio_, receive_video_;
  // Our parameters per sent track id.
  std::map<std::string, cricket::StreamParams> sent_params_;
  std::map<std::string, rtc::scoped_refptr<webrtc::RtpSenderInterface>> senders_;
  std::vector<rtc::scoped_refptr<vela::media::SyntheticVideoSource>> cameras_;

  mutable std::mutex mutex_;
  bool connected_ = false;
  std::map<std::string, std::shared_ptr<CounterWatch>> video_;
  std::map<std::string, std::shared_ptr<AudioTail>> audio_;
  std::vector<rtc::scoped_refptr<webrtc::MediaStreamTrackInterface>> remote_tracks_;
};

}  // namespace vela::media_server::test
