// Two event-only sources: neither adds anything at collection beyond what it
// queued.
// - PeerConnectionStatsSource ("peerconnection"): every signalling-state
//   change, the DTLS handshake's outcome and every ICE connection-state change
//   of one peer connection; the first "conn_connected" after a stable state
//   carries "time_cost", the milliseconds since the latest stable state.
// - AudioMosStatsSource ("audio_mos", id "shared"): one "stats" event per
//   result of the audio quality (MOS) estimation.
//
// Threads: the notifications on the threads that deliver them; collection on
// the collectors' threads; the base's recursive lock serialises them.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "media_engine/stats/stats_source.h"

namespace vela::media {

class PeerConnectionStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "peerconnection";
  using Clock = std::function<int64_t()>;

  explicit PeerConnectionStatsSource(WebrtcStatistics* statistics, Clock clock = {});

  // The values of webrtc::PeerConnectionInterface::SignalingState (0 stable ..
  // 4 have remote pranswer; anything else reads "closed").
  void OnSignalingStateChange(int32_t state);
  void OnDtlsHandshakeResult(bool success);
  // The values of webrtc::PeerConnectionInterface::IceConnectionState (0 new
  // .. 6 closed; anything else reads "conn_max").
  void OnIceConnectionStateChange(int32_t state);

  static const char* SignalingEventName(int32_t state);
  static const char* IceEventName(int32_t state);

 protected:
  int64_t NowMs() const override { return clock_(); }

 private:
  int64_t Now() const { return clock_(); }

  const Clock clock_;
  int64_t stable_time_ms_ = -1;
  bool time_cost_reported_ = false;
};

// One result of the audio quality estimation.
struct MosResult {
  float mos = 0;
  float bad_sp_r = 0;
  float int_sp_r = 0;
  int32_t bad_sp_c = 0;
  int32_t sp_inf = 0;
  int32_t bad_call = 0;
  int32_t int_call = 0;
  int32_t seg_type = 0;
};

class AudioMosStatsSource : public StatsSource {
 public:
  static constexpr char kModule[] = "audio_mos";
  using Clock = std::function<int64_t()>;

  explicit AudioMosStatsSource(WebrtcStatistics* statistics, Clock clock = {});

  void OnMosResult(MosResult result);
  // Measuring starts now (the analyser's first frame); -1 before.
  void StartMeasure();
  int64_t measure_start_ms() const;

 protected:
  int64_t NowMs() const override { return clock_(); }

 private:
  const Clock clock_;
  int64_t measure_start_ms_ = -1;
};

}  // namespace vela::media
