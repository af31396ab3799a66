#include "testing/media_server/whip_endpoint.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <future>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media_engine/fec/fec_registry.h"
#include "pc/session_description.h"
#include "testing/media_server/json_lines.h"

namespace vela::media_server {

namespace {

std::string Lower(std::string s) {
  // Taking the character as unsigned matters: std::tolower is undefined for negative values, which
  // bytes above 127 become where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string Trimmed(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t");
  // A string of blanks ends here, before npos could be used as a start position.
  if (b == std::string::npos) return {};
  const size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Internal Server Error";
  }
}

// Leaves content_type empty, which SerializeHttpResponse turns into text/plain.
HttpResponse Plain(int status, std::string text) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(text) + "\n";
  return r;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // send may take just part of the bytes, so the loop resumes at `done`. MSG_NOSIGNAL makes a
    // client that has hung up an error return instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// An offer the engine may be given: it checks its input with aborting
// assertions, so only a description that parses and has media goes there.
bool UsableOffer(const std::string& sdp, std::string* why) {
  if (sdp.empty()) {
    *why = "empty offer";
    return false;
  }
  webrtc::SdpParseError parse_error;
  auto offer = webrtc::CreateSessionDescription(webrtc::SdpType::kOffer, sdp, &parse_error);
  if (!offer || !offer->description()) {
    *why = "offer does not parse: " + parse_error.description;
    return false;
  }
  if (offer->description()->contents().empty()) {
    *why = "offer has no media";
    return false;
  }
  return true;
}

}  // namespace

// Works on everything received so far and is called again from the start after more bytes arrive.
// `*request` is written just before kComplete is returned; the other results leave it untouched.
// Bytes beyond the stated body length are ignored.
HttpParse ParseHttpRequest(const std::string& bytes, HttpRequest* request) {
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) {
    return bytes.size() > kMaxWhipHeaderBytes ? HttpParse::kTooLarge : HttpParse::kIncomplete;
  }
  if (end > kMaxWhipHeaderBytes) return HttpParse::kTooLarge;
  HttpRequest r;
  size_t line_end = bytes.find("\r\n");
  const std::string start = bytes.substr(0, line_end);
  const size_t sp1 = start.find(' ');
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : start.find(' ', sp1 + 1);
  // For "POST /whip/cam HTTP/1.1" the spaces are at 4 and 14, which gives the method "POST" and
  // the 9-character path "/whip/cam". A path containing a space fails, because "HTTP/" must follow
  // the second one.
  if (sp1 == std::string::npos || sp2 == std::string::npos || start.compare(sp2 + 1, 5, "HTTP/") != 0) {
    return HttpParse::kBad;
  }
  r.method = start.substr(0, sp1);
  r.path = start.substr(sp1 + 1, sp2 - sp1 - 1);
  if (r.method.empty() || r.path.empty() || r.path[0] != '/') return HttpParse::kBad;
  size_t at = line_end + 2;
  // The last header line ends at `end`, so `at` becomes end + 2 and the loop stops. With no
  // headers it starts there already.
  while (at < end) {
    line_end = bytes.find("\r\n", at);
    const std::string line = bytes.substr(at, line_end - at);
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0) return HttpParse::kBad;
    // Names are stored in lower case, which the lookups of "content-length" and "content-type"
    // rely on. A repeated header keeps its last value.
    r.headers[Lower(Trimmed(line.substr(0, colon)))] = Trimmed(line.substr(colon + 1));
    at = line_end + 2;
  }
  size_t length = 0;
  auto cl = r.headers.find("content-length");
  if (cl != r.headers.end()) {
    const std::string& v = cl->second;
    const bool digits = std::all_of(v.begin(), v.end(), [](unsigned char c) { return std::isdigit(c); });
    // all_of holds for an empty string, hence the separate test. Nine digits at most keep
    // std::stoul in range, and signs fail the digit test.
    if (v.empty() || v.size() > 9 || !digits) {
      return HttpParse::kBad;
    }
    length = std::stoul(v);
    // Decided from the header alone, before the body has been collected.
    if (length > kMaxWhipBodyBytes) return HttpParse::kTooLarge;
  } else if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH") {
    // Other methods, such as DELETE, may leave the length out and are then taken to have no body.
    return HttpParse::kNoLength;
  }
  const size_t body_at = end + 4;
  if (bytes.size() < body_at + length) return HttpParse::kIncomplete;
  r.body = bytes.substr(body_at, length);
  *request = std::move(r);
  return HttpParse::kComplete;
}

