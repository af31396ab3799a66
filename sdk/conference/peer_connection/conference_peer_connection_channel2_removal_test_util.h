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
#include "sdk/base/sdk_thread.h"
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
  void AnswerAlways(const std::string& event, AutoAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto_answers_[event] = std::move(answer);
  }
  // Long cycles only count the sessions (their lists would grow).
  void KeepSessions(bool keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    keep_sessions_ = keep;
  }

  // "batch-unpublish", "batch-subscribe", "batch-unsubscribe".
  std::vector<OnePcRequest> removals(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<OnePcRequest> out;
    for (const auto& r : requests_) {
      if (r.event == event) out.push_back(r);
    }
    return out;
  }
  size_t removal_count(const std::string& event) const { return removals(event).size(); }
  bool WaitForRemoval(const std::string& event, size_t n = 1, int timeout_ms = 10000) const {
    return zuv::base::pc_test::WaitFor([&] { return removal_count(event) >= n; }, timeout_ms);
  }
  OnePcRequest GetRemoval(const std::string& event, size_t index = 0) const {
    auto list = removals(event);
    EXPECT_LT(index, list.size()) << event;
    return index < list.size() ? list[index] : OnePcRequest{};
  }
  void AnswerRemoval(const std::string& event, sio::message::ptr answer, size_t index = 0) {
    auto request = GetRemoval(event, index);
    OnSdk([&] {
      if (request.on_answer) request.on_answer(answer);
    });
  }
  void RefuseRemoval(const std::string& event, int32_t code, const std::string& text, size_t index = 0) {
    auto request = GetRemoval(event, index);
    OnSdk([&] {
      if (request.on_failure) {
        request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    });
  }
  std::vector<std::string> deallocated() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return deallocated_;
  }

  void SendBatchUnpublishMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Record("batch-unpublish", std::move(m), std::move(ok), std::move(fail));
  }
  void SendBatchUnsubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Record("batch-unsubscribe", std::move(m), std::move(ok), std::move(fail));
  }
  void SendBatchSubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Record("batch-subscribe", std::move(m), std::move(ok), std::move(fail));
  }
  void DeallocateStreamSession(const std::string& session_id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (keep_sessions_) deallocated_.push_back(session_id);
  }
  void AllocateStreamSession(const std::string& session_id) override {
    bool keep;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      keep = keep_sessions_;
    }
    if (keep) OnePcSignalingChannel::AllocateStreamSession(session_id);
  }

 private:
  void Record(const char* event, sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto automatic = auto_answers_.find(event);
    if (automatic != auto_answers_.end()) {
      AutoAnswer answer = automatic->second;
      lock.unlock();
      zuv::base::SdkThread::Post(rtc::Location("RemovalSignalingChannel", __FILE__),
                                 [answer, m, ok = std::move(ok)] { ok(answer(m)); });
      return;
    }
    requests_.push_back({event, std::move(m), std::move(ok), std::move(fail)});
  }

  mutable std::mutex mutex_;
  std::vector<OnePcRequest> requests_;
  std::vector<std::string> deallocated_;
  std::map<std::string, AutoAnswer> auto_answers_;
  bool keep_sessions_ = true;
};

// A removal acknowledgement: one entry per {session id, code, msg}.
struct RemovalEntry {
  std::string session_id;
  int64_t code = 0;
  std::string msg = "ok";
};
inline sio::message::ptr RemovalAck(const std::vector<RemovalEntry>& entries) {
  std::vector<AckEntry> list;
  for (const RemovalEntry& e : entries) list.push_back({"", "", e.session_id, e.code, e.msg});
  return PublishAck(list);
}

// The strings of the array `key` of `message` (empty when absent).
inline std::vector<std::string> StringsAt(const sio::message::ptr& message, const std::string& key) {
  std::vector<std::string> out;
  auto value = At(message, key);
  if (!value || value->get_flag() != sio::message::flag_array) return out;
  for (const auto& element : value->get_vector()) out.push_back(element->get_string());
  return out;
}

}  // namespace zuv::conference::onepc_test
