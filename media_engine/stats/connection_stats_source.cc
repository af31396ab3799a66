/*
 * Turns connection switches and audio device switch steps into level 2 events and queues them
 * through the base class's PushEvent. The selection event is built by a free function that takes
 * its time as an argument, so other sources can produce the same event; both device reports share
 * one helper and differ only in event name.
 */
#include "media_engine/stats/connection_stats_source.h"

#include <mutex>

namespace vela::media {

StatsEvent MakeConnectionSelectedEvent(int64_t now_ms, const std::string& old_connection,
                                       const std::string& connection, const std::string& local_address,
                                       const std::string& remote_address, const std::string& reason) {
  // The attributes are written out in the order they are set, so reordering these calls changes
  // the event's text.
  StatsEvent event(now_ms, ConnectionStatsSource::kModule, "select", 2);
  event.SetAttribute("old_connection", old_connection);
  event.SetAttribute("connection", connection);
  event.SetAttribute("local_address", local_address);
  event.SetAttribute("remote_address", remote_address);
  event.SetAttribute("reason", reason);
  return event;
}

ConnectionStatsSource::ConnectionStatsSource(WebrtcStatistics* statistics) : StatsSource(kModule, statistics) {}

ConnectionStatsSource::~ConnectionStatsSource() = default;

void ConnectionStatsSource::ReportConnectionSelected(const std::string& old_connection,
                                                     const std::string& connection,
                                                     const std::string& local_address,
                                                     const std::string& remote_address,
                                                     const std::string& reason) {
  // Held while the time is read as well, so selections are queued in the order of their
  // timestamps.
  std::lock_guard<std::recursive_mutex> lock(lock_);
  PushEvent(MakeConnectionSelectedEvent(NowMs(), old_connection, connection, local_address, remote_address, reason));
}

void ConnectionStatsSource::ReportSetPlayoutDevice(const std::string& step, const int32_t& code) {
  ReportDeviceStep("set_playout_device", step, code);
}

void ConnectionStatsSource::ReportSetRecordingDevice(const std::string& step, const int32_t& code) {
  ReportDeviceStep("set_recording_device", step, code);
}

void ConnectionStatsSource::ReportDeviceStep(const char* name, const std::string& step, int32_t code) {
  StatsEvent event(NowMs(), kModule, name, 2);
  // The attribute "name" holds the step, such as "begin"; the parameter `name` is the event's own
  // name.
  event.SetAttribute("name", step);
  event.SetAttribute("error_code", code);
  PushEvent(event);
}

}  // namespace vela::media
