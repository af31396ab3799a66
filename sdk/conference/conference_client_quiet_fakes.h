// Quiet collaborators of the conference client for benchmarks and tests that
// only need a joined client: a signalling channel that answers every join with
// a fixed room record and ignores everything else, and client statistics that
// record nothing.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sdk/conference/conference_client_collaborators.h"
#include "sdk/conference/conference_signaling_channel_interface.h"

namespace zuv::conference::test {

// Supplies a join answer without a server. Connect passes the stored message to the success
// callback before it returns, and the other channel methods have empty bodies that drop their
// callbacks uncalled. Code that waits for the outcome of a send, a query or a disconnect therefore
// needs its own time limit. The statistics class likewise ignores its input and keeps no fields,
// so calls to it need no particular order.
class AnsweringChannel : public ConferenceSignalingChannelInterface {
 public:
  explicit AnsweringChannel(sio::message::ptr answer) : answer_(std::move(answer)) {}
  void SetEndToEndDelayStats(const std::shared_ptr<zuv::base::EndToEndDelayStats>&) override {}
  // Observers are not stored, so no server event reaches them through this channel, and removing
  // one that was never added is harmless.
  void AddObserver(ObserverRef) override {}
  void RemoveObserver(ObserverRef) override {}
  void Connect(const std::string&, AnswerCallback on_success, FailureCallback,
               const SignalingLoginOptions&) override {
    // Runs on the calling thread, inside Connect, so the caller must not hold a lock that the
    // callback also takes. The callback is not checked for being empty. Every call hands out the
    // same message object, so a receiver that modifies it changes the answer to later joins too.
    on_success(answer_);
  }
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
  // Neither callback runs, so a leave that waits for this one gets no completion from the channel.
  void Disconnect(SuccessCallback, FailureCallback) override {}

 private:
  sio::message::ptr answer_;
};

class NullStatistics : public ConferenceClientStatistics {
 public:
  void SetEventObserver(vela::media::StatsEventObserver*) override {}
  void SetStatsPeriod(int64_t) override {}
  void StartStats() override {}
  // Stays false even after StartStats, so code that polls for true would not finish.
  bool IsRunning() const override { return false; }
  void StopStats() override {}
  void Shutdown() override {}
  void ReportJoinSettings(const std::string&) override {}
  // The room record is a non-const reference, yet it is left exactly as the caller passed it.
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

}  // namespace zuv::conference::test
