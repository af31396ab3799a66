// The media server's WHIP/WHEP-style HTTP endpoint for tests, on loopback:
// a peer nobody here wrote (headless Chromium) publishes to the server or
// receives one of its streams with one offer/answer exchange.
//   POST /whip/<stream>   body: an SDP offer (application/sdp) that sends
//                         media -> 201, the answer, Location: /session/<id>;
//                         the offer's tracks become stream <stream>, which any
//                         subscriber of the server can take (MediaServer's
//                         "subscribe", one-connection "batch-subscribe")
//   POST /whep/<stream>[?audio=<stream>]   body: an offer that receives ->
//                         201, the answer: stream <stream> (a publication of
//                         either mode, a synthetic or a WHIP stream) is sent
//                         to that peer; with "audio" its audio comes from that
//                         other stream (an engine publishes its camera and its
//                         microphone as two streams)
//   DELETE /session/<id>  -> 200: the session ends (a WHIP stream with it)
// The offer must carry its candidates (gathering complete): no trickle.
// With the host's `forward` set, a WHEP peer whose codec is the stream's
// gets the publisher's own encoded frames (forward_frames.h; its session has
// a peer-connection factory of its own for that); otherwise, and where the
// codecs differ, the server encodes the stream anew for it. A WHIP
// publication is received on a peer-connection factory of its own, as a
// one-connection uplink is (ConnectionEngine: the release's jitter buffer
// and a playout device of its own), so that a WHIP peer's audio and an
// engine's go through the server alike. A session's
// "stats" tell which: "video_codec_in" (a WHIP session: the codec it
// receives), "video_forwarded" and "video_reencoded" (frames its
// subscribers' senders, or a WHEP session's own sender, forwarded and
// encoded anew), "video_sent_codecs" (a WHIP session: the codecs its
// subscribers' senders send in) or "video_sent_codec" (a WHEP session's);
// a WHIP session's "video_tapped" and "video_paired" (encoded frames taken
// from its stream, and those matched with their decoded picture; a WHEP
// session's are those of the publication it is sent), a WHEP session's
// "video_key_requests" and "video_held" (keyframes asked of the publisher,
// delta frames held back until one came).
// Errors: 400 an offer that does not parse or has no media, 404 an unknown
// path, stream or session, 405 another method, 409 a WHIP stream that
// exists, 411 no Content-Length, 413 a body over kMaxBodyBytes, 415 a body
// that is not application/sdp, 500 a session that failed, 504 no answer in
// time. One request per connection ("Connection: close"), one connection at
// a time (a test's peers do not need more).
//
// Threads: the endpoint's own thread accepts and reads requests; sessions
// are made, driven and closed on the server's control thread (the host's),
// from which Create and the destructor are called too.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "testing/media_server/connection_engine.h"
#include "testing/media_server/media_session.h"
#include "testing/media_server/stream_hub.h"

namespace vela::media_server {

inline constexpr size_t kMaxWhipBodyBytes = 256 * 1024;
inline constexpr size_t kMaxWhipHeaderBytes = 16 * 1024;

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

enum class HttpParse {
  kComplete,
  kIncomplete,     // more bytes are needed
  kBad,            // 400
  kNoLength,       // 411: a body-carrying method without Content-Length
  kTooLarge,       // 413 (or 431 for the header block)
};

// One request out of the bytes read so far. Pure, for tests.
HttpParse ParseHttpRequest(const std::string& bytes, HttpRequest* request);

struct HttpResponse {
  int status = 500;
  std::string content_type;  // empty: text/plain
  std::string location;      // empty: none
  std::string body;
};

// The response's bytes. Pure, for tests.
std::string SerializeHttpResponse(const HttpResponse& response);

class WhipEndpoint {
 public:
  struct Host {
    SessionHost session;
    std::function<int()> next_owner;
    // A stream of the server to send to a WHEP peer (null: none).
    std::function<std::shared_ptr<StreamHub>(const std::string& stream)> find_hub;
    // A WHIP stream becomes a stream of the server; false when the id is in
    // use. Removed again when its session ends.
    std::function<bool(const std::string& stream, std::shared_ptr<StreamHub> hub)> add_stream;
    std::function<void(const std::string& stream)> remove_stream;
    // How long a request waits for its session's answer.
    std::chrono::milliseconds answer_timeout{10000};
  };

  // On 127.0.0.1:`port` (0: any free one); null (and `error`) when it
  // cannot listen.
  static std::unique_ptr<WhipEndpoint> Create(Host host, int port, std::string* error);
  ~WhipEndpoint();
  WhipEndpoint(const WhipEndpoint&) = delete;
  WhipEndpoint& operator=(const WhipEndpoint&) = delete;

  uint16_t port() const { return port_; }

  // Control thread: the figures of the session `id` (null: unknown).
  Json::Value Stats(const std::string& id, StatsDepth depth) const;
  // Control thread: each WHIP session's stream and session.
  std::vector<std::pair<std::string, std::shared_ptr<MediaSession>>> Publications() const;

  // Control thread: the response to `request` is handed to `done` (on the
  // control thread too), at once or when the session's answer is there.
  void Handle(const HttpRequest& request, std::function<void(HttpResponse)> done);

 private:
  struct Session {
    // A WHIP or forwarding WHEP session's own factory: goes after the
    // session.
    std::shared_ptr<ConnectionEngine> engine;
    std::shared_ptr<MediaSession> media;
    std::string stream;  // a WHIP session's own stream, "" for WHEP
    std::shared_ptr<StreamHub> hub;
    std::shared_ptr<StreamHub> audio_hub;  // WHEP: where its audio comes from
  };

  WhipEndpoint(Host host, int listen_fd, uint16_t port);
  void Serve();
  void ServeConnection(int fd);
  void Open(bool publish,
            const std::string& stream,
            const std::string& audio_stream,
            const std::string& sdp,
            std::function<void(HttpResponse)> done);
  void End(const std::string& id);
  // The session's own events: its answer (or failure) answers the request.
  void OnSessionEvent(const std::string& id, const Json::Value& ev);

  Host host_;
  const int listen_fd_;
  const uint16_t port_;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;

  // Control thread.
  std::map<std::string, Session> sessions_;
  std::map<std::string, std::function<void(HttpResponse)>> waiting_;  // by session id
  int next_session_ = 1;
  // Shared with the sessions' emit, which outlives nothing: cleared when
  // the endpoint goes.
  std::shared_ptr<WhipEndpoint*> self_;
};

}  // namespace vela::media_server
