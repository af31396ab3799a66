// Test support for the call channel: a stand-in local stream, an in-process
// dialog layer that hands each side's requests to the test (and, wired, to
// the other side's channel as the P2P client would), a recording observer,
// one-shot outcome recorders, and a pair of channels calling each other over
// loopback.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "media_engine/api/mvx_config.h"
#include "media_engine/pc/video_pattern.h"
#include "media_engine/stats/stats_registry_interface.h"
#include "sdk/base/factory/pc_dependency_factory.h"
#include "sdk/base/pc_channel/peer_connection_channel_test_util.h"
#include "sdk/base/streams/local_stream_impl.h"
#include "sdk/p2p/p2p_peer_connection_channel.h"
#include "sdk/p2p/p2p_statistics.h"

namespace zuv::p2p::channel_test {

// A local stream over a media stream of the test's making.
class FakeLocalStream : public zuv::base::LocalStream {
 public:
  FakeLocalStream(rtc::scoped_refptr<webrtc::MediaStreamInterface> media,
                  zuv::base::StreamSourceInfo source = {zuv::base::kLocalSourceCamera, zuv::base::kLocalSourceCamera})
      : media_(std::move(media)), source_(source) {}

  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return media_; }
  std::string Id() const override { return media_ ? media_->id() : "no-media"; }
  zuv::base::StreamSourceInfo Source() const override { return source_; }
  std::shared_ptr<zuv::base::CustomizedStreamParameters> LocalCustomizedParameters() const override {
    return customized;
  }
  std::shared_ptr<zuv::base::DesktopStreamParameters> LocalDesktopParameters() const override { return desktop; }
  int32_t DegradationPreference() const override { return -1; }
  void SetDegradationPreference(int32_t) override {}

  std::shared_ptr<zuv::base::CustomizedStreamParameters> customized;
  std::shared_ptr<zuv::base::DesktopStreamParameters> desktop;

 private:
  const rtc::scoped_refptr<webrtc::MediaStreamInterface> media_;
  const zuv::base::StreamSourceInfo source_;
};

// The outcome of one operation: success (with the record text), or a code
// and a message; counts every call. Made with std::make_shared: its
// callbacks hold it.
class Outcome : public std::enable_shared_from_this<Outcome> {
 public:
  P2pPeerConnectionChannel::SuccessCallback Success();
  P2pPeerConnectionChannel::FailureCallback Failure();
  P2pPeerConnectionChannel::RecordSuccessCallback RecordSuccess();
  // Waits for the first outcome.
  bool Wait(int timeout_ms = 10000) const;
  int count() const;
  bool succeeded() const;
  std::optional<int32_t> code() const;
  std::string message() const;
  std::string text() const;

 private:
  void Set(bool success, int32_t code, std::string message);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
  bool success_ = false;
  std::optional<int32_t> code_;
  std::string message_;
};

// One request the channel made of the dialog layer.
struct DialogRequest {
  std::string op;  // "MakeCall", "AcceptCall", "ConfirmCall", "UpdateSession", "UpdateSessionStatus"
  std::string sdp;
  MuteFlags mute;
  uint8_t action = 0;
  std::string payload;
};

// The dialog layer of one side. Every request is recorded and answered in a
// task on the SDK thread (never inside the channel's call); after a success
// the matching hand-off runs in the same task, unless the dialogs are gone
// by then (a request a released channel made as the pair ended).
class LoopDialogs : public DialogManagerInterface, public std::enable_shared_from_this<LoopDialogs> {
 public:
  std::function<void(const std::string& sdp, const MuteFlags& mute)> on_offer;
  std::function<void(const std::string& sdp, const MuteFlags& mute)> on_answer;
  std::function<void()> on_ack;
  std::function<void(uint8_t action, const std::string& payload)> on_update;

  // The next request of this name fails with (code, message); ConfirmCall
  // may also be left unanswered.
  void FailNext(const std::string& op, int32_t code, std::string message);
  bool hold_ack = false;

  // SDK thread.
  std::vector<DialogRequest> requests() const { return requests_; }
  std::vector<DialogRequest> requests(const std::string& op) const;

