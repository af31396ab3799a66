/*
 * Tracks a call's connection status and network quality and reports changes to the dispatcher.
 * Signalling events, network type changes and ICE failover items end in
 * NotifySignalConnectionStatusChange, which posts ApplyStatusChange to the task thread; quality
 * items are stored and reported at once on the calling thread. Status changes and the good, poor
 * and bad items meet in HandleWhenLocalNetworkChanged, which warns when the two together flip the
 * local network state. A set task_thread marks being in a call, so Start has to come before the
 * events that should be reported.
 */
#include "src/session/network_state_tracker.h"

#include <json/json.h>

#include "include/vela/rtc_engine.h"
#include "media_engine/rtc_base/log.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "src/dispatcher/engine_internal_type_define.h"
#include "src/dispatcher/event_dispatcher.h"
#include "src/session/engine_settings_merge.h"

namespace vela::rtc {

// Held by shared_ptr apart from EngineNetwork so that a posted closure can keep a weak reference
// and notice that the owner is gone. The mutex guards every field and is not recursive, so a
// method must release it before calling another that locks.
struct EngineNetwork::State {
  mutable std::mutex mutex;
  int32_t status = kStatusNone;
  int32_t local_quality = kQualityUnknown;
  int32_t up_quality = kQualityUnknown;
  int32_t down_quality = kQualityUnknown;
  bool internet_connected = true;
  int32_t ice_failover = kIceNone;
  bool local_network_connected = true;
  std::shared_ptr<EventDispatcher> dispatcher;
  std::shared_ptr<ThreadWrapper> task_thread;
};

namespace {

// Leaves *out alone when it returns false, which lets a caller preset a fallback. A fraction such
// as 2.5 or a number beyond 32 bits fails isInt and counts as missing.
bool ReadInt32(const Json::Value& object, const char* name, int32_t* out) {
  if (!object.isMember(name))
    return false;
  const Json::Value& v = object[name];
  if (!v.isInt())
    return false;
  *out = v.asInt();
  return true;
}

}  // namespace

EngineNetwork::EngineNetwork() : state_(std::make_shared<State>()) {}

EngineNetwork::~EngineNetwork() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->task_thread.reset();
  state_->dispatcher.reset();
}

void EngineNetwork::Start(std::shared_ptr<ThreadWrapper> task_thread, std::shared_ptr<EventDispatcher> dispatcher) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->task_thread = std::move(task_thread);
    state_->dispatcher = std::move(dispatcher);
    state_->status = kStatusNone;
    state_->local_quality = kQualityUnknown;
    state_->up_quality = kQualityUnknown;
    state_->down_quality = kQualityUnknown;
    state_->internet_connected = true;
    state_->local_network_connected = true;
    state_->ice_failover = kIceNone;
  }
  // Called after the block because it locks the same mutex. The reset to kStatusNone above
  // matters: had the last call's status stayed, an equal new one would be dropped as no change.
  NotifyInCall(kStatusConnecting, kReasonJoinStart);
}

void EngineNetwork::Stop() {
  NotifyInCall(kStatusDisconnected, kReasonLeave);
  std::shared_ptr<ThreadWrapper> thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->dispatcher.reset();
    // Moving the pointer out also marks the call as over: later events still update the stored
    // qualities but post no status change.
    thread = std::move(state_->task_thread);
  }
  // Released outside the lock: the last reference may stop the thread.
  thread.reset();
}

void EngineNetwork::NotifyInCall(int32_t status, int32_t reason) {
  bool in_call;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    in_call = state_->task_thread != nullptr;
  }
  if (in_call)
    NotifySignalConnectionStatusChange(status, reason);
}

void EngineNetwork::OnSignalHeartbeatTimeout() { NotifyInCall(kStatusReconnecting, kReasonHeartbeatTimeout); }
void EngineNetwork::OnSignalHeartbeatAlive() { NotifyInCall(kStatusConnected, kReasonHeartbeatAlive); }
void EngineNetwork::OnJoinSuccess() { NotifyInCall(kStatusConnected, kReasonJoinSuccess); }
void EngineNetwork::OnJoinFailed() { NotifyInCall(kStatusFailed, kReasonJoinFailed); }

int32_t EngineNetwork::GetConnectionStatus() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->status;
}

// One lock covers the whole copy, so the fields belong to the same moment. A status still queued
// on the task thread is not in it yet.
EngineNetwork::Snapshot EngineNetwork::snapshot() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  Snapshot s;
  s.status = state_->status;
  s.local_quality = state_->local_quality;
  s.up_quality = state_->up_quality;
  s.down_quality = state_->down_quality;
  s.internet_connected = state_->internet_connected;
  s.ice_failover = state_->ice_failover;
  s.local_network_connected = state_->local_network_connected;
  s.in_call = state_->task_thread != nullptr;
  return s;
}

void EngineNetwork::NotifySignalConnectionStatusChange(int32_t status, int32_t reason) {
  std::shared_ptr<ThreadWrapper> thread;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    VELA_LOG(INFO) << "signal connection changed, last_status:" << state_->status << ", status:" << status
                   << ", reason:" << reason;
    // The copy keeps the thread object alive while the post happens without the lock. With other
    // changes still queued, the logged last_status can be older than the value this one replaces.
    thread = state_->task_thread;
  }
  if (!thread)
    return;
  std::weak_ptr<State> weak = state_;
  thread->PostClosure(RTC_FROM_HERE_WITH_FUNCTION("NotifySignalConnectionStatusChange"),
                      [weak, status, reason] {
                        if (auto state = weak.lock())
                          ApplyStatusChange(state, status, reason);
                      });
}

