// A libpulse connection of the platform audio device's own, for what the
// engine's PulseAudio module does not offer: the devices' PulseAudio names,
// the server's defaults, and the volume and mute of sinks and sources.
//
// One thread only (the device's own): the connection runs a plain (not
// threaded) main loop that it iterates itself while it waits for an answer,
// never longer than the request timeout. libpulse is loaded at run time, as
// the engine's module does, so a machine without it just has no connection.
// A server that goes away leaves the connection dead (alive() false): make a
// new one.
#pragma once

#include <stdint.h>
#include <stddef.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct pa_operation;

namespace vela::media {

// Copies |text| into |out| (|size| bytes, NUL included), cut to at most
// size - 1 bytes on a UTF-8 character boundary: a multi-byte character that
// does not fit is left out whole.
void CopyCutOnUtf8Boundary(std::string_view text, char* out, size_t size);

class PulseControl {
 public:
  struct Device {
    std::string name;         // the PulseAudio name: the device's id
    std::string description;  // shown to the user
    uint32_t index = 0;       // the server's index
    uint8_t channels = 0;
    uint32_t volume = 0;      // average over the channels; PA_VOLUME_NORM = full
    bool mute = false;
    // Sinks: their monitor source. Sources: whether they are a monitor.
    std::string monitor_source;
    bool is_monitor = false;
  };
  struct ServerInfo {
    std::string default_sink;
    std::string default_source;
  };

  // Null when libpulse is missing or no server answers within |timeout|.
  // PULSE_SERVER in the environment names the server, as for the engine.
  static std::unique_ptr<PulseControl> Connect(std::chrono::milliseconds timeout);
  ~PulseControl();
  PulseControl(const PulseControl&) = delete;
  PulseControl& operator=(const PulseControl&) = delete;

  // Handles what the server sent meanwhile; false once the connection is
  // gone (server killed, or a request ran out of time).
  bool alive();

  // Empty optionals and false: the request failed or the connection is gone.
  std::optional<ServerInfo> GetServerInfo();
  // In the server's order: the order the engine's module counts them in.
  std::optional<std::vector<Device>> ListSinks();
  // Monitors included (is_monitor tells them apart).
  std::optional<std::vector<Device>> ListSources();
  // std::nullopt also when there is no such device.
  std::optional<Device> GetSink(const std::string& name);
  std::optional<Device> GetSource(const std::string& name);
  // Every channel set to |volume|.
  bool SetSinkVolume(const std::string& name, uint8_t channels, uint32_t volume);
  bool SetSourceVolume(const std::string& name, uint8_t channels, uint32_t volume);
  bool SetSourceMute(const std::string& name, bool mute);

  void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

 private:
  struct Loop;
  PulseControl();
  // Runs the loop until |op| is done (false: failed, cancelled, timed out or
  // the connection died). Takes |op|'s reference.
  bool Wait(::pa_operation* op);
  // Runs the loop for at most |budget|; false when the connection died.
  bool Iterate(std::chrono::milliseconds budget);

  std::unique_ptr<Loop> loop_;
  std::chrono::milliseconds request_timeout_{2000};
  bool dead_ = false;
};

}  // namespace vela::media
