// media_server: the loopback media server of the conference test bed
// (media_server.h), serving the conference fixture on a Unix socket.
//
// Usage: media_server --socket PATH [--udp-port N [--announce-port N]] [--whip-port N] [--forward] [--our-fec]
//                     [--audio-on-arrival] [--verbose]
//
// --whip-port (or, without it, the environment's VELA_MEDIA_SERVER_WHIP_PORT,
// for a server that a fixture starts) opens the WHIP/WHEP endpoint for tests
// on 127.0.0.1 (0: any free port; whip_endpoint.h). --forward (or the
// environment's VELA_MEDIA_SERVER_FORWARD=1) forwards publications' encoded
// frames where the codecs match instead of encoding them anew
// (forward_frames.h). --our-fec (or VELA_MEDIA_SERVER_OUR_FEC=1) lets the
// answerers accept our Reed-Solomon FEC ("reed-solomon-fec") where an offer
// names it beside "flexfec-03". --audio-on-arrival (or
// VELA_MEDIA_SERVER_AUDIO_ON_ARRIVAL=1) decodes publications' audio as it
// arrives (arrival_audio.h). Without --udp-port and --announce-port the
// environment's VELA_MEDIA_SERVER_UDP_PORT and VELA_MEDIA_SERVER_ANNOUNCE_PORT
// give them (a fixture's server behind a test's relay).
//
// One JSON object per line in both directions on the accepted connection (a
// newer connection replaces the older one). Standard output gets one line,
// {"ev":"listening","socket","udp_port"}, once the socket listens; the engine
// logs to standard error (warnings only unless --verbose; ICE passwords and
// fingerprints masked). SIGTERM or SIGINT ends it orderly.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "media_engine/pc/srtp_warmup.h"
#include "media_engine/rtc_base/log.h"
#include "testing/media_server/json_lines.h"
#include "testing/media_server/media_server.h"

