// Quiet collaborators of the conference client for benchmarks and tests that
// only need a joined client: a signalling channel that answers every join with
// a fixed room record and ignores everything else, and client statistics that
// record nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/base/streams/conference_remote_stream.h"
#include "sdk/conference/client/conference_client_collaborators.h"
#include "sdk/signal/conference_signaling_channel_interface.h"

namespace zuv::conference::test {

// A signalling channel that does nothing and never answers; fakes override
// what they need.
class QuietSignalingChannel : public ConferenceSignalingChannelInterface {
 public:
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>&) override {}
  void AddObserver(ObserverRef) override {}
  void RemoveObserver(ObserverRef) override {}
  // Neither callback is run, so a join through this class stays unanswered. AnsweringChannel
  // overrides this method to change that.
  void Connect(const std::string&, AnswerCallback, FailureCallback, const SignalingLoginOptions&) override {}
  // Both callbacks are dropped without being run, as in the other requests of this class. Code
  // that waits for an answer goes on waiting, so a test that needs one has to override the method
  // concerned.
  void SendInitializationMessage(sio::message::ptr, const std::string&, const std::string&, SessionCallback,
                                 FailureCallback) override {}
  void SendCandidate(sio::message::ptr, SuccessCallback, FailureCallback, bool) override {}
  void SendSdp(sio::message::ptr, SuccessCallback, FailureCallback, bool) override {}
  void SendStreamEvent(const std::string&, const std::string&, SuccessCallback, FailureCallback) override {}
  void SendCustomMessage(const std::string&, const std::string&, SuccessCallback, FailureCallback) override {}
  void SendStreamSettingMessage(const std::string&, const std::string&, const std::string&, SuccessCallback,
                                FailureCallback) override {}
  void SendStreamPropertiesMessage(const std::string&, const std::string&, SuccessCallback,
                                   FailureCallback) override {}
  void SendStreamControlMessage(const std::string&, const std::string&, const std::string&, SuccessCallback,
                                FailureCallback, const void*) override {}
  void SendSubscriptionControlMessage(const std::string&, const std::string&, const std::string&, SuccessCallback,
                                      FailureCallback) override {}
  void SendSubscriptionUpdateMessage(sio::message::ptr, SuccessCallback, FailureCallback) override {}
  void SendMessage(const std::string&, sio::message::ptr, AnswerCallback, FailureCallback) override {}
  void SendMessageEx(const std::string&, sio::message::ptr, AnswerCallback, FailureCallback) override {}
  void GetParticipantsAndStreams(const std::vector<std::string>&, AnswerCallback, FailureCallback) override {}
  void QueryParticipantsNetworkState(const std::vector<std::string>&, AnswerCallback, FailureCallback) override {}
  // Even the disconnect is left unconfirmed. A caller that continues from either callback does not
  // get any further with this channel.
  void Disconnect(SuccessCallback, FailureCallback) override {}
};

// Replies to a connect with the tree given at construction. The other requests keep the silent
// behaviour of the base class, so a client can join through it but gets no reply to what it sends
// afterwards.
class AnsweringChannel : public QuietSignalingChannel {
 public:
  // The tree is shared, not cloned: repeated connects hand out the same object, so a receiver that
  // modifies it changes what the next join sees.
  explicit AnsweringChannel(sio::message::ptr answer) : answer_(std::move(answer)) {}
  void Connect(const std::string&, AnswerCallback on_success, FailureCallback,
               const SignalingLoginOptions&) override {
    // The answer runs on the caller's thread before Connect returns, so a caller must be ready for
    // it by then and must not hold a lock that the callback takes. The callback is not tested
    // first and has to be callable.
    on_success(answer_);
  }

 private:
  sio::message::ptr answer_;
};

