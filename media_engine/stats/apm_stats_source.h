// ApmStatsSource: the audio processing module's statistics source,
// "audio_processing" ("audio_processing_shared" in the shared scenario, 2;
// the module's own name for the one a module makes before statistics are
// asked for). The module hands it each processed capture frame's record
// (OnApmStats); each collection with records makes one "stats" event of the
// period's averages, extremes and sums, then drains the queued events; a
// period without records gives nothing and leaves the queue. SetState(1)
// queues "ap2" once until another state, and restarts the period; the
// module's first capture frame after each initialisation is SetState(0)
// (OnStreamStart). The source deregisters itself when destroyed.
//
// Threads: every operation under the source's lock, from any thread (the
// capture thread, the collectors).
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "json/json.h"
#include "media_engine/stats/stats_source.h"

namespace vela::media {

// One processed capture frame's figures, as the processing module fills
// them. Levels are in dB below full scale (positive).
struct ApmStatsRecord {
  float input_level = 0;         // "rmsi"
  float output_level = 0;        // "rmso"
  float noise_power = 0;         // "noise"
  float snr_power = 0;           // "snr"
  float time = 0;
  float erl = 0;
  float erle = 0;
  float lh = 0;
  float lhm = 0;
  uint8_t sca = 0;
  uint8_t sec = 0;
  float eam = 0;
  int32_t delay = 0;             // "dl"
  int32_t vad = 0;
  float playout_level = 0;       // "pl_rmso", the record's "dB"
  float lecr = 0;
  int32_t rcalls = 0;
  int32_t ccalls = 0;
  float aec_output_level = 0;    // "aecrmso", dBFS (negative)
  float ns_output_level = 0;     // "ansrmso", dBFS (negative)
  float agcg = 0;
  int32_t agcvad = 0;
  int32_t us_delay = 0;
};

class ApmStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "audio_processing";
  static constexpr char kSharedModule[] = "audio_processing_shared";
  static constexpr int kSharedScenario = 2;
  using Clock = std::function<int64_t()>;

  // The module name of `scenario`.
  static const char* ModuleFor(int scenario);

  ApmStatsSource(int scenario, WebrtcStatistics* statistics, Clock clock = {});
  ApmStatsSource(std::string module, WebrtcStatistics* statistics, Clock clock = {});
  ~ApmStatsSource() override;

  void OnApmStats(const ApmStatsRecord& record);
  void SetState(int32_t state);
  // SetState(0), counted.
  void OnStreamStart();
  int64_t stream_starts() const;
  // Registers under "shared" or deregisters; a second equal call does
  // nothing.
  void SetRegistered(bool registered);
  void CollectStats(StatsEventList* out) override;
  // The shared playout record: "type" "playout", "dB" the loudest playout
  // level since the last call (90 when none).
  void UpdateRecord(Json::Value* record);

 protected:
  int64_t NowMs() const override { return clock_(); }

 private:
  struct Period {
    double rmsi = 0, rmso = 0, noise = 0, snr = 0, time = 0, erl = 0, erle = 0, lh = 0, lhm = 0, sca = 0, sec = 0,
           eam = 0, vad = 0, pl_rmso = 0, lecr = 0, agcg = 0;
    int64_t dl = 0;
    double rmsi_max = 90, rmso_max = 90, pl_rmso_max = 90, aecrmso = 90, ansrmso = 90;
    int64_t rcalls = 0, ccalls = 0, agcvad = 0;
    int32_t us_delay = -2;
    int32_t records = 0;
  };
  // Under lock_.
  void RestartPeriod();

  const Clock clock_;
  Period period_;
  int64_t mark_ms_ = 0;
  int32_t state_ = 0;
  bool state_event_sent_ = false;
  int64_t stream_starts_ = 0;
  std::mutex registration_mutex_;
  bool registered_ = false;  // under registration_mutex_
  double record_playout_min_ = 90;
};

}  // namespace vela::media
