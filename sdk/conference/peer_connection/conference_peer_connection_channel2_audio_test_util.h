// Test support for the audio-group part of the one-connection channel: the
// scripted signalling channel that also records the close requests and the
// uplink stream controls (each answerable like the batch requests).
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"

namespace zuv::conference::onepc_test {

class AudioSignalingChannel : public OnePcSignalingChannel {
 public:
  // "close-peer-connection" (the request) and "stream-control" (a string
  // message "<action> <operation> <session>").
  size_t own_count(const std::string& event) const { return Own(event).size(); }
  std::vector<OnePcRequest> Own(const std::string& event) const {
    std::lock_guard<std::mutex> lock(own_mutex_);
    std::vector<OnePcRequest> out;
    for (const auto& r : own_) {
      if (r.event == event) out.push_back(r);
    }
    return out;
  }
  // The `index`-th request's answer or failure, on the SDK thread.
  void AnswerOwn(const std::string& event, sio::message::ptr answer, size_t index = 0) {
    auto list = Own(event);
    ASSERT_LT(index, list.size()) << event;
    OnSdk([&] {
      if (list[index].on_answer) list[index].on_answer(answer);
    });
  }
  void RefuseOwn(const std::string& event, int32_t code, const std::string& text, size_t index = 0) {
    auto list = Own(event);
    ASSERT_LT(index, list.size()) << event;
    OnSdk([&] {
      if (list[index].on_failure) {
        list[index].on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    });
  }

  void SendClosePCMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    Record("close-peer-connection", std::move(m), std::move(ok), std::move(fail));
  }
  void SendStreamControlMessage(const std::string& session_id,
                                const std::string& action,
                                const std::string& operation,
                                SuccessCallback on_success,
                                FailureCallback on_failure,
                                const void*) override {
    Record("stream-control", sio::string_message::create(action + " " + operation + " " + session_id),
           [on_success = std::move(on_success)](sio::message::ptr) {
             if (on_success) on_success();
           },
           std::move(on_failure));
  }

 private:
  void Record(const char* event, sio::message::ptr m, AnswerCallback ok, FailureCallback fail) {
    std::lock_guard<std::mutex> lock(own_mutex_);
    own_.push_back({event, std::move(m), std::move(ok), std::move(fail)});
  }

  mutable std::mutex own_mutex_;
  std::vector<OnePcRequest> own_;
};

}  // namespace zuv::conference::onepc_test