class NullStatistics : public ConferenceClientStatistics {
 public:
  void SetEventObserver(vela::media::StatsEventObserver*) override {}
  void SetStatsPeriod(int64_t) override {}
  void StartStats() override {}
  // This stays false even after StartStats, so a caller that starts the statistics whenever they
  // are not running will do so again each time it asks.
  bool IsRunning() const override { return false; }
  void StopStats() override {}
  void Shutdown() override {}
  void ReportJoinSettings(const std::string&) override {}
  // The room record comes in by non-const reference, but it is left as it was.
  void ReportJoinSuccess(const std::string&, const std::string&, ConferenceRoomInfo&) override {}
  void ReportJoinFailure(int32_t, const std::string&) override {}
  void ReportParticipantJoined(const ParticipantImpl&) override {}
  void ReportMonitorEvent(const std::string&) override {}
  void AddParticipant(const std::string&) override {}
  void RemoveParticipant(const std::string&) override {}
  void SetAudioSfuEnabled(bool) override {}
  void RecordLeaveEvent(const std::string&) override {}
  void RecordStreamAdded(const std::string&, const std::string&) override {}
  void RecordMixedStreamAdded(const std::string&, const std::string&) override {}
};

// A remote stream that keeps its identity, audio SSRCs and video status
// and reports a fixed source and media.
class QuietRemoteStream : public RemoteStream {
 public:
  // Just the id and the owner are taken from the params. Version, source and the video flag are
  // separate arguments, so whoever makes the stream decides what it reports.
  QuietRemoteStream(const RemoteStreamParams& p, int64_t version, std::pair<int32_t, int32_t> source,
                    bool has_video)
      : id_(p.id), owner_(p.owner), version_(version), source_(source), has_video_(has_video) {}
  std::string Id() const override { return id_; }
  // There is no underlying media stream, so code under test that asks for it gets null and must
  // not dereference the result.
  rtc::scoped_refptr<webrtc::MediaStreamInterface> MediaStream() const override { return nullptr; }
  int64_t CreationVersion() const override { return version_; }
  std::string OwnerId() const override { return owner_; }
  // Empty until SetUserId is called. The constructor does not derive it from the owner.
  std::string UserId() const override { return user_; }
  void SetUserId(const std::string& u) override { user_ = u; }
  StreamAttributes Attributes() const override { return {}; }
  void SetAttributes(const StreamAttributes&) override {}
  // Fixed at construction: the two source setters below are ignored, so a later source update does
  // not show here.
  std::pair<int32_t, int32_t> Source() const override { return source_; }
  void SetAudioSourceInfo(int32_t) override {}
  void SetVideoSourceInfo(int32_t) override {}
  // The first argument is ignored. The last status written is what VideoStatus returns, while
  // AudioStatus stays empty.
  void SetTrackStatus(int32_t, const std::string& s) override { video_status_ = s; }
  std::string AudioStatus() const override { return {}; }
  std::string VideoStatus() const override { return video_status_; }
  // The audio list replaces the earlier one rather than being merged with it. The video list is
  // dropped, so VideoSsrcs stays empty whatever was passed.
  void SetSsrcs(const std::vector<uint32_t>& audio, const std::vector<uint32_t>&) override { audio_ = audio; }
  std::vector<uint32_t> AudioSsrcs() const override { return audio_; }
  std::vector<uint32_t> VideoSsrcs() const override { return {}; }
  SubscribableMediaOptions Capabilities() const override { return {}; }
  void SetCapabilities(const SubscribableMediaOptions&) override {}
  PublishedMediaSettings Settings() const override { return {}; }
  void SetSettings(const PublishedMediaSettings&) override {}
  // Reported as true from the start and unaffected by SetHasAudio. HasVideo keeps the
  // constructor's value in the same way, whatever SetHasVideo is given.
  bool HasAudio() const override { return true; }
  bool HasVideo() const override { return has_video_; }
  void SetHasAudio(bool) override {}
  void SetHasVideo(bool) override {}
  // No observer is told about an update, so tests that depend on update events need a different
  // stream.
  void TriggerOnStreamUpdated() override {}

 private:
  std::string id_;
  std::string owner_;
  std::string user_;
  int64_t version_;
  std::pair<int32_t, int32_t> source_;
  bool has_video_;
  std::string video_status_;
  std::vector<uint32_t> audio_;
};

}  // namespace zuv::conference::test
