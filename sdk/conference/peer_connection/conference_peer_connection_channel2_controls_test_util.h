// Test support of the one-connection channel's stream controls: a scripted
// signalling channel that also records the stream-control,
// subscription-control and stream-setting requests (and answers each when
// the test says so), a remote stream with settable records, a local stream
// that records encoder resolution changes, and access to the channel's
// pause state.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/peer_connection/conference_peer_connection_channel2.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_subscribe_test_util.h"
#include "sdk/conference/peer_connection/conference_peer_connection_channel2_test_util.h"
#include "sdk/signal/signal_types.h"

namespace zuv::conference {

// Reads the channel's control state (SDK thread).
struct ControlsTestAccess {
  static bool AudioPaused(const ConferencePeerConnectionChannel2& channel, const std::string& stream_id) {
    return channel.IsAudioPaused(stream_id);
  }
  static bool VideoPaused(const ConferencePeerConnectionChannel2& channel, const std::string& stream_id) {
    return channel.IsVideoPaused(stream_id);
  }
  static size_t PendingControls(const ConferencePeerConnectionChannel2& channel) {
    return channel.pending_stream_controls_.size();
  }
  // The halves answered of the open combined requests.
  static size_t FinishedHalves(const ConferencePeerConnectionChannel2& channel) {
    size_t halves = 0;
    for (const auto& [seq, control] : channel.pending_stream_controls_) halves += control.finished_halves;
    return halves;
  }
};

namespace onepc_test {

// One control request the channel sent.
struct ControlRequest {
  // "stream-control", "subscription-control" or "stream-setting".
  std::string event;
  std::string session_id;
  // Stream control: action and operation; stream setting: name and value.
  std::string action;
  std::string operation;
  // Stream control only: whether a retransmission plan came, and its copy.
  bool has_plan = false;
  zuv::signal::ClientTransactionOptions plan;
  SuccessCallback on_success;
  FailureCallback on_failure;
};

class ControlSignalingChannel : public OnePcSignalingChannel {
 public:
  std::vector<ControlRequest> controls() const {
    std::lock_guard<std::mutex> lock(control_mutex_);
    return controls_;
  }
  size_t control_count() const { return controls().size(); }
  ControlRequest Control(size_t index) const {
    auto list = controls();
    EXPECT_LT(index, list.size());
    return index < list.size() ? list[index] : ControlRequest{};
  }
  // The server's answer to the `index`-th control request, on the SDK thread.
  void Succeed(size_t index) {
    auto request = Control(index);
    OnSdk([&] {
      if (request.on_success) request.on_success();
    });
  }
  void Fail(size_t index, int32_t code, const std::string& text) {
    auto request = Control(index);
    OnSdk([&] {
      if (request.on_failure) {
        request.on_failure(std::make_unique<zuv::base::Exception>(zuv::base::ExceptionType{code}, text));
      }
    });
  }

  // "batch-subscribe" requests, answered by the test.
  size_t subscribe_count() const {
    std::lock_guard<std::mutex> lock(control_mutex_);
    return subscribes_.size();
  }
  void AnswerSubscribe(size_t index, sio::message::ptr answer) {
    OnePcRequest request;
    {
      std::lock_guard<std::mutex> lock(control_mutex_);
      if (index < subscribes_.size()) request = subscribes_[index];
    }
    OnSdk([&] {
      if (request.on_answer) request.on_answer(answer);
    });
  }
  void SendBatchSubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override {
    std::lock_guard<std::mutex> lock(control_mutex_);
    subscribes_.push_back({"batch-subscribe", std::move(m), std::move(ok), std::move(fail)});
  }

  void SendStreamControlMessage(const std::string& session_id, const std::string& action,
                                const std::string& operation, SuccessCallback ok, FailureCallback fail,
                                const void* extra) override {
    ControlRequest request{"stream-control", session_id, action, operation, extra != nullptr, {}, std::move(ok),
                           std::move(fail)};
    // The plan is the caller's local: copied before the call returns.
    if (extra) request.plan = *static_cast<const zuv::signal::ClientTransactionOptions*>(extra);
    AddControl(std::move(request));
  }
  void SendSubscriptionControlMessage(const std::string& session_id, const std::string& action,
                                      const std::string& operation, SuccessCallback ok, FailureCallback fail) override {
    AddControl({"subscription-control", session_id, action, operation, false, {}, std::move(ok), std::move(fail)});
  }
  void SendStreamSettingMessage(const std::string& session_id, const std::string& name, const std::string& value,
                                SuccessCallback ok, FailureCallback fail) override {
    AddControl({"stream-setting", session_id, name, value, false, {}, std::move(ok), std::move(fail)});
  }

 private:
  void AddControl(ControlRequest request) {
    std::lock_guard<std::mutex> lock(control_mutex_);
    controls_.push_back(std::move(request));
  }

  mutable std::mutex control_mutex_;
  std::vector<ControlRequest> controls_;
  std::vector<OnePcRequest> subscribes_;
};

// A remote stream whose records the test sets before it hands the stream
// to the channel (not changed afterwards), with a media stream of its own
// or the one that arrives for it.
class QueryRemoteStream : public zuv::conference::test::TestRemoteStream, public RemoteMediaAttachable {
 public:
  QueryRemoteStream(zuv::conference::test::RemoteSpec spec, rtc::scoped_refptr<webrtc::MediaStreamInterface> media)
      : TestRemoteStream(std::move(spec)), media_(std::move(media)) {}
  QueryRemoteStream(const std::string& id, rtc::scoped_refptr<webrtc::MediaStreamInterface> media)
      : QueryRemoteStream(Spec(id), std::move(media)) {}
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
  std::string OwnerId() const override { return owner; }
  std::string UserId() const override { return owner + "-user"; }
  zuv::base::StreamSourceInfo Source() const override { return source; }
  int32_t SourceKind() const override { return announced_kind; }
  std::vector<uint32_t> AudioSsrcs() const override { return audio_ssrcs; }
  std::vector<uint32_t> VideoSsrcs() const override { return video_ssrcs; }
  bool HasAudio() const override { return has_audio; }
  bool HasVideo() const override { return has_video; }

  std::string owner = "alice";
  zuv::base::StreamSourceInfo source{1, 1};
  int32_t announced_kind = 0;  // 0 camera, 1 screen-cast, 2 file
  std::vector<uint32_t> audio_ssrcs;
  std::vector<uint32_t> video_ssrcs;
  bool has_audio = true;
  bool has_video = true;

 private:
  static zuv::conference::test::RemoteSpec Spec(const std::string& id) {
    zuv::conference::test::RemoteSpec spec;
    spec.id = id;
    spec.msid = id + "-msid";
    return spec;
  }

  mutable std::mutex mutex_;
  rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
  int attached_ = 0;
};

// A local stream that records the encoder resolution changes it is told.
class ResolutionRecordingStream : public pc_test::TestLocalStream {
 public:
  using TestLocalStream::TestLocalStream;
  void TriggerOnStreamEncVideoResolutionChange(const std::string& stream_id, int32_t width, int32_t height) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(stream_id + " " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<std::string> changes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> changes_;
};

}  // namespace onepc_test
}  // namespace zuv::conference
