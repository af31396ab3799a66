// Closure-backed observers of the peer connection's asynchronous operations.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "api/jsep.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "api/stats/rtc_stats_collector_callback.h"
#include "api/units/time_delta.h"
#include "rtc_base/event.h"

namespace vela::media {

// Adapts the peer connection's callback interfaces to std::function closures, and adds a blocking
// wait for statistics. The SDP observers pass each result straight to a closure on the thread that
// calls them and store nothing. StatsWaiter instead keeps the report and signals an event, so
// another thread can collect it.
class SdpCreated : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Done = std::function<void(std::unique_ptr<webrtc::SessionDescriptionInterface>)>;
  using Failed = std::function<void(const webrtc::RTCError&)>;
  // Both closures must be non-empty, since they are called without a check.
  SdpCreated(Done done, Failed failed) : done_(std::move(done)), failed_(std::move(failed)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The raw pointer arrives with ownership; wrapping it first frees the description even if the
    // closure ignores it.
    done_(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError error) override { failed_(error); }

 private:
  Done done_;
  Failed failed_;
};

class LocalSdpSet : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit LocalSdpSet(std::function<void(const webrtc::RTCError&)> done) : done_(std::move(done)) {}
  // Runs on success too, so the closure has to test error.ok().
  void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { done_(error); }

 private:
  std::function<void(const webrtc::RTCError&)> done_;
};

class RemoteSdpSet : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit RemoteSdpSet(std::function<void(const webrtc::RTCError&)> done)
      : done_(std::move(done)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { done_(error); }

 private:
  std::function<void(const webrtc::RTCError&)> done_;
};

// Blocks until GetStats delivers, or gives null after the time-out.
class StatsWaiter : public webrtc::RTCStatsCollectorCallback {
 public:
  void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
    // Stored before the event is set, so a woken waiter sees the report.
    report_ = report;
    done_.Set();
  }
  rtc::scoped_refptr<const webrtc::RTCStatsReport> Wait(int timeout_ms) {
    // The event resets itself: with Wait(500), a report at 700 ms yields null now but satisfies a
    // later Wait.
    if (!done_.Wait(webrtc::TimeDelta::Millis(timeout_ms))) return nullptr;
    return report_;
  }

 private:
  rtc::Event done_;
  rtc::scoped_refptr<const webrtc::RTCStatsReport> report_;
};

}  // namespace vela::media