std::string SerializeHttpResponse(const HttpResponse& response) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
  const std::string type = response.content_type.empty() ? std::string("text/plain") : response.content_type;
  out += "Content-Type: " + type + "\r\n";
  if (!response.location.empty()) out += "Location: " + response.location + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  // Matches ServeConnection, which answers one request, after which Serve closes the connection.
  out += "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

std::unique_ptr<WhipEndpoint> WhipEndpoint::Create(Host host, int port, std::string* error) {
  if (port < 0 || port > 65535) {
    *error = "bad WHIP port";
    return nullptr;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "WHIP socket: " + std::string(std::strerror(errno));
    return nullptr;
  }
  // Lets the port be bound again while connections of an earlier run are still in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname overwrites `address` with what was really bound, so the endpoint learns its port
  // even when `port` is 0.
  socklen_t size = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    *error = "WHIP port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return nullptr;
  }
  // The endpoint owns `fd` from here on; if pipe2 fails, its destructor closes the socket.
  std::unique_ptr<WhipEndpoint> endpoint(new WhipEndpoint(std::move(host), fd, ntohs(address.sin_port)));
  if (::pipe2(endpoint->stop_pipe_, O_CLOEXEC) != 0) {
    *error = "WHIP stop pipe";
    return nullptr;
  }
  // Started last, because Serve polls the stop pipe at once.
  endpoint->thread_ = std::thread([e = endpoint.get()] { e->Serve(); });
  return endpoint;
}

WhipEndpoint::WhipEndpoint(Host host, int listen_fd, uint16_t port)
    : host_(std::move(host)), listen_fd_(listen_fd), port_(port), self_(std::make_shared<WhipEndpoint*>(this)) {}

// The order matters. The flag is set before the byte is written, so a thread woken by the pipe
// sees it; the thread is joined before the descriptors it polls are closed; and self_ is null
// before the sessions end, so their late events and timers find no endpoint.
WhipEndpoint::~WhipEndpoint() {
  stopping_ = true;
  if (stop_pipe_[1] >= 0) {
    const char c = 1;
    // Nothing reads this byte, so the pipe stays readable and wakes the poll in Serve as well as
    // the one in ServeConnection.
    ssize_t n = ::write(stop_pipe_[1], &c, 1);
    (void)n;
  }
  if (thread_.joinable()) thread_.join();
  *self_ = nullptr;
  std::vector<std::string> ids;
  // End erases from sessions_, so the ids are copied before the loop that calls it.
  for (const auto& [id, s] : sessions_) ids.push_back(id);
  for (const std::string& id : ids) End(id);
  // End has already answered the waiters of the sessions it closed, with 500.
  for (auto& [id, done] : waiting_) done(Plain(503, "the server is going away"));
  waiting_.clear();
  ::close(listen_fd_);
  for (int fd : stop_pipe_) {
    if (fd >= 0) ::close(fd);
  }
}

// While one connection is being served, including the wait for its answer, further clients stay in
// the listen backlog.
void WhipEndpoint::Serve() {
  for (;;) {
    pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents || stopping_) return;
    if (!(fds[1].revents & POLLIN)) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    // A failed accept, for instance because the client has already gone, does not stop the server.
    if (fd < 0) continue;
    ServeConnection(fd);
    ::close(fd);
  }
}

