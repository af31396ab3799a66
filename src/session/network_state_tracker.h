// EngineNetwork: the engine's tracker of the channel connection status, the
// local network's usability and the local user's network quality. It turns
// session events, the device monitor's network type and the media engine's
// network items into OnConnectionStatusChanged, OnOccurWarning (261/259) and
// OnNetworkQualityChanged callbacks on the engine's EventDispatcher.
//
// Status changes are applied on the engine's task thread, in posting order;
// the other operations run on their callers' threads. Every field is
// guarded by one lock, and posted changes hold only a weak reference to the
// tracker's state, so a change that runs after the tracker is gone does
// nothing.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>

namespace vela::media {
struct StatsItem;
}  // namespace vela::media

namespace vela::rtc {

class EventDispatcher;
class ThreadWrapper;

class EngineNetwork {
 public:
  // Connection status values.
  enum Status : int32_t {
    kStatusNone = 0,
    kStatusDisconnected = 1,
    kStatusConnecting = 2,
    kStatusConnected = 3,
    kStatusReconnecting = 4,
    kStatusFailed = 5,
  };
  // Change reasons.
  enum Reason : int32_t {
    kReasonHeartbeatTimeout = 1,
    kReasonHeartbeatAlive = 2,
    kReasonJoinFailed = 3,
    kReasonJoinSuccess = 4,
    kReasonLeave = 5,
    kReasonJoinStart = 6,
    kReasonIceFailover = 7,
    kReasonNetworkLost = 8,
    kReasonNetworkAvailable = 9,
  };
  // Local network quality levels.
  enum Quality : int32_t { kQualityGood = 0, kQualityPoor = 1, kQualityBad = 2, kQualityUnknown = 3 };
  // ICE failover states.
  enum IceFailover : int32_t { kIceNone = 0, kIceStarted = 1, kIceSucceeded = 2, kIceFailed = 3 };

  // Item codes read from the media engine's network items.
  static constexpr int32_t kCodeUpDownQuality = 22021;
  static constexpr int32_t kCodeGoodNetwork = 22003;
  static constexpr int32_t kCodePoorNetwork = 22004;
  static constexpr int32_t kCodeBadNetwork = 22005;
  static constexpr int32_t kCodeIceFailover = 14019;
  static constexpr int32_t kIceFailoverStarted = 14016;
  static constexpr int32_t kIceFailoverFailed = 14017;
  static constexpr int32_t kIceFailoverSucceeded = 14018;
  static constexpr int32_t kNetworkTypeNone = 1;

  EngineNetwork();
  ~EngineNetwork();
  EngineNetwork(const EngineNetwork&) = delete;
  EngineNetwork& operator=(const EngineNetwork&) = delete;

  // A join begins: resets the state and reports (2, 6).
  void Start(std::shared_ptr<ThreadWrapper> task_thread, std::shared_ptr<EventDispatcher> dispatcher);
  // Leave: reports (1, 5), then drops the dispatcher and the task thread.
  void Stop();

  void OnSignalHeartbeatTimeout();
  void OnSignalHeartbeatAlive();
  void OnJoinSuccess();
  void OnJoinFailed();
  // Network type from the device monitor; 1 means no network. `is_init` is
  // not used.
  void UpdateNetworkType(int32_t network_type, bool is_init);
  // Network quality and ICE failover items.
  void OnStatsItem(const vela::media::StatsItem& item);

  int32_t GetConnectionStatus() const;

  // Posts one status change to the task thread.
  void NotifySignalConnectionStatusChange(int32_t status, int32_t reason);
  void NotifyUpDownNetworkQualityChanged(int32_t up, int32_t down);
  void SetLocalNetworkQuality(int32_t level);

  // Snapshot of the fields (tests and diagnostics).
  struct Snapshot {
    int32_t status = 0;
    int32_t local_quality = kQualityUnknown;
    int32_t up_quality = kQualityUnknown;
    int32_t down_quality = kQualityUnknown;
    bool internet_connected = true;
    int32_t ice_failover = kIceNone;
    bool local_network_connected = true;
    bool in_call = false;  // a task thread is held
  };
  Snapshot snapshot() const;

 private:
  struct State;
  // Applies a posted change (task thread).
  static void ApplyStatusChange(const std::shared_ptr<State>& state, int32_t status, int32_t reason);
  // Recomputes the local network flag; `state->mutex` held.
  static void HandleWhenLocalNetworkChanged(State& state);
  // NotifySignalConnectionStatusChange when a task thread is held.
  void NotifyInCall(int32_t status, int32_t reason);

  std::shared_ptr<State> state_;
};

}  // namespace vela::rtc
