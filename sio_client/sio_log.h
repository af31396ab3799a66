// socket.io client logging: the per-client log fan-out and the process-wide
// network diagnostics hook.
#pragma once

#include <stddef.h>

#include <mutex>
#include <string>
#include <vector>

namespace sio {

class log_observer {
 public:
  virtual ~log_observer() = default;
  virtual void on_log(const std::string& text) = 0;
};

// Shared by one client, its sockets and its WebSocket loggers. Observers run
// under the hub's mutex, so an observer must not write to the same hub.
class log_hub {
 public:
  void add(log_observer* observer);
  void remove(log_observer* observer);
  void write(const std::string& text);

 private:
  std::mutex mutex_;
  std::vector<log_observer*> observers_;
};

// level: 1 for a failed certificate verification, 3 for everything else.
using tls_diagnostics_hook = void (*)(unsigned level, const char* text, size_t length);

// Stores `hook` only when none is set and `hook` is not null; install it
// before the first connection.
void install_tls_diagnostics_hook(tls_diagnostics_hook hook);

// Internal: whether a hook is installed, and one report to it.
bool tls_diagnostics_enabled();
void tls_diagnostics_report(unsigned level, const std::string& text);

}  // namespace sio
