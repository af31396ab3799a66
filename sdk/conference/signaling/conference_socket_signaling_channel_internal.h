// Private pieces of ConferenceSocketSignalingChannel shared by its sources.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/base/statistics/conference_statistics.h"
#include "sdk/conference/signaling/conference_signaling_message_text.h"
#include "sdk/conference/signaling/conference_socket_signaling_channel.h"
#include "sio_client/sio_client.h"

namespace zuv::conference {
namespace channel_internal {

// Ends a socket.io client `delay_ms` after now, on the SDK thread, without
// listeners; at once when that thread takes no work.
void ReleaseSioClient(std::shared_ptr<sio::client> client, int delay_ms,
                      const SocketSignalingChannelTiming& timing);

}  // namespace channel_internal

// The outcome of one Connect: its wrapped callbacks, used at most once.
struct ConferenceSocketSignalingChannel::ConnectOutcome {
  AnswerCallback on_success;
  FailureCallback on_failure;
  bool opened = false;
  bool Settled() const { return !on_success && !on_failure; }
  void Succeed(sio::message::ptr answer) {
    AnswerCallback cb = std::move(on_success);
    on_success = nullptr;
    on_failure = nullptr;
    if (cb) cb(std::move(answer));
  }
  void Fail(ExceptionPtr e) {
    FailureCallback cb = std::move(on_failure);
    on_success = nullptr;
    on_failure = nullptr;
    if (cb) cb(std::move(e));
  }
};

// What a connection step needs, copied into its callbacks.
struct ConferenceSocketSignalingChannel::ConnectRequest {
  std::weak_ptr<ConferenceSocketSignalingChannel> channel;
  std::string token;
  std::string token_id;
  bool secure = false;
  std::shared_ptr<ConnectOutcome> outcome;
};

// One probing of alternate portal hosts.
struct ConferenceSocketSignalingChannel::ProbeContext {
  std::atomic<bool> picked{false};
  std::set<std::string> pending;  // SDK thread
  std::chrono::system_clock::time_point start;
  std::vector<std::shared_ptr<sio::client>> probes;  // SDK thread; empty after the choice
  std::shared_ptr<ConnectRequest> request;
  bool abort_if_fail = false;
  std::string fallback_host;

  bool TryPick() {
    bool expected = false;
    return picked.compare_exchange_strong(expected, true);
  }
};

// The statistics record of one request and its acknowledgement.
struct ConferenceSocketSignalingChannel::EmitRecord {
  SignalingMessageRecord record;
  int64_t send_time_ns = 0;
};

template <class F>
void ConferenceSocketSignalingChannel::DeliverToObservers(F&& call) {
  // A copy: an observer may change the list from inside its call.
  const std::vector<ObserverRef> observers = observers_;
  for (const ObserverRef& ref : observers) {
    if (auto observer = ref.lock()) call(*observer);
  }
}

}  // namespace zuv::conference