namespace vela::media_server {

// The connection to the fixture; lines written from the server's control
// thread while the main thread swaps connections.
class FixtureLink {
 public:
  void Set(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  void Drop(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ == fd) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  void Write(const Json::Value& value) {
    const std::string line = JsonLine(value) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    // Lines for a fixture that is not there are lost, as on a real link.
    size_t done = 0;
    while (fd_ >= 0 && done < line.size()) {
      const ssize_t n = ::send(fd_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }

 private:
  std::mutex mutex_;
  int fd_ = -1;
};

int g_stop_pipe[2] = {-1, -1};

void OnStopSignal(int) {
  const char c = 1;
  ssize_t n = ::write(g_stop_pipe[1], &c, 1);
  (void)n;
}

int ListenUnix(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return -1;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // A server killed in place left its socket file behind.
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int Run(int argc, char** argv) {
  std::string socket_path;
  MediaServerOptions options;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket_path = argv[++i];
    } else if (arg == "--udp-port" && i + 1 < argc) {
      options.udp_port = std::atoi(argv[++i]);
    } else if (arg == "--announce-port" && i + 1 < argc) {
      options.announce_port = std::atoi(argv[++i]);
    } else if (arg == "--whip-port" && i + 1 < argc) {
      options.whip_port = std::atoi(argv[++i]);
    } else if (arg == "--forward") {
      options.forward = true;
    } else if (arg == "--our-fec") {
      options.our_fec = true;
    } else if (arg == "--audio-on-arrival") {
      options.audio_on_arrival = true;
    } else if (arg == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr, "media_server: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const char* whip_env = std::getenv("VELA_MEDIA_SERVER_WHIP_PORT");
  if (options.whip_port < 0 && whip_env && *whip_env) options.whip_port = std::atoi(whip_env);
  const char* udp_env = std::getenv("VELA_MEDIA_SERVER_UDP_PORT");
  if (options.udp_port < 0 && udp_env && *udp_env) options.udp_port = std::atoi(udp_env);
  const char* announce_env = std::getenv("VELA_MEDIA_SERVER_ANNOUNCE_PORT");
  if (options.announce_port == 0 && announce_env && *announce_env) options.announce_port = std::atoi(announce_env);
  const char* forward_env = std::getenv("VELA_MEDIA_SERVER_FORWARD");
  if (forward_env && std::string(forward_env) == "1") options.forward = true;
  const char* fec_env = std::getenv("VELA_MEDIA_SERVER_OUR_FEC");
  if (fec_env && std::string(fec_env) == "1") options.our_fec = true;
  const char* arrival_env = std::getenv("VELA_MEDIA_SERVER_AUDIO_ON_ARRIVAL");
  if (arrival_env && std::string(arrival_env) == "1") options.audio_on_arrival = true;
  if (socket_path.empty() || options.udp_port > 65535 || options.whip_port > 65535 || options.announce_port < 0 ||
      options.announce_port > 65535) {
    std::fprintf(stderr,
                 "usage: media_server --socket PATH [--udp-port N [--announce-port N]] [--whip-port N] "
                 "[--forward] [--our-fec] [--audio-on-arrival] [--verbose]\n");
    return 2;
  }
  // The engine prints nothing itself; our sink masks what it writes.
  vela::base::SetConsoleSeverity(vela::base::LogSeverity::kNone);
  vela::base::FileLogSink log_to_stderr;
  vela::base::ScopedLogSink log_scope(&log_to_stderr,
                                      verbose ? vela::base::LogSeverity::kInfo : vela::base::LogSeverity::kWarning);

  // A server outlives its sessions: without a kept one, the SRTP library
  // would start again at the first handshake after each time the rooms
  // emptied, stalling the network thread (and the descriptions waiting on
  // it) while media already flows.
  vela::media::KeepSrtpWarm();

  if (::pipe2(g_stop_pipe, O_CLOEXEC) != 0) return 1;
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, OnStopSignal);
  ::signal(SIGINT, OnStopSignal);

  FixtureLink link;
  std::string error;
  auto server = MediaServer::Create(options, [&link](const Json::Value& v) { link.Write(v); }, &error);
  if (!server) {
    std::fprintf(stderr, "media_server: %s\n", error.c_str());
    return 1;
  }
  const int listen_fd = ListenUnix(socket_path);
  if (listen_fd < 0) {
    std::fprintf(stderr, "media_server: cannot listen on %s: %s\n", socket_path.c_str(), std::strerror(errno));
    return 1;
  }
  Json::Value listening(Json::objectValue);
  listening["ev"] = "listening";
  listening["socket"] = socket_path;
  listening["udp_port"] = server->udp_port();
  if (server->whip_port() > 0) listening["whip_port"] = server->whip_port();
  std::printf("%s\n", JsonLine(listening).c_str());
  std::fflush(stdout);

  constexpr size_t kMaxLine = 4 * 1024 * 1024;
  int client_fd = -1;
  std::string pending;
  for (;;) {
    pollfd fds[3] = {{g_stop_pipe[0], POLLIN, 0}, {listen_fd, POLLIN, 0}, {client_fd, POLLIN, 0}};
    const int n = ::poll(fds, client_fd >= 0 ? 3 : 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        client_fd = fd;
        pending.clear();
        link.Set(fd);
      }
    }
    if (client_fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      const ssize_t got = ::recv(client_fd, buf, sizeof(buf), 0);
      if (got <= 0) {
        if (got < 0 && errno == EINTR) continue;
        link.Drop(client_fd);
        client_fd = -1;
        pending.clear();
        continue;
      }
      pending.append(buf, static_cast<size_t>(got));
      size_t eol;
      while ((eol = pending.find('\n')) != std::string::npos) {
        Json::Value message;
        if (ParseJsonLine(pending.substr(0, eol), &message) && message.isObject()) {
          server->Handle(std::move(message));
        } else {
          std::fprintf(stderr, "media_server: ignored a line that is not a JSON object\n");
        }
        pending.erase(0, eol + 1);
      }
      if (pending.size() > kMaxLine) pending.clear();
    }
  }
  link.Set(-1);
  server.reset();
  ::close(listen_fd);
  ::unlink(socket_path.c_str());
  return 0;
}

}  // namespace vela::media_server

int main(int argc, char** argv) { return vela::media_server::Run(argc, argv); }
