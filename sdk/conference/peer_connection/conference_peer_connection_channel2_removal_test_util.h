// Test support for the one-connection channel's removals (and the subscribe
// tests): the scripted signalling channel of the channel tests that also
// records the removal and subscribe requests and the released sessions, and
// may answer a kind of request at once (for long cycles); the removal
// acknowledgements.
//
// Threads: the records are locked and may be read from any thread; answers
// run the channel's continuations on the SDK thread.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "media_engine/rtc_base/location.h"
#include "sdk/base/runtime/sdk_thread.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"

namespace zuv::conference::onepc_test {

// The scripted signalling channel with the removal and subscribe requests
// and the released sessions recorded; a kind of request may be answered at
// once instead.
class RemovalSignalingChannel : public OnePcSignalingChannel {
 public:
  // Answers every later request of `event` at once, in a task of its own on
  // the SDK thread, with what `answer` makes of the request (not recorded).
  using AutoAnswer = std::function<sio::message::ptr(const sio::message::ptr& request)>;
  void AnswerAlways(const std::string& event, AutoAnswer answer);
  // Long cycles only count the sessions (their lists would grow).
  void KeepSessions(bool keep);
  // Runs in every later send (on the sender's thread, before the request is
  // recorded or answered) with its event.
  using SendProbe = std::function<void(const std::string& event)>;
  void ProbeSends(SendProbe probe);

  // "batch-unpublish", "batch-subscribe", "batch-unsubscribe".
  std::vector<OnePcRequest> removals(const std::string& event) const;
  size_t removal_count(const std::string& event) const { return removals(event).size(); }
  bool WaitForRemoval(const std::string& event, size_t n = 1, int timeout_ms = 10000) const;
  // The request, once sent (a batch-subscribe leaves once its batch is
  // negotiated: waited for up to 10 s).
  OnePcRequest GetRemoval(const std::string& event, size_t index = 0) const;
  void AnswerRemoval(const std::string& event, sio::message::ptr answer, size_t index = 0);
  void RefuseRemoval(const std::string& event, int32_t code, const std::string& text, size_t index = 0);
  std::vector<std::string> deallocated() const;

  void SendBatchUnpublishMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override;
  void SendBatchUnsubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override;
  void SendBatchSubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override;
  void DeallocateStreamSession(const std::string& session_id) override;
  void AllocateStreamSession(const std::string& session_id) override;

 private:
  void Record(const char* event, sio::message::ptr m, AnswerCallback ok, FailureCallback fail);

  mutable std::mutex mutex_;
  std::vector<OnePcRequest> requests_;
  std::vector<std::string> deallocated_;
  std::map<std::string, AutoAnswer> auto_answers_;
  SendProbe probe_;
  bool keep_sessions_ = true;
};

// A removal acknowledgement: one entry per {session id, code, msg}.
struct RemovalEntry {
  std::string session_id;
  int64_t code = 0;
  std::string msg = "ok";
};
sio::message::ptr RemovalAck(const std::vector<RemovalEntry>& entries);

// The strings of the array `key` of `message` (empty when absent).
std::vector<std::string> StringsAt(const sio::message::ptr& message, const std::string& key);

}  // namespace zuv::conference::onepc_test
