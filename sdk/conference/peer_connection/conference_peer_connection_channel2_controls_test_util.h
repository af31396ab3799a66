// Test support of the one-connection channel's stream controls: a scripted
// signalling channel that also records the stream-control,
// subscription-control and stream-setting requests (and answers each when
// the test says so), a remote stream with settable records, a local stream
// that records encoder resolution changes, access to the channel's pause
// state, and the controls fixture (bodies in the .cc of the same name).
#pragma once

#include <stdint.h>

#include <functional>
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
  std::vector<ControlRequest> controls() const;
  size_t control_count() const { return controls().size(); }
  ControlRequest Control(size_t index) const;
  // The server's answer to the `index`-th control request, on the SDK thread.
  void Succeed(size_t index);
  void Fail(size_t index, int32_t code, const std::string& text);

  // "batch-subscribe" requests, answered by the test.
  size_t subscribe_count() const;
  void AnswerSubscribe(size_t index, sio::message::ptr answer);
  void SendBatchSubscribeMessage(sio::message::ptr m, AnswerCallback ok, FailureCallback fail) override;

  void SendStreamControlMessage(const std::string& session_id, const std::string& action,
                                const std::string& operation, SuccessCallback ok, FailureCallback fail,
                                const void* extra) override;
  void SendSubscriptionControlMessage(const std::string& session_id, const std::string& action,
                                      const std::string& operation, SuccessCallback ok, FailureCallback fail) override;
  void SendStreamSettingMessage(const std::string& session_id, const std::string& name, const std::string& value,
                                SuccessCallback ok, FailureCallback fail) override;

 private:
  void AddControl(ControlRequest request);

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

// The stream book: publications whole (BatchPublish) answer the look-ups.
inline constexpr char kStreamBook[] = R"({"onePCConfigV1":{"trackPubApi":false}})";

// A configuration of the given text.
std::shared_ptr<vela::media::MvxConfig> Config(const std::string& json = kStreamBook);

// The items joined by commas.
std::string Join(const std::vector<std::string>& items);

// The channel fixture with the control-recording signalling channel:
// uplinks and downlinks negotiated with the Plan B peer, publications and
// subscriptions acknowledged with given sessions, and the channel's control
// state read on the SDK thread.
class OnePcControlsTest : public OnePcChannelTest {
 protected:
  OnePcControlsTest() { signaling_ = control_; }

  std::shared_ptr<Channel> Uplink(std::shared_ptr<vela::media::MvxConfig> config = Config());
  std::shared_ptr<Channel> Downlink(std::shared_ptr<vela::media::MvxConfig> config = nullptr);

  // `stream` published whole in one batch, its tracks acknowledged with the
  // given sessions (an empty session: the track is left out of the stream).
  void PublishAcked(const std::shared_ptr<Channel>& channel, const std::shared_ptr<pc_test::TestLocalStream>& stream,
                    const std::string& audio_session, const std::string& video_session);

  // The stream's tracks published one by one, video first (the order of the
  // record's list), acknowledged with the given sessions.
  void PublishTracksAcked(const std::shared_ptr<Channel>& channel,
                          const std::shared_ptr<pc_test::TestLocalStream>& stream,
                          const std::string& audio_session, const std::string& video_session);

  static std::vector<AckEntry> AckEntries(const pc_test::TestLocalStream& stream, const std::string& audio_session,
                                          const std::string& video_session);

  // A remote stream with a media stream of its own (as after its arrival).
  std::shared_ptr<QueryRemoteStream> Remote(const std::string& id);

  // The stream subscribed on `channel` with the given sessions (none when
  // empty), and its statistics channel opened as the subscribe path does.
  void Subscribed(const std::shared_ptr<Channel>& channel, const std::shared_ptr<QueryRemoteStream>& stream,
                  const std::string& audio_session, const std::string& video_session,
                  const std::function<void(SubscriptionRecord&)>& adjust = nullptr);

  // The control events of the stream's statistics channel ("event info"),
  // sorted.
  std::vector<std::string> ControlEvents(const std::string& stream_id);

  bool AudioPaused(const std::shared_ptr<Channel>& channel, const std::string& id);
  bool VideoPaused(const std::shared_ptr<Channel>& channel, const std::string& id);
  size_t PendingControls(const std::shared_ptr<Channel>& channel);
  size_t FinishedHalves(const std::shared_ptr<Channel>& channel);

  static void ExpectRequest(const ControlRequest& request, const std::string& event, const std::string& session,
                            const std::string& action, const std::string& operation);

  // One of the four play / pause operations.
  static void Control(Channel& channel, bool video, bool pause, const std::string& id, pc_test::Outcome& outcome,
                      const SignalingRequestOptions& options);

  std::shared_ptr<ControlSignalingChannel> control_ = std::make_shared<ControlSignalingChannel>();
};

}  // namespace onepc_test
}  // namespace zuv::conference
