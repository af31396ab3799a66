// Test support of the one-connection channel's batch subscribe: the scripted
// signalling with the subscribe requests recorded, and a remote stream that
// takes the arriving media stream. (A subscribe acknowledgement is a
// PublishAck whose entries name the stream instead of the track.)
//
// Threads: the recorders and the stream's media stream are locked; any
// thread. Answers run the channel's continuations on the SDK thread.
#pragma once

#include <stdint.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_removal_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"

namespace zuv::conference::onepc_test {

// The scripted signalling of the subscribe tests: RemovalSignalingChannel
// (which records "batch-subscribe" and "batch-unsubscribe" and the released
// sessions) under the subscribe tests' names.
class SubscribeSignalingChannel : public RemovalSignalingChannel {
 public:
  std::vector<OnePcRequest> sub_requests(const std::string& event) const { return removals(event); }
  size_t sub_count(const std::string& event) const { return removal_count(event); }
  OnePcRequest SubGet(const std::string& event, size_t index = 0) const { return GetRemoval(event, index); }
  void SubAnswer(const std::string& event, sio::message::ptr answer, size_t index = 0) {
    AnswerRemoval(event, std::move(answer), index);
  }
  void SubRefuse(const std::string& event, int32_t code, const std::string& text, size_t index = 0) {
    RefuseRemoval(event, code, text, index);
  }
};

// A remote stream with the records the subscribe path reads, its offered
// options, and the media stream the channel attaches.
class AttachableRemoteStream : public zuv::conference::test::TestRemoteStream, public RemoteMediaAttachable {
 public:
  explicit AttachableRemoteStream(zuv::conference::test::RemoteSpec spec, SubscribableMediaOptions offered = {})
      : TestRemoteStream(std::move(spec)), offered_(std::move(offered)) {}
  SubscribableMediaOptions Capabilities() const override { return offered_; }
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return media_;
  }
  void AttachMediaStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media) override {
    std::lock_guard<std::mutex> lock(mutex_);
    media_ = std::move(media);
    ++attached_;
  }
  int attached() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return attached_;
  }

 private:
  const SubscribableMediaOptions offered_;
  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
  int attached_ = 0;
};

}  // namespace zuv::conference::onepc_test
