// Reachability probing with the system ping utility: one detached thread per
// host ("vela-ping-probe") runs passes (the date line, then "ping -c <count> -- <host>", read as
// one stream in pieces of at most 128 bytes) and hands every piece to a
// callback with a shared context, until the probe is stopped or released.
// The engine keeps the last 2048 characters per host in a PingReportContext
// and reports them, at most every 2000 ms and only at the end of a pass, as a
// "room_stats" ping event.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vela::rtc {

// The kernel name of every probing thread, set before StartTest returns.
inline constexpr char kPingProbeThreadName[] = "vela-ping-probe";

struct PingProbeSettings {
  int count = 4;            // echo requests per pass
  int minPassMs = 2500;     // a pass shorter than this is followed by a pause
  int passPeriodMs = 4000;  // ... that brings it to this length
  std::string program = "ping";  // looked up in PATH unless it holds a '/'
  // Pauses between passes; null: the real clock.
  std::function<void(int ms)> sleep;
};

// Path of an executable `name` as the shell's "command -v" finds it; "" when
// there is none.
std::string FindProgram(const std::string& name);

// The current local time as the date utility prints it by default, with a
// line feed.
std::string DateLine();

// One pass against `host`: the date line, then the ping output, each piece
// delivered with finished = false, then an empty piece with finished = true.
// A pass that cannot start delivers "error: cannot open pipe" with finished
// = true. The host is one argument of ping, never seen by a shell.
void RunPingPass(const std::string& host, const PingProbeSettings& settings,
                 const std::function<void(const std::string& piece, bool finished)>& deliver);

template <class T>
class SimpleNetworkQualityDetection : public std::enable_shared_from_this<SimpleNetworkQualityDetection<T>> {
 public:
  using Callback =
      std::function<void(const std::shared_ptr<T>& context, const std::string& host, bool finished,
                         const std::string& piece)>;

  static std::shared_ptr<SimpleNetworkQualityDetection> Create(PingProbeSettings settings = PingProbeSettings()) {
    return std::shared_ptr<SimpleNetworkQualityDetection>(new SimpleNetworkQualityDetection(std::move(settings)));
  }

  // One detached probing thread per host.
  void StartTest(const std::vector<std::string>& hosts, Callback callback, std::shared_ptr<T> context) {
    std::weak_ptr<SimpleNetworkQualityDetection> weak = this->weak_from_this();
    for (const std::string& host : hosts) {
      std::thread thread([weak, callback, host, context, settings = settings_] {
        for (;;) {
          auto self = weak.lock();
          if (!self || self->stopped() || FindProgram(settings.program).empty())
            return;
          auto start = std::chrono::steady_clock::now();
          RunPingPass(host, settings, [&](const std::string& piece, bool finished) {
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (!self->stopped_ && callback)
              callback(context, host, finished, piece);
          });
          self.reset();
          int took = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
          if (took < settings.minPassMs) {
            if (settings.sleep)
              settings.sleep(settings.passPeriodMs - took);
            else
              std::this_thread::sleep_for(std::chrono::milliseconds(settings.passPeriodMs - took));
          }
        }
      });
      pthread_setname_np(thread.native_handle(), kPingProbeThreadName);
      thread.detach();
    }
  }

  // A delivery already running finishes first; later ones are dropped and
  // each thread ends at the start of its next pass.
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  bool stopped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopped_;
  }

 private:
  explicit SimpleNetworkQualityDetection(PingProbeSettings settings) : settings_(std::move(settings)) {}

  const PingProbeSettings settings_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
};

// Names of the join a ping event describes.
struct PingEventNames {
  std::string appId;
  std::string channelId;
  std::string userId;
};

// {"logCatgory":"room_stats","module":"network","event":"ping",...}: the
// output with its quotes replaced by %22 / %27.
std::string BuildPingEvent(const PingEventNames& names, const std::string& host, const std::string& output,
                           int64_t nowMs);

// The output each host has printed so far (its last 2048 characters), and
// when it was last reported.
class PingReportContext {
 public:
  static constexpr size_t kOutputLimit = 2048;
  static constexpr int64_t kMinReportIntervalMs = 2000;

  // Adds a piece of `host`'s output; the event to send when a pass has
  // finished more than 2000 ms after the host's last report (or first
  // output), else nothing.
  std::optional<std::string> Append(const std::string& host, bool finished, const std::string& piece,
                                    int64_t nowMs, const PingEventNames& names);
  std::string Output(const std::string& host) const;

 private:
  struct Record {
    int64_t lastReportMs = 0;
    std::string output;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Record> hosts_;
};

}  // namespace vela::rtc