  void MakeCall(const std::string& call_id,
                const Party& peer,
                const std::string& call_type,
                const std::string& biz_type,
                const std::string& sdp,
                const std::string& attachment,
                const MuteFlags& mute,
                SuccessCallback on_success,
                FailureCallback on_failure) override;
  void AcceptCall(const std::string& call_id,
                  const std::string& sdp,
                  const MuteFlags& mute,
                  SuccessCallback on_success,
                  FailureCallback on_failure) override;
  void ConfirmCall(const std::string& call_id, SuccessCallback on_success, FailureCallback on_failure) override;
  void UpdateSession(const std::string& call_id,
                     uint8_t action,
                     const std::string& payload,
                     SuccessCallback on_success,
                     FailureCallback on_failure) override;
  void UpdateSessionStatus(const std::string& call_id,
                           const MuteFlags& mute,
                           SuccessCallback on_success,
                           FailureCallback on_failure) override;
  void SendCustomMessage(const std::string&, const std::string&, const std::string&, MessageIdCallback,
                         FailureCallback) override {}
  void RespondCustomMessage(const std::string&, const std::string&, const std::string&, SuccessCallback,
                            FailureCallback) override {}
  void Hangup(const std::string&, int32_t, const std::string&, bool, SuccessCallback, FailureCallback) override {}
  void KeepCallAlive(const std::string&) override {}
  void SetRingAttachment(const std::string&) override {}
  void EnableVideoCall(bool) override {}

 private:
  // Answers `request` in a task: the failure set for its op, else success
  // and then `then`.
  void Answer(DialogRequest request,
              SuccessCallback on_success,
              FailureCallback on_failure,
              std::function<void()> then);

  std::vector<DialogRequest> requests_;
  std::vector<std::pair<std::string, std::pair<int32_t, std::string>>> failures_;
};

// What a channel reported, in order (SDK thread writes, any thread reads).
class RecordingObserver : public P2pPeerConnectionChannelObserver {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  void OnRemoteStreamPrepared(const std::string& call_id, std::shared_ptr<zuv::base::RemoteStream> stream) override;
  void OnIceConnectionDtlsHandShakeSuccess(const std::string& call_id) override;
  void OnIceConnectionDtlsHandShakeError(const std::string& call_id) override;
  void OnIceConnectionDtlsHandShakeStarted(const std::string& call_id) override;
  void OnAllocate(const std::string& call_id) override;
  void OnLocalStreamReady(const std::string& call_id) override;
  void OnDataChannelReady(const std::string& call_id) override;
  void OnDataChannelRecvData(const std::string& call_id, std::unique_ptr<webrtc::DataBuffer> buffer) override;

  std::vector<std::string> events() const;
  int Count(const std::string& name) const;
  bool WaitFor(const std::string& name, int count = 1, int timeout_ms = 10000) const;
  std::vector<Message> messages() const;
  bool WaitForMessages(size_t count, int timeout_ms = 10000) const;
  std::shared_ptr<zuv::base::RemoteStream> remote_stream() const;
  // The first-packet kinds the remote stream's observers heard (watched from
  // the moment the stream was reported).
  std::vector<int32_t> first_packet_kinds() const;
  // Every report carried this call id.
  bool AllFor(const std::string& call_id) const;

 private:
  void Record(const std::string& name, const std::string& call_id);

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<std::string> call_ids_;
  std::vector<Message> messages_;
  std::shared_ptr<zuv::base::RemoteStream> remote_stream_;
  class FirstPacketWatch;
  std::shared_ptr<FirstPacketWatch> stream_watch_;
};

// The items reported through a statistics registry.
class ItemRecorder : public vela::media::StatsEventObserver {
 public:
  void OnMvxEvent(const vela::media::StatsItem& item) override;
  std::vector<vela::media::StatsItem> items() const;
  bool WaitForCode(int32_t code, int timeout_ms = 10000) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<vela::media::StatsItem> items_;
};

// A media stream of `factory`: an audio track (the factory's tone) and,
// with `video`, a counter-pattern track whose source the caller keeps.
rtc::scoped_refptr<webrtc::MediaStreamInterface> MakeMediaStream(
    zuv::base::PeerConnectionDependencyFactory& factory,
    const std::string& label,
    bool audio,
    bool video,
    rtc::scoped_refptr<vela::media::SyntheticVideoSource>* source = nullptr);

std::unique_ptr<webrtc::SessionDescriptionInterface> ParseSdp(webrtc::SdpType type, const std::string& sdp);

// A configuration handle over a new configuration, `json` applied.
std::shared_ptr<zuv::base::MvxConfigHolder> MakeConfig(const std::string& json = {});

// How the callee answers.
enum class CalleeMode {
  kAcceptCall,                 // AcceptCall alone
  kPrepareThenAccept,          // PrepareAnswer, AcceptCall once it succeeded
  kPrepareAndAcceptAtOnce,     // PrepareAnswer, AcceptCall straight after it
  kNone,                       // the test answers (nothing wired)
};