void WhipEndpoint::ServeConnection(int fd) {
  // A client gets this long to send its request.
  const auto read_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::string bytes;
  HttpRequest request;
  HttpParse parsed = HttpParse::kIncomplete;
  while (parsed == HttpParse::kIncomplete) {
    // The deadline covers the whole request, not a single read: a client that sends one byte a
    // second is still cut off after five seconds, without a response.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_by - std::chrono::steady_clock::now());
    if (left.count() <= 0 || stopping_) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    // A timeout, an interrupted poll or a stop signal goes back to the top, where the remaining
    // time and stopping_ decide whether to return.
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0 || fds[1].revents) continue;
    char buf[16384];
    const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
    if (got < 0 && errno == EINTR) continue;
    // Zero means the client closed its side before the request was complete.
    if (got <= 0) return;
    bytes.append(buf, static_cast<size_t>(got));
    parsed = ParseHttpRequest(bytes, &request);
  }
  HttpResponse response;
  switch (parsed) {
    case HttpParse::kBad: response = Plain(400, "malformed request"); break;
    case HttpParse::kNoLength: response = Plain(411, "Content-Length required"); break;
    case HttpParse::kTooLarge:
      response = bytes.find("\r\n\r\n") == std::string::npos ? Plain(431, "header block too large")
                                                              : Plain(413, "body too large");
      break;
    default: {
      // The control thread answers; the wait gives up when the endpoint
      // goes (its destructor runs there and waits for this thread).
      auto promise = std::make_shared<std::promise<HttpResponse>>();
      std::future<HttpResponse> answer = promise->get_future();
      // The request is copied and the promise shared because this thread may give up and return
      // before the task runs or answers. A late set_value then still has a live promise.
      host_.session.control->PostTask([weak = std::weak_ptr<WhipEndpoint*>(self_), request, promise] {
        auto self = weak.lock();
        if (!self || !*self) return;
        (*self)->Handle(request, [promise](HttpResponse r) { promise->set_value(std::move(r)); });
      });
      // One second more than the session timeout set in Open, so that its 504 normally comes
      // first. This limit also covers a control thread that is too busy to run the task.
      const auto give_up = std::chrono::steady_clock::now() + host_.answer_timeout + std::chrono::seconds(1);
      // Waiting in 50 ms slices bounds how long the destructor's join can be held up by an
      // unanswered request.
      while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
        if (stopping_) return;
        if (std::chrono::steady_clock::now() > give_up) {
          response = Plain(504, "no answer in time");
          break;
        }
      }
      // An answer that arrives just after the limit still replaces the 504.
      if (answer.valid() && answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        response = answer.get();
      }
    }
  }
  SendAll(fd, SerializeHttpResponse(response));
}

void WhipEndpoint::Handle(const HttpRequest& request, std::function<void(HttpResponse)> done) {
  const size_t query_at = request.path.find('?');
  const std::string path = request.path.substr(0, query_at);
  // "/whep/cam?audio=mic" splits into the path "/whep/cam" and the audio stream "mic". Everything
  // after "audio=" is the name; no further parameters are split off and nothing is
  // percent-decoded.
  const std::string query = query_at == std::string::npos ? std::string() : request.path.substr(query_at + 1);
  std::string audio_stream;
  if (query.rfind("audio=", 0) == 0) {
    audio_stream = query.substr(6);
  } else if (!query.empty()) {
    return done(Plain(400, "unknown query " + query));
  }
  // Gives an empty string both for another prefix and for nothing after the prefix, so "/whip/"
  // alone ends as 404.
  auto tail = [&path](const char* prefix) -> std::string {
    const std::string p = prefix;
    return path.rfind(p, 0) == 0 ? path.substr(p.size()) : std::string();
  };
  const std::string whip = tail("/whip/"), whep = tail("/whep/"), session = tail("/session/");
  // The three prefixes exclude one another, so at most one of these strings is non-empty. A
  // further slash, as in "/whip/a/b", is refused below.
  const std::string& name = !whip.empty() ? whip : !whep.empty() ? whep : session;
  if (name.empty() || name.find('/') != std::string::npos) return done(Plain(404, "no such resource"));
  if (!session.empty()) {
    if (request.method != "DELETE") return done(Plain(405, "DELETE only"));
    if (!sessions_.count(session)) return done(Plain(404, "no such session"));
    End(session);
    return done(Plain(200, "ended"));
  }
  if (request.method != "POST") return done(Plain(405, "POST only"));
  auto type = request.headers.find("content-type");
  // A prefix match, so parameters such as "application/sdp; charset=utf-8" are accepted.
  if (type == request.headers.end() || Lower(type->second).rfind("application/sdp", 0) != 0) {
    return done(Plain(415, "the body must be application/sdp"));
  }
  if (!whip.empty() && !audio_stream.empty()) return done(Plain(400, "a publication takes no audio stream"));
  Open(!whip.empty(), name, audio_stream, request.body, std::move(done));
}

