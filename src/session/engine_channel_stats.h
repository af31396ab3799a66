// EngineStats: turns the media engine's statistics events into the
// application's statistics callbacks. "statistics_for_app" (the channel
// statistics of every stream, a JSON array of reports) becomes the call
// summary (`RtcEngineStats`), the local audio and video records and the
// remote audio and video records per user; "quality_monitor_statistics"
// becomes the quality report and the CPU figures of the call summary. The
// summary's byte and packet counters accumulate over the session; the rates
// are those of the last report. It also serves the leave result
// (`GetRtcEngineStats`).
//
// Threads: any. Events arrive on the thread the conference client delivers
// them on, render reports on the renderers' threads and the leave reads the
// summary on the engine's thread: one lock guards the state. The dispatcher
// copies each record and calls the listener on its own thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "include/vela/rtc_engine_defines.h"

namespace vela::media {
struct StatsItem;
}  // namespace vela::media

namespace vela::rtc {

class EventDispatcher;

class EngineStats {
 public:
  // Event names this class reads.
  static constexpr char kChannelStatsEvent[] = "statistics_for_app";
  static constexpr char kQualityEvent[] = "quality_monitor_statistics";
  // The user id of the media service's mixed audio record.
  static constexpr char kMixedAudioUser[] = "<mcu>";
  // Longest remote user id kept; longer ids are cut to this length.
  static constexpr size_t kMaxUserIdLength = 255;
  // Local render sources of `OnLocalRenderReport`.
  static constexpr int kRenderCamera = 1;
  static constexpr int kRenderScreen = 2;

  // `now_ms`: the clock of the join times (the engine's millisecond clock).
  explicit EngineStats(std::function<int64_t()> now_ms);

  // Routes one media-service event: the two statistics events are read,
  // anything else is ignored. `dispatcher` may be null.
  void OnMvxEvent(const vela::media::StatsItem& item, EventDispatcher* dispatcher);
  // Reads one "statistics_for_app" text into the summary and the records.
  void ParseChannelStats(const std::string& text);
  // Posts the records of the last report and the summary (in that order).
  void DispatchStats(EventDispatcher* dispatcher);
  // Reads one "quality_monitor_statistics" text: the quality report goes to
  // `dispatcher` (when given), the CPU figures into the summary.
  void ProcessQualityReport(const std::string& text, EventDispatcher* dispatcher);

  // A new session: every figure back to zero; the join started at
  // `join_start_ms` on the clock.
  void ResetSession(int64_t join_start_ms);
  // The join succeeded at `join_success_ms` on the clock: its cost is the
  // time since the session's join start, and the call's duration counts
  // from then.
  void SetJoinSuccess(int64_t join_success_ms);
  // A local renderer's figures for one period: its rate becomes the render
  // rate of the camera or screen record.
  void OnLocalRenderReport(int source_type, int64_t duration_ms, int frames);

  RtcEngineStats GetRtcEngineStats() const;

  // The records the last report made (for tests and the dispatch).
  struct Records {
    LocalAudioStats audio;
    LocalVideoStats camera;
    LocalVideoStats screen;
    RemoteAudioStats mixed;
    std::vector<RemoteAudioStats> remote_audio;
    std::vector<RemoteVideoStats> remote_video;
  };
  Records records() const;

 private:
  void ParseLocked(const std::string& text);
  RemoteAudioStats& RemoteAudioEntryLocked(const std::string& user, bool mixed);

  const std::function<int64_t()> now_ms_;
  mutable std::mutex mutex_;
  RtcEngineStats summary_;
  Records records_;
  int64_t join_start_ms_ = 0;
  int32_t join_cost_ms_ = 0;
  int32_t render_rate_[3] = {0, 0, 0};  // by render source
  // The camera's and the screen's last sent-video bitrate, standing for one
  // report whose statistics have no new reading of the stream.
  struct HeldVideoSend {
    int kbps = 0;
    bool valid = false;
  } held_send_[2];
};

}  // namespace vela::rtc