void EngineNetwork::ApplyStatusChange(const std::shared_ptr<State>& state, int32_t status, int32_t reason) {
  std::lock_guard<std::mutex> lock(state->mutex);
  // Compared here and not when posting, so queued changes are each checked against the one before.
  // The reason does not count: reconnecting for a heartbeat timeout followed by reconnecting for a
  // lost network reports only the first.
  if (status == state->status)
    return;
  state->status = status;
  // Needs the new status already stored, and sends its warning ahead of the status change below.
  HandleWhenLocalNetworkChanged(*state);
  // The dispatcher only posts; calling it under the lock keeps the order of
  // the warning and the status change.
  if (state->dispatcher) {
    state->dispatcher->OnConnectionStatusChanged(RTC_FROM_HERE, static_cast<RtcEngineConnectionStatus>(status),
                                                 static_cast<RtcEngineConnectionStatusChangeReason>(reason));
  }
  // Two further rules of older trackers (skip (3, 8) after a failed ICE
  // failover; an error after (5, 1)) need pairs no producer emits, so they
  // are left out.
}

// Call with the mutex held. Bad quality alone while connected does not count as a loss;
// reconnecting with bad quality gives 259 once, and 261 follows as soon as either condition stops
// holding.
void EngineNetwork::HandleWhenLocalNetworkChanged(State& state) {
  const bool connected =
      !((state.status == kStatusReconnecting || state.status == kStatusFailed) && state.local_quality == kQualityBad);
  if (connected == state.local_network_connected)
    return;
  state.local_network_connected = connected;
  VELA_LOG(INFO) << "local network connected:" << (connected ? 1 : 0);
  if (state.dispatcher) {
    const int code = connected ? 261 : 259;
    state.dispatcher->OnOccurWarning(RTC_FROM_HERE, code, RtcEngine::GetErrorDescription(code));
  }
}

void EngineNetwork::UpdateNetworkType(int32_t network_type, bool is_init) {
  (void)is_init;
  VELA_LOG(INFO) << "UpdateNetworkType: network_type=" << network_type;
  const bool connected = network_type != kNetworkTypeNone;
  bool in_call;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Only the step between no network and some network matters, so a switch between two real
    // types ends here.
    if (connected == state_->internet_connected)
      return;
    state_->internet_connected = connected;
    in_call = state_->task_thread != nullptr;
    VELA_LOG(INFO) << "internet connected:" << connected << ", hasCallJoin:" << in_call;
  }
  if (in_call) {
    if (connected)
      NotifySignalConnectionStatusChange(kStatusConnected, kReasonNetworkAvailable);
    else
      NotifySignalConnectionStatusChange(kStatusReconnecting, kReasonNetworkLost);
  }
}

void EngineNetwork::OnStatsItem(const vela::media::StatsItem& item) {
  // The measurement puts the family in `module`; `name` is the item's own
  // ("good_network", "network_up_down_quality", ...).
  if (item.module == "network_status") {
    switch (item.code) {
      case kCodeUpDownQuality: {
        int32_t up, down;
        {
          std::lock_guard<std::mutex> lock(state_->mutex);
          // Starts from the current pair so that an item with one side keeps the other: with up 1
          // and down 2, {"up":3} gives 3 and 2. An extra that does not parse leaves both as they
          // are.
          up = state_->up_quality;
          down = state_->down_quality;
        }
        Json::Value body;
        if (ParseJsonObject(item.extra, &body)) {
          ReadInt32(body, "up", &up);
          ReadInt32(body, "down", &down);
        }
        NotifyUpDownNetworkQualityChanged(up, down);
        break;
      }
      case kCodeGoodNetwork:
        SetLocalNetworkQuality(kQualityGood);
        break;
      case kCodePoorNetwork:
        SetLocalNetworkQuality(kQualityPoor);
        break;
      case kCodeBadNetwork:
        SetLocalNetworkQuality(kQualityBad);
        break;
      default:
        break;
    }
  }
  // Checked whatever the module is. An item without a readable status, or with one not listed
  // below, changes nothing.
  if (item.code == kCodeIceFailover) {
    Json::Value body;
    int32_t status = 0;
    if (!ParseJsonObject(item.extra, &body) || !ReadInt32(body, "status", &status))
      return;
    int32_t failover, report;
    switch (status) {
      case kIceFailoverStarted:
        failover = kIceStarted;
        report = kStatusReconnecting;
        break;
      case kIceFailoverSucceeded:
        failover = kIceSucceeded;
        report = kStatusConnected;
        break;
      case kIceFailoverFailed:
        failover = kIceFailed;
        report = kStatusFailed;
        break;
      default:
        return;
    }
    bool in_call;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->ice_failover = failover;
      in_call = state_->task_thread != nullptr;
    }
    if (in_call)
      NotifySignalConnectionStatusChange(report, kReasonIceFailover);
  }
}

void EngineNetwork::NotifyUpDownNetworkQualityChanged(int32_t up, int32_t down) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (up == state_->up_quality && down == state_->down_quality)
    return;
  state_->up_quality = up;
  state_->down_quality = down;
  VELA_LOG(INFO) << "my network quality up is:" << up << ", down is:" << down;
  if (state_->dispatcher) {
    state_->dispatcher->OnNetworkQualityChanged(RTC_FROM_HERE, "", static_cast<RtcEngineNetworkQuality>(up),
                                                static_cast<RtcEngineNetworkQuality>(down));
  }
}

void EngineNetwork::SetLocalNetworkQuality(int32_t level) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->local_quality = level;
  VELA_LOG(INFO) << "my network quality is:" << level;
  // Repeated levels come through here too; the callee warns only when the connected state flips.
  HandleWhenLocalNetworkChanged(*state_);
}

}  // namespace vela::rtc