// Answers at once when setup fails; otherwise `done` is stored and the reply comes later from
// OnSessionEvent, the timeout or End.
void WhipEndpoint::Open(bool publish,
                        const std::string& stream,
                        const std::string& audio_stream,
                        const std::string& sdp,
                        std::function<void(HttpResponse)> done) {
  std::string why;
  if (!UsableOffer(sdp, &why)) return done(Plain(400, why));
  std::shared_ptr<StreamHub> hub;
  std::shared_ptr<StreamHub> audio_hub;
  Outlet outlet;
  if (publish) {
    hub = std::make_shared<StreamHub>(stream);
    // Adding the hub claims the name before the session exists; a refusal means that the name is
    // taken.
    if (!host_.add_stream(stream, hub)) return done(Plain(409, "stream exists"));
  } else {
    hub = host_.find_hub(stream);
    if (!hub) return done(Plain(404, "no such stream"));
    // Without an audio parameter both pointers name the same hub, which the attach step below uses
    // to choose between one outlet and two.
    audio_hub = audio_stream.empty() ? hub : host_.find_hub(audio_stream);
    if (!audio_hub) return done(Plain(404, "no such audio stream"));
    outlet.audio = PushedAudioSource::Create();
    outlet.video = PushedVideoSource::Create();
  }
  // This id is the key in sessions_ and waiting_, the name of a subscription's outlet at the hubs
  // and the last part of the Location path.
  const std::string id = (publish ? "whip-" : "whep-") + std::to_string(next_session_++);
  // A copy, so the factory, threads and FEC setting replaced below apply to this session and leave
  // host_.session as it was.
  SessionHost session_host = host_.session;
  std::shared_ptr<ConnectionEngine> engine;
  if (session_host.network && (publish || session_host.forward)) {
    // A publication is received as a one-connection uplink is, on an engine
    // of its own (the release's jitter buffer, a playout device of its own),
    // so that a WHIP peer's media and an engine's take one path through the
    // server. A forwarding subscription's senders' encoders are the
    // forwarding ones.
    std::string error;
    engine = ConnectionEngine::Create(session_host.network, "ms_" + id, &error, !publish);
    if (!engine) return done(Plain(500, error));
    session_host.factory = engine->factory();
    session_host.signaling = engine->signaling();
    session_host.worker = engine->worker();
    if (!publish) session_host.our_fec = false;
  }
  // The callback holds the endpoint weakly, so an event emitted after the endpoint has gone is
  // dropped.
  session_host.emit = [weak = std::weak_ptr<WhipEndpoint*>(self_), id](const Json::Value& ev) {
    auto self = weak.lock();
    if (self && *self) (*self)->OnSessionEvent(id, ev);
  };
  auto media = std::make_shared<MediaSession>(session_host,
                                              publish ? MediaSession::Kind::kPublish : MediaSession::Kind::kSubscribe,
                                              id, host_.next_owner(), SessionKnobs(), hub, outlet);
  std::string error;
  if (!media->Start(&error)) {
    // Gives the claimed name back, so that another attempt is not refused with 409.
    if (publish) host_.remove_stream(stream);
    return done(Plain(500, error));
  }
  if (!publish && audio_hub == hub) {
    hub->Attach(id, outlet);
  } else if (!publish) {
    // Audio and video come from different hubs, so each hub gets an outlet with the other half
    // left null. End detaches the id from both.
    hub->Attach(id, Outlet{.video = outlet.video, .audio = nullptr});
    audio_hub->Attach(id, Outlet{.video = nullptr, .audio = outlet.audio});
  }
  sessions_[id] = Session{engine, media, publish ? stream : std::string(), hub, audio_hub};
  // Session and waiter are recorded before OnOffer, so that an event emitted while it is still
  // running finds both.
  waiting_[id] = std::move(done);
  media->OnOffer(sdp);
  // A session that never answers ends.
  PostToControl(
      host_.session,
      [weak = std::weak_ptr<WhipEndpoint*>(self_), id] {
        auto self = weak.lock();
        if (!self || !*self) return;
        auto waiting = (*self)->waiting_.find(id);
        // No waiter means that the request has been answered, so the timer leaves the session
        // alone.
        if (waiting == (*self)->waiting_.end()) return;
        // Taken out of the map before End, which would otherwise answer this waiter itself with
        // "session ended".
        auto late = std::move(waiting->second);
        (*self)->waiting_.erase(waiting);
        (*self)->End(id);
        late(Plain(504, "no answer in time"));
      },
      static_cast<int>(host_.answer_timeout.count()));
}

void WhipEndpoint::OnSessionEvent(const std::string& id, const Json::Value& ev) {
  if (JsonText(ev, "ev") != "progress") return;
  auto waiting = waiting_.find(id);
  // Once the offer has been answered, later progress events, errors included, do nothing here.
  if (waiting == waiting_.end()) return;
  const std::string status = JsonText(ev, "status");
  // Two statuses settle the request: "soac", whose data carries the answer's SDP, and "error".
  // Others leave it waiting.
  if (status != "soac" && status != "error") return;
  // Removed first, so that End on the error path finds no waiter and the client gets the real
  // reason.
  auto done = std::move(waiting->second);
  waiting_.erase(waiting);
  if (status == "error") {
    const std::string what = ev["data"].isString() ? ev["data"].asString() : std::string("session failed");
    End(id);
    // The offer parsed but the engine refused it (e.g. no codec in common).
    return done(Plain(what.rfind("remote description", 0) == 0 ? 400 : 500, what));
  }
  HttpResponse r;
  r.status = 201;
  r.content_type = "application/sdp";
  // The path under which Handle accepts a DELETE for this session.
  r.location = "/session/" + id;
  r.body = JsonText(ev["data"], "sdp");
  done(std::move(r));
}