struct PairOptions {
  std::string call_id = "call-1";
  CalleeMode callee_mode = CalleeMode::kAcceptCall;
  bool caller_video = true;
  bool callee_video = false;
  bool video_call = true;
  bool data_channel = true;
  bool wait_relay = true;
  std::string caller_config_json;
  std::string callee_config_json;
  // As the P2P client configures its channels: gathering goes on after a
  // pair connects.
  zuv::base::PeerConnectionChannelConfiguration caller_configuration = ClientConfiguration();
  zuv::base::PeerConnectionChannelConfiguration callee_configuration = ClientConfiguration();
  static zuv::base::PeerConnectionChannelConfiguration ClientConfiguration() {
    zuv::base::PeerConnectionChannelConfiguration configuration(
        webrtc::PeerConnectionInterface::RTCConfigurationType::kAggressive);
    configuration.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_CONTINUALLY;
    return configuration;
  }
  // SDK thread, after each channel is set up and before any call operation.
  std::function<void(P2pPeerConnectionChannel&)> setup_caller;
  std::function<void(P2pPeerConnectionChannel&)> setup_callee;
};

// Two channels of one call, wired through two LoopDialogs as the P2P client
// wires a channel to its dialogs: the offer goes to the callee's AcceptCall
// (or PrepareAnswer), the answer to the caller's OnCalleeRing and
// ConfirmCall, the acknowledgement to the callee's OnCallerConfirmCall, the
// candidate updates to the other side. Construction and destruction belong
// to the test thread; the channels live on the SDK thread.
class ChannelPair {
 public:
  ChannelPair(std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller_factory,
              std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory,
              PairOptions options = {});
  ~ChannelPair();
  ChannelPair(const ChannelPair&) = delete;
  ChannelPair& operator=(const ChannelPair&) = delete;

  // Makes both channels; false without a peer connection.
  bool Create();
  // The caller's MakeCall with the caller's stream.
  void MakeCall();
  // MakeCall, then every outcome of the exchange succeeded and both
  // channels are confirmed and DTLS-connected.
  bool Connect(int timeout_ms = 15000);
  void Stop();

  PairOptions options;
  std::shared_ptr<LoopDialogs> caller_dialogs = std::make_shared<LoopDialogs>();
  std::shared_ptr<LoopDialogs> callee_dialogs = std::make_shared<LoopDialogs>();
  std::shared_ptr<RecordingObserver> caller_observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<RecordingObserver> callee_observer = std::make_shared<RecordingObserver>();
  std::shared_ptr<P2pStatistics> statistics;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> caller_registry;
  std::shared_ptr<vela::media::WebrtcStatisticsInterface> callee_registry;
  ItemRecorder caller_items;
  ItemRecorder callee_items;
  std::shared_ptr<zuv::base::MvxConfigHolder> caller_config;
  std::shared_ptr<zuv::base::MvxConfigHolder> callee_config;
  std::shared_ptr<P2pPeerConnectionChannel> caller;
  std::shared_ptr<P2pPeerConnectionChannel> callee;
  std::shared_ptr<FakeLocalStream> caller_stream;
  std::shared_ptr<FakeLocalStream> callee_stream;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> caller_video_source;
  rtc::scoped_refptr<vela::media::SyntheticVideoSource> callee_video_source;
  std::shared_ptr<Outcome> make_call = std::make_shared<Outcome>();
  std::shared_ptr<Outcome> prepare = std::make_shared<Outcome>();
  std::shared_ptr<Outcome> accept = std::make_shared<Outcome>();
  std::shared_ptr<Outcome> confirm = std::make_shared<Outcome>();
  // The descriptions as the dialogs carried them (SDK thread writes).
  std::string offer_text;
  std::string answer_text;
  MuteFlags offer_mute;
  MuteFlags answer_mute;
  // Kept for the channels that read them, as the client keeps them.
  std::unique_ptr<webrtc::SessionDescriptionInterface> offer;
  std::unique_ptr<webrtc::SessionDescriptionInterface> answer;

 private:
  void Wire();
  static void Deliver(const std::weak_ptr<P2pPeerConnectionChannel>& to, uint8_t action, const std::string& payload);

  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> caller_factory_;
  const std::shared_ptr<zuv::base::PeerConnectionDependencyFactory> callee_factory_;
};

// Milestones of `phase` ("invite" or "accept") recorded for `call_id`, in
// time order. SDK thread.
std::vector<std::string> Milestones(const P2pStatistics& statistics, const std::string& call_id,
                                    const std::string& phase);

// Drops `channel` on the SDK thread and lets the tasks it left run.
void Release(std::shared_ptr<P2pPeerConnectionChannel>& channel);

}  // namespace zuv::p2p::channel_test
