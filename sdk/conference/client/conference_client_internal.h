// Helpers shared by the source files of ConferenceClientImpl.
#pragma once

#include <stdint.h>

#include <stddef.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "media_engine/rtc_base/log.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/signal/sio_message_json.h"

namespace zuv::conference {

// Type codes of the client's failures.
inline constexpr int32_t kErrorRemoteControl = 1000;
inline constexpr int32_t kErrorRequest = 3001;
inline constexpr int32_t kErrorUnsupported = 3004;
inline constexpr int32_t kErrorTimeout = 4001;

// Hands a signalling message whose "status" is "ready", "error" or "soac"
// to the channel it names: "ready" as the ready message and then the text
// "success", "error" as the text "failure", "soac" as its object "data".
template <class Channel>
void DeliverSignalingStatus(Channel& channel, const std::string& status, const sio::message::ptr& message) {
  if (status == "ready") {
    channel.OnReadyMessage();
    channel.OnSignalingMessage(sio::string_message::create("success"));
  } else if (status == "error") {
    channel.OnSignalingMessage(sio::string_message::create("failure"));
  } else if (SioIs(message, "data", sio::message::flag_object)) {
    channel.OnSignalingMessage(SioMember(message, "data"));
  } else {
    VELA_LOG(WARNING) << "Received signaling message without offer, answer or candidate.";
  }
}

// A callback that queues `callback` with its argument on
// "zuv-sdk-app-observer-queue" (logged "SdkThread::Post2App from:" `name`).
// Each copy delivers at most once; an empty callback is never called.
template <class Arg>
std::function<void(Arg)> WrapLoggedResultCallback(std::string name, std::function<void(Arg)> callback) {
  return [name = std::move(name), callback = std::move(callback)](Arg value) mutable {
    if (!callback) return;
    std::function<void(Arg)> call = std::move(callback);
    callback = nullptr;
    zuv::base::SdkThread::Post2App(
        name, [call = std::move(call), value = std::move(value)]() mutable { call(std::move(value)); });
  };
}

// Lets one call in `reload` through, starting with the first: each call
// counts down, and a count that reaches 0 or less is reloaded and allowed.
class EveryNthLimiter {
 public:
  explicit EveryNthLimiter(int32_t reload) : reload_(reload) {}
  bool Allow() {
    if (counter_.fetch_sub(1) - 1 <= 0) {
      counter_.store(reload_);
      return true;
    }
    return false;
  }

 private:
  const int32_t reload_;
  std::atomic<int32_t> counter_{0};
};

class ConferenceClientImpl;

// Where the remote-control channel's data messages go, on the thread that
// delivers them: to the remote channel of the sender, when remote control
// is enabled. A delivery runs under the route's lock, so that Close (SDK
// thread) returns only after the delivery in progress and the manager is
// never released on the delivering thread; the remote channel therefore
// must not wait for the SDK thread while it takes a message.
class RmccDataRoute {
 public:
  void Open(std::shared_ptr<RmccManager> manager, bool enabled);
  void Close();
  void Deliver(const std::string& remote_user_id, const uint8_t* data, size_t length, bool binary);

 private:
  std::mutex mutex_;
  std::shared_ptr<RmccManager> manager_;  // guarded by mutex_
  bool enabled_ = false;                  // guarded by mutex_
};

// The remote-control channel's observer. The channel holds it weakly and
// takes a strong reference for each report, on the delivering thread for
// OnRemoteDataMessage; that reference is to this forwarder, never to the
// client, so the client's last reference is never released there. SDK
// thread events reach the client while it lives; data messages take the
// route.
class RmccChannelEvents final : public ConferenceRmccPeerConnectionChannelObserver {
 public:
  RmccChannelEvents(std::weak_ptr<ConferenceClientImpl> client, std::shared_ptr<RmccDataRoute> route)
      : client_(std::move(client)), route_(std::move(route)) {}
  void OnError(int32_t code, const std::string& description) override;
  void OnSendLocalDescription(const std::string& remote_user_id,
                              const std::string& type,
                              const std::string& sdp) override;
  void OnLocalCandidatesUpdate(const std::string& candidates) override;
  void OnRemoteDataMessage(const std::string& remote_user_id,
                           const uint8_t* data,
                           size_t length,
                           bool binary) override;

 private:
  // SDK thread: the client while it lives and is not released.
  std::shared_ptr<ConferenceClientImpl> Client() const;
  const std::weak_ptr<ConferenceClientImpl> client_;
  const std::shared_ptr<RmccDataRoute> route_;
};

}  // namespace zuv::conference
