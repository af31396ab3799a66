// ConnectionStatsSource ("connection"): occurrences, not measurements. Each
// switch of a transport channel's selected ICE connection ("select", under
// the channel's local ufrag) and the steps of a playout or recording device
// switch ("set_playout_device", "set_recording_device", under "shared" for
// the device controls). No periodic report: a collection hands over what
// was queued.
//
// Threads: the selection on the network thread, the device steps on the
// device-control threads, CollectStats on the collector's thread; the queue
// lock serialises them.
#pragma once

#include <stdint.h>

#include <string>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

// The "select" event of a switch of the selected connection, for sources
// that carry a channel's connection events without being this class.
StatsEvent MakeConnectionSelectedEvent(int64_t now_ms, const std::string& old_connection,
                                       const std::string& connection, const std::string& local_address,
                                       const std::string& remote_address, const std::string& reason);

class ConnectionStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "connection";

  explicit ConnectionStatsSource(WebrtcStatistics* statistics);
  ~ConnectionStatsSource() override;

  // `old_connection` is empty for the first selection.
  void ReportConnectionSelected(const std::string& old_connection, const std::string& connection,
                                const std::string& local_address, const std::string& remote_address,
                                const std::string& reason);
  // `step`: "begin" (code 0), "set_*_error", "init_*_error", "start_*_error"
  // (the failing call's code, the switch stops there) or "end" (code 0).
  void ReportSetPlayoutDevice(const std::string& step, const int32_t& code);
  void ReportSetRecordingDevice(const std::string& step, const int32_t& code);

 private:
  void ReportDeviceStep(const char* event, const std::string& step, int32_t code);
};

}  // namespace vela::media