// Shared by DELETE, the timeout, a failed offer and the destructor. An unknown or already ended id
// is ignored.
void WhipEndpoint::End(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  // The entry leaves the map before Close, so a nested call for the same id finds nothing. The
  // local keeps engine and media referenced until the function returns, and then lets go of the
  // media before the engine, since members are destroyed in reverse order.
  Session s = std::move(it->second);
  sessions_.erase(it);
  s.media->Close();
  // Our FEC's receive entries of a publication's own engine go with it.
  if (s.engine && !s.stream.empty() && host_.session.our_fec) {
    // The entries are found by the engine's worker thread, so this must happen while `s` still
    // holds the engine.
    vela::fec::FecRegistry::Get().ClearReceive(s.engine->worker());
  }
  // Open stores a stream name for publications alone, so an empty one marks a subscription, which
  // detaches from its hubs. A publication removes its stream from the host instead.
  if (s.stream.empty()) {
    s.hub->Detach(id);
    if (s.audio_hub) s.audio_hub->Detach(id);
  } else {
    host_.remove_stream(s.stream);
  }
  // A request still waiting must get its answer here, or its connection would sit until the 504
  // limit.
  auto waiting = waiting_.find(id);
  if (waiting != waiting_.end()) {
    auto done = std::move(waiting->second);
    waiting_.erase(waiting);
    done(Plain(500, "session ended"));
  }
}

// An unknown id gives a null value. For a publication the forwarding figures come from its hub;
// for a subscription the sent counts come from its own video outlet, while the tapped and paired
// counts are those of the hub it watches.
Json::Value WhipEndpoint::Stats(const std::string& id, StatsDepth depth) const {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return Json::Value();
  const Session& s = it->second;
  Json::Value stats = s.media->Stats(depth);
  if (!s.stream.empty()) {
    const ForwardSum sum = s.hub->ForwardFigures();
    stats["video_codec_in"] = s.hub->forward().codec();
    stats["video_tapped"] = static_cast<Json::Int64>(s.hub->forward().tapped());
    stats["video_paired"] = static_cast<Json::Int64>(s.hub->forward().paired());
    stats["video_forwarded"] = static_cast<Json::Int64>(sum.forwarded);
    stats["video_reencoded"] = static_cast<Json::Int64>(sum.reencoded);
    stats["video_sent_codecs"] = Json::Value(Json::arrayValue);
    for (const std::string& codec : sum.codecs) stats["video_sent_codecs"].append(codec);
  } else if (const auto& video = s.media->outlet().video) {
    const ForwardTally& tally = video->forward_tally();
    ForwardSum sum;
    // Passing the single tally through ForwardSum gives a subscription the same derived fields
    // that a publication reads from its hub.
    sum.Add(tally);
    // The publication it is sent: encoded frames taken from it, and paired.
    stats["video_tapped"] = static_cast<Json::Int64>(s.hub->forward().tapped());
    stats["video_paired"] = static_cast<Json::Int64>(s.hub->forward().paired());
    stats["video_forwarded"] = static_cast<Json::Int64>(sum.forwarded);
    stats["video_reencoded"] = static_cast<Json::Int64>(sum.reencoded);
    stats["video_key_requests"] = static_cast<Json::Int64>(tally.key_requests.load());
    stats["video_held"] = static_cast<Json::Int64>(tally.held.load());
    // Empty until the tally has recorded a codec; if there are several, the first in the set's
    // order is reported.
    stats["video_sent_codec"] = sum.codecs.empty() ? std::string() : *sum.codecs.begin();
  }
  return stats;
}

// The returned pointers share ownership, so a session object outlives its removal by End for as
// long as the caller holds the list, though it is closed by then.
std::vector<std::pair<std::string, std::shared_ptr<MediaSession>>> WhipEndpoint::Publications() const {
  std::vector<std::pair<std::string, std::shared_ptr<MediaSession>>> out;
  for (const auto& [id, s] : sessions_) {
    if (!s.stream.empty() && s.media) out.emplace_back(s.stream, s.media);
  }
  return out;
}

}  // namespace vela::media_server
